#include "tests/server/support/native_server.h"

#include <gtest/gtest.h>

namespace quorvex::server::testing {
namespace {

std::vector<std::pair<std::string, std::string>> with_native_routes(
    std::vector<std::pair<std::string, std::string>> environment) {
  environment.emplace_back("PLENK_NATIVE_ROUTES", "all");
  return environment;
}

}  // namespace

NativeRoutesServer::NativeRoutesServer(std::vector<std::pair<std::string, std::string>> environment,
                                       const std::string& mode)
    : server(ServerOptions{.environment = with_native_routes(std::move(environment))}),
      db(server.data_root() / mode / "history.sqlite") {}

HttpAnswer NativeRoutesServer::get(const std::string& target) { return http_get(server.port(), target); }

HttpAnswer NativeRoutesServer::send(const std::string& method, const std::string& target,
                                    const std::string& body, std::optional<std::string> content_type) {
  HttpCall call{.method = method, .target = target, .headers = {}, .body = body};
  if (content_type) call.headers.emplace_back("Content-Type", *content_type);
  return http_call(server.port(), call);
}

HttpAnswer NativeRoutesServer::post(const std::string& target, const std::string& body,
                                    std::optional<std::string> content_type) {
  return send("POST", target, body, std::move(content_type));
}

nlohmann::json NativeRoutesServer::get_json(const std::string& target, unsigned status) {
  HttpAnswer answer = get(target);
  EXPECT_EQ(answer.status, status) << target << ": " << answer.body;
  EXPECT_EQ(answer.header("content-type").value_or(""), "application/json") << target;
  return json_of(answer);
}

nlohmann::json json_of(const HttpAnswer& answer) { return nlohmann::json::parse(answer.body); }

}  // namespace quorvex::server::testing
