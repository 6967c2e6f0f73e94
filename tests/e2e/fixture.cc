/*
 * Sets up the host for an end-to-end test, offers the calls and polls the test makes, and restores
 * the host afterwards. TopologyTest::SetUp checks the programs, creates the topology and stores a
 * snapshot in `before`, which ExpectSnapshot later compares with the current state through
 * DiffNow. In between, a test passes TunnelFlags to StartDaemon and talks to the daemon through
 * Request, Exchange or the polling helpers. UsePrivateEtc and UseCgroupHierarchy record what they
 * mounted, and TearDown undoes only what was recorded.
 */
#include "tests/e2e/fixture.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <utility>

#include <fmt/format.h>

#include "base/cgroup.h"
#include "base/fd.h"
#include "base/files.h"

namespace talvoro::e2e {

using namespace std::chrono_literals;
using talvoro::testing::BuildPath;
using talvoro::testing::IsOk;
using talvoro::testing::SourcePath;
using ::testing::HasSubstr;

Needed BuiltProgram(const std::string& what, const std::string& path) {
  return {what + " " + path, std::filesystem::exists(path)};
}

Needed OnPath(const std::string& name) { return {name, base::LookPath(name).ok()}; }

std::string Talvorod() { return BuildPath("src/cmd/talvorod/talvorod"); }
std::string Kestova() { return BuildPath("src/cmd/kestova/kestova"); }
std::string Tun2Socks() { return BuildPath("tests/tun2socks/tun2socks-gvisor"); }
std::string XrayStandin() { return BuildPath("tests/xray/xray-standin"); }
std::string XrayShim() { return SourcePath("tests/xray/xray-v2ray-shim"); }

Needed NeedTun2Socks() {
  return {"the test tun2socks " + Tun2Socks() + " (go and golang-gvisor-gvisor-dev)",
          std::filesystem::exists(Tun2Socks())};
}

// Empty program paths fall back to the test builds, while an empty accessURL leaves its flag out
// altogether. The extra flags come last, after all those derived from the other options.
std::vector<std::string> TunnelFlags(const TunnelOptions& options) {
  std::vector<std::string> flags = {"-netops",
                                    options.netops,
                                    "-tun-mode",
                                    "open",
                                    "-tun2socks-mode",
                                    "external",
                                    "-kill-switch",
                                    options.killSwitch,
                                    "-dns-mode",
                                    options.dnsMode,
                                    "-dns",
                                    kWebAddr,
                                    "-xray",
                                    options.xray.empty() ? XrayShim() : options.xray,
                                    "-tun2socks",
                                    options.tun2socks.empty() ? Tun2Socks() : options.tun2socks};
  if (!options.accessURL.empty()) {
    flags.push_back("-access-url");
    flags.push_back(options.accessURL);
  }
  if (options.manualEnvelope) flags.push_back("-allow-manual-envelope-connect");
  flags.insert(flags.end(), options.extra.begin(), options.extra.end());
  return flags;
}

// A failed exchange and a reply without a status both give a default Status, so callers can't tell
// the two apart from the result alone.
ipc::Status StatusOf(Daemon& daemon) {
  auto reply = daemon.Send("status", "", 10s);
  if (!reply.ok() || !reply->Status) return {};
  return *reply->Status;
}

// Reaching `bound` is not reported: the caller gets the last status polled and must check it again
// for what it waited for.
ipc::Status WaitStatus(Daemon& daemon, const std::function<bool(const ipc::Status&)>& done,
                       base::Clock::duration bound) {
  ipc::Status last;
  ::talvoro::testing::Eventually(
      [&] {
        last = StatusOf(daemon);
        return done(last);
      },
      bound, 100ms);
  return last;
}

base::Result<Fetched> FetchBackWithin(base::Clock::duration bound) {
  // Holds an error from the start, so the result is meaningful even before a fetch has finished.
  base::Result<Fetched> last = base::Error("not tried");
  ::talvoro::testing::Eventually(
      [&] {
        last = FetchWebByName(3s);
        // A clean exit is not enough; the page's text must be in the output too, so an error page
        // doesn't count as being back.
        return last.ok() && last->state.Success() && last->output.find(kWebPage) != std::string::npos;
      },
      bound, 100ms);
  return last;
}

base::Result<std::unique_ptr<base::Supervised>> StartWatch(Daemon& daemon, const std::string& out) {
  base::SpawnOptions options;
  options.argv = {Kestova(), "-socket", daemon.SocketPath(), "watch"};
  base::UniqueFd file(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!file) return base::Error::PathErrno(errno, "open", out);
  // `file` still owns the descriptor and closes it on return, so it has to stay open until Start
  // has spawned the child.
  options.out = base::Stdio::Fd(file.get());
  return base::Supervised::Start(base::Background(), options);
}

std::string DiffNow(const Snapshot& want, const std::vector<std::string>& ignore) {
  auto now = TakeSnapshot();
  // Returned as text, because "" means equal and a failed snapshot must not pass for that.
  if (!now.ok()) return "snapshot: " + now.error().message();
  return Diff(want, *now, ignore);
}

void ExpectResolvConf(const std::string& nameserver) {
  // An unreadable file becomes "", which can't equal the expected text, so the check fails instead
  // of reading a missing value.
  EXPECT_EQ(base::ReadFileAtMost("/etc/resolv.conf", 65536).value_or(""),
            "nameserver " + nameserver + "\noptions timeout:2 attempts:2\n");
}

void ExpectWebPage(const base::Result<Fetched>& fetched, const std::string& peer) {
  // Fatal, since the lines below dereference the result.
  ASSERT_THAT(fetched, IsOk());
  EXPECT_TRUE(fetched->state.Success()) << fetched->state.String() << ": " << fetched->output;
  EXPECT_THAT(fetched->output, HasSubstr("HTTP/1.0 200 OK"));
  EXPECT_THAT(fetched->output, HasSubstr("X-Peer: " + peer));
  EXPECT_THAT(fetched->output, HasSubstr(kWebPage));
}

void ExpectPageByName(const std::string& peer) { ExpectWebPage(FetchWebByName(15s), peer); }

// ---------------------------------------------------------------------------

void TopologyTest::SetUp() {
  TALVORO_REQUIRE_SANDBOX();
  // The topology runs the servers and builds the host's firewall; the
  // snapshots read it back.
  std::vector<Needed> needed = {BuiltProgram("talvorod", Talvorod()),
                                OnPath("microsocks"),
                                OnPath("dnsmasq"),
                                OnPath("socat"),
                                OnPath("curl"),
                                OnPath("nft"),
                                OnPath("iptables-save")};
  for (Needed& more : Needs()) needed.push_back(std::move(more));
  for (const Needed& need : needed) {
    if (need.present) continue;
    // Both macros return from SetUp, so the first missing program decides; the test body is then
    // not run, but TearDown still is.
    if (talvoro::testing::InCI()) FAIL() << "missing " << need.what;
    GTEST_SKIP() << "missing " << need.what;
  }
  ASSERT_THAT(base::MkdirAll(dir.Sub("peers"), 0700), IsOk());
  ASSERT_THAT(base::MkdirAll(DaemonDir(), 0700), IsOk());
  auto made = Topology::Create(dir.Sub("peers"));
  ASSERT_THAT(made, IsOk());
  topo = std::move(*made);
  // Whatever this hook changes becomes part of the state ExpectSnapshot demands at the end;
  // changes made by the later hook show up as differences unless they are undone or ignored.
  ASSERT_NO_FATAL_FAILURE(SetUpBeforeSnapshot());
  auto snap = TakeSnapshot();
  ASSERT_THAT(snap, IsOk());
  before = *snap;
  ASSERT_NO_FATAL_FAILURE(SetUpAfterSnapshot());
}

// Runs after a failed or skipped SetUp as well, so `topo` may be null and `cgroupBase` empty here,
// also for the hook called below.
void TopologyTest::TearDown() {
  if (HasFailure()) {
    // The end of the log, however long the run made it.
    std::ifstream in(DaemonDir() + "/talvorod.log", std::ios::binary | std::ios::ate);
    const auto size = static_cast<size_t>(std::max<std::streamoff>(in ? std::streamoff(in.tellg()) : 0, 0));
    // With the default logShown of 1048576, a log of 3145728 bytes is read from offset 2097152 and
    // the heading says how much was left out.
    const size_t shown = std::min(size, logShown);
    std::string log(shown, '\0');
    in.seekg(static_cast<std::streamoff>(size - shown));
    in.read(log.data(), static_cast<std::streamsize>(shown));
    // Drops the zero padding when fewer bytes were read than asked for.
    log.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    if (!log.empty()) {
      std::cerr << "--- talvorod's standard error"
                << (shown < size ? fmt::format(" (last {} of {} bytes)", shown, size) : std::string()) << ":\n"
                << log << "--- end\n";
    }
  }
  TearDownBeforeTopology();
  topo.reset();
  if (!cgroupBase.empty()) {
    // Children before their parent, as a cgroup with groups below it can't be removed: for base
    // "b" the paths are b/exclude, b/include, then b. A test may not have created them all, so the
    // results are ignored.
    for (const char* group : {"exclude", "include", ""}) {
      const std::string path = fmt::format("/sys/fs/cgroup/{}{}{}", cgroupBase, *group ? "/" : "", group);
      (void)base::RemoveCgroup(path, "/sys/fs/cgroup");
    }
  }
  // Only after the removals above, which need the hierarchy mounted. MNT_DETACH lets the unmount
  // go through while something still uses the mount.
  if (cgroupMounted_) (void)::umount2("/sys/fs/cgroup", MNT_DETACH);
  if (privateEtc_) (void)::umount2("/etc", MNT_DETACH);
}

void TopologyTest::UsePrivateEtc() {
  const std::string copy = dir.Sub("etc");
  // The "/." copies the contents of /etc, hidden files included, rather than an etc directory
  // inside the copy.
  ASSERT_EQ(talvoro::testing::Shell(fmt::format("cp -a /etc/. {}", copy)), 0);
  ASSERT_EQ(::mount(copy.c_str(), "/etc", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
  // Set only once the mount has succeeded, so TearDown never unmounts an /etc it didn't put there.
  privateEtc_ = true;
}

void TopologyTest::UseCgroupHierarchy() {
  ASSERT_EQ(::mount("none", "/sys/fs/cgroup", "cgroup2", 0, nullptr), 0) << strerror(errno);
  cgroupMounted_ = true;
  // The pid keeps runs that are going on at the same time apart in the shared hierarchy.
  cgroupBase = fmt::format("talvoro-e2e-{}", ::getpid());
}

std::unique_ptr<Daemon> TopologyTest::StartDaemon(const std::vector<std::string>& flags,
                                                  const std::vector<std::string>& env) const {
  auto daemon = Daemon::Start(Talvorod(), DaemonDir(), flags, env);
  // ASSERT can't be used in a function that returns a value, so the test goes on after a failure
  // and the caller must check for nullptr.
  EXPECT_THAT(daemon, IsOk());
  return daemon.ok() ? std::move(*daemon) : nullptr;
}

ipc::Response TopologyTest::Request(Daemon& daemon, const std::string& command, const std::string& envelope) {
  auto reply = daemon.Send(command, envelope);
  EXPECT_THAT(reply, IsOk()) << "command " << command;
  return reply.ok() ? *reply : ipc::Response{};
}

ipc::Response TopologyTest::Exchange(Daemon& daemon, const std::string& command, std::optional<ipc::Access> access) {
  ipc::Request request;
  request.Command = command;
  request.Access = std::move(access);
  auto got = daemon.Exchange(request, 60s);
  EXPECT_THAT(got, IsOk()) << "command " << command;
  if (!got.ok()) return {};
  // Kept only for exchanges that succeeded, and added up over the whole test.
  replies.push_back(got->raw);
  return got->response;
}

void TopologyTest::ExpectSnapshot(const std::vector<std::string>& ignore) const {
  EXPECT_EQ(DiffNow(before, ignore), "");
}

}  // namespace talvoro::e2e
