/*
 * Runs the scanner's side of the local job queue: a timer loop calls the pump each tick, and the
 * pump asks the local server for one job, runs it, and lets the result be posted back. Every HTTP
 * exchange runs on the scanner's own blocking pool and resumes on the caller's executor, carrying
 * a pointer to the scanner's stop flag. One atomic gate lets only one job request be in flight at
 * a time, and a back-off time skips whole passes. The gate is released as soon as the job request
 * ends, before the job itself runs.
 */
#include "desktop/scanner_worker.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <nlohmann/json.hpp>

#include "common/json_writer.h"
#include "common/unicode.h"
#include "desktop/scanner_fetch.h"

namespace quorvex::desktop {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kJobsPath = "/api/platforms/desktop/scanner/jobs";
constexpr std::string_view kResultsPath = "/api/platforms/desktop/scanner/results";
// Both queue requests say that they come from the desktop itself.
const std::pair<std::string, std::string> kLocalDesktopHeader{"x-plenk-request", "local-desktop"};
// How much of a refused result post's answer is written to the log.
constexpr std::size_t kLoggedAnswerBytes = 200;
// Enough for the scanner task's pass and a few woken passes at once.
constexpr std::size_t kBlockingThreads = 4;

// Writes the outcome key first, then id and url. This keeps the keys in byte order, since both
// "error" and "html" sort before "id".
std::string result_body(const ScannerJob& job, std::string_view outcome_key,
                        std::string_view outcome) {
  JsonWriter writer;
  writer.begin_object();
  writer.key(outcome_key);
  writer.string(outcome);
  writer.key("id");
  writer.string(job.id);
  writer.key("url");
  writer.string(job.url);
  writer.end_object();
  return writer.take();
}

// "500 Internal Server Error"; a code without a standard phrase keeps the
// code alone.
std::string status_with_reason(long status) {
  // Beast marks a code it has no phrase for with "<unknown-status>", which is filtered out below.
  const auto reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  std::string text = std::to_string(status);
  if (!reason.empty() && reason != "<unknown-status>") {
    text += ' ';
    text.append(reason.data(), reason.size());
  }
  return text;
}

// Releases the one-request gate however the job request ends.
struct GateRelease {
  std::atomic<bool>& gate;
  // The release store pairs with the acquire side of the claim in pump_scanner_queue, so the next
  // pass that claims the gate sees this pass's writes.
  ~GateRelease() { gate.store(false, std::memory_order_release); }
};

}  // namespace

std::optional<ScannerJob> read_job_answer(std::string_view body) {
  auto answer = read_json_value(body);
  if (!answer.ok()) return std::nullopt;
  const nlohmann::json* job = find_json_member(answer.value(), "job");
  if (job == nullptr || job->is_null()) return std::nullopt;
  // The job is read through ScannerJob's describe_json record, in object or array form.
  auto read = read_json_from_value<ScannerJob>(*job);
  if (!read.ok()) return std::nullopt;
  return std::move(read).value();
}

std::string scanner_success_result(const ScannerJob& job, std::string_view html) {
  return result_body(job, "html", html);
}

std::string scanner_failure_result(const ScannerJob& job, std::string_view error) {
  return result_body(job, "error", error);
}

Scanner::Scanner(ScannerSettings settings)
    : settings(std::move(settings)), blocking(kBlockingThreads) {}

// Only raises the stop flag; each request sent through scanner_http_send holds a pointer to it.
Scanner::~Scanner() { stopping.store(true); }

std::uint64_t now_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock set before the epoch gives a negative count, which is clamped to 0 so the unsigned
  // result never wraps.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

asio::awaitable<Result<HttpResponse>> scanner_http_send(Scanner& scanner, HttpRequest request) {
  // The exchange is handed the scanner's stop flag, so a request in flight can see when the
  // scanner ends.
  request.abandon = &scanner.stopping;
  // The lambda owns the request by move, so the request stays alive while a pool thread runs it
  // after this coroutine suspends.
  auto exchange = [request = std::move(request)] { return http_send(request); };
  co_return co_await run_blocking(scanner.blocking, std::move(exchange));
}

asio::awaitable<std::optional<ScannerJob>> fetch_scanner_job(Scanner& scanner) {
  HttpRequest request;
  request.url = scanner.settings.local_server + std::string(kJobsPath);
  request.headers = {kLocalDesktopHeader};
  request.timeout = scanner.settings.job_request_timeout;
  Result<HttpResponse> answer = co_await scanner_http_send(scanner, std::move(request));
  // A transport failure and any status outside 200–299 both give none, with nothing logged.
  if (!answer.ok() || answer->status < 200 || answer->status > 299) co_return std::nullopt;
  co_return read_job_answer(answer->body);
}

asio::awaitable<void> post_scanner_result(Scanner& scanner, const Console& console,
                                          std::string result) {
  HttpRequest request;
  request.method = "POST";
  request.url = scanner.settings.local_server + std::string(kResultsPath);
  request.headers = {{"Content-Type", "application/json"}, kLocalDesktopHeader};
  request.body = std::move(result);
  request.timeout = scanner.settings.result_post_timeout;
  Result<HttpResponse> answer = co_await scanner_http_send(scanner, std::move(request));
  // A success and a transport failure both end here without a line; only an answered post with a
  // non-2xx status is logged.
  if (!answer.ok() || (answer->status >= 200 && answer->status <= 299)) co_return;
  // The answer is made valid UTF-8 before the logged prefix is cut, e.g. a 1000-byte error page
  // logs only its first kLoggedAnswerBytes.
  const std::string text = to_valid_utf8(answer->body);
  if (console.err) {
    console.err(std::string(kLinePrefix) + "post_scanner_result returned status " +
                status_with_reason(answer->status) + ": " +
                std::string(utf8_prefix(text, kLoggedAnswerBytes)));
  }
}

asio::awaitable<void> pump_scanner_queue(AppHandle app) {
  const ScannerHandle scanner = managed<Scanner>(app->managed);
  if (!scanner) co_return;
  // During a back-off the gate is not touched and no request is made. A relaxed load is enough
  // because only atomicity is needed.
  if (now_ms() < scanner->scanner_backoff_until.load(std::memory_order_relaxed)) co_return;
  bool idle = false;
  // The expected value is false (idle). If another pass already holds the gate, the exchange fails
  // and this pass returns at once instead of waiting.
  if (!scanner->is_fetching_job.compare_exchange_strong(idle, true, std::memory_order_acq_rel,
                                                        std::memory_order_acquire)) {
    co_return;
  }
  std::optional<ScannerJob> job;
  {
    GateRelease release{scanner->is_fetching_job};
    job = co_await fetch_scanner_job(*scanner);
  }
  if (!job) co_return;
  if (app->console.out) {
    app->console.out(kScannerLinePrefix + "Picked up job " + job->id + " (" +
                     job->kind.value_or("general") + "): " + job->url);
  }
  co_await execute_scanner_job(app, *scanner, *job);
}

asio::awaitable<void> start_scanner_worker(AppHandle app) {
  const ScannerHandle scanner = managed<Scanner>(app->managed);
  if (!scanner) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The first deadline is now, so the first pass runs immediately.
  auto deadline = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(deadline);
    co_await timer.async_wait(asio::use_awaitable);
    co_await pump_scanner_queue(app);
    // The deadline advances from the previous deadline, not from the current time. With a 1000 ms
    // tick and a 2500 ms pass started at 0, the deadlines 1000 and 2000 are already past, so those
    // passes run back to back and the next one waits for 3000.
    deadline += scanner->settings.tick;
  }
}

}  // namespace quorvex::desktop
