// Session: the state machine's transitions, the commit half of connect, the
// stop sequence, and the DNS keeper's life and repairs.
#include "daemon/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <iterator>

#include "base/files.h"
#include "base/strings.h"
#include "daemon/journal.h"
#include "daemon/resolved_link.h"
#include "daemon/server.h"
#include "legacy/runtime.h"
#include "netops/resolvconf.h"

namespace talvoro::daemon {

using base::Error;
using base::Result;

namespace {

constexpr std::chrono::milliseconds kStopTimeout{2000};

// Runs `aside` on a thread of its own while `here` runs on the caller's,
// and returns once both have ended; one after the other when no thread can
// be had.
template <typename Here, typename Aside>
void together(Here&& here, Aside&& aside) {
  base::TaskGroup group(std::chrono::seconds(0));
  if (!group.Go([&aside] { aside(); }).ok()) aside();
  here();
  group.Wait();
}

std::string fill(std::string_view line, const std::string& reason) {
  std::string out(line);
  if (auto at = out.find("{reason}"); at != std::string::npos) out.replace(at, 8, reason);
  return out;
}

}  // namespace

Session::Session(SessionHost& host, SessionSettings settings) : host_(host), cfg_(std::move(settings)) {
  std::lock_guard lock(lifecycleMu_);
  transitionLocked(SessionEvent::kDaemonStarted, "daemon started");
}

Session::~Session() {
  StopSupervision();
  {
    std::lock_guard lock(lifecycleMu_);
    stopDNSKeeperLocked();
  }
  retireStoppedKeepers();
  retiredKeepers_.Wait();
}

void Session::transitionLocked(SessionEvent on, const std::string& reason, const std::string& detail,
                               const RecoveryStatus* recovery) {
  std::optional<SessionTransition> t;
  {
    std::lock_guard guard(mu_);
    t = FindTransition(state_, on);
    if (!t) return;  // the event does not apply in this state
    if (on == SessionEvent::kConnect || on == SessionEvent::kStop) upBefore_ = state_ != SessionState::kDisconnected;
    // The state, the recovery's record and the event change together: a
    // reader of status that sees one sees the others.
    state_ = t->to;
    if (state_ != SessionState::kBlocked) resumeRetry_.reset();
    if (recovery) recovery_ = *recovery;
    const bool publish = t->publish == Publish::kAlways || (t->publish == Publish::kIfWasUp && upBefore_);
    if (publish && !t->event.empty()) host_.publish(std::string(t->event), reason);
  }
  if (t->priority && !t->line.empty()) journal(*t->priority, fill(t->line, detail.empty() ? reason : detail));
}

std::shared_ptr<const fullTunnelPlanResult> Session::Plan() {
  std::lock_guard lock(lifecycleMu_);
  return session_ ? session_->planned : nullptr;
}

SessionSnapshot Session::Snapshot() const {
  SessionSnapshot s;
  std::shared_ptr<DNSKeeper> keeper;
  std::shared_ptr<SessionSupervisor> supervisor;
  std::optional<std::chrono::system_clock::time_point> resumeRetry;
  {
    std::lock_guard guard(mu_);
    s.state = state_;
    s.tunOpen = tunDevice_ != nullptr;
    s.tunName = tunActualName_;
    s.started = started_;
    s.lanAccess = lanAccess_;
    s.split = split_;
    s.recovery = recovery_;
    resumeRetry = resumeRetry_;
    if (cfg_.deadServerCheck) s.server = server_;
    keeper = dnsKeeper_;
    supervisor = supervisor_;
  }
  if (keeper) s.dns = keeper->Status();
  if (supervisor && s.state == SessionState::kBlocked) s.nextRetry = supervisor->NextRetry();
  if (s.state == SessionState::kBlocked && resumeRetry) s.nextRetry = resumeRetry;
  return s;
}

Session::TunView Session::Tun() const {
  std::lock_guard guard(mu_);
  TunView view;
  view.open = tunDevice_ != nullptr;
  view.name = tunActualName_;
  view.file = tunDevice_ ? tunDevice_->DeviceFile() : -1;
  return view;
}

Result<void> Session::startTun() {
  if (!cfg_.tunOpen) return base::Ok();
  {
    std::lock_guard guard(mu_);
    if (tunDevice_) return base::Ok();
  }
  TRY_ASSIGN(std::unique_ptr<tunDevice> device, host_.openTunDevice(cfg_.tunName));
  std::string name = device->DeviceName();
  if (name.empty()) name = cfg_.tunName;
  std::unique_ptr<tunDevice> extra;
  {
    std::lock_guard guard(mu_);
    if (tunDevice_) {
      extra = std::move(device);
    } else {
      tunDevice_ = std::move(device);
      tunActualName_ = name;
    }
  }
  if (extra) (void)extra->Close();
  return base::Ok();
}

Result<void> Session::closeTun() {
  std::unique_ptr<tunDevice> device;
  {
    std::lock_guard guard(mu_);
    device = std::move(tunDevice_);
    tunActualName_.clear();
  }
  if (!device) return base::Ok();
  return device->Close();
}

Result<void> Session::StartTun2Socks(const base::Context& ctx) {
  if (!cfg_.tun2socksExternal) return base::Ok();
  SessionRuntimes rt = host_.runtimes();
  if (!rt.tun2socks) return Error("tun2socks runtime is nil");
  TunView tun = Tun();
  if (!tun.open || tun.name.empty()) return Error("tun2socks requires an open TUN device");
  XrayStatus x = rt.xray ? rt.xray->Status() : XrayStatus{};
  if (!x.Running || x.LocalSocksPort <= 0) return Error("tun2socks requires a running Xray local SOCKS inbound");
  tun2socks::Config config;
  config.TunName = tun.name;
  config.TunFile = tun.file;
  config.SocksHost = "127.0.0.1";
  config.SocksPort = x.LocalSocksPort;
  return rt.tun2socks->Start(ctx, config);
}

Result<void> Session::StartDNSProxy(const base::Context& ctx, const fullTunnelPlanResult& planned) {
  const std::vector<base::IPAddr>& upstreams = planned.DNSUpstreams;
  if (cfg_.gateway && !cfg_.gatewayDNSListen.empty()) return startDNSProxyOn(ctx, cfg_.gatewayDNSListen, upstreams);
  // Only an applied plan gives the TUN device its address and points
  // resolv.conf at it; in dry-run there is nothing to listen on or to serve.
  // The mode is the one the plan was built for, so that "auto" cannot pick
  // differently between the plan and its DNS service.
  if (planned.DNS.mode == netops::kDNSModeResolvConf && cfg_.apply) {
    return startDNSProxyOn(ctx, base::JoinHostPort(planned.TunAddress.Addr().String(), "53"), upstreams);
  }
  return base::Ok();
}

Result<void> Session::startDNSProxyOn(const base::Context& ctx, const std::string& listen,
                                      const std::vector<base::IPAddr>& upstreams) {
  SessionRuntimes rt = host_.runtimes();
  if (!rt.dnsproxy) return Error("dns proxy runtime is nil");
  XrayStatus x = rt.xray ? rt.xray->Status() : XrayStatus{};
  if (!x.Running || x.LocalSocksPort <= 0) return Error("dns proxy requires a running Xray local SOCKS inbound");
  dnsproxy::Config config;
  config.ListenAddr = listen;
  config.SocksHost = "127.0.0.1";
  config.SocksPort = x.LocalSocksPort;
  config.Upstreams = upstreams;
  config.MaxConcurrentQueries = 0;
  return rt.dnsproxy->Start(ctx, config);
}

Result<void> Session::EnsureSplitGroup(const fullTunnelPlanResult* planned) {
  SplitGroups* groups = host_.splitGroup();
  if (!planned || planned->Split.Mode == netops::SplitMode::kOff || !groups || !cfg_.apply) return base::Ok();
  // The firewall resolves the group's path when its rules go in.
  if (auto r = groups->Ensure(); !r.ok()) return base::Wrap(r.error(), "split tunnel");
  return base::Ok();
}

void Session::beginLocked(SessionData session) {
  session_ = std::move(session);
  gaveUp_ = false;
  unreachable_ = false;
  noteProbeTargetLocked(*session_);
  if (auto check = liveness()) check->Restarted();
  std::shared_ptr<SessionSupervisor> supervisor;
  {
    std::lock_guard guard(mu_);
    started_ = std::chrono::system_clock::now();
    lanAccess_ = session_->planned && !session_->planned->LANBypasses.empty();
    split_ = session_->planned ? session_->planned->Split : netops::SplitGroup{};
    recovery_ = RecoveryStatus{};
    supervisor = supervisor_;
  }
  if (!supervisor) return;
  supervisor->Reset();
  // A look right away: a runtime may have ended before the session was
  // recorded.
  supervisor->Notify();
}

void Session::endLocked() {
  session_.reset();
  {
    std::lock_guard guard(mu_);
    started_.reset();
    lanAccess_ = false;
    split_ = netops::SplitGroup{};
    probeDNS_.reset();
    server_.clear();
  }
  stopDNSKeeperLocked();
}

// The stop sequence never stops half-way: whatever fails, every later step
// is still tried, so that a disconnect or cleanup always takes down what can
// lock the host out (the kill switch, the guards, the tunnel's routes and
// the TUN device), and the reply names every failure at once.
Result<void> Session::stopLocked(const base::Context& ctx, bool keepGuard) {
  endLocked();
  std::vector<Error> errs;
  auto note = [&](Result<void> r) {
    if (!r.ok()) errs.push_back(std::move(r).error());
  };
  auto stop = [&](auto& runtime) {
    if (runtime) note(runtime->Stop(kStopTimeout));
  };
  SessionRuntimes rt = host_.runtimes();
  stop(rt.dnsproxy);
  stop(rt.tun2socks);
  stop(rt.legacy);
  stop(rt.xray);
  netops::Manager& netops = host_.manager();
  bool bootGuard = false;
  if (!keepGuard) {
    auto guard = host_.bootGuard();
    bootGuard = !guard.ok() || !guard->Apply.empty();
    if (bootGuard) {
      note(guard.ok() ? netops.ApplyOverlay(ctx, guard->Name, guard->Apply, guard->Rollback)
                      : Result<void>(guard.error()));
    }
  }
  // The lockdown block goes up before the plan's kill switch comes down.
  if (!keepGuard) note(host_.holdLockdown(ctx));
  note(netops.Rollback(ctx));
  // A removal of a guard known to be gone would change nothing but cost a
  // spawn on every disconnect; unknown (after a restart, a failed apply or
  // removal, a connect that kept its guard) it runs.
  if (!keepGuard && !startupGuardKnownAbsentLocked()) note(rollbackStartupGuardLocked(ctx, !bootGuard));
  note(closeTun());
  return restoreResult(errs);
}

Result<void> Session::restoreResult(const std::vector<Error>& errs) {
  if (errs.empty()) return base::Ok();
  Error joined = base::Join(errs);
  host_.manager().RecordFailure(joined);
  return joined;
}

Result<void> Session::Disconnect(const base::Context& ctx, const std::string& why) {
  retireOnExit retire{this};
  std::lock_guard lock(lifecycleMu_);
  transitionLocked(SessionEvent::kStop, why);
  auto stopped = stopLocked(ctx, false);
  if (auto released = releaseResumeGuardLocked(ctx); !released.ok() && stopped.ok()) stopped = released.error();
  transitionLocked(SessionEvent::kStopped, stopped.ok() ? why : why + " failed: " + stopped.error().message());
  return stopped;
}

Result<void> Session::Cleanup(const base::Context& ctx, const std::string& why) {
  retireOnExit retire{this};
  std::lock_guard lock(lifecycleMu_);
  transitionLocked(SessionEvent::kStop, why);
  SessionRuntimes rt = host_.runtimes();
  // A legacy session file left by a killed daemon holds the account token;
  // with no runtime of ours running it is nobody's.
  if (rt.legacy && !rt.legacy->Status().Running) {
    (void)base::RemoveIfExists(cfg_.stateDir + "/legacy/" + std::string(legacy::kSessionFileName));
  }
  endLocked();
  std::vector<Error> errs;
  // Everything of ours goes but the lockdown block, which goes up first (or,
  // with the option off, goes too).
  if (auto r = host_.holdLockdown(ctx); !r.ok()) errs.push_back(std::move(r).error());
  if (auto r = host_.manager().Rollback(ctx); !r.ok()) errs.push_back(std::move(r).error());
  if (auto r = rollbackStartupGuardLocked(ctx, true); !r.ok()) errs.push_back(std::move(r).error());
  if (auto r = releaseResumeGuardLocked(ctx); !r.ok()) errs.push_back(std::move(r).error());
  // Its processes go back to the hierarchy's root, outside any rule.
  if (SplitGroups* groups = host_.splitGroup(); groups && cfg_.apply) {
    if (auto r = groups->Remove(); !r.ok()) errs.push_back(base::Wrap(std::move(r).error(), "split tunnel"));
  }
  auto result = restoreResult(errs);
  transitionLocked(SessionEvent::kStopped, result.ok() ? why : why + " failed: " + result.error().message());
  return result;
}

Result<void> Session::commit(const base::Context& ctx, ConnectCommit commit, bool keepDNS,
                             const std::function<Result<void>(const SessionData&)>& bringUp) {
  retireOnExit retire{this};
  std::lock_guard lock(lifecycleMu_);
  transitionLocked(SessionEvent::kConnect, "connect");
  // An attempt of auto-connect keeps what it holds blocked for the next.
  const SessionEvent onFailure = commit.resume ? SessionEvent::kResumeFailed : SessionEvent::kConnectFailed;
  auto failed = [&](Error err) -> Result<void> {
    // Disconnected again: the lockdown block is back before anyone learns.
    if (auto held = host_.holdLockdown(base::WithoutCancel(ctx)); !held.ok()) err = base::Join({err, held.error()});
    transitionLocked(onFailure, "connect failed: " + err.message());
    return err;
  };
  const netops::CommandPlan& guard = commit.guard;
  const bool hasGuard = !guard.Apply.empty();
  if (hasGuard) {
    if (auto r = applyStartupGuardLocked(ctx, guard); !r.ok()) return failed(r.error());
  }
  if (auto r = stopLocked(ctx, hasGuard); !r.ok()) return failed(r.error());
  // Only the guard holds from here: it lets through what the connect needs.
  if (auto r = host_.releaseLockdown(ctx); !r.ok()) return failed(r.error());
  if (auto r = bringUp(commit.session); !r.ok()) return failed(r.error());
  if (hasGuard) {
    if (auto r = removeStartupGuardLocked(ctx, guard); !r.ok()) {
      return failed(Error(fmt::format("remove startup fail-closed guard: {}; network state retained for cleanup",
                                      r.error().message())));
    }
  }
  // With the session's kill switch up, auto-connect's guard has done its
  // part.
  if (auto r = releaseResumeGuardLocked(ctx); !r.ok()) {
    return failed(
        Error(fmt::format("remove auto-connect guard: {}; network state retained for cleanup", r.error().message())));
  }
  if (keepDNS && commit.session.planned) startDNSKeeperLocked(ctx, commit.session.planned->TunnelPlan);
  SessionRuntimes rt = host_.runtimes();
  commit.session.dnsProxy = rt.dnsproxy && rt.dnsproxy->Status().Running;
  beginLocked(std::move(commit.session));
  transitionLocked(SessionEvent::kConnectDone, commit.message);
  return base::Ok();
}

Result<void> Session::Connect(const base::Context& ctx, ConnectCommit c) {
  return commit(ctx, std::move(c), true, [&](const SessionData& s) -> Result<void> {
    SessionRuntimes rt = host_.runtimes();
    netops::Manager& netops = host_.manager();
    auto stopXray = [&] {
      if (rt.xray) (void)rt.xray->Stop(kStopTimeout);
    };
    if (!s.planned) {
      if (!rt.xray) return Error("xray runtime is nil");
      TRY(rt.xray->Start(ctx, s.envelope));
      if (auto r = startTun(); !r.ok()) {
        stopXray();
        return r.error();
      }
      if (auto r = StartTun2Socks(ctx); !r.ok()) {
        (void)closeTun();
        stopXray();
        return r.error();
      }
      return base::Ok();
    }
    const fullTunnelPlanResult& planned = *s.planned;
    TRY(startTun());
    const netops::CommandPlan& p = planned.TunnelPlan;
    // The engine needs neither the plan's routes nor its kill switch (it
    // only listens until traffic comes, and dials only the endpoint, which
    // the guard lets through): it starts while the plan is applied. Each
    // failure is still handled as if the steps ran one after the other.
    std::optional<Result<void>> engine;
    std::optional<Result<void>> applied;
    together([&] { applied = netops.Apply(ctx, p.Name, p.Apply, p.Rollback); },
             [&] {
               if (rt.xray) engine = rt.xray->Start(ctx, envelopeWithResolvedEndpoint(s.envelope, planned.EndpointIP));
             });
    if (!applied->ok()) {
      stopXray();
      (void)closeTun();
      return applied->error();
    }
    auto undoPlan = [&] {
      (void)netops.Rollback(base::WithoutCancel(ctx));
      (void)closeTun();
    };
    if (!rt.xray || !engine->ok()) {
      undoPlan();
      return rt.xray ? engine->error() : Error("xray runtime is nil");
    }
    // tun2socks waits for its stack to answer through the TUN device (at
    // most its settle time); the DNS proxy needs only the engine and the
    // TUN address, so it starts meanwhile.
    std::optional<Result<void>> relay;
    std::optional<Result<void>> dns;
    together([&] { relay = StartTun2Socks(ctx); }, [&] { dns = StartDNSProxy(ctx, planned); });
    if (!relay->ok() || !dns->ok()) {
      if (rt.dnsproxy && dns->ok()) (void)rt.dnsproxy->Stop(kStopTimeout);
      if (rt.tun2socks && relay->ok()) (void)rt.tun2socks->Stop(kStopTimeout);
      stopXray();
      undoPlan();
      return !relay->ok() ? relay->error() : dns->error();
    }
    return base::Ok();
  });
}

Result<void> Session::ConnectLegacy(const base::Context& ctx, ConnectCommit c, int port) {
  return commit(ctx, std::move(c), false, [&](const SessionData& s) -> Result<void> {
    TRY(startTun());
    netops::Manager& netops = host_.manager();
    if (s.planned) {
      const netops::CommandPlan& p = s.planned->TunnelPlan;
      if (auto r = netops.Apply(ctx, p.Name, p.Apply, p.Rollback); !r.ok()) {
        (void)closeTun();
        return r.error();
      }
    }
    std::string host = s.planned ? s.planned->EndpointIP.String() : s.legacyHost;
    if (auto r = host_.startLegacyRuntime(ctx, host, port, s.access); !r.ok()) {
      if (s.planned) (void)netops.Rollback(base::WithoutCancel(ctx));
      (void)closeTun();
      return r.error();
    }
    return base::Ok();
  });
}

Result<void> Session::applyStartupGuardLocked(const base::Context& ctx, const netops::CommandPlan& guard) {
  // From its first command on, some of the guard may be in place, whatever
  // the outcome.
  startupGuardAbsent_ = false;
  return host_.manager().ApplyOverlay(ctx, guard.Name, guard.Apply, guard.Rollback);
}

Result<void> Session::removeStartupGuardLocked(const base::Context& ctx, const netops::CommandPlan& guard) {
  // Every command of the removal is attempted: success means none of the
  // guard is left.
  auto removed = host_.manager().RollbackOverlay(ctx, guard.Name, guard.Apply, guard.Rollback);
  startupGuardAbsent_ = removed.ok();
  return removed;
}

bool Session::startupGuardKnownAbsentLocked() {
  return startupGuardAbsent_ && host_.manager().Status().LastError.empty();
}

Result<void> Session::rollbackStartupGuardLocked(const base::Context& ctx, bool includeGateway) {
  if (!cfg_.apply) return base::Ok();
  netops::CommandPlan guard = host_.startupGuardRemoval(includeGateway);
  if (guard.Rollback.empty()) return base::Ok();
  return removeStartupGuardLocked(ctx, guard);
}

void Session::startDNSKeeperLocked(const base::Context& ctx, const netops::CommandPlan& plan) {
  stopDNSKeeperLocked();
  if (!cfg_.apply) return;
  const KeeperSettings settings = host_.keeperSettings();
  std::shared_ptr<DNSKeeper> keeper;
  auto isResolvConf = [](const netops::Command& c, std::string_view op, size_t args) {
    return c.Name == netops::kResolvConfCommand && c.Args.size() == args && c.Args[0] == op;
  };
  auto apply = std::find_if(plan.Apply.begin(), plan.Apply.end(), [&](auto& c) { return isResolvConf(c, "apply", 4); });
  auto restore =
      std::find_if(plan.Rollback.begin(), plan.Rollback.end(), [&](auto& c) { return isResolvConf(c, "restore", 3); });
  auto isResolvectl = [](const netops::Command& c) { return c.Name == "resolvectl"; };
  auto dns = std::find_if(plan.Apply.begin(), plan.Apply.end(),
                          [&](auto& c) { return isResolvectl(c) && c.Args.size() >= 3 && c.Args[0] == "dns"; });
  if (apply != plan.Apply.end() && restore != plan.Rollback.end()) {
    // The file and, when it is a link, the file it leads to: a network
    // manager may rewrite either.
    std::vector<std::string> paths{apply->Args[1]};
    if (auto real = base::RealPath(apply->Args[1]); real.ok() && *real != apply->Args[1]) paths.push_back(*real);
    DNSSettings dnsSettings;
    dnsSettings.resolvConf = true;
    dnsSettings.apply = *apply;
    dnsSettings.restore = *restore;
    keeper = std::make_shared<DNSKeeper>(
        apply->Args[1], paths,
        [&repairs = static_cast<SessionRepairs&>(*this), dnsSettings](const base::Context& c) {
          return repairs.RepairDNS(c, dnsSettings);
        },
        settings.limits);
    // The rewrite follows the links at the path as root.
    keeper->writes = apply->Args[1];
  } else if (dns != plan.Apply.end() && base::Stat(settings.resolvedRuntimeDir).ok()) {
    // systemd-resolved rewrites its own resolv.conf when it starts and when
    // a link's settings change: the moment to look whether the TUN link
    // still has the tunnel's servers.
    DNSSettings link;
    link.link = dns->Args[1];
    link.servers.assign(dns->Args.begin() + 2, dns->Args.end());
    std::copy_if(plan.Apply.begin(), plan.Apply.end(), std::back_inserter(link.linkApply), isResolvectl);
    std::copy_if(plan.Rollback.begin(), plan.Rollback.end(), std::back_inserter(link.linkRevert), isResolvectl);
    if (link.linkRevert.empty()) return;
    keeper = std::make_shared<DNSKeeper>(
        "the DNS settings of " + link.link,
        std::vector<std::string>{base::JoinPath(settings.resolvedRuntimeDir, "resolv.conf")},
        [&repairs = static_cast<SessionRepairs&>(*this), link](const base::Context& c) {
          return repairs.RepairDNS(c, link);
        },
        settings.limits);
  }
  if (!keeper) return;
  if (auto started = keeper->Start(ctx); !started.ok()) {
    journal(Priority::kWarning, "DNS settings are not kept while connected: " + started.error().message());
    return;
  }
  std::lock_guard guard(mu_);
  dnsKeeper_ = std::move(keeper);
}

void Session::stopDNSKeeperLocked() {
  std::shared_ptr<DNSKeeper> keeper;
  {
    std::lock_guard guard(mu_);
    keeper = std::move(dnsKeeper_);
  }
  if (!keeper) return;
  keeper->Cancel();
  // Its thread may be waiting for the lifecycle lock this caller holds: it
  // sees its context ended once it has the lock, and is joined once the
  // caller has let the lock go.
  std::lock_guard guard(mu_);
  stoppedKeepers_.push_back(std::move(keeper));
}

void Session::retireStoppedKeepers() {
  std::vector<std::shared_ptr<DNSKeeper>> stopped;
  {
    std::lock_guard guard(mu_);
    stopped.swap(stoppedKeepers_);
  }
  for (std::shared_ptr<DNSKeeper>& keeper : stopped) {
    keeper->Stop();
    // Closing its inotify instance waits for a grace period of the
    // kernel's (often 10 ms or more): done beside the caller instead of in
    // its way.
    (void)retiredKeepers_.Go([k = std::move(keeper)] {});
  }
}

Result<bool> Session::RepairDNS(const base::Context& ctx, const DNSSettings& dns) {
  std::lock_guard lock(lifecycleMu_);
  // A keeper retired while this repair waited for the lock repairs nothing.
  TRY(ctx.Err());
  return dns.resolvConf ? repairResolvConf(ctx, dns) : repairResolvedLink(ctx, dns);
}

Result<bool> Session::repairResolvConf(const base::Context& ctx, const DNSSettings& dns) {
  auto content = base::ReadFileAtMost(dns.apply.Args[1], netops::kResolvConfMaxBytes);
  if (content.ok() && *content == dns.apply.Args[3]) return false;
  // The recorded rollback already restores from the backup this rewrites,
  // so nothing new is recorded: an overlay run under the manager's lock.
  TRY(host_.manager().ApplyOverlay(ctx, "resolv.conf", {dns.apply}, {dns.restore}));
  return true;
}

Result<bool> Session::repairResolvedLink(const base::Context& ctx, const DNSSettings& dns) {
  if (auto now = host_.linkDNS(ctx, dns.link); now.ok() && ResolvedLinkHasServers(*now, dns.servers)) return false;
  TRY(host_.manager().ApplyOverlay(ctx, "resolvectl", dns.linkApply, dns.linkRevert));
  return true;
}

}  // namespace talvoro::daemon
