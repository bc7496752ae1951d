/*
 * Checks the hand-written HTTP head builders against Boost.Beast by serializing the same message
 * both ways and comparing the bytes. Each test builds a Beast message from the inputs given to the
 * builder under test and expects identical text. The answer test sweeps versions, keep-alive,
 * statuses and bodies across three framings, so any difference in field order or filtering shows
 * up as a byte mismatch.
 */
#include "server/http/message_head.h"

#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace quorvex::server {
namespace {

namespace http = boost::beast::http;

// Beast's own head for the message, built the way the listener framed answers
// with Beast's field list: the oracle for the heads written directly.
template <class Message>
std::string beast_head(Message& message) {
  // Streaming message.base() writes only the start line and the fields, ending in the blank line,
  // with no body, which is the part the hand-written heads must reproduce.
  std::ostringstream out;
  out << message.base();
  return out.str();
}

// Mixes ordinary fields with framing fields the writer sets itself, an invalid name, a value
// holding CRLF, an empty value and two Set-Cookie entries that differ only in case, so filtering,
// ordering and duplicates are all exercised.
HeaderList mixed_headers() {
  return {{"content-type", "application/json"},
          {"Content-Length", "999"},          // framing: the writer's own
          {"X-Custom", "a, b"},
          {"connection", "keep-alive"},       // framing
          {"transfer-encoding", "chunked"},   // framing
          {"bad name", "x"},                  // not a token
          {"x-bad-value", "a\r\nInjected: 1"},
          {"vary", "Accept-Encoding"},
          {"x-empty", ""},
          {"Set-Cookie", "a=1"},
          {"set-cookie", "b=2"}};
}

TEST(MessageHeadTest, AnswerHeadsAreBeastsBytes) {
  // Covers the no-body codes 101, 204 and 304 as well as ordinary and unusual codes such as 599,
  // so both sides of no_body meet each framing.
  const std::vector<unsigned> statuses = {200, 201, 204, 206, 304, 400, 404, 418, 500, 502, 599, 101};
  for (unsigned version : {10u, 11u}) {
    for (bool keep_alive : {true, false}) {
      for (unsigned status : statuses) {
        for (const std::string& body : {std::string(), std::string("{\"ok\":true}")}) {
          SCOPED_TRACE(::testing::Message() << "HTTP/" << version << " " << status << " keep-alive " << keep_alive
                                          << " body " << body.size());
          // For 101, 101 / 100 is 1, so informational codes fall into this case together with 204
          // and 304.
          const bool no_body = status / 100 == 1 || status == 204 || status == 304;
          // A whole answer: Connection, then the length Beast's payload gives.
          http::response<http::string_body> whole{static_cast<http::status>(status), version};
          for (const auto& [name, value] : mixed_headers()) {
            // Only fields that is_relayable_field accepts reach the Beast copy, while
            // response_head gets the raw list, so it must do the same filtering itself.
            if (is_relayable_field(name, value)) whole.insert(name, value);
          }
          if (!no_body) whole.body() = body;
          whole.keep_alive(keep_alive);
          // For the body {"ok":true}, prepare_payload yields a length of 11; any Content-Length it
          // leaves on a no-body status is erased next, to match the nullopt length passed below.
          whole.prepare_payload();
          if (no_body) whole.erase(http::field::content_length);
          EXPECT_EQ(response_head(status, mixed_headers(), version, keep_alive,
                                  no_body ? std::nullopt : std::optional<std::uint64_t>(body.size()),
                                  Framing::connection_first),
                    beast_head(whole));

          // A streamed answer of known length: the length, then Connection.
          http::response<http::string_body> streamed{static_cast<http::status>(status), version};
          for (const auto& [name, value] : mixed_headers()) {
            if (is_relayable_field(name, value)) streamed.insert(name, value);
          }
          // The length is set before keep_alive, so Beast writes Content-Length ahead of
          // Connection, the order length_first asks for; the length is passed even for no-body
          // statuses.
          streamed.content_length(body.size());
          streamed.keep_alive(keep_alive);
          EXPECT_EQ(response_head(status, mixed_headers(), version, keep_alive, body.size(), Framing::length_first),
                    beast_head(streamed));

          // A streamed answer of unknown length: chunks, then Connection.
          http::response<http::string_body> chunked{static_cast<http::status>(status), version};
          for (const auto& [name, value] : mixed_headers()) {
            if (is_relayable_field(name, value)) chunked.insert(name, value);
          }
          chunked.chunked(true);
          chunked.keep_alive(keep_alive);
          // The trailing true asks for Transfer-Encoding chunked with no length, matching
          // chunked(true) on the Beast side.
          EXPECT_EQ(response_head(status, mixed_headers(), version, keep_alive, std::nullopt, Framing::length_first,
                                  true),
                    beast_head(chunked));
        }
      }
    }
  }
}

TEST(MessageHeadTest, ChunkSizeLinesAreBeastsBytes) {
  // The sizes straddle one and two hex digits (15 and 16) and reach the largest size_t, so the
  // digits, width and CRLF must match chunk_header for every length.
  for (std::size_t size : {std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{300},
                           std::size_t{0xabcdef}, std::numeric_limits<std::size_t>::max()}) {
    EXPECT_EQ(chunk_size_line(size), boost::beast::buffers_to_string(http::chunk_header(size))) << size;
  }
}

TEST(MessageHeadTest, RequestLinesAndFieldsAreBeastsBytes) {
  http::request<http::string_body> message;
  message.version(11);
  message.method_string("PATCH");
  message.target("/api/x?q=%20a&b=1");
  message.insert("X-Plenk-Request", "1");
  message.insert("Accept", "*/*");
  message.set(http::field::host, "127.0.0.1:4311");
  message.set(http::field::content_length, "12");

  // Fields are appended in the same order they were added to the Beast message, and the head is
  // closed by hand with the blank line that beast_head also ends with.
  std::string head;
  append_request_line(head, "PATCH", "/api/x?q=%20a&b=1", 11);
  append_field(head, "X-Plenk-Request", "1");
  append_field(head, "Accept", "*/*");
  append_field(head, "Host", "127.0.0.1:4311");
  append_field(head, "Content-Length", "12");
  head += "\r\n";
  EXPECT_EQ(head, beast_head(message));
}

}  // namespace
}  // namespace quorvex::server
