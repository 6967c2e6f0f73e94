// JSON forms of the control protocol's records.
#include "ipc/protocol.h"

#include <utility>

namespace talvoro::ipc {

using base::Json;
using base::ObjectReader;
using base::SetOmitEmpty;

// Optional records read as present whenever their key holds an object.
template <typename T>
base::Result<void> FromJson(const Json& json, std::optional<T>& out) {
  // Parsing goes into a new T, so an error leaves `out` as it was, and an empty object {} still
  // yields a present record with default members. The template has to stay outside the unnamed
  // namespace below: argument-dependent lookup on std::optional<ipc::Target> searches talvoro::ipc
  // but does not look into an unnamed namespace within it.
  T value;
  TRY(FromJson(json, value));
  out = std::move(value);
  return base::Ok();
}

namespace {

// Tests presence, not emptiness: a Target that is present but has only empty members is written as
// "target":{} and reads back as present, while an absent one writes no key. SetOmitEmpty would be
// the wrong tool here because that difference has to survive the trip.
template <typename T>
void SetIfPresent(Json& j, const char* key, const std::optional<T>& value) {
  if (value) j[key] = ToJson(*value);
}

}  // namespace

// Keys depend on each member alone: Kind "recommended" with Recommended true gives
// {"kind":"recommended","recommended":true}, and a default Target gives {}.
Json ToJson(const Target& target) {
  Json j = Json::object();
  SetOmitEmpty(j, "kind", target.Kind);
  SetOmitEmpty(j, "raw", target.Raw);
  SetOmitEmpty(j, "country", target.Country);
  SetOmitEmpty(j, "city", target.City);
  SetOmitEmpty(j, "group", target.Group);
  SetOmitEmpty(j, "server", target.Server);
  SetOmitEmpty(j, "recommended", target.Recommended);
  return j;
}

Json ToJson(const Access& access) {
  Json j = Json::object();
  SetOmitEmpty(j, "uid", access.UserID);
  SetOmitEmpty(j, "session_token", access.SessionToken);
  SetOmitEmpty(j, "session_id", access.AccessSessionID);
  SetOmitEmpty(j, "adapter_url", access.AdapterURL);
  // Set directly rather than through SetOmitEmpty, so the key is there even when the device record
  // holds nothing, and an Access is never written as {}.
  j["device"] = device::ToJson(access.Device);
  return j;
}

// The smallest useful request is {"command":"status"}. Since at 0 and LANAccess at false write
// nothing, so the daemon cannot tell them from keys the client never set; neither value may be
// given a meaning of its own.
Json ToJson(const Request& request) {
  Json j = Json::object();
  j["command"] = request.Command;
  SetOmitEmpty(j, "envelope_json", request.EnvelopeJSON);
  SetIfPresent(j, "target", request.Target);
  SetIfPresent(j, "access", request.Access);
  SetOmitEmpty(j, "since", request.Since);
  SetOmitEmpty(j, "lan_access", request.LANAccess);
  return j;
}

// Leaving out empty members also drops false flags and zero counters. A default Status with State
// "disconnected" becomes {"state":"disconnected","xray_running":false,"session_state":""}, so
// whoever reads the raw JSON must take a missing "tun_open" as false. A new member needs its key
// both here and in the matching FromJson.
Json ToJson(const Status& s) {
  Json j = Json::object();
  j["state"] = s.State;
  j["xray_running"] = s.XrayRunning;
  j["session_state"] = s.SessionState;
  // The member is an int, and the braces widen it to the int64_t used for the other numbers in
  // this record; they would refuse to compile if the conversion could lose digits. Port 0 counts
  // as empty and writes no key.
  SetOmitEmpty(j, "local_socks_port", int64_t{s.LocalSocksPort});
  SetOmitEmpty(j, "config_path", s.ConfigPath);
  SetOmitEmpty(j, "tun_name", s.TunName);
  SetOmitEmpty(j, "tun_mode", s.TunMode);
  SetOmitEmpty(j, "tun_open", s.TunOpen);
  SetOmitEmpty(j, "tun_actual_name", s.TunActualName);
  SetOmitEmpty(j, "tun2socks_mode", s.Tun2SocksMode);
  SetOmitEmpty(j, "tun2socks_running", s.Tun2SocksRunning);
  SetOmitEmpty(j, "tun2socks_proxy", s.Tun2SocksProxy);
  SetOmitEmpty(j, "tun2socks_started_at", s.Tun2SocksStartedAt);
  SetOmitEmpty(j, "tun2socks_last_error", s.Tun2SocksLastError);
  SetOmitEmpty(j, "legacy_running", s.LegacyRunning);
  SetOmitEmpty(j, "legacy_protocol", s.LegacyProtocol);
  SetOmitEmpty(j, "legacy_endpoint", s.LegacyEndpoint);
  SetOmitEmpty(j, "legacy_started_at", s.LegacyStartedAt);
  SetOmitEmpty(j, "legacy_last_error", s.LegacyLastError);
  SetOmitEmpty(j, "started_at", s.StartedAt);
  SetOmitEmpty(j, "netops_mode", s.NetopsMode);
  SetOmitEmpty(j, "netops_applied", s.NetopsApplied);
  SetOmitEmpty(j, "netops_active_plan", s.NetopsActivePlan);
  // The OrNull form turns an empty list into a null that SetOmitEmpty then drops, so no plan means
  // no key here, where a Plan writes its empty "apply" list as [].
  SetOmitEmpty(j, "netops_last_planned_apply", base::StringListOrNull(s.NetopsLastPlannedApply));
  SetOmitEmpty(j, "netops_pending_rollback", base::StringListOrNull(s.NetopsPendingRollback));
  SetOmitEmpty(j, "netops_last_error", s.NetopsLastError);
  SetOmitEmpty(j, "netops_persisted", s.NetopsPersisted);
  SetOmitEmpty(j, "kill_switch_mode", s.KillSwitchMode);
  SetOmitEmpty(j, "gateway_mode", s.GatewayMode);
  SetOmitEmpty(j, "gateway_lan_interface", s.GatewayLANInterface);
  SetOmitEmpty(j, "gateway_lan_cidr", s.GatewayLANCIDR);
  SetOmitEmpty(j, "gateway_dns_listen", s.GatewayDNSListen);
  SetOmitEmpty(j, "access_protocol", s.AccessProtocol);
  SetOmitEmpty(j, "access_url_configured", s.AccessURLConfigured);
  SetOmitEmpty(j, "access_adapter_auto", s.AccessAdapterAuto);
  SetOmitEmpty(j, "manual_envelope_connect", s.ManualEnvelopeConnect);
  // The three DNS keys are judged separately, so "dns_watch_error" can appear without
  // "dns_repairs" when keeping the settings failed before any repair was counted.
  SetOmitEmpty(j, "dns_repairs", s.DNSRepairs);
  SetOmitEmpty(j, "dns_last_repair", s.DNSLastRepair);
  SetOmitEmpty(j, "dns_watch_error", s.DNSWatchError);
  SetOmitEmpty(j, "recovery_state", s.RecoveryState);
  SetOmitEmpty(j, "recoveries", s.Recoveries);
  SetOmitEmpty(j, "last_recovery_reason", s.LastRecoveryReason);
  SetOmitEmpty(j, "last_recovery", s.LastRecovery);
  SetOmitEmpty(j, "recovery_error", s.RecoveryError);
  SetOmitEmpty(j, "next_retry", s.NextRetry);
  SetOmitEmpty(j, "auto_connect", s.AutoConnect);
  SetOmitEmpty(j, "server", s.Server);
  SetOmitEmpty(j, "connected_since", s.ConnectedSince);
  // In the first second of a session the uptime can be 0, which leaves this key out although
  // "connected_since" is present. Use "connected_since", not this key, to tell whether a session
  // time is known.
  SetOmitEmpty(j, "uptime_s", s.UptimeSeconds);
  SetOmitEmpty(j, "tun_rx_bytes", s.TunRxBytes);
  SetOmitEmpty(j, "tun_tx_bytes", s.TunTxBytes);
  SetOmitEmpty(j, "tun_rx_packets", s.TunRxPackets);
  SetOmitEmpty(j, "tun_tx_packets", s.TunTxPackets);
  SetOmitEmpty(j, "lan_access", s.LANAccess);
  SetOmitEmpty(j, "lockdown", s.Lockdown);
  SetOmitEmpty(j, "split_tunnel", s.SplitTunnel);
  SetOmitEmpty(j, "split_tunnel_group", s.SplitTunnelGroup);
  SetOmitEmpty(j, "ipv6", s.IPv6);
  return j;
}

// Direct assignment writes a member even when it is empty, so an unresolved address still shows as
// "endpoint_ip":"" in the preview. Members that go through SetOmitEmpty vanish instead.
Json ToJson(const Plan& p) {
  Json j = Json::object();
  j["name"] = p.Name;
  j["tun_name"] = p.TunName;
  j["tun_address"] = p.TunAddress;
  j["endpoint_host"] = p.EndpointHost;
  j["endpoint_ip"] = p.EndpointIP;
  j["default_gateway"] = p.DefaultGateway;
  j["default_device"] = p.DefaultDevice;
  j["dns_servers"] = base::StringList(p.DNSServers);
  SetOmitEmpty(j, "dns_mode", p.DNSMode);
  SetOmitEmpty(j, "gateway_mode", p.GatewayMode);
  SetOmitEmpty(j, "gateway_lan_interface", p.GatewayLAN);
  SetOmitEmpty(j, "gateway_lan_cidr", p.GatewayLANCIDR);
  SetOmitEmpty(j, "gateway_dns_listen", p.GatewayDNS);
  // Under this key a Plan holds a list of strings, while Status and Request hold a boolean under
  // the same name. Code that handles raw JSON must know which record it is in.
  SetOmitEmpty(j, "lan_access", base::StringListOrNull(p.LANAccess));
  SetOmitEmpty(j, "split_tunnel", p.SplitTunnel);
  SetOmitEmpty(j, "split_tunnel_group", p.SplitTunnelGroup);
  SetOmitEmpty(j, "ipv6", p.IPv6);
  j["apply"] = base::StringList(p.Apply);
  j["rollback"] = base::StringList(p.Rollback);
  return j;
}

// "required" and "ok" are written even when false, so a failed check is stated outright and not
// merely implied by a missing key.
Json ToJson(const Check& check) {
  Json j = Json::object();
  j["name"] = check.Name;
  j["required"] = check.Required;
  j["ok"] = check.OK;
  SetOmitEmpty(j, "detail", check.Detail);
  return j;
}

Json ToJson(const Doctor& doctor) {
  Json j = Json::object();
  j["ok"] = doctor.OK;
  Json checks;  // an empty list is written as null
  // The first push_back turns the null into an array, so one check gives [{...}]. Reading null
  // back leaves Checks empty, so the list survives the trip either way.
  for (const Check& check : doctor.Checks) checks.push_back(ToJson(check));
  j["checks"] = std::move(checks);
  return j;
}

// A time of 0 is left out and reads back as 0, so 0 can only stand for "not set". Unlike Access,
// this record has no member for the session token.
Json ToJson(const AccessSession& session) {
  Json j = Json::object();
  SetOmitEmpty(j, "uid", session.UserID);
  SetOmitEmpty(j, "session_id", session.SessionID);
  SetOmitEmpty(j, "adapter_url", session.AdapterURL);
  SetOmitEmpty(j, "expires_at_ms", session.ExpiresAtMs);
  SetOmitEmpty(j, "refresh_after_ms", session.RefreshAfterMs);
  return j;
}

Json ToJson(const AccessLogout& logout) {
  Json j = Json::object();
  j["removed"] = logout.Removed;
  return j;
}

// Kind travels under the key "event", not "kind" as in Target.
Json ToJson(const Event& event) {
  Json j = Json::object();
  j["generation"] = event.Generation;
  j["event"] = event.Kind;
  SetOmitEmpty(j, "reason", event.Reason);
  j["time"] = event.Time;
  return j;
}

Json ToJson(const Watch& watch) {
  Json j = Json::object();
  j["generation"] = watch.Generation;
  // Starting from an array makes a reply without changes carry "events":[], where Doctor's list
  // would be null. The loop below keeps the order of watch.Events.
  j["events"] = Json::array();
  for (const Event& e : watch.Events) j["events"].push_back(ToJson(e));
  return j;
}

// A failure must have its Error set before it gets here, since this function writes what it is
// given: {"ok":false} alone makes Exchange report "daemon returned failure without error" in place
// of the response.
Json ToJson(const Response& response) {
  Json j = Json::object();
  j["ok"] = response.OK;
  SetOmitEmpty(j, "message", response.Message);
  SetOmitEmpty(j, "error", response.Error);
  // Each section depends only on its optional being set. A Doctor with default members is still
  // written, as {"ok":false,"checks":null}.
  SetIfPresent(j, "status", response.Status);
  SetIfPresent(j, "plan", response.Plan);
  SetIfPresent(j, "doctor", response.Doctor);
  SetIfPresent(j, "access_session", response.AccessSession);
  SetIfPresent(j, "access_logout", response.AccessLogout);
  SetIfPresent(j, "watch", response.Watch);
  return j;
}

// The result of the chained Get calls is not looked at, so Finish is where an error comes out and
// its result must be returned. Exchange and the optional template both pass a newly made record,
// which is why a missing key ends up as the member's default. After an error some members may
// already be filled, so the record should be dropped.
base::Result<void> FromJson(const Json& json, Target& target) {
  ObjectReader r(json, "Target");
  r.Get("kind", target.Kind)
      .Get("raw", target.Raw)
      .Get("country", target.Country)
      .Get("city", target.City)
      .Get("group", target.Group)
      .Get("server", target.Server)
      .Get("recommended", target.Recommended);
  return r.Finish();
}

// A missing "device" is no error although the writer always sends one; Device then keeps its
// defaults.
base::Result<void> FromJson(const Json& json, Access& access) {
  ObjectReader r(json, "Access");
  r.Get("uid", access.UserID)
      .Get("session_token", access.SessionToken)
      .Get("session_id", access.AccessSessionID)
      .Get("adapter_url", access.AdapterURL)
      .Get("device", access.Device);
  return r.Finish();
}

// Decoding does not judge the command: {} gives a Request with an empty Command and no error, so
// the caller has to check it. "target" and "access" go through the optional template above, which
// keeps a missing key apart from {}.
base::Result<void> FromJson(const Json& json, Request& request) {
  ObjectReader r(json, "Request");
  r.Get("command", request.Command)
      .Get("envelope_json", request.EnvelopeJSON)
      .Get("target", request.Target)
      .Get("access", request.Access)
      .Get("since", request.Since)
      .Get("lan_access", request.LANAccess);
  return r.Finish();
}

// The key strings must match those in ToJson exactly. Since unknown and missing keys are both
// accepted, a misspelt one raises no error and shows up only as a member stuck at its default.
base::Result<void> FromJson(const Json& json, Status& s) {
  ObjectReader r(json, "Status");
  r.Get("state", s.State)
      .Get("xray_running", s.XrayRunning)
      .Get("session_state", s.SessionState)
      .Get("local_socks_port", s.LocalSocksPort)
      .Get("config_path", s.ConfigPath)
      .Get("tun_name", s.TunName)
      .Get("tun_mode", s.TunMode)
      .Get("tun_open", s.TunOpen)
      .Get("tun_actual_name", s.TunActualName)
      .Get("tun2socks_mode", s.Tun2SocksMode)
      .Get("tun2socks_running", s.Tun2SocksRunning)
      .Get("tun2socks_proxy", s.Tun2SocksProxy)
      .Get("tun2socks_started_at", s.Tun2SocksStartedAt)
      .Get("tun2socks_last_error", s.Tun2SocksLastError)
      .Get("legacy_running", s.LegacyRunning)
      .Get("legacy_protocol", s.LegacyProtocol)
      .Get("legacy_endpoint", s.LegacyEndpoint)
      .Get("legacy_started_at", s.LegacyStartedAt)
      .Get("legacy_last_error", s.LegacyLastError)
      .Get("started_at", s.StartedAt)
      .Get("netops_mode", s.NetopsMode)
      .Get("netops_applied", s.NetopsApplied)
      .Get("netops_active_plan", s.NetopsActivePlan)
      .Get("netops_last_planned_apply", s.NetopsLastPlannedApply)
      .Get("netops_pending_rollback", s.NetopsPendingRollback)
      .Get("netops_last_error", s.NetopsLastError)
      .Get("netops_persisted", s.NetopsPersisted)
      .Get("kill_switch_mode", s.KillSwitchMode)
      .Get("gateway_mode", s.GatewayMode)
      .Get("gateway_lan_interface", s.GatewayLANInterface)
      .Get("gateway_lan_cidr", s.GatewayLANCIDR)
      .Get("gateway_dns_listen", s.GatewayDNSListen)
      .Get("access_protocol", s.AccessProtocol)
      .Get("access_url_configured", s.AccessURLConfigured)
      .Get("access_adapter_auto", s.AccessAdapterAuto)
      .Get("manual_envelope_connect", s.ManualEnvelopeConnect)
      .Get("dns_repairs", s.DNSRepairs)
      .Get("dns_last_repair", s.DNSLastRepair)
      .Get("dns_watch_error", s.DNSWatchError)
      .Get("recovery_state", s.RecoveryState)
      .Get("recoveries", s.Recoveries)
      .Get("last_recovery_reason", s.LastRecoveryReason)
      .Get("last_recovery", s.LastRecovery)
      .Get("recovery_error", s.RecoveryError)
      .Get("next_retry", s.NextRetry)
      .Get("auto_connect", s.AutoConnect)
      .Get("server", s.Server)
      .Get("connected_since", s.ConnectedSince)
      .Get("uptime_s", s.UptimeSeconds)
      .Get("tun_rx_bytes", s.TunRxBytes)
      .Get("tun_tx_bytes", s.TunTxBytes)
      .Get("tun_rx_packets", s.TunRxPackets)
      .Get("tun_tx_packets", s.TunTxPackets)
      .Get("lan_access", s.LANAccess)
      .Get("lockdown", s.Lockdown)
      .Get("split_tunnel", s.SplitTunnel)
      .Get("split_tunnel_group", s.SplitTunnelGroup)
      .Get("ipv6", s.IPv6);
  return r.Finish();
}

// The lists accept null as well as [], both ending as empty vectors. A boolean "lan_access", as
// Status has it, is a type error here.
base::Result<void> FromJson(const Json& json, Plan& p) {
  ObjectReader r(json, "Plan");
  r.Get("name", p.Name)
      .Get("tun_name", p.TunName)
      .Get("tun_address", p.TunAddress)
      .Get("endpoint_host", p.EndpointHost)
      .Get("endpoint_ip", p.EndpointIP)
      .Get("default_gateway", p.DefaultGateway)
      .Get("default_device", p.DefaultDevice)
      .Get("dns_servers", p.DNSServers)
      .Get("dns_mode", p.DNSMode)
      .Get("gateway_mode", p.GatewayMode)
      .Get("gateway_lan_interface", p.GatewayLAN)
      .Get("gateway_lan_cidr", p.GatewayLANCIDR)
      .Get("gateway_dns_listen", p.GatewayDNS)
      .Get("lan_access", p.LANAccess)
      .Get("split_tunnel", p.SplitTunnel)
      .Get("split_tunnel_group", p.SplitTunnelGroup)
      .Get("ipv6", p.IPv6)
      .Get("apply", p.Apply)
      .Get("rollback", p.Rollback);
  return r.Finish();
}

// A check that arrives without "ok" reads as not passed, and one without "required" as optional.
base::Result<void> FromJson(const Json& json, Check& check) {
  ObjectReader r(json, "Check");
  r.Get("name", check.Name).Get("required", check.Required).Get("ok", check.OK).Get("detail", check.Detail);
  return r.Finish();
}

// OK is taken as sent and not worked out from the checks, so the two can disagree if the sender's
// do.
base::Result<void> FromJson(const Json& json, Doctor& doctor) {
  ObjectReader r(json, "Doctor");
  r.Get("ok", doctor.OK).Get("checks", doctor.Checks);
  return r.Finish();
}

// The times need int64_t: present-day Unix milliseconds, around 1.7 trillion, do not fit in 32
// bits.
base::Result<void> FromJson(const Json& json, AccessSession& session) {
  ObjectReader r(json, "AccessSession");
  r.Get("uid", session.UserID)
      .Get("session_id", session.SessionID)
      .Get("adapter_url", session.AdapterURL)
      .Get("expires_at_ms", session.ExpiresAtMs)
      .Get("refresh_after_ms", session.RefreshAfterMs);
  return r.Finish();
}

base::Result<void> FromJson(const Json& json, AccessLogout& logout) {
  ObjectReader r(json, "AccessLogout");
  r.Get("removed", logout.Removed);
  return r.Finish();
}

// Time stays text and is not parsed, so a malformed time passes through unchanged.
base::Result<void> FromJson(const Json& json, Event& event) {
  ObjectReader r(json, "Event");
  r.Get("generation", event.Generation).Get("event", event.Kind).Get("reason", event.Reason).Get("time", event.Time);
  return r.Finish();
}

// A missing generation reads as 0, which as a Request's Since means nothing seen yet.
base::Result<void> FromJson(const Json& json, Watch& watch) {
  ObjectReader r(json, "Watch");
  r.Get("generation", watch.Generation).Get("events", watch.Events);
  return r.Finish();
}

// {"ok":true} leaves every section absent, while a wrong type inside one section fails the whole
// response. Keys this code does not know are dropped here but remain in Exchanged::raw.
base::Result<void> FromJson(const Json& json, Response& response) {
  ObjectReader r(json, "Response");
  r.Get("ok", response.OK)
      .Get("message", response.Message)
      .Get("error", response.Error)
      .Get("status", response.Status)
      .Get("plan", response.Plan)
      .Get("doctor", response.Doctor)
      .Get("access_session", response.AccessSession)
      .Get("access_logout", response.AccessLogout)
      .Get("watch", response.Watch);
  return r.Finish();
}

}  // namespace talvoro::ipc
