// How fast a connected session heals itself, through the real talvorod (nft
// kill switch, resolv.conf DNS, the v2ray shim as engine, the test
// tun2socks) in the end-to-end topology (tests/e2e/topology.h) with a
// second uplink into the peer namespace:
//
//   (a) the engine SIGKILLed -> the first successful fetch through the
//       tunnel, against a fresh engine's start to ready (as the runtime's
//       readiness tries see it) plus tun2socks's startup settle, and plus
//       tun2socks's real readiness signal instead (its stack's answer
//       through the TUN device, bench::TimeStackAnswer);
//   (b) the default route moved to the other uplink (the old one taken
//       down) -> the first successful fetch, against the re-pin's commands
//       spawned directly (the startup guard up, the old plan's rollback, the
//       new plan's apply, the guard down) plus the network monitor's
//       debounce.
//
// Medians and p90 over the cycles; the goals are (a) <= 1.2 and
// (b) <= 1.5 and under one second. With RECOVERY_BENCH_LOG set it also
// prints what the daemon wrote (each recovery with its duration).
//
// It builds namespaces, routes and firewall rules, so it only ever runs in a
// sandbox of its own (bench::RunIsolated).
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/files.h"
#include "base/process.h"
#include "bench/support.h"
#include "bench/tunnel.h"
#include "daemon/network_monitor.h"
#include "netops/killswitch.h"
#include "netops/resolvconf.h"
#include "tests/e2e/topology.h"
#include "tun/device.h"
#include "tun2socks/runtime.h"

namespace {

namespace base = talvoro::base;
namespace e2e = talvoro::e2e;
namespace netops = talvoro::netops;
using namespace talvoro::bench;
using namespace std::chrono_literals;

constexpr int kCycles = 10;
// The daemon gives up after five restarts within a minute (a runtime that
// keeps dying): the engine is killed no more often than that.
constexpr int kEngineCycles = 5;
constexpr char kTunName[] = "talvoro0";
// The second uplink: a veth pair into the peer namespace on a subnet of its
// own; the endpoint's address is the peer's own, so it answers there too.
constexpr char kUplink2[] = "e2e-up2";
constexpr char kUplink2Peer[] = "e2e-up2p";
constexpr char kUplink2Host[] = "10.201.0.1/24";
constexpr char kUplink2Gateway[] = "10.201.0.2";

int Fail(const std::string& what) {
  std::fprintf(stderr, "recovery_bench: %s\n", what.c_str());
  return 1;
}

base::Result<void> Sh(const std::string& script) {
  TRY_ASSIGN(base::Captured run, base::RunCapture(base::TimeoutOnly(base::Background(), 10s), {"sh", "-c", script}));
  if (!run.state.Success()) return base::Errorf("{}: {}: {}", script, run.state.String(), run.output);
  return base::Ok();
}

// The physical path through uplink 1 (the topology's veth) or uplink 2. The
// uplink given up loses its far end (as Wi-Fi out of range does), so the
// routes through it stay but lead nowhere until they are re-pinned.
base::Result<void> UseUplink(int which) {
  if (which == 2) {
    return Sh(fmt::format("ip -n {0} link set {1} down && ip route replace default via {2} dev {3}",
                          e2e::kPeerNamespace, e2e::kPeerLink, kUplink2Gateway, kUplink2));
  }
  return Sh(fmt::format("ip -n {0} link set {1} up && ip route replace default via {2} dev {3}", e2e::kPeerNamespace,
                        e2e::kPeerLink, e2e::kEndpointAddr, e2e::kHostLink));
}

int64_t Recoveries(e2e::Daemon& daemon) {
  auto st = daemon.Send("status");
  return st.ok() && st->Status ? st->Status->Recoveries : -1;
}

// Fetches until one succeeds after the daemon counted a recovery past
// `before` (a fetch that still went the old way does not count), each try
// bounded short (a fetch through the tunnel takes a few milliseconds) so
// that a connection caught in the moment of the repair is given up quickly;
// the time taken, or an error after `limit`.
base::Result<Clock::duration> UntilHealed(e2e::Daemon& daemon, int64_t before, Clock::time_point from,
                                          Clock::duration limit) {
  while (Clock::now() - from < limit) {
    if (FetchWeb(40ms) && Recoveries(daemon) > before) return Clock::now() - from;
  }
  return base::Error("no recovery and traffic through the tunnel within the limit");
}

int Run() {
  for (const char* tool : {"v2ray", "microsocks", "dnsmasq", "socat", "nft"}) {
    if (!base::LookPath(tool).ok()) return Fail(fmt::format("needs {}", tool));
  }
  ScratchDir scratch("recovery-bench");
  if (!scratch.ok()) return Fail("mkdtemp");
  const std::string& dir = scratch.path();
  if (!base::MkdirAll(dir + "/peers", 0700).ok() || !base::MkdirAll(dir + "/daemon", 0700).ok()) {
    return Fail("mkdir");
  }
  auto topo = e2e::Topology::Create(dir + "/peers");
  if (!topo.ok()) return Fail(topo.error().message());
  if (auto made = Sh(fmt::format("ip link add {0} type veth peer name {1} && ip link set {1} netns {2} && "
                                 "ip addr add {3} dev {0} && ip link set {0} up && "
                                 "ip -n {2} addr add {4}/24 dev {1} && ip -n {2} link set {1} up",
                                 kUplink2, kUplink2Peer, e2e::kPeerNamespace, kUplink2Host, kUplink2Gateway));
      !made.ok()) {
    return Fail(made.error().message());
  }

  auto daemon =
      e2e::Daemon::Start(TALVOROD_PATH, dir + "/daemon",
                         {"-netops", "apply", "-tun-mode", "open", "-tun2socks-mode", "external", "-kill-switch", "nft",
                          "-dns-mode", "resolvconf", "-dns", e2e::kWebAddr, "-allow-manual-envelope-connect", "-xray",
                          XRAY_SHIM_PATH, "-tun2socks", TUN2SOCKS_PATH});
  if (!daemon.ok()) return Fail(daemon.error().message());
  auto say = [&](const std::string& what) { return Fail(what + "; talvorod said:\n" + (*daemon)->Log()); };

  auto up = (*daemon)->Send("connect", e2e::SocksEnvelope());
  if (!up.ok() || !up->OK) return say("connect: " + (up.ok() ? e2e::Describe(*up) : up.error().message()));
  if (!FetchWeb(10s)) return say("no traffic through the tunnel");
  const std::string configCopy = dir + "/engine-client.json";
  {
    auto text = base::ReadFileAtMost(dir + "/daemon/state/xray/client.json", 1 << 20);
    if (!text.ok() || !base::WriteFile(configCopy, *text).ok()) return Fail("cannot copy the engine configuration");
  }

  // (a) The engine killed.
  std::vector<double> engineHealed;
  for (int cycle = 0; cycle < kEngineCycles; ++cycle) {
    int64_t before = Recoveries(**daemon);
    pid_t engine = 0;
    for (const e2e::ProcessId& child : e2e::ChildrenOf((*daemon)->Pid())) {
      if (child.name == "v2ray") engine = child.pid;
    }
    if (engine == 0) return say("no engine process under the daemon");
    if (::kill(engine, SIGKILL) != 0) return Fail("kill the engine");
    auto t0 = Clock::now();
    auto healed = UntilHealed(**daemon, before, t0, 10s);
    if (!healed.ok()) return say(healed.error().message());
    engineHealed.push_back(Ms(*healed));
  }

  // (b) The default route moved to the other uplink, the old one gone dead.
  // Only the moves to uplink 2 are timed: on the way back the first uplink's
  // far end comes up again, and the time it takes to pass traffic is the
  // link's, not the daemon's.
  std::vector<double> routeHealed;
  for (int cycle = 0; cycle < 2 * kCycles; ++cycle) {
    const int uplink = cycle % 2 == 0 ? 2 : 1;
    int64_t before = Recoveries(**daemon);
    if (auto moved = UseUplink(uplink); !moved.ok()) return Fail(moved.error().message());
    auto t0 = Clock::now();
    auto healed = UntilHealed(**daemon, before, t0, 20s);
    if (!healed.ok()) return say(healed.error().message());
    if (uplink == 2) routeHealed.push_back(Ms(*healed));
  }

  // The re-pin's commands for a move to uplink 2: the plan built for each
  // default route, and the startup guard.
  auto planFor = [&](int which) -> base::Result<std::pair<std::vector<netops::Command>, std::vector<netops::Command>>> {
    TRY(UseUplink(which));
    TRY_ASSIGN(auto reply, (*daemon)->Send("plan", e2e::SocksEnvelope()));
    if (!reply.OK || !reply.Plan) return base::Error("plan: " + e2e::Describe(reply));
    std::vector<netops::Command> apply, rollback;
    for (const auto& text : reply.Plan->Apply) apply.push_back(ParseCommandText(text));
    for (const auto& text : reply.Plan->Rollback) rollback.push_back(ParseCommandText(text));
    for (auto* list : {&apply, &rollback}) {
      for (auto& command : *list) {
        if (command.Name == netops::kResolvConfCommand && command.Args.size() >= 3) {
          command.Args[2] = dir + "/direct-resolv.conf.backup";
        }
      }
    }
    return std::pair{apply, rollback};
  };
  auto down = (*daemon)->Send("disconnect");
  if (!down.ok() || !down->OK) return say("disconnect");
  auto plan1 = planFor(1);
  if (!plan1.ok()) return say(plan1.error().message());
  auto plan2 = planFor(2);
  if (!plan2.ok()) return say(plan2.error().message());
  if (auto back = UseUplink(1); !back.ok()) return Fail(back.error().message());
  auto endpoint = base::ParseAddr(e2e::kEndpointAddr);
  if (!endpoint.ok()) return Fail(endpoint.error().message());
  auto guard = netops::NftFailClosedGuardPlan(netops::KillSwitchConfig{
      .Name = std::string(netops::kNftFailClosedGuardTable),
      .Interface = kTunName,
      .Endpoint = *endpoint,
      .Port = e2e::kEndpointPort,
      .Protocol = "tcp",
  });
  if (!guard.ok()) return Fail(guard.error().message());

  std::vector<double> engineReady, repinDirect, stackAnswer;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    auto engine = TimeEngine(XRAY_SHIM_PATH, configCopy, static_cast<uint16_t>(up->Status->LocalSocksPort));
    if (!engine.ok()) return Fail(engine.error().message());
    engineReady.push_back(Ms(engine->ready));

    auto device = talvoro::tun::Open(kTunName);
    if (!device.ok()) return Fail(device.error().message());
    bool spawned = SpawnDirect(plan1->first);  // the session as it was on uplink 1
    // A fresh engine and tun2socks on the device as the session has it,
    // until tun2socks's stack answers through it.
    auto answer = TimeStackAnswer(XRAY_SHIM_PATH, configCopy, static_cast<uint16_t>(up->Status->LocalSocksPort),
                                  TUN2SOCKS_PATH, kTunName, device->DeviceFile());
    if (!answer.ok()) return Fail(answer.error().message());
    stackAnswer.push_back(Ms(*answer));
    if (auto moved = UseUplink(2); !moved.ok()) return Fail(moved.error().message());
    auto r0 = Clock::now();
    spawned = SpawnDirect(guard->Apply) && spawned;
    spawned = SpawnDirect(plan1->second) && spawned;
    spawned = SpawnDirect(plan2->first) && spawned;
    spawned = SpawnDirect(guard->Rollback) && spawned;
    repinDirect.push_back(Ms(Clock::now() - r0));
    spawned = SpawnDirect(plan2->second) && spawned;
    (void)device->Close();
    if (!spawned) return Fail("spawning the re-pin's commands failed");
    if (auto back = UseUplink(1); !back.ok()) return Fail(back.error().message());
  }

  if (std::getenv("RECOVERY_BENCH_LOG") != nullptr) std::fputs((*daemon)->Log().c_str(), stderr);
  const double settle = std::chrono::duration<double, std::milli>(talvoro::tun2socks::kStartupSettle).count();
  const double debounce =
      std::chrono::duration<double, std::milli>(talvoro::daemon::NetworkMonitorLimits{}.debounce).count();
  Figures a = Summarise(engineHealed), b = Summarise(routeHealed), ready = Summarise(engineReady),
          repin = Summarise(repinDirect);
  const double engineBase = ReadySeenMs(ready.median) + settle;
  Figures answer = Summarise(stackAnswer);
  const double engineSignalBase = ReadySeenMs(ready.median) + answer.median;
  const double repinBase = repin.median;
  const double ratioA = a.median / engineBase;
  std::printf("talvorod recovery: %d engine kills, %d route moves, nft kill switch, private network namespace\n",
              kEngineCycles, kCycles);
  std::printf("  (a) engine killed until a fetch through the tunnel succeeds: median %.1f ms, p90 %.1f ms\n", a.median,
              a.p90);
  std::printf(
      "      fresh engine ready as the readiness tries see it (%.1f ms) + tun2socks settle (%.0f ms): %.1f ms\n",
      ReadySeenMs(ready.median), settle, engineBase);
  std::printf("      ratio: median %.2f, p90 %.2f (goal <= 1.2)\n", ratioA, a.p90 / engineBase);
  std::printf("      with tun2socks until its stack answers (%.1f ms, p90 %.1f) instead of the settle: %.1f ms\n",
              answer.median, answer.p90, engineSignalBase);
  std::printf("      ratio: median %.2f, p90 %.2f\n", a.median / engineSignalBase, a.p90 / engineSignalBase);
  std::printf("  (b) default route moved until a fetch succeeds: median %.1f ms, p90 %.1f ms\n", b.median, b.p90);
  std::printf("      re-pin commands spawned directly: %.1f ms (p90 %.1f), debounce %.0f ms\n", repin.median, repin.p90,
              debounce);
  std::printf("      ratio without the debounce: median %.2f (goal <= 1.5, under 1 s in all)\n",
              (b.median - debounce) / repinBase);
  Report("recovery_bench", {.measure = "engine killed until traffic flows again (median)",
                            .figure = fmt::format("{:.1f} ms", a.median),
                            .baseline = fmt::format("{:.1f} ms: engine ready + settle", engineBase),
                            .ratio = ratioA,
                            .goal = "<= 1.2",
                            .met = ratioA <= 1.2});
  const double ratioASignal = a.median / engineSignalBase;
  Report("recovery_bench", {.measure = "engine killed until traffic flows again, against the real readiness signal",
                            .figure = fmt::format("{:.1f} ms", a.median),
                            .baseline = fmt::format("{:.1f} ms: engine ready + tun2socks's answer", engineSignalBase),
                            .ratio = ratioASignal,
                            .goal = "",
                            .met = std::nullopt});
  const double ratioBNet = (b.median - debounce) / repinBase;
  Report("recovery_bench",
         {.measure = "default route moved until traffic flows again (median, less the debounce)",
          .figure = fmt::format("{:.1f} ms", b.median),
          .baseline = fmt::format("{:.1f} ms: re-pin commands + {:.0f} ms debounce", repinBase, debounce),
          .ratio = ratioBNet,
          .goal = "<= 1.5 and < 1 s",
          .met = ratioBNet <= 1.5 && b.median < 1000});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  (void)argc;
  return RunIsolated("recovery_bench", argv, Run);
}
