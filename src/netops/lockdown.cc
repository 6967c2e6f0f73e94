// The lockdown block's plans for nft and iptables.
#include "netops/lockdown.h"

#include <array>

#include <fmt/format.h>

#include "base/net.h"
#include "netops/killswitch.h"
#include "netops/plan_helpers.h"

namespace talvoro::netops {

namespace {

// Chains on a hook run from the lowest priority up, so this one sees a packet before chains at the
// usual filter priority of 0. A drop here is final, while an accept only ends this chain and later
// ones can still drop the packet.
constexpr std::string_view kNftLockdownPriority = "-20";

// What LAN access lets out while the block holds: LANAccessBypasses over
// the whole local blocks, as if one device held them all; only the
// prefixes and ports are used.
std::vector<LocalBypass> lanAllowances() {
  const std::vector<base::IPPrefix> blocks = {
      base::PrefixFrom(base::AddrFrom4({10, 0, 0, 0}), 8),
      base::PrefixFrom(base::AddrFrom4({172, 16, 0, 0}), 12),
      base::PrefixFrom(base::AddrFrom4({192, 168, 0, 0}), 16),
      base::PrefixFrom(base::AddrFrom4({169, 254, 0, 0}), 16),
  };
  return LANAccessBypasses("lo", blocks);
}

// Packets nobody has marked carry mark 0, so an accept rule for 0 would match ordinary traffic and
// undo the block.
base::Result<void> checkMark(uint32_t mark) {
  if (mark == 0) return base::Error("lockdown mark is required");
  return base::Ok();
}

// Optional is passed for deletions, whose table may not exist.
Command nft(std::vector<std::string> args, bool optional = false) { return Command{"nft", std::move(args), optional}; }

// The # adds the 0x prefix, so 29815, the default mark, is written as 0x7477.
std::string hexMark(uint32_t mark) { return fmt::format("{:#x}", mark); }

// One family's chain `chain`, entered from the head of OUTPUT.
std::vector<Command> chainBuild(std::string_view program, const std::string& chain, const LockdownConfig& config) {
  const std::string tool(program);
  const bool v4 = program == "iptables";
  std::vector<Command> commands{
      {tool, {"-N", chain}, false},
      {tool, {"-A", chain, "-o", "lo", "-j", "ACCEPT"}, false},
  };
  // IPv6 gets no accept rule besides loopback and this one. The mark, DHCP and LAN rules below are
  // for IPv4, so a marked IPv6 packet is still blocked.
  if (!v4 && config.IPv6Tunnel) {
    for (const std::vector<std::string>& words : ip6tablesNeighbourDiscoveryRules()) {
      std::vector<std::string> rule{"-A", chain};
      rule.insert(rule.end(), words.begin(), words.end());
      commands.push_back({tool, std::move(rule), false});
    }
  }
  if (v4) {
    commands.push_back({tool, {"-A", chain, "-m", "mark", "--mark", hexMark(config.Mark), "-j", "ACCEPT"}, false});
    commands.push_back({tool, {"-A", chain, "-p", "udp", "--sport", "68", "--dport", "67", "-j", "ACCEPT"}, false});
    if (config.LANAccess) {
      for (const LocalBypass& allowed : lanAllowances()) {
        std::vector<std::string> rule{"-A", chain, "-d", allowed.Prefix.String()};
        // Port 0 stands for the whole prefix; any other value narrows the rule to that protocol
        // and destination port.
        if (allowed.Port != 0)
          rule.insert(rule.end(), {"-p", allowed.Protocol, "--dport", std::to_string(allowed.Port)});
        rule.insert(rule.end(), {"-j", "ACCEPT"});
        commands.push_back({tool, std::move(rule), false});
      }
    }
  }
  // The first matching rule decides, so the blocking verdicts come after every accept.
  for (const std::vector<std::string>& verdict : iptablesBlockVerdicts(program, config.IPv6Tunnel)) {
    std::vector<std::string> rule{"-A", chain};
    rule.insert(rule.end(), verdict.begin(), verdict.end());
    commands.push_back({tool, std::move(rule), false});
  }
  // Entered only once it is complete: a jump made earlier would send packets through a chain that
  // still lacks its accepts or verdicts. Position 1 puts it ahead of whatever else OUTPUT holds.
  commands.push_back({tool, {"-I", "OUTPUT", "1", "-j", chain}, false});
  return commands;
}

}  // namespace

base::Result<CommandPlan> NftLockdownPlan(const LockdownConfig& config) {
  const std::string t = defaultedName(config.Name, kNftLockdownTable);
  if (auto valid = validateNftIdentifier(t); !valid.ok())
    return base::Wrap(valid.error(), "invalid nft lockdown table name");
  TRY(checkMark(config.Mark));
  CommandPlan plan;
  plan.Name = "nft-lockdown";
  // The runner sends this whole list as one nft transaction: a block in
  // place is replaced without an instant between the two.
  plan.Apply = {
      nft({"delete", "table", "inet", t}, true),
      nft({"add", "table", "inet", t}),
      nft({"add", "chain", "inet", t, "output", "{", "type", "filter", "hook", "output", "priority",
           std::string(kNftLockdownPriority), ";", "policy", "drop", ";", "}"}),
  };
  auto addRule = [&](std::vector<std::string> rule) {
    rule.insert(rule.begin(), {"add", "rule", "inet", t, "output"});
    plan.Apply.push_back(nft(std::move(rule)));
  };
  addRule({"oifname", "lo", "accept"});
  // Without tunnel IPv6 one drop settles the family right after loopback, so the rules that follow
  // only ever meet IPv4.
  if (!config.IPv6Tunnel) {
    addRule({"meta", "nfproto", "ipv6", "drop"});
  } else {
    for (const std::vector<std::string>& rule : nftNeighbourDiscoveryRules()) addRule(rule);
    // Limited to IPv6 and placed ahead of the mark rule, so that the mark lets out IPv4 only, as
    // in the iptables chains.
    for (const std::vector<std::string>& verdict : nftBlockVerdicts(true)) {
      std::vector<std::string> rule{"meta", "nfproto", "ipv6"};
      rule.insert(rule.end(), verdict.begin(), verdict.end());
      addRule(std::move(rule));
    }
  }
  addRule({"meta", "mark", hexMark(config.Mark), "accept"});
  // Client port 68 to server port 67, so the host can get or renew its own address while
  // everything else is held back.
  addRule({"udp", "sport", "68", "udp", "dport", "67", "accept"});
  if (config.LANAccess) {
    for (const LocalBypass& allowed : lanAllowances()) {
      std::vector<std::string> rule{"ip", "daddr", allowed.Prefix.String()};
      if (allowed.Port != 0) rule.insert(rule.end(), {allowed.Protocol, "dport", std::to_string(allowed.Port)});
      rule.push_back("accept");
      addRule(std::move(rule));
    }
  }
  // Refused before the chain's policy would drop it.
  if (config.IPv6Tunnel) {
    // Only IPv4 gets this far, since IPv6 met its verdicts above. Without tunnel IPv6 nothing is
    // added and the drop policy takes what is left.
    for (const std::vector<std::string>& verdict : nftBlockVerdicts(true)) addRule(verdict);
  }
  // Built from the resolved name, so a blank config name and the default one give the same
  // removal.
  plan.Rollback = NftLockdownRollbackCommands(t);
  return plan;
}

base::Result<CommandPlan> IptablesLockdownPlan(const LockdownConfig& config) {
  const std::string chain = defaultedName(config.Name, kIptablesLockdownChain);
  const std::string next = chain + "_NEXT";
  // Both names must fit; the longer one decides.
  if (auto valid = validateIptablesChain(next); !valid.ok()) {
    return base::Wrap(valid.error(), "invalid iptables lockdown chain name");
  }
  TRY(checkMark(config.Mark));
  CommandPlan plan;
  plan.Name = "iptables-lockdown";
  for (std::string_view program : {std::string_view("iptables"), std::string_view("ip6tables")}) {
    // The new chain goes in front of the old one before the old one goes,
    // so one of them always holds; the rename keeps the jump.
    appendCommands(plan.Apply, chainCleanupCommands(program, "OUTPUT", next));
    appendCommands(plan.Apply, chainBuild(program, next, config));
    appendCommands(plan.Apply, chainCleanupCommands(program, "OUTPUT", chain));
    // The old chain has to be gone by now, because -E refuses a name that is taken. Afterwards the
    // block is under its usual name again, where the next apply and the rollback look for it.
    plan.Apply.push_back(Command{std::string(program), {"-E", next, chain}, false});
  }
  plan.Rollback = IptablesLockdownRollbackCommands(chain);
  return plan;
}

std::vector<Command> NftLockdownRollbackCommands(std::string_view table) {
  return {nft({"delete", "table", "inet", defaultedName(table, kNftLockdownTable)}, true)};
}

std::vector<Command> IptablesLockdownRollbackCommands(std::string_view chain) {
  const std::string name = defaultedName(chain, kIptablesLockdownChain);
  std::vector<Command> commands;
  for (std::string_view program : {std::string_view("iptables"), std::string_view("ip6tables")}) {
    // The second name is removed as well, since an apply that stopped before the rename leaves the
    // block standing under it.
    appendCommands(commands, chainCleanupCommands(program, "OUTPUT", name + "_NEXT"));
    appendCommands(commands, chainCleanupCommands(program, "OUTPUT", name));
  }
  return commands;
}

}  // namespace talvoro::netops
