#include "access/http_provider.h"

#include <string>

#include "base/net.h"
#include "base/strings.h"

namespace talvoro::access {

base::Result<void> ValidateHTTPEndpoint(std::string_view endpoint) {
  TRY_ASSIGN(base::URL url, base::ParseURL(endpoint));
  std::string scheme = base::ToLowerASCII(url.scheme);
  if (scheme == "https") {
    if (url.host.empty()) return base::Error("access HTTP provider endpoint missing host");
    return base::Ok();
  }
  if (scheme == "http") {
    if (url.host.empty()) return base::Error("access HTTP provider endpoint missing host");
    // Plain http carries the token in the clear, so it is only allowed where
    // nothing leaves the machine.
    std::string host = base::ToLowerASCII(base::TrimSpace(url.Hostname()));
    if (host == "localhost") return base::Ok();
    if (auto addr = base::ParseAddr(host); addr.ok() && addr->IsLoopback()) return base::Ok();
    return base::Error("access HTTP provider only allows http for loopback endpoints");
  }
  return base::Errorf("unsupported access HTTP provider endpoint scheme: {}", scheme);
}

}  // namespace talvoro::access
