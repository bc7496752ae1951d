#include "common/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/waiting.h"

namespace quorvex {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

// A fresh folder that disappears with the test.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "quorvex-process-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

SpawnRequest command(std::string program, std::vector<std::string> arguments = {}) {
  SpawnRequest request;
  request.program = std::move(program);
  request.arguments = std::move(arguments);
  return request;
}

// Runs `request` with its standard output sent to a file and gives that
// output once the child has ended.
std::string run_to_text(SpawnRequest request, const fs::path& out_file) {
  int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  request.stdout_fd = out;
  auto child = spawn_process(request);
  close(out);
  EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error().message);
  if (!child.ok()) return {};
  auto status = wait_for_exit(*child);
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  return read_file(out_file);
}

// A child that listens on a free TCP port of `address` and prints the port.
struct Listener {
  ChildProcess child;
  std::uint16_t port = 0;
};

Listener start_listener(const std::string& address) {
  int ends[2];
  EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
  SpawnRequest request =
      command("node", {"-e", "const s=require('net').createServer().listen(0,'" + address +
                                 "',()=>console.log(s.address().port));"});
  request.stdout_fd = ends[1];
  auto child = spawn_process(request);
  close(ends[1]);
  Listener listener;
  std::string line;
  char c;
  while (read(ends[0], &c, 1) == 1 && c != '\n') line += c;
  close(ends[0]);
  if (child.ok()) listener.child = std::move(*child);
  listener.port = static_cast<std::uint16_t>(std::atoi(line.c_str()));
  return listener;
}

TEST(ProcessTest, ChildEnvironmentCopiesParentAndSetsVariables) {
  const char* parent[] = {"A=1", "PATH=/bin", "B=2", "A=dup", "AB=keep", nullptr};
  auto env = child_environment(parent, {{"A", "x"}, {"NEW", "n"}, {"B", ""}, {"NEW", "m"}});
  EXPECT_EQ(env, (std::vector<std::string>{"A=x", "PATH=/bin", "B=", "AB=keep", "NEW=m"}));
  const char* empty[] = {nullptr};
  EXPECT_EQ(child_environment(empty, {}), std::vector<std::string>{});
}

TEST(ProcessTest, ChildGetsArgumentsWorkingFolderAndEnvironment) {
  TempDir dir;
  fs::create_directory(dir.path / "work");
  setenv("QUORVEX_PROCESS_TEST_INHERITED", "parent value", 1);  // test process only
  SpawnRequest request = command(
      "/bin/sh", {"-c",
                  "printf '%s|' \"$1\" \"$2\" \"$(pwd)\" \"$QUORVEX_PROCESS_TEST_INHERITED\" "
                  "\"$QUORVEX_PROCESS_TEST_SET\"",
                  "sh", "first arg", "second; $(not run)"});
  request.working_dir = dir.path / "work";
  request.environment = {{"QUORVEX_PROCESS_TEST_SET", "set for child"}};
  EXPECT_EQ(run_to_text(request, dir.path / "out"),
            "first arg|second; $(not run)|" + (dir.path / "work").string() +
                "|parent value|set for child|");
  EXPECT_EQ(getenv("QUORVEX_PROCESS_TEST_SET"), nullptr);
}

TEST(ProcessTest, ChildHasOnlyStandardStreamsDefaultSigpipeAndEmptyMask) {
  TempDir dir;
  int leaked = open("/dev/null", O_RDONLY);  // no close-on-exec, like an Asio socket
  ASSERT_GE(leaked, 3);
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous{};
  sigaction(SIGPIPE, &ignore, &previous);
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);

  // The shell lists its own descriptors; grep, started directly, shows the
  // mask and dispositions it was started with.
  std::string out =
      run_to_text(command("/bin/sh", {"-c", "ls /proc/$$/fd"}), dir.path / "fds") +
      run_to_text(command("grep", {"-E", "^(SigBlk|SigIgn):", "/proc/self/status"}),
                  dir.path / "signals");

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &previous, nullptr);
  close(leaked);

  std::istringstream lines(out);
  std::vector<std::string> fds;
  std::string line, blocked_line, ignored_line;
  while (std::getline(lines, line)) {
    if (line.starts_with("SigBlk:")) blocked_line = line;
    else if (line.starts_with("SigIgn:")) ignored_line = line;
    else fds.push_back(line);
  }
  // The shell reads its own fd folder: 0, 1, 2 and nothing else of ours.
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(blocked_line, "SigBlk:\t0000000000000000");
  ASSERT_FALSE(ignored_line.empty());
  unsigned long long ignored_bits = std::stoull(ignored_line.substr(8), nullptr, 16);
  EXPECT_EQ(ignored_bits & (1ULL << (SIGPIPE - 1)), 0u);
}

TEST(ProcessTest, SpawnFailuresGiveTheSystemReason) {
  auto missing = spawn_process(command("/nonexistent/quorvex-program"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");

  auto not_on_path = spawn_process(command("quorvex-no-such-program-on-path"));
  ASSERT_FALSE(not_on_path.ok());
  EXPECT_EQ(not_on_path.error().message, "No such file or directory (os error 2)");

  SpawnRequest in_missing_folder = command("/bin/true");
  in_missing_folder.working_dir = "/nonexistent/folder";
  auto bad_folder = spawn_process(in_missing_folder);
  ASSERT_FALSE(bad_folder.ok());
  EXPECT_EQ(bad_folder.error().message, "No such file or directory (os error 2)");
}

TEST(ProcessTest, ChildStaysInParentGroupAndIsKilledAndReaped) {
  auto child = spawn_process(command("sleep", {"30"}));
  ASSERT_TRUE(child.ok());
  EXPECT_EQ(getpgid(child->pid), getpgrp());
  EXPECT_FALSE(try_reap(*child).has_value());

  ChildProcess owner = std::move(*child);
  EXPECT_EQ(child->pid, 0);
  kill_and_reap(owner);
  EXPECT_TRUE(owner.reaped);
  EXPECT_FALSE(try_reap(owner).has_value());
  kill_and_reap(owner);  // reaped already: nothing is signalled

  ChildProcess unset;
  kill_and_reap(unset);
  EXPECT_FALSE(wait_for_exit(unset).has_value());
}

TEST(ProcessTest, WaitWithLimitSeesExitStatus) {
  auto quick = spawn_process(command("/bin/sh", {"-c", "exit 3"}));
  ASSERT_TRUE(quick.ok());
  auto status = wait_for_exit(*quick, quorvex::testing::kEventCeiling);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 3);

  auto slow = spawn_process(command("sleep", {"30"}));
  ASSERT_TRUE(slow.ok());
  EXPECT_FALSE(wait_for_exit(*slow, std::chrono::milliseconds(50)).has_value());
  kill_and_reap(*slow);
}

TEST(ProcessTest, AcceptablePidRule) {
  const struct {
    long long pid;
    bool acceptable;
  } cases[] = {
      {-5, false},
      {0, false},
      {1, false},
      {getpid(), false},
      {getppid(), false},
      {std::numeric_limits<pid_t>::max(), true},
      {static_cast<long long>(std::numeric_limits<pid_t>::max()) + 1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_acceptable_pid(c.pid), c.acceptable) << c.pid;
  for (long long pid : {2LL, 3LL}) {
    if (pid != getpid() && pid != getppid()) {
      EXPECT_TRUE(is_acceptable_pid(pid)) << pid;
    }
  }
}

TEST(ProcessTest, ParsesPidLinesLikeLsofPrints) {
  std::string own = std::to_string(getpid());
  std::string text = "123\n\n+456\r\n  789  \nabc\n-5\n++7\n4294967296\n1\n" + own +
                     "\n123\n12 34\n";
  EXPECT_EQ(parse_pid_lines(text), (std::vector<pid_t>{123, 456, 789}));
  EXPECT_EQ(parse_pid_lines(""), std::vector<pid_t>{});
  EXPECT_EQ(parse_pid_lines("\n\n"), std::vector<pid_t>{});
  EXPECT_EQ(parse_pid_lines("42"), std::vector<pid_t>{42});
}

TEST(ProcessTest, FindsListenersOfAPortOnBothFamilies) {
  Listener v4 = start_listener("127.0.0.1");
  Listener v6 = start_listener("::1");
  ASSERT_NE(v4.port, 0);
  ASSERT_NE(v6.port, 0);
  EXPECT_EQ(find_port_listeners(v4.port), std::vector<pid_t>{v4.child.pid});
  EXPECT_EQ(find_port_listeners(v6.port), std::vector<pid_t>{v6.child.pid});

  kill_and_reap(v4.child);
  EXPECT_EQ(find_port_listeners(v4.port), std::vector<pid_t>{});
  kill_and_reap(v6.child);
}

TEST(ProcessTest, ListsProcessesAndKillsOnlyAcceptableOnes) {
  auto child = spawn_process(command("sleep", {"30"}));
  ASSERT_TRUE(child.ok());
  // The kernel fills in the command line a moment after the exec returns.
  std::vector<ProcessInfo> processes;
  auto entry = processes.end();
  for (int attempt = 0; attempt < 200 && entry == processes.end(); ++attempt) {
    if (attempt) usleep(5000);
    processes = list_processes();
    entry = std::find_if(processes.begin(), processes.end(),
                         [&](const ProcessInfo& p) { return p.pid == child->pid; });
  }
  ASSERT_NE(entry, processes.end());
  EXPECT_EQ(entry->command, "sleep 30");
  EXPECT_EQ(entry->uid, getuid());
  EXPECT_TRUE(std::none_of(processes.begin(), processes.end(),
                           [](const ProcessInfo& p) { return p.pid == getpid(); }));

  EXPECT_TRUE(is_owned_by_current_user(child->pid));
  EXPECT_FALSE(kill_foreign_process(getpid()));
  EXPECT_TRUE(kill_foreign_process(child->pid));
  auto status = wait_for_exit(*child);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGKILL);
}

}  // namespace
}  // namespace quorvex
