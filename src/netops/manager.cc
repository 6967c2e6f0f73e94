// The netops manager: applying, recording and undoing plans under one lock.
#include "netops/manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "base/files.h"
#include "netops/store.h"

namespace talvoro::netops {

struct Manager::State {
  netops::Mode mode = netops::Mode::kDisabled;
  std::shared_ptr<Runner> runner;
  std::string statePath;

  // Held for the whole of each operation, including the commands it runs,
  // so plans never interleave.
  std::mutex mu;
  // Guards the fields below, which are written with both locks held and
  // read with either: Status takes only this one, for a copy, and so never
  // waits for a running plan.
  mutable std::mutex statusMu;
  // A plan's changes are (or may be) on the host and its rollback is pending.
  bool applied = false;
  std::string activePlan;
  // The pending rollback list ("apply") or the recorded one ("dry-run").
  std::vector<Command> rollback;
  std::vector<std::string> lastPlannedApply;
  std::string lastError;
  // The running kernel's boot id, recorded with every plan.
  std::string bootID;
  // The pending plan was recorded before the last reboot.
  bool earlierBoot = false;

  base::Result<void> rollbackLocked(const base::Context& ctx);
  base::Result<void> applyLocked(const base::Context& ctx, std::string_view planName, const std::vector<Command>& apply,
                                 const std::vector<Command>& rollbackList);
  // Records a failure's text as lastError and returns the failure.
  base::Result<void> fail(base::Error err) {
    std::lock_guard status(statusMu);
    lastError = err.message();
    return err;
  }
};

namespace {

base::Result<void> validatePlan(const std::vector<Command>& apply, const std::vector<Command>& rollback) {
  if (apply.empty()) return base::Error("netops plan has no apply commands");
  if (rollback.empty()) return base::Error("netops plan has no rollback commands");
  return base::Ok();
}

// Programs whose changes live only in the running kernel (links, addresses,
// routes, rules, firewall tables) or in per-link resolver state that goes
// with the link.
bool undoneByReboot(const Command& command) {
  static constexpr std::string_view kKernelOnly[] = {"ip", "nft", "iptables", "ip6tables", "resolvectl"};
  return std::find(std::begin(kKernelOnly), std::end(kKernelOnly), command.Name) != std::end(kKernelOnly);
}

// The steps of a rollback list that still have something to undo after a
// reboot: files (resolv.conf, backups) and persistent configuration. Running
// the others would at best find nothing and at worst remove what the boot
// has set up since under the same name.
std::vector<Command> surviveReboot(const std::vector<Command>& commands) {
  std::vector<Command> out;
  for (const Command& command : commands) {
    if (!undoneByReboot(command)) out.push_back(command);
  }
  return out;
}

}  // namespace

std::string StatePath(std::string_view stateDir) {
  return base::JoinPath(base::JoinPath(stateDir, "netops"), "state.json");
}

base::Result<Manager> NewPersistentManager(std::string_view mode, std::shared_ptr<Runner> runner, std::string statePath,
                                           std::optional<RollbackPolicy> policy) {
  TRY_ASSIGN(netops::Mode parsed, ParseMode(mode));
  auto state = std::make_shared<Manager::State>();
  state->mode = parsed;
  state->runner = runner ? std::move(runner) : std::make_shared<ExecRunner>();
  state->statePath = std::move(statePath);
  TRY_ASSIGN(persistedState loaded, loadState(state->statePath));
  if (loaded.Applied && policy) {
    auto trusted = validateRollbackPrograms(loaded.Rollback, *policy);
    if (!trusted.ok()) return base::Wrap(trusted.error(), fmt::format("netops state file {}", state->statePath));
    loaded.Rollback = std::move(trusted).value();
  }
  state->bootID = currentBootID();
  if (loaded.Applied) {
    state->applied = true;
    state->activePlan = std::move(loaded.ActivePlan);
    state->rollback = std::move(loaded.Rollback);
    state->earlierBoot = RecordedInEarlierBoot(loaded.BootID, state->bootID);
  }
  return Manager(std::move(state));
}

std::string Manager::Mode() const {
  if (state_ == nullptr) return std::string(ModeName(netops::Mode::kDisabled));
  // Fixed when the manager is made.
  return std::string(ModeName(state_->mode));
}

ManagerStatus Manager::Status() const {
  if (state_ == nullptr) return ManagerStatus{.Mode = std::string(ModeName(netops::Mode::kDisabled))};
  const State& s = *state_;
  ManagerStatus out{.Mode = std::string(ModeName(s.mode))};
  std::vector<Command> pending;
  {
    std::lock_guard lock(s.statusMu);
    out.Applied = s.applied;
    out.ActivePlan = s.activePlan;
    out.LastPlannedApply = s.lastPlannedApply;
    pending = s.rollback;
    out.LastError = s.lastError;
  }
  out.PendingRollback = stringifyCommands(pending);
  out.Persisted = !s.statePath.empty() && out.Applied;
  return out;
}

std::optional<std::vector<Command>> Manager::AppliedRollback() const {
  if (state_ == nullptr) return std::nullopt;
  std::lock_guard lock(state_->statusMu);
  if (!state_->applied || state_->earlierBoot) return std::nullopt;
  return state_->rollback;
}

base::Result<void> Manager::Apply(const base::Context& ctx, std::string_view planName,
                                  const std::vector<Command>& apply, const std::vector<Command>& rollback) {
  if (state_ == nullptr) return base::Error("netops manager is nil");
  TRY(validatePlan(apply, rollback));
  std::lock_guard lock(state_->mu);
  return state_->applyLocked(ctx, planName, apply, rollback);
}

base::Result<void> Manager::State::applyLocked(const base::Context& ctx, std::string_view planName,
                                               const std::vector<Command>& apply,
                                               const std::vector<Command>& rollbackList) {
  std::vector<std::string> planned = stringifyCommands(apply);
  {
    std::lock_guard status(statusMu);
    lastError.clear();
    lastPlannedApply = std::move(planned);
  }
  switch (mode) {
    case netops::Mode::kDryRun: {
      std::lock_guard status(statusMu);
      activePlan = planName;
      rollback = rollbackList;
      return base::Ok();
    }
    case netops::Mode::kDisabled: {
      std::lock_guard status(statusMu);
      activePlan = planName;
      return base::Ok();
    }
    case netops::Mode::kApply:
      break;
  }

  if (applied) {
    // rollbackLocked has recorded its failure already.
    TRY(rollbackLocked(ctx));
  }
  // The rollback list is on disk before the first command runs, so a crash
  // at any later point leaves a way back.
  persistedState next{.Applied = true, .ActivePlan = std::string(planName), .Rollback = rollbackList, .BootID = bootID};
  if (auto saved = saveState(statePath, next); !saved.ok()) return fail(std::move(saved).error());
  {
    std::lock_guard status(statusMu);
    applied = true;
    activePlan = planName;
    rollback = rollbackList;
  }

  auto ran = RunAll(ctx, runner.get(), apply);
  if (ran.ok()) return base::Ok();
  base::Error applyErr = std::move(ran).error();

  // Undo at once, even when the caller has given up on the operation.
  auto [recoveryCtx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kRecoveryTimeout);
  auto undone = rollbackLocked(recoveryCtx);
  if (undone.ok()) return fail(applyErr);
  return fail(base::Join({applyErr, base::Wrap(undone.error(), "netops recovery pending")}));
}

base::Result<void> Manager::Rollback(const base::Context& ctx) {
  if (state_ == nullptr) return base::Ok();
  std::lock_guard lock(state_->mu);
  return state_->rollbackLocked(ctx);
}

base::Result<void> Manager::State::rollbackLocked(const base::Context& ctx) {
  if (applied) {
    if (mode != netops::Mode::kApply) {
      return fail(base::Error("netops rollback requires apply mode for persisted system changes"));
    }
    // A copy: the list stays pending, whole, when an attempt fails.
    std::vector<Command> pending = earlierBoot ? surviveReboot(rollback) : rollback;
    if (auto ran = RunAllBestEffort(ctx, runner.get(), pending); !ran.ok()) {
      return fail(std::move(ran).error());
    }
    if (auto cleared = clearState(statePath); !cleared.ok()) return fail(std::move(cleared).error());
    std::lock_guard status(statusMu);
    applied = false;
    earlierBoot = false;
    activePlan.clear();
    rollback.clear();
    lastError.clear();
    return base::Ok();
  }
  {
    std::lock_guard status(statusMu);
    activePlan.clear();
    rollback.clear();
  }
  if (mode == netops::Mode::kDryRun) return base::Ok();
  if (auto cleared = clearState(statePath); !cleared.ok()) return fail(std::move(cleared).error());
  return base::Ok();
}

base::Result<void> Manager::ApplyOverlay(const base::Context& ctx, std::string_view /*planName*/,
                                         const std::vector<Command>& apply, const std::vector<Command>& rollback) {
  if (state_ == nullptr) return base::Error("netops manager is nil");
  TRY(validatePlan(apply, rollback));
  std::lock_guard lock(state_->mu);
  if (state_->mode != netops::Mode::kApply) return base::Ok();
  return RunAll(ctx, state_->runner.get(), apply);
}

base::Result<void> Manager::RollbackOverlay(const base::Context& ctx, std::string_view planName,
                                            const std::vector<Command>& /*apply*/,
                                            const std::vector<Command>& rollback) {
  if (state_ == nullptr) return base::Ok();
  if (rollback.empty()) return base::Error("netops overlay plan has no rollback commands");
  std::lock_guard lock(state_->mu);
  if (state_->mode != netops::Mode::kApply) return base::Ok();
  auto ran = RunAllBestEffort(ctx, state_->runner.get(), rollback);
  if (!ran.ok()) {
    return state_->fail(base::Wrap(ran.error(), fmt::format("netops overlay {} rollback", planName)));
  }
  std::lock_guard status(state_->statusMu);
  state_->lastError.clear();
  return base::Ok();
}

}  // namespace talvoro::netops

namespace talvoro::netops {

void Manager::RecordFailure(const base::Error& err) {
  if (state_ == nullptr) return;
  (void)state_->fail(err);
}

}  // namespace talvoro::netops
