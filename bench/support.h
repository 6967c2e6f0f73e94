// What every benchmark shares: running itself in a private network
// namespace when it changes the network or runs peers, and the summary rows
// that `make bench` gathers into one table (bench_table).
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace talvoro::bench {

// Runs `run` inside a sandbox of its own (tests/privileged-run: `unshare
// --net --mount --propagation private`, loopback up, a private
// /etc/resolv.conf and /run/netns): the first call re-executes the program
// there with the same arguments; in the re-executed program it checks that
// the network namespace really differs from the one it left, and only then
// calls `run`. Returns `run`'s exit status, or 1 (with a message on
// standard error naming `name`) when the sandbox cannot be had, so a
// benchmark never changes the host's own network.
int RunIsolated(const char* name, char** argv, const std::function<int()>& run);

// Runs a set-up script with /bin/sh -c; false, with the script and its
// output on standard error, when it fails.
bool Sh(const std::string& script);

// A fresh directory /tmp/talvoro-<name>-XXXXXX, removed with its content
// when the object goes. `ok()` is false when it could not be made.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& name);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// One row of the performance table: what was measured, its figure, the
// baseline measured in the same run, their ratio and the goal.
struct Row {
  std::string measure;          // "connect until traffic flows (median)"
  std::string figure;           // "362.6 ms"
  std::string baseline;         // "215.8 ms: engine ready + settle + commands"
  std::optional<double> ratio;  // figure / baseline
  std::string goal;             // "ratio <= 1.25", or "" when none is set
  std::optional<bool> met;      // whether the goal is met, when there is one
};

// Appends the row as one JSON line to the file named by the environment
// variable TALVORO_BENCH_REPORT; does nothing when it is unset. `bench` is
// the benchmark's name.
void Report(const std::string& bench, const Row& row);

// The environment variable naming the report file.
inline constexpr char kReportVar[] = "TALVORO_BENCH_REPORT";

}  // namespace talvoro::bench
