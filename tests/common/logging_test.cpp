#include "common/logging.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace quorvex::logging {
namespace {

using std::chrono::microseconds;
using std::chrono::system_clock;

TEST(LogLineTest, PlainAndColouredForms) {
  // 2025-01-31T09:05:07.123456Z
  system_clock::time_point time{microseconds(1738314307123456LL)};
  EXPECT_EQ(format_line(time, spdlog::level::info, "quorvex_server", "hello", false),
            "2025-01-31T09:05:07.123456Z  INFO quorvex_server: hello\n");
  EXPECT_EQ(format_line(time, spdlog::level::warn, "quorvex_server::supervisor", "w", false),
            "2025-01-31T09:05:07.123456Z  WARN quorvex_server::supervisor: w\n");
  EXPECT_EQ(format_line(time, spdlog::level::err, "t", "e", false), "2025-01-31T09:05:07.123456Z ERROR t: e\n");
  EXPECT_EQ(format_line(time, spdlog::level::critical, "t", "e", false), "2025-01-31T09:05:07.123456Z ERROR t: e\n");
  EXPECT_EQ(format_line(time, spdlog::level::debug, "t", "d", false), "2025-01-31T09:05:07.123456Z DEBUG t: d\n");
  EXPECT_EQ(format_line(time, spdlog::level::trace, "t", "x", false), "2025-01-31T09:05:07.123456Z TRACE t: x\n");
  EXPECT_EQ(format_line(system_clock::time_point{}, spdlog::level::info, "t", "m", false),
            "1970-01-01T00:00:00.000000Z  INFO t: m\n");
  EXPECT_EQ(format_line(time, spdlog::level::info, "quorvex_server", "hello", true),
            "\x1b[2m2025-01-31T09:05:07.123456Z\x1b[0m \x1b[32m INFO\x1b[0m "
            "\x1b[2mquorvex_server\x1b[0m\x1b[2m:\x1b[0m hello\n");
}

TEST(LogFilterTest, DirectivesByTargetPrefix) {
  using spdlog::level::level_enum;
  struct Case {
    const char* filter;
    const char* target;
    level_enum expected;
  };
  const Case cases[] = {
      {kDefaultFilter, "quorvex_server", spdlog::level::info},
      {kDefaultFilter, "quorvex_server::http", spdlog::level::info},
      {kDefaultFilter, "quorvex_server::routes::proxy", spdlog::level::info},
      {kDefaultFilter, "quorvex_serverx", spdlog::level::off},
      {kDefaultFilter, "some_library", spdlog::level::off},
      {"debug", "anything", spdlog::level::debug},
      {"warn,quorvex_server::supervisor=trace", "quorvex_server::supervisor", spdlog::level::trace},
      {"warn,quorvex_server::supervisor=trace", "quorvex_server", spdlog::level::warn},
      {"quorvex_server=error, quorvex_server::http=DEBUG", "quorvex_server::http", spdlog::level::debug},
      {"quorvex_server=off", "quorvex_server", spdlog::level::off},
  };
  for (const Case& c : cases) {
    std::optional<LogFilter> filter = parse_filter(c.filter);
    ASSERT_TRUE(filter) << c.filter;
    EXPECT_EQ(level_for(*filter, c.target), c.expected) << c.filter << " / " << c.target;
  }
  for (const char* bad : {"", "loud", "quorvex_server=loud", "=info", "a=b=c"}) {
    EXPECT_FALSE(parse_filter(bad)) << bad;
  }
}

// The logger formats its arguments into the line and writes nothing below
// the target's level. (QUORVEX_LOG is unset here: the default filter.)
TEST(LoggingTest, LoggerFormatsArgumentsAndHonoursTheFilter) {
  unsetenv(kFilterVariable);
  setenv("NO_COLOR", "1", 1);
  install();
  ::testing::internal::CaptureStdout();
  logger("quorvex_server::test")->info("{} of {} at {:.1f}%", 3, std::string("seven"), 42.26);
  logger("quorvex_server::test")->debug("hidden {}", 1);
  logger("some_library")->error("hidden too");
  std::string out = ::testing::internal::GetCapturedStdout();
  unsetenv("NO_COLOR");
  install();
  EXPECT_TRUE(out.ends_with("Z  INFO quorvex_server::test: 3 of seven at 42.3%\n")) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

}  // namespace
}  // namespace quorvex::logging
