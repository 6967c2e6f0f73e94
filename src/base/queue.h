// OneSlotQueue: a queue of capacity one whose readiness is a descriptor.
//
// The shape of "a waiter task posts the child's exit once; whoever starts or
// stops the child waits for that exit, the deadline or the context". ReadyFd()
// is readable exactly while an item is held, so it can sit in a poll() beside
// other descriptors (a socket, a pipe, ctx.Done()). Put into an empty queue
// never blocks; TryPut into a full one fails. Safe for any number of threads.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"

namespace talvoro::base {

template <typename T>
class OneSlotQueue {
 public:
  OneSlotQueue() {
    ready_.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!ready_) setup_errno_ = errno;
    space_.Reset(eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!space_ && setup_errno_ == 0) setup_errno_ = errno;
  }
  OneSlotQueue(const OneSlotQueue&) = delete;
  OneSlotQueue& operator=(const OneSlotQueue&) = delete;

  // Stores the item when the queue is empty; false (item dropped) when full.
  bool TryPut(T item) {
    std::lock_guard lock(mu_);
    if (item_) return false;
    item_.emplace(std::move(item));
    Signal(ready_.get());
    Drain(space_.get());
    return true;
  }

  // Stores the item, waiting for room while the queue is full, unless the
  // context ends first (its error; the item is dropped).
  Result<void> Put(const Context& ctx, T item) {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (!item_) {
          item_.emplace(std::move(item));
          Signal(ready_.get());
          Drain(space_.get());
          return Ok();
        }
      }
      TRY(WaitOn(ctx, space_.get()));
    }
  }

  // Takes the item, waiting until there is one, the context ends or its
  // deadline passes (then the context's error). An item that is already there
  // is taken even when the context has ended.
  Result<T> Get(const Context& ctx) {
    for (;;) {
      if (auto item = TryGet()) return std::move(*item);
      TRY(WaitOn(ctx, ready_.get()));
    }
  }

  // Takes the item when there is one, without waiting.
  std::optional<T> TryGet() {
    std::lock_guard lock(mu_);
    if (!item_) return std::nullopt;
    std::optional<T> out(std::move(*item_));
    item_.reset();
    Drain(ready_.get());
    Signal(space_.get());
    return out;
  }

  // Whether an item is held (it may be taken by another thread right after).
  bool Full() const {
    std::lock_guard lock(mu_);
    return item_.has_value();
  }

  // Readable (POLLIN) while an item is held.
  int ReadyFd() const { return ready_.get(); }

 private:
  // The eventfd counters are kept at 0 or 1 under mu_: ready_ is 1 while an
  // item is held, space_ while none is.
  static void Signal(int fd) {
    uint64_t one = 1;
    ssize_t n = write(fd, &one, sizeof one);
    (void)n;  // a counter of 0 or 1 cannot overflow
  }
  static void Drain(int fd) {
    uint64_t value;
    ssize_t n = read(fd, &value, sizeof value);
    (void)n;  // EAGAIN when it was already 0
  }

  Result<void> WaitOn(const Context& ctx, int fd) const {
    if (setup_errno_ != 0) return Error::Errno(setup_errno_, "queue eventfd");
    TRY(WaitFd(ctx, fd, POLLIN));
    return Ok();
  }

  mutable std::mutex mu_;  // guards item_ and the counters of both eventfds
  std::optional<T> item_;
  UniqueFd ready_;
  UniqueFd space_;
  int setup_errno_ = 0;
};

}  // namespace talvoro::base
