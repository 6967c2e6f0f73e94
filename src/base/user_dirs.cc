// Per-user directories named by the environment.
#include "base/user_dirs.h"

#include <cstdlib>
#include <string_view>

namespace talvoro::base {

Result<std::string> UserConfigDir() {
  auto env = [](const char* name) -> std::string_view {
    const char* value = std::getenv(name);
    // An unset variable and an empty one give the same empty view. The view points into the
    // environment, so the results are copied into strings.
    return value == nullptr ? std::string_view() : std::string_view(value);
  };
  std::string_view xdg = env("XDG_CONFIG_HOME");
  if (xdg.empty()) {
    std::string_view home = env("HOME");
    if (home.empty()) return Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
    return std::string(home) + "/.config";
  }
  // A relative value is an error even when HOME is usable.
  if (xdg.front() != '/') return Error("path in $XDG_CONFIG_HOME is relative");
  return std::string(xdg);
}

}  // namespace talvoro::base
