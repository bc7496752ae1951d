#pragma once
// The fallback proxy: every request the server does not answer itself goes
// to the script worker on the loopback address, with the same method, path
// and query, and the worker's answer is streamed back.

#include <boost/asio/awaitable.hpp>

#include "server/app_state.h"
#include "server/http/http_types.h"

namespace quorvex::server {

// The largest request body forwarded; the listener reads a proxied body up
// to this size.
inline constexpr std::size_t kProxyBodyLimit = 104'857'600;

// Forwards `request` to the worker port of `state.config`. A request whose
// body could not be read is answered 400 without being forwarded. When an
// attempt gets no answer the supervisor is asked to bring the worker up (up
// to 12 s), and the request is sent again when the worker cannot have seen
// it or the method is idempotent (GET, HEAD, OPTIONS); further attempts
// follow after 400, 800 and 1500 ms while the worker refuses connections
// (or an idempotent request times out). The answer is the worker's own,
// relayed as it streams, or 502 with a JSON object holding `details` and
// `error`. Never throws.
boost::asio::awaitable<Response> fallback_proxy_handler(AppState state, Request request);

}  // namespace quorvex::server
