// Server construction, the serving lifecycle, dispatch and the status report.
#include "daemon/server.h"

#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/files.h"
#include "base/process.h"
#include "base/socket.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "daemon/control_socket.h"
#include "daemon/doctor.h"
#include "daemon/journal.h"
#include "ipc/server.h"

namespace talvoro::daemon {

using base::Error;
using base::Result;

// Builds the daemon's server, runs it and answers its requests. New turns validated options into
// settings and fills in the runtimes and replaceable operations. Run takes the lock, puts the
// guards up, opens the control socket and serves it, while small local objects undo the steps in
// reverse order whichever way it returns. handle picks the operation by the command's name, and
// the commands that change the session first stop auto-connect, so that the two do not compete.
// status merges the runtimes, the network manager and the session's snapshot into one report.
bool defaultPathExists(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a file counts and a dangling link does not. Any
  // failure of stat reads as absent.
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// if_nametoindex returns 0 when no interface has the name; real indexes start at 1.
bool defaultInterfaceAvailable(const std::string& name) { return !name.empty() && if_nametoindex(name.c_str()) != 0; }

bool defaultCommandAvailable(const std::string& name) { return !name.empty() && base::LookPath(name).ok(); }

namespace {

std::string formatTime(const std::optional<TimePoint>& t) { return t ? base::FormatRFC3339(*t) : std::string(); }

// How long the boot guard's removal may take when the daemon stops.
constexpr auto kBootGuardRemovalTimeout = std::chrono::seconds(2);

// Runs on options that validateOptions has accepted, so it has no error to return: a value that
// matches nothing leaves its field at the default. A KillSwitchMode other than nft or iptables,
// for example, stays kNone.
settings readSettings(const Options& opts, netops::Mode mode) {
  settings s;
  s.netopsMode = mode;
  s.tunOpen = opts.TunMode == "open";
  s.tun2socksExternal = opts.Tun2SocksMode == "external";
  if (opts.KillSwitchMode == "nft") s.killSwitch = KillSwitch::kNft;
  if (opts.KillSwitchMode == "iptables") s.killSwitch = KillSwitch::kIptables;
  auto dns = netops::ParseDNSMode(opts.DNSMode);
  s.dnsMode = dns.ok() ? *dns : std::string();
  // Trimmed and lowercased before the comparison, so " Router " turns the gateway on too, whereas
  // TunMode above must match exactly.
  s.gateway = base::ToLowerASCII(base::TrimSpace(opts.GatewayMode)) == "router";
  s.legacy = isLegacyAccessProtocol(opts.AccessProtocol);
  s.accessURL = std::string(base::TrimSpace(opts.AccessURL));
  if (auto ipv6 = parseIPv6Mode(opts.IPv6); ipv6.ok()) s.ipv6 = *ipv6;
  return s;
}

}  // namespace

Result<void> checkStateDirectories(const std::string& stateDir) {
  // Parents first, so a missing one explains the missing ones below it.
  const std::string dirs[] = {stateDir, stateDir + "/netops", netops::DNSMasqBackupDir(stateDir), stateDir + "/xray",
                              stateDir + "/legacy"};
  for (const std::string& dir : dirs) {
    auto checked = base::CheckPrivateDir(dir, "state directory");
    // A missing directory is skipped instead of ending the loop, because its siblings may exist:
    // without xray, legacy is still checked. Any other failure returns at once.
    if (!checked.ok() && base::Is(checked.error(), base::Code::kNotFound)) continue;
    TRY(checked);
  }
  return base::Ok();
}

namespace {

Result<int> readBooleanSysctl(std::string_view key) {
  std::string path = "/proc/sys/" + std::string(key);
  // The prefix "/proc/sys/" is 10 characters long, so only the key is rewritten:
  // net.ipv4.conf.all.src_valid_mark becomes /proc/sys/net/ipv4/conf/all/src_valid_mark. Every dot
  // turns into a slash, so a key must have no dot inside one of its parts.
  std::replace(path.begin() + 10, path.end(), '.', '/');
  TRY_ASSIGN(std::string text, base::ReadFileAtMost(path, 64));
  std::string_view value = base::TrimSpace(text);
  // Compared as text after trimming the newline; a 2 or an empty file is an error and is not taken
  // for a boolean.
  if (value == "0") return 0;
  if (value == "1") return 1;
  return base::Errorf("{}: unexpected value {}", key, base::Quote(value));
}

}  // namespace

Result<int> defaultReadSrcValidMark() { return readBooleanSysctl("net.ipv4.conf.all.src_valid_mark"); }

Result<int> defaultReadIPv6Disabled() { return readBooleanSysctl("net.ipv6.conf.all.disable_ipv6"); }

netops::RollbackPolicy loadedRollbackPolicy(const Options& opts) {
  return netops::RollbackPolicyForStateDir(opts.StateDir, opts.TunName);
}

Result<std::unique_ptr<Server>> Server::New(Options opts) {
  opts = normalizeOptions(std::move(opts));
  TRY_ASSIGN(netops::Mode mode, validateOptions(opts));
  // The manager built next reads its state file from below this directory, and that file holds
  // rollback commands, so the directories are checked before anything in them is read.
  TRY(checkStateDirectories(opts.StateDir));
  TRY_ASSIGN(
      netops::Manager manager,
      netops::NewPersistentManager(netops::ModeName(mode),
                                   std::make_shared<netops::ExecRunner>(std::chrono::seconds(opts.HostCommandTimeout)),
                                   netops::StatePath(opts.StateDir), loadedRollbackPolicy(opts)));
  settings s = readSettings(opts, mode);
  // The constructor is private, out of reach of std::make_unique, hence the plain new. opts is
  // moved from here, so the lines below read the options through o.
  std::unique_ptr<Server> server(new Server(std::move(opts), std::move(s)));
  const Options& o = server->opts;
  server->netops = std::move(manager);
  if (!server->cfg.accessURL.empty()) server->accessProvider = server->newHTTPProvider(server->cfg.accessURL);
  server->xray = newXrayRuntime(o.XrayBinary, o.StateDir + "/xray");
  server->tun2socks = newTun2SocksRuntime(o.Tun2SocksBinary);
  server->dnsproxy = newDNSProxyRuntime();
  server->legacy = newLegacyRuntime(o.LegacyBinary, o.StateDir + "/legacy");
  server->openTun = defaultOpenTun;
  server->discoverDefaultRoute = netops::DiscoverDefaultRoute;
  server->discoverDeviceNetworks = netops::DiscoverDeviceNetworks;
  server->discoverEndpointRoute = netops::DiscoverEndpointRoute;
  server->discoverDefaultRoute6 = netops::DiscoverDefaultRoute6;
  server->discoverEndpointRoute6 = netops::DiscoverEndpointRoute6;
  server->commandAvailable = defaultCommandAvailable;
  server->pathExists = defaultPathExists;
  server->interfaceAvailable = defaultInterfaceAvailable;
  server->chownSocket = defaultChownSocket;
  server->lookupGroupID = defaultLookupGroupID;
  server->readSrcValidMark = defaultReadSrcValidMark;
  server->readIPv6Disabled = defaultReadIPv6Disabled;
  // A mode that is off or does not parse leaves splitGroups empty, which splitGroup() hands on as
  // null and admitToSplitGroup answers with a refusal.
  if (auto split = parseSplitTunnelMode(o.SplitTunnel); split.ok() && *split != netops::SplitMode::kOff) {
    server->splitGroups.emplace(*split, splitTunnelCgroup(o));
  }
  SessionSettings session;
  session.apply = server->cfg.apply();
  session.tunOpen = server->cfg.tunOpen;
  session.tun2socksExternal = server->cfg.tun2socksExternal;
  session.gateway = server->cfg.gateway;
  session.gatewayDNSListen = std::string(base::TrimSpace(o.GatewayDNSListen));
  session.tunName = o.TunName;
  session.stateDir = o.StateDir;
  session.transportGuard = o.TransportGuard;
  session.deadServerCheck = o.DeadServerCheck;
  session.watchIPv6 = server->cfg.ipv6Tunnel();
  // SessionHost is a private base, so this conversion works only inside the class.
  SessionHost& host = *server;
  server->session_ = std::make_unique<Session>(host, std::move(session));
  return server;
}

// Auto-connect goes first because its attempts work on the session. The session goes next, while
// the runtimes, the manager and the operations it reaches through SessionHost still exist; those
// members are destroyed only after this body.
Server::~Server() {
  autoConnect_.reset();
  session_.reset();
}

Result<void> Server::startSupervision(const base::Context& ctx) {
  return session_->StartSupervision(ctx, supervisorLimits, networkMonitorLimits, cfg.apply());
}

void Server::stopSupervision() { session_->StopSupervision(); }

HealOutcome Server::heal(const base::Context& ctx, bool deep, bool mayRestart) {
  return session_->Heal(ctx, HealRequest{deep, mayRestart});
}

Result<std::unique_ptr<tunDevice>> Server::openTunDevice(const std::string& name) {
  // The default is chosen at the time of the call, so clearing the operation after New is allowed.
  // The route and link queries below do the same.
  auto open = openTun ? openTun : defaultOpenTun;
  return open(name);
}

Result<netops::DefaultRoute> Server::defaultRoute(const base::Context& ctx, const base::IPAddr& endpoint) {
  return defaultRouteFor(ctx, endpoint);
}

Result<netops::DefaultRoute> Server::defaultRouteFor(const base::Context& ctx, const base::IPAddr& endpoint) {
  if (cfg.ipv6Tunnel() && endpoint.Is6() && !endpoint.Is4In6()) {
    auto discover6 = discoverDefaultRoute6 ? discoverDefaultRoute6 : netops::DiscoverDefaultRoute6;
    return discover6(ctx);
  }
  auto discover = discoverDefaultRoute ? discoverDefaultRoute : netops::DiscoverDefaultRoute;
  return discover(ctx);
}

Result<netops::RouteSnapshot> Server::endpointRoute(const base::Context& ctx, const base::IPAddr& endpoint) {
  // The family test must stay the same as in defaultRouteFor: a plan holds both answers, and they
  // have to describe one address family.
  if (cfg.ipv6Tunnel() && endpoint.Is6() && !endpoint.Is4In6()) {
    auto discover6 = discoverEndpointRoute6 ? discoverEndpointRoute6 : netops::DiscoverEndpointRoute6;
    return discover6(ctx, endpoint);
  }
  auto discover = discoverEndpointRoute ? discoverEndpointRoute : netops::DiscoverEndpointRoute;
  return discover(ctx, endpoint);
}

Result<std::string> Server::linkDNS(const base::Context& ctx, const std::string& link) {
  auto query = resolvedLinkDNS ? resolvedLinkDNS : defaultResolvedLinkDNS;
  return query(ctx, link);
}

Result<void> Server::configureControlSocket(const std::string& path) {
  std::string group(base::TrimSpace(opts.SocketGroup));
  if (!group.empty()) {
    auto lookup = lookupGroupID ? lookupGroupID : defaultLookupGroupID;
    // A group that cannot be found fails the start, so the daemon does not go on with a socket its
    // configured group cannot use.
    TRY_ASSIGN(gid_t gid, lookup(group));
    auto change = chownSocket ? chownSocket : defaultChownSocket;
    if (auto changed = change(path, gid); !changed.ok()) {
      return base::Wrap(changed.error(), fmt::format("set control socket group {}", base::Quote(group)));
    }
  }
  // Set explicitly, whether or not a group was given. On Linux, connecting to the socket needs
  // write permission on it, so 0660 admits the owner and the group and nobody else but root.
  if (::chmod(path.c_str(), 0660) != 0) return Error::PathErrno(errno, "chmod", path);
  return base::Ok();
}

Result<void> Server::Run(const base::Context& ctx) {
  // Declared first and so destroyed last: another daemon on the same state directory cannot get in
  // while this one is still removing its socket and guards.
  TRY_ASSIGN(daemonLock lock, acquireDaemonLock(opts.StateDir + "/talvorod.lock"));
  // Again now that the lock has made the state directory: one made by
  // someone else since New must not be used either.
  TRY(checkStateDirectories(opts.StateDir));

  TRY_ASSIGN(bool bootGuard, applyGatewayBootFailClosedGuard(ctx));
  // Destroyed after the socket guard below and before the lock.
  struct RemoveBootGuard {
    Server* server;
    bool applied;
    ~RemoveBootGuard() {
      // Nothing is undone unless this run applied the guard.
      if (!applied) return;
      // A fresh context, because the one given to Run has usually ended by now and would cancel
      // the removal before it began. The timeout keeps a stuck command from holding up the stop.
      auto [c, cancel] = base::WithTimeout(base::Background(), kBootGuardRemovalTimeout);
      (void)server->rollbackGatewayBootFailClosedGuard(c);
    }
  } removeBootGuard{this, bootGuard};
  prepareAutoConnect(ctx);

  // The lockdown block (or, with the option off, its removal) before the
  // socket: it stays on the host when the daemon stops.
  TRY_ASSIGN(bool lockdown, startLockdown(ctx));
  struct StopLockdown {
    Server* server;
    bool started;
    ~StopLockdown() { server->stopLockdown(started); }
  } stopLockdownOnExit{this, lockdown};

  const std::string& socketPath = opts.SocketPath;
  // A bare file name has no directory to create.
  if (std::string dir = base::DirName(socketPath); !dir.empty() && dir != ".") TRY(base::MkdirAll(dir, 0755));
  // A socket file left by an earlier run would make bind fail with "address already in use". The
  // lock is already held, so no other daemon on this state directory is serving on it.
  TRY(removeSocketPath(socketPath));

  // 0777 without 0117 is 0660, so the socket is closed to others from the moment it exists, not
  // only after the chmod in configureControlSocket. The mask belongs to the whole process, so it
  // is put back right after the call, before a failure can return.
  mode_t previous = ::umask(0117);
  auto listener = base::ListenUnix(socketPath);
  ::umask(previous);
  if (!listener.ok()) return listener.error();

  // From here on the socket file is ours: remove it on every way out, before
  // the boot guard and the lock are released.
  struct RemoveSocket {
    const std::string& path;
    ~RemoveSocket() { (void)removeSocketPath(path); }
  } removeOnExit{socketPath};

  if (auto configured = configureControlSocket(socketPath); !configured.ok()) {
    listener->Reset();
    return configured.error();
  }
  TRY(startSupervision(ctx));
  struct StopSupervision {
    Server* server;
    ~StopSupervision() { server->stopSupervision(); }
  } stopSupervisionOnExit{this};
  startAutoConnect(ctx);
  // The last of these guards and so the first to run. On the way out auto-connect stops, then
  // supervision, then the socket file goes, then the lockdown marking, the boot guard and the
  // lock. Moving a declaration changes that order.
  struct StopAutoConnect {
    Server* server;
    ~StopAutoConnect() { server->stopAutoConnect(); }
  } stopAutoConnectOnExit{this};
  return ipc::Serve(
      ctx, std::move(*listener),
      [this](const base::Context& c, const ipc::Request& r, const ipc::Peer& p) { return handle(c, r, p); });
}

ipc::Response Server::handle(const base::Context& ctx, const ipc::Request& req, const ipc::Peer& peer) {
  const std::string& command = req.Command;
  if (command == "status") {
    ipc::Response resp;
    resp.OK = true;
    resp.Status = status();
    return resp;
  }
  if (command == "doctor") return Doctor(ctx);
  if (command == "plan") return plan(ctx, req);
  if (command == "connect" || command == "disconnect" || command == "cleanup") return lifecycleRequest(ctx, req);
  if (command == "refresh") return refreshAccess(ctx, req);
  if (command == "logout_access") return logoutAccess(ctx, req);
  if (command == "exclude" || command == "include") return admitToSplitGroup(req, peer);
  if (command == "watch") {
    // Blocks this request for up to watchWait, 25 seconds by default. The status is read after the
    // wait, so it describes the daemon as it is once the change has happened. A wait that runs out
    // without a change is still answered as OK.
    auto changes = events.WaitPast(ctx, peer.uid, req.Since, watchWait);
    if (!changes.ok()) return failure(changes.error());
    ipc::Response resp;
    resp.OK = true;
    resp.Status = status();
    resp.Watch = std::move(*changes);
    return resp;
  }
  // Names are compared exactly, so "Status" ends up here as well.
  ipc::Response resp;
  resp.OK = false;
  resp.Error = fmt::format("unknown command: {}", req.Command);
  return resp;
}

ipc::Response Server::admitToSplitGroup(const ipc::Request& req, const ipc::Peer& peer) {
  const bool exclude = req.Command == "exclude";
  const netops::SplitMode wanted = exclude ? netops::SplitMode::kExclude : netops::SplitMode::kInclude;
  // The daemon runs at most one split mode, so the opposite command is refused too. With mode
  // exclude, an "include" request is told to start talvorod with -split-tunnel include.
  if (!splitGroups || splitGroups->Mode() != wanted) {
    return failure(base::Errorf("{} applications are off: start talvorod with -split-tunnel {}",
                                exclude ? "excluded" : "included", req.Command));
  }
  // The process is identified by the connection's peer; nothing from the request goes into the
  // choice.
  auto admitted = splitGroups->Admit(peer);
  if (!admitted.ok()) return failure(base::Wrap(admitted.error(), fmt::format("{} process", req.Command)));
  ipc::Response resp;
  resp.OK = true;
  resp.Message =
      fmt::format("process {} {}", *admitted, exclude ? "runs outside the tunnel" : "runs through the tunnel");
  resp.Status = status();
  return resp;
}

ipc::Response Server::lifecycleRequest(const base::Context& ctx, const ipc::Request& req) {
  const std::string& command = req.Command;
  // A steady clock, so that setting the system time during a slow connect does not distort the
  // duration in the journal.
  const auto start = std::chrono::steady_clock::now();
  ipc::Response resp;
  // The user's command comes before any attempt of auto-connect.
  stopAutoConnect();
  if (command == "connect") {
    resp = connect(ctx, req);
    // One that failed before it took the session left the target as it
    // was: a session blocked for it keeps its attempts.
    if (!resp.OK) resumeAutoConnect();
  } else {
    // Dropped before the session is touched, and so also when the disconnect or cleanup then
    // fails: the user has given the target up, and auto-connect must not bring it back.
    dropTarget();
    auto result = command == "disconnect" ? session_->Disconnect(ctx, command) : session_->Cleanup(ctx, command);
    if (result.ok()) {
      resp.OK = true;
      resp.Message = command == "disconnect" ? "disconnected" : "cleanup complete";
      resp.Status = status();
    } else {
      resp = failure(result.error());
    }
  }
  const long long took = msSince(start);
  if (resp.OK) {
    journal(Priority::kInfo, fmt::format("{}: ok in {} ms", command, took));
  } else {
    journal(Priority::kError, fmt::format("{}: failed in {} ms: {}", command, took, resp.Error));
  }
  return resp;
}

ipc::Status Server::status() {
  // Each runtime is asked once and its answer kept, so the fields taken from one runtime agree
  // with each other. The runtimes are read one after another, so two of them may be moments apart.
  // An absent runtime reads as not running.
  XrayStatus x = xray ? xray->Status() : XrayStatus{};
  Tun2SocksStatus t = tun2socks ? tun2socks->Status() : Tun2SocksStatus{};
  LegacyStatus l = legacy ? legacy->Status() : LegacyStatus{};
  netops::ManagerStatus n = netops.Status();
  SessionSnapshot session = session_->Snapshot();
  const bool tunOpen = session.tunOpen;
  // These refer into the local snapshot, so they keep their values while the live session moves
  // on.
  const std::string& tunName = session.tunName;
  const std::optional<TimePoint>& sessionStarted = session.started;
  const netops::SplitGroup& split = session.split;

  ipc::Status s;
  // Later cases overwrite earlier ones. If the legacy runtime is running, the state is
  // legacy-running with its start time, whatever the engine reports.
  s.State = "disconnected";
  std::optional<TimePoint> startedAt;
  if (x.Running) {
    s.State = "xray-running";
    startedAt = x.StartedAt;
    // Without tun2socks the engine runs but nothing feeds it from the TUN device. With
    // Tun2SocksMode "disabled" that is intended, so the state stays xray-running.
    if (opts.Tun2SocksMode != "disabled" && !t.Running) s.State = "degraded-data-plane";
  }
  if (l.Running) {
    s.State = "legacy-running";
    startedAt = l.StartedAt;
  }
  s.XrayRunning = x.Running;
  // Comes from the session's state machine, while State is derived from the running processes, so
  // the two can differ, for instance during a connect.
  s.SessionState = std::string(SessionStateName(session.state));
  s.LocalSocksPort = x.LocalSocksPort;
  s.ConfigPath = x.ConfigPath;
  s.TunName = opts.TunName;
  s.TunMode = opts.TunMode;
  s.TunOpen = tunOpen;
  // The name the session holds, as against the configured TunName above.
  s.TunActualName = tunName;
  s.Tun2SocksMode = opts.Tun2SocksMode;
  s.Tun2SocksRunning = t.Running;
  s.Tun2SocksProxy = t.Proxy;
  s.Tun2SocksStartedAt = formatTime(t.StartedAt);
  s.Tun2SocksLastError = t.LastError;
  s.LegacyRunning = l.Running;
  s.LegacyProtocol = l.Protocol;
  s.LegacyEndpoint = l.Endpoint;
  s.LegacyStartedAt = formatTime(l.StartedAt);
  s.LegacyLastError = l.LastError;
  s.StartedAt = formatTime(startedAt);
  s.NetopsMode = n.Mode;
  s.NetopsApplied = n.Applied;
  s.NetopsActivePlan = n.ActivePlan;
  s.NetopsLastPlannedApply = n.LastPlannedApply;
  s.NetopsPendingRollback = n.PendingRollback;
  s.NetopsLastError = n.LastError;
  s.NetopsPersisted = n.Persisted;
  s.KillSwitchMode = opts.KillSwitchMode;
  s.GatewayMode = opts.GatewayMode;
  s.GatewayLANInterface = opts.GatewayLANInterface;
  s.GatewayLANCIDR = opts.GatewayLANCIDR;
  s.GatewayDNSListen = opts.GatewayDNSListen;
  s.AccessProtocol = opts.AccessProtocol;
  s.AccessURLConfigured = !cfg.accessURL.empty();
  // The opposite of the line above, so exactly one of the two is true.
  s.AccessAdapterAuto = !s.AccessURLConfigured;
  s.ManualEnvelopeConnect = opts.AllowManualEnvelopeConnect;
  s.LANAccess = session.lanAccess;
  s.Lockdown = lockdownEnabled();
  // Left empty in the other IPv6 modes.
  if (cfg.ipv6Tunnel()) s.IPv6 = "tunnel";
  s.SplitTunnel = std::string(netops::SplitModeName(split.Mode));
  if (split.Mode != netops::SplitMode::kOff) s.SplitTunnelGroup = split.Path;
  if (session.dns) {
    const DNSKeeperStatus& k = *session.dns;
    s.DNSRepairs = k.Repairs;
    s.DNSLastRepair = formatTime(k.LastRepair);
    s.DNSWatchError = k.LastError;
  }
  if (sessionStarted) {
    s.ConnectedSince = formatTime(sessionStarted);
    // Measured on the wall clock, because the start is a wall-clock time, so setting the clock
    // shifts the result. The cast drops fractions: 59.9 seconds give 59.
    s.UptimeSeconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - *sessionStarted).count();
  }
  if (tunOpen && !tunName.empty()) {
    // The kernel's counters of the device: what went through the tunnel.
    auto counter = [&](const char* name) -> int64_t {
      // For tun0 and rx_bytes this reads /sys/class/net/tun0/statistics/rx_bytes. The limit of 64
      // bytes leaves ample room for the 20 digits of the largest 64-bit counter. A file that
      // cannot be read, as when the device has just gone, counts as 0 and does not fail the
      // report.
      auto text = base::ReadFileAtMost(base::JoinPath(sysClassNet, tunName + "/statistics/" + name), 64);
      if (!text.ok()) return 0;
      // strtoll needs a terminated string, which a view does not promise, hence the copy; it lives
      // until the end of the statement. Text without digits gives 0.
      return std::strtoll(std::string(base::TrimSpace(*text)).c_str(), nullptr, 10);
    };
    s.TunRxBytes = counter("rx_bytes");
    s.TunTxBytes = counter("tx_bytes");
    s.TunRxPackets = counter("rx_packets");
    s.TunTxPackets = counter("tx_packets");
  }
  const RecoveryStatus& r = session.recovery;
  s.RecoveryState = r.State;
  s.Recoveries = r.Recoveries;
  s.LastRecoveryReason = r.LastReason;
  s.LastRecovery = formatTime(r.LastRecovery);
  s.RecoveryError = r.LastError;
  s.NextRetry = formatTime(session.nextRetry);
  s.AutoConnect = opts.AutoConnect;
  // Left out when disconnected, so that a server still held in the snapshot is not reported as the
  // current one.
  if (session.state != SessionState::kDisconnected) s.Server = session.server;
  return s;
}

}  // namespace talvoro::daemon
