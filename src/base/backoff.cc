// Backoff and RateWindow.
#include "base/backoff.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/crypto.h"

namespace talvoro::base {

Backoff::Backoff(std::chrono::milliseconds start, double factor, std::chrono::milliseconds cap, double jitter)
    : start_(std::max(start, std::chrono::milliseconds(0))),
      factor_(std::max(factor, 1.0)),
      cap_(std::max(cap, std::chrono::milliseconds(0))),
      jitter_(std::clamp(jitter, 0.0, 1.0)) {}

std::chrono::milliseconds Backoff::Delay(size_t attempt) const {
  // In floating point, so that a long run of attempts saturates at the cap
  // instead of overflowing.
  double ms = static_cast<double>(start_.count()) * std::pow(factor_, static_cast<double>(attempt));
  double cap = static_cast<double>(cap_.count());
  if (!(ms < cap)) return cap_;
  return std::chrono::milliseconds(static_cast<int64_t>(ms));
}

std::chrono::milliseconds Backoff::Next() {
  std::chrono::milliseconds delay = Delay(attempt_);
  attempt_++;
  if (jitter_ == 0 || delay.count() == 0) return delay;
  // A random point of [-1, 1]; without randomness (it cannot fail once the
  // system's pool is ready) the delay goes unspread.
  auto bytes = RandomBytes(sizeof(uint32_t));
  if (!bytes.ok()) return delay;
  uint32_t r = 0;
  std::memcpy(&r, bytes->data(), sizeof r);
  double u = 2.0 * (static_cast<double>(r) / 4294967295.0) - 1.0;
  double spread = static_cast<double>(delay.count()) * (1.0 + jitter_ * u);
  spread = std::min(spread, static_cast<double>(cap_.count()));
  return std::chrono::milliseconds(static_cast<int64_t>(std::max(spread, 0.0)));
}

void RateWindow::expire(Clock::time_point now) {
  while (!events_.empty() && now - events_.front() > window_) events_.pop_front();
}

void RateWindow::Add(Clock::time_point now) {
  expire(now);
  events_.push_back(now);
  while (events_.size() > std::max<size_t>(max_, 1)) events_.pop_front();
}

size_t RateWindow::Count(Clock::time_point now) {
  expire(now);
  return events_.size();
}

}  // namespace talvoro::base
