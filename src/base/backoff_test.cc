/*
 * Pins exact delay sequences and the edges of the event window without ever sleeping: Next() only
 * computes a delay, and the window is fed made-up time points. A helper drains successive delays
 * into a list, which a table of schedules is compared with. The jitter test draws random values,
 * so it checks bounds instead of a sequence.
 */
#include "base/backoff.h"

#include <set>
#include <vector>

#include "tests/testing.h"

namespace talvoro::base {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

std::vector<int64_t> Take(Backoff& b, int n) {
  std::vector<int64_t> out;
  for (int i = 0; i < n; i++) out.push_back(b.Next().count());
  return out;
}

TEST(Backoff, GrowsByItsFactorUpToItsCap) {
  struct Case {
    const char* name;
    Backoff backoff;
    std::vector<int64_t> want;
  };
  // Each delay is computed from the start and truncated only at the end: 10·1.5^3 = 33.75 gives
  // 33, and the next, 50.6, meets the cap of 50. Multiplying the truncated 33 again would give 49.
  std::vector<Case> cases = {
      {"the daemon's", Backoff(),
       {100, 200, 400, 800, 1600, 3200, 6400, 12800, 25600, 30000, 30000}},
      {"one and a half", Backoff(10ms, 1.5, 50ms), {10, 15, 22, 33, 50, 50}},
      {"constant", Backoff(5ms, 1, 1s), {5, 5, 5}},
      {"cap below start", Backoff(20ms, 2, 10ms), {10, 10}},
  };
  for (Case& c : cases) {
    EXPECT_EQ(Take(c.backoff, static_cast<int>(c.want.size())), c.want) << c.name;
  }
}

TEST(Backoff, PeekDoesNotAdvanceAndResetStartsOver) {
  Backoff b(100ms, 2, 30s);
  EXPECT_EQ(b.Peek(), 100ms);
  EXPECT_EQ(b.Peek(), 100ms);
  EXPECT_EQ(b.Next(), 100ms);
  EXPECT_EQ(b.Peek(), 200ms);
  EXPECT_EQ(b.Next(), 200ms);
  EXPECT_EQ(b.Attempts(), 2u);
  b.Reset();
  EXPECT_EQ(b.Attempts(), 0u);
  EXPECT_EQ(b.Next(), 100ms);
  // Far past the cap it stays there rather than overflow.
  EXPECT_EQ(b.Delay(5000), 30s);
}

TEST(Backoff, JitterSpreadsEachDelayWithinItsFractionAndTheCap) {
  // Factor 1 holds the base at 1000, so a jitter of 0.5 alone would reach 1500; the cap cuts that
  // to 1200.
  Backoff b(1000ms, 1, 1200ms, 0.5);
  std::set<int64_t> seen;
  for (int i = 0; i < 64; i++) {
    int64_t d = b.Next().count();
    EXPECT_GE(d, 500);
    EXPECT_LE(d, 1200);
    seen.insert(d);
  }
  EXPECT_GT(seen.size(), 1u);
}

TEST(RateWindow, CountsOnlyTheEventsWithinItsWindow) {
  const Clock::time_point t0{};
  RateWindow w(3, 30s);
  EXPECT_EQ(w.Count(t0), 0u);
  EXPECT_FALSE(w.Full(t0));
  w.Add(t0);
  w.Add(t0 + 10s);
  EXPECT_EQ(w.Count(t0 + 10s), 2u);
  EXPECT_FALSE(w.Full(t0 + 10s));
  w.Add(t0 + 20s);
  EXPECT_TRUE(w.Full(t0 + 20s));
  // An event is counted for exactly its window.
  EXPECT_EQ(w.Count(t0 + 30s), 3u);
  // Expiry compares with a strict greater-than, so one nanosecond past 30 s drops the event at t0.
  EXPECT_EQ(w.Count(t0 + 30s + 1ns), 2u);
  EXPECT_FALSE(w.Full(t0 + 30s + 1ns));
  EXPECT_EQ(w.Count(t0 + 51s), 0u);

  // No more than the bound is kept, however many come.
  for (int i = 0; i < 10; i++) w.Add(t0 + 60s);
  EXPECT_EQ(w.Count(t0 + 60s), 3u);
  w.Clear();
  EXPECT_EQ(w.Count(t0 + 60s), 0u);
}

}  // namespace
}  // namespace talvoro::base
