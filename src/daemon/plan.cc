// Plan building: from the options and the tunnel endpoint, the one joined
// plan that routes everything into the TUN device, points DNS at the tunnel,
// adds the kill switch and, on a router, the LAN forwarding; and the "plan"
// command that previews it.

#include "base/strings.h"
#include "base/task_group.h"
#include "daemon/server.h"
#include "netops/fulltunnel.h"
#include "netops/loaded_rollback.h"

namespace talvoro::daemon {

using base::Error;
using base::Errorf;
using base::Result;

// Keeps the order of the commands, so a preview lists them in the sequence in which they would
// run.
std::vector<std::string> commandStrings(const std::vector<netops::Command>& commands) {
  std::vector<std::string> out;
  out.reserve(commands.size());
  for (const auto& c : commands) out.push_back(c.String());
  return out;
}

// Apply runs a before b, and Rollback undoes b before a, so whatever b builds on top of a is gone
// before a is taken down. With a applying 1, 2 and b applying 3, the result applies 1, 2, 3 and
// rolls back b's steps, then a's. An empty Name marks a plan as absent: the other plan is returned
// unchanged, and any commands in the nameless one are dropped.
netops::CommandPlan joinPlans(const netops::CommandPlan& a, const netops::CommandPlan& b) {
  if (b.Name.empty()) return a;
  if (a.Name.empty()) return b;
  netops::CommandPlan out;
  out.Name = a.Name + "+" + b.Name;
  out.Apply = a.Apply;
  out.Apply.insert(out.Apply.end(), b.Apply.begin(), b.Apply.end());
  out.Rollback = b.Rollback;
  out.Rollback.insert(out.Rollback.end(), a.Rollback.begin(), a.Rollback.end());
  return out;
}

// Blank pieces are skipped, so "a, ,b," yields two servers in the order written, and duplicates
// are kept. One piece that does not parse fails the whole list instead of being left out.
Result<std::vector<base::IPAddr>> parseDNSServers(std::string_view text) {
  std::vector<base::IPAddr> out;
  for (std::string_view piece : base::Split(text, ",")) {
    std::string_view trimmed = base::TrimSpace(piece);
    if (trimmed.empty()) continue;
    auto addr = base::ParseAddr(trimmed);
    if (!addr.ok()) return base::Wrap(addr.error(), fmt::format("invalid DNS server {}", base::Quote(trimmed)));
    out.push_back(*addr);
  }
  // Reached by an empty text as well as by one holding just commas and spaces.
  if (out.empty()) return Error("at least one DNS server is required");
  return out;
}

Result<int> accessAdapterPort(const base::URL& url) {
  std::string port = url.Port();
  if (!port.empty()) {
    auto value = base::ParsePort(port);
    if (!value.ok()) return Errorf("invalid access_url port: {}", port);
    return *value;
  }
  std::string scheme = base::ToLowerASCII(url.scheme);
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return Errorf("access_url has unsupported scheme: {}", url.scheme);
}

Result<legacyEndpoint> legacyEndpointFromURL(std::string_view text, std::string_view protocol) {
  std::string raw(base::TrimSpace(text));
  if (raw.empty()) return Error("legacy endpoint URL is empty");
  // Without a scheme in front, the host part of "host:443" could be taken for the scheme.
  if (raw.find("://") == std::string::npos) raw = std::string(protocol) + "://" + raw;
  auto url = base::ParseURL(raw);
  if (!url.ok()) return base::Wrap(url.error(), "invalid legacy endpoint URL");
  std::string scheme = base::ToLowerASCII(url->scheme);
  if (scheme != "tcp" && scheme != "udp" && scheme != "http" && scheme != "https") {
    // The parser lower-cases the scheme; show it as written.
    std::string written = raw.substr(0, raw.find(':'));
    return Errorf("legacy endpoint URL has unsupported scheme: {}", written);
  }
  std::string host(base::TrimSpace(url->Hostname()));
  if (host.empty()) return Error("legacy endpoint URL missing host");
  std::string port = url->Port();
  if (port.empty()) return legacyEndpoint{url->Hostname(), 443};
  auto value = base::ParsePort(port);
  if (!value.ok()) return Errorf("invalid legacy endpoint port: {}", port);
  return legacyEndpoint{url->Hostname(), *value};
}

ipc::Plan fullTunnelPlanResult::Preview() const {
  ipc::Plan p;
  p.Name = TunnelPlan.Name;
  p.TunName = Opts.TunName;
  p.TunAddress = TunAddress.String();
  p.EndpointHost = EndpointHost;
  p.EndpointIP = EndpointIP.IsValid() ? EndpointIP.String() : "";
  p.DefaultGateway = DefaultRoute.Gateway.IsValid() ? DefaultRoute.Gateway.String() : "";
  p.DefaultDevice = DefaultRoute.Device;
  for (const auto& a : DNSUpstreams) p.DNSServers.push_back(a.String());
  // Named only when the daemon chose it ("auto"); a configured mode is the
  // one the options say.
  if (!DNS.reason.empty()) p.DNSMode = DNS.mode;
  p.GatewayMode = Opts.GatewayMode;
  p.GatewayLAN = Opts.GatewayLANInterface;
  p.GatewayLANCIDR = Opts.GatewayLANCIDR;
  p.GatewayDNS = Opts.GatewayDNSListen;
  for (const auto& b : LANBypasses) p.LANAccess.push_back(b.String());
  p.SplitTunnel = std::string(netops::SplitModeName(Split.Mode));
  if (Split.Mode != netops::SplitMode::kOff) p.SplitTunnelGroup = Split.Path;
  if (IPv6Tunnel) p.IPv6 = "tunnel";
  p.Apply = commandStrings(TunnelPlan.Apply);
  p.Rollback = commandStrings(TunnelPlan.Rollback);
  return p;
}

Result<base::IPAddr> Server::resolveEndpointAddr(const base::Context& ctx, const std::string& host) {
  return netops::ResolveEndpoint(ctx, resolver.get(), host, cfg.ipv6Tunnel());
}

Result<std::vector<netops::TCPBypass>> Server::accessAdapterBypasses(const base::Context& ctx,
                                                                     const std::string& adapterURL) {
  std::string raw(base::TrimSpace(adapterURL));
  if (raw.empty()) raw = cfg.accessURL;
  if (raw.empty()) return std::vector<netops::TCPBypass>{};
  // A legacy endpoint written as host:port names no adapter; the endpoint
  // itself is already let through by the kill switch.
  if (cfg.legacy && raw.find("://") == std::string::npos) return std::vector<netops::TCPBypass>{};
  auto url = base::ParseURL(raw);
  if (!url.ok()) return base::Wrap(url.error(), "invalid access_url");
  std::string host = url->Hostname();
  if (host.empty()) return std::vector<netops::TCPBypass>{};
  TRY_ASSIGN(int port, accessAdapterPort(*url));
  auto addr = resolveEndpointAddr(ctx, host);
  if (!addr.ok()) return base::Wrap(addr.error(), fmt::format("resolve access_url host {}", base::Quote(host)));
  return std::vector<netops::TCPBypass>{netops::TCPBypass{*addr, port, ""}};
}

// Takes host and port from the envelope and fixes the rest for the engine: protocol "tcp" and
// xrayRuntime true, which decides below where DNS points.
Result<fullTunnelPlanResult> Server::buildFullTunnelPlan(const base::Context& ctx, const xray::Envelope& envelope,
                                                         const std::string& adapterURL, bool lanAccess,
                                                         const fullTunnelPlanResult* replacing) {
  TRY_ASSIGN(std::string host, xray::EndpointHost(&envelope));
  if (!envelope.Xray) return Error("xray endpoint missing");
  return buildFullTunnelPlanForEndpointMode(ctx, host, envelope.Xray->Port, "tcp", true, adapterURL, lanAccess,
                                            replacing);
}

// Returns a copy, so the caller's plan stays valid after the session drops or swaps its own.
std::optional<fullTunnelPlanResult> Server::sessionPlan() {
  std::shared_ptr<const fullTunnelPlanResult> planned = session_->Plan();
  if (!planned) return std::nullopt;
  return *planned;
}

Result<fullTunnelPlanResult> Server::buildFullTunnelPlanForEndpointMode(const base::Context& ctx,
                                                                        const std::string& hostIn, int64_t port,
                                                                        const std::string& protocol, bool xrayRuntime,
                                                                        const std::string& adapterURL, bool lanAccess,
                                                                        const fullTunnelPlanResult* replacing) {
  std::string host(base::TrimSpace(hostIn));
  if (host.empty()) return Error("endpoint host missing");
  if (port < 1 || port > 65535) return Errorf("invalid endpoint port: {}", port);
  TRY_ASSIGN(base::IPAddr endpoint, resolveEndpointAddr(ctx, host));
  netops::RouteSnapshot endpointRoute;
  std::optional<std::vector<netops::Command>> applied = netops.AppliedRollback();
  std::optional<netops::RouteSnapshot> recorded;
  // The default route and, when the host's own is to be looked up, the
  // endpoint's route: two looks at the routing table, neither waiting for
  // the other. The default route's failure is still the one reported.
  std::optional<Result<netops::RouteSnapshot>> discovered;
  Result<netops::DefaultRoute> defaultRouteFound = Error("default route not looked up");
  auto lookUp = [&] {
    recorded = applied ? netops::EndpointRouteInRollback(*applied, endpoint) : std::nullopt;
    const bool lookUpEndpoint = !(replacing && replacing->EndpointIP == endpoint) && !recorded;
    discovered.reset();
    base::TaskGroup lookups(std::chrono::seconds(0));
    if (lookUpEndpoint) {
      auto look = [this, &discovered, &ctx, endpoint] { discovered = this->endpointRoute(ctx, endpoint); };
      if (!lookups.Go(look).ok()) look();
    }
    defaultRouteFound = defaultRouteFor(ctx, endpoint);
    lookups.Wait();
  };
  lookUp();
  if (!defaultRouteFound.ok() && cfg.ipv6Tunnel() && xrayRuntime && endpoint.Is4()) {
    // An IPv6-only uplink: a name with an IPv6 address too is reached over
    // it.
    if (auto six = netops::ResolveEndpointIPv6(ctx, resolver.get(), host); six.ok()) {
      if (auto route6 = defaultRouteFor(ctx, *six); route6.ok()) {
        endpoint = *six;
        lookUp();
      }
    }
  }
  TRY_ASSIGN(netops::DefaultRoute defaultRoute, std::move(defaultRouteFound));
  if (replacing && replacing->EndpointIP == endpoint) {
    // The endpoint's route now is the replaced plan's own bypass: the host's
    // route is the one that plan puts back.
    endpointRoute = replacing->EndpointRoute;
  } else if (recorded) {
    // A plan still on the host that no session of ours holds (a killed
    // daemon's, or one whose rollback failed) may have pinned the endpoint's
    // route: the host's own is the one its rollback puts back.
    endpointRoute = *recorded;
  } else {
    TRY_ASSIGN(endpointRoute, std::move(*discovered));
  }
  auto tunPrefix = base::ParsePrefix(opts.TunAddress);
  if (!tunPrefix.ok()) return Errorf("invalid TUN address: {}", tunPrefix.error());
  TRY_ASSIGN(dnsModeChoice dns, effectiveDNSMode(ctx));
  const std::string& dnsMode = dns.mode;
  if (dns.mode == netops::kDNSModeResolvConf && cfg.gateway) {
    // Only "auto" gets here: the options refuse a configured resolvconf.
    TRY(validateGatewayDNSListenMode(opts.GatewayDNSListen, dns.describe()));
  }

  bool needDNS =
      dnsMode != netops::kDNSModeDisabled || (cfg.gateway && !base::TrimSpace(opts.GatewayDNSListen).empty());
  std::vector<base::IPAddr> upstreams;
  if (needDNS) {
    TRY_ASSIGN(upstreams, parseDNSServers(opts.DNSServers));
  }
  std::vector<base::IPAddr> planDNS = upstreams;
  // The DNS proxy on the TUN address runs with the engine only; the legacy
  // runtime carries the upstreams' traffic through its tunnel as it is.
  if (dnsMode == netops::kDNSModeResolvConf && xrayRuntime) planDNS = {tunPrefix->Addr()};

  netops::FullTunnelOptions fto;
  fto.TunName = opts.TunName;
  fto.TunAddress = *tunPrefix;
  fto.TunMTU = opts.TunMTU;
  // The legacy runtime carries IPv4 only.
  fto.IPv6Tunnel = cfg.ipv6Tunnel() && xrayRuntime;
  fto.EndpointHost = host;
  fto.Endpoint = endpoint;
  fto.DefaultRoute = defaultRoute;
  fto.EndpointRoute = endpointRoute;
  fto.DNSMode = dnsMode;
  fto.DNSServers = planDNS;
  fto.ResolvConfBackupPath = netops::ResolvConfBackupPath(opts.StateDir);
  fto.TransportGuard = opts.TransportGuard;
  // The legacy runtime's transport is IPv4 only as well.
  fto.IPv6Uplink = cfg.ipv6Tunnel() && xrayRuntime;
  const bool split = splitGroups && cfg.killSwitch != KillSwitch::kNone;
  netops::SplitGroup splitGroup;
  if (split) {
    splitGroup.Mode = splitGroups->Mode();
    splitGroup.Path = splitGroups->Path();
    if (splitGroup.Mode == netops::SplitMode::kExclude) splitGroup.Device = defaultRoute.Device;
    // Only the group's traffic is routed into the tunnel.
    if (splitGroup.Mode == netops::SplitMode::kInclude) fto.RouteTable = netops::kSplitRouteTable;
  }
  TRY_ASSIGN(netops::CommandPlan tunnel, netops::BuildFullTunnelPlan(fto));
  int previousSrcValidMark = 0;
  if (split) {
    // A plan replacing ours finds our own value in place.
    const std::optional<int> recordedMark = applied ? netops::SrcValidMarkInRollback(*applied) : std::nullopt;
    if (replacing && replacing->Split.Mode != netops::SplitMode::kOff) {
      previousSrcValidMark = replacing->PreviousSrcValidMark;
    } else if (recordedMark) {
      // A plan still on the host that no session of ours holds (a killed
      // daemon's) set it: the host's value is the one its rollback puts
      // back.
      previousSrcValidMark = *recordedMark;
    } else {
      auto read = readSrcValidMark ? readSrcValidMark() : defaultReadSrcValidMark();
      if (!read.ok()) return base::Wrap(read.error(), "split tunnel");
      previousSrcValidMark = *read;
    }
    netops::SplitTunnelConfig sc;
    sc.Group = splitGroup;
    sc.TunName = opts.TunName;
    sc.Gateway = defaultRoute.Gateway;
    sc.PreviousSrcValidMark = previousSrcValidMark;
    auto splitPlan =
        cfg.killSwitch == KillSwitch::kNft ? netops::NftSplitTunnelPlan(sc) : netops::IptablesSplitTunnelPlan(sc);
    if (!splitPlan.ok()) return splitPlan.error();
    tunnel = joinPlans(tunnel, *splitPlan);
  }

  TRY_ASSIGN(std::vector<netops::LocalBypass> localBypasses, gatewayLocalBypasses());
  // Without a kill switch nothing stops the LAN, so there is nothing to
  // allow.
  std::vector<netops::LocalBypass> lanBypasses;
  if (lanAccess && cfg.killSwitch != KillSwitch::kNone) {
    auto discover = discoverDeviceNetworks ? discoverDeviceNetworks : netops::DiscoverDeviceNetworks;
    auto networks = discover(ctx, defaultRoute.Device);
    if (!networks.ok()) {
      return base::Wrap(networks.error(), fmt::format("LAN access: networks of {}", base::Quote(defaultRoute.Device)));
    }
    lanBypasses = netops::LANAccessBypasses(defaultRoute.Device, *networks);
    localBypasses.insert(localBypasses.end(), lanBypasses.begin(), lanBypasses.end());
  }

  if (cfg.killSwitch != KillSwitch::kNone) {
    TRY_ASSIGN(std::vector<netops::TCPBypass> bypasses, accessAdapterBypasses(ctx, adapterURL));
    netops::KillSwitchConfig ks;
    ks.Interface = opts.TunName;
    ks.Endpoint = endpoint;
    ks.Port = static_cast<int>(port);
    ks.Protocol = protocol;
    ks.Bypasses = std::move(bypasses);
    ks.IPv6Tunnel = cfg.ipv6Tunnel();
    ks.LocalBypasses = localBypasses;
    ks.Split = splitGroup;
    ks.IPv6Uplink = cfg.ipv6Tunnel();
    netops::CommandPlan kill;
    if (cfg.killSwitch == KillSwitch::kNft) {
      ks.Name = netops::kNftKillSwitchTable;
      TRY_ASSIGN(kill, netops::NftKillSwitchPlan(ks));
    } else {
      ks.Name = netops::kIptablesKillSwitchChain;
      TRY_ASSIGN(kill, netops::IptablesKillSwitchPlan(ks));
    }
    // The kill switch goes in first and comes out last; the plan keeps the
    // tunnel's name.
    std::vector<netops::Command> apply = kill.Apply;
    apply.insert(apply.end(), tunnel.Apply.begin(), tunnel.Apply.end());
    std::vector<netops::Command> rollback = tunnel.Rollback;
    rollback.insert(rollback.end(), kill.Rollback.begin(), kill.Rollback.end());
    tunnel.Apply = std::move(apply);
    tunnel.Rollback = std::move(rollback);
  }

  if (cfg.gateway) {
    TRY_ASSIGN(netops::CommandPlan forward, buildGatewayForwardPlanForRuntime(xrayRuntime));
    tunnel = joinPlans(tunnel, forward);
  }

  fullTunnelPlanResult result;
  result.TunnelPlan = std::move(tunnel);
  result.TunAddress = *tunPrefix;
  result.EndpointHost = host;
  result.EndpointIP = endpoint;
  result.DefaultRoute = defaultRoute;
  result.EndpointRoute = std::move(endpointRoute);
  result.DNSUpstreams = std::move(upstreams);
  result.DNS = std::move(dns);
  result.LANBypasses = std::move(lanBypasses);
  result.Split = std::move(splitGroup);
  result.PreviousSrcValidMark = previousSrcValidMark;
  result.IPv6Tunnel = fto.IPv6Tunnel;
  return result;
}

// Builds the plan as a connect would need it, but only renders it as text. No replaced plan is
// passed, so the endpoint's route comes from the recorded rollback or from the live host. Any
// failure becomes a failure response.
ipc::Response Server::plan(const base::Context& ctx, const ipc::Request& req) {
  if (cfg.legacy) {
    auto endpoint = resolveLegacyEndpoint(ctx, req);
    if (!endpoint.ok()) return failure(endpoint.error());
    // The empty adapter URL makes the bypass lookup fall back to the configured access URL.
    auto built = buildFullTunnelPlanForEndpointMode(ctx, endpoint->Host, endpoint->Port, opts.AccessProtocol, false, "",
                                                    lanAccessFor(req));
    if (!built.ok()) return failure(built.error());
    // Has to come before Preview, which takes the TUN name and the gateway fields from Opts.
    built->Opts = opts;
    ipc::Response resp;
    resp.OK = true;
    resp.Message = "legacy netops plan generated";
    resp.Status = status();
    resp.Plan = built->Preview();
    return resp;
  }
  auto resolved = resolveEnvelope(ctx, req, false);
  if (!resolved.ok()) return failure(resolved.error());
  auto built = buildFullTunnelPlan(ctx, resolved->envelope, resolved->adapterURL, lanAccessFor(req));
  if (!built.ok()) return failure(built.error());
  built->Opts = opts;
  ipc::Response resp;
  resp.OK = true;
  resp.Message = "netops plan generated";
  resp.Status = status();
  resp.Plan = built->Preview();
  // Set only on this path; the legacy branch resolves no envelope and so has no access session to
  // return.
  resp.AccessSession = resolved->session;
  return resp;
}

}  // namespace talvoro::daemon
