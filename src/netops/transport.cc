// The endpoint's unreachable fallback route and the check of its pin.
#include "netops/transport.h"

namespace talvoro::netops {

namespace {

bool isIPv6(const base::IPAddr& addr) { return addr.Is6() && !addr.Is4In6(); }

base::Result<std::string> endpointText(const base::IPAddr& endpoint, bool allowIPv6) {
  // Tested before the family, so that an unset address gets its own message.
  if (!endpoint.IsValid()) return base::Error("endpoint IPv4 is required");
  if (!endpoint.Is4() && !(allowIPv6 && isIPv6(endpoint))) {
    return base::Errorf("endpoint must be IPv4: {}", endpoint.String());
  }
  return endpoint.String();
}

std::vector<std::string> fallbackRoute(std::string_view verb, const base::IPAddr& addr, const std::string& endpoint) {
  std::vector<std::string> args{"route",  std::string(verb), "unreachable",
                                endpoint, "metric",          std::to_string(kTransportFallbackMetric)};
  // The family option has to stand before the object word: ip -6 route del unreachable 2001:db8::7
  // metric 4294967295.
  if (isIPv6(addr)) args.insert(args.begin(), "-6");
  return args;
}

}  // namespace

base::Result<std::vector<Command>> TransportFallbackCommands(const base::IPAddr& endpoint, bool allowIPv6) {
  TRY_ASSIGN(std::string ep, endpointText(endpoint, allowIPv6));
  return std::vector<Command>{Command{"ip", fallbackRoute("replace", endpoint, ep), false}};
}

base::Result<std::vector<Command>> TransportFallbackRollbackCommands(const base::IPAddr& endpoint, bool allowIPv6) {
  TRY_ASSIGN(std::string ep, endpointText(endpoint, allowIPv6));
  // The last member, true, marks the deletion optional, unlike the replace above.
  return std::vector<Command>{Command{"ip", fallbackRoute("del", endpoint, ep), true}};
}

bool EndpointRoutePinned(const RouteSnapshot& now, const DefaultRoute& route) {
  // The pin of an IPv6 endpoint goes through an IPv6 gateway, or names the
  // device alone: its destination tells the family either way.
  auto destination = base::ParseAddr(now.Destination);
  // The destination may be written as a prefix: 2001:db8::7/128 fails as an address, and its
  // address part is taken instead. Text that parses as neither leaves the expected metric at 0.
  if (!destination.ok()) {
    if (auto prefix = base::ParsePrefix(now.Destination); prefix.ok()) destination = prefix->Addr();
  }
  const int64_t pinMetric = destination.ok() && isIPv6(*destination) ? kIPv6PinMetric : 0;
  // Without the test for an empty device, a snapshot and a default route that both lack gateway
  // and device would match at metric 0.
  return now.Valid && !route.Device.empty() && now.Device == route.Device && now.Gateway == route.Gateway &&
         now.Metric == pinMetric;
}

}  // namespace talvoro::netops
