/*
 * Runs the built program against a scripted daemon and checks both sides: the output and exit
 * status, and the request lines the daemon recorded. An accepted request must end in the given
 * command, whose own status comes back. A refusal, a missing command or a program that does not
 * exist must leave standard output empty.
 */
#include "cmd/kestova/split_command.h"

#include "base/json.h"
#include "cmd/kestova/testing.h"
#include "ipc/protocol.h"

namespace talvoro::kestova {
namespace {

using talvoro::kestova::testing::RunKestova;
using talvoro::kestova::testing::ScriptedDaemon;

// The text goes into Message when ok and into Error otherwise; the refused case expects that Error
// after "kestova: " on standard error.
std::string reply(bool ok, const std::string& text) {
  ipc::Response r{.OK = ok};
  (ok ? r.Message : r.Error) = text;
  return base::Encode(ipc::ToJson(r)) + "\n";
}

TEST(Split, AnAcceptedRequestBecomesTheCommandWithItsOwnExitStatus) {
  for (std::string mode : {"exclude", "include"}) {
    SCOPED_TRACE(mode);
    ScriptedDaemon daemon(reply(true, "process 1 runs outside the tunnel"));
    // sh takes the word after its script as $0, so "x y" is $1. Had the argument been split on its
    // way, the output would be "ran x".
    auto run = RunKestova({"-socket", daemon.path(), mode, "--", "sh", "-c", "echo ran \"$1\"; exit 3", "sh", "x y"});
    EXPECT_EQ(run.status, 3) << run;
    EXPECT_EQ(run.out, "ran x y\n");
    EXPECT_EQ(run.err, "");
    // Nothing names a process: the daemon takes the sender's.
    EXPECT_EQ(daemon.Requests(), std::vector<std::string>{fmt::format(R"({{"command":"{}"}})", mode)});
  }
}

TEST(Split, FailuresNeverRunTheCommand) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string reply;
    int status;
    std::string err;
    // How many requests the daemon must have seen: 0 when the arguments already fail, 1 for the
    // unknown program, as exec is tried only once the daemon has agreed.
    size_t requests;
  };
  const std::vector<Case> cases = {
      {"refused",
       {"exclude", "--", "sh", "-c", "echo ran"},
       reply(false, "excluded applications are off: start talvorod with -split-tunnel exclude"),
       1,
       "kestova: excluded applications are off: start talvorod with -split-tunnel exclude\n",
       1},
      {"no command",
       {"exclude", "--"},
       reply(true, ""),
       2,
       "kestova: exclude: a command to run is required: exclude -- COMMAND [ARGS...]\n",
       0},
      {"not found",
       {"include", "no-such-program-here"},
       reply(true, ""),
       kExitNotFound,
       "kestova: run no-such-program-here: exec: No such file or directory\n",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDaemon daemon(c.reply);
    std::vector<std::string> args = {"-socket", daemon.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = RunKestova(args);
    EXPECT_EQ(run.status, c.status) << run;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(daemon.Requests().size(), c.requests);
  }
}

}  // namespace
}  // namespace talvoro::kestova
