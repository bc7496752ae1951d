#pragma once
// Keeps the script worker alive on behalf of the server.
//
// The supervisor probes the worker's health, starts it when nothing listens
// on its port, and replaces it when it stays unhealthy although its port is
// open. Starts are serialised by a one-permit lock shared by the watchdog
// and the fallback proxy. Under external supervision (the desktop launched
// the server and watches the worker itself) it only waits for the worker and
// never starts or replaces one.
//
// One supervisor exists per process, shared through std::shared_ptr; nothing
// in it changes after creation except the worker handle.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/logging.h"
#include "common/process.h"
#include "server/config.h"

namespace quorvex::server {

// The supervisor's log target, which the worker's start-up logs under too.
const std::shared_ptr<const logging::Logger>& supervisor_log();

// Every wait and threshold of the supervisor. The defaults are the
// program's; tests shorten them.
struct SupervisorTimings {
  std::chrono::milliseconds probe_timeout{1500};
  std::chrono::milliseconds port_check_timeout{500};
  std::chrono::milliseconds probe_pause{250};
  std::chrono::milliseconds watchdog_first_pause{8000};
  std::chrono::milliseconds watchdog_period{5000};
  // Unhealthy spells are measured in whole seconds.
  std::chrono::seconds not_listening_threshold{5};
  std::chrono::seconds hung_threshold{90};
  std::uint64_t watchdog_budget_ms = 30000;
};

struct SupervisorShared;

struct NodeSupervisor : std::enable_shared_from_this<NodeSupervisor> {
  // The worker this supervisor started, if any. Only spawn_worker touches it.
  std::mutex child_mutex;
  std::optional<ChildProcess> child;  // guarded by child_mutex
  std::uint16_t node_port = 4311;
  std::uint16_t server_port = 4310;
  bool external = false;
  // The data folder the worker is given (PLENK_DATA_DIR), made absolute
  // when the worker starts.
  std::filesystem::path data_dir;
  SupervisorTimings timings;
  // The spawn lock and the thread that runs blocking starts.
  std::shared_ptr<SupervisorShared> shared;

  // A supervisor for the worker on `node_port`; `external` when the desktop
  // watches the worker (AppConfig::external_worker_supervision). The worker
  // gets `data_dir`, the configuration's data folder (AppConfig::data_dir),
  // read from the environment at this call when not given.
  static std::shared_ptr<NodeSupervisor> create(std::uint16_t node_port, std::uint16_t server_port,
                                                bool external, SupervisorTimings timings = {},
                                                std::filesystem::path data_dir = AppConfig::from_env().data_dir);

  // Under external supervision logs that the desktop manages the worker.
  // Otherwise spawns the watchdog on `executor` and returns at once; the
  // watchdog runs until the process ends.
  void start(const boost::asio::any_io_executor& executor);

  // Makes sure the worker is healthy: waits for it when its port is open
  // or supervision is external, otherwise starts it under the spawn lock and
  // waits up to `timeout_ms` for its health. True when healthy on return.
  boost::asio::awaitable<bool> ensure_running(std::uint64_t timeout_ms);

  // One GET of /api/health on a fresh connection within the probe limit;
  // healthy exactly when an answer below 500 comes.
  boost::asio::awaitable<bool> probe();

  // Whether something accepts TCP connections on the worker port.
  boost::asio::awaitable<bool> port_open();

  // Probes at once, then every pause, until healthy (true) or `timeout_ms`
  // has passed (false). Even a budget of 0 probes once.
  boost::asio::awaitable<bool> wait_healthy(std::uint64_t timeout_ms);

  // Stops and reaps the previous worker, frees the worker port, and starts
  // a new worker (see server/worker/worker_start.h). Blocking; callers hold the
  // spawn lock. Logs failures, reports nothing.
  void spawn_worker();

  // spawn_worker run on the supervisor's own blocking thread, awaited.
  boost::asio::awaitable<void> spawn_worker_off_loop();

  // The watchdog's loop; start() spawns it.
  boost::asio::awaitable<void> watchdog();
};

}  // namespace quorvex::server
