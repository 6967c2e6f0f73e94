// Fuzz target for the readers of `ip -6 route` output, JSON and text: no
// input may crash them, an IPv6 default route always names a device and an
// IPv6 (or no) gateway without a zone, and an IPv6 endpoint's route found
// gives a restore command of its family, which the rollback grammar takes
// whenever its device is a name the kernel could have printed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/net.h"
#include "fuzz_files.h"
#include "netops/discovery.h"
#include "netops/rollback_grammar.h"

using namespace talvoro;
using fuzz::check;

namespace {

void checkDefault(const base::Result<netops::DefaultRoute>& route) {
  if (!route.ok()) return;
  check(!route->Device.empty());
  check(!route->Gateway.IsValid() ||
        (route->Gateway.Is6() && !route->Gateway.Is4In6() && route->Gateway.Zone().empty()));
}

bool plainDevice(const std::string& name) {
  if (name.empty() || name.size() > 15 || name == "." || name == ".." || name.front() == '-') return false;
  for (char c : name) {
    if (c <= ' ' || c >= 0x7f || c == '/' || c == ':') return false;
  }
  return true;
}

void checkEndpoint(const base::Result<netops::RouteSnapshot>& snapshot) {
  if (!snapshot.ok() || !snapshot->Valid) return;
  auto restore = snapshot->RestoreCommand();
  if (!restore.ok()) return;
  const auto& args = restore->Args;
  check(args.size() >= 4 && args[0] == "-6" && args[1] == "route" && args[2] == "replace" &&
        args[3] == snapshot->Destination);
  // What ip prints never has a zone, a negative metric or one past 32
  // bits: only such a restore must be taken.
  const bool printable = snapshot->Gateway.Zone().empty() && snapshot->Source.Zone().empty() && snapshot->Metric >= 0 &&
                         snapshot->Metric <= 4294967295 && (snapshot->Device.empty() || plainDevice(snapshot->Device));
  if (printable) check(netops::isPlanRollbackToolCommand(*restore, "talvoro0"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view output(reinterpret_cast<const char*>(data), size);
  static const base::IPAddr endpoint = *base::ParseAddr("2001:db8:9::7");
  checkDefault(netops::ParseDefaultRoute6JSON(output));
  checkDefault(netops::ParseDefaultRoute6Text(output));
  checkEndpoint(netops::ParseEndpointRouteJSON(endpoint, output));
  checkEndpoint(netops::ParseEndpointRouteText(endpoint, output));
  return 0;
}
