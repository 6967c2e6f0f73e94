// Server list call and section rule.
#include "auth/allot.h"

#include "auth/rpc.h"
#include "auth/settings.h"
#include "base/strings.h"

namespace talvoro::auth {

using base::Error;
using base::Errorf;
using base::Result;

// The default section is returned as configured, without the size and character checks that a
// given text goes through.
Result<std::string> NormalizeServerSection(std::string_view text) {
  std::string_view section = base::TrimSpace(text);
  if (section.empty()) return CurrentSettings().defaultServerSection;
  if (section.size() > kMaxServerSectionBytes) return Errorf("server section exceeds {} bytes", kMaxServerSectionBytes);
  for (char c : section) {
    // Where char is signed, bytes of non-ASCII text would be negative and fail the test below. The
    // cast keeps 0xc3, the first byte of "ä" in UTF-8, at 195, so it passes.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return Error("server section contains invalid characters");
  }
  return std::string(section);
}

Result<std::vector<ClusterRegion>> AllotClient::GetClusterRegions(const base::Context& ctx, std::string_view section,
                                                                  const Session& session,
                                                                  const device::Info& device) const {
  // A bad section ends the call here, before the transport is used.
  TRY_ASSIGN(std::string normalized, NormalizeServerSection(section));
  PasswordLoginClient transport{Endpoint, HTTPClient, UserAgent};
  TRY_ASSIGN(std::string payload,
             transport.CallAuthenticated(ctx, kClusterRegionsMethod, encodeGetClusterRegionsRequest(normalized),
                                         session, device));
  TRY_ASSIGN(GetClusterRegionsResponse resp, parseGetClusterRegionsResponse(payload));
  // Regions that came along with a nonzero ret are dropped.
  if (resp.Ret != 0) return Errorf("server list failed ret={}", resp.Ret);
  // A member of a local is not moved implicitly on return; without std::move the whole list would
  // be copied.
  return std::move(resp.Regions);
}

}  // namespace talvoro::auth
