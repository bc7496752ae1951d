#include "tests/server/support/pooled_connection.h"

#include <stdexcept>
#include <utility>

namespace quorvex::server::testing {

PooledConnection::PooledConnection(db::PoolOptions options) : file(dir.path() / "history.sqlite") {
  Result<std::shared_ptr<db::Pool>> opened = db::init_pool(file, options);
  if (!opened) throw std::runtime_error("cannot open the pool: " + opened.error().message);
  pool = std::move(opened).value();
  Result<db::Connection> taken = db::acquire(pool);
  if (!taken) throw std::runtime_error("cannot take a connection: " + taken.error().message);
  connection = std::move(taken).value();
}

}  // namespace quorvex::server::testing
