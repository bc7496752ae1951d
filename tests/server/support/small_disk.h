#pragma once
// A small disk of its own for a test: a tmpfs of a given size mounted on a
// fresh folder, unmounted (with what it holds) at the end, also when the
// test's process ends without reaching it (killed at its time-out). Mounting
// needs root (CAP_SYS_ADMIN); where it cannot be done, mounted() is false and
// why() says so, and the test skips with that message.

#include <cstdint>
#include <filesystem>
#include <string>

#include "tests/server/support/temp_dir.h"

namespace quorvex::server::testing {

class SmallDisk {
 public:
  explicit SmallDisk(std::uint64_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::filesystem::path& path() const { return folder_.path(); }
  // Bytes free on the disk now.
  std::uint64_t free_bytes() const;

 private:
  TempDir folder_;
  bool mounted_ = false;
  std::string why_;
  // This process's end of the line to the process that unmounts the disk
  // should this one end first (-1: none could be started).
  int watcher_ = -1;
};

}  // namespace quorvex::server::testing
