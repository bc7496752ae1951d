#pragma once
// A fresh history.sqlite in a temporary folder, opened through the server's
// own pool (schema and connection settings included), with one connection
// taken from it: for the tests of functions that run on a pooled connection
// without the server around them.

#include <filesystem>
#include <memory>

#include "server/store/db.h"
#include "tests/server/support/temp_dir.h"

namespace quorvex::server::testing {

struct PooledConnection {
  // Opens the pool with `options`; throws when it or the connection cannot
  // be had.
  explicit PooledConnection(db::PoolOptions options = {});

  TempDir dir;
  std::filesystem::path file;  // dir / "history.sqlite"
  std::shared_ptr<db::Pool> pool;
  db::Connection connection;
};

}  // namespace quorvex::server::testing
