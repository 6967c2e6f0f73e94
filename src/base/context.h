// Context: cancellation and deadlines for every blocking wait.
//
// A Context is a cheap, copyable handle. It ends when it is cancelled, when
// its parent ends, or when its deadline passes. Done() is a descriptor that
// becomes readable once the context is cancelled (directly or through a
// parent); a deadline is not a descriptor event, so waits poll Done() with
// PollTimeoutMs() as the time limit, which is what WaitReadable() does.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "base/error.h"

namespace talvoro::base {

using Clock = std::chrono::steady_clock;

class Context {
 public:
  // The root context: never cancelled, no deadline.
  Context();

  // Descriptor that becomes readable when the context is cancelled; -1 for
  // a context that can never be cancelled (poll() ignores negative fds).
  int Done() const;
  // The effective deadline (the earliest of this context and its parents).
  std::optional<Clock::time_point> Deadline() const;
  // Whether the context has ended (cancelled or past its deadline).
  bool IsDone() const;
  // The reason the context ended: a kCanceled error "context canceled" or a
  // kDeadlineExceeded error "context deadline exceeded"; success while live.
  Result<void> Err() const;
  // Milliseconds to use as a poll() limit: -1 without a deadline, 0 when it
  // has passed, otherwise the time left rounded up.
  int PollTimeoutMs() const;

  struct State;

 private:
  friend class CancelHandle;
  friend std::pair<Context, class CancelHandle> WithCancel(const Context&);
  friend std::pair<Context, class CancelHandle> WithDeadline(const Context&, Clock::time_point);
  friend Context WithoutCancel(const Context&);
  friend Context DeadlineOnly(const Context&, Clock::time_point);
  friend std::pair<Context, class CancelHandle> SignalContext();
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Cancels its context when called or destroyed (whichever comes first).
class CancelHandle {
 public:
  CancelHandle() = default;
  explicit CancelHandle(std::shared_ptr<Context::State> state) : state_(std::move(state)) {}
  CancelHandle(CancelHandle&&) noexcept = default;
  CancelHandle& operator=(CancelHandle&& other) noexcept;
  CancelHandle(const CancelHandle&) = delete;
  CancelHandle& operator=(const CancelHandle&) = delete;
  ~CancelHandle();

  void operator()() const;
  // Drops the handle without cancelling (for contexts that outlive it).
  void Release() { state_.reset(); }

 private:
  std::shared_ptr<Context::State> state_;
};

Context Background();
std::pair<Context, CancelHandle> WithCancel(const Context& parent);
std::pair<Context, CancelHandle> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelHandle> WithTimeout(const Context& parent, Clock::duration timeout);
// A context that ends with its parent or at `deadline`, and cannot be
// cancelled on its own: it shares its parent's descriptor instead of making
// one, which makes it the cheap choice for a deadline on each of many short
// operations.
Context DeadlineOnly(const Context& parent, Clock::time_point deadline);
Context TimeoutOnly(const Context& parent, Clock::duration timeout);
// A context that keeps no cancellation or deadline of its parent.
Context WithoutCancel(const Context& parent);

// Waits until `fd` reports one of `events` (poll flags), the context ends, or
// its deadline passes. Returns the poll revents on readiness, or ctx.Err().
// EINTR is retried.
Result<short> WaitFd(const Context& ctx, int fd, short events);
// Waits until the context ends and returns its Err().
Result<void> WaitDone(const Context& ctx);
// Sleeps for `duration` unless the context ends first (then its Err()).
Result<void> SleepFor(const Context& ctx, Clock::duration duration);

// Added to the signal number for the exit status of a process that a second
// signal ends (see SignalContext).
inline constexpr int kSecondSignalExitBase = 128;

// Arranges for SIGINT and SIGTERM to cancel the returned context. Call once,
// from main, before starting any thread (the signals are blocked in every
// thread and taken by a dedicated watcher thread). A second SIGINT or SIGTERM
// (the first one's stop still running) ends the process at once with the
// shell's status for a death by that signal, kSecondSignalExitBase plus the
// signal number (130 for SIGINT, 143 for SIGTERM).
std::pair<Context, CancelHandle> SignalContext();

}  // namespace talvoro::base
