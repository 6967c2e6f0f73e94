// Backoff and RateWindow: the delays between retries and the bound on how
// many happen within a period, for loops that retry or repair on their own
// (restart a child, put a file back, open a socket again).
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

#include "base/context.h"

namespace talvoro::base {

// Delays that start at `start`, grow by `factor` after each one and stay at
// `cap` once they reach it (a cap below the start holds from the first). With a `jitter` fraction f, each delay that
// Next() hands out is spread at random over [d·(1-f), d·(1+f)] (never past
// the cap), so that retries of many instances do not line up; without
// jitter the sequence is exact. The defaults are the daemon's: 100 ms,
// doubled, capped at 30 s.
class Backoff {
 public:
  explicit Backoff(std::chrono::milliseconds start = std::chrono::milliseconds(100), double factor = 2,
                   std::chrono::milliseconds cap = std::chrono::seconds(30), double jitter = 0);

  // The delay before the next attempt; the one after it grows.
  std::chrono::milliseconds Next();
  // The delay Next() will return (before jitter), without advancing.
  std::chrono::milliseconds Peek() const { return Delay(attempt_); }
  // Back to `start`, as after a success.
  void Reset() { attempt_ = 0; }
  // The delay of the attempt after `attempt` earlier ones (before jitter):
  // start·factor^attempt, at most the cap.
  std::chrono::milliseconds Delay(size_t attempt) const;
  // How many delays Next() has handed out since the last Reset().
  size_t Attempts() const { return attempt_; }

 private:
  std::chrono::milliseconds start_;
  double factor_;
  std::chrono::milliseconds cap_;
  double jitter_;
  size_t attempt_ = 0;
};

// Counts events within a sliding window, for bounds of the form "at most
// `max` within `window`": an event stays counted while no more than
// `window` has passed since it. Only the latest `max` events are kept.
class RateWindow {
 public:
  RateWindow(size_t max, Clock::duration window) : max_(max), window_(window) {}

  // Records an event at `now` (times are expected not to go backwards).
  void Add(Clock::time_point now);
  // Events within the window that ends at `now`.
  size_t Count(Clock::time_point now);
  // Whether `max` events are within the window: the next one is one too
  // many.
  bool Full(Clock::time_point now) { return Count(now) >= max_; }
  // Forgets every event.
  void Clear() { events_.clear(); }

 private:
  void expire(Clock::time_point now);
  size_t max_;
  Clock::duration window_;
  std::deque<Clock::time_point> events_;
};

}  // namespace talvoro::base
