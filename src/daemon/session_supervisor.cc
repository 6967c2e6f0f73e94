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

SessionSupervisor::SessionSupervisor(Heal heal, SupervisorLimits limits, SuspendedClock suspended, Event event)
    : heal_(std::move(heal)),
      limits_(limits),
      suspended_(suspended ? std::move(suspended) : SuspendedClock(timeSuspended)),
      event_(event ? std::move(event) : Event([](const std::string&, const std::string&) {})),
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

void SessionSupervisor::Notify() { (void)wake_.TryPut(true); }

void SessionSupervisor::Reset() {
  std::lock_guard lock(mu_);
  status_ = RecoveryStatus{};
  restarts_.clear();
  backoff_ = limits_.firstBackoff;
}

RecoveryStatus SessionSupervisor::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

void SessionSupervisor::loop(const base::Context& ctx) {
  constexpr steady_clock::time_point kNever = steady_clock::time_point::max();
  std::chrono::nanoseconds lastSuspended = suspended_();
  steady_clock::time_point nextTick = steady_clock::now() + limits_.tick;
  steady_clock::time_point retryAt = kNever;  // a failed repair's next try
  for (;;) {
    struct pollfd fds[2] = {{ctx.Done(), POLLIN, 0}, {wake_.ReadyFd(), POLLIN, 0}};
    if (::poll(fds, 2, msUntil(std::min(nextTick, retryAt))) < 0 && errno != EINTR) {
      std::lock_guard lock(mu_);
      status_.LastError = base::Error::Errno(errno, "poll").message();
      return;
    }
    if (ctx.IsDone()) return;
    bool look = wake_.TryGet().has_value();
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
    if (retryAt != kNever) {
      // An event during the backoff waits for it; a retry that is due runs.
      if (now < retryAt && !deep) continue;
      look = true;
    }
    if (!look) continue;
    retryAt = kNever;
    if (auto delay = healOnce(ctx, deep)) retryAt = steady_clock::now() + *delay;
  }
}

std::optional<milliseconds> SessionSupervisor::healOnce(const base::Context& ctx, bool deep) {
  auto now = steady_clock::now();
  bool mayRestart;
  {
    std::lock_guard lock(mu_);
    // A recovery that gave up waits for the next session.
    if (status_.State == "failed") return std::nullopt;
    while (!restarts_.empty() && now - restarts_.front() > limits_.window) restarts_.pop_front();
    mayRestart = static_cast<int>(restarts_.size()) < limits_.maxRestarts;
  }
  HealOutcome outcome = heal_(ctx, deep, mayRestart);
  if (ctx.IsDone()) return std::nullopt;
  const long long tookMs = msSince(now);
  std::optional<milliseconds> retry;
  std::vector<std::pair<std::string, std::string>> events;
  {
    std::lock_guard lock(mu_);
    if (outcome.reason.empty() && outcome.result.ok()) {
      status_.State.clear();
      backoff_ = limits_.firstBackoff;
      return std::nullopt;
    }
    if (status_.State.empty()) events.emplace_back("degraded", outcome.reason);
    if (outcome.restart) restarts_.push_back(now);
    status_.LastReason = outcome.reason;
    if (outcome.result.ok()) {
      status_.State.clear();
      status_.LastError.clear();
      status_.Recoveries++;
      status_.LastRecovery = std::chrono::system_clock::now();
      journal(Priority::kNotice, fmt::format("recovery: {}: recovered in {} ms", outcome.reason, tookMs));
      events.emplace_back("recovered", outcome.reason);
      backoff_ = limits_.firstBackoff;
    } else if (status_.LastError = outcome.result.error().message(); outcome.restart && !mayRestart) {
      status_.State = "failed";
      journal(Priority::kError, fmt::format("recovery: {}: stopped after {} ms, the session stays fail-closed: {}",
                                            outcome.reason, tookMs, status_.LastError));
      events.emplace_back("failed", status_.LastError);
    } else {
      status_.State = "recovering";
      journal(Priority::kWarning,
              fmt::format("recovery: {}: failed after {} ms: {}", outcome.reason, tookMs, status_.LastError));
      events.emplace_back("recovering", outcome.reason + ": " + status_.LastError);
      if (!outcome.waitForEvent) {
        retry = backoff_;
        backoff_ = std::min(backoff_ * 2, limits_.maxBackoff);
      }
    }
  }
  for (const auto& [kind, reason] : events) event_(kind, reason);
  return retry;
}

}  // namespace talvoro::daemon
