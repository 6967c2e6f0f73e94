// The dead-server check inside the daemon: a server with stand-in runtimes
// whose engine reports the port of a scripted SOCKS peer, which stops and
// starts answering as the far side of a tunnel would.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "access/testing/test_adapter.h"
#include "daemon/fakes_for_test.h"
#include "daemon/server.h"
#include "daemon/server_fixture_for_test.h"
#include "dnsproxy/testing/peers.h"
#include "tests/testing.h"

namespace talvoro::daemon {
namespace {

using namespace std::chrono_literals;
using dnsproxy::testing::FakeSocks;
using dnsproxy::testing::SocksScript;
using talvoro::testing::Eventually;
using talvoro::testing::IsOk;
using ::testing::HasSubstr;

constexpr char kEnvelope[] =
    R"({"format":"qev_access_backend_v1","xray":{"protocol":"socks","server":"edge.test","port":1080}})";

// The far side: answers every question while `answering`, closes without
// an answer otherwise.
struct FarSide {
  std::atomic<bool> answering{true};
  FakeSocks socks{script()};

  SocksScript script() {
    SocksScript s;
    s.answer = [this](std::string_view query, const std::string&) -> std::optional<std::string> {
      if (!answering.load()) return std::nullopt;
      return dnsproxy::testing::EchoAnswer(query);
    };
    return s;
  }
};

namespace at = ::talvoro::access::testing;

struct Daemon : fakes::TestServer {
  explicit Daemon(bool check, uint16_t socksPort, const std::string& accessURL = "")
      : TestServer([check, accessURL](Options& o) {
          o.AllowManualEnvelopeConnect = true;
          o.NetopsMode = "apply";
          o.TunMode = "open";
          o.Tun2SocksMode = "external";
          o.KillSwitchMode = "nft";
          o.DNSServers = "10.200.1.1";
          o.DeadServerCheck = check;
          o.AccessURL = accessURL;
        }) {
    xray->socksPort = socksPort;
    server->supervisorLimits.firstBackoff = 50ms;
    server->supervisorLimits.maxBackoff = 200ms;
    server->supervisorLimits.liveness.interval = 40ms;
    server->supervisorLimits.liveness.timeout = 300ms;
    server->supervisorLimits.liveness.failures = 3;
  }

  // A manual connect, or with `provider` one through the access adapter.
  ipc::Response send(const std::string& command, bool provider = false) {
    ipc::Request req;
    req.Command = command;
    if (command == "connect" && !provider) req.EnvelopeJSON = kEnvelope;
    if (provider) {
      ipc::Access a;
      a.UserID = 42;
      a.SessionToken = at::kSessionToken;
      a.Device = at::TestDevice();
      req.Access = a;
    }
    return server->handle(base::Background(), req);
  }
  std::string engineServer() {
    std::lock_guard g(xray->mu);
    return xray->lastServer;
  }
  int engineStarts() {
    std::vector<std::string> events = journal->take();
    starts += static_cast<int>(std::count(events.begin(), events.end(), "xray.start"));
    return starts;
  }
  int starts = 0;
};

TEST(DeadServer, ASilentFarSideRestartsTheEngineBlocksUntilItAnswersAndStatusNamesTheServer) {
  FarSide far;
  ASSERT_NE(far.socks.Port(), 0);
  Daemon d(true, far.socks.Port());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ASSERT_THAT(d.server->startSupervision(ctx), IsOk());
  EXPECT_EQ(d.server->status().Server, "") << "no server before a session";
  ASSERT_TRUE(d.send("connect").OK);
  ipc::Status up = d.server->status();
  EXPECT_EQ(up.SessionState, "connected");
  EXPECT_EQ(up.Server, "edge.test:1080");
  // The check asks the tunnel's DNS server through the engine's port.
  ASSERT_TRUE(Eventually([&] { return far.socks.Connections() >= 2; }, 5s));
  EXPECT_EQ(far.socks.Destinations().front(), "10.200.1.1:53");
  EXPECT_EQ(d.engineStarts(), 1);

  far.answering = false;
  ipc::Status blocked;
  ASSERT_TRUE(Eventually(
      [&] {
        blocked = d.server->status();
        return blocked.SessionState == "blocked" && blocked.LastRecoveryReason == "server unreachable";
      },
      5s))
      << blocked.SessionState << " " << blocked.LastRecoveryReason;
  EXPECT_EQ(blocked.RecoveryState, "recovering");
  EXPECT_THAT(blocked.RecoveryError, HasSubstr("edge.test:1080"));
  EXPECT_EQ(blocked.Server, "edge.test:1080");
  EXPECT_TRUE(blocked.NetopsApplied) << "fail-closed: the plan and its kill switch stay";
  // The engine was restarted, and again while the far side stays silent.
  ASSERT_TRUE(Eventually([&] { return d.engineStarts() >= 3; }, 5s));

  far.answering = true;
  ipc::Status again;
  ASSERT_TRUE(Eventually(
      [&] {
        again = d.server->status();
        return again.SessionState == "connected";
      },
      5s))
      << again.SessionState;
  EXPECT_EQ(again.Recoveries, 1);
  EXPECT_EQ(again.LastRecoveryReason, "server unreachable");
  EXPECT_EQ(again.RecoveryState, "");
  EXPECT_EQ(again.RecoveryError, "");
  // Alive: no more restarts.
  const int starts = d.engineStarts();
  (void)base::SleepFor(base::Background(), 300ms);
  EXPECT_EQ(d.engineStarts(), starts);
  EXPECT_EQ(d.server->status().SessionState, "connected");

  ipc::Response down = d.send("disconnect");
  EXPECT_TRUE(down.OK);
  EXPECT_EQ(d.server->status().Server, "");
  // No session, no probe.
  (void)base::SleepFor(base::Background(), 100ms);
  const size_t probes = far.socks.Connections();
  (void)base::SleepFor(base::Background(), 300ms);
  EXPECT_EQ(far.socks.Connections(), probes);
  d.server->stopSupervision();
}

TEST(DeadServer, AProviderBackedSessionAsksTheProviderAgainAndFollowsTheServerItNamesNow) {
  FarSide far;
  ASSERT_NE(far.socks.Port(), 0);
  at::TestAdapter adapter;
  Daemon d(true, far.socks.Port(), adapter.URL());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ASSERT_THAT(d.server->startSupervision(ctx), IsOk());
  ipc::Response up = d.send("connect", true);
  ASSERT_TRUE(up.OK) << up.Error;
  EXPECT_EQ(d.engineServer(), "198.51.100.4");
  EXPECT_EQ(d.server->status().Server, "198.51.100.4:1080");
  const size_t asked = adapter.Requests().size();

  // The first server dies; the provider now names its second one.
  adapter.SetEnvelopeEdit([](base::Json& envelope) {
    envelope["xray"]["server"] = "198.51.100.5";
    envelope["primaryEndpoint"] = "198.51.100.5:1080";
  });
  // A move that cannot be applied leaves the session on the server its plan
  // names, and the next attempt asks again.
  const std::string newRule = "nft add rule inet talvoro output ip daddr 198.51.100.5";
  d.runner->failOn({newRule});
  far.answering = false;
  ipc::Status stuck;
  ASSERT_TRUE(Eventually(
      [&] {
        stuck = d.server->status();
        return stuck.RecoveryError.find(newRule + " failed") != std::string::npos;
      },
      5s))
      << stuck.RecoveryError;
  EXPECT_EQ(stuck.Server, "198.51.100.4:1080");
  EXPECT_EQ(d.engineServer(), "198.51.100.4");
  d.runner->failOn({});
  ASSERT_TRUE(Eventually([&] { return d.engineServer() == "198.51.100.5"; }, 5s)) << d.engineServer();
  EXPECT_GT(adapter.Requests().size(), asked);
  ipc::Status moved = d.server->status();
  EXPECT_EQ(moved.Server, "198.51.100.5:1080");
  EXPECT_EQ(moved.LastRecoveryReason, "server unreachable");
  // The routes and the kill switch name the new server.
  const std::string applied = fmt::format("{}", fmt::join(moved.NetopsLastPlannedApply, "\n"));
  EXPECT_THAT(applied, HasSubstr("198.51.100.5"));
  EXPECT_THAT(applied, ::testing::Not(HasSubstr("198.51.100.4")));

  far.answering = true;
  ASSERT_TRUE(Eventually([&] { return d.server->status().SessionState == "connected"; }, 5s));
  EXPECT_EQ(d.server->status().Server, "198.51.100.5:1080");
  EXPECT_TRUE(d.send("disconnect").OK);
  d.server->stopSupervision();
}

TEST(DeadServer, WithTheCheckOffNothingIsProbedAndStatusIsAsBefore) {
  FarSide far;
  ASSERT_NE(far.socks.Port(), 0);
  far.answering = false;
  Daemon d(false, far.socks.Port());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ASSERT_THAT(d.server->startSupervision(ctx), IsOk());
  ASSERT_TRUE(d.send("connect").OK);
  (void)base::SleepFor(base::Background(), 400ms);
  ipc::Status s = d.server->status();
  EXPECT_EQ(s.SessionState, "connected");
  EXPECT_EQ(s.Server, "");
  EXPECT_EQ(s.LastRecoveryReason, "");
  EXPECT_EQ(far.socks.Connections(), 0u);
  EXPECT_EQ(d.engineStarts(), 1);
  d.server->stopSupervision();
}

}  // namespace
}  // namespace talvoro::daemon
