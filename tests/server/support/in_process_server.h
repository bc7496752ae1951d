#pragma once
// The server's pipeline and listener in this process, over a real SQLite
// file, on a free loopback port: a test can hold the heavy lane itself, see
// the requests that wait for it and what the pool holds, and shorten the
// listener's limits.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "server/http/http_server.h"
#include "server/store/db.h"
#include "tests/server/support/temp_dir.h"

namespace quorvex::server::testing {

struct InProcessServer {
  // The database lives in `folder` when one is given, else in `dir`.
  explicit InProcessServer(db::PoolOptions options, HttpTimeouts timeouts = {}, std::filesystem::path folder = {});
  ~InProcessServer();

  TempDir dir;
  std::shared_ptr<db::Pool> pool;
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> busy = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  std::uint16_t port = 0;
};

}  // namespace quorvex::server::testing
