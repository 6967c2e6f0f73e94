/*
 * Checks how commands are written as text and JSON, which tool outputs count as an object already
 * gone, and how lists and child programs succeed, fail and stop. The first tests are pure: they
 * feed fixed tool outputs to the two deciding functions and expect a yes or no. The list tests
 * drive a recording runner, so order and early stops show in what it recorded. ExecRunner is then
 * tried with ordinary programs such as sh and touch, under both its own deadline and the caller's
 * context. The last group needs a sandbox: it runs the real tool directly, hands its actual words
 * to the deciding functions, and then expects the runner to reach the same verdict.
 */
#include "netops/commands.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "base/process.h"
#include "netops/testing/recording_runner.h"
#include "tests/scoped_env.h"
#include "tests/testing.h"

namespace talvoro::netops {
namespace {

using ::talvoro::netops::testing::Cmd;
using ::talvoro::netops::testing::RecordingRunner;
using ::talvoro::testing::HasError;
using ::talvoro::testing::HasErrorContaining;
using ::talvoro::testing::IsOk;
using ::talvoro::testing::ScopedEnv;
using ::talvoro::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// ---- text and JSON forms ----

TEST(CommandText, JoinsNameAndArgumentsWithoutQuoting) {
  // With no arguments the name stands alone, without a trailing space. Two empty arguments still
  // get their separators, so "x" becomes "x" and two spaces. The sh row shows why the text is no
  // input for a shell: the single argument "a b" comes out looking like two.
  const std::pair<Command, std::string> cases[] = {
      {Cmd("ip", {"route", "replace", "0.0.0.0/1", "dev", "talvoro0"}), "ip route replace 0.0.0.0/1 dev talvoro0"},
      {Cmd("nft", {}), "nft"},
      {Cmd("sh", {"-c", "printf '%s\\n' \"$1\" > \"$2\"", "sh", "a b"}), "sh -c printf '%s\\n' \"$1\" > \"$2\" sh a b"},
      {Cmd("ip", {"link", "set", "dev", "talvoro0", "down"}, true), "ip link set dev talvoro0 down"},
      {Cmd("x", {"", ""}), "x  "},
  };
  for (const auto& [command, want] : cases) EXPECT_EQ(command.String(), want);
}

// An empty list gives an empty result, not one empty text, and a command without arguments in the
// middle or at the end still takes its own place.
TEST(CommandText, StringifyKeepsOrder) {
  EXPECT_THAT(stringifyCommands({}), IsEmpty());
  EXPECT_THAT(stringifyCommands(
                  {Cmd("nft", {"delete", "table", "inet", "talvoro"}, true), Cmd("nft", {"-f", "-"}), Cmd("true", {})}),
              ElementsAre("nft delete table inet talvoro", "nft -f -", "true"));
}

// The whole encoded string is compared, so a changed key order fails here as much as a wrong
// value. An empty argument list is written as [] and never left out, unlike a false "optional".
TEST(CommandJSON, WritesKeysInOrderAndOmitsFalseOptional) {
  EXPECT_EQ(base::Encode(ToJson(Cmd("ip", {"route", "del", "0.0.0.0/1"}, true))),
            R"({"name":"ip","args":["route","del","0.0.0.0/1"],"optional":true})");
  EXPECT_EQ(base::Encode(ToJson(Cmd("ip", {"link"}))), R"({"name":"ip","args":["link"]})");
  EXPECT_EQ(base::Encode(ToJson(Cmd("true", {}))), R"({"name":"true","args":[]})");
}

TEST(CommandJSON, ReadsWhatItWrites) {
  // The sh command carries a newline, quotes, the characters <&> and a multi-byte UTF-8 quote,
  // which an encoder might escape or alter. Command's defaulted equality covers all three fields,
  // so a lost Optional would show in the first one.
  for (const Command& command : {Cmd("ip", {"route", "del", "0.0.0.0/1"}, true),
                                 Cmd("sh", {"-c", "echo \"<&>\"\n", "sh", "\xE2\x80\x98x"}), Cmd("true", {})}) {
    Command read;
    ASSERT_THAT(FromJson(ToJson(command), read), IsOk());
    EXPECT_EQ(read, command);
  }
}

TEST(CommandJSON, ReadsLenientlyButChecksTypes) {
  // A null "args" leaves the vector empty and the unknown "extra" is passed over, so the result
  // equals a plain command with no arguments.
  Command read;
  ASSERT_THAT(FromJson(base::Json::parse(R"({"name":"ip","args":null,"extra":1})"), read), IsOk());
  EXPECT_EQ(read, Cmd("ip", {}));

  // FromJson fills a local Command and moves it out only once reader.Finish() has succeeded.
  // Inputs with a valid "name" and a bad "args" or "optional" would expose a half-written target:
  // the name would have become "ip" while the call failed.
  Command untouched = Cmd("kept", {"a"});
  for (const char* bad : {R"({"name":1})", R"({"name":"ip","args":"route del"})", R"({"name":"ip","args":[1]})",
                          R"({"name":"ip","optional":"yes"})"}) {
    // Set back for each input, so that one that did overwrite the target cannot spoil the check of
    // the next.
    read = untouched;
    EXPECT_FALSE(FromJson(base::Json::parse(bad), read).ok()) << bad;
    EXPECT_EQ(read, untouched) << bad;
  }
}

// ---- the already-absent table, on tool outputs as written ----

struct AbsentCase {
  // Compared as a whole and case-sensitively: "IP", "/usr/sbin/ip" and "iptables-legacy" all fall
  // outside the tables.
  std::string name;
  // The argument vector without the program name. Its length and a few fixed positions decide
  // whether the output is looked at.
  std::vector<std::string> args;
  // What the tool printed, line breaks included; some forms are recognised only by their first or
  // second line.
  std::string output;
  // The expected verdict: of cleanupAlreadyAbsent in the first table, of restoreTargetGone in the
  // second.
  bool absent;
};

// Three lines, of which the check reads two. The first must end with the closing quote and "in
// family inet?", where inet is the command's third argument; the second must equal the command's
// arguments joined by spaces. The suggested talvoro is a different table from the talvoro2 asked
// for, which is why this still means that the requested one is absent.
constexpr char kNftSuggestion[] =
    "Error: No such file or directory; did you mean table \xE2\x80\x98talvoro\xE2\x80\x99 in family "
    "inet?\ndelete table inet talvoro2\n                  ^^^^^^^^\n";

// Two questions are asked in turn: does the argument vector have the shape of a known removal, and
// does the output hold the words for that shape. A row expected to be false fails one of the two,
// so most false rows keep the other one true.
TEST(CleanupAlreadyAbsent, FollowsTheTable) {
  // Shapes are matched by count and position. "link set talvoro0 mtu down" has five arguments and
  // ends in "down", so it passes, while "link set talvoro0 down" has four and does not. In "-D -j
  // OTHER" the chain is taken to be "-j", and the search for a jump starts after it, so OTHER is
  // never a candidate. A leading "-t nat" is dropped before counting; a lone "-t" is not. "Cannot
  // find device" without the space after it misses the searched text.
  const AbsentCase cases[] = {
      // ip route del
      {"ip", {"route", "del", "0.0.0.0/1", "dev", "talvoro0"}, "RTNETLINK answers: No such process\n", true},
      {"ip", {"route", "del", "10.0.0.0/8"}, "RTNETLINK answers: No such file or directory\n", true},
      {"ip", {"route", "del", "0.0.0.0/1", "dev", "talvoro0"}, "Cannot find device \"talvoro0\"\n", true},
      {"ip", {"route", "del", "x"}, "RTNETLINK answers: Operation not permitted\n", false},
      {"ip", {"route", "del"}, "RTNETLINK answers: No such process\n", false},
      {"ip", {"route", "delete", "x"}, "RTNETLINK answers: No such process\n", false},
      {"ip", {"route", "replace", "0.0.0.0/1", "dev", "talvoro0"}, "Cannot find device \"talvoro0\"\n", false},
      {"ip", {"-4", "route", "del", "x"}, "RTNETLINK answers: No such process\n", false},
      // ip link set ... down
      {"ip", {"link", "set", "dev", "talvoro0", "down"}, "Cannot find device \"talvoro0\"\n", true},
      {"ip", {"link", "set", "talvoro0", "mtu", "down"}, "Cannot find device \"talvoro0\"\n", true},
      {"ip", {"link", "set", "talvoro0", "down"}, "Cannot find device \"talvoro0\"\n", false},
      {"ip", {"link", "set", "dev", "talvoro0", "up"}, "Cannot find device \"talvoro0\"\n", false},
      {"ip", {"link", "del", "dev", "talvoro0", "down"}, "Cannot find device \"talvoro0\"\n", false},
      {"ip", {"link", "set", "dev", "talvoro0", "down"}, "RTNETLINK answers: No such process\n", false},
      {"ip", {"link", "set", "dev", "talvoro0", "down"}, "Cannot find device\n", false},
      // nft delete table
      {"nft",
       {"delete", "table", "inet", "talvoro"},
       "Error: Could not process rule: No such file or directory\ndelete table inet talvoro\n",
       true},
      {"nft", {"delete", "table", "inet", "talvoro2"}, kNftSuggestion, true},
      {"nft", {"delete", "table", "inet", "talvoro2"}, std::string("\n  ") + kNftSuggestion + "  \n", true},
      // The suggestion must name the command's family and echo the command.
      {"nft", {"delete", "table", "ip", "talvoro2"}, kNftSuggestion, false},
      {"nft", {"delete", "table", "inet", "talvoro3"}, kNftSuggestion, false},
      {"nft",
       {"delete", "table", "inet", "talvoro2"},
       "Error: No such file or directory; did you mean table \xE2\x80\x98talvoro\xE2\x80\x99 in family inet?",
       false},
      // Plain ASCII quotes are not nft's.
      {"nft",
       {"delete", "table", "inet", "talvoro2"},
       "Error: No such file or directory; did you mean table 'talvoro' in family inet?\n"
       "delete table inet talvoro2\n",
       false},
      {"nft", {"delete", "table", "talvoro"}, "Error: Could not process rule: No such file or directory\n", false},
      {"nft",
       {"delete", "chain", "inet", "talvoro"},
       "Error: Could not process rule: No such file or directory\n",
       false},
      {"nft",
       {"delete", "table", "inet", "talvoro"},
       "Error: Could not process rule: Operation not permitted\n",
       false},
      // iptables and ip6tables
      {"iptables", {"-F", "TALVORO_OUTPUT"}, "iptables: No chain/target/match by that name.\n", true},
      {"ip6tables", {"-X", "TALVORO_OUTPUT"}, "ip6tables: No chain/target/match by that name.\n", true},
      {"iptables",
       {"-D", "OUTPUT", "-j", "TALVORO_OUTPUT"},
       "iptables: Bad rule (does a matching rule exist in that chain?).\n",
       true},
      {"iptables",
       {"-D", "OUTPUT", "-j", "TALVORO_OUTPUT"},
       "iptables v1.8.9 (nf_tables): Chain 'TALVORO_OUTPUT' does not exist\n"
       "Try `iptables -h' or 'iptables --help' for more information.\n",
       true},
      {"ip6tables",
       {"-D", "OUTPUT", "--goto", "TALVORO_OUTPUT"},
       "ip6tables v1.8.9 (nf_tables): Chain 'TALVORO_OUTPUT' does not exist\n",
       true},
      {"iptables",
       {"-D", "OUTPUT", "-p", "tcp", "--jump", "TALVORO_OUTPUT"},
       "  iptables v1.8.7 (legacy): Chain 'TALVORO_OUTPUT' does not exist  \nmore\n",
       true},
      {"iptables",
       {"-D", "TALVORO_FORWARD", "-j", "ACCEPT"},
       "iptables v1.8.9 (nf_tables): Chain 'TALVORO_FORWARD' does not exist\n",
       true},
      {"iptables",
       {"-F", "TALVORO_OUTPUT"},
       "iptables v1.8.9 (nf_tables): Chain 'TALVORO_OUTPUT' does not exist\n",
       true},
      // A chain the command does not name, or the banner of another tool.
      {"iptables",
       {"-D", "OUTPUT", "-j", "TALVORO_OUTPUT"},
       "iptables v1.8.9 (nf_tables): Chain 'OTHER' does not exist\n",
       false},
      {"iptables",
       {"-F", "TALVORO_OUTPUT", "-j", "OTHER"},
       "iptables v1.8.9 (nf_tables): Chain 'OTHER' does not exist\n",
       false},
      {"iptables", {"-D", "-j", "OTHER"}, "iptables v1.8.9 (nf_tables): Chain 'OTHER' does not exist\n", false},
      {"iptables",
       {"-D", "OUTPUT", "-j", "TALVORO_OUTPUT"},
       "ip6tables v1.8.9 (nf_tables): Chain 'TALVORO_OUTPUT' does not exist\n",
       false},
      {"iptables",
       {"-D", "OUTPUT", "-j", "TALVORO_OUTPUT"},
       "Try it\niptables v1.8.9 (nf_tables): Chain 'TALVORO_OUTPUT' does not exist\n",
       false},
      {"iptables",
       {"-D", "OUTPUT", "-j", "TALVORO_OUTPUT"},
       "iptables v1.8.9 (nf_tables): Could not fetch rule set generation id: Permission denied (you must be "
       "root)\n",
       false},
      {"iptables", {"-N", "TALVORO_OUTPUT"}, "iptables: Chain already exists.\n", false},
      {"iptables", {"-F"}, "iptables: No chain/target/match by that name.\n", false},
      {"iptables", {"-F", "A", "B"}, "iptables: No chain/target/match by that name.\n", false},
      {"iptables", {"-D", "OUTPUT"}, "iptables: Bad rule (does a matching rule exist in that chain?).\n", false},
      // the same forms in another table
      {"iptables", {"-t", "nat", "-F", "TALVORO"}, "iptables: No chain/target/match by that name.\n", true},
      {"iptables",
       {"-t", "mangle", "-D", "OUTPUT", "-j", "TALVORO_SPLIT_MARK"},
       "iptables v1.8.9 (nf_tables): Chain 'TALVORO_SPLIT_MARK' does not exist\n",
       true},
      {"iptables", {"-t", "nat", "-A", "TALVORO"}, "iptables: No chain/target/match by that name.\n", false},
      {"iptables", {"-t"}, "iptables: No chain/target/match by that name.\n", false},
      // a routing rule, and a route of a table that never had one
      {"ip",
       {"rule", "del", "fwmark", "0x7476", "lookup", "7476"},
       "RTNETLINK answers: No such file or directory\n",
       true},
      {"ip", {"route", "del", "default", "table", "7476"}, "Error: ipv4: FIB table does not exist.\n", true},
      {"ip",
       {"rule", "add", "fwmark", "0x7476", "lookup", "7476"},
       "RTNETLINK answers: No such file or directory\n",
       false},
      {"iptables-legacy", {"-F", "TALVORO_OUTPUT"}, "iptables: No chain/target/match by that name.\n", false},
      // resolvectl revert
      {"resolvectl", {"revert", "talvoro0"}, "Failed to resolve interface \"talvoro0\": No such device\n", true},
      {"resolvectl", {"revert", "talvoro0", "x"}, "No such device\n", false},
      {"resolvectl", {"dns", "talvoro0"}, "No such device\n", false},
      // Programs outside the table never count.
      {"sh", {"-c", "ip route del x"}, "RTNETLINK answers: No such process\n", false},
      {"mkdir", {"-p", "/x"}, "No such file or directory\n", false},
      {"/usr/sbin/ip", {"route", "del", "x"}, "RTNETLINK answers: No such process\n", false},
      {"IP", {"route", "del", "x"}, "RTNETLINK answers: No such process\n", false},
      {"ip", {"route", "del", "x"}, "", false},
  };
  // Rows have no titles, so the command's text and the output are put in the failure message to
  // tell which one broke.
  for (const AbsentCase& c : cases) {
    std::string text = Cmd(c.name, c.args).String();
    EXPECT_EQ(cleanupAlreadyAbsent(c.name, c.args, false, c.output), c.absent) << text << "\n" << c.output;
    // The optional flag never changes the decision.
    EXPECT_EQ(cleanupAlreadyAbsent(c.name, c.args, true, c.output), c.absent) << text << "\n" << c.output;
  }
}

// In an undo list, a route put back where its network is gone: the words
// of `ip route replace` for a device, a gateway or a source address that is
// no longer there. Nothing else counts.
TEST(RestoreTargetGone, FollowsTheTable) {
  // The shape needs at least three arguments beginning with "route replace", so a bare "route
  // replace" is refused whatever the output says. The rows for "route add", "route del" and "addr
  // replace" carry accepted words under other commands, and the rows about permissions and
  // duplicates carry the right command with other words.
  const AbsentCase cases[] = {
      {"ip",
       {"route", "replace", "203.0.113.7", "via", "192.0.2.1", "dev", "wlan0"},
       "Cannot find device \"wlan0\"\n",
       true},
      {"ip", {"route", "replace", "203.0.113.7", "via", "192.0.2.1"}, "Error: Nexthop has invalid gateway.\n", true},
      {"ip", {"route", "replace", "203.0.113.7", "dev", "wlan0"}, "Error: Device for nexthop is not up.\n", true},
      {"ip",
       {"route", "replace", "203.0.113.7", "dev", "wlan0", "src", "192.0.2.10"},
       "Error: Invalid prefsrc address.\n",
       true},
      {"ip",
       {"route", "replace", "203.0.113.7", "dev", "wlan0"},
       "RTNETLINK answers: Operation not permitted\n",
       false},
      {"ip", {"route", "replace", "203.0.113.7", "dev", "wlan0"}, "Error: either \"to\" is duplicate\n", false},
      {"ip", {"route", "add", "203.0.113.7", "via", "192.0.2.1"}, "Error: Nexthop has invalid gateway.\n", false},
      {"ip", {"route", "del", "203.0.113.7"}, "Error: Nexthop has invalid gateway.\n", false},
      {"ip", {"route", "replace"}, "Error: Nexthop has invalid gateway.\n", false},
      {"ip", {"addr", "replace", "10.8.0.2/24", "dev", "wlan0"}, "Cannot find device \"wlan0\"\n", false},
      {"sh", {"-c", "ip route replace x via y"}, "Error: Nexthop has invalid gateway.\n", false},
      {"ip", {"route", "replace", "203.0.113.7", "via", "192.0.2.1"}, "", false},
  };
  // Here the field named absent holds whether the route's target is gone, not whether the route
  // is.
  for (const AbsentCase& c : cases) {
    EXPECT_EQ(restoreTargetGone(c.name, c.args, c.output), c.absent) << Cmd(c.name, c.args).String() << "\n"
                                                                     << c.output;
  }
}

// ---- list executors ----

class ListExecutors : public ::testing::Test {
 protected:
  // Records the text of each command it is asked to run and fails the ones it was told to; no
  // program is started.
  RecordingRunner runner;
  // The middle command has an argument, so it is recorded, and has to be named in FailOn, as "b
  // 1".
  std::vector<Command> abc{Cmd("a", {}), Cmd("b", {"1"}), Cmd("c", {})};
};

// The null check comes before the list and the context are looked at, so even an empty list, which
// would otherwise succeed, is refused.
TEST_F(ListExecutors, NilRunnerIsRefusedBeforeAnything) {
  EXPECT_THAT(RunAll(base::Background(), nullptr, {}), HasError("runner is nil"));
  EXPECT_THAT(RunAllBestEffort(base::Background(), nullptr, {}), HasError("runner is nil"));
  // With a context that has already ended two errors are possible; the missing runner is the one
  // reported.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_THAT(RunAll(ctx, nullptr, abc), HasError("runner is nil"));
  EXPECT_THAT(RunAllBestEffort(ctx, nullptr, abc), HasError("runner is nil"));
}

// The context is looked at before each command and failures come only from commands, so an empty
// list takes no step and has nothing to report.
TEST_F(ListExecutors, EmptyListSucceeds) {
  EXPECT_THAT(RunAll(base::Background(), &runner, {}), IsOk());
  EXPECT_THAT(RunAllBestEffort(base::Background(), &runner, {}), IsOk());
  EXPECT_THAT(runner.Ran(), IsEmpty());
}

// The context is checked ahead of every command, the first included. In both modes its error is
// recorded and the list stops, which is why nothing was run.
TEST_F(ListExecutors, EndedContextStartsNothing) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto all = RunAll(ctx, &runner, abc);
  EXPECT_THAT(all, HasError("context canceled"));
  EXPECT_TRUE(base::Is(all.error(), base::Code::kCanceled));
  auto best = RunAllBestEffort(ctx, &runner, abc);
  // Best effort passes its failures through base::Join even when there is just one; the exact
  // match shows that a single error reads as it did before.
  EXPECT_THAT(best, HasError("context canceled"));
  EXPECT_TRUE(base::Is(best.error(), base::Code::kCanceled));
  EXPECT_THAT(runner.Ran(), IsEmpty());
}

TEST_F(ListExecutors, RunAllStopsAtTheFirstFailure) {
  // Failures are set by a command's text form, arguments included, not by its name.
  runner.FailOn("b 1", base::Error("b failed", base::Code::kPermission));
  auto result = RunAll(base::Background(), &runner, abc);
  EXPECT_THAT(result, HasError("b failed"));
  // The first failure itself is returned, not a new error holding its text, so its code can still
  // be tested.
  EXPECT_TRUE(base::Is(result.error(), base::Code::kPermission));
  EXPECT_THAT(runner.Ran(), ElementsAre("a", "b 1"));
}

TEST_F(ListExecutors, BestEffortRunsEverythingAndKeepsEachFailure) {
  runner.FailOn("b 1", base::Error("b failed", base::Code::kPermission));
  EXPECT_THAT(RunAllBestEffort(base::Background(), &runner, abc), HasError("b failed"));
  EXPECT_THAT(runner.Ran(), ElementsAre("a", "b 1", "c"));

  // Clearing drops the record of what ran but not the failures set so far: "b 1" still fails in
  // the second half, as the expected text shows.
  runner.ClearRecord();
  runner.FailOn("a", base::Error("a failed", base::Code::kNotFound));
  runner.FailOn("c", base::Error("c failed"));
  auto result = RunAllBestEffort(base::Background(), &runner, abc);
  EXPECT_THAT(result, HasError("a failed\nb failed\nc failed"));
  EXPECT_THAT(runner.Ran(), ElementsAre("a", "b 1", "c"));
  // The joined error keeps each failure as a cause, in list order. That is what lets one error
  // answer to both kNotFound, from the first command, and kPermission, from the second.
  ASSERT_EQ(result.error().causes().size(), 3U);
  EXPECT_TRUE(base::Is(result.error(), base::Code::kNotFound));
  EXPECT_TRUE(base::Is(result.error(), base::Code::kPermission));
}

TEST_F(ListExecutors, ContextEndingMidListStopsBoth) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The init-capture names a new reference, because not every compiler lets a lambda capture a
  // structured binding directly. The hook refers to a local variable, so it must not be called
  // after this test returns.
  runner.SetHook([&cancel = cancel](const base::Context&, const Command& command) -> base::Result<void> {
    if (command.Name == "a") cancel();
    return base::Error(command.Name + " failed");
  });
  // The context ended while "a" was running, but "a" also failed, and in this mode its failure
  // stops the list at once. The context is not asked again, so the cancellation does not appear in
  // the error.
  EXPECT_THAT(RunAll(ctx, &runner, abc), HasError("a failed"));
  EXPECT_THAT(runner.Ran(), ElementsAre("a"));

  // The first context stays ended, and a list run with it would stop before "a"; the second half
  // needs a fresh one.
  auto [ctx2, cancel2] = base::WithCancel(base::Background());
  runner.ClearRecord();
  runner.SetHook([&cancel2 = cancel2](const base::Context&, const Command& command) -> base::Result<void> {
    if (command.Name == "a") cancel2();
    return base::Error(command.Name + " failed");
  });
  auto result = RunAllBestEffort(ctx2, &runner, abc);
  // Best effort goes on after the failure of "a", finds the context ended before "b", adds that
  // error as the last one and stops. "b" and "c" are therefore neither run nor reported as failed.
  EXPECT_THAT(result, HasError("a failed\ncontext canceled"));
  EXPECT_TRUE(base::Is(result.error(), base::Code::kCanceled));
  EXPECT_THAT(runner.Ran(), ElementsAre("a"));
}

// ---- ExecRunner, without privileges ----

TEST(ExecRunner, EmptyNameIsRefused) {
  ExecRunner runner;
  // Refused before an argument vector is built, so the message lacks the usual "<name> [<args>]
  // failed" frame.
  EXPECT_THAT(runner.Run(base::Background(), Cmd("", {"route"})), HasError("command name is empty"));
}

// Only the exit status decides. Writing to standard error is no failure, and the output of a
// program that exits with 0 is dropped.
TEST(ExecRunner, SuccessDiscardsOutput) {
  ExecRunner runner;
  EXPECT_THAT(runner.Run(base::Background(), Cmd("sh", {"-c", "echo noise; echo more >&2"})), IsOk());
}

TEST(ExecRunner, FailureCarriesBothStreamsInOrderVerbatim) {
  ExecRunner runner;
  // Alternates between the two streams, so captures kept apart and joined afterwards would give
  // another order. The final printf ends in spaces without a newline, which shows that the output
  // is not trimmed before it enters the message.
  const std::string script = "echo out1; echo err1 >&2; echo out2; printf '  tail  '; exit 3";
  auto result = runner.Run(base::Background(), Cmd("sh", {"-c", script}));
  EXPECT_THAT(result, HasError("sh [-c " + script + "] failed: exit status 3: out1\nerr1\nout2\n  tail  "));
  // The exit state stays reachable inside the wrapped error, so a caller can read the code 3
  // without parsing text.
  const base::ExitState* exit = base::As<base::ExitState>(result.error());
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->exit_code, 3);
}

TEST(ExecRunner, ChildSeesLcAllCOverTheInheritedOne) {
  // The parent sets a German locale, so the child must see the added LC_ALL=C win over an
  // inherited value. The absence texts are English and matched literally; translated tool messages
  // would not be recognised. LANG is passed on untouched, since LC_ALL overrides it.
  ScopedEnv lcAll("LC_ALL", "de_DE.UTF-8");
  ScopedEnv lang("LANG", "de_DE.UTF-8");
  ExecRunner runner;
  // The script exits with 1 on purpose: only a failure carries the child's output back, here as
  // part of the error text.
  const std::string script = "printf '%s|%s' \"$LC_ALL\" \"$LANG\"; exit 1";
  EXPECT_THAT(runner.Run(base::Background(), Cmd("sh", {"-c", script})),
              HasError("sh [-c " + script + "] failed: exit status 1: C|de_DE.UTF-8"));
}

TEST(ExecRunner, StandardInputIsEmpty) {
  ExecRunner runner;
  // Counts the bytes on standard input. It must reach its end at once with 0 bytes; input
  // inherited from a terminal would leave cat waiting.
  const std::string script = "n=$(cat | wc -c); echo \"read $n\"; exit 1";
  EXPECT_THAT(runner.Run(base::Background(), Cmd("sh", {"-c", script})), HasErrorContaining(": read 0\n"));
}

TEST(ExecRunner, ArgumentsAreNeverSplitOrInterpreted) {
  TempDir dir;
  ExecRunner runner;
  // One argument holding a space, a semicolon, two forms of command substitution and a star. A
  // shell would split it or run parts of it; as one element of an argument vector it is just a
  // file name.
  std::string target = dir.Sub("a b;$(touch injected) `touch injected2` *");
  EXPECT_THAT(runner.Run(base::Background(), Cmd("touch", {target})), IsOk());
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  // Exactly one entry with the full name is expected; splitting at the first space would have
  // created one named "a" instead.
  EXPECT_THAT(names, ElementsAre("a b;$(touch injected) `touch injected2` *"));
}

TEST(ExecRunner, MissingProgramIsNeverTolerated) {
  // An empty directory as the whole search path means that none of the tools can be started.
  TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  ExecRunner runner;
  // The shapes of cleanup steps, with the programs not to be found.
  for (const Command& command :
       {Cmd("ip", {"route", "del", "0.0.0.0/1", "dev", "talvoro0"}, true),
        Cmd("iptables", {"-D", "OUTPUT", "-j", "TALVORO_OUTPUT"}, true),
        Cmd("resolvectl", {"revert", "talvoro0"}, true), Cmd("nft", {"delete", "table", "inet", "talvoro"}, true)}) {
    // Each command has a shape that can count as done, but a program that never started has
    // printed nothing. With empty output no absence text matches, so the failure stands.
    auto result = runner.Run(base::Background(), command);
    // Cuts off the name and one space: "ip route del" loses three characters. This needs at least
    // one argument, since the text form adds no space without any.
    std::string args = command.String().substr(command.Name.size() + 1);
    // The message ends in a colon and a space because the output that would follow is empty.
    EXPECT_THAT(result, HasError(fmt::format("{} [{}] failed: exec: \"{}\": executable file not found in $PATH: ",
                                             command.Name, args, command.Name)));
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(base::Is(result.error(), base::Code::kNotFound)) << command.String();
  }
}

TEST(ExecRunner, ContextEndKillsTheChildAndWins) {
  TempDir dir;
  ExecRunner runner;
  // A file that only a surviving child would create, passed to the script as $1.
  const std::string marker = dir.Sub("survived");
  // A child that would leave a mark if it were not killed.
  Command slow = Cmd("sh", {"-c", "sleep 1; touch \"$1\"", "sh", marker});

  // The caller's 100 ms end long before the runner's default limit of 30 seconds. After a failure
  // the runner asks the caller's context first, ahead of the absence check and the wrapping, so
  // the bare context error comes back without the command's name.
  auto [timed, cancelTimed] = base::WithTimeout(base::Background(), std::chrono::milliseconds(100));
  auto result = runner.Run(timed, slow);
  EXPECT_THAT(result, HasError("context deadline exceeded"));
  EXPECT_TRUE(base::Is(result.error(), base::Code::kDeadlineExceeded));

  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Run blocks this thread, so the cancellation has to come from another one while the child is
  // still sleeping.
  std::jthread canceller([&cancel = cancel] {
    (void)base::SleepFor(base::Background(), std::chrono::milliseconds(100));
    cancel();
  });
  result = runner.Run(ctx, slow);
  EXPECT_THAT(result, HasError("context canceled"));
  EXPECT_TRUE(base::Is(result.error(), base::Code::kCanceled));
  // The thread uses cancel by reference; joining it here makes sure that it has finished with it.
  canceller.join();

  // Already ended: nothing starts.
  result = runner.Run(ctx, Cmd("touch", {marker}));
  EXPECT_THAT(result, HasError("context canceled"));

  (void)base::SleepFor(base::Background(), std::chrono::milliseconds(1300));
  // The wait of 1300 ms is longer than the child's own sleep of one second, so a child that
  // outlived the kill would have left the file by now.
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ExecRunner, AHungProgramIsKilledAtTheRunnersOwnDeadline) {
  TempDir dir;
  // This limit belongs to the runner. The context passed to Run below never ends, so the deadline
  // that expires can only be the runner's own.
  ExecRunner runner(std::chrono::milliseconds(150));
  const std::string marker = dir.Sub("survived");
  Command hung = Cmd("sh", {"-c", "sleep 1; touch \"$1\"", "sh", marker});

  auto result = runner.Run(base::Background(), hung);
  // A failure of the command, not of the caller's context: it names the
  // command and the deadline, and the cause stays testable.
  ASSERT_FALSE(result.ok());
  // Searching backwards from position 0 finds a match only at the very start, so this tests the
  // prefix. What follows it, the cause and the output, is left open.
  EXPECT_EQ(
      result.error().message().rfind("sh [-c sleep 1; touch \"$1\" sh " + marker + "] failed: killed after 150 ms", 0),
      0u)
      << result.error().message();
  EXPECT_TRUE(base::Is(result.error(), base::Code::kDeadlineExceeded));

  // Programs within the deadline are unaffected.
  EXPECT_THAT(runner.Run(base::Background(), Cmd("true", {})), IsOk());

  (void)base::SleepFor(base::Background(), std::chrono::milliseconds(1200));
  // As above, the wait outlasts the child's sleep of one second, so a missing file means that it
  // was killed.
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ExecRunner, ResolvConfRunsInProcessWithResultUnchanged) {
  TempDir dir;
  // Nothing on the search path: a success cannot come from a started program.
  TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  ExecRunner runner;
  // The text comes back bare, without the name and arguments that a failed child program would put
  // in front.
  EXPECT_THAT(runner.Run(base::Background(), Cmd("talvoro-resolvconf", {"bogus"})),
              HasError("invalid internal resolv.conf command"));
  EXPECT_THAT(
      runner.Run(base::Background(), Cmd("talvoro-resolvconf", {"restore", dir.Sub("resolv.conf"), "relative/backup"})),
      HasError("resolv.conf and backup must be distinct absolute paths"));
  // A restore without a backup does nothing and succeeds.
  EXPECT_THAT(runner.Run(base::Background(),
                         Cmd("talvoro-resolvconf", {"restore", dir.Sub("resolv.conf"), dir.Sub("resolv.conf.backup")})),
              IsOk());
  // The restore that has just succeeded is repeated with an ended context; the context is the only
  // difference, so it is what makes the call fail.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_THAT(
      runner.Run(ctx, Cmd("talvoro-resolvconf", {"restore", dir.Sub("resolv.conf"), dir.Sub("resolv.conf.backup")})),
      HasError("context canceled"));
}

// ---- the table against the real tools, in the test's own namespace ----

class PrivilegedCommands : public ::testing::Test {
 protected:
  // The sandbox check has to come first: Reset flushes the whole nft ruleset and deletes links in
  // whatever network namespace the test is running in.
  void SetUp() override {
    TALVORO_REQUIRE_SANDBOX();
    Reset();
  }
  // GoogleTest calls TearDown even when SetUp skipped the test, so the sandbox is asked for again
  // before anything is flushed.
  void TearDown() override {
    if (::talvoro::testing::SandboxMissingReason().empty()) Reset();
  }
  // Used before and after each test, when the links may or may not exist, so missing ones are
  // ignored and the script ends in true. Deleting uplink0 takes its veth peer uplink0p with it.
  static void Reset() {
    ::talvoro::testing::Shell(
        "nft flush ruleset; ip link del talvoro0 2>/dev/null; ip link del uplink0 2>/dev/null; true");
  }
  // A failed assertion here leaves this helper only; the calling test carries on with its next
  // line.
  static void Sh(const std::string& script) { ASSERT_EQ(::talvoro::testing::Shell(script), 0) << script; }

  // The command run by itself: its exit and combined output.
  static base::Captured RunDirect(const Command& command) {
    // Built in the same way as in ExecRunner, and run with the same LC_ALL=C, so that the output
    // is the very text the runner would have to judge.
    std::vector<std::string> argv{command.Name};
    argv.insert(argv.end(), command.Args.begin(), command.Args.end());
    auto captured = base::RunCapture(base::Background(), argv, base::EnvironWith({"LC_ALL=C"}));
    // An ASSERT needs a function returning void, so this one records the failure and hands back an
    // empty result below.
    EXPECT_THAT(captured, IsOk());
    return captured.ok() ? *captured : base::Captured{};
  }

  // Uses the defaults: a limit of 30 seconds for each program, and lists run as transactions where
  // possible.
  ExecRunner runner;
};

TEST_F(PrivilegedCommands, RealAbsentObjectsCountAsDone) {
  // An uplink and a device that is about to disappear, a table and a chain
  // that exist, so that each step below meets a different absent object.
  Sh("ip link add uplink0 type veth peer name uplink0p && ip addr add 198.19.0.2/24 dev uplink0 && "
     "ip link set uplink0p up && ip link set uplink0 up");
  // An existing chain without rules makes "-D TALVORO_PRESENT -j ACCEPT" fail over the missing
  // rule. In a chain that does not exist it would fail over the chain, which is a different
  // message.
  Sh("iptables -N TALVORO_PRESENT && ip6tables -N TALVORO_PRESENT");
  struct Case {
    // A shell script run before the command, or empty for none. Its effects stay in place for the
    // rows after it.
    const char* setup;
    Command command;
  };
  // The order matters for nft: the first row runs while no table exists and gets the plain
  // message, then the second adds talvoro, which gives nft a name to suggest for talvoro2.
  const Case cases[] = {
      {"", Cmd("nft", {"delete", "table", "inet", "talvoro"}, true)},
      {"nft add table inet talvoro", Cmd("nft", {"delete", "table", "inet", "talvoro2"}, true)},
      {"", Cmd("iptables", {"-D", "OUTPUT", "-j", "TALVORO_OUTPUT"}, true)},
      {"", Cmd("iptables", {"-D", "OUTPUT", "-g", "TALVORO_OUTPUT"}, true)},
      {"", Cmd("iptables", {"-D", "OUTPUT", "-p", "tcp", "-j", "ACCEPT"}, true)},
      {"", Cmd("iptables", {"-D", "TALVORO_PRESENT", "-j", "ACCEPT"}, true)},
      {"", Cmd("iptables", {"-F", "TALVORO_OUTPUT"}, true)},
      {"", Cmd("iptables", {"-X", "TALVORO_OUTPUT"}, true)},
      {"", Cmd("ip6tables", {"-D", "OUTPUT", "-j", "TALVORO_OUTPUT"}, true)},
      {"", Cmd("ip6tables", {"-D", "OUTPUT", "-p", "tcp", "-j", "ACCEPT"}, true)},
      {"", Cmd("ip6tables", {"-F", "TALVORO_OUTPUT"}, true)},
      {"", Cmd("ip6tables", {"-X", "TALVORO_OUTPUT"}, true)},
      {"", Cmd("ip", {"route", "del", "0.0.0.0/1", "dev", "talvoro0"}, true)},
      {"", Cmd("ip", {"route", "del", "0.0.0.0/1", "dev", "uplink0"}, true)},
      {"", Cmd("ip", {"route", "del", "198.51.100.7"}, true)},
      {"", Cmd("ip", {"link", "set", "dev", "talvoro0", "down"}, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command.String());
    if (*c.setup) Sh(c.setup);
    // The tool itself fails, and its real words are what the table accepts.
    base::Captured direct = RunDirect(c.command);
    // The tool must fail by itself; had it succeeded, the runner's success below would prove
    // nothing about absence.
    EXPECT_FALSE(direct.state.Success()) << direct.output;
    EXPECT_TRUE(cleanupAlreadyAbsent(c.command.Name, c.command.Args, false, direct.output)) << direct.output;
    // The direct run failed and removed nothing, so the runner meets the same missing object and
    // has to turn that failure into success.
    EXPECT_THAT(runner.Run(base::Background(), c.command), IsOk());
    // Without the optional mark the decision is the same.
    Command plain = c.command;
    // Only the copy is changed, as the rows are constant. The flag is carried along but decides
    // nothing.
    plain.Optional = false;
    EXPECT_THAT(runner.Run(base::Background(), plain), IsOk());
  }
}

// A route of the host's put back by an undo, where its device, gateway or
// source address has gone since: the real words count as done there, and
// stay a failure in an apply list.
TEST_F(PrivilegedCommands, RealRestoresWhoseNetworkIsGoneCountAsDoneOnlyWhenUndoing) {
  Sh("ip link add uplink0 type veth peer name uplink0p && ip addr add 198.19.0.2/24 dev uplink0 && "
     "ip link set uplink0p up && ip link set uplink0 up");
  struct Case {
    // Changes the network before the row's command. The rows build on each other: one takes
    // uplink0 down and the next brings it up again before removing its addresses.
    const char* setup;
    Command command;
  };
  // In turn: a device that does not exist, a gateway outside the device's network, the same
  // gateway with no device named, a source address the host does not have, a device that is down,
  // and a gateway that became unreachable when the addresses were flushed.
  const Case cases[] = {
      {"", Cmd("ip", {"route", "replace", "203.0.113.7", "via", "198.19.0.1", "dev", "wlan9"})},
      {"", Cmd("ip", {"route", "replace", "203.0.113.7", "via", "198.18.0.1", "dev", "uplink0"})},
      {"", Cmd("ip", {"route", "replace", "203.0.113.7", "via", "198.18.0.1"})},
      {"", Cmd("ip", {"route", "replace", "203.0.113.7", "via", "198.19.0.1", "dev", "uplink0", "src", "198.19.0.77"})},
      {"ip link set uplink0 down", Cmd("ip", {"route", "replace", "203.0.113.7", "dev", "uplink0"})},
      {"ip link set uplink0 up && ip addr flush dev uplink0",
       Cmd("ip", {"route", "replace", "203.0.113.7", "via", "198.19.0.1", "dev", "uplink0"})},
  };
  // Runs each list command by itself, for comparison with the default runner, which looks for
  // transactions first. Both must give the same verdict.
  ExecRunner oneByOne(kHostCommandTimeout, ExecRunner::Execution::kOneByOne);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command.String());
    if (*c.setup) Sh(c.setup);
    base::Captured direct = RunDirect(c.command);
    EXPECT_FALSE(direct.state.Success()) << direct.output;
    EXPECT_TRUE(restoreTargetGone(c.command.Name, c.command.Args, direct.output)) << direct.output;
    // As part of an undo, the failure counts as done in either way of running lists.
    EXPECT_THAT(RunAllBestEffort(base::Background(), &runner, {c.command}), IsOk());
    EXPECT_THAT(RunAllBestEffort(base::Background(), &oneByOne, {c.command}), IsOk());
    // The same command in an apply list fails and carries the tool's own words, because only the
    // mode passed down with the list permits the exception.
    EXPECT_THAT(RunAll(base::Background(), &runner, {c.command}), HasErrorContaining(direct.output));
    EXPECT_THAT(RunAll(base::Background(), &oneByOne, {c.command}), HasErrorContaining(direct.output));
    // A single Run counts as an apply too: it uses the mode that stops at a failure.
    EXPECT_THAT(runner.Run(base::Background(), c.command), HasErrorContaining(direct.output));
    // None of the runs installed the route. Success in the undo lists means that there was nothing
    // to restore, not that the route came back.
    EXPECT_EQ(::talvoro::testing::ShellOutput("ip route show 203.0.113.7"), "");
  }
}

TEST_F(PrivilegedCommands, RealNftSuggestionAndMissingChainForms) {
  // Gives nft a table to suggest; without one it would print the plain message and the other
  // branch would be tested.
  Sh("nft add table inet talvoro");
  Command command = Cmd("nft", {"delete", "table", "inet", "talvoro2"});
  base::Captured direct = RunDirect(command);
  // This is the suggestion form, not the plain "could not process" one.
  EXPECT_EQ(direct.output.find("Could not process rule"), std::string::npos) << direct.output;
  // Compares the first two lines, the ones the check relies on, and leaves out the marker line
  // that follows them.
  EXPECT_THAT(direct.output, StartsWith("Error: No such file or directory; did you mean table \xE2\x80\x98talvoro"
                                        "\xE2\x80\x99 in family inet?\ndelete table inet talvoro2\n"));
  EXPECT_THAT(runner.Run(base::Background(), command), IsOk());

  Command jump = Cmd("iptables", {"-D", "OUTPUT", "-j", "TALVORO_OUTPUT"});
  direct = RunDirect(jump);
  // The version banner at the start is what the missing-chain check looks for first, before it
  // compares the chain's name.
  EXPECT_THAT(direct.output, StartsWith("iptables v"));
  EXPECT_NE(direct.output.find(": Chain 'TALVORO_OUTPUT' does not exist\n"), std::string::npos) << direct.output;
  // Neither of the two fixed iptables texts may be accepting this output by chance; without them,
  // success below has to come from the check of the banner and the chain name.
  EXPECT_EQ(direct.output.find("No chain/target/match"), std::string::npos) << direct.output;
  EXPECT_THAT(runner.Run(base::Background(), jump), IsOk());
}

TEST_F(PrivilegedCommands, RealFailuresThatAreNotAbsenceFailWithTheWholeOutput) {
  // With the chain and the table present, the create command meets a duplicate and the nft
  // removals fail over a missing chain, another family or a surplus word, not over a missing table
  // of their own.
  Sh("iptables -N TALVORO_OUTPUT && nft add table inet talvoro");
  // The route replacement prints words that an undo list would accept; through Run they remain a
  // failure.
  const Command cases[] = {
      // The plans delete before they create, so a second create is a fault.
      Cmd("iptables", {"-N", "TALVORO_OUTPUT"}),
      Cmd("ip", {"route", "replace", "0.0.0.0/1", "dev", "talvoro0"}),
      // Removals outside the table.
      Cmd("ip", {"link", "del", "talvoro0"}, true),
      Cmd("nft", {"delete", "chain", "inet", "talvoro", "output"}, true),
      // nft suggests the same name in another family: not this command's table.
      Cmd("nft", {"delete", "table", "ip", "talvoro"}, true),
      // A syntax error is never absence.
      Cmd("nft", {"delete", "table", "inet", "talvoro", "extra"}, true),
      Cmd("ip", {"route", "del", "not-an-address"}, true),
  };
  for (const Command& command : cases) {
    SCOPED_TRACE(command.String());
    base::Captured direct = RunDirect(command);
    // Each command fails here without changing anything, so the runner meets the same state and
    // its message can be compared with this output in full.
    ASSERT_FALSE(direct.state.Success()) << direct.output;
    // With an empty output, the comparison below could not show that the tool's words reach the
    // error.
    ASSERT_FALSE(direct.output.empty());
    std::string args = command.String().substr(command.Name.size() + 1);
    // The cause in the message is the text of the exit state, so the expected error can be put
    // together from the direct run alone.
    EXPECT_THAT(
        runner.Run(base::Background(), command),
        HasError(fmt::format("{} [{}] failed: {}: {}", command.Name, args, direct.state.String(), direct.output)));
  }
}

TEST_F(PrivilegedCommands, RealPermissionErrorsAreNotTolerated) {
  // Finds the helper beside the running test binary through /proc, so the test does not depend on
  // the working directory.
  std::string helper = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "netops_test_helper";
  // All rows have shapes that may count as done. The chain and the table they name do not even
  // exist after Reset, yet the tools report the denial, and none of the absence texts may match
  // that.
  const Command cases[] = {
      Cmd("iptables", {"-D", "OUTPUT", "-j", "TALVORO_OUTPUT"}, true),
      Cmd("ip6tables", {"-F", "TALVORO_OUTPUT"}, true),
      Cmd("ip", {"route", "del", "0.0.0.0/1", "dev", "lo"}, true),
      Cmd("ip", {"link", "set", "dev", "lo", "down"}, true),
      Cmd("nft", {"delete", "table", "inet", "talvoro"}, true),
  };
  for (const Command& command : cases) {
    SCOPED_TRACE(command.String());
    std::vector<std::string> argv{helper, "run-unprivileged", command.Name};
    argv.insert(argv.end(), command.Args.begin(), command.Args.end());
    auto captured = base::RunCapture(base::Background(), argv);
    ASSERT_THAT(captured, IsOk());
    // The helper's own exit code, not the tool's; the tool's status is inside the printed error.
    EXPECT_EQ(captured->state.exit_code, 1) << captured->output;
    std::string args = command.String().substr(command.Name.size() + 1);
    // Stops before the status number, so the tools may differ in the one they exit with.
    EXPECT_THAT(captured->output, StartsWith(fmt::format("{} [{}] failed: exit status ", command.Name, args)));
    // The tools word a denial differently, so either text is accepted, as long as the error shows
    // it.
    bool permission = captured->output.find("Operation not permitted") != std::string::npos ||
                      captured->output.find("Permission denied") != std::string::npos;
    EXPECT_TRUE(permission) << captured->output;
  }
}

}  // namespace
}  // namespace talvoro::netops
