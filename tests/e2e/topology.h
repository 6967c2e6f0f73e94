// The end-to-end tunnel topology, built inside the test sandbox (a private
// network and mount namespace, tests/privileged-run), and the helpers that
// drive the real daemon in it and look at the host's network state.
//
//   sandbox namespace = the "host", where talvorod runs
//     e2e-veth0  10.200.0.1/24  fd00:200::1/64
//     default routes via 10.200.0.2 and fd00:200::2
//     /etc/resolv.conf: "nameserver 10.200.0.2" (the physical link's resolver)
//     a firewall of its own: nft table inet "hostfw", one iptables and one
//     ip6tables rule, which the daemon must leave alone
//        |
//   namespace "e2e-peer"
//     e2e-veth1  10.200.0.2/24  fd00:200::2/64
//       microsocks 10.200.0.2:1080         the tunnel endpoint
//       canary 10.200.0.2:8081 (TCP)       must not be reached past the tunnel
//       canary [fd00:200::2]:8081 (TCP)    IPv6 must not leave at all
//       canary resolver 10.200.0.2:53      answers web.test with 10.200.0.66
//     lo  10.200.1.1/32 and fd00:201::1/128, dropped when they come in over
//         the veth, so they are reachable only through the endpoint
//         (microsocks, local to it):
//       web server 10.200.1.1:80           "GET /" gives kWebPage
//       web server [fd00:201::1]:80        the same over IPv6
//       dnsmasq 10.200.1.1:53 (UDP, TCP)   answers web.test with 10.200.1.1,
//                                          web6.test with 10.200.1.1 and
//                                          fd00:201::1 (A and AAAA)
//
// microsocks resolves names with the upstream resolver (its own private
// resolv.conf), as the service's endpoint would.
//
// Later suites that drive the client program instead of the control socket
// build on the same pieces: Topology, Daemon, TakeSnapshot and the probes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "base/supervise.h"
#include "ipc/protocol.h"
#include "tests/testing.h"

namespace talvoro::e2e {

inline constexpr char kPeerNamespace[] = "e2e-peer";
inline constexpr char kHostLink[] = "e2e-veth0";
inline constexpr char kPeerLink[] = "e2e-veth1";
inline constexpr char kHostAddr[] = "10.200.0.1";
inline constexpr char kEndpointAddr[] = "10.200.0.2";
inline constexpr uint16_t kEndpointPort = 1080;
inline constexpr char kHostAddr6[] = "fd00:200::1";
inline constexpr char kEndpointAddr6[] = "fd00:200::2";
inline constexpr char kWebAddr[] = "10.200.1.1";
inline constexpr char kWebName[] = "web.test";
inline constexpr char kWebAddr6[] = "fd00:201::1";
// A dual-stack name of the web server (A and AAAA).
inline constexpr char kWeb6Name[] = "web6.test";
inline constexpr char kLeakAddr[] = "10.200.0.66";
inline constexpr uint16_t kCanaryPort = 8081;
inline constexpr char kCanaryGreeting[] = "canary\n";
inline constexpr char kWebPage[] = "the page of web.test, served behind the tunnel endpoint\n";
// The host's resolv.conf before any tunnel, and its modification time (a
// whole number of microseconds, the precision a restore keeps).
inline constexpr char kHostResolvConf[] = "nameserver 10.200.0.2\n";
inline constexpr int64_t kHostResolvConfMtimeSec = 1700000000;
inline constexpr int64_t kHostResolvConfMtimeNsec = 123456000;

// An envelope whose outbound is SOCKS to the endpoint, for manual connects.
std::string SocksEnvelope();

// The topology above. Create builds it and waits until every peer answers;
// the destructor ends the peers and removes the namespace, the veth pair
// and the host's firewall, leaving the sandbox as it found it.
class Topology {
 public:
  // `dir` holds the peers' files; it must outlive the topology.
  static base::Result<std::unique_ptr<Topology>> Create(const std::string& dir);
  // The same, ended early (with the context's error) when `ctx` ends, as a
  // program interrupted while it builds the topology needs.
  static base::Result<std::unique_ptr<Topology>> Create(const std::string& dir, const base::Context& ctx);
  ~Topology();
  Topology(const Topology&) = delete;
  Topology& operator=(const Topology&) = delete;

  // The tunnel endpoint (microsocks) ended, as a server that dies, and
  // started again: listening once StartEndpoint returns.
  base::Result<void> StopEndpoint();
  base::Result<void> StartEndpoint();

 private:
  Topology() = default;
  base::Result<void> build();
  base::Result<void> startPeer(std::vector<std::string> argv);
  std::vector<std::string> endpointArgs() const;

  std::string dir_;
  base::Context ctx_ = base::Background();
  bool namespaceMade_ = false;
  std::vector<std::unique_ptr<base::Supervised>> peers_;
  size_t endpoint_ = 0;  // microsocks among peers_
};

// ---------------------------------------------------------------------------
// A second uplink

// Another veth pair into the peer namespace, another subnet: the host's
// second network (Ethernet beside Wi-Fi). The peer's own addresses, the
// endpoint's among them, answer through it as well; the servers behind the
// endpoint stay reachable only through the endpoint, whichever uplink
// brings the traffic. The peer gets an empty table "e2euplinks" (input and
// output chains) for tests that cut an uplink's network off.
inline constexpr char kSecondHostLink[] = "e2e-veth2";
inline constexpr char kSecondPeerLink[] = "e2e-veth3";
inline constexpr char kSecondHostAddr[] = "10.201.0.1";
inline constexpr char kSecondGateway[] = "10.201.0.2";

// Adds the second uplink (no route through it yet) and waits until its
// link-local address has settled, so that snapshots taken from now on agree.
base::Result<void> AddSecondUplink();
// Removes it (whatever the test left of it).
void RemoveSecondUplink();
// The host's IPv4 default route, replaced by one via `gateway` on `link`.
base::Result<void> DefaultVia(const std::string& gateway, const std::string& link);

// ---------------------------------------------------------------------------
// A LAN behind the host, for router gateway mode

// The host acts as the LAN's router:
//
//   sandbox namespace (the router)
//     e2e-lan0  192.168.77.1/24        the router's LAN interface
//        |
//   namespace "e2e-lan"
//     e2e-lan1  192.168.77.2/24        a LAN client
//     default route via 192.168.77.1
//
// The peer namespace gets a route back to the LAN through the host, as the
// router's upstream would give it, so that whatever the host forwards from
// the LAN onto the physical link is answered there: a blocked probe is then
// blocked by the host alone. The router has forwarding rules of its own (one
// iptables and one ip6tables FORWARD rule), which the daemon must leave
// alone. Needs a Topology.
inline constexpr char kLanNamespace[] = "e2e-lan";
inline constexpr char kRouterLanLink[] = "e2e-lan0";
inline constexpr char kLanClientLink[] = "e2e-lan1";
inline constexpr char kRouterLanAddr[] = "192.168.77.1";
inline constexpr char kLanClientAddr[] = "192.168.77.2";
inline constexpr char kLanCIDR[] = "192.168.77.0/24";

struct Fetched;

class Lan {
 public:
  // `dir` holds the LAN client's resolver file ("nameserver 192.168.77.1");
  // it must outlive the LAN.
  static base::Result<std::unique_ptr<Lan>> Create(const std::string& dir);
  // Removes the namespace, the veth pair and the peer's route back.
  ~Lan();
  Lan(const Lan&) = delete;
  Lan& operator=(const Lan&) = delete;

  // Runs `fn` on a thread of its own inside the LAN namespace, so that the
  // sockets it opens (the probes below) are the LAN client's.
  base::Result<void> Run(const std::function<void()>& fn) const;
  // curl `url` from the LAN client, which resolves names at the router.
  base::Result<Fetched> Fetch(const std::string& url, base::Clock::duration timeout,
                              const std::vector<std::string>& extra = {}) const;

 private:
  Lan() = default;

  std::string dir_;
  bool made_ = false;
};

// The kernel's IPv4 forwarding switch (/proc/sys/net/ipv4/ip_forward).
base::Result<void> SetIPv4Forwarding(bool on);

// ---------------------------------------------------------------------------
// Snapshots of the host's network state

// The host's routes (IPv4, IPv6, all tables), rules, addresses, links, the
// nft ruleset, iptables-save and ip6tables-save (counters and comments
// dropped), the IPv4 forwarding switch, the reverse-path check's src_valid_mark
// (split tunneling sets it), and /etc/resolv.conf with its
// modification time, each as one named text.
struct Snapshot {
  std::vector<std::pair<std::string, std::string>> parts;

  const std::string& Part(const std::string& name) const;
};

base::Result<Snapshot> TakeSnapshot();
// The parts that differ, each with its two texts; "" when equal. Parts named
// in `ignore` are not compared.
std::string Diff(const Snapshot& want, const Snapshot& got, const std::vector<std::string>& ignore = {});
// The snapshot without firewall tables that hold no rule (nft ruleset and
// iptables): the mangle and nat tables stay once iptables has used them,
// with their built-in chains empty, the same filtering as without them.
Snapshot WithoutEmptyTables(Snapshot snap);

// ---------------------------------------------------------------------------
// Probes from the host

// Connects to ip:port (IPv4 or IPv6) and reads the listener's first line.
base::Result<std::string> ReadGreeting(const std::string& ip, uint16_t port, base::Clock::duration timeout);
// Asks the resolver at server:53 for the A record of web.test, over UDP or
// TCP, and returns the first address of the answer.
base::Result<std::string> ResolveWebName(const std::string& server, bool tcp, base::Clock::duration timeout);

struct Fetched {
  base::ExitState state;
  std::string output;  // curl's output: the response head and body, or its error
};
// curl http://web.test/ by name, so the host's resolver settings decide where
// the name is asked; `extra` adds curl options.
base::Result<Fetched> FetchWebByName(base::Clock::duration timeout, const std::vector<std::string>& extra = {});
// curl of any URL, for example the web server by address; `extra` adds curl
// options.
base::Result<Fetched> FetchURL(const std::string& url, base::Clock::duration timeout,
                               const std::vector<std::string>& extra = {});

// The physical link's canaries, probed at once: TCP to the endpoint host
// beside the tunnel's port, the same over IPv6, and the link's resolver over
// UDP and TCP. Each result is the greeting or the address answered.
struct CanaryResults {
  base::Result<std::string> tcp4, tcp6, dnsUdp, dnsTcp;
};
CanaryResults ProbeCanaries(base::Clock::duration bound);
// What answered, one line per canary ("" when none did): the checks while a
// tunnel is up or the host is fail-closed.
std::string ReachedCanaries(const CanaryResults& got);
// What did not answer as it does without a tunnel ("" when all did): the
// check that the host has its physical link back.
std::string UnreachedCanaries(const CanaryResults& got);

// Every regular file under `dir` (recursively), its path and content (each
// read up to 1 MiB); what cannot be read is skipped. For searches of what a
// program left in its state directory.
std::vector<std::pair<std::string, std::string>> ReadTree(const std::string& dir);

// ---------------------------------------------------------------------------
// The daemon

// The processes of the daemon under test, told apart from later ones that
// reuse a pid (tests/testing.h).
using ::talvoro::testing::Alive;
using ::talvoro::testing::ChildrenOf;
using ::talvoro::testing::Describe;
using ::talvoro::testing::ProcessId;
using ::talvoro::testing::WaitGone;

// talvorod run by the test, its standard error kept in a file.
class Daemon {
 public:
  // Starts `program` with -socket and -state-dir under `dir` followed by
  // `flags`, and waits until it answers "status". `env` entries ("NAME=value")
  // are added to the inherited environment, overriding the same names.
  static base::Result<std::unique_ptr<Daemon>> Start(const std::string& program, const std::string& dir,
                                                     const std::vector<std::string>& flags,
                                                     const std::vector<std::string>& env = {});
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // One control request; a failed exchange is an error, a failed command a
  // Response with OK false.
  base::Result<ipc::Response> Send(const std::string& command, const std::string& envelope = "",
                                   base::Clock::duration timeout = std::chrono::seconds(30));
  // One whole request (credentials and target included), with the reply's
  // bytes as the daemon wrote them beside the parsed reply.
  struct Exchanged {
    std::string raw;
    ipc::Response response;
  };
  base::Result<Exchanged> Exchange(const ipc::Request& request,
                                   base::Clock::duration timeout = std::chrono::seconds(30));
  pid_t Pid() const { return process_.Pid(); }
  // Reaps the daemon once it has ended by itself (or been killed by someone
  // else), within `timeout`.
  base::Result<base::ExitState> WaitEnded(base::Clock::duration timeout);
  const std::string& SocketPath() const { return socket_; }
  const std::string& StateDir() const { return stateDir_; }
  // SIGKILL, then reaps it.
  base::Result<base::ExitState> Kill();
  // SIGTERM, then reaps it (killed after `grace`).
  base::Result<base::ExitState> Stop(base::Clock::duration grace = std::chrono::seconds(5));
  // Everything the daemon and its children wrote to standard error so far.
  std::string Log() const;

 private:
  Daemon() = default;

  base::Process process_;
  std::string socket_;
  std::string logPath_;
  std::string stateDir_;
};

// A short text of a response for test messages.
std::string Describe(const ipc::Response& response);

}  // namespace talvoro::e2e
