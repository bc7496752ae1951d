#include "common/logging.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>

#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "common/ascii.h"

namespace quorvex::logging {
namespace {

constexpr const char* kDim = "\x1b[2m";
constexpr const char* kReset = "\x1b[0m";

std::string_view level_text(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return " INFO";
    case spdlog::level::warn: return " WARN";
    default: return "ERROR";
  }
}

std::string_view level_colour(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "\x1b[35m";
    case spdlog::level::debug: return "\x1b[34m";
    case spdlog::level::info: return "\x1b[32m";
    case spdlog::level::warn: return "\x1b[33m";
    default: return "\x1b[31m";
  }
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  const std::string lower = to_lower_ascii(text);
  if (lower == "trace") return spdlog::level::trace;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "info") return spdlog::level::info;
  if (lower == "warn") return spdlog::level::warn;
  if (lower == "error") return spdlog::level::err;
  if (lower == "off") return spdlog::level::off;
  return std::nullopt;
}

class LineFormatter final : public spdlog::formatter {
 public:
  explicit LineFormatter(bool colour) : colour_(colour) {}
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    std::string line = format_line(msg.time, msg.level,
                                   std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                   std::string_view(msg.payload.data(), msg.payload.size()), colour_);
    dest.append(line.data(), line.data() + line.size());
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>(colour_);
  }

 private:
  bool colour_;
};

// The process-wide logging state: one sink shared by every logger.
struct Registry {
  std::mutex mutex;
  LogFilter filter = *parse_filter(kDefaultFilter);
  std::shared_ptr<spdlog::sinks::stdout_sink_mt> sink = make_sink(true);
  std::map<std::string, std::shared_ptr<const Logger>, std::less<>> loggers;

  static std::shared_ptr<spdlog::sinks::stdout_sink_mt> make_sink(bool colour) {
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    sink->set_formatter(std::make_unique<LineFormatter>(colour));
    return sink;
  }
};

Registry& registry() {
  static Registry* instance = new Registry();  // never destroyed: loggers may log during exit
  return *instance;
}

}  // namespace

std::optional<LogFilter> parse_filter(std::string_view text) {
  LogFilter filter;
  while (true) {
    std::size_t comma = text.find(',');
    std::string_view part = trim_blanks(text.substr(0, comma));
    if (!part.empty()) {
      FilterDirective directive;
      std::size_t equals = part.find('=');
      if (equals == std::string_view::npos) {
        auto level = parse_level(part);
        if (!level) return std::nullopt;
        directive.level = *level;
      } else {
        std::string_view target = trim_blanks(part.substr(0, equals));
        auto level = parse_level(trim_blanks(part.substr(equals + 1)));
        if (target.empty() || !level) return std::nullopt;
        directive.target = std::string(target);
        directive.level = *level;
      }
      filter.directives.push_back(std::move(directive));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (filter.directives.empty()) return std::nullopt;
  return filter;
}

spdlog::level::level_enum level_for(const LogFilter& filter, std::string_view target) {
  const FilterDirective* best = nullptr;
  for (const FilterDirective& directive : filter.directives) {
    bool matches = directive.target.empty() || target == directive.target ||
                   (target.size() > directive.target.size() + 1 &&
                    target.substr(0, directive.target.size()) == directive.target &&
                    target.substr(directive.target.size(), 2) == "::");
    if (matches && (best == nullptr || directive.target.size() >= best->target.size())) {
      best = &directive;
    }
  }
  return best ? best->level : spdlog::level::off;
}

std::string format_line(std::chrono::system_clock::time_point time, spdlog::level::level_enum level,
                        std::string_view target, std::string_view message, bool colour) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  long long seconds = micros / 1000000;
  long long fraction = micros % 1000000;
  if (fraction < 0) {
    fraction += 1000000;
    seconds -= 1;
  }
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[48];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(stamp + n, sizeof stamp - n, ".%06lldZ", fraction);

  std::string line;
  line.reserve(64 + target.size() + message.size());
  if (colour) {
    line.append(kDim).append(stamp).append(kReset).append(" ");
    line.append(level_colour(level)).append(level_text(level)).append(kReset).append(" ");
    line.append(kDim).append(target).append(kReset).append(kDim).append(":").append(kReset).append(" ");
  } else {
    line.append(stamp).append(" ").append(level_text(level)).append(" ");
    line.append(target).append(": ");
  }
  line.append(message).append("\n");
  return line;
}

void install() {
  const char* no_colour = std::getenv("NO_COLOR");
  bool colour = no_colour == nullptr || no_colour[0] == '\0';
  const char* filter_text = std::getenv(kFilterVariable);
  std::optional<LogFilter> filter;
  if (filter_text != nullptr) filter = parse_filter(filter_text);

  Registry& state = registry();
  std::lock_guard lock(state.mutex);
  state.filter = filter ? *filter : *parse_filter(kDefaultFilter);
  state.sink->set_formatter(std::make_unique<LineFormatter>(colour));
  for (auto& [target, existing] : state.loggers) existing->backend().set_level(level_for(state.filter, target));
}

void Logger::write(spdlog::level::level_enum level, fmt::string_view text, fmt::format_args args) const {
  if (!backend_->should_log(level)) return;
  // A line that cannot be formatted or written is dropped: logging never
  // fails the work it reports on.
  try {
    std::string message = fmt::vformat(text, args);
    backend_->log(level, spdlog::string_view_t(message));
  } catch (...) {
  }
}

std::shared_ptr<const Logger> logger(const std::string& target) {
  Registry& state = registry();
  std::lock_guard lock(state.mutex);
  auto found = state.loggers.find(target);
  if (found != state.loggers.end()) return found->second;
  auto backend = std::make_shared<spdlog::logger>(target, state.sink);
  backend->set_level(level_for(state.filter, target));
  backend->flush_on(spdlog::level::trace);
  auto created = std::make_shared<const Logger>(std::move(backend));
  state.loggers.emplace(target, created);
  return created;
}

}  // namespace quorvex::logging
