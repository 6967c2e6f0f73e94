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
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    (void)base::SleepFor(base::Background(), 5ms);
  }
  return done();
}

struct Call {
  bool deep;
  bool mayRestart;
};

// A heal operation that answers from a script and records its calls.
class ScriptedHeal {
 public:
  std::function<HealOutcome(int call, bool mayRestart)> answer = [](int, bool) { return HealOutcome{}; };

  SessionSupervisor::Heal op() {
    return [this](const base::Context&, bool deep, bool mayRestart) {
      int n;
      {
        std::lock_guard lock(mu_);
        calls_.push_back({deep, mayRestart});
        n = static_cast<int>(calls_.size());
      }
      return answer(n, mayRestart);
    };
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
  l.maxBackoff = 20ms;
  l.maxRestarts = 3;
  l.window = 1h;
  l.tick = 1h;  // no look of its own unless a test asks for one
  return l;
}

TEST(SessionSupervisor, ARepairIsCountedAndANothingToDoLeavesTheStatusAlone) {
  ScriptedHeal heal;
  heal.answer = [](int call, bool) { return call == 1 ? HealOutcome{"engine down", base::Ok(), true} : HealOutcome{}; };
  SessionSupervisor supervisor(heal.op(), fastLimits());
  supervisor.Notify();  // before Start: kept for the first look
  ASSERT_THAT(supervisor.Start(base::Background()), IsOk());
  ASSERT_TRUE(eventually([&] { return supervisor.Status().Recoveries == 1; }));
  RecoveryStatus s = supervisor.Status();
  EXPECT_EQ(s.State, "");
  EXPECT_EQ(s.LastReason, "engine down");
  EXPECT_TRUE(s.LastRecovery.has_value());
  EXPECT_EQ(s.LastError, "");
  supervisor.Notify();
  ASSERT_TRUE(eventually([&] { return heal.count() == 2; }));
  supervisor.Stop();
  EXPECT_EQ(supervisor.Status().Recoveries, 1);
  EXPECT_EQ(supervisor.Status().LastReason, "engine down");
  for (const Call& c : heal.calls()) EXPECT_FALSE(c.deep);
}

TEST(SessionSupervisor, AFailedRepairIsRetriedOnItsOwnUntilItWorks) {
  ScriptedHeal heal;
  heal.answer = [](int call, bool) {
    if (call < 4) return HealOutcome{"tun2socks down", base::Error("tun2socks exited at once")};
    return HealOutcome{"tun2socks down", base::Ok()};
  };
  SessionSupervisor supervisor(heal.op(), fastLimits());
  ASSERT_THAT(supervisor.Start(base::Background()), IsOk());
  supervisor.Notify();
  ASSERT_TRUE(eventually([&] { return heal.count() >= 2; }));
  EXPECT_TRUE(eventually([&] { return supervisor.Status().Recoveries == 1; }));
  EXPECT_EQ(heal.count(), 4u);
  EXPECT_EQ(supervisor.Status().State, "");
  EXPECT_EQ(supervisor.Status().LastError, "");
}

TEST(SessionSupervisor, AWaitForTheNetworkIsNotRetriedOnATimer) {
  ScriptedHeal heal;
  heal.answer = [](int call, bool) {
    if (call == 1) return HealOutcome{"no default route", base::Error("waiting for a default route"), false, true};
    return HealOutcome{"default route moved to via 10.0.0.1 dev eth1", base::Ok()};
  };
  SessionSupervisor supervisor(heal.op(), fastLimits());
  ASSERT_THAT(supervisor.Start(base::Background()), IsOk());
  supervisor.Notify();
  ASSERT_TRUE(eventually([&] { return supervisor.Status().State == "recovering"; }));
  EXPECT_EQ(supervisor.Status().LastError, "waiting for a default route");
  (void)base::SleepFor(base::Background(), 100ms);  // many backoffs long
  EXPECT_EQ(heal.count(), 1u);
  supervisor.Notify();  // the route came back
  ASSERT_TRUE(eventually([&] { return supervisor.Status().Recoveries == 1; }));
  EXPECT_EQ(supervisor.Status().State, "");
}

TEST(SessionSupervisor, ARuntimeThatKeepsDyingEndsTheRecoveryUntilReset) {
  ScriptedHeal heal;
  heal.answer = [](int, bool mayRestart) {
    if (!mayRestart) return HealOutcome{"engine down", base::Error("engine kept failing"), true};
    return HealOutcome{"engine down", base::Error("xray exited during startup"), true};
  };
  SessionSupervisor supervisor(heal.op(), fastLimits());
  ASSERT_THAT(supervisor.Start(base::Background()), IsOk());
  supervisor.Notify();
  ASSERT_TRUE(eventually([&] { return supervisor.Status().State == "failed"; }));
  EXPECT_EQ(supervisor.Status().LastError, "engine kept failing");
  std::vector<Call> calls = heal.calls();
  ASSERT_EQ(calls.size(), 4u);  // three restarts allowed, the fourth look is told not to
  EXPECT_TRUE(calls[2].mayRestart);
  EXPECT_FALSE(calls[3].mayRestart);

  // Given up: neither events nor time bring another attempt.
  supervisor.Notify();
  (void)base::SleepFor(base::Background(), 100ms);
  EXPECT_EQ(heal.count(), 4u);

  // A new session starts with a clean slate.
  heal.answer = [](int, bool) { return HealOutcome{"engine down", base::Ok(), true}; };
  supervisor.Reset();
  EXPECT_EQ(supervisor.Status().State, "");
  supervisor.Notify();
  ASSERT_TRUE(eventually([&] { return supervisor.Status().Recoveries == 1; }));
  EXPECT_TRUE(heal.calls().back().mayRestart);
}

TEST(SessionSupervisor, AResumeFromSuspendAndTheTickAskForADeepLook) {
  std::atomic<int64_t> suspendedMs{0};
  ScriptedHeal heal;
  SupervisorLimits limits = fastLimits();
  limits.resumeJump = 2s;
  limits.tick = 50ms;
  SessionSupervisor supervisor(heal.op(), limits,
                               [&] { return std::chrono::nanoseconds(std::chrono::milliseconds(suspendedMs.load())); });
  ASSERT_THAT(supervisor.Start(base::Background()), IsOk());
  ASSERT_TRUE(eventually([&] { return heal.count() >= 1; }));
  EXPECT_TRUE(heal.calls().front().deep);
  supervisor.Stop();

  // With no tick in sight, only the jump of the boot clock wakes it.
  ScriptedHeal resumed;
  limits.tick = 1h;
  limits.resumeJump = 2s;
  SessionSupervisor again(resumed.op(), limits,
                          [&] { return std::chrono::nanoseconds(std::chrono::milliseconds(suspendedMs.load())); });
  ASSERT_THAT(again.Start(base::Background()), IsOk());
  suspendedMs = 1000;  // less than the jump: no look
  again.Notify();
  ASSERT_TRUE(eventually([&] { return resumed.count() == 1; }));
  EXPECT_FALSE(resumed.calls().back().deep);
  suspendedMs = 60'000;  // a minute asleep
  again.Notify();
  ASSERT_TRUE(eventually([&] { return resumed.count() == 2; }));
  EXPECT_TRUE(resumed.calls().back().deep);
}

TEST(SessionSupervisor, StopEndsAHealInProgressThroughItsContext) {
  std::atomic<bool> entered{false};
  std::atomic<bool> sawCancel{false};
  SessionSupervisor supervisor(
      [&](const base::Context& ctx, bool, bool) {
        entered = true;
        auto waited = base::SleepFor(ctx, 1h);
        sawCancel = !waited.ok();
        return HealOutcome{"engine down", base::Error("cancelled"), true};
      },
      fastLimits());
  ASSERT_THAT(supervisor.Start(base::Background()), IsOk());
  supervisor.Notify();
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  supervisor.Stop();
  EXPECT_TRUE(sawCancel.load());
  // What a cancelled look reports is not a failed recovery.
  EXPECT_EQ(supervisor.Status().State, "");
}

}  // namespace
}  // namespace talvoro::daemon
