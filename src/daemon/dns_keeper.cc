// DNSKeeper: the resolv.conf watch loop, its debounce and its bound.
#include "daemon/dns_keeper.h"

#include <poll.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>

#include <cstdio>

#include "base/strings.h"
#include "daemon/journal.h"

namespace talvoro::daemon {

DNSKeeper::DNSKeeper(std::string what, std::vector<std::string> paths, Repair repair, DNSKeeperLimits limits)
    : what_(std::move(what)), paths_(std::move(paths)), repair_(std::move(repair)), limits_(limits) {}

DNSKeeper::~DNSKeeper() { Stop(); }

base::Result<void> DNSKeeper::Start(const base::Context& ctx) {
  TRY_ASSIGN(base::FileWatch watch, base::FileWatch::Open(paths_));
  TRY_ASSIGN(base::Timer timer, base::Timer::Open());
  // The first check at once: the file may have changed before the watch.
  TRY(timer.Arm(std::chrono::milliseconds(1)));
  watch_.emplace(std::move(watch));
  timer_ = std::move(timer);
  auto [loopCtx, cancel] = base::WithCancel(ctx);
  cancel_.emplace(std::move(cancel));
  {
    std::lock_guard lock(mu_);
    status_.Watching = true;
  }
  thread_ = std::jthread([this, c = loopCtx] { loop(c); });
  return base::Ok();
}

void DNSKeeper::Stop() {
  if (cancel_) (*cancel_)();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  status_.Watching = false;
}

DNSKeeperStatus DNSKeeper::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

void DNSKeeper::loop(const base::Context& ctx) {
  auto fail = [&](const base::Error& err) {
    std::lock_guard lock(mu_);
    status_.LastError = err.message();
    status_.Watching = false;
  };
  for (;;) {
    struct pollfd fds[3] = {{ctx.Done(), POLLIN, 0}, {watch_->Fd(), POLLIN, 0}, {timer_.Fd(), POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return fail(base::Error::Errno(errno, "poll"));
    }
    if (ctx.IsDone()) return;
    if (fds[1].revents & POLLIN) {
      auto changed = watch_->Drain();
      if (!changed.ok()) return fail(changed.error());
      // Bursts of events (a write, then its close, then a chmod) make one
      // check, after the debounce or the backoff that is due.
      if (*changed && !timer_.Armed()) {
        if (auto a = timer_.Arm(nextDelay()); !a.ok()) return fail(a.error());
      }
    }
    if (fds[2].revents & POLLIN) {
      timer_.Take();
      if (!repairOnce(ctx)) return;
    }
  }
}

std::chrono::milliseconds DNSKeeper::nextDelay() {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  while (!recent_.empty() && now - recent_.front() > limits_.window) recent_.pop_front();
  auto delay = limits_.debounce * (int64_t{1} << std::min<size_t>(recent_.size(), 16));
  return std::min(delay, limits_.maxDelay);
}

bool DNSKeeper::repairOnce(const base::Context& ctx) {
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu_);
    while (!recent_.empty() && now - recent_.front() > limits_.window) recent_.pop_front();
  }
  auto repaired = repair_(ctx);
  if (ctx.IsDone()) return false;
  std::lock_guard lock(mu_);
  if (repaired.ok() && !*repaired) return true;  // nothing had changed
  // A failed repair (another writer racing ours) counts as an attempt too:
  // the bound holds whether the fight is won or not.
  if (!repaired.ok()) {
    status_.LastError = repaired.error().message();
  } else {
    status_.LastError.clear();
    status_.Repairs++;
    status_.LastRepair = std::chrono::system_clock::now();
  }
  recent_.push_back(now);
  if (static_cast<int>(recent_.size()) >= limits_.maxRepairs) {
    // The other program changes it again as soon as it sees ours: keep the
    // tunnel's settings no longer than this, rather than fight forever.
    status_.GaveUp = true;
    status_.Watching = false;
    status_.LastError = fmt::format(
        "another program keeps changing {}: {} attempts to put it back within {} s; no longer kept this session", what_,
        recent_.size(), std::chrono::duration_cast<std::chrono::seconds>(limits_.window).count());
    journal(Priority::kWarning, status_.LastError);
    return false;
  }
  return true;
}

}  // namespace talvoro::daemon
