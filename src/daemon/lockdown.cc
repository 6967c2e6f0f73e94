// Lockdown: the block that holds the host off the network whenever no
// session carries its traffic. The daemon puts it up at start and whenever a
// session ends, takes it down only once a connect's startup guard holds, and
// leaves it on the host when it stops; the early-boot unit puts it up before
// the network comes up. Only a daemon started without the option lifts it.
//
// The block is an overlay, never recorded: its removal is rebuilt from the
// fixed names. Which back-end last put it up is kept as an empty marker file
// in the state directory, so that a daemon whose kill switch setting
// changed, or that runs without a back-end at all, still knows which block
// to take down.
#include "netops/lockdown.h"
#include "base/files.h"
#include "base/http.h"
#include "daemon/control_socket.h"
#include "daemon/journal.h"
#include "daemon/server.h"

namespace talvoro::daemon {

using base::Error;
using base::Result;

namespace {

constexpr std::string_view kNftBackend = "nft";
constexpr std::string_view kIptablesBackend = "iptables";

std::string markerPath(const std::string& stateDir, std::string_view backend) {
  return fmt::format("{}/netops/lockdown.{}", stateDir, backend);
}

netops::CommandPlan removalFor(std::string_view backend) {
  if (backend == kNftBackend) {
    return {"nft-lockdown", {}, netops::NftLockdownRollbackCommands(netops::kNftLockdownTable)};
  }
  return {"iptables-lockdown", {}, netops::IptablesLockdownRollbackCommands(netops::kIptablesLockdownChain)};
}

}  // namespace

bool Server::lockdownEnabled() const { return opts.Lockdown && cfg.apply() && cfg.killSwitch != KillSwitch::kNone; }

Result<netops::CommandPlan> Server::buildLockdownPlan() const {
  if (!lockdownEnabled()) return netops::CommandPlan{};
  netops::LockdownConfig config;
  config.LANAccess = opts.LANAccess;
  config.IPv6Tunnel = cfg.ipv6Tunnel();
  if (cfg.killSwitch == KillSwitch::kNft) return netops::NftLockdownPlan(config);
  return netops::IptablesLockdownPlan(config);
}

Result<void> Server::holdLockdown(const base::Context& ctx) {
  if (!cfg.apply()) return base::Ok();
  if (!lockdownEnabled()) return liftLeftoverLockdown(ctx, "");
  TRY_ASSIGN(netops::CommandPlan block, buildLockdownPlan());
  const std::string_view backend = cfg.killSwitch == KillSwitch::kNft ? kNftBackend : kIptablesBackend;
  // Written before the first command: a block half put up by a process that
  // died is still known and taken down once the option is off.
  const std::string marker = markerPath(opts.StateDir, backend);
  TRY_ASSIGN(bool marked, base::Exists(marker));
  if (!marked) {
    TRY(base::MkdirAll(opts.StateDir + "/netops", 0700));
    TRY(base::WriteFileAtomic(marker, "", ".lockdown-", 0600));
  }
  TRY(netops.ApplyOverlay(ctx, block.Name, block.Apply, block.Rollback));
  // The other back-end's block, left from before the setting changed, goes
  // only now that this one holds.
  return liftLeftoverLockdown(ctx, backend);
}

Result<void> Server::releaseLockdown(const base::Context& ctx) {
  if (!lockdownEnabled()) return base::Ok();
  TRY_ASSIGN(netops::CommandPlan block, buildLockdownPlan());
  // The marker stays: the block comes back when the session ends.
  return netops.RollbackOverlay(ctx, block.Name, block.Apply, block.Rollback);
}

Result<void> Server::liftLeftoverLockdown(const base::Context& ctx, std::string_view keep) {
  if (!cfg.apply()) return base::Ok();
  std::vector<Error> errs;
  for (std::string_view backend : {kNftBackend, kIptablesBackend}) {
    if (backend == keep) continue;
    const std::string marker = markerPath(opts.StateDir, backend);
    auto present = base::Exists(marker);
    if (!present.ok()) {
      errs.push_back(present.error());
      continue;
    }
    if (!*present) continue;
    netops::CommandPlan removal = removalFor(backend);
    if (auto r = netops.RollbackOverlay(ctx, removal.Name, removal.Apply, removal.Rollback); !r.ok()) {
      errs.push_back(std::move(r).error());
      continue;
    }
    if (auto r = base::RemoveIfExists(marker); !r.ok()) errs.push_back(r.error());
  }
  if (errs.empty()) return base::Ok();
  return base::Wrap(base::Join(errs), "lift lockdown");
}

Result<std::string> Server::EarlyBootGuard(const base::Context& ctx) {
  if (!lockdownEnabled()) return std::string("lockdown is off: nothing to apply");
  // A daemon that runs owns the block (and may be carrying a session the
  // block would cut): it is left alone.
  auto lock = acquireDaemonLock(opts.StateDir + "/talvorod.lock");
  if (!lock.ok() && base::Is(lock.error(), base::Code::kWouldBlock)) {
    return std::string("a running daemon holds the lockdown block: nothing applied");
  }
  if (!lock.ok()) return lock.error();
  TRY(checkStateDirectories(opts.StateDir));
  TRY(holdLockdown(ctx));
  return std::string("lockdown block applied");
}

Result<bool> Server::startLockdown(const base::Context& ctx) {
  if (!cfg.apply()) {
    // This daemon changes nothing on the host, a block left there included.
    for (std::string_view backend : {kNftBackend, kIptablesBackend}) {
      if (base::Exists(markerPath(opts.StateDir, backend)).value_or(false)) {
        journal(Priority::kWarning, fmt::format("a {} lockdown block may be on the host; a daemon with -netops "
                                                "apply and without -lockdown lifts it",
                                                backend));
      }
    }
    return false;
  }
  if (!lockdownEnabled()) {
    // A block an earlier daemon left goes now; should that fail, cleanup
    // tries again, and the daemon serves all the same so that it can.
    if (auto lifted = holdLockdown(ctx); !lifted.ok()) journal(Priority::kWarning, lifted.error().message());
    return false;
  }
  TRY(holdLockdown(ctx));
  base::SetHTTPSocketMark(netops::kLockdownMark);
  return true;
}

void Server::stopLockdown(bool started) {
  if (started) base::SetHTTPSocketMark(0);
}

}  // namespace talvoro::daemon
