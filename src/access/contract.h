// What the daemon asks the access adapter for: the resolve request of one
// connect, the JSON bodies of the adapter's bootstrap, refresh and logout
// operations, the result records, and the operation sets a provider offers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/store.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "device/info.h"
#include "ipc/protocol.h"
#include "xray/envelope.h"

namespace talvoro::access {

// The connect target as the control protocol carries it: carried along with
// a resolve request but never sent, and read by the adapter selection.
using Target = ipc::Target;

// Format tag of a resolve request.
inline constexpr std::string_view kRequestFormat = "qev_access_backend_req_v1";
inline constexpr std::string_view kBackendXrayPreferred = "xray_preferred";
// The largest adapter reply read.
inline constexpr size_t kMaxResponseBytes = 262144;

// The client's preferences for one resolve.
struct RequestExtra {
  std::string Format{};  // kRequestFormat
  std::string BackendPreference{};
  std::string PreferredProtocol{};  // normalised: "socks" or "vless"
  std::string PreferredSecurity{};
  std::string PreferredTransport{};

  friend bool operator==(const RequestExtra&, const RequestExtra&) = default;
};

// Sets the format tag, trims the texts and normalises the protocol.
RequestExtra NewRequestExtra(std::string_view backendPreference, std::string_view protocol, std::string_view security,
                             std::string_view transport);
RequestExtra PreferSocks();
RequestExtra PreferVLESS();
// PreferSocks.
RequestExtra DefaultRequestExtra();

// One connect's request. It holds the session token and is never written
// out: ToJson below always fails; the adapter gets BuildProviderRequest.
struct ResolveRequest {
  auth::Session Session{};  // user id, normalised token, access session id
  access::Target Target{};  // carried, not sent
  RequestExtra Extra{};
  device::Info Device{};       // normalised
  int64_t LoginSeqMs = 0;      // creation time; echoed as the envelope's "loginseq"
  std::string RequestNonce{};  // 32 lower-case hex; echoed as "request_nonce"

  base::Result<void> Validate() const;
  base::Result<std::string> NormalizedSessionToken() const;
};

// Always fails: a resolve request carries the token.
base::Result<base::Json> ToJson(const ResolveRequest& request);

// Builds and checks the request for one connect: normalised token and
// device, default extra and target filled in, a fresh nonce and the time.
base::Result<ResolveRequest> NewResolveRequest(const auth::Session& session, const Target& target,
                                               const RequestExtra& extra, const device::Info& device);

// ---- bodies sent to the adapter (members in wire order) ----

struct AdapterClient {
  std::string Platform{};   // "platform", always "linux"
  std::string App{};        // "app", left out when empty
  std::string Version{};    // "version", left out when empty
  std::string DeviceID{};   // "device_id"
  std::string InstallID{};  // "install_id", left out when empty
  std::string Arch{};       // "arch", left out when empty
  std::string OSVersion{};  // "os_version", left out when empty
  std::string BundleID{};   // "bundle_id", left out when empty

  friend bool operator==(const AdapterClient&, const AdapterClient&) = default;
};

struct AdapterCapabilities {
  bool Xray = true;                  // "xray"
  std::string PreferredProtocol{};   // "preferred_protocol", left out when empty
  std::string PreferredTransport{};  // "preferred_transport", left out when empty

  friend bool operator==(const AdapterCapabilities&, const AdapterCapabilities&) = default;
};

// Defined by the adapter's protocol; this client never sends one.
struct AdapterDeviceProof {
  std::string KeyID{};      // "key_id"
  std::string Nonce{};      // "nonce"
  int64_t TimestampMs = 0;  // "timestamp_ms"
  std::string Signature{};  // "signature"

  friend bool operator==(const AdapterDeviceProof&, const AdapterDeviceProof&) = default;
};

// The bootstrap body.
struct ProviderRequest {
  int64_t UserID = 0;                               // "uid"
  std::string Token{};                              // "token"
  AdapterClient Client{};                           // "client"
  AdapterCapabilities Capabilities{};               // "capabilities"
  std::optional<AdapterDeviceProof> DeviceProof{};  // "device_proof", left out when absent

  friend bool operator==(const ProviderRequest&, const ProviderRequest&) = default;
};

// The refresh and logout body.
struct AdapterSessionRequest {
  std::string SessionID{};                          // "session_id"
  int64_t UserID = 0;                               // "uid"
  std::string Token{};                              // "token"
  AdapterClient Client{};                           // "client"
  std::optional<AdapterDeviceProof> DeviceProof{};  // "device_proof", left out when absent

  friend bool operator==(const AdapterSessionRequest&, const AdapterSessionRequest&) = default;
};

base::Json ToJson(const AdapterClient& client);
base::Json ToJson(const AdapterCapabilities& capabilities);
base::Json ToJson(const AdapterDeviceProof& proof);
base::Json ToJson(const ProviderRequest& request);
base::Json ToJson(const AdapterSessionRequest& request);

// The application's bundle identifier sent as "bundle_id" (a build setting).
std::string_view BundleID();

AdapterClient AdapterClientFromDevice(const device::Info& device);
base::Result<ProviderRequest> BuildProviderRequest(const ResolveRequest& request);
base::Result<AdapterSessionRequest> BuildAdapterSessionRequest(const auth::Session& session,
                                                               const device::Info& device);

// ---- results ----

// The outcome of bootstrap or refresh. Zero and empty mean "not stated".
struct ProviderResult {
  std::optional<xray::Envelope> Envelope{};
  int64_t UserID = 0;
  std::string SessionID{};
  int64_t ExpiresAtMs = 0;
  int64_t RefreshAfterMs = 0;

  friend bool operator==(const ProviderResult&, const ProviderResult&) = default;
};

struct LogoutResult {
  bool Removed = false;

  friend bool operator==(const LogoutResult&, const LogoutResult&) = default;
};

// ---- operation sets of an access provider ----
//
// A provider implements the sets it offers; callers find out whether it
// offers one with dynamic_cast. Every operation is safe to call from
// concurrent tasks.

class EnvelopeProvider {
 public:
  virtual ~EnvelopeProvider() = default;
  virtual base::Result<xray::Envelope> ResolveEnvelope(const base::Context& ctx,
                                                       const ResolveRequest& request) const = 0;
};

class ResultProvider {
 public:
  virtual ~ResultProvider() = default;
  virtual base::Result<ProviderResult> ResolveAccess(const base::Context& ctx, const ResolveRequest& request) const = 0;
};

class RefreshProvider {
 public:
  virtual ~RefreshProvider() = default;
  virtual base::Result<ProviderResult> RefreshAccess(const base::Context& ctx, const auth::Session& session,
                                                     const device::Info& device) const = 0;
};

class LogoutProvider {
 public:
  virtual ~LogoutProvider() = default;
  virtual base::Result<LogoutResult> LogoutAccess(const base::Context& ctx, const auth::Session& session,
                                                  const device::Info& device) const = 0;
};

}  // namespace talvoro::access
