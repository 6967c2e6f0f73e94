// SessionSupervisor: the loop that waits for events, ticks and resumes, and
// the accounting of repairs, retries and the restart bound.
#include "daemon/session_supervisor.h"

#include <poll.h>
#include <time.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "daemon/journal.h"

namespace talvoro::daemon {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

std::chrono::nanoseconds clockNow(clockid_t id) {
  struct timespec ts {};
  ::clock_gettime(id, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

int msUntil(steady_clock::time_point t) {
  auto left = t - steady_clock::now();
  if (left <= steady_clock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<milliseconds>(left).count());
}

}  // namespace

std::chrono::nanoseconds timeSuspended() { return clockNow(CLOCK_BOOTTIME) - clockNow(CLOCK_MONOTONIC); }

SessionSupervisor::SessionSupervisor(SessionRepairs& repairs, SupervisorLimits limits, SuspendedClock suspended)
    : repairs_(repairs),
      limits_(limits),
      suspended_(suspended ? std::move(suspended) : SuspendedClock(timeSuspended)),
      backoff_(limits.firstBackoff) {}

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
  restarts_.clear();
  backoff_ = limits_.firstBackoff;
  retryAt_.reset();
  nextRetry_.reset();
  gaveUp_ = false;
}

std::optional<std::chrono::system_clock::time_point> SessionSupervisor::NextRetry() const {
  std::lock_guard lock(mu_);
  return nextRetry_;
}

void SessionSupervisor::loop(const base::Context& ctx) {
  std::chrono::nanoseconds lastSuspended = suspended_();
  steady_clock::time_point nextTick = steady_clock::now() + limits_.tick;
  for (;;) {
    steady_clock::time_point until = nextTick;
    {
      std::lock_guard lock(mu_);
      if (retryAt_) until = std::min(until, *retryAt_);
    }
    struct pollfd fds[2] = {{ctx.Done(), POLLIN, 0}, {wake_.ReadyFd(), POLLIN, 0}};
    if (::poll(fds, 2, msUntil(until)) < 0 && errno != EINTR) {
      journal(Priority::kError, base::Error::Errno(errno, "session supervisor: poll").message());
      return;
    }
    if (ctx.IsDone()) return;
    const bool woke = wake_.TryGet().has_value();
    const unsigned why = why_.exchange(0);
    bool look = woke;
    bool deep = false;
    steady_clock::time_point now = steady_clock::now();
    if (now >= nextTick) {
      look = deep = true;
      nextTick = now + limits_.tick;
    }
    std::chrono::nanoseconds suspendedNow = suspended_();
    if (suspendedNow - lastSuspended >= limits_.resumeJump) {
      // Back from suspend: the network may have changed under us and the
      // engine's connections are likely dead.
      look = deep = true;
      nextTick = now + limits_.tick;
    }
    lastSuspended = suspendedNow;
    bool retryDue = false;
    {
      std::lock_guard lock(mu_);
      if (why & static_cast<unsigned>(Wake::kNetwork)) {
        // A new network is a new start: whatever waited runs at once.
        gaveUp_ = false;
        backoff_ = limits_.firstBackoff;
        if (retryAt_) retryAt_ = now;
      }
      if (gaveUp_) continue;
      if (retryAt_) {
        // A runtime's exit during the backoff waits for it; a retry that is
        // due, and a deep look, run.
        retryDue = now >= *retryAt_;
        look = retryDue || deep;
      }
    }
    if (look) healOnce(ctx, deep, retryDue);
  }
}

void SessionSupervisor::healOnce(const base::Context& ctx, bool deep, bool retryDue) {
  const auto now = steady_clock::now();
  HealRequest req;
  req.deep = deep;
  {
    std::lock_guard lock(mu_);
    while (!restarts_.empty() && now - restarts_.front() > limits_.window) restarts_.pop_front();
    req.mayRestart = static_cast<int>(restarts_.size()) < limits_.maxRestarts || retryDue;
    retryAt_.reset();
    nextRetry_.reset();
  }
  HealOutcome outcome = repairs_.Heal(ctx, req);
  if (ctx.IsDone()) return;
  std::lock_guard lock(mu_);
  if (outcome.restart && req.mayRestart) restarts_.push_back(now);
  if (outcome.result.ok()) {
    // A runtime that keeps dying keeps its backoff even when each restart
    // works: only a calm window starts it afresh.
    if (static_cast<int>(restarts_.size()) < limits_.maxRestarts) backoff_ = limits_.firstBackoff;
    return;
  }
  if (outcome.permanent) {
    gaveUp_ = true;
    return;
  }
  retryAt_ = steady_clock::now() + backoff_;
  nextRetry_ = std::chrono::system_clock::now() + backoff_;
  backoff_ = std::min(backoff_ * 2, limits_.maxBackoff);
}

}  // namespace talvoro::daemon
