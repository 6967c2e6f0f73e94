// What a rollback list read back from the state file may run, and whether
// the plan it undoes is of an earlier boot.
//
// The state file is the one place from which the daemon runs commands it did
// not build itself in this process. A list in it is run only when every
// command is one the plans write: a firewall tool (nft, iptables, ip6tables),
// `ip`, `sysctl` or `resolvectl` with the arguments of one of the plans'
// removals and restores (netops/rollback_grammar.h), one of the daemon's own
// rollback scripts with the parameters the daemon passes them, or the
// internal resolv.conf restore of the daemon's target and backup. Anything
// else refuses the whole file, so nothing in it runs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "netops/commands.h"

namespace talvoro::netops {

// The files the plans keep under the daemon's state directory.
std::string ResolvConfBackupPath(std::string_view stateDir);   // <dir>/netops/resolv.conf.backup
std::string IPv4ForwardBackupPath(std::string_view stateDir);  // <dir>/netops/ip_forward.backup
std::string DNSMasqBackupDir(std::string_view stateDir);       // <dir>/netops/dnsmasq

// The values the daemon's plans pass to their rollback steps.
struct RollbackPolicy {
  std::string ResolvConfTarget{};
  std::string ResolvConfBackup{};
  std::string IPv4ForwardBackup{};
  std::string DNSMasqBackupDir{};
  // The TUN device whose routes, link and per-link DNS the plans undo.
  std::string TunName{};

  friend bool operator==(const RollbackPolicy&, const RollbackPolicy&) = default;
};

// The policy of a daemon whose state directory is `stateDir` and whose TUN
// device is `tunName`.
RollbackPolicy RollbackPolicyForStateDir(std::string_view stateDir, std::string_view tunName);

// Whether a plan recorded under the boot id `recorded` was applied before
// the running kernel (boot id `current`) started, so that only its steps
// that outlive a reboot are left to run. A missing id on either side (a
// file of an earlier version, a boot id that cannot be read) counts as this
// boot: every step runs rather than leaving kernel state of ours in place.
bool RecordedInEarlierBoot(std::string_view recorded, std::string_view current);

// Checks a loaded rollback list and returns the list to run: the same, except
// that a rollback script as written by an earlier build is replaced by this
// build's script for the same step. Paths are compared lexically cleaned. The
// first command that fails the check refuses the list:
//   "persisted rollback command <i> runs <program>, which this daemon's plans never run"
//   "persisted rollback command <i> runs <tool> with arguments this daemon's plans never pass"
//   "persisted rollback command <i> runs "sh" with a script this daemon does not write"
//   "persisted rollback command <i> runs "sh" with parameters this daemon does not pass"
//   "persisted rollback command <i> runs "talvoro-resolvconf" with arguments other than restore <target> <backup>"
base::Result<std::vector<Command>> validateRollbackPrograms(const std::vector<Command>& commands,
                                                            const RollbackPolicy& policy);

}  // namespace talvoro::netops
