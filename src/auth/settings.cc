// Build settings, taken from the compile definitions the build sets.
#include "auth/settings.h"

#include <mutex>

#include "base/strings.h"

#if !defined(TALVORO_RPC_ENDPOINTS) || !defined(TALVORO_RPC_CERT_SHA256) || !defined(TALVORO_RPC_APP_NAME) || \
    !defined(TALVORO_DEFAULT_SERVER_SECTION) || !defined(TALVORO_USER_AGENT)
#error "the account client's build settings must be defined by the build"
#endif

namespace talvoro::auth {
namespace {

std::mutex overrideMu;
std::optional<Settings> overrideSettings;  // guarded by overrideMu

}  // namespace

// An empty piece is skipped, so "a  b " with its doubled and trailing spaces gives just a and b.
// The static is initialized once even when several threads call first, and the reference stays
// valid afterwards.
const Settings& BuildSettings() {
  static const Settings settings = [] {
    Settings s;
    for (const std::string& entry : base::Split(TALVORO_RPC_ENDPOINTS, " ")) {
      if (!entry.empty()) s.endpoints.push_back(entry);
    }
    s.pinnedCertSHA256 = TALVORO_RPC_CERT_SHA256;
    s.appName = TALVORO_RPC_APP_NAME;
    s.defaultServerSection = TALVORO_DEFAULT_SERVER_SECTION;
    s.userAgent = TALVORO_USER_AGENT;
    return s;
  }();
  return settings;
}

// Returns a copy made under the lock, so a caller's settings stay intact when a ScopedSettings
// begins or ends meanwhile.
Settings CurrentSettings() {
  std::lock_guard lock(overrideMu);
  return overrideSettings ? *overrideSettings : BuildSettings();
}

// Overrides nest: the inner one keeps the outer's settings in previous_, so they must be destroyed
// in reverse order of construction.
ScopedSettings::ScopedSettings(Settings settings) {
  std::lock_guard lock(overrideMu);
  previous_ = std::move(overrideSettings);
  overrideSettings = std::move(settings);
}

ScopedSettings::~ScopedSettings() {
  std::lock_guard lock(overrideMu);
  overrideSettings = std::move(previous_);
}

}  // namespace talvoro::auth
