// The readiness line the legacy runtime program writes once it has
// authenticated with the server ("READY") or failed to ("ERROR <reason>").
#pragma once

#include <string_view>

#include "base/error.h"

namespace talvoro::legacy {

// Judges one whole line, its newline included: success for exactly
// "READY\n"; "legacy runtime startup: <reason>" for "ERROR " and a reason
// (trimmed, and with `token` blanked out, so that a program that echoes the
// credentials cannot carry them into a message); "legacy runtime sent
// invalid readiness response" for anything else.
base::Result<void> CheckReadinessLine(std::string_view line, std::string_view token);

}  // namespace talvoro::legacy
