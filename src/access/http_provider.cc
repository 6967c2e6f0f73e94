// The access adapter's HTTPS client: operation URLs, the exchange, the
// reply forms and the redaction of secrets from adapter-supplied text.
#include "access/http_provider.h"

#include <string>
#include <utility>

#include "access/binding.h"
#include "auth/rpc.h"
#include "auth/settings.h"
#include "base/net.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace talvoro::access {

using base::Error;
using base::Json;
using base::Result;

namespace {

constexpr std::string_view kSensitiveText = "access adapter returned an error containing sensitive data";

std::string userAgentOf(std::string_view userAgent) {
  std::string_view trimmed = base::TrimSpace(userAgent);
  return trimmed.empty() ? auth::CurrentSettings().userAgent : std::string(trimmed);
}

template <typename T>
Result<T> redacted(Result<T> result, const std::vector<std::string_view>& secrets) {
  if (result.ok()) return result;
  return redactAdapterError(result.error(), secrets);
}

// Now, with an expiry demanded: an envelope the adapter hands out must say
// when it stops being valid.
Result<void> checkUsableNow(const ProviderResult& result) {
  return xray::ValidateEnvelopeUsableAt(result.Envelope ? &*result.Envelope : nullptr, base::WallClock::time_point{},
                                        true);
}

}  // namespace

Result<void> ValidateHTTPEndpoint(std::string_view endpoint) {
  TRY_ASSIGN(base::URL url, base::ParseURL(endpoint));
  std::string scheme = base::ToLowerASCII(url.scheme);
  if (scheme == "https") {
    if (url.host.empty()) return Error("access HTTP provider endpoint missing host");
    return base::Ok();
  }
  if (scheme == "http") {
    if (url.host.empty()) return Error("access HTTP provider endpoint missing host");
    // Plain http carries the token in the clear, so it is only allowed where
    // nothing leaves the machine.
    std::string host = base::ToLowerASCII(base::TrimSpace(url.Hostname()));
    if (host == "localhost") return base::Ok();
    if (auto addr = base::ParseAddr(host); addr.ok() && addr->IsLoopback()) return base::Ok();
    return Error("access HTTP provider only allows http for loopback endpoints");
  }
  return base::Errorf("unsupported access HTTP provider endpoint scheme: {}", scheme);
}

std::string operationURL(std::string_view base, std::string_view path) {
  auto parsed = base::ParseURL(base);
  if (!parsed.ok()) return std::string(base);
  base::URL url = std::move(parsed).value();
  std::string_view current = url.path;
  while (current.ends_with('/')) current.remove_suffix(1);
  if (current.empty() || current == "/v1/access" || current == kBootstrapPath || current == kRefreshPath ||
      current == kLogoutPath) {
    url.path = std::string(path);
  } else {
    url.path = std::string(current);
  }
  url.raw_path.clear();
  return url.String();
}

Error redactAdapterError(const Error& err, const std::vector<std::string_view>& secrets) {
  std::string text = err.message();
  for (std::string_view secret : secrets) {
    secret = base::TrimSpace(secret);
    if (secret.empty()) continue;
    if (secret.size() <= 3) {
      // Too short to cut out without leaving guessable context around it.
      if (text.find(secret) != std::string::npos) {
        text = kSensitiveText;
        break;
      }
      continue;
    }
    text = auth::redactSecrets(text, {secret});
  }
  if (text == err.message()) return err;
  // The causes still hold the secrets; only the code is kept.
  return Error(std::move(text), err.code());
}

Result<std::string> HTTPEnvelopeProvider::post(const base::Context& ctx, std::string_view path,
                                               const Json& body) const {
  std::string_view endpoint = base::TrimSpace(Endpoint);
  if (endpoint.empty()) return Error("access HTTP provider missing endpoint");
  TRY(ValidateHTTPEndpoint(endpoint));

  base::HTTPRequest request;
  request.method = "POST";
  request.url = operationURL(endpoint, path);
  request.headers = {
      {"Content-Type", "application/json"}, {"Accept", "application/json"}, {"User-Agent", userAgentOf(UserAgent)}};
  request.body = base::Encode(body);
  request.max_body_bytes = kMaxResponseBytes;

  base::HTTPClient client;
  if (Client) {
    client = *Client;
  } else {
    client.timeout = kHTTPTimeout;
    client.max_redirects = kHTTPMaxRedirects;
  }
  // The bodies carry the account token and the access session id: a
  // redirect may only lead elsewhere on the adapter itself, and an https
  // adapter is never followed to plain http. Decided on the trimmed text the
  // request goes to, so that blanks around a configured URL cannot switch
  // the rules off.
  client.same_origin_redirects_only = true;
  if (auto parsed = base::ParseURL(endpoint); parsed.ok() && parsed->scheme == "https") {
    client.https_redirects_only = true;
  }
  Result<base::HTTPResponse> sent = client.Do(ctx, request);
  if (!sent.ok()) {
    if (base::Is(sent.error(), base::Code::kTooLarge)) {
      return base::Errorf("access HTTP response exceeds {} bytes", kMaxResponseBytes);
    }
    if (base::Is(sent.error(), base::Code::kPermission)) {
      return Error("access HTTP provider refused redirect to another origin", base::Code::kPermission);
    }
    return std::move(sent).error();
  }
  if (sent->status_code < 200 || sent->status_code > 299) {
    return base::Errorf("access HTTP provider returned {}", sent->status);
  }
  return std::move(sent->body);
}

Result<ProviderResult> HTTPEnvelopeProvider::ResolveAccess(const base::Context& ctx,
                                                           const ResolveRequest& request) const {
  TRY(request.Validate());
  TRY_ASSIGN(ProviderRequest body, BuildProviderRequest(request));
  // The access session id is not sent here, but an adapter that knows it
  // could still echo it.
  const std::vector<std::string_view> secrets = {body.Token, request.Session.AccessSessionID};
  TRY_ASSIGN(std::string reply, redacted(post(ctx, kBootstrapPath, ToJson(body)), secrets));
  TRY_ASSIGN(ProviderResult result, redacted(parseEnvelopeResponse(reply), secrets));
  TRY(checkUsableNow(result));
  if (result.UserID != 0 && result.UserID != request.Session.UserID) {
    return Error("access bootstrap uid mismatch");
  }
  TRY(ValidateEnvelopeBinding(&*result.Envelope, request));
  return result;
}

Result<xray::Envelope> HTTPEnvelopeProvider::ResolveEnvelope(const base::Context& ctx,
                                                             const ResolveRequest& request) const {
  TRY_ASSIGN(ProviderResult result, ResolveAccess(ctx, request));
  return std::move(*result.Envelope);
}

Result<ProviderResult> HTTPEnvelopeProvider::RefreshAccess(const base::Context& ctx, const auth::Session& session,
                                                           const device::Info& device) const {
  TRY_ASSIGN(AdapterSessionRequest body, BuildAdapterSessionRequest(session, device));
  const std::vector<std::string_view> secrets = {body.Token, body.SessionID};
  auto exchange = [&]() -> Result<ProviderResult> {
    TRY_ASSIGN(std::string reply, post(ctx, kRefreshPath, ToJson(body)));
    TRY_ASSIGN(ProviderResult result, parseEnvelopeResponse(reply));
    TRY(checkUsableNow(result));
    return result;
  };
  TRY_ASSIGN(ProviderResult result, redacted(exchange(), secrets));
  if (result.UserID != 0 && result.UserID != session.UserID) return Error("access refresh uid mismatch");
  if (base::TrimSpace(result.SessionID).empty()) return Error("access refresh missing new session id");
  if (result.ExpiresAtMs <= 0) return Error("access refresh missing expiry");
  TRY(ValidateEnvelopeDeviceBinding(&*result.Envelope, device));
  return result;
}

Result<LogoutResult> HTTPEnvelopeProvider::LogoutAccess(const base::Context& ctx, const auth::Session& session,
                                                        const device::Info& device) const {
  TRY_ASSIGN(AdapterSessionRequest body, BuildAdapterSessionRequest(session, device));
  const std::vector<std::string_view> secrets = {body.Token, body.SessionID};
  TRY_ASSIGN(std::string reply, redacted(post(ctx, kLogoutPath, ToJson(body)), secrets));
  // A reply that fails to decode may quote itself, so its text is cleaned too.
  return redacted(parseLogoutResponse(reply), secrets);
}

}  // namespace talvoro::access
