// The access adapter's replies: the envelope reply of bootstrap and
// refresh (or a bare envelope document) and the logout reply. Keys match
// exactly first, then without regard to letter case; unknown keys are
// ignored; null reads as absent.
#pragma once

#include <string_view>

#include "access/contract.h"
#include "base/error.h"

namespace talvoro::access {

// Reads a bootstrap or refresh reply: a bare envelope document, or a reply
// object carrying one in "envelope" or "data". The adapter's own "error"
// text comes back as it was received (callers redact it).
base::Result<ProviderResult> parseEnvelopeResponse(std::string_view body);

// Reads a logout reply; "ok" must be stated.
base::Result<LogoutResult> parseLogoutResponse(std::string_view body);

}  // namespace talvoro::access
