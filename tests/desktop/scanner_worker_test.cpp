#include "desktop/scanner_worker.h"

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "desktop/scanner_fetch.h"
#include "desktop/setup.h"
#include "desktop/windows.h"
#include "tests/desktop/support/fake_shell.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/stand_in.h"

namespace quorvex::desktop {
namespace {

using namespace std::chrono_literals;
// The marketplace storefront, as the test loop stands in for it.
using StorefrontReply = quorvex::testing::LoopbackReply;
using StorefrontRequest = quorvex::testing::LoopbackRequest;
using StorefrontStandIn = quorvex::testing::LoopbackHttpServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

const std::string kProductPage =
    "<html><body><span id=\"productTitle\">Vintage Tee</span></body></html>";
const std::string kSearchPage =
    "<html><body><div data-asin=\"B0ABCDEFGH\" class=\"s-result-item\"></div></body></html>";
const std::string kChallengePage =
    "<html><body><h4>type the characters you see in this image</h4>"
    "<span id=\"productTitle\"></span></body></html>";

// The storefront as the scanner meets it: the home page sets a session
// cookie, the delivery-location change sets the location cookie and is
// accepted, and every other path answers what the test scripted for it.
struct Storefront {
  std::mutex mutex;
  int change_status = 200;
  std::function<StorefrontReply(const StorefrontRequest&)> pages;

  StorefrontReply answer(const StorefrontRequest& request) {
    std::lock_guard lock(mutex);
    if (request.target == "/") {
      return {200, {{"Set-Cookie", "session-id=s1; Path=/; Secure"}}, "<html>home</html>", 0};
    }
    if (request.target == std::string(kDeliveryLocationPath)) {
      return {change_status, {{"Set-Cookie", "location=10001; Path=/"}}, "{}", 0};
    }
    return pages ? pages(request) : StorefrontReply{404, {}, "", 0};
  }
};

class ScannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    worker_port_ = quorvex::testing::free_port();
    worker_ = quorvex::testing::start_stand_in(worker_port_);
    ASSERT_TRUE(quorvex::testing::wait_for_port(worker_port_));
    store_.respond_with([this](const StorefrontRequest& request) { return shop_.answer(request); });
    runtime_ = start_runtime(2);
    fake_ = std::make_shared<testing::FakeShell>();
    fake_->windows.emplace(std::string(kScannerWindowLabel), WindowConfig{});
    Console console{
        .out = [this](std::string_view line) { add_line("out", line); },
        .err = [this](std::string_view line) { add_line("err", line); },
    };
    app_ = make_app(testing::fake_shell_functions(fake_), runtime_executor(*runtime_), console,
                    make_shared_state());
    ScannerSettings settings;
    settings.local_server = worker_url("");
    settings.storefront = store_.origin();
    settings.tick = 50ms;
    settings.job_request_timeout = 3s;
    settings.result_post_timeout = 3s;
    settings.page_timeout = 5s;
    settings.challenge_backoff = 600ms;
    scanner_ = std::make_shared<Scanner>(settings);
    manage(app_->managed, scanner_);
  }
  void TearDown() override {
    stop_runtime(*runtime_);
    app_.reset();
    scanner_.reset();
    kill_and_reap(worker_);
  }

  void add_line(const char* stream, std::string_view line) {
    std::lock_guard lock(lines_mutex_);
    lines_.push_back(std::string(stream) + " " + std::string(line));
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(lines_mutex_);
    return lines_;
  }

  std::string worker_url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(worker_port_) + path;
  }
  void queue_job(const nlohmann::json& job) {
    HttpRequest request;
    request.method = "POST";
    request.url = worker_url("/__stand-in/scanner/jobs");
    request.body = job.dump();
    ASSERT_TRUE(http_send(request).ok());
  }
  // Every result the worker received, with the headers it came with.
  nlohmann::json posted() {
    auto answer = http_get(worker_url("/__stand-in/scanner/results"), 5s);
    EXPECT_TRUE(answer.ok());
    return nlohmann::json::parse(answer->body);
  }
  int job_requests() {
    auto answer = http_get(worker_url("/__stand-in/requests"), 5s);
    int count = 0;
    for (const auto& seen : nlohmann::json::parse(answer->body)) {
      if (seen["target"] == "/api/platforms/desktop/scanner/jobs") ++count;
    }
    return count;
  }

  // Runs `task` on the app's runtime and waits for it.
  void run(asio::awaitable<void> task) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    asio::co_spawn(app_->runtime, std::move(task), [done](std::exception_ptr) { done->set_value(); });
    ASSERT_EQ(finished.wait_for(30s), std::future_status::ready);
  }
  void pump() { run(pump_scanner_queue(app_)); }

  // Queues one job, runs one pass and returns the result posted for it.
  nlohmann::json scan(const nlohmann::json& job) {
    const std::size_t before = posted().size();
    queue_job(job);
    pump();
    nlohmann::json results = posted();
    EXPECT_EQ(results.size(), before + 1) << job.dump();
    return results.size() > before ? results.back()["result"] : nlohmann::json();
  }

  std::uint16_t worker_port_ = 0;
  ChildProcess worker_;
  Storefront shop_;
  StorefrontStandIn store_;
  std::shared_ptr<Runtime> runtime_;
  std::shared_ptr<testing::FakeShell> fake_;
  AppHandle app_;
  ScannerHandle scanner_;
  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
};

TEST_F(ScannerTest, FirstJobOpensTheUsSessionAndTheStorefrontSeesABrowser) {
  std::string big_page = kProductPage;
  big_page.append(2 * 1024 * 1024, ' ');  // a body large enough for libcurl's Expect rule
  big_page += "</html>";
  shop_.pages = [&](const StorefrontRequest&) { return StorefrontReply::page(big_page); };

  const nlohmann::json job = {{"id", "j1"}, {"kind", "product"}, {"url", store_.url("/dp/B0ABCDEFGH")}};
  nlohmann::json result = scan(job);
  EXPECT_EQ(result, (nlohmann::json{{"html", big_page}, {"id", "j1"}, {"url", job["url"]}}));

  const auto seen = store_.requests();
  ASSERT_THAT(store_.request_lines(),
              ElementsAre("GET /", "POST /gp/delivery/ajax/address-change.html", "GET /dp/B0ABCDEFGH"));
  const StorefrontRequest& home = seen[0];
  const StorefrontRequest& change = seen[1];
  const StorefrontRequest& page = seen[2];

  // The browser's headers, in their order, with no compressed encodings.
  std::vector<std::string> names;
  for (const auto& name : page.header_names()) {
    if (name != "Host" && name != "User-Agent" && name != "Content-Length") names.push_back(name);
  }
  EXPECT_THAT(names, ElementsAre("accept", "accept-language", "sec-ch-ua", "sec-ch-ua-mobile",
                                 "sec-ch-ua-platform", "sec-fetch-dest", "sec-fetch-mode",
                                 "sec-fetch-site", "upgrade-insecure-requests", "cookie"));
  EXPECT_EQ(page.header("user-agent"), kScannerUserAgent);
  EXPECT_EQ(page.header("sec-ch-ua"),
            "\"Google Chrome\";v=\"131\", \"Chromium\";v=\"131\", \"Not_A Brand\";v=\"24\"");
  EXPECT_EQ(page.header("sec-ch-ua-platform"), "\"macOS\"");
  EXPECT_EQ(page.header("sec-fetch-site"), "same-origin");
  EXPECT_EQ(page.header("accept-encoding"), "");

  EXPECT_EQ(home.header("sec-fetch-site"), "none");
  EXPECT_THAT(quorvex::testing::split_cookie_header(home.header("cookie")),
              UnorderedElementsAre("sp-cdn=\"L5Z9:US\"", "lc-main=en_US", "i18n-prefs=USD"));

  EXPECT_EQ(change.body,
            "locationType=LOCATION_INPUT&zipCode=10001&storeContext=generic&deviceType=web&"
            "pageType=Gateway&actionSource=glow");
  EXPECT_EQ(change.header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(change.header("x-requested-with"), "XMLHttpRequest");
  EXPECT_EQ(change.header("sec-fetch-site"), "same-origin");
  EXPECT_THAT(quorvex::testing::split_cookie_header(change.header("cookie")),
              UnorderedElementsAre("sp-cdn=\"L5Z9:US\"", "lc-main=en_US", "i18n-prefs=USD",
                                   "session-id=s1"));
  EXPECT_THAT(quorvex::testing::split_cookie_header(page.header("cookie")),
              UnorderedElementsAre("sp-cdn=\"L5Z9:US\"", "lc-main=en_US", "i18n-prefs=USD",
                                   "session-id=s1", "location=10001"));
  EXPECT_NE(scanner_->us_session_at.load(), 0u);

  // The result went to the local server as JSON from the desktop, at once.
  const nlohmann::json post = posted().back();
  std::map<std::string, std::string> headers;
  for (const auto& pair : post["headers"]) headers[pair[0]] = pair[1];
  EXPECT_EQ(headers["Content-Type"], "application/json");
  EXPECT_EQ(headers["x-plenk-request"], "local-desktop");
  EXPECT_FALSE(headers.contains("Expect"));

  // Within the session's life the next job goes straight to its page.
  store_.forget_requests();
  shop_.pages = [](const StorefrontRequest&) { return StorefrontReply::page(kSearchPage); };
  result = scan({{"id", "j2"}, {"kind", nullptr}, {"url", store_.url("/s?k=cats")}});
  EXPECT_EQ(result["html"], kSearchPage);
  EXPECT_THAT(store_.request_lines(), ElementsAre("GET /s?k=cats"));

  EXPECT_THAT(lines(), ::testing::IsSupersetOf({
      "out [Quorvex Desktop Scanner] Picked up job j1 (product): " + store_.url("/dp/B0ABCDEFGH"),
      "out [Quorvex Desktop Scanner] Successfully captured " + std::to_string(big_page.size()) +
          " bytes for job j1",
      "out [Quorvex Desktop Scanner] Picked up job j2 (general): " + store_.url("/s?k=cats"),
  }));
}

TEST_F(ScannerTest, RefusedDeliveryChangeLeavesNoSessionSoTheNextJobTriesAgain) {
  shop_.change_status = 500;
  shop_.pages = [](const StorefrontRequest&) { return StorefrontReply::page(kProductPage); };
  EXPECT_EQ(scan({{"id", "a"}, {"url", store_.url("/dp/B1")}})["html"], kProductPage);
  EXPECT_EQ(scanner_->us_session_at.load(), 0u);
  EXPECT_EQ(scan({{"id", "b"}, {"url", store_.url("/dp/B2")}})["html"], kProductPage);
  EXPECT_THAT(store_.request_lines(),
              ElementsAre("GET /", "POST /gp/delivery/ajax/address-change.html", "GET /dp/B1",
                          "GET /", "POST /gp/delivery/ajax/address-change.html", "GET /dp/B2"));
}

TEST_F(ScannerTest, EachKindOfPageIsSortedAndAnsweredAsItsOwn) {
  struct Case {
    std::string name;
    nlohmann::json kind;
    std::string path;
    StorefrontReply reply;
    // The result's `error`, or empty when the page itself is posted.
    std::string error;
    bool drops_session;
  };
  const std::string long_tail(300, 'x');
  const std::vector<Case> cases = {
      {"product page", "product", "/dp/B1", StorefrontReply::page(kProductPage), "", false},
      {"product kind on a search address", "product", "/s?k=x", StorefrontReply::page(kProductPage),
       "SCANNER_SKELETON_PAGE", true},
      {"search kind", "search", "/anything", StorefrontReply::page(kSearchPage), "", false},
      {"no results is a search answer", nullptr, "/s?k=zz",
       StorefrontReply::page("<p>No results for zz.</p>"), "", false},
      {"skeleton product page", nullptr, "/dp/B2", StorefrontReply::page("<html>loading</html>"),
       "SCANNER_SKELETON_PAGE", true},
      {"unknown kind, plain address", "review", "/gp/other", StorefrontReply::page("<p>hi</p>"), "",
       false},
      {"white space only", "product", "/dp/B3", StorefrontReply::page(" \n\t\r\n \xC2\xA0"),
       "PAGE_EMPTY: Amazon page returned empty content.", false},
      {"403", "product", "/dp/B4", {403, {}, "denied", 0}, "Amazon HTTP 403", true},
      {"503", "product", "/dp/B5", {503, {}, "busy", 0}, "Amazon HTTP 503", true},
      {"404", "product", "/dp/B6", {404, {}, "missing", 0}, "Amazon HTTP 404", false},
      {"body cut short", "product", "/dp/B7", {200, {}, kProductPage, 5000},
       "Failed reading response text: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StorefrontReply reply = c.reply;
    shop_.pages = [reply](const StorefrontRequest&) { return reply; };
    scanner_->us_session_at = now_ms();
    const nlohmann::json job = {{"id", c.name}, {"kind", c.kind}, {"url", store_.url(c.path)}};
    const nlohmann::json result = scan(job);
    if (c.error.empty()) {
      EXPECT_EQ(result, (nlohmann::json{{"html", reply.body}, {"id", c.name}, {"url", job["url"]}}));
    } else {
      EXPECT_THAT(result.value("error", ""), ::testing::StartsWith(c.error));
      EXPECT_EQ(result.size(), 3u);
    }
    EXPECT_EQ(scanner_->us_session_at.load() == 0, c.drops_session);
  }
  // The answers' cookies were kept, also those of refusals.
  EXPECT_THAT(lines(), ::testing::Contains("out [Quorvex Desktop Scanner] Skeleton/interstitial page for job skeleton product page"));
  EXPECT_EQ(scanner_->scanner_backoff_until.load(), 0u);
}

TEST_F(ScannerTest, CookiesOfRefusalsAreKeptAndRedirectHopsAreNot) {
  scanner_->us_session_at = now_ms();
  shop_.pages = [this](const StorefrontRequest& request) -> StorefrontReply {
    if (request.target == "/dp/B1") return {403, {{"Set-Cookie", "refused=yes"}}, "", 0};
    if (request.target == "/hop") {
      return {302, {{"Location", store_.url("/dp/B2")}, {"Set-Cookie", "hop=1"}}, "", 0};
    }
    return {200, {{"Set-Cookie", "final=1"}}, kProductPage, 0};
  };
  scan({{"id", "a"}, {"url", store_.url("/dp/B1")}});
  scan({{"id", "b"}, {"url", store_.url("/hop")}});
  const auto table = cookie_table(scanner_->amazon_cookies);
  EXPECT_EQ(table.count("refused"), 1u);
  EXPECT_EQ(table.count("final"), 1u);
  EXPECT_EQ(table.count("hop"), 0u);
}

TEST_F(ScannerTest, FollowsTenRedirectsAndRefusesTheEleventhAndOtherSchemes) {
  scanner_->us_session_at = now_ms();
  shop_.pages = [this](const StorefrontRequest& request) -> StorefrontReply {
    // /chain/N redirects N times before the page.
    if (request.target.starts_with("/chain/")) {
      const int left = std::stoi(request.target.substr(7));
      if (left == 0) return StorefrontReply::page(kProductPage);
      return StorefrontReply::redirect(store_.url("/chain/" + std::to_string(left - 1)), 301);
    }
    if (request.target == "/to-file") return StorefrontReply::redirect("file:///etc/hostname");
    return {404, {}, "", 0};
  };
  EXPECT_EQ(scan({{"id", "ten"}, {"url", store_.url("/chain/10")}})["html"], kProductPage);
  EXPECT_THAT(scan({{"id", "eleven"}, {"url", store_.url("/chain/11")}})["error"].get<std::string>(),
              ::testing::StartsWith("Fetch error: "));
  EXPECT_THAT(scan({{"id", "file"}, {"url", store_.url("/to-file")}})["error"].get<std::string>(),
              ::testing::StartsWith("Fetch error: "));

  store_.forget_requests();
  const nlohmann::json result = scan({{"id", "local"}, {"kind", "product"}, {"url", "file:///etc/hostname"}});
  EXPECT_EQ(result, (nlohmann::json{{"error", "Fetch error: only http and https addresses are fetched"},
                                    {"id", "local"},
                                    {"url", "file:///etc/hostname"}}));
  EXPECT_THAT(store_.requests(), IsEmpty());
}

TEST_F(ScannerTest, AChallengeShowsTheWindowAndPausesThePumpUntilTheBackOffEnds) {
  scanner_->us_session_at = now_ms();
  shop_.pages = [](const StorefrontRequest&) { return StorefrontReply::page(kChallengePage); };
  const std::string challenged = store_.url("/dp/B1");
  nlohmann::json result = scan({{"id", "c1"}, {"kind", "product"}, {"url", challenged}});
  EXPECT_EQ(result["error"],
            "CAPTCHA_BLOCKED: Solve the Amazon challenge in the popup window, then click Resume.");
  EXPECT_THAT(fake_->recorder->snapshot(),
              ElementsAre("load scanner-worker " + challenged, "show scanner-worker", "focus scanner-worker"));
  EXPECT_THAT(lines(), ::testing::Contains("out [Quorvex Desktop] Amazon CAPTCHA challenge detected for job c1"));
  EXPECT_NE(scanner_->us_session_at.load(), 0u);  // a challenge keeps the session

  // During the back-off neither the task's pass nor a wake asks for a job.
  shop_.pages = [](const StorefrontRequest&) { return StorefrontReply::page(kProductPage); };
  queue_job({{"id", "c2"}, {"kind", "product"}, {"url", store_.url("/dp/B2")}});
  const int asked = job_requests();
  pump();
  pump();
  EXPECT_EQ(job_requests(), asked);
  EXPECT_EQ(posted().size(), 1u);

  // Once it has run out, the next pass takes the job, and a page that is no
  // challenge hides the window again.
  std::this_thread::sleep_until(std::chrono::system_clock::time_point(
      std::chrono::milliseconds(scanner_->scanner_backoff_until.load())));
  pump();
  ASSERT_EQ(posted().size(), 2u);
  EXPECT_EQ(posted().back()["result"]["html"], kProductPage);
  EXPECT_EQ(fake_->recorder->snapshot().back(), "hide scanner-worker");
}

TEST_F(ScannerTest, OnlyOneJobRequestIsInFlightAtATime) {
  queue_job({{"id", "j"}, {"url", store_.url("/x")}});
  scanner_->is_fetching_job = true;
  const int asked = job_requests();
  pump();
  EXPECT_EQ(job_requests(), asked);
  scanner_->is_fetching_job = false;
  pump();
  EXPECT_EQ(job_requests(), asked + 1);
  EXPECT_FALSE(scanner_->is_fetching_job.load());
}

TEST_F(ScannerTest, TheTaskPumpsEveryTickUntilTheQueueIsEmpty) {
  shop_.pages = [](const StorefrontRequest&) { return StorefrontReply::page(kProductPage); };
  for (const char* id : {"t1", "t2", "t3"}) queue_job({{"id", id}, {"url", store_.url("/dp/B1")}});
  spawn_task(app_, start_scanner_worker(app_));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (posted().size() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  nlohmann::json results = posted();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0]["result"]["id"], "t1");
  EXPECT_EQ(results[2]["result"]["id"], "t3");
  // Nothing is printed for the empty queue it keeps asking.
  const int before = job_requests();
  std::this_thread::sleep_for(300ms);
  EXPECT_GT(job_requests(), before);
  const std::vector<std::string> printed = lines();
  EXPECT_EQ(std::count_if(printed.begin(), printed.end(),
                          [](const std::string& line) { return line.find("Picked up") != std::string::npos; }),
            3);
}

TEST(ScannerJobAnswer, ReadsTheJobOrNone) {
  struct Case {
    std::string body;
    std::optional<ScannerJob> job;
  };
  const std::vector<Case> cases = {
      {R"({"job":{"id":"1","kind":"search","url":"https://a/s?k=x","extra":[1]}})",
       ScannerJob{"1", "search", "https://a/s?k=x"}},
      {R"({"job":{"id":"2","url":"https://a/dp/B"}})", ScannerJob{"2", std::nullopt, "https://a/dp/B"}},
      {R"({"job":{"id":"3","kind":null,"url":"u"}})", ScannerJob{"3", std::nullopt, "u"}},
      {R"({"job":["4",null,"u"]})", ScannerJob{"4", std::nullopt, "u"}},
      {R"({"job":["5","product","u"]})", ScannerJob{"5", "product", "u"}},
      {R"({"job":["6","u"]})", std::nullopt},
      {R"({"job":["7",null,"u","x"]})", std::nullopt},
      {R"({"job":{"id":8,"url":"u"}})", std::nullopt},
      {R"({"job":{"id":"9"}})", std::nullopt},
      {R"({"job":{"id":"10","kind":3,"url":"u"}})", std::nullopt},
      {R"({"job":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([{"job":{"id":"1","url":"u"}}])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<ScannerJob> job = read_job_answer(c.body);
    ASSERT_EQ(job.has_value(), c.job.has_value()) << c.body;
    if (!job) continue;
    EXPECT_EQ(job->id, c.job->id);
    EXPECT_EQ(job->kind, c.job->kind);
    EXPECT_EQ(job->url, c.job->url);
  }
}

TEST(ScannerMarkers, KindAndAddressChooseTheTest) {
  struct Case {
    std::optional<std::string> kind;
    std::string url;
    std::string html;
    bool passes;
  };
  const std::string product = "<h1 ID='productTitle'>x</h1>";
  const std::string search = "<div class=\"s-search-result\"></div>";
  const std::vector<Case> cases = {
      {"search", "https://a/dp/B1", search, true},
      {"search", "https://a/dp/B1", product, false},
      {"product", "https://a/s?k=x", search, true},
      {"product", "https://a/s?k=x", product, false},
      {"product", "https://a/gp/x", product, true},
      {"product", "https://a/gp/x", "<p>plain</p>", false},
      {"Product", "https://a/gp/x", "<p>plain</p>", true},
      {std::nullopt, "https://a/s?k=x", "did not match any products", true},
      {std::nullopt, "https://a/dp/B1", "<div id=\"feature-bullets\">", true},
      {std::nullopt, "https://a/dp/B1", search, false},
      {std::nullopt, "https://a/gp/x", "<p>plain</p>", true},
      {std::nullopt, "https://a/s?k=x", "<div data-asin=\"B0ABCDEFGH\">", true},
      {std::nullopt, "https://a/s?k=x", "<div data-asin=\"\">", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_required_markers(c.kind, c.url, c.html), c.passes)
        << c.kind.value_or("(none)") << " " << c.url << " " << c.html;
  }
}

TEST(ScannerResults, BodiesHoldTheirThreeKeysInOrder) {
  const ScannerJob job{"j\"1", std::nullopt, "https://a/dp/B?x=1&y=\xC3\xA9"};
  EXPECT_EQ(scanner_success_result(job, "<p>\n</p>"),
            R"({"html":"<p>\n</p>","id":"j\"1","url":"https://a/dp/B?x=1&y=é"})");
  EXPECT_EQ(scanner_failure_result(job, "Amazon HTTP 404"),
            R"({"error":"Amazon HTTP 404","id":"j\"1","url":"https://a/dp/B?x=1&y=é"})");
}

TEST(ScannerResults, ARefusedPostIsLoggedOnceWithTheStartOfTheAnswer) {
  StorefrontStandIn server([](const StorefrontRequest&) {
    return StorefrontReply{500, {}, std::string(199, 'a') + "\xC3\xA9" + std::string(800, 'b'), 0};
  });
  ScannerSettings settings;
  settings.local_server = server.origin();
  // Declared before the scanner so that it is destroyed after it: the
  // scanner's threads may still hold the runtime's executor for a moment
  // after handing their result back.
  auto runtime = start_runtime(1);
  Scanner scanner(settings);
  std::vector<std::string> errors;
  Console console{.out = {}, .err = [&](std::string_view line) { errors.emplace_back(line); }};
  std::promise<void> done;
  asio::co_spawn(runtime_executor(*runtime),
                 post_scanner_result(scanner, console, R"({"error":"x","id":"1","url":"u"})"),
                 [&](std::exception_ptr) { done.set_value(); });
  done.get_future().wait();
  stop_runtime(*runtime);
  // 199 bytes fit before the two-byte character that the 200th byte falls in.
  EXPECT_THAT(errors, ElementsAre("[Quorvex Desktop] post_scanner_result returned status 500 "
                                  "Internal Server Error: " + std::string(199, 'a')));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("x-plenk-request"), "local-desktop");
}

}  // namespace
}  // namespace quorvex::desktop
