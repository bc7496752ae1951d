#pragma once
// The real server with every route served natively (most data routes are
// native only then), its live database file, and the calls the route tests
// make to it.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/server/support/http_client.h"
#include "tests/server/support/server_process.h"
#include "tests/server/support/sqlite_file.h"

namespace quorvex::server::testing {

struct NativeRoutesServer {
  // `environment` comes on top of PLENK_NATIVE_ROUTES=all; `mode` names the
  // data folder whose database `db` opens (the server's mode).
  explicit NativeRoutesServer(std::vector<std::pair<std::string, std::string>> environment = {},
                              const std::string& mode = "live");

  HttpAnswer get(const std::string& target);
  // A request with `body`, labelled `content_type` unless that is absent.
  HttpAnswer send(const std::string& method, const std::string& target, const std::string& body = "",
                  std::optional<std::string> content_type = "application/json");
  HttpAnswer post(const std::string& target, const std::string& body,
                  std::optional<std::string> content_type = "application/json");
  // GET `target`, expecting `status` and a JSON answer, and its body read.
  nlohmann::json get_json(const std::string& target, unsigned status = 200);

  ServerProcess server;
  SqliteFile db;
};

nlohmann::json json_of(const HttpAnswer& answer);

}  // namespace quorvex::server::testing
