// DNSKeeper: the resolv.conf watch loop, its debounce and its bound.
#include "daemon/dns_keeper.h"

#include <poll.h>

#include <fmt/format.h>

#include <algorithm>

#include "base/files.h"
#include "daemon/journal.h"

namespace talvoro::daemon {

DNSKeeper::DNSKeeper(std::string what, std::vector<std::string> paths, Repair repair, DNSKeeperLimits limits)
    : what_(std::move(what)),
      paths_(std::move(paths)),
      repair_(std::move(repair)),
      limits_(limits),
      backoff_(limits.debounce, 2, limits.maxDelay),
      recent_(static_cast<size_t>(std::max(limits.maxRepairs, 1)), limits.window) {}

DNSKeeper::~DNSKeeper() { Stop(); }

base::Result<void> DNSKeeper::defaultCheckWrite(const std::string& path) { return base::CheckRootOwnedPath(path); }

base::Result<void> DNSKeeper::Start(const base::Context& ctx) {
  TRY_ASSIGN(base::FileWatch watch, base::FileWatch::Open(paths_));
  TRY_ASSIGN(std::unique_ptr<base::PollLoop> loop, base::PollLoop::Open());
  auto [loopCtx, cancel] = base::WithCancel(ctx);
  TRY_ASSIGN(base::Timer * timer, loop->AddTimer([this, c = loopCtx]() -> base::Result<void> {
    if (!repairOnce(c)) loop_->Stop();
    return base::Ok();
  }));
  // The first check at once: the file may have changed before the watch.
  TRY(timer->Arm(std::chrono::milliseconds(1)));
  watch_.emplace(std::move(watch));
  loop->Watch(watch_->Fd(), POLLIN, [this](short) { return onChange(); });
  loop_ = std::move(loop);
  timer_ = timer;
  cancel_.emplace(std::move(cancel));
  {
    std::lock_guard lock(mu_);
    status_.Watching = true;
  }
  thread_ = std::jthread([this, c = loopCtx] {
    if (auto ran = loop_->Run(c); !ran.ok()) {
      std::lock_guard lock(mu_);
      status_.LastError = ran.error().message();
      status_.Watching = false;
    }
  });
  return base::Ok();
}

void DNSKeeper::Cancel() {
  if (cancel_) (*cancel_)();
}

void DNSKeeper::Stop() {
  Cancel();
  if (thread_.joinable()) thread_.join();
  // The loop's descriptors go with its thread; only the file watch, whose
  // close waits for a grace period of the kernel's, is left to the
  // keeper's destruction.
  timer_ = nullptr;
  loop_.reset();
  cancel_.reset();
  std::lock_guard lock(mu_);
  status_.Watching = false;
}

DNSKeeperStatus DNSKeeper::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

base::Result<void> DNSKeeper::onChange() {
  TRY_ASSIGN(bool changed, watch_->Drain());
  // Bursts of events (a write, then its close, then a chmod) make one
  // check, after the debounce or the backoff that is due.
  if (changed && !timer_->Armed()) TRY(timer_->Arm(nextDelay()));
  return base::Ok();
}

std::chrono::milliseconds DNSKeeper::nextDelay() {
  return backoff_.Delay(std::min<size_t>(recent_.Count(base::Clock::now()), 16));
}

bool DNSKeeper::repairOnce(const base::Context& ctx) {
  auto now = base::Clock::now();
  base::Result<bool> repaired = false;
  if (!writes.empty()) {
    if (auto safe = checkWrite(writes); !safe.ok()) repaired = base::Wrap(safe.error(), "not written");
  }
  if (repaired.ok()) repaired = repair_(ctx);
  if (ctx.IsDone()) return false;
  std::lock_guard lock(mu_);
  if (repaired.ok() && !*repaired) return true;  // nothing had changed
  // A failed repair (another writer racing ours, a path that is not safe to
  // write) counts as an attempt too: the bound holds whether the fight is
  // won or not.
  if (!repaired.ok()) {
    status_.LastError = repaired.error().message();
  } else {
    status_.LastError.clear();
    status_.Repairs++;
    status_.LastRepair = std::chrono::system_clock::now();
  }
  recent_.Add(now);
  if (recent_.Full(now)) {
    // The other program changes it again as soon as it sees ours: keep the
    // tunnel's settings no longer than this, rather than fight forever.
    status_.GaveUp = true;
    status_.Watching = false;
    status_.LastError = fmt::format(
        "another program keeps changing {}: {} attempts to put it back within {} s; no longer kept this session", what_,
        recent_.Count(now), std::chrono::duration_cast<std::chrono::seconds>(limits_.window).count());
    journal(Priority::kWarning, status_.LastError);
    return false;
  }
  return true;
}

}  // namespace talvoro::daemon
