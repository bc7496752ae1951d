#pragma once
// The anchor of the server benchmarks: the sqlite3 shell running the
// statements a route runs on the same file. One shell process per call runs
// them once with their output thrown away, to fill its page cache as the
// server's pooled connections are filled, then again under .timer; the
// figure is the sum of the timed runs' "Run Time: real".

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvex::bench {

// The shell's input for `statements` (each without its closing ';'); with
// `warm` false they run once, timed, with a cold page cache of their own.
inline std::string shell_input(const std::vector<std::string_view>& statements, bool warm = true) {
  std::string all;
  for (std::string_view sql : statements) all.append(sql).append(";\n");
  return "PRAGMA cache_size=-64000;\n.output /dev/null\n" + (warm ? all : std::string()) + ".timer on\n" + all;
}

// Milliseconds the shell took for the timed statements of `input` (a file
// holding a shell_input of `statements` statements). Throws when the shell
// fails or reports another number of timings.
inline double shell_millis(const std::filesystem::path& db_path, const std::filesystem::path& input,
                           std::size_t statements) {
  const std::string command = "sqlite3 -batch '" + db_path.string() + "' < '" + input.string() + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> shell(::popen(command.c_str(), "r"), ::pclose);
  if (!shell) throw std::runtime_error("cannot start sqlite3");
  double seconds = 0;
  std::size_t timed = 0;
  char line[512];
  while (std::fgets(line, sizeof line, shell.get())) {
    const std::string_view text(line);
    if (text.rfind("Run Time: real ", 0) == 0) {
      seconds += std::strtod(line + 15, nullptr);
      ++timed;
    }
  }
  if (timed != statements) {
    throw std::runtime_error("sqlite3 reported " + std::to_string(timed) + " timings, not " +
                             std::to_string(statements));
  }
  return seconds * 1e3;
}

}  // namespace quorvex::bench
