// Split tunneling: local processes chosen by their cgroup v2 group either
// leave the tunnel (exclude) or are the only ones in it (include).
//
// A group is named by its path below the root of the unified hierarchy
// ("talvoro/exclude"); both firewall back-ends match a socket's group by
// that path: nft with `socket cgroupv2 level N "<path>"`, iptables with
// `-m cgroup --path <path>`. The group's IPv4 packets get a firewall mark in
// the output path (which makes the kernel route them again), a routing rule
// sends marked packets to a table of their own, and they are masqueraded on
// the way out because their source address was chosen by the first route.
// The connection's mark is restored on replies so that reverse-path
// filtering judges them by the same table (net.ipv4.conf.all.src_valid_mark
// is set while the plan is applied, and put back after).
//
// exclude: the table holds the physical default route; the kill switch lets
//          the group's traffic out of the physical device.
// include: the table holds the route into the TUN device (the full tunnel
//          then adds no route to the main table); the kill switch drops the
//          group's traffic that would not leave by the tunnel (IPv6 too)
//          and lets everything else through.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/net.h"
#include "netops/commands.h"

namespace talvoro::netops {

enum class SplitMode { kOff, kExclude, kInclude };

// "exclude", "include", or "" when off.
std::string_view SplitModeName(SplitMode mode);

// The mark, routing table and routing rule priority of the group's traffic.
inline constexpr uint32_t kSplitMark = 0x7476;
inline constexpr int kSplitRouteTable = 7476;
inline constexpr int kSplitRulePriority = 7476;

inline constexpr std::string_view kNftSplitTable = "talvoro_split";
// The iptables chains: mark in mangle OUTPUT, restore in mangle PREROUTING,
// masquerade in nat POSTROUTING.
inline constexpr std::string_view kIptablesSplitMarkChain = "TALVORO_SPLIT_MARK";
inline constexpr std::string_view kIptablesSplitRestoreChain = "TALVORO_SPLIT_RESTORE";
inline constexpr std::string_view kIptablesSplitNatChain = "TALVORO_SPLIT_NAT";

inline constexpr std::string_view kSrcValidMarkSysctl = "net.ipv4.conf.all.src_valid_mark";

// The group as the firewall rules see it.
struct SplitGroup {
  SplitMode Mode = SplitMode::kOff;
  std::string Path{};    // below the unified hierarchy's root, no leading "/"
  std::string Device{};  // exclude: the physical device the group leaves by

  friend bool operator==(const SplitGroup&, const SplitGroup&) = default;
};

// Input of the split-tunnel plans.
struct SplitTunnelConfig {
  SplitGroup Group{};
  std::string TunName{};   // include: where the group's traffic goes
  base::IPAddr Gateway{};  // exclude: the physical default route's gateway; invalid for a device route
  // The value of net.ipv4.conf.all.src_valid_mark to put back.
  int PreviousSrcValidMark = 0;
};

// The value of src_valid_mark that `rollback` puts back, read from the
// command the split-tunnel plans write into it; none when it has no such
// command (its plan did not split) or the value is not 0 or 1.
std::optional<int> SrcValidMarkInRollback(const std::vector<Command>& rollback);

// One or more components of ASCII letters, digits, "-", "_" and "." joined
// by "/", none of them "." or "..", at most 200 bytes.
base::Result<void> validateCgroupPath(std::string_view path);

// The number of components, which is the group's level in the hierarchy.
int cgroupLevel(std::string_view path);

// "nft-split-tunnel": table "talvoro_split" (route, prerouting and nat
// chains), the routing rule and table, the sysctl.
base::Result<CommandPlan> NftSplitTunnelPlan(const SplitTunnelConfig& config);
// "iptables-split-tunnel": the three chains above, the routing rule and
// table, the sysctl.
base::Result<CommandPlan> IptablesSplitTunnelPlan(const SplitTunnelConfig& config);

// The match of the group's sockets: `socket cgroupv2 level N "<path>"`
// for nft, `-m cgroup --path <path>` for iptables. Only the positive match
// is sound: nft cannot compare the group of a socket whose own group lies
// above the level, so such a rule never matches.
std::vector<std::string> nftSplitGroupMatch(const SplitGroup& group);
std::vector<std::string> iptablesSplitGroupMatch(const SplitGroup& group);

}  // namespace talvoro::netops
