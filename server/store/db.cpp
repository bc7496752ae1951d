#include "server/store/db.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/mman.h>

#include <sqlite3.h>

#include "common/debug_text.h"
#include "common/logging.h"
#include "server/store/db_files.h"
#include "server/store/db_internal.h"
#include "server/store/wal_keeper.h"

namespace quorvex::server::db {

// Each statement after the first on its own line, indented by 13 blanks: the
// text is kept exactly as the script worker's side writes it.
const char* const kConnectionPragmas =
    "PRAGMA busy_timeout=30000;\n"
    "             PRAGMA journal_mode=WAL;\n"
    "             PRAGMA foreign_keys=ON;\n"
    "             PRAGMA secure_delete=ON;\n"
    "             PRAGMA synchronous=NORMAL;\n"
    "             PRAGMA cache_size=-64000;\n"
    "             PRAGMA temp_store=MEMORY;";

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

const std::string kJournalSizeLimitPragma = "PRAGMA journal_size_limit=" + std::to_string(kJournalSizeLimitBytes);

// Pause between failed attempts to open a connection.
constexpr std::chrono::milliseconds kOpenRetryPause{100};

// Runs `sql` as one batch; the error text of SQLite on failure.
Status exec_batch(sqlite3* handle, const char* sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(handle, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return ok_status();
  std::string text = message ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return Error{text};
}

struct OpenedConnection {
  sqlite3* handle;
  Clock::time_point opened;
};

// Opens one connection and runs the per-connection settings on it, then
// `cache_pragma` (its share of the page caches). On failure `code` is
// SQLite's primary result code.
Result<OpenedConnection> open_connection(const std::filesystem::path& path, const std::string& cache_pragma,
                                         int& code) {
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &handle, kOpenFlags, nullptr);
  if (rc != SQLITE_OK) {
    code = rc & 0xff;
    std::string text = handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    sqlite3_close_v2(handle);
    return Error{"unable to open database file " + path.string() + ": " + text};
  }
  Status pragmas = exec_batch(handle, kConnectionPragmas);
  // The log is cut back to this size whenever this connection starts it
  // over (server/store/wal_keeper.h); kept apart from the batch above,
  // which is the script worker's own text.
  if (pragmas) pragmas = exec_batch(handle, kJournalSizeLimitPragma.c_str());
  if (pragmas) pragmas = exec_batch(handle, cache_pragma.c_str());
  if (!pragmas) {
    code = sqlite3_errcode(handle) & 0xff;
    sqlite3_close_v2(handle);
    return Error{pragmas.error().message};
  }
  return OpenedConnection{handle, Clock::now()};
}

// Whether a connection that failed to open with `code` may open on a later
// try: only another connection's lock (the script worker switching the
// journal, say) passes. A full disk, a damaged or foreign file, or a place
// that cannot be opened stays so.
bool open_may_heal(int code) { return code == SQLITE_BUSY || code == SQLITE_LOCKED || code == SQLITE_OK; }

// A connection's page cache in kibibytes: an even share of two thirds of
// the budget, so that every connection's cache fits in it at once, with a
// third left for the pages of temporary tables and sorts, which no
// cache_size bounds.
//
// SQLite caches pages per connection and recycles only a connection's own:
// once the caches together reach the budget (the region's pages, or the
// soft heap limit), a connection that holds few pages keeps few and reads
// every other page from the file again. With shares that could outgrow the
// budget, a burst of one-pass reads (the momentum list's snapshots) filled
// it from a few connections, which then sat idle on their pages while the
// royalty groups' run read its join's index from the file page by page:
// seventeen times the cache misses and three times the time, until the
// server restarted. A few megabytes hold what a statement reads again and
// again (the index pages of a join); what a scan reads once gains nothing
// from more.
std::int64_t page_cache_share_kib(const PoolOptions& options) {
  const auto connections = static_cast<std::int64_t>(std::max<std::size_t>(1, options.max_connections));
  return std::max<std::int64_t>(1, options.page_cache_budget_bytes * 2 / 3 / connections / 1024);
}

}  // namespace

Pool::~Pool() {
  {
    std::lock_guard lock(mutex);
    stopping = true;
  }
  maintenance_wake.notify_all();
  if (maintenance.joinable()) maintenance.join();
  // The last reference may be a job's, on one of these very threads.
  release_blocking_pool(std::move(blocking));
  for (IdleConnection& connection : idle) sqlite3_close_v2(connection.handle);
}

// Grants Connection's private constructor to this file's functions.
struct PoolAccess {
  static Connection make(std::shared_ptr<Pool> pool, sqlite3* handle, Clock::time_point opened) {
    return Connection(std::move(pool), handle, opened);
  }
};

namespace {

bool expired(const Pool& pool, Clock::time_point opened) {
  return Clock::now() - opened >= pool.options.max_lifetime;
}

// Opens connections until the pool holds its maximum, or fails once. Called
// without the lock held.
void top_up(Pool& pool) {
  for (;;) {
    {
      std::lock_guard lock(pool.mutex);
      if (pool.stopping || pool.open >= pool.options.max_connections) return;
      ++pool.open;
    }
    int code = SQLITE_OK;
    Result<OpenedConnection> opened = open_connection(pool.path, pool.cache_pragma, code);
    std::lock_guard lock(pool.mutex);
    if (!opened) {
      --pool.open;
      pool.last_open_error = opened.error().message;
      pool.last_open_code = code;
      return;
    }
    // New connections go last in line, behind the warm ones.
    pool.idle.push_front({opened->handle, opened->opened});
    pool.returned.notify_one();
  }
}

// Closes idle connections past their lifetime and reopens up to the maximum.
void maintenance_loop(Pool* pool) {
  std::unique_lock lock(pool->mutex);
  while (!pool->stopping) {
    pool->maintenance_wake.wait_for(lock, pool->options.reaper_interval);
    if (pool->stopping) break;
    std::deque<IdleConnection> keep;
    std::vector<sqlite3*> retire;
    for (IdleConnection& connection : pool->idle) {
      if (expired(*pool, connection.opened)) {
        retire.push_back(connection.handle);
      } else {
        keep.push_back(connection);
      }
    }
    pool->idle.swap(keep);
    pool->open -= retire.size();
    lock.unlock();
    for (sqlite3* handle : retire) sqlite3_close_v2(handle);
    top_up(*pool);
    lock.lock();
  }
}

}  // namespace

Connection::Connection(std::shared_ptr<Pool> pool, sqlite3* handle, Clock::time_point opened)
    : pool_(std::move(pool)), handle_(handle), opened_(opened) {}

Connection::Connection(Connection&& other) noexcept
    : pool_(std::move(other.pool_)), handle_(other.handle_), opened_(other.opened_) {
  other.handle_ = nullptr;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
    handle_ = other.handle_;
    opened_ = other.opened_;
    other.handle_ = nullptr;
  }
  return *this;
}

Connection::~Connection() { release(); }

void Connection::release() {
  if (handle_ == nullptr) return;
  sqlite3* handle = handle_;
  handle_ = nullptr;
  // Never hand the next user a connection inside someone else's transaction.
  if (sqlite3_get_autocommit(handle) == 0) sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr);
  bool reusable = sqlite3_get_autocommit(handle) != 0 && !expired(*pool_, opened_);
  if (!reusable) sqlite3_close_v2(handle);
  {
    std::lock_guard lock(pool_->mutex);
    if (reusable) {
      pool_->idle.push_back({handle, opened_});
    } else {
      --pool_->open;
    }
  }
  pool_->returned.notify_one();
  pool_->given_back.notify_all();
  pool_.reset();
}

Result<Connection> acquire(const std::shared_ptr<Pool>& pool) {
  return acquire_by(pool, Clock::now() + pool->options.acquire_timeout);
}

std::chrono::milliseconds acquire_timeout(const Pool& pool) { return pool.options.acquire_timeout; }

Error acquire_timed_out(const Pool& pool) {
  auto& mutable_pool = const_cast<Pool&>(pool);
  std::lock_guard lock(mutable_pool.mutex);
  std::string text = "timed out waiting for connection";
  if (!pool.last_open_error.empty()) text += ": " + pool.last_open_error;
  return Error{text};
}

Result<Connection> acquire_by(const std::shared_ptr<Pool>& pool, Clock::time_point deadline) {
  std::unique_lock lock(pool->mutex);
  for (;;) {
    if (Clock::now() < pool->held_until) {
      if (Clock::now() >= deadline) break;
      ++pool->waiting;
      pool->returned.wait_until(lock, std::min(pool->held_until, deadline));
      --pool->waiting;
      continue;
    }
    if (!pool->idle.empty()) {
      // The most recently returned first: the connection whose page cache the
      // last request warmed serves the next, and the others stay cold and
      // small instead of each filling its own cache in turn.
      IdleConnection candidate = pool->idle.back();
      pool->idle.pop_back();
      lock.unlock();
      if (!expired(*pool, candidate.opened) && exec_batch(candidate.handle, "").ok()) {
        return PoolAccess::make(pool, candidate.handle, candidate.opened);
      }
      sqlite3_close_v2(candidate.handle);
      lock.lock();
      --pool->open;
      continue;
    }
    if (pool->open < pool->options.max_connections) {
      ++pool->open;
      lock.unlock();
      int code = SQLITE_OK;
      Result<OpenedConnection> opened = open_connection(pool->path, pool->cache_pragma, code);
      if (opened) return PoolAccess::make(pool, opened->handle, opened->opened);
      lock.lock();
      --pool->open;
      pool->last_open_error = opened.error().message;
      pool->last_open_code = code;
      if (Clock::now() >= deadline) break;
      pool->returned.wait_for(lock, kOpenRetryPause);
      continue;
    }
    ++pool->waiting;
    const bool timed_out = pool->returned.wait_until(lock, deadline) == std::cv_status::timeout;
    --pool->waiting;
    if (timed_out && pool->idle.empty() && pool->open >= pool->options.max_connections) break;
  }
  lock.unlock();
  return acquire_timed_out(*pool);
}

PoolStatus status(const Pool& pool) {
  auto& mutable_pool = const_cast<Pool&>(pool);
  std::lock_guard lock(mutable_pool.mutex);
  return PoolStatus{pool.open, pool.idle.size()};
}

BlockingPool& blocking_threads(Pool& pool) { return *pool.blocking; }

const std::filesystem::path& database_path(const Pool& pool) { return pool.path; }

boost::asio::awaitable<Slot> heavy_turn(std::shared_ptr<Pool> pool) {
  Slot turn = co_await pool->heavy->acquire();
  co_return turn;
}

boost::asio::awaitable<Slot> heavy_read_turn(std::shared_ptr<Pool> pool) {
  Slot turn = co_await pool->heavy->acquire_unless_client_ended();
  co_return turn;
}

void log_acquire_failure(const Error& error) {
  logging::logger("quorvex_server::db")->error("Database work got no connection in time: {}", error.message);
}

namespace {

// Opens the pool on `files` (checked to take writes) and runs the schema.
Result<std::shared_ptr<Pool>> open_pool(const DatabaseFiles& files, PoolOptions options) {
  // The page caches take their pages from one fixed region rather than from
  // malloc, so that cached pages freed on one pool thread and taken again on
  // another never pile up in the per-thread malloc arenas of both. Only
  // possible before SQLite's first use in the process (the server's case);
  // otherwise SQLite says no and pages come from malloc. The region holds
  // the first pool's budget.
  static const bool page_cache_region = [&options] {
    int header = 0;
    if (sqlite3_config(SQLITE_CONFIG_PCACHE_HDRSZ, &header) != SQLITE_OK) return false;
    const std::size_t slot = 4096 + static_cast<std::size_t>(header);
    const std::size_t slots = static_cast<std::size_t>(options.page_cache_budget_bytes) / slot;
    if (slots == 0) return false;
    // SQLite links every slot into its free list at once: the whole region
    // is resident from the start.
    void* region = mmap(nullptr, slot * slots, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (region == MAP_FAILED) return false;
    if (sqlite3_config(SQLITE_CONFIG_PAGECACHE, region, static_cast<int>(slot), static_cast<int>(slots)) != SQLITE_OK) {
      munmap(region, slot * slots);
      return false;
    }
    return true;
  }();
  (void)page_cache_region;

  // SQLite's heap past the region, page caches included without it: past
  // this soft limit SQLite recycles cached pages rather than growing.
  sqlite3_soft_heap_limit64(options.page_cache_budget_bytes);

  auto pool = std::make_shared<Pool>();
  pool->path = files.named;
  pool->options = options;
  pool->cache_pragma = "PRAGMA cache_size=-" + std::to_string(page_cache_share_kib(options));

  // Open every connection before the server listens, retrying opens that
  // failed on another connection's lock until the acquire timeout.
  const Clock::time_point deadline = Clock::now() + options.acquire_timeout;
  for (;;) {
    top_up(*pool);
    std::unique_lock lock(pool->mutex);
    if (pool->open >= options.max_connections) break;
    if (!open_may_heal(pool->last_open_code)) {
      if (pool->last_open_code == SQLITE_FULL) {
        return Error{cannot_write(files.named) + "the disk holding " + debug_quoted(files.folder.string()) +
                     " is full (" + pool->last_open_error + ")"};
      }
      return Error{cannot_write(files.named) + pool->last_open_error};
    }
    if (Clock::now() >= deadline) {
      return Error{"timed out waiting for connection: " + pool->last_open_error};
    }
    lock.unlock();
    std::this_thread::sleep_for(kOpenRetryPause);
  }

  pool->blocking = std::make_unique<BlockingPool>(options.blocking_threads);
  pool->heavy = std::make_unique<AsyncSlots>(options.heavy_slots);
  pool->maintenance = std::thread(maintenance_loop, pool.get());

  {
    Result<Connection> connection = acquire(pool);
    if (!connection) return std::move(connection).take_error();
    if (sqlite3_db_readonly(connection->handle(), "main") == 1) {
      pool->read_only = read_only_reason(files).value_or("SQLite opened the file read-only");
    }
    Status schema = exec_batch(connection->handle(), kSchemaBatch);
    if (!schema) return Error{"failed to create the schema: " + schema.error().message};
    for (const char* statement : kServerSchemaStatements) {
      (void)exec_batch(connection->handle(), statement);
    }
    (void)make_database_identity(connection->handle());
  }
  return pool;
}

// Removes the files a failed start created: an empty database file that was
// not there before, with the journal files that came with it.
void remove_created(const DatabaseFiles& files, bool wal_existed, bool shm_existed) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(files.database, error) || std::filesystem::file_size(files.database, error) != 0) {
    return;
  }
  std::filesystem::remove(files.database, error);
  if (!wal_existed) std::filesystem::remove(files.wal, error);
  if (!shm_existed) std::filesystem::remove(files.shm, error);
}

}  // namespace

Result<std::shared_ptr<Pool>> init_pool(const std::filesystem::path& db_path, PoolOptions options) {
  // Checked before anything is made or opened, so that a place that refuses
  // writes ends start-up at once, with nothing created or changed in it.
  const DatabaseFiles files = database_files(db_path);
  if (Status writable = check_writable(files); !writable) return writable.error();
  // A start that fails after this leaves no folder it made behind.
  Result<std::vector<std::filesystem::path>> made = make_folders(db_path);
  if (!made) return made.error();

  std::error_code ec;
  const bool existed = std::filesystem::exists(files.database, ec);
  const bool wal_existed = std::filesystem::exists(files.wal, ec);
  const bool shm_existed = std::filesystem::exists(files.shm, ec);
  Result<std::shared_ptr<Pool>> pool = open_pool(files, options);
  if (!pool && !existed) remove_created(files, wal_existed, shm_existed);
  if (!pool) remove_folders(*made);
  return pool;
}

std::optional<std::string> served_read_only(const Pool& pool) { return pool.read_only; }

}  // namespace quorvex::server::db
