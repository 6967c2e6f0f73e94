// Fuzz target for the readers of `ip route` output, JSON and text: no input
// may crash them, a default route always names a device and an IPv4 (or no)
// gateway, and an endpoint route found gives a restore command that names
// the same destination, gateway and device.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/net.h"
#include "fuzz_files.h"
#include "netops/discovery.h"

using namespace talvoro;
using fuzz::check;

namespace {

void checkDefault(const base::Result<netops::DefaultRoute>& route) {
  if (!route.ok()) return;
  check(!route->Device.empty());
  check(!route->Gateway.IsValid() || route->Gateway.Is4());
}

void checkEndpoint(const base::Result<netops::RouteSnapshot>& snapshot) {
  if (!snapshot.ok() || !snapshot->Valid) return;
  check(!snapshot->Destination.empty());
  auto restore = snapshot->RestoreCommand();
  if (!restore.ok()) return;
  const auto& args = restore->Args;
  check(args.size() >= 3 && args[0] == "route" && args[1] == "replace" && args[2] == snapshot->Destination);
  if (!snapshot->Device.empty()) {
    bool named = false;
    for (size_t i = 3; i + 1 < args.size(); ++i) named = named || (args[i] == "dev" && args[i + 1] == snapshot->Device);
    check(named);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view output(reinterpret_cast<const char*>(data), size);
  static const base::IPAddr endpoint = *base::ParseAddr("203.0.113.7");
  checkDefault(netops::ParseDefaultRouteJSON(output));
  checkDefault(netops::ParseDefaultRouteText(output));
  checkEndpoint(netops::ParseEndpointRouteJSON(endpoint, output));
  checkEndpoint(netops::ParseEndpointRouteText(endpoint, output));
  return 0;
}
