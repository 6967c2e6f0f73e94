/*
 * These tests run Timer against the real clock, waiting for expiries by polling its descriptor as
 * an event loop would. They follow one timer through arming, firing and taking, then check that a
 * new arming or a disarm discards an expiry. Upper limits are a generous 5000 ms, so a slow
 * machine delays a test rather than failing it.
 */
#include "base/timer.h"

#include <poll.h>

#include "tests/testing.h"

namespace talvoro::base {
namespace {

using namespace std::chrono_literals;
using ::talvoro::testing::IsOk;

// Whether the timer's descriptor becomes readable within `limitMs`.
bool Fires(const Timer& timer, int limitMs) {
  struct pollfd p {
    timer.Fd(), POLLIN, 0
  };
  // Polling does not consume the expiry, so Take() can still collect it afterwards.
  return ::poll(&p, 1, limitMs) == 1 && (p.revents & POLLIN);
}

TEST(Timer, FiresOnceAfterItsDelay) {
  auto timer = Timer::Open();
  ASSERT_THAT(timer, IsOk());
  EXPECT_FALSE(timer->Armed());
  EXPECT_FALSE(timer->Take());

  ASSERT_THAT(timer->Arm(20ms), IsOk());
  EXPECT_TRUE(timer->Armed());
  ASSERT_TRUE(Fires(*timer, 5000));
  EXPECT_FALSE(timer->Armed());
  EXPECT_TRUE(timer->Take());
  // One shot: taken, it is quiet until armed again.
  EXPECT_FALSE(timer->Take());
  EXPECT_FALSE(Fires(*timer, 50));

  // A zero delay fires at once rather than leaving the timer disarmed.
  ASSERT_THAT(timer->Arm(0ms), IsOk());
  ASSERT_TRUE(Fires(*timer, 5000));
  EXPECT_TRUE(timer->Take());
}

TEST(Timer, ArmingAgainOrDisarmingDropsAnExpiryNotYetTaken) {
  auto timer = Timer::Open();
  ASSERT_THAT(timer, IsOk());
  ASSERT_THAT(timer->Arm(1ms), IsOk());
  ASSERT_TRUE(Fires(*timer, 5000));
  ASSERT_THAT(timer->Arm(1h), IsOk());
  EXPECT_TRUE(timer->Armed());
  EXPECT_FALSE(timer->Take());
  EXPECT_FALSE(Fires(*timer, 0));

  ASSERT_THAT(timer->Disarm(), IsOk());
  EXPECT_FALSE(timer->Armed());
  ASSERT_THAT(timer->Arm(1ms), IsOk());
  ASSERT_TRUE(Fires(*timer, 5000));
  ASSERT_THAT(timer->Disarm(), IsOk());
  // The expiry was already pending before the disarm, and setting the timer cleared it.
  EXPECT_FALSE(timer->Take());
}

TEST(Timer, AnUnopenedTimerFailsAsAValue) {
  Timer timer;
  EXPECT_EQ(timer.Fd(), -1);
  EXPECT_FALSE(timer.Armed());
  EXPECT_FALSE(timer.Take());
  // The descriptor is -1, so the kernel answers EBADF, which comes back as an error value.
  EXPECT_THAT(timer.Arm(1ms), ::talvoro::testing::HasError("timerfd_settime: Bad file descriptor"));
}

}  // namespace
}  // namespace talvoro::base
