// Split tunneling end to end: the real talvorod, v2ray, tun2socks and the
// kill switch in the test sandbox (topology.h), with kestova exclude and
// kestova include placing real processes into a cgroup v2 group.
//
// Beyond the topology, the peer holds 198.51.100.7 on its loopback with a
// listener that answers with the address it was reached from: straight
// over the physical link that is the host's own address, through the
// tunnel the endpoint's (microsocks runs beside it).
//
// The unified hierarchy is mounted at /sys/fs/cgroup inside the sandbox,
// where nft resolves group paths; the group has a name of this run's own,
// since the hierarchy is the host's.
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/cgroup.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/supervise.h"
#include "tests/e2e/fixture.h"
#include "tests/e2e/topology.h"
#include "tests/testing.h"

namespace talvoro::e2e {
namespace {

using namespace std::chrono_literals;
using talvoro::testing::IsOk;

constexpr char kFarAddr[] = "198.51.100.7";
constexpr int kFarPort = 8082;
constexpr char kFromHost[] = "from 10.200.0.1";

// The cgroup v2 group path of a process, as /proc/<pid>/cgroup names it.
std::string CgroupOf(pid_t pid) {
  auto text = base::ReadFileAtMost(fmt::format("/proc/{}/cgroup", pid), 4096);
  if (!text.ok()) return "";
  for (const std::string& line : base::Split(*text, "\n")) {
    if (line.starts_with("0::")) return line.substr(3);
  }
  return "";
}

class PrivilegedSplitTunnelTest : public TopologyTest, public ::testing::WithParamInterface<std::string> {
 protected:
  std::vector<Needed> Needs() const override {
    return {NeedTun2Socks(), OnPath("v2ray"), OnPath("socat"), BuiltProgram("kestova", Kestova())};
  }

  void SetUpBeforeSnapshot() override {
    ASSERT_NO_FATAL_FAILURE(UseCgroupHierarchy());
    ASSERT_EQ(talvoro::testing::Shell(fmt::format("ip -n {} addr add {}/32 dev lo", kPeerNamespace, kFarAddr)), 0);
    ASSERT_THAT(base::WriteFile(dir.Sub("whois"), "#!/bin/sh\necho \"from $SOCAT_PEERADDR\"\n", 0755), IsOk());
    base::SpawnOptions options;
    options.argv = {"ip",
                    "netns",
                    "exec",
                    kPeerNamespace,
                    "socat",
                    fmt::format("TCP-LISTEN:{},bind={},reuseaddr,fork", kFarPort, kFarAddr),
                    "EXEC:" + dir.Sub("whois")};
    auto started = base::Supervised::Start(base::Background(), options);
    ASSERT_THAT(started, IsOk());
    whois = std::move(*started);
    ASSERT_TRUE(talvoro::testing::Eventually([] { return Reach("socat").find("from ") == 0; }, 10s));
  }

  void TearDownBeforeTopology() override {
    for (base::Process& p : spawned) {
      (void)p.Kill();
      (void)p.Wait(base::Background());
    }
    if (whois) (void)whois->Stop(1s);
  }

  // What the far listener says when `prefix` (a command and its arguments
  // before socat's) reaches it; the error text when nothing answered.
  static std::string Reach(const std::string& prefix) {
    auto got = base::RunCapture(
        base::Background(),
        {"sh", "-c", fmt::format("{} -T3 - TCP:{}:{},connect-timeout=3 </dev/null", prefix, kFarAddr, kFarPort)});
    if (!got.ok()) return got.error().message();
    return std::string(base::TrimSpace(got->output));
  }

  std::vector<std::string> Flags(const std::string& mode) const {
    TunnelOptions o;
    o.killSwitch = GetParam();
    o.extra = {"-split-tunnel", mode, "-split-tunnel-cgroup", cgroupBase, "-socket-group", "65534"};
    return TunnelFlags(o);
  }

  // kestova <mode> -- <command...> as a shell prefix.
  std::string Through(const Daemon& daemon, const std::string& mode) const {
    return fmt::format("{} -socket {} {} --", Kestova(), daemon.SocketPath(), mode);
  }

  // The host as before the test, but for empty tables.
  void ExpectRestored() const {
    auto now = TakeSnapshot();
    ASSERT_THAT(now, IsOk());
    EXPECT_EQ(Diff(WithoutEmptyTables(before), WithoutEmptyTables(*now)), "");
  }

  std::unique_ptr<base::Supervised> whois;
  std::vector<base::Process> spawned;
};

TEST_P(PrivilegedSplitTunnelTest, ExcludedProcessesAndTheirChildrenLeaveByThePhysicalLinkAndCleanupUndoesAll) {
  auto daemon = StartDaemon(Flags("exclude"));
  ASSERT_NE(daemon, nullptr);
  ipc::Response up = Request(*daemon, "connect", SocksEnvelope());
  ASSERT_TRUE(up.OK) << Describe(up);
  ASSERT_TRUE(up.Status.has_value());
  EXPECT_EQ(up.Status->SplitTunnel, "exclude");
  EXPECT_EQ(up.Status->SplitTunnelGroup, cgroupBase + "/exclude");

  // Everyone else: through the tunnel, and nothing on the physical link.
  EXPECT_NE(Reach("socat"), kFromHost);
  EXPECT_EQ(Reach("socat").rfind("from ", 0), 0u) << "the tunnel carries the connection";
  ExpectPageByName();
  EXPECT_EQ(ReachedCanaries(ProbeCanaries(kShortBound)), "");

  // An excluded shell and the socat it starts: straight out, past the kill
  // switch, including the physical link's canary.
  EXPECT_EQ(Reach(Through(*daemon, "exclude") + " sh -c 'socat \"$@\"; :' sh"), kFromHost);
  auto canary =
      base::RunCapture(base::Background(), {"sh", "-c",
                                            fmt::format("{} sh -c 'socat -T3 - TCP:{}:{},connect-timeout=3 </dev/null'",
                                                        Through(*daemon, "exclude"), kEndpointAddr, kCanaryPort)});
  ASSERT_THAT(canary, IsOk());
  EXPECT_EQ(canary->output, kCanaryGreeting);
  // IPv6 stays dropped for them too.
  auto six =
      base::RunCapture(base::Background(), {"sh", "-c",
                                            fmt::format("{} socat -T2 - TCP6:[{}]:{},connect-timeout=2 </dev/null",
                                                        Through(*daemon, "exclude"), kEndpointAddr6, kCanaryPort)});
  ASSERT_THAT(six, IsOk());
  EXPECT_NE(six->output, kCanaryGreeting);

  // Another user (nobody, a member of the socket's group) cannot move a
  // process that is not its own: the request names one, the daemon moves
  // the sender.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(DaemonDir().c_str(), 0711), 0);
  base::SpawnOptions victimOptions;
  victimOptions.argv = {"sleep", "60"};
  auto victim = base::Spawn(victimOptions);
  ASSERT_THAT(victim, IsOk());
  const pid_t victimPid = victim->Pid();
  spawned.push_back(std::move(*victim));
  const std::string victimGroup = CgroupOf(victimPid);
  auto asked = base::RunCapture(
      base::Background(), {"sh", "-c",
                           fmt::format("printf '{{\"command\":\"exclude\",\"pid\":{}}}' | "
                                       "setpriv --reuid=65534 --regid=65534 --clear-groups socat -T5 - UNIX-CONNECT:{}",
                                       victimPid, daemon->SocketPath())});
  ASSERT_THAT(asked, IsOk());
  EXPECT_NE(asked->output.find("\"ok\":true"), std::string::npos) << asked->output;
  EXPECT_NE(asked->output.find("runs outside the tunnel"), std::string::npos) << asked->output;
  EXPECT_EQ(asked->output.find(fmt::format("process {} ", victimPid)), std::string::npos) << asked->output;
  EXPECT_EQ(CgroupOf(victimPid), victimGroup);

  // A crash with an excluded process running, then cleanup by the next
  // daemon: the host as before, the group gone, the process back at the
  // hierarchy's root.
  base::SpawnOptions sleeperOptions;
  sleeperOptions.argv = {Kestova(), "-socket", daemon->SocketPath(), "exclude", "--", "sleep", "60"};
  auto sleeper = base::Spawn(sleeperOptions);
  ASSERT_THAT(sleeper, IsOk());
  const pid_t sleeperPid = sleeper->Pid();
  spawned.push_back(std::move(*sleeper));
  ASSERT_TRUE(talvoro::testing::Eventually(
      [&] { return CgroupOf(sleeperPid) == fmt::format("/{}/exclude", cgroupBase); }, 10s));
  std::vector<ProcessId> children = ChildrenOf(daemon->Pid());
  ASSERT_THAT(daemon->Kill(), IsOk());
  EXPECT_EQ(Describe(WaitGone(children, 5s)), "");
  daemon.reset();

  auto next = StartDaemon(Flags("exclude"));
  ASSERT_NE(next, nullptr);
  ipc::Response cleaned = Request(*next, "cleanup");
  EXPECT_TRUE(cleaned.OK) << Describe(cleaned);
  ExpectRestored();
  EXPECT_FALSE(base::Exists(fmt::format("/sys/fs/cgroup/{}", cgroupBase)).value_or(true));
  EXPECT_EQ(CgroupOf(sleeperPid), "/");
  EXPECT_EQ(talvoro::testing::ShellOutput("sysctl -n net.ipv4.conf.all.src_valid_mark"), "0\n");
}

TEST_P(PrivilegedSplitTunnelTest, OnlyIncludedProcessesUseTheTunnel) {
  auto daemon = StartDaemon(Flags("include"));
  ASSERT_NE(daemon, nullptr);
  ipc::Response up = Request(*daemon, "connect", SocksEnvelope());
  ASSERT_TRUE(up.OK) << Describe(up);

  // Everyone else goes out directly, IPv6 included.
  EXPECT_EQ(Reach("socat"), kFromHost);
  CanaryResults direct = ProbeCanaries(3s);
  EXPECT_EQ(direct.tcp4.value_or(""), kCanaryGreeting);
  EXPECT_EQ(direct.tcp6.value_or(""), kCanaryGreeting);

  // An included process and its children: through the tunnel only.
  std::string tunneled = Reach(Through(*daemon, "include") + " sh -c 'socat \"$@\"; :' sh");
  EXPECT_NE(tunneled, kFromHost);
  EXPECT_EQ(tunneled.rfind("from ", 0), 0u) << tunneled;
  auto page = base::RunCapture(
      base::Background(),
      {"sh", "-c", fmt::format("{} curl -s --max-time 5 http://{}/", Through(*daemon, "include"), kWebAddr)});
  ASSERT_THAT(page, IsOk());
  EXPECT_EQ(page->output, kWebPage);

  // The other mode is refused.
  auto wrong = base::RunCapture(base::Background(), {Kestova(), "-socket", daemon->SocketPath(), "exclude", "true"});
  ASSERT_THAT(wrong, IsOk());
  EXPECT_FALSE(wrong->state.Success());
  EXPECT_NE(wrong->output.find("excluded applications are off"), std::string::npos) << wrong->output;

  ipc::Response down = Request(*daemon, "disconnect");
  EXPECT_TRUE(down.OK) << Describe(down);
  ipc::Response cleaned = Request(*daemon, "cleanup");
  EXPECT_TRUE(cleaned.OK) << Describe(cleaned);
  ExpectRestored();
  EXPECT_FALSE(base::Exists(fmt::format("/sys/fs/cgroup/{}", cgroupBase)).value_or(true));
  EXPECT_EQ(talvoro::testing::ShellOutput("sysctl -n net.ipv4.conf.all.src_valid_mark"), "0\n");
}

// LAN access through the daemon: the physical link's own network (the
// topology's 10.200.0.0/24, a private one) is reachable past the kill
// switch; IPv6 and every other address still only through the tunnel.
TEST_P(PrivilegedSplitTunnelTest, LANAccessLetsTheLinksOwnNetworkThroughAndNothingElse) {
  TunnelOptions o;
  o.killSwitch = GetParam();
  o.extra = {"-lan-access"};
  auto daemon = StartDaemon(TunnelFlags(o));
  ASSERT_NE(daemon, nullptr);
  ipc::Response up = Request(*daemon, "connect", SocksEnvelope());
  ASSERT_TRUE(up.OK) << Describe(up);
  EXPECT_TRUE(up.Status->LANAccess);

  CanaryResults got = ProbeCanaries(kShortBound);
  EXPECT_EQ(got.tcp4.value_or(""), kCanaryGreeting) << "the LAN peer";
  EXPECT_FALSE(got.tcp6.ok()) << "IPv6 stays dropped";
  std::string far = Reach("socat");
  EXPECT_NE(far, kFromHost) << "beyond the LAN only through the tunnel";
  EXPECT_EQ(far.rfind("from ", 0), 0u) << far;
  ExpectPageByName();

  ipc::Response down = Request(*daemon, "disconnect");
  EXPECT_TRUE(down.OK) << Describe(down);
  ExpectRestored();
}

INSTANTIATE_TEST_SUITE_P(Firewalls, PrivilegedSplitTunnelTest, ::testing::Values("nft", "iptables"));

}  // namespace
}  // namespace talvoro::e2e
