// Session recovery: what the supervisor's look does under the lifecycle
// lock. It brings back what connect made, step for step: the routes that
// name the physical path (re-pinned through the netops manager, under the
// startup guard, so the persisted rollback stays exact and no moment is
// without a firewall) and the runtimes (restarted in connect's order, the
// data plane stopped first so that nothing is sent to the engine's port
// before a new engine owns it). Each outcome moves the session's state.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "daemon/journal.h"
#include "daemon/server.h"
#include "daemon/session.h"
#include "netops/transport.h"
#include "xray/runtime.h"

namespace talvoro::daemon {

using base::Error;
using base::Result;

namespace {

constexpr std::chrono::milliseconds kRestartStopTimeout{2000};

constexpr std::string_view kEngine = "engine";
constexpr std::string_view kTun2Socks = "tun2socks";
constexpr std::string_view kDNSProxy = "dns proxy";
constexpr std::string_view kLegacy = "legacy runtime";
constexpr std::string_view kUnreachable = "server unreachable";

std::string describeRoute(const netops::DefaultRoute& r) {
  if (r.Gateway.IsValid()) return fmt::format("via {} dev {}", r.Gateway.String(), r.Device);
  return fmt::format("dev {}", r.Device);
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  return fmt::format("{}", fmt::join(parts, separator));
}

bool has(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

Result<void> Session::StartSupervision(const base::Context& ctx, SupervisorLimits limits,
                                       NetworkMonitorLimits monitorLimits, bool watchNetwork) {
  StopSupervision();
  std::shared_ptr<SessionSupervisor> supervisor;
  {
    std::lock_guard guard(mu_);
    if (!supervisor_) {
      supervisor_ = std::make_shared<SessionSupervisor>(*this, limits);
      SessionRuntimes rt = host_.runtimes();
      auto notify = [s = std::weak_ptr<SessionSupervisor>(supervisor_)] {
        if (auto live = s.lock()) live->Notify(Wake::kLook);
      };
      if (rt.xray) rt.xray->SetExitHook(notify);
      if (rt.tun2socks) rt.tun2socks->SetExitHook(notify);
      if (rt.legacy) rt.legacy->SetExitHook(notify);
    }
    supervisor = supervisor_;
  }
  TRY(supervisor->Start(ctx));
  if (cfg_.deadServerCheck) {
    std::shared_ptr<LivenessMonitor> check;
    {
      std::lock_guard guard(mu_);
      if (!liveness_) {
        LivenessSubject& subject = *this;
        liveness_ = std::make_shared<LivenessMonitor>(subject, limits.liveness);
      }
      check = liveness_;
    }
    TRY(check->Start(ctx));
  }
  if (watchNetwork) {
    // Only the default route matters, and the look reads it anew: the
    // monitor just says when to look.
    auto monitor = std::make_unique<NetworkMonitor>(
        [s = std::weak_ptr<SessionSupervisor>(supervisor)] {
          if (auto live = s.lock()) live->Notify(Wake::kNetwork);
        },
        monitorLimits);
    if (cfg_.watchIPv6) monitor->openEvents = defaultOpenNetworkEvents6;
    if (auto started = monitor->Start(ctx); started.ok()) {
      networkMonitor_ = std::move(monitor);
    } else {
      journal(Priority::kWarning,
              fmt::format("network changes are seen only every {} s: {}",
                          std::chrono::duration_cast<std::chrono::seconds>(limits.tick).count(),
                          started.error().message()));
    }
  }
  return base::Ok();
}

void Session::StopSupervision() {
  if (auto check = liveness()) check->Stop();
  if (networkMonitor_) networkMonitor_->Stop();
  networkMonitor_.reset();
  std::shared_ptr<SessionSupervisor> supervisor;
  {
    std::lock_guard guard(mu_);
    supervisor = supervisor_;
  }
  if (supervisor) supervisor->Stop();
}

std::vector<std::string> Session::downRuntimesLocked(const base::Context& ctx, const SessionData& s, bool deep) {
  std::vector<std::string> down;
  SessionRuntimes rt = host_.runtimes();
  if (s.legacy) {
    if (rt.legacy && !rt.legacy->Status().Running) down.emplace_back(kLegacy);
    return down;
  }
  XrayStatus x = rt.xray ? rt.xray->Status() : XrayStatus{};
  bool engineDown = !x.Running;
  if (!engineDown && deep) {
    // A listener of the engine's own: the port is held for it even when it
    // is gone, so an answer here is the engine's.
    engineDown = !xray::defaultProbeLocalSocks(ctx, x.LocalSocksPort).ok() && !ctx.IsDone();
  }
  if (engineDown) down.emplace_back(kEngine);
  if (cfg_.tun2socksExternal && rt.tun2socks && !rt.tun2socks->Status().Running) down.emplace_back(kTun2Socks);
  if (s.dnsProxy && rt.dnsproxy && !rt.dnsproxy->Status().Running) down.emplace_back(kDNSProxy);
  return down;
}

Result<void> Session::restartLocked(const base::Context& ctx, SessionData& s, const std::vector<std::string>& down,
                                    bool* permanent) {
  SessionRuntimes rt = host_.runtimes();
  if (s.legacy) {
    if (rt.legacy && !rt.legacy->Available()) *permanent = true;
    std::string host = s.planned ? s.planned->EndpointIP.String() : s.legacyHost;
    return host_.startLegacyRuntime(ctx, host, s.legacyPort, s.access);
  }
  bool engine = has(down, kEngine);
  if (engine) {
    // The data plane first: until a new engine owns a port, tun2socks and
    // the DNS proxy have nowhere to send anything.
    if (rt.dnsproxy) (void)rt.dnsproxy->Stop(kRestartStopTimeout);
    if (rt.tun2socks) (void)rt.tun2socks->Stop(kRestartStopTimeout);
    if (auto usable = xray::ValidateEnvelopeUsableAt(&s.envelope, {}, false); !usable.ok()) {
      // The grant ran out: ask the provider for a new one. An endpoint
      // that moved needs the routes moved with it. Without a provider no
      // wait brings a new one.
      if (!s.providerRequest) {
        *permanent = true;
        return usable.error();
      }
      auto renewed = host_.renewEnvelope(ctx, *s.providerRequest);
      if (!renewed.ok()) return base::Wrap(renewed.error(), "renew the expired envelope");
      s.envelope = std::move(*renewed);
      noteProbeTargetLocked(s);
      if (s.planned) {
        auto endpoint = xray::EndpointHost(&s.envelope);
        if (!endpoint.ok() || *endpoint != s.planned->EndpointHost) TRY(repinLocked(ctx, s));
      }
    }
    if (!rt.xray) return Error("xray runtime is nil");
    if (!rt.xray->Available()) *permanent = true;
    const xray::Envelope started =
        s.planned ? envelopeWithResolvedEndpoint(s.envelope, s.planned->EndpointIP) : s.envelope;
    TRY(rt.xray->Start(ctx, started));
  }
  if (engine || has(down, kTun2Socks)) TRY(StartTun2Socks(ctx));
  if (s.dnsProxy && s.planned && (engine || has(down, kDNSProxy))) TRY(StartDNSProxy(ctx, *s.planned));
  return base::Ok();
}

Result<void> Session::repinLocked(const base::Context& ctx, SessionData& s) {
  TRY_ASSIGN(RepinPlans plans, host_.repinPlans(ctx, s));
  netops::Manager& netops = host_.manager();
  // The guard holds while the old plan comes out and the new one goes in;
  // a failure on the way leaves it in place (fail-closed) for the next try,
  // a disconnect or a cleanup.
  TRY(applyStartupGuardLocked(ctx, plans.guard));
  stopDNSKeeperLocked();
  TRY(netops.Rollback(ctx));
  const netops::CommandPlan& p = plans.next->TunnelPlan;
  TRY(netops.Apply(ctx, p.Name, p.Apply, p.Rollback));
  s.planned = plans.next;
  // The TUN address came out and went back in: the DNS proxy listening on
  // it starts afresh.
  SessionRuntimes rt = host_.runtimes();
  if (s.dnsProxy && rt.dnsproxy && rt.xray && rt.xray->Status().Running) {
    (void)rt.dnsproxy->Stop(kRestartStopTimeout);
    TRY(StartDNSProxy(ctx, *s.planned));
  }
  TRY(removeStartupGuardLocked(ctx, plans.guard));
  startDNSKeeperLocked(ctx, s.planned->TunnelPlan);
  return base::Ok();
}

bool Session::endpointPinLostLocked(const base::Context& ctx, const SessionData& s, const netops::DefaultRoute& route) {
  auto now = host_.endpointRoute(ctx, s.planned->EndpointIP);
  // A route that cannot be read is not known to be lost: the next look
  // asks again.
  return now.ok() && !netops::EndpointRoutePinned(*now, route);
}

HealOutcome Session::Heal(const base::Context& ctx, const HealRequest& req) {
  retireOnExit retire{this};
  std::lock_guard lock(lifecycleMu_);
  // A supervisor being stopped, or a session that ended while this look
  // waited for the lock, has nothing to look at.
  if (ctx.IsDone() || !session_) return {};
  auto current = [&] {
    std::lock_guard guard(mu_);
    return state_;
  };
  if (current() == SessionState::kBlocked) {
    if (gaveUp_) return {};
    std::string last;
    {
      std::lock_guard guard(mu_);
      last = recovery_.LastReason;
    }
    transitionLocked(SessionEvent::kRetry, last);
  }
  const auto start = std::chrono::steady_clock::now();
  HealOutcome outcome = healLocked(ctx, req);
  if (ctx.IsDone()) return outcome;
  const bool wrong = !outcome.reason.empty() || !outcome.result.ok();
  if (!wrong && current() != SessionState::kRecovering) return outcome;
  if (wrong && current() == SessionState::kConnected) transitionLocked(SessionEvent::kDegraded, outcome.reason);
  const long long tookMs = msSince(start);
  RecoveryStatus record;
  {
    std::lock_guard guard(mu_);
    record = recovery_;
  }
  if (outcome.result.ok()) {
    // A retry that finds the session whole has healed what the last
    // attempt named.
    if (!outcome.reason.empty()) record.LastReason = outcome.reason;
    record.State.clear();
    record.LastError.clear();
    record.Recoveries++;
    record.LastRecovery = std::chrono::system_clock::now();
    transitionLocked(SessionEvent::kRecovered, record.LastReason,
                     fmt::format("{}: recovered in {} ms", record.LastReason, tookMs), &record);
    return outcome;
  }
  const std::string error = outcome.result.error().message();
  record.LastReason = outcome.reason;
  record.LastError = error;
  record.State = outcome.permanent ? "failed" : "recovering";
  gaveUp_ = outcome.permanent;
  const std::string reason = outcome.reason + ": " + error;
  if (outcome.permanent) {
    transitionLocked(SessionEvent::kGaveUp, reason,
                     fmt::format("{}: stopped after {} ms, the session stays fail-closed until the network changes "
                                 "or a connect: {}",
                                 outcome.reason, tookMs, error),
                     &record);
  } else {
    transitionLocked(SessionEvent::kAttemptFailed, reason,
                     fmt::format("{}: failed after {} ms: {}", outcome.reason, tookMs, error), &record);
  }
  return outcome;
}

HealOutcome Session::healLocked(const base::Context& ctx, const HealRequest& req) {
  SessionData& s = *session_;
  std::vector<std::string> reasons;

  if (s.planned && cfg_.apply) {
    auto route = host_.defaultRoute(ctx, s.planned->EndpointIP);
    if (!route.ok()) {
      // Nothing to pin the tunnel to: the session waits, fail-closed, for
      // the next change of the routes.
      return {"no default route", base::Wrap(route.error(), "waiting for a default route")};
    }
    std::string reason;
    if (*route != s.planned->DefaultRoute) {
      reason = "default route moved to " + describeRoute(*route);
    } else if (cfg_.transportGuard && endpointPinLostLocked(ctx, s, *route)) {
      // The uplink went and came back (Wi-Fi dropped): its routes went
      // with it and did not come back, so the endpoint meets only the
      // transport guard's fallback.
      reason = "endpoint route lost";
    }
    if (!reason.empty()) {
      if (auto r = repinLocked(ctx, s); !r.ok()) return {reason, r.error()};
      reasons.push_back(std::move(reason));
    }
  }

  std::vector<std::string> down = downRuntimesLocked(ctx, s, req.deep);
  if (down.empty()) {
    if (auto unreachable = unreachableLocked(ctx, s, req, reasons)) return std::move(*unreachable);
  }
  if (!down.empty()) {
    const std::string names = joined(down, ", ");
    if (!req.mayRestart) {
      return {names + " down", Error(fmt::format("{} down: restarted too often, next try after the backoff", names)),
              true};
    }
    reasons.push_back(names + " down");
    bool permanent = false;
    Result<void> restarted = restartLocked(ctx, s, down, &permanent);
    return {joined(reasons, "; "), std::move(restarted), true, permanent && !restarted.ok()};
  }
  return {joined(reasons, "; ")};
}

std::optional<HealOutcome> Session::unreachableLocked(const base::Context& ctx, SessionData& s,
                                                     const HealRequest& req, std::vector<std::string>& reasons) {
  std::shared_ptr<LivenessMonitor> check = liveness();
  if (!check || s.legacy) return std::nullopt;
  std::string server;
  {
    std::lock_guard guard(mu_);
    server = server_;
  }
  switch (check->Verdict()) {
    case PathVerdict::kAlive:
      unreachable_ = false;
      return std::nullopt;
    case PathVerdict::kUnknown:
      // A restarted engine that has not been heard through yet: the session
      // stays fail-closed until it answers or is found dead again.
      if (!unreachable_) return std::nullopt;
      reasons.emplace_back(kUnreachable);
      return HealOutcome{joined(reasons, "; "),
                         Error(fmt::format("waiting for an answer through the tunnel from {}", server))};
    case PathVerdict::kDead:
      break;
  }
  reasons.emplace_back(kUnreachable);
  const std::string reason = joined(reasons, "; ");
  const std::string lastError = check->LastError();
  if (!req.mayRestart) {
    return HealOutcome{reason, Error(fmt::format("{}: restarted too often, next try after the backoff", kUnreachable)),
                       true};
  }
  unreachable_ = true;
  if (s.providerRequest) {
    // The provider knows which of its servers are up: the next engine gets
    // the server it names now, and the routes and kill switch follow a
    // server that moved.
    if (auto moved = askProviderAgainLocked(ctx, s); !moved.ok()) return HealOutcome{reason, moved.error(), true};
    {
      std::lock_guard guard(mu_);
      server = server_;
    }
  }
  bool permanent = false;
  Result<void> restarted = restartLocked(ctx, s, {std::string(kEngine)}, &permanent);
  // What the old engine did not answer says nothing of the new one.
  check->Restarted();
  if (!restarted.ok()) return HealOutcome{reason, std::move(restarted), true, permanent};
  return HealOutcome{reason,
                     Error(fmt::format("no answer through the tunnel from {} in {} tries ({}); the engine was "
                                       "restarted",
                                       server, check->Limits().failures, lastError)),
                     true};
}

Result<void> Session::askProviderAgainLocked(const base::Context& ctx, SessionData& s) {
  std::string before;
  {
    std::lock_guard guard(mu_);
    before = server_;
  }
  auto renewed = host_.renewEnvelope(ctx, *s.providerRequest);
  if (!renewed.ok()) return base::Wrap(renewed.error(), "ask the provider for a server");
  xray::Envelope previous = std::exchange(s.envelope, std::move(*renewed));
  noteProbeTargetLocked(s);
  std::string after;
  {
    std::lock_guard guard(mu_);
    after = server_;
  }
  if (s.planned && after != before) {
    if (auto moved = repinLocked(ctx, s); !moved.ok()) {
      // The plan still names the old server: so does the session, until the
      // next attempt asks again.
      s.envelope = std::move(previous);
      noteProbeTargetLocked(s);
      return moved.error();
    }
  }
  return base::Ok();
}

void Session::noteProbeTargetLocked(const SessionData& s) {
  std::optional<std::array<uint8_t, 4>> dns;
  std::string server;
  if (!s.legacy) {
    if (s.planned) {
      for (const base::IPAddr& ip : s.planned->DNSUpstreams) {
        if (ip.Is4()) {
          dns = ip.As4();
          break;
        }
      }
    }
    if (auto host = xray::EndpointHost(&s.envelope); host.ok()) {
      const int64_t port = s.envelope.Xray ? s.envelope.Xray->Port : 0;
      server = port > 0 ? base::JoinHostPort(*host, std::to_string(port)) : *host;
    }
  }
  std::lock_guard guard(mu_);
  probeDNS_ = dns;
  server_ = std::move(server);
}

std::shared_ptr<LivenessMonitor> Session::liveness() const {
  std::lock_guard guard(mu_);
  return liveness_;
}

std::optional<LivenessTarget> Session::LivenessTargetNow() {
  std::optional<std::array<uint8_t, 4>> dns;
  {
    std::lock_guard guard(mu_);
    const bool up = state_ == SessionState::kConnected || state_ == SessionState::kRecovering ||
                    state_ == SessionState::kBlocked;
    if (!up || !started_ || !probeDNS_) return std::nullopt;
    dns = probeDNS_;
  }
  SessionRuntimes rt = host_.runtimes();
  if (!rt.xray) return std::nullopt;
  const XrayStatus x = rt.xray->Status();
  if (!x.Running || x.LocalSocksPort <= 0 || x.LocalSocksPort > 65535) return std::nullopt;
  return LivenessTarget{static_cast<uint16_t>(x.LocalSocksPort), *dns};
}

void Session::PathVerdictChanged(PathVerdict verdict) {
  std::shared_ptr<SessionSupervisor> supervisor;
  {
    std::lock_guard guard(mu_);
    supervisor = supervisor_;
  }
  if (!supervisor) return;
  if (verdict == PathVerdict::kDead) {
    supervisor->Notify(Wake::kLook);
  } else if (verdict == PathVerdict::kAlive) {
    supervisor->Notify(Wake::kPathAnswered);
  }
}

}  // namespace talvoro::daemon
