// The endpoint's unreachable fallback route and the check of its pin.
#include "netops/transport.h"

namespace talvoro::netops {

namespace {

base::Result<std::string> endpointText(const base::IPAddr& endpoint) {
  if (!endpoint.IsValid()) return base::Error("endpoint IPv4 is required");
  if (!endpoint.Is4()) return base::Errorf("endpoint must be IPv4: {}", endpoint.String());
  return endpoint.String();
}

std::vector<std::string> fallbackRoute(std::string_view verb, const std::string& endpoint) {
  return {"route", std::string(verb), "unreachable", endpoint, "metric", std::to_string(kTransportFallbackMetric)};
}

}  // namespace

base::Result<std::vector<Command>> TransportFallbackCommands(const base::IPAddr& endpoint) {
  TRY_ASSIGN(std::string ep, endpointText(endpoint));
  return std::vector<Command>{Command{"ip", fallbackRoute("replace", ep), false}};
}

base::Result<std::vector<Command>> TransportFallbackRollbackCommands(const base::IPAddr& endpoint) {
  TRY_ASSIGN(std::string ep, endpointText(endpoint));
  return std::vector<Command>{Command{"ip", fallbackRoute("del", ep), true}};
}

bool EndpointRoutePinned(const RouteSnapshot& now, const DefaultRoute& route) {
  return now.Valid && !route.Device.empty() && now.Device == route.Device && now.Gateway == route.Gateway &&
         now.Metric == 0;
}

}  // namespace talvoro::netops
