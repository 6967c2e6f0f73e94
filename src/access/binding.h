// The checks that bind an envelope returned by the access adapter to the
// device and the request that asked for it.
#pragma once

#include "access/contract.h"
#include "base/error.h"
#include "device/info.h"
#include "xray/envelope.h"

namespace talvoro::access {

// The envelope's device id and install key, when stated, must be the
// device's (letter case aside).
base::Result<void> ValidateEnvelopeDeviceBinding(const xray::Envelope* envelope, const device::Info& device);

// The device binding plus the request's login sequence and nonce, when the
// envelope states them.
base::Result<void> ValidateEnvelopeBinding(const xray::Envelope* envelope, const ResolveRequest& request);

}  // namespace talvoro::access
