#pragma once
// Figures of a running process that the server benchmarks print beside their
// times: the resident memory of the server under test, read from
// /proc/<pid>/status.

#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace quorvex::bench {

// The field `name` of /proc/<pid>/status ("VmHWM" for the peak resident
// set, "VmRSS" for the current one) in megabytes, or -1 when it cannot be
// read.
inline double status_megabytes(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = name + ":";
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtod(line.c_str() + prefix.size(), nullptr) / 1024.0;
  }
  return -1;
}

}  // namespace quorvex::bench
