// Server construction, the serving lifecycle, dispatch and the status report.
#include "daemon/server.h"

#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/process.h"
#include "base/socket.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "daemon/control_socket.h"
#include "ipc/server.h"

namespace talvoro::daemon {

using base::Error;
using base::Result;

namespace {

bool defaultPathExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool defaultInterfaceAvailable(const std::string& name) {
  return !name.empty() && if_nametoindex(name.c_str()) != 0;
}

bool defaultCommandAvailable(const std::string& name) {
  return !name.empty() && base::LookPath(name).ok();
}

std::string formatTime(const std::optional<TimePoint>& t) {
  return t ? base::FormatRFC3339(*t) : std::string();
}

std::string parentDir(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Result<std::unique_ptr<Server>> Server::New(Options opts) {
  opts = normalizeOptions(std::move(opts));
  TRY_ASSIGN(netops::Mode mode, validateOptions(opts));
  TRY_ASSIGN(netops::Manager manager,
             netops::NewPersistentManager(netops::ModeName(mode), std::make_shared<netops::ExecRunner>(),
                                          netops::StatePath(opts.StateDir)));
  std::unique_ptr<Server> server(new Server(std::move(opts)));
  server->netops = std::move(manager);
  server->openTun = nullptr;
  server->commandAvailable = defaultCommandAvailable;
  server->pathExists = defaultPathExists;
  server->interfaceAvailable = defaultInterfaceAvailable;
  server->chownSocket = defaultChownSocket;
  server->lookupGroupID = defaultLookupGroupID;
  return server;
}

Result<void> Server::configureControlSocket(const std::string& path) {
  std::string group(base::TrimSpace(opts.SocketGroup));
  if (!group.empty()) {
    auto lookup = lookupGroupID ? lookupGroupID : defaultLookupGroupID;
    TRY_ASSIGN(gid_t gid, lookup(group));
    auto change = chownSocket ? chownSocket : defaultChownSocket;
    if (auto changed = change(path, gid); !changed.ok()) {
      return base::Wrap(changed.error(), fmt::format("set control socket group {}", base::Quote(group)));
    }
  }
  if (::chmod(path.c_str(), 0660) != 0) return Error::PathErrno(errno, "chmod", path);
  return base::Ok();
}

Result<void> Server::Run(const base::Context& ctx) {
  TRY_ASSIGN(daemonLock lock, acquireDaemonLock(opts.StateDir + "/talvorod.lock"));
  const std::string& socketPath = opts.SocketPath;
  if (std::string dir = parentDir(socketPath); !dir.empty()) TRY(base::MkdirAll(dir, 0755));
  TRY(removeSocketPath(socketPath));

  mode_t previous = ::umask(0117);
  auto listener = base::ListenUnix(socketPath);
  ::umask(previous);
  if (!listener.ok()) return listener.error();

  // From here on the socket file is ours: remove it on every way out, before
  // the lock is released (the lock is destroyed after this guard).
  struct RemoveSocket {
    const std::string& path;
    ~RemoveSocket() { (void)removeSocketPath(path); }
  } removeOnExit{socketPath};

  if (auto configured = configureControlSocket(socketPath); !configured.ok()) {
    listener->Reset();
    return configured.error();
  }
  return ipc::Serve(ctx, std::move(*listener),
                    [this](const base::Context& c, const ipc::Request& r) { return handle(c, r); });
}

ipc::Response Server::handle(const base::Context&, const ipc::Request& req) {
  ipc::Response resp;
  if (req.Command == "status") {
    resp.OK = true;
    resp.Status = status();
    return resp;
  }
  resp.OK = false;
  resp.Error = fmt::format("unknown command: {}", req.Command);
  return resp;
}

ipc::Status Server::status() {
  XrayStatus x = xray ? xray->Status() : XrayStatus{};
  Tun2SocksStatus t = tun2socks ? tun2socks->Status() : Tun2SocksStatus{};
  LegacyStatus l = legacy ? legacy->Status() : LegacyStatus{};
  bool tunOpen;
  std::string tunName;
  {
    std::lock_guard guard(mu);
    tunOpen = tunDevice_ != nullptr;
    tunName = tunActualName;
  }

  ipc::Status s;
  s.State = "disconnected";
  std::optional<TimePoint> startedAt;
  if (x.Running) {
    s.State = "xray-running";
    startedAt = x.StartedAt;
    if (opts.Tun2SocksMode != "disabled" && !t.Running) s.State = "degraded-data-plane";
  }
  if (l.Running) {
    s.State = "legacy-running";
    startedAt = l.StartedAt;
  }
  s.XrayRunning = x.Running;
  s.LocalSocksPort = x.LocalSocksPort;
  s.ConfigPath = x.ConfigPath;
  s.TunName = opts.TunName;
  s.TunMode = opts.TunMode;
  s.TunOpen = tunOpen;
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
  netops::ManagerStatus n = netops.Status();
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
  s.AccessURLConfigured = !base::TrimSpace(opts.AccessURL).empty();
  s.AccessAdapterAuto = !s.AccessURLConfigured;
  s.ManualEnvelopeConnect = opts.AllowManualEnvelopeConnect;
  return s;
}

}  // namespace talvoro::daemon
