// The tunnel's transport never enters the tunnel, end to end: the real
// talvorod with -transport-guard in the test sandbox, the real engine
// (Debian's v2ray behind the xray shim), the test tun2socks and the peers of
// topology.h.
//
// The physical uplink's address goes for 3 s (Wi-Fi dropped) while the
// host keeps asking for the page through the tunnel, so that the engine
// keeps dialling the endpoint; every route through the uplink goes with
// the address, the endpoint's pin among them. A counter in the host's
// output path sees every packet for the endpoint that would enter the TUN
// device. With the guard none does, traffic returns once the uplink is
// back (re-pinned), and disconnect and cleanup leave the host exactly as
// before, with either firewall back-end. A daemon killed while connected
// leaves the fallback to the next one's cleanup. Without the guard the same
// outage shows the loop: the witness that the counter sees what it is for.
#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "tests/e2e/fixture.h"
#include "tests/e2e/topology.h"
#include "tests/testing.h"

namespace talvoro::e2e {
namespace {

using namespace std::chrono_literals;
using talvoro::testing::Eventually;
using talvoro::testing::Shell;
using talvoro::testing::ShellOutput;
using ::testing::HasSubstr;

// How long the uplink is away.
constexpr auto kOutage = 3s;
// How long the re-pin after the uplink's return may take (the route
// monitor wakes the session at once; this only bounds a slow machine).
constexpr auto kBackBound = 25s;
constexpr auto kPollStep = 100ms;

std::string Sh(const std::string& script) { return ShellOutput("{ " + script + "; } 2>&1"); }

// Counts, in the host's output path, the packets for the endpoint that
// leave by the TUN device, and those from the TUN address to the endpoint
// (whatever device they take).
class LoopCounter {
 public:
  LoopCounter() {
    ok_ = Shell(fmt::format("nft -f - <<'EOF'\n"
                            "table inet e2eloop {{\n"
                            "  chain output {{\n"
                            "    type filter hook output priority -300; policy accept;\n"
                            "    oifname \"{0}\" ip daddr {1} counter\n"
                            "    ip saddr {2} ip daddr {1} counter\n"
                            "  }}\n"
                            "}}\n"
                            "EOF",
                            kTunName, kEndpointAddr, kTunAddr)) == 0;
    EXPECT_TRUE(ok_) << "loop counters in the host's output path";
  }
  ~LoopCounter() { Remove(); }
  LoopCounter(const LoopCounter&) = delete;
  LoopCounter& operator=(const LoopCounter&) = delete;

  // The two counts; -1 each when they cannot be read.
  std::pair<long, long> Counts() const {
    if (!ok_) return {-1, -1};
    const std::string rules = ShellOutput("nft list chain inet e2eloop output");
    static const std::regex kCounter("counter packets ([0-9]+)");
    std::vector<long> found;
    for (std::sregex_iterator it(rules.begin(), rules.end(), kCounter), end; it != end; ++it) {
      found.push_back(std::stol((*it)[1]));
    }
    if (found.size() != 2) {
      ADD_FAILURE() << "loop counters unreadable: " << rules;
      return {-1, -1};
    }
    return {found[0], found[1]};
  }

  // Gone before the host is compared with its snapshot.
  void Remove() {
    if (ok_) (void)Shell("nft delete table inet e2eloop 2>/dev/null");
    ok_ = false;
  }

 private:
  bool ok_ = false;
};

// Asks for the page through the tunnel, one short try after another, from
// a thread of its own until it is stopped: each try makes the engine dial
// the endpoint. By address: the tries that never got through must not
// leave the far side's resolver with connections (the endpoint's ends of
// which were cut off with the uplink) that it has to wait out before it
// answers the name again.
class Asker {
 public:
  Asker()
      : thread_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            (void)FetchURL(fmt::format("http://{}/", kWebAddr), 1s);
            tries_++;
            std::this_thread::sleep_for(50ms);
          }
        }) {}
  int Tries() const { return tries_.load(); }

 private:
  std::atomic<int> tries_{0};
  std::jthread thread_;
};

// Fetches the page by address until it comes, at most `bound`; the last
// try. By address, as the outage's tries: names wait for the far side's
// resolver (dnsmasq in the foreground serves one TCP connection at a time)
// to give up a connection cut off with the uplink.
base::Result<Fetched> FetchBackWithin(base::Clock::duration bound) {
  base::Result<Fetched> last = base::Error("not tried");
  Eventually(
      [&] {
        last = FetchURL(fmt::format("http://{}/", kWebAddr), 3s);
        return last.ok() && last->state.Success() && last->output.find(kWebPage) != std::string::npos;
      },
      bound, kPollStep);
  return last;
}

class TransportTest : public TopologyTest {
 protected:
  std::vector<Needed> Needs() const override { return {NeedTun2Socks(), OnPath("v2ray")}; }

  std::unique_ptr<Daemon> Connected(const std::string& killSwitch, bool guard) {
    TunnelOptions options;
    options.killSwitch = killSwitch;
    options.extra = {guard ? "-transport-guard" : "-transport-guard=false"};
    auto daemon = StartDaemon(TunnelFlags(options));
    if (!daemon) return nullptr;
    ipc::Response up = Request(*daemon, "connect", SocksEnvelope());
    EXPECT_TRUE(up.OK) << Describe(up);
    if (!up.OK) return nullptr;
    ExpectPageByName();
    return daemon;
  }

  // The uplink's address goes for kOutage while the host keeps asking for
  // the page, and comes back with the default route through it.
  static void UplinkAwayWhileAsking() {
    ASSERT_EQ(Sh(fmt::format("ip -4 addr del {}/24 dev {}", kHostAddr, kHostLink)), "");
    EXPECT_EQ(Sh(fmt::format("ip -4 route show {}", kEndpointAddr)).find("via"), std::string::npos)
        << "the pin stayed without its uplink";
    {
      Asker asker;
      std::this_thread::sleep_for(kOutage);
      EXPECT_GT(asker.Tries(), 0);
    }
    ASSERT_EQ(Sh(fmt::format("ip -4 addr add {0}/24 dev {1} && ip -4 route replace default via {2} dev {1}", kHostAddr,
                             kHostLink, kEndpointAddr)),
              "");
  }

  // Disconnect, then cleanup, each leave the host as it was.
  void DisconnectAndCleanupLeaveTheHostExact(Daemon& daemon, LoopCounter& counter) {
    counter.Remove();
    ipc::Response down = Request(daemon, "disconnect");
    EXPECT_TRUE(down.OK) << Describe(down);
    EXPECT_EQ(Describe(WaitGone(ChildrenOf(daemon.Pid()), 5s)), "") << "runtimes left running";
    ExpectSnapshot();
    ipc::Response cleanup = Request(daemon, "cleanup");
    EXPECT_TRUE(cleanup.OK) << Describe(cleanup);
    ExpectSnapshot();
  }
};

class PrivilegedTransportTest : public TransportTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(PrivilegedTransportTest, WithoutAPhysicalRouteTheTransportFailsInsteadOfLoopingAndComesBackWithIt) {
  auto daemon = Connected(GetParam(), true);
  ASSERT_NE(daemon, nullptr);
  EXPECT_THAT(Sh(fmt::format("ip -4 route show {}", kEndpointAddr)),
              HasSubstr(fmt::format("unreachable {} metric 4294967295", kEndpointAddr)));
  LoopCounter counter;

  ASSERT_NO_FATAL_FAILURE(UplinkAwayWhileAsking());
  EXPECT_EQ(counter.Counts(), std::make_pair(0L, 0L)) << "the transport entered the tunnel";

  // Back: re-pinned through the uplink, and the page comes through the
  // tunnel again.
  ASSERT_NO_FATAL_FAILURE(ExpectWebPage(FetchBackWithin(kBackBound), kWebAddr));
  EXPECT_THAT(Sh(fmt::format("ip -4 route get {}", kEndpointAddr)), HasSubstr("dev " + std::string(kHostLink)));
  ipc::Status st;
  Eventually(
      [&] {
        st = StatusOf(*daemon);
        return st.LastRecoveryReason == "endpoint route lost" && st.RecoveryState.empty();
      },
      kBackBound, kPollStep);
  EXPECT_EQ(st.LastRecoveryReason, "endpoint route lost");
  EXPECT_EQ(st.RecoveryState, "");
  EXPECT_TRUE(st.NetopsApplied);
  EXPECT_EQ(counter.Counts(), std::make_pair(0L, 0L)) << "the transport entered the tunnel";

  DisconnectAndCleanupLeaveTheHostExact(*daemon, counter);
}

INSTANTIATE_TEST_SUITE_P(KillSwitch, PrivilegedTransportTest, ::testing::Values("nft", "iptables"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

// A daemon killed while connected leaves the fallback in place with the
// rest of its plan; the cleanup of a new daemon, even one started without
// the option, takes it out from the persisted rollback, and the host is
// as before.
class PrivilegedTransportCrashTest : public TransportTest {};

TEST_F(PrivilegedTransportCrashTest, ACleanupAfterACrashTakesTheFallbackOut) {
  auto daemon = Connected("nft", true);
  ASSERT_NE(daemon, nullptr);
  const std::vector<ProcessId> runtimes = ChildrenOf(daemon->Pid());
  ASSERT_THAT(daemon->Kill(), talvoro::testing::IsOk());
  EXPECT_EQ(Describe(WaitGone(runtimes, 5s)), "") << "runtimes of the killed daemon still run";
  daemon.reset();
  EXPECT_THAT(Sh(fmt::format("ip -4 route show {}", kEndpointAddr)), HasSubstr("unreachable"));

  TunnelOptions plain;
  auto next = StartDaemon(TunnelFlags(plain));
  ASSERT_NE(next, nullptr);
  ipc::Response cleanup = Request(*next, "cleanup");
  EXPECT_TRUE(cleanup.OK) << Describe(cleanup);
  ExpectSnapshot();
}

// The witness: the same outage without the guard.
class PrivilegedTransportWitnessTest : public TransportTest {};

TEST_F(PrivilegedTransportWitnessTest, WithoutTheGuardTheSameOutageLoopsThroughTheTunnel) {
  auto daemon = Connected("nft", false);
  ASSERT_NE(daemon, nullptr);
  EXPECT_THAT(Sh(fmt::format("ip -4 route show {}", kEndpointAddr)), ::testing::Not(HasSubstr("unreachable")));
  LoopCounter counter;
  ASSERT_NO_FATAL_FAILURE(UplinkAwayWhileAsking());
  const auto [intoTun, fromTunAddress] = counter.Counts();
  EXPECT_GT(intoTun, 0);
  EXPECT_GT(fromTunAddress, 0);
  DisconnectAndCleanupLeaveTheHostExact(*daemon, counter);
}

}  // namespace
}  // namespace talvoro::e2e
