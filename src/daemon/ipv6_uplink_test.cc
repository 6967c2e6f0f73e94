// The daemon's side of the tunnel over an IPv6 uplink: which endpoint the
// "ipv6" option accepts, which default route the plan and the heal read,
// and the IPv6 pin and kill switch rule in the plan, with stand-in
// runtimes and discovery.
#include <algorithm>
#include <atomic>

#include "daemon/fakes_for_test.h"
#include "daemon/server.h"
#include "daemon/server_fixture_for_test.h"
#include "tests/testing.h"

namespace talvoro::daemon {
namespace {

constexpr char kEnvelope6[] =
    R"({"format":"qev_access_backend_v1","xray":{"protocol":"socks","server":"v6edge.test","port":1080}})";
constexpr char kEnvelope4[] =
    R"({"format":"qev_access_backend_v1","xray":{"protocol":"socks","server":"edge.test","port":1080}})";

base::IPAddr Addr(const char* text) { return *base::ParseAddr(text); }

// A test server in apply mode with the nft kill switch, `ipv6` as its
// "ipv6" option, an IPv6-only endpoint name and an IPv6 default route.
struct Uplink6 : fakes::TestServer {
  explicit Uplink6(const std::string& ipv6)
      : TestServer([&](Options& o) {
          o.AllowManualEnvelopeConnect = true;
          o.NetopsMode = "apply";
          o.TunMode = "open";
          o.Tun2SocksMode = "external";
          o.KillSwitchMode = "nft";
          o.DNSServers = "10.200.1.1";
          o.TransportGuard = true;
          o.IPv6 = ipv6;
        }) {
    resolver->table["v6edge.test"] = {Addr("fe80::7"), Addr("2001:db8:9::7")};
    server->discoverDefaultRoute6 = [this](const base::Context&) -> base::Result<netops::DefaultRoute> {
      ++asked6;
      return route6;
    };
    server->discoverEndpointRoute6 = [](const base::Context&,
                                        const base::IPAddr& endpoint) -> base::Result<netops::RouteSnapshot> {
      if (!endpoint.Is6()) return base::Error("asked for an IPv4 endpoint's route");
      return netops::RouteSnapshot{};
    };
  }

  ipc::Response send(const std::string& command, const std::string& envelope) {
    ipc::Request req;
    req.Command = command;
    req.EnvelopeJSON = envelope;
    return server->handle(base::Background(), req);
  }

  netops::DefaultRoute route6{Addr("fe80::1"), "eth0", {}};
  std::atomic<int> asked6{0};
};

bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(IPv6Uplink, BlockRefusesAnIPv6OnlyEndpointAsBefore) {
  Uplink6 h("block");
  ipc::Response r = h.send("plan", kEnvelope6);
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, "no IPv4 address found for endpoint host: v6edge.test");
  EXPECT_EQ(h.asked6, 0);
}

TEST(IPv6Uplink, TunnelPlansThePinAndTheRuleOfTheEndpointsFamily) {
  Uplink6 h("tunnel");
  // The IPv4 default route is not asked for an IPv6 endpoint.
  h.server->discoverDefaultRoute = [](const base::Context&) -> base::Result<netops::DefaultRoute> {
    return base::Error("no IPv4 default route with device found");
  };
  ipc::Response r = h.send("plan", kEnvelope6);
  ASSERT_TRUE(r.OK) << r.Error;
  ASSERT_TRUE(r.Plan.has_value());
  const ipc::Plan& p = *r.Plan;
  EXPECT_EQ(p.EndpointIP, "2001:db8:9::7");
  EXPECT_EQ(p.DefaultGateway, "fe80::1");
  EXPECT_EQ(p.DefaultDevice, "eth0");
  EXPECT_TRUE(Has(p.Apply, "nft add rule inet talvoro output ip6 daddr 2001:db8:9::7 tcp dport 1080 accept"));
  EXPECT_TRUE(Has(p.Apply, "nft add rule inet talvoro output icmpv6 type nd-neighbor-solicit accept"));
  EXPECT_TRUE(Has(p.Apply, "ip -6 route replace 2001:db8:9::7 via fe80::1 dev eth0 metric 1"));
  EXPECT_TRUE(Has(p.Apply, "ip -6 route replace unreachable 2001:db8:9::7 metric 4294967295"));
  EXPECT_TRUE(Has(p.Rollback, "ip -6 route del 2001:db8:9::7"));
  EXPECT_GE(h.asked6, 1);
}

TEST(IPv6Uplink, ADualStackNameGoesOverTheFamilyThatHasADefaultRoute) {
  constexpr char kDual[] =
      R"({"format":"qev_access_backend_v1","xray":{"protocol":"socks","server":"dual.test","port":1080}})";
  for (bool ipv4Route : {true, false}) {
    SCOPED_TRACE(ipv4Route ? "with an IPv4 default route" : "IPv6 only");
    Uplink6 h("tunnel");
    h.resolver->table["dual.test"] = {Addr("2001:db8:9::9"), Addr("203.0.113.9")};
    if (!ipv4Route) {
      h.server->discoverDefaultRoute = [](const base::Context&) -> base::Result<netops::DefaultRoute> {
        return base::Error("no IPv4 default route with device found");
      };
    }
    ipc::Response r = h.send("plan", kDual);
    ASSERT_TRUE(r.OK) << r.Error;
    EXPECT_EQ(r.Plan->EndpointIP, ipv4Route ? "203.0.113.9" : "2001:db8:9::9");
  }
  // Block keeps to IPv4, and says why it cannot.
  Uplink6 block("block");
  block.resolver->table["dual.test"] = {Addr("2001:db8:9::9"), Addr("203.0.113.9")};
  block.server->discoverDefaultRoute = [](const base::Context&) -> base::Result<netops::DefaultRoute> {
    return base::Error("no IPv4 default route with device found");
  };
  ipc::Response r = block.send("plan", kDual);
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, "no IPv4 default route with device found");
  EXPECT_EQ(block.asked6, 0);
}

TEST(IPv6Uplink, AnIPv4EndpointIsPinnedAsInBlock) {
  Uplink6 tunnel("tunnel");
  Uplink6 block("");
  ipc::Response t = tunnel.send("plan", kEnvelope4);
  ipc::Response b = block.send("plan", kEnvelope4);
  ASSERT_TRUE(t.OK) << t.Error;
  ASSERT_TRUE(b.OK) << b.Error;
  // The endpoint's pin, fallback and kill switch rule are IPv4 ones, from
  // the IPv4 default route, in either mode.
  for (const ipc::Plan* p : {&*t.Plan, &*b.Plan}) {
    EXPECT_EQ(p->DefaultGateway, "192.0.2.1");
    EXPECT_TRUE(Has(p->Apply, "ip route replace 203.0.113.7 via 192.0.2.1 dev eth0"));
    EXPECT_TRUE(Has(p->Apply, "ip route replace unreachable 203.0.113.7 metric 4294967295"));
    EXPECT_TRUE(Has(p->Apply, "nft add rule inet talvoro output ip daddr 203.0.113.7 tcp dport 1080 accept"));
    EXPECT_TRUE(Has(p->Rollback, "ip route del 203.0.113.7"));
    for (const std::string& line : p->Apply) {
      EXPECT_EQ(line.find("2001:db8:9::7"), std::string::npos) << line;
      EXPECT_EQ(line.find("ip6 daddr"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(tunnel.asked6, 0);
}

TEST(IPv6Uplink, TheStartupGuardLetsTheIPv6EndpointThroughAndAHealFollowsTheIPv6Default) {
  Uplink6 h("tunnel");
  ipc::Response r = h.send("connect", kEnvelope6);
  ASSERT_TRUE(r.OK) << r.Error;
  std::vector<std::string> events = h.journal->take();
  EXPECT_TRUE(Has(events, "run nft add rule inet talvoro_guard output ip6 daddr 2001:db8:9::7 tcp dport 1080 accept"));
  EXPECT_EQ(h.xray->lastServer, "2001:db8:9::7");

  h.route6 = netops::DefaultRoute{Addr("fe80::2"), "wlan0", {}};
  HealOutcome out = h.server->heal(base::Background(), false, true);
  EXPECT_EQ(out.reason, "default route moved to via fe80::2 dev wlan0");
  EXPECT_TRUE(out.result.ok()) << base::ErrorText(out.result);
  events = h.journal->take();
  EXPECT_TRUE(Has(events, "run ip -6 route del 2001:db8:9::7"));
  EXPECT_TRUE(Has(events, "run ip -6 route replace 2001:db8:9::7 via fe80::2 dev wlan0 metric 1"));
}

}  // namespace
}  // namespace talvoro::daemon
