// The OpenWrt steps of the router forwarding plan: open the router's fw4
// firewall for the tunnel, redirect the LAN's DNS queries to the router, and
// point dnsmasq at the daemon's DNS proxy or at given upstream servers, with
// the commands that undo each.
//
// Each step is one `sh` command. Its script is fixed text; every value
// reaches it only as a positional parameter, never spliced into the script.
// A script exits with success where the OpenWrt component it needs (the
// table inet fw4, `uci`, an executable /etc/init.d/dnsmasq) is missing, so
// the same plan runs on routers without them; any other failing step fails
// the command.
//
// The dnsmasq settings from before the first apply are kept in a state
// directory: "backed_up" (marker), "noresolv.value" or "noresolv.missing",
// "server.values" (one server per line) and, written by older releases and
// only read, "server.list".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/net.h"
#include "netops/commands.h"

namespace talvoro::netops {

// The chain the daemon adds to table inet fw4, whatever its own table is.
inline constexpr std::string_view kOpenWrtFW4Chain = "talvoro_forward";

// The dnsmasq apply and restore commands: none, or one each.
struct DNSMasqCommands {
  std::vector<Command> Apply{};
  std::vector<Command> Rollback{};

  friend bool operator==(const DNSMasqCommands&, const DNSMasqCommands&) = default;
};

// dnsmasq pointed at the DNS proxy listening on `listen` (host:port). Only
// an IPv4 loopback listener leads to commands (the server <host>#<port>);
// a blank listener or any other host gives none, as LAN clients then reach
// the proxy directly.
base::Result<DNSMasqCommands> OpenWrtDNSMasqCommands(std::string_view listen, std::string_view stateDir);

// dnsmasq pointed at the servers (trimmed, blanks dropped; none left gives
// no commands). The state directory keeps the settings from before.
base::Result<DNSMasqCommands> OpenWrtDNSMasqServerCommands(const std::vector<std::string>& servers,
                                                           std::string_view stateDir);

// sh -c <fw4 apply script> sh <lan> <tun> <prefix> <chain>: rebuilds the
// chain in table inet fw4 accepting LAN-to-TUN and TUN-to-LAN traffic of the
// prefix, and one jump to it at the head of fw4's forward chain.
Command openWrtFW4GatewayApplyCommand(std::string_view lan, std::string_view tun, const base::IPPrefix& prefix,
                                      std::string_view chain);
// sh -c <fw4 cleanup script> sh <chain>: removes every jump to the chain from
// fw4's forward chain, then the chain.
Command openWrtFW4GatewayRollbackCommand(std::string_view chain);
// sh -c <DNS redirect script> sh <table> <lan> <prefix>: on a router with uci
// and dnsmasq, a nat chain "dns_prerouting" in table inet <table> that
// redirects the LAN's DNS queries (udp and tcp port 53) to the router.
Command openWrtDNSRedirectCommand(std::string_view table, std::string_view lan, const base::IPPrefix& prefix);

}  // namespace talvoro::netops
