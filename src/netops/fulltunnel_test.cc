/*
 * Tests the full-tunnel plan in two ways: by comparing the exact command rows and error texts the
 * builders return, and by running the commands against a real kernel in a sandbox network
 * namespace. The builder tests start from valid input, change a field or a few, and compare the
 * apply list, the rollback list or the first error reported. The sandbox tests build a plan from
 * the routes discovered at that moment, run its apply list, probe routes, resolv.conf and real
 * packets, then run the rollback and compare the host state with one captured earlier. The capture
 * therefore has to come before the first apply.
 */
#include "netops/fulltunnel.h"

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "netops/resolvconf.h"
#include "netops/testing/netns.h"
#include "netops/testing/plan_rows.h"
#include "netops/transport.h"
#include "tests/testing.h"

namespace talvoro::netops {
namespace {

using base::IPAddr;
using base::IPPrefix;
using ::talvoro::testing::HasError;
using ::talvoro::testing::IsOk;
using testing::A;
using testing::Cmd;
using testing::Opt;
using testing::P;
using testing::Rows;

// The command name is written out instead of taken from kResolvConfCommand, so a changed constant
// makes the comparisons that use this helper fail. The content is the complete new file, one
// nameserver per line.
Command ResolvConfApply(const std::string& backup, const std::string& content) {
  return Command{"talvoro-resolvconf", {"apply", "/etc/resolv.conf", backup, content}, false};
}

// Takes only the target and the backup path: the content to put back comes from the backup, not
// from the command.
Command ResolvConfRestore(const std::string& backup) {
  return Command{"talvoro-resolvconf", {"restore", "/etc/resolv.conf", backup}, false};
}

FullTunnelOptions BaseOptions() {
  FullTunnelOptions o;
  o.TunName = "talvoro0";
  o.TunAddress = P("10.8.0.2/24");
  o.TunMTU = 0;
  o.EndpointHost = "vpn.example.net";
  o.Endpoint = A("203.0.113.7");
  o.DefaultRoute = DefaultRoute{A("192.0.2.1"), "eth0", A("192.0.2.10")};
  o.DNSMode = "resolvconf";
  o.DNSServers = {A("10.8.0.1")};
  o.ResolvConfBackupPath = "/var/lib/talvoro/netops/resolv.conf.backup";
  return o;
}

// ---- the complete plan ----

TEST(BuildFullTunnelPlan, ResolvConfModeWithGateway) {
  auto plan = BuildFullTunnelPlan(BaseOptions());
  ASSERT_THAT(plan, IsOk());
  EXPECT_EQ(plan->Name, "full-tunnel");
  const std::string backup = "/var/lib/talvoro/netops/resolv.conf.backup";
  // The order matters. The device has its address and is up before routes point at it, and the
  // endpoint's pin goes in before the half-default routes, because otherwise the transport's own
  // packets would enter the tunnel for a moment. The two /1 routes together cover all of IPv4 and
  // are more specific than the default /0, which therefore stays untouched; the endpoint's host
  // route is more specific still and wins over both.
  EXPECT_EQ(Rows(plan->Apply), Rows({
                                   Cmd("ip link set dev talvoro0 mtu 1350"),
                                   Cmd("ip addr replace 10.8.0.2/24 dev talvoro0"),
                                   Cmd("ip link set dev talvoro0 up"),
                                   Cmd("ip route replace 203.0.113.7 via 192.0.2.1 dev eth0"),
                                   Cmd("ip route replace 0.0.0.0/1 dev talvoro0"),
                                   Cmd("ip route replace 128.0.0.0/1 dev talvoro0"),
                                   ResolvConfApply(backup, "nameserver 10.8.0.1\noptions timeout:2 attempts:2\n"),
                               }));
  // The half-default routes go first, while the pin still keeps the transport on the uplink. The
  // Opt rows may find their route or link already gone; the resolv.conf restore is not one of
  // them.
  EXPECT_EQ(Rows(plan->Rollback), Rows({
                                      Opt("ip route del 0.0.0.0/1 dev talvoro0"),
                                      Opt("ip route del 128.0.0.0/1 dev talvoro0"),
                                      Opt("ip route del 203.0.113.7"),
                                      ResolvConfRestore(backup),
                                      Opt("ip link set dev talvoro0 down"),
                                  }));
}

// The DNS mode changes only the tail of the apply list and the part of the rollback just before
// the link goes down. The link and route commands have to be the same in every case, so they are
// written once in the loop.
TEST(BuildFullTunnelPlan, DNSModes) {
  struct Case {
    const char* mode;
    std::vector<IPAddr> servers;
    // Expected after the six link and route commands.
    std::vector<Command> dnsApply;
    // Expected between the deletion of the endpoint's route and the link going down.
    std::vector<Command> dnsRollback;
  };
  const std::string backup = "/var/lib/talvoro/netops/resolv.conf.backup";
  // The mode is trimmed and compared without regard to case, so "  ResolveCtl\t" selects
  // resolvectl. An empty mode selects resolvconf. With "disabled" an empty server list is
  // accepted, and a filled one produces no command.
  const Case cases[] = {
      {"  ResolveCtl\t",
       {A("10.8.0.1"), A("2001:db8::53")},
       {Cmd("resolvectl dns talvoro0 10.8.0.1 2001:db8::53"), Cmd("resolvectl domain talvoro0 ~."),
        Cmd("resolvectl default-route talvoro0 true")},
       {Opt("resolvectl revert talvoro0")}},
      {"disabled", {}, {}, {}},
      {"DISABLED", {A("10.8.0.1")}, {}, {}},
      {"",
       {A("10.8.0.1"), A("2001:db8::53")},
       {ResolvConfApply(backup, "nameserver 10.8.0.1\nnameserver 2001:db8::53\noptions timeout:2 attempts:2\n")},
       {ResolvConfRestore(backup)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    FullTunnelOptions o = BaseOptions();
    o.DNSMode = c.mode;
    o.DNSServers = c.servers;
    auto plan = BuildFullTunnelPlan(o);
    ASSERT_THAT(plan, IsOk());
    std::vector<Command> apply{Cmd("ip link set dev talvoro0 mtu 1350"),
                               Cmd("ip addr replace 10.8.0.2/24 dev talvoro0"),
                               Cmd("ip link set dev talvoro0 up"),
                               Cmd("ip route replace 203.0.113.7 via 192.0.2.1 dev eth0"),
                               Cmd("ip route replace 0.0.0.0/1 dev talvoro0"),
                               Cmd("ip route replace 128.0.0.0/1 dev talvoro0")};
    apply.insert(apply.end(), c.dnsApply.begin(), c.dnsApply.end());
    std::vector<Command> rollback{Opt("ip route del 0.0.0.0/1 dev talvoro0"),
                                  Opt("ip route del 128.0.0.0/1 dev talvoro0"), Opt("ip route del 203.0.113.7")};
    rollback.insert(rollback.end(), c.dnsRollback.begin(), c.dnsRollback.end());
    // The link goes down after the DNS rollback, so resolvectl revert still finds the interface
    // up.
    rollback.push_back(Opt("ip link set dev talvoro0 down"));
    EXPECT_EQ(Rows(plan->Apply), Rows(apply));
    EXPECT_EQ(Rows(plan->Rollback), Rows(rollback));
  }
}

// The fixed indexes into Apply follow the plan's order: 0 sets the MTU, 1 the address, 2 brings
// the link up and 3 is the endpoint's bypass. A command inserted earlier in the list shifts them.
TEST(BuildFullTunnelPlan, EndpointRouteAndDefaultRouteShapes) {
  // No gateway on the default route: the bypass names the device only.
  FullTunnelOptions direct = BaseOptions();
  // The first address is the gateway; left invalid, it makes the bypass a route straight onto the
  // device, as on a point-to-point link.
  direct.DefaultRoute = DefaultRoute{IPAddr(), "ppp0", IPAddr()};
  auto plan = BuildFullTunnelPlan(direct);
  ASSERT_THAT(plan, IsOk());
  EXPECT_EQ(testing::Row(plan->Apply[3]), testing::Row(Cmd("ip route replace 203.0.113.7 dev ppp0")));

  // An earlier host route to the endpoint is put back, not deleted.
  FullTunnelOptions restored = BaseOptions();
  // A snapshot with every part filled in, so that the restore command has to carry gateway,
  // device, source and metric. The last field is true next to the metric 50; the snapshots in this
  // file that have it false are restored without a metric.
  restored.EndpointRoute =
      RouteSnapshot{true, "203.0.113.7/32", A("198.51.100.1"), "eth1", A("198.51.100.9"), 50, true};
  plan = BuildFullTunnelPlan(restored);
  ASSERT_THAT(plan, IsOk());
  // The bypass is deleted first: beside a route with a metric it is a
  // route of its own that the restore would not replace.
  EXPECT_EQ(
      Rows(plan->Rollback),
      Rows({Opt("ip route del 0.0.0.0/1 dev talvoro0"), Opt("ip route del 128.0.0.0/1 dev talvoro0"),
            Opt("ip route del 203.0.113.7"),
            Cmd("ip route replace 203.0.113.7/32 via 198.51.100.1 dev eth1 src 198.51.100.9 metric 50"),
            ResolvConfRestore("/var/lib/talvoro/netops/resolv.conf.backup"), Opt("ip link set dev talvoro0 down")}));

  // MTU: zero and negative give the default; host bits of the address stay.
  for (int mtu : {0, -1}) {
    FullTunnelOptions o = BaseOptions();
    o.TunMTU = mtu;
    o.TunAddress = P("10.8.0.77/16");
    plan = BuildFullTunnelPlan(o);
    ASSERT_THAT(plan, IsOk());
    EXPECT_EQ(testing::Row(plan->Apply[0]), testing::Row(Cmd("ip link set dev talvoro0 mtu 1350")));
    EXPECT_EQ(testing::Row(plan->Apply[1]), testing::Row(Cmd("ip addr replace 10.8.0.77/16 dev talvoro0")));
  }
  FullTunnelOptions big = BaseOptions();
  // A positive MTU is passed on unchanged, also above the default.
  big.TunMTU = 1400;
  plan = BuildFullTunnelPlan(big);
  ASSERT_THAT(plan, IsOk());
  EXPECT_EQ(testing::Row(plan->Apply[0]), testing::Row(Cmd("ip link set dev talvoro0 mtu 1400")));

  // An IPv6 TUN address is accepted as it is.
  FullTunnelOptions v6 = BaseOptions();
  // The address family of the TUN device is independent of the endpoint's, which stays IPv4 here.
  // The ip tool takes the family from the address, so the command has the same form.
  v6.TunAddress = P("fd00::2/64");
  plan = BuildFullTunnelPlan(v6);
  ASSERT_THAT(plan, IsOk());
  EXPECT_EQ(testing::Row(plan->Apply[1]), testing::Row(Cmd("ip addr replace fd00::2/64 dev talvoro0")));
}

// Each case breaks one or more inputs; the first failing check, in the
// documented order, gives the message.
TEST(BuildFullTunnelPlan, ErrorsInOrder) {
  struct Case {
    const char* name;
    // A plain function pointer, which only a lambda without captures converts to. Each case can
    // thus depend on nothing but the options it is handed.
    void (*change)(FullTunnelOptions&);
    std::string error;
  };
  // The order pinned here is: endpoint, default gateway, default device, DNS mode, presence of
  // servers; then in the inner builder TUN name, TUN address, backup path, each server. A case
  // with two faults proves the order between them, so moving a check changes a message below.
  const Case cases[] = {
      {"no endpoint, nothing else right either",
       [](FullTunnelOptions& o) {
         // Three inputs are wrong at once, and only the endpoint is reported.
         o.Endpoint = IPAddr();
         o.DefaultRoute = {};
         o.DNSMode = "bogus";
       },
       "endpoint IPv4 is required"},
      {"IPv6 endpoint before the default route",
       [](FullTunnelOptions& o) {
         // The missing default route would be an error too, but the endpoint's family is looked at
         // first.
         o.Endpoint = A("2001:db8::7");
         o.DefaultRoute = {};
       },
       "endpoint must be IPv4: 2001:db8::7"},
      {"IPv4-mapped endpoint is not IPv4", [](FullTunnelOptions& o) { o.Endpoint = A("::ffff:203.0.113.7"); },
       "endpoint must be IPv4: ::ffff:203.0.113.7"},
      {"IPv6 default gateway before the device",
       [](FullTunnelOptions& o) {
         // Both the gateway's family and the empty device are wrong; the gateway is named.
         o.DefaultRoute = DefaultRoute{A("fe80::1"), "", IPAddr()};
       },
       "default route gateway must be IPv4: fe80::1"},
      {"no default device before the DNS mode",
       [](FullTunnelOptions& o) {
         o.DefaultRoute.Device = "";
         o.DNSMode = "bogus";
       },
       "default route device is required"},
      {"bad DNS mode before the servers",
       [](FullTunnelOptions& o) {
         // Matching ignores the outer spaces, but the message quotes the mode exactly as it was
         // given.
         o.DNSMode = " Bogus ";
         o.DNSServers.clear();
       },
       "unsupported DNS mode \" Bogus \"; expected \"resolvconf\", \"resolvectl\", \"disabled\", or \"auto\""},
      {"auto is the daemon's to decide", [](FullTunnelOptions& o) { o.DNSMode = " Auto "; },
       "DNS mode \"auto\" must be decided before a plan is built"},
      {"empty mode means resolvconf, which needs servers",
       [](FullTunnelOptions& o) {
         // This wording belongs to the outer builder. The inner one says "at least one DNS server
         // is required", so the text tells which of the two rejected the input.
         o.DNSMode = "";
         o.DNSServers.clear();
       },
       "DNS servers are required"},
      {"resolvectl needs servers",
       [](FullTunnelOptions& o) {
         o.DNSMode = "resolvectl";
         o.DNSServers.clear();
       },
       "DNS servers are required"},
      // From here on the inner plan builder decides.
      {"TUN name before the address",
       [](FullTunnelOptions& o) {
         o.TunName = "";
         o.TunAddress = IPPrefix();
       },
       "interface is required"},
      {"TUN address", [](FullTunnelOptions& o) { o.TunAddress = IPPrefix(); }, "valid interface address is required"},
      {"zero DNS server in resolvconf mode before the backup path",
       [](FullTunnelOptions& o) {
         // The list is not empty, so it passes the outer check for presence. Of the two faults
         // left, the blank backup path is reported before the invalid server.
         o.DNSServers = {A("10.8.0.1"), IPAddr()};
         o.ResolvConfBackupPath = " ";
       },
       "resolv.conf backup path is required"},
      {"zero DNS server in resolvconf mode",
       [](FullTunnelOptions& o) {
         // The first server is valid, which shows that the check goes on through the list.
         o.DNSServers = {A("10.8.0.1"), IPAddr()};
       },
       "invalid DNS server: invalid IP"},
      {"zero DNS server in resolvectl mode",
       [](FullTunnelOptions& o) {
         o.DNSMode = "resolvectl";
         o.DNSServers = {IPAddr()};
       },
       "invalid DNS server: invalid IP"},
      {"blank backup path", [](FullTunnelOptions& o) { o.ResolvConfBackupPath = " \t"; },
       "resolv.conf backup path is required"},
      {"IPv6 endpoint route gateway cannot be restored",
       [](FullTunnelOptions& o) {
         // The restore command is written while the plan is built. A snapshot that cannot be
         // restored therefore fails here, before anything on the host has changed, and not later
         // during a rollback.
         o.EndpointRoute = RouteSnapshot{true, "203.0.113.7", A("fe80::1"), "eth0", IPAddr(), 0, false};
       },
       "route snapshot gateway must be IPv4: fe80::1"},
      {"endpoint route without destination",
       [](FullTunnelOptions& o) { o.EndpointRoute = RouteSnapshot{true, "", IPAddr(), "eth0", IPAddr(), 0, false}; },
       "route snapshot destination is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh options for each case, so no change leaks into the next one.
    FullTunnelOptions o = BaseOptions();
    c.change(o);
    EXPECT_THAT(BuildFullTunnelPlan(o), HasError(c.error));
  }
}

// Calls the inner builder directly, without the outer checks in front. It has to reject bad
// endpoints, gateways, modes and empty server lists by itself.
TEST(FullTunnelPlan, ErrorsInOrder) {
  // DNS is disabled so that the base needs neither servers nor a backup path; a case that switches
  // the mode on without adding servers fails for exactly that reason.
  auto base = [] {
    FullTunnelConfig c;
    c.TunName = "talvoro0";
    c.TunAddress = P("10.8.0.2/24");
    c.Endpoint = A("203.0.113.7");
    c.EndpointGateway = A("192.0.2.1");
    c.EndpointDevice = "eth0";
    c.DNSMode = "disabled";
    return c;
  };
  struct Case {
    const char* name;
    void (*change)(FullTunnelConfig&);
    std::string error;
  };
  const Case cases[] = {
      {"no endpoint",
       [](FullTunnelConfig& c) {
         c.Endpoint = IPAddr();
         c.EndpointDevice = "";
       },
       "endpoint IPv4 is required"},
      {"IPv6 endpoint", [](FullTunnelConfig& c) { c.Endpoint = A("2001:db8::1"); },
       "endpoint must be IPv4: 2001:db8::1"},
      {"IPv6 gateway before the device",
       [](FullTunnelConfig& c) {
         // A gateway of the wrong family is reported before the missing device.
         c.EndpointGateway = A("2001:db8::1");
         c.EndpointDevice = "";
       },
       "endpoint gateway must be IPv4: 2001:db8::1"},
      {"no device even with a gateway", [](FullTunnelConfig& c) { c.EndpointDevice = ""; },
       "endpoint gateway device is required"},
      {"link before the DNS mode",
       [](FullTunnelConfig& c) {
         // The link commands are built before the DNS mode is looked at, so the address is
         // reported. BuildFullTunnelPlan checks the mode itself before it gets this far, and there
         // a bad mode comes first.
         c.TunAddress = IPPrefix();
         c.DNSMode = "bogus";
       },
       "valid interface address is required"},
      {"DNS mode", [](FullTunnelConfig& c) { c.DNSMode = "bogus"; },
       "unsupported DNS mode \"bogus\"; expected \"resolvconf\", \"resolvectl\", \"disabled\", or \"auto\""},
      {"undecided auto", [](FullTunnelConfig& c) { c.DNSMode = "auto"; },
       "DNS mode \"auto\" must be decided before a plan is built"},
      {"resolvconf without servers", [](FullTunnelConfig& c) { c.DNSMode = "resolvconf"; },
       "at least one DNS server is required"},
      {"resolvectl without servers", [](FullTunnelConfig& c) { c.DNSMode = "resolvectl"; },
       "at least one DNS server is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FullTunnelConfig cfg = base();
    c.change(cfg);
    EXPECT_THAT(FullTunnelPlan(cfg), HasError(c.error));
  }
  auto ok = FullTunnelPlan(base());
  ASSERT_THAT(ok, IsOk());
  // Six are the three link commands, the pin and two half-default routes. The four rollback
  // commands are two half-default deletions, the endpoint's deletion and the link going down.
  // Disabled DNS adds to neither list.
  EXPECT_EQ(ok->Apply.size(), 6u);
  EXPECT_EQ(ok->Rollback.size(), 4u);
}

// ---- the small builders ----

TEST(FullTunnelBuilders, LinkAndRoutes) {
  auto up = LinkUpCommands("tun7", P("10.0.0.1/30"), 9000);
  ASSERT_THAT(up, IsOk());
  EXPECT_EQ(Rows(*up), Rows({Cmd("ip link set dev tun7 mtu 9000"), Cmd("ip addr replace 10.0.0.1/30 dev tun7"),
                             Cmd("ip link set dev tun7 up")}));
  EXPECT_THAT(LinkUpCommands("", P("10.0.0.1/30"), 0), HasError("interface is required"));
  EXPECT_THAT(LinkUpCommands("tun7", IPPrefix(), 0), HasError("valid interface address is required"));

  auto down = LinkDownCommands("tun7");
  ASSERT_THAT(down, IsOk());
  EXPECT_EQ(Rows(*down), Rows({Opt("ip link set dev tun7 down")}));
  EXPECT_THAT(LinkDownCommands(""), HasError("interface is required"));

  // Empty endpoint or gateway text stands for an unset address. When error is not empty the
  // builder has to fail, and want is not looked at.
  struct RouteCase {
    std::string endpoint, gateway, device;
    std::vector<Command> want;
    std::string error;
  };
  const Command half1 = Cmd("ip route replace 0.0.0.0/1 dev tun7");
  const Command half2 = Cmd("ip route replace 128.0.0.0/1 dev tun7");
  // A gateway or a device alone is enough for the bypass here, while FullTunnelPlan insists on a
  // device. With neither, the builder fails instead of returning the half-default routes without a
  // pin. Without an endpoint the gateway and device are ignored and only the two halves remain.
  const RouteCase routes[] = {
      {"203.0.113.7",
       "192.0.2.1",
       "eth0",
       {Cmd("ip route replace 203.0.113.7 via 192.0.2.1 dev eth0"), half1, half2},
       ""},
      {"203.0.113.7", "192.0.2.1", "", {Cmd("ip route replace 203.0.113.7 via 192.0.2.1"), half1, half2}, ""},
      {"203.0.113.7", "", "eth0", {Cmd("ip route replace 203.0.113.7 dev eth0"), half1, half2}, ""},
      {"203.0.113.7", "", "", {}, "endpoint bypass requires a gateway or device"},
      {"", "", "", {half1, half2}, ""},
      {"", "192.0.2.1", "eth0", {half1, half2}, ""},
  };
  for (const RouteCase& c : routes) {
    SCOPED_TRACE(c.endpoint + "|" + c.gateway + "|" + c.device);
    auto got = FullTunnelRouteCommands("tun7", c.endpoint.empty() ? IPAddr() : A(c.endpoint),
                                       c.gateway.empty() ? IPAddr() : A(c.gateway), c.device);
    if (!c.error.empty()) {
      EXPECT_THAT(got, HasError(c.error));
      continue;
    }
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(Rows(*got), Rows(c.want));
  }
  // The bypass could not be built either, with no gateway and no device, but the interface name is
  // checked first.
  EXPECT_THAT(FullTunnelRouteCommands("", A("203.0.113.7"), IPAddr(), ""), HasError("interface is required"));

  auto back = FullTunnelRouteRollbackCommands("tun7");
  ASSERT_THAT(back, IsOk());
  // The deletions name the device, so a /1 route that something else points at another interface
  // is not removed.
  EXPECT_EQ(Rows(*back), Rows({Opt("ip route del 0.0.0.0/1 dev tun7"), Opt("ip route del 128.0.0.0/1 dev tun7")}));
  EXPECT_THAT(FullTunnelRouteRollbackCommands(""), HasError("interface is required"));

  EXPECT_TRUE(EndpointRouteRollbackCommands(IPAddr()).empty());
  EXPECT_EQ(Rows(EndpointRouteRollbackCommands(A("203.0.113.7"))), Rows({Opt("ip route del 203.0.113.7")}));
  // No endpoint and no valid snapshot is not an error; there is simply nothing to undo.
  auto none = EndpointRouteRestoreOrDeleteCommands(IPAddr(), RouteSnapshot{});
  ASSERT_THAT(none, IsOk());
  EXPECT_TRUE(none->empty());
  auto restore = EndpointRouteRestoreOrDeleteCommands(
      A("203.0.113.7"), RouteSnapshot{true, "203.0.113.7", IPAddr(), "eth0", IPAddr(), 0, false});
  ASSERT_THAT(restore, IsOk());
  // The deletion names only the address, so it matches the bypass whatever gateway or device it
  // was made with.
  EXPECT_EQ(Rows(*restore), Rows({Opt("ip route del 203.0.113.7"), Cmd("ip route replace 203.0.113.7 dev eth0")}));
  // Without an endpoint only the restore remains.
  auto restoreOnly = EndpointRouteRestoreOrDeleteCommands(
      IPAddr(), RouteSnapshot{true, "203.0.113.7", IPAddr(), "eth0", IPAddr(), 0, false});
  ASSERT_THAT(restoreOnly, IsOk());
  EXPECT_EQ(Rows(*restoreOnly), Rows({Cmd("ip route replace 203.0.113.7 dev eth0")}));
  // The restore is rejected as a whole: the caller gets the error and not a list that holds only
  // the deletion.
  EXPECT_THAT(EndpointRouteRestoreOrDeleteCommands(
                  A("203.0.113.7"), RouteSnapshot{true, "203.0.113.7", IPAddr(), "", A("2001:db8::1"), 0, false}),
              HasError("route snapshot source must be IPv4: 2001:db8::1"));
}

// What a plan's rollback puts back at the endpoint is read back from the
// list as the plan wrote it, whole, wherever in the list it stands.
TEST(FullTunnelBuilders, EndpointRouteInRollbackReadsBackTheSnapshotItWasWrittenFrom) {
  const IPAddr ep = A("203.0.113.7");
  const RouteSnapshot none;
  // The first entry is an invalid snapshot, for which only the deletion is written. The others
  // leave out gateway, device, source or metric in turn, and one destination carries /32, which
  // has to come back as it was written.
  const RouteSnapshot snapshots[] = {
      none,
      {true, "203.0.113.7", A("192.0.2.254"), "wlan0", IPAddr(), 0, false},
      {true, "203.0.113.7", IPAddr(), "eth1", IPAddr(), 0, false},
      {true, "203.0.113.7/32", A("192.0.2.254"), "wlan0", A("192.0.2.10"), 600, true},
      {true, "203.0.113.7", A("192.0.2.254"), "", IPAddr(), 0, true},
  };
  for (const RouteSnapshot& snapshot : snapshots) {
    auto written = EndpointRouteRestoreOrDeleteCommands(ep, snapshot);
    ASSERT_THAT(written, IsOk());
    SCOPED_TRACE(::testing::PrintToString(Rows(*written)));
    // Foreign commands stand in front, among them another ip route del, which must not be taken
    // for the deletion of the endpoint's route.
    std::vector<Command> rollback = {Opt("nft delete table inet talvoro"), Opt("ip route del 0.0.0.0/1 dev talvoro0")};
    rollback.insert(rollback.end(), written->begin(), written->end());
    rollback.push_back(ResolvConfRestore("/b"));
    // For the invalid snapshot this expects an optional that holds it, not an empty one. The two
    // mean different things: the plan pinned the endpoint and found no earlier route, or the plan
    // pinned nothing.
    EXPECT_EQ(EndpointRouteInRollback(rollback, ep), std::optional(snapshot));
    // At the end of the list too.
    EXPECT_EQ(EndpointRouteInRollback(*written, ep), std::optional(snapshot));
  }

  auto other = EndpointRouteRestoreOrDeleteCommands(A("203.0.113.8"), snapshots[1]);
  ASSERT_THAT(other, IsOk());
  const std::vector<Command> unpinned[] = {
      {},
      *other,
      {Opt("ip route del 0.0.0.0/1 dev talvoro0"), Opt("ip route del 128.0.0.0/1 dev talvoro0")},
      // A restore with no deletion before it is no bypass of a plan's.
      {Cmd("ip route replace 203.0.113.7 via 192.0.2.254 dev wlan0")},
  };
  for (const std::vector<Command>& rollback : unpinned) {
    EXPECT_EQ(EndpointRouteInRollback(rollback, ep), std::nullopt) << ::testing::PrintToString(Rows(rollback));
  }
  // An unset endpoint matches no deletion, even in a list that contains one.
  EXPECT_EQ(EndpointRouteInRollback(*other, IPAddr()), std::nullopt);
}

TEST(FullTunnelBuilders, DNS) {
  // Without the routing domain only the servers are set; the domain and default-route commands are
  // left out together.
  auto resolved = ResolvedDNSCommands("tun7", {A("10.8.0.1")}, false);
  ASSERT_THAT(resolved, IsOk());
  EXPECT_EQ(Rows(*resolved), Rows({Cmd("resolvectl dns tun7 10.8.0.1")}));
  // The server list is empty as well, but the interface name is checked first.
  EXPECT_THAT(ResolvedDNSCommands("", {}, true), HasError("interface is required"));
  EXPECT_THAT(ResolvedDNSCommands("tun7", {}, true), HasError("at least one DNS server is required"));
  EXPECT_THAT(ResolvedDNSCommands("tun7", {A("10.8.0.1"), IPAddr()}, true), HasError("invalid DNS server: invalid IP"));
  auto revert = ResolvedDNSRollbackCommands("tun7");
  ASSERT_THAT(revert, IsOk());
  EXPECT_EQ(Rows(*revert), Rows({Opt("resolvectl revert tun7")}));
  EXPECT_THAT(ResolvedDNSRollbackCommands(""), HasError("interface is required"));

  // The backup path is checked trimmed and passed as given.
  auto conf = ResolvConfDNSCommands({A("10.8.0.1"), A("2001:db8::53")}, " /b ");
  ASSERT_THAT(conf, IsOk());
  EXPECT_EQ(
      Rows(*conf),
      Rows({ResolvConfApply(" /b ", "nameserver 10.8.0.1\nnameserver 2001:db8::53\noptions timeout:2 attempts:2\n")}));
  // Ties the literal name used by the helpers above to the constant.
  EXPECT_EQ((*conf)[0].Name, kResolvConfCommand);
  // These three calls pin the order: an empty server list, then a blank backup path, then each
  // server. The second call has an invalid server and a path of only a newline, and the path is
  // reported.
  EXPECT_THAT(ResolvConfDNSCommands({}, ""), HasError("at least one DNS server is required"));
  EXPECT_THAT(ResolvConfDNSCommands({IPAddr()}, "\n"), HasError("resolv.conf backup path is required"));
  EXPECT_THAT(ResolvConfDNSCommands({IPAddr()}, "/b"), HasError("invalid DNS server: invalid IP"));
  auto restore = ResolvConfDNSRollbackCommands("/b");
  ASSERT_THAT(restore, IsOk());
  EXPECT_EQ(Rows(*restore), Rows({ResolvConfRestore("/b")}));
  // The rollback checks the path as the apply side does, so a blank one fails when the command is
  // built.
  EXPECT_THAT(ResolvConfDNSRollbackCommands("  "), HasError("resolv.conf backup path is required"));
}

// ---- the plan on the real kernel, inside the sandbox ----

// The sandbox namespace acts as the host: an uplink veth to a peer
// namespace that plays the physical network (default gateway and VPN
// endpoint), and a TUN device held open by the test.
class PrivilegedFullTunnel : public ::testing::Test {
 protected:
  // Builds the smallest network in which the plan makes sense. It changes links, routes and,
  // through the tests, /etc/resolv.conf, so nothing may run before the sandbox and the empty
  // namespace are confirmed.
  void SetUp() override {
    TALVORO_REQUIRE_SANDBOX();
    std::string problem = testing::PristineNamespaceProblem();
    ASSERT_EQ(problem, "");
    inSandbox_ = true;
    testing::MustShell("ip netns add ftpeer");
    // The second end is created directly inside the peer namespace, so the only way between the
    // two is this link.
    testing::MustShell("ip link add ftup0 type veth peer name ftup1 netns ftpeer");
    testing::MustShell("ip addr add 198.18.2.1/24 dev ftup0 && ip link set ftup0 up");
    testing::MustShell("ip -n ftpeer addr add 198.18.2.2/24 dev ftup1 && ip -n ftpeer link set ftup1 up");
    testing::MustShell("ip -n ftpeer addr add 203.0.113.7/32 dev lo && ip -n ftpeer link set lo up");
    // Plan() discovers this route and takes the bypass's gateway and device from it.
    testing::MustShell("ip route add default via 198.18.2.2 dev ftup0");
    tun_ = std::make_unique<testing::TunDevice>("ftun0");
    ASSERT_GE(tun_->fd(), 0);
    backup_ = dir_.Sub("netops/resolv.conf.backup");
    // Read before any plan has run; the tests compare the file with this text after a rollback.
    originalResolv_ = ::talvoro::testing::ReadFile("/etc/resolv.conf");
  }

  void TearDown() override {
    // googletest calls TearDown even when SetUp was skipped or stopped at a failed assertion.
    // Without this check the cleanup would flush routes and overwrite /etc/resolv.conf outside the
    // sandbox.
    if (!inSandbox_) return;
    // The test's hold on the TUN device ends before the network is taken apart. Deleting ftup0
    // also removes its other end, and the closing true lets the cleanup pass when a test has
    // already removed something.
    tun_.reset();
    ::talvoro::testing::Shell(
        "ip link del ftup0 2>/dev/null; ip netns del ftpeer 2>/dev/null; "
        "ip route flush 0.0.0.0/1; ip route flush 128.0.0.0/1; true");
    ::talvoro::testing::WriteFile("/etc/resolv.conf", originalResolv_, 0644);
  }

  // Reads the default route at the time of the call, so the uplink has to be in place. A failed
  // discovery is noted with EXPECT because ASSERT cannot be used in a function that returns a
  // value; the default route then stays unset.
  base::Result<CommandPlan> Plan(const RouteSnapshot& endpointRoute = {}, bool transportGuard = false) {
    FullTunnelOptions o;
    o.TunName = "ftun0";
    o.TunAddress = P("10.8.0.2/24");
    // Different from the default of 1350, so the check for 1400 on the device proves that the
    // configured value arrived.
    o.TunMTU = 1400;
    o.EndpointHost = "203.0.113.7";
    o.Endpoint = A("203.0.113.7");
    auto route = DiscoverDefaultRoute(base::Background());
    EXPECT_THAT(route, IsOk());
    if (route.ok()) o.DefaultRoute = *route;
    o.EndpointRoute = endpointRoute;
    o.DNSMode = "resolvconf";
    o.DNSServers = {A("10.8.0.2")};
    o.ResolvConfBackupPath = backup_;
    o.TransportGuard = transportGuard;
    return BuildFullTunnelPlan(o);
  }

  // The tunnel as the product promises it: the endpoint through the
  // uplink, everything else into the TUN device, DNS at the tunnel.
  void ExpectTunnelInPlace() {
    // The ASSERT lines here leave only this helper, not the test that called it; the test goes on
    // and is still marked as failed.
    auto endpoint = DiscoverEndpointRoute(base::Background(), A("203.0.113.7"));
    ASSERT_THAT(endpoint, IsOk());
    EXPECT_TRUE(endpoint->Valid);
    EXPECT_EQ(endpoint->Gateway, A("198.18.2.2"));
    EXPECT_EQ(endpoint->Device, "ftup0");
    std::string routes = ::talvoro::testing::ShellOutput("ip -json route");
    // The device has to follow the destination directly. For a route through a gateway, ip prints
    // the gateway between them, so this match also rules that out.
    EXPECT_NE(routes.find(R"({"dst":"0.0.0.0/1","dev":"ftun0")"), std::string::npos) << routes;
    EXPECT_NE(routes.find(R"({"dst":"128.0.0.0/1","dev":"ftun0")"), std::string::npos) << routes;
    EXPECT_NE(::talvoro::testing::ShellOutput("ip -json link show ftun0").find(R"("mtu":1400,)"), std::string::npos);
    EXPECT_EQ(::talvoro::testing::ReadFile("/etc/resolv.conf"), "nameserver 10.8.0.2\noptions timeout:2 attempts:2\n");

    // Real traffic: the endpoint answers through the uplink; any other
    // address arrives at the TUN device.
    base::UniqueFd listener = testing::BoundSocket("ftpeer", A("203.0.113.7"), 4433, SOCK_STREAM);
    ASSERT_TRUE(listener.valid());
    EXPECT_TRUE(testing::TCPReaches(A("203.0.113.7"), 4433, 5000));
    for (const char* far : {"8.8.8.8", "198.51.100.20"}) {
      EXPECT_EQ(testing::UDPSend(A(far), 53, "probe"), 0);
      // A successful UDP send only says that some route took the packet; reading it from the TUN
      // device shows which one.
      EXPECT_TRUE(tun_->ReadPacketTo(A(far), 2000).has_value()) << far << " did not enter the tunnel";
    }
  }

  ::talvoro::testing::TempDir dir_;
  std::string backup_;
  std::string originalResolv_;
  std::unique_ptr<testing::TunDevice> tun_;
  // Runs the commands for real, in the namespace the test itself is in.
  ExecRunner runner_;
  bool inSandbox_ = false;
};

TEST_F(PrivilegedFullTunnel, AppliesAndRollsBackToTheSnapshot) {
  const testing::HostState before = testing::CaptureHostState();
  auto plan = Plan();
  ASSERT_THAT(plan, IsOk());
  auto ctx = base::Background();

  ASSERT_THAT(RunAll(ctx, &runner_, plan->Apply), IsOk());
  ExpectTunnelInPlace();
  // Applied again over itself: the same state, and one rollback undoes it.
  ASSERT_THAT(RunAll(ctx, &runner_, plan->Apply), IsOk());
  ExpectTunnelInPlace();

  ASSERT_THAT(RunAllBestEffort(ctx, &runner_, plan->Rollback), IsOk());
  testing::ExpectSameHostState(before, testing::CaptureHostState());
  // The apply list ran twice, so this also shows that the second run did not store the tunnel's
  // own resolv.conf as the backup.
  EXPECT_EQ(::talvoro::testing::ReadFile("/etc/resolv.conf"), originalResolv_);
  // A second rollback finds everything already gone.
  EXPECT_THAT(RunAllBestEffort(ctx, &runner_, plan->Rollback), IsOk());
  testing::ExpectSameHostState(before, testing::CaptureHostState());
}

// The snapshot goes the whole way round: read from the kernel, passed into the plan, written as a
// restore command and run. A part lost on the way shows up as a difference in the host state.
TEST_F(PrivilegedFullTunnel, AnEarlierEndpointRouteIsPutBack) {
  // One the bypass replaces (same metric, another gateway) and one it
  // stands beside (another metric).
  for (const char* earlier :
       {"203.0.113.7 via 198.18.2.3 dev ftup0", "203.0.113.7 via 198.18.2.2 dev ftup0 src 198.18.2.1 metric 50"}) {
    SCOPED_TRACE(earlier);
    testing::MustShell(std::string("ip route add ") + earlier);
    const testing::HostState before = testing::CaptureHostState();
    // Has to be read before the apply; afterwards the lookup would find the bypass itself, and the
    // rollback would put that back.
    auto snapshot = DiscoverEndpointRoute(base::Background(), A("203.0.113.7"));
    ASSERT_THAT(snapshot, IsOk());
    ASSERT_TRUE(snapshot->Valid);
    auto plan = Plan(*snapshot);
    ASSERT_THAT(plan, IsOk());
    auto ctx = base::Background();
    ASSERT_THAT(RunAll(ctx, &runner_, plan->Apply), IsOk());
    ExpectTunnelInPlace();
    ASSERT_THAT(RunAllBestEffort(ctx, &runner_, plan->Rollback), IsOk());
    testing::ExpectSameHostState(before, testing::CaptureHostState());
    // Rolled back again, as after a crash during the first rollback.
    ASSERT_THAT(RunAllBestEffort(ctx, &runner_, plan->Rollback), IsOk());
    // In this second run the deletion hits the earlier route that was just put back, as it names
    // only the address. The restore behind it adds the route again, which is why the pair can be
    // repeated.
    testing::ExpectSameHostState(before, testing::CaptureHostState());
    // The next round must find no route to the endpoint but its own.
    testing::MustShell(std::string("ip route del ") + earlier);
  }
}

// A crash may stop the apply list after any command: the rollback list
// undoes each such prefix, and so does a full apply made over its leftovers.
TEST_F(PrivilegedFullTunnel, InterruptedApplyRollsBackCleanly) {
  const testing::HostState before = testing::CaptureHostState();
  for (bool guard : {false, true}) {
    auto plan = Plan({}, guard);
    ASSERT_THAT(plan, IsOk());
    auto ctx = base::Background();
    // Runs from 0, where nothing was applied, up to and including the full list. Without the guard
    // the plan has seven commands, three for the link, three routes and one for DNS, which gives
    // eight prefixes.
    for (size_t k = 0; k <= plan->Apply.size(); ++k) {
      SCOPED_TRACE(fmt::format("transport guard {}, after {} commands", guard, k));
      std::vector<Command> prefix(plan->Apply.begin(), plan->Apply.begin() + static_cast<long>(k));
      ASSERT_THAT(RunAll(ctx, &runner_, prefix), IsOk());
      // The full rollback list runs whatever the prefix was. In the shorter prefixes resolv.conf
      // has not been rewritten yet, and the restore still has to succeed and leave it alone.
      EXPECT_THAT(RunAllBestEffort(ctx, &runner_, plan->Rollback), IsOk());
      testing::ExpectSameHostState(before, testing::CaptureHostState());
      EXPECT_EQ(::talvoro::testing::ReadFile("/etc/resolv.conf"), originalResolv_);

      ASSERT_THAT(RunAll(ctx, &runner_, prefix), IsOk());
      // The same leftovers again, this time with a complete apply on top, as when the work is
      // started anew after a crash. One rollback has to undo both runs.
      ASSERT_THAT(RunAll(ctx, &runner_, plan->Apply), IsOk());
      EXPECT_THAT(RunAllBestEffort(ctx, &runner_, plan->Rollback), IsOk());
      testing::ExpectSameHostState(before, testing::CaptureHostState());
      EXPECT_EQ(::talvoro::testing::ReadFile("/etc/resolv.conf"), originalResolv_);
    }
  }
}

// The uplink's address goes (Wi-Fi dropped), and with it every route
// through the uplink, the endpoint's pin among them. With the transport
// guard the endpoint is unreachable at once and nothing for it enters the
// TUN device, also after the uplink came back without the pin; the
// rollback then leaves the host as it was.
TEST_F(PrivilegedFullTunnel, WithTheTransportGuardTheEndpointFailsInsteadOfEnteringTheTunnel) {
  const testing::HostState before = testing::CaptureHostState();
  auto plan = Plan({}, true);
  ASSERT_THAT(plan, IsOk());
  auto ctx = base::Background();
  ASSERT_THAT(RunAll(ctx, &runner_, plan->Apply), IsOk());
  ExpectTunnelInPlace();
  // Kept from the time the uplink was whole. The checks below compare the endpoint's route with
  // this default route, even while the host has none.
  auto route = DiscoverDefaultRoute(ctx);
  ASSERT_THAT(route, IsOk());
  auto pinned = DiscoverEndpointRoute(ctx, A("203.0.113.7"));
  ASSERT_THAT(pinned, IsOk());
  // Shows that the check can succeed, so its failure further down means that the pin is gone.
  EXPECT_TRUE(EndpointRoutePinned(*pinned, *route));

  // Asks three ways: the route lookup, a TCP connection and a UDP send. An assertion that fails in
  // here leaves only the lambda.
  auto expectUnreachable = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_THAT(::talvoro::testing::ShellOutput("ip route get 203.0.113.7 2>&1"),
                ::testing::HasSubstr("No route to host"));
    int failure = 0;
    EXPECT_FALSE(testing::TCPReaches(A("203.0.113.7"), 4433, 1000, &failure));
    // The error code matters as much as the failure. A connection whose packets vanished into the
    // TUN device would fail too, but by running out of time; the unreachable route refuses it at
    // once.
    EXPECT_EQ(failure, EHOSTUNREACH);
    EXPECT_EQ(testing::UDPSend(A("203.0.113.7"), 4433, "probe"), EHOSTUNREACH);
    // The direct proof that nothing for the endpoint reached the tunnel, whatever errors the
    // sockets returned.
    EXPECT_FALSE(tun_->ReadPacketTo(A("203.0.113.7"), 500).has_value()) << "the endpoint's traffic entered the tunnel";
    auto now = DiscoverEndpointRoute(ctx, A("203.0.113.7"));
    ASSERT_THAT(now, IsOk());
    EXPECT_FALSE(EndpointRoutePinned(*now, *route));
  };
  testing::MustShell("ip addr del 198.18.2.1/24 dev ftup0");
  expectUnreachable("uplink gone");
  testing::MustShell("ip addr add 198.18.2.1/24 dev ftup0 && ip route add default via 198.18.2.2 dev ftup0");
  expectUnreachable("uplink back, the pin not");

  // The pin this list deletes is already gone, and the rollback has to succeed all the same. The
  // host state can match the earlier one because the uplink was given the same address and default
  // route as in SetUp.
  ASSERT_THAT(RunAllBestEffort(ctx, &runner_, plan->Rollback), IsOk());
  testing::ExpectSameHostState(before, testing::CaptureHostState());
  EXPECT_EQ(::talvoro::testing::ReadFile("/etc/resolv.conf"), originalResolv_);
}

}  // namespace
}  // namespace talvoro::netops
