/*
 * Checks password login on two levels. The plain tests feed the account and password rules, the
 * request encoder, the reply parsers and the result texts directly, with replies built by
 * userStatus and loginReply or spelled out as bytes. The LoginCall tests send a whole login to a
 * local test server: login stores the payload, the server's handler wraps it, the client unpacks
 * it, and lastCall decodes what the server received. The last test uses a server of its own whose
 * error text repeats the credentials.
 */
#include "auth/login.h"

#include <mutex>

#include "auth/proto.h"
#include "auth/rpc.h"
#include "auth/testing/fake_proxy.h"
#include "tests/auth/https_server.h"
#include "tests/testing.h"

namespace talvoro::auth {
namespace {

using base::Background;
using base::Result;
using talvoro::auth::testing::Bytes;
using talvoro::auth::testing::DecodeProxyRequest;
using talvoro::auth::testing::ProxyCall;
using talvoro::auth::testing::ProxyReply;
using talvoro::auth::testing::TestDevice;
using talvoro::auth::testing::TestSession;
using talvoro::testing::HasError;
using talvoro::testing::IsOk;
using talvoro::testing::ReceivedRequest;
using talvoro::testing::Reply;
using talvoro::testing::TestHTTPServer;

// Leaves out a zero uid and empty texts, so userStatus(0, "tok", "e") yields a message with no uid
// field at all. Tests also join two results to repeat a field, and append raw bytes for fields
// this helper can't write.
std::string userStatus(int64_t uid, std::string_view token, std::string_view email) {
  std::string out;
  if (uid != 0) appendVarintField(out, 1, static_cast<uint64_t>(uid));
  if (!token.empty()) appendBytesField(out, 2, token);
  if (!email.empty()) appendBytesField(out, 13, email);
  return out;
}

// The user field is written even when user is empty, unlike ret, which is dropped at 0.
// loginReply(207, "") therefore ends in the two bytes 0x12 0x00.
std::string loginReply(int64_t ret, const std::string& user) {
  std::string out;
  if (ret != 0) appendVarintField(out, 1, static_cast<uint64_t>(ret));
  appendBytesField(out, 2, user);
  return out;
}

TEST(LoginAccount, NormalizesAccounts) {
  struct Case {
    std::string in;
    std::string want;
    const char* error;
  };
  // Trimming comes before the other rules: " \t " has nothing left and counts as missing, while
  // the space inside "123 45" survives and is refused. The texts of 320 and 321 bytes sit on
  // either side of the limit.
  for (const Case& c : {
           Case{" 12345 ", "12345", nullptr},
           Case{"\tuser@example.net\n", "user@example.net", nullptr},
           Case{"пользователь@example.net", "пользователь@example.net", nullptr},
           Case{std::string(320, 'a'), std::string(320, 'a'), nullptr},
           Case{"", "", "login account is required"},
           Case{" \t ", "", "login account is required"},
           Case{std::string(321, 'a'), "", "login account exceeds 320 bytes"},
           Case{"123 45", "", "login account contains invalid characters"},
           Case{"user\x01", "", "login account contains invalid characters"},
           Case{"user\x7f", "", "login account contains invalid characters"},
       }) {
    Result<std::string> got = NormalizeLoginAccount(c.in);
    if (c.error != nullptr) {
      EXPECT_THAT(got, HasError(c.error)) << c.in;
    } else {
      ASSERT_THAT(got, IsOk()) << c.in;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(LoginAccount, ChecksPasswordsWithoutTrimming) {
  EXPECT_THAT(validatePassword(" pw "), IsOk());
  EXPECT_THAT(validatePassword("\x01\x02"), IsOk());
  EXPECT_THAT(validatePassword(std::string(4096, 'p')), IsOk());
  EXPECT_THAT(validatePassword(""), HasError("password is required"));
  EXPECT_THAT(validatePassword(std::string(4097, 'p')), HasError("password exceeds 4096 bytes"));
}

TEST(LoginMessages, EncodesTheRequest) {
  // 0x0a is field 1 and 0x12 is field 2, both length-delimited. An empty text drops its whole
  // field, key included, as the next two checks show.
  EXPECT_EQ(encodeLoginByAccountRequest("a", "b"), Bytes({0x0a, 0x01, 0x61, 0x12, 0x01, 0x62}));
  EXPECT_EQ(encodeLoginByAccountRequest("", "b"), Bytes({0x12, 0x01, 0x62}));
  EXPECT_EQ(encodeLoginByAccountRequest("a", ""), Bytes({0x0a, 0x01, 0x61}));
  const std::string longPassword(200, 'p');
  // A length of 200 takes two bytes: its low seven bits are 72, or 0x48, which become 0xc8 with
  // the continuation bit, and 200 >> 7 leaves 0x01.
  EXPECT_EQ(encodeLoginByAccountRequest("", longPassword), Bytes({0x12, 0xc8, 0x01}) + longPassword);
}

TEST(LoginMessages, ParsesTheReply) {
  struct Case {
    const char* what;
    std::string data;
    LoginByAccountResponse want;
  };
  // Ret keeps the low 32 bits: 0xcf 0x01 is 79 + 128 = 207, and the five-byte varint is 2^32 - 1,
  // which reads as -1. A repeated user field replaces the earlier user as a whole, so "e1" doesn't
  // survive, but a repeated uid inside one user leaves the token beside it alone. An empty reply
  // parses to all defaults; refusing a missing uid is left to the login call.
  for (const Case& c : {
           Case{"empty", "", {0, {0, "", ""}}},
           Case{"full", loginReply(0, userStatus(77, "tok", "a@b")), {0, {77, "tok", "a@b"}}},
           Case{"ret only", Bytes({0x08, 0xcf, 0x01}), {207, {0, "", ""}}},
           Case{"negative ret", Bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0x0f}), {-1, {0, "", ""}}},
           Case{"last user wins",
                loginReply(0, userStatus(1, "t1", "e1")) + loginReply(0, userStatus(2, "t2", "")),
                {0, {2, "t2", ""}}},
           Case{"last uid wins", loginReply(0, userStatus(1, "t", "") + userStatus(9, "", "")), {0, {9, "t", ""}}},
           Case{"unknown fields",
                Bytes({0x18, 0x01, 0x22, 0x00}) + loginReply(0, userStatus(5, "t", "") + Bytes({0x18, 0x02})),
                {0, {5, "t", ""}}},
           Case{"negative uid",
                loginReply(0, Bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})),
                {0, {-1, "", ""}}},
       }) {
    Result<LoginByAccountResponse> got = parseLoginByAccountResponse(c.data);
    ASSERT_THAT(got, IsOk()) << c.what;
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

TEST(LoginMessages, RefusesWrongWireTypes) {
  struct Case {
    std::string data;
    const char* error;
  };
  // A known field number with another wire type is an error and isn't skipped as unknown: 0x0a is
  // field 1 as bytes, 0x10 is field 2 as a varint, 0x68 is field 13 as a varint. The last two rows
  // show that errors of the field reader come through unchanged, from the nested user too.
  for (const Case& c : {
           Case{Bytes({0x0a, 0x00}), "login response has invalid ret"},
           Case{Bytes({0x10, 0x01}), "login response has invalid user"},
           Case{loginReply(0, Bytes({0x0a, 0x00})), "login user has invalid uid"},
           Case{loginReply(0, Bytes({0x10, 0x01})), "login user has invalid token"},
           Case{loginReply(0, Bytes({0x68, 0x01})), "login user has invalid email"},
           Case{loginReply(0, Bytes({0x12, 0x04, 'a'})), "protobuf field length exceeds payload"},
           Case{Bytes({0x08}), "invalid protobuf varint"},
       }) {
    EXPECT_THAT(parseLoginByAccountResponse(c.data), HasError(c.error));
  }
  // 0x6a is field 13 and 0x08 is field 1, so the email comes before the uid here: the parser
  // doesn't depend on field order.
  EXPECT_THAT(parseUserStatus(Bytes({0x6a, 0x01, 'e', 0x08, 0x03})), IsOk());
}

TEST(LoginMessages, DescribesResultCodes) {
  struct Case {
    int32_t ret;
    const char* text;
  };
  // 200 and 211 lie just outside the codes that have a text of their own and get the general one,
  // as does -1.
  for (const Case& c :
       {Case{201, "password error"}, Case{202, "user forbidden"}, Case{203, "user temporarily forbidden"},
        Case{204, "too many failed attempts"}, Case{205, "too frequent"}, Case{206, "invalid captcha"},
        Case{207, "online device limit exceeded"}, Case{208, "invalid token"}, Case{209, "captcha expired"},
        Case{210, "traffic expired or exhausted"}, Case{200, "server rejected login"},
        Case{211, "server rejected login"}, Case{-1, "server rejected login"}}) {
    EXPECT_EQ(loginRetDescription(c.ret), c.text) << c.ret;
  }
}

// A proxy on loopback that answers every login with the payload the test
// sets and keeps the calls it decoded.
class LoginCall : public ::testing::Test {
 protected:
  // Declaration order matters here. The server's handler locks mu_ and reads payload_, so both
  // must exist before server_ and outlive it, and client_ takes its endpoint from server_.
  std::mutex mu_;
  std::string payload_;  // guarded by mu_
  TestHTTPServer server_{[this](const ReceivedRequest&) {
    std::lock_guard lock(mu_);
    return ProxyReply(payload_);
  }};
  PasswordLoginClient client_ = [this] {
    PasswordLoginClient c;
    c.Endpoint = server_.URL();
    return c;
  }();

  Result<LoginResult> login(std::string payload, std::string_view account = "12345", std::string_view password = "pw") {
    {
      // The lock ends with this block, before Login: the handler needs the same mutex to answer,
      // and holding it here would leave the call waiting for a reply that can't come.
      std::lock_guard lock(mu_);
      payload_ = std::move(payload);
    }
    return client_.Login(Background(), account, password, TestDevice());
  }
  ProxyCall lastCall() {
    // Without a request this gives a default ProxyCall, since back() on an empty list is
    // undefined.
    auto requests = server_.Requests();
    return requests.empty() ? ProxyCall{} : DecodeProxyRequest(requests.back());
  }
};

TEST_F(LoginCall, SignsInAndNormalizesTheReply) {
  Result<LoginResult> got =
      login(loginReply(0, userStatus(1001, "  tok-1  ", " user@example.net\n")), " 12345 ", "  pass word  ");
  // The reply's token and email come back trimmed and the account is trimmed before it is sent,
  // but the password keeps its spaces, as the body check below shows.
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, (LoginResult{1001, "user@example.net", "tok-1"}));

  ProxyCall call = lastCall();
  EXPECT_EQ(call.error, "");
  EXPECT_EQ(call.method, "signup.LoginByUid");
  // A sign-in has no session yet, so the envelope carries neither uid nor token.
  EXPECT_EQ(call.uid, 0);
  EXPECT_EQ(call.token, "");
  EXPECT_EQ(call.body, encodeLoginByAccountRequest("12345", "  pass word  "));
  EXPECT_EQ(call.device, encodeDeviceInfo(TestDevice()));
}

TEST_F(LoginCall, SendsPasswordsUpToTheLimit) {
  const std::string longest(4096, 'p');
  ASSERT_THAT(login(loginReply(0, userStatus(1, "t", "")), "12345", longest), IsOk());
  EXPECT_EQ(lastCall().body, encodeLoginByAccountRequest("12345", longest));
  // The count is taken after the accepted login. Since it stays the same, the three bad inputs are
  // refused before anything reaches the server.
  size_t before = server_.Requests().size();
  EXPECT_THAT(login("", "12345", std::string(4097, 'p')), HasError("password exceeds 4096 bytes"));
  EXPECT_THAT(login("", "12 345", "pw"), HasError("login account contains invalid characters"));
  EXPECT_THAT(login("", std::string(321, '1'), "pw"), HasError("login account exceeds 320 bytes"));
  EXPECT_EQ(server_.Requests().size(), before);
}

TEST_F(LoginCall, RefusesFailedAndIncompleteReplies) {
  struct Case {
    std::string payload;
    const char* error;
  };
  // A nonzero ret wins over the user sent with it: the 201 row has a uid and a token and still
  // fails. With ret 0 the uid is checked before the token, so a reply with neither reports the
  // uid.
  for (const Case& c : {
           Case{loginReply(207, ""), "login failed ret=207 (online device limit exceeded)"},
           Case{loginReply(201, userStatus(5, "t", "")), "login failed ret=201 (password error)"},
           Case{loginReply(999, ""), "login failed ret=999 (server rejected login)"},
           Case{loginReply(0, userStatus(0, "tok", "e")), "login response missing uid"},
           Case{Bytes({0x08, 0x00}), "login response missing uid"},
           Case{loginReply(0, userStatus(5, "to ken", "")),
                "login response has invalid token: token contains invalid characters"},
           Case{loginReply(0, userStatus(5, "", "")), "login response has invalid token: token is required"},
           Case{Bytes({0x0a, 0x01, 0x00}), "login response has invalid ret"},
       }) {
    EXPECT_THAT(login(c.payload), HasError(c.error));
  }
  // A negative uid passes here; storing it is refused later.
  Result<LoginResult> negative =
      login(loginReply(0, Bytes({0x08, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 0x12, 0x01, 't'})));
  ASSERT_THAT(negative, IsOk());
  // The first byte, 0xfe, gives the low bits 1111110 and all higher bits are ones, which is -2 as
  // a 64-bit two's complement number.
  EXPECT_EQ(negative->UserID, -2);
}

TEST_F(LoginCall, RefusesAnInvalidDevice) {
  device::Info bad = TestDevice();
  bad.DevType = 7;
  EXPECT_THAT(client_.Login(Background(), "12345", "pw", bad),
              HasError("login request has invalid device info: invalid devtype: 7"));
  EXPECT_TRUE(server_.Requests().empty());
}

TEST(LoginSecrets, TransportErrorsShowNeitherAccountNorPassword) {
  TestHTTPServer server([](const ReceivedRequest&) {
    Reply r;
    // The code is free text, so rpcProxyCode hands it on to the error message as it stands,
    // credentials included.
    r.body = R"({"code":"no such account 12345 with password hunter2!"})";
    return r;
  });
  PasswordLoginClient client;
  client.Endpoint = server.URL();
  Result<LoginResult> got = client.Login(Background(), " 12345 ", "hunter2!", TestDevice());
  // The account was passed with spaces around it, yet the bare 12345 is masked, so matching must
  // use the trimmed text.
  EXPECT_THAT(got, HasError("login HTTP RPC failed on 1 endpoint(s): " + server.URL("/rpcproxy") +
                            ": login HTTP RPC failed code=no such account [redacted] with password [redacted]"));
  ASSERT_FALSE(got.ok());
  // A cause would keep the unmasked message beside the masked one.
  EXPECT_TRUE(got.error().causes().empty());
}

}  // namespace
}  // namespace talvoro::auth
