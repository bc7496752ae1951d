/*
 * Compresses responses with gzip or Brotli. choose_encoding reads the Accept-Encoding items, using
 * parse_quality for their weights, and coding_for combines that choice with is_compressible. A
 * whole body is then encoded in one call to encode_whole. A streamed body is wrapped by
 * encoded_stream, whose one StreamEncoder keeps its state across every pull. mark_encoded then
 * fixes the headers. The awaitable overload of compress_response moves large whole bodies and
 * large pieces onto a BlockingPool through run_blocking, so the network thread stays free.
 */
#include "server/http/compression.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <stdexcept>

#include "common/ascii.h"

namespace quorvex::server {
namespace {

// Bodies known to be smaller than this are sent as they are; a body whose size is unknown is still
// compressed.
constexpr std::size_t kMinimumSize = 32;
constexpr int kGzipLevel = 6;
constexpr int kBrotliQuality = 4;
// From this size on, a body or piece is compressed off the network thread:
// a megabyte piece of the momentum list takes tens of milliseconds to
// compress, and a network thread that spent them there would hold up every
// request of its connections (a health check, a poll). Smaller ones take
// less than the hop to another thread costs.
constexpr std::size_t kOffThreadBytes = 16 * 1024;

// substr clamps its length to the string, so a prefix longer than `s` simply fails to match
// instead of throwing.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A quality value in thousandths ("q=0.5" -> 500); nullopt when malformed.
std::optional<int> parse_quality(std::string_view text) {
  text = trim_blanks(text);
  if (text.size() < 2 || (text[0] != 'q' && text[0] != 'Q') || text[1] != '=') return std::nullopt;
  text.remove_prefix(2);
  // Only 0 or 1 may lead. "q=1" gives 1000 and "q=0.25" gives 0*1000 + 2*100 + 5*10 = 250. "q=0."
  // has no digits after the dot and gives 0.
  if (text.empty() || (text[0] != '0' && text[0] != '1')) return std::nullopt;
  int whole = text[0] - '0';
  text.remove_prefix(1);
  int thousandths = 0;
  if (!text.empty()) {
    if (text[0] != '.') return std::nullopt;
    text.remove_prefix(1);
    // At most three decimals, so "q=0.0001" is refused rather than rounded.
    if (text.size() > 3) return std::nullopt;
    int scale = 100;
    for (char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      thousandths += (c - '0') * scale;
      scale /= 10;
    }
  }
  int value = whole * 1000 + thousandths;
  // A leading 1 with nonzero decimals, as in "q=1.5" (1500), is above 1 and is refused.
  if (value > 1000) return std::nullopt;
  return value;
}

// Compresses pieces of one stream with gzip or Brotli.
struct StreamEncoder {
  // Only the member that matches `coding` is initialised and later freed; the other is left
  // untouched.
  ContentCoding coding;
  z_stream zlib{};
  BrotliEncoderState* brotli = nullptr;

  explicit StreamEncoder(ContentCoding c) : coding(c) {
    if (coding == ContentCoding::gzip) {
      // 15 window bits plus 16 selects the gzip wrapper.
      if (deflateInit2(&zlib, kGzipLevel, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
      }
    } else {
      brotli = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
      if (brotli == nullptr) throw std::runtime_error("BrotliEncoderCreateInstance failed");
      BrotliEncoderSetParameter(brotli, BROTLI_PARAM_QUALITY, kBrotliQuality);
    }
  }
  ~StreamEncoder() {
    if (coding == ContentCoding::gzip) {
      deflateEnd(&zlib);
    } else {
      BrotliEncoderDestroyInstance(brotli);
    }
  }
  StreamEncoder(const StreamEncoder&) = delete;
  StreamEncoder& operator=(const StreamEncoder&) = delete;

  // Encodes `data`; `finish` ends the stream, otherwise the output is flushed.
  std::string encode(std::string_view data, bool finish) {
    std::string out;
    // Output is produced through this 16 KiB stack buffer, one round of the loop per buffer, and
    // appended to `out` each time.
    char buffer[16384];
    if (coding == ContentCoding::gzip) {
      zlib.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
      zlib.avail_in = static_cast<uInt>(data.size());
      // Z_SYNC_FLUSH pushes out every byte of input given so far, so the client can decode this
      // piece before the stream ends.
      int flush = finish ? Z_FINISH : Z_SYNC_FLUSH;
      for (;;) {
        zlib.next_out = reinterpret_cast<Bytef*>(buffer);
        zlib.avail_out = sizeof buffer;
        int rc = deflate(&zlib, flush);
        if (rc == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
        out.append(buffer, sizeof buffer - zlib.avail_out);
        // Without finish, the loop stops once all input is consumed and deflate left room in the
        // buffer. A full buffer may mean more output is still pending, so the loop goes round
        // again.
        if (finish ? rc == Z_STREAM_END : (zlib.avail_in == 0 && zlib.avail_out != 0)) break;
      }
    } else {
      const auto* next_in = reinterpret_cast<const uint8_t*>(data.data());
      size_t available_in = data.size();
      auto operation = finish ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_FLUSH;
      for (;;) {
        auto* next_out = reinterpret_cast<uint8_t*>(buffer);
        size_t available_out = sizeof buffer;
        if (!BrotliEncoderCompressStream(brotli, operation, &available_in, &next_in, &available_out,
                                         &next_out, nullptr)) {
          throw std::runtime_error("BrotliEncoderCompressStream failed");
        }
        out.append(buffer, sizeof buffer - available_out);
        // The same stop rule as gzip: the stream is finished, or all input is consumed and the
        // encoder has no more output waiting.
        bool done = finish ? BrotliEncoderIsFinished(brotli)
                           : (available_in == 0 && !BrotliEncoderHasMoreOutput(brotli));
        if (done) break;
      }
    }
    return out;
  }
};

}  // namespace

// Items are split on commas. An item whose quality does not parse is skipped entirely. A name
// listed twice keeps its highest quality. Codings not offered here, "*" included, are ignored.
std::optional<ContentCoding> choose_encoding(std::string_view accept_encoding) {
  int gzip = 0, brotli = 0, identity = 0;
  while (!accept_encoding.empty()) {
    std::size_t comma = accept_encoding.find(',');
    std::string_view item = accept_encoding.substr(0, comma);
    accept_encoding = comma == std::string_view::npos ? std::string_view{} : accept_encoding.substr(comma + 1);
    std::size_t semicolon = item.find(';');
    std::string_view name = trim_blanks(item.substr(0, semicolon));
    int quality = 1000;
    if (semicolon != std::string_view::npos) {
      std::optional<int> parsed = parse_quality(item.substr(semicolon + 1));
      if (!parsed) continue;
      quality = *parsed;
    }
    if (equals_ignoring_ascii_case(name, "gzip") || equals_ignoring_ascii_case(name, "x-gzip")) {
      gzip = std::max(gzip, quality);
    } else if (equals_ignoring_ascii_case(name, "br")) {
      brotli = std::max(brotli, quality);
    } else if (equals_ignoring_ascii_case(name, "identity")) {
      identity = std::max(identity, quality);
    }
  }
  // With "gzip;q=0.8, br;q=0.5", gzip is 800 and brotli is 500, so gzip wins. With "identity,
  // gzip;q=0.5", identity is 1000 and beats 500, giving nullopt. When identity equals the best
  // coding, the answer is still compressed.
  int best = std::max(gzip, brotli);
  if (best == 0 || identity > best) return std::nullopt;
  return brotli >= gzip ? ContentCoding::brotli : ContentCoding::gzip;
}

// Several Accept-Encoding lines are read as one comma list, so choose_encoding sees all of them
// together.
std::optional<std::string> accept_encoding_of(const HeaderList& request_headers) {
  std::optional<std::string> joined;
  for (const auto& [name, value] : request_headers) {
    if (!header_name_equals(name, "accept-encoding")) continue;
    if (!is_visible_header_value(value)) continue;
    if (joined) {
      *joined += ',';
      *joined += value;
    } else {
      joined = value;
    }
  }
  return joined;
}

bool is_compressible(const Response& response) {
  if (status_has_no_body(response.status)) return false;
  if (find_header(response.headers, "content-encoding") || find_header(response.headers, "content-range")) {
    return false;
  }
  if (auto type = find_header(response.headers, "content-type")) {
    if (starts_with(*type, "application/grpc") && !starts_with(*type, "application/grpc-web")) return false;
    if (starts_with(*type, "image/") && !starts_with(*type, "image/svg+xml")) return false;
    if (starts_with(*type, "text/event-stream")) return false;
  }
  // The size comes from the whole body if there is one, else from a Content-Length that is all
  // digits. A malformed Content-Length leaves the size unknown, which counts as compressible.
  std::optional<std::uint64_t> size;
  if (const auto* whole = std::get_if<std::string>(&response.body)) {
    size = whole->size();
  } else if (auto length = find_header(response.headers, "content-length")) {
    std::uint64_t value = 0;
    std::string_view text = trim_blanks(*length);
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc() && end == text.data() + text.size() && !text.empty() && text[0] != '+') {
      size = value;
    }
  }
  return !size || *size >= kMinimumSize;
}

std::string encode_whole(ContentCoding coding, std::string_view data) {
  // Uses a fresh encoder, finished in one call; any encoder failure comes out as
  // std::runtime_error.
  StreamEncoder encoder(coding);
  return encoder.encode(data, true);
}

namespace {

// The coding for `response` under `accept_encoding`; nullopt to leave it be.
std::optional<ContentCoding> coding_for(std::optional<std::string_view> accept_encoding, const Response& response) {
  if (!accept_encoding) return std::nullopt;
  std::optional<ContentCoding> coding = choose_encoding(*accept_encoding);
  if (!coding || !is_compressible(response)) return std::nullopt;
  return coding;
}

// Content-Length goes because the encoded size differs. Accept-Ranges goes because byte offsets
// into the original body would no longer match. Vary is added only when no Vary field already
// lists accept-encoding.
void mark_encoded(Response& response, ContentCoding coding) {
  set_header(response.headers, "content-encoding", coding == ContentCoding::gzip ? "gzip" : "br");
  remove_header(response.headers, "content-length");
  remove_header(response.headers, "accept-ranges");
  if (!header_lists(response.headers, "vary", "accept-encoding")) response.headers.emplace_back("vary", "accept-encoding");
}

// `inner` compressed piece by piece, each piece of kOffThreadBytes or more
// on `threads` when there are any. The pieces are encoded one after another
// (each pull waits for the one before), so the encoder is never used by two
// threads at once.
StreamingBody encoded_stream(ContentCoding coding, StreamingBody inner, BlockingPool* threads) {
  // The encoder and the finished flag are held in shared_ptrs so that every copy of the pull
  // function works on the same stream state.
  auto encoder = std::make_shared<StreamEncoder>(coding);
  auto finished = std::make_shared<bool>(false);
  return StreamingBody{
      [encoder, inner = std::move(inner), finished, threads]() -> boost::asio::awaitable<BodyPiece> {
        // A piece that encodes to no bytes is not returned; the loop pulls the next piece from
        // `inner` instead.
        while (!*finished) {
          BodyPiece piece = co_await inner.next();
          // A failure is passed on as it is, and the encoder is never finished.
          if (piece.kind == BodyPiece::Kind::failed) co_return piece;
          const bool last = piece.kind == BodyPiece::Kind::end;
          std::string encoded;
          if (threads && piece.data.size() >= kOffThreadBytes) {
            // The piece's bytes are moved into the task so they stay alive while another thread
            // encodes them.
            auto encode = [encoder, data = std::move(piece.data), last] { return encoder->encode(data, last); };
            encoded = co_await run_blocking(*threads, std::move(encode));
          } else {
            encoded = encoder->encode(piece.data, last);
          }
          // Once the last piece is encoded, every later pull returns end without pulling from
          // `inner` again.
          if (last) *finished = true;
          if (!encoded.empty()) co_return BodyPiece{BodyPiece::Kind::data, std::move(encoded)};
        }
        co_return BodyPiece{BodyPiece::Kind::end, {}};
      }};
}

}  // namespace

Response compress_response(std::optional<std::string_view> accept_encoding, Response response) {
  const std::optional<ContentCoding> coding = coding_for(accept_encoding, response);
  if (!coding) return response;
  if (auto* whole = std::get_if<std::string>(&response.body)) {
    *whole = encode_whole(*coding, *whole);
  } else {
    // With no threads given, every piece is encoded on the thread that pulls it, whatever its
    // size.
    response.body = encoded_stream(*coding, std::get<StreamingBody>(std::move(response.body)), nullptr);
  }
  mark_encoded(response, *coding);
  return response;
}

// Here the Accept-Encoding value is an owned string, so it stays valid across the co_await below.
boost::asio::awaitable<Response> compress_response(std::optional<std::string> accept_encoding, Response response,
                                                   BlockingPool& threads) {
  const std::optional<ContentCoding> coding = coding_for(accept_encoding, response);
  if (!coding) co_return response;
  if (auto* whole = std::get_if<std::string>(&response.body)) {
    if (whole->size() >= kOffThreadBytes) {
      // The body text is moved into the task and replaced by the encoded result when the task
      // returns.
      auto encode = [coding = *coding, text = std::move(*whole)] { return encode_whole(coding, text); };
      *whole = co_await run_blocking(threads, std::move(encode));
    } else {
      *whole = encode_whole(*coding, *whole);
    }
  } else {
    response.body = encoded_stream(*coding, std::get<StreamingBody>(std::move(response.body)), &threads);
  }
  mark_encoded(response, *coding);
  co_return response;
}

}  // namespace quorvex::server
