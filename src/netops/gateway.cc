// Router gateway forwarding and gateway fail-closed guard plans.
#include "netops/gateway.h"

#include <utility>

#include "base/strings.h"
#include "netops/killswitch.h"
#include "netops/plan_helpers.h"

namespace talvoro::netops {

namespace {

// Saves ip_forward unless a backup exists (a dangling link counts as one,
// and the restore refuses it). The value goes into a temporary file that is
// flushed to the disk before it is renamed into place, and the directory is
// flushed after the rename, so the value is changed (by the next command)
// only once a power loss can no longer leave an empty or missing backup. A
// value the restore would refuse is not saved.
constexpr std::string_view kIPv4ForwardSaveScript = R"(set -eu
backup=$1
case $backup in
  */*) dir=${backup%/*} ;;
  *) dir=. ;;
esac
[ -n "$dir" ] || dir=/
flush() { sync -- "$@" 2>/dev/null || sync; }
if [ ! -e "$backup" ] && [ ! -h "$backup" ]; then
  value=$(cat /proc/sys/net/ipv4/ip_forward)
  case $value in
    0|1) ;;
    *)
      printf 'ip_forward holds %s, not 0 or 1; not saved\n' "$value" >&2
      exit 1
      ;;
  esac
  tmp=$backup.tmp
  rm -f -- "$tmp"
  printf '%s\n' "$value" >"$tmp"
  flush "$tmp"
  mv -f -- "$tmp" "$backup"
  flush "$dir"
fi
)";

// Does not look at the backup, so it has to run after the save script. Run first, it would make
// the save script record 1 as the original value, and a rollback would then leave forwarding on.
constexpr std::string_view kIPv4ForwardEnableScript = R"(set -eu
printf '1\n' >/proc/sys/net/ipv4/ip_forward
)";

// Writes back only "0" or "1" (a newline may follow): an empty, cut short
// or foreign backup, or a link in its place, is refused and ip_forward left
// as it is, so the step fails with the reason instead of writing nothing
// into the kernel.
constexpr std::string_view kIPv4ForwardRestoreScript = R"(set -eu
backup=$1
refuse() {
  printf 'ip_forward backup %s %s; ip_forward left unchanged\n' "$backup" "$1" >&2
  exit 1
}
if [ -h "$backup" ]; then
  refuse 'is a symbolic link'
fi
if [ -e "$backup" ]; then
  nl='
'
  value=$(cat -- "$backup" && printf x) || refuse 'cannot be read'
  value=${value%x}
  value=${value%"$nl"}
  case $value in
    0|1) ;;
    *) refuse 'is empty or malformed' ;;
  esac
  printf '%s\n' "$value" >/proc/sys/net/ipv4/ip_forward
  rm -f -- "$backup"
fi
)";

// The optional flag is set in this file for table deletes, because nft reports an error when the
// table to delete does not exist.
Command nft(std::vector<std::string> args, bool optional = false) { return Command{"nft", std::move(args), optional}; }

Command tool(std::string_view program, std::vector<std::string> args, bool optional = false) {
  return Command{std::string(program), std::move(args), optional};
}

// A chain that drops everything from the LAN and returns the rest, entered
// from the head of FORWARD.
std::vector<Command> forwardDropLAN(std::string_view program, const std::string& chain, const std::string& lan) {
  // The jump from FORWARD comes last, so packets reach the chain once both of its rules are in
  // place. -N fails if the chain already exists, which is why callers put chainCleanupCommands for
  // the same chain first.
  return {
      tool(program, {"-N", chain}),
      tool(program, {"-A", chain, "-i", lan, "-j", "DROP"}),
      tool(program, {"-A", chain, "-j", "RETURN"}),
      tool(program, {"-I", "FORWARD", "1", "-j", chain}),
  };
}

// Run on the name after the default has been filled in, so defaults are checked too. The context
// is wrapped around the validator's error to tell which kind of name was refused.
base::Result<void> checkName(const std::string& name, bool nftName, std::string_view context) {
  base::Result<void> valid = nftName ? validateNftIdentifier(name) : validateIptablesChain(name);
  if (!valid.ok()) return base::Wrap(valid.error(), context);
  return base::Ok();
}

}  // namespace

// Gives mkdir the directory to create: "/a/b/file" yields "/a/b", while "file" and "/file" both
// yield ".", where mkdir -p has nothing to create.
std::string filepathDir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return ".";
  return std::string(path.substr(0, slash));
}

// Returns a trimmed, checked copy that the plan builders use in place of the caller's config,
// stopping at the first failure. Table and chain names are defaulted here but not validated; each
// builder passes "" as the default for the one it does not use and runs checkName on the other.
base::Result<GatewayForwardConfig> normalizeGatewayForwardConfig(const GatewayForwardConfig& config,
                                                                 std::string_view defaultTable,
                                                                 std::string_view defaultChain) {
  GatewayForwardConfig out;
  out.NftTable = defaultedName(config.NftTable, defaultTable);
  out.IptablesChain = defaultedName(config.IptablesChain, defaultChain);
  out.LANInterface = base::TrimSpace(config.LANInterface);
  out.TunInterface = base::TrimSpace(config.TunInterface);
  out.IPForwardBackupPath = base::TrimSpace(config.IPForwardBackupPath);
  out.DNSListen = base::TrimSpace(config.DNSListen);
  out.DNSMasqStateDir = base::TrimSpace(config.DNSMasqStateDir);
  // Blank entries are dropped, so a list holding nothing but blanks ends up empty and
  // openWrtDNSMasqCommands then goes by DNSListen instead.
  for (const std::string& server : config.DNSServers) {
    std::string_view trimmed = base::TrimSpace(server);
    if (!trimmed.empty()) out.DNSServers.emplace_back(trimmed);
  }
  if (auto lan = validateNftInterface(out.LANInterface); !lan.ok()) {
    return base::Wrap(lan.error(), "invalid LAN interface");
  }
  if (auto tun = validateNftInterface(out.TunInterface); !tun.ok()) {
    return base::Wrap(tun.error(), "invalid TUN interface");
  }
  // Compared after trimming, so "br0 " and "br0" count as equal. With one name for both, the rule
  // accepting LAN to TUN would accept traffic going back out of the LAN interface.
  if (out.LANInterface == out.TunInterface) return base::Error("LAN interface must differ from TUN interface");
  if (!config.LANCIDR.IsValid()) return base::Error("LAN IPv4 CIDR is required");
  if (!config.LANCIDR.Addr().Is4()) return base::Errorf("LAN CIDR must be IPv4: {}", config.LANCIDR.String());
  // Masking clears the host bits, so a prefix written with a host address ending in .7/24 becomes
  // one ending in .0/24 in the rules.
  out.LANCIDR = config.LANCIDR.Masked();
  // Applies to the guard plans as well: they normalize through here, so their config needs a TUN
  // interface, a LAN prefix and a backup path although their rules use just the LAN interface.
  if (out.IPForwardBackupPath.empty()) return base::Error("ip_forward backup path is required");
  return out;
}

// The directory must exist before the save script writes its temporary file beside the backup, and
// the save must precede the enable. Applying twice is harmless: the first run saves 0 and sets 1,
// the second finds the backup and keeps the 0.
base::Result<std::vector<Command>> IPv4ForwardEnableCommands(std::string_view backupPath) {
  if (base::TrimSpace(backupPath).empty()) return base::Error("ip_forward backup path is required");
  const std::string backup(backupPath);
  return std::vector<Command>{
      Command{"mkdir", {"-p", filepathDir(backup)}, false},
      shCommand(kIPv4ForwardSaveScript, {backup}),
      Command{"sh", {"-c", std::string(kIPv4ForwardEnableScript)}, false},
  };
}

// A blank path gives an empty list, not an error. The restore script does nothing when there is no
// backup, and removes the backup after a successful write so that the next apply saves a fresh
// value.
std::vector<Command> IPv4ForwardRollbackCommands(std::string_view backupPath) {
  if (base::TrimSpace(backupPath).empty()) return {};
  return {shCommand(kIPv4ForwardRestoreScript, {std::string(backupPath)})};
}

// Configured servers take precedence; DNSListen is not consulted once the list has at least one
// entry.
base::Result<DNSMasqCommands> openWrtDNSMasqCommands(const GatewayForwardConfig& config) {
  if (!config.DNSServers.empty()) return OpenWrtDNSMasqServerCommands(config.DNSServers, config.DNSMasqStateDir);
  return OpenWrtDNSMasqCommands(config.DNSListen, config.DNSMasqStateDir);
}

// Builds the command lists without running anything, and all checks come first, so a bad config
// yields an error and no partial plan.
base::Result<CommandPlan> NftGatewayForwardPlan(const GatewayForwardConfig& config) {
  TRY_ASSIGN(GatewayForwardConfig c, normalizeGatewayForwardConfig(config, kNftGatewayTable, ""));
  TRY(checkName(c.NftTable, true, "invalid nft gateway table name"));
  TRY_ASSIGN(std::vector<Command> forward, IPv4ForwardEnableCommands(c.IPForwardBackupPath));
  TRY_ASSIGN(DNSMasqCommands dnsmasq, openWrtDNSMasqCommands(c));

  const std::string& t = c.NftTable;
  const std::string& lan = c.LANInterface;
  const std::string& tun = c.TunInterface;
  const std::string cidr = c.LANCIDR.String();
  CommandPlan plan;
  plan.Name = "nft-gateway-forward";
  // Deleting the table first makes a repeated apply start empty instead of adding the rules a
  // second time. The first matching rule decides: a LAN packet with a source in the prefix is
  // accepted towards the TUN, but dropped if routed out of any other interface. The last drop
  // catches LAN sources outside the prefix, and the accept policy leaves traffic from other
  // interfaces alone. An accept ends this base chain only; another one on the forward hook can
  // still drop the packet.
  plan.Apply = {
      nft({"delete", "table", "inet", t}, true),
      nft({"add", "table", "inet", t}),
      nft({"add", "chain", "inet", t, "forward", "{", "type", "filter", "hook", "forward", "priority", "0", ";",
           "policy", "accept", ";", "}"}),
      nft({"add", "rule", "inet", t, "forward", "meta", "nfproto", "ipv6", "iifname", lan, "drop"}),
      nft({"add", "rule", "inet", t, "forward", "iifname", lan, "ip", "saddr", cidr, "oifname", tun, "accept"}),
      nft({"add", "rule", "inet", t, "forward", "iifname", tun, "ip", "daddr", cidr, "oifname", lan, "accept"}),
      nft({"add", "rule", "inet", t, "forward", "iifname", lan, "ip", "saddr", cidr, "drop"}),
      nft({"add", "rule", "inet", t, "forward", "iifname", lan, "drop"}),
      openWrtFW4GatewayApplyCommand(lan, tun, c.LANCIDR, kOpenWrtFW4Chain),
  };
  // Forwarding is switched on after the drop rules, so the router does not start forwarding LAN
  // traffic before they exist.
  appendCommands(plan.Apply, forward);
  appendCommands(plan.Apply, dnsmasq.Apply);
  // Left out when there are no dnsmasq commands to go with it. It is given table t, so it must
  // stay after the commands that create that table.
  if (!dnsmasq.Apply.empty()) plan.Apply.push_back(openWrtDNSRedirectCommand(t, lan, c.LANCIDR));

  // Undoes the steps in reverse order. The table goes last, keeping the LAN drops in force while
  // ip_forward is being restored.
  appendCommands(plan.Rollback, dnsmasq.Rollback);
  appendCommands(plan.Rollback, IPv4ForwardRollbackCommands(c.IPForwardBackupPath));
  plan.Rollback.push_back(openWrtFW4GatewayRollbackCommand(kOpenWrtFW4Chain));
  plan.Rollback.push_back(nft({"delete", "table", "inet", t}, true));
  return plan;
}

base::Result<CommandPlan> IptablesGatewayForwardPlan(const GatewayForwardConfig& config) {
  TRY_ASSIGN(GatewayForwardConfig c, normalizeGatewayForwardConfig(config, "", kIptablesGatewayChain));
  TRY(checkName(c.IptablesChain, false, "invalid iptables gateway chain name"));
  TRY_ASSIGN(std::vector<Command> forward, IPv4ForwardEnableCommands(c.IPForwardBackupPath));

  const std::string& ch = c.IptablesChain;
  const std::string& lan = c.LANInterface;
  const std::string& tun = c.TunInterface;
  const std::string cidr = c.LANCIDR.String();
  CommandPlan plan;
  plan.Name = "iptables-gateway-forward";
  // The same chain name serves both programs, since iptables and ip6tables keep separate tables
  // for IPv4 and IPv6.
  appendCommands(plan.Apply, chainCleanupCommands("iptables", "FORWARD", ch));
  appendCommands(plan.Apply, chainCleanupCommands("ip6tables", "FORWARD", ch));
  appendCommands(plan.Apply, forwardDropLAN("ip6tables", ch, lan));
  // Order matters as in the nft plan, with the accepts ahead of the drops. Here ACCEPT ends the
  // whole FORWARD walk, so with the jump at position 1 this chain decides before the rules already
  // there; RETURN hands other traffic back to them.
  appendCommands(plan.Apply, {
                                 tool("iptables", {"-N", ch}),
                                 tool("iptables", {"-A", ch, "-i", lan, "-s", cidr, "-o", tun, "-j", "ACCEPT"}),
                                 tool("iptables", {"-A", ch, "-i", tun, "-o", lan, "-d", cidr, "-j", "ACCEPT"}),
                                 tool("iptables", {"-A", ch, "-i", lan, "-s", cidr, "-j", "DROP"}),
                                 tool("iptables", {"-A", ch, "-i", lan, "-j", "DROP"}),
                                 tool("iptables", {"-A", ch, "-j", "RETURN"}),
                                 tool("iptables", {"-I", "FORWARD", "1", "-j", ch}),
                             });
  appendCommands(plan.Apply, forward);

  appendCommands(plan.Rollback, IPv4ForwardRollbackCommands(c.IPForwardBackupPath));
  appendCommands(plan.Rollback, chainCleanupCommands("iptables", "FORWARD", ch));
  appendCommands(plan.Rollback, chainCleanupCommands("ip6tables", "FORWARD", ch));
  return plan;
}

// Priority -10 runs before the gateway table's 0, and an nft drop is final, so no accept there can
// let the packet through. The inet family covers IPv4 and IPv6 with one rule. The table must
// differ from the forward plan's, or each plan's opening delete would remove the other's rules.
base::Result<CommandPlan> NftGatewayFailClosedGuardPlan(const GatewayForwardConfig& config) {
  TRY_ASSIGN(GatewayForwardConfig c, normalizeGatewayForwardConfig(config, kNftGatewayGuardTable, ""));
  TRY(checkName(c.NftTable, true, "invalid nft gateway guard table name"));
  const std::string& t = c.NftTable;
  CommandPlan plan;
  plan.Name = "nft-gateway-fail-closed-guard";
  plan.Apply = {
      nft({"delete", "table", "inet", t}, true),
      nft({"add", "table", "inet", t}),
      nft({"add", "chain", "inet", t, "forward", "{", "type", "filter", "hook", "forward", "priority", "-10", ";",
           "policy", "accept", ";", "}"}),
      nft({"add", "rule", "inet", t, "forward", "iifname", c.LANInterface, "drop"}),
  };
  plan.Rollback = NftGatewayFailClosedGuardRollbackCommands(t);
  return plan;
}

base::Result<CommandPlan> IptablesGatewayFailClosedGuardPlan(const GatewayForwardConfig& config) {
  TRY_ASSIGN(GatewayForwardConfig c, normalizeGatewayForwardConfig(config, "", kIptablesGatewayGuardChain));
  TRY(checkName(c.IptablesChain, false, "invalid iptables gateway guard chain name"));
  const std::string& ch = c.IptablesChain;
  CommandPlan plan;
  plan.Name = "iptables-gateway-fail-closed-guard";
  // Each program sees one IP family, so both need the chain. Its place in FORWARD follows from
  // insertion at position 1: the chain inserted last is consulted first.
  for (std::string_view program : {"iptables", "ip6tables"}) {
    appendCommands(plan.Apply, chainCleanupCommands(program, "FORWARD", ch));
    appendCommands(plan.Apply, forwardDropLAN(program, ch, c.LANInterface));
  }
  plan.Rollback = IptablesGatewayFailClosedGuardRollbackCommands(ch);
  return plan;
}

// Needs just the table name, so a guard can be removed without its config. It falls back to the
// same default as the guard plan, and the optional delete allows for a table that is already gone.
std::vector<Command> NftGatewayFailClosedGuardRollbackCommands(std::string_view table) {
  return {nft({"delete", "table", "inet", defaultedName(table, kNftGatewayGuardTable)}, true)};
}

std::vector<Command> IptablesGatewayFailClosedGuardRollbackCommands(std::string_view chain) {
  // Resolved once so that both families are cleaned under the same name, the one the guard plan
  // uses by default.
  const std::string name = defaultedName(chain, kIptablesGatewayGuardChain);
  std::vector<Command> commands = chainCleanupCommands("iptables", "FORWARD", name);
  appendCommands(commands, chainCleanupCommands("ip6tables", "FORWARD", name));
  return commands;
}

}  // namespace talvoro::netops
