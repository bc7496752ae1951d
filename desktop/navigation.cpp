#include "desktop/navigation.h"

#include <glib.h>

#include <algorithm>
#include <memory>

#include "common/ascii.h"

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

}  // namespace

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
