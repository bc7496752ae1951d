/*
 * Builds the standard Console, whose callbacks write each line to stdout or stderr.
 */
#include "desktop/console.h"

#include <cstdio>
#include <string>

namespace quorvex::desktop {
namespace {

void write_line(std::FILE* stream, std::string_view line) {
  // A copy with the newline goes out in one fwrite, then is flushed.
  std::string text(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

Console standard_console() {
  return Console{
      .out = [](std::string_view line) { write_line(stdout, line); },
      .err = [](std::string_view line) { write_line(stderr, line); },
  };
}

}  // namespace quorvex::desktop
