// The orchestration of connect, disconnect, cleanup, plan and the guards,
// with stand-in runtimes and a recording command runner: which steps run,
// in which order, and what is undone when a step fails.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/http.h"
#include "base/process.h"
#include "daemon/doctor.h"
#include "daemon/server_fixture_for_test.h"
#include "daemon/fakes_for_test.h"
#include "daemon/server.h"
#include "netops/lockdown.h"
#include "netops/store.h"
#include "tests/scoped_env.h"
#include "tests/testing.h"

namespace talvoro::daemon {
namespace {

using namespace std::chrono_literals;
using ::talvoro::testing::Eventually;
using ::talvoro::testing::HasError;
using ::talvoro::testing::IsOk;
using ::talvoro::testing::TempDir;
using ::talvoro::testing::WriteFile;

constexpr char kEnvelope[] =
    R"({"format":"qev_access_backend_v1","xray":{"protocol":"socks","server":"edge.test","port":1080}})";

base::IPAddr Addr(const char* text) { return *base::ParseAddr(text); }

// The test server with manual envelopes allowed, and requests that carry
// an envelope.
struct Harness : fakes::TestServer {
  explicit Harness(const std::function<void(Options&)>& tweak = nullptr)
      : TestServer([&](Options& o) {
          o.AllowManualEnvelopeConnect = true;
          if (tweak) tweak(o);
        }) {}

  ipc::Response send(const std::string& command, const std::string& envelope = kEnvelope) {
    ipc::Request req;
    req.Command = command;
    req.EnvelopeJSON = envelope;
    return server->handle(base::Background(), req);
  }
};

void ApplyMode(Options& o) {
  o.NetopsMode = "apply";
  o.TunMode = "open";
  o.Tun2SocksMode = "external";
  o.KillSwitchMode = "nft";
  o.DNSServers = "10.200.1.1";
}

// The events with each command reduced to the nft table it adds or deletes
// (other commands dropped), so that the order of the parts can be read.
std::vector<std::string> Steps(const std::vector<std::string>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.rfind("run ", 0) != 0) {
      out.push_back(e);
    } else if (e.rfind("run nft add table inet ", 0) == 0) {
      out.push_back("add " + e.substr(std::string("run nft add table inet ").size()));
    } else if (e.rfind("run nft delete table inet ", 0) == 0) {
      out.push_back("del " + e.substr(std::string("run nft delete table inet ").size()));
    }
  }
  return out;
}

// The steps as they would come if each waited for the one before: the
// engine's start, which runs while the plan is applied, put after the
// plan's kill switch ("add talvoro"), and the DNS proxy's start, which runs
// while tun2socks settles, after tun2socks's start. Only a start found
// ahead of its anchor, with no device opened between the two, is moved, so
// every other step keeps its place.
std::vector<std::string> OneByOne(std::vector<std::string> steps) {
  auto moveBehind = [&](const std::string& prefix, const std::string& anchor) {
    for (size_t i = 0; i < steps.size(); ++i) {
      if (steps[i].rfind(prefix, 0) != 0) continue;
      for (size_t j = i + 1; j < steps.size() && steps[j].rfind("tun.open", 0) != 0; ++j) {
        if (steps[j] != anchor) continue;
        std::rotate(steps.begin() + static_cast<std::ptrdiff_t>(i), steps.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                    steps.begin() + static_cast<std::ptrdiff_t>(j) + 1);
        break;
      }
    }
  };
  moveBehind("xray.start", "add talvoro");
  moveBehind("dnsproxy.start", "tun2socks.start");
  return steps;
}

bool Contains(const std::vector<std::string>& v, const std::string& needle) {
  return std::any_of(v.begin(), v.end(), [&](const std::string& s) { return s.find(needle) != std::string::npos; });
}

TEST(Connect, DisabledNetopsStartsOnlyTheEngine) {
  Harness h;
  ipc::Response r = h.send("connect");
  ASSERT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(r.Message, "xray started");
  EXPECT_EQ(r.Status->State, "xray-running");
  EXPECT_FALSE(r.AccessSession.has_value());
  // The previous session (none) is stopped first.
  EXPECT_EQ(h.journal->take(),
            (std::vector<std::string>{"dnsproxy.stop", "tun2socks.stop", "xray.stop", "xray.start"}));
  EXPECT_EQ(h.xray->lastServer, "edge.test");  // unresolved without a plan
}

TEST(Connect, RefusalsBeforeAnythingStarts) {
  struct Case {
    const char* name;
    std::function<void(Options&)> tweak;
    std::string envelope;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"tun2socks without TUN", [](Options& o) { o.Tun2SocksMode = "external"; }, kEnvelope,
       "tun2socks requires -tun-mode open"},
      {"netops without TUN", [](Options& o) { o.NetopsMode = "dry-run"; }, kEnvelope,
       "netops connect requires -tun-mode open"},
      {"apply without kill switch",
       [](Options& o) {
         ApplyMode(o);
         o.KillSwitchMode = "disabled";
       },
       kEnvelope, "netops apply requires -kill-switch nft or -kill-switch iptables"},
      {"manual envelope disabled", [](Options& o) { o.AllowManualEnvelopeConnect = false; }, kEnvelope,
       "manual envelope connect is disabled; use a provider-backed connect path or start talvorod with "
       "-allow-manual-envelope-connect for development"},
      {"no access", nullptr, "", "provider-backed connect requires access credentials"},
      {"endpoint resolves to nothing", ApplyMode,
       R"({"format":"qev_access_backend_v1","xray":{"protocol":"socks","server":"nowhere.test","port":1080}})",
       "lookup nowhere.test: no such host"},
      {"endpoint port out of range", ApplyMode,
       R"({"format":"qev_access_backend_v1","xray":{"protocol":"socks","server":"edge.test","port":65536}})",
       "invalid endpoint port: 65536"},
  };
  for (const Case& c : cases) {
    Harness h(c.tweak);
    ipc::Response r = h.send("connect", c.envelope);
    EXPECT_FALSE(r.OK) << c.name;
    EXPECT_EQ(r.Error, c.error) << c.name;
    ASSERT_TRUE(r.Status.has_value()) << c.name;
    EXPECT_EQ(h.journal->take(), std::vector<std::string>{}) << c.name;
  }
}

TEST(Connect, MissingDependencyRepliesWithTheReport) {
  Harness h(ApplyMode);
  h.server->commandAvailable = [](const std::string& n) { return n != "nft"; };
  ipc::Response r = h.send("connect");
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, "missing required dependencies: nft");
  ASSERT_TRUE(r.Doctor.has_value());
  EXPECT_FALSE(r.Doctor->OK);
  EXPECT_EQ(h.journal->take(), std::vector<std::string>{});
}

TEST(Connect, ApplyModeRunsEveryStepUnderTheGuard) {
  Harness h(ApplyMode);
  ipc::Response r = h.send("connect");
  ASSERT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(r.Status->State, "xray-running");
  EXPECT_TRUE(r.Status->TunOpen);
  EXPECT_EQ(r.Status->TunActualName, "talvoro0");
  EXPECT_EQ(OneByOne(Steps(h.journal->take())),
            (std::vector<std::string>{"del talvoro_guard", "add talvoro_guard", "dnsproxy.stop", "tun2socks.stop",
                                      "xray.stop", "tun.open talvoro0", "del talvoro", "add talvoro", "xray.start",
                                      "tun2socks.start", "dnsproxy.start 10.128.225.1:53", "del talvoro_guard"}));
  // The engine dials the address the kill switch lets through.
  EXPECT_EQ(h.xray->lastServer, "203.0.113.7");
  EXPECT_EQ(h.tun2socks->last.TunName, "talvoro0");
  EXPECT_EQ(h.tun2socks->last.TunFile, 7);
  EXPECT_EQ(h.tun2socks->last.SocksPort, 2080);
  EXPECT_EQ(h.dnsproxy->last.Upstreams, (std::vector<base::IPAddr>{Addr("10.200.1.1")}));

  // The guard went at the end of connect: nothing of it is left to remove.
  ASSERT_THAT(h.server->disconnect(base::Background()), IsOk());
  std::vector<std::string> down = Steps(h.journal->take());
  EXPECT_EQ(down,
            (std::vector<std::string>{"dnsproxy.stop", "tun2socks.stop", "xray.stop", "del talvoro", "tun.close"}));
  EXPECT_EQ(h.server->status().State, "disconnected");
  EXPECT_FALSE(h.server->status().NetopsApplied);
}

TEST(Connect, FailedStepsUndoInReverseAndKeepTheGuard) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> inject;
    std::string error;
    std::vector<std::string> after;  // steps after the plan was applied
  };
  const std::vector<Case> cases = {
      {"engine exits",
       [](Harness& h) { h.xray->startResult = base::Error("xray exited: exit status 1"); },
       "xray exited: exit status 1",
       {"xray.start", "del talvoro", "tun.close"}},
      {"tun2socks exits",
       [](Harness& h) { h.tun2socks->startResult = base::Error("tun2socks exited"); },
       "tun2socks exited",
       // The DNS proxy started alongside is stopped first.
       {"xray.start", "tun2socks.start", "dnsproxy.start 10.128.225.1:53", "dnsproxy.stop", "xray.stop", "del talvoro",
        "tun.close"}},
      {"tun2socks and DNS port both fail",
       [](Harness& h) {
         h.tun2socks->startResult = base::Error("tun2socks exited");
         h.dnsproxy->startResult = base::Error("listen udp 10.128.225.1:53: address in use");
       },
       "tun2socks exited",
       {"xray.start", "tun2socks.start", "dnsproxy.start 10.128.225.1:53", "xray.stop", "del talvoro", "tun.close"}},
      {"DNS port taken",
       [](Harness& h) { h.dnsproxy->startResult = base::Error("listen udp 10.128.225.1:53: address in use"); },
       "listen udp 10.128.225.1:53: address in use",
       {"xray.start", "tun2socks.start", "dnsproxy.start 10.128.225.1:53", "tun2socks.stop", "xray.stop", "del talvoro",
        "tun.close"}},
  };
  for (const Case& c : cases) {
    Harness h(ApplyMode);
    c.inject(h);
    ipc::Response r = h.send("connect");
    EXPECT_FALSE(r.OK) << c.name;
    EXPECT_EQ(r.Error, c.error) << c.name;
    std::vector<std::string> steps = OneByOne(Steps(h.journal->take()));
    auto applied = std::find(steps.begin(), steps.end(), "add talvoro");
    ASSERT_NE(applied, steps.end()) << c.name;
    EXPECT_EQ(std::vector<std::string>(applied + 1, steps.end()), c.after) << c.name;
    EXPECT_FALSE(h.server->status().TunOpen) << c.name;
    // The guard stays until disconnect removes it.
    ASSERT_THAT(h.server->disconnect(base::Background()), IsOk()) << c.name;
    EXPECT_TRUE(Contains(Steps(h.journal->take()), "del talvoro_guard")) << c.name;
  }

  Harness busy(ApplyMode);
  busy.tunFails = true;
  ipc::Response r = busy.send("connect");
  EXPECT_EQ(r.Error, "open /dev/net/tun: device or resource busy");
  std::vector<std::string> steps = Steps(busy.journal->take());
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "add talvoro"), 0);
  // Only the deletion that precedes the guard's creation: the guard stays.
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "del talvoro_guard"), 1);
  EXPECT_EQ(steps.back(), "tun.open talvoro0");
}

// The engine starts while the plan is applied: a plan that fails stops it
// again, and the manager's own undo and the device's closing come as they
// always did, with the guard left in place.
TEST(Connect, AFailingPlanStopsTheEngineStartedAlongside) {
  Harness h(ApplyMode);
  h.runner->failOn({"ip route replace 0.0.0.0/1"});
  ipc::Response r = h.send("connect");
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, "ip route replace 0.0.0.0/1 failed");
  std::vector<std::string> steps = Steps(h.journal->take());
  auto opened = std::find(steps.begin(), steps.end(), "tun.open talvoro0");
  ASSERT_NE(opened, steps.end());
  std::vector<std::string> engine, rest;
  for (auto it = opened + 1; it != steps.end(); ++it) (it->rfind("xray.", 0) == 0 ? engine : rest).push_back(*it);
  EXPECT_EQ(rest, (std::vector<std::string>{"del talvoro", "add talvoro", "del talvoro", "tun.close"}));
  EXPECT_EQ(engine, (std::vector<std::string>{"xray.start", "xray.stop"}));
  EXPECT_LT(std::find(steps.begin(), steps.end(), "xray.stop") - steps.begin(),
            std::find(steps.begin(), steps.end(), "tun.close") - steps.begin());
  ipc::Status status = h.server->status();
  EXPECT_EQ(status.State, "disconnected");
  EXPECT_FALSE(status.TunOpen);
  h.runner->failOn({});
  ASSERT_THAT(h.server->disconnect(base::Background()), IsOk());
  EXPECT_TRUE(Contains(Steps(h.journal->take()), "del talvoro_guard"));
}

// A rollback step that keeps failing (a resolv.conf that cannot be put back,
// a stuck tool) never keeps the kill switch, the guard or the TUN device in
// place: every step is tried, the reply names each failure, status shows
// them, and what failed stays recorded for the next try.
TEST(Disconnect, AFailingRollbackStepNeverKeepsTheHostLocked) {
  for (const std::string command : {"disconnect", "cleanup"}) {
    SCOPED_TRACE(command);
    Harness h(ApplyMode);
    ASSERT_TRUE(h.send("connect").OK);
    h.journal->take();
    h.runner->failOn({"talvoro-resolvconf restore", "ip route del 128.0.0.0/1"});

    ipc::Response r = h.send(command);
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Error, "ip route del 128.0.0.0/1 failed\ntalvoro-resolvconf restore failed");
    std::vector<std::string> steps = Steps(h.journal->take());
    EXPECT_TRUE(Contains(steps, "del talvoro")) << command;
    EXPECT_TRUE(Contains(steps, "del talvoro_guard")) << command;
    if (command == "disconnect") {
      EXPECT_EQ(steps.back(), "tun.close");
    }
    ipc::Status status = h.server->status();
    EXPECT_TRUE(status.NetopsApplied);
    EXPECT_EQ(status.NetopsLastError, r.Error);

    // Once the step can succeed, the next try completes and clears it.
    h.runner->failOn({});
    ipc::Response again = h.send(command);
    EXPECT_TRUE(again.OK) << again.Error;
    EXPECT_FALSE(h.server->status().NetopsApplied);
    EXPECT_EQ(h.server->status().NetopsLastError, "");
  }
}

TEST(Connect, ASecondConnectReplacesTheSessionUnderTheGuard) {
  Harness h(ApplyMode);
  ASSERT_TRUE(h.send("connect").OK);
  h.journal->take();
  ASSERT_TRUE(h.send("connect").OK);
  EXPECT_EQ(OneByOne(Steps(h.journal->take())),
            (std::vector<std::string>{"del talvoro_guard", "add talvoro_guard", "dnsproxy.stop", "tun2socks.stop",
                                      "xray.stop", "del talvoro", "tun.close", "tun.open talvoro0", "del talvoro",
                                      "add talvoro", "xray.start", "tun2socks.start", "dnsproxy.start 10.128.225.1:53",
                                      "del talvoro_guard"}));
}

// The endpoint's route as `ip route` shows it: the host's own until a plan
// pins its bypass, which the rollback takes out again.
TEST(Connect, ASecondConnectPutsBackTheEndpointsRouteFromBeforeTheFirst) {
  Harness h(ApplyMode);
  const netops::RouteSnapshot own{true, "203.0.113.7", Addr("192.0.2.254"), "eth1", {}, 0, false};
  const netops::RouteSnapshot bypass{true, "203.0.113.7", Addr("192.0.2.1"), "eth0", {}, 0, false};
  std::atomic<bool> pinned{false};
  h.server->discoverEndpointRoute = [&](const base::Context&,
                                        const base::IPAddr&) -> base::Result<netops::RouteSnapshot> {
    return pinned ? bypass : own;
  };
  ASSERT_TRUE(h.send("connect").OK);
  pinned = true;
  ASSERT_TRUE(h.send("connect").OK);
  h.journal->take();
  ASSERT_TRUE(h.send("disconnect").OK);
  std::vector<std::string> events = h.journal->take();
  EXPECT_TRUE(Contains(events, "run ip route replace 203.0.113.7 via 192.0.2.254 dev eth1"))
      << ::testing::PrintToString(events);
  EXPECT_FALSE(Contains(events, "run ip route replace 203.0.113.7 via 192.0.2.1 dev eth0"));
}

// A daemon killed while connected leaves its plan, and the endpoint's
// route pinned by it, on the host. The next daemon's connect records the
// host's route as the dead session's rollback has it (or none), never the
// pin, so that its own disconnect leaves no route of ours behind.
TEST(Connect, AConnectAfterACrashPutsBackTheEndpointsRouteFromBeforeTheDeadSession) {
  const netops::RouteSnapshot bypass{true, "203.0.113.7", Addr("192.0.2.1"), "eth0", {}, 0, false};
  const netops::RouteSnapshot owns[] = {
      {},
      {true, "203.0.113.7", Addr("192.0.2.254"), "eth1", {}, 0, false},
  };
  for (const netops::RouteSnapshot& own : owns) {
    SCOPED_TRACE(own.Valid ? "the host had a route of its own" : "the host had none");
    Harness dead(ApplyMode);
    std::atomic<bool> pinned{false};
    auto discover = [&](const base::Context&, const base::IPAddr&) -> base::Result<netops::RouteSnapshot> {
      return pinned ? bypass : own;
    };
    dead.server->discoverEndpointRoute = discover;
    ASSERT_TRUE(dead.send("connect").OK);
    pinned = true;

    // The next daemon's manager finds the dead one's plan in the state file.
    Harness next(ApplyMode);
    auto loaded = netops::NewPersistentManager("apply", next.runner, dead.dir.Sub("state.json"));
    ASSERT_THAT(loaded, IsOk());
    next.server->netops = *loaded;
    next.server->discoverEndpointRoute = discover;
    ASSERT_TRUE(next.send("connect").OK);
    next.journal->take();
    ASSERT_TRUE(next.send("disconnect").OK);
    std::vector<std::string> events = next.journal->take();
    EXPECT_TRUE(Contains(events, "run ip route del 203.0.113.7")) << ::testing::PrintToString(events);
    EXPECT_EQ(Contains(events, "run ip route replace 203.0.113.7 via 192.0.2.254 dev eth1"), own.Valid)
        << ::testing::PrintToString(events);
    EXPECT_FALSE(Contains(events, "run ip route replace 203.0.113.7 via 192.0.2.1 dev eth0"))
        << ::testing::PrintToString(events);
  }
}

TEST(Connect, StatusAndPlanAnswerWhileAConnectIsHeld) {
  Harness h(ApplyMode);
  fakes::Gate gate;
  gate.closed = true;
  h.xray->gate = &gate;
  std::thread connecting([&] { EXPECT_TRUE(h.send("connect").OK); });
  ASSERT_TRUE(gate.waitReached(5s));
  ipc::Response st = h.send("status", "");
  EXPECT_TRUE(st.OK);
  EXPECT_TRUE(st.Status->TunOpen);
  EXPECT_EQ(st.Status->State, "disconnected");
  ipc::Response p = h.send("plan");
  EXPECT_TRUE(p.OK) << p.Error;
  gate.open();
  connecting.join();
  EXPECT_EQ(h.server->status().State, "xray-running");
}

TEST(Connect, ConcurrentConnectsEndWithOneSession) {
  Harness h(ApplyMode);
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) clients.emplace_back([&] { EXPECT_TRUE(h.send("connect").OK); });
  for (auto& t : clients) t.join();
  std::vector<std::string> events = h.journal->take();
  // Each connect replaced the one before it: every device opened but the
  // last was closed again, and one engine runs.
  EXPECT_EQ(std::count(events.begin(), events.end(), "tun.open talvoro0"), 4);
  EXPECT_EQ(std::count(events.begin(), events.end(), "tun.close"), 3);
  // Every connect stopped the engine before starting its own, so the last
  // engine event is a start.
  EXPECT_EQ(std::count(events.begin(), events.end(), "xray.start"), 4);
  EXPECT_EQ(std::count(events.begin(), events.end(), "xray.stop"), 4);
  auto lastEngine =
      std::find_if(events.rbegin(), events.rend(), [](const std::string& e) { return e.rfind("xray.", 0) == 0; });
  EXPECT_EQ(*lastEngine, "xray.start");
  ipc::Status s = h.server->status();
  EXPECT_EQ(s.State, "xray-running");
  EXPECT_TRUE(s.TunOpen);
  EXPECT_EQ(s.NetopsActivePlan, "full-tunnel");
}

TEST(Connect, CleanupUndoesTheNetworkButLeavesProcesses) {
  Harness h(ApplyMode);
  ASSERT_TRUE(h.send("connect").OK);
  h.journal->take();
  ipc::Response r = h.send("cleanup", "");
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Message, "cleanup complete");
  EXPECT_EQ(Steps(h.journal->take()), (std::vector<std::string>{"del talvoro", "del talvoro_guard"}));
  EXPECT_EQ(r.Status->State, "xray-running");
}

TEST(Connect, DryRunNeverTouchesTheFirewall) {
  Harness h([](Options& o) {
    ApplyMode(o);
    o.NetopsMode = "dry-run";
  });
  ASSERT_TRUE(h.send("connect").OK);
  std::vector<std::string> events = h.journal->take();
  EXPECT_FALSE(Contains(events, "run "));
  EXPECT_FALSE(Contains(events, "dnsproxy.start"));
  EXPECT_EQ(h.server->status().NetopsActivePlan, "full-tunnel");
  ASSERT_TRUE(h.send("cleanup", "").OK);
  EXPECT_FALSE(Contains(h.journal->take(), "run "));
}

TEST(Plan, PreviewOfTheJoinedPlan) {
  Harness h(ApplyMode);
  ipc::Response r = h.send("plan");
  ASSERT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(r.Message, "netops plan generated");
  const ipc::Plan& p = *r.Plan;
  EXPECT_EQ(p.Name, "full-tunnel");
  EXPECT_EQ(p.EndpointHost, "edge.test");
  EXPECT_EQ(p.EndpointIP, "203.0.113.7");
  EXPECT_EQ(p.TunAddress, "10.128.225.1/32");
  EXPECT_EQ(p.DefaultGateway, "192.0.2.1");
  EXPECT_EQ(p.DefaultDevice, "eth0");
  EXPECT_EQ(p.DNSServers, (std::vector<std::string>{"10.200.1.1"}));
  ASSERT_FALSE(p.Apply.empty());
  EXPECT_NE(p.Apply.front().find("nft"), std::string::npos);
  EXPECT_NE(p.Rollback.back().find("talvoro"), std::string::npos);
  // resolv.conf names the DNS proxy on the TUN address, not the upstreams.
  EXPECT_TRUE(Contains(p.Apply, "10.128.225.1"));
  EXPECT_TRUE(h.journal->take().empty());  // nothing applied
  // A DNS mode configured by name (here the default) is not repeated.
  EXPECT_EQ(p.DNSMode, "");
  EXPECT_EQ(base::Encode(ipc::ToJson(p)).find("dns_mode"), std::string::npos);
}

// The physical devices' networks as `ip` would list them.
void StandInDeviceNetworks(Server& server) {
  server.discoverDeviceNetworks = [](const base::Context&,
                                     const std::string& device) -> base::Result<std::vector<base::IPPrefix>> {
    if (device == "eth0") return std::vector<base::IPPrefix>{*base::ParsePrefix("192.168.1.23/24")};
    if (device == "wlan0") {
      return std::vector<base::IPPrefix>{*base::ParsePrefix("10.5.0.7/16"), *base::ParsePrefix("198.18.0.9/24")};
    }
    return base::Error("no such device");
  };
}

// Reading the devices' networks fails with `error`.
void FailingDeviceNetworks(Server& server, const std::string& error) {
  server.discoverDeviceNetworks = [error](const base::Context&,
                                          const std::string&) -> base::Result<std::vector<base::IPPrefix>> {
    return base::Error(error);
  };
}

// A request of the envelope, with or without LAN access.
ipc::Request EnvelopeRequest(const std::string& command, bool lanAccess) {
  ipc::Request req;
  req.Command = command;
  req.EnvelopeJSON = kEnvelope;
  req.LANAccess = lanAccess;
  return req;
}

std::vector<std::string> Without(std::vector<std::string> all, const std::vector<std::string>& some) {
  for (const auto& s : some) all.erase(std::remove(all.begin(), all.end(), s), all.end());
  return all;
}

TEST(Plan, IPv6ThroughTheTunnelAddsItsRowsAndTheStatusKey) {
  Harness plain(ApplyMode);
  ipc::Response off = plain.send("plan");
  ASSERT_TRUE(off.OK) << off.Error;
  EXPECT_EQ(off.Plan->IPv6, "");
  EXPECT_EQ(base::Encode(ipc::ToJson(*off.Plan)).find("ipv6\""), std::string::npos);
  EXPECT_EQ(plain.server->status().IPv6, "");
  EXPECT_EQ(base::Encode(ipc::ToJson(plain.server->status())).find("\"ipv6\""), std::string::npos);
  EXPECT_TRUE(Contains(off.Plan->Apply, "nft add rule inet talvoro output meta nfproto ipv6 drop"));

  Harness h([&](Options& o) {
    ApplyMode(o);
    o.IPv6 = "tunnel";
    o.StateDir = plain.server->options().StateDir;  // the same paths in both plans
  });
  ipc::Response r = h.send("plan");
  ASSERT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(r.Plan->IPv6, "tunnel");
  EXPECT_NE(base::Encode(ipc::ToJson(*r.Plan)).find("\"ipv6\":\"tunnel\""), std::string::npos);
  const std::vector<std::string> added = {
      "nft add rule inet talvoro output icmpv6 type nd-router-solicit accept",
      "nft add rule inet talvoro output icmpv6 type nd-neighbor-solicit accept",
      "nft add rule inet talvoro output icmpv6 type nd-neighbor-advert accept",
      "nft add rule inet talvoro output meta nfproto ipv6 oifname != talvoro0 meta l4proto tcp reject with tcp reset",
      "nft add rule inet talvoro output meta nfproto ipv6 oifname != talvoro0 reject with icmpx type admin-prohibited",
      "nft add rule inet talvoro output meta l4proto tcp reject with tcp reset",
      "nft add rule inet talvoro output reject with icmpx type admin-prohibited",
      "ip addr replace fd74:616c:766f::1/128 dev talvoro0 nodad",
      "ip route replace ::/1 dev talvoro0",
      "ip route replace 8000::/1 dev talvoro0",
  };
  EXPECT_EQ(Without(r.Plan->Apply, added),
            Without(off.Plan->Apply, {"nft add rule inet talvoro output meta nfproto ipv6 drop"}));
  EXPECT_EQ(r.Plan->Apply.size(), off.Plan->Apply.size() - 1 + added.size());
  EXPECT_EQ(Without(r.Plan->Rollback, {"ip route del ::/1 dev talvoro0", "ip route del 8000::/1 dev talvoro0"}),
            off.Plan->Rollback);
  EXPECT_EQ(r.Plan->Rollback.size(), off.Plan->Rollback.size() + 2);

  // The session: the guard refuses too, the status says so, and
  // disconnect takes the routes out.
  ASSERT_TRUE(h.send("connect").OK);
  std::vector<std::string> events = h.journal->take();
  EXPECT_TRUE(Contains(events, "nft add rule inet talvoro_guard output meta nfproto ipv6 oifname != talvoro0 "
                               "reject with icmpx type admin-prohibited"))
      << ::testing::PrintToString(events);
  EXPECT_TRUE(Contains(events, "run ip route replace 8000::/1 dev talvoro0")) << ::testing::PrintToString(events);
  ipc::Status st = h.server->status();
  EXPECT_EQ(st.IPv6, "tunnel");
  EXPECT_NE(base::Encode(ipc::ToJson(st)).find("\"ipv6\":\"tunnel\""), std::string::npos);
  ASSERT_TRUE(h.send("disconnect").OK);
  EXPECT_TRUE(Contains(h.journal->take(), "run ip route del ::/1 dev talvoro0"));
}

TEST(Plan, LANAccessByRequestOrOptionAddsOnlyItsRules) {
  const std::vector<std::string> lanRules = {
      "nft add rule inet talvoro output oifname eth0 ip daddr 192.168.1.0/24 accept",
      "nft add rule inet talvoro output oifname eth0 ip daddr 224.0.0.0/4 accept",
      "nft add rule inet talvoro output oifname eth0 ip daddr 255.255.255.255/32 udp dport 67 accept",
  };
  const std::vector<std::string> allowed = {"192.168.1.0/24", "224.0.0.0/4", "255.255.255.255/32 udp/67"};
  Harness plain(ApplyMode);
  ipc::Response off = plain.send("plan");
  ASSERT_TRUE(off.OK) << off.Error;
  EXPECT_TRUE(off.Plan->LANAccess.empty());
  EXPECT_EQ(base::Encode(ipc::ToJson(*off.Plan)).find("lan_access"), std::string::npos);

  for (bool byOption : {false, true}) {
    SCOPED_TRACE(byOption ? "option" : "request");
    Harness h([&](Options& o) {
      ApplyMode(o);
      o.LANAccess = byOption;
      o.StateDir = plain.server->options().StateDir;  // the same paths in both plans
    });
    StandInDeviceNetworks(*h.server);
    ipc::Response r = h.server->handle(base::Background(), EnvelopeRequest("plan", !byOption));
    ASSERT_TRUE(r.OK) << r.Error;
    EXPECT_EQ(r.Plan->LANAccess, allowed);
    EXPECT_EQ(Without(r.Plan->Apply, lanRules), off.Plan->Apply);
    EXPECT_EQ(r.Plan->Apply.size(), off.Plan->Apply.size() + lanRules.size());
    EXPECT_EQ(r.Plan->Rollback, off.Plan->Rollback);
  }

  // Without a kill switch nothing is in the way: nothing to allow.
  Harness open([](Options& o) {
    ApplyMode(o);
    o.NetopsMode = "dry-run";
    o.KillSwitchMode = "disabled";
  });
  FailingDeviceNetworks(*open.server, "not asked");
  const ipc::Request req = EnvelopeRequest("plan", true);
  ipc::Response r = open.server->handle(base::Background(), req);
  ASSERT_TRUE(r.OK) << r.Error;
  EXPECT_TRUE(r.Plan->LANAccess.empty());

  // The device's networks cannot be read: no plan.
  Harness failing(ApplyMode);
  FailingDeviceNetworks(*failing.server, "exit status 1");
  ipc::Response refused = failing.server->handle(base::Background(), req);
  EXPECT_FALSE(refused.OK);
  EXPECT_EQ(refused.Error, "LAN access: networks of \"eth0\": exit status 1");
}

// The guard lets through what the kill switch does, at connect and at a
// re-pin, where the allowances follow the default route to its new device.
TEST(Connect, LANAccessIsInTheGuardTheKillSwitchTheRePinAndStatus) {
  Harness h(ApplyMode);
  StandInDeviceNetworks(*h.server);
  ipc::Response r = h.server->handle(base::Background(), EnvelopeRequest("connect", true));
  ASSERT_TRUE(r.OK) << r.Error;
  EXPECT_TRUE(r.Status->LANAccess);
  std::vector<std::string> events = h.journal->take();
  for (const char* table : {"talvoro_guard", "talvoro"}) {
    for (const std::string rule :
         {"oifname eth0 ip daddr 192.168.1.0/24 accept", "oifname eth0 ip daddr 224.0.0.0/4 accept",
          "oifname eth0 ip daddr 255.255.255.255/32 udp dport 67 accept"}) {
      EXPECT_TRUE(Contains(events, std::string("run nft add rule inet ") + table + " output " + rule))
          << table << ": " << rule;
    }
  }

  h.server->discoverDefaultRoute = [](const base::Context&) -> base::Result<netops::DefaultRoute> {
    return netops::DefaultRoute{Addr("10.5.0.1"), "wlan0", {}};
  };
  HealOutcome out = h.server->heal(base::Background(), false, true);
  ASSERT_THAT(out.result, IsOk());
  events = h.journal->take();
  for (const char* table : {"talvoro_guard", "talvoro"}) {
    EXPECT_TRUE(Contains(
        events, std::string("run nft add rule inet ") + table + " output oifname wlan0 ip daddr 10.5.0.0/16 accept"))
        << table;
    EXPECT_FALSE(Contains(events, std::string("run nft add rule inet ") + table + " output oifname eth0")) << table;
  }
  EXPECT_FALSE(Contains(events, "198.18.0.0/24"));
  EXPECT_TRUE(h.server->status().LANAccess);

  ASSERT_THAT(h.server->disconnect(base::Background()), IsOk());
  EXPECT_FALSE(h.server->status().LANAccess);
  // A connect that does not ask has none.
  ASSERT_TRUE(h.send("connect").OK);
  EXPECT_FALSE(h.server->status().LANAccess);
  EXPECT_FALSE(Contains(h.journal->take(), "224.0.0.0/4"));
}

TEST(Plan, DNSServersAndAdapterBypass) {
  {
    Harness h([](Options& o) { o.DNSServers = " 1.1.1.1 ,, 8.8.8.8"; });
    ipc::Response r = h.send("plan");
    ASSERT_TRUE(r.OK) << r.Error;
    EXPECT_EQ(r.Plan->DNSServers, (std::vector<std::string>{"1.1.1.1", "8.8.8.8"}));
  }
  {
    Harness h([](Options& o) {
      o.DNSMode = "disabled";
      o.DNSServers = "not-an-address";
    });
    ipc::Response r = h.send("plan");
    ASSERT_TRUE(r.OK) << r.Error;
    EXPECT_TRUE(r.Plan->DNSServers.empty());
  }
  struct Case {
    std::string url;
    std::string expect;  // an nft rule fragment, or the error
    bool ok;
  };
  for (const Case& c : std::vector<Case>{
           {"https://adapter.test/v1", "198.51.100.9 tcp dport 443", true},
           {"https://adapter.test:8443", "198.51.100.9 tcp dport 8443", true},
           {"ftp://adapter.test", "access_url has unsupported scheme: ftp", false},
           {"https://adapter.test:0", "invalid access_url port: 0", false},
       }) {
    Harness h(ApplyMode);
    auto bypasses = h.server->accessAdapterBypasses(base::Background(), c.url);
    if (!c.ok) {
      EXPECT_THAT(bypasses, HasError(c.expect)) << c.url;
      continue;
    }
    ASSERT_THAT(bypasses, IsOk()) << c.url;
    ASSERT_EQ(bypasses->size(), 1u);
    std::string rule = (*bypasses)[0].Endpoint.String() + " tcp dport " + std::to_string((*bypasses)[0].Port);
    EXPECT_EQ(rule, c.expect);
  }
  EXPECT_THAT(parseDNSServers(","), HasError("at least one DNS server is required"));
  EXPECT_THAT(parseDNSServers("1.1.1.1,x"), HasError("invalid DNS server \"x\": ParseAddr(\"x\"): unable to parse IP"));
}

// Apply mode on a router whose LAN is br-lan.
void RouterMode(Options& o) {
  ApplyMode(o);
  o.GatewayMode = "router";
  o.GatewayLANInterface = "br-lan";
  o.GatewayLANCIDR = "192.168.1.0/24";
}

TEST(Plan, GatewayJoinsTheForwardingPlanAfterTheTunnel) {
  Harness h([](Options& o) {
    RouterMode(o);
    o.DNSMode = "disabled";
  });
  ipc::Response r = h.send("plan");
  ASSERT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(r.Plan->Name, "full-tunnel+nft-gateway-forward");
  // The forwarding comes out first and the kill switch last.
  const std::vector<std::string>& back = r.Plan->Rollback;
  auto gateway = std::find(back.begin(), back.end(), "nft delete table inet talvoro_gateway");
  auto kill = std::find(back.begin(), back.end(), "nft delete table inet talvoro");
  ASSERT_NE(gateway, back.end());
  EXPECT_EQ(kill, back.end() - 1);
  EXPECT_LT(gateway, kill);
}

constexpr char kStub[] = "/run/systemd/resolve/stub-resolv.conf";

void AutoApplyMode(Options& o) {
  ApplyMode(o);
  o.DNSMode = "auto";
}

// What "auto" finds on the host: resolv.conf linked into systemd-resolved's
// runtime directory (`link` is the target) or not (""), and whether the
// service answers; `asked` counts the questions to the service.
void HostDNS(Harness& h, const std::string& link, bool answers, std::shared_ptr<int> asked = nullptr) {
  h.server->resolvConfLinkInto = [link](const std::string&, const std::string&) {
    return base::Result<std::string>(link);
  };
  h.server->resolvedAnswers = [answers, asked](const base::Context&) {
    if (asked) ++*asked;
    return answers;
  };
}

// The plan with the harness's state directory written as `to`, so that
// plans of two harnesses compare.
ipc::Plan Rebased(ipc::Plan p, const TempDir& from, const TempDir& to) {
  for (auto* list : {&p.Apply, &p.Rollback}) {
    for (std::string& command : *list) {
      for (size_t at; (at = command.find(from.path().string())) != std::string::npos;) {
        command.replace(at, from.path().string().size(), to.path().string());
      }
    }
  }
  return p;
}

TEST(Plan, AutoDNSModeBuildsThePlanOfTheChosenMode) {
  struct Case {
    const char* name;
    std::string link;
    bool answers;
    std::string mode;
    int asked;
  };
  for (const Case& c : std::vector<Case>{
           {"linked and answering", kStub, true, "resolvectl", 1},
           {"not a link: the service is not asked", "", true, "resolvconf", 0},
           {"linked but silent", kStub, false, "resolvconf", 1},
       }) {
    Harness h(AutoApplyMode);
    auto asked = std::make_shared<int>(0);
    HostDNS(h, c.link, c.answers, asked);
    ipc::Response r = h.send("plan");
    ASSERT_TRUE(r.OK) << c.name << ": " << r.Error;
    EXPECT_EQ(*asked, c.asked) << c.name;
    const ipc::Plan& p = *r.Plan;
    EXPECT_EQ(p.DNSMode, c.mode) << c.name;
    if (c.mode == "resolvectl") {
      for (const char* command : {"resolvectl dns talvoro0 10.200.1.1", "resolvectl domain talvoro0 ~.",
                                  "resolvectl default-route talvoro0 true"}) {
        EXPECT_NE(std::find(p.Apply.begin(), p.Apply.end(), command), p.Apply.end()) << c.name << ": " << command;
      }
      EXPECT_NE(std::find(p.Rollback.begin(), p.Rollback.end(), "resolvectl revert talvoro0"), p.Rollback.end());
      EXPECT_FALSE(Contains(p.Apply, "talvoro-resolvconf")) << c.name;
    } else {
      EXPECT_TRUE(Contains(p.Apply, "talvoro-resolvconf apply /etc/resolv.conf")) << c.name;
      EXPECT_FALSE(Contains(p.Apply, "resolvectl")) << c.name;
    }

    // Exactly the plan of the mode configured by name.
    Harness named([&](Options& o) {
      ApplyMode(o);
      o.DNSMode = c.mode;
    });
    ipc::Response want = named.send("plan");
    ASSERT_TRUE(want.OK) << want.Error;
    // Which only "auto" names.
    EXPECT_EQ(want.Plan->DNSMode, "");
    ipc::Plan chosen = Rebased(p, h.dir, named.dir);
    chosen.DNSMode.clear();
    EXPECT_EQ(chosen, *want.Plan) << c.name;
  }
}

TEST(Connect, AutoDNSModeIsDecidedOnceForPlanPreflightAndProxy) {
  for (bool answers : {true, false}) {
    Harness h(AutoApplyMode);
    auto asked = std::make_shared<int>(0);
    HostDNS(h, kStub, answers, asked);
    ipc::Response r = h.send("connect");
    ASSERT_TRUE(r.OK) << r.Error;
    EXPECT_EQ(*asked, 1);
    std::vector<std::string> events = h.journal->take();
    if (answers) {
      EXPECT_TRUE(Contains(events, "run resolvectl dns talvoro0 10.200.1.1"));
      EXPECT_FALSE(Contains(events, "talvoro-resolvconf"));
      // resolved forwards to the upstreams itself: no proxy on the TUN address.
      EXPECT_FALSE(Contains(events, "dnsproxy.start"));
    } else {
      EXPECT_TRUE(Contains(events, "run talvoro-resolvconf apply /etc/resolv.conf"));
      EXPECT_FALSE(Contains(events, "run resolvectl"));
      EXPECT_TRUE(Contains(events, "dnsproxy.start 10.128.225.1:53"));
    }
  }
}

TEST(Connect, PreflightAsksForTheToolsOfTheChosenMode) {
  Harness h(AutoApplyMode);
  h.server->commandAvailable = [](const std::string& n) { return n != "resolvectl"; };
  HostDNS(h, kStub, true);
  ipc::Response r = h.send("connect");
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, "missing required dependencies: resolvectl");
  ASSERT_TRUE(r.Doctor.has_value());
  EXPECT_TRUE(r.Doctor->Checks[9].Detail.starts_with("resolvectl (auto: ")) << r.Doctor->Checks[9].Detail;
  EXPECT_FALSE(Contains(h.journal->take(), "run "));

  HostDNS(h, "", true);
  r = h.send("connect");
  EXPECT_TRUE(r.OK) << r.Error;
}

// The router's DNS proxy serves the LAN, so it cannot serve the host through
// resolv.conf as well: "auto" passes the options and is held to the rule
// once it has chosen.
TEST(Plan, AutoOnARouterServingTheLANsDNS) {
  Harness h([](Options& o) {
    RouterMode(o);
    o.DNSMode = "auto";
    o.GatewayDNSListen = "192.168.1.1:53";
  });
  HostDNS(h, "", true);
  ipc::Response r = h.send("plan");
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error,
            "gateway_dns_listen cannot be combined with dns_mode=resolvconf (auto: /etc/resolv.conf is not managed by "
            "systemd-resolved); use dns_mode=disabled for router DNS proxy");

  HostDNS(h, kStub, true);
  r = h.send("plan");
  ASSERT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(r.Plan->DNSMode, "resolvectl");
  EXPECT_EQ(r.Plan->DNSServers, (std::vector<std::string>{"10.200.1.1"}));
}

// The production "auto" operations inside the sandbox: its /etc/resolv.conf
// is a private plain file, and a resolved-style link in a temporary tree
// stands for a host managed by systemd-resolved, with a stand-in resolvectl
// on PATH in place of the service.
TEST(PrivilegedDNSAuto, FollowsTheLinkAndTheService) {
  TALVORO_REQUIRE_SANDBOX();
  Harness h(AutoApplyMode);
  auto detail = [&] { return h.server->doctorReport(base::Background()).Checks[9].Detail; };
  ipc::Response r = h.send("plan");
  ASSERT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(r.Plan->DNSMode, "resolvconf");
  EXPECT_EQ(detail(), "resolvconf (auto: /etc/resolv.conf is not managed by systemd-resolved)");

  TempDir host;
  std::filesystem::create_directories(host.Sub("etc"));
  std::filesystem::create_directories(host.Sub("run/systemd/resolve"));
  std::filesystem::create_directories(host.Sub("bin"));
  ::talvoro::testing::WriteFile(host.Sub("run/systemd/resolve/stub-resolv.conf"), "nameserver 127.0.0.53\n", 0644);
  std::filesystem::create_symlink("../run/systemd/resolve/stub-resolv.conf", host.Sub("etc/resolv.conf"));
  h.server->resolvConfPath = host.Sub("etc/resolv.conf");
  h.server->resolvedRuntimeDir = host.Sub("run/systemd/resolve");
  const std::string stub = std::filesystem::canonical(host.Sub("run/systemd/resolve/stub-resolv.conf")).string();
  const std::string link = host.Sub("etc/resolv.conf") + " links to " + stub;
  ::talvoro::testing::ScopedEnv path("PATH", host.Sub("bin") + ":" + std::getenv("PATH"));
  auto resolvectl = [&](const std::string& body) {
    ::talvoro::testing::WriteFile(host.Sub("bin/resolvectl"),
                                  "#!/bin/sh\necho \"$@\" >> " + host.Sub("asked") + "\n" + body + "\n", 0755);
  };

  resolvectl("echo 'Global: resolv.conf mode: stub'");
  r = h.send("plan");
  ASSERT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(r.Plan->DNSMode, "resolvectl");
  EXPECT_TRUE(Contains(r.Plan->Apply, "resolvectl dns talvoro0 10.200.1.1"));
  EXPECT_EQ(detail(), "resolvectl (auto: " + link + " and systemd-resolved answers)");

  resolvectl("echo 'Failed to get global data: Unit dbus-org.freedesktop.resolve1.service not found.' >&2; exit 1");
  r = h.send("plan");
  ASSERT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(r.Plan->DNSMode, "resolvconf");
  EXPECT_EQ(detail(), "resolvconf (auto: " + link + " but systemd-resolved does not answer)");

  // A service that hangs is given up on at the deadline.
  resolvectl("exec sleep 30");
  r = h.send("plan");
  ASSERT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(r.Plan->DNSMode, "resolvconf");

  // Every question was "resolvectl status", one per request.
  EXPECT_EQ(::talvoro::testing::ReadFile(host.Sub("asked")), "status\nstatus\nstatus\nstatus\nstatus\n");
}

TEST(Guards, BootGuardStaysAfterDisconnectAndGoesWithCleanup) {
  Harness h([](Options& o) {
    ApplyMode(o);
    o.GatewayMode = "router";
    o.GatewayLANInterface = "br-lan";
    o.GatewayLANCIDR = "192.168.1.0/24";
    o.DNSMode = "disabled";
    o.GatewayBootFailClosed = true;
  });
  h.server->interfaceAvailable = [](const std::string&) { return true; };
  auto applied = h.server->applyGatewayBootFailClosedGuard(base::Background());
  ASSERT_THAT(applied, IsOk());
  EXPECT_TRUE(*applied);
  ASSERT_TRUE(h.send("connect").OK);
  h.journal->take();
  ASSERT_THAT(h.server->disconnect(base::Background()), IsOk());
  std::vector<std::string> events = h.journal->take();
  // Re-applied before the plan goes, and not removed afterwards.
  auto reapplied = std::find_if(events.begin(), events.end(), [](const std::string& e) {
    return e.find("add table inet talvoro_gateway_guard") != std::string::npos;
  });
  ASSERT_NE(reapplied, events.end());
  EXPECT_FALSE(std::any_of(reapplied, events.end(), [](const std::string& e) {
    return e.find("delete table inet talvoro_gateway_guard") != std::string::npos;
  }));
  ASSERT_THAT(h.server->cleanup(base::Background()), IsOk());
  EXPECT_TRUE(Contains(h.journal->take(), "delete table inet talvoro_gateway_guard"));
}

// The stop sequence leaves out the startup guard's removal only when this
// process knows that nothing of the guard is on the host: its own last
// removal succeeded and no apply has begun since. Whenever that is not
// known (a new daemon that a crashed one may have left a guard to, an apply
// or removal that failed, a connect that kept its guard, a failure on
// record) and for cleanup, the removal runs as it always did.
TEST(Guards, TheRemovalIsLeftOutOnlyForAGuardKnownToBeGone) {
  auto iptables = [](Options& o) {
    ApplyMode(o);
    o.KillSwitchMode = "iptables";
  };
  auto router = [](Options& o) {
    ApplyMode(o);
    o.GatewayMode = "router";
    o.GatewayLANInterface = "br-lan";
    o.GatewayLANCIDR = "192.168.1.0/24";
    o.DNSMode = "disabled";
  };
  auto connected = [](Harness& h) { ASSERT_TRUE(h.send("connect").OK); };
  auto moveDefaultRoute = [](Harness& h) {
    h.server->discoverDefaultRoute = [](const base::Context&) -> base::Result<netops::DefaultRoute> {
      return netops::DefaultRoute{Addr("198.18.0.1"), "wlan0", {}};
    };
  };
  struct Case {
    const char* name;
    std::function<void(Options&)> options;
    std::function<void(Harness&)> before;
    const char* request;  // "disconnect" or "cleanup"
    bool removed;
  };
  const std::vector<Case> cases = {
      {"a new daemon", ApplyMode, nullptr, "disconnect", true},
      {"a new daemon's second stop", ApplyMode, [](Harness& h) { ASSERT_TRUE(h.send("disconnect").OK); }, "disconnect",
       false},
      {"after a connect that removed it", ApplyMode, connected, "disconnect", false},
      {"after a connect that removed it, iptables", iptables, connected, "disconnect", false},
      {"a new daemon, iptables", iptables, nullptr, "disconnect", true},
      {"after a connect that removed it, with the gateway guard", router, connected, "disconnect", false},
      {"a new daemon, with the gateway guard", router, nullptr, "disconnect", true},
      {"cleanup after a connect that removed it", ApplyMode, connected, "cleanup", true},
      {"after a removal that failed", ApplyMode,
       [](Harness& h) {
         h.runner->failOn({"nft delete table inet talvoro_guard"});
         EXPECT_FALSE(h.send("disconnect").OK);
         h.runner->failOn({});
       },
       "disconnect", true},
      {"after an apply that failed", ApplyMode,
       [&](Harness& h) {
         connected(h);
         h.runner->failOn({"nft add table inet talvoro_guard"});
         EXPECT_FALSE(h.send("connect").OK);
         h.runner->failOn({});
       },
       "disconnect", true},
      {"after a connect that failed and kept its guard", ApplyMode,
       [&](Harness& h) {
         connected(h);
         h.tun2socks->startResult = base::Error("tun2socks exited");
         EXPECT_FALSE(h.send("connect").OK);
       },
       "disconnect", true},
      {"after a re-pin that removed it", ApplyMode,
       [&](Harness& h) {
         connected(h);
         moveDefaultRoute(h);
         EXPECT_THAT(h.server->heal(base::Background(), false, true).result, IsOk());
       },
       "disconnect", false},
      {"after a re-pin that failed under it", ApplyMode,
       [&](Harness& h) {
         connected(h);
         moveDefaultRoute(h);
         h.runner->failOn({"ip route replace 0.0.0.0/1"});
         EXPECT_FALSE(h.server->heal(base::Background(), false, true).result.ok());
         h.runner->failOn({});
       },
       "disconnect", true},
      {"with a failure on record that the removal clears", ApplyMode,
       [&](Harness& h) {
         connected(h);
         ASSERT_TRUE(h.send("disconnect").OK);
         h.server->netops.RecordFailure(base::Error("close talvoro0: device busy"));
       },
       "disconnect", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.options);
    h.server->interfaceAvailable = [](const std::string&) { return true; };
    if (c.before) c.before(h);
    h.journal->take();
    ipc::Response r = h.send(c.request, "");
    EXPECT_TRUE(r.OK) << r.Error;
    std::vector<std::string> events = h.journal->take();
    std::vector<std::string> removal;
    std::copy_if(events.begin(), events.end(), std::back_inserter(removal), [](const std::string& e) {
      return e.rfind("run ", 0) == 0 &&
             (e.find("talvoro_guard") != std::string::npos || e.find("TALVORO_GUARD") != std::string::npos ||
              e.find("talvoro_gateway_guard") != std::string::npos);
    });
    EXPECT_EQ(!removal.empty(), c.removed) << ::testing::PrintToString(events);
    // Left out or not, the host and the status end the same.
    EXPECT_FALSE(h.server->status().NetopsApplied);
    EXPECT_EQ(h.server->status().NetopsLastError, "");
  }
}

TEST(Guards, LegacyGatewayDNSNeedsAnIPv4Server) {
  Harness h([](Options& o) {
    ApplyMode(o);
    o.GatewayMode = "router";
    o.GatewayLANInterface = "br-lan";
    o.GatewayLANCIDR = "192.168.1.0/24";
    o.GatewayDNSListen = "192.168.1.1:53";
    o.DNSMode = "disabled";
    o.DNSServers = "2001:db8::1";
  });
  EXPECT_THAT(h.server->gatewayForwardConfigForRuntime(false),
              HasError("gateway DNS through legacy tunnel requires at least one IPv4 DNS server"));
  auto xray = h.server->gatewayForwardConfigForRuntime(true);
  ASSERT_THAT(xray, IsOk());
  EXPECT_EQ(xray->DNSListen, "192.168.1.1:53");
}

TEST(Guards, DryRunBuildsNoGuard) {
  Harness h([](Options& o) {
    ApplyMode(o);
    o.NetopsMode = "dry-run";
  });
  auto guard =
      h.server->buildFailClosedGuardPlanForEndpoint(base::Background(), Addr("203.0.113.7"), 1080, "tcp", "", {});
  ASSERT_THAT(guard, IsOk());
  EXPECT_TRUE(guard->Apply.empty());
  ASSERT_THAT(h.server->rollbackFailClosedGuard(base::Background(), true), IsOk());
  EXPECT_TRUE(h.journal->take().empty());
}

}  // namespace
}  // namespace talvoro::daemon

namespace talvoro::daemon {
namespace {

// In "resolvectl" mode the TUN link's settings live in systemd-resolved,
// which forgets them when it restarts (and then rewrites its own
// resolv.conf): the daemon looks, and puts them back through the manager.
TEST(DNSKeep, TheLinksSettingsComeBackAfterSystemdResolvedRestarts) {
  TempDir run;
  WriteFile(run.Sub("resolv.conf"), "nameserver 10.200.1.1\n");
  Harness h([](Options& o) {
    ApplyMode(o);
    o.DNSMode = "resolvectl";
  });
  h.server->resolvedRuntimeDir = run.path().string();
  h.server->dnsKeeperLimits.debounce = 10ms;
  std::mutex mu;
  std::string linkDNS = "Link 7 (talvoro0): 10.200.1.1";
  std::atomic<int> asked{0};
  h.server->resolvedLinkDNS = [&](const base::Context&, const std::string& link) -> base::Result<std::string> {
    EXPECT_EQ(link, "talvoro0");
    asked++;
    std::lock_guard g(mu);
    return linkDNS;
  };
  ASSERT_TRUE(h.send("connect").OK);
  // The first look finds the settings in place: nothing is run again.
  Eventually([&] { return asked > 0; }, 3s);
  ASSERT_GT(asked, 0);
  h.journal->take();

  {
    std::lock_guard g(mu);
    linkDNS = "Link 7 (talvoro0):";
  }
  WriteFile(run.Sub("resolv.conf"), "# restarted\nnameserver 192.0.2.53\n");
  Eventually([&] { return h.server->status().DNSRepairs != 0; }, 3s);
  EXPECT_EQ(h.server->status().DNSRepairs, 1);
  std::vector<std::string> ran = h.journal->take();
  EXPECT_TRUE(Contains(ran, "run resolvectl dns talvoro0 10.200.1.1")) << ::testing::PrintToString(ran);
  EXPECT_TRUE(Contains(ran, "run resolvectl domain talvoro0 ~.")) << ::testing::PrintToString(ran);
  EXPECT_FALSE(Contains(ran, "revert"));

  // Disconnect stops looking before it reverts the link.
  ASSERT_THAT(h.server->disconnect(base::Background()), IsOk());
  EXPECT_TRUE(Contains(h.journal->take(), "run resolvectl revert talvoro0"));
  int before = asked;
  WriteFile(run.Sub("resolv.conf"), "# restarted again\n");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(asked, before);
}

// ---- the session supervisor's heal -----------------------------------------

// The DNS keeper's first look after a connect puts the tunnel's resolv.conf
// content back (the stand-in runner writes nothing), once; waited for so
// that it is not taken for a step of what the test looks at.
void KeeperSettled(Harness& h) {
  EXPECT_TRUE(talvoro::testing::Eventually([&] { return h.server->status().DNSRepairs >= 1; }, 5000ms));
}

TEST(Heal, NothingToDoWithoutASessionOrWhileEverythingRuns) {
  Harness h(ApplyMode);
  HealOutcome none = h.server->heal(base::Background(), true, true);
  EXPECT_EQ(none.reason, "");
  EXPECT_THAT(none.result, IsOk());
  ASSERT_TRUE(h.send("connect").OK);
  KeeperSettled(h);
  h.journal->take();
  HealOutcome healthy = h.server->heal(base::Background(), false, true);
  EXPECT_EQ(healthy.reason, "");
  EXPECT_THAT(healthy.result, IsOk());
  EXPECT_EQ(h.journal->take(), std::vector<std::string>{});

  // Once the session is gone there is nothing to keep, whatever is down.
  for (const char* end : {"disconnect", "cleanup"}) {
    ASSERT_TRUE(h.send("connect").OK);
    ASSERT_TRUE(h.send(end, "").OK);
    h.xray->die();
    h.journal->take();
    EXPECT_EQ(h.server->heal(base::Background(), true, true).reason, "") << end;
    EXPECT_EQ(h.journal->take(), std::vector<std::string>{}) << end;
  }
}

TEST(Heal, WhatIsDownComesBackInConnectsOrderUnderTheKillSwitch) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> kill;
    std::string reason;
    std::vector<std::string> steps;
  };
  const std::vector<Case> cases = {
      {"engine",
       [](Harness& h) { h.xray->die(); },
       "engine down",
       // The data plane stops first: nothing may be sent to the engine's
       // port before a new engine owns one.
       {"dnsproxy.stop", "tun2socks.stop", "xray.start", "tun2socks.start", "dnsproxy.start 10.128.225.1:53"}},
      {"tun2socks", [](Harness& h) { (void)h.tun2socks->Stop(0ms); }, "tun2socks down", {"tun2socks.start"}},
      {"dns proxy",
       [](Harness& h) { (void)h.dnsproxy->Stop(0ms); },
       "dns proxy down",
       {"dnsproxy.start 10.128.225.1:53"}},
      {"engine and tun2socks",
       [](Harness& h) {
         h.xray->die();
         (void)h.tun2socks->Stop(0ms);
       },
       "engine, tun2socks down",
       {"dnsproxy.stop", "tun2socks.stop", "xray.start", "tun2socks.start", "dnsproxy.start 10.128.225.1:53"}},
  };
  for (const Case& c : cases) {
    Harness h(ApplyMode);
    ASSERT_TRUE(h.send("connect").OK) << c.name;
    KeeperSettled(h);
    c.kill(h);
    h.journal->take();
    HealOutcome out = h.server->heal(base::Background(), false, true);
    EXPECT_EQ(out.reason, c.reason) << c.name;
    EXPECT_THAT(out.result, IsOk()) << c.name;
    EXPECT_TRUE(out.restart) << c.name;
    // No firewall or route command: the kill switch stays as it is.
    EXPECT_EQ(h.journal->take(), c.steps) << c.name;
    EXPECT_EQ(h.xray->lastServer, "203.0.113.7") << c.name;
    EXPECT_EQ(h.server->status().State, "xray-running") << c.name;
  }
}

TEST(Heal, ARestartThatFailsOrIsNoLongerAllowedLeavesTheSessionFailClosed) {
  Harness h(ApplyMode);
  ASSERT_TRUE(h.send("connect").OK);
  h.xray->die();
  h.xray->startResult = base::Error("xray exited before local SOCKS became ready: exit status 23");
  h.journal->take();
  HealOutcome failed = h.server->heal(base::Background(), false, true);
  EXPECT_EQ(failed.reason, "engine down");
  EXPECT_THAT(failed.result, HasError("xray exited before local SOCKS became ready: exit status 23"));
  EXPECT_TRUE(failed.restart);

  // The failed restart left the data plane stopped too.
  HealOutcome bounded = h.server->heal(base::Background(), false, false);
  EXPECT_EQ(bounded.reason, "engine, tun2socks, dns proxy down");
  EXPECT_THAT(bounded.result,
              HasError("engine, tun2socks, dns proxy down: restarted too often, next try after the backoff"));
  EXPECT_TRUE(bounded.restart);
  std::vector<std::string> steps = Steps(h.journal->take());
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "xray.start"), 1);
  EXPECT_FALSE(Contains(steps, "del talvoro"));
  EXPECT_TRUE(h.server->status().NetopsApplied);
}

TEST(Heal, AMovedDefaultRouteIsRePinnedUnderTheGuardAndUndoneByDisconnect) {
  Harness h(ApplyMode);
  ASSERT_TRUE(h.send("connect").OK);
  h.journal->take();
  h.server->discoverDefaultRoute = [](const base::Context&) -> base::Result<netops::DefaultRoute> {
    return netops::DefaultRoute{Addr("198.18.0.1"), "wlan0", {}};
  };
  HealOutcome out = h.server->heal(base::Background(), false, true);
  EXPECT_EQ(out.reason, "default route moved to via 198.18.0.1 dev wlan0");
  EXPECT_THAT(out.result, IsOk());
  EXPECT_FALSE(out.restart);
  std::vector<std::string> events = h.journal->take();
  // The old plan comes out and the new one goes in (its kill switch
  // replacing any table of the same name) with the guard in place.
  EXPECT_EQ(Steps(events), (std::vector<std::string>{"del talvoro_guard", "add talvoro_guard", "del talvoro",
                                                     "del talvoro", "add talvoro", "dnsproxy.stop",
                                                     "dnsproxy.start 10.128.225.1:53", "del talvoro_guard"}));
  EXPECT_TRUE(Contains(events, "run ip route replace 203.0.113.7 via 198.18.0.1 dev wlan0"));
  // The engine and tun2socks were left running.
  EXPECT_FALSE(Contains(events, "xray."));
  EXPECT_FALSE(Contains(events, "tun2socks."));
  // Nothing moved since: nothing to do.
  EXPECT_EQ(h.server->heal(base::Background(), false, true).reason, "");

  // The recorded rollback is the new plan's.
  ASSERT_THAT(h.server->disconnect(base::Background()), IsOk());
  EXPECT_TRUE(Contains(h.journal->take(), "run ip route del 203.0.113.7"));
  EXPECT_FALSE(h.server->status().NetopsApplied);
}

TEST(Heal, WithoutADefaultRouteTheSessionWaitsFailClosed) {
  Harness h(ApplyMode);
  ASSERT_TRUE(h.send("connect").OK);
  KeeperSettled(h);
  h.journal->take();
  h.server->discoverDefaultRoute = [](const base::Context&) -> base::Result<netops::DefaultRoute> {
    return base::Error("no default route found");
  };
  HealOutcome out = h.server->heal(base::Background(), false, true);
  EXPECT_EQ(out.reason, "no default route");
  EXPECT_THAT(out.result, HasError("waiting for a default route: no default route found"));
  EXPECT_FALSE(out.permanent);
  EXPECT_EQ(h.journal->take(), std::vector<std::string>{});
  EXPECT_TRUE(h.server->status().NetopsApplied);
}

TEST(Heal, TheSupervisorIsWokenByARuntimesExitAndStatusShowsTheRecovery) {
  Harness h(ApplyMode);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ASSERT_THAT(h.server->startSupervision(ctx), IsOk());
  ASSERT_TRUE(h.send("connect").OK);
  h.xray->die();
  bool recovered = false;
  for (int i = 0; i < 1000 && !recovered; ++i) {
    recovered = h.server->status().Recoveries == 1;
    if (!recovered) (void)base::SleepFor(base::Background(), 5ms);
  }
  ASSERT_TRUE(recovered);
  ipc::Status s = h.server->status();
  EXPECT_EQ(s.RecoveryState, "");
  EXPECT_EQ(s.LastRecoveryReason, "engine down");
  EXPECT_FALSE(s.LastRecovery.empty());
  EXPECT_EQ(s.State, "xray-running");
  EXPECT_FALSE(s.ConnectedSince.empty());
  // What a watcher sees: the daemon's start, the connect, the engine's
  // death and its recovery, in order.
  ipc::Request watch;
  watch.Command = "watch";
  ipc::Response seen = h.server->handle(base::Background(), watch);
  ASSERT_TRUE(seen.OK) << seen.Error;
  ASSERT_TRUE(seen.Watch.has_value());
  std::vector<std::string> kinds;
  for (const ipc::Event& e : seen.Watch->Events) kinds.push_back(e.Kind + ": " + e.Reason);
  EXPECT_EQ(kinds, (std::vector<std::string>{"disconnected: daemon started", "connected: xray started",
                                             "degraded: engine down", "recovered: engine down"}));
  // A new session starts its count afresh.
  ASSERT_TRUE(h.send("connect").OK);
  EXPECT_EQ(h.server->status().Recoveries, 0);
  h.server->stopSupervision();

  // A failed connect that stopped the session is a change; one that finds
  // nothing up is not.
  const int64_t before = h.server->events.Generation();
  h.xray->startResult = base::Error("xray exited during startup");
  EXPECT_FALSE(h.send("connect").OK);
  EXPECT_FALSE(h.send("connect").OK);
  ipc::Request since;
  since.Command = "watch";
  since.Since = before;
  ipc::Response changed = h.server->handle(base::Background(), since);
  ASSERT_TRUE(changed.Watch.has_value());
  ASSERT_EQ(changed.Watch->Events.size(), 1u);
  EXPECT_EQ(changed.Watch->Events[0].Kind, "disconnected");
  EXPECT_EQ(changed.Watch->Events[0].Reason, "connect failed: xray exited during startup");
}

TEST(Status, TheSessionsUptimeAndTheTunDevicesCounters) {
  Harness h(ApplyMode);
  EXPECT_EQ(h.server->status().ConnectedSince, "");
  h.server->sysClassNet = h.dir.Sub("sys");
  const std::string stats = h.dir.Sub("sys/talvoro0/statistics");
  ASSERT_THAT(base::MkdirAll(stats, 0700), IsOk());
  for (auto [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"rx_bytes", "123456\n"}, {"tx_bytes", "654321\n"}, {"rx_packets", "100\n"}, {"tx_packets", "90\n"}}) {
    WriteFile(stats + "/" + name, value);
  }
  ASSERT_TRUE(h.send("connect").OK);
  ipc::Status s = h.server->status();
  EXPECT_FALSE(s.ConnectedSince.empty());
  EXPECT_GE(s.UptimeSeconds, 0);
  EXPECT_EQ(s.TunRxBytes, 123456);
  EXPECT_EQ(s.TunTxBytes, 654321);
  EXPECT_EQ(s.TunRxPackets, 100);
  EXPECT_EQ(s.TunTxPackets, 90);
  ASSERT_THAT(h.server->disconnect(base::Background()), IsOk());
  s = h.server->status();
  EXPECT_EQ(s.ConnectedSince, "");
  EXPECT_EQ(s.TunRxBytes, 0);
}

// A daemon in `mode` whose unified hierarchy is a directory of the test:
// mkdir stands in for creating a group, and a group's cgroup.procs is a
// plain file.
std::string FakeHierarchy(Harness& h, netops::SplitMode mode) {
  const std::string root = h.dir.Sub("cgroup");
  EXPECT_THAT(base::MkdirAll(root, 0755), IsOk());
  WriteFile(root + "/cgroup.procs", "");
  h.server->splitGroups.emplace(mode, "tv", [root]() -> base::Result<std::string> { return root; });
  h.server->readSrcValidMark = []() -> base::Result<int> { return 1; };
  h.server->nftCgroupRoot = root;
  return root;
}

void SplitMode(Options& o, const std::string& mode) {
  ApplyMode(o);
  o.SplitTunnel = mode;
  o.SplitTunnelCgroup = "tv";
}

TEST(Split, ThePlanTheGuardAndStatusCarryTheGroup) {
  Harness h([](Options& o) { SplitMode(o, "exclude"); });
  const std::string root = FakeHierarchy(h, netops::SplitMode::kExclude);
  const std::string keep = "oifname eth0 socket cgroupv2 level 2 \"tv/exclude\" accept";

  ipc::Response p = h.send("plan");
  ASSERT_TRUE(p.OK) << p.Error;
  EXPECT_EQ(p.Plan->Name, "full-tunnel+nft-split-tunnel");
  EXPECT_EQ(p.Plan->SplitTunnel, "exclude");
  EXPECT_EQ(p.Plan->SplitTunnelGroup, "tv/exclude");
  EXPECT_TRUE(Contains(p.Plan->Apply, "nft add rule inet talvoro output " + keep));
  EXPECT_TRUE(Contains(p.Plan->Apply, "ip route replace default via 192.0.2.1 dev eth0 table 7476"));
  // The value found before the plan is the one put back.
  EXPECT_EQ(p.Plan->Rollback.front(), "sysctl -w net.ipv4.conf.all.src_valid_mark=1");
  EXPECT_EQ(p.Plan->Rollback.back(), "nft delete table inet talvoro");
  EXPECT_FALSE(base::Exists(root + "/tv").value_or(true)) << "a preview creates nothing";

  // Where nft cannot see the group the connect is refused before anything.
  h.server->nftCgroupRoot = h.dir.Sub("elsewhere");
  ipc::Response refused = h.send("connect");
  EXPECT_EQ(refused.Error, "missing required dependencies: split-tunnel");
  EXPECT_FALSE(Contains(h.journal->take(), "run "));
  h.server->nftCgroupRoot = root;

  ipc::Response r = h.send("connect");
  ASSERT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(r.Status->SplitTunnel, "exclude");
  EXPECT_EQ(r.Status->SplitTunnelGroup, "tv/exclude");
  EXPECT_TRUE(base::Exists(root + "/tv/exclude").value_or(false));
  std::vector<std::string> events = h.journal->take();
  EXPECT_TRUE(Contains(events, "run nft add rule inet talvoro_guard output " + keep));
  EXPECT_TRUE(Contains(events, "run nft add rule inet talvoro output " + keep));

  // A plan replacing it keeps the value found before the first.
  h.server->readSrcValidMark = []() -> base::Result<int> { return 0; };
  ipc::Response again = h.send("connect");
  ASSERT_TRUE(again.OK) << again.Error;
  EXPECT_TRUE(Contains(h.journal->take(), "run sysctl -w net.ipv4.conf.all.src_valid_mark=1"));
}

// A daemon killed while connected leaves src_valid_mark set by its plan.
// The next daemon's connect takes the value to put back from the dead
// session's rollback, never the one the dead session set, so that its own
// disconnect leaves the host's value.
TEST(Split, AConnectAfterACrashPutsBackTheValidMarkFromBeforeTheDeadSession) {
  Harness dead([](Options& o) { SplitMode(o, "exclude"); });
  FakeHierarchy(dead, netops::SplitMode::kExclude);
  dead.server->readSrcValidMark = []() -> base::Result<int> { return 0; };
  ASSERT_TRUE(dead.send("connect").OK);

  // The next daemon's manager finds the dead one's plan in the state file,
  // and the host holds the value that plan set.
  Harness next([](Options& o) { SplitMode(o, "exclude"); });
  FakeHierarchy(next, netops::SplitMode::kExclude);
  auto loaded = netops::NewPersistentManager("apply", next.runner, dead.dir.Sub("state.json"));
  ASSERT_THAT(loaded, IsOk());
  next.server->netops = *loaded;
  ASSERT_TRUE(next.send("connect").OK);
  next.journal->take();
  ASSERT_TRUE(next.send("disconnect").OK);
  std::vector<std::string> events = next.journal->take();
  EXPECT_TRUE(Contains(events, "run sysctl -w net.ipv4.conf.all.src_valid_mark=0")) << ::testing::PrintToString(events);
  EXPECT_FALSE(Contains(events, "run sysctl -w net.ipv4.conf.all.src_valid_mark=1"))
      << ::testing::PrintToString(events);
}

TEST(Split, IncludeRoutesOnlyTheGroupIntoTheTunnel) {
  Harness h([](Options& o) { SplitMode(o, "include"); });
  FakeHierarchy(h, netops::SplitMode::kInclude);
  ipc::Response p = h.send("plan");
  ASSERT_TRUE(p.OK) << p.Error;
  EXPECT_TRUE(Contains(p.Plan->Apply, "ip route replace 0.0.0.0/1 dev talvoro0 table 7476"));
  EXPECT_TRUE(Contains(p.Plan->Apply, "ip route replace unreachable default table 7476"));
  for (const std::string& command : p.Plan->Apply) {
    EXPECT_NE(command, "ip route replace 0.0.0.0/1 dev talvoro0") << "nothing goes into the main table";
  }
  EXPECT_TRUE(Contains(p.Plan->Apply, "nft add rule inet talvoro output socket cgroupv2 level 2 \"tv/include\" drop"));
}

TEST(Split, TheProcessPlacedIsThePeersAlone) {
  Harness h([](Options& o) { SplitMode(o, "include"); });
  const std::string root = FakeHierarchy(h, netops::SplitMode::kInclude);
  ASSERT_THAT(base::MkdirAll(root + "/tv/include", 0755), IsOk());
  talvoro::testing::WriteFile(root + "/tv/include/cgroup.procs", "");
  // Process 4321 stands in for the peer's own, started before it connected.
  h.server->splitGroups->openProcess = [](pid_t) { return base::PidFdOpen(::getpid()); };
  h.server->splitGroups->readProcess = [](pid_t) -> base::Result<base::ProcessInfo> {
    return base::ProcessInfo{1000, std::chrono::seconds(1)};
  };
  h.server->splitGroups->groupOf = [](pid_t) -> base::Result<std::string> { return std::string("/"); };
  ipc::Request include;
  include.Command = "include";

  ipc::Response ok = h.server->handle(base::Background(), include,
                                      ipc::Peer{.pid = 4321, .uid = 1000, .gid = 1000, .acceptedAt = std::chrono::seconds(2)});
  ASSERT_TRUE(ok.OK) << ok.Error;
  EXPECT_EQ(ok.Message, "process 4321 runs through the tunnel");
  EXPECT_EQ(talvoro::testing::ReadFile(root + "/tv/include/cgroup.procs"), "4321\n");

  ipc::Response unknown = h.server->handle(base::Background(), include, ipc::Peer{});
  EXPECT_EQ(unknown.Error, "include process: the requesting process is unknown");

  // A peer that ended before its turn: its id may be someone else's now.
  base::SpawnOptions options;
  options.argv = {"true"};
  auto child = base::Spawn(options);
  ASSERT_THAT(child, IsOk());
  ASSERT_THAT(child->Wait(base::Background()), IsOk());
  if (child->ExitFd() >= 0) {
    ipc::Response ended = h.server->handle(
        base::Background(), include, ipc::Peer{.pid = child->Pid(), .uid = 0, .gid = 0, .pidfd = child->ExitFd()});
    EXPECT_EQ(ended.Error, "include process: the requesting process has ended");
  }

  ipc::Request exclude;
  exclude.Command = "exclude";
  ipc::Response wrong = h.server->handle(base::Background(), exclude, ipc::Peer{.pid = 4321});
  EXPECT_EQ(wrong.Error, "excluded applications are off: start talvorod with -split-tunnel exclude");
  Harness off(ApplyMode);
  EXPECT_EQ(off.server->handle(base::Background(), include, ipc::Peer{.pid = 4321}).Error,
            "included applications are off: start talvorod with -split-tunnel include");
}

TEST(Split, DoctorSaysWhereNftLooksForTheGroup) {
  Harness h([](Options& o) { SplitMode(o, "exclude"); });
  const std::string root = FakeHierarchy(h, netops::SplitMode::kExclude);
  auto check = [&]() {
    ipc::Doctor d = h.server->doctorReport(base::Background());
    for (const ipc::Check& c : d.Checks) {
      if (c.Name == "split-tunnel") return c;
    }
    return ipc::Check{};
  };
  h.server->nftCgroupRoot = root;
  ipc::Check seen = check();
  EXPECT_TRUE(seen.Required);
  EXPECT_TRUE(seen.OK) << seen.Detail;
  EXPECT_EQ(seen.Detail, "exclude mode, cgroup v2 group " + root + "/tv/exclude");

  h.server->nftCgroupRoot = h.dir.Sub("elsewhere");
  ipc::Check hidden = check();
  EXPECT_FALSE(hidden.OK);
  EXPECT_EQ(hidden.Detail.rfind("nft resolves cgroup paths below " + h.dir.Sub("elsewhere") +
                                    ", but the unified cgroup hierarchy is mounted at " + root,
                                0),
            0u)
      << hidden.Detail;
}

// ---- the session's state machine ----

// Every change a watcher has seen so far, as "<kind>: <reason>".
std::vector<std::string> Seen(Harness& h) {
  ipc::Request watch;
  watch.Command = "watch";
  ipc::Response seen = h.server->handle(base::Background(), watch);
  EXPECT_TRUE(seen.OK) << seen.Error;
  std::vector<std::string> kinds;
  if (seen.Watch) {
    for (const ipc::Event& e : seen.Watch->Events) kinds.push_back(e.Kind + ": " + e.Reason);
  }
  return kinds;
}

TEST(SessionStates, TheTableIsWholeAndEveryWayOutOfASessionTellsWatchers) {
  std::set<std::pair<SessionState, SessionEvent>> seen;
  for (const SessionTransition& t : SessionTransitions()) {
    EXPECT_TRUE(seen.insert({t.from, t.on}).second)
        << "two rows for " << SessionStateName(t.from) << " on " << SessionEventName(t.on);
    // Nothing leaves the blocked state unannounced, and every failure
    // blocks with the kill switch held.
    if (t.to == SessionState::kBlocked) {
      EXPECT_EQ(t.event, "blocked");
      EXPECT_EQ(t.policy, FirewallPolicy::kHeld);
      EXPECT_EQ(t.publish, Publish::kAlways);
      EXPECT_TRUE(t.priority.has_value());
    }
    // Only a finished stop opens the firewall.
    if (t.policy == FirewallPolicy::kOpen) {
      EXPECT_EQ(t.to, SessionState::kDisconnected);
    }
  }
  const SessionState all[] = {SessionState::kDisconnected, SessionState::kConnecting,   SessionState::kConnected,
                              SessionState::kRecovering,   SessionState::kBlocked,      SessionState::kDisconnecting};
  for (SessionState s : all) {
    // A user can always get out: connect and stop from every resting state.
    if (s == SessionState::kConnecting || s == SessionState::kDisconnecting) {
      EXPECT_FALSE(FindTransition(s, SessionEvent::kStop)) << SessionStateName(s);
      continue;
    }
    auto stop = FindTransition(s, SessionEvent::kStop);
    ASSERT_TRUE(stop) << SessionStateName(s);
    EXPECT_EQ(stop->to, SessionState::kDisconnecting);
    auto connect = FindTransition(s, SessionEvent::kConnect);
    ASSERT_TRUE(connect) << SessionStateName(s);
    EXPECT_EQ(connect->to, SessionState::kConnecting);
  }
  auto stopped = FindTransition(SessionState::kDisconnecting, SessionEvent::kStopped);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->event, "disconnected");
  EXPECT_EQ(stopped->publish, Publish::kIfWasUp);
  // A repair's outcome applies only while recovering; a retry only when
  // blocked.
  EXPECT_FALSE(FindTransition(SessionState::kConnected, SessionEvent::kRecovered));
  EXPECT_FALSE(FindTransition(SessionState::kDisconnected, SessionEvent::kDegraded));
  EXPECT_FALSE(FindTransition(SessionState::kConnected, SessionEvent::kRetry));
  EXPECT_EQ(SessionStateName(SessionState::kBlocked), "blocked");
}

TEST(SessionStates, ConnectAndStopMoveTheStateAndPublishOnlyRealChanges) {
  Harness h(ApplyMode);
  EXPECT_EQ(h.server->status().SessionState, "disconnected");
  // A stop of nothing changes nothing a watcher cares about.
  ASSERT_TRUE(h.send("disconnect").OK);
  ASSERT_TRUE(h.send("connect").OK);
  EXPECT_EQ(h.server->status().SessionState, "connected");
  ASSERT_TRUE(h.send("cleanup").OK);
  EXPECT_EQ(h.server->status().SessionState, "disconnected");
  // A failed connect from nothing publishes nothing; one that took a
  // session down does.
  h.xray->startResult = base::Error("xray exited during startup");
  EXPECT_FALSE(h.send("connect").OK);
  EXPECT_EQ(h.server->status().SessionState, "disconnected");
  h.xray->startResult = base::Ok();
  ASSERT_TRUE(h.send("connect").OK);
  h.xray->startResult = base::Error("xray exited during startup");
  EXPECT_FALSE(h.send("connect").OK);
  EXPECT_EQ(h.server->status().SessionState, "disconnected");
  EXPECT_EQ(Seen(h), (std::vector<std::string>{"disconnected: daemon started", "connected: xray started",
                                               "disconnected: cleanup", "connected: xray started",
                                               "disconnected: connect failed: xray exited during startup"}));
}

TEST(SessionStates, AFailedRepairBlocksRetriesAndADisconnectFromBlockedIsPublished) {
  Harness h(ApplyMode);
  ASSERT_TRUE(h.send("connect").OK);
  KeeperSettled(h);
  h.xray->die();
  h.xray->startResult = base::Error("xray exited before local SOCKS became ready: exit status 23");
  HealOutcome failed = h.server->heal(base::Background(), false, true);
  EXPECT_FALSE(failed.result.ok());
  EXPECT_FALSE(failed.permanent);
  ipc::Status blocked = h.server->status();
  EXPECT_EQ(blocked.SessionState, "blocked");
  EXPECT_EQ(blocked.State, "disconnected");  // nothing runs: the old key says so
  EXPECT_EQ(blocked.RecoveryState, "recovering");
  EXPECT_TRUE(blocked.NetopsApplied);  // the kill switch holds

  // The next attempt works: back to connected, counted.
  h.xray->startResult = base::Ok();
  HealOutcome healed = h.server->heal(base::Background(), false, true);
  EXPECT_THAT(healed.result, IsOk());
  ipc::Status up = h.server->status();
  EXPECT_EQ(up.SessionState, "connected");
  EXPECT_EQ(up.RecoveryState, "");
  EXPECT_EQ(up.Recoveries, 1);

  // Blocked again, then the user gives up: watchers learn the session ended.
  h.xray->die();
  h.xray->startResult = base::Error("xray exited during startup");
  EXPECT_FALSE(h.server->heal(base::Background(), false, true).result.ok());
  EXPECT_EQ(h.server->status().SessionState, "blocked");
  ASSERT_TRUE(h.send("disconnect").OK);
  EXPECT_EQ(h.server->status().SessionState, "disconnected");
  EXPECT_FALSE(h.server->status().NetopsApplied);
  const std::string err = "xray exited before local SOCKS became ready: exit status 23";
  EXPECT_EQ(Seen(h), (std::vector<std::string>{"disconnected: daemon started", "connected: xray started",
                                               "degraded: engine down", "blocked: engine down: " + err,
                                               "recovering: engine down",
                                               "recovered: engine, tun2socks, dns proxy down", "degraded: engine down",
                                               "blocked: engine down: xray exited during startup",
                                               "disconnected: disconnect"}));
}

TEST(SessionStates, AMissingEngineEndsTheRetriesUntilAConnect) {
  Harness h(ApplyMode);
  ASSERT_TRUE(h.send("connect").OK);
  KeeperSettled(h);
  h.xray->die();
  h.xray->available = false;
  h.xray->startResult = base::Error("exec: \"xray\": executable file not found in $PATH");
  HealOutcome out = h.server->heal(base::Background(), false, true);
  EXPECT_TRUE(out.permanent);
  ipc::Status s = h.server->status();
  EXPECT_EQ(s.SessionState, "blocked");
  EXPECT_EQ(s.RecoveryState, "failed");
  EXPECT_THAT(s.RecoveryError, ::testing::HasSubstr("executable file not found"));
  // Given up: a look changes nothing.
  h.journal->take();
  EXPECT_EQ(h.server->heal(base::Background(), false, true).reason, "");
  EXPECT_EQ(h.journal->take(), std::vector<std::string>{});
  // A connect starts afresh.
  h.xray->available = true;
  h.xray->startResult = base::Ok();
  ASSERT_TRUE(h.send("connect").OK);
  EXPECT_EQ(h.server->status().SessionState, "connected");
  EXPECT_EQ(h.server->status().RecoveryState, "");
}

TEST(SessionStates, TheSupervisorRetriesABlockedSessionUntilItComesBackAndShowsTheNextTry) {
  Harness h(ApplyMode);
  h.server->supervisorLimits.firstBackoff = 50ms;
  h.server->supervisorLimits.maxBackoff = 200ms;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ASSERT_THAT(h.server->startSupervision(ctx), IsOk());
  ASSERT_TRUE(h.send("connect").OK);
  KeeperSettled(h);
  {
    std::lock_guard g(h.xray->mu);
    h.xray->startResult = base::Error("xray exited during startup");
  }
  h.xray->die();
  ipc::Status blocked;
  ASSERT_TRUE(talvoro::testing::Eventually(
      [&] {
        blocked = h.server->status();
        return blocked.SessionState == "blocked" && !blocked.NextRetry.empty();
      },
      5s));
  EXPECT_TRUE(blocked.NetopsApplied);
  // It goes on trying, later each time.
  ASSERT_TRUE(talvoro::testing::Eventually(
      [&] {
        std::vector<std::string> events = h.journal->take();
        static int starts = 0;
        starts += static_cast<int>(std::count(events.begin(), events.end(), "xray.start"));
        return starts >= 3;
      },
      5s));
  {
    std::lock_guard g(h.xray->mu);
    h.xray->startResult = base::Ok();
  }
  ASSERT_TRUE(talvoro::testing::Eventually([&] { return h.server->status().SessionState == "connected"; }, 5s));
  ipc::Status up = h.server->status();
  EXPECT_EQ(up.NextRetry, "");
  EXPECT_EQ(up.Recoveries, 1);
  EXPECT_EQ(up.State, "xray-running");
  h.server->stopSupervision();
}

// Every plan the daemon builds records a rollback list that a daemon with
// the same options loads back from its state file: each firewall back-end
// and DNS mode, with and without the router's forwarding (and its DNS),
// split tunneling of either kind, LAN access, an endpoint route to put back,
// both runtimes, and a TUN device of another name.
TEST(Plan, EveryRecordedRollbackLoadsInADaemonWithTheSameOptions) {
  netops::RouteSnapshot earlier{.Valid = true,
                                .Destination = "203.0.113.7",
                                .Gateway = Addr("192.0.2.1"),
                                .Device = "eth0",
                                .Source = Addr("192.0.2.10"),
                                .Metric = 100,
                                .HasMetric = true};
  for (const char* killSwitch : {"nft", "iptables", "disabled"}) {
    for (const char* dns : {"resolvconf", "resolvectl", "disabled"}) {
      for (const char* gateway : {"", "router", "router with DNS"}) {
        for (const char* split : {"", "exclude", "include"}) {
          for (const char* tun : {"talvoro0", "wg-tv.1"}) {
            const bool router = *gateway != '\0';
            const bool routerDNS = router && std::string_view(gateway) != "router";
            if (std::string_view(killSwitch) == "disabled" && (router || *split != '\0')) continue;
            if (routerDNS && std::string_view(dns) == "resolvconf") continue;  // the options refuse it
            auto tweak = [&](Options& o) {
              ApplyMode(o);
              if (router) RouterMode(o);
              if (*split != '\0') SplitMode(o, split);
              o.KillSwitchMode = killSwitch;
              o.DNSMode = dns;
              o.TunName = tun;
              if (routerDNS) o.GatewayDNSListen = "127.0.0.1:53";
            };
            Harness h(tweak);
            if (*split != '\0') {
              FakeHierarchy(
                  h, std::string_view(split) == "exclude" ? netops::SplitMode::kExclude : netops::SplitMode::kInclude);
            }
            StandInDeviceNetworks(*h.server);
            const Options o = h.server->options();
            netops::CommandPlan plan;
            for (bool restore : {false, true}) {
              h.server->discoverEndpointRoute = [&](const base::Context&,
                                                    const base::IPAddr&) -> base::Result<netops::RouteSnapshot> {
                return restore ? earlier : netops::RouteSnapshot{};
              };
              for (bool lanAccess : {false, true}) {
                for (bool xrayRuntime : {true, false}) {
                  SCOPED_TRACE(fmt::format("{} {} {} split={} tun={} restore={} lan={} xray={}", killSwitch, dns,
                                           gateway, split, tun, restore, lanAccess, xrayRuntime));
                  auto built = h.server->buildFullTunnelPlanForEndpointMode(base::Background(), "edge.test", 1080,
                                                                            "tcp", xrayRuntime, "https://adapter.test",
                                                                            lanAccess, nullptr);
                  ASSERT_THAT(built, IsOk());
                  plan = built->TunnelPlan;
                  auto loaded = netops::validateRollbackPrograms(plan.Rollback, loadedRollbackPolicy(o));
                  ASSERT_THAT(loaded, IsOk());
                  EXPECT_EQ(commandStrings(*loaded), commandStrings(plan.Rollback));
                }
              }
            }
            // The last one through the state file of a restarted daemon.
            ASSERT_THAT(netops::saveState(netops::StatePath(o.StateDir),
                                          {.Applied = true, .ActivePlan = plan.Name, .Rollback = plan.Rollback}),
                        IsOk());
            auto restarted = Server::New(o);
            ASSERT_THAT(restarted, IsOk());
            EXPECT_EQ((*restarted)->netops.Status().PendingRollback, commandStrings(plan.Rollback));
          }
        }
      }
    }
  }
}
}  // namespace
}  // namespace talvoro::daemon

namespace talvoro::daemon {
namespace {

// ---- lockdown ----

void LockdownMode(Options& o) {
  ApplyMode(o);
  o.Lockdown = true;
}

// A started lockdown marks every HTTP connection of the process; the test
// process's other requests must go out unmarked (marking needs privileges).
struct UnmarkOnExit {
  ~UnmarkOnExit() { base::SetHTTPSocketMark(0); }
};

std::string LockdownMarker(const fakes::TestServer& h, const std::string& backend) {
  return h.options.StateDir + "/netops/lockdown." + backend;
}

// The block is up whenever no session carries traffic: at start, after a
// disconnect and a cleanup; it goes only once the startup guard holds and
// comes back before the kill switch goes.
TEST(Lockdown, TheBlockHoldsWheneverNoSessionCarriesTraffic) {
  UnmarkOnExit unmark;
  Harness h(LockdownMode);
  auto started = h.server->startLockdown(base::Background());
  ASSERT_THAT(started, IsOk());
  EXPECT_TRUE(*started);
  EXPECT_EQ(Steps(h.journal->take()), (std::vector<std::string>{"del talvoro_lockdown", "add talvoro_lockdown"}));
  EXPECT_TRUE(std::filesystem::exists(LockdownMarker(h, "nft")));
  EXPECT_TRUE(h.server->status().Lockdown);
  // The daemon's own connections carry the mark the block lets out.
  EXPECT_EQ(base::HTTPSocketMark(), netops::kLockdownMark);
  h.server->stopLockdown(true);
  EXPECT_EQ(base::HTTPSocketMark(), 0u);

  ipc::Response up = h.send("connect");
  ASSERT_TRUE(up.OK) << up.Error;
  ASSERT_TRUE(up.Status.has_value());
  EXPECT_TRUE(up.Status->Lockdown);
  EXPECT_EQ(OneByOne(Steps(h.journal->take())),
            (std::vector<std::string>{"del talvoro_guard", "add talvoro_guard", "dnsproxy.stop", "tun2socks.stop",
                                      "xray.stop", "del talvoro_lockdown", "tun.open talvoro0", "del talvoro",
                                      "add talvoro", "xray.start", "tun2socks.start", "dnsproxy.start 10.128.225.1:53",
                                      "del talvoro_guard"}));

  ASSERT_THAT(h.server->disconnect(base::Background()), IsOk());
  EXPECT_EQ(Steps(h.journal->take()),
            (std::vector<std::string>{"dnsproxy.stop", "tun2socks.stop", "xray.stop", "del talvoro_lockdown",
                                      "add talvoro_lockdown", "del talvoro", "tun.close"}));
  ASSERT_THAT(h.server->cleanup(base::Background()), IsOk());
  std::vector<std::string> cleaned = Steps(h.journal->take());
  EXPECT_EQ(std::count(cleaned.begin(), cleaned.end(), "del talvoro_lockdown"), 1);
  ASSERT_TRUE(Contains(cleaned, "add talvoro_lockdown"));
  EXPECT_EQ(*std::find_if(cleaned.rbegin(), cleaned.rend(),
                          [](const std::string& s) { return s.ends_with("talvoro_lockdown"); }),
            "add talvoro_lockdown");
  EXPECT_TRUE(std::filesystem::exists(LockdownMarker(h, "nft")));
}

TEST(Lockdown, AFailedConnectPutsTheBlockBack) {
  UnmarkOnExit unmark;
  Harness h(LockdownMode);
  ASSERT_THAT(h.server->startLockdown(base::Background()), IsOk());
  h.journal->take();
  h.xray->startResult = base::Error("engine refused");
  ipc::Response up = h.send("connect");
  EXPECT_FALSE(up.OK);
  std::vector<std::string> steps = Steps(h.journal->take());
  ASSERT_FALSE(steps.empty());
  auto last =
      std::find_if(steps.rbegin(), steps.rend(), [](const std::string& s) { return s.ends_with("talvoro_lockdown"); });
  ASSERT_NE(last, steps.rend());
  EXPECT_EQ(*last, "add talvoro_lockdown") << ::testing::PrintToString(steps);
  EXPECT_EQ(h.server->status().SessionState, "disconnected");
}

// Only a daemon without the option lifts the block, found by its marker;
// one without a marker runs nothing of it.
TEST(Lockdown, TurningTheOptionOffLiftsTheBlockAtStartOrCleanup) {
  UnmarkOnExit unmark;
  for (const std::string backend : {"nft", "iptables"}) {
    SCOPED_TRACE(backend);
    TempDir shared;
    auto inShared = [&](bool lockdown) {
      return [&, lockdown](Options& o) {
        ApplyMode(o);
        o.KillSwitchMode = backend;
        o.Lockdown = lockdown;
        o.StateDir = shared.Sub("state");
      };
    };
    {
      Harness on(inShared(true));
      ASSERT_THAT(on.server->startLockdown(base::Background()), IsOk());
      EXPECT_TRUE(Contains(on.journal->take(), backend == "nft"
                                                   ? "nft add table inet talvoro_lockdown"
                                                   : "iptables -E TALVORO_LOCKDOWN_NEXT TALVORO_LOCKDOWN"));
      on.server->stopLockdown(true);
    }
    for (bool atStart : {true, false}) {
      Harness off(inShared(false));
      if (atStart) {
        auto started = off.server->startLockdown(base::Background());
        ASSERT_THAT(started, IsOk());
        EXPECT_FALSE(*started);
        EXPECT_EQ(base::HTTPSocketMark(), 0u);
      } else {
        ASSERT_THAT(off.server->cleanup(base::Background()), IsOk());
      }
      std::vector<std::string> events = off.journal->take();
      // Once: the marker goes with the block.
      EXPECT_EQ(Contains(events,
                         backend == "nft" ? "nft delete table inet talvoro_lockdown" : "ip6tables -X TALVORO_LOCKDOWN"),
                atStart);
      EXPECT_FALSE(Contains(events, "add table inet talvoro_lockdown"));
      EXPECT_FALSE(Contains(events, "-N TALVORO_LOCKDOWN"));
      EXPECT_FALSE(std::filesystem::exists(shared.Sub("state/netops/lockdown." + backend)));
      EXPECT_FALSE(off.server->status().Lockdown);
    }
  }
}

// A block of the other back-end, left from before the setting changed, goes
// once the new one holds.
TEST(Lockdown, AChangedBackEndReplacesTheOldBlockAfterTheNewOneHolds) {
  UnmarkOnExit unmark;
  TempDir shared;
  {
    Harness nft([&](Options& o) {
      LockdownMode(o);
      o.StateDir = shared.Sub("state");
    });
    ASSERT_THAT(nft.server->startLockdown(base::Background()), IsOk());
  }
  Harness ipt([&](Options& o) {
    LockdownMode(o);
    o.KillSwitchMode = "iptables";
    o.StateDir = shared.Sub("state");
  });
  ASSERT_THAT(ipt.server->startLockdown(base::Background()), IsOk());
  std::vector<std::string> events = ipt.journal->take();
  auto renamed = std::find(events.begin(), events.end(), "run ip6tables -E TALVORO_LOCKDOWN_NEXT TALVORO_LOCKDOWN");
  auto removed = std::find(events.begin(), events.end(), "run nft delete table inet talvoro_lockdown");
  ASSERT_NE(renamed, events.end());
  ASSERT_NE(removed, events.end());
  EXPECT_LT(renamed, removed);
  EXPECT_FALSE(std::filesystem::exists(shared.Sub("state/netops/lockdown.nft")));
  EXPECT_TRUE(std::filesystem::exists(shared.Sub("state/netops/lockdown.iptables")));
}

TEST(Lockdown, DoctorChecksTheBackEndOnlyWhenOn) {
  for (const std::string backend : {"nft", "iptables"}) {
    Harness on([&](Options& o) {
      LockdownMode(o);
      o.KillSwitchMode = backend;
    });
    on.server->commandAvailable = [&](const std::string& name) { return name != backend; };
    ipc::Response report = on.server->Doctor(base::Background());
    ASSERT_TRUE(report.Doctor.has_value());
    auto check = std::find_if(report.Doctor->Checks.begin(), report.Doctor->Checks.end(),
                              [](const ipc::Check& c) { return c.Name == "lockdown"; });
    ASSERT_NE(check, report.Doctor->Checks.end()) << backend;
    EXPECT_TRUE(check->Required);
    EXPECT_FALSE(check->OK);
    EXPECT_FALSE(report.OK);
  }
  Harness off(ApplyMode);
  ipc::Response report = off.server->Doctor(base::Background());
  ASSERT_TRUE(report.Doctor.has_value());
  EXPECT_TRUE(std::none_of(report.Doctor->Checks.begin(), report.Doctor->Checks.end(),
                           [](const ipc::Check& c) { return c.Name == "lockdown"; }));
}

}  // namespace
}  // namespace talvoro::daemon
