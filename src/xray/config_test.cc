/*
 * Checks BuildClientConfig from the outside, both its documents and its refusals. Small makers
 * give a valid profile, which a test alters in the fields it cares about before envelopeWith wraps
 * it; build and proxyOf then parse the returned text, so that single members can be compared
 * without regard to order. The golden cases instead start from envelope text and go through
 * ParseEnvelope, comparing whole documents byte for byte. Expiry is judged against the real clock,
 * so times are set relative to nowMs, and fixture envelopes must not hold an expiry that has run
 * out.
 */
#include "xray/config.h"

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "tests/testing.h"

namespace talvoro::xray {
namespace {

using ::talvoro::testing::HasError;
using ::talvoro::testing::IsOk;
using ::talvoro::testing::ReadFile;
using ::talvoro::testing::SourcePath;

// Documents are compared member by member, whatever the order.
using anyOrderJson = nlohmann::json;

int64_t nowMs() { return base::UnixMillis(base::WallClock::now()); }

// The expiry lies an hour ahead (3600000 ms), so the clock check passes unless a test changes it.
Envelope envelopeWith(const Profile& profile) {
  Envelope e;
  e.ExpireAtMs = nowMs() + 3600000;
  e.Xray = profile;
  return e;
}

// Sets what the vless path demands: a server, a port in range and a uuid.
Profile vless() {
  Profile p;
  p.Protocol = "vless";
  p.Server = "203.0.113.10";
  p.Port = 443;
  p.UUID = "0b5f4c9e-3a7d-4f1e-9c2b-6d8e1a2f3b4c";
  return p;
}

Profile socks() {
  Profile p;
  p.Protocol = "socks";
  p.Server = "198.51.100.4";
  p.Port = 1080;
  return p;
}

// The document read back, for checks on single members.
anyOrderJson build(const Profile& profile, int port = 2080) {
  Envelope e = envelopeWith(profile);
  auto doc = BuildClientConfig(&e, port);
  EXPECT_THAT(doc, IsOk());
  // EXPECT does not stop the function, so a failed build must leave here before the result is
  // dereferenced. The null value returned is what callers can detect with is_object.
  if (!doc.ok()) return anyOrderJson();
  return anyOrderJson::parse(*doc);
}

// Takes the first outbound, where BuildClientConfig puts the proxy ahead of direct and block. A
// failed build gives null.
anyOrderJson proxyOf(const Profile& profile) {
  anyOrderJson doc = build(profile);
  if (!doc.is_object()) return anyOrderJson();
  return doc["outbounds"][0];
}

// ---------------------------------------------------------------------------
// Golden documents: envelope in, configuration out, byte for byte.

class GoldenConfig : public ::testing::TestWithParam<std::string> {};

// Each parameter is a file stem: "vless_tls" reads vless_tls.envelope.json and compares against
// vless_tls.config.json, so a new name needs both files.
TEST_P(GoldenConfig, MatchesByteForByte) {
  const std::string dir = SourcePath("tests/fixtures/xray/");
  const std::string envelopeText = ReadFile(dir + GetParam() + ".envelope.json");
  const std::string want = ReadFile(dir + GetParam() + ".config.json");
  ASSERT_FALSE(envelopeText.empty());
  ASSERT_FALSE(want.empty());
  auto envelope = ParseEnvelope(envelopeText);
  ASSERT_THAT(envelope, IsOk());
  // The port is part of the expected bytes, so the config fixtures have to say 2080.
  auto got = BuildClientConfig(&*envelope, 2080);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, want);
}

INSTANTIATE_TEST_SUITE_P(Documents, GoldenConfig,
                         ::testing::Values("vless_reality", "vless_tls", "socks_auth", "socks_noauth",
                                           "socks_password_only", "reality_empty", "odd_security", "tls_empty"));

// ---------------------------------------------------------------------------
// Serialisation.

TEST(BuildClientConfig, SerialisationRules) {
  Profile p = vless();
  p.Server = "a<b>&c";
  p.Flow = "<&>";
  Envelope e = envelopeWith(p);
  auto doc = BuildClientConfig(&e, 2080);
  ASSERT_THAT(doc, IsOk());
  EXPECT_EQ(doc->front(), '{');
  EXPECT_EQ(doc->back(), '}');  // no final newline
  EXPECT_EQ(doc->find_first_of("<>&"), std::string::npos);
  EXPECT_NE(doc->find(R"("address": "a\u003cb\u003e\u0026c")"), std::string::npos);
  EXPECT_NE(doc->find(R"("flow": "\u003c\u0026\u003e")"), std::string::npos);
  EXPECT_EQ(doc->find('\t'), std::string::npos);
  // The final two characters are a line break and the closing brace, so that brace stands
  // unindented on its own line.
  EXPECT_EQ(doc->rfind("\n}"), doc->size() - 2);
  // Top-level keys in byte order, each on its own line with two spaces.
  size_t inbounds = doc->find("\n  \"inbounds\": [");
  size_t log = doc->find("\n  \"log\": {");
  size_t outbounds = doc->find("\n  \"outbounds\": [");
  size_t routing = doc->find("\n  \"routing\": {");
  // This one check covers all four searches: npos is the largest size_t, so another missing key
  // would break the ascending chain below.
  ASSERT_NE(routing, std::string::npos);
  EXPECT_LT(inbounds, log);
  EXPECT_LT(log, outbounds);
  EXPECT_LT(outbounds, routing);
}

TEST(BuildClientConfig, LocalPortRange) {
  for (int port : {1, 2080, 65535}) {
    anyOrderJson doc = build(socks(), port);
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(doc["inbounds"][0]["port"], port);
  }
  Envelope e = envelopeWith(socks());
  // 0 and 65536 are the nearest refused values on each side.
  for (int port : {0, -1, 65536, 100000}) {
    EXPECT_THAT(BuildClientConfig(&e, port), HasError("invalid local SOCKS port: " + std::to_string(port)));
  }
}

// ---------------------------------------------------------------------------
// Outbounds.

TEST(BuildClientConfig, ProtocolChoice) {
  struct tc {
    std::string protocol;
    std::string outbound;  // "" means refused
  };
  // Blanks and case are ignored and socks5 is an alias, but socks4 is not: normalizeProtocol
  // leaves it as it is and no builder takes it.
  const std::vector<tc> cases = {
      {"vless", "vless"}, {" VLESS ", "vless"}, {"socks", "socks"}, {"SOCKS5", "socks"}, {"\tsocks5 ", "socks"},
      {"trojan", ""},     {" Trojan ", ""},     {"", ""},           {"socks4", ""},      {"vmess", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    // The vless profile also serves the socks cases, since it has a server and port and the socks
    // path never looks at the uuid.
    Profile p = vless();
    p.Protocol = c.protocol;
    if (c.outbound.empty()) {
      Envelope e = envelopeWith(p);
      // The error carries the text before normalising, so " Trojan " is expected with its blanks
      // and capital, in JSON quoting.
      EXPECT_THAT(BuildClientConfig(&e, 2080), HasError("unsupported xray protocol: " + base::Json(c.protocol).dump()));
    } else {
      anyOrderJson proxy = proxyOf(p);
      EXPECT_EQ(proxy["protocol"], c.outbound);
      EXPECT_EQ(proxy["tag"], "proxy");
    }
  }
}

TEST(BuildClientConfig, VlessOutbound) {
  Profile p = vless();
  p.Server = " 203.0.113.10 ";
  p.UUID = " id ";
  p.Flow = " xtls-rprx-vision ";
  anyOrderJson proxy = proxyOf(p);
  anyOrderJson want = anyOrderJson::parse(R"({
    "protocol": "vless",
    "settings": {"vnext": [{"address": " 203.0.113.10 ", "port": 443,
                            "users": [{"encryption": "none", "flow": " xtls-rprx-vision ", "id": " id "}]}]},
    "tag": "proxy"
  })");
  EXPECT_EQ(proxy, want);

  p.Flow = " \t ";
  EXPECT_FALSE(proxyOf(p)["settings"]["vnext"][0]["users"][0].contains("flow"));
}

TEST(BuildClientConfig, SocksUsers) {
  struct tc {
    std::string username, password;
    std::string users;  // JSON of "users", "" when absent
  };
  // Two blank credentials give no users, whereas one that is not blank brings in both as stored,
  // which is why the last case keeps a user of one space.
  const std::vector<tc> cases = {
      {"", "", ""},
      {"  ", "\t", ""},
      {"alice", "secret", R"([{"user": "alice", "pass": "secret"}])"},
      {"", "secret", R"([{"user": "", "pass": "secret"}])"},
      {" bob ", "", R"([{"user": " bob ", "pass": ""}])"},
      {" ", " pw ", R"([{"user": " ", "pass": " pw "}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.username + "/" + c.password);
    Profile p = socks();
    p.Username = c.username;
    p.Password = c.password;
    anyOrderJson server = proxyOf(p)["settings"]["servers"][0];
    EXPECT_EQ(server["address"], "198.51.100.4");
    EXPECT_EQ(server["port"], 1080);
    if (c.users.empty()) {
      EXPECT_FALSE(server.contains("users"));
      EXPECT_EQ(server.size(), 2u);
    } else {
      EXPECT_EQ(server["users"], anyOrderJson::parse(c.users));
    }
  }
}

TEST(BuildClientConfig, StreamSettings) {
  struct tc {
    std::string name;
    std::string security, transport;
    std::string stream;  // JSON, "" when the outbound has no "streamSettings"
  };
  // Transport is written as stored but security is trimmed: " ws " keeps its blanks while
  // "\tTLS\n" becomes "TLS". Inner blanks are not removed, so "tls 1.3" does not match tls and
  // gets no tlsSettings.
  const std::vector<tc> cases = {
      {"nothing", "", "", ""},
      {"blank", "  ", " ", ""},
      {"none in capitals", "NONE", "", ""},
      {"none with blanks", " none ", "", ""},
      {"none with transport", "none", "ws", R"({"network": "ws"})"},
      {"transport as stored", "", " ws ", R"({"network": " ws "})"},
      {"reality", "reality", "tcp",
       R"({"network": "tcp", "security": "reality", "realitySettings":
           {"serverName": "sni", "fingerprint": "chrome", "publicKey": "pk", "shortId": "sid", "spiderX": "/"}})"},
      {"reality trimmed, case kept", " ReAlItY ", "",
       R"({"security": "ReAlItY", "realitySettings":
           {"serverName": "sni", "fingerprint": "chrome", "publicKey": "pk", "shortId": "sid", "spiderX": "/"}})"},
      {"tls ignores reality fields", "tls", "",
       R"({"security": "tls", "tlsSettings": {"serverName": "sni", "fingerprint": "chrome"}})"},
      {"TLS trimmed", "\tTLS\n", "h2",
       R"({"network": "h2", "security": "TLS", "tlsSettings": {"serverName": "sni", "fingerprint": "chrome"}})"},
      {"other security", "xtls", "", R"({"security": "xtls"})"},
      {"security with inner blank", "tls 1.3", "", R"({"security": "tls 1.3"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Profile p = vless();
    p.Security = c.security;
    p.Transport = c.transport;
    // Filled in for each case, so a tls or plain result also proves that fields it does not use
    // stay out.
    p.ServerName = "sni";
    p.Fingerprint = "chrome";
    p.PublicKey = "pk";
    p.ShortID = "sid";
    p.SpiderX = "/";
    // Runs each case twice, as vless and as a socks copy, because both builders pass through
    // addStreamSettings and must give the same member.
    for (const Profile& profile : {p, [&] {
                                     Profile s = p;
                                     s.Protocol = "socks";
                                     return s;
                                   }()}) {
      anyOrderJson proxy = proxyOf(profile);
      if (c.stream.empty()) {
        EXPECT_FALSE(proxy.contains("streamSettings"));
      } else {
        EXPECT_EQ(proxy["streamSettings"], anyOrderJson::parse(c.stream));
      }
    }
  }
}

// The security choice alone creates the settings object; blank fields only thin it out, down to an
// empty object that is still written.
TEST(BuildClientConfig, SecuritySettingsMembersOnlyWhenNotBlank) {
  Profile p = vless();
  p.Security = "reality";
  p.ServerName = " ";
  p.Fingerprint = "";
  p.PublicKey = " pk ";
  p.ShortID = "\t";
  p.SpiderX = "";
  EXPECT_EQ(proxyOf(p)["streamSettings"]["realitySettings"], anyOrderJson::parse(R"({"publicKey": " pk "})"));
  p.PublicKey = "";
  EXPECT_EQ(proxyOf(p)["streamSettings"]["realitySettings"], anyOrderJson::object());

  p.Security = "tls";
  // The profile carries over from the reality part, so the fingerprint is still empty and
  // serverName is the lone member.
  p.ServerName = " sni ";
  EXPECT_EQ(proxyOf(p)["streamSettings"]["tlsSettings"], anyOrderJson::parse(R"({"serverName": " sni "})"));
  p.ServerName = "";
  p.Fingerprint = "firefox";
  EXPECT_EQ(proxyOf(p)["streamSettings"]["tlsSettings"], anyOrderJson::parse(R"({"fingerprint": "firefox"})"));
}

// ---------------------------------------------------------------------------
// Failures and their order.

TEST(BuildClientConfig, Failures) {
  // Taken once, before the builds read the clock themselves, so now - 1 has already passed by
  // then.
  const int64_t now = nowMs();
  struct tc {
    std::string name;
    std::function<void(Envelope&)> change;
    int port;
    std::string error;
  };
  // Cases with two faults fix the order of the checks: profile, envelope times, local port,
  // protocol, server, server port, uuid. An empty error means the build succeeds.
  const std::vector<tc> cases = {
      {"no profile", [](Envelope& e) { e.Xray.reset(); }, 2080, "xray envelope missing"},
      {"no profile before port", [](Envelope& e) { e.Xray.reset(); }, 0, "xray envelope missing"},
      {"expired a ms ago, before port", [&](Envelope& e) { e.ExpireAtMs = now - 1; }, 0, "xray envelope expired"},
      {"credential expired", [&](Envelope& e) { e.Xray->CredentialExpireAt = now - 1; }, 2080,
       "xray credential expired"},
      {"issued in the future", [&](Envelope& e) { e.IssuedAtMs = now + 3600000; }, 2080,
       "xray envelope issued in the future"},
      {"no expiry is not demanded", [](Envelope& e) { e.ExpireAtMs = 0; }, 2080, ""},
      {"local port before protocol", [](Envelope& e) { e.Xray->Protocol = "trojan"; }, 0,
       "invalid local SOCKS port: 0"},
      {"protocol quoted as stored", [](Envelope& e) { e.Xray->Protocol = " Trojan\t"; }, 2080,
       R"(unsupported xray protocol: " Trojan\t")"},
      {"protocol before server",
       [](Envelope& e) {
         e.Xray->Protocol = "trojan";
         e.Xray->Server = "";
       },
       2080, R"(unsupported xray protocol: "trojan")"},
      {"blank server", [](Envelope& e) { e.Xray->Server = " \t "; }, 2080, "xray profile missing server"},
      {"server before port",
       [](Envelope& e) {
         e.Xray->Server = "";
         e.Xray->Port = 0;
       },
       2080, "xray profile missing server"},
      {"server port 0", [](Envelope& e) { e.Xray->Port = 0; }, 2080, "invalid xray server port: 0"},
      {"server port 65536", [](Envelope& e) { e.Xray->Port = 65536; }, 2080, "invalid xray server port: 65536"},
      {"server port negative", [](Envelope& e) { e.Xray->Port = -443; }, 2080, "invalid xray server port: -443"},
      {"server port 1", [](Envelope& e) { e.Xray->Port = 1; }, 2080, ""},
      {"server port 65535", [](Envelope& e) { e.Xray->Port = 65535; }, 2080, ""},
      {"blank uuid", [](Envelope& e) { e.Xray->UUID = "  "; }, 2080, "xray profile missing uuid"},
      {"server port before uuid",
       [](Envelope& e) {
         // requireCommon runs first in vlessOutbound, so the port is reported and the uuid check
         // is not reached.
         e.Xray->UUID = "";
         e.Xray->Port = 0;
       },
       2080, "invalid xray server port: 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Envelope e = envelopeWith(vless());
    c.change(e);
    auto result = BuildClientConfig(&e, c.port);
    if (c.error.empty()) {
      EXPECT_THAT(result, IsOk());
    } else {
      EXPECT_THAT(result, HasError(c.error));
    }
  }
  // A null envelope cannot be a table case, as each change works on an existing envelope; it gives
  // the same error as a missing profile.
  EXPECT_THAT(BuildClientConfig(nullptr, 2080), HasError("xray envelope missing"));
}

TEST(BuildClientConfig, SocksChecks) {
  Profile p = socks();
  p.Server = "";
  Envelope e = envelopeWith(p);
  EXPECT_THAT(BuildClientConfig(&e, 2080), HasError("xray profile missing server"));
  e.Xray->Server = "198.51.100.4";
  e.Xray->Port = 70000;
  EXPECT_THAT(BuildClientConfig(&e, 2080), HasError("invalid xray server port: 70000"));
  // No credentials and no user id are needed.
  e.Xray->Port = 1080;
  EXPECT_THAT(BuildClientConfig(&e, 2080), IsOk());
}

TEST(BuildClientConfig, EmptyNestedProfileIsAnUnsupportedProtocol) {
  // The nested object wins even when empty: fromWire returns as soon as xray is present, so the
  // top-level "vless" and uuid never reach the profile. Its protocol stays "", which ParseEnvelope
  // lets through and proxyOutbound refuses.
  auto e = ParseEnvelope(R"({"protocol": "vless", "uuid": "u", "primaryEndpoint": "192.0.2.7", "xray": {}})");
  ASSERT_THAT(e, IsOk());
  EXPECT_THAT(BuildClientConfig(&*e, 2080), HasError(R"(unsupported xray protocol: "")"));
}

}  // namespace
}  // namespace talvoro::xray
