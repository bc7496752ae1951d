#include "desktop/scanner_fetch.h"

#include <re2/re2.h>

#include <algorithm>

#include "common/ascii.h"
#include "common/unicode.h"
#include "desktop/windows.h"

namespace quorvex::desktop {
namespace {

namespace asio = boost::asio;

constexpr int kMaxRedirects = 10;

const RE2& challenge_pattern() {
  static const RE2 pattern("(?i)(Robot Check|Type the characters you see|validateCaptcha)");
  return pattern;
}

const RE2& product_markers() {
  static const RE2 pattern(
      R"re((?i)id=["'](?:productTitle|feature-bullets|detailBullets_feature_div|detailBullets|productDetails))re");
  return pattern;
}

const RE2& search_markers() {
  static const RE2 pattern(
      R"re((?i)data-asin=["']B[A-Z0-9]{9}["']|data-csa-c-item-id=["']amzn1\.asin|s-search-result|No results for|did not match any products)re");
  return pattern;
}

bool matches(const RE2& pattern, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), pattern);
}

bool is_success(long status) { return status >= 200 && status <= 299; }

void print(const AppHandle& app, const std::string& line) {
  if (app->console.out) app->console.out(line);
}

// Sets the storefront's delivery location to a US postal code. The home
// page comes first so that the change carries the cookies it sets. Nothing
// here fails the job: without an accepted change the next job tries again.
asio::awaitable<void> set_up_us_session(Scanner& scanner, const AmazonClient& client) {
  const std::string& storefront = scanner.settings.storefront;
  HttpRequest home = amazon_request(client, "GET", storefront + "/",
                                    {{"cookie", cookie_header(scanner.amazon_cookies)},
                                     {"sec-fetch-site", "none"}});
  Result<HttpResponse> home_answer = co_await scanner_http_send(scanner, std::move(home));
  if (home_answer.ok()) store_cookies(scanner.amazon_cookies, home_answer->headers);

  HttpRequest change =
      amazon_request(client, "POST", storefront + std::string(kDeliveryLocationPath),
                     {{"cookie", cookie_header(scanner.amazon_cookies)},
                      {"content-type", "application/x-www-form-urlencoded"},
                      {"x-requested-with", "XMLHttpRequest"}});
  change.body = kDeliveryLocationForm;
  Result<HttpResponse> change_answer = co_await scanner_http_send(scanner, std::move(change));
  if (!change_answer.ok()) co_return;
  store_cookies(scanner.amazon_cookies, change_answer->headers);
  if (is_success(change_answer->status)) {
    scanner.us_session_at.store(now_ms(), std::memory_order_relaxed);
  }
}

bool session_is_stale(const Scanner& scanner) {
  const std::uint64_t at = scanner.us_session_at.load(std::memory_order_relaxed);
  if (at == 0) return true;
  const std::uint64_t now = now_ms();
  const std::uint64_t age = now > at ? now - at : 0;
  return age >= static_cast<std::uint64_t>(scanner.settings.session_lifetime.count());
}

// Shows the challenge page to the user in the scanner window. Each step is
// tried even when an earlier one failed.
void show_challenge(const AppHandle& app, const std::string& url) {
  const Shell& shell = app->shell;
  const std::string label(kScannerWindowLabel);
  if (!shell.has_window || !shell.has_window(label)) return;
  // A fresh page: the window's earlier troubles with its process are past.
  start_scanner_page_recovery_anew(app);
  if (shell.load_url) (void)shell.load_url(label, url);
  if (shell.show_window) (void)shell.show_window(label);
  if (shell.focus_window) (void)shell.focus_window(label);
}

void hide_scanner_window(const Shell& shell) {
  const std::string label(kScannerWindowLabel);
  if (!shell.has_window || !shell.is_window_visible || !shell.has_window(label)) return;
  Result<bool> visible = shell.is_window_visible(label);
  if (visible.ok() && visible.value() && shell.hide_window) (void)shell.hide_window(label);
}

}  // namespace

std::shared_ptr<const AmazonClient> amazon_client(Scanner& scanner) {
  {
    std::lock_guard lock(scanner.amazon_client_mutex);
    if (scanner.amazon_client) return scanner.amazon_client;
  }
  std::shared_ptr<HttpConnectionShare> connections = make_http_connection_share();
  if (!connections) return nullptr;
  auto built = std::make_shared<const AmazonClient>(AmazonClient{
      .connections = std::move(connections),
      .default_headers = kScannerDefaultHeaders,
      .user_agent = std::string(kScannerUserAgent),
      .timeout = scanner.settings.page_timeout,
  });
  std::lock_guard lock(scanner.amazon_client_mutex);
  if (!scanner.amazon_client) scanner.amazon_client = std::move(built);
  return scanner.amazon_client;
}

HttpRequest amazon_request(const AmazonClient& client, std::string method, std::string url,
                           const HttpHeaders& headers) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.timeout = client.timeout;
  request.max_redirects = kMaxRedirects;
  request.user_agent = client.user_agent;
  request.connections = client.connections;
  request.keep_partial_answer = true;
  std::vector<bool> placed(headers.size(), false);
  for (const auto& [name, value] : client.default_headers) {
    const auto own = std::find_if(headers.begin(), headers.end(), [&name](const auto& header) {
      return equals_ignoring_ascii_case(header.first, name);
    });
    if (own == headers.end()) {
      request.headers.emplace_back(name, value);
    } else {
      request.headers.push_back(*own);
      placed[static_cast<std::size_t>(own - headers.begin())] = true;
    }
  }
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (!placed[i]) request.headers.push_back(headers[i]);
  }
  return request;
}

bool has_required_markers(const std::optional<std::string>& kind, std::string_view url,
                          std::string_view html) {
  if (kind == "search" || url.find("/s?") != std::string_view::npos) {
    return matches(search_markers(), html);
  }
  if (kind == "product" || url.find("/dp/") != std::string_view::npos) {
    return matches(product_markers(), html);
  }
  return true;
}

PageKind classify_page(const ScannerJob& job, std::string_view text) {
  if (matches(challenge_pattern(), text)) return PageKind::challenge;
  if (trim_white_space(text).empty()) return PageKind::empty;
  if (!has_required_markers(job.kind, job.url, text)) return PageKind::skeleton;
  return PageKind::good;
}

namespace {

// Runs the job and gives its result body.
asio::awaitable<std::string> run_scanner_job(const AppHandle& app, Scanner& scanner,
                                             const ScannerJob& job) {
  const std::shared_ptr<const AmazonClient> client = amazon_client(scanner);
  if (!client) co_return scanner_failure_result(job, kClientBuildError);
  // Only web pages are fetched: a job naming a file or another scheme must
  // not make the desktop read it. The client holds redirects to the same two
  // schemes.
  if (!is_web_address(job.url)) {
    co_return scanner_failure_result(job, "Fetch error: only http and https addresses are fetched");
  }

  if (session_is_stale(scanner)) co_await set_up_us_session(scanner, *client);

  HttpRequest request = amazon_request(*client, "GET", job.url,
                                       {{"cookie", cookie_header(scanner.amazon_cookies)}});
  Result<HttpResponse> page = co_await scanner_http_send(scanner, std::move(request));
  if (!page.ok()) co_return scanner_failure_result(job, "Fetch error: " + page.error().message);
  store_cookies(scanner.amazon_cookies, page->headers);
  if (!is_success(page->status)) {
    // The storefront refuses the session it gave: the next job starts anew.
    if (page->status == 403 || page->status == 503) {
      scanner.us_session_at.store(0, std::memory_order_relaxed);
    }
    co_return scanner_failure_result(job, "Amazon HTTP " + std::to_string(page->status));
  }
  if (page->body_error) {
    co_return scanner_failure_result(job, "Failed reading response text: " + *page->body_error);
  }

  const std::string text = to_valid_utf8(page->body);
  const PageKind kind = classify_page(job, text);
  if (kind == PageKind::challenge) {
    print(app, std::string(kLinePrefix) + "Amazon CAPTCHA challenge detected for job " + job.id);
    const auto backoff = static_cast<std::uint64_t>(scanner.settings.challenge_backoff.count());
    scanner.scanner_backoff_until.store(now_ms() + backoff, std::memory_order_relaxed);
    show_challenge(app, job.url);
    co_return scanner_failure_result(job, kChallengeError);
  }
  hide_scanner_window(app->shell);
  if (kind == PageKind::empty) co_return scanner_failure_result(job, kEmptyPageError);
  if (kind == PageKind::skeleton) {
    scanner.us_session_at.store(0, std::memory_order_relaxed);
    print(app, kScannerLinePrefix + "Skeleton/interstitial page for job " + job.id);
    co_return scanner_failure_result(job, kSkeletonPageError);
  }
  print(app, kScannerLinePrefix + "Successfully captured " + std::to_string(text.size()) +
                 " bytes for job " + job.id);
  co_return scanner_success_result(job, text);
}

}  // namespace

asio::awaitable<void> execute_scanner_job(AppHandle app, Scanner& scanner, ScannerJob job) {
  std::string result = co_await run_scanner_job(app, scanner, job);
  co_await post_scanner_result(scanner, app->console, std::move(result));
}

}  // namespace quorvex::desktop
