/*
 * Drives a PollLoop with real pipes, timers and threads, and ResumeCheck with the real clocks. A
 * loop test registers handlers that record what ran, makes a source ready, calls Run on the test's
 * own thread and compares the record once Run has returned. Run blocks until a Stop, the end of
 * its context or a handler's error, so each test arranges one of these, or it would hang. Handlers
 * capture the test's locals by reference, which works because they run only inside Run.
 */
#include "base/poll_loop.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/testing.h"

namespace talvoro::base {
namespace {

using namespace std::chrono_literals;
using ::talvoro::testing::HasError;
using ::talvoro::testing::IsOk;

struct Pipe {
  UniqueFd r, w;
  Pipe() {
    int fds[2];
    // Both ends are non-blocking, so a Drain of an empty pipe returns at once instead of hanging
    // the loop's thread.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    r.Reset(fds[0]);
    w.Reset(fds[1]);
  }
  void Put(const std::string& s) { EXPECT_EQ(::write(w.get(), s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  // One read of at most 256 bytes, enough for the single bytes these tests put in. An empty pipe,
  // end of file and an error all give "". Taking the byte out also matters to the loop: poll()
  // reports a descriptor as ready for as long as data is left in it.
  std::string Drain() {
    char buf[256];
    ssize_t n = ::read(r.get(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
};

std::unique_ptr<PollLoop> MustOpen() {
  auto loop = PollLoop::Open();
  EXPECT_THAT(loop, IsOk());
  return loop.ok() ? std::move(loop).value() : nullptr;
}

TEST(PollLoop, HandsReadyDescriptorsToTheirHandlers) {
  auto loop = MustOpen();
  Pipe a, b;
  std::vector<std::string> seen;
  loop->Watch(a.r.get(), POLLIN, [&](short) -> Result<void> {
    seen.push_back("a:" + a.Drain());
    // b is empty until this write, so its handler can only run in a later round: Run must poll
    // again after a handler succeeds.
    b.Put("2");
    return Ok();
  });
  loop->Watch(b.r.get(), POLLIN, [&](short) -> Result<void> {
    seen.push_back("b:" + b.Drain());
    loop->Stop();
    return Ok();
  });
  a.Put("1");
  ASSERT_THAT(loop->Run(Background()), IsOk());
  EXPECT_EQ(seen, (std::vector<std::string>{"a:1", "b:2"}));
}

TEST(PollLoop, AnUnwatchedDescriptorIsNotHandledEvenWhenItWasReady) {
  auto loop = MustOpen();
  Pipe a, b;
  std::vector<std::string> seen;
  loop->Watch(a.r.get(), POLLIN, [&](short) -> Result<void> {
    seen.push_back("a");
    // The handler removes its own watch while it is running, so its closure must outlive the entry
    // in the loop's table.
    loop->Unwatch(a.r.get());
    loop->Unwatch(b.r.get());
    loop->Stop();
    return Ok();
  });
  loop->Watch(b.r.get(), POLLIN, [&](short) -> Result<void> {
    seen.push_back("b");
    return Ok();
  });
  // Both pipes hold a byte before Run, so the first poll() reports both; a was watched first and
  // is handled first.
  a.Put("x");
  b.Put("y");
  ASSERT_THAT(loop->Run(Background()), IsOk());
  EXPECT_EQ(seen, std::vector<std::string>{"a"});
}

TEST(PollLoop, TimersFireOnceAfterTheirDelayAndBeforeDescriptorsOfTheSameRound) {
  auto loop = MustOpen();
  Pipe p;
  std::vector<std::string> seen;
  int fired = 0;
  Timer* never = nullptr;
  auto timer = loop->AddTimer([&]() -> Result<void> {
    seen.push_back("timer");
    // Re-armed from its own handler, the second expiry ends the run.
    if (++fired == 2) loop->Stop();
    return Ok();
  });
  ASSERT_THAT(timer, IsOk());
  auto other = loop->AddTimer([&]() -> Result<void> {
    seen.push_back("disarmed");
    return Ok();
  });
  ASSERT_THAT(other, IsOk());
  never = *other;
  loop->Watch(p.r.get(), POLLIN, [&](short) -> Result<void> {
    seen.push_back("fd:" + p.Drain());
    // The timer ran earlier in this round, so fired is 1 here; the expiry armed now makes it 2 and
    // stops the loop.
    return (*timer)->Arm(10ms);
  });
  ASSERT_THAT((*timer)->Arm(1ms), IsOk());
  ASSERT_THAT(never->Arm(5ms), IsOk());
  // Disarmed before its 5 ms are over; the 20 ms sleep below goes well past the moment it would
  // have fired.
  ASSERT_THAT(never->Disarm(), IsOk());
  p.Put("x");
  std::this_thread::sleep_for(20ms);  // both ready before the first round
  auto start = Clock::now();
  ASSERT_THAT(loop->Run(Background()), IsOk());
  // The first expiry was already due when the clock was read, so this wait comes from the 10 ms of
  // the second Arm.
  EXPECT_GE(Clock::now() - start, 10ms);
  EXPECT_EQ(seen, (std::vector<std::string>{"timer", "fd:x", "timer"}));
}

TEST(PollLoop, ABoottimeTimerFires) {
  auto loop = MustOpen();
  auto timer = loop->AddTimer(
      [&]() -> Result<void> {
        loop->Stop();
        return Ok();
      },
      TimerClock::kBoottime);
  ASSERT_THAT(timer, IsOk());
  ASSERT_THAT((*timer)->Arm(5ms), IsOk());
  // The timeout only keeps a timer that never fires from hanging the test. Run succeeds when its
  // context ends too, so the IsDone check below is what tells the two endings apart.
  auto [ctx, cancel] = WithTimeout(Background(), 5s);
  ASSERT_THAT(loop->Run(ctx), IsOk());
  EXPECT_FALSE(ctx.IsDone());
}

TEST(PollLoop, WakeAndStopComeFromOtherThreads) {
  auto loop = MustOpen();
  std::atomic<int> wakes{0};
  loop->OnWake([&]() -> Result<void> {
    wakes++;
    return Ok();
  });
  // Stop is held back until the wake handler has run; sent right after Wake, it could end Run
  // before that handler got its turn.
  std::jthread other([&] {
    loop->Wake();
    while (wakes == 0) std::this_thread::sleep_for(1ms);
    loop->Stop();
  });
  ASSERT_THAT(loop->Run(Background()), IsOk());
  other.join();
  EXPECT_GE(wakes.load(), 1);

  // A Stop before Run is not lost.
  loop->Stop();
  // Background() never ends, so this call returns only because of the Stop made before it.
  ASSERT_THAT(loop->Run(Background()), IsOk());
}

TEST(PollLoop, EndsWithItsContextOrTheFirstError) {
  auto loop = MustOpen();
  {
    auto [ctx, cancel] = WithTimeout(Background(), 20ms);
    ASSERT_THAT(loop->Run(ctx), IsOk());
    EXPECT_TRUE(ctx.IsDone());
  }
  {
    auto [ctx, cancel] = WithCancel(Background());
    // The init-capture gives the lambda a plain reference to the structured binding. The thread is
    // declared after cancel, so it is joined before cancel goes away.
    std::jthread canceller([&c = cancel] {
      std::this_thread::sleep_for(10ms);
      c();
    });
    ASSERT_THAT(loop->Run(ctx), IsOk());
    EXPECT_TRUE(ctx.IsDone());
  }
  Pipe p;
  int calls = 0;
  // The byte is left in the pipe, so the descriptor stays ready: a Run that went on after the
  // error would call this again and push calls past 1.
  loop->Watch(p.r.get(), POLLIN, [&](short) -> Result<void> {
    calls++;
    return Error("source broken");
  });
  p.Put("x");
  EXPECT_THAT(loop->Run(Background()), HasError("source broken"));
  EXPECT_EQ(calls, 1);
}

TEST(ResumeCheck, NoSleepWithoutASuspend) {
  // A sleep of the thread is not a suspend: a check that counted it would report about 20 ms, four
  // times the bound. The second look measures from the first one, not from construction.
  ResumeCheck check;
  std::this_thread::sleep_for(20ms);
  // The two clocks advance together while the machine runs.
  EXPECT_LT(check.Slept(), 5ms);
  EXPECT_LT(check.Slept(), 5ms);
}

}  // namespace
}  // namespace talvoro::base
