/*
 * A table of environment settings drives UserConfigDir through its outcomes: the XDG value, the
 * fallback to HOME, and its two errors. Each case sets both variables before the call, so the
 * caller's own environment does not affect the result.
 */
#include "base/user_dirs.h"

#include "tests/scoped_env.h"
#include "tests/testing.h"

namespace talvoro::base {
namespace {

using talvoro::testing::HasError;
using talvoro::testing::IsOk;
using talvoro::testing::ScopedEnv;

TEST(UserConfigDir, FollowsXdgConfigHomeThenHome) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* want;  // nullptr when an error is expected
    const char* error;
  };
  for (const Case& c : {
           Case{"/x/config", "/home/u", "/x/config", nullptr},
           Case{"", "/home/u", "/home/u/.config", nullptr},
           Case{"", "", nullptr, "neither $XDG_CONFIG_HOME nor $HOME are defined"},
           Case{"rel/config", "/home/u", nullptr, "path in $XDG_CONFIG_HOME is relative"},
       }) {
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    Result<std::string> dir = UserConfigDir();
    // Each row fills either `want` or `error`, and the null one selects the check. In the last row
    // a usable HOME does not rescue the relative path.
    if (c.want != nullptr) {
      ASSERT_THAT(dir, IsOk()) << c.xdg << " " << c.home;
      EXPECT_EQ(*dir, c.want);
    } else {
      EXPECT_THAT(dir, HasError(c.error)) << c.xdg << " " << c.home;
    }
  }
}

}  // namespace
}  // namespace talvoro::base
