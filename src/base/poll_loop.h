// PollLoop: the one event loop of a long-running component (a supervisor, a
// network or file watcher): descriptors it watches, timers on timerfd, an
// eventfd that other threads use to wake it, and the context that ends it,
// all in one poll(). No sleeps and no polling on a timer: the thread blocks
// until something it watches is ready.
//
// A loop belongs to one thread: Watch, Unwatch, AddTimer, OnWake and Run are
// called from it (or before Run starts on it); handlers run on it, one at a
// time, and may call those too. Wake and Stop may be called from any thread.
// In each round the expired timers are handled first, then the ready
// descriptors in the order they were watched, then a wake: an event that
// comes with a timer's expiry is seen after that expiry, never before it.
#pragma once

#include <poll.h>  // the POLLIN and POLLOUT of Watch

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/timer.h"

namespace talvoro::base {

class PollLoop {
 public:
  // Runs with the poll() revents of its descriptor (POLLERR and POLLHUP are
  // passed on even when not asked for). An error ends Run with that error.
  using Handler = std::function<Result<void>(short revents)>;
  // Runs once per expiry of its timer, or per batch of Wake() calls.
  using Callback = std::function<Result<void>()>;

  static Result<std::unique_ptr<PollLoop>> Open();
  PollLoop(const PollLoop&) = delete;
  PollLoop& operator=(const PollLoop&) = delete;

  // Watches `fd` for `events` (POLLIN, POLLOUT); a later Watch of the same
  // descriptor replaces this one. The caller keeps the descriptor open while
  // it is watched.
  void Watch(int fd, short events, Handler handler);
  // Stops watching `fd`; a readiness of it already polled is not handled.
  void Unwatch(int fd);
  // A one-shot timer that runs `handler` when it expires: Arm it (again) for
  // a delay, Disarm it. It lives as long as the loop.
  Result<Timer*> AddTimer(Callback handler, TimerClock clock = TimerClock::kMonotonic);
  // What runs after Wake().
  void OnWake(Callback handler);

  // Wakes the loop from any thread; several wakes before the loop runs make
  // one call of the wake handler.
  void Wake();
  // Makes Run return (success) before its next handler, from any thread or
  // from a handler. A Stop before Run makes Run return at once.
  void Stop();

  // Polls until the context ends (success; the caller has ctx.Err()), Stop()
  // is called, a handler fails (its error), or poll() fails.
  Result<void> Run(const Context& ctx);

 private:
  struct Watched {
    int fd;
    short events;
    uint64_t id;
    std::shared_ptr<Handler> handler;
  };
  struct TimerEntry {
    Timer timer;
    Callback handler;
  };
  explicit PollLoop(UniqueFd wake) : wake_(std::move(wake)) {}
  Result<void> runWatch(uint64_t id, short revents);

  UniqueFd wake_;
  std::atomic<bool> stop_{false};
  // Used by the loop's thread alone.
  std::vector<Watched> watched_;
  uint64_t nextId_ = 1;
  std::vector<std::unique_ptr<TimerEntry>> timers_;
  Callback onWake_;
};

// Tells how long the machine was suspended: between two looks, the boot
// clock runs on through a suspend and the monotonic clock does not. A
// supervisor takes a look on each of its ticks and treats a gap past its
// threshold as a resume (the network, the clock and the peer may all have
// changed).
class ResumeCheck {
 public:
  ResumeCheck();
  // The time spent suspended since the last call (or construction).
  std::chrono::nanoseconds Slept();

 private:
  std::chrono::nanoseconds gap_;  // boot minus monotonic at the last look
};

}  // namespace talvoro::base
