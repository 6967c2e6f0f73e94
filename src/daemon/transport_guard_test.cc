// The transport guard in the daemon, with stand-in runtimes and a recording
// command runner: the joined plan carries the endpoint's fallback only with
// the option, for both firewall back-ends, and its rollback loads again from
// the state file; a look finds a pin the uplink took with it and re-pins;
// doctor says what the option needs.
#include <algorithm>
#include <string>
#include <vector>

#include "daemon/fakes_for_test.h"
#include "daemon/server.h"
#include "daemon/server_fixture_for_test.h"
#include "netops/loaded_rollback.h"
#include "netops/transport.h"
#include "tests/testing.h"

namespace talvoro::daemon {
namespace {

using namespace std::chrono_literals;
using ::talvoro::testing::IsOk;

constexpr char kEnvelope[] =
    R"({"format":"qev_access_backend_v1","xray":{"protocol":"socks","server":"edge.test","port":1080}})";
constexpr char kPin[] = "ip route replace 203.0.113.7 via 192.0.2.1 dev eth0";
constexpr char kFallback[] = "ip route replace unreachable 203.0.113.7 metric 4294967295";
constexpr char kPinRemoval[] = "ip route del 203.0.113.7";
constexpr char kFallbackRemoval[] = "ip route del unreachable 203.0.113.7 metric 4294967295";

base::IPAddr Addr(const char* text) { return *base::ParseAddr(text); }

struct Guarded : fakes::TestServer {
  Guarded(const std::string& killSwitch, bool guard, const std::string& netops = "apply")
      : TestServer([&](Options& o) {
          o.AllowManualEnvelopeConnect = true;
          o.NetopsMode = netops;
          o.TunMode = "open";
          o.Tun2SocksMode = "external";
          o.KillSwitchMode = killSwitch;
          o.DNSServers = "10.200.1.1";
          o.TransportGuard = guard;
        }) {}

  ipc::Response send(const std::string& command) {
    ipc::Request req;
    req.Command = command;
    req.EnvelopeJSON = kEnvelope;
    return server->handle(base::Background(), req);
  }
};

// The commands with `one` left out and the test's own directory written as
// "<dir>", so that the plans of two test servers compare.
std::vector<std::string> Without(std::vector<std::string> all, const std::string& one, const std::string& dir) {
  all.erase(std::remove(all.begin(), all.end(), one), all.end());
  for (std::string& command : all) {
    for (size_t at = command.find(dir); at != std::string::npos; at = command.find(dir, at)) {
      command.replace(at, dir.size(), "<dir>");
    }
  }
  return all;
}

// The position of `command` in `commands`, or -1.
long IndexOf(const std::vector<std::string>& commands, const std::string& command) {
  auto it = std::find(commands.begin(), commands.end(), command);
  return it == commands.end() ? -1 : it - commands.begin();
}

TEST(TransportGuard, ThePlanCarriesTheFallbackOnlyWithTheOption) {
  for (const char* killSwitch : {"nft", "iptables"}) {
    SCOPED_TRACE(killSwitch);
    Guarded off(killSwitch, false);
    Guarded on(killSwitch, true);
    ipc::Response plain = off.send("plan");
    ipc::Response guarded = on.send("plan");
    ASSERT_TRUE(plain.OK) << plain.Error;
    ASSERT_TRUE(guarded.OK) << guarded.Error;
    const ipc::Plan& p = *plain.Plan;
    const ipc::Plan& g = *guarded.Plan;
    EXPECT_EQ(IndexOf(p.Apply, kFallback), -1);
    EXPECT_EQ(IndexOf(p.Rollback, kFallbackRemoval), -1);
    // The same plan with the fallback right behind the pin, and its removal
    // right before the pin's.
    EXPECT_EQ(Without(g.Apply, kFallback, on.dir.path().string()), Without(p.Apply, "", off.dir.path().string()));
    EXPECT_EQ(Without(g.Rollback, kFallbackRemoval, on.dir.path().string()),
              Without(p.Rollback, "", off.dir.path().string()));
    ASSERT_GE(IndexOf(g.Apply, kPin), 0);
    EXPECT_EQ(IndexOf(g.Apply, kFallback), IndexOf(g.Apply, kPin) + 1);
    ASSERT_GE(IndexOf(g.Rollback, kPinRemoval), 1);
    EXPECT_EQ(IndexOf(g.Rollback, kFallbackRemoval), IndexOf(g.Rollback, kPinRemoval) - 1);
    EXPECT_EQ(g.Name, p.Name);

    // Recorded, the rollback runs again in a daemon with the same options.
    auto built = on.server->buildFullTunnelPlanForEndpointMode(base::Background(), "edge.test", 1080, "tcp", true, "",
                                                               false, nullptr);
    ASSERT_THAT(built, IsOk());
    auto loaded =
        netops::validateRollbackPrograms(built->TunnelPlan.Rollback, loadedRollbackPolicy(on.server->options()));
    ASSERT_THAT(loaded, IsOk());
    EXPECT_EQ(commandStrings(*loaded), commandStrings(built->TunnelPlan.Rollback));
  }
}

TEST(TransportGuard, ALookRePinsAnEndpointWhosePinTheUplinkTookAlong) {
  Guarded h("nft", true);
  ASSERT_TRUE(h.send("connect").OK);
  // The DNS keeper's first look has written what it writes.
  EXPECT_TRUE(::talvoro::testing::Eventually([&] { return h.server->status().DNSRepairs >= 1; }, 5000ms));
  h.journal->take();
  netops::RouteSnapshot pinned;
  pinned.Valid = true;
  pinned.Destination = "203.0.113.7";
  pinned.Gateway = Addr("192.0.2.1");
  pinned.Device = "eth0";
  netops::RouteSnapshot fallbackOnly;
  fallbackOnly.Valid = true;
  fallbackOnly.Destination = "203.0.113.7";
  fallbackOnly.Metric = netops::kTransportFallbackMetric;
  fallbackOnly.HasMetric = true;
  base::Result<netops::RouteSnapshot> now = pinned;
  int asked = 0;
  h.server->discoverEndpointRoute = [&](const base::Context&,
                                        const base::IPAddr& endpoint) -> base::Result<netops::RouteSnapshot> {
    EXPECT_EQ(endpoint, Addr("203.0.113.7"));
    ++asked;
    return now;
  };

  // The pin in place, or a route that cannot be read: nothing to do.
  EXPECT_EQ(h.server->heal(base::Background(), false, true).reason, "");
  now = base::Error("ip: exit status 1");
  EXPECT_EQ(h.server->heal(base::Background(), false, true).reason, "");
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(h.journal->take(), std::vector<std::string>{});

  // The uplink came back as it was, without the pin: the same plan again.
  now = fallbackOnly;
  HealOutcome out = h.server->heal(base::Background(), false, true);
  EXPECT_EQ(out.reason, "endpoint route lost");
  EXPECT_THAT(out.result, IsOk());
  EXPECT_FALSE(out.restart);
  std::vector<std::string> events = h.journal->take();
  const long removal = IndexOf(events, std::string("run ") + kFallbackRemoval);
  const long pin = IndexOf(events, std::string("run ") + kPin);
  ASSERT_GE(removal, 0);
  EXPECT_GT(pin, removal);
  EXPECT_EQ(IndexOf(events, std::string("run ") + kFallback), pin + 1);
  EXPECT_EQ(IndexOf(events, "xray.start"), -1);

  now = pinned;
  EXPECT_EQ(h.server->heal(base::Background(), false, true).reason, "");
  ASSERT_THAT(h.server->disconnect(base::Background()), IsOk());
  events = h.journal->take();
  EXPECT_GE(IndexOf(events, std::string("run ") + kFallbackRemoval), 0);
  EXPECT_FALSE(h.server->status().NetopsApplied);
}

TEST(TransportGuard, WithoutTheOptionALookNeverAsksForTheEndpointsRoute) {
  Guarded h("nft", false);
  ASSERT_TRUE(h.send("connect").OK);
  h.journal->take();
  int asked = 0;
  h.server->discoverEndpointRoute = [&](const base::Context&,
                                        const base::IPAddr&) -> base::Result<netops::RouteSnapshot> {
    ++asked;
    return netops::RouteSnapshot{};
  };
  EXPECT_EQ(h.server->heal(base::Background(), false, true).reason, "");
  EXPECT_EQ(asked, 0);
}

TEST(TransportGuard, DoctorSaysWhatTheOptionNeeds) {
  auto guardCheck = [](Guarded& h) -> std::optional<ipc::Check> {
    ipc::Doctor d = h.server->doctorReport(base::Background());
    for (const ipc::Check& c : d.Checks) {
      if (c.Name == "transport-guard") return c;
    }
    return std::nullopt;
  };
  {
    Guarded off("nft", false);
    EXPECT_FALSE(guardCheck(off).has_value());
  }
  {
    Guarded on("iptables", true);
    auto c = guardCheck(on);
    ASSERT_TRUE(c.has_value());
    EXPECT_TRUE(c->Required);
    EXPECT_TRUE(c->OK);
    EXPECT_EQ(c->Detail,
              "unreachable fallback route (metric 4294967295) behind the endpoint's route: without the physical route "
              "the transport fails instead of entering the TUN device");
    on.server->commandAvailable = [](const std::string& name) { return name != "ip"; };
    c = guardCheck(on);
    ASSERT_TRUE(c.has_value());
    EXPECT_FALSE(c->OK);
    ipc::Response refused = on.send("connect");
    EXPECT_FALSE(refused.OK);
    EXPECT_EQ(refused.Error, "missing required dependencies: ip, transport-guard");
  }
  {
    Guarded idle("disabled", true, "disabled");
    auto c = guardCheck(idle);
    ASSERT_TRUE(c.has_value());
    EXPECT_FALSE(c->Required);
    EXPECT_FALSE(c->OK);
    EXPECT_EQ(c->Detail, "no effect without -netops apply or dry-run");
  }
}

}  // namespace
}  // namespace talvoro::daemon
