// Account RPC transport: protobuf calls posted as one form field to the
// service's HTTPS RPC proxy, with failover across the endpoints, the pinned
// certificate of the proxy, the JSON reply and the redaction of secrets.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/store.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "device/info.h"

namespace talvoro::auth {

inline constexpr size_t kMaxRPCResponseBytes = 262144;
inline constexpr std::chrono::seconds kRPCTimeout{15};

struct LoginResult {
  int64_t UserID = 0;
  std::string Email;
  std::string Token;
  friend bool operator==(const LoginResult&, const LoginResult&) = default;
};

// A client of the account RPC proxy. Plain value; safe to use from several
// threads at once.
struct PasswordLoginClient {
  // One RPC proxy URL; empty means the built-in list.
  std::string Endpoint;
  // When absent, every attempt makes its own client with the 15-second
  // limit and the pinned-certificate check.
  std::optional<base::HTTPClient> HTTPClient;
  // Blank means the build's User-Agent.
  std::string UserAgent;

  // Signs in with an account (user id or e-mail) and password.
  base::Result<LoginResult> Login(const base::Context& ctx, std::string_view account, std::string_view password,
                                  const device::Info& device) const;
  // Calls `method` with the session's uid and token; returns the method's
  // reply payload. Errors never hold the token.
  base::Result<std::string> CallAuthenticated(const base::Context& ctx, std::string_view method, std::string_view body,
                                              const Session& session, const device::Info& device) const;

  // ---- internal steps, declared for the package's tests ----

  // The configured endpoint alone, or the built-in list, normalized.
  base::Result<std::vector<std::string>> endpoints() const;
  // Tries each endpoint in order; the first success wins.
  base::Result<std::string> callHTTPRPC(const base::Context& ctx, std::string_view method, std::string_view body,
                                        int64_t uid, std::string_view token, const device::Info& device) const;
  // One attempt: posts the form and unwraps the reply.
  base::Result<std::string> callHTTPRPCOnce(const base::Context& ctx, const std::string& endpoint,
                                            const std::string& form) const;
};

// The endpoint with its path ending in "/rpcproxy".
base::Result<std::string> normalizeRPCProxyEndpoint(std::string_view text);
// https with a host, or http to a loopback host only.
base::Result<void> ValidateLoginEndpoint(std::string_view url);
// "localhost" or a loopback address literal.
bool isLoopbackHost(std::string_view host);

// The client an attempt uses when none is given: for https, the
// certificate check below bound to the endpoint's host; otherwise the
// standard client.
base::HTTPClient newLoginTransport(const std::string& endpoint);
// The pinned leaf: digest equal to the pin and inside its validity period.
// A different digest gives "certificate pin mismatch", which
// isPinMismatch() recognizes.
base::Result<void> verifyPinnedCertificate(std::string_view der);
bool isPinMismatch(const base::Error& err);
// The check of the proxy's certificates (DER, leaf first): the pin, and on
// a pin mismatch the ordinary verification for `host`.
base::Result<void> verifyLoginServerCertificate(const std::vector<std::string>& chain, std::string_view host);

// The envelope posted to the proxy.
std::string encodeHTTPProxyRequestWithAuth(std::string_view method, std::string_view body, int64_t uid,
                                           std::string_view token, const device::Info& device);
std::string encodeDeviceInfo(const device::Info& device);

struct HTTPProxyResponse {
  int32_t Ret = 0;
  std::string Payload;
};
base::Result<HTTPProxyResponse> parseHTTPProxyResponse(std::string_view data);

struct RPCProxyCode {
  std::string code;
  bool ok = false;
};
// Reads the raw JSON of the reply's "code" ("" when absent).
RPCProxyCode rpcProxyCode(std::string_view raw);

// The RPC payload of the proxy's JSON reply body: its "code" must say
// success and its "result" holds the base64 of an HTTPProxyResponse whose
// ret is 0 and whose payload is not empty.
base::Result<std::string> parseRPCProxyReply(std::string_view body);

// Every occurrence of each trimmed, non-empty secret replaced by
// "[redacted]".
std::string redactSecrets(std::string_view text, const std::vector<std::string_view>& secrets);

}  // namespace talvoro::auth
