// Start-up of the real quorvex-server binary.

#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <sqlite3.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <map>
#include <optional>

#include <re2/re2.h>

#include "server/store/background_indexes.h"

#include "tests/server/support/http_client.h"
#include "tests/server/support/raw_connection.h"
#include "tests/server/support/server_process.h"
#include "tests/server/support/earlier_history.h"
#include "tests/server/support/sqlite_file.h"
#include "tests/server/support/temp_dir.h"
#include "tests/support/text_lines.h"
#include "tests/support/waiting.h"

namespace quorvex::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ServerOptions;
using testing::ServerProcess;
using quorvex::testing::lines_of;

// Waits until the server has written at least `count` lines; its lines then.
std::vector<std::string> wait_for_lines(const ServerProcess& server, std::size_t count) {
  std::vector<std::string> lines;
  quorvex::testing::wait_until([&] { return (lines = lines_of(server.standard_output())).size() >= count; });
  return lines;
}

TEST(ServerStartTest, LogsInOrderAndCreatesTheDatabase) {
  ServerProcess server({.worker_port = 4399});  // only logged: nothing is sent there
  std::vector<std::string> lines = wait_for_lines(server, 5);
  ASSERT_EQ(lines.size(), 5u) << server.standard_output();
  const RE2 shape(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO quorvex_server(::supervisor)?: .+)");
  for (const std::string& line : lines) EXPECT_TRUE(RE2::FullMatch(line, shape)) << line;
  std::string db_path = (server.data_root() / "live" / "history.sqlite").string();
  EXPECT_THAT(lines[0], HasSubstr("initializing on port " + std::to_string(server.port())));
  EXPECT_THAT(lines[1], HasSubstr("SQLite database path: \"" + db_path + "\""));
  EXPECT_THAT(lines[2], HasSubstr("Companion Node worker port: 4399"));
  EXPECT_EQ(lines[3].substr(lines[3].find("  INFO")),
            "  INFO quorvex_server::supervisor: Supervisor: Node worker is managed by the desktop shell");
  EXPECT_THAT(lines[4], HasSubstr("listening on http://127.0.0.1:" + std::to_string(server.port())));

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%'",
                     -1, &statement, nullptr);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  // The 25 contract tables, the server's change marks of the sales and
  // metric rows, the database's identity, and the rank snapshots' copy in
  // product order with the notes of its triggers.
  EXPECT_EQ(sqlite3_column_int(statement, 0), 30);
  sqlite3_finalize(statement);
  sqlite3_close(db);
}

TEST(ServerStartTest, DatabasePathIsLoggedInItsDebugForm) {
  // A zero-width space and a next-line character are escaped, other
  // non-ASCII letters are shown as they are.
  ServerProcess server({.environment = {{"PLENK_MODE", "li\u200Bve\u0085\u00E9"}}});
  std::vector<std::string> lines = wait_for_lines(server, 2);
  ASSERT_GE(lines.size(), 2u) << server.standard_output();
  EXPECT_THAT(lines[1], ::testing::EndsWith("SQLite database path: \"" + server.data_root().string() +
                                            "/li\\u{200b}ve\\u{85}\u00E9/history.sqlite\""));
}

TEST(ServerStartTest, ColoursUnlessNoColorIsSet) {
  ServerProcess server({.environment = {{"NO_COLOR", ""}}});
  std::vector<std::string> lines = wait_for_lines(server, 1);
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines[0], HasSubstr("\x1b[32m INFO\x1b[0m"));
  EXPECT_THAT(lines[0], HasSubstr("\x1b[2mquorvex_server\x1b[0m"));
}

TEST(ServerStartTest, FilterCanSilenceTheServer) {
  ServerProcess server({.environment = {{"QUORVEX_LOG", "quorvex_server=warn"}}});
  EXPECT_EQ(server.standard_output(), "");
}

TEST(ServerStartTest, BusyPortPrintsTheListeningLineThenErrorAndExitsWithOne) {
  ServerProcess first;
  ServerProcess second({.port = first.port(), .wait_until_listening = false});
  ASSERT_EQ(second.wait_for_exit(quorvex::testing::kEventCeiling), 1);
  EXPECT_THAT(second.standard_output(), HasSubstr("listening on http://127.0.0.1:" + std::to_string(first.port())));
  EXPECT_THAT(second.standard_error(), ::testing::StartsWith("Error: "));
  EXPECT_THAT(second.standard_error(), HasSubstr("Address already in use"));
  // The first server still serves.
  EXPECT_EQ(testing::http_get(first.port(), "/assets/missing").status, 404u);
}

TEST(ServerStartTest, UnusableDataFolderExitsWithOne) {
  ServerProcess server({.environment = {{"PLENK_DATA_DIR", "/proc/no-such-place"}},
                        .wait_until_listening = false});
  ASSERT_EQ(server.wait_for_exit(quorvex::testing::kEventCeiling), 1);
  EXPECT_THAT(server.standard_error(), ::testing::StartsWith("Error: "));
}

namespace fs = std::filesystem;

// The server run in a mount namespace of its own in which `place` (a folder
// or a file) is a read-only bind mount of itself.
std::vector<std::string> with_read_only(const fs::path& place) {
  return {"unshare", "--mount", "--propagation", "private", "--",
          "sh", "-c", "mount --bind -o ro \"$0\" \"$0\" && exec \"$@\"", place.string()};
}

// The server run as the unprivileged user nobody.
const std::vector<std::string> kAsNobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};

// Every entry under `root` with its size and modification time; the root's
// own line when it is a file.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> entries;
  auto describe = [](const fs::path& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) return std::string("missing");
    return std::to_string(info.st_mode) + " " + std::to_string(info.st_size) + " " +
           std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec);
  };
  entries[root.string()] = describe(root);
  if (fs::is_directory(root)) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) entries[entry.path().string()] = describe(entry.path());
  }
  return entries;
}

// Starts a server on `data_root` and stops it once it listens, leaving a
// database made by the server in <data_root>/live, its journal folded in.
void make_database(const fs::path& data_root) {
  { ServerProcess server({.environment = {{"PLENK_DATA_DIR", data_root.string()}}}); }
  sqlite3* db = nullptr;
  sqlite3_open_v2((data_root / "live/history.sqlite").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  // The last connection, once it has read, folds the write-ahead journal in
  // and removes it when it closes.
  sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

// Gives `root` and everything below it to the user nobody.
void give_to_nobody(const fs::path& root) {
  ASSERT_EQ(lchown(root.c_str(), 65534, 65534), 0);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    ASSERT_EQ(lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
  }
}

// Lets other users reach what lies below `dir` (a test's temporary folder
// is its owner's alone).
void open_to_others(const fs::path& dir) {
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
}

TEST(ServerStartTest, APlaceSqliteCannotWriteEndsStartUpAtOnceAndLeavesItAsItWas) {
  if (geteuid() != 0) GTEST_SKIP() << "making a read-only mount or running as another user needs root";
  struct Place {
    fs::path data_root;
    std::vector<std::string> wrapper;
    fs::path named;  // what the error line must name besides the database
  };
  struct Case {
    const char* name;
    std::function<Place(const fs::path& dir)> prepare;
    const char* reason;
  };
  // An existing database whose journal file with `suffix` is a link to
  // where nothing is yet, in a folder on a read-only mount.
  const auto journal_file_linked_away = [](std::string suffix) {
    return [suffix](const fs::path& dir) {
      make_database(dir / "data");
      fs::create_directories(dir / "elsewhere");
      const fs::path journal = dir / ("data/live/history.sqlite" + suffix);
      fs::create_symlink(dir / "elsewhere" / journal.filename(), journal);
      return Place{dir / "data", with_read_only(dir / "elsewhere"), journal};
    };
  };
  const Case cases[] = {
      {"read-only mount, no database yet",
       [](const fs::path& dir) {
         fs::create_directories(dir / "data/live");
         return Place{dir / "data", with_read_only(dir / "data"), dir / "data/live"};
       },
       "Read-only file system"},
      {"read-only mount over an existing database",
       [](const fs::path& dir) {
         make_database(dir / "data");
         return Place{dir / "data", with_read_only(dir / "data"), dir / "data/live"};
       },
       "Read-only file system"},
      {"a folder of another user",
       [](const fs::path& dir) {
         fs::create_directories(dir / "data/live");
         // The user may reach the folder, not write it.
         open_to_others(dir);
         return Place{dir / "data", kAsNobody, dir / "data/live"};
       },
       "Permission denied"},
      {"a file where the data folder should be",
       [](const fs::path& dir) {
         testing::write_file(dir / "data", "not a folder");
         return Place{dir / "data", {}, dir / "data/live"};
       },
       "Not a directory"},
      {"a link to a database on a read-only mount",
       [](const fs::path& dir) {
         make_database(dir / "elsewhere");
         fs::create_directories(dir / "data/live");
         fs::create_symlink(dir / "elsewhere/live/history.sqlite", dir / "data/live/history.sqlite");
         return Place{dir / "data", with_read_only(dir / "elsewhere"), dir / "elsewhere/live"};
       },
       "Read-only file system"},
      {"a link that leads to itself",
       [](const fs::path& dir) {
         fs::create_directories(dir / "data/live");
         fs::create_symlink("history.sqlite", dir / "data/live/history.sqlite");
         return Place{dir / "data", {}, dir / "data/live/history.sqlite"};
       },
       "Too many levels of symbolic links"},
      {"a link to a database not made yet, in a folder on a read-only mount",
       [](const fs::path& dir) {
         fs::create_directories(dir / "elsewhere/live");
         fs::create_directories(dir / "data/live");
         fs::create_symlink(dir / "elsewhere/live/history.sqlite", dir / "data/live/history.sqlite");
         return Place{dir / "data", with_read_only(dir / "elsewhere"), dir / "elsewhere/live"};
       },
       "Read-only file system"},
      {"a folder where the database should be",
       [](const fs::path& dir) {
         fs::create_directories(dir / "data/live/history.sqlite");
         return Place{dir / "data", {}, dir / "data/live/history.sqlite"};
       },
       "Is a directory"},
      {"a folder where the write-ahead log should be",
       [](const fs::path& dir) {
         make_database(dir / "data");
         fs::create_directories(dir / "data/live/history.sqlite-wal");
         return Place{dir / "data", {}, dir / "data/live/history.sqlite-wal"};
       },
       "Is a directory"},
      {"a folder where the shared-memory file should be",
       [](const fs::path& dir) {
         fs::create_directories(dir / "data/live/history.sqlite-shm");
         return Place{dir / "data", {}, dir / "data/live/history.sqlite-shm"};
       },
       "Is a directory"},
      // SQLite opens neither journal file through a link, wherever it leads.
      {"a write-ahead log that links into a folder on a read-only mount", journal_file_linked_away("-wal"),
       "Too many levels of symbolic links"},
      {"a shared-memory file that links into a folder on a read-only mount", journal_file_linked_away("-shm"),
       "Too many levels of symbolic links"},
      {"a read-only write-ahead log of another user",
       [](const fs::path& dir) {
         make_database(dir / "data");
         give_to_nobody(dir / "data");
         testing::write_file(dir / "data/live/history.sqlite-wal", "");
         fs::permissions(dir / "data/live/history.sqlite-wal", fs::perms::owner_read | fs::perms::group_read |
                                                                   fs::perms::others_read);
         open_to_others(dir);
         return Place{dir / "data", kAsNobody, dir / "data/live/history.sqlite-wal"};
       },
       "Permission denied"},
      {"journal files left read-only by serving a read-only database, which is writable again",
       [](const fs::path& dir) {
         make_database(dir / "data");
         give_to_nobody(dir / "data");
         open_to_others(dir);
         const fs::path file = dir / "data/live/history.sqlite";
         const fs::perms read_only = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
         fs::permissions(file, read_only);
         {
           ServerProcess served({.environment = {{"PLENK_DATA_DIR", (dir / "data").string()}},
                                 .wrapper = kAsNobody});
         }
         EXPECT_EQ(fs::status(dir / "data/live/history.sqlite-wal").permissions(), read_only);
         fs::permissions(file, read_only | fs::perms::owner_write);
         return Place{dir / "data", kAsNobody, dir / "data/live/history.sqlite-wal"};
       },
       "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    Place place = c.prepare(dir.path());
    const auto before = snapshot(place.data_root);
    ServerProcess server({.environment = {{"PLENK_DATA_DIR", place.data_root.string()}},
                          .wait_until_listening = false,
                          .wrapper = place.wrapper});
    // Waits for the exit however busy the machine: what shows that the
    // start was cut short before any connection was tried (rather than after
    // the pool's 30 s of retries) is the error line itself.
    ASSERT_EQ(server.wait_for_exit(quorvex::testing::kEventCeiling), 1) << server.standard_error();
    std::string db_path = (place.data_root / "live/history.sqlite").string();
    EXPECT_THAT(server.standard_error(),
                ::testing::StartsWith("Error: cannot open the database \"" + db_path + "\" for writing: "));
    EXPECT_THAT(server.standard_error(), HasSubstr("\"" + place.named.string() + "\""));
    EXPECT_THAT(server.standard_error(), HasSubstr(std::string("(") + c.reason + ")\n"));
    EXPECT_THAT(server.standard_output(), Not(HasSubstr("listening")));
    EXPECT_EQ(snapshot(place.data_root), before);
  }
}

// A 2 MB file system filled to its last block, mounted at `at` in a mount
// namespace of this test thread's own (private, so nothing outside sees the
// mount); the servers the thread starts see it too. Unmounted when it goes.
class FullDisk {
 public:
  explicit FullDisk(const fs::path& at) : at_(at) {
    if (unshare(CLONE_NEWNS) != 0) throw std::runtime_error(std::string("unshare: ") + std::strerror(errno));
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", at.c_str(), "tmpfs", 0, "size=2m") != 0) {
      throw std::runtime_error(std::string("mount: ") + std::strerror(errno));
    }
    fs::create_directories(at / "live");
    std::ofstream filler(at / "filler", std::ios::binary);
    const std::string block(4096, '\0');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
    }
  }
  ~FullDisk() { umount2(at_.c_str(), MNT_DETACH); }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

 private:
  fs::path at_;
};

TEST(ServerStartTest, AFullDiskEndsStartUpAtOnceAndCreatesNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  testing::TempDir dir;
  FullDisk disk(dir.path());
  const auto before = snapshot(dir.path());
  // A data folder with its mode folder, and one the server would have to
  // make: folders take no blocks, so they can still be made on the full disk.
  for (const fs::path& data_root : {dir.path(), dir.path() / "new-data"}) {
    SCOPED_TRACE(data_root.string());
    ServerProcess server({.environment = {{"PLENK_DATA_DIR", data_root.string()}}, .wait_until_listening = false});
    ASSERT_EQ(server.wait_for_exit(quorvex::testing::kEventCeiling), 1) << server.standard_error();
    EXPECT_EQ(server.standard_error(), "Error: cannot open the database \"" +
                                           (data_root / "live/history.sqlite").string() +
                                           "\" for writing: the disk holding \"" + (data_root / "live").string() +
                                           "\" is full (No space left on device)\n");
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

TEST(ServerStartTest, ReadOnlyDatabaseFileInAWritableFolderServesReadsAndFailsWrites) {
  if (geteuid() != 0) GTEST_SKIP() << "making a read-only mount needs root";
  testing::TempDir dir;
  make_database(dir.path() / "data");
  ServerProcess server({.environment = {{"PLENK_DATA_DIR", (dir.path() / "data").string()}},
                        .wrapper = with_read_only(dir.path() / "data/live/history.sqlite")});
  // Said at start, before the first write fails.
  EXPECT_THAT(server.standard_output(),
              HasSubstr("WARN quorvex_server: Database \"" + (dir.path() / "data/live/history.sqlite").string() +
                        "\" served read-only: every write will be refused (Read-only file system)"));
  EXPECT_EQ(testing::http_get(server.port(), "/api/workspace/setup").status, 200u);
  EXPECT_EQ(testing::http_call(server.port(), {.method = "POST", .target = "/api/workspace/setup/complete"}).status,
            500u);
  EXPECT_FALSE(server.wait_for_exit(std::chrono::milliseconds(0)));
}

TEST(ServerStartTest, KeepsServingWhenTheReaderOfItsLogHasGone) {
  // Every log line now fails to be written: the start-up lines, and the
  // ERROR of a refused over-limit body.
  ServerProcess server({.output_to_closed_pipe = true});
  testing::RawConnection connection(server.port());
  ASSERT_TRUE(connection.send("POST /api/anything HTTP/1.1\r\nHost: localhost\r\nContent-Length: 104857601\r\n\r\n"));
  ASSERT_TRUE(connection.read_until("\r\n\r\n"));
  EXPECT_THAT(connection.received, ::testing::StartsWith("HTTP/1.1 400"));
  EXPECT_EQ(testing::http_get(server.port(), "/api/health").status, 200u);
  EXPECT_FALSE(server.wait_for_exit(std::chrono::milliseconds(0)));
}

TEST(ServerStartTest, ServesMoreConnectionsThanTheSoftDescriptorLimitItInherits) {
  // Desktop sessions start programs with a soft limit of 1024 descriptors
  // and a far higher hard one. Each connection holds a descriptor: with only
  // the soft limit, idle local connections left none for the next client,
  // and even /api/health went unanswered until they timed out.
  constexpr rlim_t kInherited = 256;
  constexpr int kIdle = 400;
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < 4 * kIdle) GTEST_SKIP() << "the hard descriptor limit is too low for this test";
  rlimit lowered{kInherited, own.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::optional<ServerProcess> server;
  try {
    server.emplace();
  } catch (...) {
    setrlimit(RLIMIT_NOFILE, &own);
    throw;
  }
  rlimit roomy{own.rlim_max, own.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &roomy), 0);

  std::vector<std::unique_ptr<testing::RawConnection>> idle;
  for (int i = 0; i < kIdle; ++i) idle.push_back(std::make_unique<testing::RawConnection>(server->port()));
  testing::RawConnection probe(server->port());
  ASSERT_TRUE(probe.send("GET /api/health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(probe.read_until("\r\n\r\n"));
  EXPECT_THAT(probe.received, ::testing::StartsWith("HTTP/1.1 200"));
  idle.clear();
  setrlimit(RLIMIT_NOFILE, &own);
}

// Builds that meet the write lock another program holds wait for it as long
// as it is held, and build everything once it is given back, never giving
// up on it.
TEST(ServerStartTest, TheBuildsAfterStartWaitForAWriteLockHeldByAnotherProgram) {
  testing::TempDir dir;
  const fs::path data_root = dir.path() / "data";
  make_database(data_root);
  testing::SqliteFile holder(data_root / "live/history.sqlite");
  holder.exec(testing::undo_builds_after_start_sql());
  holder.exec(testing::kEarlierHistoryRows);
  holder.exec("BEGIN IMMEDIATE; INSERT INTO Audit(id, action, createdAt) VALUES ('a', 'held', 't')");
  ServerProcess server(
      {.environment = {{"PLENK_DATA_DIR", data_root.string()}, {"QUORVEX_LOG", "quorvex_server=debug"}}});
  ASSERT_TRUE(quorvex::testing::wait_until([&] {
    return server.standard_output().find("waits for the write lock") != std::string::npos;
  })) << server.standard_output();
  holder.exec("COMMIT");
  ASSERT_TRUE(quorvex::testing::wait_until([&] {
    return server.standard_output().find("Built indexes in the background") != std::string::npos;
  })) << server.standard_output();
  EXPECT_THAT(server.standard_output(), Not(HasSubstr("Could not"))) << server.standard_output();
  EXPECT_TRUE(testing::built_after_start(holder));
}

// The first start on a history of a version without the indexes built after
// start: the server listens first, then builds them, saying when it begins
// and when it is done.
TEST(ServerStartTest, BuildsTheIndexesAnEarlierVersionLackedOnceItListens) {
  testing::TempDir dir;
  const fs::path data_root = dir.path() / "data";
  make_database(data_root);
  {
    testing::SqliteFile file(data_root / "live/history.sqlite");
    file.exec(testing::undo_builds_after_start_sql());
    file.exec(testing::kEarlierHistoryRows);
  }
  ServerProcess server({.environment = {{"PLENK_DATA_DIR", data_root.string()}}});
  const auto line_with = [](const std::vector<std::string>& lines, std::string_view text) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
             return line.find(text) != std::string::npos;
           }) - lines.begin();
  };
  std::vector<std::string> lines;
  ASSERT_TRUE(quorvex::testing::wait_until([&] {
    lines = lines_of(server.standard_output());
    return line_with(lines, "Built indexes") < static_cast<std::ptrdiff_t>(lines.size());
  })) << server.standard_output();
  const std::ptrdiff_t listening = line_with(lines, "listening on");
  const std::ptrdiff_t building = line_with(lines, "Building indexes");
  const std::ptrdiff_t done = line_with(lines, "Built indexes");
  ASSERT_LT(building, done) << server.standard_output();
  EXPECT_LT(listening, building) << server.standard_output();
  EXPECT_THAT(lines[building],
              HasSubstr("INFO quorvex_server::db: Building indexes in the background: PlenkSalesDaily_cancelled, "
                        "PlenkSalesDaily_returned, BsrSnapshotByProduct; until then the "
                        "routes that use them read without them"));
  EXPECT_TRUE(RE2::PartialMatch(lines[done],
                                R"(INFO quorvex_server::db: Built indexes in the background in \d+\.\d s: )"
                                R"(PlenkSalesDaily_cancelled \d+\.\d s, PlenkSalesDaily_returned \d+\.\d s, )"
                                R"(BsrSnapshotByProduct \d+\.\d s$)"))
      << lines[done];
  testing::SqliteFile file(data_root / "live/history.sqlite");
  for (const db::BackgroundIndex& index : db::kBackgroundIndexes) {
    EXPECT_TRUE(file.text(std::string("SELECT name FROM sqlite_schema WHERE name = '") + index.name + "'"))
        << index.name;
  }
  EXPECT_EQ(file.text("SELECT count(*) FROM BsrSnapshotByProduct"), "1000");
}

}  // namespace
}  // namespace quorvex::server
