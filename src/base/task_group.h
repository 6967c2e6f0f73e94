// TaskGroup: runs tasks, each on a thread of its own, and waits for all of
// them to end.
//
// A thread that has finished its task stays for `idle_keep` in case another
// task comes, so a steady stream of short tasks (one per query, one per
// connection) does not pay for a new thread each time. Admission is the
// caller's business: every Go starts or wakes a thread at once, so the
// number of threads is the number of tasks running at the same time plus
// those lingering. A thread counts as free before its finished task is
// destroyed: when each task holds an admission slot that it gives back on
// destruction, a task admitted by that slot finds the thread free, so the
// threads never outnumber the slots.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace talvoro::base {

class TaskGroup {
 public:
  explicit TaskGroup(Clock::duration idle_keep = std::chrono::seconds(2)) : idle_keep_(idle_keep) {}
  // Waits for every task and thread (Wait).
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs `task` (a callable taking no arguments; it may hold move-only
  // values). When no thread can be started the task is destroyed unrun and
  // "start task: <reason>" is returned.
  template <typename F>
  Result<void> Go(F task) {
    return start(std::make_unique<Job<F>>(std::move(task)));
  }

  // Waits until every task has ended and every thread has let the group go
  // (a thread may still be leaving the kernel's list of threads); from then
  // on threads no longer linger. What a task holds is released before the
  // task counts as ended, so the caller may free the group and what the
  // tasks used as soon as Wait returns.
  void Wait();

  // Tasks started and not yet ended.
  size_t Running() const;

 private:
  struct Task {
    virtual ~Task() = default;
    virtual void Run() = 0;
  };
  template <typename F>
  struct Job final : Task {
    explicit Job(F f) : fn(std::move(f)) {}
    void Run() override { fn(); }
    F fn;
  };

  Result<void> start(std::unique_ptr<Task> task);
  void work(std::unique_ptr<Task> task);

  const Clock::duration idle_keep_;
  mutable std::mutex mu_;                    // guards everything below
  std::condition_variable work_cv_;          // lingering threads wait for a task
  std::condition_variable end_cv_;           // Wait waits for the last thread
  std::deque<std::unique_ptr<Task>> queue_;  // tasks handed to lingering threads
  size_t threads_ = 0;
  size_t idle_ = 0;  // threads lingering
  size_t running_ = 0;
  bool closing_ = false;
};

}  // namespace talvoro::base
