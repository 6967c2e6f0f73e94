/*
 * Runs a FileWatch against real files in a temporary directory. One watch is opened before its
 * target exists and then lives through an ordered list of changes, some of which must be reported
 * and one of which must not. Reports turns the descriptor and Drain into that yes or no.
 */
#include "base/file_watch.h"

#include <poll.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>

#include "tests/testing.h"

namespace talvoro::base {
namespace {

using ::talvoro::testing::IsOk;
using ::talvoro::testing::TempDir;
using ::talvoro::testing::WriteFile;

// Whether the watch reports a change of a watched path within `limit`.
bool Reports(FileWatch& watch, int limitMs = 1000) {
  struct pollfd p {
    watch.Fd(), POLLIN, 0
  };
  for (;;) {
    if (::poll(&p, 1, limitMs) <= 0) return false;
    // A readable descriptor says just that some event came. One about a sibling drains to false,
    // so the loop polls again with the whole limit.
    auto drained = watch.Drain();
    EXPECT_THAT(drained, IsOk());
    if (drained.ok() && *drained) return true;
  }
}

TEST(FileWatch, SeesEveryWayAFileIsChangedAndNothingElse) {
  TempDir dir;
  const std::string target = dir.Sub("resolv.conf");
  auto watch = FileWatch::Open({target});
  ASSERT_THAT(watch, IsOk());

  struct Step {
    const char* name;
    std::function<void()> act;
    bool seen;
  };
  // The order matters: each step works on the file as the step before left it.
  const std::vector<Step> steps = {
      {"created", [&] { WriteFile(target, "a\n"); }, true},
      {"a sibling written", [&] { WriteFile(dir.Sub("other"), "x\n"); }, false},
      {"rewritten in place", [&] { WriteFile(target, "b\n"); }, true},
      {"renamed over",
       [&] {
         WriteFile(dir.Sub(".new"), "c\n");
         ASSERT_EQ(std::rename(dir.Sub(".new").c_str(), target.c_str()), 0);
       },
       true},
      {"permissions changed", [&] { ASSERT_EQ(::chmod(target.c_str(), 0600), 0); }, true},
      {"removed", [&] { ASSERT_EQ(std::remove(target.c_str()), 0); }, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    // Silence has to be waited out, so the negative step gets 100 ms; a positive one returns with
    // its event.
    EXPECT_EQ(Reports(*watch, step.seen ? 1000 : 100), step.seen);
  }
}

TEST(FileWatch, AMissingDirectoryIsAnError) {
  TempDir dir;
  EXPECT_FALSE(FileWatch::Open({dir.Sub("nowhere/resolv.conf")}).ok());
}

}  // namespace
}  // namespace talvoro::base
