// The control protocol's records: one Request from the client and one
// Response from the daemon per connection on the Unix control socket, each a
// JSON object followed by a newline.
//
// Writers put the keys in the order of the members below and leave out the
// members marked so when they are empty; readers are lenient (unknown keys
// ignored, a missing key or null leaves the empty value, a value of the wrong
// type is an error).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "device/info.h"

namespace talvoro::ipc {

// Longest request the daemon reads, in bytes (0x44000).
inline constexpr size_t kMaxRequestBytes = 278528;
// Longest "envelope_json" a request may carry, in bytes (0x40000).
inline constexpr size_t kMaxEnvelopeBytes = 262144;
inline constexpr std::string_view kDefaultSocketPath = "/run/talvoro/talvorod.sock";

// The connect target chosen by the user; every key left out when empty.
struct Target {
  std::string Kind;          // "kind", for example "recommended"
  std::string Raw;           // "raw", the target as typed
  std::string Country;       // "country"
  std::string City;          // "city"
  std::string Group;         // "group"
  std::string Server;        // "server"
  bool Recommended = false;  // "recommended"

  friend bool operator==(const Target&, const Target&) = default;
};

// The user's credentials copied from the session and device files.
struct Access {
  int64_t UserID = 0;           // "uid", left out when 0
  std::string SessionToken;     // "session_token", left out when empty
  std::string AccessSessionID;  // "session_id", left out when empty
  std::string AdapterURL;       // "adapter_url", left out when empty
  device::Info Device;          // "device", always written

  friend bool operator==(const Access&, const Access&) = default;
};

struct Request {
  std::string Command;                // "command", always written
  std::string EnvelopeJSON;           // "envelope_json", left out when empty
  std::optional<ipc::Target> Target;  // "target", left out when absent
  std::optional<ipc::Access> Access;  // "access", left out when absent
  // "watch": the generation of the daemon's state the client has seen;
  // "since", left out when 0 (nothing seen yet).
  int64_t Since = 0;
  // "connect" and "plan": let the session's kill switch and guards allow
  // the physical interface's own local networks; "lan_access", left out
  // when false.
  bool LANAccess = false;

  friend bool operator==(const Request&, const Request&) = default;
};

// A snapshot of the daemon. "state", "xray_running" and "session_state" are
// always written, every other key is left out when empty.
struct Status {
  std::string State;  // "disconnected", "xray-running", "degraded-data-plane", "legacy-running"
  bool XrayRunning = false;
  // The session's state machine: "disconnected", "connecting", "connected",
  // "recovering", "blocked" (fail-closed after an error) or "disconnecting".
  std::string SessionState;  // "session_state"
  int LocalSocksPort = 0;
  std::string ConfigPath;
  std::string TunName;
  std::string TunMode;
  bool TunOpen = false;
  std::string TunActualName;
  std::string Tun2SocksMode;
  bool Tun2SocksRunning = false;
  std::string Tun2SocksProxy;
  std::string Tun2SocksStartedAt;
  std::string Tun2SocksLastError;
  bool LegacyRunning = false;
  std::string LegacyProtocol;
  std::string LegacyEndpoint;
  std::string LegacyStartedAt;
  std::string LegacyLastError;
  std::string StartedAt;
  std::string NetopsMode;
  bool NetopsApplied = false;
  std::string NetopsActivePlan;
  std::vector<std::string> NetopsLastPlannedApply;
  std::vector<std::string> NetopsPendingRollback;
  std::string NetopsLastError;
  bool NetopsPersisted = false;
  std::string KillSwitchMode;
  std::string GatewayMode;
  std::string GatewayLANInterface;
  std::string GatewayLANCIDR;
  std::string GatewayDNSListen;
  std::string AccessProtocol;
  bool AccessURLConfigured = false;
  bool AccessAdapterAuto = false;
  bool ManualEnvelopeConnect = false;
  // Times the tunnel's DNS settings (resolv.conf, or the TUN link's settings
  // in systemd-resolved) were put back this session after another program
  // changed them, when last, and why they could not be (or no longer are)
  // kept; each left out when empty.
  int64_t DNSRepairs = 0;     // "dns_repairs"
  std::string DNSLastRepair;  // "dns_last_repair", RFC 3339
  std::string DNSWatchError;  // "dns_watch_error"
  // The session's recovery: "recovering" while a repair is being retried,
  // "failed" once a runtime kept dying and the session was left
  // fail-closed; how many repairs succeeded this session, the last one's
  // reason and time, and the last repair error; each left out when empty.
  std::string RecoveryState;       // "recovery_state"
  int64_t Recoveries = 0;          // "recoveries"
  std::string LastRecoveryReason;  // "last_recovery_reason"
  std::string LastRecovery;        // "last_recovery", RFC 3339
  std::string RecoveryError;       // "recovery_error"
  std::string NextRetry;           // "next_retry", RFC 3339: while a blocked session waits for its next attempt
  bool AutoConnect = false;        // "auto_connect": the daemon runs with -auto-connect
  // The server the engine is given (host:port), while a session is up and
  // the dead-server check is on; left out when empty.
  std::string Server;  // "server"
  // The session: when it was connected and for how many seconds, and what
  // went through the TUN device (the kernel's interface counters); each
  // left out when empty.
  std::string ConnectedSince;  // "connected_since", RFC 3339
  int64_t UptimeSeconds = 0;   // "uptime_s"
  int64_t TunRxBytes = 0;      // "tun_rx_bytes"
  int64_t TunTxBytes = 0;      // "tun_tx_bytes"
  int64_t TunRxPackets = 0;    // "tun_rx_packets"
  int64_t TunTxPackets = 0;    // "tun_tx_packets"
  // The running session's kill switch lets the physical interface's own
  // local networks through; "lan_access", left out when false.
  bool LANAccess = false;
  // The daemon keeps the host blocked whenever no session carries its
  // traffic; "lockdown", left out when false.
  bool Lockdown = false;
  // Split tunneling of the running session: "exclude" or "include", and
  // the cgroup v2 group it applies to; "split_tunnel" and
  // "split_tunnel_group", left out when empty.
  std::string SplitTunnel;
  std::string SplitTunnelGroup;
  // "tunnel" when the daemon carries IPv6 through the tunnel and refuses
  // what its kill switch blocks; "ipv6", left out when empty (IPv6
  // blocked).
  std::string IPv6;

  friend bool operator==(const Status&, const Status&) = default;
};

// A preview of the network plan. The gateway keys and "dns_mode" are left
// out when empty; every other key is always written, lists as [] when
// empty.
struct Plan {
  std::string Name;
  std::string TunName;
  std::string TunAddress;
  std::string EndpointHost;
  std::string EndpointIP;
  std::string DefaultGateway;
  std::string DefaultDevice;
  std::vector<std::string> DNSServers;
  // "dns_mode": the DNS mode "auto" chose for the plan; empty (left out)
  // when the mode is configured by name.
  std::string DNSMode;
  std::string GatewayMode;     // "gateway_mode"
  std::string GatewayLAN;      // "gateway_lan_interface"
  std::string GatewayLANCIDR;  // "gateway_lan_cidr"
  std::string GatewayDNS;      // "gateway_dns_listen"
  // "lan_access": what LAN access lets out of the default device, each
  // "<prefix>" or "<prefix> <protocol>/<port>"; left out when empty.
  std::vector<std::string> LANAccess;
  // "split_tunnel" and "split_tunnel_group", as in Status; left out when
  // empty.
  std::string SplitTunnel;
  std::string SplitTunnelGroup;
  // "ipv6", as in Status: "tunnel" when the plan carries IPv6; left out
  // when empty.
  std::string IPv6;
  std::vector<std::string> Apply;
  std::vector<std::string> Rollback;

  friend bool operator==(const Plan&, const Plan&) = default;
};

// One dependency check; "detail" is left out when empty.
struct Check {
  std::string Name;
  bool Required = false;
  bool OK = false;
  std::string Detail;

  friend bool operator==(const Check&, const Check&) = default;
};

// The dependency report: "ok" and "checks" are always written.
struct Doctor {
  bool OK = false;
  std::vector<Check> Checks;

  friend bool operator==(const Doctor&, const Doctor&) = default;
};

// The access session the client stores; every key left out when empty.
struct AccessSession {
  int64_t UserID = 0;          // "uid"
  std::string SessionID;       // "session_id"
  std::string AdapterURL;      // "adapter_url"
  int64_t ExpiresAtMs = 0;     // "expires_at_ms", Unix time in milliseconds
  int64_t RefreshAfterMs = 0;  // "refresh_after_ms", Unix time in milliseconds

  friend bool operator==(const AccessSession&, const AccessSession&) = default;
};

// The result of logout_access: "removed" is always written.
struct AccessLogout {
  bool Removed = false;

  friend bool operator==(const AccessLogout&, const AccessLogout&) = default;
};

// One change of the daemon's state: "connected", "disconnected",
// "degraded", "recovering", "recovered" or "failed", with its reason
// (left out when empty) and time (RFC 3339).
struct Event {
  int64_t Generation = 0;  // "generation"
  std::string Kind;        // "event"
  std::string Reason;      // "reason"
  std::string Time;        // "time"

  friend bool operator==(const Event&, const Event&) = default;
};

// The reply to "watch": the daemon's state generation now and the changes
// after the one the request named (the oldest may have been dropped when
// many came at once); both always written.
struct Watch {
  int64_t Generation = 0;
  std::vector<Event> Events;

  friend bool operator==(const Watch&, const Watch&) = default;
};

// What the daemon returns. A failure (OK false) always carries an Error.
struct Response {
  bool OK = false;                                  // "ok", always written
  std::string Message;                              // "message", left out when empty
  std::string Error;                                // "error", left out when empty
  std::optional<ipc::Status> Status;                // "status"
  std::optional<ipc::Plan> Plan;                    // "plan"
  std::optional<ipc::Doctor> Doctor;                // "doctor"
  std::optional<ipc::AccessSession> AccessSession;  // "access_session"
  std::optional<ipc::AccessLogout> AccessLogout;    // "access_logout"
  std::optional<ipc::Watch> Watch;                  // "watch"

  friend bool operator==(const Response&, const Response&) = default;
};

base::Json ToJson(const Target& target);
base::Json ToJson(const Access& access);
base::Json ToJson(const Request& request);
base::Json ToJson(const Status& status);
base::Json ToJson(const Plan& plan);
base::Json ToJson(const Check& check);
base::Json ToJson(const Doctor& doctor);
base::Json ToJson(const AccessSession& session);
base::Json ToJson(const AccessLogout& logout);
base::Json ToJson(const Event& event);
base::Json ToJson(const Watch& watch);
base::Json ToJson(const Response& response);

base::Result<void> FromJson(const base::Json& json, Target& target);
base::Result<void> FromJson(const base::Json& json, Access& access);
base::Result<void> FromJson(const base::Json& json, Request& request);
base::Result<void> FromJson(const base::Json& json, Status& status);
base::Result<void> FromJson(const base::Json& json, Plan& plan);
base::Result<void> FromJson(const base::Json& json, Check& check);
base::Result<void> FromJson(const base::Json& json, Doctor& doctor);
base::Result<void> FromJson(const base::Json& json, AccessSession& session);
base::Result<void> FromJson(const base::Json& json, AccessLogout& logout);
base::Result<void> FromJson(const base::Json& json, Event& event);
base::Result<void> FromJson(const base::Json& json, Watch& watch);
base::Result<void> FromJson(const base::Json& json, Response& response);

}  // namespace talvoro::ipc
