// Test support for the access client: an access adapter on loopback over
// HTTPS (certificate made by the test, trusted through SSL_CERT_FILE) that
// answers bootstrap, refresh and logout the way the service's adapter does,
// and envelope documents to answer with.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/testing/fake_proxy.h"
#include "base/http.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "tests/auth/https_server.h"
#include "tests/auth/tls_certs.h"
#include "tests/scoped_env.h"

namespace talvoro::access::testing {

using talvoro::auth::testing::kDevUUID;
using talvoro::auth::testing::kInstallDevKey;
using talvoro::auth::testing::kSessionToken;
using talvoro::auth::testing::TestDevice;
using talvoro::auth::testing::TestSession;

// The access session the adapter hands out first, and the one a refresh
// replaces it with.
inline constexpr const char* kAccessSessionID = "as-91c2e7-Qv4m-session";
inline constexpr const char* kRefreshedSessionID = "as-5d0b13-Lw8p-session";

inline int64_t NowMs() { return base::UnixMillis(base::WallClock::now()); }

// A valid envelope document: SOCKS profile, issued now, valid for an hour,
// bound to the test device. Callers adjust members before sending it.
inline base::Json EnvelopeDoc() {
  base::Json xray = base::Json::object();
  xray["protocol"] = "socks";
  xray["server"] = "198.51.100.4";
  xray["port"] = 1080;
  xray["username"] = "u-test";
  xray["password"] = "p-test";
  base::Json doc = base::Json::object();
  doc["format"] = "qev_access_backend_v1";
  doc["backendType"] = "xray";
  doc["primaryEndpoint"] = "198.51.100.4:1080";
  doc["issuedAtMs"] = NowMs();
  doc["expireAtMs"] = NowMs() + 3600 * 1000;
  doc["devuuid"] = kDevUUID;
  doc["installdevkey"] = kInstallDevKey;
  doc["xray"] = std::move(xray);
  return doc;
}

// A reply with a JSON body.
inline talvoro::testing::Reply JSONReply(const base::Json& body, int status = 200, std::string reason = "OK") {
  talvoro::testing::Reply reply;
  reply.status = status;
  reply.reason = std::move(reason);
  reply.body = base::Encode(body);
  return reply;
}

// A redirect to `location` (307 and 308 keep the method and the body).
inline talvoro::testing::Reply RedirectReply(std::string location, int status = 307) {
  talvoro::testing::Reply reply;
  reply.status = status;
  reply.reason = std::string(base::StatusText(status));
  reply.headers = {{"Location", std::move(location)}};
  return reply;
}

// The adapter: checks each request the way the service does (path, method,
// content type, uid, token, device id, access session) and answers with the
// envelope reply or the logout reply. A failed check is answered with
// "ok" false and an "error" text that quotes what it refused, the token and
// session id included, as a careless server would. `Override`, when set and
// returning a reply, answers instead.
class TestAdapter {
 public:
  using Override = std::function<std::optional<talvoro::testing::Reply>(const talvoro::testing::ReceivedRequest&)>;

  TestAdapter() : server_([this](const auto& request) { return handle(request); }, &leaf_) {}

  void SetOverride(Override override) {
    std::lock_guard lock(mu_);
    override_ = std::move(override);
  }
  // The next bootstrap envelope echoes this login sequence and nonce.
  void BindNext(int64_t loginSeqMs, std::string nonce) {
    std::lock_guard lock(mu_);
    loginSeqMs_ = loginSeqMs;
    nonce_ = std::move(nonce);
  }
  // Edits every envelope handed out by bootstrap and refresh before it is
  // sent, for example to name an endpoint the test runs.
  void SetEnvelopeEdit(std::function<void(base::Json&)> edit) {
    std::lock_guard lock(mu_);
    envelopeEdit_ = std::move(edit);
  }
  // Makes `id` a live access session of the test user.
  void AddSession(const std::string& id) {
    std::lock_guard lock(mu_);
    sessions_.insert(id);
  }

  // A certificate for `names` that clients trusting this adapter accept, for
  // another server the test runs beside it.
  talvoro::testing::TestCert IssueCertificate(std::vector<std::string> names) const {
    return talvoro::testing::MakeIssued(talvoro::testing::ServerSpec(std::move(names)), trust_.root);
  }

  std::string URL(std::string_view path = "") const { return server_.URL(path); }
  int port() const { return server_.port(); }
  std::vector<talvoro::testing::ReceivedRequest> Requests() const { return server_.Requests(); }

 private:
  talvoro::testing::Reply refuse(const std::string& why) {
    base::Json body = base::Json::object();
    body["ok"] = false;
    body["ret"] = 401;
    body["error"] = why;
    return JSONReply(body);
  }

  talvoro::testing::Reply handle(const talvoro::testing::ReceivedRequest& request) {
    std::lock_guard lock(mu_);
    if (override_) {
      if (auto reply = override_(request)) return *reply;
    }
    if (request.method != "POST") return JSONReply(base::Json::object(), 405, "Method Not Allowed");
    if (request.Header("Content-Type") != "application/json") {
      return JSONReply(base::Json::object(), 415, "Unsupported Media Type");
    }
    auto decoded = base::DecodeOne(request.body);
    if (!decoded.ok() || !decoded->is_object()) return JSONReply(base::Json::object(), 400, "Bad Request");
    const base::Json& body = *decoded;
    const std::string token = body.value("token", "");
    const std::string sessionID = body.value("session_id", "");
    const int64_t uid = body.value("uid", int64_t{0});
    const std::string deviceID = body.contains("client") ? body["client"].value("device_id", "") : "";
    if (uid != 42 || token != kSessionToken) {
      return refuse("invalid credentials for uid " + std::to_string(uid) + " token " + token);
    }
    if (deviceID != kDevUUID) return refuse("unknown device " + deviceID);

    if (request.target == "/v1/access/bootstrap") {
      sessions_.insert(kAccessSessionID);
      base::Json envelope = EnvelopeDoc();
      if (loginSeqMs_ != 0) envelope["loginseq"] = loginSeqMs_;
      if (!nonce_.empty()) envelope["request_nonce"] = nonce_;
      if (envelopeEdit_) envelopeEdit_(envelope);
      return JSONReply(envelopeReply(kAccessSessionID, std::move(envelope)));
    }
    if (request.target == "/v1/access/refresh") {
      if (!sessions_.count(sessionID)) return refuse("unknown access session " + sessionID);
      sessions_.erase(sessionID);
      sessions_.insert(kRefreshedSessionID);
      base::Json envelope = EnvelopeDoc();
      if (envelopeEdit_) envelopeEdit_(envelope);
      return JSONReply(envelopeReply(kRefreshedSessionID, std::move(envelope)));
    }
    if (request.target == "/v1/access/logout") {
      base::Json reply = base::Json::object();
      reply["ok"] = true;
      reply["removed"] = sessions_.erase(sessionID) > 0;
      return JSONReply(reply);
    }
    return JSONReply(base::Json::object(), 404, "Not Found");
  }

  static base::Json envelopeReply(const std::string& sessionID, base::Json envelope) {
    base::Json reply = base::Json::object();
    reply["ok"] = true;
    reply["ret"] = 0;
    reply["userid"] = 42;
    reply["session_id"] = sessionID;
    reply["accesssrvip"] = "198.51.100.4";
    reply["expires_at_ms"] = NowMs() + 24 * 3600 * 1000;
    reply["refresh_after_ms"] = NowMs() + 12 * 3600 * 1000;
    reply["envelope"] = std::move(envelope);
    return reply;
  }

  // Trust: a test root through SSL_CERT_FILE, the adapter's leaf issued by
  // it for 127.0.0.1.
  talvoro::auth::testing::TestTrust trust_;
  talvoro::testing::ScopedEnv certFile_{"SSL_CERT_FILE", trust_.rootFile};
  talvoro::testing::ScopedEnv certDir_{"SSL_CERT_DIR", trust_.emptyDir};
  talvoro::testing::TestCert leaf_ =
      talvoro::testing::MakeIssued(talvoro::testing::ServerSpec({"127.0.0.1"}), trust_.root);

  std::mutex mu_;  // guards override_, envelopeEdit_, loginSeqMs_, nonce_, sessions_
  Override override_;
  std::function<void(base::Json&)> envelopeEdit_;
  int64_t loginSeqMs_ = 0;
  std::string nonce_;
  std::set<std::string> sessions_;

  talvoro::testing::TestHTTPServer server_;  // last: stops before the rest goes
};

}  // namespace talvoro::access::testing
