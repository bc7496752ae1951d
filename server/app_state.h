#pragma once
// AppState: the handler state built once at start-up and copied into every
// request. Every member is a shared handle, so a copy is cheap and all copies
// see the same pool, configuration, client and supervisor. Nothing in it
// changes after start-up; each shared object does its own locking.

#include <memory>

#include "server/config.h"

namespace quorvex::server {

namespace db {
struct Pool;
}

// Defined by the proxy module (server/http/http_client.h, server/worker/supervisor.h).
struct HttpClient;
struct NodeSupervisor;

struct AppState {
  // SQLite connection pool (server/store/db.h). Blocking work on it goes through
  // db::run, which moves it off the network threads.
  std::shared_ptr<db::Pool> db;
  // The configuration read once from the environment (server/config.h).
  std::shared_ptr<const AppConfig> config;
  // Outgoing HTTP client of the fallback proxy; null until that module sets it.
  std::shared_ptr<HttpClient> http;
  // The script worker's supervisor; null until that module sets it.
  std::shared_ptr<NodeSupervisor> supervisor;
};

}  // namespace quorvex::server
