// Load on a running daemon's control socket, and readings of its process,
// shared by the reliability suite and the benchmarks: a flood of clients
// asking "status" at once, with the daemon's own "status" timed and its
// threads sampled beside it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "tests/e2e/topology.h"

namespace talvoro::e2e {

// A "Name:\tvalue" field of /proc/<pid>/status as a number (kB for the
// memory fields); -1 when absent.
long ProcStatusField(pid_t pid, const std::string& name);

// `n` clients at once on the socket at `path`, each connecting (retried
// while the listen backlog is full), sending "status" and reading the reply
// to its end; returns how many got an ok reply within `timeout`. `problem`
// gets the last failure seen.
int FloodStatus(const std::string& path, int n, base::Clock::duration timeout, std::string& problem);

struct FloodResult {
  int answered = 0;                   // flood clients answered ok
  double floodMs = 0;                 // until the last flood client was done
  std::vector<double> statusMs;       // each timed "status", before, beside and just after the flood
  std::vector<double> duringFloodMs;  // those of statusMs that began while the flood ran
  long peakThreads = 0;               // the daemon's threads, sampled beside it
  std::string floodProblem, statusProblem;
};

// FloodStatus with `clients` clients on the daemon's socket while another
// client sends "status" `statusEvery` after the last one ended (one at a
// time, each bounded by 10 s) and the daemon's thread count is sampled,
// until shortly after the flood.
FloodResult FloodWithStatus(Daemon& daemon, int clients, base::Clock::duration timeout,
                            base::Clock::duration statusEvery = std::chrono::milliseconds(20));

}  // namespace talvoro::e2e
