/*
 * Checks the exact text printed for a daemon reply, byte for byte, including the order of lines
 * and which ones are left out. Status and plan records are built first, most as a copy of a base
 * record with a few members changed, so that each shows one rule of the printing code. A table
 * then pairs replies with the text they must give, and one loop prints and compares them. A key
 * that is renamed, moved or newly printed by default therefore fails here, and the table has to
 * change along with it.
 */
#include "cmd/kestova/printouts.h"

#include <sstream>

#include "tests/testing.h"

namespace talvoro::kestova {
namespace {

// Goes through the std::ostream overload, which makes its own TextWriter; that writer is gone
// before str() reads the text.
std::string printed(const ipc::Response& reply) {
  std::ostringstream out;
  printResponse(out, reply);
  return out.str();
}

// Fills the members that have long been part of a status and leaves the rest at their defaults.
// The expected text of "full status" therefore has no session_state, lockdown, recovery or counter
// lines, which other cases cover.
ipc::Status fullStatus() {
  ipc::Status s;
  s.State = "xray-running";
  s.XrayRunning = true;
  s.LocalSocksPort = 10808;
  s.ConfigPath = "/var/lib/talvoro/xray/client.json";  // never printed
  s.TunName = "talvoro0";
  s.TunMode = "open";
  s.TunOpen = true;
  // Differs from TunName on purpose, since an equal name would give no tun_actual line.
  s.TunActualName = "talvoro1";
  s.Tun2SocksMode = "external";
  s.Tun2SocksRunning = true;
  s.Tun2SocksProxy = "socks5://127.0.0.1:10808";
  s.Tun2SocksStartedAt = "2026-12-14T10:00:00Z";
  s.Tun2SocksLastError = "t2s err";
  // Off, while the protocol, endpoint and error beside it are set: those lines do not depend on
  // this flag.
  s.LegacyRunning = false;
  s.LegacyProtocol = "udp";
  s.LegacyEndpoint = "198.51.100.7:443";
  s.LegacyStartedAt = "2026-12-14T10:00:01Z";
  s.LegacyLastError = "legacy err";
  s.StartedAt = "2026-12-14T10:00:02Z";
  s.NetopsMode = "apply";
  s.NetopsApplied = true;
  // Set next to the mode here but printed much later, after manual_envelope_connect.
  s.NetopsActivePlan = "full-tunnel+kill-switch";
  // Two commands, to show that the key netops_plan is repeated on a line for each, in list order.
  s.NetopsLastPlannedApply = {"ip link set talvoro0 up", "ip route add default dev talvoro0"};
  s.NetopsPendingRollback = {"ip route del default dev talvoro0"};
  s.NetopsLastError = "netops err";
  // The opposite of NetopsApplied, so that printing one flag under the other's key would be
  // noticed.
  s.NetopsPersisted = false;
  s.KillSwitchMode = "nft";
  s.GatewayMode = "router";
  s.GatewayLANInterface = "br-lan";
  s.GatewayLANCIDR = "192.168.1.0/24";
  s.GatewayDNSListen = "192.168.1.1:53";
  s.AccessProtocol = "vless";
  s.AccessURLConfigured = true;
  // False between two true neighbours, so that mixing up these three flags changes the text.
  s.AccessAdapterAuto = false;
  s.ManualEnvelopeConnect = true;
  return s;
}

// The records come first, then the table of cases, then the loop that prints each reply. To cover
// a new member, set it on a copy of a base record and add a case with the lines it should give.
TEST(Printouts, PrintsEachRecordInItsOrder) {
  // The base plan. The empty gateway shows that the route line is still printed, with two spaces
  // after "via", and the empty gateway members show that their lines are left out.
  ipc::Plan plan{.Name = "full-tunnel+kill-switch",
                 .TunName = "talvoro0",
                 .TunAddress = "10.255.0.1/30",
                 .EndpointHost = "edge.example.net",
                 .EndpointIP = "198.51.100.7",
                 .DefaultGateway = "",
                 .DefaultDevice = "eth0",
                 .DNSServers = {"1.1.1.1", "9.9.9.9"},
                 .DNSMode = "resolvectl",
                 .GatewayMode = "",
                 .GatewayLAN = "",
                 .GatewayLANCIDR = "",
                 .GatewayDNS = "",
                 .Apply = {"ip link add a", "ip link add b"},
                 .Rollback = {"ip link del b"}};
  // Clearing the DNS and rollback lists leaves only the four fixed lines, plan_ipv6 and one
  // plan_apply, which shows that plan_ipv6 comes before the commands.
  ipc::Plan ipv6Plan = plan;
  ipv6Plan.DNSServers = {};
  ipv6Plan.DNSMode = "";
  ipv6Plan.IPv6 = "tunnel";
  ipv6Plan.Apply = {"ip route replace ::/1 dev talvoro0"};
  ipv6Plan.Rollback = {};
  // With DNS and commands cleared, the LAN lines are all that follows the fixed ones.
  ipc::Plan lanPlan = plan;
  lanPlan.DNSServers = {};
  lanPlan.DNSMode = "";
  lanPlan.Apply = {};
  lanPlan.Rollback = {};
  // The second entry has a space and a port in it, and is expected unquoted on its line.
  lanPlan.LANAccess = {"192.168.1.0/24", "255.255.255.255/32 udp/67"};
  // The only plan with the gateway members set; their four lines must come in the order mode,
  // interface, network, DNS address. It is used again in the case that carries all the records.
  ipc::Plan routerPlan = plan;
  routerPlan.GatewayMode = "router";
  routerPlan.GatewayLAN = "br-lan";
  routerPlan.GatewayLANCIDR = "192.168.1.0/24";
  routerPlan.GatewayDNS = "192.168.1.1:53";
  routerPlan.DNSServers = {};
  routerPlan.DNSMode = "";  // a daemon that does not send it: no line
  routerPlan.Apply = {};
  routerPlan.Rollback = {};

  // Only the state is given, so the other members keep their defaults and just the six
  // unconditional lines remain. The other status records below start from this one, directly or
  // through recovering.
  ipc::Status minimal{.State = "disconnected"};
  // The device got the name it asked for, so no tun_actual line is expected. TunMode stays empty,
  // which gives "tun_mode: " with a space at its end, because a named device always prints its
  // mode.
  ipc::Status sameTun = minimal;
  sameTun.TunName = "talvoro0";
  sameTun.TunActualName = "talvoro0";
  // The flags set here need a name or a mode to be shown, and have none. The plan name and the
  // command lists need neither, so they are still expected.
  ipc::Status openWithoutName = minimal;
  openWithoutName.TunOpen = true;
  openWithoutName.Tun2SocksRunning = true;  // no mode: not shown
  openWithoutName.NetopsApplied = true;     // no mode: not shown
  openWithoutName.NetopsActivePlan = "leftover";
  openWithoutName.NetopsLastPlannedApply = {"ip a"};
  openWithoutName.NetopsPendingRollback = {"ip b"};
  // The three DNS lines are expected as a group after the six fixed lines, with the count first.
  ipc::Status kept = minimal;
  kept.DNSRepairs = 5;
  kept.DNSLastRepair = "2026-12-14T10:00:03Z";
  kept.DNSWatchError = "another program keeps changing /etc/resolv.conf";
  // Both a count of past recoveries and a current one, so the finished and the ongoing recovery
  // are seen side by side.
  ipc::Status recovering = minimal;
  recovering.RecoveryState = "recovering";
  recovering.Recoveries = 2;
  recovering.LastRecoveryReason = "engine exited";
  recovering.LastRecovery = "2026-12-14T10:00:04Z";
  recovering.RecoveryError = "waiting for a default route";
  // Copied from recovering, so its five recovery lines are expected again, ahead of
  // connected_since and the counters.
  ipc::Status up = recovering;
  up.ConnectedSince = "2026-12-14T09:00:00Z";
  up.UptimeSeconds = 3604;
  // This is 2 to the power 33, whose low 32 bits are all zero: a value cut to 32 bits would become
  // 0 and countIfSet would drop the line.
  up.TunRxBytes = 8589934592;  // past 32 bits
  up.TunTxBytes = 1024;
  up.TunRxPackets = 7;
  up.TunTxPackets = 9;
  // Shows that the planned commands come after the counters.
  up.NetopsLastPlannedApply = {"ip a"};
  // Recoveries stays 0, so the reason is printed with no count before it. The session state
  // belongs near the top, after xray_running, and auto_connect near the end, which is why this
  // case cannot build on minimalLines.
  ipc::Status resuming = minimal;
  resuming.SessionState = "blocked";
  resuming.RecoveryState = "recovering";
  resuming.LastRecoveryReason = "auto-connect";
  resuming.NextRetry = "2026-12-14T10:00:05Z";
  resuming.AutoConnect = true;
  // The lockdown line directly follows the kill switch mode, both between legacy_running and the
  // access flags.
  ipc::Status locked = minimal;
  locked.KillSwitchMode = "nft";
  locked.Lockdown = true;
  // Also printed in the middle of the fixed lines, so its expected text is written out in full.
  ipc::Status ipv6 = minimal;
  ipv6.IPv6 = "tunnel";
  // A packet count with no byte count and no connected_since, which must not hide it.
  ipc::Status countersOnly = minimal;
  countersOnly.TunTxPackets = 1;  // each counter stands alone

  // Fits as a beginning only where the extra lines all come after manual_envelope_connect. Cases
  // whose lines fall earlier, such as tun or lockdown, spell out the whole text.
  const std::string minimalLines =
      "state: disconnected\nxray_running: false\nlegacy_running: false\naccess_url_configured: false\n"
      "access_adapter_auto: false\nmanual_envelope_connect: false\n";

  // The loop adds `what` to a failed comparison, so each case needs a text that tells it apart.
  struct Case {
    const char* what;
    ipc::Response reply;
    std::string want;
  };
  // The members of a reply must be named in the order ipc::Response declares them, which is not
  // the order they are printed in: the last case names Status before Plan, yet expects the status
  // lines at the end. That case also has a logout with Removed false, which still gives its line,
  // and an empty session id, which gives none. The doctor case carries an Error that must not
  // appear in the text.
  const std::vector<Case> cases = {
      {"message only", {.OK = true, .Message = "disconnected"}, "disconnected\n"},
      {"nothing", {.OK = true}, ""},
      {"error text is not printed here", {.OK = false, .Error = "boom"}, ""},
      {"minimal status", {.OK = true, .Status = minimal}, minimalLines},
      {"full status",
       {.OK = true, .Message = "xray started", .Status = fullStatus()},
       "xray started\n"
       "state: xray-running\n"
       "xray_running: true\n"
       "local_socks: 127.0.0.1:10808\n"
       "tun: talvoro0\n"
       "tun_mode: open\n"
       "tun_open: true\n"
       "tun_actual: talvoro1\n"
       "tun2socks_mode: external\n"
       "tun2socks_running: true\n"
       "tun2socks_proxy: socks5://127.0.0.1:10808\n"
       "tun2socks_started_at: 2026-12-14T10:00:00Z\n"
       "tun2socks_last_error: t2s err\n"
       "legacy_running: false\n"
       "legacy_protocol: udp\n"
       "legacy_endpoint: 198.51.100.7:443\n"
       "legacy_started_at: 2026-12-14T10:00:01Z\n"
       "legacy_last_error: legacy err\n"
       "started_at: 2026-12-14T10:00:02Z\n"
       "netops_mode: apply\n"
       "netops_applied: true\n"
       "netops_persisted: false\n"
       "kill_switch_mode: nft\n"
       "gateway_mode: router\n"
       "gateway_lan_interface: br-lan\n"
       "gateway_lan_cidr: 192.168.1.0/24\n"
       "gateway_dns_listen: 192.168.1.1:53\n"
       "access_protocol: vless\n"
       "access_url_configured: true\n"
       "access_adapter_auto: false\n"
       "manual_envelope_connect: true\n"
       "netops_active_plan: full-tunnel+kill-switch\n"
       "netops_last_error: netops err\n"
       "netops_plan: ip link set talvoro0 up\n"
       "netops_plan: ip route add default dev talvoro0\n"
       "netops_rollback: ip route del default dev talvoro0\n"},
      {"tun_actual equal to tun_name",
       {.OK = true, .Status = sameTun},
       "state: disconnected\nxray_running: false\ntun: talvoro0\ntun_mode: \ntun_open: false\nlegacy_running: false\n"
       "access_url_configured: false\naccess_adapter_auto: false\nmanual_envelope_connect: false\n"},
      {"resolv.conf kept against another program",
       {.OK = true, .Status = kept},
       minimalLines + "dns_repairs: 5\ndns_last_repair: 2026-12-14T10:00:03Z\n"
                      "dns_watch_error: another program keeps changing /etc/resolv.conf\n"},
      {"a session that recovered and is recovering again",
       {.OK = true, .Status = recovering},
       minimalLines + "recovery_state: recovering\nrecoveries: 2\nlast_recovery_reason: engine exited\n"
                      "last_recovery: 2026-12-14T10:00:04Z\nrecovery_error: waiting for a default route\n"},
      {"an established session with its traffic",
       {.OK = true, .Status = up},
       minimalLines + "recovery_state: recovering\nrecoveries: 2\nlast_recovery_reason: engine exited\n"
                      "last_recovery: 2026-12-14T10:00:04Z\nrecovery_error: waiting for a default route\n"
                      "connected_since: 2026-12-14T09:00:00Z\nuptime_s: 3604\ntun_rx_bytes: 8589934592\n"
                      "tun_tx_bytes: 1024\ntun_rx_packets: 7\ntun_tx_packets: 9\nnetops_plan: ip a\n"},
      {"one counter", {.OK = true, .Status = countersOnly}, minimalLines + "tun_tx_packets: 1\n"},
      {"an auto-connect daemon waiting for its next attempt",
       {.OK = true, .Status = resuming},
       "state: disconnected\nxray_running: false\nsession_state: blocked\nlegacy_running: false\n"
       "access_url_configured: false\naccess_adapter_auto: false\nmanual_envelope_connect: false\n"
       "recovery_state: recovering\nlast_recovery_reason: auto-connect\nnext_retry: 2026-12-14T10:00:05Z\n"
       "auto_connect: true\n"},
      {"lockdown",
       {.OK = true, .Status = locked},
       "state: disconnected\nxray_running: false\nlegacy_running: false\nkill_switch_mode: nft\nlockdown: true\n"
       "access_url_configured: false\naccess_adapter_auto: false\nmanual_envelope_connect: false\n"},
      {"IPv6 through the tunnel",
       {.OK = true, .Status = ipv6},
       "state: disconnected\nxray_running: false\nlegacy_running: false\nipv6: tunnel\n"
       "access_url_configured: false\naccess_adapter_auto: false\nmanual_envelope_connect: false\n"},
      {"plan with IPv6 through the tunnel",
       {.OK = true, .Plan = ipv6Plan},
       "plan: full-tunnel+kill-switch\n"
       "plan_tun: talvoro0 10.255.0.1/30\n"
       "plan_endpoint: edge.example.net -> 198.51.100.7\n"
       "plan_default_route: via  dev eth0\n"
       "plan_ipv6: tunnel\n"
       "plan_apply: ip route replace ::/1 dev talvoro0\n"},
      {"no tun name, no modes",
       {.OK = true, .Status = openWithoutName},
       minimalLines + "netops_active_plan: leftover\nnetops_plan: ip a\nnetops_rollback: ip b\n"},
      {"plan",
       {.OK = true, .Message = "netops plan generated", .Plan = plan},
       "netops plan generated\n"
       "plan: full-tunnel+kill-switch\n"
       "plan_tun: talvoro0 10.255.0.1/30\n"
       "plan_endpoint: edge.example.net -> 198.51.100.7\n"
       "plan_default_route: via  dev eth0\n"
       "plan_dns: 1.1.1.1\n"
       "plan_dns: 9.9.9.9\n"
       "plan_dns_mode: resolvectl\n"
       "plan_apply: ip link add a\n"
       "plan_apply: ip link add b\n"
       "plan_rollback: ip link del b\n"},
      {"router plan",
       {.OK = true, .Plan = routerPlan},
       "plan: full-tunnel+kill-switch\n"
       "plan_tun: talvoro0 10.255.0.1/30\n"
       "plan_endpoint: edge.example.net -> 198.51.100.7\n"
       "plan_default_route: via  dev eth0\n"
       "plan_gateway_mode: router\n"
       "plan_gateway_lan_interface: br-lan\n"
       "plan_gateway_lan_cidr: 192.168.1.0/24\n"
       "plan_gateway_dns_listen: 192.168.1.1:53\n"},
      {"plan with LAN access",
       {.OK = true, .Plan = lanPlan},
       "plan: full-tunnel+kill-switch\n"
       "plan_tun: talvoro0 10.255.0.1/30\n"
       "plan_endpoint: edge.example.net -> 198.51.100.7\n"
       "plan_default_route: via  dev eth0\n"
       "plan_lan_access: 192.168.1.0/24\n"
       "plan_lan_access: 255.255.255.255/32 udp/67\n"},
      {"doctor",
       {.OK = false,
        .Error = "preflight failed",
        .Doctor =
            ipc::Doctor{.OK = false,
                        .Checks = {{.Name = "xray", .Required = true, .OK = true, .Detail = ""},
                                   {.Name = "nft", .Required = true, .OK = false, .Detail = "not \"found\"\tin PATH"},
                                   {.Name = "resolvectl", .Required = false, .OK = false, .Detail = ""}}}},
       "doctor_ok: false\n"
       "doctor_check: xray required=true ok=true\n"
       "doctor_check: nft required=true ok=false detail=\"not \\\"found\\\"\\tin PATH\"\n"
       "doctor_check: resolvectl required=false ok=false\n"},
      {"access session, every member",
       {.OK = true,
        .Message = "access session refreshed",
        .AccessSession = ipc::AccessSession{.UserID = 42,
                                            .SessionID = "sess0123456789abcdefghijklmnopqrstuv6789",
                                            .AdapterURL = "https://adapter.example.net",
                                            .ExpiresAtMs = 1700000000000,
                                            .RefreshAfterMs = 1699999000000}},
       "access session refreshed\n"
       "access_uid: 42\n"
       "access_session: sess...6789\n"
       "access_adapter_url: https://adapter.example.net\n"
       "access_expires_at_ms: 1700000000000\n"
       "access_refresh_after_ms: 1699999000000\n"},
      {"access session, short id and nothing else",
       {.OK = true,
        .AccessSession =
            ipc::AccessSession{
                .UserID = 0, .SessionID = "short", .AdapterURL = "", .ExpiresAtMs = 0, .RefreshAfterMs = -5}},
       "access_session: ****\n"},
      {"access logout",
       {.OK = true, .Message = "access session logged out", .AccessLogout = ipc::AccessLogout{.Removed = true}},
       "access session logged out\naccess_removed: true\n"},
      {"every record in order",
       {.OK = true,
        .Message = "m",
        .Status = minimal,
        .Plan = routerPlan,
        .Doctor = ipc::Doctor{.OK = true, .Checks = {}},
        .AccessSession =
            ipc::AccessSession{.UserID = 7, .SessionID = "", .AdapterURL = "", .ExpiresAtMs = 0, .RefreshAfterMs = 0},
        .AccessLogout = ipc::AccessLogout{.Removed = false}},
       "m\n"
       "plan: full-tunnel+kill-switch\n"
       "plan_tun: talvoro0 10.255.0.1/30\n"
       "plan_endpoint: edge.example.net -> 198.51.100.7\n"
       "plan_default_route: via  dev eth0\n"
       "plan_gateway_mode: router\n"
       "plan_gateway_lan_interface: br-lan\n"
       "plan_gateway_lan_cidr: 192.168.1.0/24\n"
       "plan_gateway_dns_listen: 192.168.1.1:53\n"
       "doctor_ok: true\n"
       "access_uid: 7\n"
       "access_removed: false\n" +
           minimalLines},
  };
  // A failed EXPECT_EQ does not end the test, so one run reports all the cases that differ.
  for (const Case& c : cases) {
    EXPECT_EQ(printed(c.reply), c.want) << c.what;
  }
}

}  // namespace
}  // namespace talvoro::kestova
