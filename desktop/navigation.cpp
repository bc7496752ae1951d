#include "desktop/navigation.h"

#include <glib.h>

#include <algorithm>
#include <memory>

#include "common/ascii.h"
#include "common/json_writer.h"

namespace quorvex::desktop {
namespace {

struct UriFree {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using UriPtr = std::unique_ptr<GUri, UriFree>;

struct StringFree {
  void operator()(char* text) const { g_free(text); }
};
using StringPtr = std::unique_ptr<char, StringFree>;

constexpr std::string_view kAdvertisingSignInPath = "/auth/amazon-ads";
// The host names of the local server; "localhost" in any letter case.
constexpr std::string_view kLocalServerHosts[] = {"127.0.0.1", "localhost"};

// Addresses arrive as the web view wrote them, which may keep characters
// (such as "|" or "{" in a query) that a strict RFC 3986 reader refuses, so
// the reader is the relaxed one. Components are kept encoded as written, so a
// rebuilt address differs from the original only where it is changed.
constexpr auto kParseFlags =
    static_cast<GUriFlags>(G_URI_FLAGS_PARSE_RELAXED | G_URI_FLAGS_ENCODED);

// The scheme of `text` lower-cased, empty when it has none.
std::string_view scheme_of(const std::string& text) {
  // Interned and lower-cased by GLib; not to be freed.
  const char* scheme = g_uri_peek_scheme(text.c_str());
  return scheme ? scheme : "";
}

bool names_local_server(GUri* uri, std::string_view scheme) {
  const char* host = g_uri_get_host(uri);
  const std::string_view host_text = host ? host : "";
  const int written_port = g_uri_get_port(uri);
  const int port = written_port >= 0 ? written_port : (scheme == "http" ? 80 : 443);
  return scheme == "http" && port == kLocalServerPort &&
         std::ranges::any_of(kLocalServerHosts, [&](std::string_view local) {
           return equals_ignoring_ascii_case(host_text, local);
         });
}

// Refuses, in the page itself, a navigation of the top-level page to an http
// or https document outside @ORIGINS@ (a JSON array of origins) before the
// web view hears of it: a navigation that passes the web view's policy stops
// every request of the page at once, even one that is refused next.
// Navigations that the page cannot cancel (a traversal of the history, one
// started by another origin) are left to the content filter.
constexpr std::string_view kTopLevelRefusalScript = R"js((() => {
  'use strict';
  const navigation = window.navigation;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.quorvexTopLevelRefused;
  if (!navigation || !handler) return;
  const allowed = @ORIGINS@.map((origin) => new URL(origin).origin);
  navigation.addEventListener('navigate', (event) => {
    if (!event.cancelable) return;
    let destination;
    try { destination = new URL(event.destination.url); } catch (_) { return; }
    if (destination.protocol !== 'http:' && destination.protocol !== 'https:') return;
    if (allowed.includes(destination.origin)) return;
    event.preventDefault();
    handler.postMessage(destination.href);
  });
})();
)js";

// `text` as a literal in the regular expressions of content filters.
std::string filter_literal(std::string_view text) {
  std::string literal;
  for (char c : text) {
    if (std::string_view(".^$*+?()[]{}|\\/").find(c) != std::string_view::npos) literal += '\\';
    literal += c;
  }
  return literal;
}

// The patterns of the documents of `origin` as WebKit writes their
// addresses: the host lower-cased, a default port left out, a path always
// present, user information kept. None when `origin` is not an address.
std::vector<std::string> origin_patterns(const std::string& origin) {
  UriPtr uri(g_uri_parse(origin.c_str(), G_URI_FLAGS_NONE, nullptr));
  if (!uri || !g_uri_get_host(uri.get())) return {};
  const std::string scheme = g_uri_get_scheme(uri.get());
  StringPtr host(g_ascii_strdown(g_uri_get_host(uri.get()), -1));
  const int port = g_uri_get_port(uri.get());
  const int default_port = scheme == "https" ? 443 : 80;
  std::string tail = filter_literal(host.get());
  if (port >= 0 && port != default_port) tail += ":" + std::to_string(port);
  tail += "/";
  // Content filters know no alternatives: one pattern without user
  // information and one with it.
  const std::string start = "^" + filter_literal(scheme) + "://";
  return {start + tail, start + "[^/?#@]*@" + tail};
}

}  // namespace

std::string top_level_refusal_script(const std::vector<std::string>& origins) {
  std::string list = "[";
  for (const std::string& origin : origins) {
    if (list.size() > 1) list += ",";
    append_json_string(list, origin);
  }
  list += "]";
  std::string script(kTopLevelRefusalScript);
  constexpr std::string_view kPlaceholder = "@ORIGINS@";
  script.replace(script.find(kPlaceholder), kPlaceholder.size(), list);
  return script;
}

std::string top_level_filter_rules(const std::vector<std::string>& origins) {
  auto rule = [](std::string_view pattern, std::string_view action) {
    std::string text = R"({"trigger":{"url-filter":)";
    append_json_string(text, pattern);
    text += R"(,"resource-type":["document"],"load-context":["top-frame"]},"action":{"type":)";
    append_json_string(text, action);
    return text + "}}";
  };
  std::string rules = "[" + rule("^https?://", "block");
  for (const std::string& origin : origins) {
    for (const std::string& pattern : origin_patterns(origin)) {
      rules += "," + rule(pattern, "ignore-previous-rules");
    }
  }
  return rules + "]";
}

bool is_local_server_address(std::string_view address) {
  const std::string text(address);
  const std::string_view scheme = scheme_of(text);
  if (scheme != "http") return false;
  UriPtr uri(g_uri_parse(text.c_str(), kParseFlags, nullptr));
  return uri && names_local_server(uri.get(), scheme);
}

std::vector<std::string> local_server_origins() {
  std::vector<std::string> origins;
  for (std::string_view host : kLocalServerHosts) {
    origins.push_back("http://" + std::string(host) + ":" + std::to_string(kLocalServerPort));
  }
  return origins;
}

std::optional<std::string> classify_main_navigation(std::string_view address) {
  std::string text(address);
  const std::string_view scheme_text = scheme_of(text);
  if (scheme_text != "http" && scheme_text != "https") return std::nullopt;

  UriPtr uri(g_uri_parse(text.c_str(), kParseFlags, nullptr));
  if (!uri) return text;
  if (!names_local_server(uri.get(), scheme_text)) return text;
  const int written_port = g_uri_get_port(uri.get());

  std::string_view path = g_uri_get_path(uri.get());
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path != kAdvertisingSignInPath) return std::nullopt;

  UriPtr sign_in(g_uri_build(g_uri_get_flags(uri.get()), g_uri_get_scheme(uri.get()),
                             g_uri_get_userinfo(uri.get()), "localhost", written_port,
                             g_uri_get_path(uri.get()), g_uri_get_query(uri.get()),
                             g_uri_get_fragment(uri.get())));
  StringPtr sign_in_text(g_uri_to_string(sign_in.get()));
  return std::string(sign_in_text.get());
}

}  // namespace quorvex::desktop
