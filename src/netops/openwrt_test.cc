#include "netops/openwrt.h"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "netops/testing/netns.h"
#include "netops/testing/openwrt_env.h"
#include "netops/testing/plan_rows.h"
#include "tests/testing.h"

namespace talvoro::netops {
namespace {

using base::IPPrefix;
using ::talvoro::testing::HasError;
using ::talvoro::testing::IsOk;
using testing::A;
using testing::OpenWrtStandIns;
using testing::P;

// The positional parameters of an `sh -c <script> sh ...` command, checking
// its shape on the way.
std::vector<std::string> Params(const Command& command) {
  EXPECT_EQ(command.Name, "sh");
  EXPECT_FALSE(command.Optional);
  // The checks below index up to Args[2], so a shorter list has to leave here. ASSERT macros need
  // a void function, hence ADD_FAILURE and an empty result.
  if (command.Args.size() < 3) {
    ADD_FAILURE() << "not an sh -c command: " << command.String();
    return {};
  }
  EXPECT_EQ(command.Args[0], "-c");
  EXPECT_EQ(command.Args[2], "sh");
  // Args[2] becomes $0 inside the script, so the element at index 3 is what the script reads as
  // $1.
  return std::vector<std::string>(command.Args.begin() + 3, command.Args.end());
}

// The script sits right after "-c"; at() throws on a command with fewer arguments instead of
// reading past the end.
const std::string& Script(const Command& command) { return command.Args.at(1); }

// ---- the commands ----

TEST(OpenWrtDNSMasqCommands, ListenAddresses) {
  struct Case {
    std::string listen;
    std::string state;
    std::vector<std::string> servers;  // empty: no commands
    // The expected error text; empty for a row that must succeed.
    std::string error;
  };
  const Case cases[] = {
      {"", "/s", {}, ""},
      {" \t ", "", {}, ""},
      {"127.0.0.1:53", "/s", {"127.0.0.1#53"}, ""},
      {" 127.0.0.1:53 ", " /s ", {"127.0.0.1#53"}, ""},
      {"127.0.0.2:5353", "/s", {"127.0.0.2#5353"}, ""},
      {"127.0.0.1:65535", "/s", {"127.0.0.1#65535"}, ""},
      // Other hosts: the LAN reaches the proxy itself.
      {"192.168.1.1:53", "/s", {}, ""},
      {"192.168.1.1:0", "", {}, ""},
      {"[::1]:53", "/s", {}, ""},
      {"[::ffff:127.0.0.1]:53", "/s", {}, ""},
      {"0.0.0.0:53", "/s", {}, ""},
      // The port is checked for loopback hosts only.
      {"127.0.0.1:0", "/s", {}, "invalid DNS proxy listen port: 0"},
      {"127.0.0.1:65536", "/s", {}, "invalid DNS proxy listen port: 65536"},
      {"127.0.0.1:x", "/s", {}, "invalid DNS proxy listen port: x"},
      {"127.0.0.1:-1", "/s", {}, "invalid DNS proxy listen port: -1"},
      {"127.0.0.1:", "/s", {}, "invalid DNS proxy listen port: "},
      {"127.0.0.1", "/s", {}, "invalid DNS proxy listen address: address 127.0.0.1: missing port in address"},
      {"localhost:53", "/s", {}, "invalid DNS proxy listen host: ParseAddr(\"localhost\"): unable to parse IP"},
      {":53", "/s", {}, "invalid DNS proxy listen host: ParseAddr(\"\"): unable to parse IP"},
      {"127.0.0.1:53", " ", {}, "dnsmasq state directory is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen + " / " + c.state);
    auto got = OpenWrtDNSMasqCommands(c.listen, c.state);
    if (!c.error.empty()) {
      EXPECT_THAT(got, HasError(c.error));
      continue;
    }
    ASSERT_THAT(got, IsOk());
    if (c.servers.empty()) {
      EXPECT_EQ(*got, DNSMasqCommands{});
      continue;
    }
    // The expected commands are built with "/s", so the row that passes " /s " also shows that the
    // directory is trimmed.
    auto direct = OpenWrtDNSMasqServerCommands(c.servers, "/s");
    ASSERT_THAT(direct, IsOk());
    EXPECT_EQ(*got, *direct);
  }
}

TEST(OpenWrtDNSMasqCommands, Servers) {
  // Blank entries are dropped and the others trimmed, so two of these four are left; the "#53"
  // suffix is passed on as written.
  auto got = OpenWrtDNSMasqServerCommands({" 1.1.1.1 ", "", "\t", "8.8.8.8#53"}, "  /var/lib/talvoro/netops/dnsmasq ");
  ASSERT_THAT(got, IsOk());
  ASSERT_EQ(got->Apply.size(), 1u);
  ASSERT_EQ(got->Rollback.size(), 1u);
  // The directory comes first because the apply script takes $1 as its state and shifts it away
  // before looping over the servers.
  EXPECT_EQ(Params(got->Apply[0]),
            (std::vector<std::string>{"/var/lib/talvoro/netops/dnsmasq", "1.1.1.1", "8.8.8.8#53"}));
  EXPECT_EQ(Params(got->Rollback[0]), (std::vector<std::string>{"/var/lib/talvoro/netops/dnsmasq"}));

  // Only blanks: nothing to set, and then the directory does not matter.
  auto none = OpenWrtDNSMasqServerCommands({" ", ""}, "");
  ASSERT_THAT(none, IsOk());
  EXPECT_EQ(*none, DNSMasqCommands{});
  // One real server is left here, so the directory is needed, and a blank one counts as missing.
  EXPECT_THAT(OpenWrtDNSMasqServerCommands({"1.1.1.1"}, " \n"), HasError("dnsmasq state directory is required"));
}

// The script text never depends on the values: they travel as parameters.
TEST(OpenWrtCommands, ValuesAreParametersOnly) {
  // Holds a single quote, a semicolon and both forms of command substitution, so it would break
  // out of a quoted word if it were spliced into a script. It has no blanks at its ends, so
  // trimming leaves it unchanged.
  const std::string evil = "x'; touch /tmp/pwned; echo '$(id)`id`";
  auto a = OpenWrtDNSMasqServerCommands({"1.1.1.1"}, "/s");
  auto b = OpenWrtDNSMasqServerCommands({evil, "9.9.9.9"}, evil);
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  // The second command has two servers against one in the first, so the number of values does not
  // shape the script either.
  EXPECT_EQ(Script(a->Apply[0]), Script(b->Apply[0]));
  EXPECT_EQ(Script(a->Rollback[0]), Script(b->Rollback[0]));
  // The first copy is the state directory and the second is a server.
  EXPECT_EQ(Params(b->Apply[0]), (std::vector<std::string>{evil, evil, "9.9.9.9"}));
  EXPECT_EQ(Params(b->Rollback[0]), (std::vector<std::string>{evil}));

  Command fw4a = openWrtFW4GatewayApplyCommand("br-lan", "talvoro0", P("192.168.1.0/24"), "talvoro_forward");
  // The prefix is the one parameter passed as a parsed type, so it cannot carry the hostile text.
  Command fw4b = openWrtFW4GatewayApplyCommand(evil, evil, P("10.0.0.0/8"), evil);
  EXPECT_EQ(Script(fw4a), Script(fw4b));
  EXPECT_EQ(Params(fw4a), (std::vector<std::string>{"br-lan", "talvoro0", "192.168.1.0/24", "talvoro_forward"}));
  EXPECT_EQ(Params(fw4b), (std::vector<std::string>{evil, evil, "10.0.0.0/8", evil}));

  Command cleanA = openWrtFW4GatewayRollbackCommand("talvoro_forward");
  Command cleanB = openWrtFW4GatewayRollbackCommand(evil);
  EXPECT_EQ(Script(cleanA), Script(cleanB));
  EXPECT_EQ(Params(cleanA), (std::vector<std::string>{"talvoro_forward"}));

  Command redirA = openWrtDNSRedirectCommand("talvoro_gateway", "br-lan", P("192.168.1.0/24"));
  Command redirB = openWrtDNSRedirectCommand(evil, evil, P("10.1.0.0/16"));
  EXPECT_EQ(Script(redirA), Script(redirB));
  EXPECT_EQ(Params(redirA), (std::vector<std::string>{"talvoro_gateway", "br-lan", "192.168.1.0/24"}));

  // Every script stops at the first failing step.
  for (const Command* c : {&a->Apply[0], &a->Rollback[0], &fw4a, &cleanA, &redirA}) {
    // rfind with position 0 can match at the very start alone, so the result is 0 when "set -eu"
    // is the first line and thus covers every step after it.
    EXPECT_EQ(Script(*c).rfind("set -eu\n", 0), 0u) << Script(*c);
  }
}

// ---- the scripts, run by the real runner inside the sandbox ----

class PrivilegedOpenWrt : public ::testing::Test {
 protected:
  void SetUp() override {
    TALVORO_REQUIRE_SANDBOX();
    // The tests compare whole rulesets, so rules left in the namespace from elsewhere would spoil
    // them. A failed ASSERT returns from SetUp here.
    ASSERT_EQ(testing::PristineNamespaceProblem(), "");
    // Set last, so the flag is true only once both checks above have passed.
    inSandbox_ = true;
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after SetUp failed or skipped the test; without this guard
    // the flush below could wipe the rules of a namespace that is not the sandbox.
    if (!inSandbox_) return;
    ::talvoro::testing::Shell("nft flush ruleset");
  }

  base::Result<void> Run(const Command& command) { return runner_.Run(base::Background(), command); }
  base::Result<void> RunList(const std::vector<Command>& commands) {
    return RunAll(base::Background(), &runner_, commands);
  }

  // A table inet fw4 shaped like OpenWrt's: a forward chain that drops by
  // default, rules of its own, a chain whose name starts like ours, and
  // a jump to it that must survive.
  static void MakeFW4() {
    // The chain specification is in single quotes because the shell would otherwise take its
    // semicolons as command ends. The name talvoro_forward2 tests the cleanup's pattern, which
    // wants a blank or the end of the line after "jump talvoro_forward" and so passes over this
    // longer name.
    testing::MustShell(
        "nft add table inet fw4 && "
        "nft add chain inet fw4 forward '{ type filter hook forward priority filter ; policy drop ; }' && "
        "nft add chain inet fw4 forward_lan && "
        "nft add chain inet fw4 talvoro_forward2 && "
        "nft add rule inet fw4 forward ct state established,related accept && "
        "nft add rule inet fw4 forward iifname br-lan jump forward_lan && "
        "nft add rule inet fw4 forward jump talvoro_forward2");
  }

  // Listed without -a, so the text has no rule handles; those change when rules are rebuilt and
  // would upset comparisons of before and after.
  static std::string FW4() { return ::talvoro::testing::ShellOutput("nft list table inet fw4"); }
  static std::string ForwardChain() { return ::talvoro::testing::ShellOutput("nft list chain inet fw4 forward"); }

  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one character after each hit, so overlapping matches are counted too.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  ExecRunner runner_;
  bool inSandbox_ = false;
};

TEST_F(PrivilegedOpenWrt, FW4ChainAndOneJumpRebuiltOnEveryApply) {
  MakeFW4();
  // Taken before the leftovers are added, so the comparison after the cleanup also proves that
  // those are gone.
  const std::string before = FW4();
  const Command apply = openWrtFW4GatewayApplyCommand("br-lan", "talvoro0", P("192.168.1.0/24"), "talvoro_forward");
  const Command cleanup = openWrtFW4GatewayRollbackCommand("talvoro_forward");

  // Leftovers of earlier runs: stale jumps at the head and at the end.
  testing::MustShell(
      "nft add chain inet fw4 talvoro_forward && nft insert rule inet fw4 forward jump talvoro_forward"
      " && nft add rule inet fw4 forward jump talvoro_forward"
      " && nft add rule inet fw4 talvoro_forward accept");
  // The first round starts from two stale jumps and a stale rule, the later ones from what the
  // round before left; all must end in the same state.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("apply " + std::to_string(round + 1));
    ASSERT_THAT(Run(apply), IsOk());
    std::string forward = ForwardChain();
    // The newline in the searched text keeps "jump talvoro_forward2" from being counted here.
    EXPECT_EQ(Count(forward, "jump talvoro_forward\n"), 1u) << forward;
    EXPECT_EQ(Count(forward, "jump talvoro_forward2\n"), 1u) << forward;
    // The jump is the chain's first rule.
    EXPECT_NE(forward.find("policy drop;\n\t\tjump talvoro_forward\n"), std::string::npos) << forward;
    // Compared as a whole, so the stale bare "accept" rule must have been flushed and the two
    // rules must not pile up over the rounds.
    EXPECT_EQ(::talvoro::testing::ShellOutput("nft list chain inet fw4 talvoro_forward"),
              "table inet fw4 {\n"
              "\tchain talvoro_forward {\n"
              "\t\tiifname \"br-lan\" ip saddr 192.168.1.0/24 oifname \"talvoro0\" accept\n"
              "\t\tiifname \"talvoro0\" ip daddr 192.168.1.0/24 oifname \"br-lan\" accept\n"
              "\t}\n"
              "}\n");
  }
  ASSERT_THAT(Run(cleanup), IsOk());
  EXPECT_EQ(FW4(), before);
  // Nothing is left to delete this time: no line matches in the forward chain, and the failures of
  // flush and delete are absorbed by "|| true".
  ASSERT_THAT(Run(cleanup), IsOk());
  EXPECT_EQ(FW4(), before);
}

TEST_F(PrivilegedOpenWrt, FW4StepsWithoutFW4ChangeNothing) {
  // A similar table under another name, which the scripts must not mistake for fw4. With no table
  // inet fw4 the shared cleanup steps exit with 0, which in the apply script also ends it before
  // the steps that add the chain.
  testing::MustShell("nft add table inet fw3 && nft add chain inet fw3 forward");
  const std::string before = ::talvoro::testing::ShellOutput("nft list ruleset");
  ASSERT_THAT(Run(openWrtFW4GatewayApplyCommand("br-lan", "talvoro0", P("192.168.1.0/24"), "talvoro_forward")), IsOk());
  ASSERT_THAT(Run(openWrtFW4GatewayRollbackCommand("talvoro_forward")), IsOk());
  EXPECT_EQ(::talvoro::testing::ShellOutput("nft list ruleset"), before);
}

TEST_F(PrivilegedOpenWrt, FW4FailureIsReported) {
  MakeFW4();
  // An interface name nft cannot read fails the step, with nft's words,
  // and is never run as shell input.
  ::talvoro::testing::TempDir dir;
  // A file that would exist only if the shell had evaluated the interface name.
  const std::string marker = dir.Sub("evaluated");
  auto got =
      Run(openWrtFW4GatewayApplyCommand("$(touch " + marker + ")", "talvoro0", P("192.168.1.0/24"), "talvoro_forward"));
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().message(), ::testing::StartsWith("sh [-c "));
  // The chain is added first and the rule with the bad name fails next; "set -e" then ends the
  // script with nft's own exit status.
  EXPECT_THAT(got.error().message(), ::testing::HasSubstr("failed: exit status 1: Error: "));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(PrivilegedOpenWrt, DNSRedirectOnlyWithUciAndDnsmasq) {
  const Command redirect = openWrtDNSRedirectCommand("talvoro_gateway", "br-lan", P("192.168.1.0/24"));
  struct Case {
    const char* name;
    bool uci;
    unsigned dnsmasqMode;
    bool redirects;
  };
  const Case cases[] = {
      {"router", true, 0755, true},
      {"no uci", false, 0755, false},
      {"dnsmasq not executable", true, 0644, false},
      {"no dnsmasq", true, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenWrtStandIns env(c.uci, c.dnsmasqMode);
    // The redirect script adds a chain but not its table, so the table has to be there first.
    testing::MustShell("nft add table inet talvoro_gateway");
    const std::string before = ::talvoro::testing::ShellOutput("nft list ruleset");
    // Success is expected in all four rows: a router lacking a component is skipped, not reported
    // as a failure.
    ASSERT_THAT(Run(redirect), IsOk());
    if (c.redirects) {
      // nft prints the script's priority of -105 relative to the named priority dstnat, which is
      // -100, hence "dstnat - 5". The counters are 0 because no packet has passed.
      EXPECT_EQ(::talvoro::testing::ShellOutput("nft list chain inet talvoro_gateway dns_prerouting"),
                "table inet talvoro_gateway {\n"
                "\tchain dns_prerouting {\n"
                "\t\ttype nat hook prerouting priority dstnat - 5; policy accept;\n"
                "\t\tiifname \"br-lan\" ip saddr 192.168.1.0/24 udp dport 53 counter packets 0 bytes 0 "
                "redirect to :53\n"
                "\t\tiifname \"br-lan\" ip saddr 192.168.1.0/24 tcp dport 53 counter packets 0 bytes 0 "
                "redirect to :53\n"
                "\t}\n"
                "}\n");
    } else {
      EXPECT_EQ(::talvoro::testing::ShellOutput("nft list ruleset"), before);
    }
    // The script looks uci up with command -v but does not run it.
    EXPECT_FALSE(env.UciCalled());
    // TearDown runs once after the last row, so the table is removed here to let the next row
    // start from an empty one.
    testing::MustShell("nft delete table inet talvoro_gateway");
  }
}

TEST_F(PrivilegedOpenWrt, DnsmasqBackupOnceAndRestore) {
  OpenWrtStandIns env(true, 0755);
  // noresolv is "0" because the apply sets it to 1; with "1" here a restore that forgot this
  // setting would go unnoticed.
  const OpenWrtStandIns::Dhcp original{"0", std::vector<std::string>{"9.9.9.9", "149.112.112.112#53"}};
  env.Seed(original);
  const std::string state = env.Sub("dnsmasq");

  auto first = OpenWrtDNSMasqCommands("127.0.0.1:5353", state);
  ASSERT_THAT(first, IsOk());
  ASSERT_THAT(RunList(first->Apply), IsOk());
  EXPECT_EQ(testing::Describe(env.Committed()), testing::Describe({"1", std::vector<std::string>{"127.0.0.1#5353"}}));
  // uci keeps changes staged until a commit, so this shows that the script did not leave any
  // behind.
  EXPECT_FALSE(env.HasUncommitted());
  // A restart that succeeds must not be followed by a reload.
  EXPECT_EQ(env.DnsmasqLog(), "restart\n");
  // The trailing newline matters: the restore script takes a value without it as cut short and
  // refuses the backup.
  EXPECT_EQ(::talvoro::testing::ReadFile(state + "/noresolv.value"), "0\n");
  EXPECT_EQ(::talvoro::testing::ReadFile(state + "/server.values"), "9.9.9.9\n149.112.112.112#53\n");
  EXPECT_TRUE(std::filesystem::exists(state + "/backed_up"));
  EXPECT_FALSE(std::filesystem::exists(state + "/noresolv.missing"));

  // Applied again with other servers: the settings follow, the backup stays
  // the one from before the first apply.
  auto second = OpenWrtDNSMasqServerCommands({"1.1.1.1", "8.8.8.8"}, state);
  ASSERT_THAT(second, IsOk());
  ASSERT_THAT(RunList(second->Apply), IsOk());
  EXPECT_EQ(testing::Describe(env.Committed()),
            testing::Describe({"1", std::vector<std::string>{"1.1.1.1", "8.8.8.8"}}));
  EXPECT_EQ(::talvoro::testing::ReadFile(state + "/server.values"), "9.9.9.9\n149.112.112.112#53\n");

  // One rollback undoes both applies, since it depends on the state directory alone and not on the
  // servers that were set.
  ASSERT_THAT(RunList(second->Rollback), IsOk());
  EXPECT_EQ(testing::Describe(env.Committed()), testing::Describe(original));
  EXPECT_FALSE(std::filesystem::exists(state));
  EXPECT_EQ(env.DnsmasqLog(), "restart\nrestart\nrestart\n");
  // Nothing backed up any more: a second restore changes nothing.
  ASSERT_THAT(RunList(second->Rollback), IsOk());
  EXPECT_EQ(testing::Describe(env.Committed()), testing::Describe(original));
  // Without "backed_up" the restore script exits before it reaches the restart, so the log stays
  // at two applies and one restore.
  EXPECT_EQ(env.DnsmasqLog(), "restart\nrestart\nrestart\n");
}

// The saved settings are flushed to the disk before "backed_up" marks them
// complete, and that before uci changes anything. A stand-in `sync` records
// its calls in the uci stand-in's log, and copies of the files as they were
// when flushed.
TEST_F(PrivilegedOpenWrt, DnsmasqBackupReachesTheDiskBeforeTheChange) {
  OpenWrtStandIns env(true, 0755);
  env.Seed({"0", std::vector<std::string>{"9.9.9.9", "149.112.112.112#53"}});
  const std::string state = env.Sub("dnsmasq");
  const std::string copies = env.Sub("flushed");
  std::filesystem::create_directories(copies);
  ::talvoro::testing::WriteFile(env.Sub("bin/sync"),
                                "#!/bin/sh\nset -eu\n"
                                "printf 'sync %s\\n--\\n' \"$*\" >>\"$TALVORO_OPENWRT_STATE/uci.log\"\n"
                                "for f in \"$@\"; do [ ! -f \"$f\" ] || cp -- \"$f\" '" +
                                    copies + "'/; done\n",
                                0755);
  auto commands = OpenWrtDNSMasqServerCommands({"1.1.1.1"}, state);
  ASSERT_THAT(commands, IsOk());
  ASSERT_THAT(RunList(commands->Apply), IsOk());

  // The calls that flush or change something, one per "--"-ended block,
  // without uci's -q; the reads of the backup are left out.
  std::vector<std::string> calls;
  std::string call;
  for (const std::string& line : base::Split(::talvoro::testing::ReadFile(env.Sub("state/uci.log")), "\n")) {
    if (line == "--") {
      // The two reads look different once "-q" is dropped: the noresolv read begins with "get ",
      // while the server read has its "-d" delimiter in front, so "get" stands in the middle.
      if (call.find(" get ") == std::string::npos && !call.starts_with("get ")) calls.push_back(call);
      call.clear();
    } else if (line != "-q") {
      call += (call.empty() ? "" : " ") + line;
    }
  }
  // Order and number must match exactly. The state directory is flushed along with the files, so
  // that their entries reach the disk too, and a plain "sync" is absent because the call with
  // names succeeded.
  EXPECT_THAT(calls, ::testing::ElementsAre("sync -- " + state + "/noresolv.value " + state + "/server.values " + state,
                                            "sync -- " + state + "/backed_up " + state,
                                            "delete dhcp.@dnsmasq[0].server", "set dhcp.@dnsmasq[0].noresolv=1",
                                            "add_list dhcp.@dnsmasq[0].server=1.1.1.1", "commit dhcp"));
  // A flush made before the files were filled would have left empty or partial copies here.
  EXPECT_EQ(::talvoro::testing::ReadFile(copies + "/noresolv.value"), "0\n");
  EXPECT_EQ(::talvoro::testing::ReadFile(copies + "/server.values"), "9.9.9.9\n149.112.112.112#53\n");
  EXPECT_TRUE(std::filesystem::exists(copies + "/backed_up"));
}

// A backup marked complete that is not is refused before uci is touched,
// and kept, instead of emptying the router's DNS settings.
TEST_F(PrivilegedOpenWrt, DnsmasqRestoreRefusesAnIncompleteBackup) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // besides "backed_up"
    // The middle part of the message that the script's refuse function prints.
    std::string reason;
  };
  // noresolv is checked before the server list, so "nothing saved" is reported for the former. In
  // the cut-short row the last byte of "0" is not a newline, so whole_lines fails; for "0\n" the
  // command substitution strips the newline and leaves nothing, which passes. The last row has
  // "noresolv.missing" to get past the first check.
  const Case cases[] = {
      {"nothing saved", {}, "has no noresolv value"},
      {"empty noresolv value",
       {{"noresolv.value", ""}, {"server.values", "9.9.9.9\n"}},
       "has an empty or cut short noresolv value"},
      {"noresolv value cut short",
       {{"noresolv.value", "0"}, {"server.values", "9.9.9.9\n"}},
       "has an empty or cut short noresolv value"},
      {"no server list", {{"noresolv.value", "0\n"}}, "has no server list"},
      {"server list cut short",
       {{"noresolv.missing", ""}, {"server.values", "9.9.9.9\n149.1"}},
       "has a cut short server list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenWrtStandIns env(true, 0755);
    const OpenWrtStandIns::Dhcp applied{"1", std::vector<std::string>{"127.0.0.1#53"}};
    // The settings as an earlier apply would have left them; they must still be there after the
    // refusal.
    env.Seed(applied);
    const std::string state = env.Sub("dnsmasq");
    std::filesystem::create_directories(state);
    ::talvoro::testing::WriteFile(state + "/backed_up", "");
    for (const auto& [name, content] : c.files) ::talvoro::testing::WriteFile(state + "/" + name, content);
    auto commands = OpenWrtDNSMasqServerCommands({"127.0.0.1#53"}, state);
    ASSERT_THAT(commands, IsOk());
    auto got = RunList(commands->Rollback);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().message(), ::testing::HasSubstr("failed: exit status 1: dnsmasq backup in " + state + " " +
                                                            c.reason + "; dnsmasq settings left unchanged\n"));
    // Even the first delete must not have run, since from that point on the live server list would
    // be gone.
    EXPECT_FALSE(env.UciCalled());
    EXPECT_EQ(env.DnsmasqLog(), "");
    EXPECT_EQ(testing::Describe(env.Committed()), testing::Describe(applied));
    EXPECT_TRUE(std::filesystem::exists(state + "/backed_up"));
  }
}

TEST_F(PrivilegedOpenWrt, DnsmasqUnsetSettingsAreUnsetAgain) {
  OpenWrtStandIns env(true, 0755);
  // Neither noresolv nor a server is set.
  env.Seed({});
  const std::string state = env.Sub("dnsmasq");
  auto commands = OpenWrtDNSMasqServerCommands({"1.1.1.1"}, state);
  ASSERT_THAT(commands, IsOk());
  ASSERT_THAT(RunList(commands->Apply), IsOk());
  // uci get fails for an unset option, and the script records that as a marker file, which keeps
  // "unset" apart from an empty value.
  EXPECT_TRUE(std::filesystem::exists(state + "/noresolv.missing"));
  EXPECT_FALSE(std::filesystem::exists(state + "/noresolv.value"));
  // The file must exist though it is empty: with neither this file nor "server.list" the restore
  // refuses the backup.
  EXPECT_EQ(::talvoro::testing::ReadFile(state + "/server.values"), "");
  EXPECT_EQ(testing::Describe(env.Committed()), testing::Describe({"1", std::vector<std::string>{"1.1.1.1"}}));
  ASSERT_THAT(RunList(commands->Rollback), IsOk());
  // The marker makes the restore delete noresolv again instead of setting it to something.
  EXPECT_EQ(testing::Describe(env.Committed()), testing::Describe({}));
  EXPECT_FALSE(std::filesystem::exists(state));
}

TEST_F(PrivilegedOpenWrt, DnsmasqInterruptedBackupIsTakenAgain) {
  OpenWrtStandIns env(true, 0755);
  const OpenWrtStandIns::Dhcp original{"1", std::vector<std::string>{"192.0.2.53"}};
  env.Seed(original);
  const std::string state = env.Sub("dnsmasq");
  // A backup cut short before "backed_up" was written.
  std::filesystem::create_directories(state);
  ::talvoro::testing::WriteFile(state + "/noresolv.missing", "");
  ::talvoro::testing::WriteFile(state + "/server.values", "203.0.113.1\n");
  auto commands = OpenWrtDNSMasqServerCommands({"1.1.1.1"}, state);
  ASSERT_THAT(commands, IsOk());
  ASSERT_THAT(RunList(commands->Apply), IsOk());
  // This leftover has to go, because the restore looks at "noresolv.missing" first and would unset
  // noresolv despite the saved value.
  EXPECT_FALSE(std::filesystem::exists(state + "/noresolv.missing"));
  EXPECT_EQ(::talvoro::testing::ReadFile(state + "/noresolv.value"), "1\n");
  // The list is written with a truncating redirect, so the server from the interrupted backup does
  // not survive beside the real one.
  EXPECT_EQ(::talvoro::testing::ReadFile(state + "/server.values"), "192.0.2.53\n");
  ASSERT_THAT(RunList(commands->Rollback), IsOk());
  EXPECT_EQ(testing::Describe(env.Committed()), testing::Describe(original));
}

TEST_F(PrivilegedOpenWrt, DnsmasqRestartFallsBackToReload) {
  OpenWrtStandIns env(true, 0755);
  const OpenWrtStandIns::Dhcp original{"0", std::vector<std::string>{"9.9.9.9"}};
  env.Seed(original);
  const std::string state = env.Sub("dnsmasq");
  auto commands = OpenWrtDNSMasqServerCommands({"1.1.1.1"}, state);
  ASSERT_THAT(commands, IsOk());

  env.FailDnsmasq("restart", true);
  // The failed restart does not stop the script, because "set -e" ignores a command on the left of
  // "||"; the reload decides the result.
  ASSERT_THAT(RunList(commands->Apply), IsOk());
  EXPECT_EQ(env.DnsmasqLog(), "restart\nreload\n");

  // Both fail: the step fails, and a restore keeps its backup for later.
  env.FailDnsmasq("reload", true);
  auto failed = RunList(commands->Apply);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().message(), ::testing::HasSubstr("failed: exit status 1: "));
  // By now the old settings are committed, but the script ends at the failed reload, before the
  // line that removes the state directory.
  failed = RunList(commands->Rollback);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(std::filesystem::exists(state + "/backed_up"));
  // Three runs have been made since the start, two applies and one restore, with a restart and a
  // reload in each.
  EXPECT_EQ(env.DnsmasqLog(), "restart\nreload\nrestart\nreload\nrestart\nreload\n");

  env.FailDnsmasq("restart", false);
  env.FailDnsmasq("reload", false);
  // Restoring again from the same backup is possible because the script deletes the server list
  // before adding to it, so the entries are not doubled.
  ASSERT_THAT(RunList(commands->Rollback), IsOk());
  EXPECT_EQ(testing::Describe(env.Committed()), testing::Describe(original));
  EXPECT_FALSE(std::filesystem::exists(state));
}

TEST_F(PrivilegedOpenWrt, OldReleaseServerListIsConvertedWithoutEvaluation) {
  OpenWrtStandIns env(true, 0755);
  // The settings after an apply; the rollback has to replace both of them with what the files
  // below hold.
  env.Seed({"1", std::vector<std::string>{"127.0.0.1#53"}});
  const std::string state = env.Sub("dnsmasq");
  const std::string marker = env.Sub("evaluated");
  std::filesystem::create_directories(state);
  ::talvoro::testing::WriteFile(state + "/backed_up", "");
  ::talvoro::testing::WriteFile(state + "/noresolv.value", "0\n");
  ::talvoro::testing::WriteFile(state + "/server.list",
                                "# written by an older release\n"
                                "dhcp.cfg01411c.server='1.1.1.1' '8.8.4.4#53' '$(touch " +
                                    marker +
                                    ")'\n"
                                    "not a server line\n"
                                    "dhcp.cfg01411c.server='`touch " +
                                    marker + "`;touch " + marker + "'");
  // The server given here does not matter: the apply is not run, and the rollback command carries
  // just the directory.
  auto commands = OpenWrtDNSMasqServerCommands({"1.1.1.1"}, state);
  ASSERT_THAT(commands, IsOk());
  ASSERT_THAT(RunList(commands->Rollback), IsOk());
  // The first server line loses everything up to "server='" and its last quote, then is split at
  // "' '" into three entries. The comment and the "not a server line" text do not match the
  // pattern and are skipped. The last line has no newline, which the loop's extra test for a
  // non-empty line makes up for, giving the fourth entry.
  EXPECT_EQ(testing::Describe(env.Committed()),
            testing::Describe({"0", std::vector<std::string>{"1.1.1.1", "8.8.4.4#53", "$(touch " + marker + ")",
                                                             "`touch " + marker + "`;touch " + marker}}));
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_FALSE(std::filesystem::exists(state));
}

TEST_F(PrivilegedOpenWrt, ValuesAreStoredVerbatimAndNeverRun) {
  OpenWrtStandIns env(true, 0755);
  const std::string marker = env.Sub("evaluated");
  const std::string noresolv = "$(touch " + marker + ")";
  // The second server mixes both kinds of quotes with a backslash, which "read -r" must hand back
  // unchanged on the restore.
  const OpenWrtStandIns::Dhcp original{noresolv, std::vector<std::string>{"`touch " + marker + "`", "a'b\"c\\d"}};
  env.Seed(original);
  // The directory name has blanks, quotes and a substitution in it. The marker's path brings
  // slashes along, so this is really a nested path that "mkdir -p" has to create.
  const std::string state = env.Sub("state dir $(touch " + marker + ") 'q'");
  // "-x" could be taken for an option, the double blank in "a b  c" would shrink without quoting,
  // and the last entry is made of literal backslashes that printf or echo could turn into control
  // characters.
  const std::vector<std::string> servers{
      "1.1.1.1;touch " + marker, "$(id)", "$(touch " + marker + ")", "-x", "a b  c", "\\n\\t"};
  auto commands = OpenWrtDNSMasqServerCommands(servers, state);
  ASSERT_THAT(commands, IsOk());
  ASSERT_THAT(RunList(commands->Apply), IsOk());
  EXPECT_EQ(testing::Describe(env.Committed()), testing::Describe({"1", servers}));
  // The saved value is the text of the substitution and the newline that uci adds, not its result.
  EXPECT_EQ(::talvoro::testing::ReadFile(state + "/noresolv.value"), noresolv + "\n");
  ASSERT_THAT(RunList(commands->Rollback), IsOk());
  // The original values have now passed through the backup files and back, the servers by way of
  // the read loop.
  EXPECT_EQ(testing::Describe(env.Committed()), testing::Describe(original));
  // One marker serves the settings, the servers and the directory name, so this covers both the
  // apply and the restore.
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_FALSE(std::filesystem::exists(state));
}

TEST_F(PrivilegedOpenWrt, DnsmasqStepsWithoutUciOrDnsmasqChangeNothing) {
  struct Case {
    const char* name;
    bool uci;
    unsigned dnsmasqMode;
  };
  // The same two guards stand at the top of both scripts, a lookup of uci and an execute test on
  // the init script, and each row fails one of them.
  const Case cases[] = {
      {"no uci", false, 0755},
      {"dnsmasq not executable", true, 0644},
      {"no dnsmasq", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenWrtStandIns env(c.uci, c.dnsmasqMode);
    const OpenWrtStandIns::Dhcp original{"0", std::vector<std::string>{"9.9.9.9"}};
    env.Seed(original);
    const std::string state = env.Sub("dnsmasq");
    auto commands = OpenWrtDNSMasqServerCommands({"1.1.1.1"}, state);
    ASSERT_THAT(commands, IsOk());
    ASSERT_THAT(RunList(commands->Apply), IsOk());
    ASSERT_THAT(RunList(commands->Rollback), IsOk());
    // The guards come before mkdir, so a skipped apply does not leave an empty state directory
    // behind.
    EXPECT_FALSE(std::filesystem::exists(state));
    EXPECT_FALSE(env.UciCalled());
    EXPECT_EQ(env.DnsmasqLog(), "");
    // The rollback leaves at the guards too, without asking whether a backup exists, so the seeded
    // settings stay as they were.
    EXPECT_EQ(testing::Describe(env.Committed()), testing::Describe(original));
  }
}

}  // namespace
}  // namespace talvoro::netops
