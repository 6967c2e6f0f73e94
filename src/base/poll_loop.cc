// PollLoop over poll(2), timerfd and eventfd.
#include "base/poll_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace talvoro::base {

// The eventfd must be non-blocking: Run reads it, and an empty counter has to give EAGAIN there
// instead of stalling the loop.
Result<std::unique_ptr<PollLoop>> PollLoop::Open() {
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return Error::Errno(errno, "eventfd");
  return std::unique_ptr<PollLoop>(new PollLoop(std::move(wake)));
}

// Keeps one entry per descriptor, and a repeated call replaces it under a new id. If id 7 becomes
// 8 during a round, Run still holds 7, runWatch finds no such entry, and events polled for the old
// handler don't reach the new one. No lock guards watched_, so call this on the loop's thread.
void PollLoop::Watch(int fd, short events, Handler handler) {
  auto h = std::make_shared<Handler>(std::move(handler));
  for (Watched& w : watched_) {
    if (w.fd == fd) {
      w = Watched{fd, events, nextId_++, std::move(h)};
      return;
    }
  }
  watched_.push_back(Watched{fd, events, nextId_++, std::move(h)});
}

void PollLoop::Unwatch(int fd) {
  std::erase_if(watched_, [&](const Watched& w) { return w.fd == fd; });
}

// Each entry has its own allocation, so the returned pointer stays valid when timers_ grows. The
// loop keeps ownership.
Result<Timer*> PollLoop::AddTimer(Callback handler, TimerClock clock) {
  TRY_ASSIGN(Timer timer, Timer::Open(clock));
  timers_.push_back(std::make_unique<TimerEntry>(TimerEntry{std::move(timer), std::move(handler)}));
  return &timers_.back()->timer;
}

void PollLoop::OnWake(Callback handler) { onWake_ = std::move(handler); }

// Wakes add up in the counter: three before Run reads it lead to one onWake_ call, not three.
void PollLoop::Wake() {
  uint64_t one = 1;
  // Fails only when the counter is near overflow, and then it is readable
  // already.
  ssize_t n = ::write(wake_.get(), &one, sizeof one);
  (void)n;
}

// The flag goes first. Were the wake sent before it, Run could drain the wake, see no stop and
// block in poll again.
void PollLoop::Stop() {
  stop_.store(true);
  Wake();
}

Result<void> PollLoop::runWatch(uint64_t id, short revents) {
  auto it = std::find_if(watched_.begin(), watched_.end(), [&](const Watched& w) { return w.id == id; });
  // Unwatched (or watched anew) by an earlier handler of this round.
  if (it == watched_.end()) return Ok();
  // Held here: the handler may unwatch its own descriptor.
  std::shared_ptr<Handler> handler = it->handler;
  return (*handler)(revents);
}

// Ends with Ok on Stop or a finished context, and with the error when poll or a handler fails. The
// poll array is rebuilt each round because handlers may change what is watched.
Result<void> PollLoop::Run(const Context& ctx) {
  std::vector<struct pollfd> fds;
  std::vector<uint64_t> ids;
  for (;;) {
    // Exchange uses up the request, so one Stop ends one Run, even if it came before Run began.
    // The checks further down only load the flag, leaving it for this line.
    if (stop_.exchange(false)) return Ok();
    if (ctx.IsDone()) return Ok();
    // Laid out as: the context, the wake, the timers, the watched ones.
    const size_t timers = timers_.size();
    fds.assign({{ctx.Done(), POLLIN, 0}, {wake_.get(), POLLIN, 0}});
    for (size_t i = 0; i < timers; i++) fds.push_back({timers_[i]->timer.Fd(), POLLIN, 0});
    ids.clear();
    for (const Watched& w : watched_) {
      fds.push_back({w.fd, w.events, 0});
      ids.push_back(w.id);
    }
    if (::poll(fds.data(), fds.size(), ctx.PollTimeoutMs()) < 0) {
      if (errno == EINTR) continue;
      return Error::Errno(errno, "poll");
    }
    if (ctx.IsDone()) return Ok();
    // Uses the count taken before polling: a timer added by a handler has no slot in fds until the
    // next round.
    for (size_t i = 0; i < timers; i++) {
      if (stop_.load()) break;
      TimerEntry& entry = *timers_[i];
      if ((fds[2 + i].revents & POLLIN) && entry.timer.Take() && entry.handler) TRY(entry.handler());
    }
    for (size_t i = 0; i < ids.size(); i++) {
      if (stop_.load()) break;
      // Slots 0 and 1 are the context and the wake, so with two timers the first watched
      // descriptor is in slot 4.
      short revents = fds[2 + timers + i].revents;
      // Tests for any bit because poll reports POLLERR, POLLHUP and POLLNVAL unasked, and the
      // handler has to see them.
      if (revents != 0) TRY(runWatch(ids[i], revents));
    }
    if (fds[1].revents & POLLIN) {
      uint64_t count;
      // Drains the counter before the handler runs, so a Wake arriving during onWake_ makes it
      // readable again and brings another round.
      ssize_t n = ::read(wake_.get(), &count, sizeof count);
      (void)n;  // EAGAIN: another round read it already
      if (!stop_.load() && onWake_) TRY(onWake_());
    }
  }
}

namespace {

std::chrono::nanoseconds clockNow(clockid_t id) {
  struct timespec ts {};
  ::clock_gettime(id, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// CLOCK_BOOTTIME counts time spent suspended and CLOCK_MONOTONIC doesn't, so the difference grows
// by the length of each suspend. The two are read at slightly different moments, which adds a
// little jitter.
std::chrono::nanoseconds bootMinusMonotonic() {
  return clockNow(CLOCK_BOOTTIME) - clockNow(CLOCK_MONOTONIC);
}

}  // namespace

ResumeCheck::ResumeCheck() : gap_(bootMinusMonotonic()) {}

// Reports the suspend time since the last call, or since construction. With gap_ at 10 s and a gap
// of 70 s it returns 60 s, and about 0 on the next call.
std::chrono::nanoseconds ResumeCheck::Slept() {
  std::chrono::nanoseconds gap = bootMinusMonotonic();
  std::chrono::nanoseconds slept = std::max(gap - gap_, std::chrono::nanoseconds(0));
  // Keeps the highest gap seen. If a slightly low reading were stored, the next normal one would
  // count as sleep.
  gap_ = std::max(gap, gap_);
  return slept;
}

}  // namespace talvoro::base
