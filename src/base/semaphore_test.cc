/*
 * Checks that the semaphore's count stays between zero and its limit, by hand-paired acquires and
 * releases, through permits that change owner, and under contention. InUse serves as the probe
 * throughout: a permit that leaked its slot or released it twice would show up there.
 */
#include "base/semaphore.h"

#include <atomic>
#include <thread>
#include <vector>

#include "tests/testing.h"

namespace talvoro::base {
namespace {

TEST(Semaphore, AdmitsUpToTheLimit) {
  Semaphore sem(2);
  EXPECT_EQ(sem.Limit(), 2u);
  EXPECT_TRUE(sem.TryAcquire());
  EXPECT_TRUE(sem.TryAcquire());
  EXPECT_FALSE(sem.TryAcquire());
  EXPECT_EQ(sem.InUse(), 2u);
  sem.Release();
  EXPECT_EQ(sem.InUse(), 1u);
  EXPECT_TRUE(sem.TryAcquire());
  EXPECT_FALSE(sem.TryAcquire());
  sem.Release();
  sem.Release();
  EXPECT_EQ(sem.InUse(), 0u);
}

// With a limit of 1, the early release must not bank a second slot: one acquire succeeds and the
// next fails.
TEST(Semaphore, ExtraReleaseDoesNotRaiseTheLimit) {
  Semaphore sem(1);
  sem.Release();  // nothing held: ignored
  EXPECT_EQ(sem.InUse(), 0u);
  EXPECT_TRUE(sem.TryAcquire());
  EXPECT_FALSE(sem.TryAcquire());
}

TEST(Semaphore, ZeroLimitAdmitsNothing) {
  Semaphore sem(0);
  EXPECT_FALSE(sem.TryAcquire());
  EXPECT_FALSE(sem.TryAcquirePermit());
}

TEST(Semaphore, PermitReleasesOnEveryWayOut) {
  Semaphore sem(1);
  {
    Semaphore::Permit permit = sem.TryAcquirePermit();
    ASSERT_TRUE(permit);
    EXPECT_FALSE(sem.TryAcquirePermit());  // full: an empty permit
    EXPECT_EQ(sem.InUse(), 1u);
  }
  EXPECT_EQ(sem.InUse(), 0u);

  Semaphore::Permit outer;
  EXPECT_FALSE(outer);
  {
    Semaphore::Permit inner = sem.TryAcquirePermit();
    ASSERT_TRUE(inner);
    // inner is destroyed empty at the end of this block and releases nothing, so the count is
    // still 1 afterwards.
    outer = std::move(inner);  // ownership moves; the slot stays taken
    EXPECT_FALSE(inner);       // NOLINT(bugprone-use-after-move): checks the moved-from state
  }
  EXPECT_EQ(sem.InUse(), 1u);
  Semaphore::Permit moved(std::move(outer));
  EXPECT_EQ(sem.InUse(), 1u);
  moved.Reset();
  EXPECT_FALSE(moved);
  EXPECT_EQ(sem.InUse(), 0u);
  moved.Reset();  // a second reset releases nothing more
  EXPECT_EQ(sem.InUse(), 0u);

  // Assigning over a held permit gives its slot back.
  Semaphore two(2);
  Semaphore::Permit a = two.TryAcquirePermit();
  Semaphore::Permit b = two.TryAcquirePermit();
  ASSERT_TRUE(a && b);
  // a first releases its own slot, then takes over the one b held, so the count drops from 2 to 1.
  a = std::move(b);
  EXPECT_EQ(two.InUse(), 1u);
}

TEST(Semaphore, ConcurrentHoldersNeverExceedTheLimit) {
  constexpr size_t kLimit = 3;
  Semaphore sem(kLimit);
  std::atomic<int> holders{0};
  std::atomic<int> most{0};
  std::atomic<int> admitted{0};
  std::atomic<int> refused{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 5000; ++i) {
          Semaphore::Permit permit = sem.TryAcquirePermit();
          if (!permit) {
            ++refused;
            continue;
          }
          ++admitted;
          int now = ++holders;
          int prev = most.load();
          // A failed exchange reloads prev, so the loop ends once this thread has stored its value
          // or another has stored one at least as high.
          while (now > prev && !most.compare_exchange_weak(prev, now)) {
          }
          // Yielding with the permit still held gives other threads a chance to meet a full
          // semaphore.
          std::this_thread::yield();
          // holders goes down before the permit is destroyed and went up after it was obtained, so
          // it cannot exceed the slots really in use.
          --holders;
        }
      });
    }
  }
  EXPECT_LE(most.load(), static_cast<int>(kLimit));
  // No such check is made for refused, since a run where the threads hardly overlap could refuse
  // nobody.
  EXPECT_GT(admitted.load(), 0);
  // Each of the 40000 attempts adds to exactly one of the two counters.
  EXPECT_EQ(admitted.load() + refused.load(), 8 * 5000);
  EXPECT_EQ(sem.InUse(), 0u);
}

}  // namespace
}  // namespace talvoro::base
