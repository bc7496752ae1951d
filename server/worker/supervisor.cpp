#include "server/worker/supervisor.h"

#include <exception>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/blocking.h"
#include "common/logging.h"
#include "server/http/http_client.h"
#include "server/http/http_types.h"

namespace quorvex::server {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A one-permit channel is the async lock: sending takes the permit (waiting
// while another holder has it), receiving gives it back.
using PermitChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct SupervisorShared {
  SupervisorShared() : spawn_lock(blocking.executor(), 1) {}
  // Worker starts block on process calls; they run here, not on the
  // network threads.
  BlockingPool blocking{1};
  PermitChannel spawn_lock;
};

const std::shared_ptr<const logging::Logger>& supervisor_log() {
  static const auto logger = logging::logger("quorvex_server::supervisor");
  return logger;
}

namespace {

// Holds the spawn lock for its lifetime.
struct SpawnLockHold {
  explicit SpawnLockHold(PermitChannel& held) : channel(&held) {}
  SpawnLockHold(SpawnLockHold&& other) noexcept : channel(std::exchange(other.channel, nullptr)) {}
  SpawnLockHold(const SpawnLockHold&) = delete;
  SpawnLockHold& operator=(const SpawnLockHold&) = delete;
  SpawnLockHold& operator=(SpawnLockHold&&) = delete;
  ~SpawnLockHold() {
    if (channel != nullptr) channel->try_receive([](boost::system::error_code) {});
  }
  PermitChannel* channel;
};

asio::awaitable<SpawnLockHold> take_spawn_lock(PermitChannel& channel) {
  co_await channel.async_send(boost::system::error_code{}, asio::use_awaitable);
  co_return SpawnLockHold(channel);
}

asio::awaitable<void> pause(milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Coroutine calls here are made into named awaitables before they are
// awaited: g++ 12 destroys temporaries of a co_await expression (captures of
// a lambda, by-value arguments) twice.

// Network waits run on a strand of their own: the watchdog runs on the
// plain multi-threaded context, where a connection's deadline timer could
// otherwise race the operation it guards.
asio::awaitable<bool> on_own_strand(asio::awaitable<bool> task) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  asio::awaitable<bool> spawned = asio::co_spawn(strand, std::move(task), asio::use_awaitable);
  co_return co_await std::move(spawned);
}

}  // namespace

std::shared_ptr<NodeSupervisor> NodeSupervisor::create(std::uint16_t node_port, std::uint16_t server_port,
                                                        bool external, SupervisorTimings timings,
                                                        std::filesystem::path data_dir) {
  auto supervisor = std::make_shared<NodeSupervisor>();
  supervisor->node_port = node_port;
  supervisor->server_port = server_port;
  supervisor->external = external;
  supervisor->data_dir = std::move(data_dir);
  supervisor->timings = timings;
  supervisor->shared = std::make_shared<SupervisorShared>();
  return supervisor;
}

void NodeSupervisor::start(const asio::any_io_executor& executor) {
  if (external) {
    supervisor_log()->info("Supervisor: Node worker is managed by the desktop shell");
    return;
  }
  // The watchdog keeps its own handle, so the supervisor outlives every cycle.
  auto self = shared_from_this();
  asio::co_spawn(executor, [self]() { return self->watchdog(); }, asio::detached);
}

asio::awaitable<bool> NodeSupervisor::probe() {
  HttpClientSettings settings;
  settings.connect_timeout = timings.probe_timeout;
  settings.total_timeout = timings.probe_timeout;
  settings.max_idle_per_host = 0;
  OutgoingRequest request;
  request.method = "GET";
  request.port = node_port;
  request.target = "/api/health";
  auto exchange = [](HttpClientSettings settings, OutgoingRequest request) -> asio::awaitable<bool> {
    std::shared_ptr<HttpClient> client = make_http_client(settings);
    asio::awaitable<OutgoingResult> sent = send_request(std::move(client), std::move(request));
    OutgoingResult result = co_await std::move(sent);
    const auto* response = std::get_if<OutgoingResponse>(&result);
    co_return response != nullptr && response->status < 500;
  };
  asio::awaitable<bool> probing = exchange(settings, std::move(request));
  asio::awaitable<bool> on_strand = on_own_strand(std::move(probing));
  co_return co_await std::move(on_strand);
}

asio::awaitable<bool> NodeSupervisor::port_open() {
  asio::awaitable<bool> checking = loopback_port_open(node_port, timings.port_check_timeout);
  asio::awaitable<bool> on_strand = on_own_strand(std::move(checking));
  co_return co_await std::move(on_strand);
}

asio::awaitable<bool> NodeSupervisor::wait_healthy(std::uint64_t timeout_ms) {
  const auto deadline = Clock::now() + milliseconds(timeout_ms);
  for (;;) {
    if (co_await probe()) co_return true;
    if (Clock::now() >= deadline) co_return false;
    co_await pause(timings.probe_pause);
  }
}

asio::awaitable<bool> NodeSupervisor::ensure_running(std::uint64_t timeout_ms) {
  if (co_await probe()) co_return true;
  // A worker whose port is open is given time rather than replaced; under
  // external supervision the desktop alone starts workers.
  if (external || co_await port_open()) co_return co_await wait_healthy(timeout_ms);

  auto hold = co_await take_spawn_lock(shared->spawn_lock);
  // Whoever held the lock before may have brought the worker up already.
  if (co_await probe()) co_return true;
  if (!co_await port_open()) co_await spawn_worker_off_loop();
  co_return co_await wait_healthy(timeout_ms);
}

asio::awaitable<void> NodeSupervisor::spawn_worker_off_loop() {
  auto work = [this]() {
    spawn_worker();
    return 0;
  };
  asio::awaitable<int> started = run_blocking(shared->blocking, std::move(work));
  co_await std::move(started);
}

asio::awaitable<void> NodeSupervisor::watchdog() {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  try {
    co_await pause(timings.watchdog_first_pause);
    if (!co_await probe()) {
      supervisor_log()->info("Supervisor: Node worker absent at startup \u2014 spawning\u2026");
      co_await ensure_running(timings.watchdog_budget_ms);
    }
  } catch (const std::exception& e) {
    // As in the loop below: a fault is noted and the watchdog goes on.
    supervisor_log()->error("{}", std::string("Supervisor watchdog: ") + e.what());
  }
  std::optional<Clock::time_point> unhealthy_since;
  for (;;) {
    try {
      co_await pause(timings.watchdog_period);
      if (co_await probe()) {
        unhealthy_since.reset();
        continue;
      }
      if (!unhealthy_since) unhealthy_since = Clock::now();
      const bool open = co_await port_open();
      const auto spell = duration_cast<seconds>(Clock::now() - *unhealthy_since);
      if (!open) {
        if (spell < timings.not_listening_threshold) continue;
        supervisor_log()->warn("Supervisor watchdog: Node worker not listening \u2014 respawning\u2026");
        co_await ensure_running(timings.watchdog_budget_ms);
      } else {
        if (spell < timings.hung_threshold) continue;
        supervisor_log()->warn("Supervisor watchdog: Node worker hung \u2014 replacing\u2026");
        {
          auto hold = co_await take_spawn_lock(shared->spawn_lock);
          co_await spawn_worker_off_loop();
        }
        co_await wait_healthy(timings.watchdog_budget_ms);
      }
      unhealthy_since.reset();
    } catch (const std::exception& e) {
      // The watchdog has no way out: note the fault and keep watching.
      supervisor_log()->error("{}", std::string("Supervisor watchdog: ") + e.what());
    }
  }
}

}  // namespace quorvex::server
