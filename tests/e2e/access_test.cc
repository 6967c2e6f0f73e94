// Provider-backed connect end to end: the real talvorod with -access-url
// naming the test access adapter (HTTPS on loopback, its certificate trusted
// through SSL_CERT_FILE in the daemon's environment), the real engine and
// tun2socks, nft, and the peers of topology.h. The adapter's envelope names
// the topology's endpoint.
//
// What is proved: "plan" and "connect" obtain their envelope from the
// adapter and return the access session; the tunnel carries a page fetched
// by name while nothing reaches the physical link past it; the kill switch
// lets the daemon reach the adapter on loopback, so "refresh" and
// "logout_access" work while connected; "disconnect" gives the host back
// exactly; an adapter the daemon cannot verify is refused before any
// credential is sent; and nothing the daemon writes (standard streams,
// replies, files under its state directory) ever shows the token or an access
// session id, on the error paths included, except the one place the control
// protocol carries the new session id to the client.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "access/testing/test_adapter.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "tests/e2e/fixture.h"
#include "tests/e2e/service.h"
#include "tests/e2e/topology.h"
#include "tests/testing.h"

namespace talvoro::e2e {
namespace {

using namespace std::chrono_literals;
using access::testing::JSONReply;
using access::testing::kAccessSessionID;
using access::testing::kRefreshedSessionID;
using access::testing::kSessionToken;
using access::testing::NowMs;
using access::testing::TestAdapter;
using access::testing::TestDevice;
using talvoro::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::Not;

// Credentials the adapter does not know; secrets all the same.
constexpr char kWrongToken[] = "tok-Wq71-guess-Pn3";
constexpr char kUnknownSessionID[] = "as-0ddba11-Rt5u-session";

// Every secret of these tests, and inner parts of them that the four-and-four
// display form ("tok-...-Zx9") never shows.
const std::vector<std::string>& Secrets() {
  static const std::vector<std::string> kSecrets = {kSessionToken,       "7Hq2-secret", kAccessSessionID, "91c2e7-Qv4m",
                                                    kRefreshedSessionID, "5d0b13-Lw8p", kWrongToken,      "Wq71-guess",
                                                    kUnknownSessionID,   "0ddba11-Rt5u"};
  return kSecrets;
}

class PrivilegedE2EAccessTest : public TopologyTest {
 protected:
  std::vector<Needed> Needs() const override { return {NeedTun2Socks(), OnPath("v2ray")}; }

  // The adapter's envelopes name the endpoint of the topology.
  void SetUpBeforeSnapshot() override {
    adapter = std::make_unique<TestAdapter>();
    adapter->SetEnvelopeEdit(PointAtEndpoint);
  }

  void TearDownBeforeTopology() override {
    daemon.reset();
    adapter.reset();
  }

  // The trust the adapter's certificate needs, as the test process has it.
  static std::vector<std::string> TrustingEnv() {
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* certs = std::getenv("SSL_CERT_DIR");
    return {std::string("SSL_CERT_FILE=") + (file ? file : ""), std::string("SSL_CERT_DIR=") + (certs ? certs : "")};
  }

  void StartTunnelDaemon(const std::vector<std::string>& env) {
    TunnelOptions options;
    options.accessURL = adapter->URL();
    options.manualEnvelope = false;
    daemon = StartDaemon(TunnelFlags(options), env);
    ASSERT_NE(daemon, nullptr);
  }

  static ipc::Access Credentials(const std::string& token = kSessionToken, const std::string& sessionID = "") {
    ipc::Access a;
    a.UserID = 42;
    a.SessionToken = token;
    a.AccessSessionID = sessionID;
    a.Device = TestDevice();
    return a;
  }

  // One request; the reply's bytes join the transcript searched for secrets.
  ipc::Response Request(const std::string& command, std::optional<ipc::Access> access = std::nullopt) {
    return Exchange(*daemon, command, std::move(access));
  }

  // What the daemon left in its state directory so far joins the search
  // (files come and go with the session, so this is taken at several points).
  void CollectStateFiles() {
    for (auto& [path, content] : ReadTree(daemon->StateDir())) {
      stateFiles.push_back(path + "\n" + content);
    }
  }

  // The access session the adapter issued, as the reply carries it.
  void ExpectAccessSession(const ipc::Response& reply, const std::string& sessionID) {
    ASSERT_TRUE(reply.AccessSession.has_value()) << Describe(reply);
    EXPECT_EQ(reply.AccessSession->UserID, 42);
    EXPECT_EQ(reply.AccessSession->SessionID, sessionID);
    EXPECT_EQ(reply.AccessSession->AdapterURL, adapter->URL());
    EXPECT_GT(reply.AccessSession->ExpiresAtMs, NowMs() + 23 * 3600 * 1000);
    EXPECT_GT(reply.AccessSession->RefreshAfterMs, NowMs() + 11 * 3600 * 1000);
    EXPECT_LT(reply.AccessSession->RefreshAfterMs, reply.AccessSession->ExpiresAtMs);
  }

  // The search over everything the daemon wrote. A reply's "access_session"
  // must name the session id the adapter issued (that is how the client
  // learns it); apart from that member no secret may appear anywhere.
  void ExpectNoSecretsWritten() {
    ASSERT_NE(daemon, nullptr);
    CollectStateFiles();
    std::vector<std::pair<std::string, std::string>> texts;
    for (const std::string& raw : replies) {
      auto json = base::DecodeOne(raw);
      ASSERT_THAT(json, IsOk()) << raw;
      if (json->contains("access_session")) {
        base::Json& session = (*json)["access_session"];
        std::string id = session.value("session_id", "");
        EXPECT_TRUE(id == kAccessSessionID || id == kRefreshedSessionID) << "reply names session id " << id;
        session.erase("session_id");
      }
      texts.emplace_back("reply", json->dump());
    }
    for (const std::string& file : stateFiles) texts.emplace_back("state file", file);
    texts.emplace_back("talvorod's standard output and error", daemon->Log());
    EXPECT_FALSE(replies.empty());
    EXPECT_FALSE(stateFiles.empty());
    for (const auto& [where, text] : texts) {
      for (const std::string& secret : Secrets()) {
        EXPECT_THAT(text, Not(HasSubstr(secret))) << where << " shows a secret";
      }
    }
  }

  std::unique_ptr<TestAdapter> adapter;
  std::unique_ptr<Daemon> daemon;
  std::vector<std::string> stateFiles;
};

TEST_F(PrivilegedE2EAccessTest, ConnectsWithTheAdapterEnvelopeAndRelaysSessionOperations) {
  ASSERT_NO_FATAL_FAILURE(StartTunnelDaemon(TrustingEnv()));

  // "plan" asks the adapter for real and previews the tunnel to the endpoint
  // it names, with the kill switch's way to the adapter, changing nothing.
  ipc::Response plan = Request("plan", Credentials());
  ASSERT_TRUE(plan.OK) << Describe(plan);
  EXPECT_EQ(plan.Message, "netops plan generated");
  ASSERT_TRUE(plan.Plan.has_value());
  EXPECT_EQ(plan.Plan->EndpointHost, kEndpointAddr);
  EXPECT_EQ(plan.Plan->EndpointIP, kEndpointAddr);
  EXPECT_EQ(plan.Plan->DefaultDevice, kHostLink);
  std::string adapterRule;
  for (const std::string& command : plan.Plan->Apply) {
    if (command.find("127.0.0.1") != std::string::npos &&
        command.find(std::to_string(adapter->port())) != std::string::npos) {
      adapterRule = command;
    }
  }
  EXPECT_FALSE(adapterRule.empty()) << "no kill switch exception for the adapter in the plan";
  ExpectAccessSession(plan, kAccessSessionID);
  ExpectSnapshot();

  ipc::Response up = Request("connect", Credentials());
  ASSERT_TRUE(up.OK) << Describe(up);
  EXPECT_EQ(up.Message, "xray started");
  ExpectAccessSession(up, kAccessSessionID);
  ASSERT_TRUE(up.Status.has_value());
  EXPECT_EQ(up.Status->State, "xray-running");
  EXPECT_TRUE(up.Status->AccessURLConfigured);
  EXPECT_TRUE(up.Status->NetopsApplied);
  EXPECT_EQ(up.Status->KillSwitchMode, "nft");
  ExpectResolvConf(kTunAddr);
  ExpectPageByName();
  EXPECT_EQ(ReachedCanaries(ProbeCanaries(kShortBound)), "");
  CollectStateFiles();

  // A connect the adapter refuses leaves the running tunnel alone.
  ipc::Response refused = Request("connect", Credentials(kWrongToken));
  EXPECT_FALSE(refused.OK) << Describe(refused);
  EXPECT_THAT(refused.Error, HasSubstr("[redacted]"));
  ASSERT_TRUE(refused.Status.has_value());
  EXPECT_EQ(refused.Status->State, "xray-running");
  EXPECT_FALSE(refused.AccessSession.has_value());
  ExpectPageByName();

  // The session operations reach the adapter on loopback through the kill
  // switch and leave the tunnel up.
  ipc::Response refreshed = Request("refresh", Credentials(kSessionToken, kAccessSessionID));
  ASSERT_TRUE(refreshed.OK) << Describe(refreshed);
  EXPECT_EQ(refreshed.Message, "access session refreshed");
  ExpectAccessSession(refreshed, kRefreshedSessionID);
  ASSERT_TRUE(refreshed.Status.has_value());
  EXPECT_EQ(refreshed.Status->State, "xray-running");

  // The replaced session is gone at the adapter; the new one ends once.
  ipc::Response stale = Request("refresh", Credentials(kSessionToken, kAccessSessionID));
  EXPECT_FALSE(stale.OK) << Describe(stale);
  EXPECT_EQ(stale.Error, "unknown access session [redacted]");
  for (bool removed : {true, false}) {
    ipc::Response out = Request("logout_access", Credentials(kSessionToken, kRefreshedSessionID));
    ASSERT_TRUE(out.OK) << Describe(out);
    EXPECT_EQ(out.Message, "access session logged out");
    ASSERT_TRUE(out.AccessLogout.has_value());
    EXPECT_EQ(out.AccessLogout->Removed, removed);
    EXPECT_FALSE(out.AccessSession.has_value());
  }
  ExpectPageByName();

  ipc::Response down = Request("disconnect");
  ASSERT_TRUE(down.OK) << Describe(down);
  EXPECT_EQ(down.Message, "disconnected");
  ExpectSnapshot();
  EXPECT_EQ(UnreachedCanaries(ProbeCanaries(5s)), "");

  std::vector<std::string> paths;
  for (const auto& request : adapter->Requests()) paths.push_back(request.target);
  EXPECT_THAT(paths, ::testing::ElementsAre("/v1/access/bootstrap", "/v1/access/bootstrap", "/v1/access/bootstrap",
                                            "/v1/access/refresh", "/v1/access/refresh", "/v1/access/logout",
                                            "/v1/access/logout"));
  // The changes of state a watcher sees, with their reasons, join the search
  // (the daemon's journal lines are in its output already).
  ipc::Response changes = Request("watch");
  ASSERT_TRUE(changes.OK && changes.Watch) << Describe(changes);
  EXPECT_GE(changes.Watch->Events.size(), 3u);
  ExpectNoSecretsWritten();
}

// Every way the adapter can say no, and each failed connect or plan before
// the network is touched: the host stays as it was and no reply, log line or
// file shows a secret, even where the adapter echoes them.
TEST_F(PrivilegedE2EAccessTest, FailuresNeverShowTheSecrets) {
  ASSERT_NO_FATAL_FAILURE(StartTunnelDaemon(TrustingEnv()));

  struct Case {
    std::string name;
    std::string command;
    ipc::Access access;
    TestAdapter::Override answer;  // empty: the adapter's own checks answer
    std::string wantError;
  };
  auto echoing = [](const std::string& path, const std::string& error) -> TestAdapter::Override {
    return [path, error](const talvoro::testing::ReceivedRequest& r) -> std::optional<talvoro::testing::Reply> {
      if (r.target != path) return std::nullopt;
      base::Json body = base::Json::object();
      body["ok"] = false;
      body["ret"] = 17;
      body["error"] = error;
      return JSONReply(body);
    };
  };
  const std::string token = kSessionToken;
  const std::vector<Case> cases = {
      {"wrong token", "connect", Credentials(kWrongToken), nullptr, "invalid credentials for uid 42 token [redacted]"},
      {"wrong token in a plan", "plan", Credentials(kWrongToken), nullptr,
       "invalid credentials for uid 42 token [redacted]"},
      {"unknown session id", "refresh", Credentials(kSessionToken, kUnknownSessionID), nullptr,
       "unknown access session [redacted]"},
      {"bootstrap error echoing the token", "connect", Credentials(),
       echoing("/v1/access/bootstrap", "upstream refused token " + token + " (retry later)"),
       "upstream refused token [redacted] (retry later)"},
      {"refresh error echoing both", "refresh", Credentials(kSessionToken, kAccessSessionID),
       echoing("/v1/access/refresh", std::string("session ") + kAccessSessionID + " of " + token + " expired"),
       "session [redacted] of [redacted] expired"},
      {"logout error echoing both", "logout_access", Credentials(kSessionToken, kAccessSessionID),
       echoing("/v1/access/logout", std::string("cannot end ") + kAccessSessionID + " for " + token),
       "cannot end [redacted] for [redacted]"},
      {"server error with the token in its body", "connect", Credentials(),
       [token](const talvoro::testing::ReceivedRequest&) -> std::optional<talvoro::testing::Reply> {
         return JSONReply(base::Json{{"error", "token " + token + " broke us"}}, 500, "Internal Server Error");
       },
       "access HTTP provider returned 500 Internal Server Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    adapter->SetOverride(c.answer);
    ipc::Response reply = Request(c.command, c.access);
    EXPECT_FALSE(reply.OK) << Describe(reply);
    EXPECT_EQ(reply.Error, c.wantError);
    EXPECT_FALSE(reply.AccessSession.has_value());
    EXPECT_FALSE(reply.AccessLogout.has_value());
    ASSERT_TRUE(reply.Status.has_value());
    EXPECT_EQ(reply.Status->State, "disconnected");
  }
  adapter->SetOverride(nullptr);
  EXPECT_EQ(adapter->Requests().size(), cases.size());
  ExpectSnapshot();
  EXPECT_EQ(UnreachedCanaries(ProbeCanaries(5s)), "");
  ExpectNoSecretsWritten();
}

// Without the test root in its trust, the daemon refuses the adapter at the
// TLS handshake: no request (and so no token) reaches it, nothing changes.
TEST_F(PrivilegedE2EAccessTest, AnAdapterTheDaemonCannotVerifyGetsNoCredentials) {
  ASSERT_NO_FATAL_FAILURE(StartTunnelDaemon({"SSL_CERT_FILE=", "SSL_CERT_DIR="}));
  for (const std::string command : {"connect", "plan"}) {
    ipc::Response reply = Request(command, Credentials());
    EXPECT_FALSE(reply.OK) << Describe(reply);
    EXPECT_THAT(reply.Error, HasSubstr("certificate")) << command;
    EXPECT_FALSE(reply.AccessSession.has_value());
  }
  EXPECT_TRUE(adapter->Requests().empty()) << adapter->Requests().size() << " requests reached the adapter";
  ExpectSnapshot();
  EXPECT_EQ(UnreachedCanaries(ProbeCanaries(5s)), "");
  ExpectNoSecretsWritten();
}

}  // namespace
}  // namespace talvoro::e2e
