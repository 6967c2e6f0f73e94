// The kill switch and the fail-closed guard: firewall plans that let locally
// generated traffic leave only through loopback, the TUN device, to the VPN
// endpoint (and a few other allowed endpoints) on their exact protocol and
// port, and to allowed local networks; everything else, and all IPv6 except
// loopback, is dropped. Each exists for nft (one inet table with one base
// chain on the output hook) and for iptables/ip6tables (one chain of each
// family entered by a jump at the head of OUTPUT). The guard is the same
// policy under its own name, applied while a connection is being set up.
// With IPv6 through the tunnel, IPv6 may leave through the TUN device too
// (and neighbour discovery anywhere), and what is blocked is refused at
// once (a TCP reset, ICMP or ICMPv6 administratively prohibited) rather
// than dropped; the chains see only outgoing traffic, so nothing that comes
// in is answered.
//
// Every plan deletes what it is about to create before creating it, so it can
// be applied again over leftovers of an interrupted run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/net.h"
#include "netops/commands.h"
#include "netops/split.h"

namespace talvoro::netops {

// The default names of the four plans' tables and chains.
inline constexpr std::string_view kNftKillSwitchTable = "talvoro";
inline constexpr std::string_view kNftFailClosedGuardTable = "talvoro_guard";
inline constexpr std::string_view kIptablesKillSwitchChain = "TALVORO_OUTPUT";
inline constexpr std::string_view kIptablesFailClosedGuardChain = "TALVORO_GUARD";

// An endpoint the kill switch lets through on one protocol and port.
// Despite the name the protocol may be "tcp" or "udp" (blank reads as tcp).
struct TCPBypass {
  base::IPAddr Endpoint{};
  int Port = 0;
  std::string Protocol{};

  friend bool operator==(const TCPBypass&, const TCPBypass&) = default;
};

// A local IPv4 network reachable through one interface; with a protocol
// and port, only that service on it (blank and 0: everything).
struct LocalBypass {
  std::string Interface{};
  base::IPPrefix Prefix{};
  std::string Protocol{};  // "tcp" or "udp" when Port is set
  int Port = 0;

  // "<prefix>", or "<prefix> <protocol>/<port>".
  std::string String() const;

  friend bool operator==(const LocalBypass&, const LocalBypass&) = default;
};

// Input of the four plan builders.
struct KillSwitchConfig {
  std::string Name{};       // table or chain; blank: the builder's default
  std::string Interface{};  // the TUN interface
  base::IPAddr Endpoint{};  // IPv4 (or IPv6 with IPv6Uplink)
  int Port = 0;             // 1 to 65535
  std::string Protocol{};   // "tcp" or "udp", any case; blank: tcp
  std::vector<TCPBypass> Bypasses{};
  // IPv6 through the tunnel (the "ipv6" option's "tunnel"): IPv6 may leave
  // through the TUN device as IPv4 does, and what the chain blocks is
  // refused at once (BlockVerdicts) instead of dropped.
  bool IPv6Tunnel = false;
  std::vector<LocalBypass> LocalBypasses{};
  // Split tunneling: with exclude, the group's traffic may also leave by
  // its device; with include, only the group is held to the tunnel.
  SplitGroup Split{};
  // The tunnel may run over an IPv6 uplink: the endpoint and the bypasses
  // may be IPv6, each let through by an IPv6 rule of the same form (the
  // "ipv6" option's "tunnel").
  bool IPv6Uplink = false;
};

// What LAN access lets out of `device`, the physical interface, given the
// IPv4 networks configured on it: each of those networks that lies in a
// private (10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16) or link-local
// (169.254.0.0/16) block, clipped to that block; multicast (224.0.0.0/4);
// and DHCP, UDP to port 67 at the limited broadcast 255.255.255.255 (a
// renewal to the server goes to its own network, already allowed). Public
// networks of the device give nothing.
std::vector<LocalBypass> LANAccessBypasses(std::string_view device, const std::vector<base::IPPrefix>& networks);

// "nft-kill-switch": table "talvoro" by default, output chain priority 0.
base::Result<CommandPlan> NftKillSwitchPlan(const KillSwitchConfig& config);
// "nft-fail-closed-guard": table "talvoro_guard" by default, priority -10 so
// that it runs before the kill switch's chain when both exist.
base::Result<CommandPlan> NftFailClosedGuardPlan(const KillSwitchConfig& config);
// "iptables-kill-switch": chain "TALVORO_OUTPUT" by default.
base::Result<CommandPlan> IptablesKillSwitchPlan(const KillSwitchConfig& config);
// "iptables-fail-closed-guard": chain "TALVORO_GUARD" by default.
base::Result<CommandPlan> IptablesFailClosedGuardPlan(const KillSwitchConfig& config);

// The guards' removal lists from the name alone (blank: the default), so a
// guard can be removed without the rest of its configuration.
std::vector<Command> NftFailClosedGuardRollbackCommands(std::string_view table);
std::vector<Command> IptablesFailClosedGuardRollbackCommands(std::string_view chain);

// ---- pieces of the builders, shared with the gateway plans and tests ----

// The main endpoint followed by the bypasses, each checked (IPv4, or with
// `allowIPv6` IPv6 too); protocols normalised (blank: "tcp"); repeats of an
// earlier address, protocol and port dropped.
base::Result<std::vector<TCPBypass>> normalizeTCPBypasses(const base::IPAddr& endpoint, int port,
                                                          std::string_view protocol,
                                                          const std::vector<TCPBypass>& bypasses,
                                                          bool allowIPv6 = false);
// Each interface checked and trimmed, each prefix IPv4 and masked to its
// network, a port with "tcp" or "udp" (any case); repeats dropped.
base::Result<std::vector<LocalBypass>> normalizeLocalBypasses(const std::vector<LocalBypass>& bypasses);
// Trimmed and lower-cased.
std::string normalizeEndpointProtocol(std::string_view protocol);

// ASCII letters, digits and "_"; not empty.
base::Result<void> validateNftIdentifier(std::string_view name);
// As nft identifiers, at most 28 bytes.
base::Result<void> validateIptablesChain(std::string_view name);
// Not blank; ASCII letters, digits, "-", "." and "_" only (so surrounding
// blanks are refused).
base::Result<void> validateNftInterface(std::string_view name);

// What a chain does with locally generated traffic it blocks: dropped, or
// with `reject` refused at once, so that applications fail (and fall back
// to another address or family) without waiting for a timeout: TCP with a
// reset, everything else with ICMP or ICMPv6 "administratively
// prohibited". Each entry is one rule's verdict words after its match: for
// nft ("drop"; "meta l4proto tcp reject with tcp reset", "reject with icmpx
// type admin-prohibited"), and for iptables or ip6tables (program) the
// "-p tcp -j REJECT --reject-with tcp-reset" and "-j REJECT --reject-with
// icmp-admin-prohibited" (ip6tables: "icmp6-adm-prohibited") forms.
std::vector<std::vector<std::string>> nftBlockVerdicts(bool reject);
std::vector<std::vector<std::string>> iptablesBlockVerdicts(std::string_view program, bool reject);
// The IPv6 neighbour discovery a host sends (router and neighbour
// solicitations, neighbour advertisements), let out on every interface when
// IPv6 is carried: it holds no one's data, and without it the host's IPv6
// addresses and neighbours on its links go stale. nft rule words, and
// ip6tables rule words after "-A <chain>".
std::vector<std::vector<std::string>> nftNeighbourDiscoveryRules();
std::vector<std::vector<std::string>> ip6tablesNeighbourDiscoveryRules();

// The IPv6 half of the iptables guard, its apply and removal lists; the
// IPv6 ones among `endpoints` (normalised) are let through, and with `tun6`
// (IPv6 through the tunnel) IPv6 may also leave through that device, and
// the rest is refused.
std::vector<Command> ip6tablesFailClosedGuardApplyCommands(std::string_view chain, const SplitGroup& split = {},
                                                           const std::vector<TCPBypass>& endpoints = {},
                                                           std::string_view tun6 = {});
std::vector<Command> ip6tablesFailClosedGuardRollbackCommands(std::string_view chain);

}  // namespace talvoro::netops
