// The network monitor: which kernel messages count as a change (crafted
// messages), its debounce and cap on a scripted source of events, and, inside the sandbox, that real changes of routes, links and
// addresses are told once per burst, that a stream which never pauses is
// still told, that an overflow of its socket does not stop it, and that it
// ends promptly with Stop() or its context.
#include "daemon/network_monitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/defer.h"
#include "base/process.h"
#include "tests/testing.h"

namespace talvoro::daemon {
namespace {

using namespace std::chrono_literals;
using ::talvoro::testing::Eventually;
using ::talvoro::testing::HasError;
using ::talvoro::testing::IsOk;
using ::talvoro::testing::TempDir;
using ::talvoro::testing::WriteFile;

// One rtnetlink message as the kernel lays it out: header, fixed part,
// attributes, each padded to its alignment.
class Message {
 public:
  template <typename Fixed>
  Message(uint16_t type, const Fixed& fixed) {
    bytes_.resize(NLMSG_HDRLEN);
    append(&fixed, sizeof fixed, NLMSG_ALIGN(sizeof fixed));
    struct nlmsghdr header {};
    header.nlmsg_type = type;
    std::memcpy(bytes_.data(), &header, sizeof header);
  }
  // A message whose fixed part is cut off.
  explicit Message(uint16_t type) : Message(type, '\0') { bytes_.resize(NLMSG_HDRLEN); }

  Message& Attribute(uint16_t type, const void* data, size_t size) {
    struct rtattr attr {};
    attr.rta_type = type;
    attr.rta_len = static_cast<uint16_t>(RTA_LENGTH(size));
    append(&attr, sizeof attr, RTA_LENGTH(0));
    append(data, size, RTA_ALIGN(size));
    return *this;
  }
  Message& Attribute(uint16_t type, uint32_t value) { return Attribute(type, &value, sizeof value); }
  Message& Attribute(uint16_t type, const std::string& text) { return Attribute(type, text.c_str(), text.size() + 1); }

  std::vector<char> Bytes() const {
    std::vector<char> out = bytes_;
    auto len = static_cast<uint32_t>(out.size());
    std::memcpy(out.data() + offsetof(struct nlmsghdr, nlmsg_len), &len, sizeof len);
    return out;
  }

 private:
  void append(const void* data, size_t size, size_t padded) {
    const char* p = static_cast<const char*>(data);
    bytes_.insert(bytes_.end(), p, p + size);
    bytes_.resize(bytes_.size() + (padded - size));
  }
  std::vector<char> bytes_;
};

Message Route(uint16_t type, unsigned char table) {
  struct rtmsg route {};
  route.rtm_family = AF_INET;
  route.rtm_table = table;
  route.rtm_type = RTN_UNICAST;
  return Message(type, route);
}

Message Link(uint16_t type) {
  struct ifinfomsg link {};
  link.ifi_family = AF_UNSPEC;
  link.ifi_index = 2;
  return Message(type, link).Attribute(IFLA_IFNAME, std::string("wlan0"));
}

std::vector<char> Concat(const std::vector<std::vector<char>>& parts) {
  std::vector<char> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(NetworkMonitor, ReportsChangesOfLinksAddressesAndMainTableRoutes) {
  struct ifaddrmsg addr {};
  addr.ifa_family = AF_INET;
  const std::vector<char> localRoute = Route(RTM_NEWROUTE, RT_TABLE_LOCAL).Bytes();
  const std::vector<char> newAddr = Message(RTM_NEWADDR, addr).Bytes();
  struct Case {
    const char* name;
    std::vector<char> datagram;
    bool reported;
  };
  const std::vector<Case> cases = {
      {"address added", newAddr, true},
      {"address removed", Message(RTM_DELADDR, addr).Bytes(), true},
      {"link changed", Link(RTM_NEWLINK).Bytes(), true},
      {"link removed", Link(RTM_DELLINK).Bytes(), true},
      {"wireless notice", Link(RTM_NEWLINK).Attribute(IFLA_WIRELESS, "\x08\x00\x15\x8b", 4).Bytes(), false},
      {"wireless attribute on a link removed", Link(RTM_DELLINK).Attribute(IFLA_WIRELESS, "", 0).Bytes(), true},
      {"main-table route added", Route(RTM_NEWROUTE, RT_TABLE_MAIN).Bytes(), true},
      {"main-table route removed", Route(RTM_DELROUTE, RT_TABLE_MAIN).Bytes(), true},
      {"main table named twice", Route(RTM_NEWROUTE, RT_TABLE_MAIN).Attribute(RTA_TABLE, RT_TABLE_MAIN).Bytes(), true},
      {"local-table route", localRoute, false},
      {"policy table route", Route(RTM_DELROUTE, 100).Attribute(RTA_TABLE, 100).Bytes(), false},
      {"table past 255", Route(RTM_NEWROUTE, RT_TABLE_COMPAT).Attribute(RTA_TABLE, 1000).Bytes(), false},
      {"route message cut short", Message(RTM_NEWROUTE).Bytes(), true},
      {"link message cut short", Message(RTM_NEWLINK).Bytes(), true},
      {"neighbour", Message(RTM_NEWNEIGH, addr).Bytes(), false},
      {"a batch whose second message counts", Concat({localRoute, newAddr}), true},
      {"a batch of ignored messages", Concat({localRoute, localRoute}), false},
      {"empty", {}, false},
      {"header longer than the datagram", std::vector<char>(newAddr.begin(), newAddr.end() - 4), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReportsNetworkChange(c.datagram), c.reported);
  }
}

TEST(NetworkMonitor, StartsStopsAndStartsAgain) {
  std::atomic<int> calls{0};
  NetworkMonitor monitor([&] { calls++; });
  ASSERT_THAT(monitor.Start(base::Background()), IsOk());
  EXPECT_THAT(monitor.Start(base::Background()), HasError("network monitor already started"));
  monitor.Stop();
  monitor.Stop();
  ASSERT_THAT(monitor.Start(base::Background()), IsOk());
  EXPECT_EQ(monitor.LastError(), "");
  monitor.Stop();
  EXPECT_EQ(monitor.Changes(), static_cast<uint64_t>(calls));

  // A context that has ended already lets the thread end at once.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  ASSERT_THAT(monitor.Start(ctx), IsOk());
  monitor.Stop();
  EXPECT_EQ(monitor.LastError(), "");
}

// A scripted event source: what a test writes into a pipe, one byte per
// event: 'c' a change, 'n' a message that changes nothing, 'x' a failure of
// the source.
class ScriptedEvents : public NetworkEventSource {
 public:
  explicit ScriptedEvents(base::UniqueFd r) : r_(std::move(r)) {}
  int Fd() const override { return r_.get(); }
  base::Result<bool> Read() override {
    bool news = false;
    char buf[64];
    for (;;) {
      ssize_t n = ::read(r_.get(), buf, sizeof buf);
      if (n <= 0) return news;
      for (ssize_t i = 0; i < n; i++) {
        if (buf[i] == 'x') return base::Error("source broken");
        news = news || buf[i] == 'c';
      }
    }
  }

 private:
  base::UniqueFd r_;
};

// A monitor on scripted events; Send writes into the source of its latest
// Start.
struct Scripted {
  std::atomic<int> calls{0};
  NetworkMonitor monitor;
  base::UniqueFd w;

  explicit Scripted(NetworkMonitorLimits limits) : monitor([this] { calls++; }, limits) {
    monitor.openEvents = [this]() -> base::Result<std::unique_ptr<NetworkEventSource>> {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return base::Error::Errno(errno, "pipe");
      w.Reset(fds[1]);
      return std::unique_ptr<NetworkEventSource>(std::make_unique<ScriptedEvents>(base::UniqueFd(fds[0])));
    };
  }
  void Send(std::string_view events) {
    ASSERT_EQ(::write(w.get(), events.data(), events.size()), static_cast<ssize_t>(events.size()));
  }
};

TEST(NetworkMonitor, ABurstOfEventsIsToldOnceWhenItGoesQuiet) {
  Scripted s(NetworkMonitorLimits{.debounce = 100ms, .maxDelay = 1min});
  ASSERT_THAT(s.monitor.Start(base::Background()), IsOk());
  s.Send("nnnn");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(s.monitor.Changes(), 0u);  // nothing that counts

  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; i++) {
    ASSERT_NO_FATAL_FAILURE(s.Send(i % 2 ? "cn" : "c"));
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(Eventually([&] { return s.monitor.Changes() >= 1; }, 3000ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(s.monitor.Changes(), 1u);
  EXPECT_EQ(s.calls, 1);

  // The next burst is told on its own.
  ASSERT_NO_FATAL_FAILURE(s.Send("c"));
  EXPECT_TRUE(Eventually([&] { return s.monitor.Changes() == 2; }, 3000ms));
  s.monitor.Stop();
  EXPECT_EQ(s.monitor.LastError(), "");
}

TEST(NetworkMonitor, AStreamOfEventsThatNeverPausesIsToldAtTheCap) {
  Scripted s(NetworkMonitorLimits{.debounce = 1h, .maxDelay = 50ms});
  ASSERT_THAT(s.monitor.Start(base::Background()), IsOk());
  std::atomic<bool> stop{false};
  std::thread stream([&] {
    while (!stop) {
      s.Send("c");
      std::this_thread::sleep_for(5ms);
    }
  });
  // Told again and again, each time the cap after the burst's first event.
  bool told = Eventually([&] { return s.monitor.Changes() >= 3; }, 5000ms);
  stop = true;
  stream.join();
  EXPECT_TRUE(told);
}

TEST(NetworkMonitor, AFailingSourceEndsTheWatchWithItsError) {
  Scripted s(NetworkMonitorLimits{.debounce = 10ms});
  ASSERT_THAT(s.monitor.Start(base::Background()), IsOk());
  ASSERT_NO_FATAL_FAILURE(s.Send("cx"));
  EXPECT_TRUE(Eventually([&] { return s.monitor.LastError() == "source broken"; }, 3000ms));
  s.monitor.Stop();
  EXPECT_EQ(s.monitor.Changes(), 0u);
  // A new Start watches a new source.
  ASSERT_THAT(s.monitor.Start(base::Background()), IsOk());
  EXPECT_EQ(s.monitor.LastError(), "");
  ASSERT_NO_FATAL_FAILURE(s.Send("c"));
  EXPECT_TRUE(Eventually([&] { return s.monitor.Changes() == 1; }, 3000ms));

  NetworkMonitor none([] {});
  none.openEvents = []() -> base::Result<std::unique_ptr<NetworkEventSource>> { return base::Error("no source"); };
  EXPECT_THAT(none.Start(base::Background()), HasError("no source"));
}

// Privileged: real links, addresses and routes inside the sandbox.

::testing::AssertionResult Ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s);
  auto run = base::RunCapture(ctx, args);
  if (!run.ok())
    return ::testing::AssertionFailure() << fmt::format("{}", fmt::join(args, " ")) << ": " << run.error().message();
  if (!run->state.Success()) {
    return ::testing::AssertionFailure() << fmt::format("{}", fmt::join(args, " ")) << ": " << run->state.String()
                                         << ": " << run->output;
  }
  return ::testing::AssertionSuccess();
}

// Links made up with an address each, removed (with all that hangs on them)
// at the end of the test. Each is one end of a veth pair whose other end is
// up too, so that it has a carrier as a cable would give it.
struct Links {
  std::vector<std::string> names;

  ::testing::AssertionResult Add(const std::string& name, const std::string& address) {
    names.push_back(name);
    if (auto r = Ip({"link", "add", name, "type", "veth", "peer", "name", name + "p"}); !r) return r;
    if (auto r = Ip({"addr", "add", address, "dev", name}); !r) return r;
    if (auto r = Ip({"link", "set", name + "p", "up"}); !r) return r;
    return Ip({"link", "set", name, "up"});
  }
  ~Links() {
    for (const std::string& name : names) (void)Ip({"link", "del", name});
  }
};

// Waits until the monitor has been quiet for a while, so that what follows
// is not mixed with the end of an earlier burst.
void Settle(const NetworkMonitor& monitor) {
  uint64_t last = monitor.Changes();
  for (int i = 0; i < 50; i++) {
    std::this_thread::sleep_for(200ms);
    uint64_t now = monitor.Changes();
    if (now == last) return;
    last = now;
  }
}

bool ChangedSince(const NetworkMonitor& monitor, uint64_t before) {
  return Eventually([&] { return monitor.Changes() > before; }, 5000ms);
}

TEST(PrivilegedNetworkMonitor, SeesTheDefaultRouteAndLinksChangeButNotOtherTables) {
  TALVORO_REQUIRE_SANDBOX();
  Links links;
  ASSERT_TRUE(links.Add("nm0", "10.77.0.2/24"));
  ASSERT_TRUE(links.Add("nm1", "10.78.0.2/24"));
  // A link without IPv4 addresses or routes: its changes come as link
  // messages alone.
  links.names.push_back("nm6");
  ASSERT_TRUE(Ip({"link", "add", "nm6", "type", "veth", "peer", "name", "nm6p"}));
  ASSERT_TRUE(Ip({"link", "set", "nm6p", "up"}));
  NetworkMonitor monitor([] {}, NetworkMonitorLimits{.debounce = 20ms});
  ASSERT_THAT(monitor.Start(base::Background()), IsOk());

  struct Step {
    const char* name;
    std::vector<std::string> ip;
    bool seen;
  };
  const std::vector<Step> steps = {
      {"a route in another table", {"route", "add", "10.99.0.0/16", "dev", "nm0", "table", "100"}, false},
      {"default route added", {"route", "add", "default", "via", "10.77.0.1", "dev", "nm0"}, true},
      {"default route through another gateway",
       {"route", "replace", "default", "via", "10.78.0.1", "dev", "nm1"},
       true},
      {"default route removed", {"route", "del", "default"}, true},
      {"another table's route removed", {"route", "del", "10.99.0.0/16", "table", "100"}, false},
      {"link down", {"link", "set", "nm0", "down"}, true},
      {"link up", {"link", "set", "nm0", "up"}, true},
      {"bare link up", {"link", "set", "nm6", "up"}, true},
      {"bare link down", {"link", "set", "nm6", "down"}, true},
      {"link removed", {"link", "del", "nm1"}, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    Settle(monitor);
    uint64_t before = monitor.Changes();
    ASSERT_TRUE(Ip(step.ip));
    if (step.seen) {
      EXPECT_TRUE(ChangedSince(monitor, before));
    } else {
      // Many times the debounce: a call that was coming has come.
      std::this_thread::sleep_for(400ms);
      EXPECT_EQ(monitor.Changes(), before);
    }
  }
  EXPECT_EQ(monitor.LastError(), "");
}

TEST(PrivilegedNetworkMonitor, ABurstOfChangesMakesOneCall) {
  TALVORO_REQUIRE_SANDBOX();
  Links links;
  ASSERT_TRUE(links.Add("nm2", "10.80.0.1/24"));
  std::atomic<int> calls{0};
  // The debounce well above the time it takes to start `ip`, the cap out of
  // the way: twenty programs in a row are one burst.
  NetworkMonitor monitor([&] { calls++; }, NetworkMonitorLimits{.debounce = 500ms, .maxDelay = 1min});
  ASSERT_THAT(monitor.Start(base::Background()), IsOk());

  for (int i = 0; i < 20; i++) ASSERT_TRUE(Ip({"addr", "add", fmt::format("10.80.1.{}/32", i + 1), "dev", "nm2"}));
  ASSERT_TRUE(ChangedSince(monitor, 0));
  Settle(monitor);
  // Twenty address messages (and their local-table routes): one call, a
  // few at most on a machine that pauses between two programs longer than
  // the debounce.
  EXPECT_LE(monitor.Changes(), 3u);
  EXPECT_EQ(monitor.Changes(), static_cast<uint64_t>(calls));
}

// Adds and removes an address on `link` over and over, one `ip` after the
// other, until End() or `limit`; the longest pause between two changes is
// kept.
struct Stream {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> longestPauseMs{0};
  std::atomic<int> rounds{0};
  std::thread thread;

  Stream(std::string link, std::string address, std::chrono::milliseconds limit) {
    thread = std::thread([this, link, address, limit] {
      auto until = std::chrono::steady_clock::now() + limit;
      auto last = std::chrono::steady_clock::now();
      for (int i = 0; !stop && std::chrono::steady_clock::now() < until; i++) {
        EXPECT_TRUE(Ip({"addr", i % 2 == 0 ? "add" : "del", address, "dev", link}));
        auto now = std::chrono::steady_clock::now();
        int64_t pause = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
        if (i > 0 && pause > longestPauseMs) longestPauseMs = pause;
        last = now;
        rounds++;
      }
    });
  }
  ~Stream() { End(); }
  void End() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
};

TEST(PrivilegedNetworkMonitor, AStreamThatNeverPausesIsToldAtTheCap) {
  TALVORO_REQUIRE_SANDBOX();
  Links links;
  ASSERT_TRUE(links.Add("nm3", "10.81.0.1/24"));
  constexpr auto kDebounce = 3000ms;
  NetworkMonitor monitor([] {}, NetworkMonitorLimits{.debounce = kDebounce, .maxDelay = 100ms});
  ASSERT_THAT(monitor.Start(base::Background()), IsOk());
  Stream stream("nm3", "10.81.1.1/32", 10s);
  bool toldDuringStream = Eventually([&] { return monitor.Changes() >= 1; }, 8000ms);
  stream.End();
  EXPECT_TRUE(toldDuringStream);
  // The stream never paused for the debounce: the cap made the call.
  EXPECT_LT(stream.longestPauseMs, kDebounce.count());
}

// Whether Stop() returns within a few seconds; when it does not, a change
// of `link` wakes the monitor so that the test can still end.
bool StopsPromptly(NetworkMonitor& monitor, const std::string& link) {
  auto stopped = std::async(std::launch::async, [&] { monitor.Stop(); });
  bool prompt = stopped.wait_for(5s) == std::future_status::ready;
  if (!prompt) (void)Ip({"link", "set", link, "down"});
  stopped.wait();
  return prompt;
}

TEST(PrivilegedNetworkMonitor, StopsPromptlyDuringADebounceAndWithItsContext) {
  TALVORO_REQUIRE_SANDBOX();
  Links links;
  ASSERT_TRUE(links.Add("nm5", "10.84.0.1/24"));
  const NetworkMonitorLimits hour{.debounce = 1h, .maxDelay = 1h};
  {
    SCOPED_TRACE("in a debounce, nothing more coming");
    NetworkMonitor monitor([] {}, hour);
    ASSERT_THAT(monitor.Start(base::Background()), IsOk());
    ASSERT_TRUE(Ip({"addr", "add", "10.84.1.1/32", "dev", "nm5"}));
    std::this_thread::sleep_for(200ms);  // the event read, the timer set for an hour
    EXPECT_TRUE(StopsPromptly(monitor, "nm5"));
    EXPECT_EQ(monitor.Changes(), 0u);
    EXPECT_EQ(monitor.LastError(), "");
  }
  {
    SCOPED_TRACE("while events keep coming");
    NetworkMonitor monitor([] {}, hour);
    ASSERT_THAT(monitor.Start(base::Background()), IsOk());
    Stream stream("nm5", "10.84.1.2/32", 10s);
    ASSERT_TRUE(Eventually([&] { return stream.rounds >= 5; }, 5000ms));
    EXPECT_TRUE(StopsPromptly(monitor, "nm5"));
    stream.End();
    EXPECT_EQ(monitor.Changes(), 0u);
    EXPECT_EQ(monitor.LastError(), "");
  }
  ASSERT_TRUE(Ip({"link", "set", "nm5", "up"}));

  auto [ctx, cancel] = base::WithCancel(base::Background());
  NetworkMonitor monitor([] {}, NetworkMonitorLimits{.debounce = 20ms});
  ASSERT_THAT(monitor.Start(ctx), IsOk());
  ASSERT_TRUE(Ip({"addr", "add", "10.84.2.1/32", "dev", "nm5"}));
  ASSERT_TRUE(ChangedSince(monitor, 0));
  Settle(monitor);
  uint64_t before = monitor.Changes();
  cancel();
  ASSERT_TRUE(Ip({"addr", "add", "10.84.2.2/32", "dev", "nm5"}));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(monitor.Changes(), before);
  EXPECT_EQ(monitor.LastError(), "");
  monitor.Stop();
}

// Runs `ip -batch` on `lines`: thousands of changes within one program.
::testing::AssertionResult IpBatch(const std::vector<std::string>& lines) {
  TempDir dir;
  WriteFile(dir.Sub("batch"), fmt::format("{}\n", fmt::join(lines, "\n")));
  return Ip({"-batch", dir.Sub("batch")});
}

// Events the kernel dropped for routing sockets subscribed to the monitor's
// groups in this namespace.
uint64_t DroppedForMonitors() {
  const std::string groups = fmt::format("{:08x}", RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE);
  std::ifstream in("/proc/net/netlink");
  std::string line;
  std::getline(in, line);  // the column names
  uint64_t dropped = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sk, protocol, pid, group, rmem, wmem, dump, locks;
    uint64_t drops = 0;
    fields >> sk >> protocol >> pid >> group >> rmem >> wmem >> dump >> locks >> drops;
    if (protocol == std::to_string(NETLINK_ROUTE) && group == groups) dropped += drops;
  }
  return dropped;
}

TEST(PrivilegedNetworkMonitor, AnOverflowOfItsSocketIsAChangeAndWatchingGoesOn) {
  TALVORO_REQUIRE_SANDBOX();
  Links links;
  ASSERT_TRUE(links.Add("nm4", "10.82.0.1/24"));
  // The first call holds the monitor's thread while thousands of events fill
  // its socket past the kernel's limit. They are routes of another table,
  // which the monitor passes over: only the loss of events can make the next
  // call, since what was lost might have been anything.
  std::atomic<bool> release{false};
  std::atomic<int> entered{0};
  NetworkMonitor monitor(
      [&] {
        if (entered++ == 0) Eventually([&] { return release.load(); }, 30000ms);
      },
      NetworkMonitorLimits{.debounce = 20ms});
  base::Defer releaseFirst([&] { release = true; });  // before the monitor's Stop on every way out
  ASSERT_THAT(monitor.Start(base::Background()), IsOk());
  ASSERT_TRUE(Ip({"addr", "add", "10.82.1.1/32", "dev", "nm4"}));
  ASSERT_TRUE(Eventually([&] { return entered == 1; }, 5000ms));

  std::vector<std::string> lines;
  for (int i = 0; i < 3000; i++) {
    lines.push_back(fmt::format("route add 10.83.{}.{}/32 dev nm4 table 100", i / 200, i % 200 + 1));
  }
  ASSERT_TRUE(IpBatch(lines));
  ASSERT_GT(DroppedForMonitors(), 0u) << "the socket did not overflow";

  release = true;
  EXPECT_TRUE(Eventually([&] { return monitor.Changes() >= 2; }, 5000ms));
  EXPECT_EQ(monitor.LastError(), "");
  Settle(monitor);
  uint64_t before = monitor.Changes();
  ASSERT_TRUE(Ip({"link", "set", "nm4", "down"}));
  EXPECT_TRUE(ChangedSince(monitor, before));
  EXPECT_EQ(monitor.LastError(), "");
}

// Over an IPv6 uplink: IPv6 route and address messages are read as their
// IPv4 forms are.
TEST(NetworkMonitor, ReportsIPv6AddressesAndMainTableRoutes) {
  struct rtmsg route6 {};
  route6.rtm_family = AF_INET6;
  route6.rtm_type = RTN_UNICAST;
  struct ifaddrmsg addr6 {};
  addr6.ifa_family = AF_INET6;
  auto routeIn = [&](uint16_t type, unsigned char table) {
    struct rtmsg r = route6;
    r.rtm_table = table;
    return Message(type, r);
  };
  struct Case {
    const char* name;
    std::vector<char> datagram;
    bool reported;
  };
  const std::vector<Case> cases = {
      {"IPv6 default route added", routeIn(RTM_NEWROUTE, RT_TABLE_MAIN).Bytes(), true},
      {"IPv6 default route removed", routeIn(RTM_DELROUTE, RT_TABLE_MAIN).Bytes(), true},
      {"IPv6 main table by attribute",
       routeIn(RTM_NEWROUTE, RT_TABLE_COMPAT).Attribute(RTA_TABLE, RT_TABLE_MAIN).Bytes(), true},
      {"IPv6 local-table route", routeIn(RTM_NEWROUTE, RT_TABLE_LOCAL).Bytes(), false},
      {"IPv6 policy table route", routeIn(RTM_NEWROUTE, 100).Attribute(RTA_TABLE, 100).Bytes(), false},
      {"IPv6 address added", Message(RTM_NEWADDR, addr6).Bytes(), true},
      {"IPv6 address removed", Message(RTM_DELADDR, addr6).Bytes(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReportsNetworkChange(c.datagram), c.reported);
  }
}

TEST(PrivilegedNetworkMonitor, OverAnIPv6UplinkItSeesIPv6RoutesAndAddressesToo) {
  TALVORO_REQUIRE_SANDBOX();
  Links links;
  links.names.push_back("nm60");
  ASSERT_TRUE(Ip({"link", "add", "nm60", "type", "veth", "peer", "name", "nm60p"}));
  ASSERT_TRUE(Ip({"link", "set", "nm60p", "up"}));
  ASSERT_TRUE(Ip({"link", "set", "nm60", "up"}));
  ASSERT_TRUE(Ip({"-6", "addr", "add", "fd00:77::2/64", "dev", "nm60", "nodad"}));
  NetworkMonitor ipv4([] {}, NetworkMonitorLimits{.debounce = 20ms});
  NetworkMonitor ipv6([] {}, NetworkMonitorLimits{.debounce = 20ms});
  ipv6.openEvents = defaultOpenNetworkEvents6;
  ASSERT_THAT(ipv4.Start(base::Background()), IsOk());
  ASSERT_THAT(ipv6.Start(base::Background()), IsOk());

  const std::vector<std::pair<const char*, std::vector<std::string>>> steps = {
      {"IPv6 default route added", {"-6", "route", "add", "default", "via", "fe80::1", "dev", "nm60"}},
      {"IPv6 default through another router",
       {"-6", "route", "replace", "default", "via", "fd00:77::1", "dev", "nm60"}},
      {"IPv6 default route removed", {"-6", "route", "del", "default"}},
      {"IPv6 address added", {"-6", "addr", "add", "fd00:78::2/64", "dev", "nm60", "nodad"}},
      {"IPv6 address removed", {"-6", "addr", "del", "fd00:78::2/64", "dev", "nm60"}},
  };
  for (const auto& [name, ip] : steps) {
    SCOPED_TRACE(name);
    Settle(ipv4);
    Settle(ipv6);
    const uint64_t before4 = ipv4.Changes();
    const uint64_t before6 = ipv6.Changes();
    ASSERT_TRUE(Ip(ip));
    EXPECT_TRUE(ChangedSince(ipv6, before6));
    // The IPv4 watch is told nothing of it.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(ipv4.Changes(), before4);
  }
  EXPECT_EQ(ipv6.LastError(), "");
}

}  // namespace
}  // namespace talvoro::daemon
