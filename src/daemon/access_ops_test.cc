// Provider-backed connect, plan, refresh and logout_access against the test
// access adapter on loopback HTTPS; the choice of adapter; and the legacy
// connect path with a stand-in legacy runtime.
#include <filesystem>
#include <thread>

#include "access/testing/test_adapter.h"
#include "daemon/server_fixture_for_test.h"
#include "tests/testing.h"

namespace talvoro::daemon {
namespace {

namespace at = ::talvoro::access::testing;

// Returned by value, so a test can change its copy freely. It sets neither an adapter URL nor a
// session ID; the cases that expect "requires adapter_url" depend on that, and tests that need
// either field fill it in themselves.
ipc::Access TestAccess() {
  ipc::Access a;
  a.UserID = 42;
  a.SessionToken = at::kSessionToken;
  a.Device = at::TestDevice();
  return a;
}

// The test server with a server list that cannot be fetched (counted), and
// requests that carry access credentials.
struct Daemon : fakes::TestServer {
  // Still zero at the end of a test means no command fell back to choosing an adapter from the
  // server list.
  int serverListCalls = 0;

  // The hook is replaced after the base has built the server. It captures this, so a Daemon has to
  // stay where it was built for as long as its server may call the hook.
  explicit Daemon(const std::function<void(Options&)>& tweak) : TestServer(tweak) {
    server->fetchServerList = [this](const base::Context&, const auth::Session&,
                                     const device::Info&) -> base::Result<std::vector<auth::ClusterRegion>> {
      ++serverListCalls;
      return base::Error("rpc proxy unreachable");
    };
  }

  // Leaving out the second argument sends valid credentials, while std::nullopt sends none.
  // EnvelopeJSON stays empty, which is what makes resolveEnvelope take the provider path instead
  // of the manual one.
  ipc::Response send(const std::string& command, std::optional<ipc::Access> access = TestAccess()) {
    ipc::Request req;
    req.Command = command;
    req.Access = std::move(access);
    return server->handle(base::Background(), req);
  }
};

// Everything the daemon replied, as the client would read it.
std::string Wire(const ipc::Response& r) { return base::Encode(ipc::ToJson(r)); }

// The steps share one adapter and one daemon and depend on their order: connect yields the session
// that refresh renews, and logout_access then ends the renewed one.
TEST(ProviderAccess, ConnectPlanRefreshAndLogoutThroughTheConfiguredAdapter) {
  at::TestAdapter adapter;
  Daemon d([&](Options& o) { o.AccessURL = adapter.URL(); });

  ipc::Response connected = d.send("connect");
  ASSERT_TRUE(connected.OK) << connected.Error;
  EXPECT_EQ(connected.Message, "xray started");
  ASSERT_TRUE(connected.AccessSession.has_value());
  EXPECT_EQ(connected.AccessSession->SessionID, at::kAccessSessionID);
  EXPECT_EQ(connected.AccessSession->AdapterURL, adapter.URL());
  EXPECT_EQ(connected.AccessSession->UserID, 42);
  // The request carries no envelope, so this address shows that the one obtained through the
  // adapter reached the engine.
  EXPECT_EQ(d.xray->lastServer, "198.51.100.4");

  // Whether the plan succeeds is left open. The count of 2 is one request for connect and one for
  // plan, and the reply is kept so that it can be searched for the token below.
  ipc::Response planned = d.send("plan");
  // The plan needs routes that this test does not have; the envelope was
  // still obtained from the adapter, or the error says why not.
  EXPECT_EQ(adapter.Requests().size(), 2u);

  ipc::Access withSession = TestAccess();
  withSession.AccessSessionID = at::kAccessSessionID;
  withSession.AdapterURL = "https://ignored.example";  // the configured adapter wins
  ipc::Response refreshed = d.send("refresh", withSession);
  ASSERT_TRUE(refreshed.OK) << refreshed.Error;
  EXPECT_EQ(refreshed.Message, "access session refreshed");
  ASSERT_TRUE(refreshed.AccessSession.has_value());
  EXPECT_EQ(refreshed.AccessSession->SessionID, at::kRefreshedSessionID);
  EXPECT_EQ(refreshed.AccessSession->AdapterURL, adapter.URL());

  // Refresh handed out a new session ID, so logout has to name that one and not the ID connect
  // returned.
  withSession.AccessSessionID = at::kRefreshedSessionID;
  ipc::Response out = d.send("logout_access", withSession);
  ASSERT_TRUE(out.OK) << out.Error;
  EXPECT_EQ(out.Message, "access session logged out");
  ASSERT_TRUE(out.AccessLogout.has_value());
  EXPECT_TRUE(out.AccessLogout->Removed);
  EXPECT_EQ(d.serverListCalls, 0);

  // Refused credentials: the adapter echoes the token, the daemon does not.
  ipc::Access wrong = TestAccess();
  // Distinctive literals, so that finding one in a reply can only mean the daemon passed it on.
  wrong.SessionToken = "tok-wrong-secret-Qm4";
  wrong.AccessSessionID = "as-secret-session-id-77";
  for (const char* command : {"connect", "refresh", "logout_access"}) {
    ipc::Response r = d.send(command, wrong);
    EXPECT_FALSE(r.OK) << command;
    // The whole encoded reply is searched, not just Error, so a secret that slips into Status or
    // another field is caught as well.
    std::string wire = Wire(r);
    EXPECT_EQ(wire.find("tok-wrong-secret-Qm4"), std::string::npos) << wire;
    EXPECT_EQ(wire.find("as-secret-session-id-77"), std::string::npos) << wire;
  }
  // Successful replies must keep the token out too. Only the token is looked for here, since the
  // session ID is something the client is meant to receive.
  std::string all = Wire(connected) + Wire(planned) + Wire(refreshed) + Wire(out);
  EXPECT_EQ(all.find(at::kSessionToken), std::string::npos);
}

TEST(ProviderAccess, AConfiguredURLWithBlanksKeepsTheAdapterOnHTTPS) {
  at::TestAdapter adapter;
  Daemon d([&](Options& o) { o.AccessURL = "  " + adapter.URL() + " \n"; });
  // No connect runs first in this test, so the adapter is given the session directly for the
  // refresh below.
  adapter.AddSession(at::kAccessSessionID);
  ipc::Access withSession = TestAccess();
  withSession.AccessSessionID = at::kAccessSessionID;
  ipc::Response refreshed = d.send("refresh", withSession);
  ASSERT_TRUE(refreshed.OK) << refreshed.Error;
  ASSERT_TRUE(refreshed.AccessSession.has_value());
  // Equality with the URL as the adapter gives it shows that the surrounding blanks were stripped
  // and did not travel on into the reply.
  EXPECT_EQ(refreshed.AccessSession->AdapterURL, adapter.URL());

  // Where the token would arrive in the clear if a redirect were followed.
  talvoro::testing::SilentListener plain;
  // From here on each request is answered with a redirect to the same target over plain HTTP, so a
  // client that followed it would connect to the listener.
  adapter.SetOverride([&](const talvoro::testing::ReceivedRequest& r) {
    return std::optional(at::RedirectReply("http://127.0.0.1:" + std::to_string(plain.port()) + r.target));
  });
  // Connect sends its bootstrap before the preflight that finds fault with
  // the blanks.
  for (const char* command : {"connect", "refresh", "logout_access"}) {
    ipc::Response r = d.send(command, withSession);
    EXPECT_FALSE(r.OK) << command;
  }
  EXPECT_FALSE(plain.Contacted());
  // One request from the first refresh plus one from each of the three redirected commands makes
  // 4. The commands therefore failed on the redirect itself, not before reaching the adapter, and
  // none was retried there.
  EXPECT_EQ(adapter.Requests().size(), 4u);
}

TEST(ProviderAccess, ChoosingTheAdapter) {
  struct Case {
    const char* name;
    std::string command;
    // Adjusts the credentials from TestAccess; null leaves them as they are. It is not consulted
    // when withAccess is false.
    std::function<void(ipc::Access&)> access;
    bool withAccess;
    std::string error;
  };
  // With no adapter known, refresh and logout_access are refused outright, while connect goes on
  // to automatic selection. That is why the last case ends in the text of the failing server list
  // hook.
  const std::vector<Case> cases = {
      {"session op without any adapter", "refresh", nullptr, true,
       "access session operation requires adapter_url; reconnect once with zero-config adapter selection"},
      {"logout without any adapter", "logout_access", nullptr, true,
       "access session operation requires adapter_url; reconnect once with zero-config adapter selection"},
      {"plain http adapter", "refresh", [](ipc::Access& a) { a.AdapterURL = "http://adapter.example"; }, true,
       "invalid adapter_url: access HTTP provider only allows http for loopback endpoints"},
      {"connect with plain http adapter", "connect", [](ipc::Access& a) { a.AdapterURL = "http://adapter.example"; },
       true, "invalid adapter_url: access HTTP provider only allows http for loopback endpoints"},
      {"connect without credentials", "connect", nullptr, false, "provider-backed connect requires access credentials"},
      {"automatic selection fails", "connect", nullptr, true,
       "auto-select access adapter from server list: rpc proxy unreachable"},
  };
  for (const Case& c : cases) {
    // A fresh daemon for each case keeps state from carrying over, and the null tweak leaves it
    // without a configured adapter.
    Daemon d(nullptr);
    std::optional<ipc::Access> access;
    if (c.withAccess) {
      access = TestAccess();
      if (c.access) c.access(*access);
    }
    ipc::Response r = d.send(c.command, access);
    EXPECT_FALSE(r.OK) << c.name;
    EXPECT_EQ(r.Error, c.error) << c.name;
    // Server::failure attaches the status, so a refused request still tells the client what state
    // the daemon is in.
    EXPECT_TRUE(r.Status.has_value()) << c.name;
  }

  // An adapter configured but no credentials in the request.
  at::TestAdapter adapter;
  Daemon configured([&](Options& o) { o.AccessURL = adapter.URL(); });
  // Missing credentials are noticed before the adapter is contacted, hence the empty request list
  // on the next line.
  EXPECT_EQ(configured.send("refresh", std::nullopt).Error, "access session operation requires access credentials");
  EXPECT_TRUE(adapter.Requests().empty());

  // The server list gives no adapter for the target.
  Daemon empty(nullptr);
  // Replaces the failing hook: the fetch now succeeds with no regions, so the error comes from the
  // choice and its prefix lacks "from server list".
  empty.server->fetchServerList = [](const base::Context&, const auth::Session&,
                                     const device::Info&) -> base::Result<std::vector<auth::ClusterRegion>> {
    return std::vector<auth::ClusterRegion>{};
  };
  std::string err = empty.send("connect").Error;
  EXPECT_EQ(err.rfind("auto-select access adapter: ", 0), 0u) << err;
}

TEST(ProviderAccess, TheRequestedAdapterURLKeepsTheClientsRule) {
  at::TestAdapter adapter;
  // An adapter URL of exactly 2048 bytes, blanks around it not counted.
  std::string longest = adapter.URL("/");
  // Pads to the limit whatever the length of the base URL: a base of 24 bytes would get 2024
  // letters.
  longest += std::string(2048 - longest.size(), 'a');
  // The first URL is 2050 bytes as sent and passes, because its two blanks are trimmed before
  // counting; the second is 2049 without blanks and fails. The others hold a control byte, a
  // non-ASCII letter and an inner space, which trimming does not remove.
  const struct {
    std::string url;
    std::string error;  // "" when accepted
  } urls[] = {
      {" " + longest + "\n", ""},
      {longest + "a", "invalid adapter_url: access adapter url exceeds 2048 bytes"},
      {adapter.URL("/v1/access\x01"), "invalid adapter_url: access adapter url contains invalid characters"},
      {adapter.URL("/v1/acc\xc3\xa8s"), "invalid adapter_url: access adapter url contains invalid characters"},
      {adapter.URL("/v1/access path"), "invalid adapter_url: access adapter url contains invalid characters"},
  };
  for (const auto& u : urls) {
    // With and without a configured adapter: the request is refused before
    // any adapter or server list is asked.
    for (bool configured : {false, true}) {
      Daemon d([&](Options& o) {
        if (configured) o.AccessURL = adapter.URL();
      });
      ipc::Access a = TestAccess();
      a.AccessSessionID = at::kAccessSessionID;
      a.AdapterURL = u.url;
      for (const char* command : {"connect", "plan", "refresh", "logout_access"}) {
        SCOPED_TRACE(::testing::Message() << command << " configured=" << configured << " " << u.url.size());
        // The adapter is shared by all the iterations, so its requests are counted relative to
        // this point.
        const size_t before = adapter.Requests().size();
        ipc::Response r = d.send(command, a);
        if (u.error.empty()) {
          // Accepted: the request reached an adapter.
          EXPECT_EQ(adapter.Requests().size(), before + 1);
          if (!configured) {
            // Cutting the adapter's base off the trimmed URL leaves the path, which must arrive
            // unchanged. With a configured adapter that one's own URL is used, so the check is
            // skipped.
            EXPECT_EQ(adapter.Requests().back().target, base::TrimSpace(u.url).substr(adapter.URL().size()));
          }
        } else {
          EXPECT_FALSE(r.OK);
          EXPECT_EQ(r.Error, u.error);
          EXPECT_TRUE(r.Status.has_value());
          EXPECT_EQ(adapter.Requests().size(), before);
        }
      }
      // A URL in the request, accepted or refused, keeps the daemon away from automatic selection.
      EXPECT_EQ(d.serverListCalls, 0);
    }
  }
}

TEST(LegacyConnect, Checks) {
  struct Case {
    const char* name;
    std::function<void(Options&)> tweak;
    std::string envelope;
    bool withAccess;
    std::string error;
  };
  // A complete legacy setup that the cases start from, so that each error can be put down to the
  // one thing its case changes.
  auto udp = [](Options& o) {
    o.AccessProtocol = "udp";
    o.TunMode = "open";
    o.AccessURL = "192.0.2.1:5000";
  };
  const std::vector<Case> cases = {
      {"envelope", udp, "{}", true, "legacy connect does not accept xray envelope_json"},
      {"no access", udp, "", false, "legacy connect requires access credentials"},
      {"no tun",
       [&](Options& o) {
         // Has to run before the override, because udp sets the same fields and would undo it.
         udp(o);
         o.TunMode = "disabled";
       },
       "", true, "legacy connect requires -tun-mode open"},
      {"tcp",
       [&](Options& o) {
         udp(o);
         // The blanks and capitals show that the protocol is normalised before it is compared.
         o.AccessProtocol = " TCP ";
       },
       "", true, "legacy TCP runtime is not implemented yet; use access_protocol udp"},
      {"bad access_url",
       [&](Options& o) {
         udp(o);
         o.AccessURL = "ftp://192.0.2.1";
       },
       "", true, "legacy endpoint URL has unsupported scheme: ftp"},
      {"server list unreachable",
       [&](Options& o) {
         udp(o);
         // An empty URL asks for automatic selection, which then meets the failing server list
         // hook.
         o.AccessURL = "";
       },
       "", true, "auto-select legacy endpoint from server list: rpc proxy unreachable"},
  };
  for (const Case& c : cases) {
    Daemon d(c.tweak);
    // Built by hand because send has no way to set EnvelopeJSON.
    ipc::Request req;
    req.Command = "connect";
    req.EnvelopeJSON = c.envelope;
    if (c.withAccess) req.Access = TestAccess();
    ipc::Response r = d.server->handle(base::Background(), req);
    EXPECT_FALSE(r.OK) << c.name;
    EXPECT_EQ(r.Error, c.error) << c.name;
    EXPECT_FALSE(r.AccessSession.has_value()) << c.name;
  }
}

TEST(LegacyConnect, WithoutNetopsTheRuntimeGetsTheHostAsFound) {
  Daemon d([](Options& o) {
    o.AccessProtocol = "udp";
    o.TunMode = "open";
    o.AccessURL = "udp://edge.example:7000";
  });
  ipc::Response r = d.send("connect");
  ASSERT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(r.Message, "legacy runtime started");
  EXPECT_EQ(r.Status->State, "legacy-running");
  // The host is still a name, so nothing resolved it on the way to the runtime; the port comes
  // from the same URL.
  EXPECT_EQ(d.legacy->last.Server, "edge.example");
  EXPECT_EQ(d.legacy->last.Port, 7000);
  EXPECT_EQ(d.legacy->last.Token, at::kSessionToken);
  EXPECT_EQ(d.legacy->last.TunName, "talvoro0");
  EXPECT_EQ(d.legacy->last.TunFile, 7);
  EXPECT_FALSE(r.AccessSession.has_value());
  // The runtime was given the token, as checked above, but the reply to the client must not repeat
  // it.
  EXPECT_EQ(Wire(r).find(at::kSessionToken), std::string::npos);
}

TEST(LegacyConnect, PlanForTheLegacyProtocols) {
  for (const char* protocol : {"tcp", "udp"}) {
    Daemon d([&](Options& o) {
      o.AccessProtocol = protocol;
      o.AccessURL = "192.0.2.1:5000";
      o.KillSwitchMode = "nft";
    });
    // Both route lookups are stubbed, so the plan does not depend on the routes of the machine
    // running the test.
    d.server->discoverDefaultRoute = [](const base::Context&) -> base::Result<netops::DefaultRoute> {
      return netops::DefaultRoute{*base::ParseAddr("192.0.2.254"), "eth0", {}};
    };
    d.server->discoverEndpointRoute = [](const base::Context&,
                                         const base::IPAddr&) -> base::Result<netops::RouteSnapshot> {
      return netops::RouteSnapshot{};
    };
    ipc::Response r = d.send("plan");
    ASSERT_TRUE(r.OK) << protocol << ": " << r.Error;
    EXPECT_EQ(r.Message, "legacy netops plan generated");
    EXPECT_EQ(r.Plan->EndpointIP, "192.0.2.1");
    bool allowsEndpoint = false;
    for (const auto& c : r.Plan->Apply) {
      if (c.find(std::string("ip daddr 192.0.2.1 ") + protocol + " dport 5000") != std::string::npos) {
        allowsEndpoint = true;
      }
    }
    EXPECT_TRUE(allowsEndpoint) << protocol << "\n" << ::testing::PrintToString(r.Plan->Apply);
    // No DNS proxy runs on the legacy path: resolv.conf names the upstreams.
    for (const auto& c : r.Plan->Apply) {
      // rfind from position 0 is a prefix test, so commands other than the resolv.conf rewrite are
      // passed over.
      if (c.rfind("talvoro-resolvconf apply", 0) != 0) continue;
      EXPECT_NE(c.find("nameserver 1.1.1.1"), std::string::npos) << c;
      EXPECT_EQ(c.find("nameserver 10.128.225.1"), std::string::npos) << c;
    }
  }
}

TEST(LegacyConnect, CleanupRemovesASessionFileNoRuntimeOwns) {
  Daemon d(nullptr);
  // Cleanup deletes the session file only when the legacy runtime reports that it is not running.
  d.legacy->s.Running = false;
  // Cleanup looks for the file in the legacy directory under StateDir, so it is planted at that
  // path.
  std::string file = d.dir.Sub("state/legacy/runtime-session.json");
  std::filesystem::create_directories(d.dir.Sub("state/legacy"));
  ::talvoro::testing::WriteFile(file, "{\"token\":\"secret\"}");
  ASSERT_TRUE(d.send("cleanup", std::nullopt).OK);
  // Looks at the disk because cleanup discards the result of the removal, so an OK reply alone
  // would not prove that the file is gone.
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace talvoro::daemon
