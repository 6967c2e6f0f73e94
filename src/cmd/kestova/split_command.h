// kestova exclude / include: asks the daemon to place this very process in
// its split-tunnel group, then becomes the given command, whose children
// stay in the group with it.
#pragma once

#include <span>
#include <string>

#include "cmd/kestova/cli.h"

namespace talvoro::kestova {

// The exit statuses of a command that could not be run, as shells use
// them: found but not runnable, not found.
inline constexpr int kExitCannotRun = 126;
inline constexpr int kExitNotFound = 127;

// `command`: "exclude" or "include"; `args`: an optional "--", then the
// command and its arguments.
int runSplit(Env& env, const Globals& globals, const std::string& command, std::span<const std::string> args);

}  // namespace talvoro::kestova
