// Slots: a counting semaphore whose acquire waits, for limits where the work
// should queue rather than be refused (connections left in a listen backlog
// until one of a fixed number of slots frees).
//
// The count lives in an eventfd in semaphore mode, so a wait for a free slot
// is a poll() beside the context's descriptor and ends with the context. A
// Slot gives its place back when dropped, on every way out.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"

namespace talvoro::base {

class Slots {
 public:
  explicit Slots(unsigned count) {
    fd_.Reset(eventfd(count, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE));
    if (!fd_) setup_errno_ = errno;
  }
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  // Holds one slot until destroyed or Reset.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Slot& operator=(Slot&& other) noexcept {
      if (this != &other) {
        Reset();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { Reset(); }

    explicit operator bool() const { return owner_ != nullptr; }
    void Reset() {
      if (owner_ != nullptr) std::exchange(owner_, nullptr)->release();
    }

   private:
    friend class Slots;
    explicit Slot(Slots* owner) : owner_(owner) {}
    Slots* owner_ = nullptr;
  };

  // Takes a free slot, waiting for one until the context ends (then the
  // context's error). A free slot is taken even when the context has ended.
  Result<Slot> Acquire(const Context& ctx) {
    if (setup_errno_ != 0) return Error::Errno(setup_errno_, "slots eventfd");
    for (;;) {
      uint64_t one;
      if (read(fd_.get(), &one, sizeof one) == sizeof one) return Slot(this);
      if (errno != EAGAIN && errno != EINTR) return Error::Errno(errno, "slots read");
      TRY(WaitFd(ctx, fd_.get(), POLLIN));
    }
  }

 private:
  void release() {
    uint64_t one = 1;
    ssize_t n = write(fd_.get(), &one, sizeof one);
    (void)n;  // the count never exceeds the number of slots made
  }

  UniqueFd fd_;
  int setup_errno_ = 0;
};

}  // namespace talvoro::base
