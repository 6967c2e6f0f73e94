// The tunnel driven through the client program: the real kestova, run as a
// user runs it, against the real talvorod in the namespace topology
// (topology.h), with the account proxy and the access adapter on loopback
// over TLS (service.h). The daemon obtains its envelope from the adapter,
// whose envelopes name the topology's endpoint.
//
// What is proved: sign-in through the proxy stores the session; connect
// stores the access session the adapter issued and brings the tunnel up
// (a page fetched by name through it, nothing past it on the physical
// link); status and plan print the connected state; refresh replaces the
// access session; disconnect gives the host back exactly; logout ends the
// access session at the adapter and removes the session file; and each
// command exits with the status its outcome calls for.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include "access/testing/test_adapter.h"
#include "auth/store.h"
#include "base/files.h"

#include "tests/e2e/fixture.h"
#include "tests/e2e/service.h"
#include "tests/e2e/topology.h"
#include "tests/testing.h"

namespace talvoro::e2e {
namespace {

using namespace std::chrono_literals;
using access::testing::kAccessSessionID;
using access::testing::kRefreshedSessionID;
using access::testing::TestAdapter;
using talvoro::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::Not;

class PrivilegedKestovaE2ETest : public TopologyTest {
 protected:
  std::vector<Needed> Needs() const override {
    return {BuiltProgram("kestova", Kestova()), NeedTun2Socks(), OnPath("v2ray")};
  }

  void SetUpBeforeSnapshot() override {
    ASSERT_THAT(base::MkdirAll(dir.Sub("user"), 0700), IsOk());
    // The adapter puts its test root into this process's SSL_CERT_FILE,
    // which the daemon started below inherits.
    adapter = std::make_unique<TestAdapter>();
    adapter->SetEnvelopeEdit(PointAtEndpoint);
  }

  void SetUpAfterSnapshot() override {
    TunnelOptions options;
    options.accessURL = adapter->URL();
    options.manualEnvelope = false;
    daemon = StartDaemon(TunnelFlags(options));
    ASSERT_NE(daemon, nullptr);
    user = std::make_unique<KestovaUser>(KestovaUser::Options{.program = Kestova(),
                                                              .socket = daemon->SocketPath(),
                                                              .configDir = dir.Sub("user"),
                                                              .certFile = proxy.RootFile(),
                                                              .certDir = proxy.EmptyCertDir()});
    ASSERT_THAT(SaveTestDevice(user->DevicePath()), IsOk());
  }

  void TearDownBeforeTopology() override {
    daemon.reset();
    adapter.reset();
  }

  // One run, bounded well below the suite's limit.
  KestovaRun Run(const std::vector<std::string>& args, const std::string& input = "") {
    auto ctx = base::TimeoutOnly(base::Background(), 60s);
    auto run = user->Run(ctx, args, input);
    EXPECT_THAT(run, IsOk());
    return run.ok() ? *run : KestovaRun{};
  }

  auth::Session StoredSession() {
    auto session = auth::Load(user->SessionPath());
    EXPECT_THAT(session, IsOk());
    return session.ok() ? *session : auth::Session{};
  }

  AccountProxy proxy;
  std::unique_ptr<TestAdapter> adapter;
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<KestovaUser> user;
};

TEST_F(PrivilegedKestovaE2ETest, LoginConnectStatusPlanRefreshDisconnectLogout) {
  const std::string tokenShown = auth::RedactToken(auth::testing::kSessionToken);

  // Before sign-in there is nothing to connect with, and the daemon is not
  // asked.
  KestovaRun early = Run({"connect", "us"});
  EXPECT_EQ(early.Status(), 1) << early;
  EXPECT_THAT(early.err, HasSubstr("kestova: lstat " + user->SessionPath() + ": No such file or directory")) << early;

  // A wrong password is refused and stores nothing.
  KestovaRun refused = Run({"login", kAccount, "--auth-url", proxy.URL(), "--password-stdin"}, "wrong\n");
  EXPECT_EQ(refused.Status(), 1) << refused;
  EXPECT_THAT(refused.err, HasSubstr("kestova: ")) << refused;
  EXPECT_FALSE(std::filesystem::exists(user->SessionPath()));

  KestovaRun login =
      Run({"login", kAccount, "--auth-url", proxy.URL(), "--password-stdin"}, std::string(kPassword) + "\n");
  ASSERT_EQ(login.Status(), 0) << login;
  EXPECT_THAT(login.out, HasSubstr("login stored\nuid: 42\ntoken: " + tokenShown + "\n")) << login;
  EXPECT_THAT(login.out, Not(HasSubstr(auth::testing::kSessionToken)));
  EXPECT_EQ(StoredSession().UserID, kUserID);
  EXPECT_EQ(StoredSession().Token, auth::testing::kSessionToken);
  EXPECT_EQ(StoredSession().AccessSessionID, "");

  KestovaRun servers = Run({"servers", "--auth-url", proxy.URL()});
  ASSERT_EQ(servers.Status(), 0) << servers;
  EXPECT_THAT(servers.out, HasSubstr(fmt::format("regions: 1\nlines: 1\nregion: \"{}\" lines=1\n"
                                                 "line: name=\"{}\" show=\"{}\"\n",
                                                 kRegion, kClusterName, kClusterShow)))
      << servers;

  KestovaRun connect = Run({"connect", "us"});
  ASSERT_EQ(connect.Status(), 0) << connect;
  for (const std::string& want :
       {std::string("access_uid: 42\n"), "access_session: " + auth::RedactToken(kAccessSessionID) + "\n",
        "access_adapter_url: " + adapter->URL() + "\n", std::string("state: xray-running\n")}) {
    EXPECT_THAT(connect.out, HasSubstr(want)) << connect;
  }
  EXPECT_THAT(connect.out, Not(HasSubstr(kAccessSessionID)));
  // The session file now holds the access session, beside the sign-in.
  auth::Session connected = StoredSession();
  EXPECT_EQ(connected.UserID, kUserID);
  EXPECT_EQ(connected.Token, auth::testing::kSessionToken);
  EXPECT_EQ(connected.AccessSessionID, kAccessSessionID);
  EXPECT_EQ(connected.AccessAdapterURL, adapter->URL());
  EXPECT_GT(connected.AccessExpiresAtMs, access::testing::NowMs());

  KestovaRun status = Run({"status"});
  ASSERT_EQ(status.Status(), 0) << status;
  for (const char* want :
       {"state: xray-running\n", "xray_running: true\n", "tun_open: true\n", "tun2socks_running: true\n",
        "netops_mode: apply\n", "netops_applied: true\n", "kill_switch_mode: nft\n", "access_url_configured: true\n"}) {
    EXPECT_THAT(status.out, HasSubstr(want)) << status;
  }

  KestovaRun plan = Run({"plan", "us"});
  ASSERT_EQ(plan.Status(), 0) << plan;
  EXPECT_THAT(plan.out, HasSubstr(fmt::format("plan_endpoint: {} -> {}\n", kEndpointAddr, kEndpointAddr))) << plan;
  EXPECT_THAT(plan.out, HasSubstr("plan_apply: ")) << plan;
  EXPECT_THAT(plan.out, HasSubstr("plan_rollback: ")) << plan;

  // The page by name: the host's resolver file leads to the daemon's DNS
  // proxy, and both the lookup and the page go through the tunnel.
  ASSERT_NO_FATAL_FAILURE(ExpectPageByName());

  // Nothing reaches the physical link past the tunnel.
  EXPECT_EQ(ReachedCanaries(ProbeCanaries(kShortBound)), "");

  KestovaRun refresh = Run({"refresh"});
  ASSERT_EQ(refresh.Status(), 0) << refresh;
  EXPECT_THAT(refresh.out, HasSubstr("access_session: " + auth::RedactToken(kRefreshedSessionID) + "\n")) << refresh;
  EXPECT_EQ(StoredSession().AccessSessionID, kRefreshedSessionID);

  KestovaRun disconnect = Run({"disconnect"});
  ASSERT_EQ(disconnect.Status(), 0) << disconnect;
  EXPECT_THAT(disconnect.out, HasSubstr("state: disconnected\n")) << disconnect;
  ExpectSnapshot();

  KestovaRun logout = Run({"logout"});
  ASSERT_EQ(logout.Status(), 0) << logout;
  // The daemon's reply (with its status) first, then the local sign-out.
  EXPECT_THAT(logout.out, ::testing::StartsWith("access session logged out\naccess_removed: true\n")) << logout;
  EXPECT_THAT(logout.out, ::testing::EndsWith("\nlogged out\n")) << logout;
  EXPECT_FALSE(std::filesystem::exists(user->SessionPath()));
  std::vector<std::string> adapterPaths;
  for (const auto& request : adapter->Requests()) adapterPaths.push_back(request.target);
  EXPECT_EQ(adapterPaths, (std::vector<std::string>{"/v1/access/bootstrap", "/v1/access/bootstrap",
                                                    "/v1/access/refresh", "/v1/access/logout"}));

  // Signed out, connect is refused again before the daemon.
  KestovaRun late = Run({"connect", "us"});
  EXPECT_EQ(late.Status(), 1) << late;
  EXPECT_EQ(late.out, "") << late;
}

}  // namespace
}  // namespace talvoro::e2e
