#pragma once
// Runs one page-scan job: fetches the marketplace page it names the way a
// desktop browser would (one shared browser-like client, the scanner's own
// cookies, a storefront session whose delivery location is a US postal code),
// sorts the answer into failure, challenge, empty, skeleton or good page,
// reacts to it (drops the session, pauses the pump, shows the hidden scanner
// window for a challenge) and ends with exactly one posted result.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "desktop/app.h"
#include "desktop/http_client.h"
#include "desktop/scanner_worker.h"

namespace quorvex::desktop {

// The result texts of failed jobs that are not built from a client error.
inline constexpr std::string_view kClientBuildError = "Client build error";
inline constexpr std::string_view kChallengeError =
    "CAPTCHA_BLOCKED: Solve the Amazon challenge in the popup window, then click Resume.";
inline constexpr std::string_view kEmptyPageError =
    "PAGE_EMPTY: Amazon page returned empty content.";
inline constexpr std::string_view kSkeletonPageError = "SCANNER_SKELETON_PAGE";

inline constexpr std::string_view kScannerUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/131.0.0.0 Safari/537.36";

// The headers of every marketplace request, in this order, unless the
// request sets the same header itself. No Accept-Encoding: pages come
// uncompressed.
inline const HttpHeaders kScannerDefaultHeaders = {
    {"accept",
     "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8"},
    {"accept-language", "en-US,en;q=0.9"},
    {"sec-ch-ua", R"("Google Chrome";v="131", "Chromium";v="131", "Not_A Brand";v="24")"},
    {"sec-ch-ua-mobile", "?0"},
    {"sec-ch-ua-platform", R"("macOS")"},
    {"sec-fetch-dest", "document"},
    {"sec-fetch-mode", "navigate"},
    {"sec-fetch-site", "same-origin"},
    {"upgrade-insecure-requests", "1"},
};

// The delivery-location change's form, sent exactly so.
inline constexpr std::string_view kDeliveryLocationForm =
    "locationType=LOCATION_INPUT&zipCode=10001&storeContext=generic&deviceType=web&"
    "pageType=Gateway&actionSource=glow";
inline constexpr std::string_view kDeliveryLocationPath = "/gp/delivery/ajax/address-change.html";

// The marketplace client: pooled connections and TLS sessions shared by every
// marketplace request of the run, the browser's user agent and default
// headers, up to 10 redirects, TLS verified against the system's roots, no
// cookie handling of its own.
struct AmazonClient {
  std::shared_ptr<HttpConnectionShare> connections;
  HttpHeaders default_headers;
  std::string user_agent;
  std::chrono::milliseconds timeout{30000};
};

// The scanner's shared client, built on first use and then kept; none when
// it cannot be built (nothing is kept then, and the next call tries again).
// Of two first calls at once, one build wins and both get it.
std::shared_ptr<const AmazonClient> amazon_client(Scanner& scanner);

// A marketplace request through `client`: the default headers in their
// order, each replaced in place by the request's own header of that name
// (letter case ignored), then the request's other headers in their order.
HttpRequest amazon_request(const AmazonClient& client, std::string method, std::string url,
                           const HttpHeaders& headers);

// How a fetched page's text is sorted, in this order of precedence.
enum class PageKind { challenge, empty, skeleton, good };

// Whether the page carries the markers its kind requires: a search page
// (kind "search", or an address containing "/s?") needs a search result
// marker, a product page (kind "product", or an address containing "/dp/")
// a product detail marker; any other page passes. Kinds compare exactly.
bool has_required_markers(const std::optional<std::string>& kind, std::string_view url,
                          std::string_view html);

// Sorts a page's text: a challenge phrase anywhere (any letter case) makes a
// challenge page; then text of only white space an empty page; then a page
// without its required markers a skeleton page.
PageKind classify_page(const ScannerJob& job, std::string_view text);

// Runs `job` to its end and posts its one result (see the top of this file).
// Never throws.
boost::asio::awaitable<void> execute_scanner_job(AppHandle app, Scanner& scanner,
                                                 ScannerJob job);

}  // namespace quorvex::desktop
