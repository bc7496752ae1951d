#include "server/http/http_io.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

namespace quorvex::server::http_io {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

using Buffers = beast::buffers_suffix<std::array<asio::const_buffer, std::tuple_size_v<Pieces>>>;

// Sends what the non-blocking `socket` takes of `buffers` at once, copied
// into one piece first when they are small: the kernel copies one piece for
// less than a gather of many small ones.
std::size_t send_some(asio::ip::tcp::socket& socket, const Buffers& buffers, beast::error_code& error) {
  constexpr std::size_t kGatherLimit = 16 * 1024;
  const std::size_t size = beast::buffer_bytes(buffers);
  if (size > kGatherLimit) return socket.send(buffers, 0, error);
  char gathered[kGatherLimit];
  asio::buffer_copy(asio::buffer(gathered, size), buffers);
  return socket.send(asio::buffer(gathered, size), 0, error);
}

}  // namespace

asio::awaitable<beast::error_code> write_now(TimedSocket& stream, Pieces pieces,
                                             TimedSocket::Clock::time_point deadline) {
  Buffers rest({asio::buffer(pieces[0]), asio::buffer(pieces[1]), asio::buffer(pieces[2]), asio::buffer(pieces[3])});
  beast::error_code error;
  auto& socket = stream.socket();
  if (!socket.non_blocking()) socket.non_blocking(true, error);
  if (!error) rest.consume(send_some(socket, rest, error));
  if (error != asio::error::would_block && (error || beast::buffer_bytes(rest) == 0)) co_return error;
  stream.limit(deadline);
  // A write once begun is not cut by a cancellation of the caller (its client
  // went away: the listener stops serving it between pieces, never within
  // one); it ends on its own, at once when the client is really gone.
  auto [rest_error, bytes] = co_await asio::async_write(
      socket, rest, asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
  co_return stream.settle(rest_error);
}

}  // namespace quorvex::server::http_io
