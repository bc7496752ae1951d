#include "tests/server/support/in_process_server.h"

#include "server/app_state.h"
#include "server/config.h"
#include "server/pipeline.h"
#include "server/routes/route_table.h"

namespace quorvex::server::testing {

InProcessServer::InProcessServer(db::PoolOptions options, HttpTimeouts timeouts, std::filesystem::path folder) {
  if (folder.empty()) folder = dir.path();
  pool = db::init_pool(folder / "history.sqlite", options).value();
  AppState state;
  state.db = pool;
  auto config = std::make_shared<AppConfig>();
  config->all_native_routes = true;
  config->db_path = folder / "history.sqlite";
  config->data_dir = folder;
  state.config = config;
  Handler nothing_else = [](AppState, Request) -> boost::asio::awaitable<Response> {
    co_return make_response(404, "");
  };
  std::shared_ptr<const Pipeline> pipeline = build_pipeline(state, routes::create_router(nothing_else, 1024));
  HttpService service;
  service.handle = [pipeline](Request request) { return handle_request(*pipeline, std::move(request)); };
  service.admit = [](const Request& head) { return admission_for(head); };
  service.body_limit = [pipeline](const Request& head) { return body_limit_for(*pipeline, head); };
  port = start_http_server(io, "127.0.0.1", 0, std::move(service), timeouts, {}).value();
  for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
}

InProcessServer::~InProcessServer() {
  io.stop();
  for (std::thread& thread : threads) thread.join();
}

}  // namespace quorvex::server::testing
