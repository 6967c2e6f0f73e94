// Checking a rollback list read back from the state file.
#include "netops/loaded_rollback.h"

#include <algorithm>
#include <array>

#include "base/crypto.h"
#include "base/files.h"
#include "base/strings.h"
#include "netops/gateway.h"
#include "netops/openwrt.h"
#include "netops/resolvconf.h"
#include "netops/rollback_grammar.h"

namespace talvoro::netops {

namespace {

// Programs a rollback list may run with the arguments of the plans' own
// removals and restores.
constexpr std::array<std::string_view, 6> kRollbackTools = {"nft", "iptables", "ip6tables",
                                                            "ip",  "sysctl",   "resolvectl"};

// Rollback scripts as earlier builds wrote them into state files, known by
// the SHA-256 of their text. A plan applied by such a build is undone with
// this build's script for the same step, which refuses an empty or cut-short
// backup instead of writing it.
constexpr std::string_view kEarlierIPv4ForwardRestoreSha256 =
    "efb16c0e05ea1192501f5a6afa444aacf33be11951d2a1114ee0d1dd143940f5";
constexpr std::string_view kEarlierDNSMasqRestoreSha256 =
    "524f72d1792b4b209966fcf3e4902f8249212d28b41718e8094621e8d05a269f";

// One of the daemon's own rollback scripts, as this build writes it with the
// daemon's parameters, and the digest of the text an earlier build wrote for
// it (empty: unchanged since).
struct ownScript {
  Command current;
  std::string_view earlierSha256;
};

std::vector<ownScript> ownScripts(const RollbackPolicy& policy) {
  std::vector<ownScript> out;
  for (const Command& c : IPv4ForwardRollbackCommands(policy.IPv4ForwardBackup)) {
    out.push_back({c, kEarlierIPv4ForwardRestoreSha256});
  }
  out.push_back({openWrtFW4GatewayRollbackCommand(kOpenWrtFW4Chain), {}});
  // The servers play no part in the restore command.
  if (auto dnsmasq = OpenWrtDNSMasqServerCommands({"127.0.0.1#53"}, policy.DNSMasqBackupDir); dnsmasq.ok()) {
    for (const Command& c : dnsmasq->Rollback) out.push_back({c, kEarlierDNSMasqRestoreSha256});
  }
  return out;
}

bool samePath(std::string_view a, std::string_view b) { return base::CleanPath(a) == base::CleanPath(b); }

bool sameParameters(const std::vector<std::string>& got, const std::vector<std::string>& want, size_t from) {
  if (got.size() != want.size()) return false;
  for (size_t i = from; i < got.size(); ++i) {
    if (!samePath(got[i], want[i])) return false;
  }
  return true;
}

base::Error refused(size_t index, std::string_view program, std::string_view what) {
  return base::Errorf("persisted rollback command {} runs {} {}", index, base::Quote(program), what);
}

// The command to run for a loaded `sh` command, or the reason it is refused.
base::Result<Command> checkScript(size_t index, const Command& command, const std::vector<ownScript>& own) {
  const std::vector<std::string>& args = command.Args;
  if (args.size() >= 3 && args[0] == "-c" && args[2] == "sh") {
    std::string digest;
    for (const ownScript& script : own) {
      const std::vector<std::string>& want = script.current.Args;
      if (args[1] != want[1]) {
        if (script.earlierSha256.empty()) continue;
        if (digest.empty()) digest = base::Sha256Hex(args[1]);
        if (digest != script.earlierSha256) continue;
      }
      if (!sameParameters(args, want, 3)) return refused(index, "sh", "with parameters this daemon does not pass");
      Command out = command;
      out.Args[1] = want[1];
      return out;
    }
  }
  return refused(index, "sh", "with a script this daemon does not write");
}

}  // namespace

std::string ResolvConfBackupPath(std::string_view stateDir) {
  return std::string(stateDir) + "/netops/resolv.conf.backup";
}

std::string IPv4ForwardBackupPath(std::string_view stateDir) {
  return std::string(stateDir) + "/netops/ip_forward.backup";
}

std::string DNSMasqBackupDir(std::string_view stateDir) { return std::string(stateDir) + "/netops/dnsmasq"; }

RollbackPolicy RollbackPolicyForStateDir(std::string_view stateDir, std::string_view tunName) {
  return RollbackPolicy{
      .ResolvConfTarget = std::string(kResolvConfTarget),
      .ResolvConfBackup = ResolvConfBackupPath(stateDir),
      .IPv4ForwardBackup = IPv4ForwardBackupPath(stateDir),
      .DNSMasqBackupDir = DNSMasqBackupDir(stateDir),
      .TunName = std::string(tunName),
  };
}

bool RecordedInEarlierBoot(std::string_view recorded, std::string_view current) {
  return !recorded.empty() && !current.empty() && recorded != current;
}

base::Result<std::vector<Command>> validateRollbackPrograms(const std::vector<Command>& commands,
                                                            const RollbackPolicy& policy) {
  const std::vector<ownScript> own = ownScripts(policy);
  std::vector<Command> out;
  out.reserve(commands.size());
  for (size_t i = 0; i < commands.size(); ++i) {
    const Command& command = commands[i];
    if (std::find(kRollbackTools.begin(), kRollbackTools.end(), command.Name) != kRollbackTools.end()) {
      if (!isPlanRollbackToolCommand(command, policy.TunName)) {
        return refused(i, command.Name, "with arguments this daemon's plans never pass");
      }
      out.push_back(command);
    } else if (command.Name == "sh") {
      TRY_ASSIGN(Command checked, checkScript(i, command, own));
      out.push_back(std::move(checked));
    } else if (command.Name == kResolvConfCommand) {
      const std::vector<std::string>& args = command.Args;
      if (args.size() != 3 || args[0] != "restore" || !samePath(args[1], policy.ResolvConfTarget) ||
          !samePath(args[2], policy.ResolvConfBackup)) {
        return refused(
            i, kResolvConfCommand,
            fmt::format("with arguments other than restore {} {}", policy.ResolvConfTarget, policy.ResolvConfBackup));
      }
      out.push_back(command);
    } else {
      return base::Errorf("persisted rollback command {} runs {}, which this daemon's plans never run", i,
                          base::Quote(command.Name));
    }
  }
  return out;
}

}  // namespace talvoro::netops
