// Small pieces the plan builders share: list appending, name defaulting,
// `sh` commands with positional parameters, and the clean-up steps of an
// iptables chain entered from a built-in chain.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "netops/commands.h"

namespace talvoro::netops {

inline void appendCommands(std::vector<Command>& to, const std::vector<Command>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// The name trimmed of white space, or `fallback` when that leaves nothing.
inline std::string defaultedName(std::string_view name, std::string_view fallback) {
  std::string_view trimmed = base::TrimSpace(name);
  return std::string(trimmed.empty() ? fallback : trimmed);
}

// sh -c <script> sh <params...>: the script is fixed text and every value
// reaches it as a positional parameter ($1, $2, ...).
inline Command shCommand(std::string_view script, std::vector<std::string> params) {
  std::vector<std::string> args{"-c", std::string(script), "sh"};
  for (std::string& p : params) args.push_back(std::move(p));
  return Command{"sh", std::move(args), false};
}

// The three optional clean-up steps of one family's chain: drop its jump
// from the built-in chain `hook`, flush it, remove it.
inline std::vector<Command> chainCleanupCommands(std::string_view program, std::string_view hook,
                                                 const std::string& chain) {
  const std::string tool(program);
  return {
      Command{tool, {"-D", std::string(hook), "-j", chain}, true},
      Command{tool, {"-F", chain}, true},
      Command{tool, {"-X", chain}, true},
  };
}

}  // namespace talvoro::netops
