// The tunnel's transport kept out of the tunnel.
//
// The full tunnel pins a host route to the endpoint through the physical
// default route's gateway, beside the half-default routes into the TUN
// device. When the physical link goes (Wi-Fi dropped, an address taken
// away) the kernel removes every route through it, the pin among them, and
// the engine's own connections to the endpoint would match 0.0.0.0/1 and
// enter the TUN device: tun2socks hands them back to the engine, which
// dials the endpoint again through the tunnel, and so on. An unreachable
// route to the endpoint with the highest metric sits behind the pin: while
// the pin is there it is never used, and without it the endpoint's /32 is
// still a longer match than the half-default routes, so the engine's
// connections fail at once (EHOSTUNREACH) instead of looping. It is plain
// routing, the same for every runtime and both firewall back-ends, and a
// route of no device, so the kernel keeps it while links come and go.
//
// A pin that the kernel removed does not come back with the link: the
// session re-pins when it finds the endpoint's first route is not its pin
// any more (EndpointRoutePinned).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/net.h"
#include "netops/commands.h"
#include "netops/discovery.h"

namespace talvoro::netops {

// The fallback's metric: the last of the endpoint's routes, so that any
// route to it the host has of its own still goes first.
inline constexpr uint32_t kTransportFallbackMetric = 4294967295u;

// The metric of an IPv6 endpoint's pin: the lowest the kernel keeps for an
// IPv6 route (it reads 0 as its default, 1024), so that the pin comes
// first as the IPv4 one (metric 0) does.
inline constexpr uint32_t kIPv6PinMetric = 1;

// ip route replace unreachable <endpoint> metric 4294967295; with
// `allowIPv6` an IPv6 endpoint's is ip -6 route replace unreachable ...
base::Result<std::vector<Command>> TransportFallbackCommands(const base::IPAddr& endpoint, bool allowIPv6 = false);
// ip route del unreachable <endpoint> metric 4294967295 (optional; ip -6
// for an IPv6 endpoint with `allowIPv6`).
base::Result<std::vector<Command>> TransportFallbackRollbackCommands(const base::IPAddr& endpoint,
                                                                     bool allowIPv6 = false);

// Whether `now`, the endpoint's first route as discovered, is the pin that
// the full tunnel made through `route`: a route through the default
// route's gateway (or none) and device, without a metric (an IPv6 one with
// kIPv6PinMetric). The fallback, a route of the host's own or no route at
// all is not.
bool EndpointRoutePinned(const RouteSnapshot& now, const DefaultRoute& route);

}  // namespace talvoro::netops
