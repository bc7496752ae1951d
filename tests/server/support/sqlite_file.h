#pragma once
// Direct access to a test's SQLite file beside the server under test, the
// way the script worker writes it: a connection of its own, WAL journal.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

struct sqlite3;

namespace quorvex::server::testing {

class SqliteFile {
 public:
  // Opens (and creates when missing) the file; throws when it cannot.
  explicit SqliteFile(const std::filesystem::path& path);
  ~SqliteFile();
  SqliteFile(const SqliteFile&) = delete;
  SqliteFile& operator=(const SqliteFile&) = delete;

  // Runs a batch of statements; throws with SQLite's message on failure.
  void exec(const std::string& sql);

  // The first column of the first row of `sql` as text (nullopt for NULL or
  // no row); throws when the statement fails.
  std::optional<std::string> text(const std::string& sql);

  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace quorvex::server::testing
