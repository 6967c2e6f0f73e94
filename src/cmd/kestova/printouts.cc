// Reply printouts.
#include "cmd/kestova/printouts.h"

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "auth/store.h"
#include "base/strings.h"

namespace talvoro::kestova {
namespace {

// The value goes out as it is, with no quoting. An empty one still leaves the key, a colon and a
// space, so callers that want no line at all use lineIfSet.
void line(base::TextWriter& out, std::string_view key, std::string_view value) { out << key << ": " << value << '\n'; }

// False is printed as well; callers that show a flag only when it is on, such as lan_access, test
// it first.
void boolLine(base::TextWriter& out, std::string_view key, bool value) { line(out, key, value ? "true" : "false"); }

// An empty string counts as not set, and the key is then left out altogether.
void lineIfSet(base::TextWriter& out, std::string_view key, std::string_view value) {
  if (!value.empty()) line(out, key, value);
}

// Zero means nothing to report, so a fresh session shows no counters. The value stays 64 bits wide
// for byte counts past 4 GiB.
void countIfSet(base::TextWriter& out, std::string_view key, int64_t value) {
  if (value != 0) out.Print("{}: {}\n", key, value);
}

// For lines that carry several values, where boolLine's own key and line feed would not fit.
std::string_view boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

// Works on its own copy and gives it back. A reply that is not an object, or has no access_session
// object, comes back unchanged.
base::Json redactedReply(base::Json raw) {
  if (!raw.is_object()) return raw;
  auto session = raw.find("access_session");
  if (session == raw.end() || !session->is_object()) return raw;
  auto id = session->find("session_id");
  // Only a string can be redacted; an id of another JSON type is left alone. An id such as
  // sess0123...uv6789 keeps its two ends, as sess...6789, while "short" becomes four asterisks.
  if (id != session->end() && id->is_string()) *id = auth::RedactToken(id->get<std::string>());
  return raw;
}

void printJson(base::TextWriter& out, const base::Json& value, const OutputFormat& format) {
  out << base::Encode(value, {.indent = format.pretty ? 2 : -1}) << '\n';
}

// In JSON the text takes the one "message" member, so a second call replaces the first; as plain
// text both would be printed.
void ResultPrinter::Message(std::string_view text) {
  if (json()) {
    object_["message"] = text;
  } else {
    out_ << text << '\n';
  }
}

// Plain lines are written at once, while JSON members wait in object_ until Finish. A key used
// twice gives two plain lines but one JSON member, holding the later value.
void ResultPrinter::Line(std::string_view key, std::string_view value) {
  if (json()) {
    object_[std::string(key)] = value;
  } else {
    line(out_, key, value);
  }
}

// Zero is printed here, unlike in countIfSet.
void ResultPrinter::Line(std::string_view key, int64_t value) {
  if (json()) {
    object_[std::string(key)] = value;
  } else {
    out_.Print("{}: {}\n", key, value);
  }
}

// A string literal converts to bool sooner than to string_view, so without the header's const
// char* overload a call with a literal would land here and print true.
void ResultPrinter::Line(std::string_view key, bool value) {
  if (json()) {
    object_[std::string(key)] = value;
  } else {
    boolLine(out_, key, value);
  }
}

// Without -json the value is dropped silently, so the command has to print its plain form itself.
void ResultPrinter::Member(std::string_view key, base::Json value) {
  if (json()) object_[std::string(key)] = std::move(value);
}

// Call it once, after the last member: in JSON nothing is written before this, and object_ is not
// cleared, so a second call would write the object again.
void ResultPrinter::Finish() {
  if (json()) printJson(out_, object_, format_);
  out_.Flush();
}

// OK and Error are not looked at, so a failed reply prints whatever records it carries and its
// error text is left to the caller. The order here is the output order, with status last.
void printResponse(base::TextWriter& out, const ipc::Response& reply) {
  if (!reply.Message.empty()) out << reply.Message << '\n';
  if (reply.Plan) printPlan(out, *reply.Plan);
  if (reply.Doctor) printDoctor(out, *reply.Doctor);
  if (reply.AccessSession) printAccessSession(out, *reply.AccessSession);
  if (reply.AccessLogout) boolLine(out, "access_removed", reply.AccessLogout->Removed);
  if (reply.Status) printStatus(out, *reply.Status);
}

// The first four lines are always written, even with empty values; the rest appear only when the
// plan fills them.
void printPlan(base::TextWriter& out, const ipc::Plan& plan) {
  line(out, "plan", plan.Name);
  out.Print("plan_tun: {} {}\n", plan.TunName, plan.TunAddress);
  out.Print("plan_endpoint: {} -> {}\n", plan.EndpointHost, plan.EndpointIP);
  // The fixed words stay when a value is empty: no gateway and device eth0 give "via  dev eth0",
  // with two spaces.
  out.Print("plan_default_route: via {} dev {}\n", plan.DefaultGateway, plan.DefaultDevice);
  for (const std::string& server : plan.DNSServers) line(out, "plan_dns", server);
  lineIfSet(out, "plan_dns_mode", plan.DNSMode);
  lineIfSet(out, "plan_gateway_mode", plan.GatewayMode);
  lineIfSet(out, "plan_gateway_lan_interface", plan.GatewayLAN);
  lineIfSet(out, "plan_gateway_lan_cidr", plan.GatewayLANCIDR);
  lineIfSet(out, "plan_gateway_dns_listen", plan.GatewayDNS);
  for (const std::string& allowed : plan.LANAccess) line(out, "plan_lan_access", allowed);
  lineIfSet(out, "plan_split_tunnel", plan.SplitTunnel);
  lineIfSet(out, "plan_split_tunnel_group", plan.SplitTunnelGroup);
  lineIfSet(out, "plan_ipv6", plan.IPv6);
  // One line per command, in the order the plan lists them; the rollback list is not reversed
  // here.
  for (const std::string& command : plan.Apply) line(out, "plan_apply", command);
  for (const std::string& command : plan.Rollback) line(out, "plan_rollback", command);
}

void printDoctor(base::TextWriter& out, const ipc::Doctor& doctor) {
  boolLine(out, "doctor_ok", doctor.OK);
  for (const ipc::Check& check : doctor.Checks) {
    // The line feed is held back until after the optional detail, so each check stays on one line.
    out.Print("doctor_check: {} required={} ok={}", check.Name, boolText(check.Required), boolText(check.OK));
    // Detail is free text after space-separated fields, so it is quoted: inner quotes and tabs
    // come out escaped and the end of the value stays clear.
    if (!check.Detail.empty()) out.Print(" detail={}", base::Quote(check.Detail));
    out << '\n';
  }
}

// Numbers that are zero or negative count as not set; a RefreshAfterMs of -5 prints nothing.
void printAccessSession(base::TextWriter& out, const ipc::AccessSession& session) {
  if (session.UserID > 0) out.Print("access_uid: {}\n", session.UserID);
  // The id is a credential: only its ends are shown.
  if (!session.SessionID.empty()) line(out, "access_session", auth::RedactToken(session.SessionID));
  lineIfSet(out, "access_adapter_url", session.AdapterURL);
  if (session.ExpiresAtMs > 0) out.Print("access_expires_at_ms: {}\n", session.ExpiresAtMs);
  if (session.RefreshAfterMs > 0) out.Print("access_refresh_after_ms: {}\n", session.RefreshAfterMs);
}

// Six lines always appear: state, xray_running, legacy_running, access_url_configured,
// access_adapter_auto and manual_envelope_connect. The others depend on their values.
void printStatus(base::TextWriter& out, const ipc::Status& s) {
  line(out, "state", s.State);
  boolLine(out, "xray_running", s.XrayRunning);
  // Written by every daemon that has the state machine; an older one's
  // reply has none.
  lineIfSet(out, "session_state", s.SessionState);
  // The address is fixed here; the reply supplies only the port.
  if (s.LocalSocksPort != 0) out.Print("local_socks: 127.0.0.1:{}\n", s.LocalSocksPort);
  // Mode and open flag mean something only for a named device, so TunOpen without a name is not
  // shown.
  if (!s.TunName.empty()) {
    line(out, "tun", s.TunName);
    line(out, "tun_mode", s.TunMode);
    boolLine(out, "tun_open", s.TunOpen);
  }
  // Shown only when the name in use differs from the one asked for, such as talvoro1 against
  // talvoro0.
  if (!s.TunActualName.empty() && s.TunActualName != s.TunName) line(out, "tun_actual", s.TunActualName);
  if (!s.Tun2SocksMode.empty()) {
    line(out, "tun2socks_mode", s.Tun2SocksMode);
    boolLine(out, "tun2socks_running", s.Tun2SocksRunning);
  }
  lineIfSet(out, "tun2socks_proxy", s.Tun2SocksProxy);
  lineIfSet(out, "tun2socks_started_at", s.Tun2SocksStartedAt);
  lineIfSet(out, "tun2socks_last_error", s.Tun2SocksLastError);
  boolLine(out, "legacy_running", s.LegacyRunning);
  lineIfSet(out, "legacy_protocol", s.LegacyProtocol);
  lineIfSet(out, "legacy_endpoint", s.LegacyEndpoint);
  lineIfSet(out, "legacy_started_at", s.LegacyStartedAt);
  lineIfSet(out, "legacy_last_error", s.LegacyLastError);
  lineIfSet(out, "started_at", s.StartedAt);
  // The mode governs only these two flags; the active plan, last error and command lists below are
  // printed without it.
  if (!s.NetopsMode.empty()) {
    line(out, "netops_mode", s.NetopsMode);
    boolLine(out, "netops_applied", s.NetopsApplied);
    boolLine(out, "netops_persisted", s.NetopsPersisted);
  }
  lineIfSet(out, "kill_switch_mode", s.KillSwitchMode);
  // Printed only when on, so a missing line means false, also for lockdown and auto_connect.
  if (s.LANAccess) boolLine(out, "lan_access", true);
  if (s.Lockdown) boolLine(out, "lockdown", true);
  lineIfSet(out, "split_tunnel", s.SplitTunnel);
  lineIfSet(out, "split_tunnel_group", s.SplitTunnelGroup);
  lineIfSet(out, "ipv6", s.IPv6);
  lineIfSet(out, "gateway_mode", s.GatewayMode);
  lineIfSet(out, "gateway_lan_interface", s.GatewayLANInterface);
  lineIfSet(out, "gateway_lan_cidr", s.GatewayLANCIDR);
  lineIfSet(out, "gateway_dns_listen", s.GatewayDNSListen);
  lineIfSet(out, "access_protocol", s.AccessProtocol);
  boolLine(out, "access_url_configured", s.AccessURLConfigured);
  boolLine(out, "access_adapter_auto", s.AccessAdapterAuto);
  boolLine(out, "manual_envelope_connect", s.ManualEnvelopeConnect);
  lineIfSet(out, "netops_active_plan", s.NetopsActivePlan);
  lineIfSet(out, "netops_last_error", s.NetopsLastError);
  countIfSet(out, "dns_repairs", s.DNSRepairs);
  lineIfSet(out, "dns_last_repair", s.DNSLastRepair);
  lineIfSet(out, "dns_watch_error", s.DNSWatchError);
  lineIfSet(out, "recovery_state", s.RecoveryState);
  countIfSet(out, "recoveries", s.Recoveries);
  lineIfSet(out, "last_recovery_reason", s.LastRecoveryReason);
  lineIfSet(out, "last_recovery", s.LastRecovery);
  lineIfSet(out, "recovery_error", s.RecoveryError);
  lineIfSet(out, "next_retry", s.NextRetry);
  if (s.AutoConnect) boolLine(out, "auto_connect", true);
  lineIfSet(out, "server", s.Server);
  lineIfSet(out, "connected_since", s.ConnectedSince);
  countIfSet(out, "uptime_s", s.UptimeSeconds);
  countIfSet(out, "tun_rx_bytes", s.TunRxBytes);
  countIfSet(out, "tun_tx_bytes", s.TunTxBytes);
  countIfSet(out, "tun_rx_packets", s.TunRxPackets);
  countIfSet(out, "tun_tx_packets", s.TunTxPackets);
  for (const std::string& command : s.NetopsLastPlannedApply) line(out, "netops_plan", command);
  for (const std::string& command : s.NetopsPendingRollback) line(out, "netops_rollback", command);
}

}  // namespace talvoro::kestova
