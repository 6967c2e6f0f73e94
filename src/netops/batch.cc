// Which commands of a list go into one firewall transaction, and the script
// or restore input that stands for them.
#include "netops/batch.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <set>
#include <string_view>
#include <utility>

namespace talvoro::netops {

namespace {

bool isOneOf(std::string_view value, std::span<const std::string_view> set) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

// "-10" (a negative priority) and not an option.
bool negativeNumber(std::string_view arg) {
  return arg.size() >= 2 && arg[0] == '-' &&
         std::all_of(arg.begin() + 1, arg.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// nft joins its arguments with single spaces and parses that text with the
// same scanner as a script line, so a command goes into a script unchanged
// as long as it is one line and no argument can be taken for an option.
// Only commands that add or remove objects qualify: listing, flushing the
// ruleset and the like keep their own process.
bool nftScriptWords(const Command& command) {
  static constexpr std::array<std::string_view, 4> kVerbs = {"add", "insert", "create", "delete"};
  static constexpr std::array<std::string_view, 6> kObjects = {"table", "chain", "rule", "set", "map", "element"};
  const std::vector<std::string>& args = command.Args;
  if (command.Name != "nft" || args.size() < 2) return false;
  if (!isOneOf(args[0], kVerbs) || !isOneOf(args[1], kObjects)) return false;
  return std::none_of(args.begin(), args.end(), [](const std::string& arg) {
    return arg.find_first_of("\n\r") != std::string::npos || (arg.starts_with('-') && !negativeNumber(arg));
  });
}

// iptables-restore splits a line at white space and reads quotes and
// backslashes itself, so only arguments without any of these read back as
// the same vector; the table and lock options belong to the restore.
bool restoreToken(std::string_view arg) {
  if (arg.empty() || arg.starts_with('#')) return false;
  if (arg.find_first_of(" \t\n\r\v\f\"'\\") != std::string_view::npos) return false;
  if (arg == "-w" || arg == "-W" || arg.starts_with("--wait") || arg.starts_with("--table")) return false;
  return !(arg.starts_with("-t") && !arg.starts_with("--"));
}

bool sameTool(const Command& command, std::string_view program) {
  return command.Name == program && !command.Args.empty() &&
         std::all_of(command.Args.begin(), command.Args.end(), [](const std::string& a) { return restoreToken(a); });
}

// The restore lines for the commands at the front of `rest`, and how many
// commands they stand for; 0 when the first one must run by itself.
// `adds` is set when they add something; with `filterThere`, a rule's
// removal goes in too.
size_t iptablesLines(std::span<const Command> rest, std::string_view program, bool filterThere,
                     std::vector<std::string>& lines, bool& adds) {
  const Command& first = rest[0];
  if (!sameTool(first, program)) return 0;
  const std::vector<std::string>& args = first.Args;
  if (args[0] == "-A" || args[0] == "-I" || args[0] == "-N") {
    lines.push_back(fmt::format("{}", fmt::join(args, " ")));
    adds = true;
    return 1;
  }
  if (filterThere && args[0] == "-D" && args.size() >= 3) {
    lines.push_back(fmt::format("{}", fmt::join(args, " ")));
    return 1;
  }
  // Flushing and removing a chain that may be absent: declaring the chain
  // (which creates it, or flushes it when it exists) and removing it cannot
  // fail on absence, and it goes through exactly when the chain is absent
  // or unreferenced, where the two steps alone end the same way, without
  // the chain, and fail only with the tolerated "No chain/target/match by
  // that name". A chain still referenced fails the transaction.
  if (rest.size() >= 2 && args.size() == 2 && args[0] == "-F" && sameTool(rest[1], program) &&
      rest[1].Args == std::vector<std::string>{"-X", args[1]}) {
    lines.push_back(fmt::format(":{} - [0:0]", args[1]));
    lines.push_back(fmt::format("-X {}", args[1]));
    return 2;
  }
  return 0;
}

// The tables as the commands of a script leave them, as far as they are
// known.
class TableSet {
 public:
  explicit TableSet(const std::optional<std::vector<NftTable>>& tables) {
    if (!tables) return;
    known_ = true;
    for (const NftTable& table : *tables) tables_.insert({table.Family, table.Name});
  }

  // The script lines for removing table `name` of `family`, which alone
  // may fail as done; none when a script cannot stand for it.
  std::vector<std::string> RemovalLines(const std::string& family, const std::string& name) const {
    if (!known_) return {};
    const std::string removal = fmt::format("delete table {} {}", family, name);
    if (tables_.contains({family, name})) return {removal};
    for (const auto& [otherFamily, otherName] : tables_) {
      if (otherFamily != family) return {};
    }
    return {fmt::format("add table {} {}", family, name), removal};
  }

  // Follows a command that went into the script.
  void After(const std::vector<std::string>& args) {
    if (args[1] != "table") return;
    if ((args[0] == "add" || args[0] == "create") && args.size() >= 4) {
      tables_.insert({args[2], args[3]});
    } else if (args[0] == "delete" && args.size() == 4) {
      tables_.erase({args[2], args[3]});
    } else {
      known_ = false;
    }
  }

 private:
  bool known_ = false;
  std::set<std::pair<std::string, std::string>> tables_;
};

std::optional<Batch> nftBatch(std::span<const Command> commands, const BatchTools& tools) {
  Batch batch{.argv = {"nft", "-f", "-"}};
  TableSet tables(tools.nftTables);
  for (; batch.count < commands.size(); ++batch.count) {
    const Command& command = commands[batch.count];
    if (!nftScriptWords(command)) break;
    if (!mayCountAsDone(command.Name, command.Args)) {
      batch.input += fmt::format("{}\n", fmt::join(command.Args, " "));
    } else {
      // The removal of a table by name, the one nft command whose failure
      // may count as done.
      std::vector<std::string> lines = tables.RemovalLines(command.Args[2], command.Args[3]);
      if (lines.empty()) break;
      batch.input += fmt::format("{}\n", fmt::join(lines, "\n"));
    }
    tables.After(command.Args);
  }
  if (batch.count < 2) return std::nullopt;
  return batch;
}

std::optional<Batch> iptablesBatch(std::span<const Command> commands, std::string_view program, bool filterThere) {
  std::vector<std::string> lines;
  size_t count = 0;
  // Whether a command of the stretch adds something. The nf_tables back-end
  // makes the filter table when a restore input names it, while the
  // removals alone, failing, leave a host without one as it is: a stretch
  // of removals only would leave an empty table behind where the commands
  // one by one leave none, unless the table is there already.
  bool adds = false;
  while (count < commands.size()) {
    size_t took = iptablesLines(commands.subspan(count), program, filterThere, lines, adds);
    if (took == 0) break;
    count += took;
  }
  if (count < 2 || !(adds || filterThere)) return std::nullopt;
  Batch batch{.argv = {fmt::format("{}-restore", program), "--noflush"}, .count = count};
  batch.input = fmt::format("*filter\n{}\nCOMMIT\n", fmt::join(lines, "\n"));
  return batch;
}

// The ip commands that set a state, so that running one again changes
// nothing: a link's MTU, up or down; an address or a route replaced. ip
// splits a batch line at white space and reads quotes, backslashes and "#"
// itself, so only words without them go in.
bool ipSetsState(const Command& command) {
  const std::vector<std::string>& a = command.Args;
  if (command.Name != "ip" || a.size() < 3) return false;
  if (std::any_of(a.begin(), a.end(), [](const std::string& arg) {
        return arg.empty() || arg.starts_with('-') || arg.find_first_of(" \t\n\r\v\f\"'\\#") != std::string::npos;
      })) {
    return false;
  }
  if (a[0] == "link" && a[1] == "set" && a[2] == "dev") {
    return (a.size() == 6 && a[4] == "mtu") || (a.size() == 5 && (a[4] == "up" || a[4] == "down"));
  }
  if (a[0] == "addr" && a[1] == "replace") return a.size() == 5 && a[3] == "dev";
  return a[0] == "route" && a[1] == "replace";
}

std::optional<Batch> ipBatch(std::span<const Command> commands) {
  Batch batch{.argv = {"ip", "-batch", "-"}};
  for (; batch.count < commands.size() && ipSetsState(commands[batch.count]); ++batch.count) {
    batch.input += fmt::format("{}\n", fmt::join(commands[batch.count].Args, " "));
  }
  if (batch.count < 2) return std::nullopt;
  return batch;
}

// The edit distance nft's search for a misspelled name measures (adjacent
// transpositions counted as one edit).
size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// Whether nft could offer table `other` for a missing `name`: it offers the
// closest name within a third or so of the longer name's length (a margin
// of one beyond its bound here, so that no offer is missed).
bool nftMightOffer(std::string_view name, std::string_view other) {
  const size_t longer = std::max(name.size(), other.size());
  const size_t bound = (longer + 2 + 2) / 3;
  return editDistance(name, other) <= bound + 1;
}

}  // namespace

bool removesAbsentTable(const Command& command, const std::vector<NftTable>& tables) {
  const std::vector<std::string>& a = command.Args;
  if (command.Name != "nft" || a.size() != 4 || a[0] != "delete" || a[1] != "table") return false;
  return std::none_of(tables.begin(), tables.end(), [&](const NftTable& table) {
    return table.Family == a[2] ? table.Name == a[3] : nftMightOffer(a[3], table.Name);
  });
}

bool removesAbsentChain(std::span<const Command> commands, const std::vector<std::string>& chains) {
  if (commands.empty()) return false;
  const Command& command = commands[0];
  const std::vector<std::string>& a = command.Args;
  if (command.Name != "iptables" && command.Name != "ip6tables") return false;
  std::string chain;
  if (a.size() == 2 && (a[0] == "-F" || a[0] == "-X")) {
    chain = a[1];
  } else if (a.size() == 4 && a[0] == "-D" && a[2] == "-j") {
    chain = a[3];
    const Command removal{command.Name, {"-X", chain}};
    if (std::none_of(commands.begin() + 1, commands.end(), [&](const Command& c) {
          return c.Name == removal.Name && c.Args == removal.Args;
        })) {
      return false;
    }
  } else {
    return false;
  }
  if (chain.empty() || chain.starts_with('-')) return false;
  return std::find(chains.begin(), chains.end(), chain) == chains.end();
}

std::optional<Batch> nextBatch(std::span<const Command> commands, const BatchTools& tools) {
  if (commands.empty()) return std::nullopt;
  const std::string& name = commands[0].Name;
  if (name == "nft" && tools.nft) return nftBatch(commands, tools);
  if (name == "iptables" && tools.iptables) return iptablesBatch(commands, name, tools.iptablesFilter);
  if (name == "ip6tables" && tools.ip6tables) return iptablesBatch(commands, name, tools.ip6tablesFilter);
  if (name == "ip" && tools.ip) return ipBatch(commands);
  return std::nullopt;
}

}  // namespace talvoro::netops
