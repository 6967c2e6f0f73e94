// IPv6 through the tunnel end to end (-ipv6 tunnel), in the dual-stack
// topology (topology.h): the far side serves the page on an IPv6 address
// too and its resolver answers AAAA for web6.test.
//
// What is proved, with each firewall back-end: `curl -6` reaches the page
// through the tunnel by name (the AAAA answer comes through the DNS proxy)
// and by literal; IPv4 is carried as without the option; the physical
// link's canaries stay unreachable, and its IPv6 and IPv4 TCP canaries are
// refused at once rather than left to time out; the status says "ipv6":
// "tunnel"; and disconnect, and cleanup after a daemon killed while
// connected, give the host back exactly as it was, its IPv6 routes and
// addresses included.
#include <signal.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "tests/e2e/fixture.h"
#include "tests/e2e/topology.h"
#include "tests/testing.h"

namespace talvoro::e2e {
namespace {

using namespace std::chrono_literals;
using talvoro::testing::IsOk;
using ::testing::HasSubstr;

// How the web server (socat) names a peer at kWebAddr6: the endpoint,
// local to it, connects from that address.
constexpr char kWebPeer6[] = "[fd00:0201:0000:0000:0000:0000:0000:0001]";

class PrivilegedIPv6TunnelTest : public TopologyTest, public ::testing::WithParamInterface<std::string> {
 protected:
  std::vector<Needed> Needs() const override { return {NeedTun2Socks(), OnPath("v2ray")}; }

  std::vector<std::string> Flags() const {
    TunnelOptions options;
    options.killSwitch = GetParam();
    options.extra = {"-ipv6", "tunnel"};
    return TunnelFlags(options);
  }

  // Connects, and checks what the tunnel carries in both families and what
  // it keeps off the physical link.
  void ConnectAndUse(Daemon& daemon) {
    ipc::Response reply = Request(daemon, "connect", SocksEnvelope());
    ASSERT_TRUE(reply.OK) << Describe(reply);
    ASSERT_TRUE(reply.Status.has_value());
    EXPECT_EQ(reply.Status->IPv6, "tunnel");
    EXPECT_EQ(reply.Status->NetopsActivePlan, "full-tunnel");
    ExpectResolvConf(kTunAddr);

    // IPv4 as without the option.
    ExpectPageByName();
    // IPv6 by name: the AAAA answer comes from the far side's resolver
    // through the DNS proxy, and the flow through the TUN device.
    ExpectWebPage(FetchURL(fmt::format("http://{}/", kWeb6Name), 15s, {"-6"}), kWebPeer6);
    // IPv6 by literal.
    ExpectWebPage(FetchURL(fmt::format("http://[{}]/", kWebAddr6), 15s, {"-6"}), kWebPeer6);

    // Nothing answers on the physical link, IPv6 included.
    EXPECT_EQ(ReachedCanaries(ProbeCanaries(kShortBound)), "");
    ExpectLinkRefusesAtOnce();
  }

  // The physical link's TCP canaries, IPv6 and IPv4, are refused with a
  // reset, not left to time out: a dropped connection would end with the
  // deadline instead. (UDP tells nothing apart: a send that the output hook
  // drops or refuses fails at once either way.) How long each refusal took
  // is printed, not asserted.
  static void ExpectLinkRefusesAtOnce() {
    struct Probe {
      const char* what;
      std::function<base::Result<std::string>()> run;
      const char* error;  // part of the error, compared without case
    };
    const std::vector<Probe> probes = {
        {"ipv6 canary", [] { return ReadGreeting(kEndpointAddr6, kCanaryPort, 5s); }, "connection refused"},
        {"ipv4 canary", [] { return ReadGreeting(kEndpointAddr, kCanaryPort, 5s); }, "connection refused"},
    };
    for (const Probe& probe : probes) {
      const auto start = base::Clock::now();
      auto reached = probe.run();
      const auto took = std::chrono::duration_cast<std::chrono::microseconds>(base::Clock::now() - start);
      ASSERT_FALSE(reached.ok()) << probe.what << " reached outside the tunnel: " << *reached;
      EXPECT_THAT(base::ToLowerASCII(reached.error().message()), HasSubstr(probe.error)) << probe.what;
      const std::string figure = fmt::format("{:.3f}", static_cast<double>(took.count()) / 1000.0);
      std::cout << probe.what << " refused after " << figure << " ms (" << GetParam() << ")\n";
      if (std::string_view(probe.what) == "ipv6 canary") {
        ::testing::Test::RecordProperty("ipv6_canary_refused_ms", figure);
      }
    }
  }
};

TEST_P(PrivilegedIPv6TunnelTest, CarriesBothFamiliesAndRefusesTheLink) {
  auto daemon = StartDaemon(Flags());
  ASSERT_NE(daemon, nullptr);
  ipc::Response plan = Request(*daemon, "plan", SocksEnvelope());
  ASSERT_TRUE(plan.OK) << Describe(plan);
  ASSERT_TRUE(plan.Plan.has_value());
  EXPECT_EQ(plan.Plan->IPv6, "tunnel");
  ExpectSnapshot();
  // Without the tunnel the IPv6 page is out of reach (the far side takes it
  // only from its endpoint), so the fetches below prove the tunnel.
  auto direct = FetchURL(fmt::format("http://[{}]/", kWebAddr6), 2s, {"-6"});
  ASSERT_THAT(direct, IsOk());
  EXPECT_FALSE(direct->state.Success()) << "IPv6 page fetched without a tunnel: " << direct->output;

  ASSERT_NO_FATAL_FAILURE(ConnectAndUse(*daemon));
  ipc::Status status = StatusOf(*daemon);
  EXPECT_EQ(status.IPv6, "tunnel");

  ipc::Response down = Request(*daemon, "disconnect");
  ASSERT_TRUE(down.OK) << Describe(down);
  ExpectSnapshot();
  EXPECT_EQ(UnreachedCanaries(ProbeCanaries(5s)), "");
}

TEST_P(PrivilegedIPv6TunnelTest, CleanupAfterADaemonKilledWhileConnected) {
  auto first = StartDaemon(Flags());
  ASSERT_NE(first, nullptr);
  ASSERT_NO_FATAL_FAILURE(ConnectAndUse(*first));
  std::vector<ProcessId> children = ChildrenOf(first->Pid());
  auto killed = first->Kill();
  ASSERT_THAT(killed, IsOk());
  EXPECT_EQ(killed->signal, SIGKILL);
  std::vector<ProcessId> left = WaitGone(children, 5s);
  for (const auto& child : left) {
    if (Alive(child)) kill(child.pid, SIGKILL);
  }
  EXPECT_EQ(Describe(WaitGone(left, 5s)), "");
  first.reset();

  // The kill switch stays: the host is still fail-closed, and still
  // refuses IPv6 at once.
  EXPECT_EQ(ReachedCanaries(ProbeCanaries(kShortBound)), "");
  ExpectLinkRefusesAtOnce();

  auto second = StartDaemon(Flags());
  ASSERT_NE(second, nullptr);
  ipc::Response cleanup = Request(*second, "cleanup");
  ASSERT_TRUE(cleanup.OK) << Describe(cleanup);
  EXPECT_EQ(cleanup.Message, "cleanup complete");
  ExpectSnapshot();
  EXPECT_EQ(UnreachedCanaries(ProbeCanaries(5s)), "");
}

INSTANTIATE_TEST_SUITE_P(KillSwitch, PrivilegedIPv6TunnelTest, ::testing::Values("nft", "iptables"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
}  // namespace talvoro::e2e
