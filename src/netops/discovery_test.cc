/*
 * Tests route discovery at three depths: parsers fed with captured or hand-written `ip` output,
 * discovery functions run against a shell script that takes the place of `ip`, and the real `ip`
 * on veth links inside a sandbox. Expected values are built with Addr and Snap, where an empty
 * string stands for an absent address. StandInIP changes PATH for the length of one test and logs
 * the arguments of each run, which shows whether the text form was tried after the JSON form.
 * Names are resolved through FakeResolver, apart from one test of the system's resolver.
 */
#include "netops/discovery.h"

#include <cstdlib>
#include <map>

#include "base/files.h"
#include "base/process.h"
#include "netops/testing/plan_rows.h"
#include "tests/testing.h"

namespace talvoro::netops {
namespace {

using base::IPAddr;
using ::talvoro::testing::HasError;
using ::talvoro::testing::HasErrorContaining;
using ::talvoro::testing::IsOk;
using testing::P;

// An empty string gives the invalid address, so a table row can say "no gateway" and still be
// compared with ==. Text that does not parse records a failure and also gives the invalid address,
// so the test goes on without dereferencing an error.
IPAddr Addr(const std::string& text) {
  if (text.empty()) return IPAddr();
  auto parsed = base::ParseAddr(text);
  EXPECT_THAT(parsed, IsOk()) << text;
  return parsed.ok() ? *parsed : IPAddr();
}

// Reads at most 1 << 20 bytes (1 MiB). A file that cannot be read gives an empty string, which the
// text parser takes as output without routes, so the failure recorded here is what keeps a row
// such as "captured none text" from passing on a missing fixture.
std::string Fixture(const std::string& name) {
  std::string path = ::talvoro::testing::SourcePath("tests/fixtures/netops/" + name);
  auto data = base::ReadFileAtMost(path, 1 << 20);
  EXPECT_THAT(data, IsOk()) << "set TALVORO_SOURCE_DIR to the source tree";
  return data.ok() ? *data : std::string();
}

// ---- default route parsers ----

struct DefaultCase {
  const char* name;
  // Captured outputs come as two rows, one per form, with the same expected route, so the two
  // parsers have to agree.
  bool json;
  std::string output;
  std::string gateway;  // "" = no gateway
  std::string device;
  // Empty when the route names no source, and also when the printed one does not parse: a bad
  // source does not disqualify the route, while a bad gateway does.
  std::string source;
  std::string error;  // non-empty: the parse fails with this text
};

// One table serves both parsers because they must choose by the same rules; rows that depend on
// the form, such as decoding errors, set `json` accordingly.
TEST(DefaultRouteParsers, CapturedAndConstructedOutputs) {
  const std::string noRoute = "no IPv4 default route with device found";
  // In "absent metric counts as 0" the first route has metric 1 and the second has none, so 0 < 1
  // picks eth1. In "IPv6 gateway skipped despite lowest metric" the fe80::1 route drops out before
  // metrics are compared, so 100 wins although 1 was printed. A JSON entry without "dst" counts as
  // a default, whereas a text line beginning with "via" has that word as its destination and does
  // not qualify.
  const DefaultCase cases[] = {
      // Captured: metrics 100 (with source), 600, and 700 without gateway.
      {"captured json", true, Fixture("default_routes.json"), "198.51.100.1", "veth1", "198.51.100.10", ""},
      {"captured text", false, Fixture("default_routes.txt"), "198.51.100.1", "veth1", "198.51.100.10", ""},
      {"captured full table json", true, Fixture("routes_all.json"), "198.51.100.1", "veth1", "198.51.100.10", ""},
      {"captured full table text", false, Fixture("routes_all.txt"), "198.51.100.1", "veth1", "198.51.100.10", ""},
      // Captured: an IPv6 next hop with the lowest metric and a multipath
      // default without a device lose to the plain route with metric 600.
      {"captured ipv6 next hop json", true, Fixture("default_special.json"), "192.0.2.1", "veth0", "", ""},
      {"captured ipv6 next hop text", false, Fixture("default_special.txt"), "192.0.2.1", "veth0", "", ""},
      {"captured none json", true, Fixture("endpoint_none.json"), "", "", "", noRoute},
      {"captured none text", false, Fixture("endpoint_none.txt"), "", "", "", noRoute},
      {"metric 600 and 100", true,
       R"([{"dst":"default","gateway":"192.0.2.1","dev":"eth0","metric":600},
           {"dst":"default","gateway":"192.0.2.2","dev":"eth1","metric":100}])",
       "192.0.2.2", "eth1", "", ""},
      {"no metrics: the first wins", true,
       R"([{"dst":"default","gateway":"192.0.2.1","dev":"eth0"},
           {"dst":"default","gateway":"192.0.2.2","dev":"eth1"}])",
       "192.0.2.1", "eth0", "", ""},
      {"equal metrics: the first wins", true,
       R"([{"dst":"default","gateway":"192.0.2.1","dev":"eth0","metric":5},
           {"dst":"default","gateway":"192.0.2.2","dev":"eth1","metric":5}])",
       "192.0.2.1", "eth0", "", ""},
      {"absent metric counts as 0", true,
       R"([{"dst":"default","gateway":"192.0.2.1","dev":"eth0","metric":1},
           {"dst":"default","gateway":"192.0.2.2","dev":"eth1"}])",
       "192.0.2.2", "eth1", "", ""},
      {"IPv6 gateway skipped despite lowest metric", true,
       R"([{"dst":"default","gateway":"fe80::1","dev":"eth0","metric":1},
           {"dst":"default","gateway":"192.0.2.2","dev":"eth1","metric":100}])",
       "192.0.2.2", "eth1", "", ""},
      {"IPv4-mapped gateway is IPv6", true, R"([{"dst":"default","gateway":"::ffff:192.0.2.1","dev":"eth0"}])", "", "",
       "", noRoute},
      {"unparseable gateway skipped", true,
       R"([{"dst":"default","gateway":"gw","dev":"eth0","metric":1},
           {"dst":"default","gateway":"192.0.2.2","dev":"eth1","metric":9}])",
       "192.0.2.2", "eth1", "", ""},
      {"point-to-point default without gateway", true, R"([{"dst":"default","dev":"ppp0"}])", "", "ppp0", "", ""},
      {"empty dst counts in JSON", true, R"([{"gateway":"192.0.2.1","dev":"eth0"}])", "192.0.2.1", "eth0", "", ""},
      {"no device", true, R"([{"dst":"default","gateway":"192.0.2.1"}])", "", "", "", noRoute},
      {"not a default", true, R"([{"dst":"10.0.0.0/8","gateway":"192.0.2.1","dev":"eth0"}])", "", "", "", noRoute},
      {"unparseable prefsrc ignored", true, R"([{"dst":"default","gateway":"192.0.2.1","dev":"eth0","prefsrc":"x"}])",
       "192.0.2.1", "eth0", "", ""},
      {"IPv6 prefsrc kept", true, R"([{"dst":"default","gateway":"192.0.2.1","dev":"eth0","prefsrc":"2001:db8::1"}])",
       "192.0.2.1", "eth0", "2001:db8::1", ""},
      {"null array", true, "null", "", "", "", noRoute},
      {"null element skipped", true, R"([null,{"dst":"default","dev":"tun0"}])", "", "tun0", "", ""},
      {"not JSON", true, "default via 192.0.2.1 dev eth0", "", "", "",
       "json: "},  // the decoding error, whatever its detail
      {"trailing data", true, "[] []", "", "", "", "json: trailing data after top-level value"},
      {"object instead of array", true, R"({"dst":"default"})", "", "", "",
       "json: cannot unmarshal object into []ipRouteEntry"},
      {"metric of the wrong type", true, R"([{"dst":"default","dev":"eth0","metric":"5"}])", "", "", "",
       "json: cannot unmarshal string into ipRouteEntry.metric of type integer"},
      {"documented text line", false, "default via 192.0.2.1 dev eth0 proto dhcp src 192.0.2.10 metric 100\n",
       "192.0.2.1", "eth0", "192.0.2.10", ""},
      {"text metrics", false, "default via 192.0.2.1 dev eth0 metric 600\ndefault via 192.0.2.2 dev eth1 metric 100\n",
       "192.0.2.2", "eth1", "", ""},
      {"text line without destination never qualifies", false, " \n\t\n", "", "", "", noRoute},
      {"text without default word", false, "via 192.0.2.1 dev eth0\n", "", "", "", noRoute},
  };
  for (const DefaultCase& c : cases) {
    // Adds the row's name to any failure below, since all rows share the same assertion lines.
    SCOPED_TRACE(c.name);
    auto got = c.json ? ParseDefaultRouteJSON(c.output) : ParseDefaultRouteText(c.output);
    // Error rows end here: their result holds no route, so the dereferences further down must not
    // be reached.
    if (!c.error.empty()) {
      // Matches a part of the message, because the "not JSON" row fixes only the "json: " prefix
      // and leaves the decoder's detail open.
      EXPECT_THAT(got, HasErrorContaining(c.error));
      continue;
    }
    // A failed ASSERT returns from the whole test, which protects the dereferences below but also
    // means that the rows after it are not run.
    ASSERT_THAT(got, IsOk());
    // Addr("") is the invalid address, so this also checks that a point-to-point route such as
    // ppp0 reports no gateway.
    EXPECT_EQ(got->Gateway, Addr(c.gateway));
    EXPECT_EQ(got->Device, c.device);
    EXPECT_EQ(got->Source, Addr(c.source));
  }
}

// The table above compares by substring; this pins the whole message. An empty array and an empty
// text are both valid output without a route, and the two parsers must word that alike.
TEST(DefaultRouteParsers, NoCandidateMessageIsExact) {
  EXPECT_THAT(ParseDefaultRouteJSON("[]"), HasError("no IPv4 default route with device found"));
  EXPECT_THAT(ParseDefaultRouteText(""), HasError("no IPv4 default route with device found"));
}

// ---- one text line ----

TEST(RouteTextEntry, Words) {
  struct Case {
    const char* line;
    // Rows leave out Type and the next hop fields, which then default to empty, so the comparison
    // also checks that the line parser did not set them.
    ipRouteEntry want;
  };
  // Trace of "default via dev eth0": "default" becomes the destination, "via" consumes "dev" as
  // its gateway, and "eth0" is then an unknown word that is skipped, so the device stays empty. In
  // "default via inet6" no word follows the family, so "inet6" itself is kept as the gateway.
  // "metric 12abc" shows that the whole word must be a number; the leading 12 is not taken.
  const Case cases[] = {
      {"default via 192.0.2.1 dev eth0 proto dhcp src 192.0.2.10 metric 100",
       {"default", "192.0.2.1", "eth0", "192.0.2.10", 100}},
      {"", {}},
      {"   \t ", {}},
      {"default", {"default", "", "", "", std::nullopt}},
      {"\tdefault  via\t192.0.2.1   dev eth0 ", {"default", "192.0.2.1", "eth0", "", std::nullopt}},
      // A key at the end without a value is skipped.
      {"default dev eth0 metric", {"default", "", "eth0", "", std::nullopt}},
      // Later keys overwrite earlier ones; src and prefsrc are one key.
      {"default dev eth0 dev eth1 src 192.0.2.1 prefsrc 192.0.2.2", {"default", "", "eth1", "192.0.2.2", std::nullopt}},
      // A metric that does not parse leaves the earlier one.
      {"default dev eth0 metric 7 metric x", {"default", "", "eth0", "", 7}},
      {"default dev eth0 metric 12abc", {"default", "", "eth0", "", std::nullopt}},
      // The key's value is consumed with it, even when it looks like a key.
      {"default via dev eth0", {"default", "dev", "", "", std::nullopt}},
      // A next hop of another family names the family first.
      {"default via inet6 fe80::1 dev veth2 metric 10", {"default", "fe80::1", "veth2", "", 10}},
      {"203.0.113.7 via inet 192.0.2.1 dev eth0", {"203.0.113.7", "192.0.2.1", "eth0", "", std::nullopt}},
      {"default via inet6", {"default", "inet6", "", "", std::nullopt}},
      {"203.0.113.0/24 proto static scope link dev eth0", {"203.0.113.0/24", "", "eth0", "", std::nullopt}},
  };
  for (const Case& c : cases) {
    // The defaulted == compares all fields at once, so a key that leaks into the wrong field fails
    // the row even when the expected field is right.
    EXPECT_EQ(parseRouteTextEntry(c.line), c.want) << "line: " << c.line;
  }
}

// ---- endpoint route parsers ----

struct EndpointCase {
  const char* name;
  bool json;
  // Parsed with Addr in the loop below; each row needs a valid address here, since a missing
  // endpoint is an error and is tested apart.
  std::string endpoint;
  std::string output;
  // Written as {} for "no route found": Valid is false and the other fields must have kept their
  // defaults as well.
  RouteSnapshot want;
};

// Builds the snapshot of a route that was found. An absent metric and a printed metric 0 both
// store 0 and differ only in HasMetric, which later decides whether the restore command ends in
// "metric 0" or has no metric at all.
RouteSnapshot Snap(const std::string& dst, const std::string& gw, const std::string& dev, const std::string& src,
                   std::optional<int64_t> metric) {
  RouteSnapshot s;
  s.Valid = true;
  s.Destination = dst;
  s.Gateway = Addr(gw);
  s.Device = dev;
  s.Source = Addr(src);
  s.Metric = metric.value_or(0);
  s.HasMetric = metric.has_value();
  return s;
}

// Only a route to the single endpoint address may match, with or without a printed /32. Unlike the
// default route, its gateway may be of either family, and its device may be empty.
TEST(EndpointRouteParsers, CapturedAndConstructedOutputs) {
  const std::string ep = "203.0.113.7";
  // The captured outputs hold more than one host route for this address; the one with metric 50 is
  // expected from each of the four captures that use it.
  const RouteSnapshot lowest = Snap(ep, "198.51.100.1", "veth1", "", 50);
  const EndpointCase cases[] = {
      {"captured two host routes json", true, ep, Fixture("endpoint_routes.json"), lowest},
      {"captured two host routes text", false, ep, Fixture("endpoint_routes.txt"), lowest},
      {"captured full table json", true, ep, Fixture("routes_all.json"), lowest},
      {"captured full table text", false, ep, Fixture("routes_all.txt"), lowest},
      {"captured full table, another address in the /24 json", true, "203.0.113.9", Fixture("routes_all.json"), {}},
      {"captured full table, another address in the /24 text", false, "203.0.113.9", Fixture("routes_all.txt"), {}},
      {"captured nothing json", true, ep, Fixture("endpoint_none.json"), {}},
      {"captured nothing text", false, ep, Fixture("endpoint_none.txt"), {}},
      {"captured route get json", true, ep, Fixture("endpoint_route_get.json"),
       Snap(ep, "198.51.100.1", "veth1", "198.51.100.10", std::nullopt)},
      {"captured route get text", false, ep, Fixture("endpoint_route_get.txt"),
       Snap(ep, "198.51.100.1", "veth1", "198.51.100.10", std::nullopt)},
      {"captured IPv6 next hop json", true, ep, Fixture("endpoint_ipv6_via.json"),
       Snap(ep, "fe80::1", "veth2", "", std::nullopt)},
      {"captured IPv6 next hop text", false, ep, Fixture("endpoint_ipv6_via.txt"),
       Snap(ep, "fe80::1", "veth2", "", std::nullopt)},
      {"printed with /32 keeps it", true, ep, R"([{"dst":"203.0.113.7/32","gateway":"192.0.2.1","dev":"eth0"}])",
       Snap("203.0.113.7/32", "192.0.2.1", "eth0", "", std::nullopt)},
      {"printed with /32 keeps it (text)", false, ep, "203.0.113.7/32 dev eth0 metric 0\n",
       Snap("203.0.113.7/32", "", "eth0", "", 0)},
      {"a /24 does not match", true, ep, R"([{"dst":"203.0.113.0/24","gateway":"192.0.2.1","dev":"eth0"}])", {}},
      {"a /31 does not match", false, ep, "203.0.113.7/31 dev eth0\n", {}},
      {"another host does not match", true, ep, R"([{"dst":"203.0.113.8","dev":"eth0"}])", {}},
      {"gateway and source of any family, junk ignored", true, ep,
       R"([{"dst":"203.0.113.7","gateway":"x","dev":"eth0","prefsrc":"2001:db8::2"}])",
       Snap(ep, "", "eth0", "2001:db8::2", std::nullopt)},
      {"equal metrics: the first wins", false, ep,
       "203.0.113.7 via 192.0.2.1 dev eth0 metric 5\n203.0.113.7 via 192.0.2.2 dev eth1 metric 5\n",
       Snap(ep, "192.0.2.1", "eth0", "", 5)},
      {"absent metric counts as 0 but stays absent", true, ep,
       R"([{"dst":"203.0.113.7","dev":"eth0","metric":3},{"dst":"203.0.113.7","dev":"eth1"}])",
       Snap(ep, "", "eth1", "", std::nullopt)},
      {"device may be empty", true, ep, R"([{"dst":"203.0.113.7","gateway":"192.0.2.1"}])",
       Snap(ep, "192.0.2.1", "", "", std::nullopt)},
      // The transport guard's fallback, alone and behind the pin, in both
      // forms as ip prints them: never the host's route.
      {"an unreachable route alone json", true, ep,
       R"([{"type":"unreachable","dst":"203.0.113.7","metric":4294967295,"flags":[]}])", {}},
      {"an unreachable route alone text", false, ep, "unreachable 203.0.113.7 metric 4294967295\n", {}},
      {"a blackhole route alone json", true, ep, R"([{"type":"blackhole","dst":"203.0.113.7","flags":[]}])", {}},
      {"the pin before the fallback json", true, ep,
       R"([{"dst":"203.0.113.7","gateway":"198.51.100.1","dev":"veth1","flags":[]},)"
       R"({"type":"unreachable","dst":"203.0.113.7","metric":4294967295,"flags":[]}])",
       Snap(ep, "198.51.100.1", "veth1", "", std::nullopt)},
      {"an explicit unicast type json", true, ep,
       R"([{"type":"unicast","dst":"203.0.113.7","dev":"eth0"}])", Snap(ep, "", "eth0", "", std::nullopt)},
  };
  for (const EndpointCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Either parser gets the endpoint as well as the output, because full-table captures hold many
    // other routes that must be passed over.
    auto got = c.json ? ParseEndpointRouteJSON(Addr(c.endpoint), c.output)
                      : ParseEndpointRouteText(Addr(c.endpoint), c.output);
    // Holds for the rows without a match too: finding no route is a successful result with Valid
    // false.
    ASSERT_THAT(got, IsOk());
    // Compares the whole snapshot, so a rejected route that left its device or metric behind would
    // be noticed.
    EXPECT_EQ(*got, c.want);
  }
}

// Errors are kept for a missing endpoint and for output that cannot be decoded.
TEST(EndpointRouteParsers, Errors) {
  // The output is valid in both calls, so the error can come only from the invalid endpoint.
  EXPECT_THAT(ParseEndpointRouteJSON(IPAddr(), "[]"), HasError("endpoint is required"));
  EXPECT_THAT(ParseEndpointRouteText(IPAddr(), ""), HasError("endpoint is required"));
  // Only the prefix is fixed here, as the wording after it belongs to the JSON decoder.
  EXPECT_THAT(ParseEndpointRouteJSON(Addr("203.0.113.7"), "[{"), HasErrorContaining("json: "));
  // A value of the wrong JSON type fails the whole parse; the entry is not skipped the way an
  // unparseable gateway is.
  EXPECT_THAT(ParseEndpointRouteJSON(Addr("203.0.113.7"), R"([{"dst":1}])"),
              HasError("json: cannot unmarshal number into ipRouteEntry.dst of type string"));
}

// ---- restore command ----

TEST(RouteSnapshotRestore, Commands) {
  struct Case {
    const char* name;
    // Built with Snap, so Valid is true except in the row that uses the altered copy below.
    RouteSnapshot snapshot;
    std::string want;  // the command's text form, or the error
    bool fails;
  };
  // All fields are filled in, so clearing Valid is the one reason left for RestoreCommand to
  // refuse.
  RouteSnapshot invalid = Snap("203.0.113.7", "192.0.2.1", "eth0", "", 1);
  invalid.Valid = false;
  // In "everything" the metric is 0 but present, so "metric 0" is printed; in "printed /32 kept"
  // it is nullopt and the command ends at the device. The destination is written as it was
  // printed, with or without /32. An IPv4 destination refuses an IPv6 gateway or source, although
  // the endpoint parsers accept them into a snapshot.
  const Case cases[] = {
      {"documented example", Snap("203.0.113.7", "192.0.2.1", "eth0", "", 100),
       "ip route replace 203.0.113.7 via 192.0.2.1 dev eth0 metric 100", false},
      {"printed /32 kept", Snap("203.0.113.7/32", "192.0.2.1", "eth0", "", std::nullopt),
       "ip route replace 203.0.113.7/32 via 192.0.2.1 dev eth0", false},
      {"everything", Snap("203.0.113.7", "192.0.2.1", "eth0", "192.0.2.10", 0),
       "ip route replace 203.0.113.7 via 192.0.2.1 dev eth0 src 192.0.2.10 metric 0", false},
      {"device only", Snap("203.0.113.7", "", "ppp0", "", std::nullopt), "ip route replace 203.0.113.7 dev ppp0",
       false},
      {"gateway only", Snap("203.0.113.7", "192.0.2.1", "", "", std::nullopt),
       "ip route replace 203.0.113.7 via 192.0.2.1", false},
      {"not valid", invalid, "route snapshot is not valid", true},
      {"no destination", Snap("", "192.0.2.1", "eth0", "", std::nullopt), "route snapshot destination is required",
       true},
      {"IPv6 gateway", Snap("203.0.113.7", "fe80::1", "eth0", "", std::nullopt),
       "route snapshot gateway must be IPv4: fe80::1", true},
      {"IPv6 source", Snap("203.0.113.7", "192.0.2.1", "eth0", "2001:db8::2", std::nullopt),
       "route snapshot source must be IPv4: 2001:db8::2", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.snapshot.RestoreCommand();
    // `want` changes its meaning with this flag, so failing rows are compared as errors and leave
    // before the command is read.
    if (c.fails) {
      EXPECT_THAT(got, HasError(c.want));
      continue;
    }
    ASSERT_THAT(got, IsOk());
    // The program and its arguments are held apart; String() joins them for the comparison below.
    EXPECT_EQ(got->Name, "ip");
    // The restore command must not be marked as optional.
    EXPECT_FALSE(got->Optional);
    EXPECT_EQ(got->String(), c.want);
  }
  // A default snapshot lacks a destination too, so this message shows that Valid is checked before
  // Destination.
  EXPECT_THAT(RouteSnapshot{}.RestoreCommand(), HasError("route snapshot is not valid"));
}

// ---- endpoint resolution ----

class FakeResolver : public Resolver {
 public:
  // Keyed by the exact host string. A value is a whole Result, so an empty list (a name without
  // addresses) stays distinct from a host that is not in the map, which gives an error.
  std::map<std::string, base::Result<std::vector<IPAddr>>> answers;
  // The hosts in the order they were looked up; it lets a test prove that no lookup took place.
  std::vector<std::string> asked;

  // The context is ignored, so cancellation is tested with the system's resolver instead.
  base::Result<std::vector<IPAddr>> LookupIPAddr(const base::Context&, const std::string& host) override {
    // Recorded before the search, so a lookup that fails is counted as well.
    asked.push_back(host);
    auto it = answers.find(host);
    // Carries the host in its text, which lets tests check that the resolver's error reaches the
    // caller unchanged.
    if (it == answers.end()) return base::Errorf("lookup {}: no such host", host);
    return it->second;
  }
};

TEST(DeviceNetworksParsers, CapturedOutputs) {
  // `ip -json -4 addr show dev eth0` with a second and a point-to-point
  // address added by hand.
  const std::string json = R"([{"ifindex":2,"ifname":"eth0","flags":["BROADCAST","UP"],"mtu":1500,
    "addr_info":[{"family":"inet","local":"192.168.1.23","prefixlen":24,"broadcast":"192.168.1.255",
                  "scope":"global","dynamic":true,"label":"eth0","valid_life_time":86000},
                 {"family":"inet","local":"10.0.0.5","prefixlen":32,"scope":"global"},
                 {"family":"inet6","local":"fd00::1","prefixlen":64}]},
    {"ifindex":3,"ifname":"ppp0"}])";
  // Two of the three addresses are "inet" and are returned in printed order. The inet6 entry is
  // skipped, and ppp0, which has no "addr_info", adds nothing and causes no error.
  auto fromJSON = ParseDeviceNetworksJSON(json);
  ASSERT_THAT(fromJSON, IsOk());
  EXPECT_EQ(*fromJSON, (std::vector<base::IPPrefix>{P("192.168.1.23/24"), P("10.0.0.5/32")}));
  auto none = ParseDeviceNetworksJSON("[]");
  ASSERT_THAT(none, IsOk());
  // A device without addresses is a success with an empty list, not an error.
  EXPECT_TRUE(none->empty());
  // The top level must be an array; an object is refused even when it is empty.
  EXPECT_THAT(ParseDeviceNetworksJSON("{}"), HasError("json: cannot unmarshal object into device addresses"));
  // An "inet" address that does not parse fails the whole call. This is stricter than the route
  // parsers, which pass over a route with an unreadable gateway.
  EXPECT_THAT(ParseDeviceNetworksJSON(R"([{"addr_info":[{"family":"inet","local":"x","prefixlen":24}]}])"),
              HasErrorContaining("netip.ParsePrefix"));

  const std::string text =
      "2: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc fq_codel state UP group default qlen 1000\n"
      "    inet 192.168.1.23/24 brd 192.168.1.255 scope global dynamic eth0\n"
      "       valid_lft 86000sec preferred_lft 86000sec\n"
      "    inet 10.64.0.1 peer 10.64.0.2/32 scope global ppp0\n";
  auto fromText = ParseDeviceNetworksText(text);
  ASSERT_THAT(fromText, IsOk());
  EXPECT_EQ(*fromText, (std::vector<base::IPPrefix>{P("192.168.1.23/24"), P("10.64.0.1/32")}));

  // An IPv6 address given as an IPv4 one ("inet") is no IPv4 network.
  EXPECT_THAT(ParseDeviceNetworksJSON(R"([{"addr_info":[{"family":"inet","local":"2001:db8::5","prefixlen":8}]}])"),
              HasError("device address 2001:db8::5/8 is not IPv4"));
  // An IPv4-mapped address is refused as well, not unwrapped into 10.0.0.1.
  EXPECT_THAT(ParseDeviceNetworksJSON(R"([{"addr_info":[{"family":"inet","local":"::ffff:10.0.0.1","prefixlen":8}]}])"),
              HasError("device address ::ffff:10.0.0.1/8 is not IPv4"));
  // The text form has the same check: the word "inet" is not enough, the address itself must be
  // IPv4.
  EXPECT_THAT(ParseDeviceNetworksText("    inet fe80::1/64 scope link eth0\n"),
              HasError("device address fe80::1/64 is not IPv4"));
}

TEST(ResolveEndpoint, LiteralsAndNames) {
  FakeResolver resolver;
  // The IPv6 answer comes first on purpose: the result must be the first IPv4 answer, not the
  // first answer.
  resolver.answers.emplace("dual.example",
                           std::vector<IPAddr>{Addr("2001:db8::7"), Addr("203.0.113.7"), Addr("203.0.113.8")});
  resolver.answers.emplace("mapped.example", std::vector<IPAddr>{Addr("::ffff:203.0.113.9")});
  resolver.answers.emplace("v6.example", std::vector<IPAddr>{Addr("2001:db8::7"), Addr("::1")});
  resolver.answers.emplace("empty.example", std::vector<IPAddr>{});
  auto ctx = base::Background();

  // An empty host is refused before it could reach the resolver, which the check of `asked` below
  // confirms.
  EXPECT_THAT(ResolveEndpointIPv4(ctx, &resolver, ""), HasError("endpoint host is required"));
  auto v4 = ResolveEndpointIPv4(ctx, &resolver, "198.51.100.4");
  ASSERT_THAT(v4, IsOk());
  EXPECT_EQ(*v4, Addr("198.51.100.4"));
  EXPECT_THAT(ResolveEndpointIPv4(ctx, &resolver, "2001:db8::1"),
              HasError("endpoint must be IPv4 for Phase 1 full-tunnel route: 2001:db8::1"));
  // A mapped address given as a literal is refused, while the same kind of address as a resolver's
  // answer is accepted further down.
  EXPECT_THAT(ResolveEndpointIPv4(ctx, &resolver, "::ffff:192.0.2.1"),
              HasError("endpoint must be IPv4 for Phase 1 full-tunnel route: ::ffff:192.0.2.1"));
  // Has to stand before the first name lookup, because `asked` only grows. It covers the refused
  // literals too: they do not fall through to a lookup as names.
  EXPECT_TRUE(resolver.asked.empty()) << "literals are never looked up";

  auto dual = ResolveEndpointIPv4(ctx, &resolver, "dual.example");
  ASSERT_THAT(dual, IsOk());
  EXPECT_EQ(*dual, Addr("203.0.113.7"));
  auto mapped = ResolveEndpointIPv4(ctx, &resolver, "mapped.example");
  ASSERT_THAT(mapped, IsOk());
  EXPECT_EQ(*mapped, Addr("203.0.113.9"));
  EXPECT_TRUE(mapped->Is4());
  // A name with only IPv6 answers and a name with no answers at all give the same message in this
  // mode.
  EXPECT_THAT(ResolveEndpointIPv4(ctx, &resolver, "v6.example"),
              HasError("no IPv4 address found for endpoint host: v6.example"));
  EXPECT_THAT(ResolveEndpointIPv4(ctx, &resolver, "empty.example"),
              HasError("no IPv4 address found for endpoint host: empty.example"));
  // The resolver's own error passes through without added text.
  EXPECT_THAT(ResolveEndpointIPv4(ctx, &resolver, "missing.example"), HasError("lookup missing.example: no such host"));
}

TEST(ResolveEndpoint, SystemResolver) {
  // localhost comes from the hosts file, without any network.
  auto local = ResolveEndpointIPv4(base::Background(), nullptr, "localhost");
  // Only the family and the loopback property are checked, since the hosts file decides the exact
  // address.
  ASSERT_THAT(local, IsOk());
  EXPECT_TRUE(local->Is4());
  EXPECT_TRUE(local->IsLoopback());

  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Canceled before the lookup starts, so the outcome does not depend on how fast the resolver
  // answers.
  cancel();
  auto canceled = SystemResolver().LookupIPAddr(ctx, "localhost");
  ASSERT_FALSE(canceled.ok());
  // Callers tell a canceled lookup from a failed one by this code, so the message alone would not
  // be enough.
  EXPECT_TRUE(base::Is(canceled.error(), base::Code::kCanceled)) << canceled.error().message();

  // The top-level domain "invalid" is reserved and does not resolve. The detail after the prefix
  // comes from the system, so only "lookup name.invalid: " is compared.
  auto bad = SystemResolver().LookupIPAddr(base::Background(), "name.invalid");
  EXPECT_THAT(bad, HasErrorContaining("lookup name.invalid: "));
}

// ---- discovery with a stand-in ip ----

// Puts a shell script named ip first in PATH for one test.
class StandInIP : public ::testing::Test {
 protected:
  // The temporary directory goes in front of the old PATH, so `ip` is found there first while
  // tools the scripts call, such as sleep, are still found behind it.
  void SetUp() override {
    const char* path = std::getenv("PATH");
    // Copied into a string before setenv runs, because the pointer from getenv may not survive a
    // change of the variable; a null one becomes an empty string.
    savedPath_ = path ? path : "";
    setenv("PATH", (dir_.path().string() + ":" + savedPath_).c_str(), 1);
  }
  // The environment belongs to the whole process, so without this step later tests would go on
  // looking for `ip` in the temporary directory.
  void TearDown() override { setenv("PATH", savedPath_.c_str(), 1); }

  // `body` runs with the arguments in "$*"; it also records them.
  void Script(const std::string& body) {
    ::talvoro::testing::WriteFile(dir_.Sub("ip"), "#!/bin/sh\necho \"$*\" >>" + dir_.Sub("calls") + "\n" + body + "\n",
                                  0755);
  }
  // One line per run, with the arguments joined by spaces. The log is appended to and Script does
  // not clear it, so a test with two scripts would read the runs of both. Tests that expect no run
  // at all compare it with an empty string.
  std::string Calls() const { return ::talvoro::testing::ReadFile(dir_.Sub("calls")); }

 private:
  ::talvoro::testing::TempDir dir_;
  // The value from before SetUp, which TearDown writes back.
  std::string savedPath_;
};

// The simple path: the JSON run succeeds and parses.
TEST_F(StandInIP, DefaultRouteFromJSON) {
  Script(R"(echo '[{"dst":"default","gateway":"192.0.2.1","dev":"eth0","prefsrc":"192.0.2.9"}]')");
  auto got = DiscoverDefaultRoute(base::Background());
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->Gateway, Addr("192.0.2.1"));
  EXPECT_EQ(got->Source, Addr("192.0.2.9"));
  // A single line proves that the text form is not run once the JSON form has given a route.
  EXPECT_EQ(Calls(), "-json route show default\n");
}

TEST_F(StandInIP, DefaultRouteFallsBackToTextAfterMalformedJSON) {
  Script(R"(if [ "$1" = -json ]; then echo '[{"dst":'; else echo 'default via 192.0.2.5 dev eth5 metric 1'; fi)");
  auto got = DiscoverDefaultRoute(base::Background());
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->Gateway, Addr("192.0.2.5"));
  EXPECT_EQ(got->Device, "eth5");
  // The order matters as much as the number of runs: JSON first, then the same command without
  // -json.
  EXPECT_EQ(Calls(), "-json route show default\nroute show default\n");
}

TEST_F(StandInIP, DefaultRouteFallsBackWhenJSONIsRefused) {
  // Imitates an `ip` that does not know the option: a message on stderr, exit status 255 and
  // nothing to parse.
  Script(R"(if [ "$1" = -json ]; then echo 'Option "-json" is unknown' >&2; exit 255; fi
echo 'default dev tun0')");
  auto got = DiscoverDefaultRoute(base::Background());
  ASSERT_THAT(got, IsOk());
  // "default dev tun0" has no "via", so the gateway stays invalid and the device alone makes the
  // route usable.
  EXPECT_FALSE(got->Gateway.IsValid());
  EXPECT_EQ(got->Device, "tun0");
}

TEST_F(StandInIP, DefaultRouteBothFailuresInTheMessage) {
  // `[]` decodes without error but holds no route, and that counts as a failed first attempt too.
  // The text run then exits with 3, so each half of the message has a different kind of cause.
  Script(R"(if [ "$1" = -json ]; then echo '[]'; else exit 3; fi)");
  EXPECT_THAT(DiscoverDefaultRoute(base::Background()),
              HasError("discover default route failed: json=no IPv4 default route with device found "
                       "text=exit status 3"));
  // The causes are swapped: now the JSON run fails, and the text run prints a default route
  // without a device, which does not qualify.
  Script(R"(if [ "$1" = -json ]; then exit 1; else echo 'default via 192.0.2.1'; fi)");
  EXPECT_THAT(DiscoverDefaultRoute(base::Background()), HasError("discover default route failed: json=exit status 1 "
                                                                 "text=no IPv4 default route with device found"));
}

TEST_F(StandInIP, EndpointRouteFallbackAndArguments) {
  Script(R"(if [ "$1" = -json ]; then echo 'nonsense'; else echo "$3 via 192.0.2.1 dev eth0 metric 9"; fi)");
  auto got = DiscoverEndpointRoute(base::Background(), Addr("203.0.113.7"));
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, Snap("203.0.113.7", "192.0.2.1", "eth0", "", 9));
  EXPECT_EQ(Calls(), "-json route show 203.0.113.7\nroute show 203.0.113.7\n");
}

TEST_F(StandInIP, DeviceNetworksFallBackToText) {
  // The JSON run fails without output; other calls print one address line as `ip` indents it.
  Script(R"(case "$1" in -json) exit 1;; esac
echo '    inet 192.168.9.4/24 brd 192.168.9.255 scope global wlan0')");
  auto got = DiscoverDeviceNetworks(base::Background(), "wlan0");
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, (std::vector<base::IPPrefix>{P("192.168.9.4/24")}));
  EXPECT_EQ(Calls(), "-json -4 addr show dev wlan0\n-4 addr show dev wlan0\n");
  // An empty device is refused with its own message instead of being passed on to `ip`.
  EXPECT_THAT(DiscoverDeviceNetworks(base::Background(), ""), HasError("device is required"));
}

TEST_F(StandInIP, EndpointRouteErrors) {
  Script("exit 2");
  EXPECT_THAT(DiscoverEndpointRoute(base::Background(), IPAddr()), HasError("endpoint is required"));
  EXPECT_THAT(DiscoverEndpointRoute(base::Background(), Addr("2001:db8::1")),
              HasError("endpoint must be IPv4: 2001:db8::1"));
  // Has to come before the valid endpoint below, which does run the script and fills the log.
  EXPECT_THAT(Calls(), ::testing::IsEmpty()) << "checks come before any run";
  // Both runs fail here, so this is an error. It differs from a run that succeeds and prints
  // nothing, which means that no route exists.
  EXPECT_THAT(DiscoverEndpointRoute(base::Background(), Addr("203.0.113.7")),
              HasError("discover endpoint route failed: json=exit status 2 text=exit status 2"));
}

TEST_F(StandInIP, CanceledContextIsTheCause) {
  // Long enough that a run which ignored the canceled context would stand out as a delay of up to
  // 30 seconds per attempt.
  Script("sleep 30");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto got = DiscoverDefaultRoute(ctx);
  ASSERT_FALSE(got.ok());
  // The fallback is attempted as well, and both halves of the message carry the context's error.
  EXPECT_EQ(got.error().message(), "discover default route failed: json=context canceled text=context canceled");
  // The combined message must keep the code of its cause, so that callers can tell cancellation
  // from a host without a route.
  EXPECT_TRUE(base::Is(got.error(), base::Code::kCanceled));
  auto ep = DiscoverEndpointRoute(ctx, Addr("203.0.113.7"));
  ASSERT_FALSE(ep.ok());
  EXPECT_TRUE(base::Is(ep.error(), base::Code::kCanceled));
}

// ---- real ip in the test's own network namespace ----

// Two veth pairs with addresses; removing the links removes every route
// made on them, so each test leaves the namespace as it found it.
class PrivilegedRouteDiscovery : public ::testing::Test {
 protected:
  // Builds two veth pairs. tdv0 and tdv1 get addresses in different networks, and tdv2 stays
  // without an IPv4 address for routes that need no IPv4 next hop.
  void SetUp() override {
    TALVORO_REQUIRE_SANDBOX();
    // Set only after the sandbox check has let the test go on and before the first link is made,
    // so TearDown also cleans up when a later command fails.
    inSandbox_ = true;
    Must("ip link add tdv0 type veth peer name tdv1");
    Must("ip link add tdv2 type veth peer name tdv3");
    // The kernel refuses routes over a link that is down, and a veth end has a carrier only while
    // its peer is up, so all four are raised.
    for (const char* link : {"tdv0", "tdv1", "tdv2", "tdv3"}) Must(std::string("ip link set ") + link + " up");
    Must("ip addr add 192.0.2.10/24 dev tdv0");
    Must("ip addr add 198.51.100.10/24 dev tdv1");
  }
  // Deleting one end of a veth pair removes its peer, so two deletions clear all four links. The
  // ";" between them lets the second run even when the first link is already gone.
  void TearDown() override {
    // Only inside the sandbox: a skipped test never touches the host.
    if (!inSandbox_) return;
    ::talvoro::testing::Shell("ip link del tdv0 2>/dev/null; ip link del tdv2 2>/dev/null");
  }
  // A failed ASSERT returns from Must alone, so the calling test goes on with the failure
  // recorded. In SetUp such a failure keeps the test body from running.
  static void Must(const std::string& command) { ASSERT_EQ(::talvoro::testing::Shell(command), 0) << command; }

 private:
  // Starts as false, so a test that was skipped deletes no links.
  bool inSandbox_ = false;
};

// Three default routes can exist side by side because their metrics differ. The best one is
// removed each time, so discovery must move on from 100 to 600, then 700, then nothing.
TEST_F(PrivilegedRouteDiscovery, DefaultRouteByMetricThenWithoutGatewayThenNone) {
  Must("ip route add default via 192.0.2.1 dev tdv0 metric 600");
  Must("ip route add default via 198.51.100.1 dev tdv1 src 198.51.100.10 metric 100");
  Must("ip route add default dev tdv2 metric 700");
  auto ctx = base::Background();

  auto best = DiscoverDefaultRoute(ctx);
  ASSERT_THAT(best, IsOk());
  EXPECT_EQ(*best, (DefaultRoute{Addr("198.51.100.1"), "tdv1", Addr("198.51.100.10")}));

  // Naming the device picks out one of the three default routes; the other two stay.
  Must("ip route del default dev tdv1");
  auto next = DiscoverDefaultRoute(ctx);
  ASSERT_THAT(next, IsOk());
  // The source is invalid because this route was added without "src"; the address of tdv0 is not
  // filled in for it.
  EXPECT_EQ(*next, (DefaultRoute{Addr("192.0.2.1"), "tdv0", IPAddr()}));

  Must("ip route del default dev tdv0");
  auto direct = DiscoverDefaultRoute(ctx);
  ASSERT_THAT(direct, IsOk());
  // The route with metric 700 has neither gateway nor source, yet it is a full answer because it
  // names a device.
  EXPECT_EQ(*direct, (DefaultRoute{IPAddr(), "tdv2", IPAddr()}));

  Must("ip route del default dev tdv2");
  // The real `ip` succeeds and prints no default route in both forms, so both halves give the
  // parser's message and not an exit status.
  EXPECT_THAT(DiscoverDefaultRoute(ctx),
              HasError("discover default route failed: json=no IPv4 default route with device found "
                       "text=no IPv4 default route with device found"));
}

TEST_F(PrivilegedRouteDiscovery, IPv6NextHopIsNotTakenForADirectRoute) {
  // Its metric of 10 would beat 600 if the IPv6 next hop were dropped and the route read as one
  // without a gateway.
  Must("ip -4 route add default via inet6 fe80::1 dev tdv2 metric 10");
  Must("ip route add default via 192.0.2.1 dev tdv0 metric 600");
  auto got = DiscoverDefaultRoute(base::Background());
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, (DefaultRoute{Addr("192.0.2.1"), "tdv0", IPAddr()}));
}

TEST_F(PrivilegedRouteDiscovery, EndpointRouteSnapshotAndRestore) {
  const IPAddr ep = Addr("203.0.113.7");
  Must("ip route add 203.0.113.0/24 via 198.51.100.1 dev tdv1");
  auto ctx = base::Background();

  auto none = DiscoverEndpointRoute(ctx, ep);
  ASSERT_THAT(none, IsOk());
  EXPECT_FALSE(none->Valid) << "a covering /24 is not a route to the endpoint";

  // Both host routes can be present because their metrics, 100 and 300, differ; the snapshot must
  // hold the lower one.
  Must("ip route add 203.0.113.7/32 via 192.0.2.1 dev tdv0 src 192.0.2.10 metric 100");
  Must("ip route add 203.0.113.7/32 via 198.51.100.1 dev tdv1 metric 300");
  auto snap = DiscoverEndpointRoute(ctx, ep);
  ASSERT_THAT(snap, IsOk());
  EXPECT_EQ(*snap, Snap("203.0.113.7", "192.0.2.1", "tdv0", "192.0.2.10", 100));

  // The restore command is what real ip accepts to put the route back.
  auto restore = snap->RestoreCommand();
  ASSERT_THAT(restore, IsOk());
  // Removes only the route with metric 100; the one over tdv1 with metric 300 remains. A restore
  // that did nothing would therefore show up below as a snapshot of tdv1.
  Must("ip route del 203.0.113.7/32 dev tdv0");
  // The program's name goes first, followed by its arguments as separate words, so no shell has to
  // split the text form.
  std::vector<std::string> argv{restore->Name};
  argv.insert(argv.end(), restore->Args.begin(), restore->Args.end());
  auto ran = base::RunCapture(ctx, argv);
  ASSERT_THAT(ran, IsOk());
  // The exit status is checked apart from the result itself, and what `ip` printed is shown when
  // it refused the command.
  EXPECT_TRUE(ran->state.Success()) << ran->output;
  auto again = DiscoverEndpointRoute(ctx, ep);
  ASSERT_THAT(again, IsOk());
  // Equality of gateway, device, source and metric shows that the command loses none of the
  // properties the snapshot records.
  EXPECT_EQ(*again, *snap);
}

// ---- the IPv6 default route (the tunnel over an IPv6 uplink) ----

TEST(DefaultRoute6Parsers, CapturedAndConstructedOutputs) {
  // Differs from the IPv4 message only in the family, so a parser that used the wrong one would
  // fail the rows below.
  const std::string noRoute = "no IPv6 default route with device found";
  struct Case {
    const char* name;
    bool json;
    std::string output;
    std::string gateway;  // "" = no gateway
    std::string device;
    std::string error;  // non-empty: the parse fails with this text
  };
  // In the captured rows the multipath route with metric 50 beats 100 and 600, and fe80::a on
  // veth0 is its first next hop. In the rows with an IPv4 next hop, metric 1 loses to metric 9
  // because the family is checked before the metrics are compared. "unreachable default" is no
  // default route here, although it names the device lo.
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
      // Compares the whole message, unlike the IPv4 table, because no row here depends on a
      // decoder's wording.
      EXPECT_THAT(got, HasError(c.error));
      continue;
    }
    ASSERT_THAT(got, IsOk());
    // The source is left out of this table; only gateway and device are compared.
    EXPECT_EQ(got->Gateway, Addr(c.gateway));
    EXPECT_EQ(got->Device, c.device);
  }
}

TEST(DefaultRoute6Parsers, IPv4ParsersUnchangedByIPv6Routes) {
  // The IPv4 readers still take no IPv6 route, and no multipath one.
  EXPECT_THAT(ParseDefaultRouteJSON(Fixture("default6_routes.json")),
              HasError("no IPv4 default route with device found"));
  // The multipath route has no device of its own and the others have IPv6 gateways, so nothing is
  // left for the IPv4 parser to choose.
  EXPECT_THAT(ParseDefaultRouteText(Fixture("default6_routes.txt")),
              HasError("no IPv4 default route with device found"));
}

// ---- IPv6 discovery through a stand-in ip ----

TEST_F(StandInIP, IPv6DefaultRouteAsksForIPv6AndFallsBackToText) {
  // "-6" comes first, so "-json" is the second argument here; in the text run $2 is "route".
  Script(R"(if [ "$2" = -json ]; then echo '[{"dst":'; else echo 'default via fe80::1 dev eth0 metric 1024'; fi)");
  auto got = DiscoverDefaultRoute6(base::Background());
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->Gateway, Addr("fe80::1"));
  EXPECT_EQ(got->Device, "eth0");
  EXPECT_EQ(Calls(), "-6 -json route show default\n-6 route show default\n");
}

TEST_F(StandInIP, IPv6DefaultRouteBothFailuresInTheMessage) {
  // As in the IPv4 test, an empty array leads to the text run, whose exit status then fills the
  // second half of the message.
  Script(R"(if [ "$2" = -json ]; then echo '[]'; else exit 3; fi)");
  EXPECT_THAT(DiscoverDefaultRoute6(base::Background()),
              HasError("discover IPv6 default route failed: json=no IPv6 default route with device found "
                       "text=exit status 3"));
}

TEST_F(StandInIP, IPv6EndpointRouteAsksForIPv6) {
  // The text run gets "-6 route show <endpoint>", so the address is $4, one place later than in
  // the IPv4 form.
  Script(R"(if [ "$2" = -json ]; then echo 'nonsense'; else echo "$4 via fe80::1 dev eth0 metric 1024"; fi)");
  auto got = DiscoverEndpointRoute6(base::Background(), Addr("2001:db8:9::7"));
  ASSERT_THAT(got, IsOk());
  EXPECT_TRUE(got->Valid);
  EXPECT_EQ(got->Gateway, Addr("fe80::1"));
  EXPECT_EQ(got->Metric, 1024);
  // Both runs carry "-6"; without it `ip` would not be asked for IPv6 routes by family.
  EXPECT_EQ(Calls(), "-6 -json route show 2001:db8:9::7\n-6 route show 2001:db8:9::7\n");
}

TEST_F(StandInIP, IPv6EndpointRouteRefusesOtherFamiliesBeforeAnyRun) {
  Script("exit 2");
  EXPECT_THAT(DiscoverEndpointRoute6(base::Background(), IPAddr()), HasError("endpoint is required"));
  EXPECT_THAT(DiscoverEndpointRoute6(base::Background(), Addr("203.0.113.7")),
              HasError("endpoint must be IPv6: 203.0.113.7"));
  // A mapped address counts as neither family here: it is refused, not unwrapped and looked up as
  // IPv4.
  EXPECT_THAT(DiscoverEndpointRoute6(base::Background(), Addr("::ffff:203.0.113.7")),
              HasError("endpoint must be IPv6: ::ffff:203.0.113.7"));
  // An empty log shows that all three endpoints were refused before `ip` was started.
  EXPECT_THAT(Calls(), ::testing::IsEmpty());
}

// ---- an IPv6 endpoint's route ----

TEST(EndpointRoute6, CapturedPinWinsAndRestoresWithItsFamily) {
  const IPAddr ep = Addr("2001:db8:9::7");
  // The same expectations run over both captured forms, which must give the same snapshot.
  for (bool json : {true, false}) {
    SCOPED_TRACE(json ? "json" : "text");
    auto got = json ? ParseEndpointRouteJSON(ep, Fixture("endpoint6_routes.json"))
                    : ParseEndpointRouteText(ep, Fixture("endpoint6_routes.txt"));
    ASSERT_THAT(got, IsOk());
    EXPECT_TRUE(got->Valid);
    EXPECT_EQ(got->Gateway, Addr("fe80::1"));
    EXPECT_EQ(got->Device, "veth0");
    // The winning route has metric 1, and the same number must appear at the end of the restore
    // command.
    EXPECT_EQ(got->Metric, 1);
    auto restore = got->RestoreCommand();
    ASSERT_THAT(restore, IsOk());
    // The snapshot stores no family: "-6" follows from its destination being an IPv6 address.
    EXPECT_EQ(restore->String(), "ip -6 route replace 2001:db8:9::7 via fe80::1 dev veth0 metric 1");
  }
}

TEST(EndpointRoute6, RestoreCommands) {
  // Like Snap but without a metric, so HasMetric stays false and the expected commands below end
  // without one.
  auto snap = [](std::string dst, std::string gw, std::string dev, std::string src) {
    RouteSnapshot s;
    s.Valid = true;
    s.Destination = std::move(dst);
    s.Gateway = Addr(gw);
    s.Device = std::move(dev);
    s.Source = Addr(src);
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

TEST(ResolveEndpointPerMode, BlockKeepsIPv4OnlyTunnelTakesIPv6) {
  FakeResolver resolver;
  resolver.answers.insert_or_assign("dual.example", std::vector<IPAddr>{Addr("2001:db8::1"), Addr("203.0.113.7")});
  // The link-local answer comes first and must be passed over, which leaves 2001:db8::2.
  resolver.answers.insert_or_assign("v6.example", std::vector<IPAddr>{Addr("fe80::1%eth0"), Addr("2001:db8::2")});
  resolver.answers.insert_or_assign("mapped.example",
                                    std::vector<IPAddr>{Addr("::ffff:203.0.113.8"), Addr("2001:db8::3")});
  // Holds a plain and a mapped IPv4 address, so an IPv6 lookup must find nothing, even though the
  // second one is written in IPv6 form.
  resolver.answers.insert_or_assign("v4.example", std::vector<IPAddr>{Addr("203.0.113.7"), Addr("::ffff:203.0.113.8")});
  resolver.answers.insert_or_assign("none.example", std::vector<IPAddr>{});
  // How the host is read: "block" (IPv4 only), "tunnel" (IPv4 first, then
  // IPv6), "ipv6" (its IPv6 address, for an IPv6-only uplink).
  struct Case {
    const char* host;
    // Chooses the function and its flag in the loop below.
    std::string_view mode;
    std::string want;  // the address, or the error when `fails`
    bool fails;
  };
  const Case cases[] = {
      {"203.0.113.7", "block", "203.0.113.7", false},
      {"203.0.113.7", "tunnel", "203.0.113.7", false},
      {"203.0.113.7", "ipv6", "endpoint is no IPv6 address: 203.0.113.7", true},
      {"2001:db8::7", "block", "endpoint must be IPv4 for Phase 1 full-tunnel route: 2001:db8::7", true},
      {"2001:db8::7", "tunnel", "2001:db8::7", false},
      {"2001:db8::7", "ipv6", "2001:db8::7", false},
      {"::ffff:203.0.113.7", "block", "endpoint must be IPv4 for Phase 1 full-tunnel route: ::ffff:203.0.113.7", true},
      {"::ffff:203.0.113.7", "tunnel", "203.0.113.7", false},
      {"::ffff:203.0.113.7", "ipv6", "endpoint is no IPv6 address: ::ffff:203.0.113.7", true},
      {"fe80::1%eth0", "tunnel", "endpoint must not name a zone: fe80::1%eth0", true},
      {"fe80::1%eth0", "ipv6", "endpoint is no IPv6 address: fe80::1%eth0", true},
      {"dual.example", "block", "203.0.113.7", false},
      {"dual.example", "tunnel", "203.0.113.7", false},
      {"dual.example", "ipv6", "2001:db8::1", false},
      {"v6.example", "block", "no IPv4 address found for endpoint host: v6.example", true},
      {"v6.example", "tunnel", "2001:db8::2", false},
      {"v6.example", "ipv6", "2001:db8::2", false},
      {"mapped.example", "tunnel", "203.0.113.8", false},
      {"v4.example", "ipv6", "no IPv6 address found for endpoint host: v4.example", true},
      {"none.example", "block", "no IPv4 address found for endpoint host: none.example", true},
      {"none.example", "tunnel", "no address found for endpoint host: none.example", true},
      {"", "tunnel", "endpoint host is required", true},
      {"", "ipv6", "endpoint host is required", true},
      {"missing.example", "tunnel", "lookup missing.example: no such host", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + std::string(c.mode));
    // "ipv6" has its own function; the other two share ResolveEndpoint, with `allowIPv6` true only
    // for "tunnel".
    auto got = c.mode == "ipv6" ? ResolveEndpointIPv6(base::Background(), &resolver, c.host)
                                : ResolveEndpoint(base::Background(), &resolver, c.host, c.mode == "tunnel");
    if (c.fails) {
      EXPECT_THAT(got, HasError(c.want));
      continue;
    }
    ASSERT_THAT(got, IsOk());
    // Compared as text, so an address still in mapped form would print differently from the plain
    // IPv4 one and fail the row.
    EXPECT_EQ(got->String(), c.want);
  }
}

}  // namespace
}  // namespace talvoro::netops
