// Per-user directories named by the environment.
#pragma once

#include <string>

#include "base/error.h"

namespace talvoro::base {

// The user's configuration directory: $XDG_CONFIG_HOME, or $HOME followed
// by "/.config" when XDG_CONFIG_HOME is empty. Fails with
// "neither $XDG_CONFIG_HOME nor $HOME are defined" when both are empty and
// with "path in $XDG_CONFIG_HOME is relative" for a relative value.
Result<std::string> UserConfigDir();

}  // namespace talvoro::base
