#pragma once
// The request and response records that every layer of the server's pipeline
// and every route handler sees. No network library types appear here: the
// listener (server/http/http_server.cpp) turns wire messages into these records and
// back, so route modules compile without Beast.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace quorvex::server {

struct AppState;

// Header fields in the order they arrived or were added. A name may occur
// several times (Set-Cookie); lookups compare names ASCII case-insensitively.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// True when the two header names are equal ignoring ASCII case.
bool header_name_equals(std::string_view a, std::string_view b);

// The first value of the header `name`, or nullopt when it is absent.
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name);

// True when `value` may stand on the wire as a header value (or a request
// target): no control byte but the tab, no DEL. Bytes of 0x80 and above are
// allowed as the protocol's opaque text.
bool is_header_value(std::string_view value);

// True when every byte of a header value is visible ASCII, a blank or a tab:
// the values that can be read as text. Others count as unreadable.
bool is_visible_header_value(std::string_view value);

// True when `text` is a non-empty HTTP token (a method or a header name).
bool is_token(std::string_view text);

// Removes every field named `name`, then appends one with `value`.
void set_header(HeaderList& headers, std::string_view name, std::string_view value);

// Removes every field named `name`.
void remove_header(HeaderList& headers, std::string_view name);

// The comma-separated items of every field `name`, in order, blanks and
// tabs around each trimmed and empty items left out:
// "Vary: accept-encoding, Origin" gives "accept-encoding" and "Origin".
std::vector<std::string_view> header_list_items(const HeaderList& headers, std::string_view name);

// True when header_list_items of `name` holds `token` (ASCII case-insensitive).
bool header_lists(const HeaderList& headers, std::string_view name, std::string_view token);

// One incoming request, head and body, as received.
struct Request {
  std::string method;  // method text exactly as sent, e.g. "GET"
  std::string target;  // raw request target, e.g. "/api/x?a=1"
  std::string path;    // raw path of the target (not decoded); "/" when empty
  std::optional<std::string> query;  // raw text after the first "?", if any
  // The authority ("host[:port]") of an absolute-form target
  // ("http://host:port/p"); such a request is addressed to it, not to its
  // Host header.
  std::optional<std::string> target_authority;
  unsigned version = 11;             // 10 or 11
  HeaderList headers;
  // Path parameters of the matched route (":id" -> "id"), percent-decoded,
  // in the order of the route's pattern. Set by the router.
  std::vector<std::pair<std::string, std::string>> path_params;
  // The whole body, read before the pipeline runs, up to the body limit the
  // pipeline chose for this request (see body_limit_for in server/pipeline.h).
  std::string body;
  // Set when the body could not be read in full: "length limit exceeded" for
  // a body over the limit, else the read error's text. `body` then holds what
  // was read so far and the connection is closed after the answer.
  std::optional<std::string> body_error;
};

// The decoded value of path parameter `name`, if the route has one.
std::optional<std::string_view> path_param(const Request& request, std::string_view name);

// What a streaming body source yields on each pull.
struct BodyPiece {
  enum class Kind { data, end, failed };
  Kind kind = Kind::end;
  std::string data;  // non-empty only for Kind::data
  // Set on data that completes the body: the next pull would yield `end`,
  // so the listener may finish the answer with this piece.
  bool last = false;
  // For Kind::failed: why the body cannot be completed, which the listener
  // logs once; empty when the producer has reported it itself.
  std::string failure = {};
};

// The piece that cuts an answer short because the rest of its body cannot
// be produced (a read that failed after the head was sent): the listener
// logs `reason` once and closes the connection without ending the body, so
// that no client takes what it received for the whole answer.
BodyPiece failed_piece(std::string reason);

// A body produced piece by piece (a proxied answer, server-sent events, a
// long list written as it is read). The listener pulls `next` on the
// connection's executor until it yields `end` (the answer is complete) or
// `failed` (the answer is cut short: a chunked body gets no last chunk, a
// body of a given length stays short, and the connection is closed).
// Destroying the source abandons the stream.
struct StreamingBody {
  std::function<boost::asio::awaitable<BodyPiece>()> next;
  // Optional: the next piece when it is there without waiting (nullopt
  // otherwise), so that the listener can send it with the answer's head in
  // one write. A piece taken here is not yielded again by `next`.
  std::function<std::optional<BodyPiece>()> ready = nullptr;
  // Optional, for a body made apart from its sending (written ahead into a
  // file, server/http/answer_spool.h): keeps `held` (what making it needs,
  // such as a turn on the heavy lane) until the whole body is made or its
  // making has stopped, not until it is sent.
  std::function<void(std::shared_ptr<void> held)> hold_until_made = nullptr;
};

// One answer. The body is either whole text or a stream. A whole body is sent
// with its exact Content-Length; a stream is sent with the Content-Length
// header the response carries when it has one, else chunked.
struct Response {
  unsigned status = 200;
  HeaderList headers;
  std::variant<std::string, StreamingBody> body;

  bool is_streaming() const { return std::holds_alternative<StreamingBody>(body); }
};

// True for the statuses whose answers never carry a body: 1xx, 204, 304.
bool status_has_no_body(unsigned status);

// Answers `status` with a whole body and, when `content_type` is non-empty,
// that Content-Type.
Response make_response(unsigned status, std::string body, std::string_view content_type = {});

// Answers `status` with `json_text` (already written JSON) as application/json.
Response json_response(unsigned status, std::string json_text);

// Answers `status` with the JSON object {"error": message}.
Response json_error(unsigned status, std::string_view message);

// The answer of a database handler that cannot get a pooled connection:
// 500 {"error":"Database error"}.
Response database_error_response();

// Answers `status` with plain text and no Content-Type header, the way the
// proxy's own refusals are answered.
Response plain_response(unsigned status, std::string text);

// Answers `status` with text as "text/plain; charset=utf-8", the way the
// framework's refusals of malformed requests are answered (body and query
// readers, path parameters).
Response text_response(unsigned status, std::string text);

// The shape of every route handler and pipeline stage. Both arguments are
// taken by value: a coroutine must own what it uses across suspensions, and
// AppState is a few shared handles, cheap to copy. A handler runs on the
// connection's executor and must never block it; blocking work (SQLite, file
// reads, spawning) goes through run_blocking (common/blocking.h). A handler
// always produces an answer; an exception that escapes it is caught by the
// listener and answered 500 without bringing the process down.
using Handler =
    std::function<boost::asio::awaitable<Response>(AppState state, Request request)>;

}  // namespace quorvex::server
