// Split-tunnel plans and the kill switch's rules for the chosen group.
#include "netops/split.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "netops/killswitch.h"
#include "netops/plan_helpers.h"

namespace talvoro::netops {

namespace {

// Counted in bytes and inclusive: 200 bytes pass, 201 are refused.
constexpr size_t kMaxCgroupPath = 200;

// Plain ASCII ranges keep the answer independent of the locale. "/" is missing because the caller
// splits the path at it first. "." is allowed, so the components "." and ".." need a check of
// their own.
bool pathChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

// The "#" adds the prefix, giving "0x7476". The firewall rules and the routing rule share this
// text, so they can't disagree about the mark.
std::string markText() { return fmt::format("{:#x}", kSplitMark); }

// The plans set `optional` on deletions, whose target may not exist, for instance when a plan is
// applied for the first time.
Command nft(std::vector<std::string> args, bool optional = false) { return Command{"nft", std::move(args), optional}; }
Command ip(std::vector<std::string> args, bool optional = false) { return Command{"ip", std::move(args), optional}; }

// Checks the group and the mode's inputs.
base::Result<void> checkSplit(const SplitTunnelConfig& c) {
  // Comes first, so a default-constructed config reports the mode and not its missing path.
  if (c.Group.Mode == SplitMode::kOff) return base::Error("split tunnel mode is off");
  TRY(validateCgroupPath(c.Group.Path));
  if (c.Group.Mode == SplitMode::kExclude) {
    TRY(validateNftInterface(c.Group.Device));
    // An invalid address is let through on purpose: it stands for a default route without a
    // gateway, and appendRouting then leaves out "via".
    if (c.Gateway.IsValid() && !c.Gateway.Is4()) {
      return base::Errorf("split tunnel gateway must be IPv4: {}", c.Gateway.String());
    }
  } else {
    // Include mode needs the tunnel's name for the masquerade rule and doesn't look at Device or
    // Gateway.
    TRY(validateNftInterface(c.TunName));
  }
  // The value is written back by the rollback and read again by SrcValidMarkInRollback, which
  // knows 0 and 1 alone.
  if (c.PreviousSrcValidMark < 0 || c.PreviousSrcValidMark > 1) {
    return base::Errorf("invalid src_valid_mark value: {}", c.PreviousSrcValidMark);
  }
  return base::Ok();
}

// The device the group's traffic leaves by, where it is masqueraded.
std::string splitDevice(const SplitTunnelConfig& c) {
  // Relies on checkSplit having refused kOff, which would otherwise be treated as include here.
  return c.Group.Mode == SplitMode::kExclude ? c.Group.Device : c.TunName;
}

// The routing rule, the table's route (exclude only: in include mode the
// full tunnel puts its routes into the table) and the sysctl.
void appendRouting(CommandPlan& plan, const SplitTunnelConfig& c) {
  const std::string mark = markText();
  const std::string table = std::to_string(kSplitRouteTable);
  const std::string priority = std::to_string(kSplitRulePriority);
  // Kept in one place because the deletion has to name the same selectors as the addition to hit
  // that rule.
  const std::vector<std::string> rule{"fwmark", mark, "lookup", table, "priority", priority};
  auto ruleCommand = [&](std::string_view verb, bool optional) {
    std::vector<std::string> args{"rule", std::string(verb)};
    args.insert(args.end(), rule.begin(), rule.end());
    return ip(std::move(args), optional);
  };
  // Clears a rule left by an earlier run before the addition. It is optional because usually there
  // is none.
  plan.Apply.push_back(ruleCommand("del", true));
  plan.Apply.push_back(ruleCommand("add", false));
  if (c.Group.Mode == SplitMode::kExclude) {
    std::vector<std::string> route{"route", "replace", "default"};
    if (c.Gateway.IsValid()) route.insert(route.end(), {"via", c.Gateway.String()});
    route.insert(route.end(), {"dev", c.Group.Device, "table", table});
    plan.Apply.push_back(ip(std::move(route)));
  } else {
    // Without the tunnel's routes the group's traffic meets this instead
    // of going on to the main table.
    plan.Apply.push_back(ip({"route", "replace", "unreachable", "default", "table", table}));
  }
  plan.Apply.push_back(Command{"sysctl", {"-w", fmt::format("{}=1", kSrcValidMarkSysctl)}, false});

  // SrcValidMarkInRollback finds this command by its exact shape, "-w" and then "name=value", so
  // the two must change together.
  plan.Rollback.push_back(
      Command{"sysctl", {"-w", fmt::format("{}={}", kSrcValidMarkSysctl, c.PreviousSrcValidMark)}, false});
  // The rule goes before the route, so that marked packets no longer look into the table when it
  // loses its default route.
  plan.Rollback.push_back(ruleCommand("del", true));
  if (c.Group.Mode == SplitMode::kExclude) {
    plan.Rollback.push_back(ip({"route", "del", "default", "table", table}, true));
  } else {
    plan.Rollback.push_back(ip({"route", "del", "unreachable", "default", "table", table}, true));
  }
}

// iptables -t <table> ...
Command iptables(std::string_view table, std::vector<std::string> args, bool optional = false) {
  // Puts the table in front: "-F X" for mangle becomes "-t mangle -F X".
  args.insert(args.begin(), {"-t", std::string(table)});
  return Command{"iptables", std::move(args), optional};
}

// The clean-up steps of one chain of `table` entered from `hook`.
std::vector<Command> tableChainCleanup(std::string_view table, std::string_view hook, std::string_view chain) {
  std::vector<Command> out;
  // The helper's commands name no table, so their arguments are moved into new ones that do. The
  // order is kept: drop the jump, flush the chain, delete it. iptables refuses to delete a chain
  // that is still referenced or not empty.
  for (Command& c : chainCleanupCommands("iptables", hook, std::string(chain))) {
    out.push_back(iptables(table, std::move(c.Args), true));
  }
  return out;
}

}  // namespace

std::string_view SplitModeName(SplitMode mode) {
  switch (mode) {
    case SplitMode::kExclude:
      return "exclude";
    case SplitMode::kInclude:
      return "include";
    case SplitMode::kOff:
      break;
  }
  return "";
}

base::Result<void> validateCgroupPath(std::string_view path) {
  if (path.empty()) return base::Error("cgroup path is required");
  if (path.size() > kMaxCgroupPath) return base::Errorf("cgroup path too long: {} bytes", path.size());
  for (std::string_view part : base::Split(path, "/")) {
    // An empty component comes from a doubled or trailing slash, as in "a//b" and "a/". ".." would
    // name a group outside the one written before it.
    if (part.empty() || part == "." || part == "..") {
      return base::Errorf("invalid cgroup path {}: empty, \".\" or \"..\" component", base::Quote(path));
    }
    for (char ch : part) {
      if (!pathChar(ch)) {
        // The cast keeps a byte above 127 from turning negative where char is signed. The message
        // names the first bad byte, not a whole UTF-8 character.
        return base::Errorf("invalid cgroup path {}: character {}", base::Quote(path),
                            base::QuoteRune(static_cast<unsigned char>(ch)));
      }
    }
  }
  return base::Ok();
}

int cgroupLevel(std::string_view path) {
  // One more than the number of slashes: "talvoro/exclude" gives 2. It expects a path that passed
  // validateCgroupPath, since "a/" would also count as 2.
  int level = path.empty() ? 0 : 1;
  for (char c : path) level += c == '/' ? 1 : 0;
  return level;
}

std::optional<int> SrcValidMarkInRollback(const std::vector<Command>& rollback) {
  // The "=" belongs to the prefix, so a longer sysctl name that starts the same way doesn't match.
  const std::string prefix = fmt::format("{}=", kSrcValidMarkSysctl);
  for (const Command& c : rollback) {
    if (c.Name != "sysctl" || c.Args.size() != 2 || c.Args[0] != "-w" || !c.Args[1].starts_with(prefix)) continue;
    const std::string_view value = std::string_view(c.Args[1]).substr(prefix.size());
    if (value == "0") return 0;
    if (value == "1") return 1;
    // The first command that sets this sysctl decides. With "=7" the search ends here, even if a
    // later command has a good value.
    return std::nullopt;
  }
  return std::nullopt;
}

base::Result<CommandPlan> NftSplitTunnelPlan(const SplitTunnelConfig& c) {
  TRY(checkSplit(c));
  const std::string t(kNftSplitTable);
  const std::string mark = markText();
  // The inet table sees both families, but the routing rule is added with plain "ip rule", which
  // means IPv4. IPv6 packets are therefore left unmarked.
  std::vector<std::string> markRule{"add", "rule", "inet", t, "output", "meta", "nfproto", "ipv4"};
  for (std::string& word : nftSplitGroupMatch(c.Group)) markRule.push_back(std::move(word));
  // The packet's mark is set first and then copied to the connection; the other way round the
  // connection would get the old mark. The prerouting rule gives it back to replies.
  markRule.insert(markRule.end(), {"meta", "mark", "set", mark, "ct", "mark", "set", "meta", "mark"});

  CommandPlan plan;
  plan.Name = "nft-split-tunnel";
  // Deleting the table first means no rule is added twice on a repeated apply. The output chain
  // has type route, which makes the kernel look up the route again once the mark has changed.
  plan.Apply = {
      nft({"delete", "table", "inet", t}, true),
      nft({"add", "table", "inet", t}),
      nft({"add", "chain", "inet", t, "output", "{", "type", "route", "hook", "output", "priority", "-150", ";",
           "policy", "accept", ";", "}"}),
      nft(std::move(markRule)),
      nft({"add", "chain", "inet", t, "prerouting", "{", "type", "filter", "hook", "prerouting", "priority", "-150",
           ";", "policy", "accept", ";", "}"}),
      nft({"add", "rule", "inet", t, "prerouting", "ct", "mark", mark, "meta", "mark", "set", "ct", "mark"}),
      nft({"add", "chain", "inet", t, "postrouting", "{", "type", "nat", "hook", "postrouting", "priority", "100", ";",
           "policy", "accept", ";", "}"}),
      nft({"add", "rule", "inet", t, "postrouting", "meta", "mark", mark, "oifname", splitDevice(c), "masquerade"}),
  };
  appendRouting(plan, c);
  // Comes after the routing steps of the rollback and removes the chains and rules along with the
  // table.
  plan.Rollback.push_back(nft({"delete", "table", "inet", t}, true));
  return plan;
}

base::Result<CommandPlan> IptablesSplitTunnelPlan(const SplitTunnelConfig& c) {
  TRY(checkSplit(c));
  const std::string mark = markText();
  const std::string markChain(kIptablesSplitMarkChain);
  const std::string restoreChain(kIptablesSplitRestoreChain);
  const std::string natChain(kIptablesSplitNatChain);
  // Nine optional commands, three for each chain. They open the apply, where they clear leftovers,
  // and close the rollback.
  std::vector<Command> cleanup = tableChainCleanup("mangle", "OUTPUT", markChain);
  appendCommands(cleanup, tableChainCleanup("mangle", "PREROUTING", restoreChain));
  appendCommands(cleanup, tableChainCleanup("nat", "POSTROUTING", natChain));

  CommandPlan plan;
  plan.Name = "iptables-split-tunnel";
  plan.Apply = cleanup;
  // "-N" fails on an existing chain, hence the clean-up before it. A jump is inserted after its
  // chain is filled, so no packet meets a half-built one. MARK doesn't end the walk through the
  // chain, so a packet just marked goes on to the rule that saves the mark.
  appendCommands(
      plan.Apply,
      {
          iptables("mangle", {"-N", markChain}),
          iptables("mangle",
                   {"-A", markChain, "-m", "cgroup", "--path", c.Group.Path, "-j", "MARK", "--set-mark", mark}),
          iptables("mangle", {"-A", markChain, "-m", "mark", "--mark", mark, "-j", "CONNMARK", "--save-mark"}),
          iptables("mangle", {"-I", "OUTPUT", "1", "-j", markChain}),
          iptables("mangle", {"-N", restoreChain}),
          iptables("mangle",
                   {"-A", restoreChain, "-m", "connmark", "--mark", mark, "-j", "CONNMARK", "--restore-mark"}),
          iptables("mangle", {"-I", "PREROUTING", "1", "-j", restoreChain}),
          iptables("nat", {"-N", natChain}),
          iptables("nat", {"-A", natChain, "-o", splitDevice(c), "-m", "mark", "--mark", mark, "-j", "MASQUERADE"}),
          iptables("nat", {"-I", "POSTROUTING", "1", "-j", natChain}),
      });
  appendRouting(plan, c);
  appendCommands(plan.Rollback, cleanup);
  return plan;
}

std::vector<std::string> nftSplitGroupMatch(const SplitGroup& group) {
  // The quotes are part of the word, because nft's grammar wants the path as a string. This
  // depends on a validated path, in which no quote can occur.
  return {"socket", "cgroupv2", "level", std::to_string(cgroupLevel(group.Path)), fmt::format("\"{}\"", group.Path)};
}

std::vector<std::string> iptablesSplitGroupMatch(const SplitGroup& group) {
  return {"-m", "cgroup", "--path", group.Path};
}

}  // namespace talvoro::netops
