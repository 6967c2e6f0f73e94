// Cluster choice from the server list, the adapter URL and the legacy
// endpoint.
#include "access/adapter_select.h"

#include <algorithm>
#include <functional>

#include "base/net.h"
#include "base/strings.h"
#include "xray/envelope.h"

namespace talvoro::access {

using base::Error;
using base::Result;

namespace {

using clusterTest = std::function<bool(std::string_view regionName, const auth::AllotedCluster&)>;

// The first cluster, regions and clusters in list order, that passes `test`
// and has an adapter address.
const auth::AllotedCluster* findAdapterCluster(const std::vector<auth::ClusterRegion>& regions,
                                               const clusterTest& test) {
  for (const auth::ClusterRegion& region : regions) {
    for (const auth::AllotedCluster& cluster : region.Clusters) {
      if (test(region.Region, cluster) && !firstAdapterAddr(cluster).empty()) return &cluster;
    }
  }
  return nullptr;
}

// Answers for UDP whenever the protocol is not "tcp", since LegacyEndpointForTarget lets only
// those two through. UDPMinPort is a fallback for an address without a single UDP port: ports 0
// and 5000 give 5000. The upper limit is not checked here but in firstLegacyEndpoint.
int legacyPort(const auth::AllotedAddress& address, std::string_view protocol) {
  if (protocol == "tcp") return address.TCPPort;
  if (address.UDPPort > 0) return address.UDPPort;
  if (address.UDPMinPort > 0) return address.UDPMinPort;
  return 0;
}

}  // namespace

// The client's target grammar writes the target's names in this form, so
// the server list's names must be lower-cased by the same Unicode rule, or
// a name with a capital outside A-Z (Österreich, Zürich) never matches.
std::string normalizeAdapterSlug(std::string_view text) { return base::Slug(text); }

// Works on a copy and leaves a non-empty Kind exactly as given, so "Country" stays an unknown kind
// and is served only by the fallbacks in selectAdapterCluster.
Target normalizeAdapterTarget(const Target& target) {
  Target out = target;
  if (out.Kind.empty()) {
    out.Kind = "recommended";
    out.Recommended = true;
  }
  out.Raw = normalizeAdapterSlug(target.Raw);
  out.Country = normalizeAdapterSlug(target.Country);
  out.City = normalizeAdapterSlug(target.City);
  out.Group = normalizeAdapterSlug(target.Group);
  out.Server = normalizeAdapterSlug(target.Server);
  return out;
}

std::string firstAdapterAddr(const auth::AllotedCluster& cluster) {
  // The whole of Addresses is tried before Socks5Addresses, so a SOCKS5 entry counts only when no
  // ordinary entry is IPv4.
  for (const auto* list : {&cluster.Addresses, &cluster.Socks5Addresses}) {
    for (const auth::AllotedAddress& address : *list) {
      auto addr = base::ParseAddr(base::TrimSpace(address.IP));
      if (addr.ok() && addr->Is4()) return addr->String();
    }
  }
  // findAdapterCluster takes the empty string as "not usable" and moves on to the next cluster.
  return "";
}

bool clusterMatchesCountry(std::string_view regionName, const auth::AllotedCluster& cluster, std::string_view country) {
  const std::string c = normalizeAdapterSlug(country);
  if (c.empty()) return false;
  if (normalizeAdapterSlug(regionName) == c || normalizeAdapterSlug(cluster.Region) == c) return true;
  const std::string name = normalizeAdapterSlug(cluster.ClusterName);
  // The size test comes first so that name[c.size()] is a real character; it also means a name
  // equal to the country alone does not match. For "us", "us.nyc.1" matches at the dot, while
  // "usa.east" has an "a" there and fails. "us-east" matches because its slug is "us_east".
  return name.size() > c.size() && name.starts_with(c) && (name[c.size()] == '.' || name[c.size()] == '_');
}

bool clusterMatchesCity(const auth::AllotedCluster& cluster, std::string_view city) {
  const std::string t = normalizeAdapterSlug(city);
  if (t.empty()) return false;
  std::vector<std::string> pieces;
  std::string current;
  for (char ch : normalizeAdapterSlug(cluster.ClusterName)) {
    // Underscores split too, so "us.new_york.1" gives us, new, york, 1 and the city "new_york" can
    // match only through ShowName.
    if (ch == '.' || ch == '_' || ch == '-') {
      if (!current.empty()) pieces.push_back(std::move(current));
      // A moved-from string has an unspecified value; clear() makes it empty again before the next
      // piece.
      current.clear();
    } else {
      current += ch;
    }
  }
  // The last piece has no separator after it, so the loop has not stored it.
  if (!current.empty()) pieces.push_back(std::move(current));
  // The first piece is the country; a city is named by a later one.
  if (pieces.size() > 1 && std::find(pieces.begin() + 1, pieces.end(), t) != pieces.end()) return true;
  return normalizeAdapterSlug(cluster.ShowName) == t;
}

bool clusterContainsSlug(const auth::AllotedCluster& cluster, std::string_view slug) {
  // An empty slug would be found in every name, so it has to be refused before the search.
  if (slug.empty()) return false;
  for (const std::string* name : {&cluster.ClusterName, &cluster.ShowName, &cluster.ChooseFlag}) {
    // A match anywhere in the name is enough: "singa" finds "Singapore". The slug is compared as
    // it comes, so the caller must pass it normalised.
    if (normalizeAdapterSlug(*name).find(slug) != std::string::npos) return true;
  }
  return false;
}

bool clusterMatchesTarget(std::string_view regionName, const auth::AllotedCluster& cluster, const Target& target) {
  const std::string& kind = target.Kind;
  if (kind.empty() || kind == "recommended") return true;
  if (kind == "country") return clusterMatchesCountry(regionName, cluster, target.Country);
  if (kind == "city") {
    // A city needs its country as well. With an empty country clusterMatchesCountry is false, so
    // the target matches nothing here.
    return clusterMatchesCountry(regionName, cluster, target.Country) && clusterMatchesCity(cluster, target.City);
  }
  if (kind == "group") {
    // For a group the country is optional and only narrows the search.
    if (!target.Country.empty() && !clusterMatchesCountry(regionName, cluster, target.Country)) return false;
    return clusterContainsSlug(cluster, target.Group);
  }
  if (kind == "server") return normalizeAdapterSlug(cluster.ClusterName) == target.Server;
  return false;
}

const auth::AllotedCluster* selectAdapterCluster(const std::vector<auth::ClusterRegion>& regions,
                                                 const Target& target) {
  // Up to three passes, each over the whole list and each looser than the one before. A
  // "recommended" target accepts every cluster in the first pass, so a country given with it has
  // no effect.
  const auth::AllotedCluster* chosen =
      findAdapterCluster(regions, [&](std::string_view regionName, const auth::AllotedCluster& cluster) {
        return clusterMatchesTarget(regionName, cluster, target);
      });
  if (chosen == nullptr && !target.Country.empty()) {
    chosen = findAdapterCluster(regions, [&](std::string_view regionName, const auth::AllotedCluster& cluster) {
      return clusterMatchesCountry(regionName, cluster, target.Country);
    });
  }
  if (chosen == nullptr) {
    // With a test that is always true, only the IPv4 condition in findAdapterCluster is left.
    chosen = findAdapterCluster(regions, [](std::string_view, const auth::AllotedCluster&) { return true; });
  }
  return chosen;
}

// A non-null cluster has already passed the firstAdapterAddr check, so the URL always gets a host,
// and an IPv4 one needs no brackets.
Result<std::string> AdapterEndpointForTarget(const std::vector<auth::ClusterRegion>& regions, const Target& target) {
  const auth::AllotedCluster* cluster = selectAdapterCluster(regions, normalizeAdapterTarget(target));
  if (cluster == nullptr) return Error("server list does not contain an access adapter candidate");
  // The ports stored with the address belong to other services; the adapter
  // always listens on its own.
  return fmt::format("{}://{}:{}", kAdapterScheme, firstAdapterAddr(*cluster), kAdapterPort);
}

LegacyEndpoint firstLegacyEndpoint(const auth::AllotedCluster& cluster, std::string_view protocol) {
  for (const auto* list : {&cluster.Addresses, &cluster.Socks5Addresses}) {
    for (const auth::AllotedAddress& address : *list) {
      std::string_view host = base::TrimSpace(address.IP);
      if (host.empty()) continue;
      const int port = legacyPort(address, protocol);
      // A port out of range skips the address, not the cluster: after 70000 the next entry is
      // still tried.
      if (port >= 1 && port <= 65535) return LegacyEndpoint{std::string(host), port};
    }
  }
  return LegacyEndpoint{};
}

Result<LegacyEndpoint> LegacyEndpointForTarget(const std::vector<auth::ClusterRegion>& regions,
                                               std::string_view protocol, const Target& target) {
  const std::string normalized = xray::normalizeProtocol(protocol);
  if (normalized != "tcp" && normalized != "udp") return base::Errorf("unsupported legacy protocol: {}", normalized);
  // The cluster is picked by the adapter's rule and so must have an IPv4 address, even though the
  // endpoint taken from it may be another entry, such as an IPv6 one.
  const auth::AllotedCluster* cluster = selectAdapterCluster(regions, normalizeAdapterTarget(target));
  if (cluster == nullptr) return Error("server list does not contain a legacy access candidate");
  LegacyEndpoint endpoint = firstLegacyEndpoint(*cluster, normalized);
  // Port 0 marks "none found". The chosen cluster is final: no other cluster is searched for a
  // port.
  if (endpoint.Port == 0) {
    return base::Errorf("selected cluster {} has no {} legacy endpoint", base::Quote(cluster->ClusterName), normalized);
  }
  return endpoint;
}

}  // namespace talvoro::access
