// Semaphore: a non-blocking counting semaphore for admission limits.
//
// Nothing waits here: TryAcquire either takes a permit at once or fails, and
// the caller refuses the work (drops the query, closes the connection). A
// Permit gives its slot back on every way out.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

namespace talvoro::base {

class Semaphore {
 public:
  explicit Semaphore(size_t limit) : limit_(limit) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Takes a slot when one is free.
  bool TryAcquire() {
    size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (used >= limit_) return false;
    } while (!used_.compare_exchange_weak(used, used + 1, std::memory_order_acquire, std::memory_order_relaxed));
    return true;
  }

  // Gives a slot back. A release without a matching acquire is ignored, so
  // the count never goes below zero.
  void Release() {
    size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (used == 0) return;
    } while (!used_.compare_exchange_weak(used, used - 1, std::memory_order_release, std::memory_order_relaxed));
  }

  size_t Limit() const { return limit_; }
  size_t InUse() const { return used_.load(std::memory_order_relaxed); }

  // Holds one slot and releases it when destroyed. An empty permit (the
  // semaphore was full) tests false.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept : sem_(std::exchange(other.sem_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        Reset();
        sem_ = std::exchange(other.sem_, nullptr);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { Reset(); }

    explicit operator bool() const { return sem_ != nullptr; }
    // Releases the slot now.
    void Reset() {
      if (sem_ != nullptr) std::exchange(sem_, nullptr)->Release();
    }

   private:
    friend class Semaphore;
    explicit Permit(Semaphore* sem) : sem_(sem) {}
    Semaphore* sem_ = nullptr;
  };

  // A permit holding a slot, or an empty one when none is free.
  Permit TryAcquirePermit() { return TryAcquire() ? Permit(this) : Permit(); }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

}  // namespace talvoro::base
