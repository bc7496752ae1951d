#pragma once
// Where a test or benchmark program finds the build it belongs to and the
// source tree that build came from, found at run time: every program lands
// in <build>/bin, and the build's CMakeCache.txt names its source tree.
// Neither path is compiled in, so two checkouts of the tree compile the same
// objects and share the compiler cache. Header-only.

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvex::testing {

// The build folder of the running program (the parent of its bin/).
inline const std::filesystem::path& build_dir() {
  static const std::filesystem::path dir =
      std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
  return dir;
}

// A program of the same build, such as "quorvex-server".
inline std::filesystem::path build_program(std::string_view name) {
  return build_dir() / "bin" / name;
}

// The source tree the build was configured from.
inline const std::filesystem::path& source_dir() {
  static const std::filesystem::path dir = [] {
    const std::filesystem::path cache = build_dir() / "CMakeCache.txt";
    std::ifstream in(cache);
    constexpr std::string_view key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(key)) return std::filesystem::path(line.substr(key.size()));
    }
    throw std::runtime_error("no source folder named in " + cache.string());
  }();
  return dir;
}

}  // namespace quorvex::testing
