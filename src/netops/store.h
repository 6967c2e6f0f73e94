// The manager's state file: the rollback list of the applied plan, written
// before the plan's first command runs so that a crash leaves a description
// of how to undo whatever the plan may have done.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "netops/commands.h"

namespace talvoro::netops {

// The largest state file that is read.
inline constexpr size_t kMaxStateFileBytes = 1 << 20;
// The name of a state file being saved, before it replaces the file.
inline constexpr std::string_view kStateTempPattern = ".netops-state-";

// The content of the state file.
struct persistedState {
  bool Applied = false;             // "applied", always written
  std::string ActivePlan{};         // "active_plan", left out when empty
  std::vector<Command> Rollback{};  // "rollback", left out when empty
  // "boot_id", left out when empty: the kernel's boot id when the plan was
  // recorded, so that a daemon started after a reboot knows that the kernel
  // objects the plan made (links, routes, rules, firewall tables) are gone.
  // Files without it are taken to be from the current boot.
  std::string BootID{};

  friend bool operator==(const persistedState&, const persistedState&) = default;
};

// An applied state must name a non-empty rollback list whose commands all
// have a program name: "persisted netops state is applied but has no
// rollback commands", "persisted rollback command <i> has empty name".
base::Result<void> validateState(const persistedState& state);

// The file's text: two-space indentation, no newline after the closing brace.
std::string encodeState(const persistedState& state);

// Replaces the file at `path` atomically (directories created with 0700,
// temporary ".netops-state-*" with 0600, file and directory flushed). An
// empty path writes nothing. The state is validated first.
base::Result<void> saveState(const std::string& path, const persistedState& state);

// Reads the file. An empty path, a missing file or an empty file give the
// empty state. The file must be a regular file without permission bits for
// group or others and at most kMaxStateFileBytes long; it is decoded and
// validated, and refused (never changed) when any of that fails.
base::Result<persistedState> loadState(const std::string& path);

// Removes the file, and the temporaries of saves under `tempPattern` that a
// crash left beside it, and flushes its directory; when there was nothing
// to remove (or the path is empty) it is success without a flush.
base::Result<void> clearState(const std::string& path, std::string_view tempPattern = kStateTempPattern);

// The running kernel's boot id (/proc/sys/kernel/random/boot_id, trimmed);
// empty when it cannot be read.
std::string currentBootID();

// Flushes the directory holding `path`, making a rename or removal in it
// durable.
base::Result<void> syncStateDirectory(const std::string& path);

}  // namespace talvoro::netops
