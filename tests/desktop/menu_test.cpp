// The application menu against the recording shell: its items as the
// platform receives them, and what each of the desktop's own items does.

#include "desktop/menu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "desktop/sales_monitor.h"
#include "desktop/setup.h"
#include "desktop/windows.h"
#include "tests/desktop/support/fake_shell.h"
#include "tests/desktop/support/recording_alerts.h"
#include "tests/desktop/support/stub_http_server.h"

namespace quorvex::desktop {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string describe(const MenuItem& item) {
  switch (item.kind) {
    case MenuItemKind::predefined:
      return item.predefined == PredefinedItem::separator ? "---" : "[" + item.label + "]";
    case MenuItemKind::custom:
      return item.id + " \"" + item.label + "\" " + item.accelerator;
    case MenuItemKind::check:
      return item.id + " \"" + item.label + "\" " + (item.checked ? "on" : "off");
  }
  return {};
}

TEST(ApplicationMenu, HoldsSixSubmenusWithTheDesktopsOwnItems) {
  const MenuBar menu = application_menu(true);
  std::vector<std::string> titles;
  for (const Submenu& submenu : menu.submenus) titles.push_back(submenu.label);
  EXPECT_THAT(titles, ElementsAre("Quorvex", "File", "Edit", "View", "Window", "Help"));

  std::vector<std::string> view;
  for (const MenuItem& item : menu.submenus[3].items) view.push_back(describe(item));
  EXPECT_THAT(view, ElementsAre("reload \"Reload Dashboard\" CmdOrCtrl+R", "---",
                                "test_alert \"Test Sales Alert Notification\" ",
                                "show_zero_badge \"Show \"0\" Badge in Dock When No Sales Today\" on",
                                "refresh_sales \"Check Sales & Refresh Badge Now\" CmdOrCtrl+Shift+R",
                                "---", "[]"));
  EXPECT_EQ(menu.submenus[3].items.back().predefined, PredefinedItem::full_screen);
  EXPECT_EQ(describe(menu.submenus[5].items.at(0)), "visit_website \"Visit Website\" ");

  const auto& app_menu = menu.submenus[0].items;
  EXPECT_EQ(app_menu.front().label, "About Quorvex");
  EXPECT_EQ(app_menu.back().label, "Quit Quorvex");
  std::vector<PredefinedItem> edit;
  for (const MenuItem& item : menu.submenus[2].items) edit.push_back(item.predefined);
  using enum PredefinedItem;
  EXPECT_THAT(edit, ElementsAre(undo, redo, separator, cut, copy, paste, select_all));

  EXPECT_EQ(describe(application_menu(false).submenus[3].items[3]),
            "show_zero_badge \"Show \"0\" Badge in Dock When No Sales Today\" off");
}

struct MenuFixture : ::testing::Test, testing::RecordingApp {
  MenuFixture() { EXPECT_TRUE(build_application_menu(app, true).ok()); }

  void choose(const std::string& id) {
    fake->menu_handler(id);
    io.run();
    io.restart();
  }
  std::vector<std::string> after_install() {
    auto events = fake->recorder->snapshot();
    events.erase(events.begin());  // "install menu"
    return events;
  }
};

TEST_F(MenuFixture, ReloadRunsInTheMainWindowOnlyOnceItExists) {
  ASSERT_TRUE(fake->menu.has_value());
  choose("reload");
  EXPECT_THAT(after_install(), IsEmpty());

  ASSERT_TRUE(create_main_window(app).ok());
  io.run();
  io.restart();
  choose("reload");
  EXPECT_EQ(fake->recorder->snapshot().back(), "reload main instead http://127.0.0.1:4310/");
}

TEST_F(MenuFixture, TestAlertShowsTheSampleSaleAndLeavesStateAndBadge) {
  choose("test_alert");
  const Notification sample = sale_notification(
      NotificationDetails{.title = "Retro Sunset Camping Bear Graphic Tee",
                          .royalty = 4.92,
                          .marketplace = "US"},
      1);
  EXPECT_THAT(alert_log->snapshot(), ElementsAre("notify " + sample.title + " | " + sample.body, "attention",
                                  "attention"));
  EXPECT_EQ(state.sales->value.figures.todayUnits, 0);
}

TEST_F(MenuFixture, ZeroBadgeItemFlipsTheSwitchAndNothingElse) {
  choose("show_zero_badge");
  EXPECT_FALSE(state.show_zero_badge->on.load());
  choose("show_zero_badge");
  EXPECT_TRUE(state.show_zero_badge->on.load());
  EXPECT_THAT(alert_log->snapshot(), IsEmpty());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(MenuFixture, SalesRefreshPollsOnceWithTheSwitchAsItStands) {
  server.script({{200, R"({"todayUnits":0,"totalUnits":5})"}});
  state.show_zero_badge->on = false;
  choose("refresh_sales");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_THAT(alert_log->snapshot(), ElementsAre("badge (none)"));
  EXPECT_TRUE(state.sales->value.initialized);
}

TEST_F(MenuFixture, VisitWebsiteOpensTheProductsDomainOrSaasDomain) {
  struct Case {
    const char* domain;  // null: unset
    const char* opened;
  };
  const Case cases[] = {
      {nullptr, "open https://quorvex.com"},
      {"", "open https://"},
      {"app.example.org", "open https://app.example.org"},
      {"\xff\xfe", "open https://quorvex.com"},
  };
  for (const Case& c : cases) {
    if (c.domain) {
      ::setenv("SAAS_DOMAIN", c.domain, 1);
    } else {
      ::unsetenv("SAAS_DOMAIN");
    }
    choose("visit_website");
    EXPECT_EQ(fake->recorder->snapshot().back(), c.opened) << (c.domain ? c.domain : "unset");
  }
  ::unsetenv("SAAS_DOMAIN");

  const std::size_t before = fake->recorder->snapshot().size();
  choose("no_such_item");
  EXPECT_EQ(fake->recorder->snapshot().size(), before);
}

}  // namespace
}  // namespace quorvex::desktop
