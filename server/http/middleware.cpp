#include "server/http/middleware.h"

#include "common/ascii.h"

namespace quorvex::server {
namespace {

constexpr std::string_view kExemptPaths[] = {"/ping", "/health", "/healthz", "/api/health"};
constexpr std::string_view kExtensionPrefix = "chrome-extension://";
constexpr std::size_t kExtensionOriginLength = 51;

constexpr std::string_view kAllowedMethods = "GET, POST, OPTIONS, PUT, PATCH, DELETE";
constexpr std::string_view kAllowedHeaders =
    "Content-Type, X-Plenk-Companion-Token, X-Plenk-Request, Authorization, Cookie";
constexpr std::string_view kPreflightMaxAge = "86400";
constexpr std::string_view kInvalidHostBody = R"({"error":"Invalid local host."})";

// A header value as text: empty unless it is readable (visible ASCII, blanks
// and tabs).
std::string_view visible_or_empty(std::optional<std::string_view> value) {
  if (!value || !is_visible_header_value(*value)) return {};
  return *value;
}

bool is_domain_or_subdomain(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() + 1 && host.substr(host.size() - domain.size()) == domain &&
         host[host.size() - domain.size() - 1] == '.';
}

bool is_scheme(std::string_view text) {
  if (text.empty() || !((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'))) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// The host of an absolute URL "scheme://[userinfo@]host[:port][/...]",
// lower-cased; nullopt when the text is no such URL or has no host.
std::optional<std::string> url_host(std::string_view url) {
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || !is_scheme(url.substr(0, colon))) return std::nullopt;
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    port = authority.substr(close + 1);
    if (!port.empty() && port.front() != ':') return std::nullopt;
  } else {
    std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon);
  }
  if (host.empty()) return std::nullopt;
  // A port, when written, is at most five digits up to 65535 (an empty one
  // is allowed); anything else makes the text no URL.
  if (!port.empty()) {
    port.remove_prefix(1);
    if (port.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
  }
  return to_lower_ascii(host);
}

}  // namespace

bool is_admitted_host(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || is_domain_or_subdomain(host, kWebDomain) ||
         is_domain_or_subdomain(host, kSecondWebDomain) || host == kHostingDomain;
}

bool is_allowed_origin(std::string_view origin) {
  if (origin.substr(0, kExtensionPrefix.size()) == kExtensionPrefix && origin.size() == kExtensionOriginLength) {
    return true;
  }
  if (origin == kSellerPortalOrigin || origin == kStorefrontOrigin) return true;
  std::optional<std::string> host = url_host(origin);
  return host && is_admitted_host(*host);
}

AdmissionDecision decide_admission(std::string_view method, std::string_view path,
                                   std::optional<std::string_view> host_header,
                                   std::optional<std::string_view> origin_header) {
  AdmissionDecision decision;
  bool exempt = false;
  for (std::string_view exempt_path : kExemptPaths) exempt = exempt || path == exempt_path;
  if (!exempt) {
    std::string host = to_lower_ascii(visible_or_empty(host_header));
    host = host.substr(0, host.find(':'));
    if (!is_admitted_host(host)) {
      decision.kind = AdmissionDecision::Kind::refuse_host;
      return decision;
    }
  }
  std::string_view origin = visible_or_empty(origin_header);
  bool allowed = origin.empty() || is_allowed_origin(origin);
  if (!origin.empty() && allowed) decision.allow_origin = std::string(origin);
  if (method == "OPTIONS") {
    decision.kind = allowed ? AdmissionDecision::Kind::preflight : AdmissionDecision::Kind::refuse_preflight;
    return decision;
  }
  decision.kind = AdmissionDecision::Kind::pass;
  return decision;
}

Response admission_response(const AdmissionDecision& decision) {
  switch (decision.kind) {
    case AdmissionDecision::Kind::refuse_host:
      return json_response(403, std::string(kInvalidHostBody));
    case AdmissionDecision::Kind::refuse_preflight:
      return plain_response(403, "");
    case AdmissionDecision::Kind::preflight: {
      Response response = plain_response(204, "");
      response.headers.emplace_back("access-control-allow-methods", std::string(kAllowedMethods));
      response.headers.emplace_back("access-control-allow-headers", std::string(kAllowedHeaders));
      response.headers.emplace_back("access-control-max-age", std::string(kPreflightMaxAge));
      response.headers.emplace_back("vary", "Origin");
      if (decision.allow_origin) {
        response.headers.emplace_back("access-control-allow-origin", *decision.allow_origin);
      }
      return response;
    }
    case AdmissionDecision::Kind::pass:
      break;
  }
  return plain_response(500, "");
}

void add_security_headers(const AdmissionDecision& decision, Response& response) {
  set_header(response.headers, "cache-control", "no-store");
  set_header(response.headers, "referrer-policy", "no-referrer");
  set_header(response.headers, "x-content-type-options", "nosniff");
  set_header(response.headers, "x-frame-options", "SAMEORIGIN");
  if (decision.allow_origin) {
    set_header(response.headers, "access-control-allow-origin", *decision.allow_origin);
    set_header(response.headers, "vary", "Origin");
  }
}

}  // namespace quorvex::server
