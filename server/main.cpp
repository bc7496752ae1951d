// quorvex-server: the local HTTP server over history.sqlite. Everything it
// needs comes from the environment; it serves until it is killed.

#include <malloc.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "common/debug_text.h"
#include "common/logging.h"
#include "common/result.h"
#include "server/app_state.h"
#include "server/config.h"
#include "server/http/http_client.h"
#include "server/http/http_server.h"
#include "server/pipeline.h"
#include "server/routes/proxy.h"
#include "server/routes/route_table.h"
#include "server/store/background_indexes.h"
#include "server/store/db.h"
#include "server/store/wal_keeper.h"
#include "server/worker/supervisor.h"

#if defined(QUORVEX_JEMALLOC)
// jemalloc (linked into the server only, see server/CMakeLists.txt) reads
// its settings from this symbol before the first allocation. Its background
// thread purges freed pages after a second, so a large answer's memory goes
// back to the system whichever thread built or freed it. Measured on a large
// seller's history: every data route ten times, then the pending price
// updates thirty more, left 124 MB resident (idle 72) against 652 MB with
// glibc's arenas (197 MB with trim calls after the two largest answers), and
// peaked at 375 MB against 914.
//
// One arena for all threads, and small thread caches: a request's work
// moves between an event loop and whichever of the many pool threads is
// free, and each thread's own arena and large cache made each of those turns
// start cold. With an arena per thread, a thread met memory its arena had
// purged since its last turn and faulted it in again (150 page faults
// against 20 over 200 small requests); filling a large cache cost more
// again. Together they made a new server's small requests 0.5 to 1 ms
// slower than with glibc; with these settings they answer as fast as with
// glibc, and /api/health serves within 10% as many requests a second.
extern "C" {
const char* malloc_conf =
    "narenas:1,tcache_nslots_small_max:8,tcache_nslots_large:2,background_thread:true,dirty_decay_ms:1000,"
    "muzzy_decay_ms:0";
}
#endif

namespace {

using namespace quorvex;
using namespace quorvex::server;

// The server listens on the loopback interface only: every client (the
// desktop, its pages, the browser extension, the mobile companion through its
// relay) runs on this machine, and the Host check alone cannot keep other
// machines out.
constexpr const char* kListenAddress = "127.0.0.1";

Status run_server() {
#if !defined(QUORVEX_JEMALLOC)
  // Without jemalloc (the sanitized build): one malloc arena per core, so
  // that the event loops do not queue for an arena's lock on every request.
  // (SQLite's page caches, freed on one pool thread and refilled on another,
  // take their pages from a region of their own: see db::init_pool.)
  mallopt(M_ARENA_MAX, static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));
#endif
  logging::install();
  auto log = logging::logger("quorvex_server");

  auto config = std::make_shared<const AppConfig>(AppConfig::from_env());
  log->info("Quorvex native server initializing on port {}", config->port);
  log->info("SQLite database path: {}", debug_quoted(config->db_path.string()));
  log->info("Companion Node worker port: {}", config->node_port);

  Result<std::shared_ptr<db::Pool>> pool = db::init_pool(config->db_path);
  if (!pool) return pool.error();
  // Said at once, so that a seller learns it before the first write fails.
  if (std::optional<std::string> reason = db::served_read_only(**pool)) {
    log->warn("Database {} served read-only: every write will be refused ({})",
              debug_quoted(config->db_path.string()), *reason);
  }

  // One event loop per thread: connections are dealt out to them in turn,
  // so the threads never contend for one queue. The first loop also runs the
  // listener and the supervisor's watchdog. Half the cores get a loop: the
  // others stay free for the script worker, the window and the database and
  // file work, which run on threads of their own, and a few busy connections
  // spread over more loops than that only cost more wake-ups (measured: ten
  // relayed connections went 14% faster on four loops than on eight, with
  // /api/health at 50 and 200 connections the same).
  unsigned threads = std::max(1u, std::thread::hardware_concurrency() / 2);
  std::vector<std::unique_ptr<boost::asio::io_context>> loops;
  std::vector<boost::asio::any_io_executor> connection_executors;
  for (unsigned i = 0; i < threads; ++i) {
    loops.push_back(std::make_unique<boost::asio::io_context>(1));
    connection_executors.push_back(loops.back()->get_executor());
  }
  boost::asio::io_context& io = *loops.front();

  // Keeps the write-ahead log bounded while long reads and writes overlap.
  db::WalKeeper wal_keeper(pool.value());

  AppState state;
  state.db = std::move(pool).value();
  state.config = config;
  state.http = make_http_client();
  state.supervisor = NodeSupervisor::create(config->node_port, config->port, config->external_worker_supervision,
                                            {}, config->data_dir);
  state.supervisor->start(io.get_executor());

  routes::Router router = routes::create_router(fallback_proxy_handler, kProxyBodyLimit);
  std::shared_ptr<const Pipeline> pipeline = build_pipeline(state, std::move(router));

  // Those of empty tables (a new database) are made now, at once.
  std::optional<db::BackgroundIndexBuilds> index_builds;
  if (!db::served_read_only(*state.db)) index_builds.emplace(config->db_path);

  log->info("Native server listening on http://{}:{}", kListenAddress, config->port);
  HttpService service;
  service.handle = [pipeline](Request request) { return handle_request(*pipeline, std::move(request)); };
  service.admit = [](const Request& head) { return admission_for(head); };
  service.body_limit = [pipeline](const Request& head) { return body_limit_for(*pipeline, head); };
  Result<std::uint16_t> bound =
      start_http_server(io, kListenAddress, config->port, std::move(service), {}, connection_executors);
  if (!bound) return bound.error();
  // What is slow to build on a long history is built now that the server
  // answers, never before (a database served read-only is read without it).
  if (index_builds) index_builds->start();

  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keep_running;
  for (auto& loop : loops) keep_running.push_back(boost::asio::make_work_guard(*loop));
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([loop = loops[i].get()] { loop->run(); });
  io.run();
  for (std::thread& worker : workers) worker.join();
  return Error{"the server stopped serving"};
}

// Every connection holds a descriptor. Sessions usually start programs with
// a soft limit of 1024 (kept low for programs that still use select()) and a
// far higher hard one; at the soft limit a thousand idle local connections
// would leave no descriptor to accept the next client with, and every
// route, /api/health too, would stall until some of them timed out. The
// server waits with epoll only, so it takes what the hard limit allows.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  // Best effort: the inherited limit still serves when this is refused.
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main() {
  raise_descriptor_limit();
  // Log lines go to standard output, often a pipe: once its reader has gone,
  // a write must fail (and the line be dropped), not end the server.
  // Children get the default disposition back when they are spawned.
  std::signal(SIGPIPE, SIG_IGN);
  Status result = run_server();
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().message.c_str());
    return 1;
  }
  return 0;
}
