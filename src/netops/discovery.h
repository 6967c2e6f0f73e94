// Route discovery: the endpoint host resolved to one IPv4 address (or,
// over an IPv6 uplink, one IPv6 address), the host's default route of the
// endpoint's family, the IPv4 networks of a device, a snapshot of an
// existing route to the endpoint, and the command that puts such a route
// back.
//
// Discovery reads the output of `ip`, preferring its JSON form and falling
// back to its text form, and never changes the host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net.h"
#include "netops/commands.h"

namespace talvoro::netops {

// Name resolution, replaceable in tests.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // Every address of the host, in the resolver's order.
  virtual base::Result<std::vector<base::IPAddr>> LookupIPAddr(const base::Context& ctx, const std::string& host) = 0;
};

// The system's resolver (getaddrinfo). The lookup runs on a helper thread
// so that the caller stops waiting when the context ends; a lookup given up
// that way finishes in the background and its answer is dropped.
class SystemResolver : public Resolver {
 public:
  base::Result<std::vector<base::IPAddr>> LookupIPAddr(const base::Context& ctx, const std::string& host) override;
};

// The host's chosen default route of one family (IPv4 unless it was
// discovered for an IPv6 endpoint).
struct DefaultRoute {
  base::IPAddr Gateway;  // invalid (zero) when the route has no gateway; IPv6 ones may be link-local
  std::string Device;    // never empty
  base::IPAddr Source;   // invalid when the route names none or it does not parse

  friend bool operator==(const DefaultRoute&, const DefaultRoute&) = default;
};

// A host route to the endpoint that existed before a plan.
struct RouteSnapshot {
  bool Valid = false;       // false: no route to the endpoint was found
  std::string Destination;  // as printed, or the endpoint address when printed without "/"
  base::IPAddr Gateway;
  std::string Device;  // may be empty
  base::IPAddr Source;
  int64_t Metric = 0;
  bool HasMetric = false;

  // The command that puts the route back: ip route replace <destination>
  // [via <gateway>] [dev <device>] [src <source>] [metric <metric>]; for an
  // IPv6 destination ip -6 route replace ..., its gateway and source IPv6.
  base::Result<Command> RestoreCommand() const;

  friend bool operator==(const RouteSnapshot&, const RouteSnapshot&) = default;
};

// One route as `ip -json route` prints it (the keys read: "type", "dst",
// "gateway", or the "host" of a "via" object for a next hop of another
// family, "dev", "prefsrc", "metric"), or one line of its text form.
struct ipRouteEntry {
  std::string Dst;
  std::string Gateway;
  std::string Dev;
  std::string Prefsrc;
  std::optional<int64_t> Metric;
  // Printed only for routes that are not unicast ("unreachable",
  // "blackhole", ...); the text form starts such a line with it instead.
  std::string Type{};
  // The first next hop of a multipath route ("nexthops" in JSON, the
  // "nexthop" lines after it in text), whose own gateway and device are
  // empty. Only the IPv6 default route reads them: the kernel joins the
  // default routes of several routers on one link into one such route.
  std::string NexthopGateway{};
  std::string NexthopDev{};

  friend bool operator==(const ipRouteEntry&, const ipRouteEntry&) = default;
};

// The endpoint host as one IPv4 address: an IPv4 literal as it is, a name
// through the resolver (the system's when null), taking the first IPv4
// answer (IPv4-mapped answers count, returned as plain IPv4).
base::Result<base::IPAddr> ResolveEndpointIPv4(const base::Context& ctx, Resolver* resolver, const std::string& host);
// As ResolveEndpointIPv4 when `allowIPv6` is false. With it (the tunnel
// may run over an IPv6 uplink) an IPv6 literal is taken as it is (an
// IPv4-mapped one as its IPv4 address; one with a zone is refused), and a
// name with no IPv4 answer gives its first IPv6 answer that is not
// link-local: IPv4 stays first.
base::Result<base::IPAddr> ResolveEndpoint(const base::Context& ctx, Resolver* resolver, const std::string& host,
                                           bool allowIPv6);
// The endpoint host's IPv6 address, for a host whose IPv4 address has no
// way out: an IPv6 literal (without zone) as it is, a name's first IPv6
// answer that is not link-local.
base::Result<base::IPAddr> ResolveEndpointIPv6(const base::Context& ctx, Resolver* resolver, const std::string& host);

// Runs `ip -json route show default`, then `ip route show default` when the
// first run or its parse fails.
base::Result<DefaultRoute> DiscoverDefaultRoute(const base::Context& ctx);
// The default route with a device and an IPv4 gateway (or none) and the
// lowest metric, the earliest on a tie.
base::Result<DefaultRoute> ParseDefaultRouteJSON(std::string_view output);
base::Result<DefaultRoute> ParseDefaultRouteText(std::string_view output);

// The IPv6 default route: runs `ip -6 -json route show default`, then
// `ip -6 route show default`.
base::Result<DefaultRoute> DiscoverDefaultRoute6(const base::Context& ctx);
// The default route with a device and an IPv6 gateway (link-local ones
// included) or none, the lowest metric, the earliest on a tie; a multipath
// route counts with its first next hop.
base::Result<DefaultRoute> ParseDefaultRoute6JSON(std::string_view output);
base::Result<DefaultRoute> ParseDefaultRoute6Text(std::string_view output);

// Runs `ip -json route show <endpoint>`, then `ip route show <endpoint>`.
// No route to the endpoint is a snapshot with Valid false, not an error.
base::Result<RouteSnapshot> DiscoverEndpointRoute(const base::Context& ctx, const base::IPAddr& endpoint);
base::Result<RouteSnapshot> ParseEndpointRouteJSON(const base::IPAddr& endpoint, std::string_view output);
base::Result<RouteSnapshot> ParseEndpointRouteText(const base::IPAddr& endpoint, std::string_view output);
// The same for an IPv6 endpoint: `ip -6 -json route show <endpoint>`, then
// `ip -6 route show <endpoint>`.
base::Result<RouteSnapshot> DiscoverEndpointRoute6(const base::Context& ctx, const base::IPAddr& endpoint);

// The IPv4 networks configured on a device, each address with its prefix
// length (host bits kept, as `ip` prints them): runs
// `ip -json -4 addr show dev <device>`, then `ip -4 addr show dev <device>`.
base::Result<std::vector<base::IPPrefix>> DiscoverDeviceNetworks(const base::Context& ctx, const std::string& device);
// The "local" and "prefixlen" of each "inet" entry of every link's
// "addr_info"; or, in the text form, the word after each "inet".
base::Result<std::vector<base::IPPrefix>> ParseDeviceNetworksJSON(std::string_view output);
base::Result<std::vector<base::IPPrefix>> ParseDeviceNetworksText(std::string_view output);

// One line of `ip route` text output: the first word is the destination;
// "via", "dev", "src"/"prefsrc" and "metric" take the next word as their
// value ("via inet6 <address>" the word after the family); every other word
// is skipped alone.
ipRouteEntry parseRouteTextEntry(std::string_view line);

// The JSON array printed by `ip -json route`.
base::Result<std::vector<ipRouteEntry>> parseRouteEntriesJSON(std::string_view output);

}  // namespace talvoro::netops
