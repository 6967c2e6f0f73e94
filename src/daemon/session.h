// Session: the one tunnel session the daemon runs, as an explicit state
// machine. It owns the lifecycle lock, the session's data (its plan, what a
// repair needs to bring it back, the TUN device, LAN and split settings,
// when it began), the startup guard's bookkeeping, the DNS keeper, the
// supervisor and the network monitor, and the operations that change the
// session: the commit half of a connect, the stop sequence of disconnect
// and cleanup, and every repair (restart, re-pin, DNS). Each change of
// state goes through transitionLocked, the only place that publishes
// status events and writes the session's journal lines.
//
// What the session needs from the daemon (runtimes, plans, grants, system
// operations) comes through the narrow SessionHost interface; components
// that act on the session get SessionRepairs, never a closure over it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "daemon/dns_keeper.h"
#include "daemon/liveness.h"
#include "daemon/network_monitor.h"
#include "daemon/runtimes.h"
#include "daemon/session_state.h"
#include "daemon/session_supervisor.h"
#include "daemon/split_groups.h"
#include "ipc/protocol.h"
#include "netops/commands.h"
#include "netops/discovery.h"
#include "netops/manager.h"
#include "xray/envelope.h"

namespace talvoro::daemon {

struct fullTunnelPlanResult;

// What a repair needs to bring the session back the way connect made it.
struct SessionData {
  bool legacy = false;
  xray::Envelope envelope;  // as the engine was given it, before the endpoint was pinned
  std::string adapterURL;
  std::shared_ptr<const fullTunnelPlanResult> planned;
  bool dnsProxy = false;                        // the DNS proxy was started
  std::optional<ipc::Request> providerRequest;  // a provider-backed connect, to resolve an expired envelope again
  std::string legacyHost;
  int legacyPort = 0;
  std::optional<ipc::Access> access;
  bool lanAccess = false;  // asked for by the option or the connect request
};

// The runtimes the daemon was configured with; an absent one reports as
// not running.
struct SessionRuntimes {
  std::shared_ptr<xrayRuntime> xray;
  std::shared_ptr<tun2socksRuntime> tun2socks;
  std::shared_ptr<legacyRuntime> legacy;
  std::shared_ptr<dnsProxyRuntime> dnsproxy;
};

// A re-pin's plans: the session's plan built anew for the network the
// default route names now, and the guard that holds while it moves.
struct RepinPlans {
  std::shared_ptr<const fullTunnelPlanResult> next;
  netops::CommandPlan guard;
};

// How the DNS keeper works: its limits, and where systemd-resolved keeps
// the files it points /etc/resolv.conf at.
struct KeeperSettings {
  DNSKeeperLimits limits;
  std::string resolvedRuntimeDir;
};

// What the session asks of the daemon that serves it.
class SessionHost {
 public:
  virtual ~SessionHost() = default;
  virtual SessionRuntimes runtimes() = 0;
  virtual netops::Manager& manager() = 0;
  virtual base::Result<std::unique_ptr<tunDevice>> openTunDevice(const std::string& name) = 0;
  // The default route of the endpoint's family.
  virtual base::Result<netops::DefaultRoute> defaultRoute(const base::Context& ctx, const base::IPAddr& endpoint) = 0;
  // The endpoint's first route now (netops::DiscoverEndpointRoute).
  virtual base::Result<netops::RouteSnapshot> endpointRoute(const base::Context& ctx, const base::IPAddr& endpoint) = 0;
  // "resolvectl dns <link>" as it prints the link's servers.
  virtual base::Result<std::string> linkDNS(const base::Context& ctx, const std::string& link) = 0;
  virtual SplitGroups* splitGroup() = 0;
  virtual void publish(const std::string& kind, const std::string& reason) = 0;
  virtual base::Result<RepinPlans> repinPlans(const base::Context& ctx, const SessionData& s) = 0;
  // A new grant for a provider-backed session whose envelope ran out.
  virtual base::Result<xray::Envelope> renewEnvelope(const base::Context& ctx, const ipc::Request& req) = 0;
  virtual base::Result<void> startLegacyRuntime(const base::Context& ctx, const std::string& host, int port,
                                         const std::optional<ipc::Access>& access) = 0;
  // The router's boot guard when the daemon keeps one while idle; an empty
  // plan otherwise.
  virtual base::Result<netops::CommandPlan> bootGuard() = 0;
  // The removal of every startup guard the options can produce (with
  // `includeGateway`, the gateway guard too); an empty plan when there is
  // none to remove.
  virtual netops::CommandPlan startupGuardRemoval(bool includeGateway) = 0;
  // With lockdown on, puts its block up (replacing one in place without an
  // open instant); off, takes down a block an earlier daemon left.
  virtual base::Result<void> holdLockdown(const base::Context& ctx) = 0;
  // With lockdown on, takes its block down: a startup guard holds and a
  // session is about to carry the traffic. Nothing when off.
  virtual base::Result<void> releaseLockdown(const base::Context& ctx) = 0;
  virtual KeeperSettings keeperSettings() = 0;
};

// The session's fixed settings, read once from the options.
struct SessionSettings {
  bool apply = false;              // network changes applied
  bool tunOpen = false;            // the daemon opens the TUN device
  bool tun2socksExternal = false;  // tun2socks is a runtime of ours
  bool gateway = false;            // router mode
  std::string gatewayDNSListen;    // trimmed
  std::string tunName;
  std::string stateDir;
  // The plan keeps the transport out of the tunnel, which needs the
  // endpoint's pin back as soon as it is gone.
  bool transportGuard = false;
  // The dead-server check is on (its limits come with the supervision's).
  bool deadServerCheck = false;
  // The tunnel may run over an IPv6 uplink: the network monitor watches
  // IPv6 routes and addresses too.
  bool watchIPv6 = false;
};


// What connect hands over once everything that needs no lock is decided.
struct ConnectCommit {
  SessionData session;
  netops::CommandPlan guard;  // empty: no startup guard
  std::string message;        // the reply's message on success
  bool resume = false;        // an auto-connect attempt: a failure blocks instead of disconnecting
};

// What status shows of the session; taken without the lifecycle lock.
struct SessionSnapshot {
  SessionState state = SessionState::kDisconnected;
  bool tunOpen = false;
  std::string tunName;
  std::optional<std::chrono::system_clock::time_point> started;
  bool lanAccess = false;
  netops::SplitGroup split;
  RecoveryStatus recovery;
  std::optional<std::chrono::system_clock::time_point> nextRetry;
  std::optional<DNSKeeperStatus> dns;
  // The server the session's engine is given, as host:port; only with the
  // dead-server check on.
  std::string server;
};

class Session final : public SessionRepairs, private LivenessSubject {
 public:
  // `host` must outlive the session.
  Session(SessionHost& host, SessionSettings settings);
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // ---- the lifecycle ----

  // Replaces whatever runs with the committed session: the guard goes up,
  // the old session comes down, the TUN device, the plan and the runtimes
  // come up, the guard comes down. A failure undoes what this call did and
  // leaves the guard (fail-closed) when its removal failed.
  base::Result<void> Connect(const base::Context& ctx, ConnectCommit commit);
  base::Result<void> ConnectLegacy(const base::Context& ctx, ConnectCommit commit, int port);
  // Stops the session; `why` names the command for the event.
  base::Result<void> Disconnect(const base::Context& ctx, const std::string& why);
  // The stop, then everything of ours the host may still hold after a
  // crash: the recorded plan, every guard, the split-tunnel group.
  base::Result<void> Cleanup(const base::Context& ctx, const std::string& why);

  // ---- auto-connect ----

  // Before the first attempt to resume the persisted target: the session
  // is blocked and `guard` (the startup guard for the persisted endpoint;
  // empty for none) holds. A failed apply leaves it blocked, reported.
  base::Result<void> HoldForResume(const base::Context& ctx, const netops::CommandPlan& guard,
                                   const std::string& reason);
  // The next attempt begins: blocked to recovering; false when the state
  // has moved on (a user's command came first).
  bool ResumeRetry();
  // An attempt failed with `error`: blocked until `next`.
  void ResumeFailed(const std::string& error, std::chrono::system_clock::time_point next);
  // The target cannot be resumed: what the attempts held comes down, the
  // session is disconnected and `reason` is said once (journal and the
  // recovery's record).
  base::Result<void> ResumeRefused(const base::Context& ctx, const std::string& reason);

  // The plan of the running session, if any.
  std::shared_ptr<const fullTunnelPlanResult> Plan();
  SessionSnapshot Snapshot() const;
  // The TUN device (and its descriptor) while open.
  struct TunView {
    bool open = false;
    std::string name;
    int file = -1;
  };
  TunView Tun() const;

  // ---- supervision ----

  // Watches runtime exits and network changes from here until
  // StopSupervision or the end of the context; `watchNetwork` also starts
  // the network monitor.
  base::Result<void> StartSupervision(const base::Context& ctx, SupervisorLimits limits,
                                      NetworkMonitorLimits monitorLimits, bool watchNetwork);
  void StopSupervision();

  // SessionRepairs: under the lifecycle lock, re-pins the routes that name
  // the physical path when the default route moved and restarts what is
  // down (deep: also what no longer answers); moves the state and tells
  // everyone.
  HealOutcome Heal(const base::Context& ctx, const HealRequest& req) override;
  // SessionRepairs: under the lifecycle lock, puts the tunnel's DNS
  // settings back when they are gone; nothing once the keeper that asks
  // was retired.
  base::Result<bool> RepairDNS(const base::Context& ctx, const DNSSettings& dns) override;

  // LivenessSubject: the engine's SOCKS port and the tunnel's first IPv4
  // DNS server while an Xray session is up; taken under mu_ alone.
  std::optional<LivenessTarget> LivenessTargetNow() override;
  // LivenessSubject: wakes the supervisor, which looks (a dead path) or
  // runs a waited-for retry at once (the path answers again).
  void PathVerdictChanged(PathVerdict verdict) override;

  // The split-tunnel group a plan about to be applied names.
  base::Result<void> EnsureSplitGroup(const fullTunnelPlanResult* planned);

  // Starts the TUN device when the daemon opens it (no plan: the engine
  // alone) and tun2socks and the DNS proxy for the runtimes.
  base::Result<void> StartTun2Socks(const base::Context& ctx);
  base::Result<void> StartDNSProxy(const base::Context& ctx, const fullTunnelPlanResult& planned);

 private:
  // The commit both connects share: under the lifecycle lock, the guard
  // goes up, the old session comes down, `bringUp` starts what this path
  // runs (undoing its own steps when one fails), the guard comes down.
  base::Result<void> commit(const base::Context& ctx, ConnectCommit commit, bool keepDNS,
                            const std::function<base::Result<void>(const SessionData&)>& bringUp);

  // Moves the state by the table; publishes what the row says with
  // `reason` and writes its journal line with `detail` (the reason when
  // empty); `recovery`, when given, becomes the recovery's record at the
  // same moment. With lifecycleMu_ held.
  void transitionLocked(SessionEvent on, const std::string& reason, const std::string& detail = "",
                        const RecoveryStatus* recovery = nullptr);

  base::Result<void> startTun();
  base::Result<void> closeTun();
  base::Result<void> startDNSProxyOn(const base::Context& ctx, const std::string& listen,
                                     const std::vector<base::IPAddr>& upstreams);

  // The stop sequence: never stops half-way.
  base::Result<void> stopLocked(const base::Context& ctx, bool keepGuard);
  base::Result<void> restoreResult(const std::vector<base::Error>& errs);
  // Ends the session's supervision and keeper; with lifecycleMu_ held.
  void endLocked();
  // Records a new session and wakes the supervisor for a first look.
  void beginLocked(SessionData session);

  // The startup guard's own apply and removal, which keep
  // startupGuardAbsent_; with lifecycleMu_ held.
  base::Result<void> applyStartupGuardLocked(const base::Context& ctx, const netops::CommandPlan& guard);
  base::Result<void> removeStartupGuardLocked(const base::Context& ctx, const netops::CommandPlan& guard);
  bool startupGuardKnownAbsentLocked();
  base::Result<void> rollbackStartupGuardLocked(const base::Context& ctx, bool includeGateway);
  // Removes the guard HoldForResume put up, if it is (still) held; with
  // lifecycleMu_ held.
  base::Result<void> releaseResumeGuardLocked(const base::Context& ctx);

  // The DNS keeper for the plan just applied; with lifecycleMu_ held. Its
  // stop never waits: the keeper's context ends here and it is joined on
  // retiredKeepers_, so a repair waiting for the lock gives up on its own.
  void startDNSKeeperLocked(const base::Context& ctx, const netops::CommandPlan& plan);
  void stopDNSKeeperLocked();
  // Joins the keepers stopped under the lock, once it is released; their
  // destruction (the file watch's close) happens beside the caller.
  void retireStoppedKeepers();
  // Calls retireStoppedKeepers when it goes: declared before the lock guard
  // of an operation, so that it runs after the lock is released.
  struct retireOnExit {
    Session* session;
    ~retireOnExit() { session->retireStoppedKeepers(); }
  };
  base::Result<bool> repairResolvConf(const base::Context& ctx, const DNSSettings& dns);
  base::Result<bool> repairResolvedLink(const base::Context& ctx, const DNSSettings& dns);

  // The recovery's steps, with lifecycleMu_ held.
  HealOutcome healLocked(const base::Context& ctx, const HealRequest& req);
  std::vector<std::string> downRuntimesLocked(const base::Context& ctx, const SessionData& s, bool deep);
  base::Result<void> restartLocked(const base::Context& ctx, SessionData& s, const std::vector<std::string>& down,
                                   bool* permanent);
  base::Result<void> repinLocked(const base::Context& ctx, SessionData& s);
  // Whether the endpoint's first route is no longer the pin the plan made
  // through `route`.
  bool endpointPinLostLocked(const base::Context& ctx, const SessionData& s, const netops::DefaultRoute& route);
  // The dead-server check's part of a look: the engine restarted when the
  // path is dead, a wait while a restarted one has not answered yet; none
  // when the path is not in question.
  std::optional<HealOutcome> unreachableLocked(const base::Context& ctx, SessionData& s, const HealRequest& req,
                                               std::vector<std::string>& reasons);
  // What the check probes and status shows for the session's envelope and
  // plan; with lifecycleMu_ held.
  void noteProbeTargetLocked(const SessionData& s);
  // A provider-backed session's envelope asked for anew; a server that
  // moved takes the routes and kill switch with it. With lifecycleMu_ held.
  base::Result<void> askProviderAgainLocked(const base::Context& ctx, SessionData& s);
  // The dead-server check, when it is on and supervision has begun.
  std::shared_ptr<LivenessMonitor> liveness() const;

  SessionHost& host_;
  const SessionSettings cfg_;

  // Serialises starting, stopping and replacing the session, and every
  // repair of it.
  std::mutex lifecycleMu_;
  std::optional<SessionData> session_;  // guarded by lifecycleMu_
  // The startup guard is known to be off the host: its last removal in
  // this process succeeded and no apply of it has begun since. Guarded by
  // lifecycleMu_.
  bool startupGuardAbsent_ = false;
  // The guard auto-connect holds until an attempt succeeds or the user
  // takes over; guarded by lifecycleMu_.
  std::optional<netops::CommandPlan> resumeGuard_;
  // Whether the state before the connect or stop under way was up; guarded
  // by mu_.
  bool upBefore_ = false;
  // The failure that ended the retries; guarded by lifecycleMu_.
  bool gaveUp_ = false;
  // The path was found dead and has not answered since; guarded by
  // lifecycleMu_.
  bool unreachable_ = false;

  mutable std::mutex mu_;  // guards everything below: what status reads
  SessionState state_ = SessionState::kDisconnected;
  std::unique_ptr<tunDevice> tunDevice_;
  std::string tunActualName_;
  std::optional<std::chrono::system_clock::time_point> started_;
  bool lanAccess_ = false;
  netops::SplitGroup split_;
  RecoveryStatus recovery_;
  // While blocked between two attempts of auto-connect: when the next is due.
  std::optional<std::chrono::system_clock::time_point> resumeRetry_;
  std::shared_ptr<DNSKeeper> dnsKeeper_;
  std::vector<std::shared_ptr<DNSKeeper>> stoppedKeepers_;  // cancelled, not yet joined
  std::optional<std::array<uint8_t, 4>> probeDNS_;  // while an Xray session with a tunnel DNS server is up
  std::string server_;                              // host:port, while an Xray session is up
  // The dead-server check, when it is on: made by the first
  // StartSupervision, started and stopped with the supervision.
  std::shared_ptr<LivenessMonitor> liveness_;

  // Shared with the runtimes' exit hooks, which may outlive the session.
  std::shared_ptr<SessionSupervisor> supervisor_;
  std::unique_ptr<NetworkMonitor> networkMonitor_;
  // Joins stopped DNS keepers beside the session's work; waited for when
  // the session goes.
  base::TaskGroup retiredKeepers_;
};

}  // namespace talvoro::daemon
