// Commands, their text and JSON forms, the runner that executes them as child
// programs, the list executors, and the table of tool outputs that mean the
// object a cleanup step removes is already gone.
#include "netops/commands.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>

#include "base/process.h"
#include "base/strings.h"
#include "netops/batch.h"
#include "netops/resolvconf.h"

namespace talvoro::netops {

namespace {

// What the resolvers of each tool print for an object that is not there.
constexpr std::array<std::string_view, 4> kIPRouteAbsent = {
    "RTNETLINK answers: No such process", "RTNETLINK answers: No such file or directory", "Cannot find device ",
    "FIB table does not exist",  // a route of a table that never had one
};
constexpr std::string_view kIPLinkAbsent = "Cannot find device ";
constexpr std::string_view kNftTableAbsent = "Could not process rule: No such file or directory";
// nft proposes a similarly named table in these words (the quotes are
// U+2018 and U+2019).
constexpr std::string_view kNftSuggestionPrefix = "Error: No such file or directory; did you mean table \xE2\x80\x98";
constexpr std::string_view kNftSuggestionInFamily = "\xE2\x80\x99 in family ";
constexpr std::array<std::string_view, 2> kIptablesAbsent = {
    "No chain/target/match by that name",
    "Bad rule (does a matching rule exist in that chain?)",
};
constexpr std::string_view kResolvectlAbsent = "No such device";
// What `ip route replace` says when the route's device, gateway or source
// address is gone, and when its device is there but down.
constexpr std::array<std::string_view, 4> kIPRouteTargetGone = {
    "Cannot find device ",
    "Nexthop has invalid gateway",
    "Device for nexthop is not up",
    "Invalid prefsrc address",
};

bool ContainsAny(std::string_view output, std::span<const std::string_view> needles) {
  for (std::string_view needle : needles) {
    if (output.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

std::string_view FirstLine(std::string_view text) { return text.substr(0, text.find('\n')); }

// "Error: No such file or directory; did you mean table ‘x’ in family inet?"
// followed by nft's echo of the failing command.
bool NftSuggestsOtherTable(const std::vector<std::string>& args, std::string_view output) {
  std::string_view text = base::TrimSpace(output);
  size_t newline = text.find('\n');
  if (newline == std::string_view::npos) return false;
  std::string_view first = text.substr(0, newline);
  std::string_view rest = text.substr(newline + 1);
  std::string_view second = base::TrimSpace(FirstLine(rest));
  std::string ending = fmt::format("{}{}?", kNftSuggestionInFamily, args[2]);
  if (!first.starts_with(kNftSuggestionPrefix) || !first.ends_with(ending)) return false;
  if (first.size() < kNftSuggestionPrefix.size() + ending.size()) return false;
  return second == fmt::format("{}", fmt::join(args, " "));
}

// "iptables v1.8.9 (nf_tables): Chain 'TALVORO_OUTPUT' does not exist" for
// the chain the command names, or for the chain a "-D" rule jumps to.
bool IptablesChainMissing(std::string_view name, const std::vector<std::string>& args, std::string_view output) {
  std::string_view first = base::TrimSpace(FirstLine(output));
  if (!first.starts_with(fmt::format("{} v", name))) return false;
  std::vector<std::string_view> candidates = {args[1]};
  if (args[0] == "-D") {
    for (size_t i = 2; i + 1 < args.size(); ++i) {
      const std::string& flag = args[i];
      if (flag == "-j" || flag == "--jump" || flag == "-g" || flag == "--goto") {
        candidates.push_back(args[i + 1]);
      }
    }
  }
  for (std::string_view chain : candidates) {
    if (first.ends_with(fmt::format(": Chain '{}' does not exist", chain))) return true;
  }
  return false;
}

}  // namespace

std::string Command::String() const {
  if (Args.empty()) return Name;
  return fmt::format("{} {}", Name, fmt::join(Args, " "));
}

base::Json ToJson(const Command& command) {
  base::Json object = base::Json::object();
  object["name"] = command.Name;
  object["args"] = base::StringList(command.Args);
  if (command.Optional) object["optional"] = true;
  return object;
}

base::Result<void> FromJson(const base::Json& value, Command& command) {
  Command read;
  base::ObjectReader reader(value, "Command");
  reader.Get("name", read.Name).Get("args", read.Args).Get("optional", read.Optional);
  TRY(reader.Finish());
  command = std::move(read);
  return base::Ok();
}

std::vector<std::string> stringifyCommands(const std::vector<Command>& commands) {
  std::vector<std::string> texts;
  texts.reserve(commands.size());
  for (const Command& command : commands) texts.push_back(command.String());
  return texts;
}

namespace {

// The commands whose failure may mean that their object is already gone,
// by the tool output that says so.
enum class AbsenceForm { kNone, kIPRoute, kIPLink, kNftTable, kIptables, kResolvectl };

// An iptables argument vector without a leading "-t <table>".
std::vector<std::string> withoutTable(const std::vector<std::string>& args) {
  if (args.size() >= 2 && args[0] == "-t") return {args.begin() + 2, args.end()};
  return args;
}

// An ip argument vector without a leading family option ("-6").
std::vector<std::string> withoutFamily(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "-6") return {args.begin() + 1, args.end()};
  return args;
}

AbsenceForm absenceForm(std::string_view name, const std::vector<std::string>& args) {
  const size_t n = args.size();
  if (name == "ip" && n >= 1 && args[0] == "-6") return absenceForm(name, withoutFamily(args));
  if (name == "ip") {
    if (n >= 3 && (args[0] == "route" || args[0] == "rule") && args[1] == "del") return AbsenceForm::kIPRoute;
    if (n >= 5 && args[0] == "link" && args[1] == "set" && args[n - 1] == "down") return AbsenceForm::kIPLink;
    return AbsenceForm::kNone;
  }
  if (name == "nft") {
    if (n == 4 && args[0] == "delete" && args[1] == "table") return AbsenceForm::kNftTable;
    return AbsenceForm::kNone;
  }
  if (name == "iptables" || name == "ip6tables") {
    if (n >= 2 && args[0] == "-t") return absenceForm(name, withoutTable(args));
    bool flushOrRemove = n == 2 && (args[0] == "-F" || args[0] == "-X");
    bool deleteRule = n >= 3 && args[0] == "-D";
    return flushOrRemove || deleteRule ? AbsenceForm::kIptables : AbsenceForm::kNone;
  }
  if (name == "resolvectl") {
    if (n == 2 && args[0] == "revert") return AbsenceForm::kResolvectl;
    return AbsenceForm::kNone;
  }
  return AbsenceForm::kNone;
}

}  // namespace

bool mayCountAsDone(std::string_view name, const std::vector<std::string>& args) {
  return absenceForm(name, args) != AbsenceForm::kNone;
}

bool cleanupAlreadyAbsent(std::string_view name, const std::vector<std::string>& args, bool /*optional*/,
                          std::string_view output) {
  switch (absenceForm(name, args)) {
    case AbsenceForm::kNone:
      return false;
    case AbsenceForm::kIPRoute:
      return ContainsAny(output, kIPRouteAbsent);
    case AbsenceForm::kIPLink:
      return output.find(kIPLinkAbsent) != std::string_view::npos;
    case AbsenceForm::kNftTable:
      return output.find(kNftTableAbsent) != std::string_view::npos || NftSuggestsOtherTable(args, output);
    case AbsenceForm::kIptables:
      return ContainsAny(output, kIptablesAbsent) || IptablesChainMissing(name, withoutTable(args), output);
    case AbsenceForm::kResolvectl:
      return output.find(kResolvectlAbsent) != std::string_view::npos;
  }
  return false;
}

bool restoreTargetGone(std::string_view name, const std::vector<std::string>& args, std::string_view output) {
  if (name == "ip" && !args.empty() && args[0] == "-6") return restoreTargetGone(name, withoutFamily(args), output);
  return name == "ip" && args.size() >= 3 && args[0] == "route" && args[1] == "replace" &&
         ContainsAny(output, kIPRouteTargetGone);
}

base::Result<void> ExecRunner::Run(const base::Context& ctx, const Command& command) {
  return runOne(ctx, command, ListMode::kStopAtFailure);
}

base::Result<void> ExecRunner::runOne(const base::Context& ctx, const Command& command, ListMode mode) {
  if (command.Name.empty()) return base::Error("command name is empty");
  if (command.Name == kResolvConfCommand) return runResolvConf(ctx, command.Args);

  std::vector<std::string> argv;
  argv.reserve(command.Args.size() + 1);
  argv.push_back(command.Name);
  argv.insert(argv.end(), command.Args.begin(), command.Args.end());

  std::optional<base::Error> failure;
  std::string output;
  auto [bounded, cancel] = base::WithTimeout(ctx, timeout_);
  auto captured = base::RunCapture(bounded, argv, base::EnvironWith({"LC_ALL=C"}));
  if (!captured.ok()) {
    failure = captured.error();
    if (ctx.Err().ok() && base::Is(*failure, base::Code::kDeadlineExceeded)) {
      failure = base::Wrap(*failure, fmt::format("killed after {} ms", timeout_.count()));
    }
  } else if (!captured->state.Success()) {
    failure = captured->state.Err().error();
    output = std::move(captured->output);
  } else {
    return base::Ok();
  }
  // A command cut short by the end of its context reports that end, so a
  // cancelled or timed-out operation is recognisable as such.
  if (auto ended = ctx.Err(); !ended.ok()) return ended;
  if (cleanupAlreadyAbsent(command.Name, command.Args, command.Optional, output)) {
    return base::Ok();
  }
  if (mode == ListMode::kBestEffort && restoreTargetGone(command.Name, command.Args, output)) return base::Ok();
  return base::WrapWithText(*failure, fmt::format("{} [{}] failed: {}: {}", command.Name, fmt::join(command.Args, " "),
                                                  failure->message(), output));
}

namespace {

// A list's outcome while it runs: the failures so far, and whether the
// list goes on after one.
class ListRun {
 public:
  explicit ListRun(ListMode mode) : mode_(mode) {}

  // Runs one command by itself through `run`; false once the list stops.
  template <typename Run>
  bool Step(const base::Context& ctx, Run&& run, const Command& command) {
    if (auto ended = ctx.Err(); !ended.ok()) return Stop(std::move(ended).error());
    if (auto result = run(command); !result.ok()) {
      failures_.push_back(std::move(result).error());
      return mode_ == ListMode::kBestEffort;
    }
    return true;
  }

  // Ends the list with the context's error; false.
  bool Stop(base::Error ended) {
    failures_.push_back(std::move(ended));
    return false;
  }

  base::Result<void> Outcome() && {
    if (failures_.empty()) return base::Ok();
    if (mode_ == ListMode::kStopAtFailure) return std::move(failures_.front());
    return base::Join(failures_);
  }

 private:
  ListMode mode_;
  std::vector<base::Error> failures_;
};

bool sameProgram(const std::string& tool, const std::string& other) {
  auto a = base::LookPath(tool);
  auto b = base::LookPath(other);
  if (!a.ok() || !b.ok()) return false;
  std::error_code errA, errB;
  std::filesystem::path realA = std::filesystem::canonical(*a, errA);
  std::filesystem::path realB = std::filesystem::canonical(*b, errB);
  return !errA && !errB && realA == realB;
}

// Whether `ip` is iproute2's, which reads a batch; BusyBox's applet (a link
// to the multi-call binary) does not.
bool iprouteIP() {
  auto found = base::LookPath("ip");
  if (!found.ok()) return false;
  std::error_code err;
  std::filesystem::path real = std::filesystem::canonical(*found, err);
  return !err && real.filename() != "busybox";
}

// Whether `program` (iptables, ip6tables) works on the nf_tables back-end,
// as its version line says ("iptables v1.8.9 (nf_tables)"); asked once per
// program file in the process's life.
bool onNftBackend(const base::Context& ctx, const std::string& program) {
  auto found = base::LookPath(program);
  if (!found.ok()) return false;
  std::error_code err;
  const std::string real = std::filesystem::canonical(*found, err).string();
  if (err) return false;
  static std::mutex mu;
  static std::map<std::string, bool> known;
  {
    std::lock_guard lock(mu);
    if (auto it = known.find(real); it != known.end()) return it->second;
  }
  auto [bounded, cancel] = base::WithTimeout(ctx, std::chrono::seconds(5));
  auto version = base::RunCapture(bounded, {*found, "-V"}, base::EnvironWith({"LC_ALL=C"}));
  if (!version.ok() || !version->state.Success()) return false;
  const bool nft = version->output.find("(nf_tables)") != std::string::npos;
  std::lock_guard lock(mu);
  known.emplace(real, nft);
  return nft;
}

// The tools that take part in transactions here. iptables-restore must be
// the very program iptables is (one multi-call binary), so that both work
// on the same back-end and read a rule the same way.
BatchTools installedBatchTools() {
  return BatchTools{
      .nft = true,
      .iptables = sameProgram("iptables", "iptables-restore"),
      .ip6tables = sameProgram("ip6tables", "ip6tables-restore"),
      .ip = iprouteIP(),
  };
}

// The list run command by command through `one`.
template <typename One>
base::Result<void> runEach(const base::Context& ctx, const std::vector<Command>& commands, ListMode mode, One&& one) {
  ListRun run(mode);
  for (const Command& command : commands) {
    if (!run.Step(ctx, one, command)) break;
  }
  return std::move(run).Outcome();
}

}  // namespace

base::Result<void> Runner::RunList(const base::Context& ctx, const std::vector<Command>& commands, ListMode mode) {
  return runEach(ctx, commands, mode, [&](const Command& c) { return Run(ctx, c); });
}

base::Result<void> ExecRunner::RunList(const base::Context& ctx, const std::vector<Command>& commands, ListMode mode) {
  auto one = [&](const Command& c) { return runOne(ctx, c, mode); };
  if (execution_ == Execution::kOneByOne) return runEach(ctx, commands, mode, one);
  ListRun run(mode);
  BatchTools tools = installedBatchTools();
  std::optional<bool> iptablesOnNft, ip6tablesOnNft;
  std::span<const Command> rest(commands);
  bool going = true;
  while (going && !rest.empty()) {
    if (rest[0].Name == "nft") {
      // Read afresh for each stretch: the commands before it may have
      // changed them. Without them a table's removal runs by itself.
      auto tables = ListNftTables(ctx);
      tools.nftTables = tables.ok() ? std::optional(std::move(tables).value()) : std::nullopt;
      // Nothing to remove, and nft alone would say so in words that count
      // as done.
      if (tools.nftTables && ctx.Err().ok() && removesAbsentTable(rest[0], *tools.nftTables)) {
        rest = rest.subspan(1);
        continue;
      }
    }
    // The same for a clean-up step of an iptables chain on the nf_tables
    // back-end (with no chain known, every such step is about an absent
    // one). There, a stretch that starts with such a step may also remove
    // rules and hold removals only, when the filter table is there.
    tools.iptablesFilter = tools.ip6tablesFilter = false;
    if (removesAbsentChain(rest, {}) && ctx.Err().ok()) {
      const bool v4 = rest[0].Name == "iptables";
      std::optional<bool>& nft = v4 ? iptablesOnNft : ip6tablesOnNft;
      if (!nft) nft = onNftBackend(ctx, rest[0].Name);
      if (*nft) {
        const std::string family = v4 ? "ip" : "ip6";
        auto chains = ListNftChains(ctx, family, "filter");
        if (chains.ok() && removesAbsentChain(rest, *chains)) {
          rest = rest.subspan(1);
          continue;
        }
        auto tables = ListNftTables(ctx);
        const bool filter =
            tables.ok() && std::find(tables->begin(), tables->end(), NftTable{family, "filter"}) != tables->end();
        (v4 ? tools.iptablesFilter : tools.ip6tablesFilter) = filter;
      }
    }
    std::optional<Batch> batch = nextBatch(rest, tools);
    std::span<const Command> stretch = rest.first(batch ? batch->count : 1);
    rest = rest.subspan(stretch.size());
    if (batch) {
      if (auto ended = ctx.Err(); !ended.ok()) {
        run.Stop(std::move(ended).error());
        break;
      }
      if (runBatch(ctx, batch->argv, batch->input).ok()) continue;
      // A transaction cut short has applied all of it or nothing, an ip
      // batch the lines before the one it was in: the commands one by one,
      // stopped at some point, could have too.
      if (auto ended = ctx.Err(); !ended.ok()) {
        run.Stop(std::move(ended).error());
        break;
      }
    }
    for (const Command& command : stretch) {
      going = run.Step(ctx, one, command);
      if (!going) break;
    }
  }
  return std::move(run).Outcome();
}

base::Result<void> ExecRunner::runBatch(const base::Context& ctx, const std::vector<std::string>& argv,
                                        const std::string& input) {
  auto [bounded, cancel] = base::WithTimeout(ctx, timeout_);
  TRY_ASSIGN(base::Captured captured, base::RunCaptureInput(bounded, argv, base::EnvironWith({"LC_ALL=C"}), input));
  return captured.state.Err();
}

base::Result<void> RunAll(const base::Context& ctx, Runner* runner, const std::vector<Command>& commands) {
  if (runner == nullptr) return base::Error("runner is nil");
  return runner->RunList(ctx, commands, ListMode::kStopAtFailure);
}

base::Result<void> RunAllBestEffort(const base::Context& ctx, Runner* runner, const std::vector<Command>& commands) {
  if (runner == nullptr) return base::Error("runner is nil");
  return runner->RunList(ctx, commands, ListMode::kBestEffort);
}

}  // namespace talvoro::netops
