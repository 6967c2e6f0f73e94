// RFC 3339 time stamps with fractional seconds, for records that keep file
// times exactly (nanoseconds), and their strict reading.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timefmt.h"

namespace talvoro::base {

// "2026-12-14T07:09:59.123456789+02:00" in the local zone ("Z" in UTC); the
// fraction has its trailing zeros dropped and is left out when zero.
std::string FormatRFC3339Nano(WallClock::time_point t);

// Reads "YYYY-MM-DDTHH:MM:SS", an optional fraction of 1 to 9 digits, and
// "Z" or a "+HH:MM"/"-HH:MM" offset ("t" and "z" are accepted as well).
// Fields out of range, a time the clock cannot hold, or anything else fails
// with `parsing time "<text>": <reason>`.
Result<WallClock::time_point> ParseRFC3339(std::string_view text);

}  // namespace talvoro::base
