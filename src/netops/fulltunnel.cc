// The full-tunnel plan and its small builders.
#include "netops/fulltunnel.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "base/strings.h"
#include "netops/ipv6_tunnel.h"
#include "netops/mode.h"
#include "netops/resolvconf.h"
#include "netops/transport.h"

namespace talvoro::netops {

namespace {

// Arguments stay separate list elements rather than one shell line, so names and addresses need no
// quoting here.
Command ip(std::vector<std::string> args, bool optional = false) { return Command{"ip", std::move(args), optional}; }

Command resolvectl(std::vector<std::string> args, bool optional = false) {
  return Command{"resolvectl", std::move(args), optional};
}

// Shared by the builders that take a device name, so an empty name gives the same message from
// each.
base::Error interfaceRequired() { return base::Error("interface is required"); }

bool isIPv6Endpoint(const base::IPAddr& endpoint) { return endpoint.Is6() && !endpoint.Is4In6(); }

// Both IPv4, or both IPv6 (an IPv4-mapped address is neither here).
bool sameFamily(const base::IPAddr& a, const base::IPAddr& b) {
  return (a.Is4() && b.Is4()) || (isIPv6Endpoint(a) && isIPv6Endpoint(b));
}

void append(std::vector<Command>& to, const std::vector<Command>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

// Setting the link up comes last because the kernel refuses routes through a device that is down,
// and FullTunnelPlan places the routes right after this list. Using "addr replace" rather than
// "addr add" lets the list run again over an address that is already set.
base::Result<std::vector<Command>> LinkUpCommands(std::string_view tunName, const base::IPPrefix& address, int mtu) {
  if (tunName.empty()) return interfaceRequired();
  if (!address.IsValid()) return base::Error("valid interface address is required");
  const std::string tun(tunName);
  // Zero and negative both mean "not configured": 0 or -1 gives 1350, while 1400 is passed
  // through. No upper limit is checked here.
  const int effective = mtu > 0 ? mtu : kDefaultTunMTU;
  return std::vector<Command>{
      ip({"link", "set", "dev", tun, "mtu", std::to_string(effective)}),
      ip({"addr", "replace", address.String(), "dev", tun}),
      ip({"link", "set", "dev", tun, "up"}),
  };
}

// Optional, since a rollback may run when the device is already down or gone.
base::Result<std::vector<Command>> LinkDownCommands(std::string_view tunName) {
  if (tunName.empty()) return interfaceRequired();
  return std::vector<Command>{ip({"link", "set", "dev", std::string(tunName), "down"}, true)};
}

base::Result<std::vector<Command>> FullTunnelRouteCommands(std::string_view tunName, const base::IPAddr& endpoint,
                                                           const base::IPAddr& gateway, std::string_view device) {
  if (tunName.empty()) return interfaceRequired();
  std::vector<Command> commands;
  if (endpoint.IsValid()) {
    if (!gateway.IsValid() && device.empty()) {
      return base::Error("endpoint bypass requires a gateway or device");
    }
    std::vector<std::string> args{"route", "replace", endpoint.String()};
    if (gateway.IsValid()) {
      args.push_back("via");
      args.push_back(gateway.String());
    }
    if (!device.empty()) {
      args.push_back("dev");
      args.emplace_back(device);
    }
    if (isIPv6Endpoint(endpoint)) {
      args.insert(args.begin(), "-6");
      args.insert(args.end(), {"metric", std::to_string(kIPv6PinMetric)});
    }
    commands.push_back(ip(std::move(args)));
  }
  const std::string tun(tunName);
  commands.push_back(ip({"route", "replace", "0.0.0.0/1", "dev", tun}));
  commands.push_back(ip({"route", "replace", "128.0.0.0/1", "dev", tun}));
  return commands;
}

// The deletions name the device, so a /1 route through another interface does not match. They are
// optional because an interrupted apply may not have added them yet.
base::Result<std::vector<Command>> FullTunnelRouteRollbackCommands(std::string_view tunName) {
  if (tunName.empty()) return interfaceRequired();
  const std::string tun(tunName);
  return std::vector<Command>{
      ip({"route", "del", "0.0.0.0/1", "dev", tun}, true),
      ip({"route", "del", "128.0.0.0/1", "dev", tun}, true),
  };
}

std::vector<Command> EndpointRouteRollbackCommands(const base::IPAddr& endpoint) {
  if (!endpoint.IsValid()) return {};
  if (isIPv6Endpoint(endpoint)) return {ip({"-6", "route", "del", endpoint.String()}, true)};
  return {ip({"route", "del", endpoint.String()}, true)};
}

base::Result<std::vector<Command>> EndpointRouteRestoreOrDeleteCommands(const base::IPAddr& endpoint,
                                                                        const RouteSnapshot& snapshot) {
  // An invalid snapshot means there was no earlier route, so deleting the bypass is the whole
  // undo.
  if (!snapshot.Valid) return EndpointRouteRollbackCommands(endpoint);
  // The restore is built before any deletion, so a snapshot that cannot be written as a command
  // fails the call instead of giving a list that deletes and puts nothing back.
  TRY_ASSIGN(Command restore, snapshot.RestoreCommand());
  // The bypass route (metric 0) replaced an earlier route only when that
  // one had metric 0 too; beside one with a metric it stays as a route of
  // its own. Deleting the endpoint's first route (the lowest metric, so the
  // bypass when it exists) and then putting the snapshot back leaves
  // exactly the earlier route in either case.
  std::vector<Command> commands = EndpointRouteRollbackCommands(endpoint);
  // When the endpoint is invalid the deletion list is empty and this restore is the only command.
  commands.push_back(std::move(restore));
  return commands;
}

std::optional<RouteSnapshot> EndpointRouteInRollback(const std::vector<Command>& rollback,
                                                     const base::IPAddr& endpoint) {
  const std::vector<Command> deletion = EndpointRouteRollbackCommands(endpoint);
  if (deletion.empty()) return std::nullopt;
  auto found = std::find_if(rollback.begin(), rollback.end(),
                            [&](const Command& c) { return c.Name == deletion[0].Name && c.Args == deletion[0].Args; });
  if (found == rollback.end()) return std::nullopt;
  RouteSnapshot none;
  auto restore = std::next(found);
  if (restore == rollback.end() || restore->Name != "ip") return none;
  // An IPv6 route's restore names its family first.
  const size_t family = isIPv6Endpoint(endpoint) ? 1 : 0;
  if (family == 1 && (restore->Args.empty() || restore->Args[0] != "-6")) return none;
  if (restore->Args.size() < family + 3 || restore->Args[family] != "route" || restore->Args[family + 1] != "replace") {
    return none;
  }
  // The restore names the route as `ip route` prints it, and device names
  // hold no spaces: read back as a line of that output, it is the snapshot
  // it was written from.
  auto snapshot = ParseEndpointRouteText(
      endpoint, fmt::format("{}", fmt::join(restore->Args.begin() + static_cast<std::ptrdiff_t>(family + 2),
                                            restore->Args.end(), " ")));
  if (!snapshot.ok()) return none;
  return *snapshot;
}

// The servers go into a single command because "resolvectl dns" sets the link's whole list; one
// call per server would leave just the last one.
base::Result<std::vector<Command>> ResolvedDNSCommands(std::string_view tunName,
                                                       const std::vector<base::IPAddr>& servers, bool routingDomain) {
  if (tunName.empty()) return interfaceRequired();
  if (servers.empty()) return base::Error("at least one DNS server is required");
  const std::string tun(tunName);
  std::vector<std::string> args{"dns", tun};
  for (const base::IPAddr& server : servers) {
    // One invalid entry rejects the whole list, even after valid ones.
    if (!server.IsValid()) return base::Errorf("invalid DNS server: {}", server.String());
    args.push_back(server.String());
  }
  std::vector<Command> commands{resolvectl(std::move(args))};
  // The domain "~." routes lookups for every name to this link, and default-route lets it take
  // names that no other link claims. Without them the servers are merely set on the link.
  if (routingDomain) {
    commands.push_back(resolvectl({"domain", tun, "~."}));
    commands.push_back(resolvectl({"default-route", tun, "true"}));
  }
  return commands;
}

// A revert drops all of the link's resolver settings at once, so it undoes the apply commands
// however many of them ran.
base::Result<std::vector<Command>> ResolvedDNSRollbackCommands(std::string_view tunName) {
  if (tunName.empty()) return interfaceRequired();
  return std::vector<Command>{resolvectl({"revert", std::string(tunName)}, true)};
}

// The new file content travels inside the command as its last argument, after the target and
// backup paths. The backup path is tested trimmed but passed on unchanged.
base::Result<std::vector<Command>> ResolvConfDNSCommands(const std::vector<base::IPAddr>& servers,
                                                         std::string_view backupPath) {
  if (servers.empty()) return base::Error("at least one DNS server is required");
  if (base::TrimSpace(backupPath).empty()) return base::Error("resolv.conf backup path is required");
  std::string content;
  for (const base::IPAddr& server : servers) {
    if (!server.IsValid()) return base::Errorf("invalid DNS server: {}", server.String());
    content += "nameserver " + server.String() + "\n";
  }
  // The resolver waits two seconds for each query and goes through the servers at most twice, so a
  // dead server is given up quickly.
  content += "options timeout:2 attempts:2\n";
  return std::vector<Command>{
      Command{std::string(kResolvConfCommand),
              {"apply", std::string(kResolvConfTarget), std::string(backupPath), std::move(content)},
              false}};
}

// The path must be the one given to ResolvConfDNSCommands, since the saved file is found through
// nothing else. Unlike the route and link undo commands, this one is not optional.
base::Result<std::vector<Command>> ResolvConfDNSRollbackCommands(std::string_view backupPath) {
  if (base::TrimSpace(backupPath).empty()) return base::Error("resolv.conf backup path is required");
  return std::vector<Command>{Command{
      std::string(kResolvConfCommand), {"restore", std::string(kResolvConfTarget), std::string(backupPath)}, false}};
}

base::Result<CommandPlan> FullTunnelPlan(const FullTunnelConfig& config) {
  if (!config.Endpoint.IsValid()) return base::Error("endpoint IPv4 is required");
  const bool ipv6 = config.IPv6Uplink && isIPv6Endpoint(config.Endpoint);
  if (!config.Endpoint.Is4() && !ipv6) return base::Errorf("endpoint must be IPv4: {}", config.Endpoint.String());
  if (config.EndpointGateway.IsValid() && !sameFamily(config.EndpointGateway, config.Endpoint)) {
    return base::Errorf("endpoint gateway must be {}: {}", ipv6 ? "IPv6" : "IPv4", config.EndpointGateway.String());
  }
  if (config.EndpointDevice.empty()) return base::Error("endpoint gateway device is required");

  TRY_ASSIGN(std::vector<Command> linkUp, LinkUpCommands(config.TunName, config.TunAddress, config.TunMTU));
  TRY_ASSIGN(std::vector<Command> routes,
             FullTunnelRouteCommands(config.TunName, config.Endpoint, config.EndpointGateway, config.EndpointDevice));
  TRY_ASSIGN(std::string dnsMode, ParsePlanDNSMode(config.DNSMode));

  std::vector<Command> dnsApply;
  if (dnsMode == kDNSModeResolvConf) {
    TRY_ASSIGN(dnsApply, ResolvConfDNSCommands(config.DNSServers, config.ResolvConfBackupPath));
  } else if (dnsMode == kDNSModeResolvectl) {
    TRY_ASSIGN(dnsApply, ResolvedDNSCommands(config.TunName, config.DNSServers, true));
  }

  TRY_ASSIGN(std::vector<Command> routeRollback, FullTunnelRouteRollbackCommands(config.TunName));
  if (config.RouteTable != 0) {
    // The endpoint's bypass stays in the main table.
    auto intoTable = [&](std::vector<Command>& commands) {
      for (Command& c : commands) {
        if (c.Args.size() >= 3 && (c.Args[2] == "0.0.0.0/1" || c.Args[2] == "128.0.0.0/1")) {
          c.Args.insert(c.Args.end(), {"table", std::to_string(config.RouteTable)});
        }
      }
    };
    intoTable(routes);
    intoTable(routeRollback);
  }
  TRY_ASSIGN(std::vector<Command> endpointRollback,
             EndpointRouteRestoreOrDeleteCommands(config.Endpoint, config.EndpointRoute));
  if (config.TransportGuard) {
    // After the pin, whose route is the endpoint's first; taken out before
    // the pin's own deletion, which would take the fallback when the pin
    // is gone.
    TRY_ASSIGN(std::vector<Command> fallback, TransportFallbackCommands(config.Endpoint, ipv6));
    routes.insert(routes.begin() + 1, fallback.begin(), fallback.end());
    TRY_ASSIGN(std::vector<Command> fallbackRollback, TransportFallbackRollbackCommands(config.Endpoint, ipv6));
    endpointRollback.insert(endpointRollback.begin(), fallbackRollback.begin(), fallbackRollback.end());
  }
  std::vector<Command> dnsRollback;
  if (dnsMode == kDNSModeResolvConf) {
    TRY_ASSIGN(dnsRollback, ResolvConfDNSRollbackCommands(config.ResolvConfBackupPath));
  } else if (dnsMode == kDNSModeResolvectl) {
    TRY_ASSIGN(dnsRollback, ResolvedDNSRollbackCommands(config.TunName));
  }
  TRY_ASSIGN(std::vector<Command> linkDown, LinkDownCommands(config.TunName));
  std::vector<Command> ipv6Routes;
  std::vector<Command> ipv6Rollback;
  if (config.IPv6Tunnel) {
    TRY_ASSIGN(ipv6Routes, TunIPv6Commands(config.TunName, config.RouteTable));
    TRY_ASSIGN(ipv6Rollback, TunIPv6RollbackCommands(config.TunName, config.RouteTable));
  }

  CommandPlan plan;
  plan.Name = "full-tunnel";
  append(plan.Apply, linkUp);
  append(plan.Apply, routes);
  append(plan.Apply, ipv6Routes);
  append(plan.Apply, dnsApply);
  append(plan.Rollback, routeRollback);
  append(plan.Rollback, ipv6Rollback);
  append(plan.Rollback, endpointRollback);
  append(plan.Rollback, dnsRollback);
  append(plan.Rollback, linkDown);
  return plan;
}

base::Result<CommandPlan> BuildFullTunnelPlan(const FullTunnelOptions& options) {
  if (!options.Endpoint.IsValid()) return base::Error("endpoint IPv4 is required");
  const bool ipv6 = options.IPv6Uplink && isIPv6Endpoint(options.Endpoint);
  if (!options.Endpoint.Is4() && !ipv6) return base::Errorf("endpoint must be IPv4: {}", options.Endpoint.String());
  const netops::DefaultRoute& route = options.DefaultRoute;
  if (route.Gateway.IsValid() && !sameFamily(route.Gateway, options.Endpoint)) {
    return base::Errorf("default route gateway must be {}: {}", ipv6 ? "IPv6" : "IPv4", route.Gateway.String());
  }
  if (route.Device.empty()) return base::Error("default route device is required");
  TRY_ASSIGN(std::string dnsMode, ParsePlanDNSMode(options.DNSMode));
  if (dnsMode != kDNSModeDisabled && options.DNSServers.empty()) {
    return base::Error("DNS servers are required");
  }
  FullTunnelConfig config;
  config.TunName = options.TunName;
  config.TunAddress = options.TunAddress;
  config.TunMTU = options.TunMTU;
  config.IPv6Tunnel = options.IPv6Tunnel;
  config.Endpoint = options.Endpoint;
  config.EndpointGateway = route.Gateway;
  config.EndpointDevice = route.Device;
  config.EndpointRoute = options.EndpointRoute;
  config.DNSMode = dnsMode;
  config.DNSServers = options.DNSServers;
  config.ResolvConfBackupPath = options.ResolvConfBackupPath;
  config.RouteTable = options.RouteTable;
  config.TransportGuard = options.TransportGuard;
  config.IPv6Uplink = options.IPv6Uplink;
  return FullTunnelPlan(config);
}

}  // namespace talvoro::netops
