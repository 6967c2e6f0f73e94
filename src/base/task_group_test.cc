#include "base/task_group.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/slots.h"
#include "tests/testing.h"

namespace talvoro::base {
namespace {

using namespace std::chrono_literals;
using talvoro::testing::IsOk;

// Lets tasks wait until the test opens it.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 5000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST(TaskGroup, TasksRunAtTheSameTimeAndWaitWaitsForAll) {
  Gate gate;
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  TaskGroup group;
  for (int i = 0; i < 8; ++i) {
    ASSERT_THAT(group.Go([&] {
      started++;
      gate.Pass();
      std::this_thread::sleep_for(5ms);
      finished++;
    }),
                IsOk());
  }
  // All eight wait at the gate together: none waits for another to end.
  ASSERT_TRUE(eventually([&] { return started == 8; }));
  EXPECT_EQ(group.Running(), 8u);
  gate.Open();
  group.Wait();
  EXPECT_EQ(finished, 8);
  EXPECT_EQ(group.Running(), 0u);
}

TEST(TaskGroup, WhatATaskHoldsIsReleasedBeforeItCountsAsEnded) {
  auto released = std::make_shared<std::atomic<int>>(0);
  struct Holder {
    std::shared_ptr<std::atomic<int>> count;
    ~Holder() {
      if (count) (*count)++;
    }
  };
  TaskGroup group;
  for (int i = 0; i < 4; ++i) {
    auto held = std::make_unique<Holder>();  // a move-only capture
    held->count = released;
    ASSERT_THAT(group.Go([held = std::move(held)] { (void)held; }), IsOk());
  }
  group.Wait();
  EXPECT_EQ(*released, 4);
}

TEST(TaskGroup, LingeringThreadTakesTheNextTask) {
  TaskGroup group(1h);
  std::mutex mu;
  std::set<std::thread::id> ids;
  auto record = [&] {
    std::lock_guard lock(mu);
    ids.insert(std::this_thread::get_id());
  };
  for (int i = 0; i < 5; ++i) {
    ASSERT_THAT(group.Go(record), IsOk());
    ASSERT_TRUE(eventually([&] { return group.Running() == 0; }));
  }
  EXPECT_EQ(ids.size(), 1u);
  // Lingering threads do not hold up Wait, however long they would stay.
  group.Wait();
}

// Work admitted by slots that the tasks give back when they are dropped,
// as the control server admits connections: a slot frees only once its
// thread is free, so the next task never needs a thread of its own and the
// threads never outnumber the slots, however fast the tasks come.
TEST(TaskGroup, ThreadsNeverOutnumberTheSlotsThatAdmitTheTasks) {
  constexpr unsigned kSlots = 3;
  Slots slots(kSlots);
  TaskGroup group(1h);  // no thread leaves, so every thread made is counted
  std::mutex mu;
  std::set<std::thread::id> ids;
  auto [ctx, cancel] = WithTimeout(Background(), 30s);
  for (int i = 0; i < 3000; ++i) {
    auto slot = slots.Acquire(ctx);
    ASSERT_THAT(slot, IsOk());
    ASSERT_THAT(group.Go([&, slot = std::move(slot).value()] {
      std::lock_guard lock(mu);
      ids.insert(std::this_thread::get_id());
    }),
                IsOk());
  }
  group.Wait();
  EXPECT_GE(ids.size(), 1u);
  EXPECT_LE(ids.size(), kSlots);
}

TEST(TaskGroup, GoAfterWaitStillRuns) {
  TaskGroup group;
  group.Wait();
  std::atomic<bool> ran{false};
  ASSERT_THAT(group.Go([&] { ran = true; }), IsOk());
  group.Wait();
  EXPECT_TRUE(ran);
}

TEST(TaskGroup, DestructionWaitsForRunningTasks) {
  std::atomic<bool> done{false};
  {
    TaskGroup group(0s);
    ASSERT_THAT(group.Go([&] {
      std::this_thread::sleep_for(30ms);
      done = true;
    }),
                IsOk());
  }
  EXPECT_TRUE(done);
}

TEST(TaskGroup, ManyShortTasksFromSeveralThreads) {
  TaskGroup group(50ms);
  std::atomic<int> count{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) ASSERT_THAT(group.Go([&] { count++; }), IsOk());
    });
  }
  for (auto& t : producers) t.join();
  group.Wait();
  EXPECT_EQ(count, 800);
  EXPECT_EQ(group.Running(), 0u);
}

}  // namespace
}  // namespace talvoro::base
