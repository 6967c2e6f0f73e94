/*
 * Exercises Admit for peers that carry no process descriptor, where the pid alone leads to the
 * process. The first test runs a table of cases with a temporary directory as the cgroup hierarchy
 * and replaced process lookups, so the cgroup.procs files there show which moves were written. The
 * second uses the host's real hierarchy and a spawned process of user 65534, and compares that
 * process's group before and after each request. Both build the Peer by hand and vary its user and
 * accept time.
 */
#include "daemon/split_groups.h"

#include <unistd.h>

#include <cerrno>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/defer.h"
#include "base/files.h"
#include "tests/testing.h"

namespace talvoro::daemon {
namespace {

using namespace std::chrono_literals;
using talvoro::testing::HasError;
using talvoro::testing::IsOk;
using talvoro::testing::ReadFile;
using talvoro::testing::WriteFile;

constexpr pid_t kPid = 4321;
constexpr uid_t kUser = 1000;
// The table's start times are read against this: 100s lies before the accept, 500s equals it and
// still passes, 501s is too late.
constexpr std::chrono::nanoseconds kAccepted = 500s;

// Without a process descriptor from the kernel the pid is all the daemon
// has: whoever holds it when the request is handled is checked against the
// peer. The stand-in process behind the pid is described by the operations.
TEST(SplitGroupsAdmit, WithoutAPeerPidfdOnlyTheRequestersOwnProcessMoves) {
  // The peer's side, the answers of the replaced lookups and the expected outcome of one request.
  // Entries are filled by position, so a new field in the middle shifts every row.
  struct Case {
    std::string name;
    uid_t peerUid = kUser;
    std::chrono::nanoseconds acceptedAt = kAccepted;
    base::Result<void> opens = base::Ok();  // what pidfd_open gives
    // What reading the process behind the pid gives, before and after the
    // move.
    std::vector<base::ProcessInfo> reads;
    std::string error;  // empty: admitted
    bool movedBack = false;
  };
  const base::ProcessInfo own{kUser, 100s};
  // The length of `reads` is also the number of lookups expected: two when the first check passes
  // and the process is checked again after the move, one when the first check refuses, none when
  // opening the process fails.
  const std::vector<Case> cases = {
      {"the requester's own process", kUser, kAccepted, base::Ok(), {own, own}, "", false},
      {"started in the tick of the accept", kUser, kAccepted, base::Ok(), {{kUser, kAccepted}, {kUser, kAccepted}},
       "", false},
      {"the pid went to another user's process", kUser, kAccepted, base::Ok(), {{0, 100s}},
       "process 4321 is not the requester's: it belongs to user 0", false},
      {"the pid went to a later process of the same user", kUser, kAccepted, base::Ok(), {{kUser, 501s}},
       "process 4321 is not the requester's: it started after the connection", false},
      {"root moves any user's process", 0, kAccepted, base::Ok(), {{65534, 100s}, {65534, 100s}}, "", false},
      {"root moves no later process", 0, kAccepted, base::Ok(), {{0, 501s}},
       "process 4321 is not the requester's: it started after the connection", false},
      {"the accept's time unknown", kUser, {}, base::Ok(), {own},
       "cannot make sure process 4321 is the requester's: the time of the connection is unknown", false},
      {"the pid is nobody's", kUser, kAccepted, base::Error::Errno(ESRCH, "pidfd_open"), {},
       "the requesting process has ended", false},
      {"no process descriptors", kUser, kAccepted, base::Error::Errno(ENOSYS, "pidfd_open"), {},
       base::Wrap(base::Error::Errno(ENOSYS, "pidfd_open"), "cannot make sure process 4321 is the requester's").message(),
       false},
      {"the pid went to another user's process during the move", kUser, kAccepted, base::Ok(), {own, {0, 100s}},
       "process 4321 is not the requester's: it belongs to user 0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    talvoro::testing::TempDir dir;
    const std::string root = dir.Sub("cgroup");
    ASSERT_THAT(base::MkdirAll(root + "/tv/exclude", 0755), IsOk());
    ASSERT_THAT(base::MkdirAll(root + "/user.slice/app.scope", 0755), IsOk());
    // Plain files play the part of the kernel's cgroup.procs. They start empty, so any text found
    // later was written by Admit.
    WriteFile(root + "/tv/exclude/cgroup.procs", "");
    WriteFile(root + "/user.slice/app.scope/cgroup.procs", "");
    SplitGroups groups(netops::SplitMode::kExclude, "tv", [root]() -> base::Result<std::string> { return root; });
    std::vector<pid_t> opened;
    // Pid 4321 need not exist on the test machine, so the descriptor handed back is that of the
    // test itself, which keeps a check for a still running process satisfied.
    groups.openProcess = [&](pid_t pid) -> base::Result<base::UniqueFd> {
      opened.push_back(pid);
      if (!c.opens.ok()) return c.opens.error();
      // A process that runs throughout: this one.
      return base::PidFdOpen(::getpid());
    };
    size_t read = 0;
    groups.readProcess = [&](pid_t pid) -> base::Result<base::ProcessInfo> {
      EXPECT_EQ(pid, kPid);
      // A read beyond the list does not raise `read`, so the count compared below would miss it;
      // this error makes the admission fail instead.
      if (read >= c.reads.size()) return base::Error("read too often");
      return c.reads[read++];
    };
    // The group the process was in before the move, and so the place it must return to when the
    // second check fails.
    groups.groupOf = [](pid_t) -> base::Result<std::string> { return std::string("/user.slice/app.scope"); };

    auto admitted = groups.Admit(ipc::Peer{.pid = kPid, .uid = c.peerUid, .gid = 1000, .acceptedAt = c.acceptedAt});
    // Holds for refused requests too: the process is opened exactly once, and for the peer's pid.
    EXPECT_EQ(opened, std::vector<pid_t>{kPid});
    EXPECT_EQ(read, c.reads.size());
    if (c.error.empty()) {
      EXPECT_EQ(admitted.value_or(0), kPid);
      EXPECT_EQ(ReadFile(root + "/tv/exclude/cgroup.procs"), "4321\n");
    } else {
      EXPECT_THAT(admitted, HasError(c.error));
      // After an undone move this file still holds the pid, because a plain file does not lose it
      // when the pid is written to another one, as a real cgroup would. Only the original group's
      // file can show the return.
      if (!c.movedBack) {
        EXPECT_EQ(ReadFile(root + "/tv/exclude/cgroup.procs"), "") << "nothing moves";
      }
    }
    EXPECT_EQ(ReadFile(root + "/user.slice/app.scope/cgroup.procs"), c.movedBack ? "4321\n" : "");
  }
}

// The real thing: a process of another user behind the pid of a peer
// without a process descriptor, in a uniquely named group of the host's
// hierarchy that is removed again.
TEST(PrivilegedSplitGroupsAdmit, AnotherUsersProcessBehindThePidIsRefused) {
  TALVORO_REQUIRE_SANDBOX();
  auto root = base::FindUnifiedCgroup();
  ASSERT_THAT(root, IsOk());
  // The test's own pid in the name keeps runs at the same time on one host out of each other's
  // groups.
  const std::string top = "talvoro-test-admit-" + std::to_string(::getpid());
  SplitGroups groups(netops::SplitMode::kExclude, top);
  // Deferred steps run in reverse order of declaration, so the process started below is killed and
  // waited for before its group is removed.
  base::Defer removeGroups([&] { EXPECT_THAT(groups.Remove(), IsOk()); });

  const std::chrono::nanoseconds beforeStart = base::BootTime();
  base::SpawnOptions options;
  // setpriv changes the ids and then executes sleep in the same process, so the pid stays valid
  // throughout.
  options.argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sleep", "30"};
  auto nobody = base::Spawn(options);
  ASSERT_THAT(nobody, IsOk());
  base::Defer stop([&] {
    (void)nobody->Kill();
    (void)nobody->Wait(base::Background());
  });
  const pid_t pid = nobody->Pid();
  // Spawn can return before setpriv has switched users; until then the real user is still the one
  // running the test, and the refusal below would name the wrong user.
  ASSERT_TRUE(talvoro::testing::Eventually(
      [&] {
        auto info = base::ReadProcessInfo(pid);
        return info.ok() && info->realUid == 65534;
      },
      5s));
  auto before = base::ProcessCgroup(pid);
  ASSERT_THAT(before, IsOk());
  // Read once the process is known to run, so its start cannot be later than this accept time.
  // `beforeStart - 1s` is the opposite case, earlier than the start however coarsely that is
  // recorded.
  const std::chrono::nanoseconds accepted = base::BootTime();

  EXPECT_THAT(groups.Admit(ipc::Peer{.pid = pid, .uid = 1000, .gid = 1000, .acceptedAt = accepted}),
              HasError(fmt::format("process {} is not the requester's: it belongs to user 65534", pid)));
  EXPECT_EQ(base::ProcessCgroup(pid).value_or(""), *before);
  // Its own user, but a connection accepted before it started.
  EXPECT_THAT(groups.Admit(ipc::Peer{.pid = pid, .uid = 65534, .gid = 65534, .acceptedAt = beforeStart - 1s}),
              HasError(fmt::format("process {} is not the requester's: it started after the connection", pid)));
  EXPECT_EQ(base::ProcessCgroup(pid).value_or(""), *before);

  // The same pid is now admitted with matching user and accept time, which shows that the two
  // refusals came from those values and not from the process or the group.
  EXPECT_EQ(groups.Admit(ipc::Peer{.pid = pid, .uid = 65534, .gid = 65534, .acceptedAt = accepted}).value_or(0), pid);
  EXPECT_EQ(base::ProcessCgroup(pid).value_or(""), "/" + top + "/exclude");
}

}  // namespace
}  // namespace talvoro::daemon
