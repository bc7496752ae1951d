#pragma once
// The programs' log lines: one line per event on standard output, flushed at
// once, in the form
//   2025-01-31T09:05:07.123456Z  INFO quorvex_server: message
// (UTC time with microseconds, the level right-aligned in five columns, the
// event's target, a colon and the message), with ANSI colours unless NO_COLOR
// holds a non-empty value. A target is the emitting module's path, such as
// `quorvex_server` or `quorvex_server::supervisor`.
//
// Which events are written is decided per target by a filter read from the
// environment variable QUORVEX_LOG: a comma-separated list of directives,
// each either a level ("debug") that applies to every target, or
// "target=level", which applies to that target and every target below it
// ("quorvex_server=debug" covers "quorvex_server::supervisor"); the longest
// matching target wins. Levels: trace, debug, info, warn, error, off (any
// case). An unset or unparsable variable gives the default filter, which
// admits INFO and above from the server (including its HTTP layer,
// `quorvex_server::http`) and nothing from other sources.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <spdlog/common.h>

namespace spdlog {
class logger;
}

namespace quorvex::logging {

inline constexpr const char* kFilterVariable = "QUORVEX_LOG";
inline constexpr const char* kDefaultFilter = "quorvex_server=info";

struct FilterDirective {
  std::string target;  // empty: every target
  spdlog::level::level_enum level = spdlog::level::info;
};

struct LogFilter {
  std::vector<FilterDirective> directives;
};

// Parses a filter expression; nullopt when any directive is malformed.
std::optional<LogFilter> parse_filter(std::string_view text);

// The most verbose level `filter` admits for `target` (off when none).
spdlog::level::level_enum level_for(const LogFilter& filter, std::string_view target);

// One formatted line (with its final newline) for an event.
std::string format_line(std::chrono::system_clock::time_point time, spdlog::level::level_enum level,
                        std::string_view target, std::string_view message, bool colour);

// Installs the process-wide sink: reads QUORVEX_LOG and NO_COLOR once.
// Loggers handed out before keep working and take the new filter. Call it
// first thing in main; thread-safe.
void install();

// One target's logger. Its calls check the format string as the compiler
// sees it, then format through fmt's compiled vformat: spdlog's own calls
// format inside templates of their own, which put fmt's whole writer
// (integers, floats, padding) into every file that logs.
class Logger {
 public:
  explicit Logger(std::shared_ptr<spdlog::logger> backend) : backend_(std::move(backend)) {}

  template <class... Args>
  void debug(fmt::format_string<Args...> text, Args&&... args) const {
    write(spdlog::level::debug, text, fmt::make_format_args(args...));
  }
  template <class... Args>
  void info(fmt::format_string<Args...> text, Args&&... args) const {
    write(spdlog::level::info, text, fmt::make_format_args(args...));
  }
  template <class... Args>
  void warn(fmt::format_string<Args...> text, Args&&... args) const {
    write(spdlog::level::warn, text, fmt::make_format_args(args...));
  }
  template <class... Args>
  void error(fmt::format_string<Args...> text, Args&&... args) const {
    write(spdlog::level::err, text, fmt::make_format_args(args...));
  }

  spdlog::logger& backend() const { return *backend_; }

 private:
  void write(spdlog::level::level_enum level, fmt::string_view text, fmt::format_args args) const;

  std::shared_ptr<spdlog::logger> backend_;
};

// The logger for `target`, created on first use and shared afterwards.
// Thread-safe. Use: logger("quorvex_server")->info("Listening on {}", url);
std::shared_ptr<const Logger> logger(const std::string& target);

}  // namespace quorvex::logging
