#pragma once
// Writing an HTTP message without a trip through the event loop when the
// socket takes it at once. Included only by the listener and the outgoing
// client (it brings in Beast).
//
// An asynchronous write that the kernel accepts on the spot still completes
// through the loop's queue: one more hand-off, and one more poll of the
// loop's descriptors, per message. Small answers and relayed requests almost
// always fit in the socket's buffer, so they are written here directly from a
// non-blocking socket, and only what does not fit goes the asynchronous way.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/write.hpp>

namespace quorvex::server::http_io {

// Writes what `serializer` holds to `stream` (for a body that comes in
// pieces, up to the end of the piece it holds, which gives
// beast::http::error::need_buffer). The stream's deadline applies to the
// asynchronous part only; the direct part never waits.
template <class Serializer>
boost::asio::awaitable<boost::beast::error_code> write_now(boost::beast::tcp_stream& stream,
                                                           Serializer& serializer) {
  boost::beast::error_code error;
  auto& socket = stream.socket();
  if (!socket.non_blocking()) socket.non_blocking(true, error);
  if (!error) boost::beast::http::write(socket, serializer, error);
  if (error != boost::asio::error::would_block) co_return error;
  auto [rest, bytes] =
      co_await boost::beast::http::async_write(stream, serializer, boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return rest;
}

}  // namespace quorvex::server::http_io
