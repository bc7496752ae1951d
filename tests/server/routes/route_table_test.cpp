// The route table through the real server under the default gate: the
// verified routes are answered natively, every other route of the table is
// forwarded to the script worker untouched.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "server/routes/route_table.h"
#include "tests/server/support/http_client.h"
#include "tests/server/support/server_process.h"
#include "tests/server/support/stub_worker.h"

namespace quorvex::server::routes {
namespace {

using testing::HttpAnswer;

TEST(RouteTableTest, DefaultGateForwardsEveryRouteButTheVerifiedOnes) {
  testing::StubWorker worker;
  testing::ServerProcess server({.worker_port = worker.port()});
  struct Case {
    const char* method;
    const char* target;
    const char* pattern;  // the table's route the target stands for
  };
  // The routes answered natively only when every native route is enabled.
  const Case forwarded[] = {
      {"GET", "/api/sync/logs", "/api/sync/logs"},
      {"POST", "/api/browser/extension/open-desktop", "/api/browser/extension/open-desktop"},
      {"POST", "/api/mobile/sync", "/api/mobile/sync"},
      {"POST", "/api/platforms/mobile/sync", "/api/platforms/mobile/sync"},
      {"GET", "/api/browser/catalog-sync", "/api/browser/catalog-sync"},
      {"POST", "/api/browser/catalog-sync/trigger", "/api/browser/catalog-sync/trigger"},
      {"GET", "/api/browser/extension/price-updates/pending", "/api/browser/extension/price-updates/pending"},
      {"POST", "/api/browser/extension/price-updates/complete", "/api/browser/extension/price-updates/complete"},
      {"POST", "/api/dashboard/plenk/products/bulk-price", "/api/dashboard/plenk/products/bulk-price"},
      {"GET", "/api/browser/extension/deletions/pending", "/api/browser/extension/deletions/pending"},
      {"GET", "/api/dashboard/plenk/deletions/pending", "/api/dashboard/plenk/deletions/pending"},
      {"POST", "/api/browser/extension/deletions/complete", "/api/browser/extension/deletions/complete"},
      {"GET", "/api/dashboard/plenk/reviews", "/api/dashboard/plenk/reviews"},
      {"GET", "/api/dashboard/plenk/status-summary", "/api/dashboard/plenk/status-summary"},
      {"GET", "/api/bsr/momentum", "/api/bsr/momentum"},
      {"PATCH", "/api/bsr/watchlist/US/B0TEST1234", "/api/bsr/watchlist/:marketplace/:asin"},
      {"POST", "/api/catalog/ingest", "/api/catalog/ingest"},
      {"POST", "/api/browser/extension/products", "/api/browser/extension/products"},
      {"POST", "/api/browser/extension/catalog/products", "/api/browser/extension/catalog/products"},
      {"GET", "/api/dashboard/ads", "/api/dashboard/ads"},
      {"GET", "/api/platforms/mobile/ads/explorer", "/api/platforms/mobile/ads/explorer"},
      {"GET", "/api/mobile/ads/explorer", "/api/mobile/ads/explorer"},
      {"GET", "/api/ads/optimizer/rules", "/api/ads/optimizer/rules"},
      {"POST", "/api/ads/optimizer/rules", "/api/ads/optimizer/rules"},
      {"PUT", "/api/ads/optimizer/rules/r-1", "/api/ads/optimizer/rules/:id"},
      {"DELETE", "/api/ads/optimizer/rules/r-1", "/api/ads/optimizer/rules/:id"},
      {"POST", "/api/ads/optimizer/rules/r-1/toggle", "/api/ads/optimizer/rules/:id/toggle"},
      {"GET", "/api/ads/optimizer/logs", "/api/ads/optimizer/logs"},
      {"GET", "/api/royalty-groups", "/api/royalty-groups"},
      {"POST", "/api/royalty-groups/external-ads", "/api/royalty-groups/external-ads"},
      {"POST", "/api/royalty-groups/external-ads/csv", "/api/royalty-groups/external-ads/csv"},
      {"DELETE", "/api/royalty-groups/external-ads/3", "/api/royalty-groups/external-ads/:id"},
  };
  std::set<std::pair<std::string, std::string>> listed;
  for (const Case& c : forwarded) {
    // A body the native readers would refuse: the worker gets it all the same.
    HttpAnswer answer = testing::http_call(
        server.port(), {.method = c.method, .target = c.target, .headers = {{"Content-Type", "text/plain"}}, .body = "x"});
    EXPECT_EQ(answer.status, 200u) << c.method << " " << c.target;
    EXPECT_EQ(answer.body, std::string("worker: ") + c.method + " " + c.target);
    listed.emplace(c.method, c.pattern);
  }
  // The list above is every route of the table that is not verified.
  for (const Route& route : all_routes()) {
    EXPECT_EQ(listed.count({route.method, route.pattern}) == 1, route.gate == Gate::all_only)
        << route.method << " " << route.pattern;
  }

  // The verified routes are answered natively, even on an empty database.
  HttpAnswer proposals = testing::http_get(server.port(), "/api/ads/optimizer/proposals");
  EXPECT_EQ(proposals.status, 200u);
  EXPECT_EQ(proposals.body, R"({"proposals":[]})");
  for (const char* target : {"/api/mobile/status", "/api/platforms/mobile/status", "/api/mobile/sales/dashboard",
                             "/api/platforms/mobile/sales/dashboard", "/api/desktop/sales-status",
                             "/api/platforms/desktop/sales-status", "/api/workspace/setup", "/api/settings/summary",
                             "/api/system/runtime", "/api/health", "/health", "/healthz", "/ping"}) {
    HttpAnswer answer = testing::http_get(server.port(), target);
    EXPECT_EQ(answer.status, 200u) << target;
    EXPECT_EQ(answer.header("content-type").value_or(""), "application/json") << target;
  }
}

}  // namespace
}  // namespace quorvex::server::routes
