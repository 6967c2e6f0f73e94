// The HTTPS client of the service's access adapter: the adapter URL check,
// and HTTPEnvelopeProvider, which carries bootstrap, refresh and logout to
// the adapter, reads its replies and keeps secrets out of every error text
// that echoes the adapter.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/contract.h"
#include "access/reply.h"
#include "auth/store.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "device/info.h"
#include "xray/envelope.h"

namespace talvoro::access {

inline constexpr std::string_view kBootstrapPath = "/v1/access/bootstrap";
inline constexpr std::string_view kRefreshPath = "/v1/access/refresh";
inline constexpr std::string_view kLogoutPath = "/v1/access/logout";
// Limit on one exchange made with the default client.
inline constexpr std::chrono::seconds kHTTPTimeout{15};
inline constexpr int kHTTPMaxRedirects = 10;

// The check of every adapter URL the daemon accepts: https with a host, or
// http only to "localhost" or a loopback address literal.
base::Result<void> ValidateHTTPEndpoint(std::string_view endpoint);

// The adapter client, a plain value: each operation makes one exchange (no
// retry) and keeps nothing, so one value may serve concurrent tasks.
class HTTPEnvelopeProvider final : public EnvelopeProvider,
                                   public ResultProvider,
                                   public RefreshProvider,
                                   public LogoutProvider {
 public:
  HTTPEnvelopeProvider() = default;
  explicit HTTPEnvelopeProvider(std::string endpoint) : Endpoint(std::move(endpoint)) {}

  std::string Endpoint;                    // the adapter's base URL
  std::optional<base::HTTPClient> Client;  // absent: a fresh client per exchange
  std::string UserAgent;                   // blank: the build's

  // Bootstrap: an envelope and an access session for one connect.
  base::Result<ProviderResult> ResolveAccess(const base::Context& ctx, const ResolveRequest& request) const override;
  // ResolveAccess, keeping only the envelope.
  base::Result<xray::Envelope> ResolveEnvelope(const base::Context& ctx, const ResolveRequest& request) const override;
  // Renews the session's access session and returns a fresh envelope.
  base::Result<ProviderResult> RefreshAccess(const base::Context& ctx, const auth::Session& session,
                                             const device::Info& device) const override;
  // Ends the session's access session at the adapter.
  base::Result<LogoutResult> LogoutAccess(const base::Context& ctx, const auth::Session& session,
                                          const device::Info& device) const override;

 private:
  // POSTs `body` to the operation URL and returns the 2xx reply's body.
  base::Result<std::string> post(const base::Context& ctx, std::string_view path, const base::Json& body) const;
};

// ---- internal steps, declared for the package's tests ----

// The operation URL on an adapter base URL: an empty base path, or one that
// already names /v1/access or an operation, becomes `path`; any other base
// path is kept for every operation.
std::string operationURL(std::string_view base, std::string_view path);

// The error with every secret taken out of its text: a secret (trimmed) of
// more than three characters is replaced by "[redacted]"; a shorter one that
// occurs makes the whole text "access adapter returned an error containing
// sensitive data". An error without secrets is returned as it was.
base::Error redactAdapterError(const base::Error& err, const std::vector<std::string_view>& secrets);

}  // namespace talvoro::access
