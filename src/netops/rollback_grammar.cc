// Matching a loaded rollback command against the forms the plans write.
#include "netops/rollback_grammar.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <vector>

#include "base/net.h"
#include "netops/gateway.h"
#include "netops/ipv6_tunnel.h"
#include "netops/killswitch.h"
#include "netops/split.h"
#include "netops/transport.h"

namespace talvoro::netops {

namespace {

using Args = std::span<const std::string>;

// The kernel's longest interface name (IFNAMSIZ less its terminator).
constexpr size_t kMaxInterfaceName = 15;

// The plans' nf_tables tables, all of family inet.
constexpr std::array<std::string_view, 5> kOwnNftTables = {kNftKillSwitchTable, kNftFailClosedGuardTable,
                                                           kNftGatewayTable, kNftGatewayGuardTable, kNftSplitTable};

// One iptables chain of the plans: the programs that have it, its table
// (empty: filter, which the plans never name) and the built-in chain that
// jumps to it.
struct ownChain {
  std::string_view chain;
  std::string_view table;
  std::string_view hook;
  bool ip6;  // ip6tables has it too
};

constexpr std::array<ownChain, 7> kOwnChains = {{
    {kIptablesKillSwitchChain, "", "OUTPUT", true},
    {kIptablesFailClosedGuardChain, "", "OUTPUT", true},
    {kIptablesGatewayChain, "", "FORWARD", true},
    {kIptablesGatewayGuardChain, "", "FORWARD", true},
    {kIptablesSplitMarkChain, "mangle", "OUTPUT", false},
    {kIptablesSplitRestoreChain, "mangle", "PREROUTING", false},
    {kIptablesSplitNatChain, "nat", "POSTROUTING", false},
}};

constexpr std::array<std::string_view, 2> kOwnSysctls = {kSrcValidMarkSysctl, "net.ipv4.ip_forward"};

bool same(Args args, std::initializer_list<std::string_view> want) {
  return std::equal(args.begin(), args.end(), want.begin(), want.end());
}

bool ipv4Address(std::string_view text) {
  auto addr = base::ParseAddr(text);
  return addr.ok() && addr->Is4();
}

// A route destination as the plans write it: an address or a prefix.
bool ipv4Destination(std::string_view text) {
  if (text.find('/') == std::string_view::npos) return ipv4Address(text);
  auto prefix = base::ParsePrefix(text);
  return prefix.ok() && prefix->Addr().Is4();
}

// An IPv6 address without zone, not IPv4-mapped (ip would read that as an
// IPv4 route).
bool ipv6Address(std::string_view text) {
  auto addr = base::ParseAddr(text);
  return addr.ok() && addr->Is6() && !addr->Is4In6() && addr->Zone().empty();
}

bool ipv6Destination(std::string_view text) {
  if (text.find('/') == std::string_view::npos) return ipv6Address(text);
  auto prefix = base::ParsePrefix(text);
  return prefix.ok() && prefix->Addr().Is6() && !prefix->Addr().Is4In6();
}

bool decimal(std::string_view text) {
  return !text.empty() && text.size() <= 10 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A device name as the kernel accepts it and `ip` reads it as a name: no
// "/", ":" or white space, not "." or "..", and no leading "-". Only
// printable ASCII, which every name `ip` prints for a route is.
bool deviceName(std::string_view name) {
  if (name.empty() || name.size() > kMaxInterfaceName || name == "." || name == ".." || name.front() == '-') {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c < 0x7f && c != '/' && c != ':'; });
}

// [table 7476] at the end of a route command.
bool splitTableOrNothing(Args rest) { return rest.empty() || same(rest, {"table", std::to_string(kSplitRouteTable)}); }

// ip route replace <destination> [via <IPv4>] [dev <device>] [src <IPv4>]
// [metric <n>]: the endpoint's route from before the plan put back (after
// ip -6, all of them IPv6).
bool routeRestore(Args args, bool ip6 = false) {
  auto destination = ip6 ? ipv6Destination : ipv4Destination;
  auto address = ip6 ? ipv6Address : ipv4Address;
  if (args.empty() || !destination(args[0])) return false;
  size_t i = 1;
  auto optional = [&](std::string_view keyword, auto valid) {
    if (i < args.size() && args[i] == keyword) {
      if (i + 1 >= args.size() || !valid(args[i + 1])) return false;
      i += 2;
    }
    return true;
  };
  return optional("via", address) && optional("dev", deviceName) && optional("src", address) &&
         optional("metric", decimal) && i == args.size();
}

// After ip -6, the IPv6 forms of an IPv6 endpoint's routes:
//   route del <IPv6 address>
//   route replace <IPv6 address or prefix> [via <IPv6>] [dev <device>] [src <IPv6>] [metric <n>]
//   route del unreachable <IPv6 address> metric 4294967295
bool ip6RouteCommand(Args args) {
  if (args.size() < 3 || args[0] != "route") return false;
  const Args rest = args.subspan(2);
  if (args[1] == "replace") return routeRestore(rest, true);
  if (args[1] != "del") return false;
  if (rest.size() == 4 && rest[0] == "unreachable" && ipv6Address(rest[1]) &&
      same(rest.subspan(2), {"metric", std::to_string(kTransportFallbackMetric)})) {
    return true;
  }
  return rest.size() == 1 && ipv6Address(rest[0]);
}

// The daemon's TUN device; nothing when it is not known.
bool isTun(std::string_view arg, std::string_view tun) { return !tun.empty() && arg == tun; }

bool ipCommand(Args args, std::string_view tun) {
  const std::string table = std::to_string(kSplitRouteTable);
  if (args.size() == 5 && same(args.first(3), {"link", "set", "dev"}) && isTun(args[3], tun) && args[4] == "down") {
    return true;
  }
  if (same(args, {"rule", "del", "fwmark", fmt::format("{:#x}", kSplitMark), "lookup", table, "priority",
                  std::to_string(kSplitRulePriority)})) {
    return true;
  }
  if (!args.empty() && args[0] == "-6") return ip6RouteCommand(args.subspan(1));
  if (args.size() < 3 || args[0] != "route") return false;
  const Args rest = args.subspan(2);
  if (args[1] == "replace") return routeRestore(rest);
  if (args[1] != "del") return false;
  if (same(rest, {"default", "table", table}) || same(rest, {"unreachable", "default", "table", table})) return true;
  // The transport guard's fallback behind the endpoint's pin.
  if (rest.size() == 4 && rest[0] == "unreachable" && ipv4Address(rest[1]) &&
      same(rest.subspan(2), {"metric", std::to_string(kTransportFallbackMetric)})) {
    return true;
  }
  if (rest[0] == "0.0.0.0/1" || rest[0] == "128.0.0.0/1" || rest[0] == kIPv6LowerHalf || rest[0] == kIPv6UpperHalf) {
    return rest.size() >= 3 && rest[1] == "dev" && isTun(rest[2], tun) && splitTableOrNothing(rest.subspan(3));
  }
  // The endpoint's bypass route.
  return rest.size() == 1 && ipv4Address(rest[0]);
}

bool sysctlCommand(Args args) {
  if (args.size() != 2 || args[0] != "-w") return false;
  return std::any_of(kOwnSysctls.begin(), kOwnSysctls.end(), [&](std::string_view key) {
    return args[1] == fmt::format("{}=0", key) || args[1] == fmt::format("{}=1", key);
  });
}

bool nftCommand(Args args) {
  return args.size() == 4 && same(args.first(3), {"delete", "table", "inet"}) &&
         std::find(kOwnNftTables.begin(), kOwnNftTables.end(), args[3]) != kOwnNftTables.end();
}

bool iptablesCommand(Args args, bool ip6) {
  return std::any_of(kOwnChains.begin(), kOwnChains.end(), [&](const ownChain& own) {
    if (ip6 && !own.ip6) return false;
    Args rest = args;
    if (!own.table.empty()) {
      if (rest.size() < 2 || rest[0] != "-t" || rest[1] != own.table) return false;
      rest = rest.subspan(2);
    }
    return same(rest, {"-D", own.hook, "-j", own.chain}) || same(rest, {"-F", own.chain}) ||
           same(rest, {"-X", own.chain});
  });
}

}  // namespace

bool isPlanRollbackToolCommand(const Command& command, std::string_view tun) {
  const Args args(command.Args);
  if (command.Name == "ip") return ipCommand(args, tun);
  if (command.Name == "sysctl") return sysctlCommand(args);
  if (command.Name == "resolvectl") return args.size() == 2 && args[0] == "revert" && isTun(args[1], tun);
  if (command.Name == "nft") return nftCommand(args);
  if (command.Name == "iptables") return iptablesCommand(args, false);
  if (command.Name == "ip6tables") return iptablesCommand(args, true);
  return false;
}

}  // namespace talvoro::netops
