// Reading, writing and removing the manager's state file.
#include "netops/store.h"

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"

namespace talvoro::netops {

namespace {

constexpr std::string_view kStateFileLabel = "netops state file";

base::Result<void> FromJson(const base::Json& value, persistedState& state) {
  // Decodes into a local and assigns at the end, so a failed read leaves the caller's state as it
  // was.
  persistedState read;
  base::ObjectReader reader(value, "persistedState");
  reader.Get("applied", read.Applied)
      .Get("active_plan", read.ActivePlan)
      .Get("rollback", read.Rollback)
      .Get("boot_id", read.BootID);
  TRY(reader.Finish());
  state = std::move(read);
  return base::Ok();
}

}  // namespace

base::Result<void> validateState(const persistedState& state) {
  if (!state.Applied) return base::Ok();
  if (state.Rollback.empty()) {
    return base::Error("persisted netops state is applied but has no rollback commands");
  }
  // Reports the first nameless command by its zero-based position.
  for (size_t i = 0; i < state.Rollback.size(); ++i) {
    if (state.Rollback[i].Name.empty()) {
      return base::Errorf("persisted rollback command {} has empty name", i);
    }
  }
  return base::Ok();
}

std::string encodeState(const persistedState& state) {
  base::Json object = base::Json::object();
  // Written even when false, so the empty state still encodes as an object with one key.
  object["applied"] = state.Applied;
  if (!state.ActivePlan.empty()) object["active_plan"] = state.ActivePlan;
  if (!state.Rollback.empty()) {
    base::Json rollback = base::Json::array();
    for (const Command& command : state.Rollback) rollback.push_back(ToJson(command));
    object["rollback"] = std::move(rollback);
  }
  if (!state.BootID.empty()) object["boot_id"] = state.BootID;
  return base::Encode(object, {.indent = 2});
}

base::Result<void> saveState(const std::string& path, const persistedState& state) {
  if (path.empty()) return base::Ok();
  // Comes before the directory is made, so a refused state leaves nothing on disk.
  TRY(validateState(state));
  TRY(base::MkdirAll(base::DirName(path), 0700));
  return base::WriteFileAtomic(path, encodeState(state), kStateTempPattern, 0600);
}

base::Result<persistedState> loadState(const std::string& path) {
  if (path.empty()) return persistedState{};
  auto content = base::ReadUserFile(path, kStateFileLabel, kMaxStateFileBytes);
  if (!content.ok()) {
    // Absence alone counts as the empty state. Any other failure goes to the caller, since taking
    // an unreadable file for "nothing applied" would lose the rollback list.
    if (base::IsErrno(content.error(), ENOENT)) return persistedState{};
    return std::move(content).error();
  }
  // Has to precede decoding, because empty text is not valid JSON.
  if (content->empty()) return persistedState{};
  TRY_ASSIGN(base::Json value, base::DecodeOne(*content));
  persistedState state;
  TRY(FromJson(value, state));
  TRY(validateState(state));
  return state;
}

base::Result<void> clearState(const std::string& path, std::string_view tempPattern) {
  if (path.empty()) return base::Ok();
  TRY_ASSIGN(bool removed, base::RemoveIfExists(path));
  // A save that a crash cut short left its temporary here; a clear is the
  // one moment it is known to be nobody's.
  TRY_ASSIGN(int strays, base::RemoveTemporaries(base::DirName(path), tempPattern));
  // Nothing changed in the directory, so there is nothing to make durable; this also lets a clear
  // succeed when the directory does not exist.
  if (!removed && strays == 0) return base::Ok();
  return syncStateDirectory(path);
}

std::string currentBootID() {
  // The id is a 36-character UUID and a newline, 37 bytes, which fits the limit of 64.
  auto text = base::ReadFileAtMost("/proc/sys/kernel/random/boot_id", 64);
  // An empty id is left out by encodeState, and such a file is later taken to be from the current
  // boot.
  if (!text.ok()) return {};
  return std::string(base::TrimSpace(*text));
}

base::Result<void> syncStateDirectory(const std::string& path) { return base::SyncDir(base::DirName(path)); }

}  // namespace talvoro::netops
