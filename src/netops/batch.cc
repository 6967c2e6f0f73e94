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
size_t iptablesLines(std::span<const Command> rest, std::string_view program, std::vector<std::string>& lines) {
  const Command& first = rest[0];
  if (!sameTool(first, program)) return 0;
  const std::vector<std::string>& args = first.Args;
  if (args[0] == "-A" || args[0] == "-I" || args[0] == "-N") {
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

std::optional<Batch> iptablesBatch(std::span<const Command> commands, std::string_view program) {
  std::vector<std::string> lines;
  size_t count = 0;
  // Whether a command of the stretch adds something. The nf_tables back-end
  // makes the filter table when a restore input names it, while the
  // removals alone, failing, leave a host without one as it is: a stretch
  // of removals only would leave an empty table behind where the commands
  // one by one leave none.
  bool adds = false;
  while (count < commands.size()) {
    size_t took = iptablesLines(commands.subspan(count), program, lines);
    if (took == 0) break;
    adds = adds || took == 1;
    count += took;
  }
  if (count < 2 || !adds) return std::nullopt;
  Batch batch{.argv = {fmt::format("{}-restore", program), "--noflush"}, .count = count};
  batch.input = fmt::format("*filter\n{}\nCOMMIT\n", fmt::join(lines, "\n"));
  return batch;
}

}  // namespace

std::optional<Batch> nextBatch(std::span<const Command> commands, const BatchTools& tools) {
  if (commands.empty()) return std::nullopt;
  const std::string& name = commands[0].Name;
  if (name == "nft" && tools.nft) return nftBatch(commands, tools);
  if (name == "iptables" && tools.iptables) return iptablesBatch(commands, name);
  if (name == "ip6tables" && tools.ip6tables) return iptablesBatch(commands, name);
  return std::nullopt;
}

}  // namespace talvoro::netops
