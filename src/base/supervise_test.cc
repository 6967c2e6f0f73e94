/*
 * Runs real programs under Supervised and checks each way a child can end: by itself, by Stop with
 * or without SIGKILL, by a direct kill, by the end of its context and by destruction. The sleeps
 * are far longer than a test should take, so an early end comes from the signal under test, and
 * the error text tells which signal it was. Several tests also check that the pid is gone, meaning
 * that the child was reaped.
 */
#include "base/supervise.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>

#include "tests/testing.h"

namespace talvoro::base {
namespace {

using talvoro::testing::HasError;
using talvoro::testing::IsOk;
using talvoro::testing::TempDir;
using talvoro::testing::WriteFile;

// Signal 0 delivers nothing and only asks whether the pid exists. A zombie still exists, so ESRCH
// shows that the child was waited for, not merely that it died.
bool Gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Returns null after a failed start, since ASSERT macros need a void function; callers therefore
// check the pointer before using it.
std::unique_ptr<Supervised> MustStart(const Context& ctx, std::vector<std::string> argv) {
  SpawnOptions opts;
  opts.argv = std::move(argv);
  auto s = Supervised::Start(ctx, opts);
  EXPECT_THAT(s, IsOk());
  return s.ok() ? std::move(*s) : nullptr;
}

// Waits (bounded) until the file exists.
void AwaitFile(const std::string& path) {
  // At most 2000 naps of 5 ms, about 10 seconds.
  for (int i = 0; i < 2000 && !std::filesystem::exists(path); ++i) {
    ASSERT_THAT(SleepFor(Background(), std::chrono::milliseconds(5)), IsOk());
  }
  ASSERT_TRUE(std::filesystem::exists(path)) << path;
}

TEST(SupervisedTest, ExitIsPostedOnceAndKept) {
  auto s = MustStart(Background(), {"sh", "-c", "exit 3"});
  ASSERT_NE(s, nullptr);
  // Two results are nested: the outer one tells whether the wait worked, the inner one how the
  // child ended.
  auto exit = s->WaitExit(Background());
  ASSERT_THAT(exit, IsOk());
  EXPECT_THAT(*exit, HasError("exit status 3"));
  auto again = s->TryExit();
  ASSERT_TRUE(again.has_value());
  EXPECT_THAT(*again, HasError("exit status 3"));
  // Ending an ended child sends nothing and reports the same exit.
  EXPECT_THAT(s->Stop(std::chrono::milliseconds(10)), HasError("exit status 3"));
  EXPECT_THAT(s->Kill(), HasError("exit status 3"));
  EXPECT_TRUE(Gone(s->process().Pid()));
}

TEST(SupervisedTest, CleanExitIsSuccess) {
  auto s = MustStart(Background(), {"true"});
  ASSERT_NE(s, nullptr);
  // The descriptor turns readable when the waiter posts the exit, so TryExit must find it without
  // waiting.
  pollfd p{s->ExitReadyFd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 60'000), 1);
  auto exit = s->TryExit();
  ASSERT_TRUE(exit.has_value());
  EXPECT_THAT(*exit, IsOk());
}

TEST(SupervisedTest, ExitHookRunsOnceWhenTheChildEnds) {
  // Atomic because the hook runs on the waiter thread. It is declared before the child so that it
  // outlives the waiter, which is joined at the latest when s is destroyed.
  std::atomic<int> calls{0};
  SpawnOptions opts;
  opts.argv = {"sleep", "30"};
  auto s = Supervised::Start(Background(), opts, [&] { ++calls; });
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ(calls.load(), 0);
  // Kills through the Process, behind the back of Supervised, so the exit still has to arrive
  // through the waiter.
  ASSERT_THAT((*s)->process().Kill(), IsOk());
  // Taking the exit joins the waiter task, which has run the hook by then.
  ASSERT_THAT((*s)->WaitExit(Background()), IsOk());
  EXPECT_EQ(calls.load(), 1);
  (void)(*s)->Stop(std::chrono::milliseconds(10));
  EXPECT_EQ(calls.load(), 1);
}

TEST(SupervisedTest, StopTerminatesWithinTheGrace) {
  auto s = MustStart(Background(), {"sleep", "1000"});
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(s->TryExit().has_value());
  // "terminated" rather than "killed" proves that SIGTERM was enough.
  EXPECT_THAT(s->Stop(std::chrono::seconds(30)), HasError("signal: terminated"));
  EXPECT_TRUE(Gone(s->process().Pid()));
}

TEST(SupervisedTest, StopKillsWhatIgnoresTerm) {
  TempDir dir;
  std::string mark = dir.Sub("trapped");
  // An ignored signal stays ignored across exec, so sleep inherits the trap. The mark file, passed
  // as $0, is created only after the trap is set.
  auto s = MustStart(Background(), {"sh", "-c", "trap '' TERM; : > \"$0\"; exec sleep 1000", mark});
  ASSERT_NE(s, nullptr);
  // Without this wait SIGTERM could arrive before the trap and end the shell at once.
  AwaitFile(mark);
  EXPECT_THAT(s->Stop(std::chrono::milliseconds(100)), HasError("signal: killed"));
  EXPECT_TRUE(Gone(s->process().Pid()));
}

TEST(SupervisedTest, EndOfTheContextKills) {
  auto [ctx, cancel] = WithCancel(Background());
  auto s = MustStart(ctx, {"sleep", "1000"});
  ASSERT_NE(s, nullptr);
  cancel();
  // Waits on a fresh context, as the cancelled one could end the wait before the exit is posted.
  auto exit = s->WaitExit(Background());
  ASSERT_THAT(exit, IsOk());
  EXPECT_THAT(*exit, HasError("signal: killed"));
  EXPECT_TRUE(Gone(s->process().Pid()));
}

TEST(SupervisedTest, WaitExitHonoursItsContext) {
  auto s = MustStart(Background(), {"sleep", "1000"});
  ASSERT_NE(s, nullptr);
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(20));
  EXPECT_THAT(s->WaitExit(ctx), HasError("context deadline exceeded"));
  // Running out of time ends only the wait; the child runs on until s is destroyed.
  EXPECT_FALSE(s->TryExit().has_value());
}

TEST(SupervisedTest, DestructionKillsAndReaps) {
  int pid = 0;
  {
    auto s = MustStart(Background(), {"sleep", "1000"});
    ASSERT_NE(s, nullptr);
    pid = s->process().Pid();
    // Shows that the pid was there before, so that its absence below means something.
    EXPECT_FALSE(Gone(pid));
  }
  EXPECT_TRUE(Gone(pid));
}

TEST(SupervisedTest, SpawnErrorsAreReturnedUnchanged) {
  SpawnOptions opts;
  opts.argv = {"/nonexistent/talvoro-program"};
  EXPECT_THAT(Supervised::Start(Background(), opts),
              HasError("fork/exec /nonexistent/talvoro-program: No such file or directory"));
}

TEST(BinaryAvailableTest, Table) {
  // Both files are available although only one has an execute bit, since an absolute path is
  // merely checked with stat.
  TempDir dir;
  WriteFile(dir.Sub("plain"), "data", 0600);
  WriteFile(dir.Sub("tool"), "#!/bin/sh\n", 0700);
  struct Case {
    std::string path;
    bool available;
  } cases[] = {
      {"", false},
      {"sh", true},                        // found on PATH
      {"talvoro-no-such-program", false},  // not on PATH
      {dir.Sub("tool"), true},             // absolute, executable
      {dir.Sub("plain"), true},            // absolute: permission bits not looked at
      {dir.path().string(), false},        // absolute directory
      {dir.Sub("missing"), false},         // absolute, missing
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BinaryAvailable(c.path), c.available) << c.path;
  }
}

}  // namespace
}  // namespace talvoro::base
