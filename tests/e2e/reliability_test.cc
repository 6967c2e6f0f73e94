// Reliability of the real daemon in the end-to-end topology (topology.h):
//
// - a SIGKILL at every step of a connect (each host command, the engine and
//   tun2socks starts, with the DNS proxy up just before the guard goes),
//   followed by a new daemon's "cleanup", gives the host back exactly and
//   leaves no process of the killed daemon running;
// - connect/disconnect cycles leave nothing growing: processes, the daemon's
//   descriptors, threads and memory, routes, rules, state files;
// - nothing reaches the physical link outside the tunnel while connecting,
//   connected, after a failed connect and while disconnecting, counted by an
//   nft rule on the peer's side of the link;
// - the control socket keeps answering "status" under a flood of clients and
//   beside clients that never finish their request, closes those after its
//   read deadline, keeps its thread count bounded, and refuses other users.
//
// TALVORO_RELIABILITY_LONG=1 runs the long form: every kill point both
// before and after its command, and 1000 cycles.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "tests/e2e/control_load.h"
#include "tests/e2e/fixture.h"
#include "tests/e2e/topology.h"
#include "tests/testing.h"

namespace talvoro::e2e {
namespace {

using namespace std::chrono_literals;
using talvoro::testing::Eventually;
using talvoro::testing::IsOk;
using ::testing::HasSubstr;

bool LongMode() {
  const char* value = getenv("TALVORO_RELIABILITY_LONG");
  return value != nullptr && std::string(value) == "1";
}

// ---------------------------------------------------------------------------
// Looking at processes

std::string ReadText(const std::string& path) { return base::ReadFileAtMost(path, 1 << 20).value_or(""); }

std::string NetNamespace(pid_t pid) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(fmt::format("/proc/{}/ns/net", pid), ec);
  return ec ? "" : target.string();
}

size_t OpenFdsOf(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// Every running process in this test's network namespace (the sandbox): the
// daemon's children, and their orphans once the daemon is gone. Processes of
// other sandboxes on the machine live in other namespaces.
std::vector<ProcessId> ProcessesHere() {
  const std::string here = NetNamespace(getpid());
  return talvoro::testing::ProcessesWhere([&](pid_t pid, const talvoro::testing::ProcessStat& stat) {
    return stat.state != 'Z' && stat.state != 'X' && NetNamespace(pid) == here;
  });
}

bool Contains(const std::vector<ProcessId>& set, const ProcessId& p) {
  return std::any_of(set.begin(), set.end(),
                     [&](const ProcessId& q) { return q.pid == p.pid && q.startTime == p.startTime; });
}

// Processes here that were not here in `before`, other than `except` (a
// running daemon).
std::vector<ProcessId> NewProcesses(const std::vector<ProcessId>& before, pid_t except) {
  std::vector<ProcessId> out;
  for (const auto& p : ProcessesHere()) {
    if (p.pid != except && !Contains(before, p)) out.push_back(p);
  }
  return out;
}

// ---------------------------------------------------------------------------
// The fixture

class ReliabilityTest : public TopologyTest {
 protected:
  // The cycles write a long log; its end is what tells.
  ReliabilityTest() { logShown = 8192; }

  std::vector<Needed> Needs() const override {
    return {NeedTun2Socks(), BuiltProgram("the xray stand-in", XrayStandin()), OnPath("v2ray"), OnPath("flock")};
  }

  void SetUpAfterSnapshot() override { processesBefore = ProcessesHere(); }

  static std::vector<std::string> Flags(const std::string& xray, const std::string& tun2socks) {
    TunnelOptions options;
    options.xray = xray;
    options.tun2socks = tun2socks;
    return TunnelFlags(options);
  }
  static std::vector<std::string> PlainFlags() { return TunnelFlags({}); }

  std::string SnapshotDiff() const { return DiffNow(before); }

  // Waits for every process started since SetUp (other than `except`) to
  // end; reports and ends those that do not, so the test can go on.
  void ExpectNoStrays(pid_t except, const std::string& when) {
    std::vector<ProcessId> left;
    bool gone = Eventually(
        [&] {
          left = NewProcesses(processesBefore, except);
          return left.empty();
        },
        5s);
    if (gone) return;
    ADD_FAILURE() << when << ": processes still run: " << Describe(left);
    for (const auto& p : left) {
      if (Alive(p)) kill(p.pid, SIGKILL);
    }
    Eventually([&] { return NewProcesses(processesBefore, except).empty(); }, 5s);
  }

  std::vector<ProcessId> processesBefore;
};

// ---------------------------------------------------------------------------
// 1. A SIGKILL at every step of connect

// Wrappers first on the daemon's PATH (ip, nft) and in place of the engine
// and tun2socks. Each counts its invocation under a lock and, at invocation
// "kill-at", SIGKILLs the daemon (pid in "daemon-pid") before or after its
// real work ("kill-when"). A runtime's "after" kills the daemon and then
// becomes the runtime, so it starts with its parent already gone.
struct Wrappers {
  std::string dir;

  std::string Bin() const { return dir + "/bin"; }
  std::string Engine() const { return dir + "/bin/engine"; }
  std::string Tun2socks() const { return dir + "/bin/tun2socks"; }

  base::Result<void> Write(const std::string& tun2socks) const {
    TRY(base::MkdirAll(Bin(), 0755));
    constexpr char kTool[] = R"SH(#!/bin/sh
d='{dir}'
exec 9>>"$d/lock"
flock 9
n=$(( $(cat "$d/count") + 1 ))
echo "$n" > "$d/count"
echo "$n {name} $*" >> "$d/calls"
flock -u 9
exec 9>&-
if [ "$n" = "$(cat "$d/kill-at")" ]; then
  if [ "$(cat "$d/kill-when")" = before ]; then
    kill -KILL "$(cat "$d/daemon-pid")"
    exit 1
  fi
  {tail}
fi
exec '{real}' "$@"
)SH";
    const std::string toolTail =
        "status=0\n  '{real}' \"$@\" || status=$?\n  kill -KILL \"$(cat \"$d/daemon-pid\")\"\n  exit $status";
    const std::string runtimeTail = "kill -KILL \"$(cat \"$d/daemon-pid\")\"";
    struct Item {
      std::string name, real, tail;
    };
    TRY_ASSIGN(std::string ip, base::LookPath("ip"));
    TRY_ASSIGN(std::string nft, base::LookPath("nft"));
    for (const Item& item : {Item{"ip", ip, toolTail}, Item{"nft", nft, toolTail},
                             Item{"engine", XrayShim(), runtimeTail}, Item{"tun2socks", tun2socks, runtimeTail}}) {
      std::string tail = fmt::format(fmt::runtime(item.tail), fmt::arg("real", item.real));
      std::string text = fmt::format(fmt::runtime(kTool), fmt::arg("dir", dir), fmt::arg("name", item.name),
                                     fmt::arg("tail", tail), fmt::arg("real", item.real));
      TRY(base::WriteFile(Bin() + "/" + item.name, text, 0755));
    }
    return Arm(0, "after");
  }

  // Invocation `at` (0: none) kills the daemon, `when` "before" or "after".
  base::Result<void> Arm(int at, const std::string& when) const {
    TRY(base::WriteFile(dir + "/count", "0\n"));
    TRY(base::WriteFile(dir + "/calls", ""));
    TRY(base::WriteFile(dir + "/kill-at", fmt::format("{}\n", at)));
    return base::WriteFile(dir + "/kill-when", when + "\n");
  }

  base::Result<void> SetDaemon(pid_t pid) const {
    return base::WriteFile(dir + "/daemon-pid", fmt::format("{}\n", pid));
  }

  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    std::istringstream in(ReadText(dir + "/calls"));
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) out.push_back(line);
    }
    return out;
  }

  std::vector<std::string> Env() const {
    return {"PATH=" + Bin() + ":" + std::string(getenv("PATH") != nullptr ? getenv("PATH") : "/usr/sbin:/usr/bin")};
  }
};

struct KillPoint {
  int at;
  std::string when;
};

using PrivilegedReliabilityCrashTest = ReliabilityTest;

TEST_F(PrivilegedReliabilityCrashTest, KillAtEveryConnectStepThenCleanupRestoresTheHost) {
  Wrappers wrap{dir.Sub("wrap")};
  ASSERT_THAT(wrap.Write(Tun2Socks()), IsOk());
  const auto flags = Flags(wrap.Engine(), wrap.Tun2socks());

  // One whole connect, to learn its steps.
  std::vector<std::string> calls;
  {
    auto daemon = StartDaemon(flags, wrap.Env());
    ASSERT_NE(daemon, nullptr);
    ASSERT_THAT(wrap.SetDaemon(daemon->Pid()), IsOk());
    ASSERT_THAT(wrap.Arm(0, "after"), IsOk());
    ipc::Response up = Request(*daemon, "connect", SocksEnvelope());
    ASSERT_TRUE(up.OK) << Describe(up);
    calls = wrap.Calls();
    ASSERT_THAT(wrap.Arm(0, "after"), IsOk());
    ipc::Response down = Request(*daemon, "disconnect");
    ASSERT_TRUE(down.OK) << Describe(down);
    ASSERT_EQ(SnapshotDiff(), "");
    ASSERT_THAT(daemon->Stop(), IsOk());
  }
  const int steps = static_cast<int>(calls.size());
  ASSERT_GE(steps, 4) << fmt::format("{}", fmt::join(calls, "\n"));
  int engineAt = 0, tun2socksAt = 0;
  for (int i = 0; i < steps; ++i) {
    if (calls[i].find(" engine ") != std::string::npos) engineAt = i + 1;
    if (calls[i].find(" tun2socks ") != std::string::npos) tun2socksAt = i + 1;
  }
  ASSERT_GT(engineAt, 0) << fmt::format("{}", fmt::join(calls, "\n"));
  ASSERT_GT(tun2socksAt, engineAt) << fmt::format("{}", fmt::join(calls, "\n"));
  // The last step is the guard's removal, after tun2socks and the DNS proxy
  // have started: killing before it stops a daemon with everything up.
  EXPECT_THAT(calls.back(), HasSubstr(" nft ")) << fmt::format("{}", fmt::join(calls, "\n"));
  EXPECT_THAT(calls.back(), HasSubstr("talvoro_guard")) << fmt::format("{}", fmt::join(calls, "\n"));

  std::vector<KillPoint> points;
  if (LongMode()) {
    for (int at = 1; at <= steps; ++at) {
      points.push_back({at, "before"});
      points.push_back({at, "after"});
    }
  } else {
    std::set<int> sample = {1, steps, engineAt, tun2socksAt, engineAt + 1, tun2socksAt + 1};
    for (int at = 3; at < steps; at += 3) sample.insert(at);
    for (int at : sample) {
      if (at >= 1 && at <= steps) points.push_back({at, at % 2 == 0 ? "before" : "after"});
    }
    // Each runtime start both ways: killed as it starts, and with the runtime up.
    for (int at : {engineAt, tun2socksAt}) points.push_back({at, at % 2 == 0 ? "after" : "before"});
  }
  RecordProperty("connect_steps", steps);
  RecordProperty("kill_points", static_cast<int>(points.size()));
  std::cerr << "connect has " << steps << " steps:\n"
            << fmt::format("{}", fmt::join(calls, "\n")) << "\nkilling at " << points.size() << " points\n";

  for (const KillPoint& point : points) {
    SCOPED_TRACE(fmt::format("killed {} step {}: {}", point.when, point.at, calls[point.at - 1]));
    auto daemon = StartDaemon(flags, wrap.Env());
    ASSERT_NE(daemon, nullptr);
    ASSERT_THAT(wrap.SetDaemon(daemon->Pid()), IsOk());
    ASSERT_THAT(wrap.Arm(point.at, point.when), IsOk());
    auto reply = daemon->Send("connect", SocksEnvelope());
    EXPECT_FALSE(reply.ok() && reply->OK)
        << "connect finished although step " << point.at << " killed the daemon: " << Describe(*reply);
    auto ended = daemon->WaitEnded(10s);
    ASSERT_THAT(ended, IsOk());
    EXPECT_EQ(ended->signal, SIGKILL) << ended->String();
    ASSERT_THAT(wrap.Arm(0, "after"), IsOk());
    daemon.reset();

    auto next = StartDaemon(flags, wrap.Env());
    ASSERT_NE(next, nullptr);
    ASSERT_THAT(wrap.SetDaemon(next->Pid()), IsOk());
    ipc::Response cleanup = Request(*next, "cleanup");
    EXPECT_TRUE(cleanup.OK) << Describe(cleanup);
    EXPECT_EQ(cleanup.Message, "cleanup complete");
    EXPECT_EQ(SnapshotDiff(), "");
    ExpectNoStrays(next->Pid(), "after cleanup");
    EXPECT_EQ(Describe(ChildrenOf(next->Pid())), "");
    ASSERT_THAT(next->Stop(), IsOk());
  }
}

// ---------------------------------------------------------------------------
// 2. Connect/disconnect cycles

struct Gauges {
  size_t children = 0, fds = 0, routes = 0, rules = 0, stateFiles = 0;
  long threads = 0, rssKb = 0;
};

size_t Lines(const std::string& command) {
  auto ctx = base::TimeoutOnly(base::Background(), 10s);
  auto run = base::RunCapture(ctx, base::Fields(command));
  if (!run.ok() || !run->state.Success()) return static_cast<size_t>(-1);
  size_t n = 0;
  for (char c : run->output) n += c == '\n';
  return n;
}

size_t FilesUnder(const std::string& root) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

Gauges Measure(pid_t daemon, const std::string& stateDir) {
  Gauges g;
  g.children = ChildrenOf(daemon).size();
  g.fds = OpenFdsOf(daemon);
  g.threads = ProcStatusField(daemon, "Threads");
  g.rssKb = ProcStatusField(daemon, "VmRSS");
  g.routes = Lines("ip -4 route show table all") + Lines("ip -6 route show table all");
  g.rules = Lines("ip -4 rule show") + Lines("ip -6 rule show");
  g.stateFiles = FilesUnder(stateDir);
  return g;
}

std::string Show(const Gauges& g) {
  return fmt::format("children {} fds {} threads {} rss {} kB routes {} rules {} state files {}", g.children, g.fds,
                     g.threads, g.rssKb, g.routes, g.rules, g.stateFiles);
}

// The daemon's environment for measuring its resident set. A daemon built
// with AddressSanitizer holds freed memory back from reuse (a quarantine of
// 256 MB by default, to catch late uses), so its resident set grows with
// everything freed until the quarantine is full: measured across cycles, that
// is the quarantine, not a leak. Without it freed memory is reused at once as
// in any other build, so a bound on growth means the same in every build
// (other builds ignore the variable). Options already set stay; later ones win.
std::vector<std::string> MeasurableMemoryEnv() {
  const char* inherited = getenv("ASAN_OPTIONS");
  std::string options = inherited != nullptr && *inherited != '\0' ? std::string(inherited) + ":" : "";
  return {"ASAN_OPTIONS=" + options + "quarantine_size_mb=0"};
}

// What a byte the daemon keeps costs in resident memory, relative to a plain
// build. ThreadSanitizer gives every heap byte two to four bytes of shadow
// (by runtime version) and half a byte of metadata, and keeps a history of up
// to a megabyte per thread that fills while the cycles run: the resident set
// grows by megabytes without a leak, and a leak shows 3.5 to 5.5 times
// larger. Scaling the bound by that keeps it catching about the same leak per
// cycle as in a plain build.
#if defined(__SANITIZE_THREAD__)
constexpr long kResidentPerKeptByte = 5;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr long kResidentPerKeptByte = 5;
#else
constexpr long kResidentPerKeptByte = 1;
#endif
#else
constexpr long kResidentPerKeptByte = 1;
#endif

using PrivilegedReliabilityCycleTest = ReliabilityTest;

TEST_F(PrivilegedReliabilityCycleTest, ConnectDisconnectCyclesGrowNothing) {
  const int cycles = LongMode() ? 1000 : 100;
  // 100 cycles take longer than the CI bound allows on a slow machine; then
  // as many run as fit in the budget (printed), and at least kMinCycles.
  const auto budget = LongMode() ? 4h : 90s;
  constexpr int kWarmUp = 5;
  constexpr int kMinCycles = 30;

  auto daemon = StartDaemon(PlainFlags(), MeasurableMemoryEnv());
  ASSERT_NE(daemon, nullptr);
  const Gauges idle = Measure(daemon->Pid(), StateDir());
  Gauges warm{}, peak{}, last{};
  // The first connect creates the runtime's files (the engine's
  // configuration); from then on the count stays.
  size_t stateFiles = 0;
  const auto start = base::Clock::now();
  int done = 0;
  for (; done < cycles; ++done) {
    if (base::Clock::now() - start > budget) break;
    ipc::Response up = Request(*daemon, "connect", SocksEnvelope());
    ASSERT_TRUE(up.OK) << "cycle " << done << ": " << Describe(up);
    ipc::Response down = Request(*daemon, "disconnect");
    ASSERT_TRUE(down.OK) << "cycle " << done << ": " << Describe(down);
    last = Measure(daemon->Pid(), StateDir());
    SCOPED_TRACE(fmt::format("cycle {}: {}", done, Show(last)));
    // The host and the state directory come back exactly every time.
    ASSERT_EQ(last.children, 0u);
    ASSERT_EQ(last.routes, idle.routes);
    ASSERT_EQ(last.rules, idle.rules);
    if (done == 0) stateFiles = last.stateFiles;
    ASSERT_EQ(last.stateFiles, stateFiles);
    if (done + 1 == kWarmUp) warm = peak = last;
    if (done + 1 > kWarmUp) {
      // What work still finishing after the reply holds (a request's
      // contexts, a stopped watcher's file watch) goes within moments; a
      // descriptor or thread left per cycle stays, and fails below.
      (void)Eventually(
          [&] {
            if (last.fds <= warm.fds + 2 && last.threads <= warm.threads + 4) return true;
            last = Measure(daemon->Pid(), StateDir());
            return false;
          },
          2s, 50ms);
      peak.fds = std::max(peak.fds, last.fds);
      peak.threads = std::max(peak.threads, last.threads);
      peak.rssKb = std::max(peak.rssKb, last.rssKb);
      // A descriptor or thread left per cycle shows within a few cycles.
      ASSERT_LE(last.fds, warm.fds + 2);
      ASSERT_LE(last.threads, warm.threads + 4);
    }
  }
  const double seconds = std::chrono::duration<double>(base::Clock::now() - start).count();
  std::cerr << fmt::format(
      "{} cycles in {:.1f} s ({:.0f} ms per cycle)\nidle:   {}\nwarm:   {}\nlast:   {}\npeak:   fds {} threads {} rss "
      "{} kB\n",
      done, seconds, done > 0 ? seconds * 1000 / done : 0.0, Show(idle), Show(warm), Show(last), peak.fds, peak.threads,
      peak.rssKb);
  RecordProperty("cycles", done);
  RecordProperty("ms_per_cycle", done > 0 ? static_cast<int>(seconds * 1000 / done) : 0);
  ASSERT_GE(done, std::min(cycles, kMinCycles)) << "too few cycles in the budget";
  // A request's task may still be on its way out right after the reply.
  EXPECT_TRUE(Eventually(
      [&] {
        last = Measure(daemon->Pid(), StateDir());
        return last.fds <= warm.fds && last.threads <= warm.threads;
      },
      3s))
      << "after the cycles: " << Show(last) << "; after the warm-up: " << Show(warm);
  // Memory: allocator noise is allowed, a leak per cycle is not (100 cycles
  // of a few kB each would pass a loose bound, so the bound scales down).
  EXPECT_LE(last.rssKb, warm.rssKb + 4096 * kResidentPerKeptByte);
  EXPECT_EQ(SnapshotDiff(), "");
  ExpectNoStrays(daemon->Pid(), "after the cycles");
  // A block lost per cycle that the bound is too coarse for: a daemon built
  // with LeakSanitizer reports it at its end and fails its exit status.
  auto stopped = daemon->Stop();
  ASSERT_THAT(stopped, IsOk());
  EXPECT_EQ(stopped->String(), "exit status 0");
}

// ---------------------------------------------------------------------------
// 3. Leak capture on the physical link

// In the peer: every packet arriving over the link from the host that is
// not the tunnel's own (TCP to the endpoint's SOCKS port) and not link
// control (ARP never reaches an inet hook; IPv6 neighbour discovery and
// multicast listener reports are passed), counted per family.
constexpr char kLeakWatchScript[] = R"SH(
ip netns exec "$1" nft -f - <<EOF
table inet leakwatch {
  chain pre {
    type filter hook prerouting priority -300; policy accept;
    iifname != "$2" return
    ip daddr 10.200.0.2 tcp dport 1080 return
    icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert, nd-router-solicit, mld-listener-report, mld2-listener-report } return
    meta nfproto ipv4 counter
    meta nfproto ipv6 counter
  }
}
EOF
)SH";

// Packets counted so far (IPv4 plus IPv6).
long LeakCount() {
  auto ctx = base::TimeoutOnly(base::Background(), 10s);
  auto run = base::RunCapture(
      ctx, {"ip", "netns", "exec", kPeerNamespace, "nft", "list", "chain", "inet", "leakwatch", "pre"});
  if (!run.ok() || !run->state.Success()) return -1;
  long total = 0;
  std::regex counter("counter packets ([0-9]+)");
  for (auto it = std::sregex_iterator(run->output.begin(), run->output.end(), counter); it != std::sregex_iterator();
       ++it) {
    total += std::stol((*it)[1]);
  }
  return total;
}

// Traffic that would leave past the tunnel: TCP to the endpoint host beside
// the tunnel's port (IPv4 and IPv6) and DNS to the link's resolver.
void ProbeOutside() { EXPECT_EQ(ReachedCanaries(ProbeCanaries(kShortBound)), ""); }

using PrivilegedReliabilityLeakTest = ReliabilityTest;

TEST_F(PrivilegedReliabilityLeakTest, NothingLeavesPastTheTunnelAtAnyStage) {
  {
    auto ctx = base::TimeoutOnly(base::Background(), 10s);
    auto run = base::RunCapture(ctx, {"sh", "-euc", kLeakWatchScript, "sh", kPeerNamespace, kPeerLink});
    ASSERT_THAT(run, IsOk());
    ASSERT_TRUE(run->state.Success()) << run->output;
  }
  // The watch sees what leaves without a tunnel, so a count of 0 means something.
  const long start = LeakCount();
  ASSERT_GE(start, 0);
  ASSERT_THAT(ReadGreeting(kEndpointAddr, kCanaryPort, 5s), IsOk());
  ASSERT_THAT(ReadGreeting(kEndpointAddr6, kCanaryPort, 5s), IsOk());
  ASSERT_GE(LeakCount(), start + 2);

  auto daemon = StartDaemon(PlainFlags());
  ASSERT_NE(daemon, nullptr);
  long mark = LeakCount();

  // Connecting: the daemon itself sends nothing past the tunnel.
  ipc::Response up = Request(*daemon, "connect", SocksEnvelope());
  ASSERT_TRUE(up.OK) << Describe(up);
  EXPECT_EQ(LeakCount() - mark, 0) << "while connecting";

  // Connected: the page comes through the tunnel, the probes past it go nowhere.
  mark = LeakCount();
  ASSERT_NO_FATAL_FAILURE(ExpectPageByName());
  ProbeOutside();
  EXPECT_EQ(LeakCount() - mark, 0) << "while connected";

  // Disconnecting.
  mark = LeakCount();
  ipc::Response down = Request(*daemon, "disconnect");
  ASSERT_TRUE(down.OK) << Describe(down);
  EXPECT_EQ(LeakCount() - mark, 0) << "while disconnecting";
  EXPECT_EQ(SnapshotDiff(), "");
  ASSERT_THAT(daemon->Stop(), IsOk());

  // A failed connect (the engine exits at once): the guard keeps the host
  // closed until disconnect.
  const std::string failing = dir.Sub("xray-exit3");
  std::filesystem::create_symlink(XrayStandin(), failing);
  auto broken = StartDaemon(Flags(failing, Tun2Socks()));
  ASSERT_NE(broken, nullptr);
  mark = LeakCount();
  ipc::Response failed = Request(*broken, "connect", SocksEnvelope());
  EXPECT_FALSE(failed.OK) << Describe(failed);
  ProbeOutside();
  EXPECT_EQ(LeakCount() - mark, 0) << "during and after a failed connect";
  ipc::Response undo = Request(*broken, "disconnect");
  EXPECT_TRUE(undo.OK) << Describe(undo);
  EXPECT_EQ(SnapshotDiff(), "");
}

// ---------------------------------------------------------------------------
// 4. The control socket under load and abuse

// Connects to the socket as user nobody with group `gid` in a forked child;
// 0 or the errno of connect.
int ConnectAs(const std::string& path, gid_t gid) {
  pid_t child = fork();
  if (child == 0) {
    gid_t none[1] = {gid};
    if (setgroups(1, none) != 0 || setgid(gid) != 0 || setuid(65534) != 0) _exit(200);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    _exit(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : (errno & 0xff));
  }
  if (child < 0) return -1;
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

using PrivilegedReliabilityControlTest = ReliabilityTest;

TEST_F(PrivilegedReliabilityControlTest, WatchersNeverStarveOtherRequests) {
  auto daemon = StartDaemon(PlainFlags());
  ASSERT_NE(daemon, nullptr);
  long idleThreads = ProcStatusField(daemon->Pid(), "Threads");
  ipc::Response now = Request(*daemon, "watch");
  ASSERT_TRUE(now.OK && now.Watch) << Describe(now);
  const int64_t seen = now.Watch->Generation;

  // More watchers than may wait: each asks for what comes after now.
  constexpr int kWatchers = 30;
  std::vector<std::future<base::Result<Daemon::Exchanged>>> watchers;
  for (int i = 0; i < kWatchers; ++i) {
    watchers.push_back(std::async(std::launch::async, [&] {
      ipc::Request watch;
      watch.Command = "watch";
      watch.Since = seen;
      return daemon->Exchange(watch, 60s);
    }));
  }
  // Those turned away answer at once; the rest hold their requests.
  std::this_thread::sleep_for(500ms);

  // Status is still answered beside them, by a bounded number of threads.
  constexpr int kFlood = 300;
  FloodResult flood = FloodWithStatus(*daemon, kFlood, 60s);
  EXPECT_EQ(flood.answered, kFlood) << flood.floodProblem;
  EXPECT_EQ(flood.statusProblem, "");
  EXPECT_LE(flood.peakThreads, idleThreads + 64) << "threads grow beyond the served requests";

  // A change answers every waiting watcher with it.
  ipc::Response up = Request(*daemon, "connect", SocksEnvelope());
  ASSERT_TRUE(up.OK) << Describe(up);
  int answered = 0, refused = 0;
  for (auto& w : watchers) {
    auto got = w.get();
    ASSERT_THAT(got, IsOk());
    if (got->response.OK) {
      ++answered;
      ASSERT_TRUE(got->response.Watch.has_value());
      ASSERT_FALSE(got->response.Watch->Events.empty());
      EXPECT_EQ(got->response.Watch->Events.front().Kind, "connected");
    } else {
      ++refused;
      EXPECT_EQ(got->response.Error, "too many watchers (8); try again later");
    }
  }
  EXPECT_EQ(answered, 8);
  EXPECT_EQ(refused, kWatchers - 8);
  ipc::Response down = Request(*daemon, "disconnect");
  EXPECT_TRUE(down.OK) << Describe(down);
}

TEST_F(PrivilegedReliabilityControlTest, KeepsAnsweringUnderFloodAndSlowClientsAndRefusesOtherUsers) {
  // The way to the socket is open to everyone, so only the socket itself
  // decides who may connect.
  for (const auto& path : {dir.path().string(), DaemonDir()}) ASSERT_EQ(chmod(path.c_str(), 0711), 0) << path;
  auto daemon = StartDaemon(PlainFlags());
  ASSERT_NE(daemon, nullptr);
  const std::string path = daemon->SocketPath();
  // The daemon's own threads, once the one that answered its start-up
  // "status" has stopped lingering.
  long idleThreads = ProcStatusField(daemon->Pid(), "Threads");
  for (auto until = base::Clock::now() + 3s; base::Clock::now() < until;) {
    std::this_thread::sleep_for(100ms);
    idleThreads = std::min(idleThreads, ProcStatusField(daemon->Pid(), "Threads"));
  }

  // Other users.
  auto st = base::Stat(path);
  ASSERT_THAT(st, IsOk());
  EXPECT_EQ(st->st_mode & 07777, 0660u);
  EXPECT_EQ(ConnectAs(path, 65534), EACCES) << "nobody:nogroup reached the control socket";
  EXPECT_EQ(ConnectAs(path, st->st_gid), 0) << "the socket's group is refused (so the refusal above proves nothing)";

  // Slow clients: connected, half a request, then nothing.
  constexpr int kSlow = 40;
  std::vector<base::UniqueFd> slow;
  for (int i = 0; i < kSlow; ++i) {
    base::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
    ASSERT_EQ(send(fd.get(), "{\"command\":\"sta", 15, MSG_NOSIGNAL), 15);
    slow.push_back(std::move(fd));
  }
  const auto slowSince = base::Clock::now();

  // The flood, with "status" timed and the daemon's threads sampled beside it.
  constexpr int kFlood = 1000;
  FloodResult flood = FloodWithStatus(*daemon, kFlood, 60s);
  EXPECT_EQ(flood.answered, kFlood) << flood.floodProblem;
  EXPECT_EQ(flood.statusProblem, "");
  ASSERT_FALSE(flood.statusMs.empty());
  std::vector<double> sorted = flood.statusMs;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted[sorted.size() / 2], worst = sorted.back();
  const long peakThreads = flood.peakThreads;
  std::cerr << fmt::format(
      "{} clients answered in {:.0f} ms beside {} slow clients; status under the flood: {} samples, median {:.1f} ms, "
      "worst {:.1f} ms; daemon threads idle {}, peak {}\n",
      flood.answered, flood.floodMs, kSlow, sorted.size(), median, worst, idleThreads, peakThreads);
  RecordProperty("status_median_ms", static_cast<int>(median));
  RecordProperty("status_worst_ms", static_cast<int>(worst));
  RecordProperty("peak_threads", static_cast<int>(peakThreads));
  EXPECT_LT(worst, 5000.0) << "status waited behind other clients";
  // At most 64 requests are served at once, and a request's place frees
  // only once its thread is free for the next one: beside the daemon's own
  // threads (counted idle), never more than 64. One thread per client would
  // be 1000.
  EXPECT_LE(peakThreads, idleThreads + 64) << "threads grow beyond the served requests";

  // The slow clients are closed once the read deadline passes.
  std::vector<double> closedAfter;
  for (auto& fd : slow) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(slowSince + 15s - base::Clock::now());
    pollfd p{fd.get(), POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0)));
    char buf[256];
    if (ready == 1 && read(fd.get(), buf, sizeof buf) >= 0) {
      closedAfter.push_back(std::chrono::duration<double>(base::Clock::now() - slowSince).count());
    }
  }
  EXPECT_EQ(closedAfter.size(), static_cast<size_t>(kSlow)) << "slow clients still held open 15 s after they stalled";
  if (!closedAfter.empty()) {
    std::cerr << fmt::format("slow clients closed after {:.1f} s\n",
                             *std::max_element(closedAfter.begin(), closedAfter.end()));
  }
  slow.clear();
  auto after = daemon->Send("status", "", 5s);
  ASSERT_THAT(after, IsOk());
  EXPECT_TRUE(after->OK);
  EXPECT_TRUE(Eventually([&] { return ProcStatusField(daemon->Pid(), "Threads") <= idleThreads + 2; }, 5s))
      << "threads after the flood: " << ProcStatusField(daemon->Pid(), "Threads") << ", idle " << idleThreads;
}

}  // namespace
}  // namespace talvoro::e2e
