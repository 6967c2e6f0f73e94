// Server list: the service's clusters grouped by region for one section,
// fetched with "allot.GetClusterRegions", and the section name rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/store.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "device/info.h"

namespace talvoro::auth {

inline constexpr size_t kMaxServerSectionBytes = 320;
inline constexpr std::string_view kClusterRegionsMethod = "allot.GetClusterRegions";

// Members are kept exactly as received; nothing is range-checked.
struct AllotedAddress {
  std::string IP;
  int32_t TCPPort = 0;
  int32_t UDPPort = 0;
  int32_t UDPMinPort = 0;
  int32_t UDPMaxPort = 0;
  int32_t H2MinPort = 0;
  int32_t H2MaxPort = 0;
  int32_t H2Port = 0;
  friend bool operator==(const AllotedAddress&, const AllotedAddress&) = default;
};

struct AllotedCluster {
  std::string ClusterName;
  std::vector<AllotedAddress> Addresses;
  std::string ChooseFlag;
  std::string Region;
  int32_t RTTWeight = 0;
  bool DisableP2P = false;
  bool FreeUse = false;
  int32_t ClusterID = 0;
  std::string ShowName;
  int32_t TunSockPort = 0;
  int32_t Socks5Port = 0;
  std::string Domain;
  std::vector<AllotedAddress> IPv6Addresses;
  std::vector<AllotedAddress> Socks5Addresses;
  friend bool operator==(const AllotedCluster&, const AllotedCluster&) = default;
};

struct ClusterRegion {
  std::string Region;
  std::vector<AllotedCluster> Clusters;  // in reply order
  friend bool operator==(const ClusterRegion&, const ClusterRegion&) = default;
};

// A client of the server list, with the members of PasswordLoginClient.
struct AllotClient {
  std::string Endpoint;                        // empty: the built-in list
  std::optional<base::HTTPClient> HTTPClient;  // absent: a fresh one per attempt
  std::string UserAgent;                       // blank: the build's

  // The regions of `section` (blank: the default section) in reply order.
  base::Result<std::vector<ClusterRegion>> GetClusterRegions(const base::Context& ctx, std::string_view section,
                                                             const Session& session, const device::Info& device) const;
};

// The trimmed section, the default one for a blank text; at most 320
// bytes, no space, control character or DEL.
base::Result<std::string> NormalizeServerSection(std::string_view text);

// ---- messages (internal steps, declared for the package's tests) ----

std::string encodeGetClusterRegionsRequest(std::string_view section);

struct GetClusterRegionsResponse {
  int32_t Ret = 0;
  std::vector<ClusterRegion> Regions;
};
base::Result<GetClusterRegionsResponse> parseGetClusterRegionsResponse(std::string_view data);
base::Result<ClusterRegion> parseSectionRegion(std::string_view data);
base::Result<AllotedCluster> parseAllotedCluster(std::string_view data);
base::Result<AllotedAddress> parseAllotedAddress(std::string_view data);

}  // namespace talvoro::auth
