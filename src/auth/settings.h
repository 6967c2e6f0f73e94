// Build settings of the account service client: the built-in RPC proxy
// endpoints, the pinned certificate digest, the application name, the
// default server-list section and the User-Agent.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace talvoro::auth {

struct Settings {
  std::vector<std::string> endpoints;  // tried in order
  std::string pinnedCertSHA256;        // 64 hexadecimal digits
  std::string appName;                 // "talvoro"
  std::string defaultServerSection;
  std::string userAgent;  // "Talvoro-Linux/phase1"
};

// The values this program was built with.
const Settings& BuildSettings();

// The settings in force: the build's, unless a test has put others in
// place with ScopedSettings.
Settings CurrentSettings();

// Test seam: replaces the settings for its lifetime and then puts back
// what was in force before.
class ScopedSettings {
 public:
  explicit ScopedSettings(Settings settings);
  ~ScopedSettings();
  ScopedSettings(const ScopedSettings&) = delete;
  ScopedSettings& operator=(const ScopedSettings&) = delete;

 private:
  std::optional<Settings> previous_;
};

}  // namespace talvoro::auth
