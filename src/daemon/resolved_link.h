// What systemd-resolved says it has for the TUN link: the reading of
// "resolvectl dns <link>" ("Link 7 (tun0): 10.66.0.1 10.66.0.2") by which
// the DNS keeper tells whether the tunnel's servers are still set.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace talvoro::daemon {

// Whether every one of `servers` is a word of `output` (words are split at
// white space), so that the link holds them all.
bool ResolvedLinkHasServers(std::string_view output, const std::vector<std::string>& servers);

}  // namespace talvoro::daemon
