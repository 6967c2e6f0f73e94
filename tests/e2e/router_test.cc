// The daemon as a LAN's router, end to end: the real talvorod in gateway
// router mode inside the test sandbox, which is the router, with a LAN
// client in a namespace of its own behind it (topology.h, Lan) and the same
// real engine, tun2socks, DNS proxy and firewall tools as the tunnel test.
//
// What is proved, for nft and for iptables: while the daemon is idle the
// boot guard stops every LAN forward although the kernel forwards; once
// connected the LAN resolves web.test at the router's DNS proxy and fetches
// its page through the tunnel, and reaches nothing on the physical link;
// disconnect puts the boot guard back and restores the forwarding switch to
// what it was (on or off); cleanup removes every guard; and a stopped
// daemon leaves the host exactly as it found it.
#include <future>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "tests/e2e/fixture.h"
#include "tests/e2e/topology.h"
#include "tests/testing.h"

namespace talvoro::e2e {
namespace {

using namespace std::chrono_literals;
using talvoro::testing::IsOk;
using ::testing::HasSubstr;

const std::string kGatewayDNSListen = std::string(kRouterLanAddr) + ":53";

// What the LAN client reaches: the TCP canary and the resolver on the
// physical link, the web server behind the endpoint by address, and the
// router's DNS proxy. Each is a result, so a blocked probe shows its error.
struct LanProbes {
  base::Result<std::string> canary = base::Error("not probed");
  base::Result<std::string> resolverUdp = base::Error("not probed");
  base::Result<std::string> resolverTcp = base::Error("not probed");
  base::Result<std::string> routerDNS = base::Error("not probed");
};

// The guards installed, read from the firewall itself.
struct Guards {
  bool gateway = false;  // the gateway fail-closed guard (the boot guard's objects)
  bool startup = false;  // the host's startup fail-closed guard
};

class PrivilegedE2ERouterTest : public TopologyTest, public ::testing::WithParamInterface<std::string> {
 protected:
  std::vector<Needed> Needs() const override { return {NeedTun2Socks(), OnPath("v2ray")}; }

  void SetUpBeforeSnapshot() override {
    auto lanMade = Lan::Create(dir.Sub("peers"));
    ASSERT_THAT(lanMade, IsOk());
    lan = std::move(*lanMade);
    // A router forwards: so whatever the LAN cannot reach is stopped by the
    // daemon's rules, not by a switched-off kernel.
    ASSERT_THAT(SetIPv4Forwarding(true), IsOk());
  }

  void TearDownBeforeTopology() override {
    daemon.reset();
    lan.reset();
    (void)SetIPv4Forwarding(false);
  }

  std::vector<std::string> Flags() const {
    TunnelOptions options;
    options.killSwitch = GetParam();
    options.dnsMode = "disabled";
    options.extra = {"-gateway-mode",
                     "router",
                     "-gateway-lan",
                     kRouterLanLink,
                     "-gateway-lan-cidr",
                     kLanCIDR,
                     "-gateway-dns-listen",
                     kGatewayDNSListen,
                     "-gateway-boot-fail-closed"};
    return TunnelFlags(options);
  }

  LanProbes Probe(base::Clock::duration bound) const {
    LanProbes got;
    auto ran = lan->Run([&] {
      // At once, so that the blocked ones cost one bound together. Threads
      // started here are in the LAN namespace too.
      auto canary = std::async(std::launch::async, [&] { return ReadGreeting(kEndpointAddr, kCanaryPort, bound); });
      auto udp = std::async(std::launch::async, [&] { return ResolveWebName(kEndpointAddr, false, bound); });
      auto tcp = std::async(std::launch::async, [&] { return ResolveWebName(kEndpointAddr, true, bound); });
      auto router = std::async(std::launch::async, [&] { return ResolveWebName(kRouterLanAddr, false, bound); });
      got.canary = canary.get();
      got.resolverUdp = udp.get();
      got.resolverTcp = tcp.get();
      got.routerDNS = router.get();
    });
    EXPECT_THAT(ran, IsOk());
    return got;
  }

  // Nothing from the LAN reaches the physical link.
  static void ExpectPhysicalLinkUnreachable(const LanProbes& got) {
    for (const auto& [what, result] : std::vector<std::pair<std::string, const base::Result<std::string>*>>{
             {"TCP canary", &got.canary},
             {"physical resolver over UDP", &got.resolverUdp},
             {"physical resolver over TCP", &got.resolverTcp}}) {
      EXPECT_FALSE(result->ok()) << what << " reached from the LAN outside the tunnel: " << **result;
    }
  }

  // The web server by address: the LAN client's only way to it is the
  // tunnel, so a fetch tells whether the LAN is forwarded into it.
  void ExpectWebUnreachable() const {
    auto fetched = lan->Fetch(fmt::format("http://{}/", kWebAddr), 2s);
    ASSERT_THAT(fetched, IsOk());
    EXPECT_FALSE(fetched->state.Success()) << "the LAN fetched the page without a tunnel: " << fetched->output;
  }

  // Idle or disconnected with the boot guard: the LAN forwards nothing.
  void ExpectLanBlocked() {
    ExpectPhysicalLinkUnreachable(Probe(kShortBound));
    ExpectWebUnreachable();
  }

  Guards InstalledGuards() const {
    Guards guards;
    if (GetParam() == "nft") {
      std::string tables = talvoro::testing::ShellOutput("nft list tables");
      guards.gateway = tables.find("table inet talvoro_gateway_guard\n") != std::string::npos;
      guards.startup = tables.find("table inet talvoro_guard\n") != std::string::npos;
    } else {
      std::string rules = talvoro::testing::ShellOutput("iptables-save; ip6tables-save");
      guards.gateway = rules.find("-j TALVORO_FORWARD_GUARD") != std::string::npos;
      guards.startup = rules.find("-j TALVORO_GUARD") != std::string::npos;
    }
    return guards;
  }

  void ExpectGuards(bool gateway, bool startup, const std::string& when) const {
    Guards got = InstalledGuards();
    EXPECT_EQ(got.gateway, gateway) << "gateway guard " << when;
    EXPECT_EQ(got.startup, startup) << "startup guard " << when;
  }

  // Connects and checks that the LAN uses the tunnel and nothing else.
  void ConnectAndUseFromLan() {
    ipc::Response reply = Request(*daemon, "connect", SocksEnvelope());
    ASSERT_TRUE(reply.OK) << Describe(reply);
    EXPECT_EQ(reply.Message, "xray started");
    ASSERT_TRUE(reply.Status.has_value());
    EXPECT_EQ(reply.Status->State, "xray-running");
    EXPECT_TRUE(reply.Status->NetopsApplied);
    EXPECT_EQ(base::ReadFileAtMost("/proc/sys/net/ipv4/ip_forward", 64).value_or(""), "1\n");
    ExpectGuards(false, false, "while connected");

    ASSERT_NO_FATAL_FAILURE(ExpectWebPage(lan->Fetch(fmt::format("http://{}/", kWebName), 15s), kWebAddr));

    LanProbes got = Probe(kShortBound);
    ASSERT_THAT(got.routerDNS, IsOk()) << "the router's DNS proxy";
    EXPECT_EQ(*got.routerDNS, kWebAddr) << "web.test answered by the tunnel's resolver";
    ExpectPhysicalLinkUnreachable(got);
    std::string overTcp;
    auto ran = lan->Run([&] {
      auto answer = ResolveWebName(kRouterLanAddr, true, 10s);
      overTcp = answer.ok() ? *answer : "error: " + answer.error().message();
    });
    ASSERT_THAT(ran, IsOk());
    EXPECT_EQ(overTcp, kWebAddr) << "the router's DNS proxy over TCP";
  }

  void Disconnect() {
    ipc::Response down = Request(*daemon, "disconnect");
    ASSERT_TRUE(down.OK) << Describe(down);
    EXPECT_EQ(down.Message, "disconnected");
    ASSERT_TRUE(down.Status.has_value());
    EXPECT_EQ(down.Status->State, "disconnected");
    EXPECT_FALSE(down.Status->NetopsApplied);
  }

  std::unique_ptr<Lan> lan;
  std::unique_ptr<Daemon> daemon;
};

TEST_P(PrivilegedE2ERouterTest, LanLeavesOnlyThroughTheTunnelAndIsBlockedWhileIdle) {
  // Without the daemon the host forwards the LAN onto the physical link, so
  // every "blocked" below can fail.
  {
    LanProbes open = Probe(5s);
    ASSERT_THAT(open.canary, IsOk()) << "the LAN does not reach the physical link through the router";
    EXPECT_EQ(*open.canary, kCanaryGreeting);
    ASSERT_THAT(open.resolverUdp, IsOk());
    EXPECT_EQ(*open.resolverUdp, kLeakAddr);
  }

  daemon = StartDaemon(Flags());
  ASSERT_NE(daemon, nullptr);

  // Idle: the boot guard alone.
  ExpectGuards(true, false, "while idle");
  ExpectLanBlocked();
  ExpectSnapshot({"nft ruleset", "iptables", "ip6tables"});

  ASSERT_NO_FATAL_FAILURE(ConnectAndUseFromLan());

  Disconnect();
  ExpectGuards(true, false, "after disconnect");
  ExpectLanBlocked();
  // Only the boot guard differs; the forwarding switch is back on.
  ExpectSnapshot({"nft ruleset", "iptables", "ip6tables"});

  ipc::Response cleanup = Request(*daemon, "cleanup");
  ASSERT_TRUE(cleanup.OK) << Describe(cleanup);
  EXPECT_EQ(cleanup.Message, "cleanup complete");
  ExpectGuards(false, false, "after cleanup");
  ExpectSnapshot();

  // Again from a router that did not forward: disconnect switches it off
  // again.
  ASSERT_THAT(SetIPv4Forwarding(false), IsOk());
  auto snap = TakeSnapshot();
  ASSERT_THAT(snap, IsOk());
  Snapshot notForwarding = *snap;
  ASSERT_NO_FATAL_FAILURE(ConnectAndUseFromLan());
  Disconnect();
  ExpectGuards(true, false, "after the second disconnect");
  EXPECT_EQ(DiffNow(notForwarding, {"nft ruleset", "iptables", "ip6tables"}), "");

  // The daemon's stop takes the boot guard away.
  auto stopped = daemon->Stop();
  ASSERT_THAT(stopped, IsOk());
  EXPECT_TRUE(stopped->Success()) << stopped->String() << "; talvorod said: " << daemon->Log();
  ExpectGuards(false, false, "after the daemon stopped");
  EXPECT_EQ(DiffNow(notForwarding), "");
}

INSTANTIATE_TEST_SUITE_P(KillSwitch, PrivilegedE2ERouterTest, ::testing::Values("nft", "iptables"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
}  // namespace talvoro::e2e
