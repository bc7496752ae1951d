#include "server/routes/route_table.h"

#include <utility>

#include "server/routes/ads.h"
#include "server/routes/ads_optimizer.h"
#include "server/routes/catalog.h"
#include "server/routes/catalog_momentum.h"
#include "server/routes/health.h"
#include "server/routes/mobile.h"
#include "server/routes/royalty.h"
#include "server/routes/royalty_external_ads.h"
#include "server/routes/sales.h"
#include "server/routes/sync_log.h"
#include "server/routes/workspace.h"

namespace quorvex::server::routes {

RouteSet all_routes() {
  constexpr Gate verified = Gate::verified;
  constexpr Gate all_only = Gate::all_only;
  // Handlers that answer under several paths are adapted once.
  Handler health = state_only<health_handler>();
  Handler sales_status = with_query<desktop_sales_status_handler>();
  Handler mobile_status = state_only<mobile_status_handler>();
  Handler mobile_dashboard = with_query<mobile_sales_dashboard_handler>();
  Handler mobile_sync = with_json_body<mobile_sync_handler>();
  Handler catalog_ingest = with_json_body<catalog_ingest_handler>();
  Handler deletions_pending = state_only<deletions_pending_handler>();
  Handler ads_explorer = with_query<mobile_ads_explorer_handler>();
  return {
      // method, path, handler, gate
      // The server itself: liveness, runtime, workspace, settings, sync log.
      {"GET", "/api/health", health, verified},
      {"GET", "/health", health, verified},
      {"GET", "/healthz", health, verified},
      {"GET", "/ping", health, verified},
      {"GET", "/api/workspace/setup", state_only<workspace_setup_handler>(), verified},
      {"POST", "/api/workspace/setup/complete", state_only<workspace_setup_complete_handler>(), verified},
      {"GET", "/api/settings/summary", state_only<settings_summary_handler>(), verified},
      {"GET", "/api/sync/logs", state_only<sync_logs_handler>(), all_only},
      {"GET", "/api/system/runtime", state_only<system_runtime_handler>(), verified},
      {"POST", "/api/browser/extension/open-desktop", state_only<open_desktop_handler>(), all_only},
      // Sales.
      {"GET", "/api/platforms/desktop/sales-status", sales_status, verified},
      {"GET", "/api/desktop/sales-status", sales_status, verified},
      // The mobile companion.
      {"GET", "/api/mobile/status", mobile_status, verified},
      {"GET", "/api/platforms/mobile/status", mobile_status, verified},
      {"GET", "/api/mobile/sales/dashboard", mobile_dashboard, verified},
      {"GET", "/api/platforms/mobile/sales/dashboard", mobile_dashboard, verified},
      {"POST", "/api/mobile/sync", mobile_sync, all_only},
      {"POST", "/api/platforms/mobile/sync", mobile_sync, all_only},
      // The catalog.
      {"GET", "/api/browser/catalog-sync", state_only<catalog_sync_status_handler>(), all_only},
      {"POST", "/api/browser/catalog-sync/trigger", state_only<catalog_sync_trigger_handler>(), all_only},
      {"GET", "/api/browser/extension/price-updates/pending", state_only<price_updates_pending_handler>(),
       all_only},
      {"POST", "/api/browser/extension/price-updates/complete", with_json_body<price_updates_complete_handler>(),
       all_only},
      {"POST", "/api/dashboard/plenk/products/bulk-price", with_json_body<bulk_price_handler>(), all_only},
      {"GET", "/api/browser/extension/deletions/pending", deletions_pending, all_only},
      {"GET", "/api/dashboard/plenk/deletions/pending", deletions_pending, all_only},
      {"POST", "/api/browser/extension/deletions/complete", with_json_body<deletions_complete_handler>(),
       all_only},
      {"GET", "/api/dashboard/plenk/reviews", state_only<reviews_handler>(), all_only},
      {"GET", "/api/dashboard/plenk/status-summary", state_only<status_summary_handler>(), all_only},
      {"GET", "/api/bsr/momentum", state_only<bsr_momentum_handler>(), all_only},
      {"PATCH", "/api/bsr/watchlist/:marketplace/:asin", with_json_body<bsr_watchlist_patch_handler>(), all_only},
      {"POST", "/api/catalog/ingest", catalog_ingest, all_only},
      {"POST", "/api/browser/extension/products", catalog_ingest, all_only},
      {"POST", "/api/browser/extension/catalog/products", catalog_ingest, all_only},
      // Advertising: the dashboard, the explorer and the optimizer.
      {"GET", "/api/dashboard/ads", with_query<dashboard_ads_handler>(), all_only},
      {"GET", "/api/platforms/mobile/ads/explorer", ads_explorer, all_only},
      {"GET", "/api/mobile/ads/explorer", ads_explorer, all_only},
      {"GET", "/api/ads/optimizer/rules", state_only<optimizer_rules_get_handler>(), all_only},
      {"POST", "/api/ads/optimizer/rules", with_json_body<optimizer_rules_post_handler>(), all_only},
      {"PUT", "/api/ads/optimizer/rules/:id", with_json_body<optimizer_rules_put_handler>(), all_only},
      {"DELETE", "/api/ads/optimizer/rules/:id", with_path_params<optimizer_rules_delete_handler>(), all_only},
      {"POST", "/api/ads/optimizer/rules/:id/toggle", with_path_params<optimizer_rules_toggle_handler>(),
       all_only},
      {"GET", "/api/ads/optimizer/logs", state_only<optimizer_logs_handler>(), all_only},
      {"GET", "/api/ads/optimizer/proposals", state_only<optimizer_proposals_handler>(), verified},
      // Royalties and the external ad records.
      {"GET", "/api/royalty-groups", state_only<royalty_groups_handler>(), all_only},
      {"POST", "/api/royalty-groups/external-ads", with_json_body<external_ads_post_handler>(), all_only},
      {"POST", "/api/royalty-groups/external-ads/csv", with_json_body<external_ads_csv_handler>(), all_only},
      {"DELETE", "/api/royalty-groups/external-ads/:id", with_path_id<external_ads_delete_handler>(), all_only},
  };
}

Router create_router(Handler fallback, std::uint64_t fallback_body_limit) {
  Router router;
  merge(router, all_routes());
  if (fallback) router.fallback = std::move(fallback);
  router.fallback_body_limit = fallback_body_limit;
  return router;
}

}  // namespace quorvex::server::routes
