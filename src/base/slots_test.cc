/*
 * Exercises a counting limiter with real threads: a caller takes a slot through Acquire, holds it
 * as a movable object, and gives it back by Reset, by reassignment or by leaving the scope. Waits
 * are bounded by a context, whose error is what a failed Acquire reports. Long timeouts only keep
 * a broken build from hanging; short sleeps let another thread reach its wait.
 */
#include "base/slots.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/testing.h"

namespace talvoro::base {
namespace {

using namespace std::chrono_literals;
using talvoro::testing::HasError;
using talvoro::testing::IsOk;

TEST(Slots, AcquireWaitsUntilASlotIsGivenBack) {
  Slots slots(2);
  auto first = slots.Acquire(Background());
  auto second = slots.Acquire(Background());
  ASSERT_THAT(first, IsOk());
  ASSERT_THAT(second, IsOk());

  // Full: a bounded wait ends with the deadline.
  auto [short_ctx, stop_short] = WithTimeout(Background(), 50ms);
  EXPECT_THAT(slots.Acquire(short_ctx), HasError("context deadline exceeded"));

  std::atomic<bool> taken = false;
  std::jthread waiter([&] {
    auto [ctx, cancel] = WithTimeout(Background(), 20s);
    auto third = slots.Acquire(ctx);
    EXPECT_THAT(third, IsOk());
    taken = true;
  });
  // If the waiter starts late, the check below still passes, so a slow machine cannot fail it.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(taken);
  first->Reset();  // the waiter gets this one
  waiter.join();
  EXPECT_TRUE(taken);
}

TEST(Slots, AWaitEndsWithTheContext) {
  Slots slots(1);
  auto held = slots.Acquire(Background());
  ASSERT_THAT(held, IsOk());
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread canceller([&stop = cancel] {
    std::this_thread::sleep_for(30ms);
    stop();
  });
  EXPECT_THAT(slots.Acquire(ctx), HasError("context canceled"));
  // A free slot is taken even from an ended context.
  held->Reset();
  EXPECT_THAT(slots.Acquire(ctx), IsOk());
}

TEST(Slots, ASlotIsGivenBackOnEveryWayOut) {
  Slots slots(1);
  // With an ended context Acquire fails at once when full and succeeds when a slot is free, so it
  // serves as a probe that cannot block.
  auto [ended, stop] = WithCancel(Background());
  stop();
  {
    auto slot = slots.Acquire(Background());
    ASSERT_THAT(slot, IsOk());
    EXPECT_TRUE(*slot);
    EXPECT_THAT(slots.Acquire(ended), HasError("context canceled"));
  }
  Slots::Slot outer;
  EXPECT_FALSE(outer);
  {
    auto inner = slots.Acquire(ended);
    ASSERT_THAT(inner, IsOk());
    outer = std::move(*inner);  // the slot moves and stays taken
  }
  EXPECT_TRUE(outer);
  EXPECT_THAT(slots.Acquire(ended), HasError("context canceled"));
  outer = Slots::Slot();
  EXPECT_THAT(slots.Acquire(ended), IsOk());
}

TEST(Slots, ManyHoldersNeverExceedTheCount) {
  constexpr int kSlots = 3;
  Slots slots(kSlots);
  std::atomic<int> inside = 0;
  std::atomic<int> most = 0;
  std::vector<std::jthread> workers;
  for (int i = 0; i < 12; ++i) {
    workers.emplace_back([&] {
      auto [ctx, cancel] = WithTimeout(Background(), 20s);
      for (int round = 0; round < 20; ++round) {
        auto slot = slots.Acquire(ctx);
        ASSERT_THAT(slot, IsOk());
        int now = ++inside;
        // A failed exchange reloads `seen`: with now 3 and another thread storing 2 first, 3 > 2
        // tries again; a stored 3 ends the loop.
        for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(100us);
        // Counted down before `slot` leaves the scope, so `inside` stays within the slots really
        // held.
        --inside;
      }
    });
  }
  // Destroying the jthreads joins them, so `most` is final below.
  workers.clear();
  EXPECT_LE(most, kSlots);
  EXPECT_GE(most, 1);
}

}  // namespace
}  // namespace talvoro::base
