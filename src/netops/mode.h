// The netops mode (how plans are treated) and the DNS mutation mode, as read
// from the daemon's options.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace talvoro::netops {

// How the manager treats a plan: record its name only, record its rollback
// list too without changing anything, or persist the rollback list and run
// the plan.
enum class Mode { kDisabled, kDryRun, kApply };

// "disabled", "dry-run" or "apply".
std::string_view ModeName(Mode mode);

// Exactly "disabled", "dry-run" or "apply" (case-sensitive, untrimmed); the
// empty text is "disabled". Else "invalid netops mode: <text>".
base::Result<Mode> ParseMode(std::string_view text);

// How DNS is redirected into the tunnel.
inline constexpr std::string_view kDNSModeResolvConf = "resolvconf";
inline constexpr std::string_view kDNSModeResolvectl = "resolvectl";
inline constexpr std::string_view kDNSModeDisabled = "disabled";

// The canonical DNS mode: the text trimmed of white space and lower-cased,
// with the empty text meaning "resolvconf". Anything but the three modes
// fails with `unsupported DNS mode "<text>"; expected "resolvconf",
// "resolvectl", or "disabled"`.
base::Result<std::string> ParseDNSMode(std::string_view text);

}  // namespace talvoro::netops
