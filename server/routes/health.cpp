#include "server/routes/health.h"

#include <chrono>
#include <cstdint>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/json_writer.h"
#include "common/logging.h"
#include "common/process.h"
#include "common/time_util.h"

namespace quorvex::server::routes {

double uptime_seconds() {
  // START_TIME: set by the first caller, on the monotonic clock.
  static const std::chrono::steady_clock::time_point start_time = std::chrono::steady_clock::now();
  return elapsed_seconds(std::chrono::steady_clock::now() - start_time);
}

double elapsed_seconds(std::chrono::nanoseconds elapsed) {
  const std::int64_t nanos = elapsed.count();
  return static_cast<double>(nanos / 1000000000) + static_cast<double>(nanos % 1000000000) / 1e9;
}

boost::asio::awaitable<Response> health_handler(AppState) {
  // Written member by member (keys in byte-wise order): the desktop and the
  // launcher poll this answer often.
  JsonWriter body;
  body.begin_object();
  body.key("engine");
  body.string("native-http");
  body.key("status");
  body.string("healthy");
  body.key("timestamp");
  body.string(now_rfc3339_utc());
  body.key("uptime");
  body.number(uptime_seconds());
  body.end_object();
  co_return json_response(200, body.take());
}

boost::asio::awaitable<Response> system_runtime_handler(AppState) {
  static const std::string text = to_json_text(nlohmann::json{
      {"database", "sqlite-wal"},
      {"nativeCoreActive", true},
      {"nativeRoutesCount", 38},
      {"proxyFallbackActive", true},
      {"runtime", "native-http"},
      {"server", "native-http"},
      {"sqliteMode", "WAL"},
  });
  co_return json_response(200, text);
}

boost::asio::awaitable<Response> open_desktop_handler(AppState) {
  // Spawning and reaping run on a thread of their own: the answer never
  // waits for the command, and a command that cannot start changes nothing.
  std::thread([] {
    SpawnRequest request;
    request.program = "open";
    request.arguments = {"-a", "Quorvex"};
    Result<ChildProcess> child = spawn_process(request);
    if (child) wait_for_exit(child.value());
  }).detach();
  co_return json_response(200, R"({"ok":true})");
}

}  // namespace quorvex::server::routes
