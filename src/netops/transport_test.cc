/*
 * Checks the endpoint's fallback route at three levels: the commands built for it alone, the
 * recognition of the pin in front of it, and its place in the whole full-tunnel plan. Commands are
 * compared as rows, so their order and their optional marking count as well as their words. Pin
 * recognition is tried first on snapshots built by hand and then on ones parsed from ip's JSON and
 * text output. The plan test also reads the endpoint's earlier route back out of the rollback
 * list. Nothing here runs ip: the tests work on values and text only.
 */
#include "netops/transport.h"

#include <string>
#include <vector>

#include "netops/fulltunnel.h"
#include "netops/rollback_grammar.h"
#include "netops/testing/plan_rows.h"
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
using testing::Row;
using testing::Rows;

// Both builders are called without allowIPv6, so its default, false, is what the refusals below
// rely on. The apply command is expected as required and the rollback as optional.
TEST(TransportFallback, Commands) {
  auto apply = TransportFallbackCommands(A("203.0.113.7"));
  ASSERT_THAT(apply, IsOk());
  EXPECT_EQ(Rows(*apply), Rows({Cmd("ip route replace unreachable 203.0.113.7 metric 4294967295")}));
  auto rollback = TransportFallbackRollbackCommands(A("203.0.113.7"));
  ASSERT_THAT(rollback, IsOk());
  EXPECT_EQ(Rows(*rollback), Rows({Opt("ip route del unreachable 203.0.113.7 metric 4294967295")}));

  struct Case {
    IPAddr endpoint;
    std::string error;
  };
  // An unset address and an IPv6 one are refused with different messages, and the rollback builder
  // must refuse exactly what the apply builder refuses, since both go through the same endpoint
  // check.
  for (const Case& c : std::vector<Case>{{IPAddr(), "endpoint IPv4 is required"},
                                         {A("2001:db8::7"), "endpoint must be IPv4: 2001:db8::7"}}) {
    EXPECT_THAT(TransportFallbackCommands(c.endpoint), HasError(c.error));
    EXPECT_THAT(TransportFallbackRollbackCommands(c.endpoint), HasError(c.error));
  }
}

TEST(TransportFallback, EndpointRoutePinned) {
  const DefaultRoute viaGateway{A("192.0.2.1"), "eth0", A("192.0.2.10")};
  // A default route without a gateway, as on a point-to-point link: the pin then names the device
  // alone, and an empty gateway is the matching value.
  const DefaultRoute deviceOnly{IPAddr(), "ppp0", IPAddr()};
  // Builds a valid IPv4 route to the endpoint. A metric of 0 stands for none given, so HasMetric
  // is derived from it, and each row states only what matters to it.
  auto snapshot = [](IPAddr gateway, std::string device, int64_t metric = 0) {
    RouteSnapshot s;
    s.Valid = true;
    s.Destination = "203.0.113.7";
    s.Gateway = gateway;
    s.Device = std::move(device);
    s.Metric = metric;
    s.HasMetric = metric != 0;
    return s;
  };
  struct Case {
    const char* name;
    RouteSnapshot now;
    DefaultRoute route;
    bool pinned;
  };
  // The refused rows mostly change one thing from a route that would pass: the gateway, the
  // device, or the metric (50 where an IPv4 pin needs 0). The fallback row differs in all three.
  // In the last row gateway, device and metric are all equal, so only the rule that the default
  // route must name a device refuses it.
  const Case cases[] = {
      {"the pin through the gateway", snapshot(A("192.0.2.1"), "eth0"), viaGateway, true},
      {"the pin on a device route", snapshot(IPAddr(), "ppp0"), deviceOnly, true},
      {"no route at all", RouteSnapshot{}, viaGateway, false},
      {"the fallback alone", snapshot(IPAddr(), "", kTransportFallbackMetric), viaGateway, false},
      {"through another gateway", snapshot(A("192.0.2.2"), "eth0"), viaGateway, false},
      {"through another device", snapshot(A("192.0.2.1"), "wlan0"), viaGateway, false},
      {"a route of the host's with a metric", snapshot(A("192.0.2.1"), "eth0", 50), viaGateway, false},
      {"a gateway where the default route has none", snapshot(A("192.0.2.1"), "ppp0"), deviceOnly, false},
      {"no device on either side", snapshot(IPAddr(), ""), DefaultRoute{}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(EndpointRoutePinned(c.now, c.route), c.pinned) << c.name;
}

// The endpoint's routes as `ip -json route show <endpoint>` prints them:
// the pin and the fallback behind it, and the fallback alone once the
// uplink took the pin with it.
TEST(TransportFallback, EndpointRoutePinnedAsDiscovered) {
  const IPAddr endpoint = A("203.0.113.7");
  // The third member stays empty here because the pin check reads only the gateway and the device
  // of the default route.
  const DefaultRoute route{A("192.0.2.1"), "eth0", IPAddr()};
  // Two routes to the same destination are listed, and the snapshot must describe the first. The
  // pin's entry has no metric key, which has to read as 0 for the check to hold.
  auto both =
      ParseEndpointRouteJSON(endpoint, R"([{"dst":"203.0.113.7","gateway":"192.0.2.1","dev":"eth0","flags":[]},)"
                                       R"({"type":"unreachable","dst":"203.0.113.7","metric":4294967295,"flags":[]}])");
  ASSERT_THAT(both, IsOk());
  EXPECT_TRUE(EndpointRoutePinned(*both, route));
  // With the pin gone the unreachable entry is the first route. It has no gateway and no device,
  // and its metric is 4294967295, so it must parse without error and still not pass for the pin.
  auto fallbackOnly = ParseEndpointRouteJSON(
      endpoint, R"([{"type":"unreachable","dst":"203.0.113.7","metric":4294967295,"flags":[]}])");
  ASSERT_THAT(fallbackOnly, IsOk());
  EXPECT_FALSE(EndpointRoutePinned(*fallbackOnly, route));
  // The same two states in ip's plain text form, with the blank before each line end kept in the
  // input. Both parsers must lead to the same answers.
  auto text = ParseEndpointRouteText(endpoint,
                                     "203.0.113.7 via 192.0.2.1 dev eth0 \n"
                                     "unreachable 203.0.113.7 metric 4294967295 \n");
  ASSERT_THAT(text, IsOk());
  EXPECT_TRUE(EndpointRoutePinned(*text, route));
  auto textFallbackOnly = ParseEndpointRouteText(endpoint, "unreachable 203.0.113.7 metric 4294967295 \n");
  ASSERT_THAT(textFallbackOnly, IsOk());
  EXPECT_FALSE(EndpointRoutePinned(*textFallbackOnly, route));
}

// The options shared by the plan cases, with the guard on. RouteTable and EndpointRoute are left
// for each case to set.
FullTunnelOptions GuardedOptions() {
  FullTunnelOptions o;
  o.TunName = "talvoro0";
  o.TunAddress = P("10.8.0.2/24");
  o.Endpoint = A("203.0.113.7");
  o.DefaultRoute = DefaultRoute{A("192.0.2.1"), "eth0", A("192.0.2.10")};
  o.DNSMode = "disabled";
  o.TransportGuard = true;
  return o;
}

// The fallback goes in right behind the pin and comes out right before the
// pin's deletion, which would otherwise take the fallback when the pin is
// already gone; in the main table also when the half-default routes are in
// a table of their own; after it the host's earlier route is put back.
TEST(TransportFallback, InTheFullTunnelPlan) {
  RouteSnapshot earlier;
  earlier.Valid = true;
  earlier.Destination = "203.0.113.7";
  earlier.Gateway = A("192.0.2.3");
  earlier.Device = "eth0";
  earlier.Metric = 50;
  earlier.HasMetric = true;
  struct Case {
    const char* name;
    int table;
    RouteSnapshot endpointRoute;
    std::vector<Command> apply, rollback;
  };
  // The lists hold only the route commands. Table 0 adds no table words; 7476 adds them to the two
  // half-default routes but not to the pin or the fallback. The empty snapshot of the first case
  // means that no restoring command follows the pin's deletion.
  const Case cases[] = {
      {"main table",
       0,
       {},
       {Cmd("ip route replace 203.0.113.7 via 192.0.2.1 dev eth0"),
        Cmd("ip route replace unreachable 203.0.113.7 metric 4294967295"),
        Cmd("ip route replace 0.0.0.0/1 dev talvoro0"), Cmd("ip route replace 128.0.0.0/1 dev talvoro0")},
       {Opt("ip route del 0.0.0.0/1 dev talvoro0"), Opt("ip route del 128.0.0.0/1 dev talvoro0"),
        Opt("ip route del unreachable 203.0.113.7 metric 4294967295"), Opt("ip route del 203.0.113.7")}},
      {"half-default routes in the split table, an earlier endpoint route",
       7476,
       earlier,
       {Cmd("ip route replace 203.0.113.7 via 192.0.2.1 dev eth0"),
        Cmd("ip route replace unreachable 203.0.113.7 metric 4294967295"),
        Cmd("ip route replace 0.0.0.0/1 dev talvoro0 table 7476"),
        Cmd("ip route replace 128.0.0.0/1 dev talvoro0 table 7476")},
       {Opt("ip route del 0.0.0.0/1 dev talvoro0 table 7476"), Opt("ip route del 128.0.0.0/1 dev talvoro0 table 7476"),
        Opt("ip route del unreachable 203.0.113.7 metric 4294967295"), Opt("ip route del 203.0.113.7"),
        Cmd("ip route replace 203.0.113.7 via 192.0.2.3 dev eth0 metric 50")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FullTunnelOptions o = GuardedOptions();
    o.RouteTable = c.table;
    o.EndpointRoute = c.endpointRoute;
    auto plan = BuildFullTunnelPlan(o);
    ASSERT_THAT(plan, IsOk());
    EXPECT_EQ(plan->Name, "full-tunnel");
    // The device is set up before any route names it. These commands are the same in both cases,
    // so they are added here.
    std::vector<Command> apply{Cmd("ip link set dev talvoro0 mtu 1350"),
                               Cmd("ip addr replace 10.8.0.2/24 dev talvoro0"), Cmd("ip link set dev talvoro0 up")};
    apply.insert(apply.end(), c.apply.begin(), c.apply.end());
    std::vector<Command> rollback = c.rollback;
    // Taking the device down comes last in both cases, after the routes have been dealt with.
    rollback.push_back(Opt("ip link set dev talvoro0 down"));
    EXPECT_EQ(Rows(plan->Apply), Rows(apply));
    EXPECT_EQ(Rows(plan->Rollback), Rows(rollback));
    // Read back from the state file, the whole list runs.
    for (const Command& command : plan->Rollback) {
      EXPECT_TRUE(isPlanRollbackToolCommand(command, "talvoro0")) << Row(command);
    }
    // The route the rollback puts back is still found behind the fallback.
    auto recorded = EndpointRouteInRollback(plan->Rollback, o.Endpoint);
    // A value is expected even in the first case, where nothing is restored: it must then equal an
    // empty snapshot. In the second, the gateway, device and metric 50 have to be recovered from
    // the rollback commands alone.
    ASSERT_TRUE(recorded.has_value());
    EXPECT_EQ(*recorded, c.endpointRoute);
  }
}

}  // namespace
}  // namespace talvoro::netops
