#include "daemon/status_events.h"

#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <thread>
#include <vector>

#include "base/files.h"
#include "daemon/journal.h"
#include "tests/testing.h"

namespace talvoro::daemon {
namespace {

using namespace std::chrono_literals;
using talvoro::testing::HasError;
using talvoro::testing::IsOk;
using talvoro::testing::TempDir;

constexpr uid_t kUser = 1000;

// Joins kind and reason so that one comparison covers content and order; generation and time are
// left out.
std::vector<std::string> kinds(const ipc::Watch& w) {
  std::vector<std::string> out;
  for (const ipc::Event& e : w.Events) out.push_back(e.Kind + ":" + e.Reason);
  return out;
}

TEST(StatusEvents, ChangesPastTheGenerationSeenComeAtOnceOrWakeTheWaiter) {
  StatusEvents events;
  events.Publish("disconnected", "daemon started");
  events.Publish("connected", "xray started");
  // Generations start at 1, so 0 asks for every kept change. The generation is already 2, hence
  // the reply comes at once and the hour is never waited.
  auto all = events.WaitPast(base::Background(), kUser, 0, 1h);
  ASSERT_THAT(all, IsOk());
  EXPECT_EQ(all->Generation, 2);
  EXPECT_EQ(kinds(*all), (std::vector<std::string>{"disconnected:daemon started", "connected:xray started"}));
  EXPECT_FALSE(all->Events[1].Time.empty());

  // 2 is the current generation, so there is nothing to return yet and the call has to wait.
  auto waiting = std::async(std::launch::async, [&] { return events.WaitPast(base::Background(), kUser, 2, 1h); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  events.Publish("degraded", "engine down");
  // Published right behind the first change: the waiter collects its events only after taking the
  // lock again, so its reply may hold generation 3 alone or 3 and 4. Only the front is therefore
  // checked.
  events.Publish("recovered", "engine down");
  auto woken = waiting.get();
  ASSERT_THAT(woken, IsOk());
  // Whatever came by the time the waiter looked, in order, nothing older.
  ASSERT_FALSE(woken->Events.empty());
  EXPECT_EQ(woken->Events.front().Kind, "degraded");
  EXPECT_EQ(woken->Events.front().Generation, 3);
}

TEST(StatusEvents, AWaitThatRunsOutAnswersWithNoChangeAndTheCallersEndIsAnError) {
  StatusEvents events;
  events.Publish("disconnected", "");
  // The 20 ms limit sits on a context derived from the caller's. When it runs out the caller's own
  // context has not ended, so the reply is an empty success.
  auto quiet = events.WaitPast(base::Background(), kUser, 1, 20ms);
  ASSERT_THAT(quiet, IsOk());
  EXPECT_EQ(quiet->Generation, 1);
  EXPECT_TRUE(quiet->Events.empty());

  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_THAT(events.WaitPast(ctx, kUser, 1, 1h), HasError("context canceled"));
}

TEST(StatusEvents, WaitersAreBoundedAndAFallenBehindWatcherGetsWhatIsKept) {
  // Two waiters per user, eight in all, three changes kept.
  StatusEvents events(2, 8, 3);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::vector<std::future<base::Result<ipc::Watch>>> waiting;
  for (int i = 0; i < 2; ++i) {
    // Each task gets its own copy of the context, and the single cancel below ends both waits.
    waiting.push_back(std::async(std::launch::async, [&, c = ctx] { return events.WaitPast(c, kUser, 0, 1h); }));
  }
  // Once both wait, a third is turned away at once.
  for (int i = 0; i < 1000 && events.Waiting() < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(events.Waiting(), 2u);
  // Called on the test thread without a context that ends, so it must be refused before it waits
  // or the test would hang for an hour.
  EXPECT_THAT(events.WaitPast(base::Background(), kUser, 0, 1h), HasError("too many watchers (2); try again later"));
  cancel();
  for (auto& w : waiting) EXPECT_FALSE(w.get().ok());

  // With three kept, changes 1 and 2 drop off the front. The reply still reports generation 5, and
  // its first event being 3 is how a watcher at 0 can tell that it missed some.
  for (int i = 1; i <= 5; ++i) events.Publish("recovered", std::to_string(i));
  auto behind = events.WaitPast(base::Background(), kUser, 0, 1h);
  ASSERT_THAT(behind, IsOk());
  EXPECT_EQ(behind->Generation, 5);
  EXPECT_EQ(kinds(*behind), (std::vector<std::string>{"recovered:3", "recovered:4", "recovered:5"}));
}

// One user's watchers take only that user's places: past them the user is
// refused as any watcher past the bound is, while another user still waits;
// all users together stay below the overall bound.
TEST(StatusEvents, WatchersOfOneUserNeverTakeThePlacesOfAnother) {
  EXPECT_EQ(kMaxWatchersPerUser, 8u);
  StatusEvents events(kMaxWatchersPerUser, 10);
  auto [watchCtx, cancel] = base::WithCancel(base::Background());
  // A variable of its own: lambdas may not capture a structured binding.
  const auto ctx = watchCtx;
  std::vector<std::future<base::Result<ipc::Watch>>> waiting;
  auto watch = [&](uid_t uid) {
    waiting.push_back(std::async(std::launch::async, [&, uid, c = ctx] { return events.WaitPast(c, uid, 0, 1h); }));
  };
  auto waitFor = [&](size_t n) {
    for (int i = 0; i < 1000 && events.Waiting() < n; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(events.Waiting(), n);
  };
  for (size_t i = 0; i < kMaxWatchersPerUser; ++i) watch(kUser);
  waitFor(kMaxWatchersPerUser);
  // The ninth of the same user is refused at once.
  EXPECT_THAT(events.WaitPast(base::Background(), kUser, 0, 1h), HasError("too many watchers (8); try again later"));
  // Another user still waits, and is woken by the next change.
  auto other = std::async(std::launch::async, [&] { return events.WaitPast(base::Background(), 0, 0, 1h); });
  waitFor(kMaxWatchersPerUser + 1);
  watch(2000);
  waitFor(kMaxWatchersPerUser + 2);
  // All places taken: a third user is refused by the overall bound.
  EXPECT_THAT(events.WaitPast(base::Background(), 3000, 0, 1h), HasError("too many watchers (10); try again later"));
  events.Publish("connected", "up");
  auto woken = other.get();
  ASSERT_THAT(woken, IsOk());
  EXPECT_EQ(kinds(*woken), (std::vector<std::string>{"connected:up"}));
  for (auto& w : waiting) EXPECT_THAT(w.get(), IsOk());
  // Places come back as watches end.
  EXPECT_EQ(events.Waiting(), 0u);
  cancel();
}

TEST(Journal, OneLineWithThePriorityTheJournalReads) {
  TempDir dir;
  const std::string path = dir.Sub("stderr");
  base::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(file);
  // Keeps the real standard error on a descriptor from 10 upward, so that it can be put back after
  // the capture.
  base::UniqueFd saved(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 10));
  ASSERT_EQ(::dup2(file.get(), STDERR_FILENO), STDERR_FILENO);
  journal(Priority::kInfo, "connect: ok in 12 ms");
  journal(Priority::kError, "recovery: engine down: stopped");
  ::dup2(saved.get(), STDERR_FILENO);
  // The number in angle brackets is the syslog priority: 6 for information, 3 for errors.
  EXPECT_EQ(base::ReadFileAtMost(path, 4096).value(),
            "<6>talvorod: connect: ok in 12 ms\n<3>talvorod: recovery: engine down: stopped\n");
}

}  // namespace
}  // namespace talvoro::daemon
