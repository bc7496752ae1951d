/*
 * Tests admission and security headers in two ways: table-driven calls to the pure decision and
 * response helpers, and real requests to a running server process, checking what reaches the wire.
 * decide_admission reads the method, path, Host, Origin and Sec-Fetch-Site and returns a kind plus
 * an optional origin to echo. admission_response turns refusals and preflights into fixed answers,
 * and add_security_headers stamps answers that passed. Each server test gets its own process, so a
 * write that passes earlier in a test, such as completing setup, is visible to later calls in the
 * same test.
 */
#include "server/http/middleware.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "tests/server/support/http_client.h"
#include "tests/server/support/raw_connection.h"
#include "tests/server/support/server_process.h"

namespace quorvex::server {
namespace {

using Kind = AdmissionDecision::Kind;
// Stands for an absent Host or Origin header, as distinct from "", which is present but empty and
// appears as its own case.
constexpr std::optional<std::string_view> kNone = std::nullopt;

TEST(AdmissionTest, HostAndOriginDecisions) {
  // The scheme prefix takes 19 characters, so these origins are 51, 50 and 52 characters long;
  // only the 51-character one is echoed, and the other two still pass but without CORS.
  const std::string ext51 = "chrome-extension://" + std::string(32, 'a');
  const std::string ext50 = "chrome-extension://" + std::string(31, 'a');
  const std::string ext52 = "chrome-extension://" + std::string(33, 'a');
  struct Case {
    const char* what;
    std::string method;
    std::string path;
    std::optional<std::string_view> host;
    std::optional<std::string_view> origin;
    Kind kind;
    std::optional<std::string> allow_origin;
    // Defaults to absent, so only the cases that name it send Sec-Fetch-Site.
    std::optional<std::string_view> fetch_site = std::nullopt;  // Sec-Fetch-Site
  };
  // A pass with no allow_origin means the request is served but no origin is echoed; in these
  // cases an origin is echoed only on an exact match, so a trailing slash, a bad or too-large
  // port, userinfo, escapes, a blank, an IPv6 host or a missing scheme drop the echo, while an
  // empty port keeps it.
  const Case cases[] = {
      {"exempt path, foreign host", "GET", "/api/health", "evil.example", kNone, Kind::pass, {}},
      {"exempt path, no host", "GET", "/ping", kNone, kNone, Kind::pass, {}},
      {"exemption is exact", "GET", "/api/health/", "evil.example", kNone, Kind::refuse_host, {}},
      {"loopback name with port", "GET", "/x", "localhost:4310", kNone, Kind::pass, {}},
      {"upper case", "GET", "/x", "LOCALHOST:4310", kNone, Kind::pass, {}},
      {"port junk is cut", "GET", "/x", "localhost:junk", kNone, Kind::pass, {}},
      {"loopback address", "GET", "/x", "127.0.0.1", kNone, Kind::pass, {}},
      {"missing host", "GET", "/x", kNone, kNone, Kind::refuse_host, {}},
      {"empty host", "GET", "/x", "", kNone, Kind::refuse_host, {}},
      {"IPv6 loopback", "GET", "/x", "[::1]:4310", kNone, Kind::refuse_host, {}},
      {"other loopback address", "GET", "/x", "127.0.0.2", kNone, Kind::refuse_host, {}},
      {"non-ASCII host", "GET", "/x", "localhost\xC3\xA9", kNone, Kind::refuse_host, {}},
      {"web domain", "GET", "/x", "quorvex.com", kNone, Kind::pass, {}},
      {"web sub-domain", "GET", "/x", "app.quorvex.com", kNone, Kind::pass, {}},
      {"second web sub-domain", "GET", "/x", "a.b.quorvex.app:443", kNone, Kind::pass, {}},
      {"suffix without dot", "GET", "/x", "evilquorvex.com", kNone, Kind::refuse_host, {}},
      {"hosting domain exactly", "GET", "/x", "quorvex.fly.dev", kNone, Kind::pass, {}},
      {"hosting sub-domain", "GET", "/x", "x.quorvex.fly.dev", kNone, Kind::refuse_host, {}},
      {"foreign host refused for OPTIONS too", "OPTIONS", "/x", "evil.example", kNone, Kind::refuse_host, {}},
      {"extension origin of 51", "GET", "/x", "localhost", ext51, Kind::pass, ext51},
      {"extension origin of 50", "GET", "/x", "localhost", ext50, Kind::pass, {}},
      {"extension origin of 52", "GET", "/x", "localhost", ext52, Kind::pass, {}},
      {"seller portal", "GET", "/x", "localhost", "https://merch.amazon.com", Kind::pass,
       "https://merch.amazon.com"},
      {"storefront", "GET", "/x", "localhost", "https://www.amazon.com", Kind::pass, "https://www.amazon.com"},
      {"storefront with path", "GET", "/x", "localhost", "https://www.amazon.com/", Kind::pass, {}},
      {"loopback page with port", "GET", "/x", "localhost", "http://127.0.0.1:4310", Kind::pass,
       "http://127.0.0.1:4310"},
      {"admitted page upper case", "GET", "/x", "localhost", "https://APP.Quorvex.com", Kind::pass,
       "https://APP.Quorvex.com"},
      {"null origin", "GET", "/x", "localhost", "null", Kind::pass, {}},
      {"origin with a bad port", "GET", "/x", "localhost", "http://localhost:junk", Kind::pass, {}},
      {"origin with a port too large", "GET", "/x", "localhost", "http://localhost:70000", Kind::pass, {}},
      {"origin with an empty port", "GET", "/x", "localhost", "http://localhost:", Kind::pass, "http://localhost:"},
      {"origin without a scheme", "GET", "/x", "localhost", "localhost:4310", Kind::pass, {}},
      {"foreign origin may read without CORS", "GET", "/x", "localhost", "https://evil.example", Kind::pass, {}},
      {"foreign origin may HEAD", "HEAD", "/x", "localhost", "https://evil.example", Kind::pass, {}},
      {"foreign origin may not write", "POST", "/x", "localhost", "https://evil.example", Kind::refuse_origin, {}},
      {"null origin may not write", "DELETE", "/x", "localhost", "null", Kind::refuse_origin, {}},
      // A form post of the page itself, under no-referrer.
      {"own page's form without origin", "POST", "/x", "localhost", "null", Kind::pass, {}, "same-origin"},
      {"another site's form without origin", "POST", "/x", "localhost", "null", Kind::refuse_origin, {},
       "cross-site"},
      {"same site is not the same origin", "POST", "/x", "localhost", "null", Kind::refuse_origin, {}, "same-site"},
      {"a named foreign origin stays refused", "POST", "/x", "localhost", "https://evil.example",
       Kind::refuse_origin, {}, "same-origin"},
      {"own page's form to a foreign host", "POST", "/x", "evil.example", "null", Kind::refuse_host, {},
       "same-origin"},
      {"method names are exact", "get", "/x", "localhost", "https://evil.example", Kind::refuse_origin, {}},
      {"allowed origin writes", "PUT", "/x", "localhost", "http://localhost:4310", Kind::pass,
       "http://localhost:4310"},
      {"no origin writes", "POST", "/x", "localhost", kNone, Kind::pass, {}},
      {"host refusal comes first", "POST", "/x", "evil.example", "https://evil.example", Kind::refuse_host, {}},
      {"backslash before userinfo", "GET", "/x", "localhost", "http://evil.com\\@localhost", Kind::pass, {}},
      {"userinfo names the host", "GET", "/x", "localhost", "http://localhost@evil.com", Kind::pass, {}},
      {"escaped host", "GET", "/x", "localhost", "http://local%68ost", Kind::pass, {}},
      {"blank in the host", "GET", "/x", "localhost", "http://local host", Kind::pass, {}},
      {"IPv6 page", "GET", "/x", "localhost", "http://[::1]:4310", Kind::pass, {}},
      {"empty origin", "GET", "/x", "localhost", "", Kind::pass, {}},
      {"preflight allowed", "OPTIONS", "/x", "localhost", "http://localhost:4310", Kind::preflight,
       "http://localhost:4310"},
      {"preflight without origin", "OPTIONS", "/anything", "localhost", kNone, Kind::preflight, {}},
      {"preflight refused origin", "OPTIONS", "/x", "localhost", "https://evil.example", Kind::refuse_preflight, {}},
      {"preflight on exempt path", "OPTIONS", "/api/health", kNone, kNone, Kind::preflight, {}},
  };
  // Among these cases, unsafe methods from a named foreign or null origin are refused, a null
  // origin writes only with Sec-Fetch-Site same-origin, and a Host refusal outranks any origin
  // check.
  for (const Case& c : cases) {
    // Checks both the kind and the echoed origin, so a pass that echoes the wrong origin also
    // fails.
    AdmissionDecision decision = decide_admission(c.method, c.path, c.host, c.origin, c.fetch_site);
    EXPECT_EQ(decision.kind, c.kind) << c.what;
    EXPECT_EQ(decision.allow_origin, c.allow_origin) << c.what;
  }
}

TEST(AdmissionTest, AnswersAndHeaders) {
  // The 31-byte body is 9 bytes for {"error":, 21 for the quoted message and 1 for the closing
  // brace.
  Response refused = admission_response({Kind::refuse_host, {}});
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(std::get<std::string>(refused.body), R"({"error":"Invalid local host."})");
  EXPECT_EQ(std::get<std::string>(refused.body).size(), 31u);
  EXPECT_EQ(find_header(refused.headers, "content-type"), "application/json");

  Response preflight = admission_response({Kind::preflight, "http://localhost"});
  EXPECT_EQ(preflight.status, 204u);
  EXPECT_EQ(find_header(preflight.headers, "access-control-allow-methods"), "GET, POST, OPTIONS, PUT, PATCH, DELETE");
  EXPECT_EQ(find_header(preflight.headers, "access-control-allow-headers"),
            "Content-Type, X-Plenk-Companion-Token, X-Plenk-Request, Authorization, Cookie");
  EXPECT_EQ(find_header(preflight.headers, "access-control-max-age"), "86400");
  EXPECT_EQ(find_header(preflight.headers, "vary"), "Origin");
  EXPECT_EQ(find_header(preflight.headers, "access-control-allow-origin"), "http://localhost");
  // A preflight carries no Cache-Control, unlike the passed answers that add_security_headers sets
  // to no-store below.
  EXPECT_EQ(find_header(preflight.headers, "cache-control"), std::nullopt);
  // Without an origin to echo, a preflight still answers but sends no Access-Control-Allow-Origin.
  EXPECT_EQ(find_header(admission_response({Kind::preflight, {}}).headers, "access-control-allow-origin"),
            std::nullopt);
  EXPECT_EQ(admission_response({Kind::refuse_preflight, {}}).status, 403u);
  Response origin_refused = admission_response({Kind::refuse_origin, {}});
  EXPECT_EQ(origin_refused.status, 403u);
  EXPECT_EQ(std::get<std::string>(origin_refused.body), R"({"error":"Origin not allowed."})");
  EXPECT_EQ(find_header(origin_refused.headers, "content-type"), "application/json");

  Response answer = make_response(200, "x", "text/plain");
  answer.headers.emplace_back("Cache-Control", "max-age=60");
  answer.headers.emplace_back("vary", "accept-encoding");
  // The existing Cache-Control is replaced rather than kept, and the lower-case vary is extended
  // with Origin rather than joined by a second Vary field.
  add_security_headers({Kind::pass, "http://localhost"}, answer);
  EXPECT_EQ(find_header(answer.headers, "cache-control"), "no-store");
  EXPECT_EQ(find_header(answer.headers, "referrer-policy"), "no-referrer");
  EXPECT_EQ(find_header(answer.headers, "x-content-type-options"), "nosniff");
  EXPECT_EQ(find_header(answer.headers, "x-frame-options"), "SAMEORIGIN");
  EXPECT_EQ(find_header(answer.headers, "access-control-allow-origin"), "http://localhost");
  EXPECT_EQ(find_header(answer.headers, "vary"), "accept-encoding, Origin");
  EXPECT_EQ(answer.headers.size(), 7u);  // content-type, four security headers, CORS, one Vary

  // A Vary that already names Origin, in either case or position, is left unchanged in both of
  // these runs, so Origin is not listed twice.
  for (const char* inner : {"Origin", "accept-encoding, origin"}) {
    Response varied = make_response(200, "x");
    varied.headers.emplace_back("Vary", inner);
    add_security_headers({Kind::pass, "http://localhost"}, varied);
    EXPECT_EQ(find_header(varied.headers, "vary"), inner);
  }

  Response no_origin = make_response(200, "x");
  no_origin.headers.emplace_back("vary", "accept-encoding");
  // With no origin to echo, Vary is not extended and no CORS header is added.
  add_security_headers({Kind::pass, {}}, no_origin);
  EXPECT_EQ(find_header(no_origin.headers, "vary"), "accept-encoding");
  EXPECT_EQ(find_header(no_origin.headers, "access-control-allow-origin"), std::nullopt);
}

// The layer in the real server: what reaches the wire.
class SecurityLayerTest : public ::testing::Test {
 protected:
  // Sends one request to this test's server; headers default to none, so no Origin is sent unless
  // one is given.
  testing::HttpAnswer call(const std::string& method, const std::string& target,
                           std::vector<std::pair<std::string, std::string>> headers = {}) {
    return testing::http_call(server.port(), {.method = method, .target = target, .headers = std::move(headers)});
  }
  // The head of the first answer to `request` on a fresh connection, lower-cased.
  std::string answer_head(const std::string& request) {
    // A raw connection lets the test send a head that announces a body it never sends.
    testing::RawConnection connection(server.port());
    connection.send(request);
    // A refusal must not wait for the body the head announced.
    EXPECT_TRUE(connection.read_until("\r\n\r\n", std::chrono::seconds(5))) << request;
    // Keeps the head up to its last CRLF and drops the blank line; lower-casing lets the checks
    // ignore how the server cases names and the status line.
    std::string head = connection.received.substr(0, connection.received.find("\r\n\r\n") + 2);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return head;
  }

  testing::ServerProcess server;
};

TEST_F(SecurityLayerTest, ARefusedOriginCannotChangeAnything) {
  // A refused write must leave setup incomplete, which the following GET shows; that read itself
  // passes despite the foreign Origin.
  auto refused = call("POST", "/api/workspace/setup/complete", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.body, R"({"error":"Origin not allowed."})");
  EXPECT_EQ(refused.header("content-type"), "application/json");
  EXPECT_THAT(call("GET", "/api/workspace/setup", {{"Origin", "https://evil.example"}}).body,
              ::testing::HasSubstr(R"("complete":false)"));
  // Even though this origin ends in @localhost, it is still treated as foreign for a write.
  EXPECT_EQ(call("POST", "/api/workspace/setup/complete", {{"Origin", "http://evil.com\\@localhost"}}).status, 403u);
  // Another site's form under no-referrer.
  EXPECT_EQ(call("POST", "/api/workspace/setup/complete", {{"Origin", "null"}, {"Sec-Fetch-Site", "cross-site"}}).status,
            403u);
  // The cross-site refusal also left setup incomplete.
  EXPECT_THAT(call("GET", "/api/workspace/setup").body, ::testing::HasSubstr(R"("complete":false)"));
  // The dashboard's own form, which no-referrer makes post with a null Origin.
  EXPECT_EQ(call("POST", "/api/workspace/setup/complete", {{"Origin", "null"}, {"Sec-Fetch-Site", "same-origin"}}).status,
            200u);
  // The same-origin null-Origin post was the one that completed setup.
  EXPECT_THAT(call("GET", "/api/workspace/setup").body, ::testing::HasSubstr(R"("complete":true)"));
  // Without an Origin (the desktop, tools) and from the dashboard's own page.
  EXPECT_EQ(call("POST", "/api/workspace/setup/complete").status, 200u);
  EXPECT_EQ(call("POST", "/api/workspace/setup/complete", {{"Origin", "http://localhost:4310"}}).status, 200u);
}

TEST_F(SecurityLayerTest, RefusalsAndPreflightsAreAnsweredOnTheHead) {
  // The head announces 50000000 body bytes that never arrive; getting a 403 within the read
  // timeout shows the refusal is decided from the head alone.
  std::string head = answer_head("POST /api/x HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 50000000\r\n\r\n");
  EXPECT_THAT(head, ::testing::StartsWith("http/1.1 403"));
  head = answer_head(
      "POST /api/x HTTP/1.1\r\nHost: localhost\r\nOrigin: https://evil.example\r\nContent-Length: 50000000\r\n\r\n");
  EXPECT_THAT(head, ::testing::StartsWith("http/1.1 403"));
  // An admitted preflight answers 204 with neither framing header, even though the request
  // announced a 9000-byte body.
  head = answer_head(
      "OPTIONS /api/x HTTP/1.1\r\nHost: localhost\r\nOrigin: http://localhost:4310\r\nContent-Length: 9000\r\n\r\n");
  EXPECT_THAT(head, ::testing::StartsWith("http/1.1 204"));
  EXPECT_THAT(head, ::testing::Not(::testing::HasSubstr("content-length")));
  EXPECT_THAT(head, ::testing::Not(::testing::HasSubstr("transfer-encoding")));
}

TEST_F(SecurityLayerTest, AnAbsoluteTargetIsJudgedByItsOwnHost) {
  // The Host header says localhost, but the absolute-form target names evil.example, and the
  // target's host decides.
  EXPECT_THAT(answer_head("GET http://evil.example/api/workspace/setup HTTP/1.1\r\nHost: localhost\r\n\r\n"),
              ::testing::StartsWith("http/1.1 403"));
  // The reverse pair passes: the target's localhost is admitted despite the foreign Host header,
  // and its port 1 does not change that.
  EXPECT_THAT(answer_head("GET http://localhost:1/api/workspace/setup HTTP/1.1\r\nHost: evil.example\r\n\r\n"),
              ::testing::StartsWith("http/1.1 200"));
}

TEST_F(SecurityLayerTest, ACompressedAnswerVariesByBothEncodingAndOrigin) {
  // Vary from the compression step comes first and the security layer appends Origin to it, giving
  // one combined field.
  auto answer = call("GET", "/api/workspace/setup", {{"Accept-Encoding", "gzip"}, {"Origin", "http://localhost:4310"}});
  EXPECT_EQ(answer.header("content-encoding"), "gzip");
  EXPECT_EQ(answer.header("vary"), "accept-encoding, Origin");
  EXPECT_EQ(answer.header("access-control-allow-origin"), "http://localhost:4310");
}

}  // namespace
}  // namespace quorvex::server
