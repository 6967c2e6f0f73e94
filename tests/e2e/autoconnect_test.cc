// Auto-connect, end to end: the real talvorod in the test sandbox with the
// real engine (Debian's v2ray behind the xray shim), the test tun2socks, nft
// or iptables and the peers of topology.h.
//
// What is proved: a daemon with -auto-connect keeps the connected target
// across a power cut and a reboot (the daemon and its children killed, the
// kernel's objects gone, a new boot id): the next daemon carries traffic
// again with no command, and from the moment it serves until then nothing
// leaves past the tunnel on the physical link; after a user's disconnect
// the target is gone and a restarted daemon stays disconnected, the host
// open.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "access/testing/test_adapter.h"
#include "tests/e2e/crash.h"
#include "tests/e2e/fixture.h"
#include "tests/e2e/service.h"
#include "tests/e2e/topology.h"
#include "tests/testing.h"

namespace talvoro::e2e {
namespace {

using namespace std::chrono_literals;
using talvoro::testing::Eventually;
using talvoro::testing::IsOk;

// How long the first connect of a new daemon may take: the engine and
// tun2socks start and settle, on a slow machine.
constexpr auto kResumeBound = 30s;

class PrivilegedAutoConnectTest : public TopologyTest, public ::testing::WithParamInterface<std::string> {
 protected:
  std::vector<Needed> Needs() const override { return {NeedTun2Socks(), OnPath("v2ray")}; }

  std::vector<std::string> Flags(bool lockdown = false) const {
    TunnelOptions options;
    options.killSwitch = GetParam();
    options.extra = {"-auto-connect"};
    if (lockdown) options.extra.push_back("-lockdown");
    return TunnelFlags(options);
  }
  std::string TargetPath() const { return StateDir() + "/target.json"; }

  // A daemon started without lockdown after the user's disconnect: it
  // stays disconnected, the host open and, once it stops, exactly as before.
  void ExpectANewDaemonStaysDisconnectedAndTheHostOpen() {
    auto daemon = StartDaemon(Flags());
    ASSERT_NE(daemon, nullptr);
    EXPECT_FALSE(Eventually([&] { return SessionState(*daemon) != "disconnected"; }, 3s, 100ms));
    EXPECT_EQ(UnreachedCanaries(ProbeCanaries(5s)), "");
    EXPECT_EQ(OursOnTheHost(), "");
    ASSERT_THAT(daemon->Stop(), IsOk());
    ExpectSnapshot({"resolv.conf", "resolv.conf mtime"});
  }

  static std::string SessionState(Daemon& daemon) {
    ipc::Response r = Request(daemon, "status");
    return r.Status ? r.Status->SessionState : "";
  }
};

TEST_P(PrivilegedAutoConnectTest, AConnectedTargetComesBackAfterARebootAndADisconnectedOneStaysDown) {
  auto first = StartDaemon(Flags());
  ASSERT_NE(first, nullptr);
  ipc::Response up = Request(*first, "connect", SocksEnvelope());
  ASSERT_TRUE(up.OK) << Describe(up);
  ASSERT_TRUE(up.Status.has_value());
  EXPECT_TRUE(up.Status->AutoConnect);
  ExpectPageByName();
  struct stat st {};
  ASSERT_EQ(::stat(TargetPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);

  ASSERT_NO_FATAL_FAILURE(KillWithChildren(first));
  ASSERT_NO_FATAL_FAILURE(Reboot(StateDir()));

  // No command: the new daemon serves with the guard already up and
  // connects by itself.
  auto second = StartDaemon(Flags());
  ASSERT_NE(second, nullptr);
  {
    LeakWatch leaks;
    ASSERT_TRUE(Eventually([&] { return SessionState(*second) == "connected"; }, kResumeBound, 100ms))
        << SessionState(*second) << "\n"
        << second->Log();
    ExpectResolvConf(kTunAddr);
    ExpectPageByName();
    EXPECT_EQ(ReachedCanaries(ProbeCanaries(kShortBound)), "");
    EXPECT_EQ(leaks.Leaked(), "");
  }
  EXPECT_THAT(second->Log(), ::testing::HasSubstr("auto-connect: connected in"));

  // A user's disconnect ends the target; the next start stays down.
  ipc::Response down = Request(*second, "disconnect");
  ASSERT_TRUE(down.OK) << Describe(down);
  EXPECT_FALSE(std::filesystem::exists(TargetPath()));
  ASSERT_THAT(second->Stop(), IsOk());
  second.reset();

  ASSERT_NO_FATAL_FAILURE(ExpectANewDaemonStaysDisconnectedAndTheHostOpen());
}

// Always on: with lockdown beside auto-connect the host is blocked before
// the first connect, stays blocked from the new daemon's start after a
// reboot until the target is back, and after the user's disconnect and a
// stop; only a daemon without lockdown opens it again.
TEST_P(PrivilegedAutoConnectTest, WithLockdownNothingGetsOutBeforeTheTargetIsBackOrAfterTheUserDisconnects) {
  auto first = StartDaemon(Flags(true));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(ReachedCanaries(ProbeCanaries(kShortBound)), "") << "before the first connect";
  ipc::Response up = Request(*first, "connect", SocksEnvelope());
  ASSERT_TRUE(up.OK) << Describe(up);
  ExpectPageByName();
  ASSERT_NO_FATAL_FAILURE(KillWithChildren(first));
  ASSERT_NO_FATAL_FAILURE(Reboot(StateDir()));

  auto second = StartDaemon(Flags(true));
  ASSERT_NE(second, nullptr);
  {
    LeakWatch leaks;
    ASSERT_TRUE(Eventually([&] { return SessionState(*second) == "connected"; }, kResumeBound, 100ms))
        << SessionState(*second) << "\n"
        << second->Log();
    ExpectPageByName();
    EXPECT_EQ(ReachedCanaries(ProbeCanaries(kShortBound)), "") << "connected again";
    EXPECT_EQ(leaks.Leaked(), "");
  }

  ipc::Response down = Request(*second, "disconnect");
  ASSERT_TRUE(down.OK) << Describe(down);
  EXPECT_FALSE(std::filesystem::exists(TargetPath()));
  EXPECT_EQ(ReachedCanaries(ProbeCanaries(kShortBound)), "") << "after the user's disconnect";
  ASSERT_THAT(second->Stop(), IsOk());
  second.reset();
  EXPECT_EQ(ReachedCanaries(ProbeCanaries(kShortBound)), "") << "after the daemon stopped";

  // Lockdown off: the next daemon lifts the block and stays disconnected.
  ASSERT_NO_FATAL_FAILURE(ExpectANewDaemonStaysDisconnectedAndTheHostOpen());
}

class PrivilegedProviderAutoConnectTest : public TopologyTest {
 protected:
  std::vector<Needed> Needs() const override { return {NeedTun2Socks(), OnPath("v2ray")}; }
  void SetUpBeforeSnapshot() override {
    adapter = std::make_unique<access::testing::TestAdapter>();
    adapter->SetEnvelopeEdit(PointAtEndpoint);
  }
  void TearDownBeforeTopology() override { adapter.reset(); }

  std::unique_ptr<Daemon> Start() {
    TunnelOptions options;
    options.accessURL = adapter->URL();
    options.manualEnvelope = false;
    options.extra = {"-auto-connect"};
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* certs = std::getenv("SSL_CERT_DIR");
    return StartDaemon(TunnelFlags(options), {std::string("SSL_CERT_FILE=") + (file ? file : ""),
                                              std::string("SSL_CERT_DIR=") + (certs ? certs : "")});
  }

  std::unique_ptr<access::testing::TestAdapter> adapter;
};

TEST_F(PrivilegedProviderAutoConnectTest, AProviderBackedTargetComesBackAfterARebootAndShowsNoCredentials) {
  auto first = Start();
  ASSERT_NE(first, nullptr);
  ipc::Access access;
  access.UserID = 42;
  access.SessionToken = access::testing::kSessionToken;
  access.Device = access::testing::TestDevice();
  ipc::Response up = Exchange(*first, "connect", access);
  ASSERT_TRUE(up.OK) << Describe(up);
  ExpectPageByName();
  std::string written = first->Log();
  ASSERT_NO_FATAL_FAILURE(KillWithChildren(first));
  ASSERT_NO_FATAL_FAILURE(Reboot(StateDir()));

  auto second = Start();
  ASSERT_NE(second, nullptr);
  {
    LeakWatch leaks;
    ASSERT_TRUE(Eventually(
        [&] {
          ipc::Response r = Exchange(*second, "status");
          return r.Status && r.Status->SessionState == "connected";
        },
        kResumeBound, 100ms))
        << second->Log();
    ExpectPageByName();
    EXPECT_EQ(leaks.Leaked(), "");
  }
  ipc::Response down = Exchange(*second, "disconnect");
  ASSERT_TRUE(down.OK) << Describe(down);
  written += second->Log();
  EXPECT_THAT(written, ::testing::HasSubstr("auto-connect: connected in"));
  ASSERT_GT(replies.size(), 2u);
  ASSERT_THAT(second->Stop(), IsOk());
  // The first connect's reply hands the access session to the client, as
  // always; the replies of the daemon that resumed it, and the journal of
  // both, show nothing of what the target file keeps.
  for (const std::string& secret : {std::string(access::testing::kSessionToken), std::string("7Hq2-secret"),
                                    std::string(access::testing::kAccessSessionID), std::string("91c2e7-Qv4m")}) {
    EXPECT_THAT(written, ::testing::Not(::testing::HasSubstr(secret)));
    for (size_t i = 1; i < replies.size(); ++i) EXPECT_THAT(replies[i], ::testing::Not(::testing::HasSubstr(secret)));
  }
  EXPECT_FALSE(std::filesystem::exists(StateDir() + "/target.json"));
}

INSTANTIATE_TEST_SUITE_P(KillSwitch, PrivilegedAutoConnectTest, ::testing::Values("nft", "iptables"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
}  // namespace talvoro::e2e
