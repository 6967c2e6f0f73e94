// Session recovery: what the supervisor's heal does under the lifecycle
// lock. It brings back what connect made, step for step: the routes that
// name the physical path (re-pinned through the netops manager, under the
// startup guard, so the persisted rollback stays exact and no moment is
// without a firewall) and the runtimes (restarted in connect's order, the
// data plane stopped first so that nothing is sent to the engine's port
// before a new engine owns it).
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdio>

#include "daemon/journal.h"
#include "daemon/server.h"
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

Result<void> Server::startSupervision(const base::Context& ctx) {
  stopSupervision();
  if (!supervisor_) {
    supervisor_ = std::make_shared<SessionSupervisor>(
        [this](const base::Context& c, bool deep, bool mayRestart) { return heal(c, deep, mayRestart); },
        supervisorLimits, SessionSupervisor::SuspendedClock{},
        [this](const std::string& kind, const std::string& reason) { events.Publish(kind, reason); });
    auto notify = [s = supervisor_] { s->Notify(); };
    if (xray) xray->SetExitHook(notify);
    if (tun2socks) tun2socks->SetExitHook(notify);
    if (legacy) legacy->SetExitHook(notify);
  }
  TRY(supervisor_->Start(ctx));
  if (cfg.apply()) {
    // Only the default route matters, and the heal reads it anew: the
    // monitor just says when to look.
    auto monitor = std::make_unique<NetworkMonitor>([s = supervisor_] { s->Notify(); }, networkMonitorLimits);
    if (auto started = monitor->Start(ctx); started.ok()) {
      networkMonitor_ = std::move(monitor);
    } else {
      journal(Priority::kWarning,
              fmt::format("network changes are seen only every {} s: {}",
                          std::chrono::duration_cast<std::chrono::seconds>(supervisorLimits.tick).count(),
                          started.error().message()));
    }
  }
  return base::Ok();
}

void Server::stopSupervision() {
  if (networkMonitor_) networkMonitor_->Stop();
  networkMonitor_.reset();
  if (supervisor_) supervisor_->Stop();
}

void Server::superviseLocked(std::optional<activeSession> session) {
  session_ = std::move(session);
  {
    std::lock_guard guard(mu);
    sessionStarted_ = session_ ? std::optional(std::chrono::system_clock::now()) : std::nullopt;
    sessionLANAccess_ = session_ && session_->planned && !session_->planned->LANBypasses.empty();
    sessionSplit_ = session_ && session_->planned ? session_->planned->Split : netops::SplitGroup{};
  }
  if (!supervisor_) return;
  if (session_) supervisor_->Reset();
  // A look right away: a runtime may have ended before the session was
  // recorded.
  supervisor_->Notify();
}

std::vector<std::string> Server::downRuntimesLocked(const base::Context& ctx, const activeSession& s, bool deep) {
  std::vector<std::string> down;
  if (s.legacy) {
    if (legacy && !legacy->Status().Running) down.emplace_back(kLegacy);
    return down;
  }
  XrayStatus x = xray ? xray->Status() : XrayStatus{};
  bool engineDown = !x.Running;
  if (!engineDown && deep) {
    // A listener of the engine's own: the port is held for it even when it
    // is gone, so an answer here is the engine's.
    engineDown = !xray::defaultProbeLocalSocks(ctx, x.LocalSocksPort).ok() && !ctx.IsDone();
  }
  if (engineDown) down.emplace_back(kEngine);
  if (cfg.tun2socksExternal && tun2socks && !tun2socks->Status().Running) down.emplace_back(kTun2Socks);
  if (s.dnsProxy && dnsproxy && !dnsproxy->Status().Running) down.emplace_back(kDNSProxy);
  return down;
}

Result<void> Server::restartLocked(const base::Context& ctx, activeSession& s, const std::vector<std::string>& down) {
  if (s.legacy) {
    std::string host = s.planned ? s.planned->EndpointIP.String() : s.legacyHost;
    return startLegacy(ctx, host, s.legacyPort, s.access);
  }
  bool engine = has(down, kEngine);
  if (engine) {
    // The data plane first: until a new engine owns a port, tun2socks and
    // the DNS proxy have nowhere to send anything.
    if (dnsproxy) (void)dnsproxy->Stop(kRestartStopTimeout);
    if (tun2socks) (void)tun2socks->Stop(kRestartStopTimeout);
    if (s.providerRequest && !xray::ValidateEnvelopeUsableAt(&s.envelope, {}, false).ok()) {
      // The grant ran out: ask the provider for a new one. An endpoint
      // that moved needs the routes moved with it.
      auto resolved = resolveProviderEnvelope(ctx, *s.providerRequest);
      if (!resolved.ok()) return base::Wrap(resolved.error(), "renew the expired envelope");
      s.envelope = std::move(resolved->envelope);
      if (s.planned) {
        auto endpoint = xray::EndpointHost(&s.envelope);
        if (!endpoint.ok() || *endpoint != s.planned->EndpointHost) TRY(repinLocked(ctx, s));
      }
    }
    if (!xray) return Error("xray runtime is nil");
    const xray::Envelope started =
        s.planned ? envelopeWithResolvedEndpoint(s.envelope, s.planned->EndpointIP) : s.envelope;
    TRY(xray->Start(ctx, started));
  }
  if (engine || has(down, kTun2Socks)) TRY(startTun2Socks(ctx));
  if (s.dnsProxy && s.planned && (engine || has(down, kDNSProxy))) TRY(startDNSProxy(ctx, *s.planned));
  return base::Ok();
}

Result<void> Server::repinLocked(const base::Context& ctx, activeSession& s) {
  fullTunnelPlanResult next;
  netops::CommandPlan guard;
  const fullTunnelPlanResult* replacing = s.planned ? &*s.planned : nullptr;
  if (s.legacy) {
    TRY_ASSIGN(next, buildFullTunnelPlanForEndpointMode(ctx, s.legacyHost, s.legacyPort, opts.AccessProtocol, false, "",
                                                        s.lanAccess, replacing));
    TRY_ASSIGN(guard,
               buildFailClosedGuardPlanForEndpoint(ctx, next.EndpointIP, s.legacyPort, opts.AccessProtocol, "", &next));
  } else {
    TRY_ASSIGN(next, buildFullTunnelPlan(ctx, s.envelope, s.adapterURL, s.lanAccess, replacing));
    TRY_ASSIGN(guard, buildFailClosedGuardPlan(ctx, s.envelope, next.EndpointIP, s.adapterURL, &next));
  }
  // The guard holds while the old plan comes out and the new one goes in;
  // a failure on the way leaves it in place (fail-closed) for the next try,
  // a disconnect or a cleanup.
  TRY(applyStartupGuardLocked(ctx, guard));
  stopDNSKeeperLocked();
  TRY(netops.Rollback(ctx));
  TRY(netops.Apply(ctx, next.TunnelPlan.Name, next.TunnelPlan.Apply, next.TunnelPlan.Rollback));
  s.planned = std::move(next);
  // The TUN address came out and went back in: the DNS proxy listening on
  // it starts afresh.
  if (s.dnsProxy && dnsproxy && xray && xray->Status().Running) {
    (void)dnsproxy->Stop(kRestartStopTimeout);
    TRY(startDNSProxy(ctx, *s.planned));
  }
  TRY(removeStartupGuardLocked(ctx, guard));
  startDNSKeeperLocked(ctx, s.planned->TunnelPlan);
  return base::Ok();
}

HealOutcome Server::heal(const base::Context& ctx, bool deep, bool mayRestart) {
  auto lock = lockLifecycleForKeeper(ctx);
  if (!lock.ok() || !session_) return {};
  activeSession& s = *session_;
  std::vector<std::string> reasons;

  if (s.planned && cfg.apply()) {
    auto discover = discoverDefaultRoute ? discoverDefaultRoute : netops::DiscoverDefaultRoute;
    auto route = discover(ctx);
    if (!route.ok()) {
      // Nothing to pin the tunnel to: the session waits, fail-closed, for
      // the next change of the routes.
      return {"no default route", base::Wrap(route.error(), "waiting for a default route"), false, true};
    }
    if (*route != s.planned->DefaultRoute) {
      std::string reason = "default route moved to " + describeRoute(*route);
      if (auto r = repinLocked(ctx, s); !r.ok()) return {reason, r.error()};
      reasons.push_back(std::move(reason));
    }
  }

  std::vector<std::string> down = downRuntimesLocked(ctx, s, deep);
  if (!down.empty()) {
    const std::string names = joined(down, ", ");
    if (!mayRestart) {
      return {names + " down",
              Error(fmt::format("{} down: recovery stopped after {} restarts within {} s", names,
                                supervisorLimits.maxRestarts,
                                std::chrono::duration_cast<std::chrono::seconds>(supervisorLimits.window).count())),
              true};
    }
    reasons.push_back(names + " down");
    return {joined(reasons, "; "), restartLocked(ctx, s, down), true};
  }
  return {joined(reasons, "; ")};
}

}  // namespace talvoro::daemon
