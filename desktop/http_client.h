#pragma once
// The desktop's HTTP client: one blocking request at a time per call, each on
// its own libcurl handle, so any thread may call it. Plain http and https
// only; no compressed encodings are asked for; loopback addresses never go
// through a proxy. Call it from a worker thread, never from the UI thread.

#include <chrono>
#include <cstdint>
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
  // Redirects followed automatically; 0 follows none.
  int max_redirects = 10;
};

struct HttpResponse {
  long status = 0;
  // Headers of the final response, in arrival order, names as sent.
  HttpHeaders headers;
  std::string body;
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
