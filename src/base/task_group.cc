#include "base/task_group.h"

#include <system_error>
#include <thread>

namespace talvoro::base {

TaskGroup::~TaskGroup() { Wait(); }

Result<void> TaskGroup::start(std::unique_ptr<Task> task) {
  std::unique_lock lock(mu_);
  ++running_;
  // More lingering threads than tasks already handed to them: one of them
  // takes this one.
  if (idle_ > queue_.size()) {
    queue_.push_back(std::move(task));
    work_cv_.notify_one();
    return Ok();
  }
  ++threads_;
  lock.unlock();
  try {
    std::thread(&TaskGroup::work, this, std::move(task)).detach();
    return Ok();
  } catch (const std::system_error& e) {
    // The task went with the thread that was never made.
    lock.lock();
    --threads_;
    --running_;
    end_cv_.notify_all();
    return Errorf("start task: {}", e.what());
  }
}

void TaskGroup::work(std::unique_ptr<Task> task) {
  std::unique_lock lock(mu_, std::defer_lock);
  for (;;) {
    task->Run();
    // The thread counts as free before the task lets go of what it holds:
    // a caller that admits work by such a hold (a connection slot) then
    // hands the next task to this thread instead of starting another, so
    // the threads never outnumber the holds.
    lock.lock();
    ++idle_;
    lock.unlock();
    task.reset();
    lock.lock();
    --running_;
    if (!closing_) {
      work_cv_.wait_for(lock, idle_keep_, [this] { return !queue_.empty() || closing_; });
    }
    --idle_;
    if (queue_.empty()) break;
    task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
  }
  --threads_;
  // Notified under the lock: Wait cannot see the count before this thread
  // lets the lock go, and after that the thread touches nothing of the group
  // (notify_all_at_thread_exit would notify after unlocking, racing with a
  // Wait that frees the group).
  if (threads_ == 0 && closing_) end_cv_.notify_all();
}

void TaskGroup::Wait() {
  std::unique_lock lock(mu_);
  closing_ = true;
  work_cv_.notify_all();
  end_cv_.wait(lock, [this] { return threads_ == 0; });
}

size_t TaskGroup::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace talvoro::base
