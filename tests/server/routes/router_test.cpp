#include "server/routes/router.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace quorvex::server::routes {
namespace {

// A handler that answers its name and its path parameters.
Handler echo(std::string name) {
  return [name](AppState, Request request) -> boost::asio::awaitable<Response> {
    std::string text = name;
    for (auto& [key, value] : request.path_params) text += " " + key + "=" + value;
    co_return make_response(200, text);
  };
}

Response run(const Router& router, std::string method, std::string path) {
  Request request;
  request.method = std::move(method);
  request.path = std::move(path);
  boost::asio::io_context io;
  const AppState state;  // outlives the call, as the pipeline's does
  auto future = boost::asio::co_spawn(io, dispatch(router, state, std::move(request)), boost::asio::use_future);
  io.run();
  return future.get();
}

TEST(RouterTest, MatchesMethodsPathsAndParameters) {
  Router router;
  merge(router, {
                    {"GET", "/api/health", echo("health")},
                    {"GET", "/api/ads/optimizer/rules", echo("rules-get")},
                    {"POST", "/api/ads/optimizer/rules", echo("rules-post")},
                    {"PUT", "/api/ads/optimizer/rules/:id", echo("rule-put")},
                    {"DELETE", "/api/ads/optimizer/rules/:id", echo("rule-delete")},
                    {"POST", "/api/ads/optimizer/rules/:id/toggle", echo("rule-toggle")},
                    {"PATCH", "/api/bsr/watchlist/:marketplace/:asin", echo("watch")},
                    {"GET", "/api/items/special", echo("special")},
                    {"GET", "/api/items/:id", echo("item")},
                    // The first literal segment decides, not the count of literals.
                    {"GET", "/api/shelf/:id/front", echo("shelf-front")},
                    {"GET", "/api/shelf/top/:side", echo("shelf-top")},
                    // A literal route listed after a parameter route still wins.
                    {"GET", "/api/things/:id", echo("thing")},
                    {"GET", "/api/things/new", echo("new-thing")},
                });
  router.fallback = echo("fallback");
  struct Case {
    const char* method;
    const char* path;
    unsigned status;
    const char* body;
    const char* allow;
  };
  const Case cases[] = {
      {"GET", "/api/health", 200, "health", ""},
      {"HEAD", "/api/health", 200, "health", ""},
      {"POST", "/api/health", 405, "", "GET,HEAD"},
      {"GET", "/api/health/", 200, "fallback", ""},
      {"GET", "/API/health", 200, "fallback", ""},
      {"GET", "/api/health/extra", 200, "fallback", ""},
      {"GET", "/", 200, "fallback", ""},
      {"POST", "/api/ads/optimizer/rules", 200, "rules-post", ""},
      {"DELETE", "/api/ads/optimizer/rules", 405, "", "GET,HEAD,POST"},
      {"PUT", "/api/ads/optimizer/rules/r-1", 200, "rule-put id=r-1", ""},
      {"GET", "/api/ads/optimizer/rules/r-1", 405, "", "PUT,DELETE"},
      {"POST", "/api/ads/optimizer/rules/a%20b/toggle", 200, "rule-toggle id=a b", ""},
      {"PUT", "/api/ads/optimizer/rules/", 200, "fallback", ""},
      {"PATCH", "/api/bsr/watchlist/US/B0ABC", 200, "watch marketplace=US asin=B0ABC", ""},
      {"GET", "/api/items/special", 200, "special", ""},
      {"GET", "/api/items/other", 200, "item id=other", ""},
      {"GET", "/api/shelf/top/front", 200, "shelf-top side=front", ""},
      {"GET", "/api/shelf/low/front", 200, "shelf-front id=low", ""},
      {"GET", "/api/things/new", 200, "new-thing", ""},
      {"GET", "/api/things/7", 200, "thing id=7", ""},
      {"PUT", "/api/ads/optimizer/rules/%FF", 400, "Invalid URL: Invalid UTF-8 in `id`", ""},
  };
  for (const Case& c : cases) {
    Response response = run(router, c.method, c.path);
    std::string label = std::string(c.method) + " " + c.path;
    EXPECT_EQ(response.status, c.status) << label;
    EXPECT_EQ(std::get<std::string>(response.body), c.body) << label;
    EXPECT_EQ(find_header(response.headers, "allow").value_or(""), c.allow) << label;
  }
}

}  // namespace
}  // namespace quorvex::server::routes
