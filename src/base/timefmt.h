// Wall-clock time formatting in the forms the system prints.
#pragma once

#include <chrono>
#include <string>

namespace talvoro::base {

using WallClock = std::chrono::system_clock;

// RFC 3339 with whole seconds in the local zone: "2026-12-14T05:09:59Z" in
// UTC, "2026-12-14T07:09:59+02:00" elsewhere.
std::string FormatRFC3339(WallClock::time_point t);
// "2026/12/14 05:09:59", local time (log line prefix).
std::string FormatLogTime(WallClock::time_point t);
// Milliseconds since the Unix epoch.
int64_t UnixMillis(WallClock::time_point t);

}  // namespace talvoro::base
