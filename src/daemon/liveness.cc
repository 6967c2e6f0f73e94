// The dead-server check's probe, its decision and its loop.
#include "daemon/liveness.h"

#include <algorithm>
#include <utility>

#include "base/poll_loop.h"
#include "daemon/journal.h"
#include "dnsproxy/exchange.h"
#include "dnsproxy/message.h"

namespace talvoro::daemon {

namespace {

constexpr uint16_t kDNSPort = 53;

std::atomic<uint16_t> nextQueryID{1};

}  // namespace

base::Result<void> probePath(const base::Context& ctx, const LivenessTarget& target) {
  const std::string query = dnsproxy::rootQuery(nextQueryID.fetch_add(1));
  TRY(dnsproxy::exchangeThroughSocks(ctx, "127.0.0.1", target.socksPort, target.dns, kDNSPort, query));
  return base::Ok();
}

std::string_view PathVerdictName(PathVerdict v) {
  switch (v) {
    case PathVerdict::kUnknown:
      return "unknown";
    case PathVerdict::kAlive:
      return "alive";
    case PathVerdict::kDead:
      return "dead";
  }
  return "";
}

bool PathJudge::Record(bool answered) {
  const PathVerdict before = verdict_;
  if (answered) {
    failed_ = 0;
    verdict_ = PathVerdict::kAlive;
  } else if (++failed_ >= failures_) {
    verdict_ = PathVerdict::kDead;
  }
  return verdict_ != before;
}

void PathJudge::Reset() {
  failed_ = 0;
  verdict_ = PathVerdict::kUnknown;
}

LivenessMonitor::LivenessMonitor(LivenessSubject& subject, LivenessLimits limits, Probe probe)
    : subject_(subject), limits_(limits), probe_(probe ? std::move(probe) : Probe(probePath)), judge_(limits.failures) {}

LivenessMonitor::~LivenessMonitor() { Stop(); }

base::Result<void> LivenessMonitor::Start(const base::Context& ctx) {
  Stop();
  auto [loopCtx, cancel] = base::WithCancel(ctx);
  cancel_.emplace(std::move(cancel));
  thread_ = std::jthread([this, c = loopCtx] { loop(c); });
  return base::Ok();
}

void LivenessMonitor::Stop() {
  if (cancel_) (*cancel_)();
  if (thread_.joinable()) thread_.join();
  cancel_.reset();
}

PathVerdict LivenessMonitor::Verdict() const {
  std::lock_guard lock(mu_);
  return judge_.Verdict();
}

int LivenessMonitor::Failures() const {
  std::lock_guard lock(mu_);
  return judge_.Failures();
}

std::string LivenessMonitor::LastError() const {
  std::lock_guard lock(mu_);
  return lastError_;
}

void LivenessMonitor::Restarted() {
  std::lock_guard lock(mu_);
  ++generation_;
  judge_.Reset();
  lastError_.clear();
}

void LivenessMonitor::loop(const base::Context& ctx) {
  auto opened = base::PollLoop::Open();
  if (!opened.ok()) {
    journal(Priority::kError, base::Wrap(opened.error(), "dead server check").message());
    return;
  }
  base::PollLoop& events = **opened;
  base::Timer* next = nullptr;
  auto added = events.AddTimer([&]() -> base::Result<void> {
    const auto began = std::chrono::steady_clock::now();
    probeOnce(ctx);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    return next->Arm(std::max(limits_.interval - took, std::chrono::milliseconds(1)));
  });
  if (!added.ok()) {
    journal(Priority::kError, base::Wrap(added.error(), "dead server check").message());
    return;
  }
  next = *added;
  auto ran = next->Arm(limits_.interval);
  if (ran.ok()) ran = events.Run(ctx);
  if (!ran.ok() && !ctx.IsDone()) journal(Priority::kError, base::Wrap(ran.error(), "dead server check").message());
}

void LivenessMonitor::probeOnce(const base::Context& ctx) {
  std::optional<LivenessTarget> target = subject_.LivenessTargetNow();
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    if (!target) {
      // No session: the next one starts with nothing judged.
      judge_.Reset();
      lastError_.clear();
      return;
    }
    generation = generation_;
  }
  const base::Result<void> answered = probe_(base::TimeoutOnly(ctx, limits_.timeout), *target);
  if (ctx.IsDone()) return;
  std::optional<PathVerdict> changed;
  {
    std::lock_guard lock(mu_);
    if (generation != generation_) return;
    lastError_ = answered.ok() ? "" : answered.error().message();
    if (judge_.Record(answered.ok())) changed = judge_.Verdict();
  }
  if (changed) subject_.PathVerdictChanged(*changed);
}

}  // namespace talvoro::daemon
