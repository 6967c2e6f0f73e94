// Resolver: obtains the envelope for one connect from an access provider and
// checks that it belongs to the request and device that asked for it.
#pragma once

#include <memory>
#include <optional>

#include "access/contract.h"
#include "auth/store.h"
#include "base/context.h"
#include "base/error.h"
#include "device/info.h"
#include "xray/envelope.h"

namespace talvoro::access {

// What one resolve produced, in the order it was made.
struct Resolution {
  xray::Envelope Envelope;
  ResolveRequest Request;
  access::ProviderRequest ProviderRequest;
  ProviderResult Result;
};

// Resolver{provider, extra}.Resolve(ctx, session, target, device). A
// provider that also offers ResultProvider is asked through ResolveAccess,
// so that the access session it hands out reaches the caller.
struct Resolver {
  std::shared_ptr<const EnvelopeProvider> Provider;
  RequestExtra Extra;  // empty Format: DefaultRequestExtra()

  struct Built {
    ResolveRequest Request;
    access::ProviderRequest ProviderRequest;
  };
  base::Result<Built> BuildRequest(const auth::Session& session, const Target& target,
                                   const device::Info& device) const;
  base::Result<Resolution> Resolve(const base::Context& ctx, const auth::Session& session, const Target& target,
                                   const device::Info& device) const;
};

}  // namespace talvoro::access
