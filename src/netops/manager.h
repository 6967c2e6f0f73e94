// The netops manager: the one owner of the host changes that plans make.
//
// It runs a plan's apply list after recording the plan's rollback list in the
// state file, undoes the plan on request, after a failed apply and after a
// crash (a new manager loads the recorded list), and reports its state. It
// also runs overlay plans (the fail-closed guards), which are never recorded.
//
// Manager is a cheap handle; copies share one manager. A default-constructed
// handle is the absent manager: Mode answers "disabled", Status is empty
// and AppliedRollback none,
// Rollback and RollbackOverlay succeed doing nothing, and Apply and
// ApplyOverlay fail with "netops manager is nil".
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "netops/commands.h"
#include "netops/loaded_rollback.h"
#include "netops/mode.h"

namespace talvoro::netops {

// How long the undo after a failed apply may take; it ignores the caller's
// cancellation.
inline constexpr auto kRecoveryTimeout = std::chrono::seconds(5);

// The state file under the daemon's state directory: <dir>/netops/state.json.
std::string StatePath(std::string_view stateDir);

// A snapshot of the manager, for the daemon's status reply.
struct ManagerStatus {
  std::string Mode{};
  bool Applied = false;
  std::string ActivePlan{};
  std::vector<std::string> LastPlannedApply{};
  std::vector<std::string> PendingRollback{};
  std::string LastError{};
  // A state path is set and a plan is applied.
  bool Persisted = false;

  friend bool operator==(const ManagerStatus&, const ManagerStatus&) = default;
};

class Manager {
 public:
  // The absent manager.
  Manager() = default;

  // "disabled", "dry-run" or "apply".
  std::string Mode() const;
  // Copies of the manager's state, taken without waiting for a running
  // operation: during an apply in "apply" mode the new plan shows as applied
  // (its rollback list is recorded) while its commands run.
  ManagerStatus Status() const;
  // The rollback list of the pending plan while its changes may be on the
  // host: applied by this manager, or recorded by an earlier one (a daemon
  // that died) in this boot, and not yet undone. None when no plan is
  // applied or it was recorded before the last reboot, whose kernel changes
  // are gone. Taken without waiting for a running operation.
  std::optional<std::vector<Command>> AppliedRollback() const;

  // Replaces the recorded plan. In "apply" mode a pending plan is undone
  // first, the new rollback list is written to the state file, and then the
  // apply list runs; when one of its commands fails, the plan is undone at
  // once under a fresh context of kRecoveryTimeout, and if that fails too the
  // error adds "netops recovery pending: <rollback error>" on a second line
  // and the plan stays pending. "dry-run" records the name and the rollback
  // list, "disabled" the name only; neither changes anything.
  base::Result<void> Apply(const base::Context& ctx, std::string_view planName, const std::vector<Command>& apply,
                           const std::vector<Command>& rollback);
  // Undoes the pending plan (every rollback command is attempted) and removes
  // the state file. A failure keeps the plan pending for another attempt.
  base::Result<void> Rollback(const base::Context& ctx);
  // Runs an overlay plan's apply list ("apply" mode only); nothing is
  // recorded and a failure is not undone here.
  base::Result<void> ApplyOverlay(const base::Context& ctx, std::string_view planName,
                                  const std::vector<Command>& apply, const std::vector<Command>& rollback);
  // Runs an overlay plan's rollback list ("apply" mode only). Every command
  // is attempted, as for a recorded plan, so that one stuck rule never keeps
  // the rest of a guard in place: "netops overlay <name> rollback: <causes>".
  base::Result<void> RollbackOverlay(const base::Context& ctx, std::string_view planName,
                                     const std::vector<Command>& apply, const std::vector<Command>& rollback);

  // Records the failure of an operation the daemon made of several manager
  // calls (a disconnect that could not restore everything) as the last
  // error, so that status shows all of it and not only the last call's.
  void RecordFailure(const base::Error& err);

  // Whether this handle is the absent manager.
  bool absent() const { return state_ == nullptr; }

  struct State;

 private:
  friend base::Result<Manager> NewPersistentManager(std::string_view mode, std::shared_ptr<Runner> runner,
                                                    std::string statePath, std::optional<RollbackPolicy> policy);
  explicit Manager(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Makes the manager: the mode text is parsed with ParseMode, a null runner
// becomes ExecRunner, and an empty state path keeps everything in memory.
// A state file that records an applied plan brings the manager up with that
// plan pending; when the file names another boot than the running kernel's,
// its rollback runs only the steps that outlive a reboot (files and
// persistent configuration, not links, routes, rules or firewall tables). A
// state file that cannot be read or is invalid is an error (and is left in
// place). With a policy, the recorded rollback list must pass
// validateRollbackPrograms, else the error reads "netops state file <path>:
// <reason>" and nothing in the file ever runs.
base::Result<Manager> NewPersistentManager(std::string_view mode, std::shared_ptr<Runner> runner, std::string statePath,
                                           std::optional<RollbackPolicy> policy = std::nullopt);

}  // namespace talvoro::netops
