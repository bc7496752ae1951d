#include "desktop/navigation.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

namespace quorvex::desktop {
namespace {

struct Case {
  const char* address;
  std::optional<std::string> outside;  // none: stays in the window
};

TEST(ClassifyMainNavigation, FollowsTheTableOfAddresses) {
  const Case cases[] = {
      // The local dashboard stays, on either loopback name.
      {"http://127.0.0.1:4310/", std::nullopt},
      {"http://localhost:4310/", std::nullopt},
      {"http://127.0.0.1:4310/dashboard", std::nullopt},
      {"http://localhost:4310/dashboard?tab=sales#top", std::nullopt},
      {"http://127.0.0.1:4310", std::nullopt},
      {"http://LOCALHOST:4310/dashboard", std::nullopt},
      {"http://127.0.0.1:4310/search?q=a|b{c}", std::nullopt},
      // Advertising sign-in goes to the browser on host localhost, the rest
      // of the address kept as written.
      {"http://127.0.0.1:4310/auth/amazon-ads/?state=abc", "http://localhost:4310/auth/amazon-ads/?state=abc"},
      {"http://127.0.0.1:4310/auth/amazon-ads", "http://localhost:4310/auth/amazon-ads"},
      {"http://localhost:4310/auth/amazon-ads", "http://localhost:4310/auth/amazon-ads"},
      {"http://127.0.0.1:4310/auth/amazon-ads///#next", "http://localhost:4310/auth/amazon-ads///#next"},
      {"http://127.0.0.1:4310/auth/amazon-ads?next=%2Fads%3Fx%3D1", "http://localhost:4310/auth/amazon-ads?next=%2Fads%3Fx%3D1"},
      {"http://user:secret@127.0.0.1:4310/auth/amazon-ads", "http://user:secret@localhost:4310/auth/amazon-ads"},
      // Near misses of the sign-in path stay.
      {"http://127.0.0.1:4310/auth/amazon-ads/callback", std::nullopt},
      {"http://127.0.0.1:4310/auth/amazon-ads-x", std::nullopt},
      {"http://127.0.0.1:4310/AUTH/amazon-ads", std::nullopt},
      // Everything else over http or https goes out exactly as written.
      {"https://127.0.0.1:4310/", "https://127.0.0.1:4310/"},
      {"https://localhost:4310/auth/amazon-ads", "https://localhost:4310/auth/amazon-ads"},
      {"http://127.0.0.1/", "http://127.0.0.1/"},
      {"http://127.0.0.1:80/", "http://127.0.0.1:80/"},
      {"http://127.0.0.1:4311/", "http://127.0.0.1:4311/"},
      {"http://[::1]:4310/", "http://[::1]:4310/"},
      {"http://127.0.0.2:4310/", "http://127.0.0.2:4310/"},
      {"http://localhost.example.com:4310/", "http://localhost.example.com:4310/"},
      {"https://sellercentral.example.com/orders?id=1|2", "https://sellercentral.example.com/orders?id=1|2"},
      {"HTTPS://www.example.com/", "HTTPS://www.example.com/"},
      // Other schemes stay in the window.
      {"about:blank", std::nullopt},
      {"data:text/html,<p>hello</p>", std::nullopt},
      {"blob:http://127.0.0.1:4310/0b1c", std::nullopt},
      {"mailto:seller@example.com", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_main_navigation(c.address), c.outside) << c.address;
  }
}

// Whether the content filter's rules let a top-level document at `address`
// load: the last rule whose pattern matches decides.
bool filter_allows(const nlohmann::json& rules, const std::string& address) {
  bool allowed = true;
  for (const nlohmann::json& rule : rules) {
    const RE2 pattern(rule["trigger"]["url-filter"].get<std::string>());
    if (!pattern.ok()) ADD_FAILURE() << "unreadable pattern: " << pattern.pattern();
    if (!RE2::PartialMatch(address, pattern)) continue;
    allowed = rule["action"]["type"] == "ignore-previous-rules";
  }
  return allowed;
}

TEST(TopLevelFilterRules, LetOnlyTheOriginsDocumentsLoadAsWebKitWritesTheirAddresses) {
  const nlohmann::json rules = nlohmann::json::parse(top_level_filter_rules(
      {"http://127.0.0.1:4310", "http://LocalHost:4310", "https://shop.example:443", "not an origin"}));
  for (const nlohmann::json& rule : rules) {
    EXPECT_EQ(rule["trigger"]["load-context"], nlohmann::json::array({"top-frame"})) << rule;
    EXPECT_EQ(rule["trigger"]["resource-type"], nlohmann::json::array({"document"})) << rule;
  }
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:4310/", true},
      {"http://127.0.0.1:4310/dashboard?tab=1", true},
      {"http://user:secret@127.0.0.1:4310/", true},
      {"http://localhost:4310/", true},
      {"https://shop.example/cart", true},
      {"about:blank", true},
      {"data:text/html,<p>x</p>", true},
      {"http://127.0.0.1:43100/", false},
      {"http://127.0.0.1:4311/", false},
      {"https://127.0.0.1:4310/", false},
      {"http://127x0x0x1:4310/", false},
      {"http://127.0.0.1:4310.evil.example/", false},
      {"http://evil.example/?http://127.0.0.1:4310/", false},
      {"http://shop.example/", false},
      {"https://shop.example:8443/", false},
  };
  for (const auto& [address, allowed] : cases) {
    EXPECT_EQ(filter_allows(rules, address), allowed) << address;
  }
}

}  // namespace
}  // namespace quorvex::desktop
