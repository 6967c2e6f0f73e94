// The GoogleTest fixture every end-to-end suite starts from: the sandbox
// check, the programs and tools the suite needs (a missing one skips it, or
// fails it in CI), the topology of topology.h in a fresh temporary
// directory, a directory for the daemon, and the host's network state taken
// before the test changes anything. On a failure the daemon's standard
// error is printed, and the topology goes when the test ends.
//
// A suite adds what it needs through the hooks: the programs it runs
// (Needs), peers that belong to the host's state before the snapshot
// (SetUpBeforeSnapshot: a LAN, forwarding, a test adapter), what must not
// be in it (SetUpAfterSnapshot), and the peers to end before the topology
// (TearDownBeforeTopology).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/supervise.h"
#include "ipc/protocol.h"
#include "tests/e2e/topology.h"
#include "tests/testing.h"

namespace talvoro::e2e {

// The daemon's TUN device while connected (its defaults): the DNS proxy
// answers on this address, and a legacy server sees it as the source.
inline constexpr char kTunAddr[] = "10.128.225.1";
inline constexpr char kTunName[] = "talvoro0";
// How long a probe of something that must stay unreachable waits.
inline constexpr auto kShortBound = std::chrono::milliseconds(1500);

// A program or tool a suite needs, and whether it is there.
struct Needed {
  std::string what;
  bool present = false;
};
// A program of the build tree (or the source tree) at `path`.
Needed BuiltProgram(const std::string& what, const std::string& path);
// A tool found on PATH.
Needed OnPath(const std::string& name);

// The programs the suites run, from the build and source trees.
std::string Talvorod();
std::string Kestova();
std::string Tun2Socks();  // the test tun2socks (gVisor's stack)
std::string XrayStandin();
std::string XrayShim();  // Debian's v2ray as the engine
Needed NeedTun2Socks();

// talvorod's flags for a tunnel to the topology's endpoint through the
// engine and tun2socks; the DNS proxy, if any, sends names to the web
// server's resolver behind the endpoint.
struct TunnelOptions {
  std::string killSwitch = "nft";
  std::string netops = "apply";
  std::string dnsMode = "resolvconf";
  std::string xray;            // empty: the v2ray shim
  std::string tun2socks;       // empty: the test tun2socks
  std::string accessURL;       // -access-url, when not empty
  bool manualEnvelope = true;  // -allow-manual-envelope-connect
  std::vector<std::string> extra;
};
std::vector<std::string> TunnelFlags(const TunnelOptions& options);

// The host's network state now against `want`: the parts that differ, or
// the snapshot's error ("" when equal).
std::string DiffNow(const Snapshot& want, const std::vector<std::string>& ignore = {});

// /etc/resolv.conf as the daemon writes it for `nameserver`.
void ExpectResolvConf(const std::string& nameserver);
// A fetch of the web page succeeded, and the web server saw the request come
// from `peer` (the endpoint for a proxied tunnel, the TUN address for a
// routed one).
void ExpectWebPage(const base::Result<Fetched>& fetched, const std::string& peer);
// web.test by name, through the host's resolver settings.
void ExpectPageByName(const std::string& peer = kWebAddr);

// The daemon's status; an empty one when it does not answer.
ipc::Status StatusOf(Daemon& daemon);
// Asks for the status every 100 ms until it satisfies `done`, at most
// `bound`; the last one seen.
ipc::Status WaitStatus(Daemon& daemon, const std::function<bool(const ipc::Status&)>& done,
                       base::Clock::duration bound);
// Fetches the page by name every 100 ms until it comes, at most `bound`; the
// last try.
base::Result<Fetched> FetchBackWithin(base::Clock::duration bound);

// `kestova watch` against the daemon, printing into the file `out`.
base::Result<std::unique_ptr<base::Supervised>> StartWatch(Daemon& daemon, const std::string& out);

class TopologyTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // What the suite runs beyond talvorod and the topology's own tools.
  virtual std::vector<Needed> Needs() const { return {}; }
  virtual void SetUpBeforeSnapshot() {}
  virtual void SetUpAfterSnapshot() {}
  virtual void TearDownBeforeTopology() {}

  std::string DaemonDir() const { return dir.Sub("daemon"); }
  std::string StateDir() const { return DaemonDir() + "/state"; }

  // Starts talvorod in DaemonDir(); a failed start fails the test and gives
  // nullptr.
  std::unique_ptr<Daemon> StartDaemon(const std::vector<std::string>& flags,
                                      const std::vector<std::string>& env = {}) const;
  // One command through the daemon's client call; a failed exchange fails
  // the test and gives an empty Response.
  static ipc::Response Request(Daemon& daemon, const std::string& command, const std::string& envelope = "");
  // One whole request, with credentials; the reply's bytes are kept in
  // `replies` for the searches for secrets.
  ipc::Response Exchange(Daemon& daemon, const std::string& command, std::optional<ipc::Access> access = std::nullopt);
  // The host is as it was before the test ("" differences).
  void ExpectSnapshot(const std::vector<std::string>& ignore = {}) const;

  // The sandbox's /etc/resolv.conf is a bind mount, which nothing can be
  // renamed over: a private copy of /etc, bind-mounted in its place until
  // the test ends, lets a network manager replace the file as it does on a
  // real host.
  void UsePrivateEtc();
  // The unified cgroup hierarchy mounted at /sys/fs/cgroup, where nft
  // resolves group paths (the sandbox's mount namespace is private, so the
  // host keeps its own view), and a group name of this run's own in
  // `cgroupBase` (the hierarchy is the host's). The groups of split
  // tunneling under it ("exclude", "include") and the group itself are
  // removed when the test ends.
  void UseCgroupHierarchy();

  talvoro::testing::TempDir dir;
  std::unique_ptr<Topology> topo;
  Snapshot before;
  std::vector<std::string> replies;
  // How much of the end of the daemon's standard error a failure shows.
  size_t logShown = 1 << 20;
  std::string cgroupBase;

 private:
  bool privateEtc_ = false;
  bool cgroupMounted_ = false;
};

}  // namespace talvoro::e2e
