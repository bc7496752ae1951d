#include "desktop/scanner_cookies.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/loopback_http_server.h"

namespace quorvex::desktop {
namespace {

using ::testing::UnorderedElementsAre;
using Table = std::unordered_map<std::string, std::string>;

TEST(ScannerCookieStore, RecordsNameAndValueOfEachSetCookieHeader) {
  struct Case {
    std::string set_cookie;
    Table recorded;
  };
  const std::vector<Case> cases = {
      {"session-id=123-456; Domain=.example.com; Path=/; Secure; HttpOnly", {{"session-id", "123-456"}}},
      {"  ubid-main \t=  abc  ; Expires=Thu, 01 Jan 1970 00:00:00 GMT", {{"ubid-main", "abc"}}},
      {"token=a=b==; Path=/", {{"token", "a=b=="}}},
      {"gone=; Max-Age=0", {{"gone", ""}}},
      {"tab\tinside=x\ty", {{"tab\tinside", "x\ty"}}},
      {"=nameless", {}},
      {"no-equals-sign; Path=/", {}},
      {"; a=b", {}},
      {"caf\xC3\xA9=1", {}},  // not visible ASCII
      {"bell=\x07", {}},
  };
  for (const auto& c : cases) {
    CookieStore store;
    store_cookies(store, {{"Set-Cookie", c.set_cookie}});
    EXPECT_EQ(cookie_table(store), c.recorded) << c.set_cookie;
  }
}

TEST(ScannerCookieStore, LaterValuesWinAndOtherHeadersAreIgnored) {
  CookieStore store;
  store_cookies(store, {{"set-cookie", "a=1"},
                        {"Content-Type", "text/html"},
                        {"SET-COOKIE", "b=2"},
                        {"Set-Cookie", "=skipped"},
                        {"Set-Cookie", "a=3"}});
  store_cookies(store, {{"Set-Cookie", "B=4"}});
  EXPECT_EQ(cookie_table(store), (Table{{"a", "3"}, {"b", "2"}, {"B", "4"}}));
}

TEST(ScannerCookieStore, HeaderCarriesEveryCookieWithTheFixedLocaleOnesWinning) {
  CookieStore store;
  EXPECT_THAT(quorvex::testing::split_cookie_header(cookie_header(store)),
              UnorderedElementsAre("sp-cdn=\"L5Z9:US\"", "lc-main=en_US", "i18n-prefs=USD"));

  store_cookies(store, {{"Set-Cookie", "i18n-prefs=EUR"},
                        {"Set-Cookie", "lc-main=de_DE"},
                        {"Set-Cookie", "sp-cdn=\"L5Z9:DE\""},
                        {"Set-Cookie", "session-id=42"}});
  EXPECT_THAT(quorvex::testing::split_cookie_header(cookie_header(store)),
              UnorderedElementsAre("sp-cdn=\"L5Z9:US\"", "lc-main=en_US", "i18n-prefs=USD",
                                   "session-id=42"));
  // The table keeps what the storefront sent.
  EXPECT_EQ(cookie_table(store).at("i18n-prefs"), "EUR");
}

}  // namespace
}  // namespace quorvex::desktop
