#pragma once
// The routes that describe the server itself: liveness under four paths,
// the constant runtime description, and bringing the desktop program to the
// front for the browser extension.

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "server/app_state.h"
#include "server/http/http_types.h"

namespace quorvex::server::routes {

// Seconds since the first liveness or mobile-status answer (see
// elapsed_seconds); the first call sets that instant and gives about 0.
// Thread-safe.
double uptime_seconds();

// `elapsed` in seconds as whole seconds plus nanoseconds divided by 10^9,
// each part converted on its own: 4534040970 ns gives 4.5340409699999995,
// not the 4.53404097 of dividing the whole count.
double elapsed_seconds(std::chrono::nanoseconds elapsed);

// 200 {"engine":"native-http","status":"healthy","timestamp":..,"uptime":..}.
// Touches neither the database nor the worker.
boost::asio::awaitable<Response> health_handler(AppState state);

// 200 with the constant description of the server's runtime.
boost::asio::awaitable<Response> system_runtime_handler(AppState state);

// Starts `open -a Quorvex` without waiting for it (the child is reaped in
// the background) and answers 200 {"ok":true} whatever happens.
boost::asio::awaitable<Response> open_desktop_handler(AppState state);

}  // namespace quorvex::server::routes
