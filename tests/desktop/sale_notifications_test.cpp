/*
 * Checks the text of sale, return and cancellation notifications, how product titles are cut, the
 * badge label, the order in which a SaleAlerts' callbacks are called, and how notification details
 * are read from JSON text. Table cases pair inputs with the exact title and body expected; missing
 * details fall back to kFallbackTitle and marketplace US. The alert test records every callback
 * into one vector, so it checks the order of notify, bounce and badge calls and not just that they
 * happened.
 */
#include "desktop/sale_notifications.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/bundle.h"
#include "tests/desktop/support/fallback_title.h"

namespace quorvex::desktop {
namespace {

using quorvex::desktop::testing::kFallbackTitle;

// Builds the details in member order (title, royalty, marketplace), so the table rows read like
// the struct.
NotificationDetails details(std::optional<std::string> title, std::optional<double> royalty,
                            std::optional<std::string> marketplace) {
  return {std::move(title), royalty, std::move(marketplace)};
}

TEST(SaleNotificationTest, TitlesAndBodies) {
  // A count above 1 puts the number in the title, but the body still describes only the one set of
  // details passed.
  struct Case {
    std::optional<NotificationDetails> details;
    std::int64_t count;
    std::string title;
    std::string body;
  };
  // Royalties print with a dollar sign and two decimals, so 5 gives +$5.00. With no details at
  // all, the body names the count and kMarketplaceProgramName instead of a product. 2.675 is
  // stored in binary as slightly less than 2.675, so it rounds down to 2.67, not up to 2.68.
  const std::vector<Case> cases = {
      {details("Retro Sunset Camping Bear Graphic Tee", 4.92, "US"), 1,
       "Quorvex: New Sale! \U0001F4B0",
       "\"Retro Sunset Camping Bear Graphic Tee\" \u00B7 +$4.92 Royalty (US)"},
      {std::nullopt, 3, "Quorvex: 3 New Sales! \U0001F4B0",
       "Recorded 3 new " + std::string(kMarketplaceProgramName) + " sale(s)."},
      {details("Mug", 5, "DE"), 2, "Quorvex: 2 New Sales! \U0001F4B0",
       "\"Mug\" \u00B7 +$5.00 Royalty (DE)"},
      // No royalty part for zero, negative or missing royalties.
      {details("Mug", 0, "DE"), 1, "Quorvex: New Sale! \U0001F4B0", "\"Mug\" (DE)"},
      {details("Mug", -1.5, std::nullopt), 1, "Quorvex: New Sale! \U0001F4B0", "\"Mug\" (US)"},
      {details(std::nullopt, std::nullopt, std::nullopt), 1, "Quorvex: New Sale! \U0001F4B0",
       "\"" + kFallbackTitle + "\" (US)"},
      // Two decimals, rounded from the exact binary value.
      {details("Cap", 2.675, "UK"), 1, "Quorvex: New Sale! \U0001F4B0",
       "\"Cap\" \u00B7 +$2.67 Royalty (UK)"},
  };
  // EXPECT_EQ does not stop the loop, so every failing row is reported.
  for (const Case& c : cases) {
    const Notification n = sale_notification(c.details, c.count);
    EXPECT_EQ(n.title, c.title);
    EXPECT_EQ(n.body, c.body);
  }
}

// Returns and cancellations take raw JSON rows, and their bodies never show a royalty, even when
// the row has one. A count of 1 gives the singular title and "unit"; larger counts put the number
// in both title and body.
TEST(SaleNotificationTest, ReturnsAndCancellations) {
  const nlohmann::json row = {{"title", "Mug"}, {"marketplace", "FR"}, {"royalty", 1.0}};
  // A title that is not a string and a null marketplace fall back just as missing ones do, as the
  // last case shows.
  const nlohmann::json odd = {{"title", 5}, {"marketplace", nullptr}};

  Notification n = return_notification(std::nullopt, 1);
  EXPECT_EQ(n.title, "Quorvex: Return Processed \u21A9\uFE0F");
  EXPECT_EQ(n.body, "\"" + kFallbackTitle + "\" (US) \u00B7 -1 unit returned");

  n = return_notification(row, 3);
  EXPECT_EQ(n.title, "Quorvex: 3 Returns Processed \u21A9\uFE0F");
  EXPECT_EQ(n.body, "\"Mug\" (FR) \u00B7 -3 units returned");

  // A JSON null row is treated like no row at all.
  n = cancellation_notification(nlohmann::json(nullptr), 1);
  EXPECT_EQ(n.title, "Quorvex: Order Cancelled \u26A0\uFE0F");
  EXPECT_EQ(n.body, "\"" + kFallbackTitle + "\" (US) \u00B7 -1 unit");

  n = cancellation_notification(odd, 2);
  EXPECT_EQ(n.title, "Quorvex: 2 Orders Cancelled \u26A0\uFE0F");
  EXPECT_EQ(n.body, "\"" + kFallbackTitle + "\" (US) \u00B7 -2 units");
}

// Titles are cut to at most 48 bytes, and a UTF-8 character that would cross byte 48 is dropped
// whole. Example: 47 'b' plus the two-byte é would need 49 bytes, so only the 47 'b' remain; for
// the emoji, 45 plus 4 bytes is 49, so only the 45 'c' remain.
TEST(SaleNotificationTest, ProductTitleIsCutOnACharacterBoundary) {
  const std::string ascii60(60, 'a');
  // "é" is two bytes; placed at bytes 48 and 49 it cannot be kept whole.
  const std::string split = std::string(47, 'b') + "\u00E9" + "tail";
  // A four-byte emoji at bytes 46 to 49.
  const std::string emoji = std::string(45, 'c') + "\U0001F4B0" + "xyz";
  // 46 bytes plus a two-byte character is exactly 48, so nothing is cut.
  const std::string exact48 = std::string(46, 'd') + "\u00E9";

  EXPECT_EQ(product_title(ascii60), std::string(48, 'a'));
  EXPECT_EQ(product_title(split), std::string(47, 'b'));
  EXPECT_EQ(product_title(emoji), std::string(45, 'c'));
  EXPECT_EQ(product_title(exact48), exact48);
  EXPECT_EQ(product_title(std::string("Short")), "Short");
  // An empty title stays empty; only a missing one gets the fallback.
  EXPECT_EQ(product_title(std::string()), "");
  EXPECT_EQ(product_title(std::nullopt), kFallbackTitle);
}

// No label means no badge. Zero shows "0" only when show_zero is set, and a negative count never
// shows, even with show_zero.
TEST(SaleNotificationTest, BadgeLabel) {
  struct Case {
    std::int64_t count;
    bool show_zero;
    std::optional<std::string> label;
  };
  const std::vector<Case> cases = {
      {0, true, "0"},      {0, false, std::nullopt}, {-2, true, std::nullopt},
      {12, false, "12"},   {1, true, "1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(badge_label(c.count, c.show_zero), c.label) << c.count << " " << c.show_zero;
  }
}

// Each notification is followed by its bounce even though notify reports an error. update_badge
// passes no label, recorded as "-", for zero when show_zero is off.
TEST(SaleNotificationTest, EveryNotificationBouncesEvenWhenRefused) {
  std::vector<std::string> events;
  SaleAlerts alerts;
  alerts.notify = [&](const Notification& n) -> Status {
    events.push_back("notify " + n.title);
    return Error{"no notification service"};
  };
  alerts.request_attention = [&] { events.push_back("bounce"); };
  alerts.set_badge = [&](const std::optional<std::string>& label) {
    events.push_back("badge " + label.value_or("-"));
  };

  show_sale_notification(alerts, std::nullopt, 1);
  show_return_notification(alerts, std::nullopt, 1);
  show_cancellation_notification(alerts, std::nullopt, 1);
  update_badge(alerts, 0, false);
  update_badge(alerts, 7, false);

  const std::vector<std::string> expected = {
      "notify Quorvex: New Sale! \U0001F4B0",          "bounce",
      "notify Quorvex: Return Processed \u21A9\uFE0F", "bounce",
      "notify Quorvex: Order Cancelled \u26A0\uFE0F",  "bounce",
      "badge -",                                       "badge 7",
  };
  EXPECT_EQ(events, expected);

  // A platform without these facilities takes the calls as no-ops.
  show_sale_notification(SaleAlerts{}, std::nullopt, 1);
  update_badge(SaleAlerts{}, 3, true);
}

// Details come either from an object keyed by member name or from a three-element array in the
// order title, royalty, marketplace.
TEST(NotificationDetailsTest, ReadsObjectsAndArrays) {
  auto read = read_notification_details(R"({"title":"Mug","royalty":1.5,"marketplace":"DE"})");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->title, "Mug");
  EXPECT_EQ(read->royalty, 1.5);
  EXPECT_EQ(read->marketplace, "DE");

  read = read_notification_details(R"(["Mug", 1.5, "DE"])");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->title, "Mug");
  EXPECT_EQ(read->royalty, 1.5);
  EXPECT_EQ(read->marketplace, "DE");

  // Missing and null members are absent; other keys are ignored; an integer
  // royalty is a number.
  read = read_notification_details(R"({"title":null,"royalty":4,"extra":[1,{}]})");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->title, std::nullopt);
  EXPECT_EQ(read->royalty, 4.0);
  EXPECT_EQ(read->marketplace, std::nullopt);
}

// Text of the wrong shape is refused. The error text gives the reason plus the line and column
// where reading stopped: a short array, a repeated key, a non-string title, a royalty written as a
// string, or a bare string at the top level.
TEST(NotificationDetailsTest, FaultsCarryTheReadersMessages) {
  struct Case {
    const char* text;
    const char* message;
  };
  const std::vector<Case> cases = {
      {R"(["Mug"])", "invalid length 1, expected struct NotificationDetails with 3 elements at line 1 column 7"},
      {R"({"title":"a","title":"b"})", "duplicate field `title` at line 1 column 20"},
      {R"({"title":5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"royalty":"4.92"})", "invalid type: string \"4.92\", expected f64 at line 1 column 17"},
      {R"("Mug")", "invalid type: string \"Mug\", expected struct NotificationDetails at line 1 column 5"},
  };
  for (const Case& c : cases) {
    const auto read = read_notification_details(c.text);
    ASSERT_FALSE(read.ok()) << c.text;
    EXPECT_EQ(read.error().text(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace quorvex::desktop
