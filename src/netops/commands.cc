// Commands, their text and JSON forms, the runner that executes them as child
// programs, the list executors, and the table of tool outputs that mean the
// object a cleanup step removes is already gone.
#include "netops/commands.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <optional>
#include <span>

#include "base/process.h"
#include "base/strings.h"
#include "netops/resolvconf.h"

namespace talvoro::netops {

namespace {

// What the resolvers of each tool print for an object that is not there.
constexpr std::array<std::string_view, 3> kIPRouteAbsent = {
    "RTNETLINK answers: No such process",
    "RTNETLINK answers: No such file or directory",
    "Cannot find device ",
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

bool cleanupAlreadyAbsent(std::string_view name, const std::vector<std::string>& args, bool /*optional*/,
                          std::string_view output) {
  const size_t n = args.size();
  if (name == "ip") {
    if (n >= 3 && args[0] == "route" && args[1] == "del") {
      return ContainsAny(output, kIPRouteAbsent);
    }
    if (n >= 5 && args[0] == "link" && args[1] == "set" && args[n - 1] == "down") {
      return output.find(kIPLinkAbsent) != std::string_view::npos;
    }
    return false;
  }
  if (name == "nft") {
    if (n == 4 && args[0] == "delete" && args[1] == "table") {
      return output.find(kNftTableAbsent) != std::string_view::npos || NftSuggestsOtherTable(args, output);
    }
    return false;
  }
  if (name == "iptables" || name == "ip6tables") {
    bool flushOrRemove = n == 2 && (args[0] == "-F" || args[0] == "-X");
    bool deleteRule = n >= 3 && args[0] == "-D";
    if (flushOrRemove || deleteRule) {
      return ContainsAny(output, kIptablesAbsent) || IptablesChainMissing(name, args, output);
    }
    return false;
  }
  if (name == "resolvectl") {
    if (n == 2 && args[0] == "revert") {
      return output.find(kResolvectlAbsent) != std::string_view::npos;
    }
    return false;
  }
  return false;
}

base::Result<void> ExecRunner::Run(const base::Context& ctx, const Command& command) {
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
  return base::WrapWithText(*failure, fmt::format("{} [{}] failed: {}: {}", command.Name, fmt::join(command.Args, " "),
                                                  failure->message(), output));
}

base::Result<void> RunAll(const base::Context& ctx, Runner* runner, const std::vector<Command>& commands) {
  if (runner == nullptr) return base::Error("runner is nil");
  for (const Command& command : commands) {
    TRY(ctx.Err());
    TRY(runner->Run(ctx, command));
  }
  return base::Ok();
}

base::Result<void> RunAllBestEffort(const base::Context& ctx, Runner* runner, const std::vector<Command>& commands) {
  if (runner == nullptr) return base::Error("runner is nil");
  std::vector<base::Error> failures;
  for (const Command& command : commands) {
    if (auto ended = ctx.Err(); !ended.ok()) {
      failures.push_back(std::move(ended).error());
      break;
    }
    if (auto result = runner->Run(ctx, command); !result.ok()) {
      failures.push_back(std::move(result).error());
    }
  }
  if (failures.empty()) return base::Ok();
  return base::Join(failures);
}

}  // namespace talvoro::netops
