// Timer over timerfd.
#include "base/timer.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace talvoro::base {

Result<Timer> Timer::Open(TimerClock clock) {
  clockid_t id = clock == TimerClock::kBoottime ? CLOCK_BOOTTIME : CLOCK_MONOTONIC;
  UniqueFd fd(::timerfd_create(id, TFD_CLOEXEC | TFD_NONBLOCK));
  if (!fd) return Error::Errno(errno, "timerfd_create");
  return Timer(std::move(fd));
}

Result<void> Timer::set(int64_t ms) {
  struct itimerspec spec {};
  spec.it_value.tv_sec = static_cast<time_t>(ms / 1000);
  // The part below a second becomes nanoseconds: 1500 ms gives tv_sec 1 and tv_nsec 500000000. The
  // interval stays zero, so an expiry does not rearm the timer.
  spec.it_value.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
  if (::timerfd_settime(fd_.get(), 0, &spec, nullptr) != 0) return Error::Errno(errno, "timerfd_settime");
  return Ok();
}

// A zero time would disarm the timer instead of firing it at once.
Result<void> Timer::Arm(std::chrono::milliseconds delay) { return set(std::max<int64_t>(delay.count(), 1)); }

Result<void> Timer::Disarm() { return set(0); }

bool Timer::Armed() const {
  struct itimerspec spec {};
  // This reads the time left, which is zero once a one-shot timer has fired, so an expiry still
  // waiting for Take() counts as not armed.
  if (::timerfd_gettime(fd_.get(), &spec) != 0) return false;
  return spec.it_value.tv_sec != 0 || spec.it_value.tv_nsec != 0;
}

bool Timer::Take() {
  uint64_t expirations = 0;
  for (;;) {
    ssize_t n = ::read(fd_.get(), &expirations, sizeof expirations);
    if (n < 0 && errno == EINTR) continue;
    // With no expiry pending the non-blocking read fails with EAGAIN and gives false. A successful
    // read resets the kernel's count.
    return n == static_cast<ssize_t>(sizeof expirations) && expirations > 0;
  }
}

}  // namespace talvoro::base
