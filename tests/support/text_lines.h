#pragma once
// A program's output split into lines, for tests that read what it printed.

#include <sstream>
#include <string>
#include <vector>

namespace quorvex::testing {

// The lines of `text` without their line ends; a last line without one
// counts too.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace quorvex::testing
