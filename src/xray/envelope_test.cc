/*
 * Checks the envelope reader, the endpoint parser and the clock check against literal documents
 * and value tables. Most tests build a JSON text, pass it to DecodeEnvelope or ParseEnvelope and
 * compare single fields, whole structs or exact error texts, so the wording of the messages is
 * part of what is fixed here. DecodeEnvelope serves where the format and profile checks would get
 * in the way, ParseEnvelope where their effect matters. The tests share only constants and
 * helpers, so they can run in any order. The clock table uses a fixed instant, while the zero-time
 * test reads the real clock.
 */
#include "xray/envelope.h"

#include <chrono>
#include <string>
#include <vector>

#include "tests/testing.h"

namespace talvoro::xray {
namespace {

using ::talvoro::testing::HasError;
using ::talvoro::testing::HasErrorContaining;
using ::talvoro::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Uses EXPECT rather than ASSERT because the function returns a value. A failed reading is
// reported with its document, and the caller goes on with an empty envelope instead of
// dereferencing an error result.
Envelope decodeOrFail(const std::string& text) {
  auto result = DecodeEnvelope(text);
  EXPECT_THAT(result, IsOk()) << text;
  return result.ok() ? *result : Envelope{};
}

// JSON string literal for a text value.
std::string q(const std::string& text) { return base::Json(text).dump(); }

// ---------------------------------------------------------------------------
// Key aliases and their precedence.

struct textAlias {
  std::string first, second;
  // A pointer to member lets one loop check many fields: `both.*a.field` reads whichever field the
  // row names.
  std::string Envelope::*field;
};

// `first` is the spelling that takes precedence, not simply the camel-case one. The nonce row is
// the reverse of the others: there the underscore spelling leads. Swapping the two names in a row
// makes the both-given checks fail.
const std::vector<textAlias> kEnvelopeTextAliases = {
    {"backendType", "backend_type", &Envelope::BackendType},
    {"configVersion", "config_version", &Envelope::ConfigVersion},
    {"primaryEndpoint", "primary_endpoint", &Envelope::PrimaryEndpoint},
    {"stickyKey", "sticky_key", &Envelope::StickyKey},
    {"devuuid", "dev_uuid", &Envelope::DevUUID},
    {"installdevkey", "install_dev_key", &Envelope::InstallDevKey},
    {"request_nonce", "requestNonce", &Envelope::RequestNonce},
};

// Each pair is stored in two slots and resolved after reading, so precedence depends on the
// spelling and not on the position in the document. Blank means empty once trimmed.
TEST(EnvelopeAliases, TextPairsTakeTheFirstNonBlankValueTrimmed) {
  for (const auto& a : kEnvelopeTextAliases) {
    // Names the pair in a failure message, since the assertions in the loop are the same for every
    // row.
    SCOPED_TRACE(a.first + " / " + a.second);
    // Both given: the first wins, trimmed.
    Envelope both = decodeOrFail("{" + q(a.first) + ": \" one \", " + q(a.second) + ": \"two\"}");
    // The value was sent as " one ", so this covers both the precedence and the trimming.
    EXPECT_EQ(both.*a.field, "one");
    // The order in the document does not matter.
    Envelope reversed = decodeOrFail("{" + q(a.second) + ": \"two\", " + q(a.first) + ": \"one\"}");
    EXPECT_EQ(reversed.*a.field, "one");
    // A blank first value gives way to the second, trimmed.
    Envelope blank = decodeOrFail("{" + q(a.first) + ": \" \\t \", " + q(a.second) + ": \"\\ttwo \"}");
    // The doubled backslash in the source puts a JSON escape into the document, which decodes to a
    // real tab. A tab therefore counts as blank in the first value and is trimmed from the second.
    EXPECT_EQ(blank.*a.field, "two");
    // A null first value too.
    Envelope null = decodeOrFail("{" + q(a.first) + ": null, " + q(a.second) + ": \"two\"}");
    EXPECT_EQ(null.*a.field, "two");
    // The second alone.
    Envelope second = decodeOrFail("{" + q(a.second) + ": \" two\"}");
    EXPECT_EQ(second.*a.field, "two");
    // Both blank: empty.
    Envelope none = decodeOrFail("{" + q(a.first) + ": \"  \", " + q(a.second) + ": \" \"}");
    EXPECT_EQ(none.*a.field, "");
  }
}

struct numberAlias {
  std::string first, second;
  // Same scheme as textAlias, for the integer fields.
  int64_t Envelope::*field;
};

// Zero is the "not given" value of these fields, so a first key of 0 cannot override a non-zero
// second one. With 0 and 5 the result is 5, with 7 and 5 it is 7.
TEST(EnvelopeAliases, NumberPairsTakeTheFirstNonZeroValue) {
  const std::vector<numberAlias> aliases = {
      {"issuedAtMs", "issued_at_ms", &Envelope::IssuedAtMs},
      {"expireAtMs", "expire_at_ms", &Envelope::ExpireAtMs},
      {"stickyTtlSec", "sticky_ttl_sec", &Envelope::StickyTtlSec},
      {"loginseq", "loginSeq", &Envelope::LoginSeqMs},
  };
  for (const auto& a : aliases) {
    SCOPED_TRACE(a.first + " / " + a.second);
    EXPECT_EQ(decodeOrFail("{" + q(a.first) + ": 7, " + q(a.second) + ": 5}").*a.field, 7);
    EXPECT_EQ(decodeOrFail("{" + q(a.first) + ": 0, " + q(a.second) + ": 5}").*a.field, 5);
    // The test is for non-zero, not for positive: a negative first value counts as given and hides
    // the second.
    EXPECT_EQ(decodeOrFail("{" + q(a.first) + ": -3, " + q(a.second) + ": 5}").*a.field, -3);
    EXPECT_EQ(decodeOrFail("{" + q(a.second) + ": 5}").*a.field, 5);
    // Null leaves the slot at its initial 0, so it gives way just as an explicit 0 does.
    EXPECT_EQ(decodeOrFail("{" + q(a.first) + ": null, " + q(a.second) + ": 9}").*a.field, 9);
    EXPECT_EQ(decodeOrFail("{}").*a.field, 0);
  }
}

// Only the emptiness of the list decides. Unlike the text pairs, the elements are neither trimmed
// nor checked for blanks, so " a " comes back with its spaces.
TEST(EnvelopeAliases, ListPairsTakeTheFirstNonEmptyList) {
  for (const auto& [first, second] :
       std::vector<std::pair<std::string, std::string>>{{"legacyFallbackEndpoints", "legacy_fallback_endpoints"}}) {
    EXPECT_THAT(decodeOrFail("{" + q(first) + ": [\" a \"], " + q(second) + ": [\"b\"]}").LegacyFallbackEndpoints,
                ElementsAre(" a "));
    // The choice is for a whole list: an empty first list gives way, and two lists are not joined.
    EXPECT_THAT(decodeOrFail("{" + q(first) + ": [], " + q(second) + ": [\"b\", \" c\"]}").LegacyFallbackEndpoints,
                ElementsAre("b", " c"));
    EXPECT_THAT(decodeOrFail("{" + q(second) + ": [\"b\"]}").LegacyFallbackEndpoints, ElementsAre("b"));
    EXPECT_THAT(decodeOrFail("{" + q(first) + ": null}").LegacyFallbackEndpoints, IsEmpty());
  }
}

// Keys without an alias skip the trimming step. This matters for the format tag, because
// ParseEnvelope compares it exactly and refuses one with a space around it.
TEST(EnvelopeAliases, SingleKeysAreStoredAsReceived) {
  Envelope e = decodeOrFail(R"({
    "format": " qev_access_backend_v1 ",
    "planVersion": -2,
    "endpoints": [" a:1 ", "", null]
  })");
  EXPECT_EQ(e.Format, " qev_access_backend_v1 ");
  // The reader applies no range check, so a negative plan version is passed on unchanged.
  EXPECT_EQ(e.PlanVersion, -2);
  // A null element reads as an empty text.
  EXPECT_THAT(e.Endpoints, ElementsAre(" a:1 ", "", ""));
}

TEST(EnvelopeAliases, SpecExamples) {
  EXPECT_EQ(decodeOrFail(R"({"loginseq": 0, "loginSeq": 5})").LoginSeqMs, 5);
  EXPECT_EQ(decodeOrFail(R"({"request_nonce": "  ", "requestNonce": "abc"})").RequestNonce, "abc");
  EXPECT_EQ(decodeOrFail(R"({"backendType": "  xray\t"})").BackendType, "xray");
}

struct profileTextAlias {
  std::string first, second;
  // Points into Profile instead of Envelope, for the profile keys that may stand at the top level
  // of the document.
  std::string Profile::*field;
};

// These keys follow the same rule as the envelope's text pairs, but their values end up in a
// profile built from the top-level members.
TEST(TopLevelProfile, TextPairsTakeTheFirstNonBlankValueTrimmed) {
  const std::vector<profileTextAlias> aliases = {
      {"profileFamily", "profile_family", &Profile::ProfileFamily},
      {"serverName", "server_name", &Profile::ServerName},
      {"publicKey", "public_key", &Profile::PublicKey},
      {"shortId", "short_id", &Profile::ShortID},
      {"spiderX", "spider_x", &Profile::SpiderX},
  };
  for (const auto& a : aliases) {
    SCOPED_TRACE(a.first + " / " + a.second);
    // Every document gets a protocol because these keys alone do not cause a profile to be built.
    // Without it there would be nothing to read the field from.
    auto profileOf = [](const std::string& members) {
      Envelope e = decodeOrFail(R"({"protocol": "vless", )" + members + "}");
      EXPECT_TRUE(e.Xray.has_value());
      // Falls back to an empty profile so that a missing one is reported by the line above and the
      // remaining cases still run.
      return e.Xray.value_or(Profile{});
    };
    EXPECT_EQ(profileOf(q(a.first) + ": \" one \", " + q(a.second) + ": \"two\"").*a.field, "one");
    EXPECT_EQ(profileOf(q(a.first) + ": \"  \", " + q(a.second) + ": \" two \"").*a.field, "two");
    EXPECT_EQ(profileOf(q(a.second) + ": \"two\"").*a.field, "two");
    EXPECT_EQ(profileOf(q(a.first) + ": null, " + q(a.second) + ": \"two\"").*a.field, "two");
  }
}

// In both pairs here the underscore spelling takes precedence, the reverse of the text pairs of
// the top-level profile.
TEST(TopLevelProfile, NumberAndListPairs) {
  auto profileOf = [](const std::string& members) {
    Envelope e = decodeOrFail(R"({"protocol": "vless", )" + members + "}");
    EXPECT_TRUE(e.Xray.has_value());
    return e.Xray.value_or(Profile{});
  };
  EXPECT_EQ(profileOf(R"("credential_expire_at_ms": 3, "credentialExpireAtMs": 4)").CredentialExpireAt, 3);
  // A zero credential expiry means not given, so the second key supplies the 4.
  EXPECT_EQ(profileOf(R"("credential_expire_at_ms": 0, "credentialExpireAtMs": 4)").CredentialExpireAt, 4);
  EXPECT_EQ(profileOf(R"("credentialExpireAtMs": 4)").CredentialExpireAt, 4);
  EXPECT_THAT(profileOf(R"("fallback_legacy_endpoints": ["a"], "fallbackLegacyEndpoints": ["b"])").FallbackLegacyHosts,
              ElementsAre("a"));
  // The chosen list keeps its elements as received, including the spaces in " b ".
  EXPECT_THAT(profileOf(R"("fallback_legacy_endpoints": [], "fallbackLegacyEndpoints": [" b "])").FallbackLegacyHosts,
              ElementsAre(" b "));
}

// All values carry spaces so that the expected profile shows which ones are trimmed. Those read
// from a pair of spellings are trimmed and the protocol is normalised, while single keys such as
// security, uuid and flow keep their spaces. Code that compares such a field has to allow for
// that.
TEST(TopLevelProfile, EveryKeyReachesItsField) {
  Envelope e = decodeOrFail(R"({
    "primaryEndpoint": "edge.example.net:8443",
    "protocol": " Vless ",
    "profileFamily": " fam ",
    "security": " Reality ",
    "transport": " tcp ",
    "serverName": " sni.example ",
    "uuid": " id-1 ",
    "username": " user ",
    "password": " pass ",
    "publicKey": " pk ",
    "shortId": " sid ",
    "spiderX": " /sp ",
    "flow": " xtls-rprx-vision ",
    "fingerprint": " chrome ",
    "credentialExpireAtMs": 1234,
    "fallbackLegacyEndpoints": [" h1 ", "h2"]
  })");
  // ASSERT stops the test here, because the comparison further down dereferences the optional.
  ASSERT_TRUE(e.Xray.has_value());
  Profile want;
  want.ProfileFamily = "fam";
  want.Protocol = "vless";
  // Server and port have no keys of their own at the top level. They come from splitting
  // "edge.example.net:8443".
  want.Server = "edge.example.net";
  want.Port = 8443;
  want.Security = " Reality ";
  want.Transport = " tcp ";
  want.UUID = " id-1 ";
  want.Username = " user ";
  want.Password = " pass ";
  want.ServerName = "sni.example";
  want.PublicKey = "pk";
  want.ShortID = "sid";
  want.SpiderX = "/sp";
  want.Flow = " xtls-rprx-vision ";
  want.Fingerprint = " chrome ";
  want.CredentialExpireAt = 1234;
  want.FallbackLegacyHosts = {" h1 ", "h2"};
  // Comparing whole structs also catches a value that lands in a second, unexpected field.
  EXPECT_EQ(*e.Xray, want);
  EXPECT_EQ(e.Protocol, "vless");
}

// A profile is built from the top level when the protocol, uuid, username or password is not
// blank. Endpoint, security, server name and flow do not suffice, so an envelope with only those
// fails in ParseEnvelope with a missing profile.
TEST(TopLevelProfile, BuiltOnlyWhenProtocolOrCredentialsSaySo) {
  struct tc {
    std::string doc;
    bool profile;
    std::string protocol;
  };
  // The uuid, username and password rows expect a profile with an empty protocol: credentials
  // cause it to be built, but no protocol is inferred from them. The row of blanks shows that
  // whitespace does not count as a credential.
  const std::vector<tc> cases = {
      {R"({"protocol": "socks"})", true, "socks"},
      {R"({"uuid": "u"})", true, ""},
      {R"({"username": "u"})", true, ""},
      {R"({"password": "p"})", true, ""},
      {R"({"protocol": "  ", "uuid": " ", "username": "\t", "password": ""})", false, ""},
      {R"({"primaryEndpoint": "192.0.2.7:443", "security": "tls", "serverName": "x", "flow": "f"})", false, ""},
      {R"({})", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    Envelope e = decodeOrFail(c.doc);
    // Must be an ASSERT, since the next step dereferences the profile whenever one is expected.
    ASSERT_EQ(e.Xray.has_value(), c.profile);
    if (c.profile) {
      EXPECT_EQ(e.Xray->Protocol, c.protocol);
    }
  }
}

TEST(TopLevelProfile, ServerAndPortComeFromThePrimaryEndpointAlias) {
  // A null "xray" is the same as an absent one, so the profile is still built from the top-level
  // keys. "SOCKS5" is lower-cased and then reduced to "socks".
  Envelope e = decodeOrFail(R"({"xray": null, "protocol": "SOCKS5", "primaryEndpoint": "198.51.100.4:1080"})");
  ASSERT_TRUE(e.Xray.has_value());
  EXPECT_EQ(e.Xray->Protocol, "socks");
  EXPECT_EQ(e.Xray->Server, "198.51.100.4");
  EXPECT_EQ(e.Xray->Port, 1080);

  // The alias is resolved before the endpoint is split: the blank first key gives way, the second
  // is trimmed, and "[2001:db8::5]:9443" yields the bare address and 9443. The envelope's own
  // field keeps the brackets.
  Envelope alias =
      decodeOrFail(R"({"protocol": "vless", "primaryEndpoint": " ", "primary_endpoint": " [2001:db8::5]:9443 "})");
  ASSERT_TRUE(alias.Xray.has_value());
  EXPECT_EQ(alias.PrimaryEndpoint, "[2001:db8::5]:9443");
  EXPECT_EQ(alias.Xray->Server, "2001:db8::5");
  EXPECT_EQ(alias.Xray->Port, 9443);

  Envelope none = decodeOrFail(R"({"protocol": "vless"})");
  ASSERT_TRUE(none.Xray.has_value());
  EXPECT_EQ(none.Xray->Server, "");
  // An empty endpoint gives port 0, not the default 443, which applies only when there is a host
  // text without a port.
  EXPECT_EQ(none.Xray->Port, 0);
}

// ---------------------------------------------------------------------------
// The nested profile.

TEST(NestedProfile, EveryKeyIsStoredAsReceived) {
  // Once a nested profile is present it is used alone. The top-level values are deliberately
  // different, so a single one leaking in would break the comparison. The nested values are
  // neither trimmed, normalised nor range-checked.
  Envelope e = decodeOrFail(R"({
    "primaryEndpoint": "ignored.example:1",
    "protocol": "SOCKS5",
    "uuid": "top-level-ignored",
    "security": "tls",
    "serverName": "top.example",
    "xray": {
      "profile_family": " fam ",
      "protocol": " SOCKS5 ",
      "server": " 198.51.100.4 ",
      "port": 70000,
      "security": " none ",
      "transport": " ws ",
      "uuid": " u ",
      "username": " name ",
      "password": " pw ",
      "server_name": " sni ",
      "public_key": " pk ",
      "short_id": " sid ",
      "spider_x": " /s ",
      "flow": " fl ",
      "fingerprint": " fp ",
      "credential_expire_at_ms": -1,
      "fallback_legacy_endpoints": [" f "]
    }
  })");
  ASSERT_TRUE(e.Xray.has_value());
  Profile want;
  want.ProfileFamily = " fam ";
  // The nested protocol keeps its case and spaces, so code that needs "socks" or "vless" has to
  // pass it through normalizeProtocol first.
  want.Protocol = " SOCKS5 ";
  want.Server = " 198.51.100.4 ";
  // Above the largest port 65535: the reader accepts any integer, and a range check is up to
  // whoever uses the profile.
  want.Port = 70000;
  want.Security = " none ";
  want.Transport = " ws ";
  want.UUID = " u ";
  want.Username = " name ";
  want.Password = " pw ";
  want.ServerName = " sni ";
  want.PublicKey = " pk ";
  want.ShortID = " sid ";
  want.SpiderX = " /s ";
  want.Flow = " fl ";
  want.Fingerprint = " fp ";
  // A negative expiry is stored as it is. The clock check then treats it as not given.
  want.CredentialExpireAt = -1;
  want.FallbackLegacyHosts = {" f "};
  EXPECT_EQ(*e.Xray, want);
  // The envelope's own protocol is still the normalised top-level one.
  EXPECT_EQ(e.Protocol, "socks");
}

// Presence decides, not content: an empty object already counts as the profile. The top-level
// protocol and uuid therefore do not fill it, and ParseEnvelope accepts the envelope although the
// profile has only default values.
TEST(NestedProfile, EmptyObjectIsTheProfile) {
  auto e = ParseEnvelope(R"({"protocol": "vless", "uuid": "u", "primaryEndpoint": "192.0.2.7:443", "xray": {}})");
  ASSERT_THAT(e, IsOk());
  ASSERT_TRUE(e->Xray.has_value());
  EXPECT_EQ(*e->Xray, Profile{});
}

// Matching ignores letter case but not underscores, so "serverName" folds to "servername" and does
// not reach "server_name". Only the protocol is read here, and the server stays empty even though
// a primary endpoint is given.
TEST(NestedProfile, HasNoAliasesAndNoPrimaryEndpoint) {
  Envelope e = decodeOrFail(R"({
    "primaryEndpoint": "192.0.2.7:8443",
    "xray": {"protocol": "vless", "serverName": "camel", "publicKey": "camel", "shortId": "c",
             "spiderX": "c", "profileFamily": "c", "credentialExpireAtMs": 5,
             "fallbackLegacyEndpoints": ["c"], "server-name": "hyphen"}
  })");
  ASSERT_TRUE(e.Xray.has_value());
  Profile want;
  want.Protocol = "vless";
  EXPECT_EQ(*e.Xray, want);
}

// The case-insensitive rule holds at both levels, for the "XRAY" key itself and for the keys
// inside it.
TEST(NestedProfile, KeysMatchWithoutRegardToCase) {
  Envelope e = decodeOrFail(R"({"XRAY": {"Server": "h", "PORT": 443, "Server_Name": "sni", "UUID": "u"}})");
  ASSERT_TRUE(e.Xray.has_value());
  EXPECT_EQ(e.Xray->Server, "h");
  EXPECT_EQ(e.Xray->Port, 443);
  EXPECT_EQ(e.Xray->ServerName, "sni");
  EXPECT_EQ(e.Xray->UUID, "u");
}

// ---------------------------------------------------------------------------
// Key matching: exact first, then without regard to case; document order.

TEST(EnvelopeKeys, MatchingAndOrder) {
  // The protocol is a convenient probe for key matching: it is a single slot, so the last value
  // written to it shows directly.
  struct tc {
    std::string name;
    std::string doc;
    std::string protocol;  // expected Envelope.Protocol
  };
  // In the row with three spellings the slot takes "a", then "b", then "vless", since an exact
  // match has no priority over a later case variant. Rows with repeated identical keys need the
  // reading from text, because a document already parsed into base::Json keeps just the last of
  // them.
  const std::vector<tc> cases = {
      {"case-insensitive key", R"({"PROTOCOL": "vless"})", "vless"},
      {"mixed case key", R"({"ProToCol": "socks5"})", "socks"},
      {"later exact duplicate wins", R"({"protocol": "socks", "protocol": "vless"})", "vless"},
      {"later case variant wins over earlier exact", R"({"protocol": "vless", "PROTOCOL": "socks"})", "socks"},
      {"later exact wins over earlier case variant", R"({"Protocol": "socks", "protocol": "vless"})", "vless"},
      {"document order across repeats", R"({"protocol": "a", "PROTOCOL": "b", "protocol": "vless"})", "vless"},
      {"null leaves the earlier value", R"({"protocol": "vless", "protocol": null})", "vless"},
      {"unknown keys are ignored", R"({"protocolx": "socks", "proto": 1, "protocol": "vless"})", "vless"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeOrFail(c.doc).Protocol, c.protocol);
  }
}

TEST(EnvelopeKeys, CaseInsensitiveMatchKeepsUnderscoresSignificant) {
  // "REQUESTNONCE" folds to "requestNonce", never to "request_nonce".
  Envelope e = decodeOrFail(R"({"REQUESTNONCE": "camel", "Request-Nonce": "hyphen"})");
  // "Request-Nonce" matches no key and is dropped. If hyphens were read as underscores, it would
  // fill the preferred "request_nonce" slot and the result would be "hyphen".
  EXPECT_EQ(e.RequestNonce, "camel");
  EXPECT_EQ(decodeOrFail(R"({"DEV_UUID": "d"})").DevUUID, "d");
  EXPECT_EQ(decodeOrFail(R"({"devUuid": "d"})").DevUUID, "d");    // folds to "devuuid"
  EXPECT_EQ(decodeOrFail(R"({"dev-uuid": "d"})").DevUUID, "");    // no key of that spelling
  EXPECT_EQ(decodeOrFail(R"({"IssuedAtMS": 9})").IssuedAtMs, 9);  // folds to "issuedAtMs"
}

TEST(EnvelopeKeys, FoldedKeyGoesToTheFirstMatchingSlot) {
  // "loginseq" and "loginSeq" fold alike; a key matching neither exactly
  // fills the first, "loginseq".
  EXPECT_EQ(decodeOrFail(R"({"LOGINSEQ": 7})").LoginSeqMs, 7);
  // "loginSeq" exactly fills its own slot, "LoginSeq" the first one, which
  // takes precedence.
  EXPECT_EQ(decodeOrFail(R"({"loginSeq": 5, "LoginSeq": 7})").LoginSeqMs, 7);
  // "LoginSeq" fills the first slot with 0, which counts as not given, so the exact "loginSeq"
  // value 5 is used. Slot filling comes first and precedence second.
  EXPECT_EQ(decodeOrFail(R"({"loginSeq": 5, "LoginSeq": 0})").LoginSeqMs, 5);
}

// Repeats behave differently by type: a list is replaced, a nested object is merged member by
// member, and null clears either of them.
TEST(EnvelopeKeys, NullAndRepeatsForListsAndTheProfile) {
  // A null list is no list.
  EXPECT_THAT(decodeOrFail(R"({"endpoints": ["a"], "endpoints": null})").Endpoints, IsEmpty());
  // A later list replaces an earlier one.
  EXPECT_THAT(decodeOrFail(R"({"endpoints": ["a", "b"], "ENDPOINTS": ["c"]})").Endpoints, ElementsAre("c"));
  // A null profile after a nested one leaves the top-level keys to build it.
  Envelope reset = decodeOrFail(R"({"xray": {"server": "nested"}, "protocol": "socks",
                                    "primaryEndpoint": "top:1080", "xray": null})");
  ASSERT_TRUE(reset.Xray.has_value());
  // "top" rather than "nested" shows that the null discarded the earlier object completely.
  EXPECT_EQ(reset.Xray->Server, "top");
  // A repeated profile object adds to the earlier one.
  Envelope merged = decodeOrFail(R"({"xray": {"server": "h", "port": 1}, "XRAY": {"port": 2, "uuid": "u"}})");
  ASSERT_TRUE(merged.Xray.has_value());
  // The second object has no server, so the "h" of the first one survives while the port goes from
  // 1 to 2.
  EXPECT_EQ(merged.Xray->Server, "h");
  EXPECT_EQ(merged.Xray->Port, 2);
  EXPECT_EQ(merged.Xray->UUID, "u");
  // Within the profile, document order too.
  Envelope inner = decodeOrFail(R"({"xray": {"server": "a", "SERVER": "b", "port": 3, "port": null}})");
  ASSERT_TRUE(inner.Xray.has_value());
  EXPECT_EQ(inner.Xray->Server, "b");
  // The later null does not reset the port, whereas a null for the whole profile would have
  // removed it.
  EXPECT_EQ(inner.Xray->Port, 3);
}

// ---------------------------------------------------------------------------
// Reading failures.

TEST(EnvelopeDecoding, WrongTypesFailTheWholeReading) {
  // Errors are compared as full texts, because they name the path, the type found and the type
  // wanted.
  struct tc {
    std::string doc;
    std::string error;
  };
  // The path shows the known spelling of the key, not the one in the document: "PLANVERSION" is
  // reported as planVersion. The alias keeps its own name, as in expire_at_ms. The number
  // 9223372036854775808 is one more than the largest int64_t, so it fails instead of wrapping
  // round.
  const std::vector<tc> cases = {
      {R"({"planVersion": "1"})", "json: cannot unmarshal string into Envelope.planVersion of type integer"},
      {R"({"PLANVERSION": true})", "json: cannot unmarshal bool into Envelope.planVersion of type integer"},
      {R"({"issuedAtMs": 1.5})", "json: cannot unmarshal number into Envelope.issuedAtMs of type integer"},
      {R"({"expire_at_ms": 9223372036854775808})",
       "json: cannot unmarshal number into Envelope.expire_at_ms of type integer"},
      {R"({"format": 1})", "json: cannot unmarshal number into Envelope.format of type string"},
      {R"({"endpoints": "a"})", "json: cannot unmarshal string into Envelope.endpoints of type array"},
      {R"({"endpoints": [1]})", "json: cannot unmarshal number into Envelope.endpoints of type string"},
      {R"({"xray": "vless"})", "json: cannot unmarshal string into Envelope.xray of type object"},
      {R"({"xray": []})", "json: cannot unmarshal array into Envelope.xray of type object"},
      {R"({"xray": {"port": "443"}})", "json: cannot unmarshal string into Envelope.xray.port of type integer"},
      {R"({"xray": {"server": {}}})", "json: cannot unmarshal object into Envelope.xray.server of type string"},
      // Top-level profile keys are read even when a nested profile wins.
      {R"({"xray": {}, "uuid": 5})", "json: cannot unmarshal number into Envelope.uuid of type string"},
      // A later good value does not repair an earlier bad one.
      {R"({"planVersion": "x", "planVersion": 1})",
       "json: cannot unmarshal string into Envelope.planVersion of type integer"},
      {R"([1, 2])", "json: cannot unmarshal array into Envelope"},
      {R"("text")", "json: cannot unmarshal string into Envelope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    EXPECT_THAT(DecodeEnvelope(c.doc), HasError(c.error));
    // ParseEnvelope must hand on the reading error unchanged. Several of these documents also lack
    // a profile, and the type error has to come before that complaint.
    EXPECT_THAT(ParseEnvelope(c.doc), HasError(c.error));
  }
}

TEST(EnvelopeDecoding, MalformedDocumentsFailWithTheDecoderMessage) {
  // Covers empty and blank input, a cut-off object, a trailing comma, single quotes and a
  // truncated literal. Only the "json: " prefix is compared, so the exact wording for each syntax
  // error is left open.
  for (std::string doc : {"", "   ", "{", R"({"protocol": "vless",})", R"({"protocol": 'x'})", "nul"}) {
    SCOPED_TRACE(doc);
    EXPECT_THAT(ParseEnvelope(doc), HasErrorContaining("json: "));
  }
  // A second value after the envelope is refused even when the first one is complete, whether it
  // is junk or another valid object.
  EXPECT_THAT(ParseEnvelope(R"({"protocol": "vless"} x)"), HasError("json: trailing data after top-level value"));
  EXPECT_THAT(ParseEnvelope(R"({"protocol": "vless"}{})"), HasError("json: trailing data after top-level value"));
}

// Types are checked only for keys the reader knows. A server can thus add members of any shape, at
// the top level or in the profile, without breaking this client.
TEST(EnvelopeDecoding, WrongTypesOfUnknownKeysAreIgnored) {
  EXPECT_THAT(ParseEnvelope(R"({"extra": {"a": [1, {"b": null}]}, "other": 1.5, "protocol": "vless"})"), IsOk());
  EXPECT_THAT(ParseEnvelope(R"({"xray": {"extra": [1], "nested": {"x": 1}}})"), IsOk());
}

TEST(EnvelopeDecoding, FromJsonReadsAnEmbeddedEnvelope) {
  base::Json reply = base::Json::parse(R"({"ok": true, "envelope": {"PROTOCOL": "socks5",
      "primaryEndpoint": "198.51.100.4:1080", "loginseq": 0, "loginSeq": 12}})");
  Envelope e;
  // The second argument names the outer object in error texts. A failure in Get shows up when
  // Finish is called, so the result must be asked for before the envelope is used.
  base::ObjectReader reader(reply, "reply");
  reader.Get("envelope", e);
  ASSERT_THAT(reader.Finish(), IsOk());
  EXPECT_EQ(e.Protocol, "socks");
  EXPECT_EQ(e.LoginSeqMs, 12);
  ASSERT_TRUE(e.Xray.has_value());
  EXPECT_EQ(e.Xray->Port, 1080);

  base::Json bad = base::Json::parse(R"({"envelope": {"xray": {"port": "x"}}})");
  base::ObjectReader badReader(bad, "reply");
  badReader.Get("envelope", e);
  // Inside the envelope the path starts at "Envelope", not at "reply.envelope", so the message is
  // the same as for a document read on its own.
  EXPECT_THAT(badReader.Finish(), HasError("json: cannot unmarshal string into Envelope.xray.port of type integer"));
  base::Json notObject = base::Json::parse(R"({"envelope": 5})");
  base::ObjectReader notObjectReader(notObject, "reply");
  // Here the value is not an object at all, so the failure is reported against the outer document
  // as "reply.envelope". `e` still holds values from the first reading, and only the error is
  // examined.
  notObjectReader.Get("envelope", e);
  EXPECT_THAT(notObjectReader.Finish(), HasError("json: cannot unmarshal number into reply.envelope of type object"));
}

TEST(EnvelopeDecoding, DeeplyNestedValuesOfUnknownKeys) {
  // Moderate nesting in unknown keys is ignored; nesting past the reader's
  // bound is an error, never a crash.
  std::string deep = std::string(500, '[') + std::string(500, ']');
  // 500 levels lie within the bound even with the enclosing objects added, both at the top level
  // and inside the profile.
  EXPECT_THAT(ParseEnvelope(R"({"junk": )" + deep + R"(, "protocol": "vless"})"), IsOk());
  EXPECT_THAT(ParseEnvelope(R"({"xray": {"junk": )" + deep + "}}"), IsOk());
  // 5000 levels exceed the bound. The limit applies to ignored members too, because they still
  // have to be read to find where they end.
  std::string tooDeep = std::string(5000, '[') + std::string(5000, ']');
  EXPECT_THAT(ParseEnvelope(R"({"junk": )" + tooDeep + R"(, "protocol": "vless"})"),
              HasError("json: exceeded max depth"));
  EXPECT_THAT(ParseEnvelope(R"({"xray": {"junk": )" + tooDeep + "}}"), HasError("json: exceeded max depth"));
}

// ---------------------------------------------------------------------------
// ParseEnvelope.

TEST(ParseEnvelope, FormatTag) {
  // An absent and an empty tag are both accepted. Only a tag that is present and different is
  // refused.
  EXPECT_THAT(ParseEnvelope(R"({"protocol": "vless"})"), IsOk());
  EXPECT_THAT(ParseEnvelope(R"({"format": "", "protocol": "vless"})"), IsOk());
  EXPECT_THAT(ParseEnvelope(R"({"format": "qev_access_backend_v1", "protocol": "vless"})"), IsOk());
  // The tag is neither trimmed nor case-folded before the comparison, unlike the protocol.
  EXPECT_THAT(ParseEnvelope(R"({"format": " qev_access_backend_v1", "protocol": "vless"})"),
              HasError(R"(unsupported xray envelope format: " qev_access_backend_v1")"));
  EXPECT_THAT(ParseEnvelope(R"({"format": "QEV_ACCESS_BACKEND_V1", "protocol": "vless"})"),
              HasError(R"(unsupported xray envelope format: "QEV_ACCESS_BACKEND_V1")"));
  // The tag is quoted and escaped in the message: its real line break appears as a backslash and
  // an n, which keeps the error on one line.
  EXPECT_THAT(ParseEnvelope(R"({"format": "v2\n\"x\"", "protocol": "vless"})"),
              HasError(R"(unsupported xray envelope format: "v2\n\"x\"")"));
  // The format is checked before the profile.
  EXPECT_THAT(ParseEnvelope(R"({"format": "v0"})"), HasError(R"(unsupported xray envelope format: "v0")"));
}

TEST(ParseEnvelope, ProfileRequired) {
  EXPECT_THAT(ParseEnvelope(R"({"format": "qev_access_backend_v1"})"), HasError("xray profile missing"));
  // Null removes the nested profile and a uuid of blanks does not cause one to be built, so
  // neither source provides a profile.
  EXPECT_THAT(ParseEnvelope(R"({"xray": null, "uuid": "  "})"), HasError("xray profile missing"));
  // A top-level null is not a type error. It leaves the envelope at its defaults, and the profile
  // check then refuses it.
  EXPECT_THAT(ParseEnvelope("null"), HasError("xray profile missing"));
  EXPECT_THAT(ParseEnvelope("{}"), HasError("xray profile missing"));
  // The same document decodes without the checks.
  EXPECT_THAT(DecodeEnvelope("{}"), IsOk());
  EXPECT_THAT(DecodeEnvelope(R"({"format": "other"})"), IsOk());
}

TEST(ParseEnvelope, SizeCap) {
  std::string doc = R"({"protocol": "vless"})";
  // Trailing spaces are valid after a JSON value, so the padding changes only the size and not the
  // outcome of the reading.
  std::string atCap = doc + std::string(kMaxEnvelopeBytes - doc.size(), ' ');
  // Ties the constant to the number in the error text below: a changed limit fails here first.
  ASSERT_EQ(atCap.size(), 262144u);
  EXPECT_THAT(ParseEnvelope(atCap), IsOk());
  // One byte over the limit is refused although the JSON is still valid, which shows that the size
  // itself is what counts.
  EXPECT_THAT(ParseEnvelope(atCap + " "), HasError("xray envelope exceeds 262144 bytes"));
}

// Mixes camel-case and underscore spellings in one document, as each pair is resolved on its own.
TEST(ParseEnvelope, WholeDocument) {
  auto e = ParseEnvelope(R"({
    "format": "qev_access_backend_v1",
    "planVersion": 3,
    "backendType": "xray",
    "config_version": "c7",
    "primaryEndpoint": "https://edge.example.net/",
    "endpoints": ["edge.example.net:443"],
    "legacy_fallback_endpoints": ["legacy.example.net:5000"],
    "issued_at_ms": 1000,
    "expireAtMs": 2000,
    "stickyTtlSec": 60,
    "sticky_key": "k",
    "devuuid": "0123456789abcdef0123456789abcdef",
    "install_dev_key": "fedcba9876543210fedcba9876543210",
    "loginSeq": 1700000000000,
    "requestNonce": "00112233445566778899aabbccddeeff",
    "protocol": "VLESS",
    "uuid": "u"
  })");
  ASSERT_THAT(e, IsOk());
  Envelope want;
  want.Format = "qev_access_backend_v1";
  want.PlanVersion = 3;
  want.BackendType = "xray";
  want.ConfigVersion = "c7";
  // The endpoint stays as the original URL. Only the profile receives the split host and port.
  want.PrimaryEndpoint = "https://edge.example.net/";
  want.Endpoints = {"edge.example.net:443"};
  want.LegacyFallbackEndpoints = {"legacy.example.net:5000"};
  want.IssuedAtMs = 1000;
  want.ExpireAtMs = 2000;
  want.StickyTtlSec = 60;
  want.StickyKey = "k";
  want.DevUUID = "0123456789abcdef0123456789abcdef";
  want.InstallDevKey = "fedcba9876543210fedcba9876543210";
  want.LoginSeqMs = 1700000000000;
  want.RequestNonce = "00112233445566778899aabbccddeeff";
  want.Protocol = "vless";
  Profile p;
  p.Protocol = "vless";
  p.Server = "edge.example.net";
  // The URL names no port, so the default is used.
  p.Port = 443;
  p.UUID = "u";
  // The profile built from the top level is part of the comparison, because Envelope's equality
  // includes it.
  want.Xray = p;
  EXPECT_EQ(*e, want);
}

// ---------------------------------------------------------------------------
// Protocol normalisation and endpoint parsing.

TEST(NormalizeProtocol, Table) {
  // Only the exact word "socks5" is mapped after trimming and lower-casing. "socks5h" stays as it
  // is, inner spaces are kept, and unknown names such as "trojan" pass through without an error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"socks5", "socks"}, {" SOCKS5 ", "socks"},  {"Socks", "socks"},   {"\tVLESS\n", "vless"},
      {"vless", "vless"},  {"socks5h", "socks5h"}, {"Trojan", "trojan"}, {"", ""},
      {"  ", ""},          {"socks 5", "socks 5"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(normalizeProtocol(in), want) << q(in);
  }
}

TEST(ParseEndpoint, Table) {
  struct tc {
    std::string raw;
    std::string host;
    int64_t port;
  };
  // A missing or empty port gives 443, while a port that is given but unusable gives 0, so callers
  // can tell the two apart. A text that does not split cleanly, such as an IPv6 address without
  // brackets, becomes the host as a whole with port 443: "a:b:c" is not cut at a colon. Blank
  // input has neither host nor port.
  const std::vector<tc> cases = {
      // URLs with an authority.
      {"https://[2001:db8::1]:8443/x", "2001:db8::1", 8443},
      {"https://edge.example.net/path", "edge.example.net", 443},
      {"https://edge.example.net:", "edge.example.net", 443},
      {"vless://user:pw@edge.example.net:9443?type=tcp#name", "edge.example.net", 9443},
      {"//edge.example.net:8443", "edge.example.net", 8443},
      {"https://edge.example.net:0", "edge.example.net", 0},
      {"https://edge.example.net:65536", "edge.example.net", 0},
      {"https://edge.example.net:65535", "edge.example.net", 65535},
      {"  https://192.0.2.9:18082  ", "192.0.2.9", 18082},
      // host:port.
      {"192.0.2.7", "192.0.2.7", 443},
      {"192.0.2.7:443", "192.0.2.7", 443},
      {"192.0.2.7:0", "192.0.2.7", 0},
      {"192.0.2.7:65536", "192.0.2.7", 0},
      {"192.0.2.7:443abc", "192.0.2.7", 443},
      {"192.0.2.7:+80", "192.0.2.7", 80},
      {"192.0.2.7:-80", "192.0.2.7", 0},
      {"192.0.2.7:abc", "192.0.2.7", 0},
      {"192.0.2.7:", "192.0.2.7", 443},
      {"192.0.2.7:00080", "192.0.2.7", 80},
      {"192.0.2.7:99999999999999999999999", "192.0.2.7", 0},
      {"edge.example.net:8443", "edge.example.net", 8443},
      {"localhost:1080", "localhost", 1080},
      {"[2001:db8::1]:443", "2001:db8::1", 443},
      {":8443", "", 8443},
      {"\t198.51.100.4:1080 \n", "198.51.100.4", 1080},
      // Texts that do not split keep the whole trimmed text as the host.
      {"2001:db8::1", "2001:db8::1", 443},
      {"[2001:db8::1]", "[2001:db8::1]", 443},
      {"edge.example.net", "edge.example.net", 443},
      {"https://h:x", "https://h:x", 443},
      {"https://:8443", "https://:8443", 443},
      {"a:b:c", "a:b:c", 443},
      // Nothing.
      {"", "", 0},
      {"   ", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(q(c.raw));
    endpointAddress got = parseEndpoint(c.raw);
    EXPECT_EQ(got.Host, c.host);
    EXPECT_EQ(got.Port, c.port);
  }
}

TEST(ParseEndpointPort, Table) {
  // Reading stops at the first character that is not a digit, so "1e3" gives 1 and "8443/x" gives
  // 8443. Spaces are not skipped here, because parseEndpoint trims the whole text beforehand, and
  // " 443" therefore gives 0. The 20-digit row must give 0 and not an overflowed value that
  // happens to be in range.
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"", 443},
      {"443", 443},
      {"1", 1},
      {"65535", 65535},
      {"0", 0},
      {"65536", 0},
      {"+443", 443},
      {"-443", 0},
      {"+", 0},
      {"-", 0},
      {"443abc", 443},
      {"8443/x", 8443},
      {"abc", 0},
      {" 443", 0},
      {"0080", 80},
      {"1e3", 1},
      {"99999999999999999999", 0},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(parseEndpointPort(text), want) << q(text);
  }
}

// ---------------------------------------------------------------------------
// EndpointHost.

TEST(EndpointHost, Table) {
  EXPECT_THAT(EndpointHost(nullptr), HasError("xray envelope missing"));
  Envelope noProfile;
  noProfile.PrimaryEndpoint = "192.0.2.7:443";
  // An envelope without a profile gets the same error as a null pointer, even though its primary
  // endpoint has a usable host.
  EXPECT_THAT(EndpointHost(&noProfile), HasError("xray envelope missing"));

  struct tc {
    std::string server, primary;
    std::string host;  // "" means the error
  };
  // The profile's server wins after trimming, and a blank one falls back to the primary endpoint.
  // That host is taken without brackets or port. ":443" parses but has an empty host, so it ends
  // in the error just as an empty endpoint does.
  const std::vector<tc> cases = {
      {"203.0.113.10", "192.0.2.7:443", "203.0.113.10"},
      {"  edge.example.net ", "192.0.2.7:443", "edge.example.net"},
      {"", "192.0.2.7:443", "192.0.2.7"},
      {" \t", "https://[2001:db8::1]:8443/x", "2001:db8::1"},
      {"", "edge.example.net", "edge.example.net"},
      {"", "", ""},
      {"", "   ", ""},
      {"", ":443", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(q(c.server) + " " + q(c.primary));
    Envelope e;
    e.PrimaryEndpoint = c.primary;
    e.Xray = Profile{};
    e.Xray->Server = c.server;
    // An empty expected host marks the error rows, which works because EndpointHost does not
    // succeed with an empty host.
    if (c.host.empty()) {
      EXPECT_THAT(EndpointHost(&e), HasError("xray endpoint host missing"));
    } else {
      auto host = EndpointHost(&e);
      ASSERT_THAT(host, IsOk());
      EXPECT_EQ(*host, c.host);
    }
  }
}

// ---------------------------------------------------------------------------
// ValidateEnvelopeUsableAt.

constexpr int64_t kNowMs = 1717200000000;
// A fixed instant makes the limits exact to the millisecond, independent of when the test runs.
const base::WallClock::time_point kNow{std::chrono::milliseconds(kNowMs)};

TEST(ValidateEnvelopeUsableAt, Table) {
  struct tc {
    std::string name;
    int64_t issued, expire;
    // No value and 0 are different set-ups: the first leaves the envelope without a profile, the
    // second gives it a profile whose expiry is not given. Both must count as having no credential
    // expiry.
    std::optional<int64_t> credential;  // no profile when absent
    bool requireExpiry;
    std::string error;  // "" means usable
  };
  // The limits are one-sided: an issue time of exactly now + 600000 passes, but an expiry equal to
  // now has already expired. The last rows break several rules at once to fix the order: missing
  // expiry, future issue, grant expiry, credential expiry.
  const std::vector<tc> cases = {
      {"nothing given", 0, 0, std::nullopt, false, ""},
      {"expiry demanded, none given", 0, 0, std::nullopt, true, "xray envelope missing expiry"},
      {"expiry demanded, profile without one", 0, 0, 0, true, "xray envelope missing expiry"},
      {"expiry demanded, negative ones do not count", 0, -5, -5, true, "xray envelope missing expiry"},
      {"expiry demanded, grant expiry", 0, kNowMs + 1, std::nullopt, true, ""},
      {"expiry demanded, credential expiry alone", 0, 0, kNowMs + 60000, true, ""},
      {"issued now", kNowMs, 0, std::nullopt, false, ""},
      {"issued exactly ten minutes ahead", kNowMs + 600000, 0, std::nullopt, false, ""},
      {"issued one ms more", kNowMs + 600001, 0, std::nullopt, false, "xray envelope issued in the future"},
      {"negative issue time ignored", -1, 0, std::nullopt, false, ""},
      {"expires next ms", 0, kNowMs + 1, std::nullopt, false, ""},
      {"expires this ms", 0, kNowMs, std::nullopt, false, "xray envelope expired"},
      {"expired", 0, kNowMs - 1, std::nullopt, false, "xray envelope expired"},
      {"credential expires next ms", 0, 0, kNowMs + 1, false, ""},
      {"credential expires this ms", 0, 0, kNowMs, false, "xray credential expired"},
      {"credential expired", 0, kNowMs + 1000, kNowMs - 1, false, "xray credential expired"},
      // Order of the checks.
      {"missing expiry before future issue", kNowMs + 600001, 0, std::nullopt, true, "xray envelope missing expiry"},
      {"future issue before expiry", kNowMs + 600001, kNowMs - 1, kNowMs - 1, true,
       "xray envelope issued in the future"},
      {"grant expiry before credential expiry", 0, kNowMs - 1, kNowMs - 1, false, "xray envelope expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Envelope e;
    e.IssuedAtMs = c.issued;
    e.ExpireAtMs = c.expire;
    if (c.credential) {
      e.Xray = Profile{};
      e.Xray->CredentialExpireAt = *c.credential;
    }
    // The envelope is built by hand, so the check is tested without the JSON reading and with
    // values such as -5 set directly.
    auto result = ValidateEnvelopeUsableAt(&e, kNow, c.requireExpiry);
    if (c.error.empty()) {
      EXPECT_THAT(result, IsOk());
    } else {
      EXPECT_THAT(result, HasError(c.error));
    }
  }
}

TEST(ValidateEnvelopeUsableAt, MissingEnvelope) {
  EXPECT_THAT(ValidateEnvelopeUsableAt(nullptr, kNow, false), HasError("xray envelope missing"));
  // The null check comes before the clock is used, so the error is the same with a zero time and a
  // demanded expiry.
  EXPECT_THAT(ValidateEnvelopeUsableAt(nullptr, {}, true), HasError("xray envelope missing"));
}

TEST(ValidateEnvelopeUsableAt, ZeroTimeMeansNow) {
  // Read once so that both times below share one base. The margins are large enough for the few
  // moments until the check reads the clock itself.
  const int64_t realNow = base::UnixMillis(base::WallClock::now());
  Envelope e;
  e.ExpireAtMs = realNow + 3600000;
  // Five minutes ahead, within the ten minutes allowed. A zero time taken literally as the epoch
  // would make this issue time far too late and fail the check.
  e.IssuedAtMs = realNow + 300000;
  EXPECT_THAT(ValidateEnvelopeUsableAt(&e, {}, true), IsOk());
  // Against the epoch itself this envelope would be far in the future.
  e.ExpireAtMs = realNow - 1000;
  // Clears the issue time so that only the expiry can fail. The error then proves that the current
  // time was used, since measured from the epoch this expiry would still lie ahead.
  e.IssuedAtMs = 0;
  EXPECT_THAT(ValidateEnvelopeUsableAt(&e, {}, false), HasError("xray envelope expired"));
}

}  // namespace
}  // namespace talvoro::xray
