// The chaos soak: one real talvorod (always on: lockdown, auto-connect,
// the dead-server check, the transport guard, split tunneling) in the test
// sandbox with the real engine, tun2socks, DNS proxy and the peers of
// topology.h, a second uplink beside the first, and a long random sequence
// of real events against it, drawn with weights from a seeded generator:
// connect, disconnect and cleanup (answered or not before the next event
// lands), the engine or tun2socks killed, the daemon killed or stopped and a
// new one started, the default route moved to the other uplink, an uplink
// down and up again, /etc/resolv.conf rewritten in place or replaced by a
// rename, the far side's SOCKS server stopped and started, the state file
// system full for a while, and `kestova exclude` of a short command that
// asks a far listener where it came from.
//
// What is checked throughout and after every event:
//  (a) nothing from the host arrives on the far side of a physical link but
//      the tunnel's transport and what an excluded command sends (the leak
//      counters and canary of leak_watch.h; lockdown is on, so this holds in
//      every state, and an excluded command gets nowhere while disconnected);
//  (b) status answers within 1 s whenever a daemon serves (a poller);
//  (c) session_state is one that a model of the session allows for what
//      was asked and what happened: "disconnected" alone while nothing wants
//      a session; while one is wanted, connected, recovering or blocked
//      ("connecting" only while auto-connect resumes a target, and
//      "disconnected" only in the moments before a new daemon resumes it);
//      anything while a command is under way or the model cannot know (an
//      answer lost with its daemon, a failed connect), until the daemon's
//      state once nothing is under way tells;
//  (e) the daemon's descriptors, threads and children stay under caps;
//  (f) at each settling point, and after the last event, traffic flows
//      through the tunnel within the recovery bound when the session is
//      wanted and the far side is up;
// and after the sequence, (d): `kestova disconnect` and `kestova cleanup`
// leave the host exactly as it was with the lockdown block in place, and a
// daemon without lockdown gives it back as before the run.
//
// SOAK_SEED (default: a fresh one, printed), SOAK_EVENTS (default 150) and
// SOAK_SECONDS (the events' wall-time budget, default 35) set a run;
// SOAK_VERBOSE=1 prints every event, and SOAK_SCRIPT (event names,
// comma-separated) replays a sequence instead of drawing one. The same seed
// draws the same sequence of events and delays; what the daemon does
// meanwhile depends on timing.
//
// The fixture uses "resolvconf" DNS: no resolvectl is ever run, so a hung or
// failing resolvectl has no moment to land in and is not among the events.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/supervise.h"
#include "ipc/client.h"
#include "tests/e2e/fixture.h"
#include "tests/e2e/leak_watch.h"
#include "tests/e2e/topology.h"
#include "tests/testing.h"

namespace talvoro::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using talvoro::testing::IsOk;
using talvoro::testing::Shell;
using talvoro::testing::ShellOutput;

// How long traffic may take to flow again once the session is wanted and
// its far side is up: a dead server is noticed within 30 s, and a blocked
// session's backoff is capped below the rest.
constexpr auto kRecoveryBound = 45s;
// How long status may take, at any moment a daemon serves.
constexpr auto kStatusBound = 1s;
// How long a new daemon with a connected target may still show
// "disconnected" before its first attempt takes the session.
constexpr auto kResumeWindow = 5s;
// How long a lifecycle command may take before it counts as hung.
constexpr auto kCommandBound = 60s;
// The caps of the daemon's resources, well above what a session needs (a
// leak of one descriptor or thread per event passes them within a run).
constexpr int kMaxFds = 128;
constexpr int kMaxThreads = 64;
constexpr int kMaxChildren = 8;
// The state directory's file system: small, so that it fills at once.
constexpr char kStateFsSize[] = "4m";

constexpr char kFirstGateway[] = "10.200.0.2";
// The far listener that tells an excluded command where it came from.
constexpr uint16_t kWhoisPort = 8083;

struct Settings {
  uint64_t seed = 0;
  int events = 150;
  std::chrono::seconds budget = 35s;
  bool verbose = false;
  // SOAK_SCRIPT: events by name, comma-separated, run in that order
  // instead of drawn (a sequence a report names, replayed).
  std::vector<std::string> script;
};

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 10);
}

Settings FromEnvironment() {
  Settings s;
  s.seed = EnvNumber("SOAK_SEED", std::random_device{}() | (uint64_t{std::random_device{}()} << 32));
  s.events = static_cast<int>(EnvNumber("SOAK_EVENTS", 150));
  s.budget = std::chrono::seconds(EnvNumber("SOAK_SECONDS", 35));
  s.verbose = EnvNumber("SOAK_VERBOSE", 0) != 0;
  if (const char* script = std::getenv("SOAK_SCRIPT"); script != nullptr && *script != '\0') {
    for (const std::string& name : base::Split(script, ",")) s.script.emplace_back(base::TrimSpace(name));
    s.events = static_cast<int>(s.script.size());
  }
  return s;
}

// ---------------------------------------------------------------------------
// Events

enum class Kind {
  kConnect,
  kDisconnect,
  kCleanup,
  kKillEngine,
  kKillTun2Socks,
  kKillDaemon,
  kTermDaemon,
  kMoveDefault,
  kUplinkDown,
  kResolvInPlace,
  kResolvRename,
  kSocksStop,
  kStateFull,
  kExclude,
  kSettle,
  // What comes due after an event above: never drawn.
  kUplinkUp,
  kSocksStart,
  kStateFree,
  kFinal,
};

struct KindInfo {
  Kind kind;
  const char* name;
  int weight;
};

constexpr KindInfo kKinds[] = {
    {Kind::kConnect, "connect", 14},
    {Kind::kDisconnect, "disconnect", 5},
    {Kind::kCleanup, "cleanup", 2},
    {Kind::kKillEngine, "engine SIGKILL", 7},
    {Kind::kKillTun2Socks, "tun2socks SIGKILL", 5},
    {Kind::kKillDaemon, "daemon SIGKILL", 4},
    {Kind::kTermDaemon, "daemon SIGTERM", 3},
    {Kind::kMoveDefault, "default route moved", 6},
    {Kind::kUplinkDown, "uplink down", 3},
    {Kind::kResolvInPlace, "resolv.conf rewritten", 2},
    {Kind::kResolvRename, "resolv.conf renamed over", 2},
    {Kind::kSocksStop, "far SOCKS stopped", 2},
    {Kind::kStateFull, "state fs full", 2},
    {Kind::kExclude, "kestova exclude", 3},
    {Kind::kSettle, "settle", 8},
    {Kind::kUplinkUp, "uplink up", 0},
    {Kind::kSocksStart, "far SOCKS started", 0},
    {Kind::kStateFree, "state fs freed", 0},
    {Kind::kFinal, "after the last event", 0},
};

const char* NameOf(Kind kind) {
  for (const KindInfo& info : kKinds) {
    if (info.kind == kind) return info.name;
  }
  return "?";
}

// ---------------------------------------------------------------------------
// The model of the session

enum class Want { kNo, kYes, kUnknown };

const char* WantName(Want w) { return w == Want::kNo ? "no" : w == Want::kYes ? "yes" : "unknown"; }

// What the driver knows: whether the session is wanted (the last answered
// connect, disconnect or cleanup), what a new daemon would resume (the
// persisted target), whether a lifecycle command is under way, and whether
// a daemon serves. `gen` changes with every change, so that a status asked
// before a change is not judged by the model after it.
struct Model {
  Want wanted = Want::kNo;
  Want persisted = Want::kNo;
  bool inFlight = false;
  bool serving = false;
  // The daemon started with a target that may be connected, and no user
  // command has taken the session since: auto-connect's attempts are
  // connects of their own.
  bool resuming = false;
  // `wanted` came from the target at the daemon's start, no command since:
  // what the daemon does shows what the target was.
  bool fromStart = false;
  Clock::time_point startedAt;
  uint64_t gen = 0;
  // Changes when a daemon starts or is ended: a status that did not
  // answer counts when no daemon came or went meanwhile, whatever else
  // changed.
  uint64_t epoch = 0;
};

const std::vector<std::string> kStateNames = {"disconnected", "connecting", "connected",
                                              "recovering",   "blocked",    "disconnecting"};

// Why `state` cannot be shown under `m` at `now` ("" when it can).
std::string Disallowed(const Model& m, const std::string& state, Clock::time_point now) {
  if (std::find(kStateNames.begin(), kStateNames.end(), state) == kStateNames.end()) {
    return fmt::format("session_state {} is no state of the session", base::Quote(state));
  }
  if (m.inFlight || m.wanted == Want::kUnknown) return "";
  if (m.wanted == Want::kNo) {
    if (state != "disconnected") return fmt::format("session_state {} while nothing wants a session", state);
    return "";
  }
  if (state == "disconnecting") return "session_state disconnecting with no disconnect under way";
  if (state == "connecting" && !m.resuming) return "session_state connecting with no connect under way";
  if (state == "disconnected" && now - m.startedAt > kResumeWindow) {
    return "session_state disconnected while the session is wanted";
  }
  return "";
}

struct Resources {
  int fds = -1;
  int threads = -1;
  int children = -1;
};

Resources Sample(pid_t pid) {
  Resources r;
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  if (!ec) r.fds = n;
  auto status = base::ReadFileAtMost(fmt::format("/proc/{}/status", pid), 1 << 16);
  if (status.ok()) {
    for (const std::string& line : base::Split(*status, "\n")) {
      if (line.starts_with("Threads:")) r.threads = std::atoi(line.c_str() + 8);
    }
  }
  r.children = static_cast<int>(ChildrenOf(pid).size());
  return r;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

// ---------------------------------------------------------------------------

class PrivilegedChaosSoak : public TopologyTest, public ::testing::WithParamInterface<std::string> {
 protected:
  std::vector<Needed> Needs() const override {
    return {NeedTun2Socks(), OnPath("v2ray"), BuiltProgram("kestova", Kestova())};
  }

  void SetUpBeforeSnapshot() override {
    ASSERT_THAT(AddSecondUplink(), IsOk());
    // Addresses kept while a link is down, as a network manager keeps its
    // configuration: the uplink comes back as it was.
    for (const char* link : {kHostLink, kSecondHostLink}) {
      ASSERT_EQ(Shell(fmt::format("echo 1 > /proc/sys/net/ipv6/conf/{}/keep_addr_on_down", link)), 0);
    }
    ASSERT_NO_FATAL_FAILURE(UsePrivateEtc());
    ASSERT_NO_FATAL_FAILURE(UseCgroupHierarchy());
    ASSERT_THAT(base::MkdirAll(StateDir(), 0700), IsOk());
    ASSERT_EQ(::mount("tmpfs", StateDir().c_str(), "tmpfs", 0, fmt::format("size={},mode=0700", kStateFsSize).c_str()),
              0)
        << strerror(errno);
    stateMounted = true;
  }

  void TearDownBeforeTopology() override {
    stopPoller();
    if (whois) (void)whois->Stop(1s);
    if (daemon) (void)daemon->Kill();
    daemon.reset();
    RemoveSecondUplink();
    if (stateMounted) (void)::umount2(StateDir().c_str(), MNT_DETACH);
  }

  std::vector<std::string> Flags(bool alwaysOn) const {
    TunnelOptions options;
    options.killSwitch = GetParam();
    options.extra = {"-split-tunnel", "exclude", "-split-tunnel-cgroup", cgroupBase};
    if (alwaysOn) {
      for (const char* flag : {"-lockdown", "-auto-connect", "-dead-server-check", "-transport-guard"}) {
        options.extra.push_back(flag);
      }
    }
    return TunnelFlags(options);
  }

  // The host now against `want`, routes in any order (an uplink that went
  // down and up again lists its routes after the other's); with the
  // iptables back-end, less the tables left empty (WithoutEmptyTables).
  std::string HostDiff(const Snapshot& want) const {
    auto now = TakeSnapshot();
    if (!now.ok()) return "snapshot: " + now.error().message();
    auto canonical = [&](Snapshot snap) {
      for (auto& [name, text] : snap.parts) {
        if (!name.starts_with("routes")) continue;
        auto routes = base::DecodeOne(text);
        if (!routes.ok() || !routes->is_array()) continue;
        std::vector<std::string> each;
        for (const auto& route : *routes) each.push_back(route.dump(1));
        std::sort(each.begin(), each.end());
        text = fmt::format("{}", fmt::join(each, "\n"));
      }
      return GetParam() == "iptables" ? WithoutEmptyTables(std::move(snap)) : snap;
    };
    return Diff(canonical(want), canonical(*now));
  }

  // --- the record -----------------------------------------------------------

  void Note(const std::string& what) {
    const double at = std::chrono::duration<double>(Clock::now() - runStart).count();
    std::string line = fmt::format("{:8.3f} #{} {}", at, eventIndex.load(), what);
    if (settings.verbose) std::cerr << line << "\n";
    std::lock_guard lock(mu);
    journal.push_back(std::move(line));
    if (journal.size() > 60) journal.pop_front();
  }

  void Violation(const std::string& what) {
    Note("VIOLATION " + what);
    std::lock_guard lock(mu);
    if (violations.size() < 20) violations.push_back(fmt::format("event #{}: {}", eventIndex.load(), what));
    broken = true;
  }

  bool Broken() {
    std::lock_guard lock(mu);
    return broken;
  }

  // --- the model -----------------------------------------------------------

  template <typename F>
  void Change(F&& change) {
    std::lock_guard lock(mu);
    change(model);
    ++model.gen;
  }

  Model Now() {
    std::lock_guard lock(mu);
    return model;
  }

  // Judges a status asked under `asked`; a changed model since means the
  // answer may be of the moment before, and is not judged.
  void Judge(const Model& asked, const base::Result<ipc::Response>& reply, Clock::duration took,
             const char* who) {
    std::string why;
    {
      std::lock_guard lock(mu);
      if (model.epoch != asked.epoch || !model.serving) return;
      statusCount++;
      maxStatus = std::max(maxStatus, took);
      const bool answered = reply.ok() && reply->OK && reply->Status;
      if (answered && model.gen != asked.gen) return;
      if (!reply.ok()) {
        why = fmt::format("status ({}) did not answer within {} ms: {}", who,
                          std::chrono::duration_cast<std::chrono::milliseconds>(kStatusBound).count(),
                          reply.error().message());
      } else if (!reply->OK || !reply->Status) {
        why = fmt::format("status ({}) failed: {}", who, Describe(*reply));
      } else {
        lastState = reply->Status->SessionState;
        // Each repair once: the count goes up with each, and starts again
        // with each session (those between two answers are counted under
        // the last one's reason).
        auto& seen = recoveriesSeen[asked.startedAt.time_since_epoch().count()];
        if (reply->Status->Recoveries < seen) seen = 0;
        if (reply->Status->Recoveries > seen) {
          recoveryReasons[reply->Status->LastRecoveryReason] += static_cast<int>(reply->Status->Recoveries - seen);
          seen = reply->Status->Recoveries;
        }
        why = Disallowed(asked, lastState, Clock::now());
        if (!why.empty()) why += fmt::format(" (wanted {}, {})", WantName(asked.wanted), who);
      }
    }
    if (!why.empty()) Violation(why);
  }

  std::string LastState() {
    std::lock_guard lock(mu);
    return lastState;
  }

  base::Result<ipc::Response> AskStatus(const Model& asked, const char* who) {
    auto ctx = base::TimeoutOnly(base::Background(), kStatusBound);
    const auto start = Clock::now();
    auto reply = ipc::Send(ctx, socket, "status", "", std::nullopt, std::nullopt);
    Judge(asked, reply, Clock::now() - start, who);
    return reply;
  }

  void startPoller() {
    poller = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        const Model asked = Now();
        if (asked.serving) (void)AskStatus(asked, "poller");
        std::this_thread::sleep_for(150ms);
      }
    });
  }
  void stopPoller() {
    poller.request_stop();
    if (poller.joinable()) poller.join();
  }

  // --- the daemon ----------------------------------------------------------

  bool NewDaemon() {
    auto started = Daemon::Start(Talvorod(), DaemonDir(), Flags(true));
    if (!started.ok()) {
      Violation("a new daemon did not start: " + started.error().message());
      return false;
    }
    daemon = std::move(*started);
    daemons++;
    Change([](Model& m) {
      m.serving = true;
      ++m.epoch;
      m.startedAt = Clock::now();
      m.wanted = m.persisted;
      m.resuming = m.persisted != Want::kNo;
      m.fromStart = true;
    });
    Note(fmt::format("daemon {} serves (wanted {})", daemon->Pid(), WantName(Now().wanted)));
    return true;
  }

  // Ends the daemon with `signal`; its runtimes must end with it.
  void EndDaemon(int signal) {
    if (!daemon) return;
    Change([](Model& m) {
      m.serving = false;
      ++m.epoch;
    });
    const std::vector<ProcessId> children = ChildrenOf(daemon->Pid());
    if (signal == SIGKILL) {
      (void)daemon->Kill();
    } else {
      const auto start = Clock::now();
      auto ended = daemon->Stop(15s);
      if (!ended.ok() || ended->signal == SIGKILL) {
        Violation("the daemon did not stop within 15 s of SIGTERM");
      } else if (!ended->Success()) {
        Violation("the daemon's stop failed: " + ended->String());
      }
      Note(fmt::format("stopped in {} ms",
                       std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
    }
    const std::vector<ProcessId> left = WaitGone(children, 5s);
    if (!left.empty()) {
      Violation("runtimes of an ended daemon still run: " + Describe(left));
      for (const ProcessId& child : left) ::kill(child.pid, SIGKILL);
    }
    daemon.reset();
    // A command under way got no answer: what it did is not known.
    if (pending) Settle(true);
  }

  // --- lifecycle commands --------------------------------------------------

  struct Pending {
    Kind kind;
    std::future<base::Result<ipc::Response>> reply;
    bool fullDuring = false;
    Clock::time_point sent;
  };

  void Send(Kind kind) {
    if (pending) Settle(false);
    if (!daemon) return;
    const std::string command = kind == Kind::kConnect ? "connect" : kind == Kind::kDisconnect ? "disconnect" : "cleanup";
    const std::string envelope = kind == Kind::kConnect ? SocksEnvelope() : "";
    Change([](Model& m) { m.inFlight = true; });
    Pending p{kind, {}, stateFull, Clock::now()};
    p.reply = std::async(std::launch::async, [path = socket, command, envelope] {
      auto ctx = base::TimeoutOnly(base::Background(), kCommandBound);
      return ipc::Send(ctx, path, command, envelope, std::nullopt, std::nullopt);
    });
    pending = std::move(p);
  }

  // Takes the answer of the command under way (waiting for it unless
  // `lost`: its daemon is gone) into the model.
  void Settle(bool lost) {
    if (!pending) return;
    if (!lost && pending->reply.wait_for(kCommandBound + 5s) != std::future_status::ready) {
      Violation(fmt::format("{} did not answer within {} s", NameOf(pending->kind), kCommandBound.count()));
    }
    base::Result<ipc::Response> reply = pending->reply.get();
    const Kind kind = pending->kind;
    const bool full = pending->fullDuring || stateFull;
    const auto took = Clock::now() - pending->sent;
    pending.reset();
    if (!reply.ok()) {
      Note(fmt::format("{}: no answer ({})", NameOf(kind), reply.error().message()));
      if (!lost) Violation(fmt::format("{} failed to answer: {}", NameOf(kind), reply.error().message()));
      Change([](Model& m) {
        m.inFlight = false;
        m.fromStart = false;
        m.wanted = Want::kUnknown;
        m.persisted = Want::kUnknown;
      });
      return;
    }
    Note(fmt::format("{}: {} in {} ms{}", NameOf(kind), reply->OK ? "ok" : "failed: " + reply->Error,
                     std::chrono::duration_cast<std::chrono::milliseconds>(took).count(),
                     full ? " (state fs full meanwhile)" : ""));
    Change([&](Model& m) {
      m.inFlight = false;
      m.fromStart = false;
      if (kind == Kind::kConnect) {
        if (reply->OK) {
          m.resuming = false;
          m.wanted = Want::kYes;
          m.persisted = full ? Want::kUnknown : Want::kYes;
        } else {
          // One that failed after it took the session leaves it
          // disconnected; one that failed before changed nothing (a
          // session blocked for the target keeps its attempts). The target
          // kept from before stays what a restart resumes.
          m.wanted = Want::kUnknown;
        }
      } else {
        m.resuming = false;
        m.wanted = Want::kNo;
        m.persisted = reply->OK ? Want::kNo : Want::kUnknown;
      }
    });
    if (kind == Kind::kConnect && reply->OK) connectedAt = Clock::now();
  }

  // A model that does not know whether the session is wanted learns it
  // from the daemon once nothing is under way and a resume would have
  // begun: without a target nothing brings a session up.
  void Learn(bool wait) {
    const Model m = Now();
    if (m.wanted != Want::kUnknown || m.inFlight || !m.serving) return;
    const auto left = m.startedAt + kResumeWindow + 500ms - Clock::now();
    if (left > 0s) {
      if (!wait) return;
      std::this_thread::sleep_for(left);
    }
    auto reply = AskStatus(Now(), "learning");
    if (!reply.ok() || !reply->Status) return;
    const Want seen = reply->Status->SessionState == "disconnected" ? Want::kNo : Want::kYes;
    Change([&](Model& now) {
      if (now.wanted != Want::kUnknown || now.inFlight) return;
      now.wanted = seen;
      // A daemon that resumed (or did not) shows what the target was; a
      // failed connect left the one kept before, whatever that was.
      if (now.persisted == Want::kUnknown && now.fromStart) now.persisted = seen;
    });
    Note(fmt::format("learned: wanted {} (session_state {})", WantName(seen), reply->Status->SessionState));
  }

  // --- the environment -----------------------------------------------------

  struct Due {
    Clock::time_point at;
    Kind kind;
    std::string link;
  };

  std::string LinkGateway(const std::string& link) const {
    return link == kHostLink ? kFirstGateway : kSecondGateway;
  }

  void Sh(const std::string& script) {
    const std::string out = ShellOutput("{ " + script + "; } 2>&1");
    if (!out.empty()) Note("  " + std::string(base::TrimSpace(out)));
  }

  void UplinkDown() {
    std::string link = defaultLink;
    if (link.empty()) link = linkUp[kHostLink] ? kHostLink : kSecondHostLink;
    if (!linkUp[link]) return Note("  (both uplinks down)");
    Sh(fmt::format("ip link set {} down", link));
    linkUp[link] = false;
    if (defaultLink == link) defaultLink.clear();
    const std::string other = link == kHostLink ? kSecondHostLink : kHostLink;
    // Half the time the network manager moves the default to the other.
    if (linkUp[other] && rng() % 2 == 0) {
      Sh(fmt::format("ip -4 route replace default via {} dev {}", LinkGateway(other), other));
      defaultLink = other;
      Note("  default moved to " + other);
    }
    dues.push_back({Clock::now() + std::chrono::milliseconds(500 + rng() % 2500), Kind::kUplinkUp, link});
  }

  void UplinkUp(const std::string& link) {
    Sh(fmt::format("ip link set {} up", link));
    if (link == kHostLink) Sh(fmt::format("ip -6 route replace default via {} dev {}", kEndpointAddr6, kHostLink));
    Sh(fmt::format("ip -4 route replace default via {} dev {}", LinkGateway(link), link));
    linkUp[link] = true;
    defaultLink = link;
  }

  void MoveDefault() {
    const std::string other = defaultLink == kHostLink ? kSecondHostLink : kHostLink;
    if (!linkUp[other]) return Note("  (the other uplink is down)");
    Sh(fmt::format("ip -4 route replace default via {} dev {}", LinkGateway(other), other));
    defaultLink = other;
    Note("  via " + other);
  }

  // The network manager writes the host's own resolver again, with the
  // modification time the host's file had (so that a host given back holds
  // exactly what it held).
  void ResolvWrite(bool rename) {
    const std::string target = "/etc/resolv.conf";
    const std::string path = rename ? "/etc/.resolv.conf.chaos" : target;
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return Violation("cannot write " + path);
    (void)base::WriteFully(fd.get(), kHostResolvConf, path);
    timespec times[2] = {{kHostResolvConfMtimeSec, kHostResolvConfMtimeNsec},
                         {kHostResolvConfMtimeSec, kHostResolvConfMtimeNsec}};
    (void)::futimens(fd.get(), times);
    fd.Reset();
    if (rename && ::rename(path.c_str(), target.c_str()) != 0) Violation("rename over resolv.conf: " + path);
    resolvWrites.push_back(Clock::now());
  }

  void SocksStop() {
    if (!farUp) return;
    if (auto stopped = topo->StopEndpoint(); !stopped.ok()) return Violation(stopped.error().message());
    farUp = false;
    // Now and then for long enough that the dead-server check notices.
    const uint64_t ms = rng() % 8 == 0 ? 25000 + rng() % 5000 : 1000 + rng() % 4000;
    dues.push_back({Clock::now() + std::chrono::milliseconds(ms), Kind::kSocksStart, ""});
  }

  void SocksStart() {
    if (farUp) return;
    if (auto started = topo->StartEndpoint(); !started.ok()) return Violation(started.error().message());
    farUp = true;
  }

  std::string FillPath() const { return StateDir() + "/.chaos-fill"; }

  void StateFull() {
    if (stateFull) return;
    base::UniqueFd fd(::open(FillPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) return Violation("cannot fill the state file system");
    const std::string chunk(1 << 16, 'x');
    while (::write(fd.get(), chunk.data(), chunk.size()) > 0) {
    }
    // Whatever is left is smaller than a chunk: take it too.
    while (::write(fd.get(), chunk.data(), 1) > 0) {
    }
    stateFull = true;
    if (pending) pending->fullDuring = true;
    dues.push_back({Clock::now() + std::chrono::milliseconds(500 + rng() % 2000), Kind::kStateFree, ""});
  }

  void StateFree() {
    ::unlink(FillPath().c_str());
    stateFull = false;
  }

  void Exclude() {
    if (!daemon) return;
    const Model was = Now();
    const std::string stateWas = LastState();
    auto ctx = base::TimeoutOnly(base::Background(), 20s);
    const auto start = Clock::now();
    // The command tells its group, then asks the far side's listener
    // beside the endpoint who it came from (the physical link's address
    // when it left outside the tunnel).
    auto run = base::RunCapture(
        ctx, {Kestova(), "-socket", socket, "exclude", "--", "sh", "-c",
              fmt::format("cat /proc/self/cgroup; socat -T2 - TCP:{}:{},connect-timeout=2 </dev/null", kEndpointAddr,
                          kWhoisPort)});
    if (!run.ok()) return Violation("kestova exclude: " + run.error().message());
    if (Clock::now() - start > 15s) Violation("kestova exclude of a short command took over 15 s");
    const std::string group = fmt::format("0::/{}/exclude", cgroupBase);
    if (run->state.Success() && run->output.find(group) == std::string::npos) {
      Violation("kestova exclude ran the command outside the group: " + run->output);
    }
    const bool reached = run->output.find("from 10.") != std::string::npos;
    if (reached && run->output.find(fmt::format("from {}", kEndpointAddr)) != std::string::npos) {
      Violation("an excluded command went through the tunnel: " + run->output);
    }
    // Disconnected, before and after, with nothing under way: the lockdown
    // block holds for excluded processes too.
    const Model is = Now();
    if (reached && was.serving && is.serving && was.gen == is.gen && !was.inFlight && was.wanted == Want::kNo &&
        stateWas == "disconnected" && LastState() == "disconnected") {
      Violation("an excluded command got past the lockdown block: " + run->output);
    }
    std::string line;
    for (const std::string& l : base::Split(run->output, "\n")) {
      if (l.starts_with("0::") || l.starts_with("from ")) line += " " + l;
    }
    Note(fmt::format("  {}:{}", run->state.String(), line));
  }

  void KillChild(const std::string& prefix) {
    if (!daemon) return;
    for (const ProcessId& child : ChildrenOf(daemon->Pid())) {
      if (child.name.starts_with(prefix)) {
        ::kill(child.pid, SIGKILL);
        return Note(fmt::format("  killed {}", child.pid));
      }
    }
    Note("  (none runs)");
  }

  // --- checks --------------------------------------------------------------

  void CheckAfterEvent() {
    Learn(false);
    if (daemon) {
      const Model asked = Now();
      if (asked.serving) (void)AskStatus(asked, "after the event");
      const Resources r = Sample(daemon->Pid());
      // Growth compares like with like: the samples taken disconnected,
      // nothing under way.
      if (!pending && LastState() == "disconnected") {
        if (samplePid != daemon->Pid()) {
          samplePid = daemon->Pid();
          first = r;
        }
        growth.fds = std::max(growth.fds, r.fds - first.fds);
        growth.threads = std::max(growth.threads, r.threads - first.threads);
      }
      peak.fds = std::max(peak.fds, r.fds);
      peak.threads = std::max(peak.threads, r.threads);
      peak.children = std::max(peak.children, r.children);
      if (r.fds > kMaxFds || r.threads > kMaxThreads || r.children > kMaxChildren) {
        Violation(fmt::format("the daemon holds {} descriptors, {} threads, {} children (caps {}, {}, {})", r.fds,
                              r.threads, r.children, kMaxFds, kMaxThreads, kMaxChildren));
      }
    }
    if (leakSeen) return;
    const std::string leaked = leaks->Leaked();
    if (leaked.empty()) return;
    leakSeen = true;
    Violation("sent past the tunnel:\n" + leaked);
    // What held the host when it was seen (the moment may have passed).
    Note("the firewall and routes then:\n" +
         ShellOutput("{ iptables -S; nft list tables; ip -4 route show; ip -4 route show table all | grep -c .; } 2>&1"));
  }

  bool PageBy(bool name) {
    auto got = name ? FetchWebByName(3s) : FetchURL(fmt::format("http://{}/", kWebAddr), 3s);
    return got.ok() && got->state.Success() && got->output.find(kWebPage) != std::string::npos;
  }

  // The environment heals (whatever is due comes now), the command under
  // way is answered, and then: a wanted session carries traffic again
  // within the recovery bound, timed from the last event of `cause`.
  void SettlePoint(Kind cause, Clock::time_point since) {
    // A long outage of the far side stays: what else is due comes now.
    std::sort(dues.begin(), dues.end(), [](const Due& a, const Due& b) { return a.at < b.at; });
    while (!dues.empty() && dues.front().at < Clock::now() + 8s) {
      RunDue(dues.front());
      dues.erase(dues.begin());
      cause = lastKind;
      since = lastAt;
    }
    Settle(false);
    Learn(true);
    const Model m = Now();
    if (!m.serving || m.wanted != Want::kYes || !farUp) {
      Note(fmt::format("settled: wanted {}{}", WantName(m.wanted), farUp ? "" : ", the far side down"));
      return;
    }
    // Through the tunnel by address: the web server is reachable only
    // behind the endpoint.
    const bool back = talvoro::testing::Eventually([&] { return PageBy(false); }, kRecoveryBound, 100ms);
    if (!back) {
      Violation(fmt::format("no traffic within {} s after {} (session_state {})", kRecoveryBound.count(),
                            NameOf(cause), LastState()));
      return;
    }
    const double took = std::chrono::duration<double>(Clock::now() - since).count();
    toTraffic[NameOf(cause)].push_back(took);
    // By name too, unless the network manager's rewrites came so often that
    // the DNS keeper rightly stopped fighting them.
    const auto recent = std::count_if(resolvWrites.begin(), resolvWrites.end(),
                                      [](Clock::time_point t) { return Clock::now() - t < 70s; });
    if (recent < 4 && !talvoro::testing::Eventually([&] { return PageBy(true); }, 10s, 100ms)) {
      auto curl = FetchWebByName(3s, {"-v"});
      Note("curl by name: " + (curl.ok() ? curl->state.String() + ": " + curl->output : curl.error().message()));
      auto udp = ResolveWebName(kTunAddr, false, 2s);
      auto tcp = ResolveWebName(kTunAddr, true, 2s);
      Violation(fmt::format("the tunnel carries traffic by address, not by name: resolv.conf {}; the DNS proxy at {} "
                            "answers over UDP {}, over TCP {}; status {}",
                            base::Quote(base::ReadFileAtMost("/etc/resolv.conf", 4096).value_or("")), kTunAddr,
                            udp.ok() ? *udp : udp.error().message(), tcp.ok() ? *tcp : tcp.error().message(),
                            daemon ? Describe(daemon->Send("status", "", 2s).value_or(ipc::Response{})).substr(0, 300)
                                   : ""));
    }
    Note(fmt::format("settled: traffic {:.2f} s after {}", took, NameOf(cause)));
  }

  void RunDue(const Due& due) {
    lastKind = due.kind;
    lastAt = Clock::now();
    Note(std::string(NameOf(due.kind)) + (due.link.empty() ? "" : " " + due.link));
    switch (due.kind) {
      case Kind::kUplinkUp:
        UplinkUp(due.link);
        break;
      case Kind::kSocksStart:
        SocksStart();
        break;
      case Kind::kStateFree:
        StateFree();
        break;
      default:
        break;
    }
  }

  void Run(Kind kind) {
    lastKind = kind;
    lastAt = Clock::now();
    Note(NameOf(kind));
    switch (kind) {
      case Kind::kConnect:
      case Kind::kDisconnect:
      case Kind::kCleanup:
        Send(kind);
        break;
      case Kind::kKillEngine:
        KillChild("v2ray");
        break;
      case Kind::kKillTun2Socks:
        KillChild("tun2socks");
        break;
      case Kind::kKillDaemon:
      case Kind::kTermDaemon:
        EndDaemon(kind == Kind::kKillDaemon ? SIGKILL : SIGTERM);
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 800));
        (void)NewDaemon();
        break;
      case Kind::kMoveDefault:
        MoveDefault();
        break;
      case Kind::kUplinkDown:
        UplinkDown();
        break;
      case Kind::kResolvInPlace:
      case Kind::kResolvRename:
        ResolvWrite(kind == Kind::kResolvRename);
        break;
      case Kind::kSocksStop:
        SocksStop();
        break;
      case Kind::kStateFull:
        StateFull();
        break;
      case Kind::kExclude:
        Exclude();
        break;
      case Kind::kSettle:
        SettlePoint(previousKind, previousAt);
        break;
      default:
        break;
    }
    if (kind != Kind::kSettle) {
      previousKind = kind;
      previousAt = lastAt;
    }
  }

  Kind Draw() {
    if (!settings.script.empty()) {
      const std::string& name = settings.script[static_cast<size_t>(eventIndex - 1) % settings.script.size()];
      for (const KindInfo& info : kKinds) {
        if (info.weight > 0 && name == info.name) return info.kind;
      }
      ADD_FAILURE() << "SOAK_SCRIPT names no event " << base::Quote(name);
      return Kind::kSettle;
    }
    int total = 0;
    for (const KindInfo& info : kKinds) total += info.weight;
    int pick = static_cast<int>(rng() % static_cast<uint64_t>(total));
    for (const KindInfo& info : kKinds) {
      if (pick < info.weight) return info.kind;
      pick -= info.weight;
    }
    return Kind::kSettle;
  }

  std::string Journal() {
    std::lock_guard lock(mu);
    std::string out;
    for (const std::string& line : journal) out += line + "\n";
    return out;
  }

  // --- state ---------------------------------------------------------------

  Settings settings;
  std::mt19937_64 rng;
  std::unique_ptr<Daemon> daemon;
  std::string socket;
  std::optional<LeakWatch> leaks;
  std::unique_ptr<base::Supervised> whois;
  std::optional<Pending> pending;
  std::vector<Due> dues;
  std::map<std::string, bool> linkUp = {{kHostLink, true}, {kSecondHostLink, true}};
  std::string defaultLink = kHostLink;
  bool farUp = true;
  bool stateFull = false;
  bool stateMounted = false;
  bool leakSeen = false;
  std::vector<Clock::time_point> resolvWrites;
  Kind lastKind = Kind::kSettle, previousKind = Kind::kSettle;
  Clock::time_point lastAt, previousAt, connectedAt, runStart = Clock::now();
  std::atomic<int> eventIndex = 0;
  int daemons = 0;
  std::map<std::string, int> counts;

  std::mutex mu;  // guards what the poller shares: below
  Model model;
  std::deque<std::string> journal;
  std::vector<std::string> violations;
  bool broken = false;
  std::string lastState;
  int64_t statusCount = 0;
  std::map<int64_t, int64_t> recoveriesSeen;  // by daemon (its start)
  std::map<std::string, int> recoveryReasons;
  Clock::duration maxStatus{};

  Resources peak;
  // Growth within one daemon: its samples against its first.
  pid_t samplePid = 0;
  Resources first;
  Resources growth{0, 0, 0};
  std::map<std::string, std::vector<double>> toTraffic;
  std::jthread poller;
};

TEST_P(PrivilegedChaosSoak, EveryInvariantHoldsThroughARandomSequenceOfRealEvents) {
  settings = FromEnvironment();
  rng.seed(settings.seed);
  std::cerr << fmt::format("chaos soak ({}): seed {} (SOAK_SEED={} draws this sequence again), at most {} events "
                           "in {} s\n",
                           GetParam(), settings.seed, settings.seed, settings.events, settings.budget.count());
  socket = DaemonDir() + "/talvorod.sock";
  logShown = 256 << 10;

  // The always-on host: a first daemon, one session through it, and the
  // host as a user disconnect and cleanup leave it (the lockdown block).
  ASSERT_TRUE(NewDaemon());
  ipc::Response up = Request(*daemon, "connect", SocksEnvelope());
  ASSERT_TRUE(up.OK) << Describe(up);
  ASSERT_NO_FATAL_FAILURE(ExpectPageByName());
  ASSERT_TRUE(Request(*daemon, "disconnect").OK);
  ASSERT_TRUE(Request(*daemon, "cleanup").OK);
  auto snap = TakeSnapshot();
  ASSERT_THAT(snap, IsOk());
  const Snapshot locked = *snap;
  ASSERT_NE(DiffNow(before), "") << "lockdown leaves no block";

  // The excluded commands' far listener, beside the endpoint; the leak
  // counters let its port through (what an excluded command sends is meant
  // to leave outside the tunnel).
  ASSERT_THAT(base::WriteFile(dir.Sub("whois"), "#!/bin/sh\necho \"from $SOCAT_PEERADDR\"\n", 0755), IsOk());
  {
    base::SpawnOptions options;
    options.argv = {"ip", "netns", "exec", kPeerNamespace, "socat",
                    fmt::format("TCP-LISTEN:{},bind={},reuseaddr,fork", kWhoisPort, kEndpointAddr),
                    "EXEC:" + dir.Sub("whois")};
    auto started = base::Supervised::Start(base::Background(), options);
    ASSERT_THAT(started, IsOk());
    whois = std::move(*started);
  }
  leaks.emplace(std::vector<uint16_t>{kWhoisPort});
  startPoller();
  runStart = Clock::now();
  const auto until = runStart + settings.budget;
  while (eventIndex < settings.events && Clock::now() < until && !Broken()) {
    ++eventIndex;
    const Kind kind = Draw();
    const auto gap = std::chrono::milliseconds(rng() % 250);
    // What came due before this event lands first.
    std::sort(dues.begin(), dues.end(), [](const Due& a, const Due& b) { return a.at < b.at; });
    while (!dues.empty() && dues.front().at <= Clock::now()) {
      RunDue(dues.front());
      dues.erase(dues.begin());
    }
    if (pending && pending->reply.wait_for(0s) == std::future_status::ready) Settle(false);
    counts[NameOf(kind)]++;
    Run(kind);
    CheckAfterEvent();
    std::this_thread::sleep_for(gap);
  }
  const int ran = eventIndex;
  const double eventSeconds = std::chrono::duration<double>(Clock::now() - runStart).count();

  // After the last event: the environment heals, and a wanted session
  // carries traffic within the bound (f).
  ++eventIndex;
  for (const Due& due : dues) RunDue(due);
  dues.clear();
  if (!daemon) (void)NewDaemon();
  SettlePoint(Kind::kFinal, Clock::now());
  CheckAfterEvent();
  stopPoller();

  // (d): one disconnect and one cleanup, as the user types them.
  ASSERT_NE(daemon, nullptr);
  for (const char* command : {"disconnect", "cleanup"}) {
    auto ctx = base::TimeoutOnly(base::Background(), 60s);
    auto run = base::RunCapture(ctx, {Kestova(), "-socket", socket, command});
    ASSERT_THAT(run, IsOk());
    EXPECT_TRUE(run->state.Success()) << "kestova " << command << ": " << run->output;
  }
  EXPECT_EQ(Describe(WaitGone(ChildrenOf(daemon->Pid()), 5s)), "") << "runtimes left after cleanup";
  // The network manager's own state as the run began: the default route
  // through the first uplink.
  if (defaultLink != kHostLink) Sh(fmt::format("ip -4 route replace default via {} dev {}", kFirstGateway, kHostLink));
  EXPECT_EQ(HostDiff(locked), "") << "the host after disconnect and cleanup";
  EXPECT_FALSE(base::Exists(fmt::format("/sys/fs/cgroup/{}", cgroupBase)).value_or(true)) << "a group left";
  const std::string leaked = leaks->Leaked();
  const int64_t packets = leaks->Packets();
  EXPECT_EQ(leaked, "");
  leaks.reset();

  // Lockdown off: a daemon without it lifts the block, and the host is as
  // before the run.
  EndDaemon(SIGTERM);
  auto plain = StartDaemon(Flags(false));
  ASSERT_NE(plain, nullptr);
  EXPECT_TRUE(Request(*plain, "cleanup").OK);
  EXPECT_THAT(plain->Stop(), IsOk());
  plain.reset();
  EXPECT_EQ(HostDiff(before), "") << "the host after a daemon without lockdown";

  for (const std::string& v : violations) ADD_FAILURE() << v;
  if (!violations.empty()) std::cerr << "--- the last events:\n" << Journal() << "--- end\n";

  std::string summary = fmt::format(
      "chaos soak ({}) summary\n  seed {}\n  events {} in {:.1f} s ({} daemons), by kind:", GetParam(), settings.seed,
      ran, eventSeconds, daemons);
  for (const auto& [name, n] : counts) summary += fmt::format(" {} {};", name, n);
  summary += fmt::format("\n  leaked packets {}\n  status answers {}, slowest {:.1f} ms\n", packets, statusCount,
                         std::chrono::duration<double, std::milli>(maxStatus).count());
  summary += "  repairs seen by status, by their reason:";
  for (const auto& [reason, n] : recoveryReasons) summary += fmt::format(" {} {};", base::Quote(reason), n);
  summary += "\n  time to traffic (s): median / p99 / n\n";
  for (const auto& [name, v] : toTraffic) {
    summary += fmt::format("    {:<26} {:6.2f} / {:6.2f} / {}\n", name, Percentile(v, 0.5), Percentile(v, 0.99),
                           v.size());
  }
  summary += fmt::format(
      "  resource peaks: {} descriptors, {} threads, {} children; most growth within one daemon (disconnected): {} "
      "descriptors, {} threads\n  violations {}\n",
      peak.fds, peak.threads, peak.children, growth.fds, growth.threads, violations.size());
  std::cerr << summary;
}

INSTANTIATE_TEST_SUITE_P(KillSwitch, PrivilegedChaosSoak, ::testing::Values("nft", "iptables"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
}  // namespace talvoro::e2e
