#include "tests/server/support/small_disk.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/waiting.h"

namespace quorvex::server::testing {
namespace {

// Whether something is mounted on `path` in this process's view.
bool mounted_at(const std::string& path) {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (fields >> id >> parent >> device >> root >> point && point == path) return true;
  }
  return false;
}

// A test ended by its time-out is killed, and the processes it started with
// it: the small disk it mounted is unmounted all the same, and its folder
// goes. (The test here is a child of this one, killed as a runner would.)
TEST(SmallDiskTest, IsUnmountedWhenItsTestIsKilled) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small disk needs root";
  int told[2];
  ASSERT_EQ(::pipe(told), 0);
  const pid_t test = ::fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    ::close(told[0]);
    SmallDisk disk(1 << 20);
    const std::string path = disk.mounted() ? disk.path().string() : "";
    (void)::write(told[1], path.data(), path.size());
    ::close(told[1]);
    for (;;) ::pause();
  }
  ::close(told[1]);
  std::string path;
  char buffer[512];
  for (ssize_t got; (got = ::read(told[0], buffer, sizeof buffer)) > 0;) path.append(buffer, static_cast<std::size_t>(got));
  ::close(told[0]);
  ASSERT_FALSE(path.empty()) << "the killed test could not mount its disk";
  EXPECT_TRUE(mounted_at(path));
  ::kill(test, SIGKILL);
  ::waitpid(test, nullptr, 0);
  EXPECT_TRUE(quorvex::testing::wait_until([&] { return !mounted_at(path); })) << path << " is still mounted";
  EXPECT_TRUE(quorvex::testing::wait_until([&] { return !std::filesystem::exists(path); })) << path << " is left";
  if (mounted_at(path)) ::umount2(path.c_str(), MNT_DETACH);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace quorvex::server::testing
