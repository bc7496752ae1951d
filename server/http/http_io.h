#pragma once
// Reading and writing HTTP messages on a TimedSocket with as few trips
// through the event loop as possible. Included only by the listener and the
// outgoing client (it brings in Beast).
//
// An asynchronous operation that could finish at once still completes
// through the loop's queue: one more hand-off, and one more poll of the
// loop's descriptors, each time. So a head already received is parsed here
// before anything is read, and a message that the kernel takes at once is
// written here directly from a non-blocking socket; only what must wait goes
// the asynchronous way, under the socket's time limit.

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "server/http/timed_socket.h"

namespace quorvex::server::http_io {

// Pieces written back to back as one stretch of a message: at most an
// answer's head and one framed piece of its body (the chunk's size line, its
// data and what ends it). Unused pieces stay empty.
using Pieces = std::array<std::string_view, 4>;

// Writes `pieces` in order: what the non-blocking socket takes at once goes
// straight out, the rest asynchronously, with time until `deadline`. The
// bytes must stay valid until the write ends.
boost::asio::awaitable<boost::beast::error_code> write_now(TimedSocket& stream, Pieces pieces,
                                                           TimedSocket::Clock::time_point deadline);

// Reads until `parser` holds a whole head, parsing what `buffer` already
// holds before reading more; reading has until `deadline`. The errors are
// Beast's own: end_of_stream when the peer closed before a byte of the
// head, partial_message when it closed within it. Without `more_may_come`
// (the end of stream was read already) the buffer is all there is.
template <class Parser>
boost::asio::awaitable<boost::beast::error_code> read_head(TimedSocket& stream, boost::beast::flat_buffer& buffer,
                                                           Parser& parser,
                                                           TimedSocket::Clock::time_point deadline,
                                                           bool more_may_come = true) {
  namespace http = boost::beast::http;
  constexpr std::size_t kReadSize = 8192;
  for (;;) {
    if (buffer.size() > 0) {
      boost::beast::error_code error;
      buffer.consume(parser.put(buffer.data(), error));
      if (error && error != http::error::need_more) co_return error;
      if (parser.is_header_done()) co_return boost::beast::error_code{};
    }
    if (buffer.size() >= buffer.max_size()) co_return http::error::buffer_overflow;
    if (!more_may_come) {
      co_return parser.got_some() || buffer.size() > 0 ? http::error::partial_message : http::error::end_of_stream;
    }
    stream.limit(deadline);
    auto [error, bytes] = co_await stream.socket().async_read_some(
        buffer.prepare(std::min(kReadSize, buffer.max_size() - buffer.size())),
        boost::asio::as_tuple(boost::asio::use_awaitable));
    error = stream.settle(error);
    if (error == boost::asio::error::eof) {
      co_return parser.got_some() || buffer.size() > 0 ? http::error::partial_message : http::error::end_of_stream;
    }
    if (error) co_return error;
    buffer.commit(bytes);
  }
}

}  // namespace quorvex::server::http_io
