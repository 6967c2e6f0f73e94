// Fail-closed guards and router gateway orchestration: the startup guard
// held while a connection is being set up, the gateway guard that stops LAN
// forwarding outside the tunnel (kept while idle as the boot guard), and the
// gateway configuration fed into the forwarding plans. Guards are overlays:
// the manager does not record them, so their removal lists are rebuilt from
// the options each time.
#include "base/strings.h"
#include "daemon/server.h"

namespace talvoro::daemon {

using base::Error;
using base::Result;

namespace {

constexpr std::string_view kNftGuardPlan = "nft-fail-closed-guard";
constexpr std::string_view kIptablesGuardPlan = "iptables-fail-closed-guard";
constexpr std::string_view kNftGatewayGuardPlan = "nft-gateway-fail-closed-guard";
constexpr std::string_view kIptablesGatewayGuardPlan = "iptables-gateway-fail-closed-guard";
// The guard auto-connect holds while its attempts last, beneath which each
// attempt's startup guard goes up and down.
constexpr std::string_view kNftResumeGuardTable = "talvoro_resume";
constexpr std::string_view kIptablesResumeGuardChain = "TALVORO_RESUME";

}  // namespace

// Applying, removing and describing the boot guard all ask this same question, so they agree on
// whether the guard exists as long as the options and configuration stay the same.
bool Server::gatewayBootFailClosedEnabled() const { return opts.GatewayBootFailClosed && cfg.gateway && cfg.apply(); }

// Gathers the gateway settings from the options. The flag only affects DNS: with the Xray runtime
// the listen address is handed on, otherwise DNSListen stays empty and the configured DNS servers
// are handed on instead.
Result<netops::GatewayForwardConfig> Server::gatewayForwardConfigForRuntime(bool xrayRuntime) const {
  netops::GatewayForwardConfig c;
  c.LANInterface = std::string(base::TrimSpace(opts.GatewayLANInterface));
  c.TunInterface = std::string(base::TrimSpace(opts.TunName));
  auto cidr = base::ParsePrefix(base::TrimSpace(opts.GatewayLANCIDR));
  if (!cidr.ok()) return base::Wrap(cidr.error(), "invalid gateway_lan_cidr");
  c.LANCIDR = *cidr;
  c.IPForwardBackupPath = netops::IPv4ForwardBackupPath(opts.StateDir);
  std::string listen(base::TrimSpace(opts.GatewayDNSListen));
  if (xrayRuntime) {
    c.DNSListen = listen;
  } else if (!listen.empty()) {
    TRY_ASSIGN(std::vector<base::IPAddr> servers, parseDNSServers(opts.DNSServers));
    for (const auto& s : servers) {
      // IPv6 servers are dropped without an error. One IPv4 and one IPv6 server leave a list of
      // one; IPv6 servers alone leave it empty, and the check below refuses the configuration.
      if (s.Is4()) c.DNSServers.push_back(s.String());
    }
    if (c.DNSServers.empty()) return Error("gateway DNS through legacy tunnel requires at least one IPv4 DNS server");
  }
  c.DNSMasqStateDir = netops::DNSMasqBackupDir(opts.StateDir);
  return c;
}

Result<netops::CommandPlan> Server::buildGatewayForwardPlanForRuntime(bool xrayRuntime) const {
  TRY_ASSIGN(netops::GatewayForwardConfig c, gatewayForwardConfigForRuntime(xrayRuntime));
  switch (cfg.killSwitch) {
    case KillSwitch::kNft:
      return netops::NftGatewayForwardPlan(c);
    case KillSwitch::kIptables:
      return netops::IptablesGatewayForwardPlan(c);
    case KillSwitch::kNone:
      break;
  }
  // Forwarding needs a kill switch, so having none is an error here, whereas the guard builder
  // below answers with an empty plan.
  return Error("gateway mode requires -kill-switch nft or -kill-switch iptables");
}

Result<netops::CommandPlan> Server::buildGatewayFailClosedGuardPlan() const {
  // Passes true whatever runtime is in use, which skips the DNS server parsing. The guard can
  // therefore be built even when the legacy path would fail for lack of an IPv4 server.
  TRY_ASSIGN(netops::GatewayForwardConfig c, gatewayForwardConfigForRuntime(true));
  switch (cfg.killSwitch) {
    case KillSwitch::kNft:
      return netops::NftGatewayFailClosedGuardPlan(c);
    case KillSwitch::kIptables:
      return netops::IptablesGatewayFailClosedGuardPlan(c);
    case KillSwitch::kNone:
      break;
  }
  return netops::CommandPlan{};
}

Result<std::vector<netops::LocalBypass>> Server::gatewayLocalBypasses() const {
  // Returns before the LAN options are read, so a host that is not a gateway needs no valid LAN
  // CIDR.
  if (!cfg.gateway) return std::vector<netops::LocalBypass>{};
  TRY_ASSIGN(netops::GatewayForwardConfig c, gatewayForwardConfigForRuntime(true));
  return std::vector<netops::LocalBypass>{netops::LocalBypass{c.LANInterface, c.LANCIDR}};
}

Result<netops::CommandPlan> Server::buildFailClosedGuardPlan(const base::Context& ctx, const xray::Envelope& envelope,
                                                             const base::IPAddr& endpoint,
                                                             const std::string& adapterURL,
                                                             const fullTunnelPlanResult* planned) {
  // Tested before the envelope, so a missing endpoint is no error when nothing is to be applied.
  if (!cfg.apply()) return netops::CommandPlan{};
  if (!envelope.Xray) return Error("fail-closed guard requires an Xray endpoint");
  return buildFailClosedGuardPlanForEndpoint(ctx, endpoint, envelope.Xray->Port, "tcp", adapterURL, planned);
}

Result<netops::CommandPlan> Server::buildFailClosedGuardPlanForEndpoint(const base::Context& ctx,
                                                                        const base::IPAddr& endpoint, int64_t port,
                                                                        const std::string& protocol,
                                                                        const std::string& adapterURL,
                                                                        const fullTunnelPlanResult* planned) {
  if (!cfg.apply()) return netops::CommandPlan{};
  TRY_ASSIGN(netops::CommandPlan guard, buildGuardPlanNamed(ctx, endpoint, port, protocol, adapterURL, planned,
                                                            std::string(netops::kNftFailClosedGuardTable),
                                                            std::string(netops::kIptablesFailClosedGuardChain)));
  if (cfg.killSwitch == KillSwitch::kNone) return guard;
  if (cfg.gateway) {
    TRY_ASSIGN(netops::CommandPlan gatewayGuard, buildGatewayFailClosedGuardPlan());
    guard = joinPlans(guard, gatewayGuard);
  }
  return guard;
}

Result<netops::CommandPlan> Server::buildResumeGuardPlan(const base::Context& ctx, const base::IPAddr& endpoint,
                                                         int64_t port, const std::string& adapterURL) {
  if (!cfg.apply()) return netops::CommandPlan{};
  return buildGuardPlanNamed(ctx, endpoint, port, "tcp", adapterURL, nullptr, std::string(kNftResumeGuardTable),
                             std::string(kIptablesResumeGuardChain));
}

Result<netops::CommandPlan> Server::buildGuardPlanNamed(const base::Context& ctx, const base::IPAddr& endpoint,
                                                        int64_t port, const std::string& protocol,
                                                        const std::string& adapterURL,
                                                        const fullTunnelPlanResult* planned,
                                                        const std::string& nftTable, const std::string& iptablesChain) {
  if (!endpoint.IsValid()) return Error("fail-closed guard requires an endpoint");
  if (port < 1 || port > 65535) return base::Errorf("invalid endpoint port: {}", port);
  TRY_ASSIGN(std::vector<netops::TCPBypass> bypasses, accessAdapterBypasses(ctx, adapterURL));
  TRY_ASSIGN(std::vector<netops::LocalBypass> localBypasses, gatewayLocalBypasses());
  if (planned) localBypasses.insert(localBypasses.end(), planned->LANBypasses.begin(), planned->LANBypasses.end());
  netops::KillSwitchConfig ks;
  if (planned) ks.Split = planned->Split;
  ks.Interface = opts.TunName;
  ks.Endpoint = endpoint;
  ks.Port = static_cast<int>(port);
  ks.Protocol = protocol;
  ks.Bypasses = std::move(bypasses);
  ks.IPv6Tunnel = cfg.ipv6Tunnel();
  ks.LocalBypasses = std::move(localBypasses);
  ks.IPv6Uplink = cfg.ipv6Tunnel();
  switch (cfg.killSwitch) {
    case KillSwitch::kNft:
      ks.Name = nftTable;
      return netops::NftFailClosedGuardPlan(ks);
    case KillSwitch::kIptables:
      ks.Name = iptablesChain;
      return netops::IptablesFailClosedGuardPlan(ks);
    case KillSwitch::kNone:
      break;
  }
  return netops::CommandPlan{};
}

netops::CommandPlan Server::resumeGuardRemoval() {
  switch (cfg.killSwitch) {
    case KillSwitch::kNft:
      return {std::string(kNftGuardPlan), {}, netops::NftFailClosedGuardRollbackCommands(kNftResumeGuardTable)};
    case KillSwitch::kIptables:
      return {std::string(kIptablesGuardPlan),
              {},
              netops::IptablesFailClosedGuardRollbackCommands(kIptablesResumeGuardChain)};
    case KillSwitch::kNone:
      break;
  }
  return {};
}

netops::CommandPlan Server::startupGuardRemoval(bool includeGateway) {
  netops::CommandPlan guard;
  netops::CommandPlan gatewayGuard;
  switch (cfg.killSwitch) {
    case KillSwitch::kNft:
      guard = {
          std::string(kNftGuardPlan), {}, netops::NftFailClosedGuardRollbackCommands(netops::kNftFailClosedGuardTable)};
      gatewayGuard = {std::string(kNftGatewayGuardPlan),
                      {},
                      netops::NftGatewayFailClosedGuardRollbackCommands(netops::kNftGatewayGuardTable)};
      break;
    case KillSwitch::kIptables:
      guard = {std::string(kIptablesGuardPlan),
               {},
               netops::IptablesFailClosedGuardRollbackCommands(netops::kIptablesFailClosedGuardChain)};
      gatewayGuard = {std::string(kIptablesGatewayGuardPlan),
                      {},
                      netops::IptablesGatewayFailClosedGuardRollbackCommands(netops::kIptablesGatewayGuardChain)};
      break;
    case KillSwitch::kNone:
      return {};
  }
  if (includeGateway && cfg.gateway) guard = joinPlans(guard, gatewayGuard);
  // A guard auto-connect held when its daemon ended goes with the rest.
  if (opts.AutoConnect) guard = joinPlans(guard, resumeGuardRemoval());
  return guard;
}

Result<void> Server::rollbackFailClosedGuard(const base::Context& ctx, bool includeGateway) {
  if (!cfg.apply()) return base::Ok();
  netops::CommandPlan guard = startupGuardRemoval(includeGateway);
  // An empty list means there is no kill switch, so there is nothing to undo and the manager is
  // not called.
  if (guard.Rollback.empty()) return base::Ok();
  return netops.RollbackOverlay(ctx, guard.Name, guard.Apply, guard.Rollback);
}

Result<netops::CommandPlan> Server::bootGuard() {
  if (!gatewayBootFailClosedEnabled()) return netops::CommandPlan{};
  return buildGatewayFailClosedGuardPlan();
}

// Returns true only when the overlay was really applied. False means the guard is disabled or its
// plan is empty; a plan that cannot be built or applied is an error.
Result<bool> Server::applyGatewayBootFailClosedGuard(const base::Context& ctx) {
  if (!gatewayBootFailClosedEnabled()) return false;
  TRY_ASSIGN(netops::CommandPlan guard, buildGatewayFailClosedGuardPlan());
  if (guard.Apply.empty()) return false;
  TRY(netops.ApplyOverlay(ctx, guard.Name, guard.Apply, guard.Rollback));
  return true;
}

Result<void> Server::rollbackGatewayBootFailClosedGuard(const base::Context& ctx) {
  if (!gatewayBootFailClosedEnabled()) return base::Ok();
  // Unlike startupGuardRemoval(), this builds the complete plan again, so an invalid LAN CIDR
  // makes the removal fail before any command runs. The options must still match those used when
  // the guard was applied.
  TRY_ASSIGN(netops::CommandPlan guard, buildGatewayFailClosedGuardPlan());
  return netops.RollbackOverlay(ctx, guard.Name, guard.Apply, guard.Rollback);
}

}  // namespace talvoro::daemon
