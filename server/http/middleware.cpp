#include "server/http/middleware.h"

#include <boost/url/parse.hpp>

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
constexpr std::string_view kOriginNotAllowedBody = R"({"error":"Origin not allowed."})";

// Methods a page of any site can make a browser send without a preflight
// and whose answers it cannot read: these are served to a refused Origin.
bool is_reading_method(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

// Every answer carries "Referrer-Policy: no-referrer", under which a
// browser sends "Origin: null" with a form post, even to the page's own
// server. Sec-Fetch-Site, which no page can set, still tells that the
// request came from a page of this very origin; another site's form says
// "cross-site" (an opaque origin, such as a sandboxed frame, never says
// "same-origin").
bool is_own_page_without_origin(std::string_view origin, std::optional<std::string_view> fetch_site) {
  return origin == "null" && fetch_site == "same-origin";
}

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

// The host of an absolute URL, lower-cased, as Boost.URL parses it (by the
// URL grammar a backslash, a blank or a second "@" makes the text no URL);
// nullopt when the text is no such URL, has no host, or has a port that is
// not a number up to 65535. The host stays percent-encoded, so an escaped
// name never passes for a plain one.
std::optional<std::string> url_host(std::string_view text) {
  boost::system::result<boost::urls::url_view> parsed = boost::urls::parse_uri(text);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  std::string_view host = parsed->encoded_host();
  if (host.empty()) return std::nullopt;
  // After an authority the path is empty or begins with "/"; Boost.URL 1.81
  // reads "host:junk" as an empty port followed by the path "junk".
  std::string_view path = parsed->encoded_path();
  if (!path.empty() && path.front() != '/') return std::nullopt;
  if (parsed->has_port()) {
    std::string_view port = parsed->port();
    if (port.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : port) value = value * 10 + static_cast<unsigned>(c - '0');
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
                                   std::optional<std::string_view> origin_header,
                                   std::optional<std::string_view> fetch_site_header) {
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
  // A refused Origin may still read (the browser keeps the answer from the
  // page), but a page of another site must not make the seller's browser
  // change anything here with a simple request that needs no preflight.
  decision.kind = allowed || is_reading_method(method) || is_own_page_without_origin(origin, fetch_site_header)
                      ? AdmissionDecision::Kind::pass
                      : AdmissionDecision::Kind::refuse_origin;
  return decision;
}

Response admission_response(const AdmissionDecision& decision) {
  switch (decision.kind) {
    case AdmissionDecision::Kind::refuse_host:
      return json_response(403, std::string(kInvalidHostBody));
    case AdmissionDecision::Kind::refuse_origin:
      return json_response(403, std::string(kOriginNotAllowedBody));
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
    // Caches must key the answer on the Origin, and still on what inner
    // layers vary by (compression's accept-encoding): one Vary lists all.
    const bool names_origin = header_lists(response.headers, "vary", "origin");
    std::string vary;
    for (const auto& [name, value] : response.headers) {
      if (!header_name_equals(name, "vary")) continue;
      if (!vary.empty()) vary += ", ";
      vary += value;
    }
    if (!names_origin) vary += vary.empty() ? "Origin" : ", Origin";
    set_header(response.headers, "vary", vary);
  }
}

}  // namespace quorvex::server
