// Never locked out, end to end: the real talvorod in the test sandbox with
// the real engine, tun2socks, nft or iptables and peers (topology.h).
//
// What is proved: after a reboot (the daemon and its children killed, the
// kernel's objects gone, a new boot id, and a network manager that wrote its
// own /etc/resolv.conf in place or by replacing the file) a new daemon
// connects and carries traffic, and disconnect leaves the host reachable
// with the network manager's resolv.conf untouched; and a rollback step
// that fails every time, or hangs past the command deadline, never keeps
// the kill switch, the guard or the tunnel's routes in place.
#include <fcntl.h>
#include <sys/mount.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "tests/e2e/fixture.h"
#include "tests/e2e/topology.h"
#include "tests/testing.h"

namespace talvoro::e2e {
namespace {

using namespace std::chrono_literals;
using talvoro::testing::IsOk;
using talvoro::testing::ReadFile;
using talvoro::testing::Shell;
using talvoro::testing::ShellOutput;
using talvoro::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;

// What a network manager writes after the boot.
constexpr char kManagerResolvConf[] = "# written by the network manager after boot\nnameserver 10.200.0.2\n";

TunnelOptions WithKillSwitch(const std::string& mode) {
  TunnelOptions options;
  options.killSwitch = mode;
  return options;
}

// The firewall objects, routes and links of ours on the host, one per line
// ("" when none).
std::string OursOnTheHost() {
  return ShellOutput(
      "{ nft list tables; iptables-save; ip6tables-save; ip -4 route show table all; ip link show; } 2>&1 | "
      "grep -i -e talvoro -e '^10\\.200\\.0\\.2 ' || true");
}

class RecoveryTest : public TopologyTest {
 protected:
  std::vector<Needed> Needs() const override { return {NeedTun2Socks(), OnPath("v2ray")}; }

  void TearDownBeforeTopology() override {
    if (stackedResolvConf) (void)::umount2("/etc/resolv.conf", 0);
  }

  static void ExpectCanariesReachable() { EXPECT_EQ(UnreachedCanaries(ProbeCanaries(5s)), ""); }
  static void ExpectCanariesUnreachable() { EXPECT_EQ(ReachedCanaries(ProbeCanaries(kShortBound)), ""); }

  // SIGKILL to the daemon and to its children, as a power cut would.
  static void KillWithChildren(std::unique_ptr<Daemon>& daemon) {
    std::vector<ProcessId> children = ChildrenOf(daemon->Pid());
    ASSERT_THAT(daemon->Kill(), IsOk());
    for (const ProcessId& child : children) {
      if (Alive(child)) ::kill(child.pid, SIGKILL);
    }
    EXPECT_EQ(Describe(WaitGone(children, 5s)), "");
    daemon.reset();
  }

  // What a reboot leaves: no firewall table or chain of ours (the boot's own
  // rules back), no TUN link, no route of ours, and another boot id than
  // the one the state file recorded.
  void Reboot() {
    ASSERT_EQ(
        Shell(fmt::format("nft list tables | while read -r _ family name; do"
                          "  case $name in talvoro*) nft delete table \"$family\" \"$name\";; esac; done;"
                          " for t in iptables ip6tables; do"
                          "  $t -S | awk '/^-A .* -j TALVORO/ {{ sub(/^-A/, \"-D\"); print }}' |"
                          "    while read -r rule; do $t $rule; done;"
                          "  $t -S | awk '/^-N TALVORO/ {{ print $2 }}' | while read -r c; do $t -F $c; $t -X $c; done;"
                          " done;"
                          " ip link del {0} 2>/dev/null; ip route del {1} 2>/dev/null; true",
                          kTunName, kEndpointAddr)),
        0);
    ASSERT_EQ(OursOnTheHost(), "");
    const std::string statePath = StateDir() + "/netops/state.json";
    auto doc = base::DecodeOne(ReadFile(statePath));
    ASSERT_THAT(doc, IsOk());
    ASSERT_TRUE(doc->contains("boot_id")) << ReadFile(statePath);
    (*doc)["boot_id"] = "00000000-0000-4000-8000-000000000000";
    ASSERT_THAT(base::WriteFileAtomic(statePath, base::Encode(*doc, {.indent = 2}), ".netops-state-", 0600), IsOk());
  }

  // The network manager's resolv.conf, written into the file or as a new
  // file in its place (a bind mount stands in for the rename: the path then
  // names another inode, which the sandbox's own bind mount would refuse to
  // a rename).
  void NetworkManagerWrites(bool inPlace) {
    if (inPlace) {
      auto fd = base::OpenFile("/etc/resolv.conf", O_WRONLY | O_TRUNC | O_CLOEXEC);
      ASSERT_THAT(fd, IsOk());
      ASSERT_THAT(base::WriteFully(fd->get(), kManagerResolvConf, "/etc/resolv.conf"), IsOk());
      return;
    }
    const std::string fresh = dir.Sub("nm-resolv.conf");
    WriteFile(fresh, kManagerResolvConf, 0644);
    ASSERT_EQ(::mount(fresh.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    stackedResolvConf = true;
  }

  void ConnectAndUse(Daemon& daemon) {
    ipc::Response reply = Request(daemon, "connect", SocksEnvelope());
    ASSERT_TRUE(reply.OK) << Describe(reply);
    ExpectResolvConf(kTunAddr);
    ExpectPageByName();
    ExpectCanariesUnreachable();
  }

  bool stackedResolvConf = false;
};

// ---------------------------------------------------------------------------

struct RebootCase {
  std::string killSwitch;
  bool inPlace;
};

class PrivilegedRebootTest : public RecoveryTest, public ::testing::WithParamInterface<RebootCase> {};

TEST_P(PrivilegedRebootTest, TheFirstConnectAfterARebootCarriesTrafficAndDisconnectKeepsTheManagersDNS) {
  const RebootCase& c = GetParam();
  auto first = StartDaemon(TunnelFlags(WithKillSwitch(c.killSwitch)));
  ASSERT_NE(first, nullptr);
  ASSERT_NO_FATAL_FAILURE(ConnectAndUse(*first));
  ASSERT_NO_FATAL_FAILURE(KillWithChildren(first));

  ASSERT_NO_FATAL_FAILURE(Reboot());
  ASSERT_NO_FATAL_FAILURE(NetworkManagerWrites(c.inPlace));

  auto second = StartDaemon(TunnelFlags(WithKillSwitch(c.killSwitch)));
  ASSERT_NE(second, nullptr);
  ASSERT_NO_FATAL_FAILURE(ConnectAndUse(*second));

  ipc::Response down = Request(*second, "disconnect");
  ASSERT_TRUE(down.OK) << Describe(down);
  EXPECT_EQ(ReadFile("/etc/resolv.conf"), kManagerResolvConf);
  EXPECT_EQ(OursOnTheHost(), "");
  ExpectCanariesReachable();
  ExpectSnapshot({"resolv.conf", "resolv.conf mtime"});
  // The backup that described the file before the reboot is kept aside.
  EXPECT_TRUE(std::filesystem::exists(StateDir() + "/netops/resolv.conf.backup.conflict"));
  EXPECT_FALSE(std::filesystem::exists(StateDir() + "/netops/resolv.conf.backup"));
}

INSTANTIATE_TEST_SUITE_P(Reboot, PrivilegedRebootTest,
                         ::testing::Values(RebootCase{"nft", true}, RebootCase{"nft", false},
                                           RebootCase{"iptables", false}),
                         [](const ::testing::TestParamInfo<RebootCase>& p) {
                           return p.param.killSwitch + (p.param.inPlace ? "_InPlace" : "_Replaced");
                         });

// ---------------------------------------------------------------------------

// A resolvectl whose behaviour the test switches: "ok", "fail" (exit 1, as
// with a dead systemd-resolved) or "hang" (never returns).
class PrivilegedStuckRollbackTest : public RecoveryTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUpAfterSnapshot() override {
    std::filesystem::create_directories(dir.Sub("bin"));
    WriteFile(
        dir.Sub("bin/resolvectl"),
        fmt::format("#!/bin/sh\n"
                    "case $(cat {0}) in\n"
                    "  fail) echo 'Failed to revert interface configuration: Connection timed out' >&2; exit 1 ;;\n"
                    "  hang) exec sleep 60 ;;\n"
                    "esac\n",
                    dir.Sub("resolvectl-mode")),
        0755);
    Behave("ok");
  }
  void Behave(const std::string& mode) { WriteFile(dir.Sub("resolvectl-mode"), mode); }
};

TEST_P(PrivilegedStuckRollbackTest, DisconnectAndCleanupAlwaysFreeTheHost) {
  TunnelOptions options = WithKillSwitch(GetParam());
  options.dnsMode = "resolvectl";
  options.extra = {"-host-command-timeout", "1"};
  const char* path = std::getenv("PATH");
  auto daemon = StartDaemon(TunnelFlags(options), {"PATH=" + dir.Sub("bin") + ":" + (path ? path : "")});
  ASSERT_NE(daemon, nullptr);
  ipc::Response up = Request(*daemon, "connect", SocksEnvelope());
  ASSERT_TRUE(up.OK) << Describe(up);
  EXPECT_NE(OursOnTheHost(), "");
  ExpectCanariesUnreachable();

  // A step that fails every time: the rest of the rollback still runs.
  Behave("fail");
  ipc::Response down = Request(*daemon, "disconnect");
  EXPECT_FALSE(down.OK);
  EXPECT_THAT(down.Error, HasSubstr("resolvectl [revert talvoro0] failed"));
  ASSERT_TRUE(down.Status.has_value());
  EXPECT_TRUE(down.Status->NetopsApplied);
  EXPECT_EQ(down.Status->NetopsLastError, down.Error);
  EXPECT_EQ(OursOnTheHost(), "");
  ExpectSnapshot();
  ExpectCanariesReachable();

  // A step that hangs: killed at the deadline, reported, and status keeps
  // answering meanwhile.
  Behave("hang");
  auto cleanup = std::async(std::launch::async, [&] { return daemon->Send("cleanup", "", 20s); });
  ipc::Response status = Request(*daemon, "status");
  EXPECT_TRUE(status.OK) << Describe(status);
  auto cleaned = cleanup.get();
  ASSERT_THAT(cleaned, IsOk());
  EXPECT_FALSE(cleaned->OK);
  EXPECT_THAT(cleaned->Error, HasSubstr("resolvectl [revert talvoro0] failed: killed after 1000 ms"));
  EXPECT_EQ(OursOnTheHost(), "");

  // Once the step can succeed, cleanup completes.
  Behave("ok");
  ipc::Response done = Request(*daemon, "cleanup");
  ASSERT_TRUE(done.OK) << Describe(done);
  ASSERT_TRUE(done.Status.has_value());
  EXPECT_FALSE(done.Status->NetopsApplied);
  EXPECT_EQ(done.Status->NetopsLastError, "");
  ExpectSnapshot();
}

INSTANTIATE_TEST_SUITE_P(KillSwitch, PrivilegedStuckRollbackTest, ::testing::Values("nft", "iptables"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
}  // namespace talvoro::e2e
