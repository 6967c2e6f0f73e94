// StatusEvents: the daemon's changes of state (connected, disconnected,
// degraded, recovering, recovered, blocked), numbered by a generation, and
// the waits of "watch" requests for the next one.
//
// Within the one-request-one-reply protocol a watcher asks for the changes
// after the generation it has seen; its request waits here until there is
// one, its wait ends or the daemon stops. Waiters are bounded per user (the
// peer's uid), so that one user's watchers never take another's places, and
// in all, well below the control socket's connection limit, so that however
// many clients watch, other requests are still served.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "ipc/protocol.h"
#include "ipc/server.h"

namespace talvoro::daemon {

// The bounds of waiting watch requests: per user, and in all half of the
// control socket's served connections, so the other half is always there
// for other requests.
inline constexpr size_t kMaxWatchersPerUser = 8;
inline constexpr size_t kMaxWatchers = ipc::kMaxConnections / 2;
static_assert(kMaxWatchersPerUser <= kMaxWatchers && kMaxWatchers < ipc::kMaxConnections);

class StatusEvents {
 public:
  // At most `maxWaitersPerUser` watch requests of one user and `maxWaiters`
  // in all wait at once; the latest `keep` changes are kept for watchers
  // that fall behind.
  explicit StatusEvents(size_t maxWaitersPerUser = kMaxWatchersPerUser, size_t maxWaiters = kMaxWatchers,
                        size_t keep = 64);

  // Records a change and wakes every waiter.
  void Publish(std::string kind, std::string reason);
  int64_t Generation() const;
  // How many watch requests wait now.
  size_t Waiting() const;

  // The changes after `since`, waiting up to `wait` (or until the context
  // ends) for one when there is none yet. The reply's generation is the one
  // now; no events means the wait ran out. `uid` is the watching user's.
  // Errors: too many waiters (of that user, or in all), or the context's
  // error.
  base::Result<ipc::Watch> WaitPast(const base::Context& ctx, uid_t uid, int64_t since, std::chrono::milliseconds wait);

 private:
  ipc::Watch pastLocked(int64_t since) const;

  const size_t maxWaitersPerUser_;
  const size_t maxWaiters_;
  const size_t keep_;
  mutable std::mutex mu_;  // guards everything below
  int64_t generation_ = 0;
  std::deque<ipc::Event> events_;
  std::list<std::shared_ptr<base::OneSlotQueue<bool>>> waiters_;
  std::map<uid_t, size_t> waitersByUser_;  // users with waiters only
};

}  // namespace talvoro::daemon
