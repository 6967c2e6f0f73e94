// The argument forms of the host tools in a rollback list that the daemon's
// plans write, for a rollback list read back from the state file.
//
// A state file outlives the process that wrote it, and its rollback list runs
// as root, so a tool is trusted there only with the exact removals and
// restores the plan builders put into rollback lists: a fixed object or verb,
// the daemon's own tables, chains, routing table, mark and TUN device, and
// the few values a plan takes from the host (the endpoint's route). Every
// option of the tools is refused (those that read a file or a batch, run a
// program, load a module or enter another namespace among them), and so is
// every other object, verb or name.
#pragma once

#include <string_view>

#include "netops/commands.h"

namespace talvoro::netops {

// Whether `command` is one of these, `tun` being the daemon's TUN device:
//   ip route del 0.0.0.0/1 dev <tun> [table 7476]
//   ip route del 128.0.0.0/1 dev <tun> [table 7476]
//   ip route del <IPv4 address or prefix>
//   ip route replace <IPv4 address or prefix> [via <IPv4>] [dev <device>] [src <IPv4>] [metric <n>]
//   ip route del [unreachable] default table 7476
//   ip route del unreachable <IPv4 address> metric 4294967295
//   ip -6 route del <IPv6 address>
//   ip -6 route replace <IPv6 address or prefix> [via <IPv6>] [dev <device>] [src <IPv6>] [metric <n>]
//   ip -6 route del unreachable <IPv6 address> metric 4294967295
//   ip rule del fwmark 0x7476 lookup 7476 priority 7476
//   ip link set dev <tun> down
//   sysctl -w net.ipv4.conf.all.src_valid_mark=<0|1>
//   sysctl -w net.ipv4.ip_forward=<0|1>
//   resolvectl revert <tun>
//   nft delete table inet <talvoro|talvoro_guard|talvoro_gateway|talvoro_gateway_guard|talvoro_split>
//   iptables|ip6tables -D <hook> -j <chain> | -F <chain> | -X <chain>
//       for TALVORO_OUTPUT and TALVORO_GUARD (hook OUTPUT) and TALVORO_FORWARD
//       and TALVORO_FORWARD_GUARD (hook FORWARD)
//   iptables -t <table> -D <hook> -j <chain> | -t <table> -F <chain> | -t <table> -X <chain>
//       for the split tunnel's chains: mangle TALVORO_SPLIT_MARK (OUTPUT),
//       mangle TALVORO_SPLIT_RESTORE (PREROUTING), nat TALVORO_SPLIT_NAT
//       (POSTROUTING)
// Any other program is not one of them, and with an empty `tun` neither is
// a command naming the TUN device.
bool isPlanRollbackToolCommand(const Command& command, std::string_view tun);

}  // namespace talvoro::netops
