// The unified (cgroup v2) hierarchy: finding where it is mounted, and
// creating, filling and removing groups in it.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace talvoro::base {

// The mount points of the unified hierarchy in the mount table text of
// /proc/<pid>/mountinfo, best first: mounts of the hierarchy's root ("/")
// before mounts of a group in it, later mounts (which may cover earlier
// ones) before earlier ones.
std::vector<std::string> UnifiedCgroupMounts(std::string_view mountinfo);
// The first of this process's unified hierarchy mounts that is reachable
// (not covered by a later mount). Error "no cgroup v2 hierarchy is
// mounted" when there is none.
Result<std::string> FindUnifiedCgroup();

// The group of the unified hierarchy named in the text of
// /proc/<pid>/cgroup (its "0::" line), as a path below the hierarchy's
// root: "/user.slice/session-2.scope".
Result<std::string> ParseProcessCgroup(std::string_view text);
// The group the process `pid` is in now (ParseProcessCgroup).
Result<std::string> ProcessCgroup(pid_t pid);

// Creates the group `dir` and any missing parent groups up to the
// hierarchy; an existing one is fine.
Result<void> CreateCgroup(const std::string& dir);
// Moves the whole process `pid` (all its threads) into the group `dir`.
Result<void> MoveToCgroup(const std::string& dir, pid_t pid);
// The processes in the group itself (not its sub-groups).
Result<std::vector<pid_t>> CgroupProcesses(const std::string& dir);
// Moves every process of `dir` and of its sub-groups to the group
// `moveTo`, then removes the sub-groups and `dir`. Processes that fork
// meanwhile are followed for a few rounds. A missing `dir` is fine.
Result<void> RemoveCgroup(const std::string& dir, const std::string& moveTo);

}  // namespace talvoro::base
