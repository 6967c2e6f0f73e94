// The daemon end to end: the real talvorod, driven through its control
// socket inside the test sandbox, with the real engine (Debian's v2ray
// behind the xray shim), the test tun2socks, the daemon's own DNS proxy,
// nft or iptables, and real peers in a second namespace (topology.h).
//
// What is proved: a name is resolved and its page fetched through the
// tunnel; while connected nothing reaches the physical link past the tunnel
// (TCP, DNS over UDP and TCP, IPv6); disconnect, and cleanup after a killed
// daemon, give the host back exactly as it was; a daemon killed outright
// leaves no child running; dry-run changes nothing; and every failed start
// leaves the host fail-closed until disconnect restores it.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "tests/e2e/fixture.h"
#include "tests/e2e/topology.h"
#include "tests/testing.h"
#include "tun/device.h"

namespace talvoro::e2e {
namespace {

using namespace std::chrono_literals;
using talvoro::testing::IsOk;
using ::testing::HasSubstr;

TunnelOptions WithKillSwitch(const std::string& mode) {
  TunnelOptions options;
  options.killSwitch = mode;
  return options;
}

class E2ETest : public TopologyTest {
 protected:
  std::vector<Needed> Needs() const override {
    return {NeedTun2Socks(), BuiltProgram("the xray stand-in", XrayStandin()), OnPath("v2ray")};
  }

  // The physical link answers.
  static void ExpectCanariesReachable() { EXPECT_EQ(UnreachedCanaries(ProbeCanaries(5s)), ""); }

  // Nothing gets past the tunnel to the physical link, within a short bound.
  static void ExpectCanariesUnreachable() { EXPECT_EQ(ReachedCanaries(ProbeCanaries(kShortBound)), ""); }

  static void ExpectConnectedStatus(const ipc::Status& st, const std::string& killSwitch) {
    EXPECT_EQ(st.State, "xray-running");
    EXPECT_TRUE(st.XrayRunning);
    EXPECT_GT(st.LocalSocksPort, 0);
    EXPECT_TRUE(st.TunOpen);
    EXPECT_EQ(st.TunActualName, kTunName);
    EXPECT_TRUE(st.Tun2SocksRunning);
    EXPECT_EQ(st.Tun2SocksProxy, "socks5://127.0.0.1:" + std::to_string(st.LocalSocksPort));
    EXPECT_EQ(st.NetopsMode, "apply");
    EXPECT_TRUE(st.NetopsApplied);
    EXPECT_EQ(st.NetopsActivePlan, "full-tunnel");
    EXPECT_EQ(st.KillSwitchMode, killSwitch);
  }

  static void ExpectDisconnectedStatus(const ipc::Status& st) {
    EXPECT_EQ(st.State, "disconnected");
    EXPECT_FALSE(st.XrayRunning);
    EXPECT_FALSE(st.Tun2SocksRunning);
    EXPECT_FALSE(st.TunOpen);
    EXPECT_FALSE(st.NetopsApplied);
  }

  // Connects and checks the reply and the tunnel's effect on the host.
  void ConnectAndUse(Daemon& daemon, const std::string& killSwitch) {
    ipc::Response reply = Request(daemon, "connect", SocksEnvelope());
    ASSERT_TRUE(reply.OK) << Describe(reply);
    EXPECT_EQ(reply.Message, "xray started");
    ASSERT_TRUE(reply.Status.has_value());
    ExpectConnectedStatus(*reply.Status, killSwitch);
    ExpectResolvConf(kTunAddr);
    ExpectPageByName();
  }
};

// ---------------------------------------------------------------------------

using PrivilegedE2ETopologyTest = E2ETest;

// Without a tunnel the canaries answer (so the checks that they do not can
// fail), and the web server is reached only through the endpoint.
TEST_F(PrivilegedE2ETopologyTest, CanariesAnswerAndTheWebNeedsTheEndpoint) {
  ExpectCanariesReachable();

  auto direct = ReadGreeting(kWebAddr, 80, kShortBound);
  EXPECT_FALSE(direct.ok()) << "web server reached past the endpoint";
  auto byName = FetchWebByName(2s);
  ASSERT_THAT(byName, IsOk());
  EXPECT_FALSE(byName->state.Success()) << "web.test fetched without a tunnel: " << byName->output;

  ASSERT_NO_FATAL_FAILURE(ExpectWebPage(
      FetchWebByName(10s, {"--socks5-hostname", fmt::format("{}:{}", kEndpointAddr, kEndpointPort)}), kWebAddr));

  // The snapshot sees what a tunnel would change.
  ASSERT_EQ(talvoro::testing::Shell("ip route add 10.250.0.0/24 dev lo"), 0);
  auto changed = TakeSnapshot();
  ASSERT_THAT(changed, IsOk());
  EXPECT_THAT(Diff(before, *changed), HasSubstr("--- routes -4 differs"));
  EXPECT_EQ(Diff(before, *changed, {"routes -4"}), "");
  ASSERT_EQ(talvoro::testing::Shell("ip route del 10.250.0.0/24 dev lo"), 0);
  ExpectSnapshot();
}

// ---------------------------------------------------------------------------

class PrivilegedE2ETunnelTest : public E2ETest, public ::testing::WithParamInterface<std::string> {};

TEST_P(PrivilegedE2ETunnelTest, CarriesTrafficByNameAndLeaksNothing) {
  const std::string killSwitch = GetParam();
  auto daemon = StartDaemon(TunnelFlags(WithKillSwitch(killSwitch)));
  ASSERT_NE(daemon, nullptr);

  ASSERT_NO_FATAL_FAILURE(ConnectAndUse(*daemon, killSwitch));
  for (bool tcp : {false, true}) {
    auto answer = ResolveWebName(kTunAddr, tcp, 10s);
    ASSERT_THAT(answer, IsOk()) << "DNS proxy over " << (tcp ? "TCP" : "UDP");
    EXPECT_EQ(*answer, kWebAddr);
  }
  ExpectCanariesUnreachable();

  ipc::Response status = Request(*daemon, "status");
  ASSERT_TRUE(status.OK) << Describe(status);
  ASSERT_TRUE(status.Status.has_value());
  ExpectConnectedStatus(*status.Status, killSwitch);

  ipc::Response down = Request(*daemon, "disconnect");
  ASSERT_TRUE(down.OK) << Describe(down);
  EXPECT_EQ(down.Message, "disconnected");
  ASSERT_TRUE(down.Status.has_value());
  ExpectDisconnectedStatus(*down.Status);
  ExpectSnapshot();
  ExpectCanariesReachable();
}

TEST_P(PrivilegedE2ETunnelTest, CleanupAfterADaemonKilledWhileConnected) {
  const std::string killSwitch = GetParam();
  auto first = StartDaemon(TunnelFlags(WithKillSwitch(killSwitch)));
  ASSERT_NE(first, nullptr);
  ASSERT_NO_FATAL_FAILURE(ConnectAndUse(*first, killSwitch));

  std::vector<ProcessId> children = ChildrenOf(first->Pid());
  EXPECT_GE(children.size(), 2u) << "engine and tun2socks expected, found: " << Describe(children);

  auto killed = first->Kill();
  ASSERT_THAT(killed, IsOk());
  EXPECT_EQ(killed->signal, SIGKILL);
  std::vector<ProcessId> left = WaitGone(children, 5s);
  if (!left.empty()) {
    ADD_FAILURE() << "children of the killed daemon still run: " << Describe(left);
    // They are this test's grandchildren; end them so the rest can go on.
    for (const auto& child : left) {
      if (Alive(child)) kill(child.pid, SIGKILL);
    }
    EXPECT_EQ(Describe(WaitGone(left, 5s)), "");
  }
  first.reset();

  // The plan stays applied: the host is still fail-closed.
  ExpectCanariesUnreachable();

  auto second = StartDaemon(TunnelFlags(WithKillSwitch(killSwitch)));
  ASSERT_NE(second, nullptr);
  ipc::Response cleanup = Request(*second, "cleanup");
  ASSERT_TRUE(cleanup.OK) << Describe(cleanup);
  EXPECT_EQ(cleanup.Message, "cleanup complete");
  ASSERT_TRUE(cleanup.Status.has_value());
  EXPECT_FALSE(cleanup.Status->NetopsApplied);
  ExpectSnapshot();

  ASSERT_NO_FATAL_FAILURE(ConnectAndUse(*second, killSwitch));
  ExpectCanariesUnreachable();
  ipc::Response down = Request(*second, "disconnect");
  ASSERT_TRUE(down.OK) << Describe(down);
  ExpectSnapshot();
}

INSTANTIATE_TEST_SUITE_P(KillSwitch, PrivilegedE2ETunnelTest, ::testing::Values("nft", "iptables"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

// ---------------------------------------------------------------------------

using PrivilegedE2EDryRunTest = E2ETest;

TEST_F(PrivilegedE2EDryRunTest, PlansAndConnectsWithoutTouchingTheNetwork) {
  TunnelOptions setup;
  setup.netops = "dry-run";
  auto daemon = StartDaemon(TunnelFlags(setup));
  ASSERT_NE(daemon, nullptr);

  ipc::Response plan = Request(*daemon, "plan", SocksEnvelope());
  ASSERT_TRUE(plan.OK) << Describe(plan);
  EXPECT_EQ(plan.Message, "netops plan generated");
  ASSERT_TRUE(plan.Plan.has_value());
  EXPECT_EQ(plan.Plan->EndpointIP, kEndpointAddr);
  EXPECT_EQ(plan.Plan->DefaultGateway, kEndpointAddr);
  EXPECT_EQ(plan.Plan->DefaultDevice, kHostLink);
  EXPECT_FALSE(plan.Plan->Apply.empty());
  ExpectSnapshot();

  // Whatever the data plane makes of it, routes, rules, the firewall and
  // resolv.conf stay as they were; only the TUN device may come and go. (The
  // DNS proxy's port is on the TUN address, which dry-run never assigns, so
  // a connect may fail; then everything it started is undone.)
  ipc::Response connect = Request(*daemon, "connect", SocksEnvelope());
  RecordProperty("dry_run_connect", Describe(connect));
  ASSERT_TRUE(connect.Status.has_value()) << Describe(connect);
  EXPECT_EQ(connect.Status->NetopsMode, "dry-run");
  if (connect.OK) {
    EXPECT_EQ(connect.Message, "xray started");
    EXPECT_EQ(connect.Status->State, "xray-running");
  } else {
    EXPECT_FALSE(connect.Error.empty());
    EXPECT_FALSE(connect.Status->XrayRunning);
    EXPECT_FALSE(connect.Status->Tun2SocksRunning);
    EXPECT_FALSE(connect.Status->TunOpen);
    EXPECT_EQ(Describe(ChildrenOf(daemon->Pid())), "") << "engine or tun2socks left running";
  }
  ExpectSnapshot({"links", "addresses"});
  auto greeting = ReadGreeting(kEndpointAddr, kCanaryPort, 5s);
  EXPECT_THAT(greeting, IsOk()) << "dry-run cut the host off";

  ipc::Response down = Request(*daemon, "disconnect");
  ASSERT_TRUE(down.OK) << Describe(down);
  ExpectSnapshot();
}

// ---------------------------------------------------------------------------

// A failed start, caused for real; each leaves the host fail-closed.
struct FailureCase {
  std::string name;
  std::string wantError;  // part of the reply's error, compared without case
};

class PrivilegedE2EFailureTest : public E2ETest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(PrivilegedE2EFailureTest, LeavesTheHostFailClosedUntilDisconnect) {
  const FailureCase& fc = GetParam();
  TunnelOptions setup;
  tun::Device busyTun;
  base::UniqueFd heldUdp, heldTcp;
  if (fc.name == "EngineExitsAtOnce") {
    // The stand-in engine acts by its name: this one exits with status 3.
    setup.xray = dir.Sub("xray-exit3");
    std::filesystem::create_symlink(XrayStandin(), setup.xray);
  } else if (fc.name == "Tun2socksExitsAtOnce") {
    setup.tun2socks = dir.Sub("tun2socks-failing");
    ASSERT_THAT(base::WriteFile(setup.tun2socks, "#!/bin/sh\necho 'tun2socks stand-in: no device' >&2\nexit 4\n", 0700),
                IsOk());
  } else if (fc.name == "DnsPortTaken") {
    // Port 53 on every address, UDP and TCP, without address reuse: the DNS
    // proxy cannot bind the TUN address's port.
    for (auto [type, fd] : {std::pair<int, base::UniqueFd*>{SOCK_DGRAM, &heldUdp}, {SOCK_STREAM, &heldTcp}}) {
      base::UniqueFd sock(socket(AF_INET, type | SOCK_CLOEXEC, 0));
      ASSERT_TRUE(sock);
      sockaddr_in any{};
      any.sin_family = AF_INET;
      any.sin_port = htons(53);
      ASSERT_EQ(bind(sock.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0) << strerror(errno);
      if (type == SOCK_STREAM) {
        ASSERT_EQ(listen(sock.get(), 4), 0);
      }
      *fd = std::move(sock);
    }
  } else if (fc.name == "TunBusy") {
    auto opened = tun::Open(kTunName);
    ASSERT_THAT(opened, IsOk());
    busyTun = std::move(*opened);
  } else {
    FAIL() << "unknown case " << fc.name;
  }

  auto daemon = StartDaemon(TunnelFlags(setup));
  ASSERT_NE(daemon, nullptr);
  ipc::Response reply = Request(*daemon, "connect", SocksEnvelope());
  EXPECT_FALSE(reply.OK) << Describe(reply);
  EXPECT_THAT(base::ToLowerASCII(reply.Error), HasSubstr(base::ToLowerASCII(fc.wantError))) << Describe(reply);
  ASSERT_TRUE(reply.Status.has_value()) << Describe(reply);
  EXPECT_FALSE(reply.Status->XrayRunning);
  EXPECT_FALSE(reply.Status->Tun2SocksRunning);
  EXPECT_FALSE(reply.Status->NetopsApplied);
  ExpectCanariesUnreachable();
  auto fetched = FetchWebByName(2s);
  ASSERT_THAT(fetched, IsOk());
  EXPECT_FALSE(fetched->state.Success()) << "web.test fetched after a failed start: " << fetched->output;

  ipc::Response down = Request(*daemon, "disconnect");
  EXPECT_TRUE(down.OK) << Describe(down);
  EXPECT_THAT(busyTun.Close(), IsOk());
  ExpectSnapshot();
  ExpectCanariesReachable();
}

INSTANTIATE_TEST_SUITE_P(
    Injected, PrivilegedE2EFailureTest,
    ::testing::Values(FailureCase{"EngineExitsAtOnce", "xray exited before local SOCKS became ready: exit status 3"},
                      FailureCase{"Tun2socksExitsAtOnce", "tun2socks exited during startup: exit status 4"},
                      FailureCase{"DnsPortTaken", "address already in use"},
                      FailureCase{"TunBusy", "device or resource busy"}),
    [](const ::testing::TestParamInfo<FailureCase>& p) { return p.param.name; });

}  // namespace
}  // namespace talvoro::e2e
