// SessionSupervisor: the loop that waits for events, ticks and resumes, and
// the accounting of repairs, retries and the restart bound.
#include "daemon/session_supervisor.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <utility>

#include "base/poll_loop.h"
#include "daemon/journal.h"

namespace talvoro::daemon {

namespace {

std::chrono::nanoseconds clockNow(clockid_t id) {
  struct timespec ts {};
  ::clock_gettime(id, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

std::chrono::nanoseconds timeSuspended() { return clockNow(CLOCK_BOOTTIME) - clockNow(CLOCK_MONOTONIC); }

SessionSupervisor::SessionSupervisor(SessionRepairs& repairs, SupervisorLimits limits, SuspendedClock suspended)
    : repairs_(repairs),
      limits_(limits),
      suspended_(suspended ? std::move(suspended) : SuspendedClock(timeSuspended)),
      restarts_(static_cast<size_t>(std::max(limits.maxRestarts, 0)), limits.window),
      backoff_(limits.firstBackoff, 2, limits.maxBackoff) {}

SessionSupervisor::~SessionSupervisor() { Stop(); }

base::Result<void> SessionSupervisor::Start(const base::Context& ctx) {
  Stop();
  auto [loopCtx, cancel] = base::WithCancel(ctx);
  cancel_.emplace(std::move(cancel));
  thread_ = std::jthread([this, c = loopCtx] { loop(c); });
  return base::Ok();
}

void SessionSupervisor::Stop() {
  if (cancel_) (*cancel_)();
  if (thread_.joinable()) thread_.join();
  cancel_.reset();
}

void SessionSupervisor::Notify(Wake why) {
  why_.fetch_or(static_cast<unsigned>(why));
  (void)wake_.TryPut(true);
}

void SessionSupervisor::Reset() {
  std::lock_guard lock(mu_);
  restarts_.Clear();
  backoff_.Reset();
  nextRetry_.reset();
  gaveUp_ = false;
  reset_ = true;
}

std::optional<std::chrono::system_clock::time_point> SessionSupervisor::NextRetry() const {
  std::lock_guard lock(mu_);
  return nextRetry_;
}

void SessionSupervisor::loop(const base::Context& ctx) {
  auto opened = base::PollLoop::Open();
  if (!opened.ok()) {
    journal(Priority::kError, base::Wrap(opened.error(), "session supervisor").message());
    return;
  }
  base::PollLoop& events = **opened;
  std::chrono::nanoseconds lastSuspended = suspended_();
  base::Timer* tick = nullptr;
  base::Timer* retry = nullptr;

  // One look, unless a retry is being waited for: a runtime's exit during
  // the backoff waits for it; a retry that is due, a deep look and a
  // network change run.
  auto look = [&](bool deep, bool retryDue) -> base::Result<void> {
    std::chrono::nanoseconds suspendedNow = suspended_();
    if (suspendedNow - lastSuspended >= limits_.resumeJump) {
      // Back from suspend: the network may have changed under us and the
      // engine's connections are likely dead.
      deep = true;
      TRY(tick->Arm(limits_.tick));
    }
    lastSuspended = suspendedNow;
    bool waiting = retry->Armed();
    {
      std::lock_guard lock(mu_);
      if (std::exchange(reset_, false)) waiting = false;
      if (gaveUp_) return base::Ok();
    }
    if (waiting && !retryDue && !deep) return base::Ok();
    TRY(retry->Disarm());
    if (auto delay = healOnce(ctx, deep, retryDue)) TRY(retry->Arm(*delay));
    return base::Ok();
  };

  auto ticked = events.AddTimer([&]() -> base::Result<void> {
    TRY(tick->Arm(limits_.tick));
    return look(true, false);
  });
  auto retried = events.AddTimer([&] { return look(false, true); });
  if (!ticked.ok() || !retried.ok()) {
    journal(Priority::kError,
            base::Wrap(ticked.ok() ? retried.error() : ticked.error(), "session supervisor").message());
    return;
  }
  tick = *ticked;
  retry = *retried;
  events.Watch(wake_.ReadyFd(), POLLIN, [&](short) -> base::Result<void> {
    if (!wake_.TryGet()) return base::Ok();
    const unsigned why = why_.exchange(0);
    bool now = false;
    if (why & static_cast<unsigned>(Wake::kNetwork)) {
      // A new network is a new start: whatever waited runs at once.
      std::lock_guard lock(mu_);
      gaveUp_ = false;
      backoff_.Reset();
      now = retry->Armed();
    }
    if (why & static_cast<unsigned>(Wake::kPathAnswered)) now = now || retry->Armed();
    return look(false, now);
  });
  auto ran = tick->Arm(limits_.tick);
  if (ran.ok()) ran = events.Run(ctx);
  if (!ran.ok() && !ctx.IsDone()) journal(Priority::kError, base::Wrap(ran.error(), "session supervisor").message());
}

std::optional<std::chrono::milliseconds> SessionSupervisor::healOnce(const base::Context& ctx, bool deep,
                                                                     bool retryDue) {
  const auto now = base::Clock::now();
  HealRequest req;
  req.deep = deep;
  {
    std::lock_guard lock(mu_);
    req.mayRestart = !restarts_.Full(now) || retryDue;
    nextRetry_.reset();
  }
  HealOutcome outcome = repairs_.Heal(ctx, req);
  if (ctx.IsDone()) return std::nullopt;
  std::lock_guard lock(mu_);
  if (outcome.restart && req.mayRestart) restarts_.Add(now);
  if (outcome.result.ok()) {
    // A runtime that keeps dying keeps its backoff even when each restart
    // works: only a calm window starts it afresh.
    if (!restarts_.Full(base::Clock::now())) backoff_.Reset();
    return std::nullopt;
  }
  if (outcome.permanent) {
    gaveUp_ = true;
    return std::nullopt;
  }
  const std::chrono::milliseconds delay = backoff_.Next();
  nextRetry_ = std::chrono::system_clock::now() + delay;
  return delay;
}

}  // namespace talvoro::daemon
