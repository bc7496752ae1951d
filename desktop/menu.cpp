#include "desktop/menu.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "common/unicode.h"
#include "desktop/sale_notifications.h"
#include "desktop/sales_monitor.h"
#include "desktop/sales_state.h"
#include "desktop/windows.h"

namespace quorvex::desktop {
namespace {

const NotificationDetails kMenuSampleSale{
    .title = "Retro Sunset Camping Bear Graphic Tee",
    .royalty = 4.92,
    .marketplace = "US",
};

MenuItem predefined(PredefinedItem which, std::string label = {}) {
  MenuItem item;
  item.predefined = which;
  item.label = std::move(label);
  return item;
}

MenuItem line() { return predefined(PredefinedItem::separator); }

MenuItem custom(std::string id, std::string label, std::string accelerator = {}) {
  MenuItem item;
  item.kind = MenuItemKind::custom;
  item.id = std::move(id);
  item.label = std::move(label);
  item.accelerator = std::move(accelerator);
  return item;
}

MenuItem check(std::string id, std::string label, bool checked) {
  MenuItem item = custom(std::move(id), std::move(label));
  item.kind = MenuItemKind::check;
  item.checked = checked;
  return item;
}

asio::awaitable<void> refresh_sales(std::shared_ptr<SalesMonitor> monitor,
                                    SalesStateHandle sales, ShowZeroBadgeHandle show_zero_badge) {
  poll_sales_status(*monitor, *sales, show_zero_badge->on.load());
  co_return;
}

std::string website_domain() {
  const char* domain = std::getenv("SAAS_DOMAIN");
  if (domain && is_valid_utf8(domain)) return domain;
  return std::string(kProductWebDomain);
}

}  // namespace

MenuBar application_menu(bool show_zero_badge) {
  using enum PredefinedItem;
  return MenuBar{{
      {"Quorvex",
       {predefined(about, "About Quorvex"), line(), predefined(services),
        predefined(hide, "Hide Quorvex"), predefined(hide_others), predefined(show_all),
        line(), predefined(quit, "Quit Quorvex")}},
      {"File", {predefined(close_window)}},
      {"Edit",
       {predefined(undo), predefined(redo), line(), predefined(cut), predefined(copy),
        predefined(paste), predefined(select_all)}},
      {"View",
       {custom("reload", "Reload Dashboard", "CmdOrCtrl+R"), line(),
        custom("test_alert", "Test Sales Alert Notification"),
        check("show_zero_badge", "Show \"0\" Badge in Dock When No Sales Today", show_zero_badge),
        custom("refresh_sales", "Check Sales & Refresh Badge Now", "CmdOrCtrl+Shift+R"),
        line(), predefined(full_screen)}},
      {"Window", {predefined(minimize)}},
      {"Help", {custom("visit_website", "Visit Website")}},
  }};
}

Status build_application_menu(const AppHandle& app, bool show_zero_badge) {
  if (!app->shell.install_menu) return Error{"this shell has no application menu"};
  return app->shell.install_menu(
      application_menu(show_zero_badge),
      [weak = std::weak_ptr<App>(app)](const std::string& id) {
        if (const AppHandle app = weak.lock()) handle_menu_event(app, id);
      });
}

void handle_menu_event(const AppHandle& app, const std::string& id) {
  if (id == "reload") {
    // Not the page's own location.reload(): a page whose process has ended
    // or spins runs no script, and on a form post's answer it would send
    // the form again.
    reload_main_window(app);
  } else if (id == "test_alert") {
    if (const auto alerts = managed<SaleAlerts>(app->managed)) {
      show_sale_notification(*alerts, kMenuSampleSale, 1);
      bounce_dock(*alerts);
    }
  } else if (id == "show_zero_badge") {
    if (const auto flag = managed<ShowZeroBadge>(app->managed)) {
      // Only this thread writes the switch: a load and a store suffice.
      flag->on.store(!flag->on.load());
    }
  } else if (id == "refresh_sales") {
    auto monitor = managed<SalesMonitor>(app->managed);
    auto sales = managed<SharedSalesState>(app->managed);
    auto flag = managed<ShowZeroBadge>(app->managed);
    if (monitor && sales && flag) {
      spawn_task(app, refresh_sales(std::move(monitor), std::move(sales), std::move(flag)));
    }
  } else if (id == "visit_website") {
    (void)app->shell.open_url("https://" + website_domain());
  }
}

}  // namespace quorvex::desktop
