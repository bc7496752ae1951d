#pragma once
// The security layer, outermost in the pipeline: it refuses requests not
// addressed to this machine or to the product's own web domains, decides
// whether the request's Origin may read the answer, refuses requests that
// would change something when they come from a refused Origin, answers every
// CORS preflight itself, and adds the security headers to every other answer.
// The decision is a pure function (decide_admission) so that it can be
// checked without sockets.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/http/http_types.h"

namespace quorvex::server {

// The product's own domains and the marketplace's origins the layer admits.
inline constexpr std::string_view kWebDomain = "quorvex.com";           // and its sub-domains
inline constexpr std::string_view kSecondWebDomain = "quorvex.app";     // and its sub-domains
inline constexpr std::string_view kHostingDomain = "quorvex.fly.dev";   // exactly
inline constexpr std::string_view kSellerPortalOrigin = "https://merch.amazon.com";
inline constexpr std::string_view kStorefrontOrigin = "https://www.amazon.com";

// True when a Host value (lower-cased, port already cut) may be served:
// "localhost", "127.0.0.1", the two web domains with their sub-domains, or
// the hosting domain exactly.
bool is_admitted_host(std::string_view host);

// True when a non-empty Origin may read answers cross-origin: a
// "chrome-extension://" origin of exactly 51 characters, one of the two
// marketplace origins, or a URL (parsed by Boost.URL) whose host passes
// is_admitted_host.
bool is_allowed_origin(std::string_view origin);

struct AdmissionDecision {
  enum class Kind {
    refuse_host,       // 403 {"error":"Invalid local host."}
    refuse_preflight,  // 403, empty body
    refuse_origin,     // 403 {"error":"Origin not allowed."}: a refused
                       // Origin with a method other than GET, HEAD, OPTIONS,
                       // unless the Origin is "null" and Sec-Fetch-Site
                       // is "same-origin" (a form post of the page itself)
    preflight,         // 204 with the preflight headers
    pass,              // call the inner pipeline, then add the headers
  };
  Kind kind = Kind::pass;
  // The Origin to echo in Access-Control-Allow-Origin (with Vary: Origin),
  // when there is one and it is allowed.
  std::optional<std::string> allow_origin;
};

// Decides for a request with this method, path, and Host, Origin and
// Sec-Fetch-Site header values (nullopt when absent). Header values that are
// not visible ASCII (tab allowed) count as empty.
AdmissionDecision decide_admission(std::string_view method, std::string_view path,
                                   std::optional<std::string_view> host,
                                   std::optional<std::string_view> origin,
                                   std::optional<std::string_view> fetch_site = std::nullopt);

// The answer of a refusal or a preflight decision.
Response admission_response(const AdmissionDecision& decision);

// Adds the four security headers (replacing existing values) and, for an
// allowed non-empty Origin, Access-Control-Allow-Origin and a Vary that
// names Origin beside whatever inner layers vary by ("accept-encoding,
// Origin" on a compressed answer).
void add_security_headers(const AdmissionDecision& decision, Response& response);

}  // namespace quorvex::server
