#include "daemon/journal.h"

#include <unistd.h>

#include <fmt/format.h>

#include <string>

namespace talvoro::daemon {

void journal(Priority priority, std::string_view text) {
  std::string line = fmt::format("<{}>talvorod: {}\n", static_cast<int>(priority), text);
  // One write, so that lines of several threads never interleave.
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

long long msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace talvoro::daemon
