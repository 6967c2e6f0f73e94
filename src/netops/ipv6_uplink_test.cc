// The tunnel over an IPv6 uplink: the IPv6 pin, fallback and kill switch
// rules, and their rollback forms (the IPv6 discovery is tested beside the
// IPv4 one, in discovery_test.cc).
#include <optional>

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

// The host's own route to the IPv6 endpoint before a plan.
RouteSnapshot Earlier6(const std::string& destination, const std::string& device, int64_t metric) {
  // The snapshot sets each field that a restore command prints, so the restored row in
  // EarlierRouteRestoredAndReadBack carries via, dev, src and metric. Tests that need a route
  // without one of these clear the field afterwards.
  RouteSnapshot s;
  s.Valid = true;
  s.Destination = destination;
  s.Gateway = A("fe80::9");
  s.Device = device;
  s.Source = A("2001:db8:1::2");
  s.Metric = metric;
  s.HasMetric = true;
  return s;
}

// ---- the IPv6 pin ----

TEST(TransportPinIPv6, ThePinHasMetricOneAndTheHostsOwnRouteIsNotIt) {
  // The gateway and device equal those Earlier6 fills in, so the first two checks cannot be
  // decided by a differing next hop.
  const DefaultRoute route{A("fe80::9"), "eth0", {}};
  RouteSnapshot pin = Earlier6("2001:db8:9::7", "eth0", kIPv6PinMetric);
  // The pin command names no src, as the planned row "ip -6 route replace 2001:db8:9::7 via
  // fe80::1 dev eth0 metric 1" shows, so the pin is modelled without a source address.
  pin.Source = IPAddr();
  EXPECT_TRUE(EndpointRoutePinned(pin, route));
  // Gateway and device match the default route here too, yet the route is not taken for the pin:
  // it has metric 1024 and a source. Taking it for the pin would mean that the host's own route is
  // not put back on rollback.
  EXPECT_FALSE(EndpointRoutePinned(Earlier6("2001:db8:9::7", "eth0", 1024), route));
  // The default gateway has moved from fe80::9 to fe80::1, so a pin through the old gateway no
  // longer counts.
  EXPECT_FALSE(EndpointRoutePinned(pin, DefaultRoute{A("fe80::1"), "eth0", {}}));
  // An IPv4 endpoint's pin has no metric, as before.
  RouteSnapshot pin4 = pin;
  // Only the destination changes, so the address family alone decides which metric is expected:
  // metric 1, right for IPv6, is now refused.
  pin4.Destination = "203.0.113.7";
  EXPECT_FALSE(EndpointRoutePinned(pin4, route));
  // HasMetric stays true, so a metric reported as 0 is treated the same as a pin that was set
  // without one.
  pin4.Metric = 0;
  EXPECT_TRUE(EndpointRoutePinned(pin4, route));
}

// ---- the full-tunnel plan over an IPv6 uplink ----

FullTunnelOptions IPv6Options() {
  // The TUN address is IPv4 while the endpoint and its gateway are IPv6, so a plan from these
  // options mixes "ip" and "ip -6" rows. TransportGuard and EndpointRoute are left at their
  // defaults; a test that wants the fallback or an earlier route sets them on its copy.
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
  // The guard adds the unreachable route to Apply and its delete to Rollback; the other rows are
  // the same without it.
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
  // The /1 routes go first, so IPv4 traffic leaves the tunnel before the endpoint's routes are
  // taken away. The fallback is deleted by type and metric, which keeps that delete from matching
  // the pin for the same address.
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
  // The default route now leaves through eth1, while the earlier route uses fe80::9 on eth0. The
  // earlier route is therefore the host's own and has to come back on rollback.
  o.DefaultRoute = DefaultRoute{A("2001:db8:2::1"), "eth1", {}};
  const RouteSnapshot earlier = Earlier6("2001:db8:9::7", "eth0", 1024);
  o.EndpointRoute = earlier;
  auto plan = BuildFullTunnelPlan(o);
  ASSERT_THAT(plan, IsOk());
  // Index 3 is the first row after the mtu, address and up commands, which is where the pin
  // belongs. This plan has no TransportGuard, so no unreachable row follows it.
  EXPECT_EQ(Rows(plan->Apply)[3], testing::Row(Cmd("ip -6 route replace 2001:db8:9::7 via 2001:db8:2::1 dev eth1 "
                                                   "metric 1")));
  // The pin is deleted before the earlier route is written. IPv6 keeps routes of different metric
  // side by side, so a replace at metric 1024 would not remove the pin at metric 1, and a delete
  // after the restore could hit the restored route. The restore is a required command, unlike the
  // deletes around it, because failing to put the host's route back must not pass unnoticed.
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
  // There are three distinct answers: a filled snapshot when the list restores a route for this
  // endpoint, nullopt when the list does not deal with the address at all, and an empty snapshot,
  // checked below, when the list removes a pin but had no earlier route to restore.
  EXPECT_EQ(EndpointRouteInRollback(plan->Rollback, A("2001:db8:9::8")), std::nullopt);
  // No EndpointRoute is set here, so the rollback holds the pin's delete without a restore after
  // it.
  auto none = BuildFullTunnelPlan(IPv6Options());
  ASSERT_THAT(none, IsOk());
  EXPECT_EQ(EndpointRouteInRollback(none->Rollback, A("2001:db8:9::7")), std::optional<RouteSnapshot>(RouteSnapshot{}));
}

TEST(FullTunnelIPv6Uplink, FamilyChecks) {
  struct Case {
    const char* name;
    // The change is applied to a fresh IPv6Options() in each round, so one case cannot affect the
    // next.
    std::function<void(FullTunnelOptions&)> change;
    std::string error;
  };
  // The first case switches the uplink off and the second keeps it on, yet both report "must be
  // IPv4": an IPv4-mapped address is not accepted as IPv6. The last two leave endpoint and gateway
  // in different families, and the message then names the family that the endpoint calls for.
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
  // FullTunnelPlan is given the gateway directly instead of a default route, so the same family
  // mismatch is reported as "endpoint gateway" and not "default route gateway".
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
  // The gateway has to change along with the endpoint; the fe80::1 left by IPv6Options would be
  // refused for an IPv4 endpoint, as in the last case above.
  v4.DefaultRoute = DefaultRoute{A("192.0.2.1"), "eth0", {}};
  // With the guard on, the comparison covers the fallback rows as well.
  v4.TransportGuard = true;
  auto tunnel = BuildFullTunnelPlan(v4);
  // The same options are used again with just this flag changed, so a difference between the two
  // plans could come from nothing else.
  v4.IPv6Uplink = false;
  auto block = BuildFullTunnelPlan(v4);
  ASSERT_THAT(tunnel, IsOk());
  ASSERT_THAT(block, IsOk());
  EXPECT_EQ(Rows(tunnel->Apply), Rows(block->Apply));
  EXPECT_EQ(Rows(tunnel->Rollback), Rows(block->Rollback));
}

TEST(FullTunnelIPv6Uplink, TransportFallbackFamilies) {
  // Without the second argument an IPv6 endpoint is refused, so a caller has to opt in to the IPv6
  // form.
  EXPECT_THAT(TransportFallbackCommands(A("2001:db8:9::7")), HasError("endpoint must be IPv4: 2001:db8:9::7"));
  // The delete repeats the type and metric of the row that adds the fallback. If the two drifted
  // apart, the unreachable route would stay behind after rollback.
  auto six = TransportFallbackRollbackCommands(A("2001:db8:9::7"), true);
  ASSERT_THAT(six, IsOk());
  EXPECT_EQ(Rows(*six), Rows({Opt("ip -6 route del unreachable 2001:db8:9::7 metric 4294967295")}));
  // Opting in does not change an IPv4 endpoint: the row still begins with "ip route", without -6.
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
  // There is one bypass for each family, and the second spells its protocol "TCP" so that the
  // expected lower-case rows also prove the normalizing. Protocol of the main endpoint is left
  // unset, and the rows show it coming out as tcp.
  c.Bypasses = {TCPBypass{A("203.0.113.20"), 8443, "tcp"}, TCPBypass{A("2001:db8::20"), 443, "TCP"}};
  c.IPv6Uplink = true;
  return c;
}

TEST(KillSwitchIPv6Uplink, NftEndpointRulesComeBeforeIPv6IsHeld) {
  auto plan = NftKillSwitchPlan(IPv6KillSwitch());
  ASSERT_THAT(plan, IsOk());
  // Rules are tried from the top, and the first accept or drop decides within the chain. Both IPv6
  // endpoints and neighbour discovery must therefore precede the IPv6 drop. The IPv4 bypass may
  // follow it, because that drop matches IPv6 alone. The leading delete is optional since on a
  // first run there is no table to remove.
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
  // Deleting the table takes its chain and rules with it, so one command undoes the whole plan.
  EXPECT_EQ(Rows(plan->Rollback), Rows({Opt("nft delete table inet talvoro")}));
  auto guard = NftFailClosedGuardPlan(IPv6KillSwitch());
  ASSERT_THAT(guard, IsOk());
  // Index 4 follows the delete, the table, the chain and the loopback rule, so the endpoint is the
  // first thing accepted after loopback. The row also shows the guard using a table of its own,
  // talvoro_guard.
  EXPECT_EQ(Rows(guard->Apply)[4],
            testing::Row(Cmd("nft add rule inet talvoro_guard output ip6 daddr 2001:db8:9::7 tcp dport 443 accept")));
}

TEST(KillSwitchIPv6Uplink, IptablesEndpointRulesInTheIPv6Chain) {
  auto plan = IptablesKillSwitchPlan(IPv6KillSwitch());
  ASSERT_THAT(plan, IsOk());
  // Old chains of both families are unhooked, flushed and deleted first, in that order, because
  // iptables refuses to delete a chain that is still referenced or not empty. Each new chain is
  // hooked into OUTPUT as its last step, once its final DROP is there.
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
  // With no bypasses left, the one IPv6 address is the main endpoint, which must be enough by
  // itself to get an IPv6 accept.
  udp.Bypasses.clear();
  udp.Name = "TALVORO_RESUME";
  auto guard = IptablesFailClosedGuardPlan(udp);
  ASSERT_THAT(guard, IsOk());
  const std::vector<std::string> rows = Rows(guard->Apply);
  const std::string rule =
      testing::Row(Cmd("ip6tables -A TALVORO_RESUME -d 2001:db8:9::7/128 -p udp --dport 443 -j ACCEPT"));
  // The count catches both a missing rule and one written twice.
  EXPECT_EQ(std::count(rows.begin(), rows.end(), rule), 1);
  // The index -1 reads the row just before the match, so the loopback accept has to stand directly
  // ahead of the endpoint rule.
  EXPECT_EQ(std::find(rows.begin(), rows.end(), rule)[-1],
            testing::Row(Cmd("ip6tables -A TALVORO_RESUME -o lo -j ACCEPT")));
}

TEST(KillSwitchIPv6Uplink, BlockKeepsTheIPv4OnlyErrors) {
  KillSwitchConfig c = IPv6KillSwitch();
  c.IPv6Uplink = false;
  // The main endpoint is checked ahead of the bypasses, so the error names 2001:db8:9::7 although
  // the second bypass is IPv6 too.
  EXPECT_THAT(NftKillSwitchPlan(c), HasError("kill switch endpoint must be IPv4: 2001:db8:9::7"));
  EXPECT_THAT(IptablesFailClosedGuardPlan(c), HasError("kill switch endpoint must be IPv4: 2001:db8:9::7"));
  // Now the endpoint and the first bypass pass, and the error moves on to the second bypass,
  // 2001:db8::20.
  c.Endpoint = A("203.0.113.7");
  EXPECT_THAT(IptablesKillSwitchPlan(c), HasError("kill switch endpoint must be IPv4: 2001:db8::20"));
  // Even with IPv6 allowed, an IPv4-mapped address is refused, as it is in the tunnel plan.
  EXPECT_THAT(normalizeTCPBypasses(A("::ffff:203.0.113.7"), 443, "", {}, true),
              HasError("kill switch endpoint must be IPv4: ::ffff:203.0.113.7"));
}

// ---- rollback forms ----

TEST(RollbackGrammarIPv6, EveryIPv6RollbackLineIsAccepted) {
  std::vector<Command> all;
  FullTunnelOptions o = IPv6Options();
  o.TransportGuard = true;
  // The destination carries an explicit /128 here, so the restore line built from such a snapshot
  // is checked against the grammar too.
  const RouteSnapshot earlier = Earlier6("2001:db8:9::7/128", "wlp2s0", 600);
  // The first round yields deletes alone; the second adds the "ip -6 route replace" line that
  // restores the earlier route.
  for (bool withEarlier : {false, true}) {
    o.EndpointRoute = withEarlier ? earlier : RouteSnapshot{};
    auto plan = BuildFullTunnelPlan(o);
    ASSERT_THAT(plan, IsOk());
    all.insert(all.end(), plan->Rollback.begin(), plan->Rollback.end());
  }
  // The four builders have the same signature, which lets one loop run them all. Their rollbacks
  // bring the nft, iptables and ip6tables forms into the list.
  for (auto build : {NftKillSwitchPlan, NftFailClosedGuardPlan, IptablesKillSwitchPlan, IptablesFailClosedGuardPlan}) {
    auto plan = build(IPv6KillSwitch());
    ASSERT_THAT(plan, IsOk());
    all.insert(all.end(), plan->Rollback.begin(), plan->Rollback.end());
  }
  // The grammar is given the TUN name because rollback lines name that device. A plan that gained
  // a rollback form unknown to the grammar would fail here with the line printed.
  for (const Command& c : all) EXPECT_TRUE(isPlanRollbackToolCommand(c, "talvoro0")) << c.String();
}

TEST(RollbackGrammarIPv6, NearMissesAreRefused) {
  // The forms lie close to accepted ones and differ in details such as the address family, a
  // prefix length, a zone, an extra word or the word order. The unreachable delete needs exactly
  // metric 4294967295: both metric 1 and no metric are refused. The -6 must come once, directly
  // after "ip".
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
    // The TUN name is the same as in the accepting test, so a refusal comes from the form of the
    // line and not from a different device.
    EXPECT_FALSE(isPlanRollbackToolCommand(Cmd(form), "talvoro0")) << form;
  }
}

TEST(RollbackGrammarIPv6, AbsentRoutesCountAsDone) {
  const std::vector<std::string> del{"-6", "route", "del", "2001:db8:9::7"};
  // This check sees the command without its output; whether a particular failure really means
  // "already absent" is decided from the error text below.
  EXPECT_TRUE(mayCountAsDone("ip", del));
  // "No such process" is how the kernel reports a route that does not exist, so the delete has
  // nothing left to do. "Operation not permitted" says nothing about the route being gone and has
  // to remain a failure.
  EXPECT_TRUE(cleanupAlreadyAbsent("ip", del, true, "RTNETLINK answers: No such process\n"));
  EXPECT_FALSE(cleanupAlreadyAbsent("ip", del, true, "RTNETLINK answers: Operation not permitted\n"));
  // A restore names the device the route used. When eth9 no longer exists there is nothing to
  // attach the route to, which is a different outcome from a restore that failed on a present
  // device.
  EXPECT_TRUE(restoreTargetGone("ip", {"-6", "route", "replace", "2001:db8:9::7", "via", "fe80::1", "dev", "eth9"},
                                "Cannot find device \"eth9\"\n"));
}

}  // namespace
}  // namespace talvoro::netops
