#include "server/pipeline.h"

#include <algorithm>
#include <thread>

#include "server/http/compression.h"
#include "server/http/middleware.h"
#include "server/http/static_files.h"
#include "server/routes/native_route_gate.h"

namespace quorvex::server {
namespace {

// Static files are read on a couple of threads of their own, so that file
// reads never wait behind database work.
constexpr std::size_t kFileThreads = 2;

// Large answers and streamed pieces are compressed on threads of their own,
// so that a network thread never waits for a compressor. A quarter of the
// cores (half of them run the network loops), two at least.
std::size_t compression_threads() { return std::max(2u, std::thread::hardware_concurrency() / 4); }

// Inside compression: /assets is served before the gate, so it is neither
// gated nor proxied.
boost::asio::awaitable<Response> serve_inner(const Pipeline& pipeline, Request request) {
  if (is_static_path(request.path)) {
    co_return co_await serve_static(pipeline.static_root, std::move(request), *pipeline.file_threads);
  }
  co_return co_await routes::native_route_gate(pipeline.router, pipeline.state, std::move(request));
}

// Response compression around everything inside.
boost::asio::awaitable<Response> compressed(const Pipeline& pipeline, Request request) {
  std::optional<std::string> accept_encoding = accept_encoding_of(request.headers);
  Response response = co_await serve_inner(pipeline, std::move(request));
  co_return co_await compress_response(std::move(accept_encoding), std::move(response),
                                       *pipeline.compression_threads);
}

// The security layer's decision on a request head. An absolute-form target
// names the host it is addressed to; only otherwise does the Host header.
AdmissionDecision admission_of(const Request& head) {
  std::optional<std::string_view> host = head.target_authority
                                             ? std::optional<std::string_view>(*head.target_authority)
                                             : find_header(head.headers, "host");
  return decide_admission(head.method, head.path, host, find_header(head.headers, "origin"),
                          find_header(head.headers, "sec-fetch-site"));
}

// The security layer, outermost: refusals and preflights are answered here;
// every other answer gets the security headers on its way out.
boost::asio::awaitable<Response> security_middleware(const Pipeline& pipeline, Request request) {
  AdmissionDecision decision = admission_of(request);
  if (decision.kind != AdmissionDecision::Kind::pass) co_return admission_response(decision);
  Response response = co_await compressed(pipeline, std::move(request));
  add_security_headers(decision, response);
  co_return response;
}

}  // namespace

std::shared_ptr<Pipeline> build_pipeline(AppState state, routes::Router router) {
  auto pipeline = std::make_shared<Pipeline>();
  pipeline->static_root = std::filesystem::path(".") / state.config->static_dir;
  pipeline->state = std::move(state);
  pipeline->router = std::move(router);
  pipeline->file_threads = std::make_shared<BlockingPool>(kFileThreads);
  pipeline->compression_threads = std::make_shared<BlockingPool>(compression_threads());
  return pipeline;
}

boost::asio::awaitable<Response> handle_request(const Pipeline& pipeline, Request request) {
  co_return co_await security_middleware(pipeline, std::move(request));
}

std::optional<Response> admission_for(const Request& head) {
  AdmissionDecision decision = admission_of(head);
  if (decision.kind == AdmissionDecision::Kind::pass) return std::nullopt;
  return admission_response(decision);
}

std::uint64_t body_limit_for(const Pipeline& pipeline, const Request& head) {
  if (is_static_path(head.path)) return routes::kDefaultBodyLimit;
  const bool all_native_routes = pipeline.state.config && pipeline.state.config->all_native_routes;
  return routes::body_limit_for(pipeline.router, head, all_native_routes);
}

}  // namespace quorvex::server
