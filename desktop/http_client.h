#pragma once
// The desktop's HTTP client: one blocking request at a time per call, each on
// its own libcurl handle, so any thread may call it. Plain http and https
// only, redirects included; no compressed encodings are asked for; never
// "Expect: 100-continue"; TLS certificates are verified against the system's
// roots; loopback addresses never go through a proxy. Call it from a worker
// thread, never from the UI thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace quorvex::desktop {

// The error text when no client can be set up (as opposed to a failed
// exchange).
inline constexpr std::string_view kClientSetupFailure = "the HTTP client could not be set up";

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// True when `url` is an http or https address (scheme in any letter case).
// Addresses of other schemes are never fetched, loaded into a web view or
// handed to the system browser.
bool is_web_address(std::string_view url);

// Connections, TLS sessions and name look-ups shared by the requests that
// name it, so that a client talking to one site again and again reuses its
// connections. Safe to use from several threads at once.
struct HttpConnectionShare;

// A new share; none when libcurl cannot make one.
std::shared_ptr<HttpConnectionShare> make_http_connection_share();

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent in this order. A header given here replaces the client's own header
  // of the same name (for instance User-Agent or Accept).
  HttpHeaders headers;
  // Sent when not empty, or always for POST, PUT and PATCH.
  std::string body;
  // Limit for the whole exchange, the body's reading included.
  std::chrono::milliseconds timeout{30000};
  // Redirects followed automatically; 0 follows none. More than this many
  // in a row fail the request.
  int max_redirects = 10;
  // The User-Agent header; empty: none.
  std::string user_agent;
  // Reuse connections through this share; empty: a connection of its own.
  std::shared_ptr<HttpConnectionShare> connections;
  // When this becomes true the request ends soon (within about a second)
  // with an error.
  const std::atomic<bool>* abandon = nullptr;
  // When the final answer's head has arrived but its body cannot be read to
  // its end: false fails the request; true gives the answer, with the error
  // in `body_error` and the body read so far.
  bool keep_partial_answer = false;
};

struct HttpResponse {
  long status = 0;
  // Headers of the final response, in arrival order, names as sent.
  HttpHeaders headers;
  std::string body;
  // Only with keep_partial_answer: why the body was cut short.
  std::optional<std::string> body_error;
};

// Sends `request` and reads the whole answer. Any status counts as an
// answer; the error is a transport failure, a time-out, or a client that
// cannot be set up, described in one sentence.
Result<HttpResponse> http_send(const HttpRequest& request);

// GET `url` with `timeout` for the whole exchange.
Result<HttpResponse> http_get(const std::string& url, std::chrono::milliseconds timeout,
                              HttpHeaders headers = {});

// True when a TCP connection to 127.0.0.1:`port` is made within `timeout`;
// the connection is closed at once.
bool port_is_open(std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace quorvex::desktop
