// Router gateway plans: forward the LAN's IPv4 traffic into the tunnel and
// nothing else, with IPv4 forwarding enabled and its old value saved, and on
// OpenWrt the fw4 firewall opened and dnsmasq pointed at the tunnel; and the
// gateway fail-closed guard that drops all forwarding from the LAN. Each
// exists for nft and for iptables/ip6tables.
//
// The builders are pure; the saved-value files (the ip_forward backup and
// the dnsmasq state directory) are written by the plans' own commands, only
// when none exists, so re-applying after an interrupted run keeps the values
// from before the first apply.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/net.h"
#include "netops/commands.h"
#include "netops/openwrt.h"

namespace talvoro::netops {

// The default names of the four plans' tables and chains.
inline constexpr std::string_view kNftGatewayTable = "talvoro_gateway";
inline constexpr std::string_view kIptablesGatewayChain = "TALVORO_FORWARD";
inline constexpr std::string_view kNftGatewayGuardTable = "talvoro_gateway_guard";
inline constexpr std::string_view kIptablesGatewayGuardChain = "TALVORO_FORWARD_GUARD";

// The kernel switch the forwarding plans turn on.
inline constexpr std::string_view kIPv4ForwardPath = "/proc/sys/net/ipv4/ip_forward";

// Input of the four gateway builders.
struct GatewayForwardConfig {
  std::string NftTable{};       // blank: the builder's default
  std::string IptablesChain{};  // blank: the builder's default
  std::string LANInterface{};   // for example br-lan
  std::string TunInterface{};
  base::IPPrefix LANCIDR{};               // the LAN's IPv4 prefix
  std::string IPForwardBackupPath{};      // keeps the previous ip_forward value
  std::string DNSListen{};                // host:port of the DNS proxy, or blank
  std::vector<std::string> DNSServers{};  // dnsmasq upstreams, or empty
  std::string DNSMasqStateDir{};          // the dnsmasq backup directory

  friend bool operator==(const GatewayForwardConfig&, const GatewayForwardConfig&) = default;
};

// "nft-gateway-forward": the forward chain of table "talvoro_gateway" (by
// default), the fw4 step, IPv4 forwarding, and the dnsmasq and DNS redirect
// steps when dnsmasq is to be pointed anywhere.
base::Result<CommandPlan> NftGatewayForwardPlan(const GatewayForwardConfig& config);
// "iptables-gateway-forward": chain "TALVORO_FORWARD" (by default) of each
// family from the head of FORWARD, and IPv4 forwarding. No OpenWrt steps.
base::Result<CommandPlan> IptablesGatewayForwardPlan(const GatewayForwardConfig& config);
// "nft-gateway-fail-closed-guard": table "talvoro_gateway_guard" (by
// default) dropping everything forwarded from the LAN.
base::Result<CommandPlan> NftGatewayFailClosedGuardPlan(const GatewayForwardConfig& config);
// "iptables-gateway-fail-closed-guard": chain "TALVORO_FORWARD_GUARD" (by
// default) of each family dropping everything forwarded from the LAN.
base::Result<CommandPlan> IptablesGatewayFailClosedGuardPlan(const GatewayForwardConfig& config);

// The guards' removal lists from the name alone (blank: the default).
std::vector<Command> NftGatewayFailClosedGuardRollbackCommands(std::string_view table);
std::vector<Command> IptablesGatewayFailClosedGuardRollbackCommands(std::string_view chain);

// mkdir -p <directory of the backup>; save ip_forward into the backup unless
// one exists; write 1 to ip_forward.
base::Result<std::vector<Command>> IPv4ForwardEnableCommands(std::string_view backupPath);
// Writes the saved value back and removes the backup, when there is one;
// nothing for a blank path.
std::vector<Command> IPv4ForwardRollbackCommands(std::string_view backupPath);

// ---- pieces of the builders, for their tests ----

// Trims every field, drops blank DNS servers, defaults the blank table and
// chain names, checks the interfaces, masks the LAN prefix and requires the
// ip_forward backup path. The names themselves are checked by the builders.
base::Result<GatewayForwardConfig> normalizeGatewayForwardConfig(const GatewayForwardConfig& config,
                                                                 std::string_view defaultTable,
                                                                 std::string_view defaultChain);

// The dnsmasq steps for the configuration: pointed at the servers when any
// are given, else at the DNS proxy's listen address.
base::Result<DNSMasqCommands> openWrtDNSMasqCommands(const GatewayForwardConfig& config);

// The text before the last "/" when that "/" is not the first character,
// otherwise ".".
std::string filepathDir(std::string_view path);

}  // namespace talvoro::netops
