// Legacy UDP connect end to end: the real talvorod with -access-protocol udp
// and -access-url naming the test legacy server in the peer namespace
// (tests/legacy: it signs the client in and relays its packets into a TUN
// device of its own, so the peer routes them on to the web server), the real
// test legacy runtime on the daemon's TUN device, the full-tunnel plan with
// nft or iptables, resolv.conf naming the resolver behind the endpoint, and
// the peers of topology.h.
//
// What is proved: "plan" previews the tunnel to the legacy endpoint without
// touching anything; "connect" starts the runtime, which hands the session
// file's credentials to the server, and a page is fetched by name through
// the tunnel (the web server sees the TUN address) while nothing reaches the
// physical link past it; the startup guard is gone once the tunnel is up and
// stays when the server refuses the credentials; "disconnect" gives the host
// back exactly and removes the session file with the token; and a daemon
// killed outright leaves neither a runtime process nor the token file behind
// once the next daemon has cleaned up.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auth/testing/fake_proxy.h"
#include "base/files.h"
#include "base/process.h"
#include "base/supervise.h"
#include "tests/e2e/fixture.h"
#include "tests/e2e/topology.h"
#include "tests/testing.h"

namespace talvoro::e2e {
namespace {

using namespace std::chrono_literals;
using auth::testing::kSessionToken;
using auth::testing::TestDevice;
using talvoro::testing::BuildPath;
using talvoro::testing::IsOk;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr uint16_t kLegacyPort = 5555;
constexpr char kServerTun[] = "e2e-lgsrv0";
constexpr char kWrongToken[] = "tok-Wq71-guess-Pn3";

std::string LegacyEndpoint() { return fmt::format("{}:{}", kEndpointAddr, kLegacyPort); }

class LegacyE2ETest : public TopologyTest {
 protected:
  std::vector<Needed> Needs() const override {
    return {BuiltProgram("the test legacy runtime", Runtime()), BuiltProgram("the test legacy server", Server())};
  }

  void SetUpAfterSnapshot() override { StartLegacyServer(); }

  void TearDownBeforeTopology() override {
    if (server) (void)server->Stop(2s);
  }

  static std::string Runtime() { return BuildPath("tests/legacy/legacy-udp-runtime"); }
  static std::string Server() { return BuildPath("tests/legacy/legacy-udp-server"); }
  std::string SessionFile() const { return DaemonDir() + "/state/legacy/runtime-session.json"; }

  // The server on the endpoint's address, with its TUN device in the peer
  // namespace: what the tunnel carries arrives there from the TUN address,
  // and the peer routes the answers back into it.
  void StartLegacyServer() {
    base::SpawnOptions options;
    options.argv = {"ip",   "netns", "exec",   kPeerNamespace, Server(), "-listen", LegacyEndpoint(),
                    "-uid", "42",    "-token", kSessionToken,  "-tun",   kServerTun};
    options.combined_output = true;
    auto started = base::Supervised::Start(base::Background(), options);
    ASSERT_THAT(started, IsOk());
    server = std::move(*started);
    serverOutput = server->process().TakeOutput();
    auto line = talvoro::testing::ReadLineWithin(serverOutput.get(), 10s);
    ASSERT_THAT(line, IsOk());
    ASSERT_EQ(*line, std::string("ready ") + kServerTun);
    ASSERT_EQ(talvoro::testing::Shell(fmt::format("set -e\n"
                                                  "ip -n {0} link set {1} mtu 1350 up\n"
                                                  "ip -n {0} addr add 10.201.0.2/32 dev {1}\n"
                                                  "ip -n {0} route add {2}/32 dev {1}\n",
                                                  kPeerNamespace, kServerTun, kTunAddr)),
              0);
  }

  // No DNS proxy runs on the legacy path: resolv.conf names the resolver
  // behind the endpoint, which the tunnel reaches.
  std::vector<std::string> Flags(const std::string& killSwitch) const {
    return {"-access-protocol", "udp",        "-access-url", LegacyEndpoint(), "-legacy-runtime", Runtime(),
            "-tun-mode",        "open",       "-netops",     "apply",          "-kill-switch",    killSwitch,
            "-dns-mode",        "resolvconf", "-dns",        kWebAddr};
  }

  std::unique_ptr<Daemon> StartLegacyDaemon(const std::string& killSwitch) const {
    return StartDaemon(Flags(killSwitch));
  }

  static ipc::Access Credentials(const std::string& token = kSessionToken) {
    ipc::Access a;
    a.UserID = 42;
    a.SessionToken = token;
    a.Device = TestDevice();
    return a;
  }

  // The kill switch is in place and the startup guard is not (or is, and
  // the kill switch is not, after a failed start).
  static void ExpectFirewall(const std::string& killSwitch, bool killSwitchOn, bool guardOn) {
    auto now = TakeSnapshot();
    ASSERT_THAT(now, IsOk());
    const bool nft = killSwitch == "nft";
    const std::string& rules = now->Part(nft ? "nft ruleset" : "iptables");
    const std::string table = nft ? "table inet talvoro {" : ":TALVORO_OUTPUT ";
    const std::string guard = nft ? "talvoro_guard" : ":TALVORO_GUARD ";
    EXPECT_EQ(rules.find(table) != std::string::npos, killSwitchOn) << rules;
    EXPECT_EQ(rules.find(guard) != std::string::npos, guardOn) << rules;
  }

  // The page by name, the name asked of the resolver behind the endpoint: the
  // web server sees the TUN address, so the request went through the legacy
  // tunnel and not past the endpoint's proxy.
  static void ExpectPageThroughTunnel() {
    ExpectResolvConf(kWebAddr);
    ExpectPageByName(kTunAddr);
  }

  void ExpectConnected(const ipc::Response& up, const std::string& killSwitch) {
    ASSERT_TRUE(up.OK) << Describe(up);
    EXPECT_EQ(up.Message, "legacy runtime started");
    EXPECT_FALSE(up.AccessSession.has_value());
    ASSERT_TRUE(up.Status.has_value());
    const ipc::Status& st = *up.Status;
    EXPECT_EQ(st.State, "legacy-running");
    EXPECT_TRUE(st.LegacyRunning);
    EXPECT_EQ(st.LegacyProtocol, "udp");
    EXPECT_EQ(st.LegacyEndpoint, LegacyEndpoint());
    EXPECT_FALSE(st.XrayRunning);
    EXPECT_TRUE(st.TunOpen);
    EXPECT_EQ(st.TunActualName, kTunName);
    EXPECT_TRUE(st.NetopsApplied);
    EXPECT_EQ(st.NetopsActivePlan, "full-tunnel");
    EXPECT_EQ(st.KillSwitchMode, killSwitch);
    EXPECT_EQ(st.AccessProtocol, "udp");
    // The runtime's session file holds the credentials, readable by root only.
    EXPECT_EQ(talvoro::testing::PermOf(SessionFile()), 0600u);
    EXPECT_THAT(base::ReadFileAtMost(SessionFile(), 65536).value_or(""), HasSubstr(kSessionToken));
    ExpectFirewall(killSwitch, true, false);
  }

  // The daemon's output and replies never show the token, and once no
  // runtime runs no file under its state directory does either.
  void ExpectTokenNowhere(Daemon& daemon) {
    EXPECT_FALSE(replies.empty());
    EXPECT_THAT(replies, Each(Not(HasSubstr(kSessionToken))));
    EXPECT_THAT(replies, Each(Not(HasSubstr(kWrongToken))));
    EXPECT_THAT(daemon.Log(), Not(HasSubstr(kSessionToken)));
    EXPECT_THAT(daemon.Log(), Not(HasSubstr(kWrongToken)));
    for (const auto& [path, content] : ReadTree(daemon.StateDir())) {
      EXPECT_THAT(content, Not(HasSubstr(kSessionToken))) << path;
    }
  }

  std::unique_ptr<base::Supervised> server;
  base::UniqueFd serverOutput;
};

// ---------------------------------------------------------------------------

class PrivilegedE2ELegacyTest : public LegacyE2ETest, public ::testing::WithParamInterface<std::string> {};

TEST_P(PrivilegedE2ELegacyTest, CarriesTrafficAndGivesTheHostBack) {
  const std::string killSwitch = GetParam();
  auto daemon = StartLegacyDaemon(killSwitch);
  ASSERT_NE(daemon, nullptr);

  ipc::Response plan = Exchange(*daemon, "plan", Credentials());
  ASSERT_TRUE(plan.OK) << Describe(plan);
  EXPECT_EQ(plan.Message, "legacy netops plan generated");
  ASSERT_TRUE(plan.Plan.has_value());
  EXPECT_EQ(plan.Plan->EndpointHost, kEndpointAddr);
  EXPECT_EQ(plan.Plan->EndpointIP, kEndpointAddr);
  EXPECT_EQ(plan.Plan->DefaultGateway, kEndpointAddr);
  EXPECT_EQ(plan.Plan->DefaultDevice, kHostLink);
  EXPECT_FALSE(plan.Plan->Apply.empty());
  EXPECT_FALSE(plan.AccessSession.has_value());
  ExpectSnapshot();

  ipc::Response up = Exchange(*daemon, "connect", Credentials());
  ASSERT_NO_FATAL_FAILURE(ExpectConnected(up, killSwitch));
  std::vector<ProcessId> children = ChildrenOf(daemon->Pid());
  ASSERT_EQ(children.size(), 1u) << Describe(children);
  EXPECT_EQ(children[0].name, "legacy-udp-runt");  // the kernel keeps 15 characters
  ExpectPageThroughTunnel();
  EXPECT_EQ(ReachedCanaries(ProbeCanaries(kShortBound)), "");

  ipc::Response status = Exchange(*daemon, "status");
  ASSERT_TRUE(status.OK) << Describe(status);
  ASSERT_TRUE(status.Status.has_value());
  EXPECT_EQ(status.Status->State, "legacy-running");

  ipc::Response down = Exchange(*daemon, "disconnect");
  ASSERT_TRUE(down.OK) << Describe(down);
  EXPECT_EQ(down.Message, "disconnected");
  ASSERT_TRUE(down.Status.has_value());
  EXPECT_FALSE(down.Status->LegacyRunning);
  EXPECT_FALSE(down.Status->TunOpen);
  EXPECT_FALSE(down.Status->NetopsApplied);
  EXPECT_EQ(Describe(WaitGone(children, 2s)), "") << "runtime still running after disconnect";
  EXPECT_FALSE(std::filesystem::exists(SessionFile())) << "the session file with the token outlives the runtime";
  ExpectSnapshot();
  EXPECT_EQ(UnreachedCanaries(ProbeCanaries(5s)), "");
  ExpectTokenNowhere(*daemon);
}

INSTANTIATE_TEST_SUITE_P(KillSwitch, PrivilegedE2ELegacyTest, ::testing::Values("nft", "iptables"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

// ---------------------------------------------------------------------------

using PrivilegedE2ELegacyFailureTest = LegacyE2ETest;

// The server refuses the credentials: the runtime reports it, the plan is
// rolled back, and the startup guard keeps the host cut off until
// "disconnect" removes it.
TEST_F(PrivilegedE2ELegacyFailureTest, RefusedCredentialsLeaveTheHostFailClosed) {
  auto daemon = StartLegacyDaemon("nft");
  ASSERT_NE(daemon, nullptr);

  ipc::Response up = Exchange(*daemon, "connect", Credentials(kWrongToken));
  EXPECT_FALSE(up.OK) << Describe(up);
  EXPECT_EQ(up.Error, "legacy runtime startup: bad credentials");
  ASSERT_TRUE(up.Status.has_value());
  EXPECT_EQ(up.Status->State, "disconnected");
  EXPECT_FALSE(up.Status->LegacyRunning);
  EXPECT_EQ(up.Status->LegacyLastError, "legacy runtime startup: bad credentials");
  EXPECT_FALSE(up.Status->NetopsApplied);
  EXPECT_FALSE(up.Status->TunOpen);
  EXPECT_EQ(Describe(ChildrenOf(daemon->Pid())), "") << "runtime left running";
  EXPECT_FALSE(std::filesystem::exists(SessionFile()));
  ExpectFirewall("nft", false, true);
  EXPECT_EQ(ReachedCanaries(ProbeCanaries(kShortBound)), "");
  auto fetched = FetchURL(fmt::format("http://{}/", kWebAddr), 2s);
  ASSERT_THAT(fetched, IsOk());
  EXPECT_FALSE(fetched->state.Success()) << "web server reached after a failed start: " << fetched->output;

  ipc::Response down = Exchange(*daemon, "disconnect");
  ASSERT_TRUE(down.OK) << Describe(down);
  ExpectSnapshot();
  EXPECT_EQ(UnreachedCanaries(ProbeCanaries(5s)), "");

  // The right credentials work on the same daemon afterwards.
  ipc::Response again = Exchange(*daemon, "connect", Credentials());
  ASSERT_NO_FATAL_FAILURE(ExpectConnected(again, "nft"));
  ExpectPageThroughTunnel();
  ipc::Response off = Exchange(*daemon, "disconnect");
  ASSERT_TRUE(off.OK) << Describe(off);
  ExpectSnapshot();
  ExpectTokenNowhere(*daemon);
}

// A daemon killed outright while connected: its runtime must not go on
// carrying the tunnel (or holding the TUN device), the plan stays applied
// (fail-closed) until the next daemon's "cleanup", and after that cleanup no
// file with the token is left.
TEST_F(PrivilegedE2ELegacyFailureTest, KilledDaemonLeavesNoRuntimeAndNoTokenFile) {
  auto first = StartLegacyDaemon("nft");
  ASSERT_NE(first, nullptr);
  ipc::Response up = Exchange(*first, "connect", Credentials());
  ASSERT_NO_FATAL_FAILURE(ExpectConnected(up, "nft"));
  std::vector<ProcessId> children = ChildrenOf(first->Pid());
  ASSERT_EQ(children.size(), 1u) << Describe(children);

  auto killed = first->Kill();
  ASSERT_THAT(killed, IsOk());
  EXPECT_EQ(killed->signal, SIGKILL);
  std::vector<ProcessId> left = WaitGone(children, 5s);
  if (!left.empty()) {
    // Whether the orphan still carries the tunnel, for the failure's text.
    auto carried = FetchURL(fmt::format("http://{}/", kWebAddr), 3s);
    ADD_FAILURE() << "the runtime of the killed daemon still runs: " << Describe(left) << "; a page fetched through "
                  << "its tunnel now: " << (carried.ok() && carried->state.Success() ? "served" : "not served");
    // This test's grandchild; end it so the rest can go on.
    for (const auto& child : left) kill(child.pid, SIGKILL);
    EXPECT_EQ(Describe(WaitGone(left, 5s)), "");
  }
  const bool fileAfterKill = std::filesystem::exists(SessionFile());
  std::string firstLog = first->Log();
  first.reset();

  // Still fail-closed: the kill switch stays.
  EXPECT_EQ(ReachedCanaries(ProbeCanaries(kShortBound)), "");

  auto second = StartLegacyDaemon("nft");
  ASSERT_NE(second, nullptr);
  ipc::Response cleanup = Exchange(*second, "cleanup");
  ASSERT_TRUE(cleanup.OK) << Describe(cleanup);
  EXPECT_EQ(cleanup.Message, "cleanup complete");
  ExpectSnapshot();
  EXPECT_FALSE(std::filesystem::exists(SessionFile()))
      << "the killed daemon's session file, with the token, is still there after cleanup (and was right after the "
      << "kill: " << (fileAfterKill ? "yes" : "no") << ")";

  ipc::Response again = Exchange(*second, "connect", Credentials());
  ASSERT_NO_FATAL_FAILURE(ExpectConnected(again, "nft"));
  ExpectPageThroughTunnel();
  ipc::Response down = Exchange(*second, "disconnect");
  ASSERT_TRUE(down.OK) << Describe(down);
  ExpectSnapshot();
  EXPECT_THAT(firstLog, Not(HasSubstr(kSessionToken)));
  EXPECT_THAT(replies, Each(Not(HasSubstr(kSessionToken))));
  EXPECT_THAT(second->Log(), Not(HasSubstr(kSessionToken)));
}

}  // namespace
}  // namespace talvoro::e2e
