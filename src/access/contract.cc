// The resolve request, the adapter's request bodies and their JSON form.
#include "access/contract.h"

#include <utility>

#include "base/crypto.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "device/identity.h"

#ifndef TALVORO_BUNDLE_ID
#error "TALVORO_BUNDLE_ID must be set by the build"
#endif

namespace talvoro::access {

using base::Error;
using base::Json;
using base::Result;

namespace {

std::string trimmed(std::string_view text) { return std::string(base::TrimSpace(text)); }

}  // namespace

// Refuses nothing: an unsupported protocol is only reported by ResolveRequest::Validate. Trimming
// leaves letter case alone, so " reality " becomes "reality", while " SOCKS5 " goes through
// normalizeProtocol and becomes "socks".
RequestExtra NewRequestExtra(std::string_view backendPreference, std::string_view protocol, std::string_view security,
                             std::string_view transport) {
  return RequestExtra{
      .Format = std::string(kRequestFormat),
      .BackendPreference = trimmed(backendPreference),
      .PreferredProtocol = xray::normalizeProtocol(protocol),
      .PreferredSecurity = trimmed(security),
      .PreferredTransport = trimmed(transport),
  };
}

RequestExtra PreferSocks() { return NewRequestExtra(kBackendXrayPreferred, "socks", "", ""); }
RequestExtra PreferVLESS() { return NewRequestExtra(kBackendXrayPreferred, "vless", "", ""); }
RequestExtra DefaultRequestExtra() { return PreferSocks(); }

std::string_view BundleID() { return TALVORO_BUNDLE_ID; }

// Leaves Session.Token as it is and returns the normalised form, so Validate can use it as a check
// and BuildProviderRequest as the value to send.
Result<std::string> ResolveRequest::NormalizedSessionToken() const {
  auto token = auth::NormalizeToken(Session.Token);
  if (!token.ok()) return Wrap(token.error(), "access resolve request has invalid session token");
  return token;
}

// Stops at the first failure, so the order of the checks decides which error a request with
// several faults gives. Normalised forms are worked out and dropped: a nonce in capitals with
// blanks around it passes but stays that way in the request.
Result<void> ResolveRequest::Validate() const {
  TRY(NormalizedSessionToken());
  if (Session.UserID <= 0) return Error("access resolve request missing uid");
  if (base::TrimSpace(Extra.Format) != kRequestFormat) {
    return Error("access resolve request has invalid extra format");
  }
  if (base::TrimSpace(Extra.BackendPreference).empty()) {
    return Error("access resolve request missing backend preference");
  }
  if (auto normalized = device::Normalize(Device); !normalized.ok()) {
    return Wrap(normalized.error(), "access resolve request has invalid device info");
  }
  if (LoginSeqMs < 1) return Error("access resolve request missing loginseq");
  // A nonce follows the device identifier rule: 32 lower-case hex digits.
  if (auto nonce = device::normalizeID(RequestNonce); !nonce.ok()) {
    return Wrap(nonce.error(), "access resolve request has invalid request nonce");
  }
  // Normalised again because the field is public and may have been set without NewRequestExtra.
  std::string protocol = xray::normalizeProtocol(Extra.PreferredProtocol);
  if (protocol != "socks" && protocol != "vless") {
    return Error("access resolve request has unsupported preferred protocol");
  }
  return base::Ok();
}

Result<Json> ToJson(const ResolveRequest&) {
  return Error("access ResolveRequest contains a session token; use BuildProviderRequest for JSON payloads");
}

// Normalises the parts it stores and leaves the remaining rules to Validate at the end. The device
// is therefore judged before the user id: with UserID 0 and NetType 0 this reports the device,
// whereas Validate alone reports the missing uid.
Result<ResolveRequest> NewResolveRequest(const auth::Session& session, const Target& target, const RequestExtra& extra,
                                         const device::Info& device) {
  ResolveRequest request;
  request.Session = session;
  auto token = auth::NormalizeToken(session.Token);
  if (!token.ok()) return Wrap(token.error(), "access resolve request has invalid session token");
  request.Session.Token = std::move(token).value();

  // An empty Format marks the whole extra as not given, so other fields set beside it are dropped.
  // A blank Format such as " " is not empty; it is kept and then refused by Validate.
  request.Extra = extra.Format.empty() ? DefaultRequestExtra() : extra;
  // An empty Kind works the same way: a Country set without a Kind is lost.
  if (target.Kind.empty()) {
    request.Target = Target{};
    request.Target.Kind = "recommended";
    request.Target.Recommended = true;
  } else {
    request.Target = target;
  }

  auto normalized = device::Normalize(device);
  if (!normalized.ok()) return Wrap(normalized.error(), "access resolve request has invalid device info");
  request.Device = std::move(normalized).value();

  // 16 random bytes make the 32 hex digits that Validate asks for.
  TRY_ASSIGN(request.RequestNonce, base::RandomHex(16));
  request.LoginSeqMs = base::UnixMillis(base::WallClock::now());
  TRY(request.Validate());
  return request;
}

// Trims, but neither checks the ids nor changes their letter case, so pass a device that
// device::Normalize accepts.
AdapterClient AdapterClientFromDevice(const device::Info& device) {
  AdapterClient client{
      .Platform = "linux",
      .App = "linux_client",
      .Version = trimmed(device.ClientVersion),
      .DeviceID = trimmed(device.DevUUID),
      .InstallID = trimmed(device.InstallDevKey),
      .Arch = trimmed(device.MachineMode),
      .OSVersion = trimmed(device.OSVersion),
      .BundleID = std::string(BundleID()),
  };
  // Tested after trimming, so a value made of blanks also gets the default.
  if (client.Arch.empty()) client.Arch = "amd64";
  if (client.OSVersion.empty()) client.OSVersion = "linux";
  return client;
}

// Validates again because the request's fields are public and may have changed since
// NewResolveRequest. The target, login sequence, nonce, backend preference and preferred security
// have no place in the body and stay behind.
Result<ProviderRequest> BuildProviderRequest(const ResolveRequest& request) {
  TRY(request.Validate());
  TRY_ASSIGN(std::string token, request.NormalizedSessionToken());
  return ProviderRequest{
      .UserID = request.Session.UserID,
      .Token = std::move(token),
      .Client = AdapterClientFromDevice(request.Device),
      .Capabilities =
          AdapterCapabilities{
              .Xray = true,
              .PreferredProtocol = xray::normalizeProtocol(request.Extra.PreferredProtocol),
              .PreferredTransport = trimmed(request.Extra.PreferredTransport),
          },
      .DeviceProof = std::nullopt,
  };
}

// Checks token, user id, session id and device in that order and reports the first failure. Unlike
// a resolve request, it needs a session id: "  as-77  " is sent as "as-77", and blanks alone are
// refused.
Result<AdapterSessionRequest> BuildAdapterSessionRequest(const auth::Session& session, const device::Info& device) {
  auto token = auth::NormalizeToken(session.Token);
  if (!token.ok()) return Wrap(token.error(), "access session request has invalid session token");
  if (session.UserID < 1) return Error("access session request missing uid");
  std::string sessionID = trimmed(session.AccessSessionID);
  if (sessionID.empty()) return Error("access session request missing session id");
  auto normalized = device::Normalize(device);
  if (!normalized.ok()) return Wrap(normalized.error(), "access session request has invalid device info");
  return AdapterSessionRequest{
      .SessionID = std::move(sessionID),
      .UserID = session.UserID,
      .Token = std::move(token).value(),
      .Client = AdapterClientFromDevice(*normalized),
      .DeviceProof = std::nullopt,
  };
}

// ---- JSON ----

Json ToJson(const AdapterClient& client) {
  // Members are added in wire order; the tests compare the encoded text, so moving a line shows up
  // there.
  Json out = Json::object();
  out["platform"] = client.Platform;
  base::SetOmitEmpty(out, "app", client.App);
  base::SetOmitEmpty(out, "version", client.Version);
  // Written even when empty, as "platform" is, so the member is present in every client object.
  out["device_id"] = client.DeviceID;
  base::SetOmitEmpty(out, "install_id", client.InstallID);
  base::SetOmitEmpty(out, "arch", client.Arch);
  base::SetOmitEmpty(out, "os_version", client.OSVersion);
  base::SetOmitEmpty(out, "bundle_id", client.BundleID);
  return out;
}

Json ToJson(const AdapterCapabilities& capabilities) {
  Json out = Json::object();
  out["xray"] = capabilities.Xray;
  base::SetOmitEmpty(out, "preferred_protocol", capabilities.PreferredProtocol);
  base::SetOmitEmpty(out, "preferred_transport", capabilities.PreferredTransport);
  return out;
}

Json ToJson(const AdapterDeviceProof& proof) {
  Json out = Json::object();
  out["key_id"] = proof.KeyID;
  out["nonce"] = proof.Nonce;
  out["timestamp_ms"] = proof.TimestampMs;
  out["signature"] = proof.Signature;
  return out;
}

Json ToJson(const ProviderRequest& request) {
  Json out = Json::object();
  out["uid"] = request.UserID;
  out["token"] = request.Token;
  out["client"] = ToJson(request.Client);
  out["capabilities"] = ToJson(request.Capabilities);
  // Both builders above leave DeviceProof unset, so their bodies have no such member.
  if (request.DeviceProof) out["device_proof"] = ToJson(*request.DeviceProof);
  return out;
}

Json ToJson(const AdapterSessionRequest& request) {
  Json out = Json::object();
  out["session_id"] = request.SessionID;
  out["uid"] = request.UserID;
  out["token"] = request.Token;
  out["client"] = ToJson(request.Client);
  if (request.DeviceProof) out["device_proof"] = ToJson(*request.DeviceProof);
  return out;
}

}  // namespace talvoro::access
