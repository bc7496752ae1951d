#include "server/store/bsr_snapshots.h"

#include <algorithm>
#include <utility>

#include <sqlite3.h>

#include "server/store/snapshot_order.h"

namespace quorvex::server::db {

namespace {

bool printable_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

// `text` trimmed of spaces with a to z upper-cased, as SQLite's TRIM and
// UPPER make it.
void ascii_key(std::string_view text, std::string& out) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) {
    out.clear();
    return;
  }
  out.assign(text.substr(first, text.find_last_not_of(' ') - first + 1));
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
}

// The columns of both statements, read strictly; false for a row that
// cannot be read. The texts are valid until the statement steps again.
struct StoredRow {
  std::string_view marketplace, asin, date;
  double rank = 0;
  std::int64_t row = 0;
};

bool read_stored(sqlite3_stmt* statement, StoredRow& out) {
  return read_column(statement, 0, out.marketplace) && read_column(statement, 1, out.asin) &&
         read_column(statement, 2, out.date) && read_column(statement, 3, out.rank) &&
         read_column(statement, 4, out.row);
}

// Prepares `sql`; nothing when the statement cannot be prepared for a reason
// of its own (a table or column missing), which reads as no rows; the error
// when the database failed.
Result<std::optional<Statement>> prepare_or_none(const Connection& connection, std::string_view sql) {
  Result<Statement> statement = Statement::prepare(connection, sql);
  if (statement) return std::optional<Statement>(std::move(statement).value());
  if (last_error_was_the_database(connection)) return std::move(statement).take_error();
  return std::optional<Statement>();
}

// Steps once, as for_each_row does (server/store/db_rows.h): a step that
// fails for the statement's own reason ends its rows; one that fails for a
// reason of the database is the error.
Result<bool> step_or_end(const Connection& connection, sqlite3_stmt* statement) {
  Result<bool> stepped = step(connection, statement);
  if (!stepped && !last_error_was_the_database(connection)) return false;
  return stepped;
}

// The rows of unusual keys `sql` reads (SnapshotSourceSql::unusual_keys),
// with their texts as stored; the error when the database fails.
Result<std::vector<UnusualSnapshot>> read_unusual(const Connection& connection, std::string_view sql) {
  std::vector<UnusualSnapshot> unusual;
  Result<std::optional<Statement>> statement = prepare_or_none(connection, sql);
  if (!statement) return std::move(statement).take_error();
  if (!*statement) return unusual;
  sqlite3_stmt* handle = (*statement)->handle();
  for (;;) {
    Result<bool> stepped = step_or_end(connection, handle);
    if (!stepped) return std::move(stepped).take_error();
    if (!*stepped) return unusual;
    StoredRow stored;
    if (!read_stored(handle, stored)) continue;
    unusual.push_back({std::string(stored.marketplace), std::string(stored.asin), std::string(stored.date),
                       stored.rank, stored.row});
  }
}

}  // namespace

bool before_in_product(const SnapshotRow& a, const SnapshotRow& b) {
  const int order = a.date.compare(b.date);
  return order < 0 || (order == 0 && a.row < b.row);
}

void ProductSnapshotReader::SortInMemoryAgain::operator()(sqlite3* handle) const {
  sqlite3_exec(handle, "PRAGMA temp_store=MEMORY", nullptr, nullptr, nullptr);
}

Result<ProductSnapshotReader> ProductSnapshotReader::open(const Connection& connection) {
  // SQLite decides where a statement sorts when the sort starts: the
  // setting must be in place before the first step, and may be put back
  // once the reader is done. (It cannot change inside a transaction only
  // when the connection holds temp tables, which the server never makes;
  // the sort then stays in memory.)
  // The copy is read only while it is whole and its triggers keep it so,
  // the interim indexes only while they are those the interim version
  // made, in the state the connection reads.
  Result<snapshot_order::Source> source = snapshot_order::source(connection.handle());
  if (!source) return std::move(source).take_error();
  const SnapshotSourceSql sql = source_sql(*source);
  std::unique_ptr<sqlite3, SortInMemoryAgain> sorting_in_files;
  if (*source == snapshot_order::Source::table &&
      sqlite3_exec(connection.handle(), "PRAGMA temp_store=FILE", nullptr, nullptr, nullptr) == SQLITE_OK) {
    sorting_in_files.reset(connection.handle());
  }
  Result<std::vector<UnusualSnapshot>> unusual = read_unusual(connection, sql.unusual_keys);
  if (!unusual) return std::move(unusual).take_error();
  Result<std::optional<Statement>> statement =
      prepare_or_none(connection, sql.products);
  if (!statement) return std::move(statement).take_error();
  ProductSnapshotReader reader(connection, *source, *statement ? std::move(**statement) : Statement());
  reader.ended_ = !*statement;
  reader.unusual_ = std::move(unusual).value();
  reader.sorting_in_files_ = std::move(sorting_in_files);
  return reader;
}

Result<bool> ProductSnapshotReader::next(ProductSnapshots& product) {
  product.rows.clear();
  product.texts.clear();
  dates_.clear();
  bool started = false;
  const auto add = [&](std::string_view date, double rank, std::int64_t row) {
    dates_.push_back(product.texts.size());
    product.texts.insert(product.texts.end(), date.begin(), date.end());
    product.rows.push_back({{}, rank, row});
  };
  if (carried_) {
    product.marketplace = marketplace_key_;
    product.asin = asin_key_;
    add(carried_->date, carried_->rank, carried_->row);
    carried_.reset();
    started = true;
  }
  sqlite3_stmt* handle = statement_.handle();
  while (!ended_) {
    Result<bool> stepped = step_or_end(*connection_, handle);
    if (!stepped) return std::move(stepped).take_error();
    if (!*stepped) {
      if (then_.handle() != nullptr) {
        statement_ = std::move(then_);
        then_ = Statement();
        handle = statement_.handle();
        continue;
      }
      ended_ = true;
      break;
    }
    StoredRow stored;
    if (!read_stored(handle, stored)) continue;
    if (!printable_ascii(stored.marketplace) || !printable_ascii(stored.asin)) continue;
    // One spelling usually runs for many rows: its key is made once.
    if (stored.marketplace != marketplace_text_ || stored.asin != asin_text_) {
      marketplace_text_.assign(stored.marketplace);
      asin_text_.assign(stored.asin);
      ascii_key(stored.marketplace, marketplace_key_);
      ascii_key(stored.asin, asin_key_);
    }
    if (!started) {
      product.marketplace = marketplace_key_;
      product.asin = asin_key_;
      started = true;
    } else if (marketplace_key_ != product.marketplace || asin_key_ != product.asin) {
      carried_ = Carried{std::string(stored.date), stored.rank, stored.row};
      break;
    }
    add(stored.date, stored.rank, stored.row);
  }
  if (!started) return false;
  last_.emplace(product.marketplace, product.asin);

  const char* texts = product.texts.data();
  for (std::size_t i = 0; i < product.rows.size(); ++i) {
    const std::size_t end = i + 1 < dates_.size() ? dates_[i + 1] : product.texts.size();
    product.rows[i].date = std::string_view(texts + dates_[i], end - dates_[i]);
  }
  // The copy and the interim index order rows of one date by their other
  // columns: put them in storage order.
  for (auto run = product.rows.begin(); run != product.rows.end();) {
    const auto run_end = std::find_if(run, product.rows.end(),
                                      [&](const SnapshotRow& row) { return row.date != run->date; });
    if (run_end - run > 1) {
      std::sort(run, run_end, [](const SnapshotRow& a, const SnapshotRow& b) { return a.row < b.row; });
    }
    run = run_end;
  }
  return true;
}

bool ProductSnapshotReader::can_pause() const { return !source_sql(source_).after_in_marketplace.empty(); }

void ProductSnapshotReader::pause() {
  statement_ = Statement();
  then_ = Statement();
  carried_.reset();
}

Status ProductSnapshotReader::resume() {
  Result<snapshot_order::Source> source = snapshot_order::source(connection_->handle());
  if (!source) return std::move(source).take_error();
  if (*source != source_ && !ended_) {
    return Error{"the rank snapshots in product order are read otherwise in the state read after a pause"};
  }
  // The products taken from here on (those without other rows too, once
  // every product is read) come from the new state: so must the rows of
  // unusual keys that join them.
  Result<std::vector<UnusualSnapshot>> unusual = read_unusual(*connection_, source_sql(*source).unusual_keys);
  if (!unusual) return std::move(unusual).take_error();
  unusual_ = std::move(unusual).value();
  if (ended_) return ok_status();
  const SnapshotSourceSql sql = source_sql(source_);
  if (!last_) {
    Result<Statement> again = Statement::prepare(*connection_, sql.products);
    if (!again) return std::move(again).take_error();
    statement_ = std::move(again).value();
    return ok_status();
  }
  Result<Statement> in_marketplace = Statement::prepare(*connection_, sql.after_in_marketplace);
  if (!in_marketplace) return std::move(in_marketplace).take_error();
  if (Status bound = bind_all(in_marketplace->handle(), last_->first, last_->second); !bound) return bound;
  Result<Statement> later = Statement::prepare(*connection_, sql.after_in_later_marketplaces);
  if (!later) return std::move(later).take_error();
  if (Status bound = bind_all(later->handle(), last_->first); !bound) return bound;
  statement_ = std::move(in_marketplace).value();
  then_ = std::move(later).value();
  return ok_status();
}

}  // namespace quorvex::server::db
