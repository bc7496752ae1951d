#pragma once
// Where the desktop's plain lines go. Modules write through a Console record
// instead of the process streams so tests can read every line they write.

#include <functional>
#include <string_view>

namespace quorvex::desktop {

struct Console {
  // Each call writes one whole line; the line end is added by the callee.
  // Both may be called from any thread.
  std::function<void(std::string_view line)> out;
  std::function<void(std::string_view line)> err;
};

// Writes to standard output and standard error. A line reaches its stream in
// one write, so lines of different threads never interleave.
Console standard_console();

}  // namespace quorvex::desktop
