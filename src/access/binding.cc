// Envelope binding: an envelope is only accepted for the device and request
// it was issued to, so a replayed or misdirected grant is refused.
#include "access/binding.h"

#include <string>

#include "base/strings.h"
#include "device/identity.h"

namespace talvoro::access {

using base::Error;
using base::Result;

Result<void> ValidateEnvelopeDeviceBinding(const xray::Envelope* envelope, const device::Info& device) {
  if (envelope == nullptr) return Error("access envelope missing");
  TRY_ASSIGN(device::Info normalized, device::Normalize(device));
  std::string_view devUUID = base::TrimSpace(envelope->DevUUID);
  if (!devUUID.empty() && !base::EqualFoldASCII(devUUID, normalized.DevUUID)) {
    return Error("access envelope device id mismatch");
  }
  std::string_view installDevKey = base::TrimSpace(envelope->InstallDevKey);
  if (!installDevKey.empty() && !base::EqualFoldASCII(installDevKey, normalized.InstallDevKey)) {
    return Error("access envelope install device key mismatch");
  }
  return base::Ok();
}

Result<void> ValidateEnvelopeBinding(const xray::Envelope* envelope, const ResolveRequest& request) {
  if (envelope == nullptr) return Error("access envelope missing");
  TRY(request.Validate());
  TRY(ValidateEnvelopeDeviceBinding(envelope, request.Device));
  // Zero means the adapter did not bind the grant to a login sequence.
  if (envelope->LoginSeqMs >= 1 && envelope->LoginSeqMs != request.LoginSeqMs) {
    return Error("access envelope loginseq mismatch");
  }
  if (base::TrimSpace(envelope->RequestNonce).empty()) return base::Ok();
  // Nonces follow the device identifier rule: 32 lower-case hex digits once
  // trimmed and lower-cased.
  auto envelopeNonce = device::normalizeID(envelope->RequestNonce);
  if (!envelopeNonce.ok()) return Error("access envelope request nonce is invalid");
  TRY_ASSIGN(std::string requestNonce, device::normalizeID(request.RequestNonce));
  if (*envelopeNonce != requestNonce) return Error("access envelope request nonce mismatch");
  return base::Ok();
}

}  // namespace talvoro::access
