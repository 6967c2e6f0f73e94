/*
 * Checks the formatter and the parser against fixed epoch seconds, then against each other. Tests
 * that format run in a fixture that switches the process-wide TZ variable and restores it, since
 * the formatter's output depends on the local zone. The parse-only tests need no fixture, because
 * the offset comes from the text.
 */
#include "base/rfc3339.h"

#include <cstdlib>
#include <ctime>

#include "tests/testing.h"

namespace talvoro::base {
namespace {

using ::talvoro::testing::HasErrorContaining;
using ::talvoro::testing::IsOk;
using namespace std::chrono;

// Sets TZ for one test and puts the previous zone back afterwards.
class RFC3339Nano : public ::testing::Test {
 protected:
  void SetZone(const char* zone) {
    setenv("TZ", zone, 1);
    // The C library picks up the changed variable here; setting it alone need not affect later
    // conversions.
    tzset();
  }
  void SetUp() override {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    // Copied into a string, because the pointer from getenv may not survive the setenv in SetZone.
    if (had_) saved_ = old;
  }
  void TearDown() override {
    // An unset TZ and an empty one mean different things, so a variable that was absent is removed
    // again.
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string saved_;
};

// Builds a time from seconds since the epoch plus a forward fraction, so At(-1, 500000000) is half
// a second before 1970.
WallClock::time_point At(int64_t secs, int64_t nanos) {
  return WallClock::time_point(duration_cast<WallClock::duration>(seconds(secs) + nanoseconds(nanos)));
}

TEST_F(RFC3339Nano, FormatsFractionWithoutTrailingZerosInLocalZone) {
  SetZone("UTC0");
  EXPECT_EQ(FormatRFC3339Nano(At(1797224999, 123456789)), "2026-12-14T05:09:59.123456789Z");
  EXPECT_EQ(FormatRFC3339Nano(At(1797224999, 120000000)), "2026-12-14T05:09:59.12Z");
  EXPECT_EQ(FormatRFC3339Nano(At(1797224999, 0)), "2026-12-14T05:09:59Z");
  EXPECT_EQ(FormatRFC3339Nano(At(0, 1)), "1970-01-01T00:00:00.000000001Z");
  // Before 1970 the fraction still counts forward from the whole second.
  EXPECT_EQ(FormatRFC3339Nano(At(-1, 500000000)), "1969-12-31T23:59:59.5Z");
  // POSIX zone strings count west as positive, so "XST-2" lies two hours east of UTC and prints as
  // +02:00; "YST+3:30" below prints as -03:30.
  SetZone("XST-2");
  EXPECT_EQ(FormatRFC3339Nano(At(1797224999, 5000)), "2026-12-14T07:09:59.000005+02:00");
  SetZone("YST+3:30");
  EXPECT_EQ(FormatRFC3339Nano(At(1797224999, 0)), "2026-12-14T01:39:59-03:30");
}

TEST_F(RFC3339Nano, ParsesWhatItFormatsInAnyZone) {
  for (const char* zone : {"UTC0", "XST-2", "YST+3:30"}) {
    SetZone(zone);
    // The last value falls in 1969 and has a full nine-digit fraction, covering the round trip for
    // negative seconds.
    for (auto t : {At(1797224999, 123456789), At(1700000000, 0), At(-86400 * 365, 999999999)}) {
      auto parsed = ParseRFC3339(FormatRFC3339Nano(t));
      ASSERT_THAT(parsed, IsOk()) << zone;
      EXPECT_EQ(*parsed, t) << zone << " " << FormatRFC3339Nano(t);
    }
  }
}

TEST(RFC3339Parse, AcceptedForms) {
  struct Case {
    const char* text;
    WallClock::time_point want;
  };
  // The first four spell the same second with different letters, offsets and fractions: 01:39:59
  // at -03:30 is 05:09:59 UTC.
  const Case cases[] = {
      {"2026-12-14T05:09:59Z", At(1797224999, 0)},
      {"2026-12-14t05:09:59z", At(1797224999, 0)},
      {"2026-12-14T07:09:59.5+02:00", At(1797224999, 500000000)},
      {"2026-12-14T01:39:59.000000001-03:30", At(1797224999, 1)},
      {"2024-02-29T00:00:00Z", At(1709164800, 0)},
      {"1970-01-01T00:00:00Z", At(0, 0)},
  };
  for (const Case& c : cases) {
    auto parsed = ParseRFC3339(c.text);
    ASSERT_THAT(parsed, IsOk()) << c.text;
    EXPECT_EQ(*parsed, c.want) << c.text;
  }
}

TEST(RFC3339Parse, RefusedForms) {
  // These cover missing parts, a fraction with no digits or with ten, an offset without its colon,
  // trailing text and fields just past their range. 2025-02-29 fails because that February has 28
  // days.
  const char* cases[] = {
      "",
      "2026-12-14",
      "2026-12-14 05:09:59Z",
      "2026-12-14T05:09:59",
      "2026-12-14T05:09:59.Z",
      "2026-12-14T05:09:59.1234567891Z",
      "2026-12-14T05:09:59+0200",
      "2026-12-14T05:09:59Z ",
      "2026-13-14T05:09:59Z",
      "2025-02-29T05:09:59Z",
      "2026-12-14T24:00:00Z",
      "2026-12-14T05:60:00Z",
      "2026-12-14T05:09:60Z",
      "0001-01-01T00:00:00Z",  // beyond what the clock holds
      "+2026-12-14T05:09:59Z",
  };
  for (const char* text : cases) {
    // Only the prefix with the quoted input is matched, leaving the reason's wording free to
    // change.
    EXPECT_THAT(ParseRFC3339(text), HasErrorContaining("parsing time \"" + std::string(text) + "\": ")) << text;
  }
}

}  // namespace
}  // namespace talvoro::base
