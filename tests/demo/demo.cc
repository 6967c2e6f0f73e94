// The one-command demo (`make run`): the whole system on one machine without
// touching the machine's own network. The program re-runs itself inside a
// private network and mount namespace (as tests/privileged-run does), builds
// the end-to-end topology there (an endpoint and a web page behind it in a
// second namespace, tests/e2e/topology.h), starts a stand-in of the service
// on loopback (the account proxy and the access adapter, tests/e2e/service.h),
// starts talvorod with the engine, tun2socks, applied network changes, the
// nft kill switch and the DNS proxy, and then drives kestova as a user
// would, printing each command line and what it printed.
//
// Ctrl-C ends it at any point: the program stops what it started by pid and
// removes the peer namespace; the private namespace goes with the process.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "access/testing/test_adapter.h"
#include "auth/store.h"
#include "base/context.h"
#include "base/files.h"
#include "base/flags.h"
#include "base/process.h"
#include "base/strings.h"
#include "tests/e2e/service.h"
#include "tests/e2e/topology.h"
#include "tests/testing.h"

namespace talvoro::demo {
namespace {

using namespace std::chrono_literals;
using e2e::KestovaRun;

// Set in the environment of the run inside the private namespace.
constexpr char kInsideVar[] = "TALVORO_DEMO_INSIDE";
// The whole demo after the build, stand-in service included.
constexpr auto kDemoBound = 55s;

// Both directories start empty; main fills them from the flags and makes them absolute before a
// copy reaches Demo. The methods just join strings, so a path they return may not exist. Missing()
// tests for that before a namespace is made.
struct Paths {
  std::string buildDir;
  std::string sourceDir;

  std::string Talvorod() const { return buildDir + "/src/cmd/talvorod/talvorod"; }
  std::string Kestova() const { return buildDir + "/src/cmd/kestova/kestova"; }
  std::string Tun2Socks() const { return buildDir + "/tests/tun2socks/tun2socks-gvisor"; }
  std::string XrayShim() const { return sourceDir + "/tests/xray/xray-v2ray-shim"; }
};

// std::endl flushes with the line, so progress shows at once even when standard output is a pipe
// or a file, and a run that is killed keeps what it had printed.
void Say(const std::string& text) { std::cout << text << std::endl; }

// What the demo needs beyond its own build; empty when everything is there.
std::string Missing(const Paths& paths) {
  std::string missing;
  // The whole table is evaluated before the loop, so one run reports everything that is absent and
  // does not stop at the first gap.
  for (const auto& [what, ok] : std::vector<std::pair<std::string, bool>>{
           {"talvorod (" + paths.Talvorod() + ")", std::filesystem::exists(paths.Talvorod())},
           {"kestova (" + paths.Kestova() + ")", std::filesystem::exists(paths.Kestova())},
           {"the test tun2socks (" + paths.Tun2Socks() + "; needs go and golang-gvisor-gvisor-dev)",
            std::filesystem::exists(paths.Tun2Socks())},
           {"the engine shim (" + paths.XrayShim() + ")", std::filesystem::exists(paths.XrayShim())},
           {"unshare", base::LookPath("unshare").ok()},
           {"ip", base::LookPath("ip").ok()},
           {"nft", base::LookPath("nft").ok()},
           {"iptables-save", base::LookPath("iptables-save").ok()},
           {"v2ray", base::LookPath("v2ray").ok()},
           {"microsocks", base::LookPath("microsocks").ok()},
           {"dnsmasq", base::LookPath("dnsmasq").ok()},
           {"socat", base::LookPath("socat").ok()},
           {"curl", base::LookPath("curl").ok()}}) {
    // The line break comes first, so main can put the list straight after its colon: without nft
    // and curl the result is "\n  nft\n  curl".
    if (!ok) missing += "\n  " + what;
  }
  return missing;
}

// ---------------------------------------------------------------------------
// Outside: the private namespace, and waiting for the run inside it.

int RunOutside(const std::string& self, const std::vector<std::string>& args) {
  auto [ctx, cancel] = base::SignalContext();
  base::SpawnOptions options;
  // unshare without --fork replaces itself with the demo, so the child's pid is the inner run and
  // the signals sent below reach it directly. Private propagation keeps the later mounts, such as
  // the one over /etc/resolv.conf, from spreading to the machine's own mount table.
  options.argv = {"unshare", "--net", "--mount", "--propagation", "private", self};
  // The inner run parses the same flags again, so it arrives at the same paths.
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  // This marker ends the recursion: main sees it and takes the RunInside branch; without it the
  // child would create a namespace and start itself again.
  options.env = base::EnvironWith({std::string(kInsideVar) + "=1"});
  options.in = base::Stdio::Inherit();
  options.out = base::Stdio::Inherit();
  options.err = base::Stdio::Inherit();
  auto child = base::Spawn(options);
  if (!child.ok()) {
    std::cerr << "talvoro-demo: " << child.error().message() << "\n";
    return 1;
  }
  auto waited = child->Wait(ctx);
  if (!waited.ok()) {
    // Interrupted: the run inside tears down (it gets the terminal's
    // SIGINT too; a signal sent to this process alone is passed on).
    (void)child->Signal(SIGINT);
    // ctx is already done here and a wait on it would fail at once, so this one starts from a
    // fresh background context. The 30 s leave room for the inner teardown before the kill.
    waited = child->Wait(base::TimeoutOnly(base::Background(), 30s));
    if (!waited.ok()) {
      (void)child->Kill();
      // This wait has no bound: after the kill it reaps the child, so no zombie is left.
      waited = child->Wait(base::Background());
    }
    // 130 is 128 + 2 (SIGINT), returned whatever status the inner run ended with during its
    // teardown.
    return 130;
  }
  // The shell convention for a child that died by a signal: SIGKILL (9) becomes 137. Otherwise the
  // inner run's own 0, 1, 2 or 130 is passed on.
  if (waited->signal != 0) return 128 + waited->signal;
  return waited->exit_code;
}

// ---------------------------------------------------------------------------
// Inside the private namespace.

// Runs a set-up script with `sh -eu`; its positional parameters carry every
// value.
base::Result<void> RunScript(const base::Context& ctx, const std::string& script,
                             const std::vector<std::string>& args) {
  // The word after the script becomes $0, so the first of args is $1. With -e the script stops at
  // the first failing command, and with -u a forgotten parameter is an error and not an empty
  // string.
  std::vector<std::string> argv = {"sh", "-eu", "-c", script, "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  // An error here means the shell could not be run to its end; a script that ran and failed comes
  // back as a value and is turned into an error on the next line, with its output.
  TRY_ASSIGN(base::Captured run, base::RunCapture(base::TimeoutOnly(ctx, 20s), argv));
  if (!run.state.Success()) return base::Errorf("{}: {}", run.state.String(), run.output);
  return base::Ok();
}

// The sandbox of tests/privileged-run: loopback up, a private resolv.conf,
// and ip netns handles kept private (the mounts go with the namespace).
constexpr char kSandboxScript[] = R"SH(
ip link set lo up
printf "nameserver 127.0.0.53\n" > "$1/resolv.conf"
mount --bind "$1/resolv.conf" /etc/resolv.conf
mkdir -p /run/netns
mount -t tmpfs tmpfs /run/netns
)SH";

// One run of the demo, used once by RunInside. setUp() fills the pointers that the later steps
// dereference without a check, which holds because Run() goes no further when setUp() fails.
// Teardown is the destructor's work, by member order, so moving a member changes the order in
// which things stop.
class Demo {
 public:
  Demo(Paths paths, base::Context ctx) : paths_(std::move(paths)), ctx_(std::move(ctx)) {}

  // Every step in order; false at the first that does not do what it
  // should (its reason printed).
  bool Run();

 private:
  // Runs one titled step. The number goes up only when the body is about to run, so a step that is
  // cut off beforehand is reported by title alone. The body prints its reason through fail(), and
  // this adds the closing line with the number.
  bool step(const std::string& title, const std::function<bool()>& body) {
    if (ctx_.IsDone()) {
      Say(fmt::format("\nstopped before \"{}\": {}", title, ctx_.Err().error().message()));
      return false;
    }
    Say(fmt::format("\n== {}. {}", ++steps_, title));
    if (body()) return true;
    // ctx_ is done after a signal as well as after the time bound, so both read "interrupted"
    // here; RunInside tells them apart at the end.
    Say(fmt::format("!! step {} {}", steps_, ctx_.IsDone() ? "interrupted" : "failed"));
    return false;
  }
  // Returns false so that a caller can print the reason and give up in one expression, as in
  // "return fail(...)" or "found || fail(...)".
  bool fail(const std::string& why) {
    Say("!! " + why);
    return false;
  }
  bool failed(const base::Error& err) { return fail(err.message()); }

  // One kestova command; true when it ended with `wantStatus`.
  bool kestova(const std::vector<std::string>& args, const std::string& input = "", int wantStatus = 0,
               KestovaRun* got = nullptr) {
    // A command that ran and exited with a non-zero status is not an error at this point; its
    // status is compared with wantStatus below.
    auto run = user_->Run(ctx_, args, input);
    if (!run.ok()) return failed(run.error());
    std::cout << *run << std::flush;
    // Filled before the status is judged, so the caller has the output even when this returns
    // false.
    if (got != nullptr) *got = *run;
    if (run->Status() != wantStatus) return fail(fmt::format("expected exit status {}", wantStatus));
    return true;
  }

  bool setUp();
  bool fetchPage();
  bool probeOutside();
  bool restored();

  Paths paths_;
  // Carries both the signals and the time bound of the demo; steps that run commands derive their
  // shorter limits from it.
  base::Context ctx_;
  int steps_ = 0;
  // Declared ahead of the owners below and so destroyed after them: the daemon's socket, state and
  // log live in this directory while it is still stopping.
  talvoro::testing::TempDir dir_;
  e2e::Snapshot before_;
  // In order of creation; destroyed the other way round: the daemon first,
  // then the service's stand-ins, then the topology.
  std::unique_ptr<e2e::Topology> topo_;
  std::unique_ptr<e2e::AccountProxy> proxy_;
  std::unique_ptr<access::testing::TestAdapter> adapter_;
  std::unique_ptr<e2e::Daemon> daemon_;
  std::unique_ptr<e2e::KestovaUser> user_;
};

bool Demo::setUp() {
  for (const char* sub : {"peers", "daemon", "user"}) {
    if (auto made = base::MkdirAll(dir_.Sub(sub), 0700); !made.ok()) return failed(made.error());
  }
  // Has to precede the topology, whose named namespace would otherwise leave its handle in the
  // machine's own /run/netns.
  if (auto sandbox = RunScript(ctx_, kSandboxScript, {dir_.path().string()}); !sandbox.ok()) {
    return failed(base::Wrap(sandbox.error(), "private namespace set-up"));
  }
  Say("private network and mount namespace: loopback up, a private /etc/resolv.conf");

  auto topo = e2e::Topology::Create(dir_.Sub("peers"), ctx_);
  if (!topo.ok()) return failed(base::Wrap(topo.error(), "topology"));
  topo_ = std::move(*topo);
  Say(
      fmt::format("namespace \"{}\" behind link {} ({}): the tunnel endpoint {}:{} (SOCKS), a web page {} "
                  "at {} reachable only through it, canaries beside it",
                  e2e::kPeerNamespace, e2e::kHostLink, e2e::kHostAddr, e2e::kEndpointAddr, e2e::kEndpointPort,
                  e2e::kWebName, e2e::kWebAddr));

  proxy_ = std::make_unique<e2e::AccountProxy>();
  Say(fmt::format("account RPC proxy (sign-in, server list): {} (certificate from a demo root)", proxy_->URL()));
  // The adapter puts its root into this process's SSL_CERT_FILE, which the
  // daemon started below inherits.
  adapter_ = std::make_unique<access::testing::TestAdapter>();
  // Set before the daemon starts, so its first connect already gets an envelope that leads to the
  // peer namespace.
  adapter_->SetEnvelopeEdit(e2e::PointAtEndpoint);
  Say(fmt::format("access adapter: {} (its envelopes name the endpoint {}:{})", adapter_->URL(), e2e::kEndpointAddr,
                  e2e::kEndpointPort));

  // Taken with the topology in place and the daemon not yet started, so a difference found later
  // by restored() points to what the daemon changed and not to the demo's own set-up.
  auto snap = e2e::TakeSnapshot();
  if (!snap.ok()) return failed(base::Wrap(snap.error(), "snapshot"));
  before_ = *snap;
  Say("snapshot taken: routes, rules, addresses, links, nft, iptables, /etc/resolv.conf");

  // Names and values alternate. The -dns address is the web page's, which lies behind the tunnel,
  // so looking up a name depends on the tunnel too.
  std::vector<std::string> flags = {"-netops",         "apply",           "-tun-mode",    "open",
                                    "-tun2socks-mode", "external",        "-kill-switch", "nft",
                                    "-dns-mode",       "resolvconf",      "-dns",         e2e::kWebAddr,
                                    "-access-url",     adapter_->URL(),   "-xray",        paths_.XrayShim(),
                                    "-tun2socks",      paths_.Tun2Socks()};
  // For display: the socket and state directory are not in flags, because Start() is given the
  // daemon directory instead.
  std::string line = "talvorod -socket " + dir_.Sub("daemon/talvorod.sock") + " -state-dir " + dir_.Sub("daemon/state");
  for (const std::string& flag : flags) line += " " + flag;
  Say("$ " + line);
  auto daemon = e2e::Daemon::Start(paths_.Talvorod(), dir_.Sub("daemon"), flags);
  if (!daemon.ok()) return failed(daemon.error());
  daemon_ = std::move(*daemon);
  Say(fmt::format("talvorod runs (pid {}), its log in {}", daemon_->Pid(), dir_.Sub("daemon/talvorod.log")));

  // Needs the running daemon for its socket path. The client's trust is set here from the account
  // proxy's root, apart from the daemon's, which comes through the environment.
  user_ = std::make_unique<e2e::KestovaUser>(e2e::KestovaUser::Options{.program = paths_.Kestova(),
                                                                       .socket = daemon_->SocketPath(),
                                                                       .configDir = dir_.Sub("user"),
                                                                       .certFile = proxy_->RootFile(),
                                                                       .certDir = proxy_->EmptyCertDir()});
  // Done before the first kestova command, so the client finds the device that the adapter knows.
  if (auto saved = e2e::SaveTestDevice(user_->DevicePath()); !saved.ok()) return failed(saved.error());
  Say("the user's files: " + dir_.Sub("user/talvoro") + " (the device file names the adapter's test device)");
  return true;
}

bool Demo::fetchPage() {
  const std::string url = fmt::format("http://{}/", e2e::kWebName);
  Say("$ curl -sS --max-time 10 -D - " + url);
  // curl's own 10 s limit ends before the outer 15 s, so a stalled fetch is reported in curl's
  // words and not as a killed command. "-D -" sends the response headers to standard output, which
  // puts X-Peer into the printed text.
  auto run = base::RunCapture(base::TimeoutOnly(ctx_, 15s), {"curl", "-sS", "--max-time", "10", "-D", "-", url});
  if (!run.ok()) return failed(run.error());
  std::cout << run->output << "  (" << run->state.String() << ")" << std::endl;
  if (!run->state.Success()) return fail("the page did not come through the tunnel");
  // curl exits with 0 for an HTTP error page as well, so the exit status alone does not show that
  // the right page arrived.
  if (run->output.find(e2e::kWebPage) == std::string::npos)
    return fail("not the page of " + std::string(e2e::kWebName));
  Say(
      fmt::format("the name was looked up through the daemon's DNS proxy and the page came through the tunnel "
                  "(X-Peer {} is the endpoint's side)",
                  e2e::kWebAddr));
  return true;
}

// The sense is reversed: an error from a probe is the wanted result. The second probe runs even if
// the first got through, so both outcomes are printed before the step is judged.
bool Demo::probeOutside() {
  bool blocked = true;
  Say(fmt::format("$ connect to {}:{} over the physical link, beside the tunnel", e2e::kEndpointAddr,
                  e2e::kCanaryPort));
  // Silence for 1.5 s comes back as an error and counts as blocked, which is how dropped packets
  // look from here.
  auto greeting = e2e::ReadGreeting(e2e::kEndpointAddr, e2e::kCanaryPort, 1500ms);
  if (greeting.ok()) {
    blocked = false;
    Say("  reached: " + base::Quote(*greeting));
  } else {
    Say("  blocked: " + greeting.error().message());
  }
  Say(fmt::format("$ ask the physical link's resolver {} for {}", e2e::kEndpointAddr, e2e::kWebName));
  auto answer = e2e::ResolveWebName(e2e::kEndpointAddr, false, 1500ms);
  if (answer.ok()) {
    blocked = false;
    Say("  answered: " + *answer);
  } else {
    Say("  blocked: " + answer.error().message());
  }
  if (!blocked) return fail("traffic got past the tunnel");
  Say("the kill switch lets nothing out beside the tunnel");
  return true;
}

// Meaningful once the daemon has disconnected; while the tunnel is up, its routes and rules would
// show as differences from before_.
bool Demo::restored() {
  auto now = e2e::TakeSnapshot();
  if (!now.ok()) return failed(now.error());
  std::string diff = e2e::Diff(before_, *now);
  if (!diff.empty()) return fail("the namespace differs from the snapshot:\n" + diff);
  Say("routes, rules, addresses, links, nft, iptables and /etc/resolv.conf (with its modification time) "
      "match the snapshot: restored");
  return true;
}

bool Demo::Run() {
  // The && chain skips the remaining steps after the first false. The order carries meaning: the
  // probes need the tunnel up, the comparison needs it down, and signing out comes last because it
  // removes the session file.
  bool ok = step("the stand-in service, the peers and talvorod", [&] { return setUp(); }) &&
            step("sign in",
                 [&] {
                   Say(fmt::format("(account {}, password \"{}\" on standard input)", e2e::kAccount, e2e::kPassword));
                   // The password goes through standard input, ended by a newline, and so stays
                   // out of the process's argument list.
                   return kestova({"login", e2e::kAccount, "--auth-url", proxy_->URL(), "--password-stdin"},
                                  std::string(e2e::kPassword) + "\n");
                 }) &&
            step("the server list",
                 [&] {
                   return kestova({"servers", "--auth-url", proxy_->URL()});
                 }) &&
            step("connect to a target",
                 [&] {
                   if (!kestova({"connect", "us"})) return false;
                   // Reads the file that kestova wrote, to show that connect stored the access
                   // session on the user's side; an empty id fails the step.
                   auto session = auth::Load(user_->SessionPath());
                   if (!session.ok()) return failed(session.error());
                   Say(fmt::format("the session file holds the access session {} from {}",
                                   auth::RedactToken(session->AccessSessionID), session->AccessAdapterURL));
                   return !session->AccessSessionID.empty();
                 }) &&
            step("status",
                 [&] {
                   KestovaRun run;
                   if (!kestova({"status"}, "", 0, &run)) return false;
                   // The newline in the search text ties the match to the end of the line, so a
                   // longer state that merely begins with xray-running does not pass.
                   return run.out.find("state: xray-running\n") != std::string::npos || fail("not connected");
                 }) &&
            step("plan",
                 [&] {
                   return kestova({"plan", "us"});
                 }) &&
            step("fetch the page by name through the tunnel", [&] { return fetchPage(); }) &&
            step("an address outside the tunnel is blocked", [&] { return probeOutside(); }) &&
            step("disconnect", [&] { return kestova({"disconnect"}); }) &&
            step("the namespace after disconnect", [&] { return restored(); }) && step("sign out", [&] {
              if (!kestova({"logout"})) return false;
              // An exit status of 0 is not taken as proof; the file itself has to be gone.
              if (std::filesystem::exists(user_->SessionPath())) return fail("the session file is still there");
              Say("the access session ended at the adapter; the session file is gone");
              return true;
            });
  return ok;
}

int RunInside(const Paths& paths) {
  auto [signals, cancelSignals] = base::SignalContext();
  // Built on signals, so ctx ends at a signal or after 55 s, whichever is first. Both are kept,
  // because signals alone tells an interruption from a timeout.
  auto [ctx, cancel] = base::WithTimeout(signals, kDemoBound);
  bool ok = false;
  {
    Demo demo(paths, ctx);
    ok = demo.Run();
    Say("\n== tearing down: talvorod, the stand-in service, the peer namespace");
  }
  // Tested before ok: a Ctrl-C during the teardown gives 130 even if the steps had succeeded.
  if (signals.IsDone()) {
    Say("interrupted; everything started is stopped, and the private namespace goes with this process");
    return 130;
  }
  if (!ok) {
    // A signal has already returned above, so a finished ctx here means the time bound passed.
    if (ctx.IsDone()) Say(fmt::format("the demo ran out of its {} s", kDemoBound.count()));
    Say("demo FAILED");
    return 1;
  }
  Say("demo finished: every step did what it should, and nothing outside the private namespace was touched");
  return 0;
}

}  // namespace
}  // namespace talvoro::demo

// Runs twice: first on the machine itself, ending in RunOutside, then inside the namespaces,
// ending in RunInside. The flag, root and dependency checks come before that split, so a failed
// one ends the program before a namespace exists.
int main(int argc, char** argv) {
  using namespace talvoro;
  std::vector<std::string> args(argv + 1, argv + argc);
  demo::Paths paths;
  base::FlagSet flags("talvoro-demo");
  flags.StringVar(&paths.buildDir, "build-dir", "build/default", "The build directory with talvorod and kestova");
  flags.StringVar(&paths.sourceDir, "source-dir", ".", "The source tree");
  if (auto parsed = flags.Parse(args); !parsed.ok()) {
    // A request for help also arrives as an error, but it ends with status 0; a real usage error
    // ends with 2.
    if (base::As<base::HelpRequested>(parsed.error()) != nullptr) return 0;
    std::cerr << parsed.error().message() << "\n";
    return 2;
  }
  std::error_code ec;
  // Made absolute so that the paths still hold for a program started in another working directory:
  // "build/default" under /src becomes "/src/build/default".
  paths.buildDir = std::filesystem::absolute(paths.buildDir, ec).string();
  paths.sourceDir = std::filesystem::absolute(paths.sourceDir, ec).string();

  if (geteuid() != 0) {
    std::cerr << "talvoro-demo: the demo needs root: it creates network namespaces, a TUN device, routes and "
                 "firewall rules, all inside a private network namespace of its own, so nothing on this machine "
                 "changes.\nRun it as root, for example: sudo make run\n";
    return 1;
  }
  if (std::string missing = demo::Missing(paths); !missing.empty()) {
    std::cerr << "talvoro-demo: missing (scripts/install-deps installs the Debian packages):" << missing << "\n";
    return 1;
  }
  const char* inside = std::getenv(demo::kInsideVar);
  if (inside == nullptr || std::string(inside) != "1") {
    // The link names the running binary even when argv[0] is a bare name found through PATH. The
    // call clears ec on success, so the test below sees this result and not one left by the lines
    // above.
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
      std::cerr << "talvoro-demo: readlink /proc/self/exe: " << ec.message() << "\n";
      return 1;
    }
    return demo::RunOutside(self.string(), args);
  }
  return demo::RunInside(paths);
}
