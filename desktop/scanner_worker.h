#pragma once
// The queue side of the page scanner. The script worker, behind the local
// server's proxy, keeps a queue of page-scan jobs; the scanner task asks it
// for one job every second, hands the job to the page fetcher
// (desktop/scanner_fetch.h) and posts back the page's HTML or an error text.
//
// The scanner's state lives in one Scanner record for the whole run. The
// program registers it as managed state, so the scanner task and the native
// command that wakes the scanner both find it through the app handle.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/json_reader.h"
#include "common/result.h"
#include "desktop/app.h"
#include "desktop/bundle.h"
#include "desktop/http_client.h"
#include "desktop/scanner_cookies.h"
#include "common/blocking.h"

namespace quorvex::desktop {

// Start of the scanner's own lines: "[Quorvex Desktop Scanner] ".
inline const std::string kScannerLinePrefix =
    "[" + std::string(kProgramFullName) + " Scanner] ";

// One page-scan job as the job answer carries it. Read from an object by its
// keys (others ignored) or from an array [id, kind, url]; `id` and `url` must
// be strings, `kind` a string or null (null and a missing key: none).
struct ScannerJob {
  std::string id;
  // What page the job expects; the page checks know "search" and "product".
  std::optional<std::string> kind;
  // The absolute address of the page to fetch.
  std::string url;
};

constexpr auto describe_json(JsonTag<ScannerJob>) {
  return json_record("ScannerJob", json_field("id", &ScannerJob::id),
                     json_field("kind", &ScannerJob::kind), json_field("url", &ScannerJob::url));
}

// Reads a job answer's body: the member `job` of the object it holds. None
// when the body is not JSON, is not an object, has no `job` or a null one,
// or holds a job that cannot be read.
std::optional<ScannerJob> read_job_answer(std::string_view body);

// The result body of a job: a compact JSON object with `html` or `error`,
// then `id` and `url` (the job's own values), keys in byte-wise order.
std::string scanner_success_result(const ScannerJob& job, std::string_view html);
std::string scanner_failure_result(const ScannerJob& job, std::string_view error);

// Where the scanner talks to and how long it waits. The program uses the
// defaults; tests point the addresses at loopback stand-ins and shorten the
// waits.
struct ScannerSettings {
  // The local server; the queue paths are appended.
  std::string local_server = "http://127.0.0.1:4310";
  // The marketplace's US storefront (scheme and host, no path), for the
  // delivery-location session.
  std::string storefront = "https://www.amazon.com";
  std::chrono::milliseconds tick{1000};
  std::chrono::milliseconds job_request_timeout{8000};
  std::chrono::milliseconds result_post_timeout{30000};
  // For each marketplace request, its body included.
  std::chrono::milliseconds page_timeout{30000};
  // How long a challenge page keeps the pump from asking for jobs.
  std::chrono::milliseconds challenge_backoff{15000};
  // How long an accepted delivery-location change lasts.
  std::chrono::milliseconds session_lifetime{1800000};
};

struct AmazonClient;

// The scanner's state for the whole run. Every member may be used from any
// thread; the atomics need atomicity only unless said otherwise.
struct Scanner {
  explicit Scanner(ScannerSettings settings);
  // Ends the requests in flight (within about a second) and waits for them.
  // Never destroy it on one of its own threads.
  ~Scanner();
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  const ScannerSettings settings;
  // Milliseconds since the Unix epoch before which no job is requested; 0
  // at start. Only a challenge page pushes it forward.
  std::atomic<std::uint64_t> scanner_backoff_until{0};
  // True exactly while one job request is in flight (claimed with
  // acquire-release, released with release).
  std::atomic<bool> is_fetching_job{false};
  // When the storefront last accepted the US delivery location (ms since
  // the epoch); 0: no session.
  std::atomic<std::uint64_t> us_session_at{0};
  CookieStore amazon_cookies;

  // The shared marketplace client, published once (see amazon_client in
  // desktop/scanner_fetch.h).
  std::mutex amazon_client_mutex;
  std::shared_ptr<const AmazonClient> amazon_client;  // guarded by the mutex

  // Set when the scanner ends: requests in flight stop soon after.
  std::atomic<bool> stopping{false};
  // The blocking HTTP exchanges run here, never on the app's runtime.
  BlockingPool blocking;
};
using ScannerHandle = std::shared_ptr<Scanner>;

// The wall clock in whole milliseconds since the Unix epoch; 0 before it.
std::uint64_t now_ms();

// Runs `request` on the scanner's own threads and resumes on the caller's
// executor with the answer.
boost::asio::awaitable<Result<HttpResponse>> scanner_http_send(Scanner& scanner,
                                                                HttpRequest request);

// The job request: GET {local_server}/api/platforms/desktop/scanner/jobs with
// x-plenk-request: local-desktop, within the job-request time-out. Any
// failure (transport, time-out, a status outside 2xx, an answer without a
// readable job) gives none, silently.
boost::asio::awaitable<std::optional<ScannerJob>> fetch_scanner_job(Scanner& scanner);

// The result post: POST {local_server}/api/platforms/desktop/scanner/results
// with Content-Type application/json, x-plenk-request: local-desktop and the
// result body, within the result time-out, never with Expect: 100-continue.
// A transport failure drops the result silently; a status outside 2xx writes
// "[Quorvex Desktop] post_scanner_result returned status {code reason}:
// {first 200 bytes of the answer}" to `console.err`. Never retried.
boost::asio::awaitable<void> post_scanner_result(Scanner& scanner, const Console& console,
                                                 std::string result);

// One pass of the pump, awaitable from any task on the app's runtime (the
// scanner task, or the command that wakes the scanner): with the Scanner
// registered as managed state of `app`, and outside a challenge back-off, it
// claims the one-request gate, asks for a job, releases the gate and, when a
// job came, writes "[Quorvex Desktop Scanner] Picked up job {id} ({kind}):
// {url}" and runs the job to its end (its result posted). Returns once all
// that is over; returns at once during a back-off, while another pass's job
// request is in flight, or when no Scanner is registered. Never throws.
boost::asio::awaitable<void> pump_scanner_queue(AppHandle app);

// The scanner task: a pass at once, then one every tick on a fixed schedule
// (ticks that fell due during a long pass run back to back). Passes of this
// task never overlap. Never returns.
boost::asio::awaitable<void> start_scanner_worker(AppHandle app);

}  // namespace quorvex::desktop
