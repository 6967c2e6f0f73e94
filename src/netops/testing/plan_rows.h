// Plan tests compare command lists as readable rows: the program, each
// argument in brackets (so argument boundaries show), and "(optional)".
// Expected rows are written the way command tables list them: the program
// and its arguments separated by single spaces. Addresses and prefixes are
// written as text too.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/net.h"
#include "base/strings.h"
#include "netops/commands.h"
#include "tests/testing.h"

namespace talvoro::netops::testing {

// An address or prefix from its text; a bad text fails the test.
inline base::IPAddr A(const std::string& text) {
  auto parsed = base::ParseAddr(text);
  EXPECT_THAT(parsed, ::talvoro::testing::IsOk()) << text;
  return parsed.ok() ? *parsed : base::IPAddr();
}

inline base::IPPrefix P(const std::string& text) {
  auto parsed = base::ParsePrefix(text);
  EXPECT_THAT(parsed, ::talvoro::testing::IsOk()) << text;
  return parsed.ok() ? *parsed : base::IPPrefix();
}

inline std::string Row(const Command& command) {
  std::string out = command.Name;
  for (const std::string& arg : command.Args) out += " [" + arg + "]";
  if (command.Optional) out += " (optional)";
  return out;
}

inline std::vector<std::string> Rows(const std::vector<Command>& commands) {
  std::vector<std::string> out;
  for (const Command& c : commands) out.push_back(Row(c));
  return out;
}

// A command from its table form: "ip route del 0.0.0.0/1 dev talvoro0".
inline Command Cmd(std::string_view table, bool optional = false) {
  std::vector<std::string> words = base::Split(table, " ");
  Command command;
  command.Name = words.front();
  command.Args.assign(words.begin() + 1, words.end());
  command.Optional = optional;
  return command;
}

inline Command Opt(std::string_view table) { return Cmd(table, true); }

inline std::vector<std::string> Rows(std::initializer_list<Command> commands) {
  return Rows(std::vector<Command>(commands));
}

// One input change and the texts it makes a set of plan builders fail
// with: one text per builder, or one standing for all; an empty text means
// the builder accepts the input.
template <typename Config>
struct BuilderErrorCase {
  const char* name;
  std::function<void(Config&)> change;
  std::vector<std::string> errors;
};

template <typename Config>
using PlanBuilderFn = std::function<base::Result<CommandPlan>(const Config&)>;

// Applies each case's change to a fresh configuration and checks every
// builder's result.
template <typename Config>
void ExpectBuilderErrors(const std::vector<BuilderErrorCase<Config>>& cases, const std::function<Config()>& fresh,
                         const std::vector<PlanBuilderFn<Config>>& builders) {
  for (const BuilderErrorCase<Config>& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t b = 0; b < builders.size(); ++b) {
      Config config = fresh();
      c.change(config);
      const std::string& want = c.errors.size() == builders.size() ? c.errors[b] : c.errors.at(0);
      if (want.empty()) {
        EXPECT_THAT(builders[b](config), ::talvoro::testing::IsOk()) << "builder " << b;
      } else {
        EXPECT_THAT(builders[b](config), ::talvoro::testing::HasError(want)) << "builder " << b;
      }
    }
  }
}

}  // namespace talvoro::netops::testing
