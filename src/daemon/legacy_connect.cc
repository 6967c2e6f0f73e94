// Legacy connect: for the access protocols tcp and udp the tunnel is carried
// by the external legacy runtime on the TUN device instead of the engine and
// tun2socks. The endpoint comes from access_url or from the server list; the
// plan, the guards and the stop sequence are the engine path's.
#include "access/adapter_select.h"
#include "base/strings.h"
#include "daemon/server.h"
#include "legacy/runtime.h"

namespace talvoro::daemon {

using base::Error;
using base::Result;

// Takes a connect request through to a legacy session. connectLegacy refuses unsuitable requests
// and settings first, settles the endpoint, then builds the tunnel plan and the fail-closed guard
// for that host and port. After the preflight and the split group step, it hands the session one
// ConnectCommit holding all of it. startLegacy fills the runtime's config from the session's TUN
// device and the user's credentials, so the device has to be open before it is called. Each step
// returns its error at once, and the later steps do not run.
Result<legacyEndpoint> Server::resolveLegacyEndpoint(const base::Context& ctx, const ipc::Request& req) {
  std::string protocol = base::ToLowerASCII(base::TrimSpace(opts.AccessProtocol));
  if (protocol != "tcp" && protocol != "udp") {
    return base::Errorf("not a legacy access protocol: {}", opts.AccessProtocol);
  }
  // A configured URL wins over the server list: no list is fetched, and this function then needs
  // no credentials.
  if (!cfg.accessURL.empty()) return legacyEndpointFromURL(cfg.accessURL, protocol);
  if (!req.Access) return Error("legacy connect requires access credentials");
  TRY_ASSIGN(auth::Session session, sessionFromIPCAccess(req.Access));
  auto regions = serverList(ctx, session, req.Access->Device);
  if (!regions.ok()) return base::Wrap(regions.error(), "auto-select legacy endpoint from server list");
  auto endpoint = access::LegacyEndpointForTarget(*regions, protocol, connectTarget(req));
  if (!endpoint.ok()) return base::Wrap(endpoint.error(), "auto-select legacy endpoint");
  return legacyEndpoint{endpoint->Host, endpoint->Port};
}

Result<void> Server::startLegacy(const base::Context& ctx, const std::string& host, int port,
                                 const std::optional<ipc::Access>& a) {
  if (!legacy) return Error("legacy runtime is nil");
  Session::TunView tun = session_->Tun();
  // Descriptor 0 is accepted; only a negative one counts as not open.
  if (!tun.open || tun.name.empty() || tun.file < 0) return Error("legacy runtime requires an open TUN device");
  if (!a) return Error("legacy runtime requires access credentials");
  legacy::Config config;
  config.Protocol = opts.AccessProtocol;
  config.Server = host;
  config.Port = port;
  config.UserID = a->UserID;
  config.Token = a->SessionToken;
  config.AppID = std::string(legacy::BundleID());
  config.ServerECCPubKey = std::string(legacy::ServerECCPubKey());
  config.Device = a->Device;
  config.TunName = tun.name;
  config.TunFile = tun.file;
  config.TunMTU = opts.TunMTU;
  return legacy->Start(ctx, config);
}

ipc::Response Server::connectLegacy(const base::Context& ctx, const ipc::Request& req) {
  if (!req.EnvelopeJSON.empty()) return failure(Error("legacy connect does not accept xray envelope_json"));
  if (!req.Access) return failure(Error("legacy connect requires access credentials"));
  if (!cfg.tunOpen) return failure(Error("legacy connect requires -tun-mode open"));
  if (base::ToLowerASCII(base::TrimSpace(opts.AccessProtocol)) == "tcp") {
    return failure(Error("legacy TCP runtime is not implemented yet; use access_protocol udp"));
  }
  // Checked before the endpoint is resolved, so a refused setup costs no server list request.
  if (cfg.apply() && cfg.killSwitch == KillSwitch::kNone) {
    return failure(Error("netops apply requires -kill-switch nft or -kill-switch iptables"));
  }
  auto endpoint = resolveLegacyEndpoint(ctx, req);
  if (!endpoint.ok()) return failure(endpoint.error());

  std::optional<fullTunnelPlanResult> planned;
  netops::CommandPlan guard;
  if (cfg.netopsOn()) {
    // Held in a local because the builder receives a pointer into it; null when the session has no
    // plan to replace.
    std::optional<fullTunnelPlanResult> replacing = sessionPlan();
    auto built = buildFullTunnelPlanForEndpointMode(ctx, endpoint->Host, endpoint->Port, opts.AccessProtocol, false, "",
                                                    lanAccessFor(req), replacing ? &*replacing : nullptr);
    if (!built.ok()) return failure(built.error());
    // A plan with nothing to apply is dropped. The guard then gets a default address and no plan,
    // the preflight gets no DNS, and the commit's plan stays unset.
    if (!built->TunnelPlan.Apply.empty()) planned = std::move(*built);
    // With netops on but not applying, the plan is still built and committed while the guard stays
    // empty.
    if (cfg.apply()) {
      base::IPAddr address = planned ? planned->EndpointIP : base::IPAddr{};
      auto g = buildFailClosedGuardPlanForEndpoint(ctx, address, endpoint->Port, opts.AccessProtocol, "",
                                                   planned ? &*planned : nullptr);
      if (!g.ok()) return failure(g.error());
      guard = std::move(*g);
    }
  }

  ipc::Doctor report;
  // The report goes back with the failure, so the caller gets the preflight's findings as well as
  // its error.
  if (auto pre = preflightConnect(ctx, planned ? std::optional(planned->DNS) : std::nullopt, &report); !pre.ok()) {
    ipc::Response resp = failure(pre.error());
    resp.Doctor = std::move(report);
    return resp;
  }

  // Has to come before the plan is moved into the commit: afterwards `planned` still tests true
  // but holds a moved-from value.
  if (auto r = session_->EnsureSplitGroup(planned ? &*planned : nullptr); !r.ok()) return failure(r.error());

  ConnectCommit commit;
  commit.session.legacy = true;
  if (planned) commit.session.planned = std::make_shared<const fullTunnelPlanResult>(std::move(*planned));
  commit.session.legacyHost = endpoint->Host;
  commit.session.legacyPort = endpoint->Port;
  commit.session.access = req.Access;
  commit.session.lanAccess = lanAccessFor(req);
  commit.guard = std::move(guard);
  commit.message = "legacy runtime started";
  // The port comes from `endpoint`, since `commit` is given away in this same call.
  if (auto r = session_->ConnectLegacy(ctx, std::move(commit), endpoint->Port); !r.ok()) return failure(r.error());

  ipc::Response resp;
  resp.OK = true;
  resp.Message = "legacy runtime started";
  resp.Status = status();
  return resp;
}

}  // namespace talvoro::daemon
