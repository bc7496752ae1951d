#pragma once
// Test fixtures shared by the server tests: a temporary folder removed at
// the end, and environment variables and working folders restored at the end.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/files.h"

namespace quorvex::server::testing {

// A fresh folder under the system's temp folder, removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable until destroyed.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Changes the working folder until destroyed.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& folder);
  ~ScopedCwd();

 private:
  std::filesystem::path previous_;
};

// The descriptors open in this process that lead to a removed file in
// `folder` (an unnamed O_TMPFILE file, or one unlinked after it was made).
std::size_t removed_files_open(const std::filesystem::path& folder);

using quorvex::testing::read_file;
using quorvex::testing::write_file;

}  // namespace quorvex::server::testing
