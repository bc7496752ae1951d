#include "tests/server/support/small_disk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvex::server::testing {

namespace {

// Starts a process that waits on a line from this one and, should this one
// end without a word on it (killed: no destructor ran), unmounts `folder`
// and removes it. A test ended by its time-out is killed with the processes
// it started, so the watcher is nobody's child (its parent leaves at once)
// and in a session of its own. The line's end here (close-on-exec, so the
// servers a test starts do not hold it), or -1 when it could not be started.
int start_unmount_watcher(const std::filesystem::path& folder) {
  int line[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, line) != 0) return -1;
  const std::string path = folder.string();
  const pid_t child = ::fork();
  if (child == 0) {
    // A child of a threaded process makes only system calls.
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    // Holds nothing of the test's: not its output (a runner reads that to
    // its end), its sockets or its end of the line.
    ::dup2(line[1], STDIN_FILENO);
    const int nowhere = ::open("/dev/null", O_WRONLY);
    ::dup2(nowhere, STDOUT_FILENO);
    ::dup2(nowhere, STDERR_FILENO);
    ::close_range(3, ~0U, 0);
    char word = 0;
    ssize_t got = 0;
    do {
      got = ::read(STDIN_FILENO, &word, 1);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
      ::umount2(path.c_str(), MNT_DETACH);
      ::rmdir(path.c_str());
    }
    ::_exit(0);
  }
  ::close(line[1]);
  if (child < 0) {
    ::close(line[0]);
    return -1;
  }
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  return line[0];
}

}  // namespace

SmallDisk::SmallDisk(std::uint64_t bytes) {
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tmpfs", folder_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
    mounted_ = true;
    watcher_ = start_unmount_watcher(folder_.path());
  } else {
    why_ = "cannot mount a small tmpfs disk for the test (needs root): " + std::string(std::strerror(errno));
  }
}

SmallDisk::~SmallDisk() {
  // Lazily, so that a descriptor a failing test left open cannot keep it.
  if (mounted_) ::umount2(folder_.path().c_str(), MNT_DETACH);
  if (watcher_ >= 0) {
    // Unmounted here: the watcher leaves it be.
    (void)::send(watcher_, "u", 1, MSG_NOSIGNAL);
    ::close(watcher_);
  }
}

std::uint64_t SmallDisk::free_bytes() const {
  struct statvfs disk {};
  if (::statvfs(folder_.path().c_str(), &disk) != 0) return 0;
  return static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
}

}  // namespace quorvex::server::testing
