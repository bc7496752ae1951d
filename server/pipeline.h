#pragma once
// The request pipeline, from the outside in: the security layer, response
// compression, the static-file service under /assets, the native-route gate
// and the router with its fallback. The listener calls admission_for and
// body_limit_for for every request head, then handle_request.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "common/blocking.h"
#include "server/app_state.h"
#include "server/http/http_types.h"
#include "server/routes/router.h"

namespace quorvex::server {

struct Pipeline {
  AppState state;
  routes::Router router;
  // Folder served under /assets: "." joined with the configured static
  // folder (an absolute one replaces the ".").
  std::filesystem::path static_root;
  // Threads that read static files.
  std::shared_ptr<BlockingPool> file_threads;
  // Threads that compress large answers and streamed pieces.
  std::shared_ptr<BlockingPool> compression_threads;
};

// Builds the pipeline over `state` and `router` (see routes::create_router in server/routes/route_table.h),
// serving the static folder of `state.config`.
std::shared_ptr<Pipeline> build_pipeline(AppState state, routes::Router router);

// Answers one request through every layer. `pipeline` is built once and
// must outlive every request (the server keeps it for its whole life); it is
// taken by reference so that requests on many threads do not contend for
// its reference count.
boost::asio::awaitable<Response> handle_request(const Pipeline& pipeline, Request request);

// The security layer's own answer to a request with this head (a refused
// Host or Origin, a preflight), or nullopt when the request goes on. The
// listener asks before it reads any body, so that such an answer neither
// waits for the body nor holds it; handle_request decides the same way.
std::optional<Response> admission_for(const Request& head);

// The largest body the pipeline reads for a request with this head.
std::uint64_t body_limit_for(const Pipeline& pipeline, const Request& head);

}  // namespace quorvex::server
