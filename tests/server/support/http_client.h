#pragma once
// A small blocking HTTP/1.1 client for tests: one request per connection,
// the answer's body as it came over the wire (not decoded).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvex::server::testing {

struct HttpAnswer {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body = {};

  // The first value of header `name` (lower case), if present.
  std::optional<std::string> header(const std::string& name) const;
};

struct HttpCall {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers = {};  // Host is added unless given
  std::string body = {};
};

// Sends `call` to 127.0.0.1:`port` and reads the whole answer. Throws on a
// transport failure.
HttpAnswer http_call(std::uint16_t port, const HttpCall& call);

// GET `target` with the given extra headers.
HttpAnswer http_get(std::uint16_t port, const std::string& target,
                    std::vector<std::pair<std::string, std::string>> headers = {});

}  // namespace quorvex::server::testing
