/*
 * Tests the HTTP client end to end: requests go through HTTPClient::Do to local test servers whose
 * handlers pick the reply from the request, and the checks look at both the result and what the
 * server recorded. Small helpers build replies, requests and a client with its own certificate
 * check. The loaded libraries, the environment variables and the socket mark belong to the whole
 * process, so changes to the last two are confined by scoped objects. The final test changes
 * firewall rules and asks for a sandbox first.
 */
#include "base/http.h"

#include <fstream>

#include <thread>

#include "base/curl_api.h"
#include "tests/auth/https_server.h"
#include "tests/auth/tls_certs.h"
#include "tests/scoped_env.h"
#include "tests/testing.h"

namespace talvoro::base {
namespace {

using namespace std::chrono_literals;
using talvoro::testing::CASpec;
using talvoro::testing::HasError;
using talvoro::testing::HasErrorContaining;
using talvoro::testing::IsOk;
using talvoro::testing::MakeIssued;
using talvoro::testing::MakeSelfSigned;
using talvoro::testing::ReceivedRequest;
using talvoro::testing::Reply;
using talvoro::testing::ScopedEnv;
using talvoro::testing::ServerSpec;
using talvoro::testing::TempDir;
using talvoro::testing::TestCert;
using talvoro::testing::TestHTTPServer;
using talvoro::testing::UnusedPort;
using talvoro::testing::WriteFile;

// The other reply helpers start from this one, so whatever it leaves alone keeps Reply's defaults.
Reply ok(std::string body) {
  Reply r;
  r.body = std::move(body);
  return r;
}
// An empty `reason` stands for a server that sends no phrase, which sends Do to its own table.
Reply status(int code, std::string reason, std::string body = "") {
  Reply r = ok(std::move(body));
  r.status = code;
  r.reason = std::move(reason);
  return r;
}
Reply delayed(std::chrono::milliseconds delay) {
  Reply r = ok("late");
  r.delay = delay;
  return r;
}
// A limit of 0 leaves the reply body unlimited. The method stays at HTTPRequest's default, "GET",
// until post() replaces it.
HTTPRequest get(std::string url, size_t limit = 0) {
  HTTPRequest req;
  req.url = std::move(url);
  req.max_body_bytes = limit;
  return req;
}
HTTPRequest post(std::string url, std::string body = "") {
  HTTPRequest req = get(std::move(url));
  req.method = "POST";
  req.body = std::move(body);
  return req;
}
HTTPClient verifying(VerifyPeerFunc verify) {
  HTTPClient client;
  client.verify_peer = std::move(verify);
  return client;
}

TEST(HTTPClient, LoadsLibcurlOnceWhenFirstUsed) {
  auto mapped = [] {
    std::ifstream maps("/proc/self/maps");
    std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    return text.find("libcurl") != std::string::npos;
  };
  // Nothing in this program links libcurl; it is mapped only once loaded.
  if (!mapped()) {
    // Another test in the same process may have loaded the library already, so the change from
    // absent to present is checked only when it can still be seen.
    Result<const CurlAPI*> first = LoadCurl();
    ASSERT_THAT(first, IsOk());
    EXPECT_TRUE(mapped());
  }
  Result<const CurlAPI*> a = LoadCurl();
  Result<const CurlAPI*> b = LoadCurl();
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  // Equal pointers show that later calls hand out the same function table.
  EXPECT_EQ(*a, *b);
  EXPECT_NE((*a)->easy_setopt, nullptr);
  EXPECT_STREQ((*a)->easy_strerror(CURLE_OK), "No error");
}

TEST(HTTPClient, PostsBodyAndHeadersAndReadsTheReply) {
  TestHTTPServer server([](const ReceivedRequest& r) {
    Reply reply = ok("echo:" + r.body);
    reply.content_type = "text/plain";
    return reply;
  });
  // The body holds "%2B", so a second round of encoding or decoding on the way would show in the
  // echo.
  HTTPRequest req = post(server.URL("/rpcproxy?x=1"), "rpcbody=a%2Bb");
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                 {"User-Agent", "Talvoro-Test/1"},
                 {"Cache-Control", "no-transform"}};
  Result<HTTPResponse> resp = HTTPClient{}.Do(Background(), req);
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(resp->status_code, 200);
  EXPECT_EQ(resp->status, "200 OK");
  EXPECT_EQ(resp->body, "echo:rpcbody=a%2Bb");
  EXPECT_EQ(resp->Header("content-type"), "text/plain");
  EXPECT_EQ(resp->Header("X-Absent"), "");

  auto got = server.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/rpcproxy?x=1");
  EXPECT_EQ(got[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(got[0].Header("User-Agent"), "Talvoro-Test/1");
  EXPECT_EQ(got[0].Header("Cache-Control"), "no-transform");
  // Do adds a bare "Expect:" line, which libcurl reads as an order to leave that header out, so
  // the server must not see one.
  EXPECT_EQ(got[0].Header("Expect"), "");
  EXPECT_EQ(got[0].body, "rpcbody=a%2Bb");
}

TEST(HTTPClient, SendsLargeBodiesWhole) {
  TestHTTPServer server([](const ReceivedRequest& r) { return ok(std::to_string(r.body.size())); });
  // The size in the reply shows that nothing was lost; comparing the recorded body shows that the
  // bytes arrived unchanged too.
  std::string big(300000, 'x');
  Result<HTTPResponse> resp = HTTPClient{}.Do(Background(), post(server.URL("/"), big));
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(resp->body, "300000");
  EXPECT_EQ(server.Requests().at(0).body, big);
}

TEST(HTTPClient, GetsWithoutBody) {
  TestHTTPServer server([](const ReceivedRequest& r) { return ok(r.method + " " + r.target); });
  Result<HTTPResponse> resp = HTTPClient{}.Do(Background(), get(server.URL("/v1/x")));
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(resp->body, "GET /v1/x");
}

TEST(HTTPClient, ReportsTheStatusLineOfErrorReplies) {
  struct Case {
    int status;
    std::string reason;
    std::string want;
  };
  // Covers the ways Do builds a status: the server's phrase wins even where StatusText has another
  // (418), the table fills in a missing one (503), and a code unknown to the table stands alone
  // (299).
  for (const Case& c :
       {Case{502, "Bad Gateway", "502 Bad Gateway"}, Case{418, "Short And Stout", "418 Short And Stout"},
        Case{503, "", "503 Service Unavailable"}, Case{299, "", "299"}}) {
    // `c` is captured by reference, which holds because the server ends with the loop body, before
    // the list of cases goes away.
    TestHTTPServer server([&c](const ReceivedRequest&) { return status(c.status, c.reason, "oops"); });
    Result<HTTPResponse> resp = HTTPClient{}.Do(Background(), post(server.URL("/")));
    ASSERT_THAT(resp, IsOk());
    EXPECT_EQ(resp->status_code, c.status);
    EXPECT_EQ(resp->status, c.want);
    EXPECT_EQ(resp->body, "oops");
  }
}

TEST(HTTPClient, LimitsTheReplyBody) {
  // The sizes sit around the limit of 1000: exactly at it, one byte over, and 4 MiB, which would
  // take many calls of onBody to deliver. Any other path gives an error reply of 5000 bytes.
  TestHTTPServer server([](const ReceivedRequest& r) {
    if (r.target == "/fits") return ok(std::string(1000, 'a'));
    if (r.target == "/long") return ok(std::string(1001, 'a'));
    if (r.target == "/huge") return ok(std::string(4 << 20, 'a'));
    return status(500, "Internal Server Error", std::string(5000, 'e'));
  });
  HTTPClient client;
  auto fetch = [&](const std::string& path) { return client.Do(Background(), get(server.URL(path), 1000)); };

  Result<HTTPResponse> fits = fetch("/fits");
  ASSERT_THAT(fits, IsOk());
  EXPECT_EQ(fits->body.size(), 1000u);

  for (const char* path : {"/long", "/huge"}) {
    Result<HTTPResponse> tooLong = fetch(path);
    EXPECT_THAT(tooLong, HasError(fmt::format("Get \"{}\": http response body exceeds 1000 bytes", server.URL(path))));
    ASSERT_FALSE(tooLong.ok());
    EXPECT_TRUE(Is(tooLong.error(), Code::kTooLarge));
  }

  // An error reply is returned with its status; its body is cut.
  Result<HTTPResponse> failed = fetch("/error");
  ASSERT_THAT(failed, IsOk());
  EXPECT_EQ(failed->status, "500 Internal Server Error");
  EXPECT_EQ(failed->body, std::string(1000, 'e'));
}

TEST(HTTPClient, EndsWithTheContext) {
  // The delay is far longer than the 100 ms waits below, so each call must end by its context and
  // not by a reply.
  TestHTTPServer server([](const ReceivedRequest&) { return delayed(30s); });
  const std::string url = server.URL("/slow");

  // The wording shows which limit struck: the context's own error and not "client timeout
  // exceeded", though both carry kDeadlineExceeded.
  auto [deadlineCtx, stopDeadline] = WithTimeout(Background(), 100ms);
  Result<HTTPResponse> late = HTTPClient{}.Do(deadlineCtx, post(url));
  EXPECT_THAT(late, HasError(fmt::format("Post \"{}\": context deadline exceeded", url)));
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(Is(late.error(), Code::kDeadlineExceeded));

  auto cancellable = WithCancel(Background());
  const Context& cancelCtx = cancellable.first;
  // Cancels from another thread while Do waits for the slow reply. The thread is declared after
  // `cancellable`, so it is joined before the object it uses is destroyed.
  std::jthread canceller([&cancellable] {
    std::this_thread::sleep_for(100ms);
    cancellable.second();
  });
  Result<HTTPResponse> cancelled = HTTPClient{}.Do(cancelCtx, post(url));
  EXPECT_THAT(cancelled, HasError(fmt::format("Post \"{}\": context canceled", url)));
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(Is(cancelled.error(), Code::kCanceled));

  // An ended context sends nothing.
  auto [endedCtx, end] = WithCancel(Background());
  end();
  size_t before = server.Requests().size();
  EXPECT_THAT(HTTPClient{}.Do(endedCtx, get(url)), HasError(fmt::format("Get \"{}\": context canceled", url)));
  EXPECT_EQ(server.Requests().size(), before);
}

TEST(HTTPClient, EndsAtItsOwnTimeout) {
  TestHTTPServer server([](const ReceivedRequest&) { return delayed(30s); });
  HTTPClient client;
  client.timeout = 150ms;
  Result<HTTPResponse> late = client.Do(Background(), post(server.URL("/")));
  EXPECT_THAT(late, HasError(fmt::format("Post \"{}\": client timeout exceeded", server.URL("/"))));
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(Is(late.error(), Code::kDeadlineExceeded));
}

TEST(HTTPClient, ReportsRefusedConnectionsAndBadURLs) {
  // Nobody listens on this port, so connecting fails and codeOf gives kUnavailable. Only the start
  // of the message is compared, as the rest is libcurl's wording.
  const std::string url = "http://127.0.0.1:" + std::to_string(UnusedPort()) + "/rpcproxy";
  Result<HTTPResponse> refused = HTTPClient{}.Do(Background(), post(url));
  EXPECT_THAT(refused, HasErrorContaining(fmt::format("Post \"{}\": ", url)));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(Is(refused.error(), Code::kUnavailable));

  // Do allows libcurl http and https alone, so this fails on the scheme, whatever listens at the
  // address.
  EXPECT_THAT(HTTPClient{}.Do(Background(), get("ftp://127.0.0.1/x")),
              HasErrorContaining("Get \"ftp://127.0.0.1/x\": "));
}

TEST(HTTPClient, FollowsRedirectsOnlyWhenAsked) {
  TestHTTPServer server([](const ReceivedRequest& r) { return ok(r.target == "/new" ? "new" : "unexpected"); });
  // The redirector is a second server on another port, so this also shows that redirects may leave
  // the origin unless the client is told otherwise.
  TestHTTPServer redirector([&server](const ReceivedRequest&) {
    Reply r = status(307, "Temporary Redirect");
    r.headers = {{"Location", server.URL("/new")}};
    return r;
  });
  // A default client has max_redirects 0, so the 307 itself is the result. The count of one
  // request further down confirms that `server` was not contacted here.
  Result<HTTPResponse> kept = HTTPClient{}.Do(Background(), get(redirector.URL("/a")));
  ASSERT_THAT(kept, IsOk());
  EXPECT_EQ(kept->status, "307 Temporary Redirect");

  HTTPClient following;
  following.max_redirects = 3;
  Result<HTTPResponse> followed = following.Do(Background(), post(redirector.URL("/a"), "b=1"));
  ASSERT_THAT(followed, IsOk());
  EXPECT_EQ(followed->status, "200 OK");
  EXPECT_EQ(followed->body, "new");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].method, "POST");  // 307 keeps the method and body
  EXPECT_EQ(server.Requests()[0].body, "b=1");
}

TEST(HTTPClient, KeepsRedirectsWithinTheOriginWhenAsked) {
  // Where a refused redirect leads: it must not even be connected to.
  talvoro::testing::SilentListener elsewhere;
  const std::string otherPort = std::to_string(elsewhere.port());
  // The handler refers to `server` inside its own initialiser. That works because it runs only
  // when a request arrives, after construction.
  TestHTTPServer server([&server, &otherPort](const ReceivedRequest& r) {
    const std::string here = server.URL();
    auto redirect = [](std::string location) {
      Reply reply = status(307, "Temporary Redirect");
      reply.headers = {{"Location", std::move(location)}};
      return reply;
    };
    // Resolved against "/relative", the ".." finds nothing above the root to remove, so the path
    // becomes "/final".
    if (r.target == "/relative") return redirect("../final?from=relative");
    if (r.target == "/absolute") return redirect(here + "/final");
    // Gives two hops, "/again" to "/absolute" to "/final", and the check has to pass at each of
    // them.
    if (r.target == "/again") return redirect("/absolute");
    if (r.target == "/other-port") return redirect("http://127.0.0.1:" + otherPort + "/final");
    if (r.target == "/other-scheme-relative") return redirect("//127.0.0.1:" + otherPort + "/final");
    if (r.target == "/other-host") return redirect("http://localhost:" + std::to_string(server.port()) + "/final");
    return ok(r.method + " " + r.target + " " + r.body);
  });

  HTTPClient client;
  client.max_redirects = 3;
  client.same_origin_redirects_only = true;
  struct Followed {
    const char* path;
    const char* body;
  };
  for (const Followed& f : {Followed{"/relative", "POST /final?from=relative b=1"},
                            Followed{"/absolute", "POST /final b=1"}, Followed{"/again", "POST /final b=1"}}) {
    Result<HTTPResponse> resp = client.Do(Background(), post(server.URL(f.path), "b=1"));
    ASSERT_THAT(resp, IsOk()) << f.path;
    EXPECT_EQ(resp->body, f.body) << f.path;
  }

  // Taken after the followed redirects, so the refused requests are all that is added to the
  // count.
  const size_t before = server.Requests().size();
  for (const char* path : {"/other-port", "/other-scheme-relative", "/other-host"}) {
    Result<HTTPResponse> refused = client.Do(Background(), post(server.URL(path), "b=1"));
    EXPECT_THAT(refused,
                HasErrorContaining(fmt::format("Post \"{}\": redirect to another origin refused: ", server.URL(path))));
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(Is(refused.error(), Code::kPermission)) << path;
  }
  // One request each, none of them to the redirect's target.
  EXPECT_EQ(server.Requests().size(), before + 3);
  EXPECT_FALSE(elsewhere.Contacted());

  // Without the option the same redirect is followed.
  client.same_origin_redirects_only = false;
  // The listener is not expected to answer, so this timeout ends the call. Its failure is no
  // surprise; what counts is that the connection was made.
  client.timeout = 300ms;
  EXPECT_FALSE(client.Do(Background(), post(server.URL("/other-port"), "b=1")).ok());
  EXPECT_TRUE(elsewhere.Contacted());
}

TEST(HTTPClient, SameOrigin) {
  struct Case {
    const char* url;
    const char* location;
    bool same;
  };
  const Case cases[] = {
      {"https://h.example/a", "https://h.example:443/b", true},
      {"http://h.example:80/a", "http://h.example/b", true},
      {"https://H.Example/", "https://h.example/", true},
      {"HTTPS://h.example/", "https://h.example/", true},
      {"https://h.example/a/b", "../c?q=1", true},
      {"https://h.example:8443/a", "/c", true},
      {"https://h.example/", "//h.example/x", true},
      {"https://[::1]:8443/", "https://[::1]:8443/z", true},
      {"https://h.example:8443/a", "https://h.example/c", false},
      {"https://h.example/", "http://h.example/", false},
      {"http://h.example/", "https://h.example:80/", false},
      {"https://h.example/", "//other.example/x", false},
      {"https://h.example/", "https://h.example.evil/", false},
      {"https://h.example/", "https://h.example@other.example/", false},
      {"https://127.0.0.1:8443/", "https://127.0.0.1:8444/", false},
      {"https://127.0.0.1/", "https://localhost/", false},
      {"https://h.example/", "ftp://h.example/", false},
      {"https://h.example/", "https://h.example:99999/", false},
      {"not a url", "/x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(SameOrigin(c.url, c.location), c.same) << c.url << " -> " << c.location;
}

TEST(HTTPClient, TakesTheProxyFromTheEnvironment) {
  // A proxy receives the full URL as the request target, so the echo proves that the request went
  // through it. The client does not have to look up service.test itself.
  TestHTTPServer proxy([](const ReceivedRequest& r) { return ok("via proxy " + r.target); });
  // Both spellings are overridden so that the surrounding environment cannot exempt the host from
  // the proxy.
  ScopedEnv noProxy("no_proxy", "");
  ScopedEnv noProxyUpper("NO_PROXY", "");
  // Must be lower case, since libcurl ignores HTTP_PROXY.
  ScopedEnv httpProxy("http_proxy", proxy.URL());
  Result<HTTPResponse> resp = HTTPClient{}.Do(Background(), get("http://service.test/v1/x"));
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(resp->body, "via proxy http://service.test/v1/x");
}

// A test CA, a leaf it issued for 127.0.0.1, and SSL_CERT_FILE naming a file.
struct TrustFixture {
  // Members are initialised in the order written, so `dir` must come before the paths made from
  // it, and the certificates exist by the time the constructor body writes them out.
  TempDir dir;
  TestCert ca = MakeSelfSigned(CASpec("talvoro test root"));
  TestCert otherCA = MakeSelfSigned(CASpec("talvoro other root"));
  std::string caFile = dir.Sub("ca.pem");
  std::string otherFile = dir.Sub("other.pem");
  TrustFixture() {
    WriteFile(caFile, ca.cert_pem);
    WriteFile(otherFile, otherCA.cert_pem);
  }
};

TEST(HTTPClient, VerifiesServersAgainstTheTrustStoreNamedByTheEnvironment) {
  TrustFixture trust;
  // Both leaves come from the same CA and differ in the name they are issued for, so the refusal
  // of the second comes from the host name check.
  TestCert leaf = MakeIssued(ServerSpec({"127.0.0.1"}), trust.ca);
  TestCert wrongName = MakeIssued(ServerSpec({"other.test"}), trust.ca);
  TestHTTPServer good([](const ReceivedRequest&) { return ok("tls"); }, &leaf);
  TestHTTPServer misnamed([](const ReceivedRequest&) { return ok("tls"); }, &wrongName);

  {
    // Do reads the variable on every call, so each scope can switch the trust store within one
    // process.
    ScopedEnv file("SSL_CERT_FILE", trust.caFile);
    Result<HTTPResponse> resp = HTTPClient{}.Do(Background(), get(good.URL("/")));
    ASSERT_THAT(resp, IsOk());
    EXPECT_EQ(resp->body, "tls");
    EXPECT_THAT(HTTPClient{}.Do(Background(), get(misnamed.URL("/"))),
                HasErrorContaining(fmt::format("Get \"{}\": ", misnamed.URL("/"))));
  }
  {
    ScopedEnv file("SSL_CERT_FILE", trust.otherFile);
    EXPECT_THAT(HTTPClient{}.Do(Background(), get(good.URL("/"))),
                HasErrorContaining(fmt::format("Get \"{}\": ", good.URL("/"))));
  }
  // The one request is the accepted one; the failed handshakes ended before any HTTP request was
  // sent.
  EXPECT_EQ(good.Requests().size(), 1u);
  EXPECT_EQ(misnamed.Requests().size(), 0u);
}

TEST(HTTPClient, LetsACallbackDecideFromThePresentedChain) {
  TrustFixture trust;
  // Named for another host and issued by a CA nobody trusts: only the
  // callback can let it through.
  TestCert leaf = MakeIssued(ServerSpec({"elsewhere.test"}), trust.ca);
  // The extra list makes the server present the CA's certificate after its own, which is why the
  // callback sees two entries.
  TestHTTPServer server([](const ReceivedRequest&) { return ok("pinned"); }, &leaf, {trust.ca});
  // No trust store is needed at all.
  ScopedEnv file("SSL_CERT_FILE", trust.dir.Sub("missing.pem"));

  std::vector<std::string> seen;
  HTTPClient accepting = verifying([&seen](const std::vector<std::string>& chain) -> Result<void> {
    seen = chain;
    return Ok();
  });
  Result<HTTPResponse> resp = accepting.Do(Background(), post(server.URL("/rpcproxy")));
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(resp->body, "pinned");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], leaf.der);
  EXPECT_EQ(seen[1], trust.ca.der);

  // The callback's error must come out of Do with its message and code intact, not as a general
  // TLS failure.
  HTTPClient refusing = verifying(
      [](const std::vector<std::string>&) -> Result<void> { return Error("refused by the test", Code::kPermission); });
  Result<HTTPResponse> refused = refusing.Do(Background(), post(server.URL("/rpcproxy")));
  EXPECT_THAT(refused, HasError(fmt::format("Post \"{}\": refused by the test", server.URL("/rpcproxy"))));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(Is(refused.error(), Code::kPermission));
  EXPECT_EQ(server.Requests().size(), 1u);  // nothing was sent to the refused server
}

TEST(HTTPClient, RunsConcurrently) {
  TestCert leaf = MakeSelfSigned(ServerSpec({"127.0.0.1"}));
  TestHTTPServer server([](const ReceivedRequest& r) { return ok(r.body); }, &leaf);
  // Several threads may call this at once; it only reads `leaf`, so it needs no lock. The
  // emptiness test comes first because chain[0] needs an element.
  HTTPClient client = verifying([&leaf](const std::vector<std::string>& chain) -> Result<void> {
    if (chain.empty() || chain[0] != leaf.der) return Error("unexpected certificate");
    return Ok();
  });
  client.timeout = 20s;
  // Sized before the threads start: each writes its own element, and no reallocation can move
  // them.
  std::vector<std::string> got(4);
  {
    // The threads are joined when this block ends, so the results are read only after the last
    // write.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < got.size(); ++i) {
      threads.emplace_back([&, i] {
        auto resp = client.Do(Background(), post(server.URL("/"), std::to_string(i)));
        // An error's text takes the place of the body, so a failed call shows its reason in the
        // comparison.
        got[i] = resp.ok() ? resp->body : resp.error().message();
      });
    }
  }
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], std::to_string(i));
}

}  // namespace
}  // namespace talvoro::base

namespace talvoro::base {
namespace {

// With a mark set, every connection of the process carries it, so that a
// firewall that lets only the mark through lets the request out; without
// it the same request is dropped.
TEST(PrivilegedHTTPClient, MarksItsConnectionsWhenAsked) {
  TALVORO_REQUIRE_SANDBOX();
  talvoro::testing::TestHTTPServer server([](const talvoro::testing::ReceivedRequest&) {
    talvoro::testing::Reply r;
    r.body = "through";
    return r;
  });
  const std::string portNumber = std::to_string(server.port());
  // The rule drops TCP packets to the server's port unless they carry the mark 0x7477. The
  // server's replies have that port as their source and pass, as does other traffic under the
  // accept policy.
  ASSERT_EQ(talvoro::testing::Shell("nft add table inet http_mark_test && nft add chain inet http_mark_test output "
                                    "'{ type filter hook output priority 0 ; policy accept ; }' && "
                                    "nft add rule inet http_mark_test output tcp dport " +
                                    portNumber + " meta mark != 0x7477 drop"),
            0);
  // Runs also when an ASSERT returns early, so neither the process-wide mark nor the firewall
  // table is left to disturb later tests.
  struct Undo {
    ~Undo() {
      SetHTTPSocketMark(0);
      (void)talvoro::testing::Shell("nft delete table inet http_mark_test");
    }
  } undo;
  HTTPClient client;
  // A dropped packet gets no answer, so the blocked attempts need this limit to end soon.
  client.timeout = std::chrono::milliseconds(1500);
  HTTPRequest req;
  req.url = server.URL("/x");
  // Shows first that the rule bites; otherwise the later success would prove nothing.
  EXPECT_FALSE(client.Do(Background(), req).ok());
  SetHTTPSocketMark(0x7477);
  Result<HTTPResponse> marked = client.Do(Background(), req);
  ASSERT_THAT(marked, talvoro::testing::IsOk());
  EXPECT_EQ(marked->body, "through");
  SetHTTPSocketMark(0);
  // With the mark back at 0, Do installs no socket callback and the same request is dropped again.
  EXPECT_FALSE(client.Do(Background(), req).ok());
}

}  // namespace
}  // namespace talvoro::base
