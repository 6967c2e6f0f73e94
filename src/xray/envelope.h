// The access envelope: the grant that names the server endpoint, carries the
// Xray outbound profile and states its validity window, together with its
// JSON reading, the endpoint host and the clock check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace talvoro::xray {

// Format tag of an envelope document.
inline constexpr std::string_view kEnvelopeFormat = "qev_access_backend_v1";
// The largest envelope document ParseEnvelope reads.
inline constexpr size_t kMaxEnvelopeBytes = 262144;
// Port taken when an endpoint names none.
inline constexpr int64_t kDefaultEndpointPort = 443;
// Allowed clock difference for an issue time in the future, in ms.
inline constexpr int64_t kIssuedAtSkewMs = 600000;

// The Xray outbound profile of an envelope.
struct Profile {
  std::string ProfileFamily;
  std::string Protocol;  // "vless" or "socks" once normalised
  std::string Server;
  int64_t Port = 0;
  std::string Security;   // "none", "tls", "reality" (any letter case) or other
  std::string Transport;  // Xray stream network name
  std::string UUID;
  std::string Username;
  std::string Password;
  std::string ServerName;
  std::string PublicKey;
  std::string ShortID;
  std::string SpiderX;
  std::string Flow;
  std::string Fingerprint;
  int64_t CredentialExpireAt = 0;  // ms since the Unix epoch; 0 = not given
  std::vector<std::string> FallbackLegacyHosts;

  bool operator==(const Profile&) const = default;
};

// One access grant. Times are ms since the Unix epoch, 0 meaning not given;
// empty binding fields mean the grant is not bound to that value.
struct Envelope {
  std::string Format;
  int64_t PlanVersion = 0;
  std::string BackendType;
  std::string ConfigVersion;
  std::string PrimaryEndpoint;
  std::vector<std::string> Endpoints;
  std::vector<std::string> LegacyFallbackEndpoints;
  int64_t IssuedAtMs = 0;
  int64_t ExpireAtMs = 0;
  int64_t StickyTtlSec = 0;
  std::string StickyKey;
  std::string DevUUID;
  std::string InstallDevKey;
  int64_t LoginSeqMs = 0;
  std::string RequestNonce;
  std::string Protocol;  // normalised
  std::optional<Profile> Xray;

  bool operator==(const Envelope&) const = default;
};

// The envelope's own JSON reading, without the format and profile checks of
// ParseEnvelope. Keys match exactly first, then without regard to ASCII
// letter case; members are taken in document order, so of two keys that
// reach the same slot the later one wins; null leaves a value as it is (a
// list or the nested profile becomes absent); a value of the wrong JSON type
// fails the whole reading.
base::Result<Envelope> DecodeEnvelope(std::string_view text);
// The same reading for an envelope that is a member of a larger document
// already read (for ObjectReader::Get). Members repeated with the very same
// spelling have already been reduced to the last one by then.
base::Result<void> FromJson(const base::Json& value, Envelope& out);

// Decodes one envelope document and checks its format tag and that it has a
// profile.
base::Result<Envelope> ParseEnvelope(std::string_view data);

// The server host that stays outside the tunnel: the profile's server, or
// the host of the primary endpoint.
base::Result<std::string> EndpointHost(const Envelope* envelope);

// The clock check: issue time at most ten minutes ahead of `now`, grant and
// credentials not expired; with `requireExpiry`, one of the two expiries
// must be given. A zero `now` (the epoch) means the current time.
base::Result<void> ValidateEnvelopeUsableAt(const Envelope* envelope, base::WallClock::time_point now,
                                            bool requireExpiry);

// Trims, lower-cases and reads "socks5" as "socks".
std::string normalizeProtocol(std::string_view protocol);

// Host and port of an endpoint text (a URL with an authority or host[:port]);
// port 443 when none is named, 0 when the named one is unusable.
struct endpointAddress {
  std::string Host;
  int64_t Port = 0;

  bool operator==(const endpointAddress&) const = default;
};
endpointAddress parseEndpoint(std::string_view raw);

// The port of an endpoint: 443 for an empty text, else the leading decimal
// integer (optional sign, anything after it ignored) when within 1-65535,
// else 0.
int64_t parseEndpointPort(std::string_view text);

}  // namespace talvoro::xray
