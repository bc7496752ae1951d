#include "server/routes/native_route_gate.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "server/routes/route_table.h"

namespace quorvex::server::routes {
namespace {

// A handler that answers its name.
Handler named(std::string name) {
  return [name](AppState, Request) -> boost::asio::awaitable<Response> { co_return make_response(200, name); };
}

TEST(NativeRouteGateTest, VerifiedPathsAreTheTablesVerifiedRoutes) {
  const Router router = create_router(nullptr, kDefaultBodyLimit);
  struct Case {
    const char* path;
    bool verified;
  };
  const Case cases[] = {
      {"/api/health", true},
      // The router forwards these (no route has the empty last segment), so
      // the gate does not count them as verified either.
      {"/api/health/", false},
      {"/api/health//", false},
      {"/ping", true},
      {"/health", true},
      {"/healthz", true},
      {"/api/system/runtime", true},
      {"/api/workspace/setup", true},
      {"/api/workspace/setup/complete", true},
      {"/api/settings/summary", true},
      {"/api/desktop/sales-status", true},
      {"/api/platforms/desktop/sales-status", true},
      {"/api/mobile/status", true},
      {"/api/platforms/mobile/status", true},
      {"/api/mobile/sales/dashboard", true},
      {"/api/platforms/mobile/sales/dashboard", true},
      {"/api/ads/optimizer/proposals", true},
      {"/API/health", false},
      {"/api/health/extra", false},
      {"/api/sync/logs", false},
      {"/api/browser/extension/open-desktop", false},
      {"/api/platforms/desktop/scanner/jobs", false},
      {"/", false},
      {"", false},
      {"//", false},
      {"/api/mobile/sync", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_verified_native_route(router, c.path), c.verified) << c.path;
  EXPECT_EQ(std::count_if(router.routes.begin(), router.routes.end(),
                          [](const Route& route) { return route.gate == Gate::verified; }),
            15);
}

// The gate and the router agree on every path: a verified pattern with a
// parameter counts for the paths the router matches it with, and not where
// the router prefers a literal route or forwards the path.
TEST(NativeRouteGateTest, VerificationFollowsTheRoutersMatch) {
  Router router;
  merge(router, {{"GET", "/api/things/:id", named("thing"), Gate::verified},
                 {"DELETE", "/api/things/:id", named("delete")},
                 {"GET", "/api/things/new", named("new")}});
  struct Case {
    const char* path;
    bool verified;
  };
  const Case cases[] = {
      {"/api/things/7", true},      {"/api/things/%20x", true}, {"/api/things/new", false},
      {"/api/things/7/", false},    {"/api/things/", false},    {"/api/things", false},
      {"/api/things/7/extra", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_verified_native_route(router, c.path), c.verified) << c.path;
    // Verified exactly where the router answers with a route of that pattern.
    const RouteMatch match = match_route(router, "GET", c.path);
    EXPECT_EQ(match.kind == RouteMatch::Kind::route && match.route->gate == Gate::verified, c.verified)
        << c.path;
  }
}

TEST(NativeRouteGateTest, UnverifiedPathsGoStraightToTheFallbackUnlessAllAreEnabled) {
  Router router;
  merge(router, {{"GET", "/api/sync/logs", named("sync-logs")}, {"GET", "/api/health", named("health"), Gate::verified}});
  router.fallback = named("fallback");
  router.fallback_body_limit = 100 * 1024 * 1024;
  boost::asio::io_context io;
  for (bool all_native_routes : {false, true}) {
    AppState state;  // outlives every call, as the pipeline's does
    auto config = std::make_shared<AppConfig>();
    config->all_native_routes = all_native_routes;
    state.config = config;
    auto gated = [&](std::string path) {
      Request request;
      request.method = "GET";
      request.path = std::move(path);
      auto future = boost::asio::co_spawn(io, native_route_gate(router, state, std::move(request)),
                                          boost::asio::use_future);
      io.restart();
      io.run();
      return std::get<std::string>(future.get().body);
    };
    // A native route, but not verified.
    EXPECT_EQ(gated("/api/sync/logs"), all_native_routes ? "sync-logs" : "fallback");
    EXPECT_EQ(gated("/api/health"), "health");
    Request head;
    head.method = "POST";
    head.path = "/api/sync/logs";
    EXPECT_EQ(body_limit_for(router, head, all_native_routes),
              all_native_routes ? kDefaultBodyLimit : 100u * 1024 * 1024);
    head.path = "/api/health";
    EXPECT_EQ(body_limit_for(router, head, all_native_routes), kDefaultBodyLimit);
    head.path = "/unknown";
    EXPECT_EQ(body_limit_for(router, head, all_native_routes), 100u * 1024 * 1024);
  }
}

}  // namespace
}  // namespace quorvex::server::routes
