// How fast the dead-server check notices a dead server and how fast traffic
// returns once the server is back, through the real talvorod with
// -dead-server-check (nft kill switch, resolv.conf DNS, the v2ray shim as
// engine, the test tun2socks) in the end-to-end topology
// (tests/e2e/topology.h):
//
//   (a) the tunnel endpoint (microsocks) stopped -> the session leaves
//       `connected`, idle and with traffic flowing into the tunnel, against
//       the check's own bound: its failures in a row times its interval;
//   (b) the endpoint started again -> the first successful fetch through
//       the tunnel, and the session `connected` again, against one
//       interval (the next probe).
//
// Medians over the cycles; the goals are (a) <= 1.5 of the bound and under
// 20 s with traffic and 30 s idle, (b) traffic within one interval and the
// session connected within one and a half. With
// LIVENESS_BENCH_LOG set it also prints what the daemon wrote.
//
// It builds namespaces, routes and firewall rules, so it only ever runs in a
// sandbox of its own (bench::RunIsolated).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/process.h"
#include "bench/support.h"
#include "bench/tunnel.h"
#include "daemon/liveness.h"
#include "tests/e2e/topology.h"

namespace {

namespace base = talvoro::base;
namespace e2e = talvoro::e2e;
using namespace talvoro::bench;
using namespace std::chrono_literals;

// Cycles of each kind (idle, traffic flowing); each takes about 20 s.
constexpr int kCycles = 3;

int Fail(const std::string& what) {
  std::fprintf(stderr, "liveness_bench: %s\n", what.c_str());
  return 1;
}

std::string SessionState(e2e::Daemon& daemon) {
  auto st = daemon.Send("status");
  return st.ok() && st->Status ? st->Status->SessionState : "";
}

// Polls every 20 ms until `done`, at most `limit`; the time taken.
template <typename Done>
base::Result<Clock::duration> Until(Clock::time_point from, Clock::duration limit, Done done) {
  while (Clock::now() - from < limit) {
    if (done()) return Clock::now() - from;
    std::this_thread::sleep_for(20ms);
  }
  return base::Error("not within the limit");
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int Run() {
  for (const char* tool : {"v2ray", "microsocks", "dnsmasq", "socat", "nft", "ss"}) {
    if (!base::LookPath(tool).ok()) return Fail(fmt::format("needs {}", tool));
  }
  ScratchDir scratch("liveness-bench");
  if (!scratch.ok()) return Fail("mkdtemp");
  const std::string& dir = scratch.path();
  if (!base::MkdirAll(dir + "/peers", 0700).ok() || !base::MkdirAll(dir + "/daemon", 0700).ok()) {
    return Fail("mkdir");
  }
  auto topo = e2e::Topology::Create(dir + "/peers");
  if (!topo.ok()) return Fail(topo.error().message());
  auto daemon =
      e2e::Daemon::Start(TALVOROD_PATH, dir + "/daemon",
                         {"-netops", "apply", "-tun-mode", "open", "-tun2socks-mode", "external", "-kill-switch", "nft",
                          "-dns-mode", "resolvconf", "-dns", e2e::kWebAddr, "-allow-manual-envelope-connect", "-xray",
                          XRAY_SHIM_PATH, "-tun2socks", TUN2SOCKS_PATH, "-dead-server-check"});
  if (!daemon.ok()) return Fail(daemon.error().message());
  auto say = [&](const std::string& what) { return Fail(what + "; talvorod said:\n" + (*daemon)->Log()); };

  auto up = (*daemon)->Send("connect", e2e::SocksEnvelope());
  if (!up.ok() || !up->OK) return say("connect: " + (up.ok() ? e2e::Describe(*up) : up.error().message()));
  if (!FetchWeb(10s)) return say("no traffic through the tunnel");

  const talvoro::daemon::LivenessLimits limits;
  std::vector<double> noticedIdle, noticedBusy, trafficBack, connectedBack;
  for (int cycle = 0; cycle < 2 * kCycles; ++cycle) {
    const bool busy = cycle % 2 == 1;
    // Let the check see the path alive first, as a session that has been
    // up for a while would.
    std::this_thread::sleep_for(limits.interval + 500ms);
    if (SessionState(**daemon) != "connected") return say("not connected at the start of a cycle");
    std::atomic<bool> stop{false};
    std::thread traffic;
    if (busy) {
      traffic = std::thread([&] {
        while (!stop.load()) {
          (void)FetchWeb(1s);
          std::this_thread::sleep_for(100ms);
        }
      });
    }
    if (auto stopped = (*topo)->StopEndpoint(); !stopped.ok()) return Fail(stopped.error().message());
    auto t0 = Clock::now();
    auto noticed = Until(t0, 40s, [&] { return SessionState(**daemon) != "connected"; });
    stop = true;
    if (traffic.joinable()) traffic.join();
    if (!noticed.ok()) return say("the dead server was not noticed: " + noticed.error().message());
    (busy ? noticedBusy : noticedIdle).push_back(Seconds(*noticed));

    if (auto started = (*topo)->StartEndpoint(); !started.ok()) return Fail(started.error().message());
    auto t1 = Clock::now();
    auto flows = Until(t1, 40s, [] { return FetchWeb(500ms); });
    if (!flows.ok()) return say("no traffic after the server came back: " + flows.error().message());
    trafficBack.push_back(Seconds(*flows));
    auto connected = Until(t1, 40s, [&] { return SessionState(**daemon) == "connected"; });
    if (!connected.ok()) return say("not connected after the server came back: " + connected.error().message());
    connectedBack.push_back(Seconds(*connected));
  }

  if (std::getenv("LIVENESS_BENCH_LOG") != nullptr) std::fputs((*daemon)->Log().c_str(), stderr);
  const double interval = Seconds(limits.interval);
  const double bound = interval * limits.failures;
  Figures idle = Summarise(noticedIdle), busy = Summarise(noticedBusy), back = Summarise(trafficBack),
          connected = Summarise(connectedBack);
  std::printf("talvorod dead-server check: probe every %.1f s (each bounded by %.1f s), dead after %d failures; "
              "%d cycles idle, %d with traffic\n",
              interval, Seconds(limits.timeout), limits.failures, kCycles, kCycles);
  std::printf("  (a) endpoint stopped until the session leaves connected: idle median %.1f s (p90 %.1f), "
              "traffic flowing median %.1f s (p90 %.1f)\n",
              idle.median, idle.p90, busy.median, busy.p90);
  std::printf("      the check's own bound, %d x %.1f s: %.1f s; ratio idle %.2f, flowing %.2f (goal <= 1.5)\n",
              limits.failures, interval, bound, idle.median / bound, busy.median / bound);
  std::printf("  (b) endpoint started until a fetch succeeds: median %.0f ms (p90 %.0f); until connected again: "
              "median %.1f s (p90 %.1f)\n",
              back.median * 1000, back.p90 * 1000, connected.median, connected.p90);
  std::printf("      one interval: %.1f s; ratio traffic %.2f, connected %.2f (goal traffic <= 1.0, connected <= 1.5)\n", interval,
              back.median / interval, connected.median / interval);
  Report("liveness_bench", {.measure = "dead server until the session leaves connected, idle (median)",
                            .figure = fmt::format("{:.1f} s", idle.median),
                            .baseline = fmt::format("{:.1f} s: {} probes x {:.1f} s", bound, limits.failures, interval),
                            .ratio = idle.median / bound,
                            .goal = "<= 1.5 and < 30 s",
                            .met = idle.median / bound <= 1.5 && idle.median < 30});
  Report("liveness_bench", {.measure = "dead server until the session leaves connected, traffic flowing (median)",
                            .figure = fmt::format("{:.1f} s", busy.median),
                            .baseline = fmt::format("{:.1f} s: {} probes x {:.1f} s", bound, limits.failures, interval),
                            .ratio = busy.median / bound,
                            .goal = "<= 1.5 and < 20 s",
                            .met = busy.median / bound <= 1.5 && busy.median < 20});
  Report("liveness_bench", {.measure = "server back until traffic flows (median)",
                            .figure = fmt::format("{:.0f} ms", back.median * 1000),
                            .baseline = fmt::format("{:.1f} s: one probe interval", interval),
                            .ratio = back.median / interval,
                            .goal = "<= 1.0",
                            .met = back.median / interval <= 1.0});
  Report("liveness_bench", {.measure = "server back until the session is connected (median)",
                            .figure = fmt::format("{:.1f} s", connected.median),
                            .baseline = fmt::format("{:.1f} s: one probe interval", interval),
                            .ratio = connected.median / interval,
                            .goal = "<= 1.5",
                            .met = connected.median / interval <= 1.5});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  (void)argc;
  return RunIsolated("liveness_bench", argv, Run);
}
