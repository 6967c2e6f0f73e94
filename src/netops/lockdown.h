// Lockdown: the block that keeps the host off the network while no tunnel
// carries its traffic (no session, the daemon stopped, or not yet started
// at boot). It drops every locally generated packet except those to
// loopback, those carrying the daemon's own firewall mark (the daemon sets
// it on the sockets it opens to reach an access adapter or a server list),
// DHCP of the host's own address, and, with LAN access, the private and
// link-local blocks, multicast and the DHCP broadcast. IPv6 is blocked
// except loopback (and, when the tunnel carries IPv6, neighbour discovery;
// what is blocked is then refused at once instead of dropped). It exists for nft (an inet table of its own with one base
// chain on the output hook) and for iptables/ip6tables (a chain of each
// family entered by a jump at the head of OUTPUT).
//
// Applying a plan over a block already in place never opens the host: the
// nft table is deleted and built again in one transaction, and the iptables
// chains are built under a second name, entered, and only then is the old
// chain taken out and the new one renamed to it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "netops/commands.h"

namespace talvoro::netops {

inline constexpr std::string_view kNftLockdownTable = "talvoro_lockdown";
inline constexpr std::string_view kIptablesLockdownChain = "TALVORO_LOCKDOWN";
// The chain an iptables takeover builds before it replaces the old one.
inline constexpr std::string_view kIptablesLockdownNextChain = "TALVORO_LOCKDOWN_NEXT";
// The firewall mark of the daemon's own connections, which the block lets
// through.
inline constexpr uint32_t kLockdownMark = 0x7477;

struct LockdownConfig {
  // The table (nft) or chain (iptables); blank: the default. The iptables
  // takeover uses "<name>_NEXT" beside it.
  std::string Name{};
  // The private and link-local blocks, multicast and the DHCP broadcast are
  // let out, on every interface: while the block holds, no physical device
  // or network may be known yet (at boot), and they change under it.
  bool LANAccess = false;
  uint32_t Mark = kLockdownMark;
  // IPv6 carried by the tunnel once connected (the "ipv6" option's
  // "tunnel"): what the block holds back is refused at once rather than
  // dropped (BlockVerdicts in netops/killswitch.h), and IPv6 neighbour
  // discovery goes out, as under the kill switch.
  bool IPv6Tunnel = false;
};

// "nft-lockdown": table "talvoro_lockdown" by default, priority -20.
base::Result<CommandPlan> NftLockdownPlan(const LockdownConfig& config);
// "iptables-lockdown": chain "TALVORO_LOCKDOWN" by default, in both families.
base::Result<CommandPlan> IptablesLockdownPlan(const LockdownConfig& config);

// The blocks' removal lists from the name alone (blank: the default).
std::vector<Command> NftLockdownRollbackCommands(std::string_view table);
std::vector<Command> IptablesLockdownRollbackCommands(std::string_view chain);

}  // namespace talvoro::netops
