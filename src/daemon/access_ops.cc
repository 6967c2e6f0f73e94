// Provider-backed access: which adapter a connect or a session operation
// talks to (configured, named by the request, or picked from the server
// list), the envelope resolution through it, and the "refresh" and
// "logout_access" commands, which relay the client's access session to the
// adapter that issued it.
#include "access/adapter_select.h"
#include "access/http_provider.h"
#include "access/resolver.h"
#include "auth/store.h"
#include "base/strings.h"
#include "daemon/server.h"

namespace talvoro::daemon {

using base::Error;
using base::Result;

// Case and surrounding blanks do not matter, so " SOCKS5 " selects SOCKS, as does an empty value.
// The error quotes the text as it was given, not the lowered form.
Result<access::RequestExtra> accessExtraForProtocol(std::string_view protocol) {
  std::string p = base::ToLowerASCII(base::TrimSpace(protocol));
  if (p.empty() || p == "socks" || p == "socks5") return access::PreferSocks();
  if (p == "vless") return access::PreferVLESS();
  return base::Errorf("invalid access protocol: {}", protocol);
}

// An empty result is not an error: callers read it as a request that names no adapter and go on to
// their next choice.
Result<std::string> requestedAdapterURL(const ipc::Access& a) {
  // The client keeps this rule for the URL it stores, but the request may
  // come from any member of the socket's group.
  auto url = auth::NormalizeAccessAdapterURL(a.AdapterURL);
  if (!url.ok()) return base::Wrap(url.error(), "invalid adapter_url");
  return url;
}

// Builds the session from the request alone. The check for a missing record comes first because
// the next line dereferences it, and callers rely on it before they read req.Access themselves.
Result<auth::Session> sessionFromIPCAccess(const std::optional<ipc::Access>& a) {
  if (!a) return Error("access session operation requires access credentials");
  TRY_ASSIGN(std::string adapterURL, requestedAdapterURL(*a));
  auth::Session s;
  s.UserID = a->UserID;
  s.Token = a->SessionToken;
  s.AccessSessionID = a->AccessSessionID;
  s.AccessAdapterURL = std::move(adapterURL);
  return s;
}

std::optional<ipc::AccessSession> accessSessionFromProviderResult(const access::ProviderResult& r,
                                                                  std::string_view adapterURL) {
  std::string sessionID(base::TrimSpace(r.SessionID));
  // Only a result with all four values empty or zero counts as no session. One that carries just
  // an expiry still yields a record, with an empty session ID.
  if (sessionID.empty() && r.UserID == 0 && r.ExpiresAtMs == 0 && r.RefreshAfterMs == 0) return std::nullopt;
  return ipc::AccessSession{r.UserID, sessionID, std::string(base::TrimSpace(adapterURL)), r.ExpiresAtMs,
                            r.RefreshAfterMs};
}

ipc::Target connectTarget(const ipc::Request& req) {
  // A target without a Kind is treated as absent, and whatever else it holds is dropped in favour
  // of "recommended".
  if (req.Target && !req.Target->Kind.empty()) return *req.Target;
  ipc::Target t;
  t.Kind = "recommended";
  t.Recommended = true;
  return t;
}

Result<std::vector<auth::ClusterRegion>> Server::serverList(const base::Context& ctx, const auth::Session& session,
                                                            const device::Info& device) {
  // When set, fetchServerList replaces the Allot client entirely, its errors included; there is no
  // falling back from one to the other.
  if (fetchServerList) return fetchServerList(ctx, session, device);
  return auth::AllotClient{}.GetClusterRegions(ctx, "", session, device);
}

Result<std::string> Server::autoAccessAdapterURL(const base::Context& ctx, const ipc::Access& a,
                                                 const ipc::Target& target) {
  TRY_ASSIGN(auth::Session session, sessionFromIPCAccess(a));
  auto regions = serverList(ctx, session, a.Device);
  if (!regions.ok()) return base::Wrap(regions.error(), "auto-select access adapter from server list");
  auto url = access::AdapterEndpointForTarget(*regions, target);
  if (!url.ok()) return base::Wrap(url.error(), "auto-select access adapter");
  // The URL comes out of a fetched list, so it is checked before a provider is built on it. The
  // separate wrappings tell a failed fetch, a failed choice and a malformed URL apart.
  if (auto valid = access::ValidateHTTPEndpoint(*url); !valid.ok()) {
    return base::Wrap(valid.error(), "auto-selected invalid adapter URL");
  }
  return *url;
}

// Builds the provider without contacting the adapter; the URL travels with it so that the session
// in the reply can name where it belongs.
Result<Server::chosenProvider> Server::requestedProvider(const std::string& url) const {
  if (auto valid = access::ValidateHTTPEndpoint(url); !valid.ok()) {
    return base::Wrap(valid.error(), "invalid adapter_url");
  }
  return chosenProvider{newHTTPProvider(url), url};
}

// The order of choice is the configured URL, the URL in the request, a provider set without a URL,
// then the server list. The list comes last because it alone needs a fetch before the adapter is
// known.
Result<Server::chosenProvider> Server::accessProviderForConnect(const base::Context& ctx, const ipc::Access& a,
                                                                const ipc::Target& target) {
  // Read before the configured adapter is considered, so a malformed URL fails the connect even
  // where it would not have been used.
  TRY_ASSIGN(std::string requested, requestedAdapterURL(a));
  if (!cfg.accessURL.empty() && accessProvider) return chosenProvider{accessProvider, cfg.accessURL};
  if (!requested.empty()) return requestedProvider(requested);
  if (accessProvider) return chosenProvider{accessProvider, ""};
  TRY_ASSIGN(std::string url, autoAccessAdapterURL(ctx, a, target));
  return chosenProvider{newHTTPProvider(url), url};
}

std::shared_ptr<access::EnvelopeProvider> Server::newHTTPProvider(const std::string& url) const {
  return std::make_shared<access::HTTPEnvelopeProvider>(url);
}

Result<Server::envelopeResolution> Server::resolveProviderEnvelope(const base::Context& ctx, const ipc::Request& req) {
  if (!req.Access) return Error("provider-backed connect requires access credentials");
  const ipc::Access& a = *req.Access;
  // The same target serves twice, for picking an adapter from the server list and for the
  // resolver, so both work on one destination.
  ipc::Target target = connectTarget(req);
  TRY_ASSIGN(chosenProvider chosen, accessProviderForConnect(ctx, a, target));
  TRY_ASSIGN(access::RequestExtra extra, accessExtraForProtocol(opts.AccessProtocol));
  access::Resolver accessResolver{chosen.provider, extra};
  auth::Session session;
  session.UserID = a.UserID;
  session.Token = a.SessionToken;
  session.AccessSessionID = a.AccessSessionID;
  // Names the adapter actually chosen, which may differ from the request: with a configured
  // provider and cfg.accessURL set, that URL replaces the one the client sent.
  session.AccessAdapterURL = std::string(base::TrimSpace(chosen.adapterURL));
  TRY_ASSIGN(access::Resolution resolution, accessResolver.Resolve(ctx, session, target, a.Device));
  envelopeResolution out;
  out.envelope = std::move(resolution.Envelope);
  out.session = accessSessionFromProviderResult(resolution.Result, chosen.adapterURL);
  out.adapterURL = chosen.adapterURL;
  return out;
}

// Keeps the order used for a connect but stops short of the server list: a session is known to the
// adapter that issued it, and a newly picked one could be another.
Result<Server::chosenProvider> Server::accessProviderForSessionOperation(const std::optional<ipc::Access>& a) {
  std::string requested;
  // Missing credentials are let through here. With a provider already set, sessionFromIPCAccess
  // reports them later; without one, the caller gets the adapter_url error instead.
  if (a) {
    TRY_ASSIGN(requested, requestedAdapterURL(*a));
  }
  if (!cfg.accessURL.empty() && accessProvider) return chosenProvider{accessProvider, cfg.accessURL};
  if (!requested.empty()) return requestedProvider(requested);
  if (accessProvider) return chosenProvider{accessProvider, ""};
  return Error("access session operation requires adapter_url; reconnect once with zero-config adapter selection");
}

ipc::Response Server::refreshAccess(const base::Context& ctx, const ipc::Request& req) {
  auto chosen = accessProviderForSessionOperation(req.Access);
  if (!chosen.ok()) return failure(chosen.error());
  // Refreshing is an optional ability of a provider. The cast gives null for one that lacks it,
  // and the request then fails before any call to the adapter.
  auto refresher = std::dynamic_pointer_cast<access::RefreshProvider>(chosen->provider);
  if (!refresher) return failure(Error("access provider does not support refresh"));
  // This also guards the req.Access->Device below, since a request without access credentials
  // returns here.
  auto session = sessionFromIPCAccess(req.Access);
  if (!session.ok()) return failure(session.error());
  auto result = refresher->RefreshAccess(ctx, *session, req.Access->Device);
  if (!result.ok()) return failure(result.error());
  ipc::Response resp;
  resp.OK = true;
  resp.Message = "access session refreshed";
  resp.Status = status();
  // Left empty when the provider returned nothing of use; the reply is still OK, so a client must
  // not take a new session for granted.
  resp.AccessSession = accessSessionFromProviderResult(*result, chosen->adapterURL);
  return resp;
}

// Follows the same steps as refreshAccess, with the same order of checks, but through the logout
// ability, and its reply carries no access session.
ipc::Response Server::logoutAccess(const base::Context& ctx, const ipc::Request& req) {
  auto chosen = accessProviderForSessionOperation(req.Access);
  if (!chosen.ok()) return failure(chosen.error());
  auto logout = std::dynamic_pointer_cast<access::LogoutProvider>(chosen->provider);
  if (!logout) return failure(Error("access provider does not support logout"));
  auto session = sessionFromIPCAccess(req.Access);
  if (!session.ok()) return failure(session.error());
  auto result = logout->LogoutAccess(ctx, *session, req.Access->Device);
  if (!result.ok()) return failure(result.error());
  ipc::Response resp;
  resp.OK = true;
  resp.Message = "access session logged out";
  resp.Status = status();
  // Relayed as the adapter reported it, without any effect on OK, which says only that the call
  // itself succeeded.
  resp.AccessLogout = ipc::AccessLogout{result->Removed};
  return resp;
}

}  // namespace talvoro::daemon
