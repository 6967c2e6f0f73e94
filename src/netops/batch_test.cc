#include "netops/batch.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/process.h"
#include "netops/fulltunnel.h"
#include "netops/gateway.h"
#include "netops/killswitch.h"
#include "netops/manager.h"
#include "netops/plan_helpers.h"
#include "netops/resolvconf.h"
#include "netops/testing/netns.h"
#include "netops/testing/plan_rows.h"
#include "tests/scoped_env.h"
#include "tests/testing.h"

namespace talvoro::netops {
namespace {

using ::talvoro::testing::HasError;
using ::talvoro::testing::IsOk;
using ::talvoro::testing::ScopedEnv;
using ::talvoro::testing::TempDir;
using testing::A;
using testing::Cmd;
using testing::Opt;
using testing::P;

const BatchTools kAllTools{.nft = true, .iptables = true, .ip6tables = true};

// The stretches a list falls into, as the runner takes them: a batch's
// program and input, or the text of a command that runs by itself.
std::vector<std::string> Stretches(const std::vector<Command>& commands, const BatchTools& tools = kAllTools) {
  std::vector<std::string> out;
  std::span<const Command> rest(commands);
  while (!rest.empty()) {
    std::optional<Batch> batch = nextBatch(rest, tools);
    if (!batch) {
      out.push_back(rest[0].String());
      rest = rest.subspan(1);
      continue;
    }
    EXPECT_GE(batch->count, 2u);
    out.push_back(fmt::format("{} <<\n{}", fmt::join(batch->argv, " "), batch->input));
    rest = rest.subspan(batch->count);
  }
  return out;
}

KillSwitchConfig GuardConfig(const std::string& name) {
  KillSwitchConfig c;
  c.Name = name;
  c.Interface = "talvoro0";
  c.Endpoint = A("203.0.113.7");
  c.Port = 443;
  c.Protocol = "tcp";
  c.Bypasses = {{A("198.51.100.4"), 8443, ""}};
  c.LocalBypasses = {{"br-lan", P("192.168.1.0/24")}};
  return c;
}

TEST(NextBatch, NftGuardIsOneScriptAfterItsRemoval) {
  auto plan = NftFailClosedGuardPlan(GuardConfig(std::string(kNftFailClosedGuardTable)));
  ASSERT_THAT(plan, IsOk());
  EXPECT_EQ(Stretches(plan->Apply),
            (std::vector<std::string>{
                "nft delete table inet talvoro_guard",
                "nft -f - <<\n"
                "add table inet talvoro_guard\n"
                "add chain inet talvoro_guard output { type filter hook output priority -10 ; policy drop ; }\n"
                "add rule inet talvoro_guard output oifname lo accept\n"
                "add rule inet talvoro_guard output meta nfproto ipv6 drop\n"
                "add rule inet talvoro_guard output oifname br-lan ip daddr 192.168.1.0/24 accept\n"
                "add rule inet talvoro_guard output ip daddr 203.0.113.7 tcp dport 443 accept\n"
                "add rule inet talvoro_guard output ip daddr 198.51.100.4 tcp dport 8443 accept\n"
                "add rule inet talvoro_guard output oifname talvoro0 accept\n",
            }));
  // The removal alone is a single command.
  EXPECT_EQ(Stretches(plan->Rollback), (std::vector<std::string>{"nft delete table inet talvoro_guard"}));
}

TEST(NextBatch, TableRemovalsGoIntoTheScriptWhereTheTablesSayHow) {
  auto guard = NftFailClosedGuardPlan(GuardConfig(std::string(kNftFailClosedGuardTable)));
  ASSERT_THAT(guard, IsOk());
  std::vector<Command> apply = guard->Apply;
  apply.resize(3);
  // The gateway guard joined after it, as the daemon joins them.
  apply.push_back(Opt("nft delete table inet talvoro_gateway_guard"));
  apply.push_back(Cmd("nft add table inet talvoro_gateway_guard"));
  const std::string rest =
      "add table inet talvoro_guard\n"
      "add chain inet talvoro_guard output { type filter hook output priority -10 ; policy drop ; }\n";
  auto with = [](std::vector<NftTable> tables) {
    BatchTools tools = kAllTools;
    tools.nftTables = std::move(tables);
    return tools;
  };
  struct Case {
    const char* why;
    BatchTools tools;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"no tables: each removal as adding and removing, one script for both guards",
       with({}),
       {"nft -f - <<\nadd table inet talvoro_guard\ndelete table inet talvoro_guard\n" + rest +
        "add table inet talvoro_gateway_guard\ndelete table inet talvoro_gateway_guard\n"
        "add table inet talvoro_gateway_guard\n"}},
      {"tables there and others of the family: removed as they are",
       with({{"inet", "talvoro_guard"}, {"inet", "talvoro"}}),
       {"nft -f - <<\ndelete table inet talvoro_guard\n" + rest +
        "add table inet talvoro_gateway_guard\ndelete table inet talvoro_gateway_guard\n"
        "add table inet talvoro_gateway_guard\n"}},
      {"a table of another family, which nft could name: the removal runs by itself",
       with({{"ip", "filter"}}),
       {"nft delete table inet talvoro_guard", "nft -f - <<\n" + rest, "nft delete table inet talvoro_gateway_guard",
        "nft add table inet talvoro_gateway_guard"}},
      {"the tables unknown",
       kAllTools,
       {"nft delete table inet talvoro_guard", "nft -f - <<\n" + rest, "nft delete table inet talvoro_gateway_guard",
        "nft add table inet talvoro_gateway_guard"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(Stretches(apply, c.tools), c.want);
  }
  // A removal by handle leaves the tables unknown from there on (the runner
  // reads them again for the next stretch).
  const std::vector<Command> byHandle = {Cmd("nft add table inet t"), Cmd("nft delete table inet t handle 3"),
                                         Opt("nft delete table inet u"), Cmd("nft add table inet u")};
  auto first = nextBatch(byHandle, with({}));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->count, 2u);
  EXPECT_EQ(first->input, "add table inet t\ndelete table inet t handle 3\n");
}

TEST(NextBatch, IptablesGuardDeclaresAndRemovesItsChainInTheRestore) {
  auto plan = IptablesFailClosedGuardPlan(GuardConfig(std::string(kIptablesFailClosedGuardChain)));
  ASSERT_THAT(plan, IsOk());
  EXPECT_EQ(Stretches(plan->Apply), (std::vector<std::string>{
                                        "iptables -D OUTPUT -j TALVORO_GUARD",
                                        "iptables-restore --noflush <<\n"
                                        "*filter\n"
                                        ":TALVORO_GUARD - [0:0]\n"
                                        "-X TALVORO_GUARD\n"
                                        "-N TALVORO_GUARD\n"
                                        "-A TALVORO_GUARD -o lo -j ACCEPT\n"
                                        "-A TALVORO_GUARD -o br-lan -d 192.168.1.0/24 -j ACCEPT\n"
                                        "-A TALVORO_GUARD -d 203.0.113.7/32 -p tcp --dport 443 -j ACCEPT\n"
                                        "-A TALVORO_GUARD -d 198.51.100.4/32 -p tcp --dport 8443 -j ACCEPT\n"
                                        "-A TALVORO_GUARD -o talvoro0 -j ACCEPT\n"
                                        "-A TALVORO_GUARD -j DROP\n"
                                        "-I OUTPUT 1 -j TALVORO_GUARD\n"
                                        "COMMIT\n",
                                        "ip6tables -D OUTPUT -j TALVORO_GUARD",
                                        "ip6tables-restore --noflush <<\n"
                                        "*filter\n"
                                        ":TALVORO_GUARD - [0:0]\n"
                                        "-X TALVORO_GUARD\n"
                                        "-N TALVORO_GUARD\n"
                                        "-A TALVORO_GUARD -o lo -j ACCEPT\n"
                                        "-A TALVORO_GUARD -j DROP\n"
                                        "-I OUTPUT 1 -j TALVORO_GUARD\n"
                                        "COMMIT\n",
                                    }));
  // Removals alone keep their own processes: a restore would leave the
  // filter table behind on a host that has none.
  EXPECT_EQ(Stretches(plan->Rollback), (std::vector<std::string>{
                                           "iptables -D OUTPUT -j TALVORO_GUARD",
                                           "iptables -F TALVORO_GUARD",
                                           "iptables -X TALVORO_GUARD",
                                           "ip6tables -D OUTPUT -j TALVORO_GUARD",
                                           "ip6tables -F TALVORO_GUARD",
                                           "ip6tables -X TALVORO_GUARD",
                                       }));
}

TEST(NextBatch, WhatRunsByItself) {
  const Command add = Cmd("nft add table inet t");
  const Command rule = Cmd("nft add rule inet t c accept");
  struct Case {
    const char* why;
    std::vector<Command> commands;
    BatchTools tools;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a single command gains nothing", {add}, kAllTools, {"nft add table inet t"}},
      {"a tool without transactions here",
       {Cmd("iptables -N C"), Cmd("iptables -A C -j DROP")},
       {.nft = true, .iptables = false, .ip6tables = true},
       {"iptables -N C", "iptables -A C -j DROP"}},
      {"listing and flushing are not changes of objects",
       {Cmd("nft list ruleset"), Cmd("nft flush ruleset"), add, rule},
       kAllTools,
       {"nft list ruleset", "nft flush ruleset", "nft -f - <<\nadd table inet t\nadd rule inet t c accept\n"}},
      {"an option after the command, a negative number is none",
       {add, Cmd("nft add chain inet t c { type filter hook output priority -10 ; }"), Cmd("nft add table inet u -a"),
        rule},
       kAllTools,
       {"nft -f - <<\nadd table inet t\nadd chain inet t c { type filter hook output priority -10 ; }\n",
        "nft add table inet u -a", "nft add rule inet t c accept"}},
      {"a line break would split the line",
       {add, Command{"nft", {"add", "rule", "inet", "t", "c", "accept\nadd"}}, rule},
       kAllTools,
       {"nft add table inet t", "nft add rule inet t c accept\nadd", "nft add rule inet t c accept"}},
      {"a table removed by its handle is never absent but by mistake; by its name in any family it may be",
       {add, Cmd("nft delete table inet t handle 3"), Cmd("nft delete table ip t")},
       kAllTools,
       {"nft -f - <<\nadd table inet t\ndelete table inet t handle 3\n", "nft delete table ip t"}},
      {"removals that may meet an absent object",
       {Cmd("nft delete table inet t"), Cmd("iptables -D OUTPUT -j C"), Cmd("iptables -F C"), Cmd("iptables -N D"),
        Cmd("iptables -X C"), Cmd("iptables -N C")},
       kAllTools,
       {"nft delete table inet t", "iptables -D OUTPUT -j C", "iptables -F C", "iptables -N D", "iptables -X C",
        "iptables -N C"}},
      {"a flush and removal of different chains",
       {Cmd("iptables -F C"), Cmd("iptables -X D"), Cmd("iptables -N C")},
       kAllTools,
       {"iptables -F C", "iptables -X D", "iptables -N C"}},
      {"the two families never share a restore",
       {Cmd("iptables -N C"), Cmd("ip6tables -N C"), Cmd("ip6tables -A C -j DROP")},
       kAllTools,
       {"iptables -N C", "ip6tables-restore --noflush <<\n*filter\n-N C\n-A C -j DROP\nCOMMIT\n"}},
      {"words a restore reads otherwise, and options of the restore itself",
       {Cmd("iptables -N C"), Command{"iptables", {"-A", "C", "-m", "comment", "--comment", "two words"}},
        Cmd("iptables -t nat -N C"), Cmd("iptables -N C -w"), Cmd("iptables -N C --table=nat"),
        Command{"iptables", {"-A", "C", "-j", ""}}, Cmd("iptables -A C -m comment --comment #x")},
       kAllTools,
       {"iptables -N C", "iptables -A C -m comment --comment two words", "iptables -t nat -N C", "iptables -N C -w",
        "iptables -N C --table=nat", "iptables -A C -j ", "iptables -A C -m comment --comment #x"}},
      {"other programs never",
       {Cmd("ip route del 0.0.0.0/1"), Cmd("ip route del 128.0.0.0/1")},
       kAllTools,
       {"ip route del 0.0.0.0/1", "ip route del 128.0.0.0/1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(Stretches(c.commands, c.tools), c.want);
  }
}

// The tunnel's link, address and routes: one ip batch, behind the kill
// switch's script; the resolv.conf rewrite runs by itself.
TEST(NextBatch, IpCommandsThatSetAStateAreOneBatch) {
  FullTunnelConfig c;
  c.TunName = "talvoro0";
  c.TunAddress = P("10.128.225.1/32");
  c.Endpoint = A("203.0.113.7");
  c.EndpointGateway = A("192.0.2.1");
  c.EndpointDevice = "eth0";
  c.DNSMode = "resolvconf";
  c.DNSServers = {A("10.128.225.1")};
  c.ResolvConfBackupPath = "/state/netops/resolv.conf.backup";
  auto plan = FullTunnelPlan(c);
  ASSERT_THAT(plan, IsOk());
  const BatchTools tools{.nft = true, .iptables = true, .ip6tables = true, .ip = true};
  std::vector<std::string> stretches = Stretches(plan->Apply, tools);
  ASSERT_EQ(stretches.size(), 2u);
  EXPECT_EQ(stretches[0],
            "ip -batch - <<\n"
            "link set dev talvoro0 mtu 1350\n"
            "addr replace 10.128.225.1/32 dev talvoro0\n"
            "link set dev talvoro0 up\n"
            "route replace 203.0.113.7 via 192.0.2.1 dev eth0\n"
            "route replace 0.0.0.0/1 dev talvoro0\n"
            "route replace 128.0.0.0/1 dev talvoro0\n");
  EXPECT_THAT(stretches[1], ::testing::StartsWith(std::string(kResolvConfCommand) + " apply"));
  // Without iproute2's ip, each runs by itself.
  EXPECT_EQ(Stretches(plan->Apply, kAllTools).size(), plan->Apply.size());
  // The rollback removes: nothing there may run twice.
  EXPECT_EQ(Stretches(plan->Rollback, tools).size(), plan->Rollback.size());

  // What a second run would change, or what ip reads otherwise, stays
  // out.
  struct Case {
    std::string why;
    std::vector<Command> commands;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"removals",
       {Cmd("ip route del 0.0.0.0/1 dev t"), Cmd("ip route del 10.0.0.1"), Cmd("ip link set dev t down")},
       {"ip route del 0.0.0.0/1 dev t", "ip route del 10.0.0.1", "ip link set dev t down"}},
      {"additions and moves",
       {Cmd("ip addr add 10.0.0.1/32 dev t"), Cmd("ip rule add fwmark 1 table 7"), Cmd("ip link set dev t netns n"),
        Cmd("ip link set dev t up")},
       {"ip addr add 10.0.0.1/32 dev t", "ip rule add fwmark 1 table 7", "ip link set dev t netns n",
        "ip link set dev t up"}},
      {"options and words ip would read otherwise",
       {Cmd("ip -json route replace 10.0.0.1 dev t"), Command{"ip", {"route", "replace", "10.0.0.1", "dev", "a b"}},
        Cmd("ip route replace 10.0.0.1 dev #t"), Cmd("ip link set dev t up")},
       {"ip -json route replace 10.0.0.1 dev t", "ip route replace 10.0.0.1 dev a b",
        "ip route replace 10.0.0.1 dev #t", "ip link set dev t up"}},
      {"a stretch ends at the first that cannot go in",
       {Cmd("ip link set dev t up"), Cmd("ip route replace 10.0.0.1 dev t table 7"), Cmd("ip route del 10.0.0.2"),
        Cmd("ip route replace 10.0.0.2 dev t"), Cmd("ip link set dev t down")},
       {"ip -batch - <<\nlink set dev t up\nroute replace 10.0.0.1 dev t table 7\n", "ip route del 10.0.0.2",
        "ip -batch - <<\nroute replace 10.0.0.2 dev t\nlink set dev t down\n"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.why);
    EXPECT_EQ(Stretches(tc.commands, tools), tc.want);
  }
}

// A chain's clean-up steps are about an absent chain only where they name
// a chain: flushed or removed, or a jump to one the list removes.
TEST(RemovesAbsentChain, OnlyAChainsOwnCleanUp) {
  const std::vector<Command> cleanup = chainCleanupCommands("iptables", "OUTPUT", "TALVORO_GUARD");
  const std::vector<std::string> none, there{"INPUT", "OUTPUT", "TALVORO_GUARD"};
  for (size_t i = 0; i < cleanup.size(); ++i) {
    SCOPED_TRACE(cleanup[i].String());
    EXPECT_TRUE(removesAbsentChain(std::span(cleanup).subspan(i), none));
    EXPECT_FALSE(removesAbsentChain(std::span(cleanup).subspan(i), there));
  }
  struct Case {
    std::string why;
    std::vector<Command> commands;
  };
  const std::vector<Case> never = {
      {"a jump whose chain the list does not remove", {Cmd("iptables -D OUTPUT -j TALVORO_GUARD")}},
      {"a rule with a target", {Cmd("iptables -D TALVORO_GUARD -j DROP"), Cmd("iptables -X TALVORO_GUARD")}},
      {"another table", {Cmd("iptables -t nat -F TALVORO_GUARD")}},
      {"a rule's removal", {Cmd("iptables -D OUTPUT -o lo -j ACCEPT")}},
      {"another program", {Cmd("nft delete table inet TALVORO_GUARD")}},
      {"nothing", {}},
  };
  for (const Case& c : never) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(removesAbsentChain(c.commands, none));
  }
}

// With the filter table there, a chain's clean-up (removals only, a rule's
// removal among them) is one restore; without, each runs by itself.
TEST(NextBatch, IptablesRemovalsAreOneRestoreWithTheFilterTableThere) {
  const std::vector<Command> cleanup = chainCleanupCommands("iptables", "OUTPUT", "TALVORO_GUARD");
  BatchTools there = kAllTools;
  there.iptablesFilter = true;
  EXPECT_EQ(Stretches(cleanup, there),
            (std::vector<std::string>{"iptables-restore --noflush <<\n*filter\n-D OUTPUT -j TALVORO_GUARD\n"
                                      ":TALVORO_GUARD - [0:0]\n-X TALVORO_GUARD\nCOMMIT\n"}));
  EXPECT_EQ(Stretches(cleanup, kAllTools).size(), cleanup.size());
  // The other family's table says nothing of this one.
  BatchTools otherThere = kAllTools;
  otherThere.ip6tablesFilter = true;
  EXPECT_EQ(Stretches(cleanup, otherThere).size(), cleanup.size());
  // A rule removed and one added, in one restore.
  EXPECT_EQ(Stretches({Cmd("iptables -D C -j DROP"), Cmd("iptables -A C -j ACCEPT")}, there),
            (std::vector<std::string>{"iptables-restore --noflush <<\n*filter\n-D C -j DROP\n-A C -j ACCEPT\nCOMMIT\n"}));
}

// A removal of a table the kernel does not hold is left out only where nft
// alone could not offer a table of another family in its place.
TEST(RemovesAbsentTable, WhereNftAloneWouldCountItAsDone) {
  const Command guard = Cmd("nft delete table inet talvoro_guard");
  struct Case {
    std::string why;
    Command command;
    std::vector<NftTable> tables;
    bool want;
  };
  const std::vector<Case> cases = {
      {"no table at all", guard, {}, true},
      {"the table is there", guard, {{"inet", "talvoro_guard"}}, false},
      {"others of its family, a similar name among them", guard, {{"inet", "talvoro"}, {"inet", "x"}}, true},
      {"another family's tables, none named alike", guard, {{"ip", "filter"}, {"ip6", "nat"}}, true},
      {"the same name in another family", guard, {{"ip", "talvoro_guard"}}, false},
      {"a similar name in another family", guard, {{"ip", "talvoro_guards"}}, false},
      {"a transposition in another family", guard, {{"ip", "talvoro_gaurd"}}, false},
      {"a name a third apart in another family", guard, {{"ip6", "talvoro"}}, false},
      {"by handle", Cmd("nft delete table inet t handle 3"), {}, false},
      {"another verb", Cmd("nft add table inet talvoro_guard"), {}, false},
      {"another program", Cmd("iptables -X talvoro_guard"), {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(removesAbsentTable(c.command, c.tables), c.want);
  }
}

// ---- the runner with stand-in tools: what runs, and the errors ----

// One script stands in for nft, iptables and iptables-restore (one file, as
// a multi-call binary). It logs each run and fails every command, or every
// script line, that holds the word "fail", with the command's own words.
class StandInTools : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = dir_.Sub("log");
    const std::string tool = dir_.Sub("bin/tool");
    std::filesystem::create_directories(dir_.Sub("bin"));
    ::talvoro::testing::WriteFile(tool,
                                  "#!/bin/sh\n"
                                  "name=${0##*/}\n"
                                  "case $name in *-restore) input=$(cat) ;; nft) [ \"$1\" = -f ] && input=$(cat) ;; "
                                  "esac\n"
                                  "if [ -n \"${input:-}\" ]; then printf '%s %s <<%s\\n' \"$name\" \"$*\" \"$input\" "
                                  ">>\"$LOG\"; case $input in *fail*) echo \"batch refused\"; exit 1 ;; esac; exit 0; "
                                  "fi\n"
                                  "printf '%s %s\\n' \"$name\" \"$*\" >>\"$LOG\"\n"
                                  "case \"$*\" in *fail*) echo \"cannot $*\"; exit 2 ;; esac\n",
                                  0755);
    for (const char* name : {"nft", "iptables", "iptables-restore", "ip6tables"}) {
      std::filesystem::create_symlink(tool, dir_.Sub(std::string("bin/") + name));
    }
  }

  std::vector<std::string> Log() { return base::Split(base::TrimSpace(::talvoro::testing::ReadFile(log_)), "\n"); }

  TempDir dir_;
  std::string log_;
  // The shell's own tools stay reachable; no firewall program is there.
  ScopedEnv path_{"PATH", dir_.Sub("bin") + ":/usr/bin:/bin"};
  ScopedEnv logEnv_{"LOG", dir_.Sub("log")};
};

TEST_F(StandInTools, ATransactionThatFailsIsReplayedOneByOne) {
  ExecRunner runner(std::chrono::seconds(10));
  const std::vector<Command> list = {
      Cmd("nft add table inet t"),   Cmd("nft add rule inet t c fail"), Cmd("nft add rule inet t c accept"),
      Cmd("iptables -N C"),          Cmd("iptables -A C -j DROP"),      Cmd("ip6tables -N C"),
      Cmd("ip6tables -A C -j DROP"),
  };
  // Applied: the failing command is named with its own output, and the
  // list stops there.
  EXPECT_THAT(RunAll(base::Background(), &runner, list),
              HasError("nft [add rule inet t c fail] failed: exit status 2: cannot add rule inet t c fail\n"));
  // The script, refused, and then its commands one by one up to the
  // failing one.
  const std::vector<std::string> replayed = {
      "nft -f - <<add table inet t", "add rule inet t c fail",     "add rule inet t c accept",
      "nft add table inet t",        "nft add rule inet t c fail",
  };
  EXPECT_EQ(Log(), replayed);

  // Rolled back: every command is attempted. ip6tables has no restore
  // program of the same file here, so its commands run one by one.
  ::talvoro::testing::WriteFile(log_, "");
  EXPECT_THAT(RunAllBestEffort(base::Background(), &runner, list),
              HasError("nft [add rule inet t c fail] failed: exit status 2: cannot add rule inet t c fail\n"));
  std::vector<std::string> attempted = replayed;
  for (const char* line : {"nft add rule inet t c accept", "iptables-restore --noflush <<*filter", "-N C",
                           "-A C -j DROP", "COMMIT", "ip6tables -N C", "ip6tables -A C -j DROP"}) {
    attempted.push_back(line);
  }
  EXPECT_EQ(Log(), attempted);

  // One by one, the same errors.
  ExecRunner oneByOne(std::chrono::seconds(10), ExecRunner::Execution::kOneByOne);
  ::talvoro::testing::WriteFile(log_, "");
  auto applied = RunAll(base::Background(), &oneByOne, list);
  auto undone = RunAllBestEffort(base::Background(), &oneByOne, list);
  EXPECT_THAT(applied, HasError("nft [add rule inet t c fail] failed: exit status 2: cannot add rule inet t c fail\n"));
  EXPECT_THAT(undone, HasError("nft [add rule inet t c fail] failed: exit status 2: cannot add rule inet t c fail\n"));
  EXPECT_EQ(Log().size(), 2u + list.size());
}

TEST_F(StandInTools, AnEndedContextStopsBeforeATransaction) {
  ExecRunner runner(std::chrono::seconds(10));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  const std::vector<Command> list = {Cmd("nft add table inet t"), Cmd("nft add rule inet t c accept")};
  EXPECT_THAT(RunAll(ctx, &runner, list), HasError("context canceled"));
  EXPECT_THAT(RunAllBestEffort(ctx, &runner, list), HasError("context canceled"));
  EXPECT_FALSE(std::filesystem::exists(log_));
}

// ---- the daemon's plans on the real kernel, both ways ----

// The same plan, from the same host state, run through a runner that uses
// transactions and through one that runs every command by itself: the
// host's state after each step, every error text, the manager's status and
// its state file must come out the same. The host is the sandbox namespace
// with an uplink (default route), a LAN link and the tunnel's link (veth
// pairs: nothing here sends traffic), and no firewall table at all, so that
// anything a transaction creates on its own shows.
//
// nft, iptables and ip6tables (and their restore programs) are reached
// through one logging wrapper on the search path, so that the test also
// sees that transactions were used; with `legacy` they are the legacy
// iptables programs.
class PrivilegedTransactions : public ::testing::Test {
 protected:
  using Execution = ExecRunner::Execution;

  // What a plan may change, as the tools show it, and the files of the
  // state directory (backups and the manager's state file) with their
  // contents.
  struct Observed {
    testing::HostState host;
    std::string links;
    std::string resolv;
    std::string files;
  };

  // What one way of running a scenario showed, step by step.
  struct Outcome {
    std::vector<std::string> texts;
    std::vector<Observed> states;
    // The firewall programs started, and how many of them were
    // transactions.
    size_t toolRuns = 0;
    size_t transactions = 0;
  };

  struct PlanCase {
    std::string name;
    CommandPlan plan;
    // Run as the fail-closed guards are: ApplyOverlay and RollbackOverlay.
    bool overlay = false;
  };

  void SetUp() override {
    TALVORO_REQUIRE_SANDBOX();
    ASSERT_EQ(testing::PristineNamespaceProblem(), "");
    // A network namespace of the test's own, inside the sandbox's, left
    // again in TearDown: whatever the plans leave behind (the legacy
    // iptables tables above all, which stay for a namespace's life) goes
    // with it. The programs started from this thread run in it.
    home_ = base::UniqueFd(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(home_.valid());
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << strerror(errno);
    inSandbox_ = true;
    using testing::MustShell;
    MustShell("ip link set lo up");
    // No link-local addresses: their duplicate address detection would
    // show in the observed state at random.
    for (const char* link : {"txup", "txl", "txtun"}) {
      MustShell(
          fmt::format("ip link add {0}0 type veth peer name {0}1 && ip link set {0}0 addrgenmode none && "
                      "ip link set {0}1 addrgenmode none && ip link set {0}1 up",
                      link));
    }
    MustShell("ip addr add 198.18.4.1/24 dev txup0 && ip link set txup0 up");
    MustShell("ip route add default via 198.18.4.2 dev txup0");
    MustShell("ip addr add 192.168.88.1/24 dev txl0 && ip link set txl0 up");
    originalPath_ = getenv("PATH") ? getenv("PATH") : "";
    resolv_ = ::talvoro::testing::ReadFile("/etc/resolv.conf");
    stateDir_ = dir_.Sub("state");
    log_ = dir_.Sub("tools.log");
  }

  void TearDown() override {
    if (!inSandbox_) return;
    path_.reset();
    std::filesystem::remove_all(stateDir_);
    ::talvoro::testing::WriteFile("/etc/resolv.conf", resolv_, 0644);
    EXPECT_EQ(setns(home_.get(), CLONE_NEWNET), 0) << strerror(errno);
  }

  // Puts the wrapper in front of the search path; the iptables programs are
  // the legacy ones with `legacy`.
  void UseTools(bool legacy) {
    path_.reset();
    const std::string bin = dir_.Sub(legacy ? "legacy-bin" : "bin");
    std::filesystem::create_directories(bin);
    std::string script = "#!/bin/sh\nprintf '%s\\n' \"${0##*/} $*\" >>'" + log_ + "'\ncase ${0##*/} in\n";
    for (std::string name : {"nft", "iptables", "iptables-restore", "ip6tables", "ip6tables-restore"}) {
      std::string real = name;
      if (legacy && name != "nft") {
        real = name.starts_with("ip6") ? "ip6tables-legacy" : "iptables-legacy";
        if (name.ends_with("-restore")) real += "-restore";
      }
      auto found = base::LookPath(real);
      ASSERT_THAT(found, IsOk()) << real;
      script += "  " + name + ") exec '" + *found + "' \"$@\" ;;\n";
      std::filesystem::create_symlink(bin + "/tool", bin + "/" + name);
    }
    script += "esac\nexit 127\n";
    ::talvoro::testing::WriteFile(bin + "/tool", script, 0755);
    path_.emplace("PATH", bin + ":" + originalPath_);
    legacy_ = legacy;
    Reset();
    baseline_ = Observe();
  }

  void Reset() {
    if (legacy_) ::talvoro::testing::Shell("for t in iptables-legacy ip6tables-legacy; do $t -F; $t -X; done");
    ::talvoro::testing::Shell(
        "nft flush ruleset; "
        "ip route flush 0.0.0.0/1; ip route flush 128.0.0.0/1; ip route del 203.0.113.7 2>/dev/null; "
        "ip link set txtun0 down; ip addr flush dev txtun0; ip link set txtun0 mtu 1500; "
        "echo 0 > /proc/sys/net/ipv4/ip_forward; true");
    std::filesystem::remove_all(stateDir_);
    ::talvoro::testing::WriteFile("/etc/resolv.conf", resolv_, 0644);
  }

  Observed Observe() {
    // One shell for every tool; a line of its own separates their outputs.
    // The nft ruleset without handles, which count up across the
    // namespace's life; the links without interface numbers and queueing
    // disciplines, which depend on what a link went through before.
    const std::string sep = "--talvoro-state--";
    std::vector<std::string> parts = base::Split(
        ::talvoro::testing::ShellOutput(fmt::format(
            "for c in 'ip -json route' 'ip -json -6 route' 'nft list ruleset' 'iptables -S' 'ip6tables -S' "
            "'cat /proc/sys/net/ipv4/ip_forward' 'ip -o link show' 'ip -o addr show'; do $c; echo; echo {}; done",
            sep)),
        "\n" + sep + "\n");
    EXPECT_EQ(parts.size(), 9u);
    parts.resize(9);
    Observed o;
    o.host = {.routes = parts[0],
              .routes6 = parts[1],
              .nft = parts[2],
              .iptables = parts[3],
              .ip6tables = parts[4],
              .ipForward = parts[5]};
    static const std::regex kLinkNoise(R"((^|\n)[0-9]+: | qdisc [a-z_]+)");
    o.links = std::regex_replace(parts[6] + parts[7], kLinkNoise, "$1");
    o.resolv = ::talvoro::testing::ReadFile("/etc/resolv.conf");
    std::vector<std::filesystem::path> paths;
    if (std::filesystem::exists(stateDir_)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(stateDir_)) paths.push_back(entry.path());
    }
    std::sort(paths.begin(), paths.end());
    for (const std::filesystem::path& path : paths) {
      o.files += path.string();
      if (std::filesystem::is_regular_file(path)) {
        // A backup notes when it was made.
        static const std::regex kModified(R"("modified":"[^"]*")");
        o.files +=
            ":\n" + std::regex_replace(::talvoro::testing::ReadFile(path.string()), kModified, R"("modified":"")");
      }
      o.files += "\n";
    }
    return o;
  }

  static void ExpectSame(const Observed& want, const Observed& got) {
    testing::ExpectSameHostState(want.host, got.host);
    EXPECT_EQ(got.links, want.links) << "links and addresses";
    EXPECT_EQ(got.resolv, want.resolv) << "/etc/resolv.conf";
    EXPECT_EQ(got.files, want.files) << "state directory";
  }

  // The daemon's plans, with its names, for the sandbox's links.
  KillSwitchConfig KillSwitch(std::string_view name) {
    KillSwitchConfig c;
    c.Name = std::string(name);
    c.Interface = "txtun0";
    c.Endpoint = A("203.0.113.7");
    c.Port = 443;
    c.Protocol = "tcp";
    c.Bypasses = {{A("198.51.100.4"), 8443, ""}};
    c.LocalBypasses = {{"txl0", P("192.168.88.0/24")}};
    return c;
  }

  GatewayForwardConfig Gateway() {
    GatewayForwardConfig c;
    c.LANInterface = "txl0";
    c.TunInterface = "txtun0";
    c.LANCIDR = P("192.168.88.0/24");
    c.IPForwardBackupPath = IPv4ForwardBackupPath(stateDir_);
    c.DNSMasqStateDir = DNSMasqBackupDir(stateDir_);
    return c;
  }

  static CommandPlan Join(const CommandPlan& a, const CommandPlan& b) {
    CommandPlan out{.Name = a.Name + "+" + b.Name, .Apply = a.Apply, .Rollback = b.Rollback};
    appendCommands(out.Apply, b.Apply);
    appendCommands(out.Rollback, a.Rollback);
    return out;
  }

  // The connection's plan: the kill switch first and out last, the tunnel,
  // and the router's forwarding.
  CommandPlan Connection(const CommandPlan& killSwitch, const CommandPlan& forward) {
    FullTunnelOptions o;
    o.TunName = "txtun0";
    o.TunAddress = P("10.8.0.2/24");
    o.TunMTU = 1400;
    o.EndpointHost = "203.0.113.7";
    o.Endpoint = A("203.0.113.7");
    o.DefaultRoute = DefaultRoute{.Gateway = A("198.18.4.2"), .Device = "txup0", .Source = {}};
    o.DNSMode = "resolvconf";
    o.DNSServers = {A("10.8.0.2")};
    o.ResolvConfBackupPath = ResolvConfBackupPath(stateDir_);
    auto tunnel = BuildFullTunnelPlan(o);
    EXPECT_THAT(tunnel, IsOk());
    CommandPlan plan = tunnel.ok() ? *tunnel : CommandPlan{};
    CommandPlan joined{.Name = plan.Name, .Apply = killSwitch.Apply, .Rollback = plan.Rollback};
    appendCommands(joined.Apply, plan.Apply);
    appendCommands(joined.Rollback, killSwitch.Rollback);
    return Join(joined, forward);
  }

  // One back-end's plans: the startup and gateway guards, joined as the
  // daemon joins them, and the connection's plan. Each plan is a test of
  // its own (every scenario runs it twice), so that they run side by side.
  static std::vector<PlanCase> Guards(const std::string& backEnd, const base::Result<CommandPlan>& guard,
                                      const base::Result<CommandPlan>& gatewayGuard) {
    EXPECT_TRUE(guard.ok() && gatewayGuard.ok());
    if (!guard.ok() || !gatewayGuard.ok()) return {};
    return {{backEnd + " startup and gateway guards", Join(*guard, *gatewayGuard), true}};
  }

  std::vector<PlanCase> ConnectionPlan(const std::string& backEnd, const base::Result<CommandPlan>& killSwitch,
                                       const base::Result<CommandPlan>& forward) {
    EXPECT_TRUE(killSwitch.ok() && forward.ok());
    if (!killSwitch.ok() || !forward.ok()) return {};
    return {{backEnd + " connection", Connection(*killSwitch, *forward), false}};
  }

  std::vector<PlanCase> NftGuards() {
    return Guards("nft", NftFailClosedGuardPlan(KillSwitch(kNftFailClosedGuardTable)),
                  NftGatewayFailClosedGuardPlan(Gateway()));
  }

  std::vector<PlanCase> NftConnection() {
    return ConnectionPlan("nft", NftKillSwitchPlan(KillSwitch(kNftKillSwitchTable)), NftGatewayForwardPlan(Gateway()));
  }

  std::vector<PlanCase> IptablesGuards() {
    return Guards("iptables", IptablesFailClosedGuardPlan(KillSwitch(kIptablesFailClosedGuardChain)),
                  IptablesGatewayFailClosedGuardPlan(Gateway()));
  }

  std::vector<PlanCase> IptablesConnection() {
    return ConnectionPlan("iptables", IptablesKillSwitchPlan(KillSwitch(kIptablesKillSwitchChain)),
                          IptablesGatewayForwardPlan(Gateway()));
  }

  // The legacy programs' chains, created (empty, unreferenced) on the reset
  // host at the start of every scenario.
  void WithLegacyChains() {
    hostSetup_ = [] {
      testing::MustShell(
          "for t in iptables ip6tables; do for c in TALVORO_GUARD TALVORO_FORWARD_GUARD TALVORO_OUTPUT "
          "TALVORO_FORWARD; do $t -N $c || exit 1; done; done");
    };
  }

  // The same command, made to fail with its own tool where the tool can
  // be given a bad word, so that the failure happens inside a
  // transaction.
  static Command Poisoned(Command command) {
    if (command.Name == "nft" || command.Name == "ip") {
      command.Args.push_back("talvoro_injected");
    } else if (command.Name == "iptables" || command.Name == "ip6tables") {
      command.Args.push_back("--talvoro-injected");
    } else {
      command = Command{"sh", {"-c", "echo injected failure >&2; exit 3"}, command.Optional};
    }
    return command;
  }

  static std::string Text(const base::Result<void>& result) {
    return result.ok() ? "ok" : "error: " + result.error().message();
  }

  static std::string StatusText(const Manager& manager) {
    ManagerStatus s = manager.Status();
    return fmt::format("applied={} plan={} pending=[{}] last error={}", s.Applied, s.ActivePlan,
                       fmt::join(s.PendingRollback, " | "), s.LastError);
  }

  // One scenario: `before` sets the host up, `steps` run the plan through
  // the manager (and its runner), and after each step the host is
  // observed.
  using Observer = std::function<void(Outcome&)>;
  using Steps = std::function<void(Manager&, Runner&, Outcome&, const Observer&)>;

  Outcome Run(Execution how, const std::function<void()>& before, const Steps& steps) {
    Outcome out;
    Reset();
    // The reset host is the one the fixture started from (checked once per
    // scenario).
    if (how == Execution::kOneByOne) ExpectSame(baseline_, Observe());
    if (hostSetup_) hostSetup_();
    if (before) before();
    auto runner = std::make_shared<ExecRunner>(std::chrono::seconds(30), how);
    auto manager = NewPersistentManager("apply", runner, StatePath(stateDir_));
    EXPECT_THAT(manager, IsOk());
    if (!manager.ok()) return out;
    ::talvoro::testing::WriteFile(log_, "");
    Observer observe = [&](Outcome& o) {
      // The tools the observation itself runs are not counted.
      for (const std::string& line : base::Split(base::TrimSpace(::talvoro::testing::ReadFile(log_)), "\n")) {
        if (line.empty()) continue;
        ++o.toolRuns;
        if (line.starts_with("nft -f -") || line.find("-restore --noflush") != std::string::npos) ++o.transactions;
      }
      o.texts.push_back(StatusText(*manager));
      o.states.push_back(Observe());
      ::talvoro::testing::WriteFile(log_, "");
    };
    steps(*manager, *runner, out, observe);
    return out;
  }

  // Runs the scenario both ways and compares everything; returns the
  // outcomes, one by one first.
  std::pair<Outcome, Outcome> Compare(const std::string& what, const std::function<void()>& before,
                                      const Steps& steps) {
    SCOPED_TRACE(what);
    Outcome one = Run(Execution::kOneByOne, before, steps);
    Outcome batched = Run(Execution::kTransactions, before, steps);
    EXPECT_EQ(one.transactions, 0u);
    EXPECT_EQ(batched.texts, one.texts);
    EXPECT_EQ(batched.states.size(), one.states.size());
    for (size_t i = 0; i < std::min(batched.states.size(), one.states.size()); ++i) {
      SCOPED_TRACE("after step " + std::to_string(i + 1));
      ExpectSame(one.states[i], batched.states[i]);
    }
    return {std::move(one), std::move(batched)};
  }

  // Applies, rolls back, and with `again` rolls the plan's own list back
  // once more (everything absent by then, or what a failed rollback left),
  // observing the host after each.
  static Steps ApplyThenRollback(const PlanCase& pc, const std::vector<Command>& apply,
                                 const std::vector<Command>& rollback, bool again = true) {
    return [&pc, apply, rollback, again](Manager& m, Runner& runner, Outcome& o, const Observer& observe) {
      auto ctx = base::Background();
      if (pc.overlay) {
        o.texts.push_back(Text(m.ApplyOverlay(ctx, pc.plan.Name, apply, rollback)));
        observe(o);
        o.texts.push_back(Text(m.RollbackOverlay(ctx, pc.plan.Name, apply, rollback)));
        observe(o);
      } else {
        o.texts.push_back(Text(m.Apply(ctx, pc.plan.Name, apply, rollback)));
        observe(o);
        o.texts.push_back(Text(m.Rollback(ctx)));
        observe(o);
      }
      if (!again) return;
      o.texts.push_back(Text(RunAllBestEffort(ctx, &runner, pc.plan.Rollback)));
      observe(o);
    };
  }

  // Every scenario for each plan: a clean host, the plan already applied,
  // each prefix of it left behind (a crash), a host with objects of the
  // same names in other families, and a failure injected at each position
  // of the apply and of the rollback list.
  void CompareAll(const std::vector<PlanCase>& plans, bool leftovers = true) {
    for (const PlanCase& pc : plans) {
      SCOPED_TRACE(pc.name);
      const CommandPlan& plan = pc.plan;
      auto [one, batched] = Compare("clean host", nullptr, ApplyThenRollback(pc, plan.Apply, plan.Rollback));
      // Transactions were used, and they saved processes.
      EXPECT_GT(batched.transactions, 0u);
      EXPECT_LT(batched.toolRuns, one.toolRuns);
      std::printf("[ %s ] firewall programs on a clean host: %zu one by one, %zu with %zu transactions\n",
                  pc.name.c_str(), one.toolRuns, batched.toolRuns, batched.transactions);

      // Leftovers of the guards, whose firewall steps are the connection's
      // kill switch's as well; a failure at each position of the
      // connection leaves (and undoes) each of its prefixes.
      for (size_t k = 1; leftovers && pc.overlay && k <= plan.Apply.size(); ++k) {
        std::vector<Command> prefix(plan.Apply.begin(), plan.Apply.begin() + static_cast<long>(k));
        Compare(
            "left behind: the first " + std::to_string(k) + " commands",
            [&prefix] {
              ExecRunner oneByOne(std::chrono::seconds(30), Execution::kOneByOne);
              (void)RunAll(base::Background(), &oneByOne, prefix);
            },
            ApplyThenRollback(pc, plan.Apply, plan.Rollback, false));
      }
      Compare(
          "objects of the same names in other families",
          [] {
            testing::MustShell(
                "nft add table ip talvoro_guard && nft add table ip talvoro && nft add table ip6 talvoro_gateway && "
                "nft add table netdev talvoro_gateway_guard");
          },
          ApplyThenRollback(pc, plan.Apply, plan.Rollback));
      for (size_t k = 0; k < plan.Apply.size(); ++k) {
        std::vector<Command> apply = plan.Apply;
        apply[k] = Poisoned(apply[k]);
        Compare("apply fails at " + std::to_string(k) + ": " + apply[k].String(), nullptr,
                ApplyThenRollback(pc, apply, plan.Rollback, false));
      }
      for (size_t k = 0; k < plan.Rollback.size(); ++k) {
        std::vector<Command> rollback = plan.Rollback;
        rollback[k] = Poisoned(rollback[k]);
        Compare("rollback fails at " + std::to_string(k) + ": " + rollback[k].String(), nullptr,
                ApplyThenRollback(pc, plan.Apply, rollback));
      }
    }
  }

  TempDir dir_;
  std::string stateDir_;
  std::string log_;
  std::string resolv_;
  std::string originalPath_;
  std::optional<ScopedEnv> path_;
  base::UniqueFd home_;
  Observed baseline_;
  // Runs at the start of every scenario, on the reset host.
  std::function<void()> hostSetup_;
  bool legacy_ = false;
  bool inSandbox_ = false;
};

// The runner's view of the tables is nft's own.
TEST_F(PrivilegedTransactions, TablesAreReadFromTheKernel) {
  auto none = ListNftTables(base::Background());
  ASSERT_THAT(none, IsOk());
  EXPECT_TRUE(none->empty());
  testing::MustShell(
      "for f in ip ip6 inet arp bridge netdev; do nft add table $f talvoro_$f && nft add table $f t; done && "
      "nft add chain inet t c && nft delete table ip t");
  auto tables = ListNftTables(base::Background());
  ASSERT_THAT(tables, IsOk());
  std::vector<std::string> listed;
  for (const NftTable& table : *tables) listed.push_back(fmt::format("table {} {}", table.Family, table.Name));
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> want =
      base::Split(base::TrimSpace(::talvoro::testing::ShellOutput("nft list tables")), "\n");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed, want);
  EXPECT_EQ(listed.size(), 11u);

  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_THAT(ListNftTables(ctx), HasError("context canceled"));
}

// So is its view of a table's chains, the iptables chains of the
// nf_tables back-end among them.
TEST_F(PrivilegedTransactions, ChainsAreReadFromTheKernel) {
  auto none = ListNftChains(base::Background(), "ip", "filter");
  ASSERT_THAT(none, IsOk());
  EXPECT_TRUE(none->empty());
  testing::MustShell(
      "iptables -N TALVORO_GUARD && iptables -A OUTPUT -j TALVORO_GUARD && ip6tables -N TALVORO_OUTPUT && "
      "nft add table ip other && nft add chain ip other TALVORO_OTHER");
  auto chains = ListNftChains(base::Background(), "ip", "filter");
  ASSERT_THAT(chains, IsOk());
  auto has = [](const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  EXPECT_TRUE(has(*chains, "OUTPUT"));
  EXPECT_TRUE(has(*chains, "TALVORO_GUARD"));
  EXPECT_FALSE(has(*chains, "TALVORO_OTHER")) << "another table's chain";
  EXPECT_FALSE(has(*chains, "TALVORO_OUTPUT")) << "another family's chain";
  auto six = ListNftChains(base::Background(), "ip6", "filter");
  ASSERT_THAT(six, IsOk());
  EXPECT_TRUE(has(*six, "TALVORO_OUTPUT"));
  EXPECT_THAT(ListNftChains(base::Background(), "nowhere", "filter"), HasError("nft chain dump: unknown family nowhere"));
}

TEST_F(PrivilegedTransactions, NftGuardsEndTheSameBothWays) {
  UseTools(false);
  CompareAll(NftGuards());
}

TEST_F(PrivilegedTransactions, NftConnectionEndsTheSameBothWays) {
  UseTools(false);
  CompareAll(NftConnection());
}

TEST_F(PrivilegedTransactions, IptablesGuardsEndTheSameBothWays) {
  UseTools(false);
  CompareAll(IptablesGuards());
}

TEST_F(PrivilegedTransactions, IptablesConnectionEndsTheSameBothWays) {
  UseTools(false);
  CompareAll(IptablesConnection());
}

// The connect path as the daemon takes it, twice over (a connect after a
// disconnect): the startup guard up, the connection's plan applied, the
// guard down, the plan rolled back. On a host that holds nothing of ours
// the guard and the kill switch go up as their builds alone, one
// transaction each, their clean-up of objects the kernel does not hold
// left out; beside what a killed daemon left, and with the plan failing at
// its kill switch's last step, everything ends as one by one.
class PrivilegedConnectPath : public PrivilegedTransactions {
 protected:
  // `clean`: the programs the guard's apply and the plan's start, batched,
  // on a host with nothing of ours, and those of the guard's removal.
  void Cycles(const CommandPlan& guard, const CommandPlan& plan, const std::vector<std::vector<std::string>>& clean,
              const std::vector<std::string>& removal) {
    // The programs each apply started (versions asked aside), by run; the
    // batched run is the second of each comparison.
    std::vector<std::vector<std::string>> applies;
    auto take = [&] {
      std::vector<std::string> runs;
      for (const std::string& line : base::Split(base::TrimSpace(::talvoro::testing::ReadFile(log_)), "\n")) {
        if (!line.empty() && !line.ends_with(" -V")) runs.push_back(line);
      }
      applies.push_back(std::move(runs));
    };
    auto cycles = [&](const std::vector<Command>& apply) -> Steps {
      return [&, apply](Manager& m, Runner&, Outcome& o, const Observer& observe) {
        auto ctx = base::Background();
        for (int round = 0; round < 2; ++round) {
          o.texts.push_back(Text(m.ApplyOverlay(ctx, guard.Name, guard.Apply, guard.Rollback)));
          take();
          observe(o);
          o.texts.push_back(Text(m.Apply(ctx, plan.Name, apply, plan.Rollback)));
          take();
          observe(o);
          o.texts.push_back(Text(m.RollbackOverlay(ctx, guard.Name, guard.Apply, guard.Rollback)));
          take();
          observe(o);
          o.texts.push_back(Text(m.Rollback(ctx)));
          observe(o);
        }
      };
    };

    Compare("a host with nothing of ours", nullptr, cycles(plan.Apply));
    ASSERT_EQ(applies.size(), 12u);
    for (size_t i = 6; i < 12; ++i) {
      SCOPED_TRACE("batched step " + std::to_string(i - 6));
      EXPECT_EQ(applies[i], (i - 6) % 3 == 2 ? removal : clean[(i - 6) % 3]);
    }
    EXPECT_GT(applies[0].size(), 2u) << "one by one, each clean-up step runs";

    Compare(
        "what a killed daemon left",
        [&] {
          ExecRunner oneByOne(std::chrono::seconds(30), Execution::kOneByOne);
          (void)RunAll(base::Background(), &oneByOne, guard.Apply);
          (void)RunAll(base::Background(), &oneByOne, plan.Apply);
        },
        cycles(plan.Apply));

    // The kill switch's last firewall step fails: the plan is undone at
    // once, the guard holds until its removal.
    std::vector<Command> failing = plan.Apply;
    auto last = std::find_if(failing.rbegin(), failing.rend(), [&](const Command& c) { return c.Name == guard.Apply[0].Name; });
    ASSERT_NE(last, failing.rend());
    *last = Poisoned(*last);
    auto [one, batched] = Compare("the plan failing at its kill switch", nullptr, cycles(failing));
    // Each step's outcome is followed by the manager's status.
    ASSERT_GE(one.texts.size(), 4u);
    EXPECT_THAT(one.texts[2], ::testing::HasSubstr("injected"));
    EXPECT_EQ(batched.texts, one.texts);
  }
};

TEST_F(PrivilegedConnectPath, NftGuardAndKillSwitchGoUpAsOneTransactionEach) {
  UseTools(false);
  // The table iptables on the nf_tables back-end makes, of another family.
  hostSetup_ = [] { testing::MustShell("nft add table ip filter"); };
  auto guard = NftFailClosedGuardPlan(KillSwitch(kNftFailClosedGuardTable));
  auto killSwitch = NftKillSwitchPlan(KillSwitch(kNftKillSwitchTable));
  ASSERT_THAT(guard, IsOk());
  ASSERT_THAT(killSwitch, IsOk());
  Cycles(*guard, Connection(*killSwitch, CommandPlan{}), {{"nft -f -"}, {"nft -f -"}},
         {"nft delete table inet talvoro_guard"});
}

TEST_F(PrivilegedConnectPath, IptablesGuardAndKillSwitchGoUpAsTheirBuildsAloneAndComeDownAsOneRestoreEach) {
  UseTools(false);
  auto guard = IptablesFailClosedGuardPlan(KillSwitch(kIptablesFailClosedGuardChain));
  auto killSwitch = IptablesKillSwitchPlan(KillSwitch(kIptablesKillSwitchChain));
  ASSERT_THAT(guard, IsOk());
  ASSERT_THAT(killSwitch, IsOk());
  Cycles(*guard, Connection(*killSwitch, CommandPlan{}),
         {{"iptables-restore --noflush", "ip6tables-restore --noflush"},
          {"ip6tables-restore --noflush", "iptables-restore --noflush"}},
         // The removal, a transaction of each family's removals with the
         // filter table there.
         {"iptables-restore --noflush", "ip6tables-restore --noflush"});
}

// The legacy programs say "Couldn't load target" when a jump's chain is
// absent, which no removal tolerates: on a host without the chains the
// plans fail at their first step, the same way both ways. With the chains
// there (empty, unreferenced), they go through. What is left behind after
// a crash is the same as with the nf_tables back-end; a failure at each
// position is not.
TEST_F(PrivilegedTransactions, LegacyIptablesGuardsEndTheSameBothWays) {
  UseTools(true);
  const std::vector<PlanCase> guards = IptablesGuards();
  ASSERT_FALSE(guards.empty());
  auto [one, batched] =
      Compare("clean host", nullptr, ApplyThenRollback(guards[0], guards[0].plan.Apply, guards[0].plan.Rollback));
  ASSERT_FALSE(one.texts.empty());
  EXPECT_THAT(one.texts[0], ::testing::HasSubstr("Couldn't load target `TALVORO_GUARD'"));

  WithLegacyChains();
  CompareAll(guards, false);
}

TEST_F(PrivilegedTransactions, LegacyIptablesConnectionEndsTheSameBothWays) {
  UseTools(true);
  WithLegacyChains();
  CompareAll(IptablesConnection(), false);
}

}  // namespace
}  // namespace talvoro::netops
