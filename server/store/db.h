#pragma once
// The server's access to history.sqlite: a pool of connections that all carry
// the same per-connection settings, the schema batch run once at start-up,
// and the run() bridge that moves blocking database work off the network
// threads. Statements, row reads and transactions are in server/store/db_rows.h;
// the preference, profile and audit helpers in server/store/db_store.h.
//
// The script worker opens the same file at the same time, which is why every
// connection waits up to 30 s for a lock and uses the WAL journal.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/async_slots.h"
#include "common/blocking.h"
#include "common/result.h"

struct sqlite3;

namespace quorvex::server::db {

// Settings of the pool. The defaults are the server's; tests shorten times.
struct PoolOptions {
  std::size_t max_connections = 16;  // all opened at creation and kept open
  std::chrono::milliseconds acquire_timeout{30000};
  std::chrono::milliseconds max_lifetime{30 * 60 * 1000};
  std::chrono::milliseconds reaper_interval{30 * 1000};
  // Threads that run blocking database work for coroutines (run()). More than
  // max_connections would only wait for a connection.
  std::size_t blocking_threads = 16;
  // Turns on the heavy lane (heavy_turn): at most this many pieces of heavy
  // work hold a blocking thread or a connection at once, so the other
  // threads stay free for the light routes whatever comes in a burst.
  std::size_t heavy_slots = 4;
  // SQLite's page caches, shared by every connection of the process: the
  // first pool's region of cached pages (resident from the start), and a
  // soft limit on SQLite's heap (past them SQLite recycles cached pages
  // rather than growing). Each connection caches at most an even share of
  // two thirds of it, so that the caches of idle connections never take
  // the pages a busy one needs.
  std::int64_t page_cache_budget_bytes = 64 * 1024 * 1024;
};

// The per-connection settings, run as one batch on every new connection.
extern const char* const kConnectionPragmas;

// The schema batch: one CREATE TABLE IF NOT EXISTS per table, 25 tables.
extern const char* const kSchemaBatch;

// Run one by one after the schema batch: the server's indexes on the sales,
// catalog, price-queue, metric and outside ad tables, and the change marks kept
// by triggers (PlenkSalesDailyChange and MetricChange: per block of 4096 rowids
// of PlenkSalesDaily or Metric, a version that every insert, update,
// replacement or delete of a row in the block bumps). All "IF NOT EXISTS", so
// existing files get them at start-up; an index of an earlier version is
// dropped. One that fails (an old sales table without a column an index names)
// is left out: the routes that use it only get slower. The script worker's
// statements and writes work as before. Last, the table of the database's
// random identity (make_database_identity). The indexes that take long to
// build on a long history are not among them: the server builds them once
// it listens (server/store/background_indexes.h).
inline constexpr int kServerSchemaStatementCount = 24;
extern const char* const kServerSchemaStatements[kServerSchemaStatementCount];

// Makes the database's random identity (DatabaseIdentity) when it has none,
// after kServerSchemaStatements; writes nothing, and so never waits for
// another connection's write lock, when it has one. SQLite's error text on
// failure.
Status make_database_identity(sqlite3* handle);

// Names of the 25 tables in the order the schema batch creates them.
extern const char* const kSchemaTables[25];

struct Pool;

// A connection taken from the pool, used by one thread at a time. It goes
// back to the pool when destroyed; a transaction still open then is rolled
// back, and a connection that cannot be brought back to autocommit mode is
// closed instead of being reused.
class Connection {
 public:
  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* handle() const { return handle_; }

 private:
  friend struct PoolAccess;
  Connection(std::shared_ptr<Pool> pool, sqlite3* handle,
             std::chrono::steady_clock::time_point opened);
  void release();

  std::shared_ptr<Pool> pool_;
  sqlite3* handle_ = nullptr;
  std::chrono::steady_clock::time_point opened_;
};

// Creates the parent folders of `db_path` (with their ancestors), opens the
// pool's connections (retrying opens that failed on another connection's
// lock until the acquire timeout; the error then carries the last open
// error), and runs the schema batch and then kServerSchemaStatements on one
// of them. Blocks; call it at start-up.
// A place where SQLite cannot write (server/store/db_files.h: the folder of
// the file a link leads to, the file, its -wal and -shm files, a full disk)
// fails at once, before anything is opened, with "cannot open the database
// <path> for writing: " and the system's reason; so does an open that no
// wait can mend (a full disk, a file that is not a database), and an empty
// file the failed start created is removed again. A read-only database
// file in a writable folder is opened as before: reads work, every write
// fails (served_read_only).
Result<std::shared_ptr<Pool>> init_pool(const std::filesystem::path& db_path,
                                        PoolOptions options = {});

// Why the pool's database is served read-only (the system's reason, such as
// "Read-only file system"), or nothing when it takes writes.
std::optional<std::string> served_read_only(const Pool& pool);

// Takes a connection, waiting up to the acquire timeout; the idle connection
// returned last is handed out first. A connection that fails
// validation (an empty statement batch) is closed and replaced. Blocks: call
// it on a blocking thread (run() does).
Result<Connection> acquire(const std::shared_ptr<Pool>& pool);

// As acquire, waiting until `deadline` at most.
Result<Connection> acquire_by(const std::shared_ptr<Pool>& pool, std::chrono::steady_clock::time_point deadline);

// The pool's acquire timeout.
std::chrono::milliseconds acquire_timeout(const Pool& pool);

// The error of a connection that could not be had in time.
Error acquire_timed_out(const Pool& pool);

// Number of open connections and of those idle in the pool.
struct PoolStatus {
  std::size_t open = 0;
  std::size_t idle = 0;
};
PoolStatus status(const Pool& pool);

// The threads that run blocking database work for `pool`.
BlockingPool& blocking_threads(Pool& pool);

// Logs why a handler's database work got no connection (or no thread) in
// time; run() calls it before answering with the error.
void log_acquire_failure(const Error& error);

// Takes a connection on one of the pool's blocking threads, calls
// `work(connection)` there, gives the connection back and resumes the caller
// with the result. When no connection can be had within the acquire timeout,
// counted from this call (so waiting for a free blocking thread counts too),
// the result is the error and `work` is not called; handlers answer that with
// 500 {"error":"Database error"}. `work` must return a value (not void) and
// must not keep a reference to the connection beyond its call; it may take
// the connection over by moving it out (an answer streamed from one read
// transaction), and the connection then goes back when its new owner lets
// go of it.
//
// As with run_blocking, name the lambda before the co_await:
//   auto work = [name](db::Connection& connection) { ... return answer; };
//   Result<Answer> answer = co_await db::run(state.db, std::move(work));
template <class Work>
boost::asio::awaitable<Result<std::invoke_result_t<Work&, Connection&>>> run(
    std::shared_ptr<Pool> pool, Work work) {
  using Value = std::invoke_result_t<Work&, Connection&>;
  const auto deadline = std::chrono::steady_clock::now() + acquire_timeout(*pool);
  BlockingPool& threads = blocking_threads(*pool);
  auto job = [pool, deadline, work = std::move(work)]() mutable -> Result<Value> {
    Result<Connection> connection = acquire_by(pool, deadline);
    if (!connection) return std::move(connection).take_error();
    return Result<Value>(work(connection.value()));
  };
  auto pending = run_blocking_unless_late(threads, deadline, std::move(job));
  std::optional<Result<Value>> result = co_await std::move(pending);
  if (!result) result.emplace(acquire_timed_out(*pool));
  if (!*result) log_acquire_failure(result->error());
  co_return std::move(*result);
}

// ---- The heavy lane ----
//
// Heavy work is what takes seconds on a large seller's history and is
// asked for in bursts: a report over every import fact, the momentum list.
// Each piece of it holds a blocking thread and a connection for that long,
// so a burst of it would hold all of them, and a poll or a settings read
// would wait behind it (and its deadline would run out while it waited).
// Heavy work therefore takes turns on a few slots (PoolOptions::heavy_slots)
// and runs on the common threads only while it holds one. The light routes
// keep using run() as they are, and always find a thread and a connection
// within moments.
//
// A request that waits for its turn waits as a suspended coroutine: it
// holds no thread and no connection, and it waits without a deadline (its
// wait is never a failure). Its deadlines count from its turn: run() inside
// the turn counts the acquire timeout from its own call. A turn stands for
// one thread and one connection: heavy work that took more (a second
// connection to read beside the first) would eat into the light routes'
// share. A route handler does its heavy work through answer_in_heavy_turn
// (server/routes/route.h), or takes the turn itself where several runs
// share one (server/routes/royalty.cpp).

// Waits for a turn on `pool`'s heavy lane, in the order asked, and gives
// it to the caller until the Slot is destroyed. A caller whose coroutine is
// cancelled leaves the queue with operation_aborted (common/async_slots.h),
// and a turn granted to it meanwhile goes on. Hold it across every
// blocking step of the heavy work (reading, then each piece of a streamed
// answer that is computed on a blocking thread); a step taken while holding
// it uses run() or run_blocking() as usual. A coroutine that holds a turn
// must not wait for another one (it could wait for itself).
boost::asio::awaitable<Slot> heavy_turn(std::shared_ptr<Pool> pool);

// As heavy_turn, for a heavy read: given up (operation_aborted) when its
// request's client's side ends before the turn comes (common/client_end.h),
// so that a burst of lists whose clients left holds no turn. Writes, whose
// effect the client must learn, wait with heavy_turn.
boost::asio::awaitable<Slot> heavy_read_turn(std::shared_ptr<Pool> pool);

}  // namespace quorvex::server::db
