#pragma once
// The page scanner's own cookies for the marketplace: one table of names and
// values, filled from the Set-Cookie headers of every marketplace answer, and
// the Cookie header built from it for every marketplace request. Three locale
// cookies (storefront preference US, language US English, currency US dollar)
// always win over what the storefront set. Only names and values are kept: no
// domains, paths, expiry or flags, and nothing is ever removed.

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "desktop/http_client.h"

namespace quorvex::desktop {

// The cookies set on every Cookie header, in place of the storefront's own
// values of the same names. The quotes of sp-cdn belong to its value.
inline constexpr std::pair<std::string_view, std::string_view> kFixedLocaleCookies[] = {
    {"sp-cdn", "\"L5Z9:US\""},
    {"lc-main", "en_US"},
    {"i18n-prefs", "USD"},
};

// Names compared exactly; one value per name, the later replacing the
// earlier. Every operation locks once and never across a wait.
struct CookieStore {
  std::mutex mutex;
  std::unordered_map<std::string, std::string> cookies;  // guarded by mutex
};

// Records the cookies that the Set-Cookie headers of `headers` (any letter
// case of the name) set, in arrival order. For each header: skipped unless
// its value is visible ASCII (32 to 126) and tabs only; the text before the
// first ";" split at its first "="; name and value trimmed of blanks and
// tabs; skipped when there is no "=" or the name is empty. An expiry in the
// past or a max-age of 0 is stored like any other value.
void store_cookies(CookieStore& store, const HttpHeaders& headers);

// The Cookie header for the next marketplace request: every cookie of the
// table, the fixed locale cookies replacing theirs, as "name=value" joined
// by "; " in the table's own (unspecified) order. Never empty. The table
// itself keeps what the storefront sent.
std::string cookie_header(CookieStore& store);

// A copy of the table, for looking at it.
std::unordered_map<std::string, std::string> cookie_table(CookieStore& store);

}  // namespace quorvex::desktop
