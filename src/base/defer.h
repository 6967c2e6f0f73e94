// Defer and Cleanup: undo steps that run on every way out of a scope unless
// cancelled once the work they guard has succeeded.
//
//   Defer close_tun([&] { device.Close(); });
//   TRY(StartTun2socks(...));
//   close_tun.Cancel();  // the device now belongs to the session
//
// Cleanup collects several steps as they become necessary and runs them in
// reverse order, the shape of "undo what was done so far".
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace talvoro::base {

template <typename F>
class [[nodiscard]] Defer {
 public:
  explicit Defer(F step) : step_(std::move(step)) {}
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;
  ~Defer() {
    if (active_) step_();
  }

  // The step will not run.
  void Cancel() { active_ = false; }
  // Runs the step now (once) instead of at the end of the scope.
  void Run() {
    if (active_) {
      active_ = false;
      step_();
    }
  }

 private:
  F step_;
  bool active_ = true;
};

class [[nodiscard]] Cleanup {
 public:
  Cleanup() = default;
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;
  ~Cleanup() { Run(); }

  // Adds an undo step; steps run last added first.
  void Add(std::function<void()> step) { steps_.push_back(std::move(step)); }
  // Forgets every step: the work succeeded and keeps what it did.
  void Cancel() { steps_.clear(); }
  // Runs the steps now, last added first, and forgets them.
  void Run() {
    while (!steps_.empty()) {
      std::function<void()> step = std::move(steps_.back());
      steps_.pop_back();
      if (step) step();
    }
  }
  bool empty() const { return steps_.empty(); }
  size_t size() const { return steps_.size(); }

 private:
  std::vector<std::function<void()>> steps_;
};

}  // namespace talvoro::base
