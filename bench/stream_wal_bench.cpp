// Long answers beside writers and beside clients that read slowly or not at
// all, through the real release server, on a catalog of P products with ten
// rank snapshots each (default 60,000: a momentum list of about 60 MB):
//
// - "lists": writes go on (per round a catalog ingest of 20 products, a
//   mobile sync and a bulk price change of 20 products, about ten rounds a
//   second) while two clients fetch the momentum list back to back: the
//   size of history.sqlite-wal at the end (and its largest, sampled each
//   second), the rounds and lists done, and the log's size a few seconds
//   after the readers and writers stopped;
// - "slow": the same writes beside one client reading the list at 128 KB/s;
// - "busy": writes as fast as the server answers them (rounds back to back,
//   with catalog ingests and price changes of 50 products) beside two
//   clients fetching the list back to back, on a machine kept busy by one
//   spinning process per core: the log's largest and last size, the write
//   rounds a second in the first and the last minute, and the 99th
//   percentile and longest of the single writes;
// - "stalled": the light routes (sales status, settings summary) and the
//   royalty groups timed on an idle server, then again right after 20
//   clients asked for the list and read nothing (a royalty-group call gets
//   60 s at most), the list alone, and the server's peak resident set.
//
//   stream_wal_bench [--smoke] [--seconds=S] [--products=P]
//                    [--fixture-dir=DIR] [--only=lists,slow,busy,stalled]
//                    [--server=PROGRAM]
//
// --seconds is the time of the writes (default 300); --fixture-dir keeps the
// catalog there (written when absent), each part measuring a copy of it;
// --server measures another build's quorvex-server (an earlier version, set
// against this one on the same catalog; run both in turn, several rounds).
// --smoke: 2,000 products and 5 s, to check that the program works.

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "bench/bench_rounds.h"
#include "bench/process_status.h"
#include "common/time_util.h"
#include "server/store/db.h"
#include "tests/server/support/http_client.h"
#include "tests/server/support/raw_connection.h"
#include "tests/server/support/server_process.h"
#include "tests/server/support/temp_dir.h"

namespace {

using namespace quorvex;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using server::testing::ServerProcess;

fs::path other_server;

double mib(std::uintmax_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

std::uintmax_t size_of(const fs::path& file) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(file, error);
  return error ? 0 : size;
}

// The catalog: one fact per product and ten snapshots each, written through
// the server's own schema, its log checkpointed away.
void write_catalog(const fs::path& db_path, int products) {
  auto pool = server::db::init_pool(db_path, {.max_connections = 1, .blocking_threads = 1});
  if (!pool) throw std::runtime_error(pool.error().message);
  auto connection = server::db::acquire(*pool);
  if (!connection) throw std::runtime_error(connection.error().message);
  const std::string n = std::to_string(products);
  const std::string sql =
      "BEGIN;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + n + ")"
      " INSERT INTO ImportFact(id, importType, payload, provenance, recordedAt)"
      " SELECT 'f' || i, 'products', '{\"asin\":\"B0' || printf('%08d', i) || '\",\"marketplace\":\"US\","
      "\"title\":\"Product ' || i || '\"}', 'bench', '2024-01-01T00:00:00Z' FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + n + " * 10 - 1)"
      " INSERT INTO BsrSnapshot(factId, marketplace, asin, observedAt, rank, source, provenance)"
      " SELECT 'f' || (1 + i / 10), 'US', 'B0' || printf('%08d', 1 + i / 10),"
      " printf('2024-%02d-01T00:00:00Z', 1 + i % 10), 1000 + (i * 7919) % 500000, 'bench', 'bench' FROM n;"
      "COMMIT; PRAGMA wal_checkpoint(TRUNCATE);";
  char* message = nullptr;
  if (sqlite3_exec(connection->handle(), sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : "failed";
    sqlite3_free(message);
    throw std::runtime_error(text);
  }
}

// A server on a copy of the catalog (in `dir`), all routes native, quiet.
std::unique_ptr<ServerProcess> start_server(const fs::path& catalog, const fs::path& dir) {
  fs::create_directories(dir / "live");
  fs::copy_file(catalog, dir / "live" / "history.sqlite", fs::copy_options::overwrite_existing);
  server::testing::ServerOptions options{.environment = {{"PLENK_DATA_DIR", dir.string()},
                                                         {"PLENK_NATIVE_ROUTES", "all"},
                                                         {"QUORVEX_LOG", "quorvex_server=warn"}}};
  if (!other_server.empty()) options.wrapper = {"/bin/sh", "-c", "exec \"$0\"", other_server.string()};
  auto server = std::make_unique<ServerProcess>(std::move(options));
  server::testing::http_get(server->port(), "/api/health");
  return server;
}

server::testing::HttpAnswer post(std::uint16_t port, const std::string& target, std::string body) {
  return server::testing::http_call(
      port, {.method = "POST", .target = target, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)});
}

// One round of writes: a catalog ingest and a bulk price change of
// `products` products each, and a mobile sync; each write's seconds are
// added to `seconds` when given.
void write_round(std::uint16_t port, long round, int products = 20, std::vector<double>* seconds = nullptr) {
  std::string ingest = "[";
  std::string prices = "{\"updates\":[";
  for (int i = 0; i < products; ++i) {
    char asin[16];
    std::snprintf(asin, sizeof asin, "B0%08ld", 1 + (round * products + i) % 1000);
    if (i > 0) ingest += ",", prices += ",";
    ingest += std::string("{\"asin\":\"") + asin + "\",\"marketplace\":\"US\",\"title\":\"Ingested " +
              std::to_string(round) + "\",\"price\":19.99}";
    prices += std::string("{\"asin\":\"") + asin + "\",\"newPrice\":" + std::to_string(15 + round % 10) + ".99}";
  }
  ingest += "]";
  prices += "]}";
  std::string items;
  for (int i = 0; i < 256; ++i) items += std::string(i ? "," : "") + "\"" + std::string(64, 'x') + "\"";
  const std::string sync = "{\"salesData\":{\"seq\":" + std::to_string(round) + ",\"today\":{\"units\":" +
                           std::to_string(round % 97) + "},\"items\":[" + items + "]},\"source\":\"bench\",\"timestamp\":\"" +
                           now_rfc3339_utc() + "\"}";
  const auto timed = [&](const std::string& target, std::string body) {
    const auto start = Clock::now();
    post(port, target, std::move(body));
    if (seconds) seconds->push_back(std::chrono::duration<double>(Clock::now() - start).count());
  };
  timed("/api/catalog/ingest", std::move(ingest));
  timed("/api/mobile/sync", sync);
  timed("/api/dashboard/plenk/products/bulk-price", std::move(prices));
}

// Reads the list at `bytes_per_second`, 16 KiB at a time, until it ends or
// `stop`.
void read_slowly(std::uint16_t port, double bytes_per_second, const std::atomic<bool>& stop) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot connect");
  }
  const std::string request = "GET /api/bsr/momentum HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  const auto start = Clock::now();
  std::size_t taken = 0;
  char buffer[16384];
  while (!stop) {
    pollfd watched{fd, POLLIN, 0};
    if (::poll(&watched, 1, 100) <= 0) continue;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    taken += static_cast<std::size_t>(got);
    const auto due = start + std::chrono::duration<double>(static_cast<double>(taken) / bytes_per_second);
    std::this_thread::sleep_until(std::chrono::time_point_cast<Clock::duration>(due));
  }
  ::close(fd);
}

struct WalFigures {
  double wal_end = 0, wal_peak = 0, wal_after = 0, rounds_per_second = 0;
  long lists = 0;
};

// Writes for `seconds` beside `readers` (each run until told to stop).
WalFigures writes_beside(const fs::path& catalog, const fs::path& dir, int seconds,
                         const std::function<void(std::uint16_t, const std::atomic<bool>&, std::atomic<long>&)>& reader,
                         int readers) {
  auto server = start_server(catalog, dir);
  const fs::path wal = dir / "live" / "history.sqlite-wal";
  std::atomic<bool> stop = false;
  std::atomic<long> lists = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < readers; ++i) threads.emplace_back([&] { reader(server->port(), stop, lists); });
  WalFigures figures;
  long rounds = 0;
  const auto start = Clock::now();
  auto next_sample = start;
  while (Clock::now() < start + std::chrono::seconds(seconds)) {
    const auto due = start + std::chrono::milliseconds(100) * rounds;
    std::this_thread::sleep_until(due);
    write_round(server->port(), rounds++);
    if (Clock::now() >= next_sample) {
      figures.wal_peak = std::max(figures.wal_peak, mib(size_of(wal)));
      next_sample += std::chrono::seconds(1);
    }
  }
  figures.wal_end = mib(size_of(wal));
  figures.wal_peak = std::max(figures.wal_peak, figures.wal_end);
  figures.rounds_per_second = static_cast<double>(rounds) / seconds;
  stop = true;
  for (std::thread& thread : threads) thread.join();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  figures.wal_after = mib(size_of(wal));
  figures.lists = lists;
  server.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return figures;
}

void print_wal(const char* what, const WalFigures& f) {
  std::printf("%-44s wal end %8.1f MiB  peak %8.1f MiB  5 s after %8.1f MiB  rounds/s %5.1f  lists %ld\n", what,
              f.wal_end, f.wal_peak, f.wal_after, f.rounds_per_second, f.lists);
  std::fflush(stdout);
}

// One process per core that spins until the value goes (a machine busy with
// other work, as a seller's laptop often is).
class Spinners {
 public:
  Spinners() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i) {
      const pid_t child = ::fork();
      if (child == 0) {
        for (volatile unsigned long n = 0;; n = n + 1) {
        }
      }
      if (child > 0) children_.push_back(child);
    }
  }
  ~Spinners() {
    for (pid_t child : children_) ::kill(child, SIGKILL);
    for (pid_t child : children_) ::waitpid(child, nullptr, 0);
  }
  Spinners(const Spinners&) = delete;
  Spinners& operator=(const Spinners&) = delete;

 private:
  std::vector<pid_t> children_;
};

// The value below which `share` of `values` (not empty) lie.
double percentile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// Write rounds back to back for `seconds` beside two lists read back to
// back, the machine kept busy meanwhile.
void writes_on_a_busy_machine(const fs::path& catalog, const fs::path& dir, int seconds,
                              const std::function<void(std::uint16_t, const std::atomic<bool>&, std::atomic<long>&)>& reader) {
  auto server = start_server(catalog, dir);
  const fs::path wal = dir / "live" / "history.sqlite-wal";
  Spinners spinners;
  std::atomic<bool> stop = false;
  std::atomic<long> lists = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { reader(server->port(), stop, lists); });
  std::vector<double> write_seconds;
  std::vector<double> round_ends;  // seconds from the start
  double wal_peak = 0;
  long rounds = 0;
  const auto start = Clock::now();
  auto next_sample = start;
  std::atomic<bool> sampling = true;
  std::thread sampler([&] {
    while (sampling) {
      wal_peak = std::max(wal_peak, mib(size_of(wal)));
      next_sample += std::chrono::seconds(1);
      std::this_thread::sleep_until(next_sample);
    }
  });
  while (Clock::now() < start + std::chrono::seconds(seconds)) {
    write_round(server->port(), rounds++, 50, &write_seconds);
    round_ends.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  sampling = false;
  sampler.join();
  const double wal_end = mib(size_of(wal));
  wal_peak = std::max(wal_peak, wal_end);
  stop = true;
  for (std::thread& thread : threads) thread.join();
  const double minute = std::min(60, seconds);
  const auto rounds_between = [&](double from, double to) {
    return static_cast<double>(std::count_if(round_ends.begin(), round_ends.end(),
                                             [&](double end) { return end >= from && end < to; }));
  };
  const double first = rounds_between(0, minute) / minute;
  const double last = rounds_between(seconds - minute, seconds) / minute;
  std::printf("%-44s wal end %8.1f MiB  peak %8.1f MiB  rounds/s first minute %5.1f last %5.1f (%.2fx)"
              "  write p99 %6.0f ms  max %6.0f ms  writes %zu  lists %ld\n",
              "writes back to back beside 2 lists, busy", wal_end, wal_peak, first, last, first > 0 ? last / first : 0.0,
              1000 * percentile(write_seconds, 0.99), 1000 * percentile(write_seconds, 1.0), write_seconds.size(),
              lists.load());
  std::fflush(stdout);
  server.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

double median_ms(std::uint16_t port, const std::string& target, int calls) {
  std::vector<double> times;
  for (int i = 0; i < calls; ++i) {
    times.push_back(1000 * bench::seconds_of([&] { server::testing::http_get(port, target); }));
  }
  return bench::spread_of(times).median;
}

// Seconds for one royalty-group answer, or nullopt past `limit`.
std::optional<double> royalty_groups_seconds(std::uint16_t port, std::chrono::seconds limit) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  const auto start = Clock::now();
  std::thread([port, done] {
    try {
      server::testing::http_get(port, "/api/royalty-groups");
    } catch (...) {
    }
    *done = true;
  }).detach();
  while (!*done) {
    if (Clock::now() - start > limit) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void stalled_clients(const fs::path& catalog, const fs::path& dir) {
  auto server = start_server(catalog, dir);
  const std::uint16_t port = server->port();
  const std::string status = "/api/desktop/sales-status?date=2026-01-15";
  const std::string summary = "/api/settings/summary";
  median_ms(port, status, 5);
  median_ms(port, summary, 5);
  royalty_groups_seconds(port, std::chrono::seconds(60));
  const double idle_status = median_ms(port, status, 15);
  const double idle_summary = median_ms(port, summary, 15);
  const std::optional<double> idle_royalty = royalty_groups_seconds(port, std::chrono::seconds(60));
  const double list_alone = median_ms(port, "/api/bsr/momentum", 5);

  std::vector<std::unique_ptr<server::testing::RawConnection>> stalled;
  for (int i = 0; i < 20; ++i) {
    stalled.push_back(std::make_unique<server::testing::RawConnection>(port, 4096));
    stalled.back()->send("GET /api/bsr/momentum HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  // Right after the 20 asked (their lists may still be in the making), then
  // after a royalty-group call (which waits behind them for its turn) and a
  // few seconds more.
  const double making_status = median_ms(port, status, 15);
  const double making_summary = median_ms(port, summary, 15);
  const std::optional<double> stalled_royalty = royalty_groups_seconds(port, std::chrono::seconds(60));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double stalled_status = median_ms(port, status, 15);
  const double stalled_summary = median_ms(port, summary, 15);
  const auto seconds_text = [](std::optional<double> s) {
    return s ? std::to_string(*s).substr(0, 6) + " s" : std::string("> 60 s");
  };
  std::printf("%-44s idle %7.2f ms  right after 20 stalled asked %7.2f ms (%.1fx)  later %7.2f ms (%.1fx)\n",
              "sales-status median", idle_status, making_status, making_status / idle_status, stalled_status,
              stalled_status / idle_status);
  std::printf("%-44s idle %7.2f ms  right after 20 stalled asked %7.2f ms (%.1fx)  later %7.2f ms (%.1fx)\n",
              "settings summary median", idle_summary, making_summary, making_summary / idle_summary, stalled_summary,
              stalled_summary / idle_summary);
  std::printf("%-44s idle %s  beside 20 stalled %s\n", "royalty groups", seconds_text(idle_royalty).c_str(),
              seconds_text(stalled_royalty).c_str());
  std::printf("%-44s %7.0f ms; server's peak resident set after the 20: %.0f MB\n", "momentum list alone, median of 5",
              list_alone, bench::status_megabytes(server->pid(), "VmHWM"));
  std::fflush(stdout);
  server.reset();
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 300;
  int products = 60000;
  std::optional<fs::path> fixture_dir;
  std::string only = "lists,slow,busy,stalled";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--smoke") {
      seconds = 5;
      products = 2000;
    } else if (arg.starts_with("--seconds=")) {
      seconds = std::stoi(arg.substr(10));
    } else if (arg.starts_with("--products=")) {
      products = std::stoi(arg.substr(11));
    } else if (arg.starts_with("--fixture-dir=")) {
      fixture_dir = arg.substr(14);
    } else if (arg.starts_with("--only=")) {
      only = arg.substr(7);
    } else if (arg.starts_with("--server=")) {
      other_server = arg.substr(9);
    } else {
      std::fprintf(stderr,
                   "usage: stream_wal_bench [--smoke] [--seconds=S] [--products=P] [--fixture-dir=DIR]"
                   " [--only=lists,slow,busy,stalled] [--server=PROGRAM]\n");
      return 2;
    }
  }
  server::testing::TempDir work;
  const fs::path catalog =
      (fixture_dir ? *fixture_dir : work.path()) / ("momentum-" + std::to_string(products) + ".sqlite");
  if (!fs::exists(catalog)) {
    fs::create_directories(catalog.parent_path());
    const fs::path writing = catalog.string() + ".writing";
    write_catalog(writing, products);
    fs::rename(writing, catalog);
  }
  std::printf("catalog: %d products, %.0f MiB; writes for %d s; server: %s\n", products, mib(size_of(catalog)), seconds,
              other_server.empty() ? "this build" : other_server.c_str());
  const auto back_to_back = [](std::uint16_t port, const std::atomic<bool>& stop, std::atomic<long>& lists) {
    while (!stop) {
      try {
        server::testing::http_get(port, "/api/bsr/momentum");
        ++lists;
      } catch (...) {
        return;
      }
    }
  };
  const auto slow = [](std::uint16_t port, const std::atomic<bool>& stop, std::atomic<long>& lists) {
    while (!stop) {
      try {
        read_slowly(port, 128 * 1024, stop);
        ++lists;
      } catch (...) {
        return;
      }
    }
  };
  if (only.find("lists") != std::string::npos) {
    print_wal("writes beside 2 lists read back to back", writes_beside(catalog, work.path() / "lists", seconds, back_to_back, 2));
  }
  if (only.find("slow") != std::string::npos) {
    print_wal("writes beside 1 reader at 128 KB/s", writes_beside(catalog, work.path() / "slow", seconds, slow, 1));
  }
  if (only.find("busy") != std::string::npos) {
    writes_on_a_busy_machine(catalog, work.path() / "busy", seconds, back_to_back);
  }
  if (only.find("stalled") != std::string::npos) stalled_clients(catalog, work.path() / "stalled");
  return 0;
}
