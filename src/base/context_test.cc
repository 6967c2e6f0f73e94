#include "base/context.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/testing.h"

namespace talvoro::base {
namespace {

using talvoro::testing::HasError;
using talvoro::testing::IsOk;
using namespace std::chrono_literals;

bool Readable(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST(Context, BackgroundNeverEnds) {
  Context bg = Background();
  EXPECT_EQ(bg.Done(), -1);
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.IsDone());
  EXPECT_THAT(bg.Err(), IsOk());
  EXPECT_EQ(bg.PollTimeoutMs(), -1);
}

TEST(Context, CancelMakesDoneReadable) {
  auto [ctx, cancel] = WithCancel(Background());
  ASSERT_GE(ctx.Done(), 0);
  EXPECT_FALSE(Readable(ctx.Done()));
  EXPECT_THAT(ctx.Err(), IsOk());
  cancel();
  EXPECT_TRUE(Readable(ctx.Done()));
  EXPECT_TRUE(ctx.IsDone());
  auto err = ctx.Err();
  EXPECT_THAT(err, HasError("context canceled"));
  EXPECT_TRUE(Is(err.error(), Code::kCanceled));
  cancel();  // a second cancel changes nothing
  EXPECT_THAT(ctx.Err(), HasError("context canceled"));
  EXPECT_TRUE(Readable(ctx.Done()));
}

TEST(Context, CancelPropagatesDownOnly) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  EXPECT_THAT(child.Err(), HasError("context canceled"));
  EXPECT_THAT(grandchild.Err(), HasError("context canceled"));
  EXPECT_TRUE(Readable(grandchild.Done()));
  EXPECT_THAT(parent.Err(), IsOk());
  EXPECT_THAT(sibling.Err(), IsOk());
  EXPECT_FALSE(Readable(parent.Done()));

  cancel_parent();
  EXPECT_THAT(sibling.Err(), HasError("context canceled"));
  EXPECT_TRUE(Readable(sibling.Done()));
}

TEST(Context, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = WithCancel(Background());
  cancel();
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_THAT(child.Err(), HasError("context canceled"));
  EXPECT_TRUE(Readable(child.Done()));
}

TEST(Context, CancelHandleCancelsWhenDestroyedUnlessReleased) {
  Context kept;
  {
    auto [ctx, cancel] = WithCancel(Background());
    kept = ctx;
  }
  EXPECT_THAT(kept.Err(), HasError("context canceled"));

  Context released;
  {
    auto [ctx, cancel] = WithCancel(Background());
    released = ctx;
    cancel.Release();
  }
  EXPECT_THAT(released.Err(), IsOk());

  // Assigning over a handle cancels the context it held.
  auto [first, cancel_first] = WithCancel(Background());
  auto [second, cancel_second] = WithCancel(Background());
  cancel_first = std::move(cancel_second);
  EXPECT_THAT(first.Err(), HasError("context canceled"));
  EXPECT_THAT(second.Err(), IsOk());
  cancel_first();
  EXPECT_THAT(second.Err(), HasError("context canceled"));
}

TEST(Context, DeadlinesAreInheritedAndOnlyShortened) {
  auto [parent, cancel_parent] = WithTimeout(Background(), 1h);
  ASSERT_TRUE(parent.Deadline().has_value());
  auto [longer, cancel_longer] = WithTimeout(parent, 2h);
  EXPECT_EQ(longer.Deadline(), parent.Deadline());
  auto [shorter, cancel_shorter] = WithTimeout(parent, 1min);
  EXPECT_LT(*shorter.Deadline(), *parent.Deadline());
  auto [plain, cancel_plain] = WithCancel(shorter);
  EXPECT_EQ(plain.Deadline(), shorter.Deadline());

  int ms = parent.PollTimeoutMs();
  EXPECT_GT(ms, 0);
  EXPECT_LE(ms, 3600 * 1000);
}

TEST(Context, PassedDeadline) {
  auto [parent, cancel] = WithDeadline(Background(), Clock::now() - 1s);
  EXPECT_TRUE(parent.IsDone());
  auto err = parent.Err();
  EXPECT_THAT(err, HasError("context deadline exceeded"));
  EXPECT_TRUE(Is(err.error(), Code::kDeadlineExceeded));
  EXPECT_EQ(parent.PollTimeoutMs(), 0);
  // A child of it has the parent's deadline, whatever it asks for.
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  EXPECT_THAT(child.Err(), HasError("context deadline exceeded"));
  // Once ended, the reason stays: a cancel after the deadline (a handle going
  // out of scope) does not turn it into "context canceled", for the context
  // or its children.
  cancel();
  EXPECT_THAT(parent.Err(), HasError("context deadline exceeded"));
  EXPECT_THAT(child.Err(), HasError("context deadline exceeded"));
  EXPECT_TRUE(Readable(parent.Done()));
  EXPECT_TRUE(Readable(child.Done()));
}

TEST(Context, WithoutCancelKeepsNothing) {
  auto [parent, cancel] = WithTimeout(Background(), 1h);
  Context detached = WithoutCancel(parent);
  cancel();
  EXPECT_THAT(detached.Err(), IsOk());
  EXPECT_FALSE(detached.Deadline().has_value());
}

TEST(Context, ConcurrentCancelAndChildren) {
  auto [parent_ctx, cancel] = WithCancel(Background());
  const Context parent = parent_ctx;  // lambdas cannot capture a structured binding
  std::vector<Context> children(400);
  std::vector<CancelHandle> handles(400);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (size_t i = static_cast<size_t>(t); i < children.size(); i += 4) {
          auto [child, child_cancel] = WithCancel(parent);
          children[i] = child;
          handles[i] = std::move(child_cancel);
        }
      });
    }
    threads.emplace_back([&stop = cancel] {
      std::this_thread::yield();
      stop();
    });
    threads.emplace_back([&stop = cancel] { stop(); });
  }
  for (const auto& child : children) {
    EXPECT_THAT(child.Err(), HasError("context canceled"));
    EXPECT_TRUE(Readable(child.Done()));
  }
}

// ---- waits -----------------------------------------------------------------

struct TestPipe {
  int r = -1;
  int w = -1;
  TestPipe() {
    int p[2];
    EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
    r = p[0];
    w = p[1];
  }
  ~TestPipe() {
    close(r);
    close(w);
  }
  TestPipe(const TestPipe&) = delete;
  TestPipe& operator=(const TestPipe&) = delete;
};

TEST(Context, DeadlineOnlySharesItsParentsCancellation) {
  auto [parent, cancel_parent] = WithTimeout(Background(), 1h);
  const Context limited = TimeoutOnly(parent, 30ms);
  // No descriptor of its own, and only the earlier deadline counts.
  EXPECT_EQ(limited.Done(), parent.Done());
  EXPECT_LT(*limited.Deadline(), *parent.Deadline());
  EXPECT_THAT(limited.Err(), IsOk());
  // A context below it is cancelled with the parent and keeps the deadline.
  auto [below, cancel_below] = WithCancel(limited);
  const Context nested = DeadlineOnly(limited, Clock::now() + 1h);
  EXPECT_EQ(nested.Done(), parent.Done());
  EXPECT_EQ(*nested.Deadline(), *limited.Deadline());
  TestPipe p;  // never readable
  EXPECT_THAT(WaitFd(limited, p.r, POLLIN), HasError("context deadline exceeded"));
  EXPECT_THAT(parent.Err(), IsOk());
  EXPECT_THAT(below.Err(), HasError("context deadline exceeded"));

  auto [live, cancel_live] = WithCancel(Background());
  const Context until_cancel = TimeoutOnly(live, 1h);
  auto [child, cancel_child] = WithCancel(until_cancel);
  std::jthread canceller([&stop = cancel_live] {
    std::this_thread::sleep_for(20ms);
    stop();
  });
  EXPECT_THAT(WaitFd(until_cancel, p.r, POLLIN), HasError("context canceled"));
  canceller.join();  // children are cancelled right after their parent
  EXPECT_THAT(child.Err(), HasError("context canceled"));
  EXPECT_TRUE(Readable(child.Done()));

  // Below the root context it is a plain deadline.
  const Context plain = TimeoutOnly(Background(), 1h);
  EXPECT_EQ(plain.Done(), -1);
  EXPECT_THAT(plain.Err(), IsOk());
}

TEST(WaitFd, ReturnsReadiness) {
  TestPipe p;
  ASSERT_EQ(write(p.w, "x", 1), 1);
  auto got = WaitFd(Background(), p.r, POLLIN);
  ASSERT_THAT(got, IsOk());
  EXPECT_NE(*got & POLLIN, 0);
  // Readiness that arrives later.
  TestPipe later;
  std::jthread writer([&later] {
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(write(later.w, "y", 1), 1);
  });
  auto [ctx, cancel] = WithTimeout(Background(), 1h);
  got = WaitFd(ctx, later.r, POLLIN);
  ASSERT_THAT(got, IsOk());
  EXPECT_NE(*got & POLLIN, 0);
}

TEST(WaitFd, EndsWithTheContext) {
  TestPipe p;  // never readable
  {
    auto [ctx, cancel] = WithCancel(Background());
    std::jthread canceller([&stop = cancel] {
      std::this_thread::sleep_for(20ms);
      stop();
    });
    EXPECT_THAT(WaitFd(ctx, p.r, POLLIN), HasError("context canceled"));
  }
  {
    auto [ctx, cancel] = WithTimeout(Background(), 30ms);
    EXPECT_THAT(WaitFd(ctx, p.r, POLLIN), HasError("context deadline exceeded"));
  }
  {
    // The deadline of a parent counts as well.
    auto [parent, cancel_parent] = WithTimeout(Background(), 30ms);
    auto [child, cancel_child] = WithCancel(parent);
    EXPECT_THAT(WaitFd(child, p.r, POLLIN), HasError("context deadline exceeded"));
  }
  // An ended context wins even over a ready descriptor.
  ASSERT_EQ(write(p.w, "x", 1), 1);
  auto [ended, cancel] = WithCancel(Background());
  cancel();
  EXPECT_THAT(WaitFd(ended, p.r, POLLIN), HasError("context canceled"));
}

TEST(SleepFor, SleepsTheWholeDurationOnALiveContext) {
  auto start = Clock::now();
  auto [ctx, cancel] = WithTimeout(Background(), 1h);
  EXPECT_THAT(SleepFor(ctx, 30ms), IsOk());
  EXPECT_GE(Clock::now() - start, 30ms);
  EXPECT_THAT(SleepFor(Background(), 1ms), IsOk());
  EXPECT_THAT(SleepFor(Background(), 0ms), IsOk());
}

TEST(SleepFor, EndsWithTheContext) {
  {
    auto [ctx, cancel] = WithTimeout(Background(), 30ms);
    EXPECT_THAT(SleepFor(ctx, 1h), HasError("context deadline exceeded"));
  }
  {
    auto [ctx, cancel] = WithCancel(Background());
    std::jthread canceller([&stop = cancel] {
      std::this_thread::sleep_for(20ms);
      stop();
    });
    EXPECT_THAT(SleepFor(ctx, 1h), HasError("context canceled"));
  }
}

TEST(WaitDone, ReportsWhyTheContextEnded) {
  {
    auto [ctx, cancel] = WithTimeout(Background(), 20ms);
    EXPECT_THAT(WaitDone(ctx), HasError("context deadline exceeded"));
  }
  {
    auto [ctx, cancel] = WithCancel(Background());
    std::jthread canceller([&stop = cancel] {
      std::this_thread::sleep_for(20ms);
      stop();
    });
    EXPECT_THAT(WaitDone(ctx), HasError("context canceled"));
  }
}

// SIGTERM from outside cancels the signal context; checked in a forked child
// so the signal set-up stays out of the test process.
TEST(SignalContext, TermCancelsTheRootContext) {
  TestPipe ready;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto [ctx, cancel] = SignalContext();
    if (write(ready.w, "r", 1) != 1) _exit(3);
    auto [limited, cancel_limited] = WithTimeout(ctx, 30s);
    auto err = WaitDone(limited);
    _exit(!err.ok() && Is(err.error(), Code::kCanceled) ? 0 : 1);
  }
  char c;
  ASSERT_EQ(read(ready.r, &c, 1), 1);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Waits (bounded) for a forked child and returns its wait status; a child
// still running after `limit` is killed and the test fails.
int waitChild(pid_t pid, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  int status = 0;
  for (;;) {
    pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0 || Clock::now() >= until) break;
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "child " << pid << " still running after " << limit.count() << " ms";
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return status;
}

// The first signal cancels; the child then hangs in its stop, deaf to
// cancellation, and a second signal ends it at once with 128 + that signal.
TEST(SignalContext, ASecondSignalEndsAStuckStop) {
  struct Case {
    int first;
    int second;
  };
  for (const Case& c : std::vector<Case>{{SIGTERM, SIGTERM}, {SIGINT, SIGINT}, {SIGINT, SIGTERM}}) {
    TestPipe progress;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto [ctx, cancel] = SignalContext();
      if (write(progress.w, "r", 1) != 1) _exit(3);
      auto [limited, cancel_limited] = WithTimeout(ctx, 30s);
      auto err = WaitDone(limited);
      if (err.ok() || !Is(err.error(), Code::kCanceled)) _exit(4);
      if (write(progress.w, "s", 1) != 1) _exit(3);
      // A stop that hangs and ignores the context.
      std::this_thread::sleep_for(30s);
      _exit(0);
    }
    // Only the child writes: its early end makes the reads below fail.
    close(progress.w);
    progress.w = -1;
    char got[2] = {};
    ASSERT_EQ(read(progress.r, &got[0], 1), 1);
    ASSERT_EQ(kill(pid, c.first), 0);
    ASSERT_EQ(read(progress.r, &got[1], 1), 1);
    EXPECT_EQ(std::string(got, 2), "rs");
    // Stopping, not ended, until the second signal.
    std::this_thread::sleep_for(50ms);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the first signal ended the process";
    ASSERT_EQ(kill(pid, c.second), 0);
    status = waitChild(pid, 10s);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), kSecondSignalExitBase + c.second) << c.first << " then " << c.second;
  }
}

}  // namespace
}  // namespace talvoro::base
