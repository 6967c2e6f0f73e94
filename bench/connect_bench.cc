// "connect" until traffic flows and "disconnect" until the host is restored,
// through the real talvorod (nft kill switch, resolv.conf DNS, the v2ray
// shim as engine, the test tun2socks) in the end-to-end topology
// (tests/e2e/topology.h), against the sum of their unavoidable parts
// measured in the same run:
//
//   connect    = the engine's own start to ready (the v2ray shim started on
//                the same configuration until its SOCKS port accepts)
//              + tun2socks::kStartupSettle
//              + the plan's apply commands spawned directly (posix_spawn)
//   disconnect = the plan's rollback commands spawned directly
//
// and against every step the daemon must take besides, measured the same
// way: for connect also the startup fail-closed guard put up and taken down
// (its commands spawned directly), with the engine's readiness seen through
// the runtime's readiness ticker (the ready time rounded up to the next
// tick); for disconnect also the kernel's removal of the TUN device when it
// is closed. The guard's removal is not a step of a disconnect after a
// connect that removed it: the daemon knows that nothing of the guard is
// left. The steps are summed as if one waited for the other; the daemon
// overlaps those that do not depend on each other.
//
// Every step that must be taken is also summed with each firewall change
// as one transaction (bench::SpawnTransactions: a stretch of nft commands
// as one `nft -f` script), the least such a change can cost; the goals are
// connect at most 1.15 and disconnect at most 1.25 times that sum.
//
// The design itself is measured without its fixed settle as well: the same
// transaction sum with the real readiness signal in the settle's place (the
// test tun2socks spawned on the TUN device as the plan leaves it, until its
// stack answers through the device, bench::TimeStackAnswer) and the TUN
// device's opening added. The daemon's own journal lines of its tun2socks
// answers are summarised beside it (none from a daemon that waits out the
// settle).
//
// The goal, connect at most 1.15 times the design, is against the steps as
// the daemon's runner now takes them (bench::SpawnLean): each firewall
// change one transaction without the removal of a table the kernel does not
// hold, and the tunnel's ip commands one `ip -batch`. Each of those steps is
// printed on its own; the sum with the transactions as before is kept
// beside it.
//
// The plan is the daemon's own ("plan" reply). Prints medians and p90 over
// kCycles cycles and the ratios; the goal is at most 1.25 for both.
//
// It builds namespaces, routes and firewall rules, so it only ever runs in a
// sandbox of its own (bench::RunIsolated).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/files.h"
#include "base/json.h"
#include "base/net.h"
#include "base/process.h"
#include "base/socket.h"
#include "bench/support.h"
#include "bench/tunnel.h"
#include "netops/commands.h"
#include "netops/killswitch.h"
#include "netops/resolvconf.h"
#include "tests/e2e/topology.h"
#include "tun/device.h"
#include "tun2socks/runtime.h"
#include "xray/runtime.h"

extern char** environ;

namespace {

namespace base = talvoro::base;
namespace e2e = talvoro::e2e;
namespace netops = talvoro::netops;
using namespace talvoro::bench;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kCycles = 20;
constexpr char kTunName[] = "talvoro0";

int Fail(const std::string& what) {
  std::fprintf(stderr, "connect_bench: %s\n", what.c_str());
  return 1;
}

int Run() {
  for (const char* tool : {"v2ray", "microsocks", "dnsmasq", "socat", "nft"}) {
    if (!base::LookPath(tool).ok()) return Fail(fmt::format("needs {}", tool));
  }
  talvoro::bench::ScratchDir scratch("connect-bench");
  if (!scratch.ok()) return Fail("mkdtemp");
  const std::string& dir = scratch.path();
  if (!base::MkdirAll(dir + "/peers", 0700).ok() || !base::MkdirAll(dir + "/daemon", 0700).ok()) {
    return Fail("mkdir");
  }
  auto topo = e2e::Topology::Create(dir + "/peers");
  if (!topo.ok()) return Fail(topo.error().message());
  auto before = e2e::TakeSnapshot();
  if (!before.ok()) return Fail(before.error().message());

  // With CONNECT_BENCH_STRACE=<file> the daemon runs under strace (only
  // process, signal, socket and file-replacing calls, timestamped), to show
  // where a slow connect or disconnect spends its time.
  // CONNECT_BENCH_TALVOROD=<program> measures another build's daemon
  // against the same yardstick, to compare two trees in one sitting.
  // CONNECT_BENCH_KILL_SWITCH=iptables runs the daemon, the guard and the
  // baselines with the iptables back-end instead of nft.
  std::string daemonProgram = TALVOROD_PATH;
  if (const char* other = std::getenv("CONNECT_BENCH_TALVOROD"); other != nullptr && *other != '\0') {
    daemonProgram = other;
  }
  std::string program = daemonProgram;
  if (const char* trace = std::getenv("CONNECT_BENCH_STRACE"); trace != nullptr && *trace != '\0') {
    program = dir + "/talvorod-traced";
    auto written = base::WriteFile(program,
                                   fmt::format("#!/bin/sh\nexec strace --seccomp-bpf -f -tt -o '{}' "
                                               "-e trace=execve,kill,pidfd_send_signal,accept4,bind,rename,exit_group "
                                               "'{}' \"$@\"\n",
                                               trace, daemonProgram),
                                   0700);
    if (!written.ok()) return Fail(written.error().message());
  }
  std::string killSwitch = "nft";
  if (const char* other = std::getenv("CONNECT_BENCH_KILL_SWITCH"); other != nullptr && *other != '\0') {
    killSwitch = other;
  }
  if (killSwitch != "nft" && killSwitch != "iptables") return Fail("CONNECT_BENCH_KILL_SWITCH is nft or iptables");
  auto daemon =
      e2e::Daemon::Start(program, dir + "/daemon",
                         {"-netops", "apply", "-tun-mode", "open", "-tun2socks-mode", "external", "-kill-switch",
                          killSwitch,
                          "-dns-mode", "resolvconf", "-dns", e2e::kWebAddr, "-allow-manual-envelope-connect", "-xray",
                          XRAY_SHIM_PATH, "-tun2socks", TUN2SOCKS_PATH});
  if (!daemon.ok()) return Fail(daemon.error().message());
  auto say = [&](const std::string& what) { return Fail(what + "; talvorod said:\n" + (*daemon)->Log()); };

  auto plan = (*daemon)->Send("plan", e2e::SocksEnvelope());
  if (!plan.ok()) return say(plan.error().message());
  if (!plan->OK || !plan->Plan) return say("plan: " + e2e::Describe(*plan));
  std::vector<netops::Command> apply, rollback;
  for (const auto& text : plan->Plan->Apply) apply.push_back(ParseCommandText(text));
  for (const auto& text : plan->Plan->Rollback) rollback.push_back(ParseCommandText(text));
  for (size_t i = 0; i < apply.size(); ++i) {
    if (apply[i].String() != plan->Plan->Apply[i]) return Fail("cannot read back " + plan->Plan->Apply[i]);
  }
  for (size_t i = 0; i < rollback.size(); ++i) {
    if (rollback[i].String() != plan->Plan->Rollback[i]) return Fail("cannot read back " + plan->Plan->Rollback[i]);
  }
  // The direct runs keep a resolv.conf backup of their own, apart from the
  // daemon's.
  for (auto* list : {&apply, &rollback}) {
    for (auto& command : *list) {
      if (command.Name == netops::kResolvConfCommand && command.Args.size() >= 3) {
        command.Args[2] = dir + "/direct-resolv.conf.backup";
      }
    }
  }

  // The startup fail-closed guard that connect puts up and takes down, and
  // disconnect removes again.
  auto endpoint = base::ParseAddr(e2e::kEndpointAddr);
  if (!endpoint.ok()) return Fail(endpoint.error().message());
  const netops::KillSwitchConfig guardConfig{
      .Interface = kTunName,
      .Endpoint = *endpoint,
      .Port = e2e::kEndpointPort,
      .Protocol = "tcp",
  };
  auto guard = killSwitch == "nft" ? netops::NftFailClosedGuardPlan(guardConfig)
                                   : netops::IptablesFailClosedGuardPlan(guardConfig);
  if (!guard.ok()) return Fail(guard.error().message());

  // One warm-up cycle, which also leaves the engine's configuration behind.
  const std::string config = dir + "/daemon/state/xray/client.json";
  const std::string configCopy = dir + "/engine-client.json";
  uint16_t enginePort = 0;
  {
    auto up = (*daemon)->Send("connect", e2e::SocksEnvelope());
    if (!up.ok() || !up->OK) return say("warm-up connect: " + (up.ok() ? e2e::Describe(*up) : up.error().message()));
    enginePort = static_cast<uint16_t>(up->Status->LocalSocksPort);
    if (!FetchWeb(10s)) return say("no traffic through the tunnel");
    auto text = base::ReadFileAtMost(config, 1 << 20);
    if (!text.ok() || !base::WriteFile(configCopy, *text).ok()) return Fail("cannot copy the engine configuration");
    auto down = (*daemon)->Send("disconnect");
    if (!down.ok() || !down->OK) return say("warm-up disconnect");
  }

  std::vector<double> connects, connectReplies, disconnects, engineReady, engineStop, applied, undone, guardUp,
      guardDown, tunClosed, appliedTx, undoneTx, guardUpTx, guardDownTx, tunOpened, stackAnswer, appliedLean,
      guardUpLean, guardDownLean, firstFetch;
  // Each step of the lean apply, by its place in the list.
  std::vector<std::string> leanStepNames;
  std::vector<std::vector<double>> leanSteps;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    auto t0 = Clock::now();
    auto up = (*daemon)->Send("connect", e2e::SocksEnvelope());
    auto t1 = Clock::now();
    if (!up.ok() || !up->OK) return say("connect: " + (up.ok() ? e2e::Describe(*up) : up.error().message()));
    bool flows = false;
    while (!flows && Clock::now() - t1 < 10s) flows = FetchWeb(2s);
    auto t2 = Clock::now();
    if (!flows) return say("no traffic through the tunnel within 10 s");

    auto t3 = Clock::now();
    auto down = (*daemon)->Send("disconnect");
    auto restored = Clock::now();
    if (!down.ok() || !down->OK) return say("disconnect: " + (down.ok() ? e2e::Describe(*down) : ""));
    for (;;) {
      auto now = e2e::TakeSnapshot();
      if (!now.ok()) return Fail(now.error().message());
      std::string diff = e2e::Diff(*before, *now);
      if (diff.empty()) break;
      if (Clock::now() - t3 > 5s) return Fail("host not restored after disconnect:\n" + diff);
      restored = Clock::now();
    }
    connectReplies.push_back(Ms(t1 - t0));
    connects.push_back(Ms(t2 - t0));
    disconnects.push_back(Ms(restored - t3));

    // The unavoidable parts, while the daemon is idle.
    auto engine = TimeEngine(XRAY_SHIM_PATH, configCopy, enginePort);
    if (!engine.ok()) return Fail(engine.error().message());
    engineReady.push_back(Ms(engine->ready));
    engineStop.push_back(Ms(engine->stop));
    auto o0 = Clock::now();
    auto device = talvoro::tun::Open(kTunName);
    tunOpened.push_back(Ms(Clock::now() - o0));
    if (!device.ok()) return Fail(device.error().message());
    auto s0 = Clock::now();
    bool spawned = SpawnDirect(apply);
    auto s1 = Clock::now();
    // tun2socks on the device as the plan leaves it, until its stack
    // answers through it.
    Clock::duration fetched{};
    auto answer = TimeStackAnswer(XRAY_SHIM_PATH, configCopy, enginePort, TUN2SOCKS_PATH, kTunName,
                                  device->DeviceFile(), &fetched);
    if (!answer.ok()) return Fail(answer.error().message());
    stackAnswer.push_back(Ms(*answer));
    firstFetch.push_back(Ms(fetched));
    auto r0 = Clock::now();
    spawned = SpawnDirect(rollback) && spawned;
    auto s2 = Clock::now();
    spawned = SpawnTransactions(apply) && spawned;
    auto s3 = Clock::now();
    spawned = SpawnTransactions(rollback) && spawned;
    auto s4 = Clock::now();
    appliedTx.push_back(Ms(s3 - s2));
    undoneTx.push_back(Ms(s4 - s3));
    std::vector<SpawnedStep> steps;
    auto l0 = Clock::now();
    spawned = SpawnLean(apply, &steps) && spawned;
    appliedLean.push_back(Ms(Clock::now() - l0));
    spawned = SpawnTransactions(rollback) && spawned;
    if (leanSteps.empty()) {
      for (const SpawnedStep& step : steps) leanStepNames.push_back(step.what);
      leanSteps.resize(steps.size());
    }
    for (size_t k = 0; k < steps.size() && k < leanSteps.size(); ++k) leanSteps[k].push_back(steps[k].ms);
    s2 = Clock::now();
    (void)device->Close();
    tunClosed.push_back(Ms(Clock::now() - s2));
    if (!spawned) return Fail("spawning the plan's commands failed");
    auto g0 = Clock::now();
    spawned = SpawnDirect(guard->Apply);
    auto g1 = Clock::now();
    spawned = SpawnDirect(guard->Rollback) && spawned;
    auto g2 = Clock::now();
    spawned = SpawnTransactions(guard->Apply) && spawned;
    auto g3 = Clock::now();
    spawned = SpawnTransactions(guard->Rollback) && spawned;
    auto g4 = Clock::now();
    spawned = SpawnLean(guard->Apply) && spawned;
    auto g5 = Clock::now();
    spawned = SpawnLean(guard->Rollback) && spawned;
    guardUp.push_back(Ms(g1 - g0));
    guardDown.push_back(Ms(g2 - g1));
    guardUpTx.push_back(Ms(g3 - g2));
    guardDownTx.push_back(Ms(g4 - g3));
    guardUpLean.push_back(Ms(g5 - g4));
    guardDownLean.push_back(Ms(Clock::now() - g5));
    if (!spawned) return Fail("spawning the guard's commands failed");
    applied.push_back(Ms(s1 - s0));
    undone.push_back(Ms(s2 - r0));
  }
  // The direct spawns must have left the host as it was too.
  auto after = e2e::TakeSnapshot();
  if (!after.ok()) return Fail(after.error().message());
  if (std::string diff = e2e::Diff(*before, *after); !diff.empty()) {
    return Fail("the plan spawned directly left the host changed:\n" + diff);
  }

  const double settle = std::chrono::duration<double, std::milli>(talvoro::tun2socks::kStartupSettle).count();
  Figures connect = Summarise(connects), reply = Summarise(connectReplies), disconnect = Summarise(disconnects);
  Figures ready = Summarise(engineReady), stop = Summarise(engineStop), ap = Summarise(applied), rb = Summarise(undone),
          gu = Summarise(guardUp), gr = Summarise(guardDown), tc = Summarise(tunClosed);
  const double connectParts = ready.median + settle + ap.median;
  // The runtime tries the port at once and then at each tick: an engine
  // ready between two ticks is seen at the second.
  const double readySeen = talvoro::bench::ReadySeenMs(ready.median);
  const double connectSteps = readySeen + settle + ap.median + gu.median + gr.median;
  const double disconnectSteps = rb.median + tc.median;
  Figures apTx = Summarise(appliedTx), rbTx = Summarise(undoneTx), guTx = Summarise(guardUpTx),
          grTx = Summarise(guardDownTx);
  const double connectStepsTx = readySeen + settle + apTx.median + guTx.median + grTx.median;
  // The same design with the real readiness signal instead of the fixed
  // settle: tun2socks until its stack answers through the TUN device, and
  // the TUN device's opening counted as well.
  Figures answer = Summarise(stackAnswer), to = Summarise(tunOpened);
  const double designTx = readySeen + to.median + answer.median + apTx.median + guTx.median + grTx.median;
  // What the daemon itself reports of its tun2socks starts.
  std::vector<double> daemonAnswers;
  {
    const std::string log = (*daemon)->Log();
    const std::string mark = std::string("tun2socks answered through ") + kTunName + " in ";
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
      daemonAnswers.push_back(std::atof(log.c_str() + at + mark.size()));
    }
  }
  Figures daemonAnswer = Summarise(daemonAnswers);
  // The design as the daemon's runner now takes its steps.
  Figures apLean = Summarise(appliedLean), guLean = Summarise(guardUpLean), grLean = Summarise(guardDownLean);
  const double designLean = readySeen + to.median + answer.median + apLean.median + guLean.median + grLean.median;
  // And until its traffic flows, as the daemon's connect is timed: the
  // first fetch through the fresh tunnel.
  Figures ff = Summarise(firstFetch);
  const double designLeanFetch = designLean + ff.median;
  const double disconnectStepsTx = rbTx.median + tc.median;
  std::printf(
      "talvorod connect/disconnect: %d cycles, %s kill switch, plan of %zu apply and %zu rollback commands, "
      "private network namespace\n",
      kCycles, killSwitch.c_str(), apply.size(), rollback.size());
  std::printf("  connect until a TCP fetch through the tunnel succeeds: median %.1f ms, p90 %.1f ms\n", connect.median,
              connect.p90);
  std::printf("    of which until the reply:                          median %.1f ms, p90 %.1f ms\n", reply.median,
              reply.p90);
  std::printf("  disconnect until the snapshot is restored:           median %.1f ms, p90 %.1f ms\n", disconnect.median,
              disconnect.p90);
  std::printf("  unavoidable parts (medians):\n");
  std::printf("    engine start to ready (v2ray shim, same config):   %.1f ms (p90 %.1f)\n", ready.median, ready.p90);
  std::printf("    tun2socks startup settle:                          %.1f ms\n", settle);
  std::printf("    apply commands spawned directly:                   %.1f ms (p90 %.1f)\n", ap.median, ap.p90);
  std::printf("    rollback commands spawned directly:                %.1f ms (p90 %.1f)\n", rb.median, rb.p90);
  std::printf("    (not counted: engine stop on SIGTERM:              %.1f ms, p90 %.1f)\n", stop.median, stop.p90);
  std::printf("  every other step the daemon must take (medians):\n");
  std::printf("    engine ready as the readiness tries see it:        %.1f ms\n", readySeen);
  std::printf("    startup guard, apply (%zu commands) spawned directly: %.1f ms (p90 %.1f)\n", guard->Apply.size(),
              gu.median, gu.p90);
  std::printf("    startup guard, removal (%zu) spawned directly:       %.1f ms (p90 %.1f)\n", guard->Rollback.size(),
              gr.median, gr.p90);
  std::printf("    TUN device closed (the kernel removes the link):   %.1f ms (p90 %.1f)\n", tc.median, tc.p90);
  std::printf("  every step, each firewall change as one transaction (medians):\n");
  std::printf("    apply commands:                                    %.1f ms (p90 %.1f)\n", apTx.median, apTx.p90);
  std::printf("    rollback commands:                                 %.1f ms (p90 %.1f)\n", rbTx.median, rbTx.p90);
  std::printf("    startup guard, apply:                              %.1f ms (p90 %.1f)\n", guTx.median, guTx.p90);
  std::printf("    startup guard, removal:                            %.1f ms (p90 %.1f)\n", grTx.median, grTx.p90);
  std::printf("  connect parts sum: %.1f ms; with every step: %.1f ms\n", connectParts, connectSteps);
  std::printf("  disconnect rollback: %.1f ms; with every step: %.1f ms\n", rb.median, disconnectSteps);
  std::printf("  ratio connect/parts:       median %.2f, p90 %.2f (goal <= 1.25)\n", connect.median / connectParts,
              connect.p90 / connectParts);
  std::printf("  ratio disconnect/rollback: median %.2f, p90 %.2f (goal <= 1.25)\n", disconnect.median / rb.median,
              disconnect.p90 / rb.median);
  std::printf("  ratio connect/every step:     median %.2f, p90 %.2f\n", connect.median / connectSteps,
              connect.p90 / connectSteps);
  std::printf("  ratio disconnect/every step:  median %.2f, p90 %.2f\n", disconnect.median / disconnectSteps,
              disconnect.p90 / disconnectSteps);
  std::printf("  every step with firewall transactions: connect %.1f ms, disconnect %.1f ms\n", connectStepsTx,
              disconnectStepsTx);
  std::printf("  with the real readiness signal instead of the settle (medians):\n");
  std::printf("    TUN device opened:                                 %.1f ms (p90 %.1f)\n", to.median, to.p90);
  std::printf("    tun2socks spawned until its stack answers:         %.1f ms (p90 %.1f)\n", answer.median,
              answer.p90);
  if (daemonAnswers.empty()) {
    std::printf("    the daemon's tun2socks answers: none logged (each start waited out the settle)\n");
  } else {
    std::printf("    the daemon's tun2socks answers (%zu logged):         %.1f ms (p90 %.1f)\n", daemonAnswers.size(),
                daemonAnswer.median, daemonAnswer.p90);
  }
  std::printf("    every step, firewall transactions, real signal:    %.1f ms\n", designTx);
  std::printf("  the design as the runner takes its steps, real signal (medians):\n");
  std::printf("    engine ready as the readiness tries see it:        %.1f ms\n", readySeen);
  std::printf("    TUN device opened:                                 %.1f ms\n", to.median);
  std::printf("    startup guard, apply (one nft transaction):        %.1f ms (p90 %.1f)\n", guLean.median,
              guLean.p90);
  std::printf("    plan applied:                                      %.1f ms (p90 %.1f)\n", apLean.median,
              apLean.p90);
  for (size_t k = 0; k < leanSteps.size(); ++k) {
    Figures f = Summarise(leanSteps[k]);
    std::printf("      %-48s %.1f ms (p90 %.1f)\n", (leanStepNames[k] + ":").c_str(), f.median, f.p90);
  }
  std::printf("    tun2socks spawned until its stack answers:         %.1f ms\n", answer.median);
  std::printf("    startup guard, removal (one nft transaction):      %.1f ms (p90 %.1f)\n", grLean.median,
              grLean.p90);
  std::printf("    sum:                                               %.1f ms\n", designLean);
  std::printf("    then the first fetch through the fresh tunnel:     %.1f ms (p90 %.1f); sum %.1f ms\n", ff.median,
              ff.p90, designLeanFetch);
  std::printf("  ratio connect/the design as the runner takes it:  median %.2f, p90 %.2f (goal <= 1.15)\n",
              connect.median / designLean, connect.p90 / designLean);
  std::printf("  ratio connect/the same until its first fetch:     median %.2f, p90 %.2f\n",
              connect.median / designLeanFetch, connect.p90 / designLeanFetch);
  std::printf("  ratio connect/the design, transactions as before: median %.2f, p90 %.2f\n",
              connect.median / designTx, connect.p90 / designTx);
  std::printf("  ratio connect/every step as transactions:     median %.2f, p90 %.2f (goal <= 1.15)\n",
              connect.median / connectStepsTx, connect.p90 / connectStepsTx);
  std::printf("  ratio disconnect/every step as transactions:  median %.2f, p90 %.2f (goal <= 1.25)\n",
              disconnect.median / disconnectStepsTx, disconnect.p90 / disconnectStepsTx);
  const double connectRatio = connect.median / connectParts, disconnectRatio = disconnect.median / rb.median;
  talvoro::bench::Report("connect_bench",
                         {.measure = "connect until traffic flows (median)",
                          .figure = fmt::format("{:.1f} ms", connect.median),
                          .baseline = fmt::format("{:.1f} ms: engine ready + settle + commands", connectParts),
                          .ratio = connectRatio,
                          .goal = "<= 1.25",
                          .met = connectRatio <= 1.25});
  talvoro::bench::Report("connect_bench", {.measure = "disconnect until restored (median)",
                                           .figure = fmt::format("{:.1f} ms", disconnect.median),
                                           .baseline = fmt::format("{:.1f} ms: rollback commands spawned", rb.median),
                                           .ratio = disconnectRatio,
                                           .goal = "<= 1.25",
                                           .met = disconnectRatio <= 1.25});
  talvoro::bench::Report("connect_bench",
                         {.measure = "connect, against every step it takes (median)",
                          .figure = fmt::format("{:.1f} ms", connect.median),
                          .baseline = fmt::format("{:.1f} ms: every step measured alone", connectSteps),
                          .ratio = connect.median / connectSteps,
                          .goal = "",
                          .met = std::nullopt});
  talvoro::bench::Report("connect_bench",
                         {.measure = "disconnect, against every step it takes (median)",
                          .figure = fmt::format("{:.1f} ms", disconnect.median),
                          .baseline = fmt::format("{:.1f} ms: every step measured alone", disconnectSteps),
                          .ratio = disconnect.median / disconnectSteps,
                          .goal = "",
                          .met = std::nullopt});
  const double connectTxRatio = connect.median / connectStepsTx;
  const double disconnectTxRatio = disconnect.median / disconnectStepsTx;
  const double designRatio = connect.median / designLean;
  talvoro::bench::Report(
      "connect_bench",
      {.measure = "connect, against the design with the real readiness signal (median)",
       .figure = fmt::format("{:.1f} ms", connect.median),
       .baseline = fmt::format("{:.1f} ms: every step as the runner takes it, tun2socks until it answers", designLean),
       .ratio = designRatio,
       .goal = "<= 1.15",
       .met = designRatio <= 1.15});
  talvoro::bench::Report(
      "connect_bench",
      {.measure = "connect, against the design until its first fetch (median)",
       .figure = fmt::format("{:.1f} ms", connect.median),
       .baseline = fmt::format("{:.1f} ms: the same steps, then a fetch through the fresh tunnel", designLeanFetch),
       .ratio = connect.median / designLeanFetch,
       .goal = "",
       .met = std::nullopt});
  talvoro::bench::Report(
      "connect_bench",
      {.measure = "connect, against the design, firewall transactions as before (median)",
       .figure = fmt::format("{:.1f} ms", connect.median),
       .baseline = fmt::format("{:.1f} ms: every step, firewall transactions, tun2socks until it answers", designTx),
       .ratio = connect.median / designTx,
       .goal = "",
       .met = std::nullopt});
  talvoro::bench::Report(
      "connect_bench",
      {.measure = "connect, against every step with firewall transactions (median)",
       .figure = fmt::format("{:.1f} ms", connect.median),
       .baseline = fmt::format("{:.1f} ms: every step, each firewall change one transaction", connectStepsTx),
       .ratio = connectTxRatio,
       .goal = "<= 1.15",
       .met = connectTxRatio <= 1.15});
  talvoro::bench::Report(
      "connect_bench",
      {.measure = "disconnect, against every step with firewall transactions (median)",
       .figure = fmt::format("{:.1f} ms", disconnect.median),
       .baseline = fmt::format("{:.1f} ms: every step, each firewall change one transaction", disconnectStepsTx),
       .ratio = disconnectTxRatio,
       .goal = "<= 1.25",
       .met = disconnectTxRatio <= 1.25});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  (void)argc;
  return talvoro::bench::RunIsolated("connect_bench", argv, Run);
}
