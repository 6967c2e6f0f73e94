/*
 * Drives the account RPC code from the outside in: first the protobuf envelope and the reply
 * parsing as pure functions, then endpoint handling, then single attempts, failover and logins
 * against local servers. A call runs from the endpoint list through a certificate check and one
 * form post per endpoint to an unwrapped payload, and the tests enter that path at different
 * depths. Settings are process-wide state, so a test that needs its own endpoints, pin or names
 * holds a ScopedSettings for as long as its calls run. Expected error texts are mostly compared
 * whole, so a changed message or a changed order of checks shows up here.
 */
#include "auth/rpc.h"

#include <mutex>

#include "auth/login.h"
#include "auth/proto.h"
#include "auth/settings.h"
#include "auth/testing/fake_proxy.h"
#include "base/crypto.h"
#include "base/net.h"
#include "base/strings.h"
#include "tests/auth/https_server.h"
#include "tests/auth/tls_certs.h"
#include "tests/scoped_env.h"
#include "tests/testing.h"

namespace talvoro::auth {
namespace {

using namespace std::chrono_literals;
using base::Background;
using base::Result;
using talvoro::auth::testing::Bytes;
using talvoro::auth::testing::DecodeProxyRequest;
using talvoro::auth::testing::ProxyCall;
using talvoro::auth::testing::ProxyReply;
using talvoro::auth::testing::ProxyReplyBody;
using talvoro::auth::testing::SettingsWith;
using talvoro::auth::testing::TestDevice;
using talvoro::auth::testing::TestSession;
using talvoro::auth::testing::TestTrust;
using talvoro::testing::HasError;
using talvoro::testing::HasErrorContaining;
using talvoro::testing::IsOk;
using talvoro::testing::MakeIssued;
using talvoro::testing::MakeSelfSigned;
using talvoro::testing::ReceivedRequest;
using talvoro::testing::Reply;
using talvoro::testing::ScopedEnv;
using talvoro::testing::ServerSpec;
using talvoro::testing::TestCert;
using talvoro::testing::TestHTTPServer;
using talvoro::testing::UnusedPort;
using talvoro::testing::WithValidity;

using talvoro::auth::testing::kDevUUID;
using talvoro::auth::testing::kInstallDevKey;
using talvoro::auth::testing::kSessionToken;

// The failover error puts each endpoint after the first on a new line, so splitting at "\n" gives
// one entry per endpoint.
std::vector<std::string> lines(const std::string& text) { return base::Split(text, "\n"); }

// A login reply payload for uid 1001.
std::string loginPayload() {
  // The user message is built first and then nested as field 2 of the reply, because its length
  // has to be known before it can be embedded. The e-mail carries a space on both sides; a login
  // must return it trimmed.
  std::string user;
  appendVarintField(user, 1, 1001);
  appendBytesField(user, 2, "tok-from-login");
  appendBytesField(user, 13, " user@example.net ");
  std::string payload;
  appendBytesField(payload, 2, user);
  return payload;
}

// Answers only a well-formed login call. Anything else gets a 400, which turns into a failed login
// in the test, so a wrong envelope cannot pass unnoticed.
Reply answerLogin(const ReceivedRequest& r) {
  ProxyCall call = DecodeProxyRequest(r);
  if (!call.error.empty() || call.method != "signup.LoginByUid") {
    Reply bad;
    bad.status = 400;
    bad.reason = "Bad Request";
    return bad;
  }
  return ProxyReply(loginPayload());
}

// The reason is passed in along with the number because the client's error repeats both, as in
// "502 Bad Gateway".
Reply withStatus(int status, std::string reason, std::string body = "") {
  Reply r;
  r.status = status;
  r.reason = std::move(reason);
  r.body = std::move(body);
  return r;
}

// Leaves the status at the Reply default and skips the base64 and protobuf wrapping of ProxyReply,
// so a test can send malformed JSON or a failing code.
Reply rawBody(std::string body) {
  Reply r;
  r.body = std::move(body);
  return r;
}

// ---- messages ----

TEST(RPCEnvelope, EncodesTheLoginEnvelopeByteForByte) {
  // The app name is part of the envelope, so it is set to a known seven-letter text; the expected
  // bytes then don't depend on the build's settings.
  Settings settings = BuildSettings();
  settings.appName = "talvoro";
  ScopedSettings scoped(settings);
  const device::Info d = TestDevice();
  const std::string deviceMessage = encodeDeviceInfo(d);
  // Each tag is the field number times 8 plus the wire type: 0x0a is field 1 with bytes, 0x22 is
  // field 4, and 0x11 is the 17 characters of the method. Uid 0 and the empty token leave fields 2
  // and 3 out, but the empty body is still written as 0x2a 0x00. The device length fits one byte
  // because the message stays below 128 bytes.
  std::string want = Bytes({0x0a, 0x07}) + "talvoro" + Bytes({0x22, 0x11}) + "signup.LoginByUid" +
                     Bytes({0x2a, 0x00, 0x32, static_cast<int>(deviceMessage.size())}) + deviceMessage;
  EXPECT_EQ(encodeHTTPProxyRequestWithAuth("signup.LoginByUid", "", 0, "", d), want);
}

TEST(RPCEnvelope, CarriesUidAndTokenOfAuthenticatedCalls) {
  Settings settings = BuildSettings();
  settings.appName = "talvoro";
  ScopedSettings scoped(settings);
  const device::Info d = TestDevice();
  const std::string deviceMessage = encodeDeviceInfo(d);
  const std::string body = Bytes({0x0a, 0x02, 'a', 'b'});
  // Uid 300 takes two varint bytes: 0xac gives the low seven bits, 44, and 0x02 adds 2 * 128 =
  // 256. The token follows as field 3, ahead of the method, and 0x17 is the method's 23
  // characters.
  std::string want = Bytes({0x0a, 0x07}) + "talvoro" + Bytes({0x10, 0xac, 0x02, 0x1a, 0x03}) + "tok" +
                     Bytes({0x22, 0x17}) + "allot.GetClusterRegions" + Bytes({0x2a, 0x04}) + body +
                     Bytes({0x32, static_cast<int>(deviceMessage.size())}) + deviceMessage;
  EXPECT_EQ(encodeHTTPProxyRequestWithAuth("allot.GetClusterRegions", body, 300, "tok", d), want);

  // No method and a negative uid leave their fields out.
  std::string bare = Bytes({0x0a, 0x07}) + "talvoro" +
                     Bytes({0x2a, 0x00, 0x32, static_cast<int>(deviceMessage.size())}) + deviceMessage;
  // A negative uid is treated like 0 and dropped, not sent as a ten-byte varint. The body and
  // device fields stay even in this smallest envelope.
  EXPECT_EQ(encodeHTTPProxyRequestWithAuth("", "", -5, "", d), bare);
}

TEST(RPCEnvelope, EncodesTheDeviceMessage) {
  const device::Info d = TestDevice();
  // Fields come in rising order with gaps: after field 5 (0x28) the next one is 9 (0x4a), and 12
  // is skipped between 0x5a and 0x6a. The numbers are plain varints, so 0x17 is 23 and 0x18 is 24.
  // The strings are prefixed with their length, 0x20 being 32 characters.
  std::string want = Bytes({0x0a, 0x20}) + kDevUUID + Bytes({0x12, 0x05}) + "0.1.3" + Bytes({0x1a, 0x05}) + "linux" +
                     Bytes({0x20, 0x17, 0x28, 0x06, 0x4a, 0x05}) + "en_US" + Bytes({0x52, 0x05}) + "amd64" +
                     Bytes({0x5a, 0x20}) + kInstallDevKey + Bytes({0x6a, 0x05}) + "linux" + Bytes({0x70, 0x18});
  EXPECT_EQ(encodeDeviceInfo(d), want);

  // mmc, mnc, carrierName and imsi are never sent; empty texts are left
  // out; the three numbers are always written.
  device::Info sparse;
  // These four get values on purpose: if the encoder began to send one of them, extra bytes would
  // appear in the comparison below.
  sparse.MMC = "262";
  sparse.MNC = "01";
  sparse.CarrierName = "carrier";
  sparse.IMSI = "imsi";
  EXPECT_EQ(encodeDeviceInfo(sparse), Bytes({0x20, 0x00, 0x28, 0x00, 0x70, 0x00}));

  device::Info negative = sparse;
  // A negative number is widened to 64 bits before encoding and no zigzag is used. For -1 that
  // means nine 0xff bytes of seven bits each, 63 bits, and a last 0x01 for the top bit.
  negative.Timezone = -1;
  EXPECT_EQ(encodeDeviceInfo(negative),
            Bytes({0x20, 0x00, 0x28, 0x00, 0x70, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}));
}

TEST(RPCEnvelope, ParsesTheProxyResponse) {
  struct Case {
    const char* what;
    std::string data;
    int32_t ret;
    std::string payload;
    const char* error;
  };
  for (const Case& c : {
           // An empty message is valid and gives the defaults; refusing an empty payload is left
           // to parseRPCProxyReply. A repeated field overwrites the earlier value, so ret goes
           // from 5 to 0. Fields 3 and 4 are unknown and are stepped over by their wire type. A
           // known field with the wrong wire type is an error: 0x0a is field 1 as bytes, 0x10 is
           // field 2 as a varint. The malformed case announces five bytes and then ends.
           Case{"empty", "", 0, "", nullptr},
           Case{"payload only", Bytes({0x12, 0x02, 'h', 'i'}), 0, "hi", nullptr},
           Case{"ret and payload", Bytes({0x08, 0x05, 0x12, 0x01, 'x'}), 5, "x", nullptr},
           Case{"later wins", Bytes({0x08, 0x05, 0x12, 0x01, 'x', 0x08, 0x00, 0x12, 0x01, 'y'}), 0, "y", nullptr},
           Case{"negative ret", Bytes({0x08, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}), -2, "",
                nullptr},
           Case{"unknown skipped", Bytes({0x1a, 0x01, 'z', 0x20, 0x07, 0x12, 0x01, 'p'}), 0, "p", nullptr},
           Case{"ret as bytes", Bytes({0x0a, 0x00}), 0, "", "login HTTP RPC proxy response has invalid ret"},
           Case{"payload as varint", Bytes({0x10, 0x01}), 0, "",
                "login HTTP RPC proxy response has invalid rpc payload"},
           Case{"malformed", Bytes({0x12, 0x05}), 0, "", "protobuf field length exceeds payload"},
       }) {
    Result<HTTPProxyResponse> got = parseHTTPProxyResponse(c.data);
    if (c.error != nullptr) {
      EXPECT_THAT(got, HasError(c.error)) << c.what;
      continue;
    }
    ASSERT_THAT(got, IsOk()) << c.what;
    EXPECT_EQ(got->Ret, c.ret) << c.what;
    EXPECT_EQ(got->Payload, c.payload) << c.what;
  }
}

TEST(RPCEnvelope, ReadsTheProxyCodeForms) {
  struct Case {
    const char* raw;
    const char* code;
    bool ok;
  };
  // A missing, null or empty code counts as success, and so do 0 and 200 as number or string. The
  // comparison is on text, which is why 200.0 fails. The exact strings "0" and "200" keep their
  // quotes in the returned code, while other strings are unquoted and trimmed first, so " 200 "
  // inside quotes still succeeds. Objects and arrays come back as their raw JSON.
  for (const Case& c : {
           Case{"", "", true},
           Case{"0", "0", true},
           Case{" 200 ", "200", true},
           Case{"\"0\"", "\"0\"", true},
           Case{"\"200\"", "\"200\"", true},
           Case{"null", "", true},
           Case{"\"\"", "", true},
           Case{"\" 200 \"", "200", true},
           Case{"\"500\"", "500", false},
           Case{"403", "403", false},
           Case{"200.0", "200.0", false},
           Case{"true", "true", false},
           Case{"{\"a\":1}", "{\"a\":1}", false},
           Case{"[0]", "[0]", false},
           Case{"\" busy \"", "busy", false},
       }) {
    RPCProxyCode got = rpcProxyCode(c.raw);
    EXPECT_EQ(got.code, c.code) << c.raw;
    EXPECT_EQ(got.ok, c.ok) << c.raw;
  }
}

TEST(RPCEnvelope, RedactsEverySecret) {
  EXPECT_EQ(redactSecrets("token abc123 and abc123 again", {"abc123"}), "token [redacted] and [redacted] again");
  // Secrets are trimmed before the search, so " 12345 " also hides a bare 12345. Blank ones must
  // be skipped, since an empty search text would match at every position.
  EXPECT_EQ(redactSecrets("user 12345 pw hunter2", {" 12345 ", "hunter2", "", "  "}), "user [redacted] pw [redacted]");
  // Matches don't overlap: the search goes on after the replaced text, so four letters hold two
  // matches, not three.
  EXPECT_EQ(redactSecrets("aaaa", {"aa"}), "[redacted][redacted]");
  EXPECT_EQ(redactSecrets("nothing here", {"secret"}), "nothing here");
  EXPECT_EQ(redactSecrets("", {"x"}), "");
}

// ---- endpoints ----

TEST(RPCEndpoints, NormalizesTheProxyPath) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The suffix counts only as a whole path segment, so "/myrpcproxy" still gets "/rpcproxy" added.
  // Trailing slashes are ignored for that test: a path that already has the segment is kept as
  // written, slashes included, while other paths lose them before the segment is appended. The
  // addition goes to the path, so a query stays behind it.
  for (const Case& c : {
           Case{"https://192.0.2.10", "https://192.0.2.10/rpcproxy"},
           Case{"https://192.0.2.10:8443/", "https://192.0.2.10:8443/rpcproxy"},
           Case{"https://h.example///", "https://h.example/rpcproxy"},
           Case{"https://h.example/base/", "https://h.example/base/rpcproxy"},
           Case{"https://h.example/base", "https://h.example/base/rpcproxy"},
           Case{"https://h.example/myrpcproxy", "https://h.example/myrpcproxy/rpcproxy"},
           Case{"https://h.example/rpcproxy/", "https://h.example/rpcproxy/"},
           Case{"https://h.example/x/rpcproxy//", "https://h.example/x/rpcproxy//"},
           Case{"https://h.example/rpcproxy", "https://h.example/rpcproxy"},
           Case{"https://h.example/a?x=1", "https://h.example/a/rpcproxy?x=1"},
           Case{"http://[::1]:8080", "http://[::1]:8080/rpcproxy"},
       }) {
    Result<std::string> got = normalizeRPCProxyEndpoint(c.in);
    ASSERT_THAT(got, IsOk()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // A URL that cannot be parsed is refused here, before an attempt is made, and the error quotes
  // the text as it was given.
  EXPECT_THAT(normalizeRPCProxyEndpoint("https://h:x/"),
              HasError("parse \"https://h:x/\": invalid port \":x\" after host"));
}

TEST(RPCEndpoints, ValidatesSchemesAndHosts) {
  struct Case {
    const char* url;
    const char* error;  // nullptr: accepted
  };
  for (const Case& c : {
           Case{"https://192.0.2.10/rpcproxy", nullptr},
           Case{"HTTPS://rpc.example/rpcproxy", nullptr},
           Case{"http://127.0.0.1:8080/rpcproxy", nullptr},
           Case{"http://127.8.9.1/rpcproxy", nullptr},
           Case{"http://localhost/rpcproxy", nullptr},
           Case{"http://LocalHost:81", nullptr},
           Case{"http://[::1]:8080/rpcproxy", nullptr},
           Case{"https:///rpcproxy", "login HTTP RPC endpoint missing host"},
           Case{"http:///rpcproxy", "login HTTP RPC endpoint missing host"},
           Case{"http://192.0.2.10/rpcproxy", "login HTTP RPC only allows http for loopback endpoints"},
           Case{"http://localhost.example/", "login HTTP RPC only allows http for loopback endpoints"},
           Case{"http://[::2]/", "login HTTP RPC only allows http for loopback endpoints"},
           Case{"ftp://192.0.2.10/rpcproxy", "unsupported login HTTP RPC endpoint scheme: ftp"},
           Case{"/rpcproxy", "unsupported login HTTP RPC endpoint scheme: "},
           Case{"https://h:x/", "parse \"https://h:x/\": invalid port \":x\" after host"},
       }) {
    if (c.error == nullptr) {
      EXPECT_THAT(ValidateLoginEndpoint(c.url), IsOk()) << c.url;
    } else {
      EXPECT_THAT(ValidateLoginEndpoint(c.url), HasError(c.error)) << c.url;
    }
  }
  EXPECT_TRUE(isLoopbackHost(" LOCALHOST "));
  EXPECT_TRUE(isLoopbackHost("127.255.0.1"));
  EXPECT_TRUE(isLoopbackHost("::1"));
  // The function expects a host already taken out of its URL. The brackets of an IPv6 literal
  // belong to the URL, so "[::1]" is not recognized while "::1" is.
  EXPECT_FALSE(isLoopbackHost("[::1]"));
  EXPECT_FALSE(isLoopbackHost("128.0.0.1"));
  EXPECT_FALSE(isLoopbackHost(""));
}

TEST(RPCEndpoints, TakesTheConfiguredEndpointOrTheBuiltInList) {
  PasswordLoginClient configured;
  // Whitespace around the configured text is removed before parsing, and the result is a list of
  // one, so a configured endpoint has no failover to the built-in ones.
  configured.Endpoint = "  https://rpc.example/base/  ";
  Result<std::vector<std::string>> one = configured.endpoints();
  ASSERT_THAT(one, IsOk());
  EXPECT_EQ(*one, std::vector<std::string>{"https://rpc.example/base/rpcproxy"});

  configured.Endpoint = "https://h:x";
  EXPECT_THAT(configured.endpoints(), HasError("parse \"https://h:x\": invalid port \":x\" after host"));

  // With no Endpoint set, the list is read from the settings in force at the time of the call and
  // keeps its order, which is the order of the attempts.
  ScopedSettings scoped(SettingsWith({"https://192.0.2.1:8443", "https://192.0.2.2/"}, ""));
  Result<std::vector<std::string>> builtIn = PasswordLoginClient{}.endpoints();
  ASSERT_THAT(builtIn, IsOk());
  EXPECT_EQ(*builtIn, (std::vector<std::string>{"https://192.0.2.1:8443/rpcproxy", "https://192.0.2.2/rpcproxy"}));
}

TEST(RPCSettings, ScopedSettingsPutBackWhatWasInForce) {
  // A copy of the build's values to compare with at the end. The last checks also rely on earlier
  // tests having released their own overrides.
  const Settings built = BuildSettings();
  {
    ScopedSettings outer(SettingsWith({"https://192.0.2.1"}, "outer"));
    {
      // Scopes must nest: each one puts back what it found when it was made, so leaving the inner
      // scope brings back "outer", not the build's values.
      ScopedSettings inner(SettingsWith({}, "inner"));
      EXPECT_EQ(CurrentSettings().pinnedCertSHA256, "inner");
    }
    EXPECT_EQ(CurrentSettings().pinnedCertSHA256, "outer");
    EXPECT_EQ(CurrentSettings().endpoints, std::vector<std::string>{"https://192.0.2.1"});
  }
  EXPECT_EQ(CurrentSettings().pinnedCertSHA256, built.pinnedCertSHA256);
  EXPECT_EQ(CurrentSettings().endpoints, built.endpoints);
}

TEST(RPCEndpoints, RefusesAnEmptyBuiltInList) {
  // An empty list is an error of its own; otherwise a call would run through no attempts and
  // report a failure on 0 endpoints.
  ScopedSettings scoped(SettingsWith({}, ""));
  EXPECT_THAT(PasswordLoginClient{}.endpoints(), HasError("login HTTP RPC endpoint is not configured"));
}

TEST(RPCEndpoints, BuildsInSixHTTPSEndpointsWithAddressLiterals) {
  const Settings& built = BuildSettings();
  ASSERT_EQ(built.endpoints.size(), 6u);
  for (size_t i = 0; i < built.endpoints.size(); ++i) {
    auto url = base::ParseURL(built.endpoints[i]);
    ASSERT_THAT(url, IsOk()) << built.endpoints[i];
    EXPECT_EQ(url->scheme, "https");
    // Address literals let the client connect without a name lookup. They are also the host that
    // the fallback certificate check compares with.
    auto addr = base::ParseAddr(url->Hostname());
    ASSERT_THAT(addr, IsOk()) << built.endpoints[i];
    EXPECT_TRUE(addr->Is4());
    EXPECT_EQ(url->path, "");
    // Only the first entry names a port; an empty Port() leaves the others on the default port of
    // https.
    EXPECT_EQ(url->Port(), i == 0 ? "8443" : "") << built.endpoints[i];
  }
  // A SHA-256 digest has 32 bytes, so its hex form has 64 characters. A shorter or non-hex pin
  // could never equal a leaf's digest.
  EXPECT_EQ(built.pinnedCertSHA256.size(), 64u);
  EXPECT_THAT(base::HexDecode(built.pinnedCertSHA256), IsOk());
  EXPECT_FALSE(built.appName.empty());
  EXPECT_FALSE(built.userAgent.empty());
}

// ---- one attempt: the proxy's reply ----

class RPCProxyReply : public ::testing::Test {
 protected:
  // Replies with whatever body the test sets.
  std::mutex mu_;
  std::string body_;  // guarded by mu_
  // Declared after the mutex and the body because its handler uses both through `this`. Members
  // are destroyed in reverse order, so the server goes first and no handler is left using a
  // destroyed mutex.
  TestHTTPServer server_{[this](const ReceivedRequest&) {
    std::lock_guard lock(mu_);
    return rawBody(body_);
  }};

  Result<std::string> attempt(std::string body) {
    {
      // The lock is released before the call below. The handler needs the same mutex to answer, so
      // holding it while waiting for the reply would block both sides.
      std::lock_guard lock(mu_);
      body_ = std::move(body);
    }
    PasswordLoginClient client;
    // Calls the single attempt directly, so errors arrive without the "failed on N endpoint(s)"
    // text that callHTTPRPC puts in front.
    return client.callHTTPRPCOnce(Background(), server_.URL("/rpcproxy"), "rpcbody=x");
  }
};

TEST_F(RPCProxyReply, UnwrapsThePayloadThroughEveryCodeForm) {
  const std::string result = base::Base64Encode(Bytes({0x12, 0x03, 'p', 'a', 'y'}));
  // Besides the code forms, these bodies show that spaces around the result are trimmed before
  // decoding, that key names match in any case, and that unknown keys are ignored.
  for (const std::string& body : {
           R"({"code":0,"result":")" + result + R"("})",
           R"({"result":")" + result + R"("})",
           R"({"code":"0","result":")" + result + R"("})",
           R"({"code":200,"result":")" + result + R"("})",
           R"({"code":"200","result":" )" + result + R"( "})",
           R"({"code":null,"result":")" + result + R"("})",
           R"({"code":"","result":")" + result + R"("})",
           R"({"CODE":0,"Result":")" + result + R"(","extra":[1,2]})",
       }) {
    Result<std::string> got = attempt(body);
    ASSERT_THAT(got, IsOk()) << body;
    EXPECT_EQ(*got, "pay") << body;
  }
}

TEST_F(RPCProxyReply, RefusesFailingAndMalformedReplies) {
  auto b64 = [](std::initializer_list<int> v) { return base::Base64Encode(Bytes(v)); };
  struct Case {
    std::string body;
    std::string error;
  };
  for (const Case& c : {
           // The cases pin down the order of the checks. The code is judged before the result, so
           // code 403 is reported although a result is present, and code "500" although none is.
           // Base64 must be padded: a text of seven characters is refused. Inside the message, ret
           // is judged before the payload, so ret=3 wins even with a payload. The byte 0x0b is
           // field 1 with wire type 3, which the reader doesn't support.
           Case{R"({"code":0,"result":""})", "login HTTP RPC response missing result"},
           Case{R"({"code":0,"result":"   "})", "login HTTP RPC response missing result"},
           Case{R"({"code":0})", "login HTTP RPC response missing result"},
           Case{R"({"code":"500"})", "login HTTP RPC failed code=500"},
           Case{R"({"code":403,"result":"AAAA"})", "login HTTP RPC failed code=403"},
           Case{R"({"code":true})", "login HTTP RPC failed code=true"},
           Case{R"({"code":{"why":"no"}})", R"(login HTTP RPC failed code={"why":"no"})"},
           Case{R"({"code":" busy "})", "login HTTP RPC failed code=busy"},
           Case{R"({"code":0,"result":"not base64!"})", "login HTTP RPC response has invalid result encoding"},
           Case{R"({"code":0,"result":"EgNwYXk"})", "login HTTP RPC response has invalid result encoding"},
           Case{R"({"code":0,"result":")" + b64({0x08, 0x03, 0x12, 0x01, 'p'}) + R"("})",
                "login HTTP RPC proxy failed ret=3"},
           Case{R"({"code":0,"result":")" + b64({0x08, 0x00}) + R"("})",
                "login HTTP RPC proxy response missing rpc payload"},
           Case{R"({"code":0,"result":")" + b64({0x12, 0x00}) + R"("})",
                "login HTTP RPC proxy response missing rpc payload"},
           Case{R"({"code":0,"result":")" + b64({0x0a, 0x00}) + R"("})",
                "login HTTP RPC proxy response has invalid ret"},
           Case{R"({"code":0,"result":")" + b64({0x0b}) + R"("})", "unsupported protobuf wire type: 3"},
           Case{R"({"result":5})", "json: cannot unmarshal number into rpcProxyJSONResponse.result of type string"},
       }) {
    EXPECT_THAT(attempt(c.body), HasError(c.error)) << c.body;
  }
  // Only the prefix is compared, because the rest of the message is the JSON parser's own wording.
  Result<std::string> notJSON = attempt("<html>bad gateway</html>");
  EXPECT_THAT(notJSON, HasErrorContaining("json: "));
}

TEST_F(RPCProxyReply, LimitsTheReplyBody) {
  const std::string result = base::Base64Encode(Bytes({0x12, 0x01, 'k'}));
  const std::string reply = R"({"code":0,"result":")" + result + R"("})";
  // Spaces after the object are legal JSON, so the padded reply stays valid and only its size
  // decides. Exactly 262144 bytes pass; one more is refused.
  Result<std::string> atLimit = attempt(reply + std::string(kMaxRPCResponseBytes - reply.size(), ' '));
  ASSERT_THAT(atLimit, IsOk());
  EXPECT_EQ(*atLimit, "k");
  EXPECT_THAT(attempt(reply + std::string(kMaxRPCResponseBytes + 1 - reply.size(), ' ')),
              HasError("login HTTP RPC response exceeds 262144 bytes"));
  // Four MiB of spaces hold no JSON at all, yet the size error is reported: the limit is applied
  // before parsing.
  EXPECT_THAT(attempt(std::string(4 << 20, ' ')), HasError("login HTTP RPC response exceeds 262144 bytes"));
}

TEST(RPCAttempt, ReportsTheStatusLine) {
  struct Case {
    int status;
    const char* reason;
    const char* error;
  };
  for (const Case& c : {Case{502, "Bad Gateway", "login HTTP RPC returned 502 Bad Gateway"},
                        Case{404, "Not Found", "login HTTP RPC returned 404 Not Found"},
                        Case{307, "Temporary Redirect", "login HTTP RPC returned 307 Temporary Redirect"}}) {
    // The status is judged before the body's size, so a body of 524288 bytes doesn't turn the
    // error into the size message. The 307 is reported like other failures and not followed. The
    // handler may hold `c` by reference because the server ends with each pass of the loop.
    TestHTTPServer server([&c](const ReceivedRequest&) {
      // A huge error body is not what the caller is told about.
      return withStatus(c.status, c.reason, std::string(kMaxRPCResponseBytes * 2, 'x'));
    });
    EXPECT_THAT(PasswordLoginClient{}.callHTTPRPCOnce(Background(), server.URL("/rpcproxy"), "rpcbody=x"),
                HasError(c.error));
  }
}

TEST(RPCAttempt, PostsTheFormWithItsHeaders) {
  Settings settings = SettingsWith({}, "");
  // Set to a known text so the first request can be checked for the fallback; the second request
  // below carries the client's own value, trimmed.
  settings.userAgent = "Talvoro-Linux/phase1";
  ScopedSettings scoped(settings);
  TestHTTPServer server([](const ReceivedRequest&) { return ProxyReply("ok"); });
  PasswordLoginClient client;
  client.Endpoint = server.URL();  // plain http to loopback, no path
  const std::string body = Bytes({0x0a, 0x01, 'a'});
  Result<std::string> payload = client.callHTTPRPC(Background(), "m.Method", body, 7, "t0k", TestDevice());
  ASSERT_THAT(payload, IsOk());
  EXPECT_EQ(*payload, "ok");

  client.UserAgent = "  Custom-Agent/2 ";
  ASSERT_THAT(client.callHTTPRPC(Background(), "m.Method", body, 7, "t0k", TestDevice()), IsOk());

  std::vector<ReceivedRequest> got = server.Requests();
  ASSERT_EQ(got.size(), 2u);
  // Rebuilt with the same arguments as both calls. The envelope holds nothing random or
  // time-based, so equal inputs give equal bytes.
  const std::string envelope = encodeHTTPProxyRequestWithAuth("m.Method", body, 7, "t0k", TestDevice());
  for (const ReceivedRequest& r : got) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/rpcproxy");
    EXPECT_EQ(r.Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(r.Header("Cache-Control"), "no-transform");
    EXPECT_EQ(r.body, "rpcbody=" + base::QueryEscape(base::Base64Encode(envelope)));
    // Base64's "+", "/" and "=" travel escaped.
    std::string_view value = std::string_view(r.body).substr(8);
    // The value starts after the eight characters of "rpcbody=". A bare "+" in a form is read as a
    // space, which would spoil the base64 on the other side.
    EXPECT_EQ(value.find_first_of("+/="), std::string_view::npos) << r.body;
  }
  EXPECT_EQ(got[0].Header("User-Agent"), "Talvoro-Linux/phase1");
  EXPECT_EQ(got[1].Header("User-Agent"), "Custom-Agent/2");
}

TEST(RPCAttempt, RefusesPlainHTTPBeyondLoopbackBeforeSending) {
  PasswordLoginClient client;
  // The scheme rule is applied inside the attempt, not while the list is built. The message
  // therefore has the failover prefix and shows the normalized URL with its path.
  client.Endpoint = "http://192.0.2.10:9";
  EXPECT_THAT(client.callHTTPRPC(Background(), "m", "", 0, "", TestDevice()),
              HasError("login HTTP RPC failed on 1 endpoint(s): http://192.0.2.10:9/rpcproxy: "
                       "login HTTP RPC only allows http for loopback endpoints"));
  client.Endpoint = "ftp://192.0.2.10";
  EXPECT_THAT(client.callHTTPRPC(Background(), "m", "", 0, "", TestDevice()),
              HasError("login HTTP RPC failed on 1 endpoint(s): ftp://192.0.2.10/rpcproxy: "
                       "unsupported login HTTP RPC endpoint scheme: ftp"));
}

// ---- failover ----

TEST(RPCFailover, MovesOnUntilAnEndpointAnswers) {
  TestTrust trust;
  // OpenSSL takes its default trust store from these two variables. Pointing them at the test's
  // root file and an empty directory keeps the machine's own certificates out of the result.
  ScopedEnv certFile("SSL_CERT_FILE", trust.rootFile);
  ScopedEnv certDir("SSL_CERT_DIR", trust.emptyDir);
  TestCert leaf = MakeSelfSigned(ServerSpec({"rpc.invalid"}));
  TestHTTPServer failing([](const ReceivedRequest&) { return withStatus(502, "Bad Gateway", "upstream down"); }, &leaf);
  TestHTTPServer good(answerLogin, &leaf);
  const std::string dead = "https://127.0.0.1:" + std::to_string(UnusedPort());
  // The order matters: a port nobody listens on, then a server that answers 502, then the working
  // one. A failed connection and a failed status must both lead on to the next endpoint, and all
  // share one leaf so that a single pin fits.
  ScopedSettings scoped(SettingsWith({dead, failing.URL(), good.URL("/")}, leaf.SHA256Hex()));

  Result<LoginResult> login = PasswordLoginClient{}.Login(Background(), "12345", "pw", TestDevice());
  ASSERT_THAT(login, IsOk());
  EXPECT_EQ(login->UserID, 1001);
  // One request shows that the failing endpoint was passed over without a retry.
  EXPECT_EQ(failing.Requests().size(), 1u);
  ASSERT_EQ(good.Requests().size(), 1u);
  EXPECT_EQ(good.Requests()[0].target, "/rpcproxy");
}

TEST(RPCFailover, JoinsTheErrorsOfEveryEndpointInOrder) {
  TestCert leaf = MakeSelfSigned(ServerSpec({"rpc.invalid"}));
  TestHTTPServer failing([](const ReceivedRequest&) { return withStatus(502, "Bad Gateway"); }, &leaf);
  // Written with its path already in place, so normalization leaves it alone and the same text can
  // be looked for in the error.
  const std::string dead = "https://127.0.0.1:" + std::to_string(UnusedPort()) + "/rpcproxy";
  ScopedSettings scoped(SettingsWith({dead, failing.URL()}, leaf.SHA256Hex()));

  Result<std::string> got = PasswordLoginClient{}.callHTTPRPC(Background(), "m", "", 0, "", TestDevice());
  ASSERT_FALSE(got.ok());
  std::vector<std::string> text = lines(got.error().message());
  ASSERT_EQ(text.size(), 2u) << got.error().message();
  // The first endpoint's error shares its line with the summary, so two failures make two lines.
  // What follows the quoted URL comes from the network layer and is left unchecked.
  EXPECT_TRUE(text[0].starts_with("login HTTP RPC failed on 2 endpoint(s): " + dead + ": Post \"" + dead + "\": "))
      << text[0];
  EXPECT_EQ(text[1], failing.URL("/rpcproxy") + ": login HTTP RPC returned 502 Bad Gateway");
}

TEST(RPCFailover, ReportsAllSixBuiltInEndpoints) {
  std::vector<std::string> six;
  for (int i = 0; i < 6; ++i) six.push_back("https://127.0.0.1:" + std::to_string(UnusedPort()));
  // The pin plays no part here, since no connection gets as far as a certificate.
  ScopedSettings scoped(SettingsWith(six, std::string(64, '0')));
  Result<std::string> got = PasswordLoginClient{}.callHTTPRPC(Background(), "m", "", 0, "", TestDevice());
  ASSERT_FALSE(got.ok());
  std::vector<std::string> text = lines(got.error().message());
  ASSERT_EQ(text.size(), 6u) << got.error().message();
  EXPECT_TRUE(text[0].starts_with("login HTTP RPC failed on 6 endpoint(s): " + six[0] + "/rpcproxy: Post "));
  for (size_t i = 1; i < 6; ++i) EXPECT_TRUE(text[i].starts_with(six[i] + "/rpcproxy: Post ")) << text[i];
}

TEST(RPCFailover, AnEndedContextFailsEveryAttempt) {
  TestHTTPServer server(answerLogin);
  ScopedSettings scoped(SettingsWith({}, ""));
  PasswordLoginClient client;
  client.Endpoint = server.URL();
  auto [ctx, cancel] = base::WithCancel(Background());
  // Cancelled before the call, so the attempt ends with the context's error and the server sees no
  // request. The error still has the usual endpoint prefix.
  cancel();
  Result<std::string> got = client.callHTTPRPC(ctx, "m", "", 0, "", TestDevice());
  EXPECT_THAT(got, HasError("login HTTP RPC failed on 1 endpoint(s): " + server.URL("/rpcproxy") + ": Post \"" +
                            server.URL("/rpcproxy") + "\": context canceled"));
  EXPECT_TRUE(server.Requests().empty());
}

// ---- the proxy's certificate ----

class RPCCertificate : public ::testing::Test {
 protected:
  // Must come before the two environment members, whose initializers read its paths. On teardown
  // the variables are restored first and the trust files are given up last.
  TestTrust trust_;
  ScopedEnv certFile_{"SSL_CERT_FILE", trust_.rootFile};
  ScopedEnv certDir_{"SSL_CERT_DIR", trust_.emptyDir};

  // Logs in against a server presenting `leaf`, with `pin` as the pin.
  Result<LoginResult> loginWith(const TestCert& leaf, const std::string& pin, const std::string& host = "127.0.0.1",
                                size_t* requests = nullptr) {
    TestHTTPServer server(answerLogin, &leaf);
    // `host` goes into the URL, so it is also the name the fallback check looks for in the
    // certificate. A test picks the address or "localhost" to match the leaf it made.
    ScopedSettings scoped(SettingsWith({"https://" + host + ":" + std::to_string(server.port())}, pin));
    Result<LoginResult> got = PasswordLoginClient{}.Login(Background(), "12345", "pw", TestDevice());
    // Counted here because the server is local to this function. The count covers HTTP requests,
    // so 0 means the client gave up during the handshake and the password was never sent.
    if (requests != nullptr) *requests = server.Requests().size();
    return got;
  }
};

TEST_F(RPCCertificate, AcceptsThePinnedLeafWithoutNameOrChainCheck) {
  // Self-signed, for another name: only the pin can vouch for it.
  TestCert leaf = MakeSelfSigned(ServerSpec({"somewhere.invalid"}));
  // The pin is passed in upper case to show that the digest comparison ignores the case of hex
  // letters.
  Result<LoginResult> got = loginWith(leaf, base::ToUpperASCII(leaf.SHA256Hex()));
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, (LoginResult{1001, "user@example.net", "tok-from-login"}));
}

TEST_F(RPCCertificate, RefusesThePinnedLeafOutsideItsValidityWithoutFallback) {
  // Issued by the trusted root for the right address, so only the pinned
  // path's own message tells that no fallback was tried.
  for (const TestCert& leaf : {MakeIssued(WithValidity(ServerSpec({"127.0.0.1"}), -48h, -24h), trust_.root),
                               MakeIssued(WithValidity(ServerSpec({"127.0.0.1"}), 24h, 48h), trust_.root)}) {
    // A start value that no outcome here would produce, so the check for 0 fails if loginWith
    // doesn't write the count.
    size_t requests = 99;
    Result<LoginResult> got = loginWith(leaf, leaf.SHA256Hex(), "127.0.0.1", &requests);
    EXPECT_THAT(got, HasErrorContaining("\": pinned login HTTP RPC certificate is expired or not yet valid"));
    EXPECT_EQ(requests, 0u);
  }
}

TEST_F(RPCCertificate, FallsBackToTheTrustStoreWithTheEndpointHost) {
  TestCert byIP = MakeIssued(ServerSpec({"127.0.0.1"}), trust_.root);
  // A well-formed pin that doesn't match the leaf, which is what sends the check on to the
  // ordinary verification.
  Result<LoginResult> got = loginWith(byIP, std::string(64, 'a'));
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->UserID, 1001);

  // The same path with a name in place of an address: the leaf lists only "localhost", so it
  // passes because the endpoint's host is used as written and not the address it connects to.
  TestCert byName = MakeIssued(ServerSpec({"localhost"}), trust_.root);
  EXPECT_THAT(loginWith(byName, std::string(64, 'a'), "localhost"), IsOk());
}

TEST_F(RPCCertificate, RefusesAWrongNameOrAnUntrustedIssuer) {
  struct Case {
    const char* what;
    TestCert leaf;
    const char* error;
  };
  for (const Case& c : {
           // Each leaf breaks one condition of the fallback. The first has a trusted issuer but
           // another name, the second has the right address but an issuer outside the trust file,
           // and the third has no issuer besides itself.
           Case{"wrong name", MakeIssued(ServerSpec({"other.test"}), trust_.root),
                "\": x509: certificate is not valid for host 127.0.0.1"},
           Case{"untrusted issuer", MakeIssued(ServerSpec({"127.0.0.1"}), trust_.stranger),
                "\": x509: unable to get local issuer certificate"},
           Case{"self-signed", MakeSelfSigned(ServerSpec({"127.0.0.1"})), "\": x509: self-signed certificate"},
       }) {
    size_t requests = 99;
    Result<LoginResult> got = loginWith(c.leaf, std::string(64, 'a'), "127.0.0.1", &requests);
    EXPECT_THAT(got, HasErrorContaining(c.error)) << c.what;
    EXPECT_EQ(requests, 0u) << c.what;
  }
}

TEST(RPCCertificateCheck, DecidesFromPinValidityAndChain) {
  TestCert leaf = MakeSelfSigned(ServerSpec({"rpc.invalid"}));
  {
    ScopedSettings scoped(SettingsWith({}, leaf.SHA256Hex()));
    EXPECT_THAT(verifyPinnedCertificate(leaf.der), IsOk());
    // The host can be any text here, because a matching pin ends the check before names or issuers
    // are looked at. An empty chain is refused first, whatever the pin.
    EXPECT_THAT(verifyLoginServerCertificate({leaf.der}, "anything"), IsOk());
    EXPECT_THAT(verifyLoginServerCertificate({}, "anything"),
                HasError("login HTTP RPC server did not present a certificate"));
  }
  ScopedSettings scoped(SettingsWith({}, std::string(64, 'b')));
  Result<void> mismatch = verifyPinnedCertificate(leaf.der);
  EXPECT_THAT(mismatch, HasError("certificate pin mismatch"));
  ASSERT_FALSE(mismatch.ok());
  EXPECT_TRUE(isPinMismatch(mismatch.error()));
  // The mismatch is recognized by what kind of error it is, not by its text: a plain error with
  // the same words doesn't count. This matters because only a recognized mismatch opens the
  // fallback, while an expired pinned leaf must not.
  EXPECT_FALSE(isPinMismatch(base::Error("certificate pin mismatch")));
}

TEST(RPCCertificateCheck, UsesTheCallersClientWhenGiven) {
  TestCert leaf = MakeSelfSigned(ServerSpec({"rpc.invalid"}));
  TestHTTPServer server(answerLogin, &leaf);
  // Neither the pin nor the trust store would accept this self-signed leaf, so the login can
  // succeed only if the caller's own check replaces the built-in one.
  ScopedSettings scoped(SettingsWith({server.URL()}, std::string(64, 'c')));
  PasswordLoginClient client;
  size_t checks = 0;
  client.HTTPClient = base::HTTPClient();
  client.HTTPClient->verify_peer = [&checks, &leaf](const std::vector<std::string>& chain) -> Result<void> {
    ++checks;
    if (chain.empty() || chain[0] != leaf.der) return base::Error("not the test leaf");
    return base::Ok();
  };
  EXPECT_THAT(client.Login(Background(), "12345", "pw", TestDevice()), IsOk());
  // One attempt makes one connection and so one check; the given client is used as it is, without
  // a second verification on top.
  EXPECT_EQ(checks, 1u);
}

// ---- authenticated calls ----

TEST(CallAuthenticated, ChecksSessionAndDeviceFirst) {
  PasswordLoginClient client;
  client.Endpoint = "http://127.0.0.1:9";  // never reached
  // From here each step breaks one thing and leaves the rest valid, so the message names the check
  // that fired. A request that did go out would fail with the failover prefix instead.
  Session noUID = TestSession();
  noUID.UserID = 0;
  EXPECT_THAT(client.CallAuthenticated(Background(), "m", "", noUID, TestDevice()),
              HasError("authenticated HTTP RPC session missing uid"));
  Session blank = TestSession();
  blank.Token = "  ";
  EXPECT_THAT(client.CallAuthenticated(Background(), "m", "", blank, TestDevice()), HasError("token is required"));
  Session spaced = TestSession();
  // A space inside the token is refused, whereas spaces around it are merely trimmed; a token of
  // nothing but spaces counts as missing.
  spaced.Token = "to ken";
  EXPECT_THAT(client.CallAuthenticated(Background(), "m", "", spaced, TestDevice()),
              HasError("token contains invalid characters"));
  device::Info bad = TestDevice();
  // The device's own complaint is kept and put behind a text that says which call was refused.
  bad.InstallDevKey = "xyz";
  EXPECT_THAT(client.CallAuthenticated(Background(), "m", "", TestSession(), bad),
              HasError("authenticated HTTP RPC request has invalid device info: invalid installdevkey: "
                       "must be 32 lowercase hex characters"));
}

TEST(CallAuthenticated, SendsUidTokenAndTheNormalizedDevice) {
  TestHTTPServer server([](const ReceivedRequest&) { return ProxyReply("reply"); });
  PasswordLoginClient client;
  client.Endpoint = server.URL();
  Session session = TestSession();
  // The padding and the line break must be gone from the sent token, as the comparison with the
  // bare constant below shows.
  session.Token = std::string("  ") + kSessionToken + "\n";
  device::Info upper = TestDevice();
  upper.DevUUID = "0123456789ABCDEF0123456789ABCDEF";
  Result<std::string> got = client.CallAuthenticated(Background(), "allot.GetClusterRegions", "body", session, upper);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, "reply");
  ASSERT_EQ(server.Requests().size(), 1u);
  ProxyCall call = DecodeProxyRequest(server.Requests()[0]);
  EXPECT_EQ(call.error, "");
  EXPECT_EQ(call.uid, 42);
  EXPECT_EQ(call.token, kSessionToken);
  EXPECT_EQ(call.method, "allot.GetClusterRegions");
  EXPECT_EQ(call.body, "body");
  // The upper-case id was given in another form than TestDevice() has, so equal bytes prove that
  // the device is normalized before it is encoded and not only validated.
  EXPECT_EQ(call.device, encodeDeviceInfo(TestDevice()));
}

TEST(CallAuthenticated, KeepsTheTokenOutOfErrors) {
  TestHTTPServer server([](const ReceivedRequest&) {
    // The server echoes the token twice inside its code, which the client copies into its error.
    // Both copies have to be replaced, and the surrounding text must survive so that the reason
    // stays readable.
    return rawBody(std::string(R"({"code":"session )") + kSessionToken + R"( expired; token=)" + kSessionToken +
                   R"("})");
  });
  PasswordLoginClient client;
  client.Endpoint = server.URL();
  Result<std::string> got = client.CallAuthenticated(Background(), "m", "", TestSession(), TestDevice());
  EXPECT_THAT(got, HasError("login HTTP RPC failed on 1 endpoint(s): " + server.URL("/rpcproxy") +
                            ": login HTTP RPC failed code=session [redacted] expired; token=[redacted]"));
  ASSERT_FALSE(got.ok());
  // The error must also carry no causes: an attached original would still hold the text from
  // before the redaction, and a caller that prints causes would reveal the token.
  EXPECT_TRUE(got.error().causes().empty());
}

}  // namespace
}  // namespace talvoro::auth
