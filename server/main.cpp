// quorvex-server: the local HTTP server over history.sqlite. Everything it
// needs comes from the environment; it serves until it is killed.

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "common/logging.h"
#include "common/result.h"
#include "server/app_state.h"
#include "server/config.h"
#include "server/db.h"
#include "server/debug_text.h"
#include "server/http_client.h"
#include "server/http_server.h"
#include "server/pipeline.h"
#include "server/routes/mod.h"
#include "server/routes/proxy.h"
#include "server/supervisor.h"

namespace {

using namespace quorvex;
using namespace quorvex::server;

// The server listens on the loopback interface only: every client (the
// desktop, its pages, the browser extension, the mobile companion through its
// relay) runs on this machine, and the Host check alone cannot keep other
// machines out.
constexpr const char* kListenAddress = "127.0.0.1";

Status run_server() {
  logging::install();
  auto log = logging::logger("quorvex_server");

  auto config = std::make_shared<const AppConfig>(AppConfig::from_env());
  log->info("Quorvex native server initializing on port {}", config->port);
  log->info("SQLite database path: {}", debug_quoted(config->db_path.string()));
  log->info("Companion Node worker port: {}", config->node_port);

  Result<std::shared_ptr<db::Pool>> pool = db::init_pool(config->db_path);
  if (!pool) return pool.error();

  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  boost::asio::io_context io(static_cast<int>(threads));

  AppState state;
  state.db = std::move(pool).value();
  state.config = config;
  state.http = make_http_client();
  state.supervisor = NodeSupervisor::create(config->node_port, config->port);
  state.supervisor->start(io.get_executor());

  routes::Router router = routes::create_router(fallback_proxy_handler, kProxyBodyLimit);
  std::shared_ptr<const Pipeline> pipeline = build_pipeline(state, std::move(router));

  log->info("Native server listening on http://{}:{}", kListenAddress, config->port);
  HttpService service;
  service.handle = [pipeline](Request request) { return handle_request(pipeline, std::move(request)); };
  service.body_limit = [pipeline](const Request& head) { return body_limit_for(*pipeline, head); };
  Result<std::uint16_t> bound = start_http_server(io, kListenAddress, config->port, std::move(service));
  if (!bound) return bound.error();

  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
  io.run();
  for (std::thread& worker : workers) worker.join();
  return Error{"the server stopped serving"};
}

}  // namespace

int main() {
  Status result = run_server();
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().message.c_str());
    return 1;
  }
  return 0;
}
