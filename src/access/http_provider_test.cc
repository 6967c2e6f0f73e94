/*
 * Checks the adapter client at two levels: tables for its pure steps, then whole exchanges with an
 * HTTPS adapter that the fixture runs locally. The fixture's wrappers for bootstrap, refresh and
 * logout send one operation each and also scan a failed result for secrets. Tests that need
 * another context, device or provider value call the provider directly. The adapter keeps its
 * sessions, its canned reply and its request log for the length of a test, so the order of calls
 * within a test matters and request counts are cumulative. Expected error texts are mostly matched
 * whole, so rewording a message in the client means changing it here too.
 */
#include "access/http_provider.h"

#include <chrono>
#include <functional>

#include "access/testing/test_adapter.h"
#include "tests/testing.h"

namespace talvoro::access {
namespace {

using namespace std::chrono_literals;
using access::testing::EnvelopeDoc;
using access::testing::JSONReply;
using access::testing::kAccessSessionID;
using access::testing::kDevUUID;
using access::testing::kRefreshedSessionID;
using access::testing::kSessionToken;
using access::testing::NowMs;
using access::testing::RedirectReply;
using access::testing::TestAdapter;
using access::testing::TestDevice;
using access::testing::TestSession;
using base::Background;
using base::Json;
using base::Result;
using talvoro::testing::HasError;
using talvoro::testing::HasErrorContaining;
using talvoro::testing::IsOk;
using talvoro::testing::ReceivedRequest;
using talvoro::testing::Reply;

// Secrets of these tests: no error text may show any of them, whole or in
// part.
const char* const kSecrets[] = {kSessionToken, "secret-Zx9", kAccessSessionID, kRefreshedSessionID,
                                "tok-other-secret-123"};

// Works for any result type because it looks only at the error text. It adds a failure without
// stopping the test, so the caller's own expectation on the same result is still evaluated.
template <typename T>
void expectNoSecrets(const Result<T>& result) {
  // A successful result may hold a session id as data, which is legitimate; the rule concerns
  // error text alone.
  if (result.ok()) return;
  for (const char* secret : kSecrets) {
    EXPECT_EQ(result.error().message().find(secret), std::string::npos)
        << "error text shows a secret: " << result.error().message();
  }
}

// ---- pure parts ----

TEST(ValidateHTTPEndpointTest, Table) {
  struct Case {
    const char* url;
    const char* error;  // "" when accepted
  };
  const Case cases[] = {
      {"https://192.0.2.9:18082", ""},
      {"https://adapter.example.net/v1/access", ""},
      {"HTTPS://adapter.example.net", ""},
      {"https://[2001:db8::1]:18082", ""},
      {"http://127.0.0.1:8080", ""},
      {"http://127.3.4.5", ""},
      {"http://localhost:18082", ""},
      {"http://LOCALHOST", ""},
      {"http://[::1]:18082/", ""},
      {"http://[::ffff:127.0.0.1]:80", ""},
      {"http://192.0.2.9:18082", "access HTTP provider only allows http for loopback endpoints"},
      {"http://localhost.example.net", "access HTTP provider only allows http for loopback endpoints"},
      {"http://0.0.0.0", "access HTTP provider only allows http for loopback endpoints"},
      {"http://", "access HTTP provider endpoint missing host"},
      {"https://", "access HTTP provider endpoint missing host"},
      {"https:///v1/access", "access HTTP provider endpoint missing host"},
      {"ftp://192.0.2.9", "unsupported access HTTP provider endpoint scheme: ftp"},
      {"adapter.example.net:18082", "unsupported access HTTP provider endpoint scheme: adapter.example.net"},
      {"192.0.2.9:18082", "parse \"192.0.2.9:18082\": first path segment in URL cannot contain colon"},
      {"adapter.example.net", "unsupported access HTTP provider endpoint scheme: "},
      {"", "unsupported access HTTP provider endpoint scheme: "},
      {"https://[::1", "parse \"https://[::1\": missing ']' in host"},
      {"https://h:x", "parse \"https://h:x\": invalid port \":x\" after host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // An empty expected text stands for acceptance, so a row cannot express an error whose message
    // is empty.
    if (*c.error == '\0') {
      EXPECT_THAT(ValidateHTTPEndpoint(c.url), IsOk());
    } else {
      EXPECT_THAT(ValidateHTTPEndpoint(c.url), HasError(c.error));
    }
  }
}

// Pins which base paths are replaced by the operation path and which are kept, since a mistake
// here would send a token to the wrong place on the host.
TEST(OperationURLTest, Table) {
  struct Case {
    const char* base;
    std::string_view path;
    const char* url;
  };
  // Trailing slashes are stripped before the path is compared: "/v1/access/logout//" becomes
  // "/v1/access/logout", a known operation path, and so gives way to the refresh path, while
  // "/custom/" is unknown and stays as "/custom". User info, port, query and fragment survive the
  // change of path. A base that does not parse comes back unchanged, because this step cannot
  // report an error; post() validates the endpoint before it gets here.
  const Case cases[] = {
      {"https://192.0.2.9:18082", kRefreshPath, "https://192.0.2.9:18082/v1/access/refresh"},
      {"https://192.0.2.9:18082/", kBootstrapPath, "https://192.0.2.9:18082/v1/access/bootstrap"},
      {"https://a.example.net/v1/access/", kLogoutPath, "https://a.example.net/v1/access/logout"},
      {"https://a.example.net/v1/access", kRefreshPath, "https://a.example.net/v1/access/refresh"},
      {"https://a.example.net/v1/access/bootstrap", kLogoutPath, "https://a.example.net/v1/access/logout"},
      {"https://a.example.net/v1/access/logout//", kRefreshPath, "https://a.example.net/v1/access/refresh"},
      {"https://a.example.net/custom", kBootstrapPath, "https://a.example.net/custom"},
      {"https://a.example.net/custom/", kLogoutPath, "https://a.example.net/custom"},
      {"https://u:p@a.example.net:8443/?k=v#f", kRefreshPath, "https://u:p@a.example.net:8443/v1/access/refresh?k=v#f"},
      {"https://[::1", kRefreshPath, "https://[::1"},
  };
  for (const Case& c : cases) EXPECT_EQ(operationURL(c.base, c.path), c.url) << c.base;
}

TEST(RedactAdapterErrorTest, Table) {
  struct Case {
    const char* text;
    std::vector<std::string_view> secrets;
    const char* want;
  };
  // The limit lies between three and four characters: "tok1" and "s-42" are cut out one by one,
  // while "abc" or "cd" replaces the whole text. A short secret that does not occur, such as "x",
  // is passed over and the next one is still tried. In the row with "cd" and "data", the
  // replacement sentence itself contains "data", so going on after it would damage the fixed
  // message. Blank secrets are skipped, since an empty string is found in any text.
  const Case cases[] = {
      {"bad token abcd1234 for abcd1234", {"abcd1234"}, "bad token [redacted] for [redacted]"},
      {"bad token abcd1234", {"  abcd1234\n"}, "bad token [redacted]"},
      {"session s-42 token tok1", {"tok1", "s-42"}, "session [redacted] token [redacted]"},
      {"session abc unknown", {"longtoken", "abc"}, "access adapter returned an error containing sensitive data"},
      {"ab cd", {"x", "cd"}, "access adapter returned an error containing sensitive data"},
      // No further secret is looked at once the whole text is replaced.
      {"ab cd", {"cd", "data"}, "access adapter returned an error containing sensitive data"},
      {"nothing to hide", {"", "  ", "zzz", "secret"}, "nothing to hide"},
  };
  for (const Case& c : cases) {
    // The error gets a code other than the default so that the check below can tell whether
    // cleaning kept it.
    base::Error got = redactAdapterError(base::Error(c.text, base::Code::kUnavailable), c.secrets);
    EXPECT_EQ(got.message(), c.want) << c.text;
    // Callers branch on the code, for instance to recognise a deadline, so it has to survive both
    // the partial and the complete replacement.
    EXPECT_TRUE(base::Is(got, base::Code::kUnavailable));
  }
  // A cleaned wrapped error is a plain one: its causes held the secret.
  base::Error wrapped = base::Wrap(base::Error("token abcd1234"), "refresh");
  // The secret sits in the inner error and reaches the outer message through wrapping, so cleaning
  // the text alone would leave it readable in the cause.
  base::Error cleaned = redactAdapterError(wrapped, {"abcd1234"});
  EXPECT_EQ(cleaned.message(), "refresh: token [redacted]");
  EXPECT_TRUE(cleaned.causes().empty());
  // An error without secrets is returned as it was, causes included.
  base::Error untouched = redactAdapterError(wrapped, {"none"});
  EXPECT_EQ(untouched.message(), wrapped.message());
  // Dropping causes is the price of a redaction, not of the call: when the text is unchanged the
  // very same error comes back with its chain.
  EXPECT_EQ(untouched.causes().size(), 1u);
}

// ---- against the HTTPS test adapter ----

class HTTPProviderTest : public ::testing::Test {
 protected:
  // Runs before each test with a new fixture object, so sessions, overrides and logged requests do
  // not carry over from one test to the next.
  void SetUp() override {
    // Builds the request the same way for bootstrap in each test; its nonce and login sequence
    // stay fixed afterwards, which lets tests rebuild the expected body or bind an envelope to
    // them.
    auto made = NewResolveRequest(TestSession(), Target{}, PreferSocks(), TestDevice());
    ASSERT_THAT(made, IsOk());
    request = *made;
    // As the daemon does, the resolve request carries the access session
    // the client holds from an earlier connect.
    request.Session.AccessSessionID = kAccessSessionID;
    // A second copy of the session, used by refresh and logout, while bootstrap reads the one
    // inside the request. A test that changes the token for all three operations must set both.
    session = TestSession();
    session.AccessSessionID = kAccessSessionID;
    // The adapter has to know the id, or a refresh would be turned down as an unknown access
    // session before the behaviour under test is reached.
    adapter.AddSession(kAccessSessionID);
  }

  // The adapter answers every request with `reply`.
  void answer(Reply reply) {
    // The reply is captured by value because the adapter keeps the function after this call
    // returns. The override stays in force until another one is set, and it answers whatever path
    // is asked for, so the adapter's own session handling is bypassed.
    adapter.SetOverride([reply](const ReceivedRequest&) { return std::optional<Reply>(reply); });
  }

  // Passing results through the secret check here means that a test which expects only a failure
  // still notices a leaked token.
  Result<ProviderResult> bootstrap() {
    auto result = provider.ResolveAccess(Background(), request);
    expectNoSecrets(result);
    return result;
  }
  Result<ProviderResult> refresh() {
    auto result = provider.RefreshAccess(Background(), session, TestDevice());
    expectNoSecrets(result);
    return result;
  }
  Result<LogoutResult> logout() {
    auto result = provider.LogoutAccess(Background(), session, TestDevice());
    expectNoSecrets(result);
    return result;
  }

  // Declared before the provider because members are initialised in declaration order and the
  // provider's endpoint is taken from the running adapter.
  TestAdapter adapter;
  // No client is set, so exchanges use the default limits unless a test supplies its own.
  HTTPEnvelopeProvider provider{adapter.URL()};
  ResolveRequest request;
  auth::Session session;
};

TEST_F(HTTPProviderTest, AnHTTPSAdapterIsNeverFollowedToPlainHTTP) {
  // Where the token would arrive in the clear if the redirect were followed.
  talvoro::testing::SilentListener plain;
  answer(RedirectReply("http://127.0.0.1:" + std::to_string(plain.port()) + "/v1/access/bootstrap"));
  // Blanks around a configured URL still name the https adapter.
  for (const std::string& endpoint :
       {adapter.URL(), "  " + adapter.URL() + "\t\n", "HTTPS" + adapter.URL().substr(5)}) {
    SCOPED_TRACE(endpoint);
    // The endpoint is read anew on each operation, so changing the field is enough to redirect the
    // same provider.
    provider.Endpoint = endpoint;
    // A client that followed would wait on the silent listener until this
    // limit.
    base::HTTPClient client;
    // Must be shorter than the default of 15 seconds to keep a failing run brief; three endpoints
    // with three operations could otherwise wait nine times that long.
    client.timeout = 2s;
    client.max_redirects = kHTTPMaxRedirects;
    // Supplying a client also shows that the redirect rules do not depend on the default one:
    // post() copies the given client and switches the rules on in the copy.
    provider.Client = client;
    EXPECT_FALSE(bootstrap().ok());
    EXPECT_FALSE(refresh().ok());
    EXPECT_FALSE(logout().ok());
    // The failures above could have other causes, such as a timeout after connecting. Only the
    // listener can tell that no connection was made.
    EXPECT_FALSE(plain.Contacted());
  }
}

TEST_F(HTTPProviderTest, RedirectsAreFollowedOnlyWithinTheAdapter) {
  // A second server trusted like the adapter: a followed redirect would
  // hand it the token.
  talvoro::testing::TestCert otherLeaf = adapter.IssueCertificate({"127.0.0.1", "localhost"});
  talvoro::testing::TestHTTPServer other(
      [](const ReceivedRequest&) { return JSONReply(Json::object(), 404, "Not Found"); }, &otherLeaf);
  const std::string otherPort = std::to_string(other.port());
  const std::string adapterPort = std::to_string(adapter.port());
  // The base URL has a path of its own, so every operation is posted there
  // first and redirected to its operation path.
  provider.Endpoint = adapter.URL("/moved");

  // The operations are wrapped as plain yes-or-no calls because their result types differ and the
  // loop below needs only the outcome.
  struct Operation {
    std::string_view path;
    std::function<bool()> call;  // whether it succeeded
  };
  const Operation operations[] = {{kBootstrapPath, [&] { return bootstrap().ok(); }},
                                  {kRefreshPath, [&] { return refresh().ok(); }},
                                  {kLogoutPath, [&] { return logout().ok(); }}};
  // The target is a function of the path, since each operation must be sent on to its own
  // operation path to succeed when the redirect is followed.
  struct Case {
    std::function<std::string(std::string_view path)> location;
    bool followed;
  };
  // The first row is a relative location and the second an absolute one on the same origin; both
  // are followed. The others change only the port or only the host name, which is enough to be
  // refused. The form starting with "//" inherits the scheme and still names another server.
  const Case cases[] = {
      {[](std::string_view path) { return std::string(path); }, true},
      {[&](std::string_view path) { return adapter.URL(path); }, true},
      {[&](std::string_view path) { return "https://127.0.0.1:" + otherPort + std::string(path); }, false},
      {[&](std::string_view path) { return "//127.0.0.1:" + otherPort + std::string(path); }, false},
      // The adapter itself under another host name is another origin.
      {[&](std::string_view path) { return "https://localhost:" + adapterPort + std::string(path); }, false},
  };
  // Counts requests over the whole test, as the adapter's log is never cleared: six followed calls
  // add two each and nine refused ones add one each, 21 at the end of the loops.
  size_t sent = 0;
  for (const Case& c : cases) {
    for (const Operation& op : operations) {
      const std::string location = c.location(op.path);
      SCOPED_TRACE(location);
      // A followed refresh or logout uses up the session at the adapter, so it is registered again
      // before each call; without this the refresh of the second row would fail for an unrelated
      // reason.
      adapter.AddSession(kAccessSessionID);
      adapter.SetOverride([location](const ReceivedRequest& r) -> std::optional<Reply> {
        // Only the first hop is redirected. The second request falls through to the adapter's
        // normal handling, which is what makes the followed call succeed and keeps the redirect
        // from looping.
        if (r.target != "/moved") return std::nullopt;
        return RedirectReply(location);
      });
      if (c.followed) {
        EXPECT_TRUE(op.call());
        sent += 2;
        EXPECT_EQ(adapter.Requests().back().target, op.path);
      } else {
        EXPECT_FALSE(op.call());
        sent += 1;
        // The last logged target is still the first hop, so the refusal happened in the client
        // before a second request went out.
        EXPECT_EQ(adapter.Requests().back().target, "/moved");
      }
      EXPECT_EQ(adapter.Requests().size(), sent);
    }
  }
  EXPECT_TRUE(other.Requests().empty());
  // A connection that broke off during the TLS handshake would leave no request behind, so
  // handshakes are checked separately.
  EXPECT_EQ(other.HandshakeFailures(), 0);

  // The refusal names what happened.
  answer(RedirectReply("https://127.0.0.1:" + otherPort + "/v1/access/bootstrap", 308));
  // The client reports the refusal with a permission code, which post() turns into this fixed
  // text; the target address is not part of it.
  EXPECT_THAT(bootstrap(), HasError("access HTTP provider refused redirect to another origin"));
  EXPECT_THAT(refresh(), HasError("access HTTP provider refused redirect to another origin"));
  EXPECT_THAT(logout(), HasError("access HTTP provider refused redirect to another origin"));
  EXPECT_TRUE(other.Requests().empty());
}

TEST_F(HTTPProviderTest, BootstrapCarriesTheBodyAndReadsTheSession) {
  // Taken before the exchange, so times issued by the adapter must lie after it whatever the clock
  // says.
  const int64_t before = NowMs();
  auto result = bootstrap();
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->UserID, 42);
  EXPECT_EQ(result->SessionID, kAccessSessionID);
  EXPECT_GT(result->ExpiresAtMs, before);
  EXPECT_GT(result->RefreshAfterMs, before);
  ASSERT_TRUE(result->Envelope.has_value());
  ASSERT_TRUE(result->Envelope->Xray.has_value());
  EXPECT_EQ(result->Envelope->Xray->Protocol, "socks");

  auto requests = adapter.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const ReceivedRequest& sent = requests[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/v1/access/bootstrap");
  EXPECT_EQ(sent.Header("Content-Type"), "application/json");
  EXPECT_EQ(sent.Header("Accept"), "application/json");
  // The provider's own field is empty here, so the value comes from the current settings.
  EXPECT_EQ(sent.Header("User-Agent"), "Talvoro-Linux/phase1");
  auto body = BuildProviderRequest(request);
  ASSERT_THAT(body, IsOk());
  // Comparing the exact bytes works because the request holds the values that vary between
  // connects; building the body again from it gives the same JSON.
  EXPECT_EQ(sent.body, base::Encode(ToJson(*body)));

  // ResolveEnvelope is the same exchange, keeping the envelope.
  provider.UserAgent = "  talvoro-test/2 ";
  // Called directly, as the wrappers cover only the operations that return a session. The
  // surrounding blanks in the configured agent must not reach the header, which the last check of
  // this test confirms.
  auto envelope = provider.ResolveEnvelope(Background(), request);
  ASSERT_THAT(envelope, IsOk());
  EXPECT_EQ(envelope->PrimaryEndpoint, "198.51.100.4:1080");
  ASSERT_EQ(adapter.Requests().size(), 2u);
  EXPECT_EQ(adapter.Requests()[1].Header("User-Agent"), "talvoro-test/2");
}

TEST_F(HTTPProviderTest, BootstrapBindsTheEnvelopeToTheRequest) {
  // The nonce comes back in capitals and is still accepted, so it is compared without regard to
  // case.
  adapter.BindNext(request.LoginSeqMs, base::ToUpperASCII(request.RequestNonce));
  EXPECT_THAT(bootstrap(), IsOk());

  // A well-formed nonce of another request, with the right login sequence, so that the nonce alone
  // can be the reason for the refusal.
  adapter.BindNext(request.LoginSeqMs, "ffeeddccbbaa99887766554433221100");
  EXPECT_THAT(bootstrap(), HasError("access envelope request nonce mismatch"));
  adapter.BindNext(request.LoginSeqMs + 1, "");
  EXPECT_THAT(bootstrap(), HasError("access envelope loginseq mismatch"));
  // Text that is not a nonce at all is told apart from a wrong one: the error says invalid, not
  // mismatch.
  adapter.BindNext(0, "not-a-nonce");
  EXPECT_THAT(bootstrap(), HasError("access envelope request nonce is invalid"));
}

// One reply, and what bootstrap and refresh make of it ("" = success).
struct ReplyForm {
  const char* name;
  // A function and not a ready reply, so that expiry times are computed when the row is used and
  // not when the table is built.
  std::function<Reply()> reply;
  const char* bootstrapError;
  const char* refreshError;
};

// Sends the body exactly as given, which the JSON helper cannot do for empty, blank or padded
// bodies.
Reply rawReply(std::string body, int status = 200, std::string reason = "OK") {
  Reply reply;
  reply.status = status;
  reply.reason = std::move(reason);
  reply.body = std::move(body);
  return reply;
}

// Takes the object by value, so the caller's document stays intact and calls can be nested to set
// several members. An existing member is overwritten.
Json withMember(Json object, const char* key, Json value) {
  object[key] = std::move(value);
  return object;
}

// A complete reply that both bootstrap and refresh accept; rows then spoil a single member, so the
// resulting error can be traced to it.
Json sessionReply(Json envelope) {
  Json reply = Json::object();
  reply["ok"] = true;
  reply["userid"] = 42;
  // The blanks around the id show that padding does not make a session id unacceptable.
  reply["session_id"] = std::string(" ") + kRefreshedSessionID + " ";
  // One hour ahead, with the refresh time at half of that, far enough that a slow run cannot let
  // the session expire.
  reply["expires_at_ms"] = NowMs() + 3600000;
  reply["refresh_after_ms"] = NowMs() + 1800000;
  reply["envelope"] = std::move(envelope);
  return reply;
}

std::vector<ReplyForm> replyForms() {
  // Holds both secrets in one sentence, so cleaning has to replace two different strings in the
  // same text.
  const std::string bodyOf2 = std::string("bad session ") + kAccessSessionID + " for token " + kSessionToken;
  // Where the two expected texts differ, refresh is the stricter one: it needs a new session id
  // and an expiry, because without them there is no renewed session to keep. Bootstrap accepts an
  // envelope that comes with neither.
  return {
      {"bare envelope", [] { return JSONReply(EnvelopeDoc()); }, "", "access refresh missing new session id"},
      {"envelope member without ok",
       [] {
         Json reply = sessionReply(EnvelopeDoc());
         // A missing "ok" does not count as a failure as long as there is an envelope; an explicit
         // false does.
         reply.erase("ok");
         return JSONReply(reply);
       },
       "", ""},
      {"envelope member, keys in capitals",
       [] {
         Json reply = Json::object();
         reply["OK"] = true;
         reply["UserID"] = 42;
         // Together with the expiry this is enough for refresh; the time to refresh after is left
         // out and is not demanded.
         reply["Session_ID"] = "as-x";
         reply["Expires_At_Ms"] = NowMs() + 3600000;
         reply["Envelope"] = EnvelopeDoc();
         return JSONReply(reply);
       },
       "", ""},
      {"data member", [] { return JSONReply(withMember(Json::object(), "data", EnvelopeDoc())); }, "",
       "access refresh missing new session id"},
      {"envelope null and data of another format",
       [] {
         Json reply = Json::object();
         reply["ok"] = true;
         // Null counts as absent, so the reader goes on to "data". The foreign format there proves
         // it: the error quotes "qev_other", which appears nowhere else in the reply.
         reply["envelope"] = nullptr;
         reply["data"] = withMember(EnvelopeDoc(), "format", "qev_other");
         return JSONReply(reply);
       },
       "unsupported xray envelope format: \"qev_other\"", "unsupported xray envelope format: \"qev_other\""},
      {"ok false", [] { return JSONReply(withMember(Json::object(), "ok", false)); }, "access adapter failed",
       "access adapter failed"},
      {"ok false with ret",
       [] {
         Json reply = Json::object();
         reply["ok"] = false;
         reply["ret"] = 7;
         // The envelope is valid, yet the reply is refused: a stated failure outweighs whatever
         // else the adapter sends.
         reply["envelope"] = EnvelopeDoc();
         return JSONReply(reply);
       },
       "access adapter failed ret=7", "access adapter failed ret=7"},
      {"error echoing the token and session id",
       [bodyOf2] {
         Json reply = Json::object();
         reply["ok"] = true;
         reply["error"] = bodyOf2;
         // Here "ok" is true and the envelope is valid, but an error text alone makes the exchange
         // fail.
         reply["envelope"] = EnvelopeDoc();
         return JSONReply(reply);
       },
       // Bootstrap does not send the access session id, but it is still
       // kept out of the text.
       "bad session [redacted] for token [redacted]", "bad session [redacted] for token [redacted]"},
      {"ok without envelope", [] { return JSONReply(withMember(Json::object(), "ok", true)); },
       "access HTTP provider response missing envelope", "access HTTP provider response missing envelope"},
      {"empty body", [] { return rawReply(""); }, "access HTTP provider returned empty response",
       "access HTTP provider returned empty response"},
      {"blank body", [] { return rawReply(" \r\n\t"); }, "access HTTP provider returned empty response",
       "access HTTP provider returned empty response"},
      {"ok of the wrong type", [] { return JSONReply(withMember(sessionReply(EnvelopeDoc()), "ok", "yes")); },
       "json: cannot unmarshal string into adapterEnvelopeResponse.ok of type bool",
       "json: cannot unmarshal string into adapterEnvelopeResponse.ok of type bool"},
      {"envelope of the wrong type", [] { return JSONReply(withMember(Json::object(), "envelope", "x")); },
       "json: cannot unmarshal string into adapterEnvelopeResponse.envelope of type object",
       "json: cannot unmarshal string into adapterEnvelopeResponse.envelope of type object"},
      {"other uid", [] { return JSONReply(withMember(sessionReply(EnvelopeDoc()), "userid", 43)); },
       "access bootstrap uid mismatch", "access refresh uid mismatch"},
      {"other device",
       [] { return JSONReply(sessionReply(withMember(EnvelopeDoc(), "devuuid", "ffffffffffffffffffffffffffffffff"))); },
       "access envelope device id mismatch", "access envelope device id mismatch"},
      {"expired envelope", [] { return JSONReply(sessionReply(withMember(EnvelopeDoc(), "expireAtMs", NowMs() - 1))); },
       "xray envelope expired", "xray envelope expired"},
      {"envelope without expiry",
       [] {
         Json envelope = EnvelopeDoc();
         // An envelope without an end would be usable for ever, so the client demands the expiry
         // instead of treating its absence as unlimited.
         envelope.erase("expireAtMs");
         return JSONReply(sessionReply(envelope));
       },
       "xray envelope missing expiry", "xray envelope missing expiry"},
      {"session without expiry", [] { return JSONReply(withMember(sessionReply(EnvelopeDoc()), "expires_at_ms", 0)); },
       "", "access refresh missing expiry"},
      {"server error", [] { return rawReply("{}", 500, "Internal Server Error"); },
       "access HTTP provider returned 500 Internal Server Error",
       "access HTTP provider returned 500 Internal Server Error"},
      {"status reason echoing the token", [] { return rawReply("{}", 403, std::string("Forbidden ") + kSessionToken); },
       "access HTTP provider returned 403 Forbidden [redacted]",
       "access HTTP provider returned 403 Forbidden [redacted]"},
  };
}

TEST_F(HTTPProviderTest, EveryReplyForm) {
  for (const ReplyForm& form : replyForms()) {
    SCOPED_TRACE(form.name);
    // The reply is made once per row and served to both operations. Since the override bypasses
    // the session list, the refresh after each bootstrap starts from the same state in every row.
    answer(form.reply());
    auto booted = bootstrap();
    if (*form.bootstrapError == '\0') {
      EXPECT_THAT(booted, IsOk());
    } else {
      EXPECT_THAT(booted, HasError(form.bootstrapError));
    }
    auto refreshed = refresh();
    if (*form.refreshError == '\0') {
      EXPECT_THAT(refreshed, IsOk());
    } else {
      EXPECT_THAT(refreshed, HasError(form.refreshError));
    }
  }
}

TEST_F(HTTPProviderTest, BareEnvelopeStatesNoSession) {
  answer(JSONReply(EnvelopeDoc()));
  auto result = bootstrap();
  ASSERT_THAT(result, IsOk());
  // Zero means that the adapter stated no user; the client compares the user id only when it is
  // not zero, which is why such a reply passes.
  EXPECT_EQ(result->UserID, 0);
  EXPECT_EQ(result->SessionID, "");
  EXPECT_EQ(result->ExpiresAtMs, 0);
  EXPECT_EQ(result->RefreshAfterMs, 0);
}

TEST_F(HTTPProviderTest, RefreshRenewsTheSession) {
  // No override is set, so the adapter's own logic runs and swaps the old session id for the new
  // one.
  auto result = refresh();
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->SessionID, kRefreshedSessionID);
  EXPECT_EQ(result->UserID, 42);
  EXPECT_GT(result->ExpiresAtMs, 0);
  auto requests = adapter.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/access/refresh");
  auto body = BuildAdapterSessionRequest(session, TestDevice());
  ASSERT_THAT(body, IsOk());
  EXPECT_EQ(requests[0].body, base::Encode(ToJson(*body)));

  // The old access session is gone at the adapter; its echo is redacted.
  EXPECT_THAT(refresh(), HasError("unknown access session [redacted]"));
  // A three-character session id cannot be cut out of a text.
  session.AccessSessionID = "a1b";
  // The adapter's text would be "unknown access session" followed by the id. At three characters
  // the id is below the length that can be cut out, so the whole sentence is replaced.
  EXPECT_THAT(refresh(), HasError("access adapter returned an error containing sensitive data"));
  // Invalid sessions are refused before anything is sent.
  const size_t sent = adapter.Requests().size();
  // An empty id fails while the request body is being built, ahead of any network step; the
  // unchanged request count confirms it.
  session.AccessSessionID = "";
  EXPECT_THAT(refresh(), HasError("access session request missing session id"));
  EXPECT_EQ(adapter.Requests().size(), sent);
}

TEST_F(HTTPProviderTest, AdapterErrorsNeverShowTheToken) {
  request.Session.Token = "tok-other-secret-123";
  session.Token = "tok-other-secret-123";
  // The user id stays readable, since only the token and the session id count as secrets. This
  // token is also in the list that the wrappers scan for.
  EXPECT_THAT(bootstrap(), HasError("invalid credentials for uid 42 token [redacted]"));
  EXPECT_THAT(refresh(), HasError("invalid credentials for uid 42 token [redacted]"));
  EXPECT_THAT(logout(), HasError("invalid credentials for uid 42 token [redacted]"));
  // The valid token is restored so that the adapter gets past its credential check and reaches the
  // device check.
  session.Token = kSessionToken;
  device::Info other = TestDevice();
  other.DevUUID = "ffffffffffffffffffffffffffffffff";
  // The refresh wrapper is tied to the test device, so the provider is called directly. The device
  // id is not a secret and appears in full.
  EXPECT_THAT(provider.RefreshAccess(Background(), session, other),
              HasError("unknown device ffffffffffffffffffffffffffffffff"));
}

TEST_F(HTTPProviderTest, Logout) {
  auto first = logout();
  ASSERT_THAT(first, IsOk());
  EXPECT_TRUE(first->Removed);
  auto requests = adapter.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/access/logout");
  auto body = BuildAdapterSessionRequest(session, TestDevice());
  ASSERT_THAT(body, IsOk());
  EXPECT_EQ(requests[0].body, base::Encode(ToJson(*body)));
  // Confirmed without anything to remove.
  auto second = logout();
  ASSERT_THAT(second, IsOk());
  EXPECT_FALSE(second->Removed);

  struct Case {
    Reply reply;
    const char* error;
  };
  // Logout needs an explicit "ok": absent and null are both refused, even next to "removed", so an
  // unrelated JSON object cannot pass as confirmation. An error text fails the call although "ok"
  // is true. In the last row the body would confirm, but the status is judged first and the body
  // is not read.
  const Case cases[] = {
      {JSONReply(withMember(Json::object(), "removed", true)), "access logout response missing ok"},
      {JSONReply(withMember(Json::object(), "ok", nullptr)), "access logout response missing ok"},
      {JSONReply(withMember(Json::object(), "ok", false)), "access logout failed"},
      {JSONReply(withMember(withMember(Json::object(), "ok", false), "ret", 3)), "access logout failed ret=3"},
      {JSONReply(withMember(withMember(Json::object(), "ok", true), "error",
                            std::string("session ") + kAccessSessionID + " of " + kSessionToken + " unknown")),
       "session [redacted] of [redacted] unknown"},
      {JSONReply(withMember(Json::object(), "ok", "true")),
       "json: cannot unmarshal string into adapterLogoutResponse.ok of type bool"},
      {JSONReply(Json::array()), "json: cannot unmarshal array into adapterLogoutResponse"},
      {rawReply("{\"ok\":true}", 503, "Service Unavailable"), "access HTTP provider returned 503 Service Unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    answer(c.reply);
    EXPECT_THAT(logout(), HasError(c.error));
  }
  // Member names are matched without regard to case, as in the envelope replies.
  answer(JSONReply(withMember(Json::object(), "OK", true)));
  EXPECT_THAT(logout(), IsOk());

  // A reply that is not JSON, quoting the secrets.
  answer(rawReply(std::string("oops ") + kSessionToken + " " + kAccessSessionID));
  // Only the prefix is pinned, because the rest of the message belongs to the JSON decoder. What
  // matters more is the scan inside logout(), which fails if the decoder's text quotes the token
  // or the session id.
  EXPECT_THAT(logout(), HasErrorContaining("json: "));
}

TEST_F(HTTPProviderTest, BodyLimit) {
  // A bare envelope padded with blanks to exactly the limit is read.
  std::string body = base::Encode(EnvelopeDoc());
  // Blanks after a JSON value are ignored by the decoder, so the body grows to the limit without
  // changing its meaning.
  body.resize(kMaxResponseBytes, ' ');
  answer(rawReply(body));
  EXPECT_THAT(bootstrap(), IsOk());

  body.push_back(' ');
  answer(rawReply(body));
  // The limit of 262144 bytes is inclusive, so a single further blank is refused. The fixed text
  // replaces the client's own error, and it is the same for the three operations since they share
  // post().
  EXPECT_THAT(bootstrap(), HasError("access HTTP response exceeds 262144 bytes"));
  EXPECT_THAT(refresh(), HasError("access HTTP response exceeds 262144 bytes"));
  EXPECT_THAT(logout(), HasError("access HTTP response exceeds 262144 bytes"));
}

TEST_F(HTTPProviderTest, SlowAdapterEndsAtTheDeadline) {
  Reply slow = JSONReply(sessionReply(EnvelopeDoc()));
  // The delay of 5 seconds, the limit of 300 ms and the bound of 3 seconds are far apart on
  // purpose: an exchange that waited for the reply would exceed the bound, while a slow machine
  // has room to spare.
  slow.delay = 5s;
  answer(slow);

  auto [ctx, cancel] = base::WithTimeout(Background(), 300ms);
  auto started = std::chrono::steady_clock::now();
  // Called directly because the wrapper passes a background context, which has no deadline.
  auto result = provider.ResolveAccess(ctx, request);
  expectNoSecrets(result);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  ASSERT_FALSE(result.ok());
  // The code has to come through the redaction step unchanged, so that a caller can tell a timeout
  // from a refusal.
  EXPECT_TRUE(base::Is(result.error(), base::Code::kDeadlineExceeded)) << result.error().message();

  // The client's own limit ends the exchange the same way.
  HTTPEnvelopeProvider limited = provider;
  limited.Client = base::HTTPClient{.timeout = 300ms, .max_redirects = 0, .verify_peer = nullptr};
  started = std::chrono::steady_clock::now();
  // The context has no deadline this time, so the client's limit alone can end the exchange.
  auto refreshed = limited.RefreshAccess(Background(), session, TestDevice());
  expectNoSecrets(refreshed);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  ASSERT_FALSE(refreshed.ok());
  EXPECT_TRUE(base::Is(refreshed.error(), base::Code::kDeadlineExceeded)) << refreshed.error().message();
}

TEST_F(HTTPProviderTest, ConnectionResetMidBody) {
  Reply reset = JSONReply(sessionReply(EnvelopeDoc()));
  // The status line has already arrived as a success when the connection breaks, so this shows
  // that a partly read body is an error and is not handed to the reply reader.
  reset.reset_mid_body = true;
  answer(reset);
  // Only the system's wording is matched, as the text around it differs with the point at which
  // the read failed.
  EXPECT_THAT(bootstrap(), HasErrorContaining("reset by peer"));
  EXPECT_THAT(refresh(), HasErrorContaining("reset by peer"));
  EXPECT_THAT(logout(), HasErrorContaining("reset by peer"));
}

TEST_F(HTTPProviderTest, EndpointChecks) {
  const size_t sent = adapter.Requests().size();
  // Blanks alone count as no endpoint, since the text is trimmed before the check. Each bad
  // endpoint is tried with a different operation, which is enough because the check sits in the
  // shared post().
  provider.Endpoint = " \t";
  EXPECT_THAT(bootstrap(), HasError("access HTTP provider missing endpoint"));
  provider.Endpoint = "http://192.0.2.1:18082";
  EXPECT_THAT(refresh(), HasError("access HTTP provider only allows http for loopback endpoints"));
  provider.Endpoint = "ftp://127.0.0.1";
  EXPECT_THAT(logout(), HasError("unsupported access HTTP provider endpoint scheme: ftp"));
  EXPECT_EQ(adapter.Requests().size(), sent);

  // A base path of its own is used for every operation.
  provider.Endpoint = "  " + adapter.URL("/custom/") + " ";
  // This short confirmation is sufficient for logout alone; bootstrap and refresh would reject it
  // for lacking an envelope.
  answer(JSONReply(withMember(Json::object(), "ok", true)));
  EXPECT_THAT(logout(), IsOk());
  ASSERT_EQ(adapter.Requests().size(), sent + 1);
  // The trailing slash is gone and no operation path is appended, so an adapter with its own path
  // receives the operations at one address.
  EXPECT_EQ(adapter.Requests().back().target, "/custom");

  // The adapter's certificate must be trusted.
  talvoro::testing::TestCert stranger = talvoro::testing::MakeSelfSigned(talvoro::testing::ServerSpec({"127.0.0.1"}));
  talvoro::testing::TestHTTPServer untrusted([](const ReceivedRequest&) { return JSONReply(EnvelopeDoc()); },
                                             &stranger);
  provider.Endpoint = untrusted.URL();
  EXPECT_THAT(bootstrap(), HasErrorContaining("certificate"));
  // The handshake fails before the request is written, so the token never reaches a server whose
  // certificate is not accepted.
  EXPECT_TRUE(untrusted.Requests().empty());
}

TEST_F(HTTPProviderTest, CancelledContext) {
  auto [ctx, cancel] = base::WithCancel(Background());
  // Cancelled before the call, so the outcome does not depend on timing. The context goes in
  // directly, since the wrapper would use a background one.
  cancel();
  auto result = provider.ResolveAccess(ctx, request);
  ASSERT_FALSE(result.ok());
  // Cancellation is reported under a code of its own, distinct from the one for an elapsed
  // deadline.
  EXPECT_TRUE(base::Is(result.error(), base::Code::kCanceled)) << result.error().message();
}

}  // namespace
}  // namespace talvoro::access
