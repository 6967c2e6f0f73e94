// The TUN device's IPv6 address and routes.
#include "netops/ipv6_tunnel.h"

#include <string>

namespace talvoro::netops {

namespace {

// Builds the ip command lists that give the TUN device its IPv6 address and half-space routes and
// that take the routes out again; nothing is run here. One helper writes the routes for both
// directions, so with the same device and table a deletion names exactly the route that was put
// in.
std::vector<Command> routes(std::string_view verb, std::string_view tunName, int routeTable, bool optional) {
  std::vector<Command> commands;
  for (std::string_view half : {kIPv6LowerHalf, kIPv6UpperHalf}) {
    std::vector<std::string> args{"route", std::string(verb), std::string(half), "dev", std::string(tunName)};
    if (routeTable != 0) args.insert(args.end(), {"table", std::to_string(routeTable)});
    // The argument list is built afresh for each half, so it can be moved from.
    commands.push_back(Command{"ip", std::move(args), optional});
  }
  return commands;
}

}  // namespace

base::Result<std::vector<Command>> TunIPv6Commands(std::string_view tunName, int routeTable) {
  if (tunName.empty()) return base::Error("interface is required");
  std::vector<Command> commands{
      Command{"ip", {"addr", "replace", std::string(kTunIPv6Address), "dev", std::string(tunName), "nodad"}, false}};
  for (Command& route : routes("replace", tunName, routeTable, false)) commands.push_back(std::move(route));
  return commands;
}

base::Result<std::vector<Command>> TunIPv6RollbackCommands(std::string_view tunName, int routeTable) {
  if (tunName.empty()) return base::Error("interface is required");
  return routes("del", tunName, routeTable, true);
}

}  // namespace talvoro::netops
