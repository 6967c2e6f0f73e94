// The readiness line of the legacy runtime program.
#include "legacy/readiness.h"

#include <string>

#include "base/strings.h"

namespace talvoro::legacy {

namespace {

// What a reason reported by the program shows instead of the token.
constexpr std::string_view kRedacted = "[redacted]";

std::string redact(std::string text, std::string_view token) {
  if (token.empty() || text.find(token) == std::string::npos) return text;
  for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + kRedacted.size())) {
    text.replace(at, token.size(), kRedacted);
  }
  // A replacement can complete the token with what follows it: then nothing
  // of the reason is shown.
  if (text.find(token) != std::string::npos) return std::string(kRedacted);
  return text;
}

}  // namespace

base::Result<void> CheckReadinessLine(std::string_view line, std::string_view token) {
  if (line == "READY\n") return base::Ok();
  if (line.starts_with("ERROR ")) {
    return base::Errorf("legacy runtime startup: {}", redact(std::string(base::TrimSpace(line.substr(6))), token));
  }
  return base::Error("legacy runtime sent invalid readiness response");
}

}  // namespace talvoro::legacy
