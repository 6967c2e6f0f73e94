/*
 * Exercises the one-slot queue from single-threaded state checks up to contention between several
 * producers and consumers. Each test builds its own queue and drives it through both the blocking
 * and the non-blocking calls, or watches its descriptor with a zero-timeout poll. Where a second
 * thread takes part it is a std::jthread declared after the queue, so leaving the scope joins it
 * before the queue goes away. Short sleeps make it likely that the main thread is already blocked
 * when the other side acts, but the expected results do not depend on that.
 */
#include "base/queue.h"

#include <poll.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/process.h"
#include "tests/testing.h"

namespace talvoro::base {
namespace {

using talvoro::testing::HasError;
using talvoro::testing::IsOk;

// The zero timeout makes poll report the present state without waiting. It does not read the
// eventfd, so checking leaves the counter as it was.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST(OneSlotQueue, HoldsOneItem) {
  OneSlotQueue<int> q;
  EXPECT_FALSE(q.Full());
  EXPECT_FALSE(q.TryGet().has_value());
  EXPECT_TRUE(q.TryPut(1));
  EXPECT_TRUE(q.Full());
  EXPECT_FALSE(q.TryPut(2));  // full: refused, the first item stays
  EXPECT_EQ(q.TryGet(), 1);
  EXPECT_FALSE(q.Full());
  EXPECT_FALSE(q.TryGet().has_value());
  EXPECT_TRUE(q.TryPut(3));
  auto got = q.Get(Background());
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, 3);
}

TEST(OneSlotQueue, ReadyFdFollowsTheItem) {
  OneSlotQueue<std::string> q;
  ASSERT_GE(q.ReadyFd(), 0);
  EXPECT_FALSE(Readable(q.ReadyFd()));
  ASSERT_TRUE(q.TryPut("exit"));
  EXPECT_TRUE(Readable(q.ReadyFd()));
  EXPECT_TRUE(Readable(q.ReadyFd()));  // level, not edge: still there
  EXPECT_EQ(q.TryGet(), "exit");
  EXPECT_FALSE(Readable(q.ReadyFd()));
  // Again, through Get and Put.
  ASSERT_THAT(q.Put(Background(), "again"), IsOk());
  EXPECT_TRUE(Readable(q.ReadyFd()));
  ASSERT_THAT(q.Get(Background()), IsOk());
  EXPECT_FALSE(Readable(q.ReadyFd()));
}

// A unique_ptr cannot be copied, so this compiles only while the item is moved at each step: into
// the slot, out of it and into the Result.
TEST(OneSlotQueue, MoveOnlyItems) {
  OneSlotQueue<std::unique_ptr<int>> q;
  EXPECT_TRUE(q.TryPut(std::make_unique<int>(7)));
  auto got = q.Get(Background());
  ASSERT_THAT(got, IsOk());
  ASSERT_NE(*got, nullptr);
  EXPECT_EQ(**got, 7);
}

TEST(OneSlotQueue, GetWaitsForAnItem) {
  OneSlotQueue<int> q;
  std::jthread producer([&q] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    q.TryPut(42);
  });
  auto got = q.Get(Background());
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, 42);
}

TEST(OneSlotQueue, GetHonoursCancellationAndDeadline) {
  OneSlotQueue<int> q;
  {
    auto [ctx, cancel] = WithCancel(Background());
    // The init-capture gives the lambda a plain reference to the structured binding. The thread is
    // declared after cancel and joined first, so the reference stays valid.
    std::jthread canceller([&stop = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      stop();
    });
    EXPECT_THAT(q.Get(ctx), HasError("context canceled"));
  }
  {
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(50));
    auto got = q.Get(ctx);
    EXPECT_THAT(got, HasError("context deadline exceeded"));
    // The error is matched by its code as well as its text, since callers can branch on the code.
    EXPECT_TRUE(Is(got.error(), Code::kDeadlineExceeded));
  }
  // An item already there is taken even when the context has ended.
  ASSERT_TRUE(q.TryPut(5));
  auto [ended, cancel] = WithCancel(Background());
  cancel();
  // Get tries TryGet before it waits on the context, so the 5 comes out although ctx is done. The
  // next Get finds the slot empty, reaches the wait and reports the cancellation.
  auto got = q.Get(ended);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, 5);
  EXPECT_THAT(q.Get(ended), HasError("context canceled"));
}

TEST(OneSlotQueue, PutWaitsForRoom) {
  OneSlotQueue<int> q;
  ASSERT_TRUE(q.TryPut(1));
  {
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(50));
    EXPECT_THAT(q.Put(ctx, 2), HasError("context deadline exceeded"));
  }
  EXPECT_EQ(q.TryGet(), 1);  // the refused item did not replace it
  ASSERT_TRUE(q.TryPut(1));
  std::jthread consumer([&q] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(q.TryGet(), 1);
  });
  // Put can return only after the consumer has taken the 1, because the slot is full until then.
  ASSERT_THAT(q.Put(Background(), 2), IsOk());
  consumer.join();
  EXPECT_EQ(q.TryGet(), 2);
}

TEST(OneSlotQueue, ConcurrentProducersAndConsumersLoseNothing) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  constexpr int kTotal = kProducers * kPerProducer;
  OneSlotQueue<int> q;
  // One counter per value, starting at zero. Consumers add to them concurrently, hence the
  // atomics.
  std::vector<std::atomic<int>> seen(kTotal);
  std::atomic<int> consumed{0};
  auto [run_ctx, run_cancel] = WithCancel(Background());
  // Lambdas cannot capture a structured binding.
  const Context ctx = run_ctx;
  CancelHandle& cancel = run_cancel;
  {
    // The enclosing block ends by joining every thread, so the checks after it read final counts.
    std::vector<std::jthread> threads;
    for (int c = 0; c < 3; ++c) {
      threads.emplace_back([&, c] {
        for (;;) {
          // One consumer polls without waiting, the others block in Get.
          if (c == 0) {
            // The item is tried before the context, so this consumer leaves only on finding the
            // queue empty and the context done.
            if (auto item = q.TryGet()) {
              seen[static_cast<size_t>(*item)]++;
              // Atomic increments return distinct results, so exactly one consumer sees 8000 and
              // cancels. By then every value has been taken, and the cancellation merely releases
              // consumers still waiting in Get.
              if (++consumed == kTotal) cancel();
            } else if (ctx.IsDone()) {
              return;
            } else {
              std::this_thread::yield();
            }
            continue;
          }
          auto item = q.Get(ctx);
          if (!item.ok()) return;
          seen[static_cast<size_t>(*item)]++;
          if (++consumed == kTotal) cancel();
        }
      });
    }
    for (int p = 0; p < kProducers; ++p) {
      threads.emplace_back([&q, p] {
        for (int i = 0; i < kPerProducer; ++i) {
          // Each producer gets its own range: p = 0 gives 0 to 1999, p = 3 gives 6000 to 7999. A
          // value is therefore also its unique index in seen.
          int value = p * kPerProducer + i;
          // Even values go through the blocking Put, odd ones spin on TryPut, so both paths
          // compete for the same slot.
          if (i % 2 == 0) {
            EXPECT_THAT(q.Put(Background(), value), IsOk());
          } else {
            while (!q.TryPut(value)) std::this_thread::yield();
          }
        }
      });
    }
  }
  EXPECT_EQ(consumed.load(), kTotal);
  // A 0 here would be a lost item, a 2 one delivered twice.
  for (int i = 0; i < kTotal; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)].load(), 1) << i;
  EXPECT_FALSE(q.Full());
}

// The waiter pattern: one task waits for the child and posts its exit once;
// the owner waits for that exit, a deadline or the context.
TEST(OneSlotQueue, CarriesAChildsExitFromItsWaiter) {
  auto child = Spawn({.argv = {"/usr/bin/sleep", "30"}});
  ASSERT_THAT(child, IsOk());
  Process proc = *child;
  // The waiter captures a copy of this pointer, so the queue lives until both sides have let go of
  // it.
  auto done = std::make_shared<OneSlotQueue<Result<ExitState>>>();
  std::jthread waiter([proc, done] { done->TryPut(proc.Wait(Background())); });

  {
    auto [grace, cancel] = WithTimeout(Background(), std::chrono::milliseconds(50));
    EXPECT_THAT(done->Get(grace), HasError("context deadline exceeded"));  // still running
  }
  ASSERT_THAT(proc.Kill(), IsOk());
  auto posted = done->Get(Background());
  ASSERT_THAT(posted, IsOk());
  // There are two layers of result: the outer one says whether Get succeeded, the inner one is
  // what Wait returned in the waiter thread.
  ASSERT_THAT(*posted, IsOk());
  EXPECT_EQ((*posted)->String(), "signal: killed");
  EXPECT_FALSE(done->TryGet().has_value());  // posted exactly once
}

}  // namespace
}  // namespace talvoro::base
