// Test support shared by every package's tests.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace talvoro::testing {

// EXPECT_THAT(result, IsOk());
MATCHER(IsOk, "is ok") {
  if (arg.ok()) return true;
  *result_listener << "error: " << arg.error().message();
  return false;
}

// EXPECT_THAT(result, HasError("exact text")): fails on success too.
MATCHER_P(HasError, text, "fails with \"" + std::string(text) + "\"") {
  if (arg.ok()) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "error: " << arg.error().message();
  return arg.error().message() == std::string(text);
}

// EXPECT_THAT(result, HasErrorContaining("part")).
MATCHER_P(HasErrorContaining, text, "fails with a text containing \"" + std::string(text) + "\"") {
  if (arg.ok()) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "error: " << arg.error().message();
  return arg.error().message().find(std::string(text)) != std::string::npos;
}

// A fresh directory removed (with its content) on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string Sub(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Writes a file (mode 0600 unless given) and fails the test on error.
void WriteFile(const std::string& path, const std::string& content, unsigned mode = 0600);
std::string ReadFile(const std::string& path);
// The permission bits of a path, not following a final link; fails the test
// when the path cannot be examined.
mode_t PermOf(const std::string& path);
// The names in `dir` that start with `prefix`, such as temporary files a
// save left behind.
std::vector<std::string> NamesStartingWith(const std::string& dir, std::string_view prefix);

// One line of a child's output from the non-blocking `fd`, without its
// newline, waiting at most `limit` in all.
base::Result<std::string> ReadLineWithin(int fd, std::chrono::milliseconds limit);

// Whether `done` holds within `limit`, asking it again every `step` (for
// state that another thread or process changes). `done` is asked once more
// at the limit, so a slow machine never loses a result that came in time;
// a costly question (a page fetch, a status request) takes a longer step.
bool Eventually(const std::function<bool()>& done, std::chrono::steady_clock::duration limit,
                std::chrono::steady_clock::duration step = std::chrono::milliseconds(5));

// A process identity that survives pid reuse: the pid and its start time.
struct ProcessId {
  pid_t pid = 0;
  unsigned long long startTime = 0;
  std::string name;
};
// What /proc/<pid>/stat says of a process; nullopt once it is gone.
struct ProcessStat {
  std::string name;
  char state = '?';
  pid_t ppid = 0;
  unsigned long long startTime = 0;
};
std::optional<ProcessStat> ReadProcessStat(pid_t pid);
// The processes /proc lists for which `keep` holds.
std::vector<ProcessId> ProcessesWhere(const std::function<bool(pid_t, const ProcessStat&)>& keep);
// The processes whose parent is `parent`, zombies included.
std::vector<ProcessId> ChildrenOf(pid_t parent);
// Whether the process still runs (a zombie does not count).
bool Alive(const ProcessId& id);
// Waits until none of `processes` runs, at most `bound`; returns those that
// still run.
std::vector<ProcessId> WaitGone(const std::vector<ProcessId>& processes, std::chrono::steady_clock::duration bound);
// "pid (name), ..." for test messages.
std::string Describe(const std::vector<ProcessId>& processes);

// Privileged suites call this first: it skips the test with a reason when the
// process is not inside the test sandbox (root in a private network and mount
// namespace), and fails it instead when CI=true.
#define TALVORO_REQUIRE_SANDBOX()                                         \
  do {                                                                    \
    std::string talvoro_why = ::talvoro::testing::SandboxMissingReason(); \
    if (!talvoro_why.empty()) {                                           \
      if (::talvoro::testing::InCI()) FAIL() << talvoro_why;              \
      GTEST_SKIP() << talvoro_why;                                        \
    }                                                                     \
  } while (false)

std::string SandboxMissingReason();
bool InCI();

// Not empty when the kernel serving this process runs in the other byte
// order: a big-endian test program under qemu-user on a little-endian
// machine reads the kernel's socket tables (/proc/net/tcp) as that kernel
// wrote them. Tests of the live tables skip there with this reason.
std::string ForeignKernelByteOrderReason();

// Not empty when this process runs under a user-mode emulator (qemu-user):
// the machine it is told it runs on is not the one a native program of the
// host sees. The emulator keeps some of the host's signals for itself, and
// their dispositions reach the children it starts.
std::string EmulatedProcessReason();

// Runs a shell command line (test set-up only) and returns its exit status;
// output goes to the test's output.
int Shell(const std::string& command);
// Runs a shell command line and returns its standard output.
std::string ShellOutput(const std::string& command);

// Path of a built program or test tool: $TALVORO_BUILD_DIR/<relative>.
std::string BuildPath(const std::string& relative);
std::string SourcePath(const std::string& relative);

}  // namespace talvoro::testing
