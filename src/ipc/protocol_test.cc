/*
 * Pins the JSON text of the control protocol's records in both directions: what ToJson writes,
 * character for character, and what FromJson accepts, ignores or refuses. The builder functions at
 * the top return well-filled records, which the encoding cases compare with literal JSON and the
 * round-trip test sends out and back. A change to a builder therefore has to be matched in the
 * expected text further down. Two keys that the builders leave unset, "lockdown" and "ipv6", have
 * tests of their own. The tests share no state and can run in any order.
 */
#include "ipc/protocol.h"

#include "tests/testing.h"

namespace talvoro::ipc {
namespace {

using base::Encode;
using base::Json;
using talvoro::testing::HasError;
using talvoro::testing::IsOk;

// No value set here is empty or zero, so that a key with an omission rule still shows up. Of this
// record's keys, "language" is the one that goes missing when empty, as the case with an empty
// access part shows.
device::Info sampleDevice() {
  device::Info d;
  d.DevUUID = "0123456789abcdef0123456789abcdef";
  d.ClientVersion = "0.1.3-rc.1";
  d.OSVersion = "linux";
  d.DevType = 23;
  d.NetType = 6;
  d.Language = "en_US";
  d.MachineMode = "amd64";
  d.InstallDevKey = "fedcba9876543210fedcba9876543210";
  d.Manufactory = "linux";
  d.Timezone = 24;
  return d;
}
// The encoded form of sampleDevice(), spliced into the expected text of the full request; the two
// must change together. The adjacent raw literals join into one string without line breaks, as the
// comparison is exact.
constexpr const char* kSampleDeviceJson =
    R"({"devuuid":"0123456789abcdef0123456789abcdef","cliver":"0.1.3-rc.1","osver":"linux","devtype":23,)"
    R"("nettype":6,"language":"en_US","machinemode":"amd64","installdevkey":"fedcba9876543210fedcba9876543210",)"
    R"("manufactory":"linux","timezone":24})";

// Values are non-empty, non-zero or true, because a default Status writes just "state",
// "xray_running" and "session_state": a field left at its default here would drop out of the
// expected text. Lockdown and IPv6 stay unset on purpose of the "full status" case, whose text has
// neither key.
Status fullStatus() {
  Status s;
  s.State = "xray-running";
  s.XrayRunning = true;
  s.SessionState = "recovering";
  s.LocalSocksPort = 10808;
  s.ConfigPath = "/var/lib/talvoro/xray/client.json";
  s.TunName = "talvoro0";
  s.TunMode = "auto";
  s.TunOpen = true;
  s.TunActualName = "talvoro0";
  s.Tun2SocksMode = "exec";
  s.Tun2SocksRunning = true;
  s.Tun2SocksProxy = "socks5://127.0.0.1:10808";
  s.Tun2SocksStartedAt = "2024-05-01T10:00:00Z";
  s.Tun2SocksLastError = "t2s err";
  s.LegacyRunning = true;
  s.LegacyProtocol = "tcp";
  s.LegacyEndpoint = "198.51.100.1:443";
  s.LegacyStartedAt = "2024-05-01T10:00:01Z";
  s.LegacyLastError = "legacy err";
  s.StartedAt = "2024-05-01T09:59:59Z";
  s.NetopsMode = "apply";
  s.NetopsApplied = true;
  s.NetopsActivePlan = "full-tunnel+kill-switch";
  s.NetopsLastPlannedApply = {"ip link set talvoro0 up"};
  s.NetopsPendingRollback = {"ip route del default", "nft delete table inet talvoro"};
  s.NetopsLastError = "netops err";
  s.NetopsPersisted = true;
  s.KillSwitchMode = "nft";
  s.GatewayMode = "router";
  s.GatewayLANInterface = "br-lan";
  s.GatewayLANCIDR = "192.168.1.0/24";
  s.GatewayDNSListen = "192.168.1.1:53";
  s.AccessProtocol = "vless";
  s.AccessURLConfigured = true;
  s.AccessAdapterAuto = true;
  s.ManualEnvelopeConnect = true;
  s.RecoveryState = "recovering";
  s.Recoveries = 3;
  s.LastRecoveryReason = "engine down";
  s.LastRecovery = "2026-12-14T10:00:00Z";
  s.RecoveryError = "waiting for a default route";
  s.NextRetry = "2026-12-14T10:00:01Z";
  s.ConnectedSince = "2026-12-14T09:00:00Z";
  s.UptimeSeconds = 3600;
  // Four different numbers, so that two counters written under each other's keys would change the
  // text.
  s.TunRxBytes = 1;
  s.TunTxBytes = 2;
  s.TunRxPackets = 3;
  s.TunTxPackets = 4;
  s.LANAccess = true;
  return s;
}

// IPv6 is left unset, and the "full plan" text has no such key. Some keys differ from the field
// names: GatewayLAN is written as "gateway_lan_interface" and GatewayDNS as "gateway_dns_listen".
Plan fullPlan() {
  Plan p;
  p.Name = "full-tunnel+kill-switch";
  p.TunName = "talvoro0";
  p.TunAddress = "10.255.0.1/30";
  p.EndpointHost = "edge.example.net";
  p.EndpointIP = "203.0.113.7";
  p.DefaultGateway = "192.0.2.1";
  p.DefaultDevice = "eth0";
  p.DNSServers = {"10.255.0.1"};
  p.DNSMode = "resolvectl";
  p.GatewayMode = "router";
  p.GatewayLAN = "br-lan";
  p.GatewayLANCIDR = "192.168.1.0/24";
  p.GatewayDNS = "192.168.1.1:53";
  // In a plan "lan_access" is a list of strings, while the same key in a status or a request is a
  // bool. The last entry carries a protocol and port after the range, so an entry is not always a
  // bare CIDR.
  p.LANAccess = {"192.168.7.0/24", "224.0.0.0/4", "255.255.255.255/32 udp/67"};
  p.Apply = {"ip link set talvoro0 up"};
  p.Rollback = {"ip link set talvoro0 down"};
  return p;
}

// Success and an error text are set together to fill both keys, not to show a typical reply. The
// whole record goes through the round trip; the encoding cases take out its Doctor, Watch and
// AccessSession.
Response fullResponse() {
  Response r;
  r.OK = true;
  r.Message = "xray started";
  r.Error = "none";
  r.Status = fullStatus();
  r.Plan = fullPlan();
  // The second check has an empty Detail to show the omission rule inside a list: "detail"
  // disappears, while "required":false and "ok":false are still written.
  r.Doctor = Doctor{.OK = true,
                    .Checks = {Check{.Name = "xray", .Required = true, .OK = true, .Detail = "/usr/bin/xray"},
                               Check{.Name = "nft", .Required = false, .OK = false, .Detail = ""}}};
  // The millisecond times do not fit in 32 bits (1714557600000 is above 4294967295), so a narrower
  // integer on the way out or back would break the comparison. The refresh time lies 3600000 ms,
  // one hour, before the expiry.
  r.AccessSession = AccessSession{.UserID = 42,
                                  .SessionID = "sess-1",
                                  .AdapterURL = "https://adapter.example.net",
                                  .ExpiresAtMs = 1714557600000,
                                  .RefreshAfterMs = 1714554000000};
  r.AccessLogout = AccessLogout{.Removed = true};
  // Kind is written under the key "event", not "kind". The events run from older to newer, and the
  // watch's own generation, 9, equals that of the last one.
  r.Watch = Watch{.Generation = 9,
                  .Events = {Event{.Generation = 8, .Kind = "degraded", .Reason = "engine down", .Time = "t1"},
                             Event{.Generation = 9, .Kind = "recovered", .Reason = "engine down", .Time = "t2"}}};
  return r;
}

Request fullRequest() {
  Request r;
  r.Command = "connect";
  // The envelope travels as a string that happens to hold JSON, not as a nested object: its quotes
  // come out escaped, as "{\"version\":1}".
  r.EnvelopeJSON = R"({"version":1})";
  r.Target = Target{.Kind = "city",
                    .Raw = "us",
                    .Country = "us",
                    .City = "new_york",
                    .Group = "streaming",
                    .Server = "us-1",
                    .Recommended = true};
  r.Access = Access{.UserID = 7,
                    .SessionToken = "token",
                    .AccessSessionID = "sess-0",
                    .AdapterURL = "https://adapter.example.net",
                    .Device = sampleDevice()};
  r.Since = 12;
  r.LANAccess = true;
  return r;
}

TEST(Protocol, EncodesKeysInOrderWithTheOmissionRules) {
  struct Case {
    std::string name;
    Json json;
    std::string want;
  };
  // With nothing but the command set, the text is {"command":"status"}: absent parts, the empty
  // envelope, a zero Since and a false LANAccess leave no trace.
  Request minimal;
  minimal.Command = "status";
  Request empty_parts;
  empty_parts.Command = "plan";
  // A part that is present but empty differs from an absent one: Target{} is written as
  // "target":{}, where an unset target has no key at all. An empty Access still writes its device,
  // with zeros and empty strings.
  empty_parts.Target = Target{};
  empty_parts.Access = Access{};
  // OK stays false, and "ok":false is written all the same, so a client can rely on finding the
  // key in a failure.
  Response failed;
  failed.Error = "unknown command: Status";
  Response with_empty_records;
  with_empty_records.OK = true;
  with_empty_records.Status = Status{};
  with_empty_records.Plan = Plan{};
  // Empty lists are not written alike: a default Doctor gives "checks":null, whereas a default
  // Plan gives "dns_servers":[] and a default Watch "events":[].
  with_empty_records.Doctor = Doctor{};
  with_empty_records.AccessSession = AccessSession{};
  with_empty_records.AccessLogout = AccessLogout{};

  // The vector is a temporary that lives until the loop ends. The cases own their Json and
  // strings, so nothing points into the short-lived records they were made from.
  for (const Case& c : std::vector<Case>{
           {"minimal request", ToJson(minimal), R"({"command":"status"})"},
           {"full request", ToJson(fullRequest()),
            R"({"command":"connect","envelope_json":"{\"version\":1}",)"
            R"("target":{"kind":"city","raw":"us","country":"us","city":"new_york","group":"streaming",)"
            R"("server":"us-1","recommended":true},"access":{"uid":7,"session_token":"token",)"
            R"("session_id":"sess-0","adapter_url":"https://adapter.example.net","device":)" +
                std::string(kSampleDeviceJson) + R"(},"since":12,"lan_access":true})"},
           {"present but empty target and access", ToJson(empty_parts),
            R"({"command":"plan","target":{},"access":{"device":{"devuuid":"","cliver":"","osver":"",)"
            R"("devtype":0,"nettype":0,"machinemode":"","installdevkey":"","manufactory":"","timezone":0}}})"},
           {"empty response", ToJson(Response{}), R"({"ok":false})"},
           {"failure", ToJson(failed), R"({"ok":false,"error":"unknown command: Status"})"},
           {"empty records", ToJson(with_empty_records),
            R"({"ok":true,"status":{"state":"","xray_running":false,"session_state":""},)"
            R"("plan":{"name":"","tun_name":"","tun_address":"","endpoint_host":"","endpoint_ip":"",)"
            R"("default_gateway":"","default_device":"","dns_servers":[],"apply":[],"rollback":[]},)"
            R"("doctor":{"ok":false,"checks":null},"access_session":{},"access_logout":{"removed":false}})"},
           {"full status", ToJson(fullStatus()),
            R"({"state":"xray-running","xray_running":true,"session_state":"recovering","local_socks_port":10808,)"
            R"("config_path":"/var/lib/talvoro/xray/client.json","tun_name":"talvoro0","tun_mode":"auto",)"
            R"("tun_open":true,"tun_actual_name":"talvoro0","tun2socks_mode":"exec","tun2socks_running":true,)"
            R"("tun2socks_proxy":"socks5://127.0.0.1:10808","tun2socks_started_at":"2024-05-01T10:00:00Z",)"
            R"("tun2socks_last_error":"t2s err","legacy_running":true,"legacy_protocol":"tcp",)"
            R"("legacy_endpoint":"198.51.100.1:443","legacy_started_at":"2024-05-01T10:00:01Z",)"
            R"("legacy_last_error":"legacy err","started_at":"2024-05-01T09:59:59Z","netops_mode":"apply",)"
            R"("netops_applied":true,"netops_active_plan":"full-tunnel+kill-switch",)"
            R"("netops_last_planned_apply":["ip link set talvoro0 up"],)"
            R"("netops_pending_rollback":["ip route del default","nft delete table inet talvoro"],)"
            R"("netops_last_error":"netops err","netops_persisted":true,"kill_switch_mode":"nft",)"
            R"("gateway_mode":"router","gateway_lan_interface":"br-lan","gateway_lan_cidr":"192.168.1.0/24",)"
            R"("gateway_dns_listen":"192.168.1.1:53","access_protocol":"vless","access_url_configured":true,)"
            R"("access_adapter_auto":true,"manual_envelope_connect":true,"recovery_state":"recovering",)"
            R"("recoveries":3,"last_recovery_reason":"engine down","last_recovery":"2026-12-14T10:00:00Z",)"
            R"("recovery_error":"waiting for a default route","next_retry":"2026-12-14T10:00:01Z",)"
            R"("connected_since":"2026-12-14T09:00:00Z",)"
            R"("uptime_s":3600,"tun_rx_bytes":1,"tun_tx_bytes":2,"tun_rx_packets":3,"tun_tx_packets":4,)"
            R"("lan_access":true})"},
           {"full plan", ToJson(fullPlan()),
            R"({"name":"full-tunnel+kill-switch","tun_name":"talvoro0","tun_address":"10.255.0.1/30",)"
            R"("endpoint_host":"edge.example.net","endpoint_ip":"203.0.113.7","default_gateway":"192.0.2.1",)"
            R"("default_device":"eth0","dns_servers":["10.255.0.1"],"dns_mode":"resolvectl","gateway_mode":"router",)"
            R"("gateway_lan_interface":"br-lan","gateway_lan_cidr":"192.168.1.0/24",)"
            R"("gateway_dns_listen":"192.168.1.1:53",)"
            R"("lan_access":["192.168.7.0/24","224.0.0.0/4","255.255.255.255/32 udp/67"],)"
            R"("apply":["ip link set talvoro0 up"],)"
            R"("rollback":["ip link set talvoro0 down"]})"},
           {"doctor and checks", ToJson(*fullResponse().Doctor),
            R"({"ok":true,"checks":[{"name":"xray","required":true,"ok":true,"detail":"/usr/bin/xray"},)"
            R"({"name":"nft","required":false,"ok":false}]})"},
           {"watch", ToJson(*fullResponse().Watch),
            R"({"generation":9,"events":[{"generation":8,"event":"degraded","reason":"engine down","time":"t1"},)"
            R"({"generation":9,"event":"recovered","reason":"engine down","time":"t2"}]})"},
           {"empty watch", ToJson(Watch{}), R"({"generation":0,"events":[]})"},
           {"access session", ToJson(*fullResponse().AccessSession),
            R"({"uid":42,"session_id":"sess-1","adapter_url":"https://adapter.example.net",)"
            R"("expires_at_ms":1714557600000,"refresh_after_ms":1714554000000})"},
       }) {
    // Whole texts are compared, so key order, spacing and omitted keys all count, and not just the
    // values.
    EXPECT_EQ(Encode(c.json), c.want) << c.name;
  }
}

// Goes through encoded text rather than handing the Json straight over, so the parser takes part
// too. The target starts out default, which is what an omitted key must read back as. EXPECT is
// used because ASSERT cannot stand in a function that returns a value.
template <typename T>
T roundTrip(const T& value) {
  T back;
  EXPECT_THAT(FromJson(*base::DecodeOne(Encode(ToJson(value))), back), IsOk());
  return back;
}

TEST(Protocol, RecordsRoundTrip) {
  // The builder is called afresh for the expected side, so the comparison is with an untouched
  // record.
  EXPECT_EQ(roundTrip(fullRequest()), fullRequest());
  EXPECT_EQ(roundTrip(fullResponse()), fullResponse());
  Request minimal;
  minimal.Command = "status";
  EXPECT_EQ(roundTrip(minimal), minimal);
  // Records that are present but empty must come back as present. Doctor{} is the sharpest case:
  // it goes out with "checks":null and has to read back as an empty list in a Doctor that is still
  // there.
  Response empty_records;
  empty_records.Status = Status{};
  empty_records.Doctor = Doctor{};
  EXPECT_EQ(roundTrip(empty_records), empty_records);
}

// "lockdown" appears only when on, and reads back.
TEST(Protocol, LockdownKeyOnlyWhenOn) {
  Status off;
  // Searches for the bare word, so that "lockdown":false would fail as well as "lockdown":true.
  EXPECT_EQ(Encode(ToJson(off)).find("lockdown"), std::string::npos);
  Status on;
  on.Lockdown = true;
  const std::string text = Encode(ToJson(on));
  EXPECT_NE(text.find(R"("lockdown":true)"), std::string::npos) << text;
  EXPECT_EQ(roundTrip(on), on);
}

// "ipv6" in the status and the plan appears only with IPv6 through the
// tunnel, and reads back.
TEST(Protocol, IPv6KeyOnlyWhenTunnel) {
  // IPv6 is a string, and its empty default is what keeps the key out.
  EXPECT_EQ(Encode(ToJson(Status{})).find("ipv6"), std::string::npos);
  EXPECT_EQ(Encode(ToJson(Plan{})).find("ipv6"), std::string::npos);
  Status status;
  status.IPv6 = "tunnel";
  Plan plan;
  plan.IPv6 = "tunnel";
  for (const std::string& text : {Encode(ToJson(status)), Encode(ToJson(plan))}) {
    EXPECT_NE(text.find(R"("ipv6":"tunnel")"), std::string::npos) << text;
  }
  EXPECT_EQ(roundTrip(status), status);
  EXPECT_EQ(roundTrip(plan), plan);
}

TEST(Protocol, ReadersIgnoreUnknownKeysAndTreatNullAsAbsent) {
  // "Command" differs from the real key in case alone and holds another value, so mistaking it for
  // "command" could show up as "connect". Unknown keys appear at the top and inside the device,
  // and null stands for both a string and a record.
  auto doc = base::DecodeOne(
      R"({"Command":"connect","command":"status","extra":{"x":[1,2]},"envelope_json":null,"target":null,)"
      R"("access":{"uid":5,"device":{"devuuid":"d","unknown":true}}})");
  ASSERT_THAT(doc, IsOk());
  Request request;
  ASSERT_THAT(FromJson(*doc, request), IsOk());
  Request want;
  want.Command = "status";
  // The optional has to be given a value before its fields are set through it. Target and
  // EnvelopeJSON are left untouched, since null must read the same as a missing key.
  want.Access = Access{};
  want.Access->UserID = 5;
  want.Access->Device.DevUUID = "d";
  EXPECT_EQ(request, want);

  // Null appears here in three places: for a list, for a whole record and as an element of a list.
  auto reply = base::DecodeOne(R"({"ok":true,"status":{"state":"disconnected","netops_pending_rollback":null},)"
                               R"("plan":null,"doctor":{"checks":[null,{"name":"sh"}]}})");
  ASSERT_THAT(reply, IsOk());
  Response response;
  ASSERT_THAT(FromJson(*reply, response), IsOk());
  EXPECT_TRUE(response.OK);
  // ASSERT rather than EXPECT, because the next step reads through the optional, which is
  // undefined when it is empty.
  ASSERT_TRUE(response.Status.has_value());
  EXPECT_EQ(response.Status->State, "disconnected");
  EXPECT_FALSE(response.Plan.has_value());
  ASSERT_TRUE(response.Doctor.has_value());
  // A null element keeps its place in the list instead of being dropped: two checks come back, and
  // "sh" is at index 1. The size is asserted before that index is used.
  ASSERT_EQ(response.Doctor->Checks.size(), 2u);
  EXPECT_EQ(response.Doctor->Checks[1].Name, "sh");
}

// The messages name the JSON type found, then the record and key, then the type wanted. Just the
// innermost record is named: a bad "devtype" within a request's access is reported as
// Info.devtype. A wrong type at the top has no key to name, so the message ends at "Request".
TEST(Protocol, ReadersRefuseValuesOfTheWrongType) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Each element spells out Case because a bare braced list in a range-for needs elements of one
  // known type. Numbers are not rounded: a uid of 1.5 is refused as not an integer.
  for (const Case& c : {
           Case{R"({"command":1})", "json: cannot unmarshal number into Request.command of type string"},
           Case{R"({"target":"us"})", "json: cannot unmarshal string into Request.target of type object"},
           Case{R"({"target":{"recommended":"yes"}})",
                "json: cannot unmarshal string into Target.recommended of type bool"},
           Case{R"({"access":{"uid":1.5}})", "json: cannot unmarshal number into Access.uid of type integer"},
           Case{R"({"access":{"device":{"devtype":"x"}}})",
                "json: cannot unmarshal string into Info.devtype of type integer"},
           Case{R"(["status"])", "json: cannot unmarshal array into Request"},
       }) {
    auto doc = base::DecodeOne(c.text);
    // The texts are valid JSON with wrong types, so decoding must succeed; the refusal under test
    // comes from FromJson.
    ASSERT_THAT(doc, IsOk()) << c.text;
    Request request;
    EXPECT_THAT(FromJson(*doc, request), HasError(c.error)) << c.text;
  }
  // Replies need a loop of their own, as the type of the target record selects the reader. Nothing
  // is converted: "true" is no bool, "1080" no integer and 1 no bool. A string in place of a list
  // is reported against "array", but a bad element inside "checks" against "object", still under
  // the list's key.
  for (const Case& c : {
           Case{R"({"ok":"true"})", "json: cannot unmarshal string into Response.ok of type bool"},
           Case{R"({"status":{"local_socks_port":"1080"}})",
                "json: cannot unmarshal string into Status.local_socks_port of type integer"},
           Case{R"({"plan":{"apply":"ip"}})", "json: cannot unmarshal string into Plan.apply of type array"},
           Case{R"({"doctor":{"checks":[1]}})", "json: cannot unmarshal number into Doctor.checks of type object"},
           Case{R"({"access_session":{"expires_at_ms":"1"}})",
                "json: cannot unmarshal string into AccessSession.expires_at_ms of type integer"},
           Case{R"({"access_logout":{"removed":1}})",
                "json: cannot unmarshal number into AccessLogout.removed of type bool"},
       }) {
    auto doc = base::DecodeOne(c.text);
    ASSERT_THAT(doc, IsOk()) << c.text;
    // A fresh record for each case, so that fields filled before an earlier refusal cannot carry
    // over.
    Response response;
    EXPECT_THAT(FromJson(*doc, response), HasError(c.error)) << c.text;
  }
}

}  // namespace
}  // namespace talvoro::ipc
