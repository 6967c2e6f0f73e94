// One connect's envelope resolution.
#include "access/resolver.h"

#include <utility>

#include "access/binding.h"

namespace talvoro::access {

using base::Error;
using base::Result;

Result<Resolver::Built> Resolver::BuildRequest(const auth::Session& session, const Target& target,
                                               const device::Info& device) const {
  // Format alone decides: an Extra with an empty Format is replaced whole, whatever its other
  // members hold.
  const RequestExtra extra = Extra.Format.empty() ? DefaultRequestExtra() : Extra;
  // The provider request is derived from the resolve request, so this order is fixed.
  TRY_ASSIGN(ResolveRequest request, NewResolveRequest(session, target, extra, device));
  TRY_ASSIGN(access::ProviderRequest providerRequest, BuildProviderRequest(request));
  return Built{std::move(request), std::move(providerRequest)};
}

Result<Resolution> Resolver::Resolve(const base::Context& ctx, const auth::Session& session, const Target& target,
                                     const device::Info& device) const {
  if (!Provider) return Error("access resolver missing provider");
  TRY_ASSIGN(Built built, BuildRequest(session, target, device));

  ProviderResult result;
  if (const auto* full = dynamic_cast<const ResultProvider*>(Provider.get())) {
    TRY_ASSIGN(result, full->ResolveAccess(ctx, built.Request));
  } else {
    TRY_ASSIGN(xray::Envelope envelope, Provider->ResolveEnvelope(ctx, built.Request));
    result.Envelope = std::move(envelope);
  }
  if (!result.Envelope) return Error("access provider returned nil envelope");
  // Zero means the provider stated no user. For a session of user 42, a result with 0 or 42 passes
  // and 43 is refused.
  if (result.UserID != 0 && result.UserID != built.Request.Session.UserID) {
    return Error("access provider uid mismatch");
  }
  TRY(ValidateEnvelopeBinding(&*result.Envelope, built.Request));

  // Copied, not moved: result is handed over as well, and its own envelope must still be intact
  // there.
  xray::Envelope envelope = *result.Envelope;
  return Resolution{std::move(envelope), std::move(built.Request), std::move(built.ProviderRequest), std::move(result)};
}

}  // namespace talvoro::access
