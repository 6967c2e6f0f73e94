// Connect orchestration, the part that needs no lock: the envelope, the
// plans and the guard, the preflight; the session commits the rest (the
// startup guard, stopping the old session, TUN device, network plan and
// runtimes). Also the plans a re-pin of the session asks for.
#include <algorithm>
#include <cstdio>
#include <iterator>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "daemon/journal.h"
#include "daemon/server.h"
#include "netops/resolvconf.h"

namespace talvoro::daemon {

using base::Error;
using base::Result;

namespace {

// The size is checked before parsing, so text over the limit never reaches the parser; exactly
// kMaxEnvelopeBytes bytes still pass.
Result<xray::Envelope> readEnvelope(const std::string& text) {
  if (text.empty()) return Error("envelope_json is required");
  if (text.size() > xray::kMaxEnvelopeBytes) {
    return base::Errorf("envelope_json exceeds {} bytes", xray::kMaxEnvelopeBytes);
  }
  return xray::ParseEnvelope(text);
}

}  // namespace

xray::Envelope envelopeWithResolvedEndpoint(const xray::Envelope& envelope, const base::IPAddr& addr) {
  xray::Envelope out = envelope;
  if (out.Xray && addr.IsValid()) out.Xray->Server = addr.String();
  return out;
}

// The status is read at the time of the call, so after a failed commit the reply shows what that
// attempt left behind.
ipc::Response Server::failure(const base::Error& err) {
  ipc::Response resp;
  resp.OK = false;
  resp.Error = err.message();
  resp.Status = status();
  return resp;
}

// An envelope in the request wins over the provider and yields no access session and an empty
// adapter URL. manualCheck gates only that path.
Result<Server::envelopeResolution> Server::resolveEnvelope(const base::Context& ctx, const ipc::Request& req,
                                                           bool manualCheck) {
  if (!req.EnvelopeJSON.empty()) {
    if (manualCheck && !opts.AllowManualEnvelopeConnect) {
      return Error(
          "manual envelope connect is disabled; use a provider-backed connect path or start talvorod with "
          "-allow-manual-envelope-connect for development");
    }
    TRY_ASSIGN(xray::Envelope envelope, readEnvelope(req.EnvelopeJSON));
    return envelopeResolution{std::move(envelope), std::nullopt, ""};
  }
  return resolveProviderEnvelope(ctx, req);
}

Result<std::string> defaultResolvedLinkDNS(const base::Context& ctx, const std::string& link) {
  auto [bounded, cancel] = base::WithTimeout(ctx, std::chrono::seconds(5));
  TRY_ASSIGN(base::Captured run,
             base::RunCaptureOutput(bounded, {"resolvectl", "dns", link}, base::EnvironWith({"LC_ALL=C"})));
  // A command that ran but exited with an error fails here, so its output is not taken for the
  // link's settings.
  TRY(run.state.Err());
  return run.output;
}

ipc::Response Server::connect(const base::Context& ctx, const ipc::Request& req, bool resume) {
  if (cfg.legacy) return connectLegacy(ctx, req);

  auto resolved = resolveEnvelope(ctx, req, true);
  if (!resolved.ok()) return failure(resolved.error());
  // A reference into `resolved`, which must stay unmoved until keepTarget has used it.
  const xray::Envelope& envelope = resolved->envelope;

  // Stays empty when netops is off or the plan has no apply commands; the endpoint below is then
  // an invalid address.
  std::optional<fullTunnelPlanResult> planned;
  netops::CommandPlan guard;
  if (cfg.netopsOn()) {
    if (!cfg.tunOpen) return failure(Error("netops connect requires -tun-mode open"));
    if (cfg.apply() && cfg.killSwitch == KillSwitch::kNone) {
      return failure(Error("netops apply requires -kill-switch nft or -kill-switch iptables"));
    }
    std::optional<fullTunnelPlanResult> replacing = sessionPlan();
    auto built =
        buildFullTunnelPlan(ctx, envelope, resolved->adapterURL, lanAccessFor(req), replacing ? &*replacing : nullptr);
    if (!built.ok()) return failure(built.error());
    if (!built->TunnelPlan.Apply.empty()) planned = std::move(*built);
    if (cfg.apply()) {
      // The guard takes the address the plan resolved, so both let the same endpoint through.
      base::IPAddr endpoint = planned ? planned->EndpointIP : base::IPAddr{};
      auto g = buildFailClosedGuardPlan(ctx, envelope, endpoint, resolved->adapterURL, planned ? &*planned : nullptr);
      if (!g.ok()) return failure(g.error());
      guard = std::move(*g);
    }
  }
  // Repeated outside the netops block because tun2socks can be external with netops off.
  if (cfg.tun2socksExternal && !cfg.tunOpen) return failure(Error("tun2socks requires -tun-mode open"));

  ipc::Doctor report;
  // Passing the plan's DNS choice keeps "auto" from being decided a second time, perhaps
  // differently.
  if (auto pre = preflightConnect(ctx, planned ? std::optional(planned->DNS) : std::nullopt, &report); !pre.ok()) {
    ipc::Response resp = failure(pre.error());
    resp.Doctor = std::move(report);
    return resp;
  }

  // Comes after the preflight, so a connect refused there creates no group.
  if (auto r = session_->EnsureSplitGroup(planned ? &*planned : nullptr); !r.ok()) return failure(r.error());

  ConnectCommit commit;
  commit.session.envelope = envelope;
  commit.session.adapterURL = resolved->adapterURL;
  if (planned) commit.session.planned = std::make_shared<const fullTunnelPlanResult>(std::move(*planned));
  commit.session.lanAccess = lanAccessFor(req);
  if (req.EnvelopeJSON.empty()) commit.session.providerRequest = req;
  commit.guard = std::move(guard);
  commit.message = "xray started";
  commit.resume = resume;
  // Read now, because the commit is moved away on the next line.
  const base::IPAddr endpoint = commit.session.planned ? commit.session.planned->EndpointIP : base::IPAddr{};
  if (auto r = session_->Connect(ctx, std::move(commit)); !r.ok()) {
    ipc::Response resp = failure(r.error());
    // A failed guard removal leaves the session's grant in place for cleanup.
    if (std::string_view(r.error().message()).starts_with("remove startup fail-closed guard: ")) {
      resp.AccessSession = resolved->session;
    }
    return resp;
  }

  keepTarget(req, envelope, endpoint, resolved->adapterURL, resolved->session);
  ipc::Response resp;
  resp.OK = true;
  resp.Message = "xray started";
  resp.Status = status();
  resp.AccessSession = resolved->session;
  return resp;
}

// The text is the reason watchers are shown, as in "disconnected: disconnect".
Result<void> Server::disconnect(const base::Context& ctx) { return session_->Disconnect(ctx, "disconnect"); }

Result<void> Server::cleanup(const base::Context& ctx) { return session_->Cleanup(ctx, "cleanup"); }

// Goes straight to the provider, even if the request carries an envelope.
Result<xray::Envelope> Server::renewEnvelope(const base::Context& ctx, const ipc::Request& req) {
  TRY_ASSIGN(envelopeResolution resolved, resolveProviderEnvelope(ctx, req));
  return std::move(resolved.envelope);
}

// Only builds the plans. The guard is derived from the new plan, so it must come second in both
// branches.
Result<RepinPlans> Server::repinPlans(const base::Context& ctx, const SessionData& s) {
  fullTunnelPlanResult next;
  netops::CommandPlan guard;
  // Borrowed from the session data and null when it has no plan; `s` must outlive the builds.
  const fullTunnelPlanResult* replacing = s.planned.get();
  if (s.legacy) {
    TRY_ASSIGN(next, buildFullTunnelPlanForEndpointMode(ctx, s.legacyHost, s.legacyPort, opts.AccessProtocol, false, "",
                                                        s.lanAccess, replacing));
    TRY_ASSIGN(guard,
               buildFailClosedGuardPlanForEndpoint(ctx, next.EndpointIP, s.legacyPort, opts.AccessProtocol, "", &next));
  } else {
    TRY_ASSIGN(next, buildFullTunnelPlan(ctx, s.envelope, s.adapterURL, s.lanAccess, replacing));
    TRY_ASSIGN(guard, buildFailClosedGuardPlan(ctx, s.envelope, next.EndpointIP, s.adapterURL, &next));
  }
  return RepinPlans{std::make_shared<const fullTunnelPlanResult>(std::move(next)), std::move(guard)};
}

}  // namespace talvoro::daemon
