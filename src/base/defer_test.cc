/*
 * Checks the two scope guards through what they leave behind: a counter or a log that outlives the
 * guard, so it can be read after the destructor has run. Two helper functions play a multi-step
 * operation that fails on request, and the log then shows which undo steps ran and in what order.
 * The other cases cover cancelling, running early and adding steps during a run.
 */
#include "base/defer.h"

#include <string>
#include <vector>

#include "base/error.h"
#include "tests/testing.h"

namespace talvoro::base {
namespace {

using talvoro::testing::HasError;
using talvoro::testing::IsOk;

TEST(Defer, RunsAtScopeEndUnlessCancelled) {
  int runs = 0;
  {
    Defer undo([&] { ++runs; });
  }
  EXPECT_EQ(runs, 1);
  {
    Defer undo([&] { ++runs; });
    undo.Cancel();
  }
  EXPECT_EQ(runs, 1);
  {
    Defer undo([&] { ++runs; });
    // Run acts at once and clears the active flag, so neither the second Run nor the destructor
    // counts again.
    undo.Run();
    EXPECT_EQ(runs, 2);
    undo.Run();  // once only
  }
  EXPECT_EQ(runs, 2);
}

// Opens "a", then "b"; a failure after "a" must close it again.
Result<void> OpenBoth(std::vector<std::string>& log, bool fail_b) {
  log.push_back("open a");
  Defer close_a([&] { log.push_back("close a"); });
  if (fail_b) return Error("open b failed");
  log.push_back("open b");
  // Nothing after this can fail, so "a" stays open on return.
  close_a.Cancel();
  return Ok();
}

TEST(Defer, UndoesOnTheErrorPathOnly) {
  std::vector<std::string> log;
  EXPECT_THAT(OpenBoth(log, true), HasError("open b failed"));
  EXPECT_EQ(log, (std::vector<std::string>{"open a", "close a"}));
  log.clear();
  EXPECT_THAT(OpenBoth(log, false), IsOk());
  EXPECT_EQ(log, (std::vector<std::string>{"open a", "open b"}));
}

// Applies steps in order; a failing step undoes those done so far, newest
// first.
Result<void> ApplySteps(std::vector<std::string>& log, int failing) {
  Cleanup undo;
  for (int i = 1; i <= 3; ++i) {
    // Tested before the step is logged: with failing == 3 only steps 1 and 2 have an undo, and 0
    // matches no step, so all three go through.
    if (i == failing) return Errorf("step {} failed", i);
    log.push_back(fmt::format("do {}", i));
    // `i` is captured by value because the undo runs after the loop has moved on or ended.
    undo.Add([&log, i] { log.push_back(fmt::format("undo {}", i)); });
  }
  undo.Cancel();
  return Ok();
}

TEST(Cleanup, UndoesWhatWasDoneSoFarInReverse) {
  std::vector<std::string> log;
  EXPECT_THAT(ApplySteps(log, 3), HasError("step 3 failed"));
  EXPECT_EQ(log, (std::vector<std::string>{"do 1", "do 2", "undo 2", "undo 1"}));
  log.clear();
  EXPECT_THAT(ApplySteps(log, 1), HasError("step 1 failed"));
  EXPECT_TRUE(log.empty());
  log.clear();
  EXPECT_THAT(ApplySteps(log, 0), IsOk());
  EXPECT_EQ(log, (std::vector<std::string>{"do 1", "do 2", "do 3"}));
}

TEST(Cleanup, RunNowAndForget) {
  std::vector<int> order;
  {
    Cleanup steps;
    EXPECT_TRUE(steps.empty());
    steps.Add([&] { order.push_back(1); });
    steps.Add(nullptr);  // an empty step is skipped
    steps.Add([&] { order.push_back(2); });
    EXPECT_EQ(steps.size(), 3u);
    steps.Run();
    EXPECT_EQ(order, (std::vector<int>{2, 1}));
    EXPECT_TRUE(steps.empty());
    steps.Add([&] { order.push_back(3); });
  }
  // The destructor ran only what was added after Run.
  EXPECT_EQ(order, (std::vector<int>{2, 1, 3}));
}

TEST(Cleanup, StepsAddedWhileRunningAlsoRun) {
  std::vector<int> order;
  {
    Cleanup steps;
    steps.Add([&] {
      order.push_back(1);
      // Run takes a step off the list before calling it, so the step may add another, and the loop
      // goes on until the list is empty.
      steps.Add([&] { order.push_back(2); });
    });
  }
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace talvoro::base
