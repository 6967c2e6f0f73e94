/*
 * Lays out a small network for end-to-end tests: a peer namespace joined to the host by a veth
 * pair, with name servers, web servers, canaries and a SOCKS endpoint running in it.
 * Topology::Create has to come first, because the second uplink and the LAN add links, routes and
 * rules to the namespace it makes. A Daemon is then run on the host and spoken to over its Unix
 * socket, while the probes tell by what path traffic got through. TakeSnapshot and Diff compare
 * the host's network state at two moments. Set-up goes through shell scripts, which the
 * destructors undo.
 */
#include "tests/e2e/topology.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/socket.h"
#include "base/strings.h"
#include "dnsproxy/testing/peers.h"
#include "ipc/client.h"

namespace talvoro::e2e {

using namespace std::chrono_literals;
namespace dns = talvoro::dnsproxy::testing;

// Doubled braces are fmt's escape for literal ones, so just the two single pairs take values: the
// address as a JSON string, the port as a bare number. Nothing is JSON-escaped here, so the
// address must hold no quotes or backslashes.
std::string SocksEnvelope() {
  return fmt::format(R"({{"format":"qev_access_backend_v1","protocol":"socks",)"
                     R"("xray":{{"protocol":"socks","server":"{}","port":{}}}}})",
                     kEndpointAddr, kEndpointPort);
}

namespace {

// Runs a set-up script with `sh -eu`; its positional parameters carry every
// value. Fails with the script's output when it fails.
base::Result<void> RunScript(const std::string& script, const std::vector<std::string>& args = {}) {
  // The second "sh" becomes $0, so the caller's first argument is $1. With -e the script ends at
  // the first failing command, and with -u a forgotten argument is an error instead of an empty
  // string.
  std::vector<std::string> argv = {"sh", "-eu", "-c", script, "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  // The limit covers the whole script. The wait loop in StartEndpoint gives up after 100 tries
  // with 0.1 s between them, roughly 10 s, and so normally ends with its own message before this
  // limit cuts it off.
  auto ctx = base::TimeoutOnly(base::Background(), 30s);
  TRY_ASSIGN(base::Captured run, base::RunCapture(ctx, argv));
  if (!run.state.Success()) return base::Errorf("set-up script: {}: {}", run.state.String(), run.output);
  return base::Ok();
}

// socat executes these files by path, so they need the execute bit as well as their #! line.
base::Result<void> WriteExecutable(const std::string& path, const std::string& content) {
  return base::WriteFile(path, content, 0700);
}

// The host's side: the veth pair to the peer namespace, addresses, default
// routes, the peer's loopback address for the servers behind the endpoint,
// and a firewall of the host's own.
constexpr char kBuildScript[] = R"SH(
ip netns add "$1"
ip link add "$2" type veth peer name "$3" netns "$1"
ip addr add 10.200.0.1/24 dev "$2"
ip -6 addr add fd00:200::1/64 dev "$2" nodad
echo 0 > /proc/sys/net/ipv6/conf/"$2"/accept_dad
ip link set "$2" up
ip route add default via 10.200.0.2 dev "$2"
ip -6 route add default via fd00:200::2 dev "$2"
ip -n "$1" link set lo up
ip -n "$1" addr add 10.200.0.2/24 dev "$3"
ip -n "$1" -6 addr add fd00:200::2/64 dev "$3" nodad
ip -n "$1" link set "$3" up
ip -n "$1" addr add 10.200.1.1/32 dev lo
ip -n "$1" -6 addr add fd00:201::1/128 dev lo nodad
nft add table inet hostfw
nft add chain inet hostfw output '{ type filter hook output priority 10 ; policy accept ; }'
nft add rule inet hostfw output ip daddr 192.0.2.1 drop
iptables -w -A OUTPUT -d 192.0.2.2/32 -j DROP
ip6tables -w -A OUTPUT -d 2001:db8::2/128 -j DROP
)SH";

// In the peer: what arrives over the veth for the servers behind the
// endpoint is dropped, so only the endpoint itself reaches them.
constexpr char kPeerFirewallScript[] = R"SH(
ip netns exec "$1" nft add table inet e2epeer
ip netns exec "$1" nft add chain inet e2epeer input '{ type filter hook input priority 0 ; policy accept ; }'
ip netns exec "$1" nft add rule inet e2epeer input iifname "$2" ip daddr 10.200.1.1 drop
ip netns exec "$1" nft add rule inet e2epeer input iifname "$2" ip6 daddr fd00:201::1 drop
)SH";

// A header line ends in CR LF and read cuts it at the LF, so the blank line that ends the head
// arrives as a lone CR; the pattern takes that or a truly empty line. The page is looked up beside
// the script, so both files must stay in one directory. X-Peer shows who connected: for a fetch
// through the endpoint that is an address of the peer namespace, not the host's.
constexpr char kServeWeb[] = R"SH(#!/bin/sh
# Reads the request head, then answers with the page and the address the
# connection came from.
cr=$(printf '\r')
while IFS= read -r line; do
  case $line in ''|"$cr") break ;; esac
done
page=$(dirname "$0")/web.page
printf 'HTTP/1.0 200 OK\r\nContent-Length: %s\r\nX-Peer: %s\r\n\r\n' \
  "$(wc -c < "$page" | tr -d ' ')" "$SOCAT_PEERADDR"
exec cat "$page"
)SH";

// Each TCP connection is answered by a child of its own, as a busy server
// does: with --no-daemon one connection that a proxy on the way keeps open
// for a moment (an engine holds its outbound a few seconds after its client
// closed) would hold up every other TCP query, the dead-server check's
// among them.
std::vector<std::string> DnsmasqArgs(const std::string& dir, const std::string& ip, const std::string& answer,
                                     const std::vector<std::string>& more = {}) {
  // Two instances run out of the same directory, so the address goes into the names of the pid,
  // lease and log files to keep them apart.
  std::string tag = dir + "/dnsmasq-" + ip;
  // The machine's own dnsmasq configuration, resolver file and hosts file are shut out, so the
  // names given with --address are what gets resolved. With --bind-interfaces each instance binds
  // its own address instead of the wildcard, which lets two of them share port 53 in one
  // namespace.
  std::vector<std::string> args = {"dnsmasq",
          "--keep-in-foreground",
          "--conf-file=/dev/null",
          "--port=53",
          "--listen-address=" + ip,
          "--bind-interfaces",
          "--no-resolv",
          "--no-hosts",
          "--user=root",
          "--pid-file=" + tag + ".pid",
          "--dhcp-leasefile=" + tag + ".leases",
          "--log-facility=" + tag + ".log",
          "--address=/" + std::string(kWebName) + "/" + answer};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Polls every 50 ms until ip lists no tentative address in the caller's own namespace. An address
// loses that flag once duplicate address detection is done, so a snapshot taken earlier would
// differ from a later one with nobody having changed anything. An ip run that exits with a failure
// counts as not settled yet and is tried again.
base::Result<void> WaitNoTentativeAddresses(base::Clock::duration timeout) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), timeout);
  for (;;) {
    TRY_ASSIGN(base::Captured run, base::RunCapture(ctx, {"ip", "-6", "addr", "show", "tentative"}));
    if (run.state.Success() && base::TrimSpace(run.output).empty()) return base::Ok();
    if (ctx.IsDone()) return base::Errorf("IPv6 addresses still tentative: {}", run.output);
    TRY(base::SleepFor(ctx, 50ms));
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Topology

base::Result<std::unique_ptr<Topology>> Topology::Create(const std::string& dir) {
  return Create(dir, base::Background());
}

// The object exists before build runs, so when a step fails and TRY returns early, the destructor
// takes down whatever had been made up to then.
base::Result<std::unique_ptr<Topology>> Topology::Create(const std::string& dir, const base::Context& ctx) {
  std::unique_ptr<Topology> topo(new Topology());
  topo->dir_ = dir;
  topo->ctx_ = ctx;
  TRY(topo->build());
  return topo;
}

// Appends the process to peers_, whose order matters because endpoint_ is an index into it. The
// servers share one log; O_APPEND puts each write at the current end, so they do not overwrite one
// another, and build quotes this log when a server does not come up.
base::Result<void> Topology::startPeer(std::vector<std::string> argv) {
  base::SpawnOptions options;
  options.argv = {"ip", "netns", "exec", kPeerNamespace};
  options.argv.insert(options.argv.end(), argv.begin(), argv.end());
  std::string log = dir_ + "/peers.log";
  TRY_ASSIGN(base::UniqueFd out, base::OpenFile(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  options.out = base::Stdio::Fd(out.get());
  options.err = base::Stdio::Fd(out.get());
  TRY_ASSIGN(auto peer, base::Supervised::Start(base::Background(), options));
  peers_.push_back(std::move(peer));
  return base::Ok();
}

base::Result<void> Topology::build() {
  // Set before the script, not after it: a script that fails halfway has already made some links
  // and rules, and the destructor removes them only when this is true.
  namespaceMade_ = true;
  TRY(RunScript(kBuildScript, {kPeerNamespace, kHostLink, kPeerLink}));

  TRY(base::WriteFile(dir_ + "/web.page", kWebPage));
  TRY(WriteExecutable(dir_ + "/serve-web", kServeWeb));
  // fmt fills in the word, while the doubled backslash leaves a backslash and an n for the shell's
  // printf to turn into a newline. ReadGreeting stops at that newline.
  TRY(WriteExecutable(dir_ + "/canary", fmt::format("#!/bin/sh\nprintf '{}\\n'\n", "canary")));
  TRY(base::WriteFile(dir_ + "/peer-resolv.conf", fmt::format("nameserver {}\n", kWebAddr)));
  TRY(RunScript("cp -a /etc/. \"$1\" && cp \"$2\" \"$1/resolv.conf\"", {dir_ + "/peer-etc", dir_ + "/peer-resolv.conf"}));

  // kWeb6Name is given twice, once with each address family, so it resolves to both an IPv4 and an
  // IPv6 address. DnsmasqArgs gives kWebName the IPv4 one alone.
  TRY(startPeer(DnsmasqArgs(dir_, kWebAddr, kWebAddr,
                            {fmt::format("--address=/{}/{}", kWeb6Name, kWebAddr),
                             fmt::format("--address=/{}/{}", kWeb6Name, kWebAddr6)})));
  // The same name gets a different answer here than from the resolver above, so the answer itself
  // shows who was asked: kLeakAddr means that the query went to the resolver on the endpoint's
  // address.
  TRY(startPeer(DnsmasqArgs(dir_, kEndpointAddr, kLeakAddr)));
  TRY(startPeer(
      {"socat", fmt::format("TCP-LISTEN:80,bind={},reuseaddr,fork", kWebAddr), "EXEC:" + dir_ + "/serve-web"}));
  TRY(startPeer({"socat", fmt::format("TCP6-LISTEN:80,bind=[{}],reuseaddr,fork", kWebAddr6),
                 "EXEC:" + dir_ + "/serve-web"}));
  TRY(startPeer({"socat", fmt::format("TCP-LISTEN:{},bind={},reuseaddr,fork", kCanaryPort, kEndpointAddr),
                 "EXEC:" + dir_ + "/canary"}));
  TRY(startPeer({"socat", fmt::format("TCP6-LISTEN:{},bind=[{}],reuseaddr,fork", kCanaryPort, kEndpointAddr6),
                 "EXEC:" + dir_ + "/canary"}));
  // ip netns exec gives the program a mount namespace of its own, so the
  // endpoint's copy of /etc, with its resolver file, is seen by microsocks
  // alone (a file bind-mounted alone would come off when the host replaces
  // its own by a rename).
  endpoint_ = peers_.size();
  // endpoint_ was read just before this call appends, so it is the index of the slot filled here.
  // Six servers come before it, at 0 to 5, which makes it 6.
  TRY(startPeer(endpointArgs()));

  // These checks connect from the host straight over the veth, so they must come before
  // kPeerFirewallScript, which drops just such packets to the servers behind the endpoint.
  for (const auto& [ip, port] : std::vector<std::pair<std::string, uint16_t>>{{kEndpointAddr, kEndpointPort},
                                                                              {kEndpointAddr, kCanaryPort},
                                                                              {kEndpointAddr6, kCanaryPort},
                                                                              {kEndpointAddr, 53},
                                                                              {kWebAddr, 80},
                                                                              {kWebAddr6, 80},
                                                                              {kWebAddr, 53}}) {
    // Short waits, so that an ended context is seen between them.
    auto ready = dns::WaitListening(ip, port, 250ms);
    // The deadline is set after the first try and checked before each further one, so a single
    // address can take about 0.25 + 10 + 0.25 s before it is given up.
    for (auto until = base::Clock::now() + 10s; !ready.ok() && !ctx_.IsDone() && base::Clock::now() < until;) {
      ready = dns::WaitListening(ip, port, 250ms);
    }
    // Checked ahead of the result, so that a cancelled build reports the cancellation and not a
    // server that merely had no time to start.
    TRY(ctx_.Err());
    if (!ready.ok()) {
      return base::Errorf("peer {}:{} not ready: {}; peers said: {}", ip, port, ready.error().message(),
                          base::ReadFileAtMost(dir_ + "/peers.log", 65536).value_or(""));
    }
  }
  TRY(RunScript(kPeerFirewallScript, {kPeerNamespace, kPeerLink}));
  TRY(WaitNoTentativeAddresses(10s));

  // The host's resolver file, in place (the sandbox bind-mounts it), with a
  // modification time of its own.
  {
    // Without O_CREAT the file has to exist already; truncating keeps the same inode, which a bind
    // mount is tied to.
    TRY_ASSIGN(base::UniqueFd fd, base::OpenFile("/etc/resolv.conf", O_WRONLY | O_TRUNC | O_CLOEXEC));
    TRY(base::WriteFully(fd.get(), kHostResolvConf, "/etc/resolv.conf"));
    // The first entry is the access time and the second the modification time. They are set after
    // the write, which would otherwise stamp the current time. TakeSnapshot records the
    // modification time, so even a rewrite with identical content shows up in a Diff.
    timespec times[2] = {{kHostResolvConfMtimeSec, kHostResolvConfMtimeNsec},
                         {kHostResolvConfMtimeSec, kHostResolvConfMtimeNsec}};
    if (futimens(fd.get(), times) != 0) return base::Error::PathErrno(errno, "futimens", "/etc/resolv.conf");
  }
  return base::Ok();
}

// Used by both build and StartEndpoint, so a restarted endpoint is the same as the first one. The
// mount comes before exec, and exec puts microsocks in the shell's place, so no shell is left
// between the supervised process and the server.
std::vector<std::string> Topology::endpointArgs() const {
  return {"sh", "-c", "mount --bind \"$1\" /etc && exec microsocks -i \"$2\" -p \"$3\"", "sh", dir_ + "/peer-etc",
          kEndpointAddr, std::to_string(kEndpointPort)};
}

base::Result<void> Topology::StopEndpoint() {
  if (endpoint_ >= peers_.size() || !peers_[endpoint_]) return base::Error("the endpoint is not running");
  (void)peers_[endpoint_]->Stop(1s);
  // The slot is emptied, not erased, so endpoint_ stays a valid index; StartEndpoint takes the
  // null pointer to mean that a new endpoint may be started.
  peers_[endpoint_].reset();
  return base::Ok();
}

base::Result<void> Topology::StartEndpoint() {
  if (endpoint_ >= peers_.size() || peers_[endpoint_]) return base::Error("the endpoint is running");
  TRY(startPeer(endpointArgs()));
  // startPeer appended the new process, so it is moved into the endpoint's old slot and the null
  // left at the end is dropped. With seven slots and endpoint_ at 6, the new one lands at 7, is
  // swapped to 6, and the size goes back to 7.
  std::swap(peers_[endpoint_], peers_.back());
  peers_.pop_back();
  // Seen from inside the peer namespace: the host's own connection would
  // count as traffic of the host's.
  return RunScript(R"SH(
i=0
until ip netns exec "$1" ss -Hltn "sport = :$2" | grep -q .; do
  i=$((i + 1)); [ "$i" -lt 100 ] || { echo "endpoint not listening"; exit 1; }
  sleep 0.1
done
)SH",
                   {kPeerNamespace, std::to_string(kEndpointPort)});
}

Topology::~Topology() {
  // A slot is null after StopEndpoint. The servers are stopped before the namespace is taken away,
  // and errors are dropped because a destructor has no one to report them to.
  for (auto& peer : peers_) {
    if (peer) (void)peer->Stop(1s);
  }
  peers_.clear();
  // The script below flushes the host's entire nftables ruleset, so it must not run for an object
  // whose build never began.
  if (!namespaceMade_) return;
  // What the servers forked may still run in the peer namespace; the whole
  // ruleset goes, the host's own tables and whatever a failed test left.
  (void)RunScript(R"SH(
ip netns pids "$1" 2>/dev/null | xargs -r kill -KILL
ip netns del "$1" 2>/dev/null || true
ip link del "$2" 2>/dev/null || true
nft flush ruleset
)SH",
                  {kPeerNamespace, kHostLink});
}

// ---------------------------------------------------------------------------
// The second uplink

base::Result<void> AddSecondUplink() {
  // Needs a built Topology, since it adds a rule to the e2epeer table in the peer namespace. That
  // rule drops direct traffic to the web address on the new link, as is done on the first one. The
  // e2euplinks chains start empty with an accept policy and change nothing until rules are added.
  // The default route is left alone; DefaultVia moves it.
  TRY(RunScript(R"SH(
ip link add "$1" type veth peer name "$2" netns "$3"
echo 0 > /proc/sys/net/ipv6/conf/"$1"/accept_dad
ip addr add "$4/24" dev "$1"
ip link set "$1" up
ip -n "$3" addr add "$5/24" dev "$2"
ip -n "$3" link set "$2" up
ip netns exec "$3" nft add rule inet e2epeer input iifname "$2" ip daddr "$6" drop
ip netns exec "$3" nft add table inet e2euplinks
ip netns exec "$3" nft add chain inet e2euplinks input '{ type filter hook input priority -30 ; policy accept ; }'
ip netns exec "$3" nft add chain inet e2euplinks output '{ type filter hook output priority -30 ; policy accept ; }'
)SH",
                {kSecondHostLink, kSecondPeerLink, kPeerNamespace, kSecondHostAddr, kSecondGateway, kWebAddr}));
  return WaitNoTentativeAddresses(10s);
}

// Deleting one end of a veth pair deletes the other, and the routes through the link go with it. A
// missing link is not an error, so this may be called twice. The nft rules added in the peer
// namespace stay until that namespace is deleted.
void RemoveSecondUplink() { (void)RunScript("ip link del \"$1\" 2>/dev/null || true", {kSecondHostLink}); }

// With replace, the default route set up by kBuildScript is exchanged for the new one, where add
// would fail because one exists. The IPv6 default route is not touched.
base::Result<void> DefaultVia(const std::string& gateway, const std::string& link) {
  return RunScript("ip -4 route replace default via \"$1\" dev \"$2\"", {gateway, link});
}

// ---------------------------------------------------------------------------
// The LAN

namespace {

// The host acts as the router: it is the LAN client's default gateway, and the peer namespace gets
// a route back to the LAN range through the host, without which answers to forwarded packets that
// keep their LAN source would go astray. Forwarding is not switched on here; that is left to
// SetIPv4Forwarding.
constexpr char kLanBuildScript[] = R"SH(
ip netns add "$1"
ip link add "$2" type veth peer name "$3" netns "$1"
ip addr add "$5/24" dev "$2"
echo 0 > /proc/sys/net/ipv6/conf/"$2"/accept_dad
ip link set "$2" up
ip -n "$1" link set lo up
ip -n "$1" addr add "$6/24" dev "$3"
ip -n "$1" link set "$3" up
ip -n "$1" route add default via "$5" dev "$3"
ip -n "$4" route add "$7" via 10.200.0.1
iptables -w -A FORWARD -d 192.0.2.3/32 -j DROP
ip6tables -w -A FORWARD -d 2001:db8::3/128 -j DROP
)SH";

}  // namespace

base::Result<std::unique_ptr<Lan>> Lan::Create(const std::string& dir) {
  std::unique_ptr<Lan> lan(new Lan());
  lan->dir_ = dir;
  // Set ahead of the script for the same reason as namespaceMade_: a half-finished set-up still
  // has to be taken down.
  lan->made_ = true;
  TRY(base::WriteFile(dir + "/lan-resolv.conf", fmt::format("nameserver {}\n", kRouterLanAddr)));
  TRY(RunScript(kLanBuildScript, {kLanNamespace, kRouterLanLink, kLanClientLink, kPeerNamespace, kRouterLanAddr,
                                  kLanClientAddr, kLanCIDR}));
  // The router's link-local address, so snapshots taken from now on agree.
  TRY(WaitNoTentativeAddresses(10s));
  return lan;
}

// The route in the peer namespace is removed too, since that namespace outlives the LAN and the ip
// route add of a later Lan would fail on a route that is still there.
Lan::~Lan() {
  if (!made_) return;
  (void)RunScript(R"SH(
ip netns pids "$1" 2>/dev/null | xargs -r kill -KILL
ip netns del "$1" 2>/dev/null || true
ip link del "$2" 2>/dev/null || true
ip -n "$3" route del "$4" 2>/dev/null || true
)SH",
                  {kLanNamespace, kRouterLanLink, kPeerNamespace, kLanCIDR});
}

// The result tells whether the namespace was entered, not how fn fared; when setns fails, fn is
// not called. Just the network namespace changes, so fn still sees the host's /etc/resolv.conf,
// unlike Fetch. Sockets that fn opens stay in the LAN's namespace after the thread has ended. An
// exception leaving fn would terminate the whole process.
base::Result<void> Lan::Run(const std::function<void()>& fn) const {
  const std::string path = std::string("/run/netns/") + kLanNamespace;
  TRY_ASSIGN(base::UniqueFd ns, base::OpenFile(path, O_RDONLY | O_CLOEXEC));
  base::Result<void> entered = base::Ok();
  // A thread of its own: setns moves only the calling thread, and this one
  // ends with it.
  std::thread([&] {
    // entered is written by this thread and read after join, so it needs no lock.
    if (setns(ns.get(), CLONE_NEWNET) != 0) {
      entered = base::Error::PathErrno(errno, "setns", path);
      return;
    }
    fn();
  }).join();
  return entered;
}

base::Result<Fetched> Lan::Fetch(const std::string& url, base::Clock::duration timeout,
                                 const std::vector<std::string>& extra) const {
  // Dividing by 1000.0 keeps the fraction: 2500 ms becomes "2.5" for --max-time. The process
  // itself gets 5 s more, so that curl normally hits its own limit first and can say so in its
  // output and exit code.
  auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count() / 1000.0;
  // ip netns exec gives curl a mount namespace of its own, so the LAN
  // client's resolver file is seen by it alone.
  std::vector<std::string> argv = {"ip",
                                   "netns",
                                   "exec",
                                   kLanNamespace,
                                   "sh",
                                   "-c",
                                   "mount --bind \"$1\" /etc/resolv.conf && shift && exec curl \"$@\"",
                                   "sh",
                                   dir_ + "/lan-resolv.conf",
                                   "-sS",
                                   "--max-time",
                                   fmt::format("{:.1f}", seconds),
                                   "-D",
                                   "-"};
  // The fixed script takes the resolver file as $1, mounts it, shifts it off and hands the rest to
  // curl, so the extra options must come after the file. A failed fetch is still a successful
  // call: curl's exit state is in Fetched for the caller to check. With -D - the headers precede
  // the body in the output.
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  auto ctx = base::TimeoutOnly(base::Background(), timeout + 5s);
  TRY_ASSIGN(base::Captured run, base::RunCapture(ctx, argv));
  return Fetched{run.state, run.output};
}

// This changes the host's own setting, which TakeSnapshot records as ip_forward, so changing it
// between two snapshots shows up in their Diff.
base::Result<void> SetIPv4Forwarding(bool on) {
  return RunScript("echo \"$1\" > /proc/sys/net/ipv4/ip_forward", {on ? "1" : "0"});
}

// ---------------------------------------------------------------------------
// Snapshots

namespace {

// The kind chooses how Normalise removes what changes by itself, such as packet counters, before
// texts are compared.
struct SnapshotSource {
  const char* name;
  std::vector<std::string> argv;
  enum { kJson, kNft, kIptables } kind;
};

std::string Normalise(const std::string& text, decltype(SnapshotSource::kind) kind) {
  switch (kind) {
    case SnapshotSource::kJson: {
      // Printing the parsed value again with an indent puts each field on a line of its own, which
      // makes a difference easier to find. Text that does not parse is kept as it came.
      auto json = base::DecodeOne(text);
      return json.ok() ? json->dump(1) : text;
    }
    case SnapshotSource::kNft:
      // Counters move with traffic: "counter packets 12 bytes 3400" becomes "counter", while a
      // rule's having a counter at all still counts.
      return std::regex_replace(text, std::regex("counter packets [0-9]+ bytes [0-9]+"), "counter");
    case SnapshotSource::kIptables: {
      std::istringstream in(text);
      std::string out, line;
      while (std::getline(in, line)) {
        // The # lines of iptables-save carry the time of the run, so they would differ between two
        // otherwise equal snapshots.
        if (line.starts_with("#")) continue;
        // A chain line such as ":INPUT ACCEPT [12:3400]" becomes ":INPUT ACCEPT [0:0]".
        out += std::regex_replace(line, std::regex("\\[[0-9]+:[0-9]+\\]"), "[0:0]") + "\n";
      }
      return out;
    }
  }
  return text;
}

}  // namespace

// A missing part and an empty one look alike to the caller. The reference points into this
// snapshot, or at a static empty string, so it must not be kept longer than the snapshot.
const std::string& Snapshot::Part(const std::string& name) const {
  static const std::string kNone;
  for (const auto& [n, text] : parts) {
    if (n == name) return text;
  }
  return kNone;
}

base::Result<Snapshot> TakeSnapshot() {
  // The names serve as keys: WithoutEmptyTables looks for "nft ruleset" and "iptables", and Diff's
  // ignore list matches against them, so a rename has to be made there as well.
  static const std::vector<SnapshotSource> kSources = {
      {"routes -4", {"ip", "-4", "-j", "route", "show", "table", "all"}, SnapshotSource::kJson},
      {"routes -6", {"ip", "-6", "-j", "route", "show", "table", "all"}, SnapshotSource::kJson},
      {"rules -4", {"ip", "-4", "-j", "rule", "show"}, SnapshotSource::kJson},
      {"rules -6", {"ip", "-6", "-j", "rule", "show"}, SnapshotSource::kJson},
      {"addresses", {"ip", "-j", "address", "show"}, SnapshotSource::kJson},
      {"links", {"ip", "-j", "link", "show"}, SnapshotSource::kJson},
      {"nft ruleset", {"nft", "list", "ruleset"}, SnapshotSource::kNft},
      {"iptables", {"iptables-save"}, SnapshotSource::kIptables},
      {"ip6tables", {"ip6tables-save"}, SnapshotSource::kIptables},
  };
  Snapshot snap;
  // One limit of 20 s is shared by all the commands. If one fails, the whole snapshot fails,
  // because a part left out would later be compared as empty text.
  auto ctx = base::TimeoutOnly(base::Background(), 20s);
  for (const auto& source : kSources) {
    TRY_ASSIGN(base::Captured run, base::RunCapture(ctx, source.argv));
    if (!run.state.Success()) {
      return base::Errorf("snapshot {}: {}: {}", source.name, run.state.String(), run.output);
    }
    snap.parts.emplace_back(source.name, Normalise(run.output, source.kind));
  }
  TRY_ASSIGN(std::string forwarding, base::ReadFileAtMost("/proc/sys/net/ipv4/ip_forward", 64));
  snap.parts.emplace_back("ip_forward", forwarding);
  TRY_ASSIGN(std::string validMark, base::ReadFileAtMost("/proc/sys/net/ipv4/conf/all/src_valid_mark", 64));
  snap.parts.emplace_back("src_valid_mark", validMark);
  TRY_ASSIGN(std::string resolv, base::ReadFileAtMost("/etc/resolv.conf", 1 << 20));
  snap.parts.emplace_back("resolv.conf", resolv);
  TRY_ASSIGN(struct stat st, base::Stat("/etc/resolv.conf"));
  // The nanoseconds are padded to nine digits, so 5 s and 42 ns reads 5.000000042 and cannot be
  // mistaken for 5.42.
  snap.parts.emplace_back("resolv.conf mtime", fmt::format("{}.{:09}", st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
  return snap;
}

// Walks the parts of want: one that got lacks is compared as empty text, and one that only got has
// is not reported. An empty result means no difference outside the ignored parts.
std::string Diff(const Snapshot& want, const Snapshot& got, const std::vector<std::string>& ignore) {
  std::string out;
  for (const auto& [name, text] : want.parts) {
    if (std::find(ignore.begin(), ignore.end(), name) != ignore.end()) continue;
    const std::string& other = got.Part(name);
    if (other == text) continue;
    out += fmt::format("--- {} differs\nwant:\n{}\ngot:\n{}\n", name, text, other);
  }
  return out;
}

Snapshot WithoutEmptyTables(Snapshot snap) {
  for (auto& [name, text] : snap.parts) {
    if (name != "nft ruleset" && name != "iptables") continue;
    const bool nft = name == "nft ruleset";
    std::string kept;
    std::string block;
    bool ruled = false;
    for (const std::string& line : base::Split(text, "\n")) {
      const std::string_view word = base::TrimSpace(line);
      const bool starts = nft ? line.starts_with("table ") : line.starts_with("*");
      if (starts) {
        block.clear();
        ruled = false;
      }
      // An empty block means that no table is open, so this line lies between tables and is kept
      // as it is.
      if (block.empty() && !starts) {
        kept += line + "\n";
        continue;
      }
      block += line + "\n";
      if (nft) {
        // Whatever is not known to be mere framing counts as content, so a table with a set but no
        // rules is kept as well.
        ruled = ruled || !(word.empty() || word.starts_with("table ") || word.starts_with("chain ") ||
                           word.starts_with("type ") || word == "}");
      } else {
        ruled = ruled || word.starts_with("-A ");
      }
      // The nft line is compared untrimmed on purpose: a chain's closing brace is indented, and
      // just the table's own stands at the start of a line. Trimmed, the first chain would end the
      // block too early.
      const bool ends = nft ? line == "}" : word == "COMMIT";
      if (ends) {
        if (ruled) kept += block;
        block.clear();
      }
    }
    text = kept;
  }
  return snap;
}

// ---------------------------------------------------------------------------
// Probes

base::Result<std::string> ReadGreeting(const std::string& ip, uint16_t port, base::Clock::duration timeout) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), timeout);
  TRY_ASSIGN(base::UniqueFd conn, base::ConnectTcp(ctx, ip, port));
  std::string text;
  char buf[256];
  // One time limit covers connecting and reading. A server that closes before sending a newline
  // gives a success with partial or empty text, which UnreachedCanaries catches by comparing it
  // with the expected greeting.
  while (text.find('\n') == std::string::npos) {
    TRY_ASSIGN(size_t n, base::ReadSome(ctx, conn.get(), buf, sizeof buf));
    if (n == 0) break;
    text.append(buf, n);
  }
  return text;
}

namespace {

// Skips one (possibly compressed) name; false when it runs past the end.
bool SkipName(std::string_view msg, size_t& at) {
  while (at < msg.size()) {
    // char may be signed, so without the cast a byte of 192 or more would come out negative and
    // miss the pointer test below.
    auto len = static_cast<uint8_t>(msg[at]);
    if (len == 0) {
      at += 1;
      return true;
    }
    // A length byte with its top two bits set starts a compression pointer, which is two bytes
    // long and ends the name. It is not followed, since the callers need only the position after
    // the name.
    if (len >= 192) {
      at += 2;
      return at <= msg.size();
    }
    // Steps over the length byte and the label: with "www" at 12, the next length byte is at 12 +
    // 1 + 3 = 16.
    at += 1 + len;
  }
  return false;
}

base::Result<std::string> FirstAddress(std::string_view answer) {
  if (answer.size() < 12) return base::Error("short DNS answer");
  dns::HeaderView head = dns::ParseHeader(answer);
  if (!head.qr || head.rcode != 0) return base::Errorf("DNS answer with rcode {}", head.rcode);
  // The header is 12 bytes long. Each question after it is a name followed by 4 bytes of type and
  // class.
  size_t at = 12;
  for (int i = 0; i < head.qd; ++i) {
    if (!SkipName(answer, at)) return base::Error("malformed DNS question");
    at += 4;
  }
  for (int i = 0; i < head.an; ++i) {
    // After the name come 10 fixed bytes: type 2, class 2, time to live 4 and data length 2, which
    // is why the length is read at offset 8. The bounds check has to come before the two Get16
    // reads.
    if (!SkipName(answer, at) || at + 10 > answer.size()) return base::Error("malformed DNS answer");
    uint16_t type = dns::Get16(answer, at);
    uint16_t length = dns::Get16(answer, at + 8);
    at += 10;
    if (at + length > answer.size()) return base::Error("malformed DNS answer");
    if (type == dns::kTypeA && length == 4) {
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, answer.data() + at, text, sizeof text);
      return std::string(text);
    }
    // Records of other types, a CNAME ahead of the address for instance, are stepped over by their
    // length.
    at += length;
  }
  return base::Error("DNS answer without an address");
}

base::Result<std::string> UdpQuery(const std::string& server, std::string_view query, base::Clock::duration timeout) {
  base::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Error::Errno(errno, "socket");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  if (inet_pton(AF_INET, server.c_str(), &to.sin_addr) != 1) return base::Errorf("bad address {}", server);
  // Connecting a UDP socket sends nothing, but it makes the kernel pass on datagrams from this
  // server alone and report a refused port as an error, so a closed port need not use up the whole
  // timeout.
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    return base::Error::Errno(errno, "connect");
  }
  if (send(fd.get(), query.data(), query.size(), 0) < 0) return base::Error::Errno(errno, "send");
  auto [ctx, cancel] = base::WithTimeout(base::Background(), timeout);
  TRY(base::WaitFd(ctx, fd.get(), POLLIN));
  // Larger than the biggest possible UDP payload, so recv cannot cut an answer short.
  std::string buf(65536, '\0');
  ssize_t n = recv(fd.get(), buf.data(), buf.size(), 0);
  if (n < 0) return base::Error::Errno(errno, "recv");
  buf.resize(static_cast<size_t>(n));
  return buf;
}

}  // namespace

base::Result<std::string> ResolveWebName(const std::string& server, bool tcp, base::Clock::duration timeout) {
  // Atomic because ProbeCanaries makes two of these calls at once on different threads, and each
  // query should have its own ID.
  static std::atomic<uint16_t> nextId{0x4e00};
  std::string query = dns::Query(++nextId, kWebName, dns::kTypeA);
  if (!tcp) {
    TRY_ASSIGN(std::string answer, UdpQuery(server, query, timeout));
    return FirstAddress(answer);
  }
  TRY_ASSIGN(base::SocketAddr addr, dns::Addr(server, 53));
  TRY_ASSIGN(auto answers, dns::TcpExchange(addr, {query}, timeout));
  return FirstAddress(answers.at(0));
}

// curl looks the name up with the host's own resolver settings, so this exercises name resolution
// as well as the connection. FetchURL leaves it to the URL whether a lookup is needed.
base::Result<Fetched> FetchWebByName(base::Clock::duration timeout, const std::vector<std::string>& extra) {
  auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count() / 1000.0;
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", fmt::format("{:.1f}", seconds), "-D", "-"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(fmt::format("http://{}/", kWebName));
  auto ctx = base::TimeoutOnly(base::Background(), timeout + 5s);
  TRY_ASSIGN(base::Captured run, base::RunCapture(ctx, argv));
  return Fetched{run.state, run.output};
}

base::Result<Fetched> FetchURL(const std::string& url, base::Clock::duration timeout,
                               const std::vector<std::string>& extra) {
  auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count() / 1000.0;
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", fmt::format("{:.1f}", seconds), "-D", "-"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  auto ctx = base::TimeoutOnly(base::Background(), timeout + 5s);
  TRY_ASSIGN(base::Captured run, base::RunCapture(ctx, argv));
  return Fetched{run.state, run.output};
}

// The probes run side by side, so blocked ones cost about one bound in total, not four. A probe's
// failure is a result like any other and is returned in its field. The get calls wait for the
// threads, which keeps the captured bound alive long enough.
CanaryResults ProbeCanaries(base::Clock::duration bound) {
  auto tcp4 = std::async(std::launch::async, [&] { return ReadGreeting(kEndpointAddr, kCanaryPort, bound); });
  auto tcp6 = std::async(std::launch::async, [&] { return ReadGreeting(kEndpointAddr6, kCanaryPort, bound); });
  auto dnsUdp = std::async(std::launch::async, [&] { return ResolveWebName(kEndpointAddr, false, bound); });
  auto dnsTcp = std::async(std::launch::async, [&] { return ResolveWebName(kEndpointAddr, true, bound); });
  return {tcp4.get(), tcp6.get(), dnsUdp.get(), dnsTcp.get()};
}

namespace {

// result points into the CanaryResults given to Views, so a view must not outlive it.
struct CanaryView {
  const char* what;
  const base::Result<std::string>* result;
  std::string want;
};

std::vector<CanaryView> Views(const CanaryResults& got) {
  return {{"TCP canary", &got.tcp4, kCanaryGreeting},
          {"IPv6 canary", &got.tcp6, kCanaryGreeting},
          {"resolver over UDP", &got.dnsUdp, kLeakAddr},
          {"resolver over TCP", &got.dnsTcp, kLeakAddr}};
}

}  // namespace

// Any answer counts as reached, whatever its text, because getting one at all means that a
// connection or query got through. An empty string means that no canary was reached.
std::string ReachedCanaries(const CanaryResults& got) {
  std::string out;
  for (const auto& view : Views(got)) {
    if (!view.result->ok()) continue;
    out += fmt::format("{} reached outside the tunnel: {}\n", view.what, base::Quote(**view.result));
  }
  return out;
}

// Stricter than the opposite of ReachedCanaries: a canary that answers with an unexpected text is
// listed too. An empty string means that each one answered as expected.
std::string UnreachedCanaries(const CanaryResults& got) {
  std::string out;
  for (const auto& view : Views(got)) {
    if (!view.result->ok()) {
      out += fmt::format("{} unreachable: {}\n", view.what, view.result->error().message());
    } else if (**view.result != view.want) {
      out += fmt::format("{} answered {}, not {}\n", view.what, base::Quote(**view.result), base::Quote(view.want));
    }
  }
  return out;
}

// Files that cannot be read are left out, and a directory that is missing or fails during the walk
// ends it with what was gathered so far, without an error. The order is the file system's, so sort
// before comparing two trees.
std::vector<std::pair<std::string, std::string>> ReadTree(const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> files;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Kept apart from ec, which ends the loop: trouble with the type of one entry skips just that
    // entry.
    std::error_code typeError;
    if (!it->is_regular_file(typeError)) continue;
    auto content = base::ReadFileAtMost(it->path().string(), 1 << 20);
    if (content.ok()) files.emplace_back(it->path().string(), *content);
  }
  return files;
}

// ---------------------------------------------------------------------------
// The daemon

base::Result<std::unique_ptr<Daemon>> Daemon::Start(const std::string& program, const std::string& dir,
                                                    const std::vector<std::string>& flags,
                                                    const std::vector<std::string>& env) {
  std::unique_ptr<Daemon> daemon(new Daemon());
  daemon->socket_ = dir + "/talvorod.sock";
  daemon->logPath_ = dir + "/talvorod.log";
  daemon->stateDir_ = dir + "/state";
  // Appending means that a second daemon started in the same directory adds to the first one's
  // log, and Log then returns the output of both. The state directory is shared in the same way.
  TRY_ASSIGN(base::UniqueFd log, base::OpenFile(daemon->logPath_, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  base::SpawnOptions options;
  options.argv = {program, "-socket", daemon->socket_, "-state-dir", daemon->stateDir_};
  options.argv.insert(options.argv.end(), flags.begin(), flags.end());
  if (!env.empty()) options.env = base::EnvironWith(env);
  options.out = base::Stdio::Fd(log.get());
  options.err = base::Stdio::Fd(log.get());
  TRY_ASSIGN(daemon->process_, base::Spawn(options));

  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
  for (;;) {
    // Looked at before the socket, so that a daemon which dies at start is reported at once with
    // its exit state and log instead of after the full 10 s.
    if (auto state = daemon->process_.TryWait()) {
      return base::Errorf("talvorod ended at start ({}): {}", state->String(), daemon->Log());
    }
    // Early failures are expected, as the socket may not exist yet; the daemon counts as ready
    // once it answers status with OK.
    auto reply = daemon->Send("status", "", 1s);
    if (reply.ok() && reply->OK) return daemon;
    // Returning an error destroys daemon, whose destructor stops the process, so none is left
    // running.
    if (ctx.IsDone()) {
      return base::Errorf("talvorod does not answer on {}: {}; it said: {}", daemon->socket_,
                          reply.ok() ? Describe(*reply) : reply.error().message(), daemon->Log());
    }
    (void)base::SleepFor(ctx, 50ms);
  }
}

// Guards against an object whose Spawn failed and a process that has already ended.
Daemon::~Daemon() {
  if (process_.valid() && !process_.Exited()) (void)Stop(2s);
}

base::Result<ipc::Response> Daemon::Send(const std::string& command, const std::string& envelope,
                                         base::Clock::duration timeout) {
  auto ctx = base::TimeoutOnly(base::Background(), timeout);
  return ipc::Send(ctx, socket_, command, envelope, std::nullopt, std::nullopt);
}

// Does the exchange by hand to keep the reply's raw bytes beside the parsed response. The request
// goes out as one line of JSON, and a single time limit covers connecting, writing and reading.
base::Result<Daemon::Exchanged> Daemon::Exchange(const ipc::Request& request, base::Clock::duration timeout) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), timeout);
  TRY_ASSIGN(base::UniqueFd conn, base::ConnectUnix(ctx, socket_));
  TRY(base::WriteAll(ctx, conn.get(), base::Encode(ipc::ToJson(request)) + "\n"));
  // The daemon closes the connection after its one reply.
  Exchanged out;
  char buf[4096];
  for (;;) {
    TRY_ASSIGN(size_t n, base::ReadSome(ctx, conn.get(), buf, sizeof buf));
    if (n == 0) break;
    out.raw.append(buf, n);
    if (out.raw.size() > (1 << 20)) return base::Error("reply exceeds 1 MiB");
  }
  TRY_ASSIGN(base::Json json, base::DecodeOne(out.raw));
  TRY(ipc::FromJson(json, out.response));
  return out;
}

// Waits for the end as well, so after a success the process is gone and another daemon can be
// started on the same directory.
base::Result<base::ExitState> Daemon::Kill() {
  TRY(process_.Kill());
  return process_.Wait(base::TimeoutOnly(base::Background(), 10s));
}

base::Result<base::ExitState> Daemon::WaitEnded(base::Clock::duration timeout) {
  return process_.Wait(base::TimeoutOnly(base::Background(), timeout));
}

base::Result<base::ExitState> Daemon::Stop(base::Clock::duration grace) {
  // A process that has already ended just has its state returned, so calling this twice does no
  // harm.
  if (auto state = process_.TryWait()) return *state;
  TRY(process_.Signal(SIGTERM));
  auto waited = process_.Wait(base::TimeoutOnly(base::Background(), grace));
  // When the wait fails, by running out of time for instance, the daemon is killed, so a call can
  // take the grace time plus Kill's 10 s. The result is a success either way; the exit state tells
  // a daemon that ended by itself from one that was killed.
  if (waited.ok()) return waited;
  return Kill();
}

// An unreadable log gives an empty string, which lets the error messages in Start include it
// without a check.
std::string Daemon::Log() const { return base::ReadFileAtMost(logPath_, 1 << 20).value_or(""); }

std::string Describe(const ipc::Response& response) { return ipc::ToJson(response).dump(); }

}  // namespace talvoro::e2e
