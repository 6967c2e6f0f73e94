#include "base/cgroup.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "tests/testing.h"

namespace talvoro::base {
namespace {

using talvoro::testing::HasError;
using talvoro::testing::IsOk;

TEST(UnifiedCgroupMounts, RootMountsFirstLaterOnesBeforeEarlierOnes) {
  struct Case {
    std::string name;
    std::string mountinfo;
    std::vector<std::string> want;
  };
  const std::string tmpfs = "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n";
  const std::string v1 = "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n";
  const std::vector<Case> cases = {
      {"unified",
       "30 23 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n",
       {"/sys/fs/cgroup"}},
      {"hybrid",
       tmpfs + v1 + "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n",
       {"/sys/fs/cgroup/unified"}},
      {"hybrid, then the hierarchy mounted over /sys/fs/cgroup",
       tmpfs + "42 32 0:39 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n" +
           "50 23 0:39 / /sys/fs/cgroup rw - cgroup2 none rw\n",
       {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}},
      {"a group of it bind-mounted (a container) after the root",
       "42 23 0:39 / /a\\040b rw - cgroup2 cgroup2 rw\n60 23 0:39 /user.slice /c rw - cgroup2 cgroup2 rw\n",
       {"/a b", "/c"}},
      {"version 1 only", tmpfs + v1, {}},
      {"garbage", "no fields\n1 2 3\n - cgroup2\n", {}},
      // The kernel escapes only space, tab, line feed and backslash: any
      // other white space is part of the mount point.
      {"white space the kernel leaves as it is",
       "42 23 0:39 / /a\rb\v\xC2\xA0" "c rw - cgroup2 cgroup2 rw\n60 23 0:39 /user.slice /d\fe rw - cgroup2 none rw\n",
       {"/a\rb\v\xC2\xA0" "c", "/d\fe"}},
  };
  for (const Case& c : cases) EXPECT_EQ(UnifiedCgroupMounts(c.mountinfo), c.want) << c.name;
}

TEST(ParseProcessCgroup, TheUnifiedHierarchysLine) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // empty: an error
  };
  const std::vector<Case> cases = {
      {"unified only", "0::/user.slice/user-1000.slice/session-2.scope\n",
       "/user.slice/user-1000.slice/session-2.scope"},
      {"hybrid", "12:cpu,cpuacct:/user.slice\n1:name=systemd:/x\n0::/init.scope\n", "/init.scope"},
      {"the root", "0::/\n", "/"},
      {"version 1 only", "12:cpu,cpuacct:/user.slice\n", ""},
      {"not a path", "0::user.slice\n", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    auto got = ParseProcessCgroup(c.text);
    if (c.want.empty()) {
      EXPECT_THAT(got, HasError("not in a cgroup v2 group")) << c.name;
    } else {
      EXPECT_EQ(got.value_or(""), c.want) << c.name;
    }
  }
}

// Real groups in the host's unified hierarchy (shared with the host, so
// named after this process and removed).
TEST(PrivilegedCgroup, CreateMoveAndRemoveWithProcessesInside) {
  auto root = FindUnifiedCgroup();
  ASSERT_THAT(root, IsOk());
  // The process id keeps test runs that share the host's hierarchy from using the same group.
  const std::string top = JoinPath(*root, "talvoro-test-" + std::to_string(::getpid()));
  const std::string group = top + "/exclude";
  // Creates three levels in one call: the top group, exclude and child.
  ASSERT_THAT(CreateCgroup(group + "/child"), IsOk());
  ASSERT_THAT(CreateCgroup(group), IsOk());  // again: fine

  SpawnOptions options;
  options.argv = {"sleep", "30"};
  auto inGroup = Spawn(options);
  auto inChild = Spawn(options);
  ASSERT_THAT(inGroup, IsOk());
  ASSERT_THAT(inChild, IsOk());
  ASSERT_THAT(MoveToCgroup(group, inGroup->Pid()), IsOk());
  ASSERT_THAT(MoveToCgroup(group + "/child", inChild->Pid()), IsOk());
  // ProcessCgroup reports a path below the hierarchy's root, so the mount point is cut off the
  // front of the expected value.
  EXPECT_EQ(ProcessCgroup(inChild->Pid()).value_or(""), group.substr(root->size()) + "/child");
  // The process in the child group must not appear here, since the list covers the group itself
  // only.
  EXPECT_EQ(CgroupProcesses(group).value_or({}), std::vector<pid_t>{inGroup->Pid()});

  // This id is above the largest one Linux hands out, so no such process can exist.
  EXPECT_THAT(MoveToCgroup(group, 0x3fffffff), ::testing::Not(IsOk()));

  ASSERT_THAT(RemoveCgroup(top, *root), IsOk());
  // A failed lookup counts as still existing, so it cannot pass for a removal.
  EXPECT_FALSE(Exists(top).value_or(true));
  auto rootProcs = CgroupProcesses(*root);
  ASSERT_THAT(rootProcs, IsOk());
  // Removal has to move the processes, not end them, so both must turn up in the root group's
  // list.
  for (pid_t pid : {inGroup->Pid(), inChild->Pid()}) {
    EXPECT_NE(std::find(rootProcs->begin(), rootProcs->end(), pid), rootProcs->end()) << pid;
  }
  EXPECT_THAT(RemoveCgroup(top, *root), IsOk());  // gone already: fine
  // Ends and reaps both sleepers, which would otherwise stay in the root group for the rest of
  // their 30 seconds.
  for (Process* p : {&*inGroup, &*inChild}) {
    (void)p->Kill();
    (void)p->Wait(Background());
  }
}

}  // namespace
}  // namespace talvoro::base
