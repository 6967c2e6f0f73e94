// The reading of systemd-resolved's servers for a link.
#include "daemon/resolved_link.h"

#include <algorithm>

#include "base/strings.h"

namespace talvoro::daemon {

bool ResolvedLinkHasServers(std::string_view output, const std::vector<std::string>& servers) {
  const std::vector<std::string> words = base::Fields(output);
  return std::all_of(servers.begin(), servers.end(), [&](const std::string& server) {
    return std::find(words.begin(), words.end(), server) != words.end();
  });
}

}  // namespace talvoro::daemon
