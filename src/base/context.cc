// Context: cancellation tree with eventfd-backed done descriptors.
#include "base/context.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

namespace talvoro::base {

namespace {

Error CanceledError() { return Error("context canceled", Code::kCanceled); }
Error DeadlineError() { return Error("context deadline exceeded", Code::kDeadlineExceeded); }

}  // namespace

struct Context::State {
  std::mutex mu;  // guards reason and children
  std::optional<Error> reason;
  std::vector<std::weak_ptr<State>> children;
  size_t prune_at = 16;
  int event_fd = -1;  // written once on cancel, never read
  std::optional<Clock::time_point> deadline;
  // For a context without a cancel of its own: the context whose
  // cancellation (descriptor, reason, children) it shares.
  std::shared_ptr<State> source;

  explicit State(bool cancellable = true) {
    if (cancellable) event_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }

  // The state that is cancelled when this context is.
  State* Canceller() { return source ? source.get() : this; }
  ~State() {
    if (event_fd >= 0) close(event_fd);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  void Cancel(const Error& why) {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(mu);
      if (reason) return;
      // A context whose deadline has passed has already ended for that
      // reason; a later cancel must not change what Err() reports.
      reason = deadline && Clock::now() >= *deadline ? DeadlineError() : why;
      if (event_fd >= 0) {
        uint64_t one = 1;
        ssize_t n = write(event_fd, &one, sizeof one);
        (void)n;  // the counter cannot overflow with a single write
      }
      kids.swap(children);
    }
    for (auto& weak : kids) {
      if (auto kid = weak.lock()) kid->Cancel(why);
    }
  }

  std::optional<Error> Reason() {
    std::lock_guard lock(mu);
    return reason;
  }

  // Registers a child; cancels it at once when this context already ended.
  void Adopt(const std::shared_ptr<State>& kid) {
    std::optional<Error> why;
    {
      std::lock_guard lock(mu);
      if (reason) {
        why = reason;
      } else {
        if (children.size() >= prune_at) {
          std::erase_if(children, [](const auto& w) { return w.expired(); });
          prune_at = std::max<size_t>(16, children.size() * 2);
        }
        children.push_back(kid);
      }
    }
    if (why) kid->Cancel(*why);
  }
};

Context::Context() = default;

int Context::Done() const { return state_ ? state_->Canceller()->event_fd : -1; }

std::optional<Clock::time_point> Context::Deadline() const { return state_ ? state_->deadline : std::nullopt; }

bool Context::IsDone() const { return !Err().ok(); }

Result<void> Context::Err() const {
  if (!state_) return Ok();
  if (auto why = state_->Canceller()->Reason()) return *why;
  if (state_->deadline && Clock::now() >= *state_->deadline) return DeadlineError();
  return Ok();
}

int Context::PollTimeoutMs() const {
  auto deadline = Deadline();
  if (!deadline) return -1;
  auto left = *deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, 1 << 30));
}

CancelHandle& CancelHandle::operator=(CancelHandle&& other) noexcept {
  if (this != &other) {
    (*this)();
    state_ = std::move(other.state_);
  }
  return *this;
}

CancelHandle::~CancelHandle() { (*this)(); }

void CancelHandle::operator()() const {
  if (state_) state_->Cancel(CanceledError());
}

Context Background() { return Context(); }

std::pair<Context, CancelHandle> WithCancel(const Context& parent) {
  auto state = std::make_shared<Context::State>();
  state->deadline = parent.Deadline();
  if (parent.state_) parent.state_->Canceller()->Adopt(state);
  return {Context(state), CancelHandle(state)};
}

std::pair<Context, CancelHandle> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto state = std::make_shared<Context::State>();
  auto inherited = parent.Deadline();
  state->deadline = inherited ? std::min(*inherited, deadline) : deadline;
  if (parent.state_) parent.state_->Canceller()->Adopt(state);
  return {Context(state), CancelHandle(state)};
}

Context DeadlineOnly(const Context& parent, Clock::time_point deadline) {
  auto state = std::make_shared<Context::State>(/*cancellable=*/false);
  auto inherited = parent.Deadline();
  state->deadline = inherited ? std::min(*inherited, deadline) : deadline;
  if (parent.state_) {
    auto* source = parent.state_->Canceller();
    state->source = source == parent.state_.get() ? parent.state_ : parent.state_->source;
  }
  return Context(state);
}

Context TimeoutOnly(const Context& parent, Clock::duration timeout) {
  return DeadlineOnly(parent, Clock::now() + timeout);
}

std::pair<Context, CancelHandle> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context WithoutCancel(const Context&) { return Context(); }

Result<short> WaitFd(const Context& ctx, int fd, short events) {
  for (;;) {
    TRY(ctx.Err());
    pollfd fds[2] = {{fd, events, 0}, {ctx.Done(), POLLIN, 0}};
    int n = poll(fds, 2, ctx.PollTimeoutMs());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Errno(errno, "poll");
    }
    if (fds[0].revents != 0) return fds[0].revents;
    // Timed out: the loop reports the deadline through ctx.Err().
  }
}

Result<void> WaitDone(const Context& ctx) {
  if (ctx.Done() < 0 && !ctx.Deadline()) {
    // Can never end: block forever, as a wait on such a context must.
    for (;;) pause();
  }
  for (;;) {
    if (auto err = ctx.Err(); !err.ok()) return err;
    pollfd fds[1] = {{ctx.Done(), POLLIN, 0}};
    if (poll(fds, 1, ctx.PollTimeoutMs()) < 0 && errno != EINTR) {
      return Error::Errno(errno, "poll");
    }
  }
}

Result<void> SleepFor(const Context& ctx, Clock::duration duration) {
  auto until = Clock::now() + duration;
  for (;;) {
    TRY(ctx.Err());
    auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) return Ok();
    int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    int limit = ctx.PollTimeoutMs();
    if (limit >= 0) ms = std::min(ms, limit);
    pollfd fds[1] = {{ctx.Done(), POLLIN, 0}};
    if (poll(fds, 1, ms) < 0 && errno != EINTR) return Error::Errno(errno, "poll");
  }
}

std::pair<Context, CancelHandle> SignalContext() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto [ctx, cancel] = WithCancel(Background());
  std::weak_ptr<Context::State> weak = ctx.state_;
  std::thread([set, weak] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    if (auto state = weak.lock()) state->Cancel(CanceledError());
    // Whoever signals again does not want to wait for a stop that hangs:
    // the process ends at once, without running destructors or exit
    // handlers (they could wait for the very thing that hangs).
    while (sigwait(&set, &sig) != 0) {
    }
    _exit(kSecondSignalExitBase + sig);
  }).detach();
  return {ctx, std::move(cancel)};
}

}  // namespace talvoro::base
