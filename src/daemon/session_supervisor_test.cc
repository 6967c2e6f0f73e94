/*
 * Runs a real SessionSupervisor thread against scripted repairs and checks when it asks for a
 * look, with which flags, and what it makes of the outcome. A test sets the answers, starts the
 * supervisor and wakes it through Notify or a short tick; the loop thread then calls Heal, which
 * records the call. The test thread polls that record and NextRetry until the expected state
 * shows. Backoffs are either milliseconds, so that retries happen within a test, or an hour, so
 * that only a wake can bring the next look.
 */
#include "daemon/session_supervisor.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "tests/testing.h"

namespace talvoro::daemon {
namespace {

using namespace std::chrono_literals;
using talvoro::testing::IsOk;

// Waits (bounded) until `done` holds.
bool eventually(const std::function<bool()>& done) {
  // At most 1000 sleeps of 5 ms, so a condition that never comes true fails the test after some
  // five seconds instead of hanging it.
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    (void)base::SleepFor(base::Background(), 5ms);
  }
  return done();
}

struct Call {
  bool deep;
  bool mayRestart;
  // Taken on the steady clock, so a change of the system time cannot distort the gaps the tests
  // measure.
  std::chrono::steady_clock::time_point at;
};

// Session repairs that answer from a script and record their calls.
class ScriptedHeal : public SessionRepairs {
 public:
  // Assigned directly only before Start; once the loop thread runs, tests go through setAnswer,
  // because Heal reads this under mu_.
  std::function<HealOutcome(int call, bool mayRestart)> answer = [](int, bool) { return HealOutcome{}; };

  HealOutcome Heal(const base::Context&, const HealRequest& req) override {
    int n;
    std::function<HealOutcome(int, bool)> a;
    {
      std::lock_guard lock(mu_);
      // Recorded before the answer is worked out, so n counts from 1 and count() rises while Heal
      // is still running. A test that needs the outcome accounted for has to poll NextRetry as
      // well.
      calls_.push_back({req.deep, req.mayRestart, std::chrono::steady_clock::now()});
      n = static_cast<int>(calls_.size());
      // Copied so that the answer runs without mu_ held and cannot hold up setAnswer or calls() on
      // the test thread.
      a = answer;
    }
    return a(n, req.mayRestart);
  }
  base::Result<bool> RepairDNS(const base::Context&, const DNSSettings&) override { return false; }
  void setAnswer(std::function<HealOutcome(int call, bool mayRestart)> a) {
    std::lock_guard lock(mu_);
    answer = std::move(a);
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t count() const { return calls().size(); }

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

SupervisorLimits fastLimits() {
  SupervisorLimits l;
  l.firstBackoff = 5ms;
  l.maxBackoff = 40ms;
  l.maxRestarts = 3;
  // Long enough that no restart ages out during a test: after the third one the window stays full
  // until Reset.
  l.window = 1h;
  l.tick = 1h;  // no look of its own unless a test asks for one
  return l;
}

// permanent keeps its default of false, so the supervisor responds to this outcome with a retry on
// the backoff.
HealOutcome failing(bool restart = false) {
  return HealOutcome{"tun2socks down", base::Error("tun2socks exited at once"), restart};
}

TEST(SessionSupervisor, AFailedRepairIsRetriedWithADoublingCappedBackoffUntilItWorks) {
  // Declared before the supervisor and so destroyed after it: the supervisor's destructor joins
  // the thread that calls Heal.
  ScriptedHeal heal;
  heal.answer = [](int call, bool) { return call < 7 ? failing() : HealOutcome{"tun2socks down", base::Ok()}; };
  SessionSupervisor supervisor(heal, fastLimits());
  supervisor.Notify();  // before Start: kept for the first look
  ASSERT_THAT(supervisor.Start(base::Background()), IsOk());
  ASSERT_TRUE(eventually([&] { return heal.count() >= 7; }));
  std::vector<Call> calls = heal.calls();
  // 5, 10, 20, 40, 40, 40 ms between the attempts: never sooner.
  const std::chrono::milliseconds want[] = {5ms, 10ms, 20ms, 40ms, 40ms, 40ms};
  for (size_t i = 1; i < 7; ++i) {
    EXPECT_GE(calls[i].at - calls[i - 1].at, want[i - 1]) << "attempt " << i + 1;
  }
  // Healed: nothing is waited for any more.
  ASSERT_TRUE(eventually([&] { return !supervisor.NextRetry().has_value(); }));
  (void)base::SleepFor(base::Background(), 60ms);
  // The 60 ms slept exceed the 40 ms cap, so a retry still armed would have shown up as an eighth
  // call.
  EXPECT_EQ(heal.count(), 7u);
}

TEST(SessionSupervisor, NextRetryShowsWhenTheWaitedForAttemptIsDue) {
  ScriptedHeal heal;
  SupervisorLimits limits = fastLimits();
  limits.firstBackoff = 1h;
  limits.maxBackoff = 1h;
  heal.answer = [](int, bool) { return failing(); };
  SessionSupervisor supervisor(heal, limits);
  ASSERT_THAT(supervisor.Start(base::Background()), IsOk());
  const auto before = std::chrono::system_clock::now();
  supervisor.Notify();
  ASSERT_TRUE(eventually([&] { return supervisor.NextRetry().has_value(); }));
  // The due time is the supervisor's own now plus one hour, and that now lies between the clock
  // reading before Notify and the one taken below.
  EXPECT_GE(*supervisor.NextRetry(), before + 1h);
  EXPECT_LE(*supervisor.NextRetry(), std::chrono::system_clock::now() + 1h);
  supervisor.Reset();
  EXPECT_FALSE(supervisor.NextRetry().has_value());
}

TEST(SessionSupervisor, ANetworkChangeRetriesAtOnceARuntimesExitWaitsForTheBackoff) {
  ScriptedHeal heal;
  SupervisorLimits limits = fastLimits();
  limits.firstBackoff = 1h;
  limits.maxBackoff = 1h;
  heal.answer = [](int, bool) { return HealOutcome{"no default route", base::Error("waiting for a default route")}; };
  SessionSupervisor supervisor(heal, limits);
  ASSERT_THAT(supervisor.Start(base::Background()), IsOk());
  supervisor.Notify();
  ASSERT_TRUE(eventually([&] { return supervisor.NextRetry().has_value(); }));
  supervisor.Notify(Wake::kLook);
  (void)base::SleepFor(base::Background(), 50ms);
  // The second look ended early: the retry timer was armed, and the wake brought neither a due
  // retry nor a deep look.
  EXPECT_EQ(heal.count(), 1u);
  heal.setAnswer([](int, bool) { return HealOutcome{"default route moved to via 10.0.0.1 dev eth1", base::Ok()}; });
  // With the retry armed, this wake counts as a due retry, so the look passes the wait, disarms
  // the hour-long timer and calls Heal.
  supervisor.Notify(Wake::kNetwork);  // the route came back
  ASSERT_TRUE(eventually([&] { return heal.count() == 2; }));
  EXPECT_TRUE(eventually([&] { return !supervisor.NextRetry().has_value(); }));
}

TEST(SessionSupervisor, APathThatAnswersAgainRunsTheWaitedForRetryAtOnceAndADeadOneWaitsForIt) {
  ScriptedHeal heal;
  SupervisorLimits limits = fastLimits();
  limits.firstBackoff = 1h;
  limits.maxBackoff = 1h;
  heal.answer = [](int, bool) {
    return HealOutcome{"server unreachable", base::Error("no answer through the tunnel"), true};
  };
  SessionSupervisor supervisor(heal, limits);
  ASSERT_THAT(supervisor.Start(base::Background()), IsOk());
  supervisor.Notify(Wake::kLook);  // the path was found dead
  ASSERT_TRUE(eventually([&] { return supervisor.NextRetry().has_value(); }));
  supervisor.Notify(Wake::kLook);  // found dead again: the backoff is waited for
  (void)base::SleepFor(base::Background(), 50ms);
  EXPECT_EQ(heal.count(), 1u);
  heal.setAnswer([](int, bool) { return HealOutcome{}; });
  supervisor.Notify(Wake::kPathAnswered);
  ASSERT_TRUE(eventually([&] { return heal.count() == 2; }));
  EXPECT_TRUE(eventually([&] { return !supervisor.NextRetry().has_value(); }));
  // With nothing waited for it is one look like any other.
  supervisor.Notify(Wake::kPathAnswered);
  ASSERT_TRUE(eventually([&] { return heal.count() == 3; }));
}

TEST(SessionSupervisor, ARuntimeThatKeepsDyingIsRestartedNoFasterThanTheBackoffAndNeverGivenUp) {
  ScriptedHeal heal;
  SupervisorLimits limits = fastLimits();
  limits.firstBackoff = 20ms;
  limits.maxBackoff = 80ms;
  // Each restart works, and the engine dies again at once.
  heal.answer = [](int, bool mayRestart) {
    if (!mayRestart) return HealOutcome{"engine down", base::Error("engine down: restarted too often"), true};
    return HealOutcome{"engine down", base::Ok(), true};
  };
  SessionSupervisor supervisor(heal, limits);
  ASSERT_THAT(supervisor.Start(base::Background()), IsOk());
  for (int i = 0; i < 3; ++i) {
    supervisor.Notify();
    // Each call is awaited before the next Notify because wakes share one slot: several in a row
    // could merge into a single look.
    ASSERT_TRUE(eventually([&] { return heal.count() == static_cast<size_t>(i + 1); }));
  }
  // The window's restarts are used up: the next death is not restarted at
  // once, but after the backoff, and then again.
  supervisor.Notify();
  ASSERT_TRUE(eventually([&] { return heal.count() == 5; }));
  std::vector<Call> calls = heal.calls();
  // calls[3] finds three restarts in the window and no retry due, so it may not restart and fails
  // with a 20 ms delay. calls[4] is that retry, and a due retry may restart even with the window
  // full.
  EXPECT_TRUE(calls[2].mayRestart);
  EXPECT_FALSE(calls[3].mayRestart);
  EXPECT_TRUE(calls[4].mayRestart);
  EXPECT_GE(calls[4].at - calls[3].at, 20ms);
  // Every further death waits longer, up to the cap; none is given up.
  for (int i = 0; i < 3; ++i) {
    const size_t before = heal.count();
    supervisor.Notify();
    // Two calls per death: the look that may not restart, then the retry that does.
    ASSERT_TRUE(eventually([&] { return heal.count() >= before + 2; }));
  }
  calls = heal.calls();
  ASSERT_GE(calls.size(), 11u);
  // The refused looks are at indexes 3, 5, 7 and 9, with delays of 20, 40, 80 and 80 ms. The
  // restarts that work in between do not reset the backoff, because the window is still full.
  EXPECT_GE(calls[6].at - calls[5].at, 40ms);
  EXPECT_GE(calls[10].at - calls[9].at, 80ms);

  // A new session starts with a clean slate: restarts at once again.
  supervisor.Reset();
  const size_t before = heal.count();
  supervisor.Notify();
  ASSERT_TRUE(eventually([&] { return heal.count() == before + 1; }));
  EXPECT_TRUE(heal.calls().back().mayRestart);
}

TEST(SessionSupervisor, AFailureThatWaitingCannotHealEndsTheRetriesUntilTheNetworkChanges) {
  ScriptedHeal heal;
  heal.answer = [](int, bool) {
    return HealOutcome{"engine down", base::Error("envelope expired"), true, true};
  };
  SessionSupervisor supervisor(heal, fastLimits());
  ASSERT_THAT(supervisor.Start(base::Background()), IsOk());
  supervisor.Notify();
  ASSERT_TRUE(eventually([&] { return heal.count() == 1; }));
  supervisor.Notify(Wake::kLook);
  (void)base::SleepFor(base::Background(), 60ms);
  // The permanent failure set gaveUp_ and armed no timer; the look that kLook asked for stops at
  // that flag.
  EXPECT_EQ(heal.count(), 1u);
  EXPECT_FALSE(supervisor.NextRetry().has_value());
  supervisor.Notify(Wake::kNetwork);
  ASSERT_TRUE(eventually([&] { return heal.count() == 2; }));
}

TEST(SessionSupervisor, AResumeFromSuspendAndTheTickAskForADeepLook) {
  std::atomic<int64_t> suspendedMs{0};
  ScriptedHeal heal;
  SupervisorLimits limits = fastLimits();
  limits.resumeJump = 2s;
  limits.tick = 50ms;
  SessionSupervisor supervisor(heal, limits,
                               [&] { return std::chrono::nanoseconds(std::chrono::milliseconds(suspendedMs.load())); });
  ASSERT_THAT(supervisor.Start(base::Background()), IsOk());
  ASSERT_TRUE(eventually([&] { return heal.count() >= 1; }));
  // No Notify was sent, so the first look comes from the tick, which asks for a deep one.
  EXPECT_TRUE(heal.calls().front().deep);
  supervisor.Stop();

  // With no tick in sight, only the jump of the boot clock wakes it.
  ScriptedHeal resumed;
  limits.tick = 1h;
  limits.resumeJump = 2s;
  SessionSupervisor again(resumed, limits,
                          [&] { return std::chrono::nanoseconds(std::chrono::milliseconds(suspendedMs.load())); });
  ASSERT_THAT(again.Start(base::Background()), IsOk());
  suspendedMs = 1000;  // less than the jump: no look
  // The gain is measured only when something wakes the loop, hence the Notify. It is at most 1000
  // ms against a limit of 2000, so the look stays shallow.
  again.Notify();
  ASSERT_TRUE(eventually([&] { return resumed.count() == 1; }));
  EXPECT_FALSE(resumed.calls().back().deep);
  suspendedMs = 60'000;  // a minute asleep
  again.Notify();
  ASSERT_TRUE(eventually([&] { return resumed.count() == 2; }));
  // The look before left 1000 ms as the baseline, so the gain is 59 s and the look turns deep
  // although the wake did not ask for it.
  EXPECT_TRUE(resumed.calls().back().deep);
}

// Repairs that wait for their context to end.
class BlockingHeal : public SessionRepairs {
 public:
  std::atomic<bool> entered{false};
  std::atomic<bool> sawCancel{false};
  HealOutcome Heal(const base::Context& ctx, const HealRequest&) override {
    entered = true;
    auto waited = base::SleepFor(ctx, 1h);
    sawCancel = !waited.ok();
    return HealOutcome{"engine down", base::Error("cancelled"), true};
  }
  base::Result<bool> RepairDNS(const base::Context&, const DNSSettings&) override { return false; }
};

TEST(SessionSupervisor, StopEndsAHealInProgressThroughItsContext) {
  BlockingHeal heal;
  SessionSupervisor supervisor(heal, fastLimits());
  ASSERT_THAT(supervisor.Start(base::Background()), IsOk());
  supervisor.Notify();
  // Without this wait Stop could end the loop before Heal is entered, and sawCancel would stay
  // false.
  ASSERT_TRUE(eventually([&] { return heal.entered.load(); }));
  supervisor.Stop();
  // Stop cancels the context and then joins the thread, so Heal has returned and the flag is final
  // without polling.
  EXPECT_TRUE(heal.sawCancel.load());
  // What a cancelled look reports schedules no retry.
  EXPECT_FALSE(supervisor.NextRetry().has_value());
}

}  // namespace
}  // namespace talvoro::daemon
