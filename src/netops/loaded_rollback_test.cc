/*
 * Checks what happens to a saved rollback list between being read from disk and being run.
 * PlanRollbacks builds real plans and collects their Rollback lists, which must pass
 * validateRollbackPrograms with the same rows, while tables of foreign commands must be refused
 * with an exact message carrying the command's index. The manager tests write state files under a
 * temporary directory, open them through NewPersistentManager and look at what a recording runner
 * saw. The last test repeats the refusal with the real ip tool, then loads the same file without a
 * policy to show that its program does run.
 */
#include "netops/loaded_rollback.h"

#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "netops/fulltunnel.h"
#include "netops/gateway.h"
#include "netops/killswitch.h"
#include "netops/manager.h"
#include "netops/resolvconf.h"
#include "netops/split.h"
#include "netops/store.h"
#include "netops/testing/plan_rows.h"
#include "netops/testing/recording_runner.h"
#include "tests/testing.h"

namespace talvoro::netops {
namespace {

using ::talvoro::testing::HasError;
using ::talvoro::testing::IsOk;
using ::talvoro::testing::ReadFile;
using ::talvoro::testing::TempDir;
using ::talvoro::testing::WriteFile;
using testing::A;
using testing::P;
using testing::Row;
using testing::Rows;

// The policy and the plan configs' backup paths both derive from this directory, and some expected
// messages spell it out by hand, so a change here has to be made in those literals too.
const std::string kStateDir = "/var/lib/talvoro";
// Must equal the device name written literally in the configs and sample commands: the policy is
// built from this value, and commands on another link, such as resolvectl revert eth0, are
// expected to fail.
const std::string kTun = "talvoro0";

// Every rollback list the daemon's plans can write, for a daemon on kStateDir.
std::vector<std::vector<Command>> PlanRollbacks() {
  // Grows to 21 lists: 3 full tunnels by DNS mode, 1 included-traffic tunnel, 8 split tunnels, 5
  // from the guards and the legacy gateway, and 4 from the kill switch and the gateway.
  std::vector<std::vector<Command>> out;
  for (const char* dns : {"resolvconf", "resolvectl", "disabled"}) {
    FullTunnelConfig tunnel;
    tunnel.TunName = "talvoro0";
    tunnel.TunAddress = P("10.128.225.1/32");
    tunnel.Endpoint = A("203.0.113.7");
    tunnel.EndpointGateway = A("192.168.1.1");
    tunnel.EndpointDevice = "eth0";
    // This snapshot is of a /24 that merely contains the endpoint, with no gateway, source or
    // metric. The included-traffic config further down holds a route to the endpoint itself with
    // all of those set, so both shapes of recorded route reach the check.
    tunnel.EndpointRoute.Valid = true;
    tunnel.EndpointRoute.Destination = "203.0.113.0/24";
    tunnel.EndpointRoute.Device = "eth0";
    tunnel.DNSMode = dns;
    tunnel.DNSServers = {A("1.1.1.1")};
    tunnel.ResolvConfBackupPath = ResolvConfBackupPath(kStateDir);
    auto plan = FullTunnelPlan(tunnel);
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so need a
    // void function. The ok() test after it keeps a failed plan from being dereferenced.
    EXPECT_THAT(plan, IsOk());
    if (plan.ok()) out.push_back(plan->Rollback);
  }
  // Only the group's traffic in the tunnel, and the endpoint's route put back.
  FullTunnelConfig tunnel;
  tunnel.TunName = "talvoro0";
  tunnel.TunAddress = P("10.128.225.1/32");
  tunnel.Endpoint = A("203.0.113.7");
  tunnel.EndpointDevice = "eth0";
  tunnel.EndpointRoute = RouteSnapshot{.Valid = true,
                                       .Destination = "203.0.113.7",
                                       .Gateway = A("192.168.1.1"),
                                       .Device = "eth0",
                                       .Source = A("192.168.1.23"),
                                       .Metric = 100,
                                       .HasMetric = true};
  tunnel.DNSMode = "disabled";
  tunnel.RouteTable = kSplitRouteTable;
  auto included = FullTunnelPlan(tunnel);
  EXPECT_THAT(included, IsOk());
  if (included.ok()) out.push_back(included->Rollback);
  KillSwitchConfig ks{.Interface = "talvoro0", .Endpoint = A("203.0.113.7"), .Port = 443, .Protocol = "tcp"};
  GatewayForwardConfig gw{.LANInterface = "br-lan",
                          .TunInterface = "talvoro0",
                          .LANCIDR = P("192.168.1.0/24"),
                          .IPForwardBackupPath = IPv4ForwardBackupPath(kStateDir),
                          .DNSListen = "127.0.0.1:53",
                          .DNSMasqStateDir = DNSMasqBackupDir(kStateDir)};
  // Copied once gw is complete, then switched from a local DNS listener to a plain server list, so
  // that the rollback for that form of gateway is collected as well. It goes through the nft
  // builder only.
  GatewayForwardConfig legacyGateway = gw;
  legacyGateway.DNSListen.clear();
  legacyGateway.DNSServers = {"1.1.1.1"};
  std::vector<SplitTunnelConfig> splits;
  for (SplitMode mode : {SplitMode::kExclude, SplitMode::kInclude}) {
    // Both values src_valid_mark may have had before the split tunnel are tried, since the sysctl
    // write that puts it back carries the value in its argument. Two modes by two values give 4
    // configs, and each goes through both the nft and the iptables builder.
    for (int previous : {0, 1}) {
      splits.push_back(SplitTunnelConfig{.Group = {.Mode = mode, .Path = "talvoro/exclude", .Device = "eth0"},
                                         .TunName = "talvoro0",
                                         .Gateway = A("192.168.1.1"),
                                         .PreviousSrcValidMark = previous});
    }
  }
  for (const SplitTunnelConfig& split : splits) {
    for (auto plan : {NftSplitTunnelPlan(split), IptablesSplitTunnelPlan(split)}) {
      EXPECT_THAT(plan, IsOk());
      if (plan.ok()) out.push_back(plan->Rollback);
    }
  }
  // The guards are never recorded; their removals are the plans' all the same.
  for (auto plan : {NftFailClosedGuardPlan(ks), IptablesFailClosedGuardPlan(ks), NftGatewayFailClosedGuardPlan(gw),
                    IptablesGatewayFailClosedGuardPlan(gw), NftGatewayForwardPlan(legacyGateway)}) {
    EXPECT_THAT(plan, IsOk());
    if (plan.ok()) out.push_back(plan->Rollback);
  }
  // The iptables gateway plan has to stay last in this list, because the size check after the loop
  // reads out.back().
  for (auto plan :
       {NftKillSwitchPlan(ks), IptablesKillSwitchPlan(ks), NftGatewayForwardPlan(gw), IptablesGatewayForwardPlan(gw)}) {
    EXPECT_THAT(plan, IsOk());
    if (plan.ok()) out.push_back(plan->Rollback);
  }
  // Pins the length of the iptables gateway rollback, so a step added to or lost from that plan
  // shows up here and the argument check gets looked at along with it.
  EXPECT_EQ(out.back().size(), 7u);
  return out;
}

// Guards the check against being too strict: a plan whose rollback is refused here would leave the
// daemon unable to load the state file it wrote itself.
TEST(ValidateRollbackPrograms, EveryPlanRollbackPassesUnchanged) {
  const RollbackPolicy policy = RollbackPolicyForStateDir(kStateDir, kTun);
  for (const std::vector<Command>& rollback : PlanRollbacks()) {
    auto checked = validateRollbackPrograms(rollback, policy);
    // ASSERT, since the next line dereferences the result; the first refused list therefore ends
    // the test.
    ASSERT_THAT(checked, IsOk());
    EXPECT_EQ(Rows(*checked), Rows(rollback));
  }
  // The state directory as the daemon was given it, with a trailing slash.
  auto nft = NftGatewayForwardPlan({.LANInterface = "br-lan",
                                    .TunInterface = "talvoro0",
                                    .LANCIDR = P("192.168.1.0/24"),
                                    .IPForwardBackupPath = IPv4ForwardBackupPath(kStateDir + "/"),
                                    .DNSListen = "127.0.0.1:53",
                                    .DNSMasqStateDir = DNSMasqBackupDir(kStateDir + "/")});
  // The policy was built from the directory without the slash, so this passes only if both
  // spellings count as the same place.
  ASSERT_THAT(nft, IsOk());
  EXPECT_THAT(validateRollbackPrograms(nft->Rollback, policy), IsOk());
}

TEST(ValidateRollbackPrograms, ForeignCommandsAreRefused) {
  const RollbackPolicy policy = RollbackPolicyForStateDir(kStateDir, kTun);
  // A genuine command from the daemon's own builder. The cases below change one argument of it at
  // a time, so each refusal can be put down to that argument alone.
  const Command forward = IPv4ForwardRollbackCommands(IPv4ForwardBackupPath(kStateDir)).at(0);
  auto dnsmasq = OpenWrtDNSMasqServerCommands({"1.1.1.1"}, DNSMasqBackupDir(kStateDir));
  ASSERT_THAT(dnsmasq, IsOk());
  const Command dnsmasqRestore = dnsmasq->Rollback.at(0);
  const Command fw4 = openWrtFW4GatewayRollbackCommand(kOpenWrtFW4Chain);
  // Takes the command by value, so the genuine one stays intact for the next case. In the sh
  // commands argument 0 is -c, 1 the script text, 2 the $0 name and 3 the first script parameter;
  // at() throws if a builder ever returns fewer.
  auto with = [](Command c, size_t arg, std::string value) {
    c.Args.at(arg) = std::move(value);
    return c;
  };
  const std::string foreignScript = "set -eu\ntouch /tmp/owned\n";
  auto tool = [](std::string_view program) {
    return fmt::format("runs {} with arguments this daemon's plans never pass", base::Quote(program));
  };
  // Also expected when -c or the $0 name differs, because the script counts as known only with the
  // exact words before and after it.
  const std::string script = R"(runs "sh" with a script this daemon does not write)";
  // Expected once the script itself is recognised but what follows $0 is not what the policy
  // allows: another path, another chain or one parameter too many.
  const std::string params = R"(runs "sh" with parameters this daemon does not pass)";
  // The message gives the path in its plain form. One allowed case below writes the same path with
  // a doubled slash and a dot segment, so the comparison has to work on cleaned paths and not on
  // raw text.
  const std::string resolv = R"(runs "talvoro-resolvconf" with arguments other than restore /etc/resolv.conf )"
                             "/var/lib/talvoro/netops/resolv.conf.backup";
  struct Case {
    const char* name;
    Command command;
    std::string error;  // empty: allowed
  };
  const std::vector<Case> cases = {
      {"nft", Command{"nft", {"delete", "table", "inet", "talvoro_split"}, true}, ""},
      {"iptables", Command{"iptables", {"-F", "TALVORO_OUTPUT"}, true}, ""},
      {"ip6tables", Command{"ip6tables", {"-X", "TALVORO_FORWARD"}, true}, ""},
      {"ip", Command{"ip", {"route", "del", "0.0.0.0/1", "dev", "talvoro0"}, true}, ""},
      {"sysctl", Command{"sysctl", {"-w", "net.ipv4.conf.all.src_valid_mark=0"}, false}, ""},
      {"resolvectl", Command{"resolvectl", {"revert", "talvoro0"}, true}, ""},
      {"nft reading a file", Command{"nft", {"-f", "/tmp/rules.nft"}, false}, tool("nft")},
      {"nft on another table", Command{"nft", {"flush", "ruleset"}, false}, tool("nft")},
      {"iptables loading a module", Command{"iptables", {"--modprobe=/tmp/prog", "-F", "TALVORO_OUTPUT"}, false},
       tool("iptables")},
      {"ip6tables on another chain", Command{"ip6tables", {"-X", "X"}, false}, tool("ip6tables")},
      {"ip in another namespace", Command{"ip", {"netns", "exec", "tv", "touch", "/tmp/owned"}, false}, tool("ip")},
      {"sysctl reading a file", Command{"sysctl", {"-p", "/tmp/sysctl.conf"}, false}, tool("sysctl")},
      {"resolvectl on another link", Command{"resolvectl", {"revert", "eth0"}, true}, tool("resolvectl")},
      {"resolv.conf restore",
       Command{"talvoro-resolvconf", {"restore", "/etc/resolv.conf", "/var/lib/talvoro//netops/./resolv.conf.backup"}},
       ""},
      {"ip_forward restore", forward, ""},
      {"dnsmasq restore", dnsmasqRestore, ""},
      {"fw4 cleanup", fw4, ""},
      {"a program of its own", Command{"touch", {"/tmp/owned"}, false},
       R"(runs "touch", which this daemon's plans never run)"},
      {"a path to a tool", Command{"/usr/sbin/nft", {"list", "ruleset"}, false},
       R"(runs "/usr/sbin/nft", which this daemon's plans never run)"},
      {"mkdir belongs to apply lists only", Command{"mkdir", {"-p", "/x"}, false},
       R"(runs "mkdir", which this daemon's plans never run)"},
      {"bash", Command{"bash", {"-c", "true"}, false}, R"(runs "bash", which this daemon's plans never run)"},
      {"sh -c with foreign text", Command{"sh", {"-c", foreignScript, "sh"}, false}, script},
      {"sh running a file", Command{"sh", {"/tmp/owned.sh"}, false}, script},
      {"sh with no arguments", Command{"sh", {}, false}, script},
      {"own script with one line more", with(forward, 1, forward.Args[1] + "touch /tmp/owned\n"), script},
      {"own script through another $0", with(forward, 2, "bash"), script},
      {"own script as -e", with(forward, 0, "-e"), script},
      {"ip_forward restore of another file", with(forward, 3, "/etc/passwd"), params},
      {"dnsmasq restore of another directory", with(dnsmasqRestore, 3, "/"), params},
      {"fw4 cleanup of fw4's own chain", with(fw4, 3, "forward"), params},
      {"own script with a parameter more",
       [&] {
         // Built by a lambda called on the spot, because with() can replace an argument but not
         // add one.
         Command c = forward;
         c.Args.push_back("x");
         return c;
       }(),
       params},
      {"resolv.conf restore of another target",
       Command{"talvoro-resolvconf", {"restore", "/etc/hosts", ResolvConfBackupPath(kStateDir)}}, resolv},
      {"resolv.conf restore from another backup",
       Command{"talvoro-resolvconf", {"restore", "/etc/resolv.conf", "/tmp/backup"}}, resolv},
      {"resolv.conf apply",
       Command{"talvoro-resolvconf", {"apply", "/etc/resolv.conf", ResolvConfBackupPath(kStateDir), "x"}}, resolv},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Behind an allowed command, so the position shows in the message.
    std::vector<Command> list{Command{"nft", {"delete", "table", "inet", "talvoro"}, true}, c.command};
    auto checked = validateRollbackPrograms(list, policy);
    // An empty error marks a case that has to be accepted, and then the list must come back as it
    // went in, including the untidy path spelling of the resolv.conf case.
    if (c.error.empty()) {
      ASSERT_THAT(checked, IsOk());
      EXPECT_EQ(Rows(*checked), Rows(list));
    } else {
      // Indexes count from zero, so the command under test is number 1. The touch case, for
      // example, expects: persisted rollback command 1 runs "touch", which this daemon's plans
      // never run.
      EXPECT_THAT(checked, HasError("persisted rollback command 1 " + c.error));
    }
  }
}

// The restore scripts as builds before this one wrote them into state files.
constexpr std::string_view kEarlierIPv4ForwardRestore = R"(set -eu
backup=$1
if [ -e "$backup" ]; then
  value=$(cat -- "$backup")
  printf '%s\n' "$value" >/proc/sys/net/ipv4/ip_forward
  rm -f -- "$backup"
fi
)";

// A known older script text is accepted but not run as found: the check hands back the command
// with the current text in its place, so callers must use the returned list and not the one they
// passed in.
TEST(ValidateRollbackPrograms, EarlierScriptsRunAsThisBuildWritesThem) {
  const RollbackPolicy policy = RollbackPolicyForStateDir(kStateDir, kTun);
  const Command current = IPv4ForwardRollbackCommands(IPv4ForwardBackupPath(kStateDir)).at(0);
  Command earlier = current;
  earlier.Args[1] = std::string(kEarlierIPv4ForwardRestore);
  // Were the two texts equal, the comparison below would hold without any replacement taking
  // place.
  ASSERT_NE(earlier.Args[1], current.Args[1]);
  auto checked = validateRollbackPrograms({earlier}, policy);
  ASSERT_THAT(checked, IsOk());
  EXPECT_EQ(Rows(*checked), Rows({current}));
  // Only for the parameters this daemon passes.
  earlier.Args[3] = "/etc/passwd";
  // Recognising the older text does not excuse its parameters: the path in argument 3 is still
  // held against the policy. The index is 0 because the list has a single command.
  EXPECT_THAT(validateRollbackPrograms({earlier}, policy),
              HasError(R"(persisted rollback command 0 runs "sh" with parameters this daemon does not pass)"));
}

// The answer is true only when both ids are known and differ. With an id missing on either side
// the record counts as belonging to this boot, so its rollback steps are still taken as needed.
TEST(RecordedInEarlierBoot, OnlyTwoKnownDifferentIDsMeanAReboot) {
  struct Case {
    const char* name;
    std::string recorded;
    std::string current;
    bool earlier;
  };
  const std::string id = "6e1f0b36-3d4e-4a4c-9f3e-0c2d7c0f5a11";
  for (const Case& c : std::vector<Case>{
           {"another boot", "0b7e1c4a-0000-4000-8000-000000000000", id, true},
           {"this boot", id, id, false},
           {"no id recorded", "", id, false},
           {"boot id cannot be read", id, "", false},
           {"neither", "", "", false},
       }) {
    EXPECT_EQ(RecordedInEarlierBoot(c.recorded, c.current), c.earlier) << c.name;
  }
}

// A state file naming a foreign command stops the manager from being made,
// so nothing in it can run; the file stays for a person to look at.
TEST(NewPersistentManager, RefusesAStateFileWithForeignCommands) {
  TempDir dir;
  const std::string statePath = StatePath(dir.path().string());
  const std::string marker = dir.Sub("marker");
  // The first command is one the daemon may run and the second is not, so the refusal must name
  // index 1 and must also keep the first from running. The script would create the marker file if
  // a shell ever got it.
  const std::string content = encodeState(persistedState{
      .Applied = true,
      .ActivePlan = "full-tunnel",
      .Rollback = {Command{"ip", {"link", "set", "dev", "talvoro0", "down"}, true},
                   Command{"sh", {"-c", "touch \"$1\"", "sh", marker}, false}},
  });
  // The state file lies in a subdirectory of the temporary one, which has to exist before the file
  // can be written.
  std::filesystem::create_directories(base::DirName(statePath));
  WriteFile(statePath, content);
  auto runner = std::make_shared<testing::RecordingRunner>();
  // The list is checked while the manager is being made, so even the modes that would not apply
  // anything have to refuse the file.
  for (const char* mode : {"apply", "dry-run", "disabled"}) {
    SCOPED_TRACE(mode);
    EXPECT_THAT(NewPersistentManager(mode, runner, statePath, RollbackPolicyForStateDir(dir.path().string(), kTun)),
                HasError("netops state file " + statePath +
                         R"(: persisted rollback command 1 runs "sh" with a script this daemon does not write)"));
  }
  EXPECT_TRUE(runner->Ran().empty());
  EXPECT_EQ(ReadFile(statePath), content);
  EXPECT_FALSE(std::filesystem::exists(marker));
  // Without a policy the list is the caller's own business (the tests').
  EXPECT_THAT(NewPersistentManager("apply", runner, statePath), IsOk());
}

// State files as the release before the argument check wrote them, for a
// daemon on /var/lib/talvoro with the TUN device talvoro0: a router with
// excluded applications, LAN access, resolved and the endpoint's route to put
// back on nft, and one with included applications and resolv.conf on
// iptables. Written by the daemon's connect with stand-ins for the host.
TEST(NewPersistentManager, StateFilesOfThePreviousReleaseLoadAndRollBack) {
  for (const char* fixture : {"state_nft_router.json", "state_iptables_router.json"}) {
    SCOPED_TRACE(fixture);
    TempDir dir;
    const std::string statePath = StatePath(dir.path().string());
    std::string content = ReadFile(::talvoro::testing::SourcePath(std::string("tests/fixtures/netops/") + fixture));
    // Recorded in this boot, so every step of it still has something to undo.
    const size_t id = content.find(R"("boot_id": ")");
    // The search text includes the space after the colon, so a fixture with different JSON spacing
    // stops here instead of having the wrong bytes replaced.
    ASSERT_NE(id, std::string::npos);
    // Index of the first character of the value. For "boot_id": "abc" it points at the a, the next
    // quote is 3 further on, and exactly those 3 characters are swapped for the running system's
    // id.
    const size_t from = id + std::string_view(R"("boot_id": ")").size();
    content.replace(from, content.find('"', from) - from, currentBootID());
    std::filesystem::create_directories(base::DirName(statePath));
    WriteFile(statePath, content);
    // Read before the manager touches the file, because a successful rollback deletes it and the
    // expected commands are taken from this copy.
    auto recorded = loadState(statePath);
    ASSERT_THAT(recorded, IsOk());
    ASSERT_TRUE(recorded->Applied);

    auto runner = std::make_shared<testing::RecordingRunner>();
    // The policy is built from the directory the fixtures were recorded for, not from the
    // temporary one that holds the file, because the backup paths inside their commands lie under
    // the former.
    auto manager = NewPersistentManager("apply", runner, statePath, RollbackPolicyForStateDir(kStateDir, kTun));
    ASSERT_THAT(manager, IsOk());
    // The full list must be pending before the rollback and must be what the runner gets after it,
    // in the same order with nothing skipped or reworded.
    EXPECT_EQ(manager->Status().PendingRollback, stringifyCommands(recorded->Rollback));
    ASSERT_THAT(manager->Rollback(base::Background()), IsOk());
    EXPECT_EQ(runner->Ran(), stringifyCommands(recorded->Rollback));
    EXPECT_FALSE(std::filesystem::exists(statePath));
  }
}

// Forms a planted state file could use to run a program, read a file or
// reach another namespace or link through a tool the plans do run.
std::vector<Command> HostileToolCommands(const std::string& marker) {
  // PlantedCommandsNeverRun writes a batch file under this same name, so the suffix has to match
  // there.
  const std::string batch = marker + ".batch";
  // Every entry starts with a tool the plans do use, so the refusal has to come from its
  // arguments. Some only add to a valid command, such as the route deletion with -force at the
  // end, which rules out checking just the first words. PlantedCommandsNeverRun picks entries by
  // position, so new ones belong at the end.
  return {
      Command{"ip", {"netns", "exec", "tv", "touch", marker}, false},
      Command{"ip", {"-n", "tv", "netns", "exec", "tv", "touch", marker}, false},
      Command{"ip", {"-netns", "tv", "link", "set", "dev", "talvoro0", "down"}, false},
      Command{"ip", {"-batch", batch}, false},
      Command{"ip", {"-b", batch}, false},
      Command{"ip", {"-force", "-batch", batch}, false},
      Command{"ip", {"route", "del", "0.0.0.0/1", "dev", "talvoro0", "-force"}, false},
      Command{"sysctl", {"-w", "kernel.core_pattern=|/usr/bin/touch " + marker}, false},
      Command{"sysctl", {"-p", batch}, false},
      Command{"sysctl", {"--load=" + batch}, false},
      Command{"sysctl", {"--system"}, false},
      Command{"nft", {"-f", batch}, false},
      Command{"nft", {"--file", batch}, false},
      Command{"nft", {"include", "\"" + batch + "\""}, false},
      Command{"nft", {"delete", "table", "inet", "talvoro\ninclude \"" + batch + "\""}, false},
      Command{"iptables", {"--modprobe=/usr/bin/touch", "-F", "TALVORO_OUTPUT"}, false},
      Command{"ip6tables", {"-F", "TALVORO_OUTPUT", "--modprobe", marker}, false},
      Command{"iptables", {"-m", "cgroup", "--path", "x", "-F", "TALVORO_OUTPUT"}, false},
      Command{"resolvectl", {"revert", "eth0"}, false},
  };
}

// A planted state file with one of them is refused whole, whatever the mode,
// naming the command's index; nothing in it runs and the file stays.
TEST(NewPersistentManager, PlantedStateFilesWithForeignArgumentsAreRefusedWhole) {
  TempDir dir;
  const std::string statePath = StatePath(dir.path().string());
  std::filesystem::create_directories(base::DirName(statePath));
  const RollbackPolicy policy = RollbackPolicyForStateDir(dir.path().string(), kTun);
  // One runner serves all commands and modes, so the single check after the loop covers every
  // attempt.
  auto runner = std::make_shared<testing::RecordingRunner>();
  for (const Command& hostile : HostileToolCommands(dir.Sub("marker"))) {
    SCOPED_TRACE(Row(hostile));
    // Two valid commands come first, so the error must name index 2. A check made only as each
    // command came up to run would already have run those two.
    const std::string content = encodeState(persistedState{
        .Applied = true,
        .ActivePlan = "full-tunnel",
        .Rollback = {Command{"ip", {"route", "del", "0.0.0.0/1", "dev", "talvoro0"}, true},
                     Command{"nft", {"delete", "table", "inet", "talvoro"}, true}, hostile},
    });
    WriteFile(statePath, content);
    for (const char* mode : {"apply", "dry-run", "disabled"}) {
      // The tool's name is filled in per entry, so for a sysctl entry the message reads: persisted
      // rollback command 2 runs "sysctl" with arguments this daemon's plans never pass.
      EXPECT_THAT(NewPersistentManager(mode, runner, statePath, policy),
                  HasError(fmt::format("netops state file {}: persisted rollback command 2 runs {} with arguments "
                                       "this daemon's plans never pass",
                                       statePath, base::Quote(hostile.Name))))
          << mode;
    }
    EXPECT_EQ(ReadFile(statePath), content);
  }
  EXPECT_TRUE(runner->Ran().empty());
}

// The same files with the real tools, in the test's own namespaces: the
// forms that do reach a program there create the marker when nothing checks
// them, and never with the daemon's check.
class PrivilegedLoadedRollback : public ::testing::Test {
 protected:
  void SetUp() override {
    TALVORO_REQUIRE_SANDBOX();
    // The sample commands name this namespace, and ip netns exec fails without it, which would
    // leave the marker absent for the wrong reason.
    ASSERT_EQ(::talvoro::testing::Shell("ip netns add tv"), 0);
  }
  void TearDown() override {
    // gtest calls TearDown even when SetUp ended early, so the namespace is deleted only where the
    // sandbox is available.
    if (::talvoro::testing::SandboxMissingReason().empty()) ::talvoro::testing::Shell("ip netns del tv");
  }
};

TEST_F(PrivilegedLoadedRollback, PlantedCommandsNeverRun) {
  TempDir dir;
  const std::string statePath = StatePath(dir.path().string());
  std::filesystem::create_directories(base::DirName(statePath));
  const std::string marker = dir.Sub("marker");
  // An ip batch file holds one command per line without the leading ip, so this line has the same
  // effect as the first entry of the list.
  WriteFile(marker + ".batch", "netns exec tv touch " + marker + "\n");
  const std::vector<Command> all = HostileToolCommands(marker);
  // ip netns exec, ip -n <ns> netns exec, and the batch read by -batch, -b
  // and -force -batch.
  for (const Command& hostile : {all[0], all[1], all[3], all[4], all[5]}) {
    SCOPED_TRACE(Row(hostile));
    // Written afresh each round, since the unchecked rollback at the end of the previous round
    // used the file up. With a single command in the list the index in the message is 0.
    WriteFile(statePath, encodeState(persistedState{.Applied = true, .Rollback = {hostile}}));
    EXPECT_THAT(NewPersistentManager("apply", nullptr, statePath, RollbackPolicyForStateDir(dir.path().string(), kTun)),
                HasError("netops state file " + statePath +
                         R"(: persisted rollback command 0 runs "ip" with arguments this daemon's plans never pass)"));
    EXPECT_FALSE(std::filesystem::exists(marker));

    // Unchecked, the same file does run the program.
    auto unchecked = NewPersistentManager("apply", nullptr, statePath);
    ASSERT_THAT(unchecked, IsOk());
    EXPECT_THAT(unchecked->Rollback(base::Background()), IsOk());
    EXPECT_TRUE(std::filesystem::exists(marker));
    // A marker left behind would fail the next round's check that nothing ran.
    std::filesystem::remove(marker);
  }
}

}  // namespace
}  // namespace talvoro::netops
