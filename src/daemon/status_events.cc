#include "daemon/status_events.h"

#include <fmt/format.h>

#include "base/timefmt.h"

namespace talvoro::daemon {

StatusEvents::StatusEvents(size_t maxWaitersPerUser, size_t maxWaiters, size_t keep)
    : maxWaitersPerUser_(maxWaitersPerUser), maxWaiters_(maxWaiters), keep_(keep) {}

void StatusEvents::Publish(std::string kind, std::string reason) {
  std::lock_guard lock(mu_);
  ++generation_;
  events_.push_back(ipc::Event{generation_, std::move(kind), std::move(reason),
                               base::FormatRFC3339(std::chrono::system_clock::now())});
  while (events_.size() > keep_) events_.pop_front();
  for (const auto& waiter : waiters_) (void)waiter->TryPut(true);
}

int64_t StatusEvents::Generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

size_t StatusEvents::Waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

ipc::Watch StatusEvents::pastLocked(int64_t since) const {
  ipc::Watch out;
  out.Generation = generation_;
  for (const ipc::Event& e : events_) {
    if (e.Generation > since) out.Events.push_back(e);
  }
  return out;
}

base::Result<ipc::Watch> StatusEvents::WaitPast(const base::Context& ctx, uid_t uid, int64_t since,
                                                std::chrono::milliseconds wait) {
  auto waiter = std::make_shared<base::OneSlotQueue<bool>>();
  std::list<std::shared_ptr<base::OneSlotQueue<bool>>>::iterator registered;
  {
    std::lock_guard lock(mu_);
    if (generation_ > since) return pastLocked(since);
    // The user's own bound first: a user at it is told of that bound, even
    // when all places are taken too.
    auto mine = waitersByUser_.find(uid);
    if (mine != waitersByUser_.end() && mine->second >= maxWaitersPerUser_) {
      return base::Errorf("too many watchers ({}); try again later", maxWaitersPerUser_);
    }
    if (waiters_.size() >= maxWaiters_) {
      return base::Errorf("too many watchers ({}); try again later", maxWaiters_);
    }
    registered = waiters_.insert(waiters_.end(), waiter);
    ++waitersByUser_[uid];
  }
  auto [bounded, cancel] = base::WithTimeout(ctx, wait);
  auto woken = waiter->Get(bounded);
  std::lock_guard lock(mu_);
  waiters_.erase(registered);
  if (auto mine = waitersByUser_.find(uid); --mine->second == 0) waitersByUser_.erase(mine);
  // A wait that ran out is an answer too (no events); only the end of the
  // caller's own context is an error.
  if (!woken.ok()) TRY(ctx.Err());
  return pastLocked(since);
}

}  // namespace talvoro::daemon
