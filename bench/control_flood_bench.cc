// "status" on the control socket of the real talvorod while 1000 clients
// ask at once (tests/e2e/control_load.h, as the reliability suite floods
// it), against the same "status" on the same daemon with nothing else
// going on, in the same run. Prints the medians, p99 and worst of both, the
// ratio of the medians, and the daemon's threads (idle and at their peak:
// at most its own plus the 64 requests the server answers at once).
//
// The daemon runs with network changes disabled and its socket and state
// under a temporary directory: nothing on the machine changes.
//
//   control_flood_bench [floods, default 10]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/files.h"
#include "bench/support.h"
#include "tests/e2e/control_load.h"
#include "tests/e2e/topology.h"

namespace {

namespace base = talvoro::base;
namespace e2e = talvoro::e2e;
using namespace std::chrono_literals;

constexpr int kClients = 1000;
constexpr int kIdleRequests = 200;
constexpr double kWorstGoalMs = 5000;
constexpr long kServedAtOnce = 64;

int Fail(const std::string& what) {
  std::fprintf(stderr, "control_flood_bench: %s\n", what.c_str());
  return 1;
}

struct Figures {
  double median = 0, p99 = 0, worst = 0;
};

Figures Summarise(std::vector<double> v) {
  Figures f;
  if (v.empty()) return f;
  std::sort(v.begin(), v.end());
  f.median = v[v.size() / 2];
  f.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  f.worst = v.back();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int floods = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 10;
  talvoro::bench::ScratchDir scratch("flood-bench");
  if (!scratch.ok()) return Fail("mkdtemp");
  const std::string& dir = scratch.path();
  auto daemon = e2e::Daemon::Start(TALVOROD_PATH, dir, {"-netops", "disabled"});
  if (!daemon.ok()) return Fail(daemon.error().message());
  const pid_t pid = (*daemon)->Pid();

  // The daemon's own threads, once the one that answered its start-up
  // "status" has stopped lingering.
  long idleThreads = e2e::ProcStatusField(pid, "Threads");
  for (auto until = base::Clock::now() + 3s; base::Clock::now() < until;) {
    std::this_thread::sleep_for(100ms);
    idleThreads = std::min(idleThreads, e2e::ProcStatusField(pid, "Threads"));
  }

  // The baseline and the floods take turns, so that the machine's load
  // falls on both alike.
  std::vector<double> idle, flooded;
  long peakThreads = 0;
  int answered = 0;
  std::string problem;
  for (int round = 0; round < floods; ++round) {
    for (int i = 0; i < kIdleRequests / floods; ++i) {
      auto t0 = base::Clock::now();
      auto reply = (*daemon)->Send("status", "", 10s);
      idle.push_back(std::chrono::duration<double, std::milli>(base::Clock::now() - t0).count());
      if (!reply.ok() || !reply->OK)
        return Fail("status: " + (reply.ok() ? e2e::Describe(*reply) : reply.error().message()));
    }
    e2e::FloodResult flood = e2e::FloodWithStatus(**daemon, kClients, 60s, 0ms);
    if (!flood.statusProblem.empty()) return Fail("status under the flood: " + flood.statusProblem);
    if (flood.answered != kClients)
      return Fail(fmt::format("{} of {} flood clients answered: {}", flood.answered, kClients, flood.floodProblem));
    answered += flood.answered;
    peakThreads = std::max(peakThreads, flood.peakThreads);
    flooded.insert(flooded.end(), flood.duringFloodMs.begin(), flood.duringFloodMs.end());
  }
  if (flooded.empty()) return Fail("no status request fell within a flood");
  const Figures quiet = Summarise(idle), busy = Summarise(flooded);
  const double ratio = busy.median / quiet.median;
  std::printf("talvorod \"status\" under a flood of %d clients, %d floods (%d clients answered)\n", kClients, floods,
              answered);
  std::printf("  idle:         %4zu requests, median %.2f ms, p99 %.2f ms, worst %.2f ms\n", idle.size(), quiet.median,
              quiet.p99, quiet.worst);
  std::printf("  under flood:  %4zu requests, median %.2f ms, p99 %.2f ms, worst %.2f ms\n", flooded.size(),
              busy.median, busy.p99, busy.worst);
  std::printf("  ratio flood/idle (medians): %.2f; worst under flood %.0f ms (goal < %.0f ms)\n", ratio, busy.worst,
              kWorstGoalMs);
  std::printf("  daemon threads: idle %ld, peak %ld (bound: idle + %ld)\n", idleThreads, peakThreads, kServedAtOnce);
  talvoro::bench::Report("control_flood_bench",
                         {.measure = fmt::format("control \"status\" under a {}-client flood (median)", kClients),
                          .figure = fmt::format("{:.2f} ms (worst {:.1f})", busy.median, busy.worst),
                          .baseline = fmt::format("{:.2f} ms: same daemon idle", quiet.median),
                          .ratio = ratio,
                          .goal = fmt::format("worst < {:.0f} ms", kWorstGoalMs),
                          .met = busy.worst < kWorstGoalMs});
  talvoro::bench::Report("control_flood_bench",
                         {.measure = "control server threads at the flood's peak",
                          .figure = fmt::format("{}", peakThreads),
                          .baseline = fmt::format("{}: its own {} + {} served at once", idleThreads + kServedAtOnce,
                                                  idleThreads, kServedAtOnce),
                          .ratio = static_cast<double>(peakThreads) / static_cast<double>(idleThreads + kServedAtOnce),
                          .goal = "<= 1",
                          .met = peakThreads <= idleThreads + kServedAtOnce});
  return 0;
}
