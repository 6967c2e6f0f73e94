// The tunnel over an IPv6 uplink: discovery of the IPv6 default route and
// of an IPv6 endpoint's route, endpoint resolution per mode, the IPv6 pin,
// fallback and kill switch rules, and their rollback forms.
#include <cstdlib>
#include <map>
#include <optional>

#include "base/files.h"
#include "netops/commands.h"
#include "netops/discovery.h"
#include "netops/fulltunnel.h"
#include "netops/killswitch.h"
#include "netops/rollback_grammar.h"
#include "netops/testing/plan_rows.h"
#include "netops/transport.h"
#include "tests/testing.h"

namespace talvoro::netops {
namespace {

using base::IPAddr;
using ::talvoro::testing::HasError;
using ::talvoro::testing::IsOk;
using testing::A;
using testing::Cmd;
using testing::Opt;
using testing::P;
using testing::Rows;

IPAddr AddrOrNone(const std::string& text) { return text.empty() ? IPAddr() : A(text); }

std::string Fixture(const std::string& name) {
  std::string path = ::talvoro::testing::SourcePath("tests/fixtures/netops/" + name);
  auto data = base::ReadFileAtMost(path, 1 << 20);
  EXPECT_THAT(data, IsOk()) << "set TALVORO_SOURCE_DIR to the source tree";
  return data.ok() ? *data : std::string();
}

// ---- the IPv6 default route ----

TEST(DefaultRoute6Parsers, CapturedAndConstructedOutputs) {
  const std::string noRoute = "no IPv6 default route with device found";
  struct Case {
    const char* name;
    bool json;
    std::string output;
    std::string gateway;  // "" = no gateway
    std::string device;
    std::string error;  // non-empty: the parse fails with this text
  };
  const Case cases[] = {
      // Captured: link-local gateway (metric 600), global one (100) and a
      // multipath route of two link-local routers (50), which wins through
      // its first next hop.
      {"captured json", true, Fixture("default6_routes.json"), "fe80::a", "veth0", ""},
      {"captured text", false, Fixture("default6_routes.txt"), "fe80::a", "veth0", ""},
      {"captured full table json", true, Fixture("routes6_all.json"), "fe80::a", "veth0", ""},
      {"captured full table text", false, Fixture("routes6_all.txt"), "fe80::a", "veth0", ""},
      {"captured none json", true, Fixture("default6_none.json"), "", "", noRoute},
      {"captured none text", false, Fixture("default6_none.txt"), "", "", noRoute},
      {"link-local gateway json", true, R"([{"dst":"default","gateway":"fe80::1","dev":"eth0","metric":1024}])",
       "fe80::1", "eth0", ""},
      {"link-local gateway text", false,
       "default via fe80::1 dev eth0 proto ra metric 1024 expires 1799sec pref medium", "fe80::1", "eth0", ""},
      {"global gateway text", false, "default via 2001:db8::1 dev eth1 metric 100 pref medium", "2001:db8::1", "eth1",
       ""},
      {"metrics 600 and 100 json", true,
       R"([{"dst":"default","gateway":"fe80::1","dev":"wlan0","metric":600},
           {"dst":"default","gateway":"fe80::2","dev":"eth0","metric":100}])",
       "fe80::2", "eth0", ""},
      {"metrics 600 and 100 text", false,
       "default via fe80::1 dev wlan0 metric 600\ndefault via fe80::2 dev eth0 metric 100\n", "fe80::2", "eth0", ""},
      {"equal metrics: the first", false,
       "default via fe80::1 dev wlan0 metric 5\ndefault via fe80::2 dev eth0 metric 5", "fe80::1", "wlan0", ""},
      {"onlink json", true,
       R"([{"dst":"default","gateway":"2001:db8:ffff::1","dev":"eth0","metric":1024,"flags":["onlink"]}])",
       "2001:db8:ffff::1", "eth0", ""},
      {"onlink text", false, "default via 2001:db8:ffff::1 dev eth0 metric 1024 onlink pref medium", "2001:db8:ffff::1",
       "eth0", ""},
      {"no gateway (point-to-point)", false, "default dev ppp0 metric 1024 pref medium", "", "ppp0", ""},
      {"IPv4 next hop skipped json", true,
       R"([{"dst":"default","via":{"family":"inet","host":"192.0.2.1"},"dev":"eth0","metric":1},
           {"dst":"default","gateway":"fe80::1","dev":"eth1","metric":9}])",
       "fe80::1", "eth1", ""},
      {"IPv4 next hop skipped text", false,
       "default via inet 192.0.2.1 dev eth0 metric 1\ndefault via fe80::1 dev eth1 metric 9", "fe80::1", "eth1", ""},
      {"IPv4-mapped gateway skipped", false, "default via ::ffff:192.0.2.1 dev eth0", "", "", noRoute},
      {"no device", true, R"([{"dst":"default","gateway":"fe80::1"}])", "", "", noRoute},
      {"unreachable default text", false, "unreachable default dev lo metric 1024", "", "", noRoute},
      {"not a default", false, "2001:db8::/64 dev eth0 proto kernel metric 256", "", "", noRoute},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.json ? ParseDefaultRoute6JSON(c.output) : ParseDefaultRoute6Text(c.output);
    if (!c.error.empty()) {
      EXPECT_THAT(got, HasError(c.error));
      continue;
    }
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->Gateway, AddrOrNone(c.gateway));
    EXPECT_EQ(got->Device, c.device);
  }
}

TEST(DefaultRoute6Parsers, IPv4ParsersUnchangedByIPv6Routes) {
  // The IPv4 readers still take no IPv6 route, and no multipath one.
  EXPECT_THAT(ParseDefaultRouteJSON(Fixture("default6_routes.json")),
              HasError("no IPv4 default route with device found"));
  EXPECT_THAT(ParseDefaultRouteText(Fixture("default6_routes.txt")),
              HasError("no IPv4 default route with device found"));
}

// ---- discovery through a stand-in ip ----

class StandInIP6 : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    savedPath_ = path ? path : "";
    setenv("PATH", (dir_.path().string() + ":" + savedPath_).c_str(), 1);
  }
  void TearDown() override { setenv("PATH", savedPath_.c_str(), 1); }
  void Script(const std::string& body) {
    ::talvoro::testing::WriteFile(dir_.Sub("ip"), "#!/bin/sh\necho \"$*\" >>" + dir_.Sub("calls") + "\n" + body + "\n",
                                  0755);
  }
  std::string Calls() const { return ::talvoro::testing::ReadFile(dir_.Sub("calls")); }

 private:
  ::talvoro::testing::TempDir dir_;
  std::string savedPath_;
};

TEST_F(StandInIP6, DefaultRouteAsksForIPv6AndFallsBackToText) {
  Script(R"(if [ "$2" = -json ]; then echo '[{"dst":'; else echo 'default via fe80::1 dev eth0 metric 1024'; fi)");
  auto got = DiscoverDefaultRoute6(base::Background());
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->Gateway, A("fe80::1"));
  EXPECT_EQ(got->Device, "eth0");
  EXPECT_EQ(Calls(), "-6 -json route show default\n-6 route show default\n");
}

TEST_F(StandInIP6, DefaultRouteBothFailuresInTheMessage) {
  Script(R"(if [ "$2" = -json ]; then echo '[]'; else exit 3; fi)");
  EXPECT_THAT(DiscoverDefaultRoute6(base::Background()),
              HasError("discover IPv6 default route failed: json=no IPv6 default route with device found "
                       "text=exit status 3"));
}

TEST_F(StandInIP6, EndpointRouteAsksForIPv6) {
  Script(R"(if [ "$2" = -json ]; then echo 'nonsense'; else echo "$4 via fe80::1 dev eth0 metric 1024"; fi)");
  auto got = DiscoverEndpointRoute6(base::Background(), A("2001:db8:9::7"));
  ASSERT_THAT(got, IsOk());
  EXPECT_TRUE(got->Valid);
  EXPECT_EQ(got->Gateway, A("fe80::1"));
  EXPECT_EQ(got->Metric, 1024);
  EXPECT_EQ(Calls(), "-6 -json route show 2001:db8:9::7\n-6 route show 2001:db8:9::7\n");
}

TEST_F(StandInIP6, EndpointRouteRefusesOtherFamiliesBeforeAnyRun) {
  Script("exit 2");
  EXPECT_THAT(DiscoverEndpointRoute6(base::Background(), IPAddr()), HasError("endpoint is required"));
  EXPECT_THAT(DiscoverEndpointRoute6(base::Background(), A("203.0.113.7")),
              HasError("endpoint must be IPv6: 203.0.113.7"));
  EXPECT_THAT(DiscoverEndpointRoute6(base::Background(), A("::ffff:203.0.113.7")),
              HasError("endpoint must be IPv6: ::ffff:203.0.113.7"));
  EXPECT_THAT(Calls(), ::testing::IsEmpty());
}

// ---- an IPv6 endpoint's route ----

TEST(EndpointRoute6, CapturedPinWinsAndRestoresWithItsFamily) {
  const IPAddr ep = A("2001:db8:9::7");
  for (bool json : {true, false}) {
    SCOPED_TRACE(json ? "json" : "text");
    auto got = json ? ParseEndpointRouteJSON(ep, Fixture("endpoint6_routes.json"))
                    : ParseEndpointRouteText(ep, Fixture("endpoint6_routes.txt"));
    ASSERT_THAT(got, IsOk());
    EXPECT_TRUE(got->Valid);
    EXPECT_EQ(got->Gateway, A("fe80::1"));
    EXPECT_EQ(got->Device, "veth0");
    EXPECT_EQ(got->Metric, 1);
    auto restore = got->RestoreCommand();
    ASSERT_THAT(restore, IsOk());
    EXPECT_EQ(restore->String(), "ip -6 route replace 2001:db8:9::7 via fe80::1 dev veth0 metric 1");
    // It is the pin the full tunnel makes through that default route; a
    // route of the host's own with the kernel's metric is not.
    EXPECT_TRUE(EndpointRoutePinned(*got, DefaultRoute{A("fe80::1"), "veth0", {}}));
  }
  RouteSnapshot own;
  own.Valid = true;
  own.Destination = "2001:db8:9::7";
  own.Gateway = A("fe80::1");
  own.Device = "veth0";
  own.Metric = 1024;
  own.HasMetric = true;
  EXPECT_FALSE(EndpointRoutePinned(own, DefaultRoute{A("fe80::1"), "veth0", {}}));
}

TEST(EndpointRoute6, RestoreCommands) {
  auto snap = [](std::string dst, std::string gw, std::string dev, std::string src) {
    RouteSnapshot s;
    s.Valid = true;
    s.Destination = std::move(dst);
    s.Gateway = AddrOrNone(gw);
    s.Device = std::move(dev);
    s.Source = AddrOrNone(src);
    return s;
  };
  struct Case {
    const char* name;
    RouteSnapshot snapshot;
    std::string want;
    bool fails;
  };
  const Case cases[] = {
      {"everything", snap("2001:db8:9::7", "2001:db8:2::1", "eth1", "2001:db8:2::2"),
       "ip -6 route replace 2001:db8:9::7 via 2001:db8:2::1 dev eth1 src 2001:db8:2::2", false},
      {"printed /128 kept", snap("2001:db8:9::7/128", "fe80::1", "eth0", ""),
       "ip -6 route replace 2001:db8:9::7/128 via fe80::1 dev eth0", false},
      {"device only", snap("2001:db8:9::7", "", "ppp0", ""), "ip -6 route replace 2001:db8:9::7 dev ppp0", false},
      {"IPv4 gateway", snap("2001:db8:9::7", "192.0.2.1", "eth0", ""), "route snapshot gateway must be IPv6: 192.0.2.1",
       true},
      {"IPv4 source", snap("2001:db8:9::7", "fe80::1", "eth0", "192.0.2.2"),
       "route snapshot source must be IPv6: 192.0.2.2", true},
      {"IPv4-mapped destination is IPv4", snap("::ffff:203.0.113.7", "fe80::1", "eth0", ""),
       "route snapshot gateway must be IPv4: fe80::1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.snapshot.RestoreCommand();
    if (c.fails) {
      EXPECT_THAT(got, HasError(c.want));
      continue;
    }
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->String(), c.want);
  }
}

// ---- endpoint resolution per mode ----

class FakeResolver6 : public Resolver {
 public:
  std::map<std::string, std::vector<IPAddr>> answers;
  base::Result<std::vector<IPAddr>> LookupIPAddr(const base::Context&, const std::string& host) override {
    auto it = answers.find(host);
    if (it == answers.end()) return base::Errorf("lookup {}: no such host", host);
    return it->second;
  }
};

TEST(ResolveEndpointPerMode, BlockKeepsIPv4OnlyTunnelTakesIPv6) {
  FakeResolver6 resolver;
  resolver.answers["dual.example"] = {A("2001:db8::1"), A("203.0.113.7")};
  resolver.answers["v6.example"] = {A("fe80::1%eth0"), A("2001:db8::2")};
  resolver.answers["mapped.example"] = {A("::ffff:203.0.113.8"), A("2001:db8::3")};
  resolver.answers["none.example"] = {};
  struct Case {
    const char* host;
    bool tunnel;
    std::string want;  // the address, or the error when `fails`
    bool fails;
  };
  const Case cases[] = {
      {"203.0.113.7", false, "203.0.113.7", false},
      {"203.0.113.7", true, "203.0.113.7", false},
      {"2001:db8::7", false, "endpoint must be IPv4 for Phase 1 full-tunnel route: 2001:db8::7", true},
      {"2001:db8::7", true, "2001:db8::7", false},
      {"::ffff:203.0.113.7", false, "endpoint must be IPv4 for Phase 1 full-tunnel route: ::ffff:203.0.113.7", true},
      {"::ffff:203.0.113.7", true, "203.0.113.7", false},
      {"fe80::1%eth0", true, "endpoint must not name a zone: fe80::1%eth0", true},
      {"dual.example", false, "203.0.113.7", false},
      {"dual.example", true, "203.0.113.7", false},
      {"v6.example", false, "no IPv4 address found for endpoint host: v6.example", true},
      {"v6.example", true, "2001:db8::2", false},
      {"mapped.example", true, "203.0.113.8", false},
      {"none.example", false, "no IPv4 address found for endpoint host: none.example", true},
      {"none.example", true, "no address found for endpoint host: none.example", true},
      {"", true, "endpoint host is required", true},
      {"missing.example", true, "lookup missing.example: no such host", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + (c.tunnel ? " tunnel" : " block"));
    auto got = ResolveEndpoint(base::Background(), &resolver, c.host, c.tunnel);
    if (c.fails) {
      EXPECT_THAT(got, HasError(c.want));
      continue;
    }
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->String(), c.want);
  }
}

// ---- the full-tunnel plan over an IPv6 uplink ----

FullTunnelOptions IPv6Options() {
  FullTunnelOptions o;
  o.TunName = "talvoro0";
  o.TunAddress = P("10.8.0.2/24");
  o.Endpoint = A("2001:db8:9::7");
  o.DefaultRoute = DefaultRoute{A("fe80::1"), "eth0", {}};
  o.DNSMode = "disabled";
  o.IPv6Uplink = true;
  return o;
}

TEST(FullTunnelIPv6Uplink, PinFallbackAndRollback) {
  FullTunnelOptions o = IPv6Options();
  o.TransportGuard = true;
  auto plan = BuildFullTunnelPlan(o);
  ASSERT_THAT(plan, IsOk());
  EXPECT_EQ(Rows(plan->Apply), Rows({
                                   Cmd("ip link set dev talvoro0 mtu 1350"),
                                   Cmd("ip addr replace 10.8.0.2/24 dev talvoro0"),
                                   Cmd("ip link set dev talvoro0 up"),
                                   Cmd("ip -6 route replace 2001:db8:9::7 via fe80::1 dev eth0 metric 1"),
                                   Cmd("ip -6 route replace unreachable 2001:db8:9::7 metric 4294967295"),
                                   Cmd("ip route replace 0.0.0.0/1 dev talvoro0"),
                                   Cmd("ip route replace 128.0.0.0/1 dev talvoro0"),
                               }));
  EXPECT_EQ(Rows(plan->Rollback), Rows({
                                      Opt("ip route del 0.0.0.0/1 dev talvoro0"),
                                      Opt("ip route del 128.0.0.0/1 dev talvoro0"),
                                      Opt("ip -6 route del unreachable 2001:db8:9::7 metric 4294967295"),
                                      Opt("ip -6 route del 2001:db8:9::7"),
                                      Opt("ip link set dev talvoro0 down"),
                                  }));
}

TEST(FullTunnelIPv6Uplink, EarlierRouteRestoredAndReadBack) {
  FullTunnelOptions o = IPv6Options();
  o.DefaultRoute = DefaultRoute{A("2001:db8:2::1"), "eth1", {}};
  RouteSnapshot earlier;
  earlier.Valid = true;
  earlier.Destination = "2001:db8:9::7";
  earlier.Gateway = A("fe80::9");
  earlier.Device = "eth0";
  earlier.Source = A("2001:db8:1::2");
  earlier.Metric = 1024;
  earlier.HasMetric = true;
  o.EndpointRoute = earlier;
  auto plan = BuildFullTunnelPlan(o);
  ASSERT_THAT(plan, IsOk());
  EXPECT_EQ(Rows(plan->Apply)[3], testing::Row(Cmd("ip -6 route replace 2001:db8:9::7 via 2001:db8:2::1 dev eth1 "
                                                   "metric 1")));
  EXPECT_EQ(Rows(plan->Rollback), Rows({
                                      Opt("ip route del 0.0.0.0/1 dev talvoro0"),
                                      Opt("ip route del 128.0.0.0/1 dev talvoro0"),
                                      Opt("ip -6 route del 2001:db8:9::7"),
                                      Cmd("ip -6 route replace 2001:db8:9::7 via fe80::9 dev eth0 src "
                                          "2001:db8:1::2 metric 1024"),
                                      Opt("ip link set dev talvoro0 down"),
                                  }));
  // A later plan finds the host's own route in the rollback list on the host.
  EXPECT_EQ(EndpointRouteInRollback(plan->Rollback, o.Endpoint), std::optional<RouteSnapshot>(earlier));
  EXPECT_EQ(EndpointRouteInRollback(plan->Rollback, A("2001:db8:9::8")), std::nullopt);
  auto none = BuildFullTunnelPlan(IPv6Options());
  ASSERT_THAT(none, IsOk());
  EXPECT_EQ(EndpointRouteInRollback(none->Rollback, A("2001:db8:9::7")), std::optional<RouteSnapshot>(RouteSnapshot{}));
}

TEST(FullTunnelIPv6Uplink, FamilyChecks) {
  struct Case {
    const char* name;
    std::function<void(FullTunnelOptions&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"block refuses an IPv6 endpoint", [](FullTunnelOptions& o) { o.IPv6Uplink = false; },
       "endpoint must be IPv4: 2001:db8:9::7"},
      {"IPv4-mapped endpoint", [](FullTunnelOptions& o) { o.Endpoint = A("::ffff:203.0.113.7"); },
       "endpoint must be IPv4: ::ffff:203.0.113.7"},
      {"IPv4 gateway for an IPv6 endpoint", [](FullTunnelOptions& o) { o.DefaultRoute.Gateway = A("192.0.2.1"); },
       "default route gateway must be IPv6: 192.0.2.1"},
      {"IPv6 gateway for an IPv4 endpoint", [](FullTunnelOptions& o) { o.Endpoint = A("203.0.113.7"); },
       "default route gateway must be IPv4: fe80::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FullTunnelOptions o = IPv6Options();
    c.change(o);
    EXPECT_THAT(BuildFullTunnelPlan(o), HasError(c.error));
  }
  FullTunnelConfig config;
  config.TunName = "talvoro0";
  config.TunAddress = P("10.8.0.2/24");
  config.Endpoint = A("2001:db8:9::7");
  config.EndpointGateway = A("192.0.2.1");
  config.EndpointDevice = "eth0";
  config.DNSMode = "disabled";
  config.IPv6Uplink = true;
  EXPECT_THAT(FullTunnelPlan(config), HasError("endpoint gateway must be IPv6: 192.0.2.1"));
  // An IPv4 endpoint in "tunnel" is planned exactly as in "block".
  FullTunnelOptions v4 = IPv6Options();
  v4.Endpoint = A("203.0.113.7");
  v4.DefaultRoute = DefaultRoute{A("192.0.2.1"), "eth0", {}};
  v4.TransportGuard = true;
  auto tunnel = BuildFullTunnelPlan(v4);
  v4.IPv6Uplink = false;
  auto block = BuildFullTunnelPlan(v4);
  ASSERT_THAT(tunnel, IsOk());
  ASSERT_THAT(block, IsOk());
  EXPECT_EQ(Rows(tunnel->Apply), Rows(block->Apply));
  EXPECT_EQ(Rows(tunnel->Rollback), Rows(block->Rollback));
}

TEST(FullTunnelIPv6Uplink, TransportFallbackFamilies) {
  EXPECT_THAT(TransportFallbackCommands(A("2001:db8:9::7")), HasError("endpoint must be IPv4: 2001:db8:9::7"));
  auto six = TransportFallbackRollbackCommands(A("2001:db8:9::7"), true);
  ASSERT_THAT(six, IsOk());
  EXPECT_EQ(Rows(*six), Rows({Opt("ip -6 route del unreachable 2001:db8:9::7 metric 4294967295")}));
  auto four = TransportFallbackCommands(A("203.0.113.7"), true);
  ASSERT_THAT(four, IsOk());
  EXPECT_EQ(Rows(*four), Rows({Cmd("ip route replace unreachable 203.0.113.7 metric 4294967295")}));
}

// ---- the kill switch and guards over an IPv6 uplink ----

KillSwitchConfig IPv6KillSwitch() {
  KillSwitchConfig c;
  c.Interface = "talvoro0";
  c.Endpoint = A("2001:db8:9::7");
  c.Port = 443;
  c.Bypasses = {TCPBypass{A("203.0.113.20"), 8443, "tcp"}, TCPBypass{A("2001:db8::20"), 443, "TCP"}};
  c.IPv6Uplink = true;
  return c;
}

TEST(KillSwitchIPv6Uplink, NftEndpointRulesComeBeforeIPv6IsHeld) {
  auto plan = NftKillSwitchPlan(IPv6KillSwitch());
  ASSERT_THAT(plan, IsOk());
  EXPECT_EQ(Rows(plan->Apply),
            Rows({
                Opt("nft delete table inet talvoro"),
                Cmd("nft add table inet talvoro"),
                Cmd("nft add chain inet talvoro output { type filter hook output priority 0 ; policy drop ; }"),
                Cmd("nft add rule inet talvoro output oifname lo accept"),
                Cmd("nft add rule inet talvoro output ip6 daddr 2001:db8:9::7 tcp dport 443 accept"),
                Cmd("nft add rule inet talvoro output ip6 daddr 2001:db8::20 tcp dport 443 accept"),
                Cmd("nft add rule inet talvoro output icmpv6 type nd-router-solicit accept"),
                Cmd("nft add rule inet talvoro output icmpv6 type nd-neighbor-solicit accept"),
                Cmd("nft add rule inet talvoro output icmpv6 type nd-neighbor-advert accept"),
                Cmd("nft add rule inet talvoro output meta nfproto ipv6 drop"),
                Cmd("nft add rule inet talvoro output ip daddr 203.0.113.20 tcp dport 8443 accept"),
                Cmd("nft add rule inet talvoro output oifname talvoro0 accept"),
            }));
  EXPECT_EQ(Rows(plan->Rollback), Rows({Opt("nft delete table inet talvoro")}));
  auto guard = NftFailClosedGuardPlan(IPv6KillSwitch());
  ASSERT_THAT(guard, IsOk());
  EXPECT_EQ(Rows(guard->Apply)[4],
            testing::Row(Cmd("nft add rule inet talvoro_guard output ip6 daddr 2001:db8:9::7 tcp dport 443 accept")));
}

TEST(KillSwitchIPv6Uplink, IptablesEndpointRulesInTheIPv6Chain) {
  auto plan = IptablesKillSwitchPlan(IPv6KillSwitch());
  ASSERT_THAT(plan, IsOk());
  EXPECT_EQ(Rows(plan->Apply), Rows({
                                   Opt("iptables -D OUTPUT -j TALVORO_OUTPUT"),
                                   Opt("iptables -F TALVORO_OUTPUT"),
                                   Opt("iptables -X TALVORO_OUTPUT"),
                                   Opt("ip6tables -D OUTPUT -j TALVORO_OUTPUT"),
                                   Opt("ip6tables -F TALVORO_OUTPUT"),
                                   Opt("ip6tables -X TALVORO_OUTPUT"),
                                   Cmd("ip6tables -N TALVORO_OUTPUT"),
                                   Cmd("ip6tables -A TALVORO_OUTPUT -o lo -j ACCEPT"),
                                   Cmd("ip6tables -A TALVORO_OUTPUT -d 2001:db8:9::7/128 -p tcp --dport 443 -j ACCEPT"),
                                   Cmd("ip6tables -A TALVORO_OUTPUT -d 2001:db8::20/128 -p tcp --dport 443 -j ACCEPT"),
                                   Cmd("ip6tables -A TALVORO_OUTPUT -p ipv6-icmp --icmpv6-type router-solicitation "
                                       "-j ACCEPT"),
                                   Cmd("ip6tables -A TALVORO_OUTPUT -p ipv6-icmp --icmpv6-type neighbour-solicitation "
                                       "-j ACCEPT"),
                                   Cmd("ip6tables -A TALVORO_OUTPUT -p ipv6-icmp --icmpv6-type "
                                       "neighbour-advertisement -j ACCEPT"),
                                   Cmd("ip6tables -A TALVORO_OUTPUT -j DROP"),
                                   Cmd("ip6tables -I OUTPUT 1 -j TALVORO_OUTPUT"),
                                   Cmd("iptables -N TALVORO_OUTPUT"),
                                   Cmd("iptables -A TALVORO_OUTPUT -o lo -j ACCEPT"),
                                   Cmd("iptables -A TALVORO_OUTPUT -d 203.0.113.20/32 -p tcp --dport 8443 -j ACCEPT"),
                                   Cmd("iptables -A TALVORO_OUTPUT -o talvoro0 -j ACCEPT"),
                                   Cmd("iptables -A TALVORO_OUTPUT -j DROP"),
                                   Cmd("iptables -I OUTPUT 1 -j TALVORO_OUTPUT"),
                               }));
  KillSwitchConfig udp = IPv6KillSwitch();
  udp.Protocol = "udp";
  udp.Bypasses.clear();
  udp.Name = "TALVORO_RESUME";
  auto guard = IptablesFailClosedGuardPlan(udp);
  ASSERT_THAT(guard, IsOk());
  const std::vector<std::string> rows = Rows(guard->Apply);
  const std::string rule =
      testing::Row(Cmd("ip6tables -A TALVORO_RESUME -d 2001:db8:9::7/128 -p udp --dport 443 -j ACCEPT"));
  EXPECT_EQ(std::count(rows.begin(), rows.end(), rule), 1);
  EXPECT_EQ(std::find(rows.begin(), rows.end(), rule)[-1],
            testing::Row(Cmd("ip6tables -A TALVORO_RESUME -o lo -j ACCEPT")));
}

TEST(KillSwitchIPv6Uplink, BlockKeepsTheIPv4OnlyErrors) {
  KillSwitchConfig c = IPv6KillSwitch();
  c.IPv6Uplink = false;
  EXPECT_THAT(NftKillSwitchPlan(c), HasError("kill switch endpoint must be IPv4: 2001:db8:9::7"));
  EXPECT_THAT(IptablesFailClosedGuardPlan(c), HasError("kill switch endpoint must be IPv4: 2001:db8:9::7"));
  c.Endpoint = A("203.0.113.7");
  EXPECT_THAT(IptablesKillSwitchPlan(c), HasError("kill switch endpoint must be IPv4: 2001:db8::20"));
  EXPECT_THAT(normalizeTCPBypasses(A("::ffff:203.0.113.7"), 443, "", {}, true),
              HasError("kill switch endpoint must be IPv4: ::ffff:203.0.113.7"));
}

// ---- rollback forms ----

TEST(RollbackGrammarIPv6, EveryIPv6RollbackLineIsAccepted) {
  std::vector<Command> all;
  FullTunnelOptions o = IPv6Options();
  o.TransportGuard = true;
  RouteSnapshot earlier;
  earlier.Valid = true;
  earlier.Destination = "2001:db8:9::7/128";
  earlier.Gateway = A("fe80::9");
  earlier.Device = "wlp2s0";
  earlier.Source = A("2001:db8:1::2");
  earlier.Metric = 600;
  earlier.HasMetric = true;
  for (bool withEarlier : {false, true}) {
    o.EndpointRoute = withEarlier ? earlier : RouteSnapshot{};
    auto plan = BuildFullTunnelPlan(o);
    ASSERT_THAT(plan, IsOk());
    all.insert(all.end(), plan->Rollback.begin(), plan->Rollback.end());
  }
  for (auto build : {NftKillSwitchPlan, NftFailClosedGuardPlan, IptablesKillSwitchPlan, IptablesFailClosedGuardPlan}) {
    auto plan = build(IPv6KillSwitch());
    ASSERT_THAT(plan, IsOk());
    all.insert(all.end(), plan->Rollback.begin(), plan->Rollback.end());
  }
  for (const Command& c : all) EXPECT_TRUE(isPlanRollbackToolCommand(c, "talvoro0")) << c.String();
}

TEST(RollbackGrammarIPv6, NearMissesAreRefused) {
  for (const char* form : {
           "ip -6 route del 203.0.113.7",
           "ip -6 route del 2001:db8::/64",
           "ip -6 route del 2001:db8::7/128",
           "ip -6 route del fe80::1%eth0",
           "ip -6 route del ::ffff:203.0.113.7",
           "ip -6 route del 2001:db8::7 table 5",
           "ip -6 route del 2001:db8::7 dev eth0",
           "ip -6 route del default",
           "ip -6 route del edge.test",
           "ip -6 route flush table main",
           "ip -6 route add 2001:db8::7 via fe80::1",
           "ip -6 route replace 203.0.113.7 via 192.0.2.1",
           "ip -6 route replace 2001:db8::7 via 192.0.2.1",
           "ip -6 route replace 2001:db8::7 src 192.0.2.2",
           "ip -6 route replace 2001:db8::7 via fe80::1%eth0",
           "ip -6 route replace 2001:db8::7 dev eth0 via fe80::1",
           "ip -6 route replace 2001:db8::7 metric x",
           "ip -6 route replace 2001:db8::7 table 7476",
           "ip -6 route replace 2001:db8::7 dev -batch",
           "ip -6 route replace default dev eth0",
           "ip -6 route del unreachable 2001:db8::7",
           "ip -6 route del unreachable 2001:db8::7 metric 1",
           "ip -6 route del unreachable 203.0.113.7 metric 4294967295",
           "ip -6 route del unreachable 2001:db8::7/128 metric 4294967295",
           "ip -6 route del 0.0.0.0/1 dev talvoro0",
           "ip -6 link set dev talvoro0 down",
           "ip -6 rule del fwmark 0x7476 lookup 7476 priority 7476",
           "ip -6 -6 route del 2001:db8::7",
           "ip -6 -batch /tmp/batch",
           "ip -4 route del 2001:db8::7",
           "ip -6",
           "ip route del 2001:db8::7 -6",
       }) {
    EXPECT_FALSE(isPlanRollbackToolCommand(Cmd(form), "talvoro0")) << form;
  }
}

TEST(RollbackGrammarIPv6, AbsentRoutesCountAsDone) {
  const std::vector<std::string> del{"-6", "route", "del", "2001:db8:9::7"};
  EXPECT_TRUE(mayCountAsDone("ip", del));
  EXPECT_TRUE(cleanupAlreadyAbsent("ip", del, true, "RTNETLINK answers: No such process\n"));
  EXPECT_FALSE(cleanupAlreadyAbsent("ip", del, true, "RTNETLINK answers: Operation not permitted\n"));
  EXPECT_TRUE(restoreTargetGone("ip", {"-6", "route", "replace", "2001:db8:9::7", "via", "fe80::1", "dev", "eth9"},
                                "Cannot find device \"eth9\"\n"));
}

}  // namespace
}  // namespace talvoro::netops
