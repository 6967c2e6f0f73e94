#include "base/timefmt.h"

#include <cstdlib>
#include <ctime>

#include "tests/testing.h"

namespace talvoro::base {
namespace {

// Runs `body` with TZ set, restoring the previous zone afterwards.
template <typename F>
void WithZone(const char* zone, F body) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", zone, 1);
  tzset();
  body();
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(TimeFormat, RFC3339InLocalZone) {
  // 2026-12-14T05:09:59.900Z: fractions are dropped, never rounded up.
  auto t = WallClock::time_point(std::chrono::milliseconds(1797224999900LL));
  WithZone("UTC0", [&] {
    EXPECT_EQ(FormatRFC3339(t), "2026-12-14T05:09:59Z");
    EXPECT_EQ(FormatLogTime(t), "2026/12/14 05:09:59");
  });
  WithZone("XST-2", [&] { EXPECT_EQ(FormatRFC3339(t), "2026-12-14T07:09:59+02:00"); });
  WithZone("YST+3:30", [&] { EXPECT_EQ(FormatRFC3339(t), "2026-12-14T01:39:59-03:30"); });
  EXPECT_EQ(UnixMillis(t), 1797224999900LL);
}

}  // namespace
}  // namespace talvoro::base
