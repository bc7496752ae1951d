#include "server/http/compression.h"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace quorvex::server {
namespace {

std::string gunzip(const std::string& data) {
  z_stream z{};
  inflateInit2(&z, 15 + 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buffer[4096];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  inflateEnd(&z);
  return out;
}

std::string unbrotli(const std::string& data) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  const auto* in = reinterpret_cast<const uint8_t*>(data.data());
  size_t available_in = data.size();
  std::string out;
  for (;;) {
    uint8_t buffer[4096];
    uint8_t* next_out = buffer;
    size_t available_out = sizeof buffer;
    auto result = BrotliDecoderDecompressStream(state, &available_in, &in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buffer), sizeof buffer - available_out);
    if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) break;
  }
  BrotliDecoderDestroyInstance(state);
  return out;
}

TEST(ChooseEncodingTest, FollowsQualityValues) {
  using C = ContentCoding;
  struct Case {
    const char* accept;
    std::optional<C> expected;
  };
  const Case cases[] = {
      {"gzip", C::gzip},
      {"br", C::brotli},
      {"gzip, deflate, br", C::brotli},  // a tie goes to Brotli
      {"br;q=0.5, gzip", C::gzip},
      {"gzip;q=0.8, br;q=0.9", C::brotli},
      {"GZIP", C::gzip},
      {"x-gzip", C::gzip},
      {" gzip ; q=1.0 ", C::gzip},
      {"gzip;q=0", std::nullopt},
      {"gzip;q=0, br;q=0", std::nullopt},
      {"deflate", std::nullopt},
      {"", std::nullopt},
      {"identity", std::nullopt},
      {"identity;q=1, gzip;q=0.5", std::nullopt},
      {"gzip;q=2", std::nullopt},      // malformed quality: the entry is ignored
      {"gzip;q=0.1234", std::nullopt},
      {"gzip;q=abc, br;q=0.1", C::brotli},
      {"*", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_encoding(c.accept), c.expected) << c.accept;
}

TEST(ChooseEncodingTest, ReadsEveryAcceptEncodingField) {
  using C = ContentCoding;
  struct Case {
    const char* what;
    HeaderList headers;
    std::optional<std::string> joined;
    std::optional<C> expected;
  };
  const Case cases[] = {
      {"none", {{"Accept", "*/*"}}, std::nullopt, std::nullopt},
      {"one", {{"Accept-Encoding", "gzip"}}, "gzip", C::gzip},
      {"second field rates higher", {{"accept-encoding", "gzip;q=0.5"}, {"Accept-Encoding", "br"}},
       "gzip;q=0.5,br", C::brotli},
      {"unreadable field left out", {{"Accept-Encoding", "brÃ©"}, {"Accept-Encoding", "gzip"}}, "gzip",
       C::gzip},
      {"only unreadable", {{"Accept-Encoding", "gzip, br"}}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<std::string> joined = accept_encoding_of(c.headers);
    EXPECT_EQ(joined, c.joined) << c.what;
    EXPECT_EQ(joined ? choose_encoding(*joined) : std::nullopt, c.expected) << c.what;
  }
}

Response whole(std::size_t size, std::string content_type = "") {
  return make_response(200, std::string(size, 'x'), content_type);
}

TEST(IsCompressibleTest, SizeTypeAndEncodingRules) {
  struct Case {
    const char* what;
    Response response;
    bool expected;
  };
  auto with = [](Response r, const char* name, const char* value) {
    r.headers.emplace_back(name, value);
    return r;
  };
  StreamingBody stream{[]() -> boost::asio::awaitable<BodyPiece> { co_return BodyPiece{}; }};
  Response unknown_size;
  unknown_size.body = stream;
  auto with_status = [](Response r, unsigned status) {
    r.status = status;
    return r;
  };
  Case cases[] = {
      {"31 bytes", whole(31), false},
      {"32 bytes", whole(32), true},
      {"20-byte JSON", whole(20, "application/json"), false},
      {"png", whole(100, "image/png"), false},
      {"svg", whole(100, "image/svg+xml"), true},
      {"grpc", whole(100, "application/grpc"), false},
      {"grpc-web", whole(100, "application/grpc-web+proto"), true},
      {"event stream", whole(100, "text/event-stream"), false},
      {"already encoded", with(whole(100), "Content-Encoding", "gzip"), false},
      {"range", with(whole(100), "content-range", "bytes 0-99/200"), false},
      {"stream of unknown size", unknown_size, true},
      {"stream with small length", with(unknown_size, "content-length", "10"), false},
      {"stream with large length", with(unknown_size, "content-length", "10000"), true},
      {"stream with bad length", with(unknown_size, "content-length", "ten"), true},
      {"no content", with_status(unknown_size, 204), false},
      {"not modified", with_status(unknown_size, 304), false},
      {"informational", with_status(unknown_size, 103), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_compressible(c.response), c.expected) << c.what;
}

long count_vary(const Response& response) {
  return std::count_if(response.headers.begin(), response.headers.end(),
                       [](auto& h) { return header_name_equals(h.first, "vary"); });
}

TEST(CompressResponseTest, WholeBodiesRoundTripAndHeadersChange) {
  Response response = whole(1000, "text/plain");
  response.headers.emplace_back("content-length", "1000");
  response.headers.emplace_back("accept-ranges", "bytes");
  Response gz = compress_response(std::string_view("gzip"), response);
  EXPECT_EQ(gunzip(std::get<std::string>(gz.body)), std::string(1000, 'x'));
  EXPECT_EQ(find_header(gz.headers, "content-encoding"), "gzip");
  EXPECT_EQ(find_header(gz.headers, "content-length"), std::nullopt);
  EXPECT_EQ(find_header(gz.headers, "accept-ranges"), std::nullopt);
  EXPECT_EQ(find_header(gz.headers, "vary"), "accept-encoding");

  Response br = compress_response(std::string_view("br"), response);
  EXPECT_EQ(unbrotli(std::get<std::string>(br.body)), std::string(1000, 'x'));

  // A Vary that already names the header is kept alone; another one gets company.
  Response named = response;
  named.headers.emplace_back("Vary", "Origin, Accept-Encoding");
  Response kept = compress_response(std::string_view("gzip"), named);
  EXPECT_EQ(count_vary(kept), 1);
  Response other = response;
  other.headers.emplace_back("Vary", "Origin");
  Response joined = compress_response(std::string_view("gzip"), other);
  EXPECT_EQ(count_vary(joined), 2);

  // No Accept-Encoding: unchanged.
  Response plain = compress_response(std::nullopt, response);
  EXPECT_EQ(std::get<std::string>(plain.body), std::string(1000, 'x'));
  EXPECT_EQ(find_header(plain.headers, "content-length"), "1000");
}

TEST(CompressResponseTest, StreamsAreCompressedPieceByPieceAndFlushed) {
  auto pieces = std::make_shared<std::vector<std::string>>(
      std::vector<std::string>{"data: one\n\n", "data: two\n\n", "data: three\n\n"});
  auto index = std::make_shared<std::size_t>(0);
  Response response;
  response.headers.emplace_back("content-type", "application/x-ndjson");
  response.body = StreamingBody{[pieces, index]() -> boost::asio::awaitable<BodyPiece> {
    if (*index == pieces->size()) co_return BodyPiece{BodyPiece::Kind::end, {}};
    co_return BodyPiece{BodyPiece::Kind::data, (*pieces)[(*index)++]};
  }};
  for (ContentCoding coding : {ContentCoding::gzip, ContentCoding::brotli}) {
    *index = 0;
    Response compressed =
        compress_response(coding == ContentCoding::gzip ? "gzip" : "br", response);
    ASSERT_TRUE(compressed.is_streaming());
    boost::asio::io_context io;
    auto collect = [&]() -> boost::asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> out;
      auto& source = std::get<StreamingBody>(compressed.body);
      for (;;) {
        BodyPiece piece = co_await source.next();
        if (piece.kind != BodyPiece::Kind::data) break;
        out.push_back(piece.data);
      }
      co_return out;
    };
    auto future = boost::asio::co_spawn(io, collect(), boost::asio::use_future);
    io.run();
    std::vector<std::string> out = future.get();
    ASSERT_GE(out.size(), 3u);
    // Each piece decodes on its own as soon as it arrives (flushed), and the
    // whole is the original stream.
    std::string first_only = coding == ContentCoding::gzip ? gunzip(out[0]) : unbrotli(out[0]);
    EXPECT_EQ(first_only, "data: one\n\n");
    std::string all;
    for (auto& piece : out) all += piece;
    EXPECT_EQ(coding == ContentCoding::gzip ? gunzip(all) : unbrotli(all),
              "data: one\n\ndata: two\n\ndata: three\n\n");
  }
}

// Large bodies and pieces are compressed on the threads given (here one
// thread, kept busy until the test lets it go: nothing large comes out
// before), small ones at once on the caller's thread; all decode to what
// went in.
TEST(CompressResponseTest, LargeBodiesAndPiecesAreCompressedOnTheGivenThreads) {
  // The context outlives the pool (see BlockingPool): the pool is joined
  // before the context is destroyed.
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  BlockingPool threads(1);
  std::promise<void> let_go;
  boost::asio::post(threads.executor(), [busy = let_go.get_future().share()] { busy.wait(); });

  const std::string big(64 * 1024, 'x');
  Response streamed;
  streamed.headers.emplace_back("content-type", "application/json");
  streamed.body = StreamingBody{[big, sent = std::make_shared<bool>(false)]() -> boost::asio::awaitable<BodyPiece> {
    if (std::exchange(*sent, true)) co_return BodyPiece{BodyPiece::Kind::end, {}};
    co_return BodyPiece{BodyPiece::Kind::data, big};
  }};
  auto read_stream = [&]() -> boost::asio::awaitable<std::string> {
    Response compressed = co_await compress_response(std::string("gzip"), std::move(streamed), threads);
    std::string out;
    for (auto& source = std::get<StreamingBody>(compressed.body);;) {
      BodyPiece piece = co_await source.next();
      if (piece.kind != BodyPiece::Kind::data) break;
      out += piece.data;
    }
    co_return out;
  };
  auto small = boost::asio::co_spawn(io, compress_response(std::string("br"), whole(1000, "text/plain"), threads),
                                     boost::asio::use_future);
  auto large = boost::asio::co_spawn(io, compress_response(std::string("br"), whole(big.size(), "text/plain"), threads),
                                     boost::asio::use_future);
  auto stream = boost::asio::co_spawn(io, read_stream(), boost::asio::use_future);
  const auto run_until_ready = [&](auto& future) {
    const auto ceiling = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      ASSERT_LT(std::chrono::steady_clock::now(), ceiling);
      io.run_one_for(std::chrono::milliseconds(10));
    }
  };

  run_until_ready(small);
  EXPECT_EQ(unbrotli(std::get<std::string>(small.get().body)), std::string(1000, 'x'));
  io.poll();
  EXPECT_NE(large.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_NE(stream.wait_for(std::chrono::seconds(0)), std::future_status::ready);

  let_go.set_value();
  run_until_ready(large);
  run_until_ready(stream);
  Response large_answer = large.get();
  EXPECT_EQ(unbrotli(std::get<std::string>(large_answer.body)), big);
  EXPECT_EQ(find_header(large_answer.headers, "content-encoding"), "br");
  EXPECT_EQ(gunzip(stream.get()), big);
}

}  // namespace
}  // namespace quorvex::server
