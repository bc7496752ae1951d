#pragma once
// How a request's work hears that its client's side of the connection ended.
//
// An end of stream from the client reads the same whether the client closed
// or only shut its sending side after its request (a half-close: `nc -N`,
// scripts, some relays); the two cannot be told apart until a write to the
// socket fails. So the listener serves on as if the client were there, and
// tells the request's work only through a cancellation of type `total`
// (Asio's "no side effect may have happened yet"): only a wait that opted in
// gives up then, which the server does for a heavy read still queued for its
// turn (server/store/db.h, heavy_read_turn). Every other wait (a write queued
// for a connection, a light read, a shared run) ignores it, is answered, and
// the answer's write failing is what tells a client is gone.
//
// All inline: the listener uses it in builds that leave the wake-ups out.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

namespace quorvex {

// The cancellation type by which the listener says the client's side ended.
inline constexpr boost::asio::cancellation_type kClientEnded = boost::asio::cancellation_type::total;

// True when `type` (a coroutine's cancellation state) asks its waits to give
// up: any cancellation but the client's end alone.
inline bool gives_up(boost::asio::cancellation_type type) {
  return (type & ~kClientEnded) != boost::asio::cancellation_type::none;
}

// Filters of a request's cancellation state while it is served. The state
// keeps every type it is sent (so heavy_read_turn can ask whether the client
// ended before it queued), and passes every type but the client's end on to
// the waits.
struct KeepEveryType {
  boost::asio::cancellation_type operator()(boost::asio::cancellation_type type) const { return type; }
};
struct PassAllButClientEnd {
  boost::asio::cancellation_type operator()(boost::asio::cancellation_type type) const {
    return type & ~kClientEnded;
  }
};
// While a wait that opted in waits, any type (the client's end too) is a
// terminal cancellation for it.
struct AnyAsTerminal {
  boost::asio::cancellation_type operator()(boost::asio::cancellation_type type) const {
    return type == boost::asio::cancellation_type::none ? type : boost::asio::cancellation_type::terminal;
  }
};

// Sets the calling coroutine's cancellation state so that the client's end
// reaches only the waits that opt in. Its co_awaits then no longer throw on a
// cancellation (a recorded client's end must not throw at every co_await);
// the waits that end on one throw for themselves.
inline boost::asio::awaitable<void> serve_through_client_end() {
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  co_await boost::asio::this_coro::reset_cancellation_state(KeepEveryType{}, PassAllButClientEnd{});
}

}  // namespace quorvex
