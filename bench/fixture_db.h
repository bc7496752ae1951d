#pragma once
// What the benchmark fixtures write their databases with: a database made
// with the server's own schema and filled in one transaction, a fixed-seed
// generator, and the server's indexes and change marks added at the end,
// as its start-up would.

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quorvex::bench::fixture {

struct Database {
  sqlite3* handle = nullptr;
  Database() = default;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database() { sqlite3_close(handle); }
  Status fail() const { return Error{sqlite3_errmsg(handle)}; }
};

struct Prepared {
  sqlite3_stmt* handle = nullptr;
  Prepared() = default;
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
  ~Prepared() { sqlite3_finalize(handle); }
};

// Opens `db_path` (creating its folder), creates the server's tables when
// absent and begins the transaction that fills them.
Status open_for_filling(Database& db, const std::filesystem::path& db_path);
Status prepare(const Database& db, Prepared& statement, std::string_view sql);
Status exec(const Database& db, const std::string& sql);
// Steps a bound statement once and resets it for the next row.
Status step(const Database& db, Prepared& statement);
// Commits, then adds the server's indexes (those it builds after start
// too) and change marks over the rows (faster than keeping them up to date
// while filling) and folds the log into the file.
Status commit_and_finish(const Database& db);

// A fixed-seed generator, so every run writes the same database.
inline std::uint64_t next_random(std::uint64_t& state) {
  state = state * 6364136223846793005ULL + 1442695040888963407ULL;
  return state >> 33;
}

inline void bind_text(sqlite3_stmt* statement, int index, std::string_view text) {
  sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// "B0" and the eight last digits of `index`.
std::string asin_of(std::size_t index);

// `count` consecutive days ("%Y-%m-%d") ending on `last_day`; empty when
// `last_day` is no day.
std::vector<std::string> days_ending(std::string_view last_day, std::size_t count);

// The statement writing one PlenkSalesDaily row, and a row of it for one
// product on one day with figures drawn from `random`.
extern const char* const kInsertSaleSql;
Status insert_sale(const Database& db, Prepared& sale, const char* marketplace, const std::string& asin,
                   const std::string& day, std::uint64_t random);

}  // namespace quorvex::bench::fixture
