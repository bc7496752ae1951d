/*
 * Tests the static file service both as pure functions mapping a request path onto a root folder
 * and through a live ServerProcess backed by a StubWorker. The fixture starts one server for the
 * whole suite. Its files under assets/public are served at /assets, while other paths are proxied
 * to the worker, which answers with its own text. Refused or missing static paths get an empty 404
 * from the server itself instead of falling through to the worker.
 */
#include "server/http/static_files.h"

#include <gtest/gtest.h>

#include "server/http/compression.h"
#include "tests/server/support/http_client.h"
#include "tests/server/support/server_process.h"
#include "tests/server/support/stub_worker.h"

namespace quorvex::server {
namespace {

namespace fs = std::filesystem;
using testing::http_get;
using testing::ServerProcess;
using testing::write_file;

TEST(ResolveStaticPathTest, StaysInsideTheFolderAndSkipsDotFiles) {
  const fs::path root = "/srv/static";
  struct Case {
    const char* raw;
    const char* expected;  // nullptr: refused
  };
  // Any .. segment is refused, whether plain, percent-encoded in either case, or joined by an
  // encoded slash. So is any segment starting with a dot, including . itself, as are backslashes
  // raw or encoded, an encoded NUL, and a lone %ff. An empty path or / resolves to the root, and
  // doubled slashes collapse.
  const Case cases[] = {
      {"/app.js", "/srv/static/app.js"},
      {"/css/site.css", "/srv/static/css/site.css"},
      {"/a%20b.txt", "/srv/static/a b.txt"},
      {"/", "/srv/static"},
      {"", "/srv/static"},
      {"//double//slash", "/srv/static/double/slash"},
      {"/../etc/passwd", nullptr},
      {"/css/../../x", nullptr},
      {"/%2e%2e/x", nullptr},
      {"/%2E%2E/x", nullptr},
      {"/..%2fx", nullptr},
      {"/.env", nullptr},
      {"/%2eenv", nullptr},
      {"/sub/.git/config", nullptr},
      {"/./app.js", nullptr},
      {"/a\\..\\b", nullptr},
      {"/a%5c..%5cb", nullptr},
      {"/a%00b", nullptr},
      {"/%ff", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<fs::path> resolved = resolve_static_path(root, c.raw);
    if (c.expected == nullptr) {
      // gtest builds the message only when the expectation fails, that is only when resolved holds
      // a value, so the dereference is reached only then.
      EXPECT_FALSE(resolved) << c.raw << " -> " << resolved->string();
    } else {
      ASSERT_TRUE(resolved) << c.raw;
      // Both sides are normalized so that a trailing separator or doubled slash in the result is
      // not counted as a difference.
      EXPECT_EQ(resolved->lexically_normal(), fs::path(c.expected).lexically_normal()) << c.raw;
    }
  }
  // /assets matches only as a whole leading segment.
  EXPECT_TRUE(is_static_path("/assets"));
  EXPECT_TRUE(is_static_path("/assets/x"));
  EXPECT_FALSE(is_static_path("/assetsx"));
  EXPECT_FALSE(is_static_path("/api/assets/x"));
}

// One server with a static folder of a few files, shared by the cases below.
class StaticServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::ServerOptions options;
    // 31.txt and 32.txt sit on either side of the compression threshold, .env and outside.txt must
    // never be served, and docs holds its own index.
    options.files = {
        {"assets/public/index.html", "<html>home</html>"},
        {"assets/public/docs/index.html", "<html>docs</html>"},
        {"assets/public/app.js", std::string(200, 'a')},
        {"assets/public/31.txt", std::string(31, 'x')},
        {"assets/public/32.txt", std::string(32, 'x')},
        {"assets/public/logo.png", std::string(500, 'p')},
        {"assets/public/logo.svg", "<svg>" + std::string(500, ' ') + "</svg>"},
        {"assets/public/.env", "SECRET=1"},
        {"assets/outside.txt", "outside"},
    };
    // The worker starts first because its port goes into the server's options, and
    // TearDownTestSuite deletes the two in reverse order.
    worker_ = new testing::StubWorker();
    options.worker_port = worker_->port();
    server_ = new ServerProcess(options);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete worker_;
  }
  static testing::StubWorker* worker_;
  static std::uint16_t port() { return server_->port(); }
  static ServerProcess* server_;
};
ServerProcess* StaticServerTest::server_ = nullptr;
testing::StubWorker* StaticServerTest::worker_ = nullptr;

TEST_F(StaticServerTest, ServesFilesAndFolderIndexes) {
  auto file = http_get(port(), "/assets/app.js");
  EXPECT_EQ(file.status, 200u);
  EXPECT_EQ(file.body, std::string(200, 'a'));
  EXPECT_EQ(file.header("content-type"), "text/javascript; charset=utf-8");

  // The folder with or without a trailing slash gives the same page as its index.html, and a query
  // string does not change the file looked up.
  for (const char* target : {"/assets", "/assets/", "/assets/index.html"}) {
    auto index = http_get(port(), target);
    EXPECT_EQ(index.status, 200u) << target;
    EXPECT_EQ(index.body, "<html>home</html>") << target;
  }
  EXPECT_EQ(http_get(port(), "/assets/docs/").body, "<html>docs</html>");
  EXPECT_EQ(http_get(port(), "/assets/docs").body, "<html>docs</html>");
  EXPECT_EQ(http_get(port(), "/assets/app.js?v=3").status, 200u);

  testing::HttpCall head;
  head.method = "HEAD";
  head.target = "/assets/app.js";
  auto head_answer = testing::http_call(port(), head);
  EXPECT_EQ(head_answer.status, 200u);
  // HEAD reports the full file length but sends no body.
  EXPECT_EQ(head_answer.header("content-length"), "200");
  EXPECT_EQ(head_answer.body, "");

  testing::HttpCall post;
  post.method = "POST";
  post.target = "/assets/app.js";
  EXPECT_EQ(testing::http_call(port(), post).status, 405u);
}

TEST_F(StaticServerTest, MissingAndRefusedFilesAre404FromTheServiceItself) {
  // The stand-in worker answers 200 to anything proxied; these never reach it.
  for (const char* target : {"/assets/missing.js", "/assets/.env", "/assets/%2e%2e/outside.txt",
                             "/assets/../assets/outside.txt", "/assets/docs/..%2f..%2foutside.txt",
                             "/assets/a%00b", "/assets/nested/missing/"}) {
    // A 200 here would mean the request reached the worker.
    auto answer = http_get(port(), target);
    EXPECT_EQ(answer.status, 404u) << target;
    EXPECT_EQ(answer.body, "") << target;
  }
  // Without a slash after /assets the path is not static, so it goes to the worker, which echoes
  // the method and path.
  EXPECT_EQ(http_get(port(), "/assetsmissing").body, "worker: GET /assetsmissing");  // not the static service
}

TEST_F(StaticServerTest, CompressesByTheRules) {
  const std::vector<std::pair<std::string, std::string>> gzip = {{"Accept-Encoding", "gzip"}};
  auto small = http_get(port(), "/assets/31.txt", gzip);
  EXPECT_EQ(small.header("content-encoding"), std::nullopt);
  EXPECT_EQ(small.body, std::string(31, 'x'));

  // At 32 bytes the body is gzip-encoded, with content-length giving the encoded size and the
  // bytes equal to encode_whole of the same input.
  auto large = http_get(port(), "/assets/32.txt", gzip);
  EXPECT_EQ(large.header("content-encoding"), "gzip");
  EXPECT_EQ(large.header("vary"), "accept-encoding");
  EXPECT_EQ(large.header("content-length"), std::to_string(large.body.size()));  // the compressed size
  EXPECT_EQ(large.body, encode_whole(ContentCoding::gzip, std::string(32, 'x')));

  // When gzip and br are offered at equal weight, br is chosen.
  auto brotli = http_get(port(), "/assets/app.js", {{"Accept-Encoding", "gzip, br"}});
  EXPECT_EQ(brotli.header("content-encoding"), "br");

  // Both images exceed the threshold, yet only the SVG is encoded, so the file type matters too.
  // No Accept-Encoding header, or gzip with q=0, means no encoding.
  EXPECT_EQ(http_get(port(), "/assets/logo.png", gzip).header("content-encoding"), std::nullopt);
  EXPECT_EQ(http_get(port(), "/assets/logo.svg", gzip).header("content-encoding"), "gzip");
  EXPECT_EQ(http_get(port(), "/assets/app.js").header("content-encoding"), std::nullopt);
  EXPECT_EQ(http_get(port(), "/assets/app.js", {{"Accept-Encoding", "gzip;q=0"}}).header("content-encoding"),
            std::nullopt);
  // Proxied answers (over 31 bytes) too.
  EXPECT_EQ(http_get(port(), "/api/anything/long/enough/to/compress", gzip).header("content-encoding"), "gzip");
}

}  // namespace
}  // namespace quorvex::server
