// The full-tunnel plan: configure the TUN device, send all IPv4 traffic
// into it while a host route keeps the tunnel transport's own packets to the
// VPN endpoint on the physical network, and point the host's DNS at the
// tunnel. The rollback list undoes each part; the address stays on the TUN
// device, which the daemon closes itself.
//
// Every builder here is pure: it returns commands and runs nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/net.h"
#include "netops/commands.h"
#include "netops/discovery.h"

namespace talvoro::netops {

// The MTU set on the TUN device when none is configured.
inline constexpr int kDefaultTunMTU = 1350;

// Input of BuildFullTunnelPlan.
struct FullTunnelOptions {
  std::string TunName{};
  base::IPPrefix TunAddress{};          // as configured, not masked
  int TunMTU = 0;                       // 0 or less: kDefaultTunMTU
  // IPv6 through the tunnel too: the TUN device's IPv6 address and the
  // IPv6 half-default routes (netops/ipv6_tunnel.h).
  bool IPv6Tunnel = false;
  std::string EndpointHost{};           // carried for the daemon, not used here
  base::IPAddr Endpoint{};              // the resolved endpoint
  netops::DefaultRoute DefaultRoute{};  // its Source is not used
  RouteSnapshot EndpointRoute{};        // the endpoint's route before the plan, if any
  std::string DNSMode{};
  std::vector<base::IPAddr> DNSServers{};
  std::string ResolvConfBackupPath{};
  // Non-zero: the half-default routes go into this routing table instead
  // of the main one (only traffic a rule sends there uses the tunnel).
  int RouteTable = 0;
  // An unreachable fallback route behind the endpoint's pin, so that the
  // transport fails instead of entering the tunnel when the pin goes
  // (netops/transport.h).
  bool TransportGuard = false;
  // The tunnel may run over an IPv6 uplink: an IPv6 endpoint is pinned
  // through an IPv6 default route (the "ipv6" option's "tunnel").
  bool IPv6Uplink = false;
};

// Input of FullTunnelPlan.
struct FullTunnelConfig {
  std::string TunName{};
  base::IPPrefix TunAddress{};
  int TunMTU = 0;
  bool IPv6Tunnel = false;  // as in FullTunnelOptions
  base::IPAddr Endpoint{};
  base::IPAddr EndpointGateway{};  // invalid: the bypass route names no gateway
  std::string EndpointDevice{};
  RouteSnapshot EndpointRoute{};
  std::string DNSMode{};
  std::vector<base::IPAddr> DNSServers{};
  std::string ResolvConfBackupPath{};
  int RouteTable = 0;           // as in FullTunnelOptions
  bool TransportGuard = false;  // as in FullTunnelOptions
  bool IPv6Uplink = false;      // as in FullTunnelOptions
};

// Checks the discovered default route and the DNS settings, then builds the
// plan with the endpoint bypass leaving through the default route's gateway
// and device.
base::Result<CommandPlan> BuildFullTunnelPlan(const FullTunnelOptions& options);

// The plan named "full-tunnel". Apply: link up, routes (with IPv6 through
// the tunnel, then the IPv6 address and routes), DNS. Rollback: the two
// half-default routes (and the IPv6 ones), the endpoint route put back or
// deleted, DNS, link down. With the transport guard the fallback goes in right after the
// endpoint's pin and comes out right before it.
base::Result<CommandPlan> FullTunnelPlan(const FullTunnelConfig& config);

// ip link set dev <tun> mtu <mtu>; ip addr replace <address> dev <tun>;
// ip link set dev <tun> up.
base::Result<std::vector<Command>> LinkUpCommands(std::string_view tunName, const base::IPPrefix& address, int mtu);
// ip link set dev <tun> down (optional).
base::Result<std::vector<Command>> LinkDownCommands(std::string_view tunName);

// The endpoint bypass route when the endpoint is set, then 0.0.0.0/1 and
// 128.0.0.0/1 into the TUN device. An IPv6 endpoint's bypass is
// ip -6 route replace <endpoint> [via <gateway>] [dev <device>] metric 1:
// the kernel gives IPv6 routes without a metric 1024, behind routes the
// host may have to it, where the IPv4 bypass (metric 0) comes first.
base::Result<std::vector<Command>> FullTunnelRouteCommands(std::string_view tunName, const base::IPAddr& endpoint,
                                                           const base::IPAddr& gateway, std::string_view device);
// Deletes the two half-default routes (optional).
base::Result<std::vector<Command>> FullTunnelRouteRollbackCommands(std::string_view tunName);

// ip route del <endpoint> (ip -6 route del for an IPv6 one; optional);
// nothing when the endpoint is not set.
std::vector<Command> EndpointRouteRollbackCommands(const base::IPAddr& endpoint);
// The deletion above, followed by the snapshot's restore command when the
// snapshot is valid (so the bypass route never stays beside the earlier
// route it did not replace).
base::Result<std::vector<Command>> EndpointRouteRestoreOrDeleteCommands(const base::IPAddr& endpoint,
                                                                        const RouteSnapshot& snapshot);

// The endpoint's route that `rollback` puts back, read from the commands
// EndpointRouteRestoreOrDeleteCommands wrote into it: the snapshot whose
// restore follows the deletion of the endpoint's route (not valid when none
// follows). None when the list deletes no route of that endpoint: its plan
// pinned none there.
std::optional<RouteSnapshot> EndpointRouteInRollback(const std::vector<Command>& rollback,
                                                     const base::IPAddr& endpoint);

// resolvectl dns <tun> <servers...>, and with `routingDomain` also
// resolvectl domain <tun> ~. and resolvectl default-route <tun> true.
base::Result<std::vector<Command>> ResolvedDNSCommands(std::string_view tunName,
                                                       const std::vector<base::IPAddr>& servers, bool routingDomain);
// resolvectl revert <tun> (optional).
base::Result<std::vector<Command>> ResolvedDNSRollbackCommands(std::string_view tunName);

// The internal resolv.conf rewrite with one "nameserver" line per server and
// "options timeout:2 attempts:2".
base::Result<std::vector<Command>> ResolvConfDNSCommands(const std::vector<base::IPAddr>& servers,
                                                         std::string_view backupPath);
// The internal resolv.conf restore from the backup.
base::Result<std::vector<Command>> ResolvConfDNSRollbackCommands(std::string_view backupPath);

}  // namespace talvoro::netops
