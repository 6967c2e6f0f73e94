// The daemon's lines for the journal: standard error, which the service
// unit sends to the journal, one line per write with the syslog priority
// prefix ("<6>") that the journal reads as the line's priority. Lines never
// carry a secret: callers pass states, durations, reasons and errors only.
#pragma once

#include <chrono>
#include <string_view>

namespace talvoro::daemon {

enum class Priority : int { kError = 3, kWarning = 4, kNotice = 5, kInfo = 6 };

// "<priority>talvorod: <text>\n" in one write.
void journal(Priority priority, std::string_view text);

// Milliseconds since `start`, for the durations the lines report.
long long msSince(std::chrono::steady_clock::time_point start);

}  // namespace talvoro::daemon
