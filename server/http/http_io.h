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
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/write.hpp>

#include "server/http/timed_socket.h"

namespace quorvex::server::http_io {

// Sends what the non-blocking `socket` takes of `buffers` at once, copied
// into one piece first when they are small: the kernel copies one piece for
// less than a gather of many small ones (a head is a piece per field).
template <class Buffers>
std::size_t send_some(boost::asio::ip::tcp::socket& socket, const Buffers& buffers, boost::beast::error_code& error) {
  constexpr std::size_t kGatherLimit = 16 * 1024;
  const std::size_t size = boost::beast::buffer_bytes(buffers);
  if (size > kGatherLimit) return socket.send(buffers, 0, error);
  char gathered[kGatherLimit];
  boost::asio::buffer_copy(boost::asio::buffer(gathered, size), buffers);
  return socket.send(boost::asio::buffer(gathered, size), 0, error);
}

// Writes what `serializer` holds (for a body that comes in pieces, up to
// the end of the piece it holds, which gives beast::http::error::need_buffer).
// What must wait for the client has until `deadline`.
template <class Serializer>
boost::asio::awaitable<boost::beast::error_code> write_now(TimedSocket& stream, Serializer& serializer,
                                                           TimedSocket::Clock::time_point deadline) {
  boost::beast::error_code error;
  auto& socket = stream.socket();
  if (!socket.non_blocking()) socket.non_blocking(true, error);
  if (!error) {
    serializer.next(error, [&](boost::beast::error_code& ec, const auto& buffers) {
      const std::size_t sent = send_some(socket, buffers, ec);
      if (!ec) serializer.consume(sent);
    });
  }
  if (!error && !serializer.is_done()) boost::beast::http::write(socket, serializer, error);
  if (error != boost::asio::error::would_block) co_return error;
  stream.limit(deadline);
  auto [rest, bytes] =
      co_await boost::beast::http::async_write(socket, serializer, boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return stream.settle(rest);
}

// Writes `head` and then `body`; what the socket does not take at once is
// written asynchronously, with time until `deadline`. Both must stay valid
// until the write ends.
inline boost::asio::awaitable<boost::beast::error_code> write_now(TimedSocket& stream, std::string_view head,
                                                                  std::string_view body,
                                                                  TimedSocket::Clock::time_point deadline) {
  using Pieces = std::array<boost::asio::const_buffer, 2>;
  boost::beast::buffers_suffix<Pieces> rest(Pieces{boost::asio::buffer(head), boost::asio::buffer(body)});
  boost::beast::error_code error;
  auto& socket = stream.socket();
  if (!socket.non_blocking()) socket.non_blocking(true, error);
  if (!error) rest.consume(send_some(socket, rest, error));
  if (error != boost::asio::error::would_block && (error || boost::beast::buffer_bytes(rest) == 0)) co_return error;
  stream.limit(deadline);
  auto [rest_error, bytes] =
      co_await boost::asio::async_write(socket, rest, boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return stream.settle(rest_error);
}

// Reads until `parser` holds a whole head, parsing what `buffer` already
// holds before reading more; reading has until `deadline`. The errors are
// Beast's own: end_of_stream when the peer closed before a byte of the
// head, partial_message when it closed within it.
template <class Parser>
boost::asio::awaitable<boost::beast::error_code> read_head(TimedSocket& stream, boost::beast::flat_buffer& buffer,
                                                           Parser& parser,
                                                           TimedSocket::Clock::time_point deadline) {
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
