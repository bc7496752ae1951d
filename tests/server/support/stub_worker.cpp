#include "tests/server/support/stub_worker.h"

#include <stdexcept>

#include "server/http/http_server.h"

namespace quorvex::server::testing {

StubWorker::StubWorker() {
  HttpService service;
  service.handle = [](Request request) -> boost::asio::awaitable<Response> {
    co_return make_response(200, "worker: " + request.method + " " + request.target, "text/plain");
  };
  service.body_limit = [](const Request&) { return std::uint64_t{100} * 1024 * 1024; };
  Result<std::uint16_t> bound = start_http_server(io_, "127.0.0.1", 0, std::move(service));
  if (!bound) throw std::runtime_error(bound.error().message);
  port_ = *bound;
  thread_ = std::thread([this] { io_.run(); });
}

StubWorker::~StubWorker() {
  io_.stop();
  thread_.join();
}

}  // namespace quorvex::server::testing
