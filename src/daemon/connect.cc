// Connect orchestration: the order of every step that turns "connect" into
// a running tunnel (envelope, plans, preflight, startup guard, stopping the
// old session, TUN device, network plan with the engine starting alongside,
// tun2socks with the DNS proxy starting alongside, guard removal), what is
// undone when a step fails, and the stop sequence shared by "disconnect"
// and the next connect.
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

constexpr std::chrono::milliseconds kStopTimeout{2000};
// How long a keeper's or heal's wait for the lifecycle lock goes without
// looking at its context.
constexpr std::chrono::milliseconds kLifecycleLockSlice{1};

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

ipc::Response Server::failure(const base::Error& err) {
  ipc::Response resp;
  resp.OK = false;
  resp.Error = err.message();
  resp.Status = status();
  return resp;
}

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

Result<void> Server::startTun() {
  if (!cfg.tunOpen) return base::Ok();
  {
    std::lock_guard guard(mu);
    if (tunDevice_) return base::Ok();
  }
  auto open = openTun ? openTun : defaultOpenTun;
  TRY_ASSIGN(std::unique_ptr<tunDevice> device, open(opts.TunName));
  std::string name = device->DeviceName();
  if (name.empty()) name = opts.TunName;
  std::unique_ptr<tunDevice> extra;
  {
    std::lock_guard guard(mu);
    if (tunDevice_) {
      extra = std::move(device);
    } else {
      tunDevice_ = std::move(device);
      tunActualName = name;
    }
  }
  if (extra) (void)extra->Close();
  return base::Ok();
}

Result<void> Server::closeTun() {
  std::unique_ptr<tunDevice> device;
  {
    std::lock_guard guard(mu);
    device = std::move(tunDevice_);
    tunActualName.clear();
  }
  if (!device) return base::Ok();
  return device->Close();
}

Server::tunRuntimeView Server::tunRuntime() {
  std::lock_guard guard(mu);
  tunRuntimeView view;
  view.open = tunDevice_ != nullptr;
  view.name = tunActualName;
  view.file = tunDevice_ ? tunDevice_->DeviceFile() : -1;
  return view;
}

Result<void> Server::startTun2Socks(const base::Context& ctx) {
  if (!cfg.tun2socksExternal) return base::Ok();
  if (!tun2socks) return Error("tun2socks runtime is nil");
  tunRuntimeView tun = tunRuntime();
  if (!tun.open || tun.name.empty()) return Error("tun2socks requires an open TUN device");
  XrayStatus x = xray ? xray->Status() : XrayStatus{};
  if (!x.Running || x.LocalSocksPort <= 0) return Error("tun2socks requires a running Xray local SOCKS inbound");
  tun2socks::Config config;
  config.TunName = tun.name;
  config.TunFile = tun.file;
  config.SocksHost = "127.0.0.1";
  config.SocksPort = x.LocalSocksPort;
  return tun2socks->Start(ctx, config);
}

Result<void> Server::startDNSProxy(const base::Context& ctx, const fullTunnelPlanResult& planned) {
  const std::vector<base::IPAddr>& upstreams = planned.DNSUpstreams;
  std::string listen(base::TrimSpace(opts.GatewayDNSListen));
  if (cfg.gateway && !listen.empty()) return startDNSProxyOn(ctx, listen, upstreams);
  // Only an applied plan gives the TUN device its address and points
  // resolv.conf at it; in dry-run there is nothing to listen on or to serve.
  // The mode is the one the plan was built for, so that "auto" cannot pick
  // differently between the plan and its DNS service.
  if (planned.DNS.mode == netops::kDNSModeResolvConf && cfg.apply()) {
    return startDNSProxyOn(ctx, base::JoinHostPort(planned.TunAddress.Addr().String(), "53"), upstreams);
  }
  return base::Ok();
}

Result<void> Server::startDNSProxyOn(const base::Context& ctx, const std::string& listen,
                                     const std::vector<base::IPAddr>& upstreams) {
  if (!dnsproxy) return Error("dns proxy runtime is nil");
  XrayStatus x = xray ? xray->Status() : XrayStatus{};
  if (!x.Running || x.LocalSocksPort <= 0) return Error("dns proxy requires a running Xray local SOCKS inbound");
  dnsproxy::Config config;
  config.ListenAddr = listen;
  config.SocksHost = "127.0.0.1";
  config.SocksPort = x.LocalSocksPort;
  config.Upstreams = upstreams;
  config.MaxConcurrentQueries = 0;
  return dnsproxy->Start(ctx, config);
}

// The stop sequence never stops half-way: whatever fails, every later step
// is still tried, so that a disconnect or cleanup always takes down what can
// lock the host out (the kill switch, the guards, the tunnel's routes and
// the TUN device), and the reply names every failure at once.
Result<void> Server::stopSessionLockedWithGuard(const base::Context& ctx, bool keepGuard) {
  superviseLocked(std::nullopt);
  stopDNSKeeperLocked();
  std::vector<Error> errs;
  auto note = [&](Result<void> r) {
    if (!r.ok()) errs.push_back(std::move(r).error());
  };
  auto stop = [&](auto& runtime) {
    if (runtime) note(runtime->Stop(kStopTimeout));
  };
  stop(dnsproxy);
  stop(tun2socks);
  stop(legacy);
  stop(xray);
  if (!keepGuard && gatewayBootFailClosedEnabled()) {
    auto guard = buildGatewayFailClosedGuardPlan();
    note(guard.ok() ? netops.ApplyOverlay(ctx, guard->Name, guard->Apply, guard->Rollback)
                    : Result<void>(guard.error()));
  }
  note(netops.Rollback(ctx));
  // A removal of a guard known to be gone would change nothing but cost a
  // spawn on every disconnect; unknown (after a restart, a failed apply or
  // removal, a connect that kept its guard) it runs.
  if (!keepGuard && !startupGuardKnownAbsentLocked()) {
    note(rollbackFailClosedGuard(ctx, !gatewayBootFailClosedEnabled()));
  }
  note(closeTun());
  return restoreResult(errs);
}

Result<void> Server::restoreResult(const std::vector<Error>& errs) {
  if (errs.empty()) return base::Ok();
  Error joined = base::Join(errs);
  netops.RecordFailure(joined);
  return joined;
}

Result<void> Server::disconnect(const base::Context& ctx) {
  std::lock_guard lock(lifecycleMu);
  return stopSessionLocked(ctx);
}

Result<void> Server::cleanup(const base::Context& ctx) {
  std::lock_guard lock(lifecycleMu);
  // A legacy session file left by a killed daemon holds the account token;
  // with no runtime of ours running it is nobody's.
  if (legacy && !legacy->Status().Running) {
    (void)base::RemoveIfExists(opts.StateDir + "/legacy/" + std::string(legacy::kSessionFileName));
  }
  superviseLocked(std::nullopt);
  stopDNSKeeperLocked();
  std::vector<Error> errs;
  if (auto r = netops.Rollback(ctx); !r.ok()) errs.push_back(std::move(r).error());
  if (auto r = rollbackFailClosedGuard(ctx, true); !r.ok()) errs.push_back(std::move(r).error());
  // Its processes go back to the hierarchy's root, outside any rule.
  if (splitGroups && cfg.apply()) {
    if (auto r = splitGroups->Remove(); !r.ok()) errs.push_back(base::Wrap(std::move(r).error(), "split tunnel"));
  }
  return restoreResult(errs);
}

Result<void> Server::ensureSplitGroup(const std::optional<fullTunnelPlanResult>& planned) {
  if (!planned || planned->Split.Mode == netops::SplitMode::kOff || !splitGroups || !cfg.apply()) return base::Ok();
  // The firewall resolves the group's path when its rules go in.
  if (auto r = splitGroups->Ensure(); !r.ok()) return base::Wrap(r.error(), "split tunnel");
  return base::Ok();
}

void Server::startDNSKeeperLocked(const base::Context& ctx, const netops::CommandPlan& plan) {
  stopDNSKeeperLocked();
  if (!cfg.apply()) return;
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
    keeper = std::make_shared<DNSKeeper>(
        apply->Args[1], paths,
        [this, a = *apply, r = *restore](const base::Context& c) { return repairResolvConf(c, a, r); },
        dnsKeeperLimits);
    // The rewrite follows the links at the path as root.
    keeper->writes = apply->Args[1];
  } else if (dns != plan.Apply.end() && base::Stat(resolvedRuntimeDir).ok()) {
    // systemd-resolved rewrites its own resolv.conf when it starts and when
    // a link's settings change: the moment to look whether the TUN link
    // still has the tunnel's servers.
    resolvedLink link{dns->Args[1], std::vector<std::string>(dns->Args.begin() + 2, dns->Args.end()), {}, {}};
    std::copy_if(plan.Apply.begin(), plan.Apply.end(), std::back_inserter(link.apply), isResolvectl);
    std::copy_if(plan.Rollback.begin(), plan.Rollback.end(), std::back_inserter(link.revert), isResolvectl);
    if (link.revert.empty()) return;
    keeper = std::make_shared<DNSKeeper>(
        "the DNS settings of " + link.name, std::vector<std::string>{base::JoinPath(resolvedRuntimeDir, "resolv.conf")},
        [this, link](const base::Context& c) { return repairResolvedLink(c, link); }, dnsKeeperLimits);
  }
  if (!keeper) return;
  if (auto started = keeper->Start(ctx); !started.ok()) {
    journal(Priority::kWarning, "DNS settings are not kept while connected: " + started.error().message());
    return;
  }
  std::lock_guard guard(keeperMu);
  dnsKeeper_ = std::move(keeper);
}

void Server::stopDNSKeeperLocked() {
  std::shared_ptr<DNSKeeper> keeper;
  {
    std::lock_guard guard(keeperMu);
    keeper = std::move(dnsKeeper_);
  }
  if (!keeper) return;
  keeper->Stop();
  // Closing its inotify instance waits for a grace period of the kernel's
  // (often 10 ms or more): done beside the stop instead of in its way.
  (void)retiredKeepers_.Go([k = std::move(keeper)] {});
}

Result<std::unique_lock<std::mutex>> Server::lockLifecycleForKeeper(const base::Context& ctx) {
  // A stop holds the lock while it waits for the keeper to end: give way to
  // it (the keeper's context ends) instead of waiting for the lock for good.
  // Tried every millisecond, so that a heal woken by a connect runs right
  // after it rather than behind the next request. (Not a timed mutex:
  // ThreadSanitizer does not see timed locking and reports false errors.)
  std::unique_lock lock(lifecycleMu, std::try_to_lock);
  while (!lock.owns_lock()) {
    TRY(base::SleepFor(ctx, kLifecycleLockSlice));
    lock.try_lock();
  }
  TRY(ctx.Err());
  return lock;
}

Result<bool> Server::repairResolvConf(const base::Context& ctx, const netops::Command& apply,
                                      const netops::Command& restore) {
  TRY_ASSIGN(std::unique_lock<std::mutex> lock, lockLifecycleForKeeper(ctx));
  auto content = base::ReadFileAtMost(apply.Args[1], netops::kResolvConfMaxBytes);
  if (content.ok() && *content == apply.Args[3]) return false;
  // The recorded rollback already restores from the backup this rewrites,
  // so nothing new is recorded: an overlay run under the manager's lock.
  TRY(netops.ApplyOverlay(ctx, "resolv.conf", {apply}, {restore}));
  return true;
}

Result<bool> Server::repairResolvedLink(const base::Context& ctx, const resolvedLink& link) {
  TRY_ASSIGN(std::unique_lock<std::mutex> lock, lockLifecycleForKeeper(ctx));
  auto query = resolvedLinkDNS ? resolvedLinkDNS : defaultResolvedLinkDNS;
  if (auto now = query(ctx, link.name); now.ok()) {
    std::vector<std::string> words = base::Fields(*now);
    bool all = std::all_of(link.servers.begin(), link.servers.end(), [&](const std::string& server) {
      return std::find(words.begin(), words.end(), server) != words.end();
    });
    if (all) return false;
  }
  TRY(netops.ApplyOverlay(ctx, "resolvectl", link.apply, link.revert));
  return true;
}

Result<std::string> defaultResolvedLinkDNS(const base::Context& ctx, const std::string& link) {
  auto [bounded, cancel] = base::WithTimeout(ctx, std::chrono::seconds(5));
  TRY_ASSIGN(base::Captured run,
             base::RunCaptureOutput(bounded, {"resolvectl", "dns", link}, base::EnvironWith({"LC_ALL=C"})));
  TRY(run.state.Err());
  return run.output;
}

ipc::Response Server::connect(const base::Context& ctx, const ipc::Request& req) {
  if (cfg.legacy) return connectLegacy(ctx, req);

  auto resolved = resolveEnvelope(ctx, req, true);
  if (!resolved.ok()) return failure(resolved.error());
  const xray::Envelope& envelope = resolved->envelope;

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
      base::IPAddr endpoint = planned ? planned->EndpointIP : base::IPAddr{};
      auto g = buildFailClosedGuardPlan(ctx, envelope, endpoint, resolved->adapterURL, planned ? &*planned : nullptr);
      if (!g.ok()) return failure(g.error());
      guard = std::move(*g);
    }
  }
  if (cfg.tun2socksExternal && !cfg.tunOpen) return failure(Error("tun2socks requires -tun-mode open"));

  ipc::Doctor report;
  if (auto pre = preflightConnect(ctx, planned ? std::optional(planned->DNS) : std::nullopt, &report); !pre.ok()) {
    ipc::Response resp = failure(pre.error());
    resp.Doctor = std::move(report);
    return resp;
  }

  if (auto r = ensureSplitGroup(planned); !r.ok()) return failure(r.error());

  std::lock_guard lock(lifecycleMu);
  bool hasGuard = !guard.Apply.empty();
  if (hasGuard) {
    if (auto r = applyStartupGuardLocked(ctx, guard); !r.ok()) return failure(r.error());
    if (auto r = stopSessionKeepingGuardLocked(ctx); !r.ok()) return failure(r.error());
  } else {
    if (auto r = stopSessionLocked(ctx); !r.ok()) return failure(r.error());
  }

  auto stopXray = [&] {
    if (xray) (void)xray->Stop(kStopTimeout);
  };
  auto stopTun2Socks = [&] {
    if (tun2socks) (void)tun2socks->Stop(kStopTimeout);
  };

  if (planned) {
    if (auto r = startTun(); !r.ok()) return failure(r.error());
    const netops::CommandPlan& p = planned->TunnelPlan;
    // The engine needs neither the plan's routes nor its kill switch (it
    // only listens until traffic comes, and dials only the endpoint, which
    // the guard lets through): it starts while the plan is applied. Each
    // failure is still handled as if the steps ran one after the other.
    std::optional<Result<void>> engine;
    std::optional<Result<void>> applied;
    together([&] { applied = netops.Apply(ctx, p.Name, p.Apply, p.Rollback); },
             [&] {
               if (xray) engine = xray->Start(ctx, envelopeWithResolvedEndpoint(envelope, planned->EndpointIP));
             });
    if (!applied->ok()) {
      stopXray();
      (void)closeTun();
      return failure(applied->error());
    }
    auto undoPlan = [&] {
      (void)netops.Rollback(base::WithoutCancel(ctx));
      (void)closeTun();
    };
    if (!xray) {
      undoPlan();
      return failure(Error("xray runtime is nil"));
    }
    if (!engine->ok()) {
      undoPlan();
      return failure(engine->error());
    }
    // tun2socks has no readiness signal and waits out its settle time; the
    // DNS proxy needs only the engine and the TUN address, so it starts
    // meanwhile.
    std::optional<Result<void>> relay;
    std::optional<Result<void>> dns;
    together([&] { relay = startTun2Socks(ctx); }, [&] { dns = startDNSProxy(ctx, *planned); });
    if (!relay->ok()) {
      if (dns->ok() && dnsproxy) (void)dnsproxy->Stop(kStopTimeout);
      stopXray();
      undoPlan();
      return failure(relay->error());
    }
    if (!dns->ok()) {
      stopTun2Socks();
      stopXray();
      undoPlan();
      return failure(dns->error());
    }
    if (hasGuard) {
      if (auto r = removeStartupGuardLocked(ctx, guard); !r.ok()) {
        ipc::Response resp = failure(Error(fmt::format(
            "remove startup fail-closed guard: {}; network state retained for cleanup", r.error().message())));
        resp.AccessSession = resolved->session;
        return resp;
      }
    }
    startDNSKeeperLocked(ctx, planned->TunnelPlan);
  } else {
    if (!xray) return failure(Error("xray runtime is nil"));
    if (auto r = xray->Start(ctx, envelope); !r.ok()) return failure(r.error());
    if (auto r = startTun(); !r.ok()) {
      stopXray();
      return failure(r.error());
    }
    if (auto r = startTun2Socks(ctx); !r.ok()) {
      (void)closeTun();
      stopXray();
      return failure(r.error());
    }
  }

  activeSession session;
  session.envelope = envelope;
  session.adapterURL = resolved->adapterURL;
  session.planned = std::move(planned);
  session.dnsProxy = dnsproxy && dnsproxy->Status().Running;
  session.lanAccess = lanAccessFor(req);
  if (req.EnvelopeJSON.empty()) session.providerRequest = req;
  superviseLocked(std::move(session));

  ipc::Response resp;
  resp.OK = true;
  resp.Message = "xray started";
  resp.Status = status();
  resp.AccessSession = resolved->session;
  return resp;
}

}  // namespace talvoro::daemon
