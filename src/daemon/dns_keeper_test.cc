// The resolv.conf keeper alone, with a stand-in repair: it answers a change
// of the file (in place or by rename), stays quiet for its own writes, backs
// off and gives up against a program that rewrites the file in a loop,
// stops promptly even while a repair waits, and writes nothing through a
// path that a user other than root can re-point.
#include "daemon/dns_keeper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "base/files.h"
#include "tests/testing.h"

namespace talvoro::daemon {
namespace {

using namespace std::chrono_literals;
using ::talvoro::testing::Eventually;
using ::talvoro::testing::IsOk;
using ::talvoro::testing::ReadFile;
using ::talvoro::testing::TempDir;
using ::talvoro::testing::WriteFile;

constexpr char kOurs[] = "nameserver 10.128.225.1\n";

// The bound of a wait for the keeper's thread; never reached when it works.
constexpr auto kWait = 3000ms;

struct Fixture {
  TempDir dir;
  std::string path = dir.Sub("resolv.conf");
  std::atomic<int> calls{0};

  Fixture() { WriteFile(path, kOurs, 0644); }

  // Puts our content back when the file holds something else, as the
  // server's repair does.
  DNSKeeper::Repair repair() {
    return [this](const base::Context&) -> base::Result<bool> {
      calls++;
      if (ReadFile(path) == kOurs) return false;
      WriteFile(path, kOurs, 0644);
      return true;
    };
  }
};

TEST(DNSKeeper, PutsTheTunnelsContentBackAfterEveryKindOfRewrite) {
  Fixture f;
  DNSKeeper keeper(f.path, {f.path}, f.repair(), DNSKeeperLimits{.debounce = 20ms});
  ASSERT_THAT(keeper.Start(base::Background()), IsOk());
  ASSERT_TRUE(Eventually([&] { return f.calls >= 1; }, kWait));  // the first check

  WriteFile(f.path, "nameserver 192.0.2.53\n", 0644);
  EXPECT_TRUE(Eventually([&] { return keeper.Status().Repairs == 1; }, kWait));
  EXPECT_EQ(ReadFile(f.path), kOurs);

  const std::string fresh = f.dir.Sub(".resolv.conf.new");
  WriteFile(fresh, "nameserver 192.0.2.54\n", 0644);
  ASSERT_EQ(std::rename(fresh.c_str(), f.path.c_str()), 0);
  EXPECT_TRUE(Eventually([&] { return keeper.Status().Repairs == 2; }, kWait));
  EXPECT_EQ(ReadFile(f.path), kOurs);

  DNSKeeperStatus status = keeper.Status();
  EXPECT_TRUE(status.Watching);
  EXPECT_TRUE(status.LastRepair.has_value());
  EXPECT_FALSE(status.GaveUp);
  EXPECT_EQ(status.LastError, "");

  // Its own writes and a sibling's changes wake it at most for a check that
  // finds nothing to do.
  int before = keeper.Status().Repairs;
  WriteFile(f.dir.Sub("hosts"), "x\n");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(keeper.Status().Repairs, before);
  keeper.Stop();
  EXPECT_FALSE(keeper.Status().Watching);
}

TEST(DNSKeeper, AProgramThatRewritesInALoopIsFoughtOnlySoLong) {
  Fixture f;
  DNSKeeper keeper(f.path, {f.path}, f.repair(), DNSKeeperLimits{.debounce = 10ms, .maxRepairs = 4, .window = 60s});
  ASSERT_THAT(keeper.Start(base::Background()), IsOk());
  std::atomic<bool> stop{false};
  std::thread manager([&] {
    while (!stop) {
      WriteFile(f.path, "nameserver 192.0.2.53\n", 0644);
      std::this_thread::sleep_for(20ms);
    }
  });
  EXPECT_TRUE(Eventually([&] { return keeper.Status().GaveUp; }, 5000ms));
  // No more work once it gave up: the calls stop growing.
  int calls = f.calls;
  std::this_thread::sleep_for(300ms);
  stop = true;
  manager.join();
  EXPECT_EQ(f.calls, calls);
  DNSKeeperStatus status = keeper.Status();
  EXPECT_EQ(status.Repairs, 4);
  EXPECT_FALSE(status.Watching);
  EXPECT_NE(status.LastError.find("another program keeps changing " + f.path), std::string::npos) << status.LastError;
}

TEST(DNSKeeper, ARepairErrorIsReportedAndTheNextChangeTriesAgain) {
  Fixture f;
  std::atomic<bool> failing{true};
  DNSKeeper keeper(
      f.path, {f.path},
      [&](const base::Context& ctx) -> base::Result<bool> {
        if (failing) return base::Error("resolv.conf recovery conflict: changed while saving backup; backup retained");
        return f.repair()(ctx);
      },
      DNSKeeperLimits{.debounce = 10ms});
  ASSERT_THAT(keeper.Start(base::Background()), IsOk());
  WriteFile(f.path, "nameserver 192.0.2.53\n", 0644);
  EXPECT_TRUE(Eventually([&] { return !keeper.Status().LastError.empty(); }, kWait));
  failing = false;
  WriteFile(f.path, "nameserver 192.0.2.54\n", 0644);
  EXPECT_TRUE(Eventually([&] { return keeper.Status().Repairs == 1; }, kWait));
  EXPECT_EQ(keeper.Status().LastError, "");
  EXPECT_EQ(ReadFile(f.path), kOurs);
}

TEST(DNSKeeper, StopEndsARepairThatWaits) {
  Fixture f;
  std::atomic<bool> waiting{false};
  DNSKeeper keeper(
      f.path, {f.path},
      [&](const base::Context& ctx) -> base::Result<bool> {
        waiting = true;
        TRY(base::WaitDone(ctx));
        return false;
      },
      DNSKeeperLimits{.debounce = 10ms});
  ASSERT_THAT(keeper.Start(base::Background()), IsOk());
  ASSERT_TRUE(Eventually([&] { return waiting.load(); }, kWait));
  keeper.Stop();  // returns: the repair saw its context end
  EXPECT_FALSE(keeper.Status().Watching);
}

TEST(DNSKeeper, AMissingDirectoryFailsToStart) {
  TempDir dir;
  DNSKeeper keeper("resolv.conf", {dir.Sub("no/resolv.conf")},
                   [](const base::Context&) -> base::Result<bool> { return false; });
  EXPECT_FALSE(keeper.Start(base::Background()).ok());
}

// /etc/resolv.conf as a link into a directory that a user can change: the
// user could make the name there a link to any file of root's, so nothing is
// written through it, and that is said in the status.
TEST(DNSKeeper, WritesNothingThroughALinkIntoADirectoryThatAUserCanChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    std::string reason;  // empty: written
  };
  const std::vector<Case> cases = {
      {"root's", 0755, 0, ""},
      {"world-writable", 01777, 0, "is writable by group or others: dtrwxrwxrwx"},
      {"another user's", 0755, 65534, "is owned by uid 65534, not root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.Sub("etc").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.Sub("home").c_str(), 0755), 0);
    const std::string target = dir.Sub("home/resolv.conf");
    const std::string conf = dir.Sub("etc/resolv.conf");
    WriteFile(target, "nameserver 192.0.2.53\n", 0644);
    ASSERT_EQ(::symlink(target.c_str(), conf.c_str()), 0);
    ASSERT_EQ(::chown(dir.Sub("home").c_str(), c.owner, 0), 0);
    ASSERT_EQ(::chmod(dir.Sub("home").c_str(), c.mode), 0);

    std::atomic<int> calls{0};
    DNSKeeper keeper(
        conf, {conf, target},
        [&](const base::Context&) -> base::Result<bool> {
          calls++;
          if (ReadFile(target) == kOurs) return false;
          WriteFile(target, kOurs, 0644);
          return true;
        },
        DNSKeeperLimits{.debounce = 10ms});
    keeper.writes = conf;
    // The production check, below the test's directory.
    keeper.checkWrite = [&](const std::string& path) { return base::CheckRootOwnedPath(path, dir.path().string()); };
    ASSERT_THAT(keeper.Start(base::Background()), IsOk());
    if (c.reason.empty()) {
      EXPECT_TRUE(Eventually([&] { return keeper.Status().Repairs == 1; }, kWait));
      EXPECT_EQ(ReadFile(target), kOurs);
      continue;
    }
    EXPECT_TRUE(Eventually([&] { return !keeper.Status().LastError.empty(); }, kWait));
    DNSKeeperStatus status = keeper.Status();
    EXPECT_EQ(status.LastError,
              "not written: " + conf + ": directory " + dir.Sub("home") + " " + c.reason);
    EXPECT_EQ(status.Repairs, 0);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(ReadFile(target), "nameserver 192.0.2.53\n");
    keeper.Stop();
  }
}

}  // namespace
}  // namespace talvoro::daemon
