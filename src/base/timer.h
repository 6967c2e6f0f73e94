// Timer: a one-shot timer on the monotonic clock (or the boot clock, which
// also runs while the machine is suspended) whose expiry makes a descriptor
// readable, for the debounce and backoff delays of loops that poll() several
// descriptors together with their context's Done(). Linux timerfd.
#pragma once

#include <chrono>

#include "base/error.h"
#include "base/fd.h"

namespace talvoro::base {

// kMonotonic stands still while the machine is suspended; kBoottime does
// not, so a delay on it may end during (and be seen right after) a suspend.
enum class TimerClock { kMonotonic, kBoottime };

class Timer {
 public:
  // An invalid timer, until one is moved in from Open().
  Timer() = default;
  static Result<Timer> Open(TimerClock clock = TimerClock::kMonotonic);

  // Readable once the timer has fired, until Take().
  int Fd() const { return fd_.get(); }
  // Fires once after `delay` (rounded up to a millisecond), replacing an
  // earlier arming and any expiry not yet taken.
  Result<void> Arm(std::chrono::milliseconds delay);
  Result<void> Disarm();
  // Whether it is armed and has not fired yet.
  bool Armed() const;
  // Takes an expiry without blocking: true once after the timer fired, false
  // when it has not (or was armed again since).
  bool Take();

 private:
  explicit Timer(UniqueFd fd) : fd_(std::move(fd)) {}
  Result<void> set(int64_t ms);
  UniqueFd fd_;
};

}  // namespace talvoro::base
