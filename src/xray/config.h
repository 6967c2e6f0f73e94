// The Xray client configuration: one SOCKS inbound on the loopback address
// and one proxy outbound built from the envelope's profile, written as the
// exact document the Xray process reads.
#pragma once

#include <string>

#include "base/error.h"
#include "xray/envelope.h"

namespace talvoro::xray {

// The configuration document for `envelope` with the local SOCKS inbound on
// 127.0.0.1:`localPort`: two-space indentation, keys sorted at every level,
// <, > and & escaped, no final newline. Fails when the envelope or its
// profile is missing, not usable now, the port is out of range, or the
// profile cannot make an outbound.
base::Result<std::string> BuildClientConfig(const Envelope* envelope, int localPort);

}  // namespace talvoro::xray
