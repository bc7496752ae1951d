/*
 * Builds the bytes of HTTP/1 heads by appending to one std::string. response_head writes the
 * status line, then the caller's fields minus the framing ones, then its own framing fields, then
 * the blank line. Versions use Beast's major*10+minor encoding throughout.
 */
#include "server/http/message_head.h"

#include <charconv>
#include <iterator>

#include <boost/beast/http/status.hpp>

namespace quorvex::server {

namespace http = boost::beast::http;

// Framing fields are refused because response_head writes its own Content-Length,
// Transfer-Encoding and Connection, and a relayed copy would give the message two framings.
bool is_relayable_field(std::string_view name, std::string_view value) {
  if (header_name_equals(name, "content-length") || header_name_equals(name, "transfer-encoding") ||
      header_name_equals(name, "connection")) {
    return false;
  }
  return is_token(name) && is_header_value(value);
}

namespace {

// Splits the encoded version into one digit per part, so 11 gives "HTTP/1.1" and 10 gives
// "HTTP/1.0".
void append_version(std::string& out, unsigned version) {
  out += "HTTP/";
  out += static_cast<char>('0' + version / 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
}

// "HTTP/<major>.<minor> <code> <reason>\r\n".
void append_status_line(std::string& out, unsigned version, unsigned status) {
  append_version(out, version);
  out += ' ';
  out += static_cast<char>('0' + status / 100 % 10);
  out += static_cast<char>('0' + status / 10 % 10);
  out += static_cast<char>('0' + status % 10);
  out += ' ';
  out += http::obsolete_reason(static_cast<http::status>(status));
  out += "\r\n";
}

// The relayable fields of `headers`, in order.
void append_relayable_fields(std::string& out, const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (is_relayable_field(name, value)) append_field(out, name, value);
  }
}

// The value of the Connection field that says whether the connection stays
// open after the message, for a message without one of its own: "close",
// "keep-alive", or empty for no field (HTTP/1.1 stays open unless told,
// HTTP/1.0 closes unless told).
std::string_view connection_token(unsigned version, bool keep_alive) {
  // Traced: version 10 with keep_alive gives "keep-alive", and version 11 without it gives
  // "close".
  if (version >= 11) return keep_alive ? std::string_view() : std::string_view("close");
  return keep_alive ? std::string_view("keep-alive") : std::string_view();
}

}  // namespace

void append_request_line(std::string& out, std::string_view method, std::string_view target, unsigned version) {
  out += method;
  out += ' ';
  out += target;
  out += ' ';
  append_version(out, version);
  out += "\r\n";
}

void append_field(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

std::string response_head(unsigned status, const HeaderList& headers, unsigned version, bool keep_alive,
                          std::optional<std::uint64_t> length, Framing order, bool chunked) {
  std::string head;
  head.reserve(256);
  append_status_line(head, version, status);
  append_relayable_fields(head, headers);
  const std::string_view token = connection_token(version, keep_alive);
  // Dropping the length keeps Content-Length out of a chunked head, so a caller may pass both and
  // still get one framing.
  if (chunked) {
    append_field(head, "Transfer-Encoding", "chunked");
    length.reset();
  }
  // The same Content-Length line goes before or after Connection; the two checks differ only in
  // which Framing value they test.
  if (length && order == Framing::length_first) append_field(head, "Content-Length", std::to_string(*length));
  if (!token.empty()) append_field(head, "Connection", token);
  if (length && order == Framing::connection_first) append_field(head, "Content-Length", std::to_string(*length));
  head += "\r\n";
  return head;
}

std::string chunk_size_line(std::size_t size) {
  // Two hex digits per byte is the longest a size_t prints, so the buffer always has room; 255
  // gives "ff\r\n", in lower case with no leading zeros.
  char digits[2 * sizeof(std::size_t)];
  const auto written = std::to_chars(std::begin(digits), std::end(digits), size, 16);
  std::string line(std::begin(digits), written.ptr);
  line += "\r\n";
  return line;
}

}  // namespace quorvex::server
