// SessionSupervisor: while the daemon serves, keeps a connected session
// alive. It is told at once when something happens (a runtime's process
// ended, the kernel's routes or links changed) and also looks on its own at
// a steady tick and after the machine resumes from suspend (the boot clock
// then runs ahead of the monotonic clock). Each look is one call of the heal
// operation, which the server runs under its lifecycle lock: it finds what
// is down or stale (a dead runtime, a route pinned to a network that is
// gone) and brings it back, leaving the kill switch in place throughout.
//
// Failed repairs are retried with a doubling delay. Restarts are bounded: a
// runtime that keeps dying ends the recovery, the session stays fail-closed
// and the status says why until the next connect.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"

namespace talvoro::daemon {

struct SupervisorLimits {
  std::chrono::milliseconds firstBackoff{100};
  std::chrono::milliseconds maxBackoff{3000};
  // Restarts allowed within `window`; the one after ends the recovery.
  int maxRestarts = 5;
  std::chrono::milliseconds window = std::chrono::minutes(1);
  // A look at the data plane at least this often.
  std::chrono::milliseconds tick = std::chrono::seconds(10);
  // The boot clock gaining this much on the monotonic clock between two
  // looks means the machine was suspended.
  std::chrono::milliseconds resumeJump = std::chrono::seconds(2);
};

// The recovery as status shows it.
struct RecoveryStatus {
  std::string State;   // "" while healthy, "recovering", or "failed"
  int Recoveries = 0;  // repairs that succeeded since the last Reset
  std::string LastReason;
  std::optional<std::chrono::system_clock::time_point> LastRecovery;
  std::string LastError;
};

// What one look found and did.
struct HealOutcome {
  // What was wrong; empty when nothing needed doing.
  std::string reason;
  // Whether the repair worked.
  base::Result<void> result = base::Ok();
  // A runtime was (or had to be) restarted: counts towards the bound.
  bool restart = false;
  // A failure that only an outside change can end (no default route): not
  // retried on a timer, only on the next event or tick.
  bool waitForEvent = false;
};

class SessionSupervisor {
 public:
  // `deep`: also probe the data plane (after a resume or at the tick), not
  // only look at what runs. `mayRestart`: false once the bound is reached;
  // the operation then leaves a dead runtime down and says so.
  using Heal = std::function<HealOutcome(const base::Context& ctx, bool deep, bool mayRestart)>;
  // Time the machine has spent suspended, as the boot clock's lead over the
  // monotonic clock; replaceable for tests.
  using SuspendedClock = std::function<std::chrono::nanoseconds()>;

  // Each step of a recovery as the status events name it ("degraded" when
  // a look first finds something wrong, then "recovered", "recovering" or
  // "failed"), with its reason.
  using Event = std::function<void(const std::string& kind, const std::string& reason)>;

  explicit SessionSupervisor(Heal heal, SupervisorLimits limits = {}, SuspendedClock suspended = {}, Event event = {});
  ~SessionSupervisor();
  SessionSupervisor(const SessionSupervisor&) = delete;
  SessionSupervisor& operator=(const SessionSupervisor&) = delete;

  // Starts the thread; it ends with the context or Stop().
  base::Result<void> Start(const base::Context& ctx);
  // Ends the thread and waits for it; a heal in progress sees its context
  // cancelled.
  void Stop();
  // Asks for a look soon. Never blocks; callable from any thread, also
  // before Start or after Stop (then it does nothing).
  void Notify();
  // Forgets the recovery history: for a new session.
  void Reset();
  RecoveryStatus Status() const;

 private:
  void loop(const base::Context& ctx);
  // Runs one heal and accounts for it; the delay before a retry, if any.
  std::optional<std::chrono::milliseconds> healOnce(const base::Context& ctx, bool deep);

  const Heal heal_;
  const SupervisorLimits limits_;
  const SuspendedClock suspended_;
  const Event event_;

  base::OneSlotQueue<bool> wake_;

  mutable std::mutex mu_;  // guards everything below
  RecoveryStatus status_;
  std::deque<std::chrono::steady_clock::time_point> restarts_;  // within the window
  std::chrono::milliseconds backoff_;

  std::optional<base::CancelHandle> cancel_;
  std::jthread thread_;
};

// CLOCK_BOOTTIME minus CLOCK_MONOTONIC.
std::chrono::nanoseconds timeSuspended();

}  // namespace talvoro::daemon
