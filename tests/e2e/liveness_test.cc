// A dead server is noticed, end to end: the real talvorod with
// -dead-server-check in the test sandbox, the real engine (Debian's v2ray
// behind the xray shim), the test tun2socks, nft and the peers of
// topology.h. The tunnel endpoint (microsocks) is stopped while connected:
// the engine and tun2socks still run and the TUN device still takes
// packets, so only the check through the engine can tell that nothing
// comes back.
//
// What is proved: the session leaves `connected` within 20 s with the
// reason "server unreachable", status names the server in use, `kestova
// watch` shows the change, nothing leaves the host outside the tunnel
// meanwhile (leak counters on the physical link, the canary), and once the
// endpoint is back, traffic returns with no command and the session is
// `connected` again; disconnect then leaves the host exactly as it was. With
// a provider (the test access adapter) that offers two servers in turn, a
// first server that stays dead is left for the second, routes and kill
// switch included, and nothing leaks on the way.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "access/testing/test_adapter.h"
#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/supervise.h"
#include "tests/e2e/fixture.h"
#include "tests/e2e/leak_watch.h"
#include "tests/e2e/service.h"
#include "tests/e2e/topology.h"
#include "tests/testing.h"

namespace talvoro::e2e {
namespace {

using namespace std::chrono_literals;
using talvoro::testing::Eventually;
using talvoro::testing::IsOk;
using ::testing::Contains;
using ::testing::HasSubstr;

// The check probes every 4 s and three failures make the path dead.
constexpr auto kNoticeBound = 20s;
// From the endpoint's return: the next probe (4 s), the waited-for retry
// and the engine's own reconnect, on a slow machine.
constexpr auto kBackBound = 30s;
constexpr auto kPollStep = 100ms;

bool PageFetched(const base::Result<Fetched>& got) {
  return got.ok() && got->state.Success() && got->output.find(kWebPage) != std::string::npos;
}

// What `kestova watch` printed, "<event>[: <reason>]" per line (the time
// dropped).
std::vector<std::string> WatchLines(const std::string& out) {
  std::vector<std::string> got;
  auto text = base::ReadFileAtMost(out, 1 << 20);
  for (const std::string& line : base::Split(text.ok() ? *text : "", "\n")) {
    if (auto space = line.find(' '); space != std::string::npos) got.push_back(line.substr(space + 1));
  }
  return got;
}

class PrivilegedLivenessTest : public TopologyTest {
 protected:
  std::vector<Needed> Needs() const override {
    return {NeedTun2Socks(), OnPath("v2ray"), OnPath("ss"), BuiltProgram("kestova", Kestova())};
  }
};

TEST_F(PrivilegedLivenessTest, AStoppedEndpointIsNoticedFailClosedAndTrafficReturnsWhenItIsBack) {
  TunnelOptions options;
  options.extra = {"-dead-server-check"};
  auto daemon = StartDaemon(TunnelFlags(options));
  ASSERT_NE(daemon, nullptr);
  const std::string out = dir.path().string() + "/watch.out";
  auto watcher = StartWatch(*daemon, out);
  ASSERT_THAT(watcher, IsOk());
  ASSERT_TRUE(Eventually([&] { return !WatchLines(out).empty(); }, 10s, kPollStep));

  ipc::Response up = Request(*daemon, "connect", SocksEnvelope());
  ASSERT_TRUE(up.OK) << Describe(up);
  ExpectPageByName();
  const std::string endpoint = fmt::format("{}:{}", kEndpointAddr, kEndpointPort);
  ipc::Status connected = StatusOf(*daemon);
  EXPECT_EQ(connected.SessionState, "connected");
  EXPECT_EQ(connected.Server, endpoint);

  LeakWatch leaks;
  // Traffic keeps flowing into the tunnel throughout, as a user's programs
  // would go on trying: none of it may leave beside the tunnel.
  std::atomic<int> fetchedWhileDead{0};
  std::atomic<bool> dead{false};
  std::jthread traffic([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      const bool wasDead = dead.load();
      if (PageFetched(FetchURL(fmt::format("http://{}/", kWebAddr), 2s)) && wasDead && dead.load()) {
        fetchedWhileDead++;
      }
      std::this_thread::sleep_for(200ms);
    }
  });

  ASSERT_THAT(topo->StopEndpoint(), IsOk());
  dead = true;
  const auto stopped = std::chrono::steady_clock::now();
  ipc::Status noticed = WaitStatus(
      *daemon, [](const ipc::Status& s) { return s.SessionState != "connected"; }, kNoticeBound + 5s);
  const auto took = std::chrono::steady_clock::now() - stopped;
  EXPECT_LT(took, kNoticeBound) << "status: " << noticed.SessionState;
  EXPECT_THAT((std::vector<std::string>{"recovering", "blocked"}), Contains(noticed.SessionState));
  // The repair under way names why once its first attempt is over.
  ipc::Status blocked = WaitStatus(
      *daemon, [](const ipc::Status& s) { return s.LastRecoveryReason == "server unreachable"; }, 10s);
  EXPECT_EQ(blocked.LastRecoveryReason, "server unreachable");
  EXPECT_EQ(blocked.RecoveryState, "recovering");
  EXPECT_THAT(blocked.RecoveryError, HasSubstr(endpoint));
  EXPECT_EQ(blocked.Server, endpoint);
  EXPECT_EQ(blocked.Recoveries, 0);
  std::this_thread::sleep_for(2s);

  // Not counted as down from here: a fetch under way may get through as soon
  // as the endpoint listens, before StartEndpoint has seen it.
  dead = false;
  ASSERT_THAT(topo->StartEndpoint(), IsOk());
  const auto back = std::chrono::steady_clock::now();
  EXPECT_TRUE(PageFetched(FetchBackWithin(kBackBound))) << "traffic did not return by itself";
  ipc::Status again = WaitStatus(
      *daemon, [](const ipc::Status& s) { return s.SessionState == "connected"; }, kBackBound);
  EXPECT_EQ(again.SessionState, "connected");
  EXPECT_LT(std::chrono::steady_clock::now() - back, kBackBound);
  EXPECT_GE(again.Recoveries, 1);
  EXPECT_EQ(again.LastRecoveryReason, "server unreachable");
  EXPECT_EQ(again.RecoveryState, "");
  EXPECT_EQ(again.RecoveryError, "");
  EXPECT_EQ(again.Server, endpoint);
  traffic.request_stop();
  traffic.join();
  EXPECT_EQ(fetchedWhileDead.load(), 0) << "a page came while the endpoint was down";
  EXPECT_EQ(leaks.Leaked(), "");

  const std::vector<std::string> watched = WatchLines(out);
  EXPECT_THAT(watched, Contains("degraded: server unreachable")) << fmt::format("{}", fmt::join(watched, "\n"));
  EXPECT_THAT(watched, Contains("recovered: server unreachable")) << fmt::format("{}", fmt::join(watched, "\n"));

  ipc::Response down = Request(*daemon, "disconnect");
  EXPECT_TRUE(down.OK) << Describe(down);
  ASSERT_TRUE(down.Status.has_value());
  EXPECT_EQ(down.Status->Server, "") << "no server while disconnected";
  EXPECT_EQ(Describe(WaitGone(ChildrenOf(daemon->Pid()), 5s)), "") << "runtimes left running";
  EXPECT_EQ(DiffNow(before), "");
  (void)(*watcher)->Stop(2s);
}

// The second server of the provider: another SOCKS endpoint on the
// endpoint host, resolving names as the first does.
constexpr uint16_t kSecondEndpointPort = 1081;

class PrivilegedLivenessProviderTest : public PrivilegedLivenessTest {
 protected:
  std::vector<Needed> Needs() const override {
    return {NeedTun2Socks(), OnPath("v2ray"), OnPath("ss"), OnPath("microsocks")};
  }

  // The adapter hands out its two servers in turn, as a provider spreading
  // its users does.
  void SetUpBeforeSnapshot() override {
    adapter = std::make_unique<access::testing::TestAdapter>();
    adapter->SetEnvelopeEdit([this](base::Json& envelope) {
      PointAtEndpoint(envelope);
      if (handedOut++ % 2 == 1) {
        envelope["primaryEndpoint"] = fmt::format("{}:{}", kEndpointAddr, kSecondEndpointPort);
        envelope["xray"]["port"] = kSecondEndpointPort;
      }
    });
  }
  void TearDownBeforeTopology() override {
    daemon.reset();
    adapter.reset();
    if (second) (void)second->Stop(1s);
  }

  std::unique_ptr<access::testing::TestAdapter> adapter;
  std::atomic<int> handedOut{0};
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<base::Supervised> second;
};

TEST_F(PrivilegedLivenessProviderTest, WithAProviderOfferingTwoServersTheSecondIsUsedWhenTheFirstStaysDead) {
  const std::string resolv = dir.path().string() + "/second-resolv.conf";
  ASSERT_THAT(base::WriteFile(resolv, fmt::format("nameserver {}\n", kWebAddr)), IsOk());
  base::SpawnOptions peer;
  peer.argv = {"ip", "netns", "exec", kPeerNamespace, "sh", "-c",
               "mount --bind \"$1\" /etc/resolv.conf && exec microsocks -i \"$2\" -p \"$3\"", "sh", resolv,
               kEndpointAddr, std::to_string(kSecondEndpointPort)};
  auto started = base::Supervised::Start(base::Background(), peer);
  ASSERT_THAT(started, IsOk());
  second = std::move(*started);
  ASSERT_TRUE(Eventually(
      [] {
        return talvoro::testing::Shell(fmt::format("ip netns exec {} ss -Hltn 'sport = :{}' | grep -q .",
                                                   kPeerNamespace, kSecondEndpointPort)) == 0;
      },
      10s, kPollStep));

  const char* file = std::getenv("SSL_CERT_FILE");
  const char* certs = std::getenv("SSL_CERT_DIR");
  TunnelOptions options;
  options.accessURL = adapter->URL();
  options.manualEnvelope = false;
  options.extra = {"-dead-server-check"};
  daemon = StartDaemon(TunnelFlags(options), {std::string("SSL_CERT_FILE=") + (file ? file : ""),
                                              std::string("SSL_CERT_DIR=") + (certs ? certs : "")});
  ASSERT_NE(daemon, nullptr);
  ipc::Access credentials;
  credentials.UserID = 42;
  credentials.SessionToken = access::testing::kSessionToken;
  credentials.Device = access::testing::TestDevice();
  ipc::Response up = Exchange(*daemon, "connect", credentials);
  ASSERT_TRUE(up.OK) << Describe(up);
  ExpectPageByName();
  const std::string first = fmt::format("{}:{}", kEndpointAddr, kEndpointPort);
  const std::string secondServer = fmt::format("{}:{}", kEndpointAddr, kSecondEndpointPort);
  EXPECT_EQ(StatusOf(*daemon).Server, first);

  LeakWatch leaks({kSecondEndpointPort});
  ASSERT_THAT(topo->StopEndpoint(), IsOk());
  ipc::Status moved = WaitStatus(
      *daemon,
      [&](const ipc::Status& s) {
        return s.Server == secondServer && s.SessionState == "connected" && s.Recoveries >= 1;
      },
      kNoticeBound + kBackBound);
  EXPECT_EQ(moved.Server, secondServer);
  EXPECT_EQ(moved.SessionState, "connected");
  EXPECT_EQ(moved.LastRecoveryReason, "server unreachable");
  // The kill switch lets the engine reach the second server, and not the
  // first.
  const std::string applied = fmt::format("{}", fmt::join(moved.NetopsLastPlannedApply, "\n"));
  auto names = [&](uint16_t port) {
    return std::regex_search(applied, std::regex(fmt::format("dport {}([^0-9]|$)", port)));
  };
  EXPECT_TRUE(names(kSecondEndpointPort)) << applied;
  EXPECT_FALSE(names(kEndpointPort)) << applied;
  ExpectWebPage(FetchBackWithin(kBackBound), kWebAddr);
  EXPECT_EQ(leaks.Leaked(), "");

  ipc::Response down = Request(*daemon, "disconnect");
  EXPECT_TRUE(down.OK) << Describe(down);
  EXPECT_EQ(Describe(WaitGone(ChildrenOf(daemon->Pid()), 5s)), "") << "runtimes left running";
  EXPECT_EQ(DiffNow(before), "");
}

}  // namespace
}  // namespace talvoro::e2e
