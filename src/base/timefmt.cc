/*
 * Turns wall-clock times into text in the local time zone, or into a count of milliseconds since
 * the epoch. Both text forms share one conversion and drop fractions of a second.
 */
#include "base/timefmt.h"

#include <ctime>

#include <fmt/format.h>

namespace talvoro::base {

namespace {

struct LocalTime {
  std::tm tm{};
  long offset_seconds = 0;
};

LocalTime ToLocal(WallClock::time_point t) {
  LocalTime lt;
  std::time_t secs = WallClock::to_time_t(t);
  // to_time_t may round; whole seconds are wanted, so floor explicitly.
  auto floored = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  // Flooring matters before 1970: half a second before the epoch becomes -1, not 0.
  secs = static_cast<std::time_t>(floored);
  localtime_r(&secs, &lt.tm);
  lt.offset_seconds = lt.tm.tm_gmtoff;
  return lt;
}

}  // namespace

std::string FormatRFC3339(WallClock::time_point t) {
  LocalTime lt = ToLocal(t);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", lt.tm.tm_year + 1900, lt.tm.tm_mon + 1,
                                lt.tm.tm_mday, lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec);
  if (lt.offset_seconds == 0) return out + "Z";
  long off = lt.offset_seconds;
  char sign = off < 0 ? '-' : '+';
  // The sign is already taken, so the divisions work on a positive number: -12600 gives "-03:30".
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
}

std::string FormatLogTime(WallClock::time_point t) {
  LocalTime lt = ToLocal(t);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", lt.tm.tm_year + 1900, lt.tm.tm_mon + 1, lt.tm.tm_mday,
                     lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec);
}

int64_t UnixMillis(WallClock::time_point t) {
  // The cast cuts toward zero, so -1.5 ms gives -1.
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace talvoro::base
