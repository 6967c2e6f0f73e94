// Parsing of the netops and DNS modes.
#include "netops/mode.h"

#include "base/strings.h"

namespace talvoro::netops {

std::string_view ModeName(Mode mode) {
  switch (mode) {
    case Mode::kDisabled:
      return "disabled";
    case Mode::kDryRun:
      return "dry-run";
    case Mode::kApply:
      return "apply";
  }
  // Reached when the value is none of the three enumerators, such as an integer cast to Mode; it
  // then reads as the mode that does least.
  return "disabled";
}

base::Result<Mode> ParseMode(std::string_view text) {
  if (text.empty() || text == "disabled") return Mode::kDisabled;
  if (text == "dry-run") return Mode::kDryRun;
  if (text == "apply") return Mode::kApply;
  return base::Errorf("invalid netops mode: {}", text);
}

base::Result<std::string> ParseDNSMode(std::string_view text) {
  // Folding comes before the comparisons below, so " RESOLVECTL\n" becomes "resolvectl", and a
  // text of blanks becomes empty and takes the default.
  std::string mode = base::ToLowerASCII(base::TrimSpace(text));
  if (mode.empty()) return std::string(kDNSModeResolvConf);
  if (mode == kDNSModeDisabled || mode == kDNSModeResolvConf || mode == kDNSModeResolvectl || mode == kDNSModeAuto) {
    return mode;
  }
  return base::Errorf("unsupported DNS mode {}; expected {}, {}, {}, or {}", base::Quote(text),
                      base::Quote(kDNSModeResolvConf), base::Quote(kDNSModeResolvectl), base::Quote(kDNSModeDisabled),
                      base::Quote(kDNSModeAuto));
}

base::Result<std::string> ParsePlanDNSMode(std::string_view text) {
  TRY_ASSIGN(std::string mode, ParseDNSMode(text));
  // ParseDNSMode has already folded the text and returned its own errors, so " Auto" arrives here
  // as "auto" and one comparison is enough.
  if (mode == kDNSModeAuto)
    return base::Errorf("DNS mode {} must be decided before a plan is built", base::Quote(mode));
  return mode;
}

}  // namespace talvoro::netops
