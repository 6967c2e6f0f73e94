// Server: the root daemon's single object. It owns the options, the
// runtimes and the replaceable system operations, serves the control socket
// and dispatches each request: status, doctor, plan, connect, disconnect
// and cleanup.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/contract.h"
#include "auth/allot.h"
#include "auth/store.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net.h"
#include "base/task_group.h"
#include "daemon/auto_connect.h"
#include "daemon/dns_keeper.h"
#include "daemon/network_monitor.h"
#include "daemon/options.h"
#include "daemon/runtimes.h"
#include "daemon/session.h"
#include "daemon/session_supervisor.h"
#include "daemon/split_groups.h"
#include "daemon/status_events.h"
#include "daemon/target_state.h"
#include "ipc/protocol.h"
#include "ipc/server.h"
#include "netops/commands.h"
#include "netops/discovery.h"
#include "netops/gateway.h"
#include "netops/killswitch.h"
#include "netops/loaded_rollback.h"
#include "netops/manager.h"
#include "netops/resolvconf.h"
#include "xray/envelope.h"

namespace talvoro::daemon {

// How the kill switch is built.
enum class KillSwitch { kNone, kNft, kIptables };

// The validated options read once into the values the operations decide on.
struct settings {
  netops::Mode netopsMode = netops::Mode::kDisabled;
  bool tunOpen = false;            // TunMode "open"
  bool tun2socksExternal = false;  // Tun2SocksMode "external"
  KillSwitch killSwitch = KillSwitch::kNone;
  std::string dnsMode;    // canonical configured DNS mode; "auto" is decided by effectiveDNSMode
  bool gateway = false;   // router mode
  bool legacy = false;    // access protocol tcp or udp
  std::string accessURL;  // AccessURL trimmed
  IPv6Mode ipv6 = IPv6Mode::kBlock;  // "ipv6"

  bool netopsOn() const { return netopsMode != netops::Mode::kDisabled; }
  bool apply() const { return netopsMode == netops::Mode::kApply; }
  // IPv6 carried by the tunnel, and what the kill switch blocks refused.
  bool ipv6Tunnel() const { return ipv6 == IPv6Mode::kTunnel; }
};

// The DNS mode one request works with and, when the daemon picked it for
// "auto", why.
struct dnsModeChoice {
  std::string mode;    // "resolvconf", "resolvectl" or "disabled"
  std::string reason;  // empty for a configured mode

  // "<mode> (<reason>)", or the mode alone.
  std::string describe() const;
};

// Where systemd-resolved keeps the files it points /etc/resolv.conf at.
inline constexpr std::string_view kResolvedRuntimeDir = "/run/systemd/resolve";
// How long "auto" waits for systemd-resolved to answer.
inline constexpr std::chrono::seconds kResolvedAnswerTimeout{2};

// The production forms of the "auto" operations: the target of the
// symbolic link at `path` when it lies under `dir` (both with their links
// resolved; a link whose target is missing counts by its written path), ""
// when the path is no link or links elsewhere; and whether `resolvectl
// status` succeeds within the context and kResolvedAnswerTimeout.
base::Result<std::string> defaultResolvConfLinkInto(const std::string& path, const std::string& dir);
bool defaultResolvedAnswers(const base::Context& ctx);

// What plan building returns.
struct fullTunnelPlanResult {
  netops::CommandPlan TunnelPlan;
  base::IPPrefix TunAddress;
  std::string EndpointHost;
  base::IPAddr EndpointIP;
  netops::DefaultRoute DefaultRoute;
  // The endpoint's route before the first plan of ours, which the rollback
  // puts back.
  netops::RouteSnapshot EndpointRoute;
  std::vector<base::IPAddr> DNSUpstreams;
  dnsModeChoice DNS;  // the mode the plan was built for
  // What LAN access lets out of the default route's device, in the kill
  // switch and in every guard of the session; empty without LAN access.
  std::vector<netops::LocalBypass> LANBypasses;
  // The split-tunnel group the plan's rules name (mode off without split
  // tunneling), and the src_valid_mark value its rollback puts back.
  netops::SplitGroup Split;
  int PreviousSrcValidMark = 0;
  // The plan carries IPv6 through the tunnel ("ipv6" "tunnel" with the
  // engine; the legacy runtime carries IPv4 only).
  bool IPv6Tunnel = false;
  Options Opts;

  ipc::Plan Preview() const;
};

// The state directory and those under it that the daemon keeps state in
// must each be a real directory owned by the daemon's user and closed to
// writes by group and others (base::CheckPrivateDir, labelled "state
// directory"). One that does not exist yet passes: the daemon makes it
// itself, inside one already checked.
base::Result<void> checkStateDirectories(const std::string& stateDir);

// What the rollback list in the state file of a daemon with these options
// may run: the plans' steps for its state directory and TUN device.
netops::RollbackPolicy loadedRollbackPolicy(const Options& opts);

// Each command's text form (name and arguments joined by blanks).
std::vector<std::string> commandStrings(const std::vector<netops::Command>& commands);

// Splits on commas, trims, skips empty pieces and parses each as an IP
// address; at least one is required.
base::Result<std::vector<base::IPAddr>> parseDNSServers(std::string_view text);

// A then B: names joined with "+", apply lists A then B, rollback lists B
// then A; an unnamed side gives the other plan whole.
netops::CommandPlan joinPlans(const netops::CommandPlan& a, const netops::CommandPlan& b);

// The port of an access adapter URL: the explicit one, else 80 for http and
// 443 for https.
base::Result<int> accessAdapterPort(const base::URL& url);

// The legacy endpoint named by an access URL (host:port, or a tcp, udp,
// http or https URL).
struct legacyEndpoint {
  std::string Host;
  int Port = 0;
  bool operator==(const legacyEndpoint&) const = default;
};
base::Result<legacyEndpoint> legacyEndpointFromURL(std::string_view text, std::string_view protocol);

// The request extra for the configured access protocol.
base::Result<access::RequestExtra> accessExtraForProtocol(std::string_view protocol);
// The request's "adapter_url" under the client's rule for stored adapter
// URLs (trimmed, at most 2048 bytes of printable ASCII); "" when none.
base::Result<std::string> requestedAdapterURL(const ipc::Access& access);
// The account session carried by a request's access record.
base::Result<auth::Session> sessionFromIPCAccess(const std::optional<ipc::Access>& access);
// The access session a provider handed out, absent when it names nothing.
std::optional<ipc::AccessSession> accessSessionFromProviderResult(const access::ProviderResult& result,
                                                                  std::string_view adapterURL);
// The request's target, or the recommended one when it names none.
ipc::Target connectTarget(const ipc::Request& req);

// The envelope with its profile's server replaced by the resolved address,
// so that the engine dials exactly the address the plan lets through.
xray::Envelope envelopeWithResolvedEndpoint(const xray::Envelope& envelope, const base::IPAddr& addr);

// net.ipv4.conf.all.src_valid_mark as 0 or 1.
base::Result<int> defaultReadSrcValidMark();
// net.ipv6.conf.all.disable_ipv6 as 0 or 1; an error when the kernel has no
// IPv6 at all (the file is missing).
base::Result<int> defaultReadIPv6Disabled();

// "resolvectl dns <link>" run with a deadline.
base::Result<std::string> defaultResolvedLinkDNS(const base::Context& ctx, const std::string& link);

class Server final : private SessionHost, private ResumeSource {
 public:
  // Normalizes and validates the options and wires in the production
  // runtimes and operations; nothing is started and no file is touched
  // except what the netops manager reads.
  static base::Result<std::unique_ptr<Server>> New(Options opts);
  ~Server();

  // Takes the lock, applies the router boot guard when configured, opens
  // the control socket and serves it until the context ends (success) or
  // serving fails.
  base::Result<void> Run(const base::Context& ctx);
  // talvorod -early-boot-guard: with lockdown on and no daemon running,
  // puts the lockdown block up; nothing else. The text says what was done.
  base::Result<std::string> EarlyBootGuard(const base::Context& ctx);

  // The control protocol handler; `peer`: who sent the request.
  ipc::Response handle(const base::Context& ctx, const ipc::Request& req, const ipc::Peer& peer = {});

  // A snapshot of the daemon; takes no session lock and waits for nothing.
  ipc::Status status();

  // The dependency report as the "doctor" command answers it.
  ipc::Response Doctor(const base::Context& ctx);
  // The report for the DNS mode decided now, or for one this request has
  // already decided (or failed to).
  ipc::Doctor doctorReport(const base::Context& ctx);
  ipc::Doctor doctorReport(const base::Result<dnsModeChoice>& dns);

  // The DNS mode this request works with: the configured one, or for "auto"
  // resolvectl when systemd-resolved manages resolv.conf (the file links
  // into its runtime directory and the service answers), resolvconf
  // otherwise. Decided anew for every request, since the host's network
  // manager may change between two.
  base::Result<dnsModeChoice> effectiveDNSMode(const base::Context& ctx);

  const Options& options() const { return opts; }

  // Replaceable system access; an unset operation means its default.
  tunOpenFunc openTun;
  std::function<base::Result<netops::DefaultRoute>(const base::Context& ctx)> discoverDefaultRoute;
  std::function<base::Result<netops::RouteSnapshot>(const base::Context& ctx, const base::IPAddr& endpoint)>
      discoverEndpointRoute;
  // The same for an IPv6 endpoint (the "ipv6" option's "tunnel" only).
  std::function<base::Result<netops::DefaultRoute>(const base::Context& ctx)> discoverDefaultRoute6;
  std::function<base::Result<netops::RouteSnapshot>(const base::Context& ctx, const base::IPAddr& endpoint)>
      discoverEndpointRoute6;
  std::function<base::Result<std::vector<base::IPPrefix>>(const base::Context& ctx, const std::string& device)>
      discoverDeviceNetworks;
  // The value of net.ipv4.conf.all.src_valid_mark, which split tunneling
  // sets while its plan is applied.
  std::function<base::Result<int>()> readSrcValidMark;
  // The value of net.ipv6.conf.all.disable_ipv6, which IPv6 through the
  // tunnel needs to be 0.
  std::function<base::Result<int>()> readIPv6Disabled;
  // The split-tunnel group; absent without split tunneling.
  std::optional<SplitGroups> splitGroups;
  // Where nft resolves cgroup paths (SplitGroups::CheckVisibleToNft).
  std::string nftCgroupRoot{SplitGroups::kNftCgroupRoot};
  // Host-name resolution for endpoints and adapters; null: the system's.
  std::shared_ptr<netops::Resolver> resolver;
  std::function<bool(const std::string& name)> commandAvailable;
  std::function<bool(const std::string& path)> pathExists;
  std::function<bool(const std::string& name)> interfaceAvailable;
  std::function<base::Result<void>(const std::string& path, gid_t gid)> chownSocket;
  std::function<base::Result<gid_t>(const std::string& group)> lookupGroupID;
  // What "auto" inspects (see defaultResolvConfLinkInto and
  // defaultResolvedAnswers): the resolv.conf path and the runtime directory
  // a link into marks the file as systemd-resolved's.
  std::string resolvConfPath{netops::kResolvConfTarget};
  std::string resolvedRuntimeDir{kResolvedRuntimeDir};
  std::function<base::Result<std::string>(const std::string& path, const std::string& dir)> resolvConfLinkInto;
  std::function<bool(const base::Context& ctx)> resolvedAnswers;

  // Applies and rolls back network plans; persists its state.
  netops::Manager netops;

  // The access provider fixed at start: present when access_url is set (or
  // when an embedding installs one).
  std::shared_ptr<access::EnvelopeProvider> accessProvider;
  // The service's server list for a session; unset: the account client.
  std::function<base::Result<std::vector<auth::ClusterRegion>>(const base::Context& ctx, const auth::Session& session,
                                                               const device::Info& device)>
      fetchServerList;

  // Runtimes, set before serving and never replaced afterwards; an absent
  // one reports as not running.
  std::shared_ptr<xrayRuntime> xray;
  std::shared_ptr<tun2socksRuntime> tun2socks;
  std::shared_ptr<legacyRuntime> legacy;
  std::shared_ptr<dnsProxyRuntime> dnsproxy;

  // How the DNS keeper debounces and bounds its repairs.
  DNSKeeperLimits dnsKeeperLimits;
  // The servers systemd-resolved has for a link, as "resolvectl dns <link>"
  // prints them; unset: defaultResolvedLinkDNS.
  std::function<base::Result<std::string>(const base::Context& ctx, const std::string& link)> resolvedLinkDNS;

  // The changes of state that "watch" requests wait for.
  StatusEvents events;
  // How long one "watch" request waits for a change before it answers
  // with none.
  std::chrono::milliseconds watchWait{25000};
  // Where the TUN device's counters are read (<dir>/<name>/statistics).
  std::string sysClassNet{"/sys/class/net"};

  // How the session supervisor retries and bounds its repairs, and how the
  // network monitor that wakes it debounces the kernel's events.
  SupervisorLimits supervisorLimits;
  NetworkMonitorLimits networkMonitorLimits;

  // Starts keeping sessions alive (Run does this): runtime exits and
  // network changes are watched from here until stopSupervision or the end
  // of the context. Runtimes restarted by a repair live as long as `ctx`.
  base::Result<void> startSupervision(const base::Context& ctx);
  void stopSupervision();
  // One look at the session, as the supervisor takes it (Session::Heal).
  HealOutcome heal(const base::Context& ctx, bool deep, bool mayRestart);

  // The session: its state machine, data and repairs.
  Session& session() { return *session_; }

  // ---- operations, reachable for tests ----
  // `resume`: an attempt of auto-connect (a failure leaves the session
  // blocked).
  ipc::Response connect(const base::Context& ctx, const ipc::Request& req, bool resume = false);
  ipc::Response plan(const base::Context& ctx, const ipc::Request& req);
  ipc::Response connectLegacy(const base::Context& ctx, const ipc::Request& req);
  ipc::Response refreshAccess(const base::Context& ctx, const ipc::Request& req);
  ipc::Response logoutAccess(const base::Context& ctx, const ipc::Request& req);
  // "exclude" and "include": places the peer's process into the
  // split-tunnel group when the daemon runs that mode.
  ipc::Response admitToSplitGroup(const ipc::Request& req, const ipc::Peer& peer);
  base::Result<void> disconnect(const base::Context& ctx);
  base::Result<void> cleanup(const base::Context& ctx);

  // `lanAccess`: the kill switch lets the default device's own local
  // networks through (see netops::LANAccessBypasses). `replacing`: the
  // applied plan the new one is to replace, whose rollback comes first.
  base::Result<fullTunnelPlanResult> buildFullTunnelPlan(const base::Context& ctx, const xray::Envelope& envelope,
                                                         const std::string& adapterURL, bool lanAccess,
                                                         const fullTunnelPlanResult* replacing = nullptr);
  base::Result<fullTunnelPlanResult> buildFullTunnelPlanForEndpointMode(
      const base::Context& ctx, const std::string& host, int64_t port, const std::string& protocol, bool xrayRuntime,
      const std::string& adapterURL, bool lanAccess, const fullTunnelPlanResult* replacing = nullptr);
  // Whether a connect or plan request gets LAN access: the daemon's option
  // gives it to every session, the request's key to its own.
  bool lanAccessFor(const ipc::Request& req) const { return opts.LANAccess || req.LANAccess; }
  // The plan of the session a connect replaces, if any; takes the
  // session's lifecycle lock.
  std::optional<fullTunnelPlanResult> sessionPlan();
  base::Result<std::vector<netops::TCPBypass>> accessAdapterBypasses(const base::Context& ctx,
                                                                     const std::string& adapterURL);

  bool gatewayEnabled() const { return cfg.gateway; }
  bool gatewayBootFailClosedEnabled() const;
  base::Result<netops::GatewayForwardConfig> gatewayForwardConfigForRuntime(bool xrayRuntime) const;
  base::Result<netops::CommandPlan> buildGatewayForwardPlanForRuntime(bool xrayRuntime) const;
  base::Result<netops::CommandPlan> buildGatewayFailClosedGuardPlan() const;
  base::Result<std::vector<netops::LocalBypass>> gatewayLocalBypasses() const;
  // `planned`: the session's plan, if any, so that the guard lets through
  // what its kill switch does (LAN access, the split-tunnel group).
  base::Result<netops::CommandPlan> buildFailClosedGuardPlan(const base::Context& ctx, const xray::Envelope& envelope,
                                                             const base::IPAddr& endpoint,
                                                             const std::string& adapterURL,
                                                             const fullTunnelPlanResult* planned);
  base::Result<netops::CommandPlan> buildFailClosedGuardPlanForEndpoint(const base::Context& ctx,
                                                                        const base::IPAddr& endpoint, int64_t port,
                                                                        const std::string& protocol,
                                                                        const std::string& adapterURL,
                                                                        const fullTunnelPlanResult* planned);
  // The guard auto-connect holds from before its first attempt until one
  // succeeds: the startup guard's rules for the persisted endpoint, under
  // names of their own (no gateway part), so that each attempt's startup
  // guard goes up and down beneath it with no moment open.
  base::Result<netops::CommandPlan> buildResumeGuardPlan(const base::Context& ctx, const base::IPAddr& endpoint,
                                                         int64_t port, const std::string& adapterURL);
  netops::CommandPlan resumeGuardRemoval();
  // Removes whatever startup guard (with `includeGateway`, also the
  // gateway guard) may be on the host, whatever this process knows of it.
  base::Result<void> rollbackFailClosedGuard(const base::Context& ctx, bool includeGateway);
  base::Result<bool> applyGatewayBootFailClosedGuard(const base::Context& ctx);
  base::Result<void> rollbackGatewayBootFailClosedGuard(const base::Context& ctx);

  // Lockdown (daemon/lockdown.cc): on with the option, in netops mode
  // "apply" with a kill switch back-end.
  bool lockdownEnabled() const;
  // The block for the configured back-end; an empty plan when off.
  base::Result<netops::CommandPlan> buildLockdownPlan() const;
  // Removes the blocks whose markers say they may be on the host, except
  // the one of back-end `keep`.
  base::Result<void> liftLeftoverLockdown(const base::Context& ctx, std::string_view keep);
  // At start: puts the block up and marks the daemon's own connections
  // (true), or with the option off lifts a leftover block (false; a failure
  // is only journalled). stopLockdown undoes the marking.
  base::Result<bool> startLockdown(const base::Context& ctx);
  void stopLockdown(bool started);

  // The report for the request's DNS mode (decided here when absent), as
  // one error naming the failing required checks.
  base::Result<void> preflightConnect(const base::Context& ctx, const std::optional<dnsModeChoice>& dns,
                                      ipc::Doctor* report);

 private:
  Server(Options o, settings s) : opts(std::move(o)), cfg(std::move(s)) {}

  base::Result<void> configureControlSocket(const std::string& path);
  base::Result<netops::CommandPlan> buildGuardPlanNamed(const base::Context& ctx, const base::IPAddr& endpoint,
                                                        int64_t port, const std::string& protocol,
                                                        const std::string& adapterURL,
                                                        const fullTunnelPlanResult* planned,
                                                        const std::string& nftTable, const std::string& iptablesChain);

  struct envelopeResolution {
    xray::Envelope envelope;
    std::optional<ipc::AccessSession> session;
    std::string adapterURL;
  };
  base::Result<envelopeResolution> resolveEnvelope(const base::Context& ctx, const ipc::Request& req, bool manualCheck);

  ipc::Response failure(const base::Error& err);

  struct chosenProvider {
    std::shared_ptr<access::EnvelopeProvider> provider;
    std::string adapterURL;
  };
  base::Result<std::vector<auth::ClusterRegion>> serverList(const base::Context& ctx, const auth::Session& session,
                                                            const device::Info& device);
  base::Result<std::string> autoAccessAdapterURL(const base::Context& ctx, const ipc::Access& access,
                                                 const ipc::Target& target);
  base::Result<chosenProvider> accessProviderForConnect(const base::Context& ctx, const ipc::Access& access,
                                                        const ipc::Target& target);
  base::Result<chosenProvider> accessProviderForSessionOperation(const std::optional<ipc::Access>& access);
  // An HTTP provider on the adapter URL a request named (already normalised).
  base::Result<chosenProvider> requestedProvider(const std::string& url) const;
  std::shared_ptr<access::EnvelopeProvider> newHTTPProvider(const std::string& url) const;
  base::Result<envelopeResolution> resolveProviderEnvelope(const base::Context& ctx, const ipc::Request& req);

  base::Result<legacyEndpoint> resolveLegacyEndpoint(const base::Context& ctx, const ipc::Request& req);
  base::Result<void> startLegacy(const base::Context& ctx, const std::string& host, int port,
                                 const std::optional<ipc::Access>& access);

  // The endpoint or adapter host as one address: IPv4, or with the "ipv6"
  // option's "tunnel" IPv6 where the host has no IPv4 address.
  base::Result<base::IPAddr> resolveEndpointAddr(const base::Context& ctx, const std::string& host);
  // The host's default route of the endpoint's family.
  base::Result<netops::DefaultRoute> defaultRouteFor(const base::Context& ctx, const base::IPAddr& endpoint);

  // SessionHost.
  SessionRuntimes runtimes() override { return {xray, tun2socks, legacy, dnsproxy}; }
  netops::Manager& manager() override { return netops; }
  base::Result<std::unique_ptr<tunDevice>> openTunDevice(const std::string& name) override;
  base::Result<netops::DefaultRoute> defaultRoute(const base::Context& ctx, const base::IPAddr& endpoint) override;
  base::Result<netops::RouteSnapshot> endpointRoute(const base::Context& ctx, const base::IPAddr& endpoint) override;
  base::Result<std::string> linkDNS(const base::Context& ctx, const std::string& link) override;
  SplitGroups* splitGroup() override { return splitGroups ? &*splitGroups : nullptr; }
  void publish(const std::string& kind, const std::string& reason) override { events.Publish(kind, reason); }
  base::Result<RepinPlans> repinPlans(const base::Context& ctx, const SessionData& s) override;
  base::Result<xray::Envelope> renewEnvelope(const base::Context& ctx, const ipc::Request& req) override;
  base::Result<void> startLegacyRuntime(const base::Context& ctx, const std::string& host, int port,
                                        const std::optional<ipc::Access>& access) override {
    return startLegacy(ctx, host, port, access);
  }
  base::Result<netops::CommandPlan> bootGuard() override;
  netops::CommandPlan startupGuardRemoval(bool includeGateway) override;
  base::Result<void> holdLockdown(const base::Context& ctx) override;
  base::Result<void> releaseLockdown(const base::Context& ctx) override;
  KeeperSettings keeperSettings() override { return {dnsKeeperLimits, resolvedRuntimeDir}; }

  const Options opts;
  const settings cfg;

  // Runs connect, disconnect or cleanup with its journal line.
  ipc::Response lifecycleRequest(const base::Context& ctx, const ipc::Request& req);

  // Auto-connect (auto_connect.cc): the persisted target read and its guard
  // held before the socket serves; the attempts started once it does, and
  // stopped when a user's command comes; the target kept after a connect
  // and dropped by a disconnect or cleanup.
  std::string targetStatePath() const;
  void prepareAutoConnect(const base::Context& ctx);
  void startAutoConnect(const base::Context& ctx);
  void stopAutoConnect();
  void resumeAutoConnect();
  ResumeOutcome resumeAttempt(const base::Context& ctx) override;
  void keepTarget(const ipc::Request& req, const xray::Envelope& envelope, const base::IPAddr& endpoint,
                  const std::string& adapterURL, const std::optional<ipc::AccessSession>& session);
  void dropTarget();

  std::unique_ptr<Session> session_;
  // The target being resumed, fixed before the attempts begin.
  std::optional<TargetState> resumeTarget_;
  std::unique_ptr<AutoConnect> autoConnect_;  // ends before the session
};

}  // namespace talvoro::daemon
