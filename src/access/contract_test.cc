/*
 * Checks the request records from building to encoded JSON, without contacting an adapter.
 * Requests come from NewResolveRequest with the test session and device, and are then inspected,
 * altered and validated again, or passed to the body builder, whose encoded text is compared as a
 * whole. The refusal tables start from valid input and break one thing per row, save for the last
 * row of the session request table, which breaks several to pin the order of checks. The time and
 * nonce that NewResolveRequest fills in vary between runs, so they are tested by range and form.
 */
#include "access/contract.h"

#include <chrono>
#include <functional>

#include "access/testing/test_adapter.h"
#include "tests/testing.h"

namespace talvoro::access {
namespace {

using access::testing::kDevUUID;
using access::testing::kInstallDevKey;
using access::testing::kSessionToken;
using access::testing::NowMs;
using access::testing::TestDevice;
using access::testing::TestSession;
using talvoro::testing::HasError;
using talvoro::testing::IsOk;

TEST(RequestExtraTest, Constructors) {
  struct Case {
    RequestExtra got;
    RequestExtra want;
  };
  // The first row pads its texts and uses another spelling of the protocol; "xray_only" passes
  // because the constructor does not check the preference against a list. The wanted records spell
  // out the format tag, so a change of kRequestFormat fails here.
  const Case cases[] = {
      {NewRequestExtra("  xray_only ", " SOCKS5 ", " reality ", " tcp "),
       {"qev_access_backend_req_v1", "xray_only", "socks", "reality", "tcp"}},
      {NewRequestExtra("xray_preferred", "VLESS", "", ""),
       {"qev_access_backend_req_v1", "xray_preferred", "vless", "", ""}},
      {PreferSocks(), {"qev_access_backend_req_v1", "xray_preferred", "socks", "", ""}},
      {PreferVLESS(), {"qev_access_backend_req_v1", "xray_preferred", "vless", "", ""}},
      {DefaultRequestExtra(), {"qev_access_backend_req_v1", "xray_preferred", "socks", "", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(NewResolveRequestTest, FillsDefaultsAndNormalises) {
  auth::Session session = TestSession();
  // Blanks in front and a line break behind, which normalising must remove; the stored token is
  // compared with the bare one.
  session.Token = std::string("  ") + kSessionToken + "\n";
  session.AccessSessionID = "as-1";
  device::Info device = TestDevice();
  device.DevUUID = base::ToUpperASCII(kDevUUID);
  // Taken before the call, so that the creation time can be held between this and a later reading.
  // Both bounds are inclusive, since all three readings may fall in the same millisecond.
  const int64_t before = NowMs();

  auto request = NewResolveRequest(session, Target{}, RequestExtra{}, device);
  ASSERT_THAT(request, IsOk());
  EXPECT_EQ(request->Session.Token, kSessionToken);
  EXPECT_EQ(request->Session.UserID, 42);
  EXPECT_EQ(request->Session.AccessSessionID, "as-1");
  EXPECT_EQ(request->Extra, DefaultRequestExtra());
  Target recommended;
  recommended.Kind = "recommended";
  recommended.Recommended = true;
  EXPECT_EQ(request->Target, recommended);
  EXPECT_EQ(request->Device.DevUUID, kDevUUID);
  EXPECT_GE(request->LoginSeqMs, before);
  EXPECT_LE(request->LoginSeqMs, NowMs());
  ASSERT_EQ(request->RequestNonce.size(), 32u);
  // No character outside the lower-case hex digits may occur; npos means none was found.
  EXPECT_EQ(request->RequestNonce.find_first_not_of("0123456789abcdef"), std::string::npos);

  // A given target and extra are kept; every request draws its own nonce.
  Target country;
  country.Kind = "country";
  country.Country = "de";
  auto second = NewResolveRequest(session, country, PreferVLESS(), device);
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(second->Target, country);
  EXPECT_EQ(second->Extra, PreferVLESS());
  EXPECT_NE(second->RequestNonce, request->RequestNonce);
}

TEST(NewResolveRequestTest, Refusals) {
  struct Case {
    const char* name;
    std::function<void(auth::Session&, RequestExtra&, device::Info&)> change;
    const char* error;
  };
  // The foreign format has to be a non-empty tag: an empty Format would be replaced by the default
  // extra and pass. The inputs are otherwise valid, so each row reaches the check it is named
  // after. The short devuuid is the test id without its first character.
  const Case cases[] = {
      {"blank token", [](auth::Session& s, RequestExtra&, device::Info&) { s.Token = "  "; },
       "access resolve request has invalid session token: token is required"},
      {"token with a blank", [](auth::Session& s, RequestExtra&, device::Info&) { s.Token = "ab cd"; },
       "access resolve request has invalid session token: token contains invalid characters"},
      {"uid 0", [](auth::Session& s, RequestExtra&, device::Info&) { s.UserID = 0; },
       "access resolve request missing uid"},
      {"negative uid", [](auth::Session& s, RequestExtra&, device::Info&) { s.UserID = -3; },
       "access resolve request missing uid"},
      {"devuuid of 31 characters",
       [](auth::Session&, RequestExtra&, device::Info& d) { d.DevUUID = std::string(kDevUUID).substr(1); },
       "access resolve request has invalid device info: invalid devuuid: must be 32 lowercase hex characters"},
      {"no nettype", [](auth::Session&, RequestExtra&, device::Info& d) { d.NetType = 0; },
       "access resolve request has invalid device info: nettype is required"},
      {"foreign format", [](auth::Session&, RequestExtra& e, device::Info&) { e.Format = "qev_access_backend_v1"; },
       "access resolve request has invalid extra format"},
      {"no backend preference", [](auth::Session&, RequestExtra& e, device::Info&) { e.BackendPreference = " "; },
       "access resolve request missing backend preference"},
      {"tcp protocol", [](auth::Session&, RequestExtra& e, device::Info&) { e.PreferredProtocol = "tcp"; },
       "access resolve request has unsupported preferred protocol"},
      {"empty protocol", [](auth::Session&, RequestExtra& e, device::Info&) { e.PreferredProtocol = ""; },
       "access resolve request has unsupported preferred protocol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auth::Session session = TestSession();
    // Starting from PreferSocks keeps Format set, so the rows that blank the preference or the
    // protocol keep their change instead of having the default extra put in its place.
    RequestExtra extra = PreferSocks();
    device::Info device = TestDevice();
    c.change(session, extra, device);
    EXPECT_THAT(NewResolveRequest(session, Target{}, extra, device), HasError(c.error));
  }
}

// Validates copies of one good request, altering the two fields that NewResolveRequest fills in
// itself; callers of that function have no way to pass bad ones.
TEST(ResolveRequestTest, ValidateChecksLoginSeqAndNonce) {
  auto made = NewResolveRequest(TestSession(), Target{}, PreferSocks(), TestDevice());
  ASSERT_THAT(made, IsOk());
  struct Case {
    int64_t loginSeqMs;
    std::string nonce;
    const char* error;  // "" when valid
  };
  // 1 is the smallest login sequence accepted. The refused nonces are 31 digits long, 32
  // characters ending in the non-hex "g", and empty.
  const Case cases[] = {
      {1, "00112233445566778899aabbccddeeff", ""},
      {1, " 00112233445566778899AABBCCDDEEFF ", ""},
      {0, "00112233445566778899aabbccddeeff", "access resolve request missing loginseq"},
      {-1, "00112233445566778899aabbccddeeff", "access resolve request missing loginseq"},
      {1, "00112233445566778899aabbccddeef",
       "access resolve request has invalid request nonce: must be 32 lowercase hex characters"},
      {1, "00112233445566778899aabbccddeefg",
       "access resolve request has invalid request nonce: must be 32 lowercase hex characters"},
      {1, "", "access resolve request has invalid request nonce: must be 32 lowercase hex characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nonce);
    ResolveRequest request = *made;
    request.LoginSeqMs = c.loginSeqMs;
    request.RequestNonce = c.nonce;
    if (*c.error == '\0') {
      EXPECT_THAT(request.Validate(), IsOk());
    } else {
      EXPECT_THAT(request.Validate(), HasError(c.error));
    }
  }
  // The target is carried, never checked.
  ResolveRequest odd = *made;
  odd.Target.Kind = "nonsense";
  EXPECT_THAT(odd.Validate(), IsOk());
}

TEST(ResolveRequestTest, RefusesToBeWrittenAsJSON) {
  auto request = NewResolveRequest(TestSession(), Target{}, PreferSocks(), TestDevice());
  ASSERT_THAT(request, IsOk());
  EXPECT_THAT(ToJson(*request),
              HasError("access ResolveRequest contains a session token; use BuildProviderRequest for JSON payloads"));
  // A default request holds no token and is refused too, so the refusal does not depend on the
  // contents.
  EXPECT_THAT(ToJson(ResolveRequest{}),
              HasError("access ResolveRequest contains a session token; use BuildProviderRequest for JSON payloads"));
}

TEST(BuildProviderRequestTest, BodyInWireOrder) {
  // "socks5" reaches the body as "socks" and " ws " as "ws"; "tls" does not appear, because the
  // capabilities have no security member.
  RequestExtra extra = NewRequestExtra("xray_preferred", "socks5", "tls", " ws ");
  auto request = NewResolveRequest(TestSession(), Target{}, extra, TestDevice());
  ASSERT_THAT(request, IsOk());
  auto body = BuildProviderRequest(*request);
  ASSERT_THAT(body, IsOk());
  // Comparing the encoded text also fixes the order of the members. The bundle id comes from the
  // build, so it is asked for and not spelled out.
  EXPECT_EQ(base::Encode(ToJson(*body)),
            std::string(R"({"uid":42,"token":")") + kSessionToken +
                R"(","client":{"platform":"linux","app":"linux_client","version":"0.1.3","device_id":")" + kDevUUID +
                R"(","install_id":")" + kInstallDevKey + R"(","arch":"amd64","os_version":"linux","bundle_id":")" +
                std::string(BundleID()) +
                R"("},"capabilities":{"xray":true,"preferred_protocol":"socks","preferred_transport":"ws"}})");

  // An invalid request builds nothing.
  ResolveRequest broken = *request;
  // LoginSeqMs is not part of the body, yet a bad value still stops it, as BuildProviderRequest
  // runs Validate first.
  broken.LoginSeqMs = 0;
  EXPECT_THAT(BuildProviderRequest(broken), HasError("access resolve request missing loginseq"));
}

TEST(BuildProviderRequestTest, OmitsEmptyMembersAndWritesAProofWhenGiven) {
  device::Info device = TestDevice();
  // A blank version is trimmed to nothing and left out of the JSON, while an empty machine mode
  // and a blank OS version get defaults.
  device.ClientVersion = " ";
  device.MachineMode = "";
  device.OSVersion = "  ";
  AdapterClient client = AdapterClientFromDevice(device);
  EXPECT_EQ(client.Arch, "amd64");
  EXPECT_EQ(client.OSVersion, "linux");
  // AdapterClientFromDevice fills this from the build setting, so it is cleared by hand to see the
  // member left out.
  client.BundleID = "";
  EXPECT_EQ(base::Encode(ToJson(client)), std::string(R"({"platform":"linux","app":"linux_client","device_id":")") +
                                              kDevUUID + R"(","install_id":")" + kInstallDevKey +
                                              R"(","arch":"amd64","os_version":"linux"})");
  // Only outer blanks go: "Debian 12" keeps its inner one.
  device.MachineMode = " arm64 ";
  device.OSVersion = " Debian 12 ";
  EXPECT_EQ(AdapterClientFromDevice(device).Arch, "arm64");
  EXPECT_EQ(AdapterClientFromDevice(device).OSVersion, "Debian 12");

  EXPECT_EQ(base::Encode(ToJson(AdapterCapabilities{})), R"({"xray":true})");

  ProviderRequest request;
  // Filled in by hand, since BuildProviderRequest sets no proof. ToJson does no checking, so the
  // missing device id is written as an empty text.
  request.UserID = 7;
  request.Token = "t";
  request.Client.Platform = "linux";
  request.DeviceProof = AdapterDeviceProof{.KeyID = "k", .Nonce = "n", .TimestampMs = 5, .Signature = "s"};
  EXPECT_EQ(base::Encode(ToJson(request)),
            R"({"uid":7,"token":"t","client":{"platform":"linux","device_id":""},"capabilities":{"xray":true},)"
            R"("device_proof":{"key_id":"k","nonce":"n","timestamp_ms":5,"signature":"s"}})");
}

TEST(BuildAdapterSessionRequestTest, BodyAndRefusals) {
  auth::Session session = TestSession();
  session.AccessSessionID = "  as-77  ";
  device::Info device = TestDevice();
  // Capitals here and lower case in the expected text show that the device is normalised before
  // the client record is made.
  device.InstallDevKey = base::ToUpperASCII(kInstallDevKey);
  auto body = BuildAdapterSessionRequest(session, device);
  ASSERT_THAT(body, IsOk());
  EXPECT_EQ(base::Encode(ToJson(*body)),
            std::string(R"({"session_id":"as-77","uid":42,"token":")") + kSessionToken +
                R"(","client":{"platform":"linux","app":"linux_client","version":"0.1.3","device_id":")" + kDevUUID +
                R"(","install_id":")" + kInstallDevKey + R"(","arch":"amd64","os_version":"linux","bundle_id":")" +
                std::string(BundleID()) + R"("}})");

  struct Case {
    const char* name;
    std::function<void(auth::Session&, device::Info&)> change;
    const char* error;
  };
  const Case cases[] = {
      {"no token", [](auth::Session& s, device::Info&) { s.Token = ""; },
       "access session request has invalid session token: token is required"},
      {"uid 0", [](auth::Session& s, device::Info&) { s.UserID = 0; }, "access session request missing uid"},
      {"blank session id", [](auth::Session& s, device::Info&) { s.AccessSessionID = " \t"; },
       "access session request missing session id"},
      {"bad device", [](auth::Session&, device::Info& d) { d.DevType = 5; },
       "access session request has invalid device info: invalid devtype: 5"},
      // The token is checked first.
      {"everything wrong",
       [](auth::Session& s, device::Info& d) {
         // With a good token the missing uid would be reported next, before the device.
         s.Token = "";
         s.UserID = 0;
         d.DevType = 5;
       },
       "access session request has invalid session token: token is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied from the session above, whose session id is set. The change then works on the copy,
    // so no row affects the next.
    auth::Session s = session;
    device::Info d = TestDevice();
    c.change(s, d);
    EXPECT_THAT(BuildAdapterSessionRequest(s, d), HasError(c.error));
  }
}

}  // namespace
}  // namespace talvoro::access
