// IPv6 through the tunnel (the daemon's "ipv6" option set to "tunnel"): the
// TUN device's IPv6 address and the two half-default IPv6 routes into it,
// the IPv6 counterparts of the full-tunnel plan's IPv4 address and
// 0.0.0.0/1 and 128.0.0.0/1.
//
// The address is one of our own in the unique-local range (fd00::/8), the
// same on every host: it is never seen past tun2socks, which terminates
// every flow and carries it into the engine's SOCKS inbound, so it only
// gives the host's own IPv6 sockets a source address on the TUN device.
// It is added without duplicate address detection: nothing else is on the
// device to collide with, and a tentative address could not be used for
// the first second of the tunnel.
//
// The routes go in whether or not the host has an IPv6 default route of
// its own. With one, ::/1 and 8000::/1 are longer matches and take its
// traffic into the tunnel, as the IPv4 halves do; without one, IPv6 that
// had no way out now goes into the tunnel instead of failing with "network
// unreachable", which is never a leak. The host's on-link IPv6 prefixes
// (longer still) stay on their devices, where the kill switch refuses them.
// The plan thus does not depend on which IPv6 routes the host has at
// connect, and a default route that comes or goes later changes nothing.
//
// Like the IPv4 address, the IPv6 address stays on the device after
// rollback; the daemon closes the device itself.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "netops/commands.h"

namespace talvoro::netops {

// The TUN device's IPv6 address, with its prefix length.
inline constexpr std::string_view kTunIPv6Address = "fd74:616c:766f::1/128";
// The two halves of the IPv6 address space that go into the TUN device.
inline constexpr std::string_view kIPv6LowerHalf = "::/1";
inline constexpr std::string_view kIPv6UpperHalf = "8000::/1";

// ip addr replace fd74:616c:766f::1/128 dev <tun> nodad;
// ip route replace ::/1 dev <tun> [table <n>];
// ip route replace 8000::/1 dev <tun> [table <n>]
// (`routeTable` 0: the main table).
base::Result<std::vector<Command>> TunIPv6Commands(std::string_view tunName, int routeTable = 0);
// Deletes the two routes (optional).
base::Result<std::vector<Command>> TunIPv6RollbackCommands(std::string_view tunName, int routeTable = 0);

}  // namespace talvoro::netops
