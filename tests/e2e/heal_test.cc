// A connected session heals itself, end to end: the real talvorod in the
// test sandbox with the real engine (Debian's v2ray behind the xray shim),
// the test tun2socks, nft and the peers of topology.h.
//
// What is proved: an engine or a tun2socks killed while connected comes
// back by itself and traffic with it, while the kill switch holds and the
// engine's local port never serves another user's listener; an engine that
// dies at every start ends the recovery fail-closed, and disconnect then
// gives the host back exactly; a default route that moves to another
// uplink, or goes away and comes back elsewhere, re-pins the tunnel to it,
// and disconnect leaves that uplink's network as it found it, as does a new
// daemon's cleanup after a crash anywhere in that re-pin; disconnect,
// connect and cleanup racing a recovery all answer and leave the host
// exact.
#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/supervise.h"
#include "tests/e2e/crash.h"
#include "tests/e2e/fixture.h"
#include "tests/e2e/leak_watch.h"
#include "tests/e2e/topology.h"
#include "tests/testing.h"

namespace talvoro::e2e {
namespace {

using namespace std::chrono_literals;
using talvoro::testing::Eventually;
using talvoro::testing::IsOk;
using talvoro::testing::ReadFile;
using talvoro::testing::Shell;
using talvoro::testing::ShellOutput;
using talvoro::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// How long a repair after a process's death may take: it is woken at once,
// so this only bounds a slow machine.
constexpr auto kRestartBound = 15s;
// How long a repair after a change of the routes may take: without a route
// monitor it waits for the supervisor's tick (10 s).
constexpr auto kRouteBound = 25s;

// Another user of the machine (nobody), for the program that tries to take
// the engine's port.
constexpr char kPython[] = "/usr/bin/python3";

// Each wait asks the daemon or the network again: every 100 ms is often
// enough.
constexpr auto kPollStep = 100ms;

// The daemon's children whose name starts with `prefix` ("v2ray",
// "tun2socks").
std::vector<ProcessId> ChildrenNamed(const Daemon& daemon, const std::string& prefix) {
  std::vector<ProcessId> found;
  for (const ProcessId& child : ChildrenOf(daemon.Pid())) {
    if (child.name.starts_with(prefix)) found.push_back(child);
  }
  return found;
}

std::string Sh(const std::string& script) { return ShellOutput("{ " + script + "; } 2>&1"); }

// ---------------------------------------------------------------------------


// A program of another user that tries, every half millisecond, to listen
// on 127.0.0.1:`port` (with SO_REUSEADDR and SO_REUSEPORT, as one that
// wants the port would) and accepts whatever connects. Its report, one line
// per event: "busy" once the port refused it, "listening" once it got the
// port, "accepted <bytes>" for each connection and what it sent at first.
class PortSquatter {
 public:
  PortSquatter(const std::string& dir, int port) : port_(port), report_(dir + "/squatter-" + std::to_string(port)) {
    static constexpr char kScript[] = R"PY(
import socket, sys, time
port = int(sys.argv[1])
until = time.monotonic() + 120
def say(*words):
    print(*words, flush=True)
busy = False
while time.monotonic() < until:
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    try:
        s.bind(("127.0.0.1", port))
        s.listen(64)
    except OSError:
        s.close()
        if not busy:
            say("busy")
            busy = True
        time.sleep(0.0005)
        continue
    say("listening")
    s.settimeout(0.5)
    while time.monotonic() < until:
        try:
            conn, _ = s.accept()
        except socket.timeout:
            continue
        conn.settimeout(0.5)
        try:
            data = conn.recv(4096)
        except OSError:
            data = b""
        say("accepted", len(data))
        conn.close()
    break
)PY";
    auto out = base::OpenFile(report_, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_THAT(out, IsOk());
    if (!out.ok()) return;
    base::SpawnOptions options;
    options.argv = {"setpriv", "--reuid=65534", "--regid=65534",     "--clear-groups", kPython,
                    "-c",      kScript,         std::to_string(port)};
    options.out = base::Stdio::Fd(out->get());
    options.err = base::Stdio::Fd(out->get());
    auto started = base::Supervised::Start(base::Background(), options);
    EXPECT_THAT(started, IsOk());
    if (started.ok()) process_ = std::move(*started);
  }
  ~PortSquatter() {
    if (process_) (void)process_->Stop(1s);
  }
  PortSquatter(const PortSquatter&) = delete;
  PortSquatter& operator=(const PortSquatter&) = delete;

  int Port() const { return port_; }
  std::string Report() const { return ReadFile(report_); }
  // Waits until the port refused it at least once: it is trying.
  bool Trying() const {
    return Eventually([&] { return Report().find("busy") != std::string::npos; }, 10s, kPollStep);
  }
  void Stop() {
    if (process_) (void)process_->Stop(1s);
    process_.reset();
  }

 private:
  int port_;
  std::string report_;
  std::unique_ptr<base::Supervised> process_;
};

class HealTest : public TopologyTest {
 protected:
  std::vector<Needed> Needs() const override {
    return {NeedTun2Socks(), OnPath("v2ray"), OnPath("setpriv"), BuiltProgram("python3", kPython)};
  }

  std::unique_ptr<Daemon> ConnectedDaemon(TunnelOptions options = {}) {
    auto daemon = StartDaemon(TunnelFlags(options));
    if (!daemon) return nullptr;
    ipc::Response up = Request(*daemon, "connect", SocksEnvelope());
    EXPECT_TRUE(up.OK) << Describe(up);
    if (!up.OK) return nullptr;
    ExpectPageByName();
    return daemon;
  }

  // Disconnects and checks that the host is as `want` says and that no
  // runtime is left running, also a moment later (a repair that ran after
  // the session ended would show there).
  void DisconnectToExactly(Daemon& daemon, const Snapshot& want) {
    ipc::Response down = Request(daemon, "disconnect");
    EXPECT_TRUE(down.OK) << Describe(down);
    EXPECT_EQ(Describe(WaitGone(ChildrenOf(daemon.Pid()), 5s)), "") << "runtimes left running";
    EXPECT_EQ(DiffNow(want), "");
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(Describe(ChildrenOf(daemon.Pid())), "") << "a runtime started after disconnect";
    EXPECT_EQ(DiffNow(want), "");
  }
};

// ---------------------------------------------------------------------------

struct KilledRuntime {
  std::string process;  // the child's name, as /proc shows it
  std::string reason;   // what the recovery names
  bool engineReplaced;  // whether the engine is a new process afterwards
};

class PrivilegedHealKillTest : public HealTest, public ::testing::WithParamInterface<KilledRuntime> {};

TEST_P(PrivilegedHealKillTest, AKilledRuntimeComesBackAndTheEnginesPortServesNoOneElse) {
  const KilledRuntime& c = GetParam();
  auto daemon = ConnectedDaemon();
  ASSERT_NE(daemon, nullptr);
  LeakWatch leaks;

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    const ipc::Status was = StatusOf(*daemon);
    ASSERT_GT(was.LocalSocksPort, 0);
    std::vector<ProcessId> engine = ChildrenNamed(*daemon, "v2ray");
    std::vector<ProcessId> victim = ChildrenNamed(*daemon, c.process);
    ASSERT_EQ(engine.size(), 1u) << Describe(ChildrenOf(daemon->Pid()));
    ASSERT_EQ(victim.size(), 1u) << Describe(ChildrenOf(daemon->Pid()));

    PortSquatter squatter(dir.path().string(), was.LocalSocksPort);
    ASSERT_TRUE(squatter.Trying()) << squatter.Report();

    ASSERT_EQ(::kill(victim[0].pid, SIGKILL), 0);
    ASSERT_NO_FATAL_FAILURE(ExpectWebPage(FetchBackWithin(kRestartBound), kWebAddr));

    ipc::Status after = WaitStatus(
        *daemon, [&](const ipc::Status& s) { return s.Recoveries >= round; }, kRestartBound);
    // Each death needed one restart: the program waiting for the port
    // made none fail.
    EXPECT_EQ(after.Recoveries, round);
    EXPECT_EQ(after.LastRecoveryReason, c.reason);
    EXPECT_EQ(daemon->Log().find(": failed after "), std::string::npos) << "a restart failed";
    EXPECT_NE(after.LastRecovery, "");
    EXPECT_EQ(after.RecoveryState, "");
    EXPECT_EQ(after.RecoveryError, "");
    EXPECT_EQ(after.State, "xray-running");
    EXPECT_TRUE(after.Tun2SocksRunning);
    EXPECT_EQ(after.Tun2SocksProxy, "socks5://127.0.0.1:" + std::to_string(after.LocalSocksPort));
    std::vector<ProcessId> engineNow = ChildrenNamed(*daemon, "v2ray");
    ASSERT_EQ(engineNow.size(), 1u) << Describe(ChildrenOf(daemon->Pid()));
    EXPECT_EQ(engineNow[0].pid != engine[0].pid, c.engineReplaced);

    // Whatever the squatter managed, it never held the port the session
    // uses, and nothing of the session ever connected to it.
    squatter.Stop();
    const std::string report = squatter.Report();
    EXPECT_EQ(report.find("accepted"), std::string::npos) << report;
    if (report.find("listening") != std::string::npos) {
      EXPECT_NE(after.LocalSocksPort, squatter.Port()) << "the session's port was another user's: " << report;
    }
    if (!c.engineReplaced) {
      EXPECT_EQ(report.find("listening"), std::string::npos) << report;
    }
  }
  EXPECT_EQ(leaks.Leaked(), "");
  DisconnectToExactly(*daemon, before);
}

INSTANTIATE_TEST_SUITE_P(Runtime, PrivilegedHealKillTest,
                         ::testing::Values(KilledRuntime{"v2ray", "engine down", true},
                                           KilledRuntime{"tun2socks", "tun2socks down", false}),
                         [](const ::testing::TestParamInfo<KilledRuntime>& p) {
                           return p.param.engineReplaced ? std::string("Engine") : std::string("Tun2Socks");
                         });

// ---------------------------------------------------------------------------

using PrivilegedHealTest = HealTest;

// What `kestova watch` prints while a session is connected, loses its
// engine, heals and is disconnected.
TEST_F(PrivilegedHealTest, KestovaWatchSeesConnectAnEnginesDeathItsRecoveryAndDisconnect) {
  ASSERT_THAT(base::Stat(Kestova()), IsOk()) << "kestova is not built";
  auto daemon = StartDaemon(TunnelFlags({}));
  ASSERT_NE(daemon, nullptr);
  const std::string out = dir.path().string() + "/watch.out";
  auto watcher = StartWatch(*daemon, out);
  ASSERT_THAT(watcher, IsOk());
  auto lines = [&] {
    std::vector<std::string> got;
    auto text = base::ReadFileAtMost(out, 1 << 20);
    for (const std::string& line : base::Split(text.ok() ? *text : "", "\n")) {
      // "<time> <event>[: <reason>]": the time is dropped.
      if (auto space = line.find(' '); space != std::string::npos) got.push_back(line.substr(space + 1));
    }
    return got;
  };
  ASSERT_TRUE(Eventually([&] { return !lines().empty(); }, 10s, kPollStep));

  ipc::Response up = Request(*daemon, "connect", SocksEnvelope());
  ASSERT_TRUE(up.OK) << Describe(up);
  std::vector<ProcessId> engine = ChildrenNamed(*daemon, "v2ray");
  ASSERT_EQ(engine.size(), 1u) << Describe(ChildrenOf(daemon->Pid()));
  ASSERT_EQ(::kill(engine[0].pid, SIGKILL), 0);
  WaitStatus(
      *daemon, [](const ipc::Status& s) { return s.Recoveries >= 1; }, kRestartBound);
  ipc::Response down = Request(*daemon, "disconnect");
  ASSERT_TRUE(down.OK) << Describe(down);

  const std::vector<std::string> want = {"disconnected: daemon started", "connected: xray started",
                                         "degraded: engine down", "recovered: engine down", "disconnected: disconnect"};
  EXPECT_TRUE(Eventually([&] { return lines().size() >= want.size(); }, 10s, kPollStep))
      << fmt::format("{}", fmt::join(lines(), "\n"));
  EXPECT_EQ(lines(), want);
  ASSERT_THAT((*watcher)->process().Signal(SIGINT), IsOk());
  auto ended = (*watcher)->WaitExit(base::TimeoutOnly(base::Background(), 10s));
  ASSERT_THAT(ended, IsOk());
  EXPECT_THAT(*ended, IsOk()) << "kestova watch exits 0 when interrupted";
}

// The engine runs at the connect, then refuses every start while a flag
// file exists (a server that is down for a while): the session blocks
// fail-closed, is retried with a growing backoff for as long as it takes,
// and comes back by itself once the engine starts again.
TEST_F(PrivilegedHealTest, AnEngineThatFailsAtEveryStartIsRetriedBlockedUntilItWorksAgain) {
  ASSERT_THAT(base::Stat(Kestova()), IsOk()) << "kestova is not built";
  const std::string starts = dir.Sub("engine-starts");
  const std::string broken = dir.Sub("engine-broken");
  const std::string engine = dir.Sub("engine-flaky");
  WriteFile(engine,
            fmt::format("#!/bin/sh\n"
                        "n=$(cat {0} 2>/dev/null || echo 0)\n"
                        "echo $((n + 1)) > {0}\n"
                        "[ -e {1} ] && {{ echo 'engine-flaky: refusing to run' >&2; exit 1; }}\n"
                        "exec {2} \"$@\"\n",
                        starts, broken, XrayShim()),
            0755);
  TunnelOptions options;
  options.xray = engine;
  auto daemon = ConnectedDaemon(options);
  ASSERT_NE(daemon, nullptr);
  const std::string out = dir.path().string() + "/watch.out";
  auto watcher = StartWatch(*daemon, out);
  ASSERT_THAT(watcher, IsOk());
  auto watched = [&] {
    auto text = base::ReadFileAtMost(out, 1 << 20);
    return text.ok() ? *text : std::string();
  };
  ASSERT_TRUE(Eventually([&] { return !watched().empty(); }, 10s));
  LeakWatch leaks;

  WriteFile(broken, "", 0600);
  std::vector<ProcessId> v2ray = ChildrenNamed(*daemon, "v2ray");
  ASSERT_EQ(v2ray.size(), 1u) << Describe(ChildrenOf(daemon->Pid()));
  ASSERT_EQ(::kill(v2ray[0].pid, SIGKILL), 0);

  ipc::Status blocked = WaitStatus(
      *daemon, [](const ipc::Status& s) { return s.SessionState == "blocked" && !s.NextRetry.empty(); }, kRestartBound);
  ASSERT_EQ(blocked.SessionState, "blocked") << blocked.RecoveryError;
  EXPECT_EQ(blocked.RecoveryState, "recovering");
  EXPECT_THAT(blocked.LastRecoveryReason, HasSubstr("engine"));
  EXPECT_FALSE(blocked.XrayRunning);
  EXPECT_TRUE(blocked.NetopsApplied);
  // The next try moves later each time: the backoff grows.
  std::vector<std::string> retries{blocked.NextRetry};
  auto deadline = std::chrono::steady_clock::now() + 8s;
  while (retries.size() < 4 && std::chrono::steady_clock::now() < deadline) {
    ipc::Status s = StatusOf(*daemon);
    if (!s.NextRetry.empty() && s.NextRetry != retries.back()) retries.push_back(s.NextRetry);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(retries.size(), 3u) << fmt::format("{}", fmt::join(retries, " "));
  EXPECT_TRUE(std::is_sorted(retries.begin(), retries.end())) << fmt::format("{}", fmt::join(retries, " "));
  const std::string attempts = ReadFile(starts);
  EXPECT_GE(std::stoi(attempts), 4) << attempts;

  // Fail-closed all along: the kill switch is there, nothing reaches the
  // physical link and the page does not come.
  EXPECT_THAT(Sh("nft list tables"), HasSubstr("talvoro"));
  EXPECT_EQ(ReachedCanaries(ProbeCanaries(kShortBound)), "");
  auto fetched = FetchWebByName(2s);
  ASSERT_THAT(fetched, IsOk());
  EXPECT_FALSE(fetched->state.Success()) << fetched->output;

  // The server is back: the session follows within the backoff's cap, with
  // no command.
  ASSERT_EQ(::unlink(broken.c_str()), 0);
  ipc::Status back = WaitStatus(
      *daemon, [](const ipc::Status& s) { return s.SessionState == "connected"; }, 35s);
  ASSERT_EQ(back.SessionState, "connected") << back.RecoveryError;
  EXPECT_EQ(back.NextRetry, "");
  EXPECT_GE(back.Recoveries, 1);
  ASSERT_NO_FATAL_FAILURE(ExpectWebPage(FetchBackWithin(kRestartBound), kWebAddr));
  EXPECT_THAT(watched(), HasSubstr(" blocked: engine"));
  EXPECT_THAT(watched(), HasSubstr(" recovered: engine"));
  EXPECT_LT(watched().find(" blocked: engine"), watched().rfind(" recovered: engine"));

  // Blocked again, and the user disconnects: watchers learn it, and the
  // host is as it was.
  WriteFile(broken, "", 0600);
  v2ray = ChildrenNamed(*daemon, "v2ray");
  ASSERT_EQ(v2ray.size(), 1u) << Describe(ChildrenOf(daemon->Pid()));
  ASSERT_EQ(::kill(v2ray[0].pid, SIGKILL), 0);
  WaitStatus(
      *daemon, [](const ipc::Status& s) { return s.SessionState == "blocked"; }, kRestartBound);
  EXPECT_EQ(leaks.Leaked(), "");
  DisconnectToExactly(*daemon, before);
  EXPECT_TRUE(Eventually([&] { return watched().find(" disconnected: disconnect") != std::string::npos; }, 10s))
      << watched();
  EXPECT_EQ(StatusOf(*daemon).SessionState, "disconnected");
  ASSERT_THAT((*watcher)->process().Signal(SIGINT), IsOk());
  (void)(*watcher)->WaitExit(base::TimeoutOnly(base::Background(), 10s));
}

// ---------------------------------------------------------------------------

// Two uplinks into the peer namespace; the host's default route goes
// through the first. `switched` is the host as it is with the default route
// through the second and no tunnel, taken before the test connects.
class PrivilegedHealUplinkTest : public HealTest {
 protected:
  void SetUpBeforeSnapshot() override { ASSERT_THAT(AddSecondUplink(), IsOk()); }

  void SetUpAfterSnapshot() override {
    ASSERT_NO_FATAL_FAILURE(DefaultVia(kSecondGateway, kSecondHostLink));
    auto snap = TakeSnapshot();
    ASSERT_THAT(snap, IsOk());
    switched = *snap;
    ASSERT_NO_FATAL_FAILURE(DefaultVia(kEndpointAddr, kHostLink));
    ASSERT_EQ(DiffNow(before), "");
  }

  void TearDownBeforeTopology() override { RemoveSecondUplink(); }

  static void DefaultVia(const std::string& gateway, const std::string& link) {
    ASSERT_THAT(::talvoro::e2e::DefaultVia(gateway, link), IsOk());
  }

  // The first uplink's network leaves the host (Wi-Fi off): its IPv4
  // address goes, and with it every route through that uplink. Back, it is
  // the host's default again.
  static void FirstUplinkGone() { ASSERT_EQ(Sh(fmt::format("ip -4 addr del {}/24 dev {}", kHostAddr, kHostLink)), ""); }
  static void FirstUplinkBack() {
    ASSERT_EQ(Sh(fmt::format("ip -4 addr add {}/24 dev {}", kHostAddr, kHostLink)), "");
    ASSERT_NO_FATAL_FAILURE(DefaultVia(kEndpointAddr, kHostLink));
  }

  // The network behind `peerLink` is gone both ways (the link stays up, as
  // when the upstream behind a router fails): what the host still sends from
  // its address there, over whichever link, is never answered. Every other
  // uplink works again.
  static void OnlyUplinkDown(const std::string& peerLink) {
    ASSERT_EQ(Sh(fmt::format("ip netns exec {0} nft flush table inet e2euplinks &&"
                             " ip netns exec {0} nft add rule inet e2euplinks input iifname {1} drop &&"
                             " ip netns exec {0} nft add rule inet e2euplinks output oifname {1} drop",
                             kPeerNamespace, peerLink)),
              "");
  }

  // The tunnel's endpoint is routed through `link`, and the page comes
  // through it.
  void ExpectTunnelThrough(Daemon& daemon, const std::string& gateway, const std::string& link) {
    ASSERT_NO_FATAL_FAILURE(ExpectWebPage(FetchBackWithin(kRouteBound), kWebAddr));
    EXPECT_THAT(Sh(fmt::format("ip -4 route get {}", kEndpointAddr)), HasSubstr("dev " + link));
    ipc::Status st = WaitStatus(
        daemon, [](const ipc::Status& s) { return s.Recoveries >= 1 && s.RecoveryState.empty(); }, kRouteBound);
    EXPECT_EQ(st.RecoveryState, "");
    EXPECT_EQ(st.RecoveryError, "");
    EXPECT_GE(st.Recoveries, 1);
    EXPECT_EQ(st.LastRecoveryReason, fmt::format("default route moved to via {} dev {}", gateway, link));
    EXPECT_TRUE(st.NetopsApplied);
  }

  // The default route is the second uplink's as the host set it, and no
  // route of the tunnel's is left beside it.
  static void ExpectTheSecondUplinksDefault() {
    EXPECT_EQ(base::TrimSpace(Sh("ip -4 route show default")),
              fmt::format("default via {} dev {}", kSecondGateway, kSecondHostLink));
    EXPECT_EQ(Sh(fmt::format("ip -4 route show {}", kEndpointAddr)), "") << "a route of the tunnel's left behind";
  }

  // The host is as it was with the second uplink as its default, and that
  // default route is the one it had.
  void DisconnectLeavesTheSecondUplink(Daemon& daemon) {
    DisconnectToExactly(daemon, switched);
    ExpectTheSecondUplinksDefault();
  }

  Snapshot switched;
};

TEST_F(PrivilegedHealUplinkTest, ADefaultRouteMovedToAnotherUplinkCarriesTheTunnel) {
  auto daemon = ConnectedDaemon();
  ASSERT_NE(daemon, nullptr);
  EXPECT_THAT(Sh(fmt::format("ip -4 route get {}", kEndpointAddr)), HasSubstr("dev " + std::string(kHostLink)));
  LeakWatch leaks;

  // The first network goes, and the host moves its default route to the
  // second, as a network manager does.
  ASSERT_NO_FATAL_FAILURE(OnlyUplinkDown(kPeerLink));
  ASSERT_NO_FATAL_FAILURE(DefaultVia(kSecondGateway, kSecondHostLink));
  ASSERT_NO_FATAL_FAILURE(ExpectTunnelThrough(*daemon, kSecondGateway, kSecondHostLink));
  EXPECT_EQ(leaks.Leaked(), "");

  DisconnectLeavesTheSecondUplink(*daemon);
}

TEST_F(PrivilegedHealUplinkTest, WithoutADefaultRouteTheSessionWaitsFailClosedThenFollowsTheNextOne) {
  auto daemon = ConnectedDaemon();
  ASSERT_NE(daemon, nullptr);
  LeakWatch leaks;

  ASSERT_EQ(Sh("ip -4 route del default"), "");
  ipc::Status waiting = WaitStatus(
      *daemon, [](const ipc::Status& s) { return s.RecoveryState == "recovering"; }, kRouteBound);
  EXPECT_EQ(waiting.RecoveryState, "recovering");
  EXPECT_THAT(waiting.RecoveryError, StartsWith("waiting for a default route"));
  EXPECT_EQ(waiting.LastRecoveryReason, "no default route");
  EXPECT_TRUE(waiting.NetopsApplied);
  EXPECT_THAT(Sh("nft list tables"), HasSubstr("talvoro"));
  EXPECT_EQ(ReachedCanaries(ProbeCanaries(kShortBound)), "");

  // The default route comes back through the other uplink, the first
  // network being gone.
  ASSERT_NO_FATAL_FAILURE(OnlyUplinkDown(kPeerLink));
  ASSERT_EQ(Sh(fmt::format("ip -4 route add default via {} dev {}", kSecondGateway, kSecondHostLink)), "");
  ASSERT_NO_FATAL_FAILURE(ExpectTunnelThrough(*daemon, kSecondGateway, kSecondHostLink));
  EXPECT_EQ(leaks.Leaked(), "");

  DisconnectLeavesTheSecondUplink(*daemon);
}

// A daemon killed while connected leaves the endpoint's route pinned through
// the first uplink. The next daemon's connect takes the host's own route to
// the endpoint (none here) for the one to put back, never that pin: its
// disconnect leaves the host exactly as it was. And after another crash and
// connect, the first uplink's network going away with the second uplink's
// default route coming (Wi-Fi off, Ethernet on) stops neither the re-pin
// nor the connect, disconnect and cleanup that follow there.
TEST_F(PrivilegedHealUplinkTest, AConnectAfterACrashNeverTakesOurRouteForTheHostsAndFollowsTheNextUplink) {
  ASSERT_NO_FATAL_FAILURE(FirstUplinkGone());
  ASSERT_NO_FATAL_FAILURE(DefaultVia(kSecondGateway, kSecondHostLink));
  auto snap = TakeSnapshot();
  ASSERT_THAT(snap, IsOk());
  const Snapshot secondOnly = *snap;
  ASSERT_NO_FATAL_FAILURE(FirstUplinkBack());
  ASSERT_EQ(DiffNow(before), "");

  // A connected daemon is killed, and a new one connects.
  auto connectAfterACrash = [&]() -> std::unique_ptr<Daemon> {
    auto daemon = ConnectedDaemon();
    if (!daemon) return nullptr;
    const std::vector<ProcessId> runtimes = ChildrenOf(daemon->Pid());
    EXPECT_THAT(daemon->Kill(), IsOk());
    EXPECT_EQ(Describe(WaitGone(runtimes, 5s)), "") << "runtimes of the killed daemon still run";
    daemon.reset();
    return ConnectedDaemon();
  };

  auto daemon = connectAfterACrash();
  ASSERT_NE(daemon, nullptr);
  EXPECT_THAT(StatusOf(*daemon).NetopsPendingRollback,
              ::testing::Not(::testing::Contains(HasSubstr(fmt::format("route replace {}", kEndpointAddr)))));
  DisconnectToExactly(*daemon, before);
  ASSERT_THAT(daemon->Stop(), IsOk());
  daemon.reset();

  daemon = connectAfterACrash();
  ASSERT_NE(daemon, nullptr);
  // (No leak watch here: with the uplink's routes the endpoint's pinned one
  // goes too, and until the re-pin the canary beside the endpoint is
  // reached through the tunnel itself.)
  ASSERT_NO_FATAL_FAILURE(FirstUplinkGone());
  ASSERT_NO_FATAL_FAILURE(DefaultVia(kSecondGateway, kSecondHostLink));
  ASSERT_NO_FATAL_FAILURE(ExpectTunnelThrough(*daemon, kSecondGateway, kSecondHostLink));
  DisconnectToExactly(*daemon, secondOnly);
  ExpectTheSecondUplinksDefault();

  ipc::Response up = Request(*daemon, "connect", SocksEnvelope());
  ASSERT_TRUE(up.OK) << Describe(up);
  ASSERT_NO_FATAL_FAILURE(ExpectPageByName());
  DisconnectToExactly(*daemon, secondOnly);
  ipc::Response cleanup = Request(*daemon, "cleanup");
  EXPECT_TRUE(cleanup.OK) << Describe(cleanup);
  EXPECT_EQ(DiffNow(secondOnly), "");
  ExpectTheSecondUplinksDefault();
}

// The daemon is killed at moments spread over the re-pin that follows a move
// of the default route (it starts after the route monitor's 150 ms debounce
// and takes about as long again): before it, with the guard going in, the
// old plan coming out or the new one going in, and after it. While no
// daemon runs the host stays fail-closed, and a new daemon's cleanup gives
// it back as it is with the second uplink and no tunnel. Each moment is a
// test of its own, so that they run side by side.
class PrivilegedHealRepinCrashTest : public PrivilegedHealUplinkTest,
                                     public ::testing::WithParamInterface<std::chrono::milliseconds> {};

TEST_P(PrivilegedHealRepinCrashTest, CleanupAfterACrashDuringARepinGivesTheHostBackExactly) {
  const auto after = GetParam();
  SCOPED_TRACE(fmt::format("killed {} ms after the move", after.count()));
  auto daemon = ConnectedDaemon();
  ASSERT_NE(daemon, nullptr);
  const std::vector<ProcessId> runtimes = ChildrenOf(daemon->Pid());
  std::optional<LeakWatch> leaks(std::in_place);

  ASSERT_NO_FATAL_FAILURE(DefaultVia(kSecondGateway, kSecondHostLink));
  std::this_thread::sleep_for(after);
  auto killed = daemon->Kill();
  ASSERT_THAT(killed, IsOk());
  EXPECT_EQ(killed->signal, SIGKILL) << killed->String();
  EXPECT_EQ(Describe(WaitGone(runtimes, 5s)), "") << "runtimes of the killed daemon still run";
  // Where in the re-pin the kill fell, for the log: the guard table
  // beside the kill switch, the endpoint's pinned route, the plan
  // recorded.
  std::cerr << fmt::format("killed {} ms after the move; the host held:\n{}\n", after.count(),
                           Sh(fmt::format("nft list tables | grep talvoro; ip -4 route show {}; ls -A {}/netops",
                                          kEndpointAddr, StateDir())));

  EXPECT_EQ(ReachedCanaries(ProbeCanaries(kShortBound)), "") << "not fail-closed without a daemon";
  daemon = StartDaemon(TunnelFlags(TunnelOptions{}));
  ASSERT_NE(daemon, nullptr);
  EXPECT_EQ(leaks->Leaked(), "");
  leaks.reset();

  ipc::Response cleanup = Request(*daemon, "cleanup");
  EXPECT_TRUE(cleanup.OK) << Describe(cleanup);
  EXPECT_EQ(cleanup.Message, "cleanup complete");
  EXPECT_EQ(DiffNow(switched), "");
  ExpectTheSecondUplinksDefault();
  for (const auto& [path, content] : ReadTree(StateDir() + "/netops")) {
    ADD_FAILURE() << "left after cleanup: " << path;
  }
  ASSERT_THAT(daemon->Stop(), IsOk());

  // Back on the first uplink, the host is as the test found it.
  ASSERT_NO_FATAL_FAILURE(DefaultVia(kEndpointAddr, kHostLink));
  ASSERT_EQ(DiffNow(before), "");
}

INSTANTIATE_TEST_SUITE_P(KilledAfter, PrivilegedHealRepinCrashTest,
                         ::testing::Values(0ms, 60ms, 120ms, 160ms, 200ms, 240ms, 280ms, 320ms, 400ms),
                         [](const ::testing::TestParamInfo<std::chrono::milliseconds>& p) {
                           return fmt::format("{}ms", p.param.count());
                         });

// ---------------------------------------------------------------------------

// The commands raced against a recovery, in the order they are sent.
struct RaceRound {
  std::vector<std::string> commands;
};

TEST_F(PrivilegedHealTest, DisconnectConnectAndCleanupRacingARecoveryAllAnswerAndLeaveTheHostExact) {
  auto daemon = StartDaemon(TunnelFlags(TunnelOptions{}));
  ASSERT_NE(daemon, nullptr);
  const std::vector<RaceRound> rounds = {
      {{"disconnect", "connect", "cleanup", "status"}},
      {{"connect", "disconnect", "status", "cleanup"}},
      {{"cleanup", "status", "connect", "disconnect"}},
      {{"connect", "connect", "status"}},
  };
  for (size_t i = 0; i < rounds.size(); ++i) {
    SCOPED_TRACE(fmt::format("round {}: {}", i + 1, fmt::join(rounds[i].commands, ", ")));
    ipc::Response up = Request(*daemon, "connect", SocksEnvelope());
    ASSERT_TRUE(up.OK) << Describe(up);
    ASSERT_NO_FATAL_FAILURE(ExpectPageByName());
    std::vector<ProcessId> engine = ChildrenNamed(*daemon, "v2ray");
    ASSERT_EQ(engine.size(), 1u) << Describe(ChildrenOf(daemon->Pid()));

    ASSERT_EQ(::kill(engine[0].pid, SIGKILL), 0);
    std::vector<std::future<base::Result<ipc::Response>>> answers;
    for (const std::string& command : rounds[i].commands) {
      const std::string envelope = command == "connect" ? SocksEnvelope() : "";
      answers.push_back(std::async(std::launch::async,
                                   [&daemon, command, envelope] { return daemon->Send(command, envelope, 60s); }));
    }
    for (size_t k = 0; k < answers.size(); ++k) {
      SCOPED_TRACE(rounds[i].commands[k]);
      // Each exchange gives up by itself after 60 s.
      auto reply = answers[k].get();
      ASSERT_THAT(reply, IsOk());
      EXPECT_TRUE(reply->OK) << Describe(*reply);
    }

    // The daemon still serves: a session it reports as connected carries
    // traffic, and the final disconnect gives the host back exactly.
    ipc::Status st = StatusOf(*daemon);
    if (st.NetopsApplied && st.XrayRunning) {
      EXPECT_NO_FATAL_FAILURE(ExpectWebPage(FetchBackWithin(kRestartBound), kWebAddr));
    }
    ASSERT_NO_FATAL_FAILURE(DisconnectToExactly(*daemon, before));
  }
}

}  // namespace
}  // namespace talvoro::e2e
