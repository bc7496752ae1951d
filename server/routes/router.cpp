#include "server/routes/router.h"

#include <nlohmann/json.hpp>

#include "common/json_writer.h"
#include "common/query_string.h"
#include "common/unicode.h"

namespace quorvex::server::routes {
namespace {

// Walks the "/"-separated segments of a path without allocating.
struct SegmentCursor {
  std::string_view rest;
  bool done = false;

  explicit SegmentCursor(std::string_view path) : rest(path) {
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  }
  // The next segment; false after the last one.
  bool next(std::string_view& segment) {
    if (done) return false;
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) {
      segment = rest;
      done = true;
    } else {
      segment = rest.substr(0, slash);
      rest.remove_prefix(slash + 1);
    }
    return true;
  }
};

// Walks `pattern` and `path` segment by segment, calling
// `on_param(index, name, raw value)` for each parameter segment; false when
// they do not match.
template <class OnParam>
bool walk_pattern(std::string_view pattern, std::string_view path, OnParam&& on_param) {
  SegmentCursor parts(pattern);
  SegmentCursor segments(path);
  std::string_view part;
  std::string_view segment;
  for (int index = 0;; ++index) {
    bool more_parts = parts.next(part);
    bool more_segments = segments.next(segment);
    if (more_parts != more_segments) return false;
    if (!more_parts) return true;
    if (!part.empty() && part.front() == ':') {
      if (segment.empty()) return false;
      on_param(index, part.substr(1), segment);
    } else if (part != segment) {
      return false;
    }
  }
}

// How well `pattern` matches `path`: nullopt for no match, else one bit per
// segment, the first segment highest, set where it matched as a parameter.
// Patterns matching one path have as many segments as the path, so of two
// the smaller shape is the one whose first differing segment is literal, as
// in a tree that tries literal children before parameters. Computed for
// route after route on every request, so it allocates nothing. (Route patterns
// have far fewer than 64 segments; a parameter past the 64th is not matched.)
std::optional<std::uint64_t> match_shape(std::string_view pattern, std::string_view path) {
  std::uint64_t shape = 0;
  bool too_long = false;
  auto mark = [&](int index, std::string_view, std::string_view) {
    if (index >= 64) {
      too_long = true;
    } else {
      shape |= std::uint64_t{1} << (63 - index);
    }
  };
  if (!walk_pattern(pattern, path, mark) || too_long) return std::nullopt;
  return shape;
}

bool method_matches(const Route& route, std::string_view method) {
  return route.method == method || (route.method == "GET" && method == "HEAD");
}

}  // namespace

void merge(Router& router, RouteSet set) {
  for (Route& route : set) router.routes.push_back(std::move(route));
}

std::optional<std::string_view> best_pattern(const Router& router, std::string_view path) {
  std::optional<std::uint64_t> best_shape;
  std::optional<std::string_view> best;
  for (const Route& route : router.routes) {
    std::optional<std::uint64_t> shape = match_shape(route.pattern, path);
    if (shape && (!best_shape || *shape < *best_shape)) {
      best_shape = shape;
      best = route.pattern;
      // Every segment literal: no later pattern can match better.
      if (*best_shape == 0) break;
    }
  }
  return best;
}

RouteMatch match_route(const Router& router, std::string_view method, std::string_view path) {
  // The best-matching pattern decides; its methods decide between the route
  // and a 405.
  const std::optional<std::string_view> pattern = best_pattern(router, path);
  RouteMatch result;
  if (!pattern) return result;
  std::vector<std::string> allowed;
  for (const Route& route : router.routes) {
    if (route.pattern != *pattern) continue;
    if (method_matches(route, method)) {
      result.kind = RouteMatch::Kind::route;
      result.route = &route;
      auto keep = [&result](int, std::string_view name, std::string_view raw) {
        std::string decoded = percent_decode(raw, /*plus_as_space=*/false);
        if (!quorvex::is_valid_utf8(decoded) && !result.invalid_param) {
          result.invalid_param = "Invalid URL: Invalid UTF-8 in `" + std::string(name) + "`";
        }
        result.params.emplace_back(std::string(name), std::move(decoded));
      };
      walk_pattern(route.pattern, path, keep);
      return result;
    }
    allowed.push_back(route.method);
    if (route.method == "GET") allowed.push_back("HEAD");
  }
  result.kind = RouteMatch::Kind::method_not_allowed;
  for (const std::string& name : allowed) {
    if (result.allow.find(name) != std::string::npos) continue;
    if (!result.allow.empty()) result.allow += ",";
    result.allow += name;
  }
  return result;
}

boost::asio::awaitable<Response> dispatch(const Router& router, const AppState& state, Request request) {
  RouteMatch match = match_route(router, request.method, request.path);
  switch (match.kind) {
    case RouteMatch::Kind::route:
      if (match.invalid_param) co_return text_response(400, *match.invalid_param);
      request.path_params = std::move(match.params);
      co_return co_await match.route->handler(state, std::move(request));
    case RouteMatch::Kind::method_not_allowed: {
      Response refused = plain_response(405, "");
      refused.headers.emplace_back("allow", match.allow);
      co_return refused;
    }
    case RouteMatch::Kind::none:
      break;
  }
  co_return co_await router.fallback(std::move(state), std::move(request));
}

boost::asio::awaitable<Response> unavailable_fallback(AppState, Request) {
  nlohmann::json body = {{"details", "the script worker proxy is not configured"},
                         {"error", "Companion Node backend is unavailable."}};
  co_return json_response(502, to_json_text(body));
}

}  // namespace quorvex::server::routes
