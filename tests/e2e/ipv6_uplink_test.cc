// The tunnel over an IPv6-only uplink, end to end: the real talvorod with
// "-ipv6 tunnel" in the test sandbox, the real engine (Debian's v2ray behind
// the xray shim), the test tun2socks and the peers of topology.h, the host
// having no IPv4 address or route on its link and the endpoint listening on
// the peer's IPv6 address.
//
// What is proved: the connect pins the IPv6 endpoint through the IPv6
// default route and the kill switch lets the engine reach it, so both
// families are carried through the tunnel; disconnect gives the host back exactly, IPv6
// routes included, and so does a new daemon's cleanup after a crash; a move
// of the IPv6 default route to another uplink (through a link-local
// gateway) re-pins the tunnel there, and disconnect leaves that uplink's
// network as it found it.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/process.h"
#include "base/strings.h"
#include "base/supervise.h"
#include "tests/e2e/crash.h"
#include "tests/e2e/fixture.h"
#include "tests/e2e/topology.h"
#include "tests/testing.h"

namespace talvoro::e2e {
namespace {

using namespace std::chrono_literals;
using talvoro::testing::Eventually;
using talvoro::testing::IsOk;
using talvoro::testing::Shell;
using talvoro::testing::ShellOutput;
using ::testing::HasSubstr;

// The endpoint on the peer's IPv6 address, beside the IPv4 one of the
// topology.
constexpr uint16_t kEndpointPort6 = 1081;
// How the web server (socat) names a peer at kWebAddr6: the endpoint,
// local to it, connects from that address.
constexpr char kWebPeer6[] = "[fd00:0201:0000:0000:0000:0000:0000:0001]";
// How long a repair after a change of the routes may take.
constexpr auto kRouteBound = 25s;
constexpr auto kPollStep = 100ms;

// The second IPv6 uplink into the peer namespace, whose router the host
// reaches by its link-local address, as routers advertise themselves.
constexpr char kSecondHostLink[] = "e2e-veth4";
constexpr char kSecondPeerLink[] = "e2e-veth5";
constexpr char kSecondGateway[] = "fe80::202:2";

std::string Envelope6() {
  return fmt::format(R"({{"format":"qev_access_backend_v1","protocol":"socks",)"
                     R"("xray":{{"protocol":"socks","server":"{}","port":{}}}}})",
                     kEndpointAddr6, kEndpointPort6);
}

// A script's output, its errors included, for assertions.
std::string Sh(const std::string& script) { return ShellOutput("{ " + script + "; } 2>&1"); }

class IPv6UplinkTest : public TopologyTest {
 protected:
  std::vector<Needed> Needs() const override { return {NeedTun2Socks(), OnPath("v2ray")}; }

  void SetUpBeforeSnapshot() override {
    // The host's link carries IPv6 alone.
    ASSERT_EQ(Sh(fmt::format("ip -4 route del default && ip -4 addr flush dev {}", kHostLink)), "");
    base::SpawnOptions options;
    // As the topology's endpoint, it resolves names with the resolver
    // behind it, in a mount namespace of its own (ip netns exec).
    options.argv = {"ip",
                    "netns",
                    "exec",
                    kPeerNamespace,
                    "sh",
                    "-c",
                    "mount --bind \"$1\" /etc/resolv.conf && exec microsocks -i \"$2\" -p \"$3\"",
                    "sh",
                    dir.Sub("peers") + "/peer-resolv.conf",
                    kEndpointAddr6,
                    std::to_string(kEndpointPort6)};
    auto started = base::Supervised::Start(base::Background(), options);
    ASSERT_THAT(started, IsOk());
    endpoint6 = std::move(*started);
    ASSERT_TRUE(Eventually(
        [] {
          return Shell(fmt::format("ip netns exec {} ss -Hltn 'sport = :{}' | grep -q .", kPeerNamespace,
                                   kEndpointPort6)) == 0;
        },
        10s, kPollStep));
    // Without a tunnel the page comes through that endpoint alone.
    ASSERT_NO_FATAL_FAILURE(
        ExpectWebPage(FetchURL(fmt::format("http://{}/", kWebAddr), 10s,
                               {"--socks5", fmt::format("[{}]:{}", kEndpointAddr6, kEndpointPort6)}),
                      kWebAddr));
  }

  void TearDownBeforeTopology() override {
    if (endpoint6) (void)endpoint6->Stop(1s);
  }

  std::unique_ptr<Daemon> ConnectedDaemon(const std::string& killSwitch) {
    TunnelOptions options;
    options.killSwitch = killSwitch;
    options.extra = {"-ipv6", "tunnel", "-transport-guard"};
    auto daemon = StartDaemon(TunnelFlags(options));
    if (!daemon) return nullptr;
    ipc::Response reply = Request(*daemon, "connect", Envelope6());
    EXPECT_TRUE(reply.OK) << Describe(reply);
    if (!reply.OK) return nullptr;
    EXPECT_TRUE(reply.Status && reply.Status->NetopsApplied);
    return daemon;
  }

  // The endpoint is pinned through `link`, and both families come through
  // the tunnel, IPv4 by name and IPv6 by name and by literal.
  static void ExpectTunnelThrough(const std::string& link) {
    EXPECT_THAT(Sh(fmt::format("ip -6 route get {}", kEndpointAddr6)), HasSubstr("dev " + link));
    ASSERT_NO_FATAL_FAILURE(ExpectWebPage(FetchBackWithin(kRouteBound), kWebAddr));
    ExpectWebPage(FetchURL(fmt::format("http://{}/", kWeb6Name), 15s, {"-6"}), kWebPeer6);
    ExpectWebPage(FetchURL(fmt::format("http://[{}]/", kWebAddr6), 15s, {"-6"}), kWebPeer6);
    EXPECT_EQ(ReadGreeting(kEndpointAddr6, kCanaryPort, kShortBound).value_or(""), "")
        << "the IPv6 canary beside the endpoint answered";
  }

  void DisconnectToExactly(Daemon& daemon, const Snapshot& want) {
    ipc::Response reply = Request(daemon, "disconnect");
    EXPECT_TRUE(reply.OK) << Describe(reply);
    EXPECT_EQ(DiffNow(want), "");
    EXPECT_EQ(OursOnTheHost(), "");
  }

  std::unique_ptr<base::Supervised> endpoint6;
};

class PrivilegedIPv6UplinkTest : public IPv6UplinkTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(PrivilegedIPv6UplinkTest, CarriesBothFamiliesOverTheIPv6EndpointAndDisconnectRestoresTheHost) {
  EXPECT_EQ(Sh("ip -4 route show default"), "") << "the uplink must be IPv6 only";
  auto daemon = ConnectedDaemon(GetParam());
  ASSERT_NE(daemon, nullptr);
  EXPECT_EQ(base::TrimSpace(Sh(fmt::format("ip -6 route show {}", kEndpointAddr6))),
            fmt::format("{0} via {0} dev {1} metric 1 pref medium\n"
                        "unreachable {0} dev lo metric 4294967295 pref medium",
                        kEndpointAddr6, kHostLink));
  ExpectResolvConf(kTunAddr);
  ASSERT_NO_FATAL_FAILURE(ExpectTunnelThrough(kHostLink));
  DisconnectToExactly(*daemon, before);
}

INSTANTIATE_TEST_SUITE_P(KillSwitch, PrivilegedIPv6UplinkTest, ::testing::Values("nft", "iptables"),
                         [](const auto& param) { return param.param; });

using PrivilegedIPv6UplinkCrashTest = IPv6UplinkTest;

TEST_F(PrivilegedIPv6UplinkCrashTest, CleanupAfterACrashRestoresTheHost) {
  auto daemon = ConnectedDaemon("nft");
  ASSERT_NE(daemon, nullptr);
  ASSERT_NO_FATAL_FAILURE(ExpectTunnelThrough(kHostLink));
  KillWithChildren(daemon);
  EXPECT_THAT(Sh(fmt::format("ip -6 route show {}", kEndpointAddr6)), HasSubstr("metric 1 ")) << "pin left behind";

  TunnelOptions options;
  options.extra = {"-ipv6", "tunnel", "-transport-guard"};
  auto next = StartDaemon(TunnelFlags(options));
  ASSERT_NE(next, nullptr);
  ipc::Response reply = Request(*next, "cleanup");
  EXPECT_TRUE(reply.OK) << Describe(reply);
  EXPECT_EQ(DiffNow(before), "");
  EXPECT_EQ(OursOnTheHost(), "");
}

// Two IPv6 uplinks into the peer namespace; the host's IPv6 default route
// goes through the first. `switched` is the host with the default through
// the second and no tunnel.
class PrivilegedIPv6UplinkHealTest : public IPv6UplinkTest {
 protected:
  void SetUpBeforeSnapshot() override {
    ASSERT_NO_FATAL_FAILURE(IPv6UplinkTest::SetUpBeforeSnapshot());
    ASSERT_EQ(Shell(fmt::format("set -e;"
                                " ip link add {0} type veth peer name {1} netns {2};"
                                " echo 0 > /proc/sys/net/ipv6/conf/{0}/accept_dad;"
                                " ip -6 addr add fd00:202::1/64 dev {0} nodad;"
                                " ip link set {0} up;"
                                " ip -n {2} -6 addr add {3}/64 dev {1} nodad;"
                                " ip -n {2} -6 addr add fd00:202::2/64 dev {1} nodad;"
                                " ip -n {2} link set {1} up;"
                                " ip netns exec {2} nft add table inet e2euplinks;"
                                " ip netns exec {2} nft add chain inet e2euplinks input"
                                " '{{ type filter hook input priority -30 ; policy accept ; }}';"
                                " ip netns exec {2} nft add chain inet e2euplinks output"
                                " '{{ type filter hook output priority -30 ; policy accept ; }}'",
                                kSecondHostLink, kSecondPeerLink, kPeerNamespace, kSecondGateway)),
              0);
    ASSERT_TRUE(Eventually(
        [] {
          return Sh("ip -6 addr show tentative") == "" &&
                 Sh(fmt::format("ip -n {} -6 addr show tentative", kPeerNamespace)) == "";
        },
        10s, kPollStep));
  }

  void SetUpAfterSnapshot() override {
    ASSERT_NO_FATAL_FAILURE(DefaultVia(kSecondGateway, kSecondHostLink));
    auto snap = TakeSnapshot();
    ASSERT_THAT(snap, IsOk());
    switched = *snap;
    ASSERT_NO_FATAL_FAILURE(DefaultVia(kEndpointAddr6, kHostLink));
    ASSERT_EQ(DiffNow(before), "");
  }

  void TearDownBeforeTopology() override {
    (void)Shell(fmt::format("ip link del {} 2>/dev/null", kSecondHostLink));
    IPv6UplinkTest::TearDownBeforeTopology();
  }

  static void DefaultVia(const std::string& gateway, const std::string& link) {
    ASSERT_EQ(Sh(fmt::format("ip -6 route replace default via {} dev {}", gateway, link)), "");
  }

  // The network behind `peerLink` is gone both ways, the link staying up.
  static void OnlyUplinkDown(const std::string& peerLink) {
    ASSERT_EQ(Sh(fmt::format("ip netns exec {0} nft flush table inet e2euplinks &&"
                             " ip netns exec {0} nft add rule inet e2euplinks input iifname {1} drop &&"
                             " ip netns exec {0} nft add rule inet e2euplinks output oifname {1} drop",
                             kPeerNamespace, peerLink)),
              "");
  }

  Snapshot switched;
};

TEST_F(PrivilegedIPv6UplinkHealTest, TheIPv6DefaultMovedToAnotherUplinkCarriesTheTunnel) {
  auto daemon = ConnectedDaemon("nft");
  ASSERT_NE(daemon, nullptr);
  ASSERT_NO_FATAL_FAILURE(ExpectTunnelThrough(kHostLink));

  ASSERT_NO_FATAL_FAILURE(OnlyUplinkDown(kPeerLink));
  ASSERT_NO_FATAL_FAILURE(DefaultVia(kSecondGateway, kSecondHostLink));
  ipc::Status st = WaitStatus(
      *daemon, [](const ipc::Status& s) { return s.Recoveries >= 1 && s.RecoveryState.empty(); }, kRouteBound);
  EXPECT_GE(st.Recoveries, 1);
  EXPECT_EQ(st.RecoveryError, "");
  EXPECT_EQ(st.LastRecoveryReason,
            fmt::format("default route moved to via {} dev {}", kSecondGateway, kSecondHostLink));
  EXPECT_THAT(Sh(fmt::format("ip -6 route show {}", kEndpointAddr6)),
              HasSubstr(fmt::format("{} via {} dev {} metric 1 ", kEndpointAddr6, kSecondGateway, kSecondHostLink)));
  ASSERT_NO_FATAL_FAILURE(ExpectTunnelThrough(kSecondHostLink));

  DisconnectToExactly(*daemon, switched);
  EXPECT_EQ(base::TrimSpace(Sh("ip -6 route show default")),
            fmt::format("default via {} dev {} metric 1024 pref medium", kSecondGateway, kSecondHostLink));
}

}  // namespace
}  // namespace talvoro::e2e
