// SessionSupervisor: while the daemon serves, keeps a connected session
// alive. It is told at once when something happens (a runtime's process
// ended, the kernel's routes or links changed) and also looks on its own at
// a steady tick and after the machine resumes from suspend (the boot clock
// then runs ahead of the monotonic clock). Each look is one call of the
// session's Heal, which runs under the session's lifecycle lock, finds what
// is down or stale and brings it back, and moves the session between its
// states; the supervisor only decides when to look.
//
// A failed repair is retried for as long as the session lasts, with a
// backoff that starts at 100 ms, doubles and is capped at 30 s; a runtime
// that keeps dying is restarted no faster than that backoff once it has
// used up its restarts within the window. Only a failure that waiting
// cannot heal ends the retries, until the network changes or a new session
// begins.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/backoff.h"
#include "base/queue.h"
#include "daemon/liveness.h"
#include "daemon/session_repairs.h"

namespace talvoro::daemon {

struct SupervisorLimits {
  std::chrono::milliseconds firstBackoff{100};
  std::chrono::milliseconds maxBackoff{30000};
  // Restarts allowed within `window` at once; beyond them a restart waits
  // for the backoff.
  int maxRestarts = 5;
  std::chrono::milliseconds window = std::chrono::minutes(1);
  // A look at the data plane at least this often.
  std::chrono::milliseconds tick = std::chrono::seconds(10);
  // The boot clock gaining this much on the monotonic clock between two
  // looks means the machine was suspended.
  std::chrono::milliseconds resumeJump = std::chrono::seconds(2);
  // How the dead-server check probes, when it is on.
  LivenessLimits liveness;
};

// The recovery as status shows it.
struct RecoveryStatus {
  std::string State;   // "" while healthy, "recovering", or "failed"
  int Recoveries = 0;  // repairs that succeeded since the last Reset
  std::string LastReason;
  std::optional<std::chrono::system_clock::time_point> LastRecovery;
  std::string LastError;
};

// Why the supervisor is woken.
enum class Wake : unsigned {
  kLook = 1,     // a runtime ended, a session began: look now, unless a retry is being waited for
  kNetwork = 2,  // links or routes changed: look now, and a waited-for retry runs at once
  kPathAnswered = 4,  // the path through the tunnel answers again: a waited-for retry runs at once
};

class SessionSupervisor {
 public:
  // Time the machine has spent suspended, as the boot clock's lead over the
  // monotonic clock; replaceable for tests.
  using SuspendedClock = std::function<std::chrono::nanoseconds()>;

  // `repairs` must outlive the supervisor.
  explicit SessionSupervisor(SessionRepairs& repairs, SupervisorLimits limits = {}, SuspendedClock suspended = {});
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
  void Notify(Wake why = Wake::kLook);
  // Forgets the retries and the restarts: for a new session.
  void Reset();
  // When the next retry is due, while one is waited for.
  std::optional<std::chrono::system_clock::time_point> NextRetry() const;

 private:
  void loop(const base::Context& ctx);
  // Runs one heal; the delay before a retry, if one is to follow.
  std::optional<std::chrono::milliseconds> healOnce(const base::Context& ctx, bool deep, bool retryDue);

  SessionRepairs& repairs_;
  const SupervisorLimits limits_;
  const SuspendedClock suspended_;

  base::OneSlotQueue<bool> wake_;
  std::atomic<unsigned> why_{0};

  mutable std::mutex mu_;  // guards everything below
  base::RateWindow restarts_;
  base::Backoff backoff_;
  std::optional<std::chrono::system_clock::time_point> nextRetry_;  // while a retry is armed
  bool gaveUp_ = false;  // until a network change or Reset
  bool reset_ = false;   // Reset since the loop last looked: a retry armed before is void

  std::optional<base::CancelHandle> cancel_;
  std::jthread thread_;
};

// CLOCK_BOOTTIME minus CLOCK_MONOTONIC.
std::chrono::nanoseconds timeSuspended();

}  // namespace talvoro::daemon
