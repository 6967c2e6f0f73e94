// Kill switch and fail-closed guard plans for nft and iptables.
#include "netops/killswitch.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/strings.h"
#include "netops/plan_helpers.h"

namespace talvoro::netops {

namespace {

// The limit is compared with the name's size in bytes, and a name of exactly 28 still passes.
constexpr size_t kIptablesChainMaxLen = 28;

// The first character of `text` for which `allowed` fails, decoded as UTF-8.
template <typename Allowed>
std::optional<char32_t> firstInvalidRune(std::string_view text, Allowed allowed) {
  // The index advances by the decoded size, so a multi-byte character is reported whole and not as
  // its first byte.
  size_t i = 0;
  while (i < text.size()) {
    base::DecodedRune r = base::DecodeRune(text.substr(i));
    if (r.rune >= 0x80 || !allowed(static_cast<char>(r.rune))) return r.rune;
    i += r.size;
  }
  return std::nullopt;
}

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool identifierChar(char c) { return isAlnum(c) || c == '_'; }
bool isIPv6(const base::IPAddr& addr) { return addr.Is6() && !addr.Is4In6(); }

bool anyIPv6(const std::vector<TCPBypass>& endpoints) {
  return std::any_of(endpoints.begin(), endpoints.end(), [](const TCPBypass& ep) { return isIPv6(ep.Endpoint); });
}
// Wider than identifierChar because device names such as "eth0.100" or "br-lan" are ordinary.
// Neither set contains a space, a quote or a semicolon, so a checked name stays one word in a
// command.
bool interfaceChar(char c) { return isAlnum(c) || c == '_' || c == '-' || c == '.'; }

// `optional` is set for the deletes in this file, whose target may not exist; the commands that
// build rules leave it false.
Command nft(std::vector<std::string> args, bool optional = false) { return Command{"nft", std::move(args), optional}; }

Command tool(std::string_view program, std::vector<std::string> args, bool optional = false) {
  return Command{std::string(program), std::move(args), optional};
}

void appendWords(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}


// The checked inputs shared by the four builders.
struct checkedConfig {
  // The nft table name or the iptables chain name, depending on the builder.
  std::string name;
  std::string tun;
  // The main endpoint comes first, then the bypasses, without duplicates and with protocols in
  // lower case. Both families share this list, and the builders sort them apart with isIPv6.
  std::vector<TCPBypass> endpoints;
  // Prefixes are masked IPv4, and Port 0 stands for the whole prefix with any protocol.
  std::vector<LocalBypass> locals;
  SplitGroup split;
  // True when IPv6 itself goes through the tunnel. That is separate from reaching an endpoint over
  // IPv6, which shows in `endpoints`. It also switches the final verdicts from drop to reject, for
  // IPv4 as well.
  bool ipv6Tunnel = false;
};

base::Result<checkedConfig> checkConfig(const KillSwitchConfig& config, std::string_view defaultName, bool nftName,
                                        std::string_view nameError) {
  checkedConfig checked;
  // The name is settled before it is validated, so a default goes through the same check as a
  // configured name.
  checked.name = defaultedName(config.Name, defaultName);
  base::Result<void> valid = nftName ? validateNftIdentifier(checked.name) : validateIptablesChain(checked.name);
  if (!valid.ok()) return base::Wrap(valid.error(), nameError);
  TRY(validateNftInterface(config.Interface));
  // The name can be stored untrimmed: validateNftInterface refuses any space, so " tun0" has
  // already failed.
  checked.tun = config.Interface;
  TRY_ASSIGN(checked.endpoints,
             normalizeTCPBypasses(config.Endpoint, config.Port, config.Protocol, config.Bypasses, config.IPv6Uplink));
  TRY_ASSIGN(checked.locals, normalizeLocalBypasses(config.LocalBypasses));
  // Path and device are checked only in the modes that put them into a rule: the cgroup path for
  // include and exclude, the device for exclude alone. A leftover value in an unused field does
  // not fail the plan.
  if (config.Split.Mode != SplitMode::kOff) {
    TRY(validateCgroupPath(config.Split.Path));
    if (config.Split.Mode == SplitMode::kExclude) TRY(validateNftInterface(config.Split.Device));
  }
  checked.split = config.Split;
  checked.ipv6Tunnel = config.IPv6Tunnel;
  return checked;
}

// The nft kill switch and guard differ only in the table and the priority.
CommandPlan nftOutputPlan(std::string planName, const checkedConfig& c, std::string_view priority) {
  const std::string& t = c.name;
  CommandPlan plan;
  plan.Name = std::move(planName);
  // Deleting the old table first makes the plan repeatable; otherwise "add" would keep the
  // existing chain and append the new rules behind the old ones. The delete is optional for the
  // first run, when there is no table. The chain's policy is drop, so a packet that no rule
  // accepts is held.
  plan.Apply = {
      nft({"delete", "table", "inet", t}, true),
      nft({"add", "table", "inet", t}),
      nft({"add", "chain", "inet", t, "output", "{", "type", "filter", "hook", "output", "priority",
           std::string(priority), ";", "policy", "drop", ";", "}"}),
      nft({"add", "rule", "inet", t, "output", "oifname", "lo", "accept"}),
  };
  // Rules are appended, so the order of the addRule calls below is the order in which nft tries
  // them. Moving a call changes which verdict a packet meets first.
  auto addRule = [&](std::vector<std::string> rule) {
    rule.insert(rule.begin(), {"add", "rule", "inet", t, "output"});
    plan.Apply.push_back(nft(std::move(rule)));
  };
  const bool include = c.split.Mode == SplitMode::kInclude;
  // An endpoint reached over IPv6 goes ahead of whatever holds IPv6 back.
  for (const TCPBypass& ep : c.endpoints) {
    // IPv4 endpoints are left for the later loop, whose test is the reverse, so an endpoint gets
    // exactly one accept rule.
    if (!isIPv6(ep.Endpoint)) continue;
    addRule({"ip6", "daddr", ep.Endpoint.String(), ep.Protocol, "dport", std::to_string(ep.Port), "accept"});
  }
  // Reaching an endpoint over IPv6, or carrying IPv6 at all, needs the
  // links' neighbours: neighbour discovery is ICMPv6 and passes the output
  // hook, where ARP does not. Its messages never leave the link.
  if (c.ipv6Tunnel || anyIPv6(c.endpoints)) {
    // These too must stand ahead of the IPv6 drop or reject that follows: without an answer to a
    // neighbour solicitation the host cannot find the gateway's link address, and the endpoint
    // rule above would never see a reply.
    for (const std::vector<std::string>& rule : nftNeighbourDiscoveryRules()) addRule(rule);
  }
  // With include only the group is held: its IPv6 is dropped (refused)
  // below.
  if (!include && !c.ipv6Tunnel) addRule({"meta", "nfproto", "ipv6", "drop"});
  if (!include && c.ipv6Tunnel) {
    // IPv6 on any other device is refused here, before the IPv4 rules
    // (whose matches name IPv4 addresses) and the TUN device's accept,
    // which lets it out there.
    for (const std::vector<std::string>& verdict : nftBlockVerdicts(true)) {
      // One rule is written for each verdict. With the TUN device talvoro0 the first reads "meta
      // nfproto ipv6 oifname != talvoro0 meta l4proto tcp reject with tcp reset", and the second
      // refuses whatever is not TCP.
      std::vector<std::string> rule{"meta", "nfproto", "ipv6", "oifname", "!=", c.tun};
      appendWords(rule, verdict);
      addRule(std::move(rule));
    }
  }
  for (const LocalBypass& local : c.locals) {
    std::vector<std::string> rule{"oifname", local.Interface, "ip", "daddr", local.Prefix.String()};
    // Port 0 adds no protocol match and opens the whole prefix. normalizeLocalBypasses sets
    // Protocol and Port together, so the protocol is never empty when this branch runs.
    if (local.Port != 0) rule.insert(rule.end(), {local.Protocol, "dport", std::to_string(local.Port)});
    rule.push_back("accept");
    addRule(std::move(rule));
  }
  for (const TCPBypass& ep : c.endpoints) {
    if (isIPv6(ep.Endpoint)) continue;
    addRule({"ip", "daddr", ep.Endpoint.String(), ep.Protocol, "dport", std::to_string(ep.Port), "accept"});
  }
  if (c.split.Mode == SplitMode::kExclude) {
    // The excluded group may leave through the one named device and nowhere else outside the
    // tunnel. Both matches sit in one rule, so another program on that device, or the group on
    // another device, does not pass here.
    std::vector<std::string> rule{"oifname", c.split.Device};
    appendWords(rule, nftSplitGroupMatch(c.split));
    rule.push_back("accept");
    addRule(std::move(rule));
  }
  addRule({"oifname", c.tun, "accept"});
  if (include) {
    // The output hook's chains all see the device of the first route; the
    // mark's route into the tunnel is taken after them.
    std::vector<std::string> routed = nftSplitGroupMatch(c.split);
    appendWords(routed, {"meta", "mark", fmt::format("{:#x}", kSplitMark), "accept"});
    addRule(std::move(routed));
    // Without IPv6 in the tunnel the group is dropped by a single rule; with it, two rules refuse
    // TCP by reset and the rest by ICMP.
    for (const std::vector<std::string>& verdict : nftBlockVerdicts(c.ipv6Tunnel)) {
      std::vector<std::string> rule = nftSplitGroupMatch(c.split);
      appendWords(rule, verdict);
      addRule(std::move(rule));
    }
    // The chain's policy is drop, so without this last rule the traffic outside the group would be
    // held as well.
    addRule({"accept"});
  } else if (c.ipv6Tunnel) {
    // Refused before the chain's policy would drop it.
    for (const std::vector<std::string>& verdict : nftBlockVerdicts(true)) addRule(verdict);
  }
  // The table owns the chain and its rules, so this one delete undoes all of Apply. It is optional
  // because the table may already be gone.
  plan.Rollback = {nft({"delete", "table", "inet", t}, true)};
  return plan;
}

// The end of a chain: drop (or refuse); with include, drop (refuse) the
// group and accept the rest.
std::vector<Command> finalRules(std::string_view program, const std::string& chain, const SplitGroup& split,
                                bool reject) {
  std::vector<Command> commands;
  // Without include the verdicts apply to everything that got this far, so they end the chain and
  // no accept may follow them.
  if (split.Mode != SplitMode::kInclude) {
    for (const std::vector<std::string>& verdict : iptablesBlockVerdicts(program, reject)) {
      std::vector<std::string> rule{"-A", chain};
      appendWords(rule, verdict);
      commands.push_back(tool(program, std::move(rule)));
    }
    return commands;
  }
  // Only the IPv4 chain gets the accept by mark. In the IPv6 chain the group passes through the
  // rules ip6tablesBuild wrote earlier, such as the one for the TUN device.
  if (program == "iptables") {
    // The mark's route into the tunnel is taken after the output hook, whose
    // rules all see the device of the first route.
    std::vector<std::string> routed{"-A", chain};
    appendWords(routed, iptablesSplitGroupMatch(split));
    appendWords(routed, {"-m", "mark", "--mark", fmt::format("{:#x}", kSplitMark), "-j", "ACCEPT"});
    commands.push_back(tool(program, std::move(routed)));
  }
  // Each verdict is narrowed to the group, so packets of other programs fall through to the accept
  // below.
  for (const std::vector<std::string>& verdict : iptablesBlockVerdicts(program, reject)) {
    std::vector<std::string> drop{"-A", chain};
    appendWords(drop, iptablesSplitGroupMatch(split));
    appendWords(drop, verdict);
    commands.push_back(tool(program, std::move(drop)));
  }
  // An explicit accept ends the walk here; falling off the end of the chain would return the
  // packet to the rules that follow in OUTPUT.
  commands.push_back(tool(program, {"-A", chain, "-j", "ACCEPT"}));
  return commands;
}

// The IPv4 chain: loopback, local networks, endpoints, the TUN device, then
// drop, entered from the head of OUTPUT.
std::vector<Command> iptablesIPv4Build(const checkedConfig& c) {
  const std::string& ch = c.name;
  // "-N" fails when the chain exists, so the callers run chainCleanupCommands for this name
  // beforehand.
  std::vector<Command> commands{
      tool("iptables", {"-N", ch}),
      tool("iptables", {"-A", ch, "-o", "lo", "-j", "ACCEPT"}),
  };
  for (const LocalBypass& local : c.locals) {
    std::vector<std::string> rule{"-A", ch, "-o", local.Interface, "-d", local.Prefix.String()};
    // The protocol has to come before the port, because iptables knows --dport only once -p has
    // loaded the match for it.
    if (local.Port != 0) rule.insert(rule.end(), {"-p", local.Protocol, "--dport", std::to_string(local.Port)});
    rule.insert(rule.end(), {"-j", "ACCEPT"});
    commands.push_back(tool("iptables", std::move(rule)));
  }
  for (const TCPBypass& ep : c.endpoints) {
    if (isIPv6(ep.Endpoint)) continue;
    commands.push_back(tool("iptables", {"-A", ch, "-d", ep.Endpoint.String() + "/32", "-p", ep.Protocol, "--dport",
                                         std::to_string(ep.Port), "-j", "ACCEPT"}));
  }
  if (c.split.Mode == SplitMode::kExclude) {
    std::vector<std::string> rule{"-A", ch, "-o", c.split.Device};
    appendWords(rule, iptablesSplitGroupMatch(c.split));
    appendWords(rule, {"-j", "ACCEPT"});
    commands.push_back(tool("iptables", std::move(rule)));
  }
  // This has to precede finalRules, whose verdicts match any device and would block the tunnel
  // itself.
  commands.push_back(tool("iptables", {"-A", ch, "-o", c.tun, "-j", "ACCEPT"}));
  // `reject` follows ipv6Tunnel here too: when the tunnel carries IPv6, blocked IPv4 is answered
  // with a reset or an ICMP error and not silently dropped.
  appendCommands(commands, finalRules("iptables", ch, c.split, c.ipv6Tunnel));
  // The jump is added last, when the chain already ends in its verdict, so no packet walks a
  // half-built chain. Position 1 puts it ahead of rules already in OUTPUT, which could otherwise
  // accept a packet first.
  commands.push_back(tool("iptables", {"-I", "OUTPUT", "1", "-j", ch}));
  return commands;
}

// The IPv6 chain: loopback and the endpoints reached over IPv6 only (with
// include: the group nowhere else, everyone else anywhere). With `tun6`
// (IPv6 through the tunnel) also the TUN device, and the rest refused.
std::vector<Command> ip6tablesBuild(const std::string& chain, const SplitGroup& split,
                                    const std::vector<TCPBypass>& endpoints, const std::string& tun6) {
  std::vector<Command> commands{
      tool("ip6tables", {"-N", chain}),
      tool("ip6tables", {"-A", chain, "-o", "lo", "-j", "ACCEPT"}),
  };
  // Local bypasses have no part in this chain, because normalizeLocalBypasses admits IPv4 prefixes
  // alone.
  for (const TCPBypass& ep : endpoints) {
    if (!isIPv6(ep.Endpoint)) continue;
    commands.push_back(tool("ip6tables", {"-A", chain, "-d", ep.Endpoint.String() + "/128", "-p", ep.Protocol,
                                          "--dport", std::to_string(ep.Port), "-j", "ACCEPT"}));
  }
  // An empty `tun6` means that the tunnel carries no IPv6. Neighbour discovery is then needed just
  // for an IPv6 endpoint, and with neither the chain accepts loopback alone before its final
  // rules.
  if (!tun6.empty() || anyIPv6(endpoints)) {
    for (const std::vector<std::string>& words : ip6tablesNeighbourDiscoveryRules()) {
      std::vector<std::string> rule{"-A", chain};
      appendWords(rule, words);
      commands.push_back(tool("ip6tables", std::move(rule)));
    }
  }
  if (!tun6.empty()) commands.push_back(tool("ip6tables", {"-A", chain, "-o", tun6, "-j", "ACCEPT"}));
  // The same emptiness test picks the verdict: no `tun6` ends the chain in "-j DROP", a device
  // name ends it in the two REJECT rules.
  appendCommands(commands, finalRules("ip6tables", chain, split, !tun6.empty()));
  commands.push_back(tool("ip6tables", {"-I", "OUTPUT", "1", "-j", chain}));
  return commands;
}

}  // namespace

// Each entry is the tail of one rule, and a caller must write all of them in this order. The
// second refuses any protocol, so placed first it would also catch TCP and the reset would never
// be sent. In an inet table icmpx stands for the ICMP of whichever family the packet has, so one
// list serves both.
std::vector<std::vector<std::string>> nftBlockVerdicts(bool reject) {
  if (!reject) return {{"drop"}};
  return {{"meta", "l4proto", "tcp", "reject", "with", "tcp", "reset"},
          {"reject", "with", "icmpx", "type", "admin-prohibited"}};
}

// The counterpart of nftBlockVerdicts, with the same rule about order. The ICMP reason is named
// differently by the two programs, so "ip6tables" gets its own word and any other program gets the
// IPv4 one.
std::vector<std::vector<std::string>> iptablesBlockVerdicts(std::string_view program, bool reject) {
  if (!reject) return {{"-j", "DROP"}};
  const std::string icmp = program == "ip6tables" ? "icmp6-adm-prohibited" : "icmp-admin-prohibited";
  return {{"-p", "tcp", "-j", "REJECT", "--reject-with", "tcp-reset"}, {"-j", "REJECT", "--reject-with", icmp}};
}

// The rules come without "add rule" and the table, which the caller puts in front. Solicitations
// let the host find routers and neighbours; the advertisement lets it answer when a neighbour asks
// for its address. Without the last, replies to the host could stop arriving.
std::vector<std::vector<std::string>> nftNeighbourDiscoveryRules() {
  std::vector<std::vector<std::string>> rules;
  for (const char* type : {"nd-router-solicit", "nd-neighbor-solicit", "nd-neighbor-advert"}) {
    rules.push_back({"icmpv6", "type", type, "accept"});
  }
  return rules;
}

// The same three message types as for nft, but ip6tables spells them out and writes "neighbour",
// so the two lists cannot share their words.
std::vector<std::vector<std::string>> ip6tablesNeighbourDiscoveryRules() {
  std::vector<std::vector<std::string>> rules;
  for (const char* type : {"router-solicitation", "neighbour-solicitation", "neighbour-advertisement"}) {
    rules.push_back({"-p", "ipv6-icmp", "--icmpv6-type", type, "-j", "ACCEPT"});
  }
  return rules;
}

// The text carries no context of its own; checkConfig wraps it with the caller's wording, such as
// "invalid nft table name".
base::Result<void> validateNftIdentifier(std::string_view name) {
  if (name.empty()) return base::Error("identifier is required");
  if (auto bad = firstInvalidRune(name, identifierChar)) {
    return base::Errorf("invalid character: {}", base::QuoteRune(*bad));
  }
  return base::Ok();
}

base::Result<void> validateIptablesChain(std::string_view name) {
  if (name.empty()) return base::Error("chain name is required");
  // Length is checked before the characters, so a long name with a bad character reports its
  // length.
  if (name.size() > kIptablesChainMaxLen) return base::Errorf("chain name too long: {}", name.size());
  if (auto bad = firstInvalidRune(name, identifierChar)) {
    return base::Errorf("invalid character: {}", base::QuoteRune(*bad));
  }
  return base::Ok();
}

base::Result<void> validateNftInterface(std::string_view name) {
  // Trimming serves only to tell a blank name from a wrong one: "  " is reported as missing, while
  // "eth0 " goes on to fail on its space.
  if (base::TrimSpace(name).empty()) return base::Error("kill switch interface is required");
  if (auto bad = firstInvalidRune(name, interfaceChar)) {
    return base::Errorf("kill switch interface contains invalid character: {}", base::QuoteRune(*bad));
  }
  return base::Ok();
}

std::string normalizeEndpointProtocol(std::string_view protocol) {
  return base::ToLowerASCII(base::TrimSpace(protocol));
}

base::Result<std::vector<TCPBypass>> normalizeTCPBypasses(const base::IPAddr& endpoint, int port,
                                                          std::string_view protocol,
                                                          const std::vector<TCPBypass>& bypasses, bool allowIPv6) {
  std::vector<TCPBypass> all;
  all.reserve(bypasses.size() + 1);
  // The main endpoint is treated as one more entry at the head of the list, so it passes the same
  // checks, is the first to be reported and is kept when a bypass repeats it.
  all.push_back(TCPBypass{endpoint, port, std::string(protocol)});
  all.insert(all.end(), bypasses.begin(), bypasses.end());

  std::vector<TCPBypass> out;
  for (const TCPBypass& entry : all) {
    if (!entry.Endpoint.IsValid()) return base::Error("kill switch endpoint is required");
    if (!entry.Endpoint.Is4() && !(allowIPv6 && isIPv6(entry.Endpoint))) {
      return base::Errorf("kill switch endpoint must be IPv4: {}", entry.Endpoint.String());
    }
    if (entry.Port < 1 || entry.Port > 65535) return base::Errorf("kill switch invalid endpoint port: {}", entry.Port);
    std::string proto = normalizeEndpointProtocol(entry.Protocol);
    // The default is applied after trimming, so a protocol of blanks also becomes tcp.
    if (proto.empty()) proto = "tcp";
    if (proto != "tcp" && proto != "udp") {
      return base::Errorf("kill switch invalid endpoint protocol: {}", entry.Protocol);
    }
    TCPBypass normalized{entry.Endpoint, entry.Port, std::move(proto)};
    bool seen = false;
    // The comparison uses the normalized form: port 443 with "" and port 443 with " TCP " on the
    // same address are one endpoint and give one rule. The first occurrence keeps its place.
    for (const TCPBypass& earlier : out) seen = seen || earlier == normalized;
    if (!seen) out.push_back(std::move(normalized));
  }
  return out;
}

base::Result<std::vector<LocalBypass>> normalizeLocalBypasses(const std::vector<LocalBypass>& bypasses) {
  std::vector<LocalBypass> out;
  for (const LocalBypass& entry : bypasses) {
    TRY(validateNftInterface(entry.Interface));
    if (!entry.Prefix.IsValid()) return base::Error("local bypass prefix is required");
    if (!entry.Prefix.Addr().Is4()) {
      return base::Errorf("local bypass prefix must be IPv4: {}", entry.Prefix.String());
    }
    LocalBypass normalized{std::string(base::TrimSpace(entry.Interface)), entry.Prefix.Masked(), "", 0};
    // Giving either a port or a protocol makes both mandatory. "udp" with port 0 fails on the
    // port, and port 53 with no protocol fails on the protocol; there is no tcp default here,
    // unlike for endpoints.
    if (entry.Port != 0 || !base::TrimSpace(entry.Protocol).empty()) {
      if (entry.Port < 1 || entry.Port > 65535) return base::Errorf("local bypass invalid port: {}", entry.Port);
      normalized.Protocol = normalizeEndpointProtocol(entry.Protocol);
      if (normalized.Protocol != "tcp" && normalized.Protocol != "udp") {
        return base::Errorf("local bypass invalid protocol: {}", entry.Protocol);
      }
      normalized.Port = entry.Port;
    }
    bool seen = false;
    for (const LocalBypass& earlier : out) seen = seen || earlier == normalized;
    if (!seen) out.push_back(std::move(normalized));
  }
  return out;
}

std::string LocalBypass::String() const {
  if (Port == 0) return Prefix.String();
  return fmt::format("{} {}/{}", Prefix.String(), Protocol, Port);
}

std::vector<LocalBypass> LANAccessBypasses(std::string_view device, const std::vector<base::IPPrefix>& networks) {
  // The three private IPv4 ranges and the link-local range. A network on the device is opened only
  // where it overlaps one of these, so a public prefix on the link stays behind the kill switch.
  static const std::array<base::IPPrefix, 4> kLocalBlocks = {
      base::PrefixFrom(base::AddrFrom4({10, 0, 0, 0}), 8),
      base::PrefixFrom(base::AddrFrom4({172, 16, 0, 0}), 12),
      base::PrefixFrom(base::AddrFrom4({192, 168, 0, 0}), 16),
      base::PrefixFrom(base::AddrFrom4({169, 254, 0, 0}), 16),
  };
  const std::string dev(device);
  std::vector<LocalBypass> out;
  auto add = [&](LocalBypass bypass) {
    if (std::find(out.begin(), out.end(), bypass) == out.end()) out.push_back(std::move(bypass));
  };
  for (const base::IPPrefix& network : networks) {
    // Invalid and IPv6 networks are skipped without an error; the result simply has no entry for
    // them.
    if (!network.IsValid() || !network.Addr().Is4()) continue;
    const base::IPPrefix net = network.Masked();
    for (const base::IPPrefix& block : kLocalBlocks) {
      // Two prefixes overlap only when one holds the other; the overlap is
      // the longer one.
      if (block.Contains(net.Addr()) && net.Bits() >= block.Bits()) {
        add({dev, net, "", 0});
      } else if (net.Contains(block.Addr()) && block.Bits() >= net.Bits()) {
        add({dev, block, "", 0});
      }
    }
  }
  // Multicast and the broadcast entry for DHCP requests are added whatever `networks` holds, so
  // the result is never empty. Broadcast is limited to UDP port 67.
  add({dev, base::PrefixFrom(base::AddrFrom4({224, 0, 0, 0}), 4), "", 0});
  add({dev, base::PrefixFrom(base::AddrFrom4({255, 255, 255, 255}), 32), "udp", 67});
  return out;
}

// The priority is the "0" passed here against the guard's "-10". nft runs chains on one hook from
// the lowest number up, and an accept in one does not skip the next, so with both tables loaded a
// packet must pass the guard and then the kill switch.
base::Result<CommandPlan> NftKillSwitchPlan(const KillSwitchConfig& config) {
  TRY_ASSIGN(checkedConfig c, checkConfig(config, kNftKillSwitchTable, true, "invalid nft table name"));
  return nftOutputPlan("nft-kill-switch", c, "0");
}

base::Result<CommandPlan> NftFailClosedGuardPlan(const KillSwitchConfig& config) {
  TRY_ASSIGN(checkedConfig c, checkConfig(config, kNftFailClosedGuardTable, true, "invalid nft guard table name"));
  CommandPlan plan = nftOutputPlan("nft-fail-closed-guard", c, "-10");
  // The rollback comes from the public function, so that the guard can be removed by table name
  // alone, without the config it was built from.
  plan.Rollback = NftFailClosedGuardRollbackCommands(c.name);
  return plan;
}

base::Result<CommandPlan> IptablesKillSwitchPlan(const KillSwitchConfig& config) {
  TRY_ASSIGN(checkedConfig c, checkConfig(config, kIptablesKillSwitchChain, false, "invalid iptables chain name"));
  CommandPlan plan;
  plan.Name = "iptables-kill-switch";
  // Both families are cleaned before either is built. IPv6 is then built and hooked first,
  // followed by IPv4.
  appendCommands(plan.Apply, chainCleanupCommands("iptables", "OUTPUT", c.name));
  appendCommands(plan.Apply, chainCleanupCommands("ip6tables", "OUTPUT", c.name));
  // The TUN name is handed over only when the tunnel carries IPv6; the empty string is what tells
  // ip6tablesBuild to accept no device but loopback.
  appendCommands(plan.Apply, ip6tablesBuild(c.name, c.split, c.endpoints, c.ipv6Tunnel ? c.tun : std::string()));
  appendCommands(plan.Apply, iptablesIPv4Build(c));
  appendCommands(plan.Rollback, chainCleanupCommands("iptables", "OUTPUT", c.name));
  appendCommands(plan.Rollback, chainCleanupCommands("ip6tables", "OUTPUT", c.name));
  return plan;
}

base::Result<CommandPlan> IptablesFailClosedGuardPlan(const KillSwitchConfig& config) {
  TRY_ASSIGN(checkedConfig c,
             checkConfig(config, kIptablesFailClosedGuardChain, false, "invalid iptables guard chain name"));
  CommandPlan plan;
  plan.Name = "iptables-fail-closed-guard";
  appendCommands(plan.Apply, chainCleanupCommands("iptables", "OUTPUT", c.name));
  // Unlike the kill switch, the guard finishes IPv4 before it touches IPv6: the ip6tables cleanup
  // is part of the helper called next.
  appendCommands(plan.Apply, iptablesIPv4Build(c));
  appendCommands(plan.Apply, ip6tablesFailClosedGuardApplyCommands(c.name, c.split, c.endpoints,
                                                                    c.ipv6Tunnel ? c.tun : std::string()));
  plan.Rollback = IptablesFailClosedGuardRollbackCommands(c.name);
  return plan;
}

// Takes the guard's default table as the fallback name, as checkConfig does when the plan is
// built, so both arrive at the same table.
std::vector<Command> NftFailClosedGuardRollbackCommands(std::string_view table) {
  return {nft({"delete", "table", "inet", defaultedName(table, kNftFailClosedGuardTable)}, true)};
}

std::vector<Command> IptablesFailClosedGuardRollbackCommands(std::string_view chain) {
  const std::string name = defaultedName(chain, kIptablesFailClosedGuardChain);
  // The name is resolved once, because the ip6tables helper uses its argument as given and has to
  // receive the same chain as the IPv4 cleanup.
  std::vector<Command> commands = chainCleanupCommands("iptables", "OUTPUT", name);
  appendCommands(commands, ip6tablesFailClosedGuardRollbackCommands(name));
  return commands;
}

std::vector<Command> ip6tablesFailClosedGuardApplyCommands(std::string_view chain, const SplitGroup& split,
                                                           const std::vector<TCPBypass>& endpoints,
                                                           std::string_view tun6) {
  const std::string name(chain);
  // The cleanup comes with the build, so these commands can be run again over an existing chain,
  // where "-N" alone would fail.
  std::vector<Command> commands = chainCleanupCommands("ip6tables", "OUTPUT", name);
  appendCommands(commands, ip6tablesBuild(name, split, endpoints, std::string(tun6)));
  return commands;
}

// No default is filled in here; the caller passes the final chain name.
std::vector<Command> ip6tablesFailClosedGuardRollbackCommands(std::string_view chain) {
  return chainCleanupCommands("ip6tables", "OUTPUT", std::string(chain));
}

}  // namespace talvoro::netops
