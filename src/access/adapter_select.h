// The choice of a server cluster from the service's server list for a
// connect target, and from it the access adapter URL (Xray path) or the
// legacy runtime's host and port (TCP/UDP path).
//
// Only the list's order and names are consulted: no weight, flag, cluster
// id or cluster-level port. A target that matches nothing falls back to a
// cluster of its country and then to the first usable cluster, so selection
// fails only when no cluster has an IPv4 address at all.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "access/contract.h"
#include "auth/allot.h"
#include "base/error.h"

namespace talvoro::access {

inline constexpr int kAdapterPort = 18082;
inline constexpr std::string_view kAdapterScheme = "https";

// "https://<first IPv4 address of the chosen cluster>:18082", no path.
base::Result<std::string> AdapterEndpointForTarget(const std::vector<auth::ClusterRegion>& regions,
                                                   const Target& target);

struct LegacyEndpoint {
  std::string Host;
  int Port = 0;

  friend bool operator==(const LegacyEndpoint&, const LegacyEndpoint&) = default;
};

// The first address of the chosen cluster with a port for `protocol`
// ("tcp" or "udp").
base::Result<LegacyEndpoint> LegacyEndpointForTarget(const std::vector<auth::ClusterRegion>& regions,
                                                     std::string_view protocol, const Target& target);

// ---- internal steps, declared for the package's tests ----

// Lower case, trimmed, "-" read as "_", inner runs of white space joined by
// "_" (the connect target's slug rule).
std::string normalizeAdapterSlug(std::string_view text);
// Empty kind read as "recommended"; the names in slug form.
Target normalizeAdapterTarget(const Target& target);

// The first IPv4 address (dotted decimal) in Addresses, then
// Socks5Addresses; "" when there is none.
std::string firstAdapterAddr(const auth::AllotedCluster& cluster);

bool clusterMatchesCountry(std::string_view regionName, const auth::AllotedCluster& cluster, std::string_view country);
bool clusterMatchesCity(const auth::AllotedCluster& cluster, std::string_view city);
bool clusterContainsSlug(const auth::AllotedCluster& cluster, std::string_view slug);
// `target` normalised.
bool clusterMatchesTarget(std::string_view regionName, const auth::AllotedCluster& cluster, const Target& target);

// The chosen cluster, or nullptr when no cluster has an adapter address.
// `target` normalised; the result points into `regions`.
const auth::AllotedCluster* selectAdapterCluster(const std::vector<auth::ClusterRegion>& regions, const Target& target);

// The first entry of the cluster with a usable port for the normalised
// protocol; Port 0 when there is none.
LegacyEndpoint firstLegacyEndpoint(const auth::AllotedCluster& cluster, std::string_view protocol);

}  // namespace talvoro::access
