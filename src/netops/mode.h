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
// Not a way of its own: the daemon picks resolvectl or resolvconf for each
// request from what manages the host's resolv.conf at that moment.
inline constexpr std::string_view kDNSModeAuto = "auto";

// The canonical DNS mode: the text trimmed of white space and lower-cased,
// with the empty text meaning "resolvconf". Anything but the four modes
// fails with `unsupported DNS mode "<text>"; expected "resolvconf",
// "resolvectl", "disabled", or "auto"`.
base::Result<std::string> ParseDNSMode(std::string_view text);

// The mode a plan is built with: ParseDNSMode's, where "auto" fails with
// `DNS mode "auto" must be decided before a plan is built` (a plan with no
// DNS commands in its place would leave DNS outside the tunnel).
base::Result<std::string> ParsePlanDNSMode(std::string_view text);

}  // namespace talvoro::netops
