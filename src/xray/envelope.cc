// Access envelope reading, endpoint parsing, the endpoint host and the clock
// check.
#include "xray/envelope.h"

#include <utility>
#include <variant>

#include "base/net.h"
#include "base/strings.h"

namespace talvoro::xray {

using base::Error;
using base::Json;
using base::Result;

namespace {

bool isBlank(std::string_view text) { return base::TrimSpace(text).empty(); }

// ---------------------------------------------------------------------------
// Members in document order.
//
// The envelope is read the way the service's own decoder reads it: every
// member in the order it appears, each assigned to the slot its key names,
// so that a key repeated in another letter case overrides the earlier one.
// A parsed object has already folded repeated keys, so the members of the
// top level and of its object values are collected while parsing.

struct member {
  std::string key;
  Json value;
  std::vector<member> members;  // of an object value, in document order
};

// Members of `value`, one level of object values included.
std::vector<member> membersOf(const Json& value, int levels) {
  std::vector<member> out;
  if (!value.is_object()) return out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    member m{it.key(), it.value(), {}};
    if (levels > 1) m.members = membersOf(it.value(), levels - 1);
    out.push_back(std::move(m));
  }
  return out;
}

// Parses `text` (one JSON value) and returns the value's members, repeated
// keys included, for the top level and for its object values. A top-level
// value that is not an object yields no members; `whole` receives the value.
Result<std::vector<member>> documentMembers(std::string_view text, Json& whole) {
  TRY_ASSIGN(whole, base::DecodeOne(text));
  if (!whole.is_object()) return std::vector<member>{};

  std::vector<member> top;
  std::string nestedKey;
  bool inObjectValue = false;  // the current top-level value is an object
  auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) -> bool {
    using Event = Json::parse_event_t;
    if (depth == 1) {
      switch (event) {
        case Event::key:
          top.push_back(member{parsed.get<std::string>(), Json(), {}});
          break;
        case Event::object_start:
          inObjectValue = true;
          break;
        case Event::array_start:
          inObjectValue = false;
          break;
        case Event::value:
        case Event::object_end:
        case Event::array_end:
          top.back().value = parsed;
          break;
      }
    } else if (depth == 2 && inObjectValue) {
      switch (event) {
        case Event::key:
          top.back().members.push_back(member{parsed.get<std::string>(), Json(), {}});
          break;
        case Event::value:
        case Event::object_end:
        case Event::array_end:
          top.back().members.back().value = parsed;
          break;
        default:
          break;
      }
    }
    return true;
  };
  try {
    Json reparsed = Json::parse(text.begin(), text.end(), callback);
    (void)reparsed;
  } catch (const std::exception& e) {
    return Error(std::string("json: ") + e.what());
  }
  return top;
}

// ---------------------------------------------------------------------------
// Slots: the keys of a wire record and the fields they fill.

// The wire record of an envelope: one slot per accepted key.
struct accessEnvelopeWire {
  std::string format;
  int64_t planVersion = 0;
  std::string backendType, backend_type;
  std::string configVersion, config_version;
  std::string primaryEndpoint, primary_endpoint;
  std::vector<std::string> endpoints;
  std::vector<std::string> legacyFallbackEndpoints, legacy_fallback_endpoints;
  int64_t issuedAtMs = 0, issued_at_ms = 0;
  int64_t expireAtMs = 0, expire_at_ms = 0;
  int64_t stickyTtlSec = 0, sticky_ttl_sec = 0;
  std::string stickyKey, sticky_key;
  std::string devuuid, dev_uuid;
  std::string installdevkey, install_dev_key;
  int64_t loginseq = 0, loginSeq = 0;
  std::string request_nonce, requestNonce;
  std::string protocol;
  std::optional<Profile> xray;
  std::string profileFamily, profile_family;
  std::string security;
  std::string transport;
  std::string serverName, server_name;
  std::string uuid;
  std::string username;
  std::string password;
  std::string publicKey, public_key;
  std::string shortId, short_id;
  std::string spiderX, spider_x;
  std::string flow;
  std::string fingerprint;
  int64_t credential_expire_at_ms = 0, credentialExpireAtMs = 0;
  std::vector<std::string> fallback_legacy_endpoints, fallbackLegacyEndpoints;
};

template <typename Record>
struct slot {
  std::string_view key;
  std::variant<std::string Record::*, int64_t Record::*, std::vector<std::string> Record::*,
               std::optional<Profile> Record::*>
      field;
};

// In declaration order: a key that matches no slot exactly goes to the first
// slot that matches it without regard to case ("LOGINSEQ" to "loginseq").
using W = accessEnvelopeWire;
const slot<W> kEnvelopeSlots[] = {
    {"format", &W::format},
    {"planVersion", &W::planVersion},
    {"backendType", &W::backendType},
    {"backend_type", &W::backend_type},
    {"configVersion", &W::configVersion},
    {"config_version", &W::config_version},
    {"primaryEndpoint", &W::primaryEndpoint},
    {"primary_endpoint", &W::primary_endpoint},
    {"endpoints", &W::endpoints},
    {"legacyFallbackEndpoints", &W::legacyFallbackEndpoints},
    {"legacy_fallback_endpoints", &W::legacy_fallback_endpoints},
    {"issuedAtMs", &W::issuedAtMs},
    {"issued_at_ms", &W::issued_at_ms},
    {"expireAtMs", &W::expireAtMs},
    {"expire_at_ms", &W::expire_at_ms},
    {"stickyTtlSec", &W::stickyTtlSec},
    {"sticky_ttl_sec", &W::sticky_ttl_sec},
    {"stickyKey", &W::stickyKey},
    {"sticky_key", &W::sticky_key},
    {"devuuid", &W::devuuid},
    {"dev_uuid", &W::dev_uuid},
    {"installdevkey", &W::installdevkey},
    {"install_dev_key", &W::install_dev_key},
    {"loginseq", &W::loginseq},
    {"loginSeq", &W::loginSeq},
    {"request_nonce", &W::request_nonce},
    {"requestNonce", &W::requestNonce},
    {"protocol", &W::protocol},
    {"xray", &W::xray},
    {"profileFamily", &W::profileFamily},
    {"profile_family", &W::profile_family},
    {"security", &W::security},
    {"transport", &W::transport},
    {"serverName", &W::serverName},
    {"server_name", &W::server_name},
    {"uuid", &W::uuid},
    {"username", &W::username},
    {"password", &W::password},
    {"publicKey", &W::publicKey},
    {"public_key", &W::public_key},
    {"shortId", &W::shortId},
    {"short_id", &W::short_id},
    {"spiderX", &W::spiderX},
    {"spider_x", &W::spider_x},
    {"flow", &W::flow},
    {"fingerprint", &W::fingerprint},
    {"credential_expire_at_ms", &W::credential_expire_at_ms},
    {"credentialExpireAtMs", &W::credentialExpireAtMs},
    {"fallback_legacy_endpoints", &W::fallback_legacy_endpoints},
    {"fallbackLegacyEndpoints", &W::fallbackLegacyEndpoints},
};

// The nested "xray" object: one key per field, no aliases.
using P = Profile;
const slot<P> kProfileSlots[] = {
    {"profile_family", &P::ProfileFamily},
    {"protocol", &P::Protocol},
    {"server", &P::Server},
    {"port", &P::Port},
    {"security", &P::Security},
    {"transport", &P::Transport},
    {"uuid", &P::UUID},
    {"username", &P::Username},
    {"password", &P::Password},
    {"server_name", &P::ServerName},
    {"public_key", &P::PublicKey},
    {"short_id", &P::ShortID},
    {"spider_x", &P::SpiderX},
    {"flow", &P::Flow},
    {"fingerprint", &P::Fingerprint},
    {"credential_expire_at_ms", &P::CredentialExpireAt},
    {"fallback_legacy_endpoints", &P::FallbackLegacyHosts},
};

template <typename Record, size_t N>
const slot<Record>* findSlot(const slot<Record> (&slots)[N], std::string_view key) {
  for (const auto& s : slots) {
    if (s.key == key) return &s;
  }
  for (const auto& s : slots) {
    if (base::EqualFoldASCII(s.key, key)) return &s;
  }
  return nullptr;
}

// Stands for "any object" so that ObjectReader reports a value that is not
// one in its usual words.
struct objectShape {};
[[maybe_unused]] Result<void> FromJson(const Json&, objectShape&) { return base::Ok(); }

// Converts one member value through ObjectReader, which gives the type
// checks and their messages ("json: cannot unmarshal string into
// Envelope.planVersion of type integer").
template <typename T>
Result<void> convert(std::string_view what, std::string_view key, const Json& value, T& out) {
  Json single = Json::object();
  single[std::string(key)] = value;
  base::ObjectReader reader(single, what);
  reader.Get(key, out);
  return reader.Finish();
}

template <typename Record, size_t N>
Result<void> readRecord(const std::vector<member>& members, const std::string& what, const slot<Record> (&slots)[N],
                        Record& out);

Result<void> assign(const std::string& what, std::string_view key, const member& m, std::string& out) {
  return convert(what, key, m.value, out);
}

Result<void> assign(const std::string& what, std::string_view key, const member& m, int64_t& out) {
  return convert(what, key, m.value, out);
}

// A null list is no list.
Result<void> assign(const std::string& what, std::string_view key, const member& m, std::vector<std::string>& out) {
  if (m.value.is_null()) {
    out.clear();
    return base::Ok();
  }
  return convert(what, key, m.value, out);
}

// A null profile is no profile; an object fills the profile member by
// member, so a repeated "xray" object adds to the one before.
Result<void> assign(const std::string& what, std::string_view key, const member& m, std::optional<Profile>& out) {
  if (m.value.is_null()) {
    out.reset();
    return base::Ok();
  }
  objectShape shape;
  TRY(convert(what, key, m.value, shape));
  if (!out) out.emplace();
  return readRecord(m.members, what + "." + std::string(key), kProfileSlots, *out);
}

template <typename Record, size_t N>
Result<void> readRecord(const std::vector<member>& members, const std::string& what, const slot<Record> (&slots)[N],
                        Record& out) {
  for (const member& m : members) {
    const slot<Record>* s = findSlot(slots, m.key);
    if (s == nullptr) continue;
    TRY(std::visit([&](auto field) { return assign(what, s->key, m, out.*field); }, s->field));
  }
  return base::Ok();
}

// ---------------------------------------------------------------------------
// From the wire record to the envelope.

// The first text that is not blank, trimmed; else "".
std::string firstText(std::string_view first, std::string_view second) {
  std::string_view a = base::TrimSpace(first);
  if (!a.empty()) return std::string(a);
  return std::string(base::TrimSpace(second));
}

int64_t firstNonZero(int64_t first, int64_t second) { return first != 0 ? first : second; }

const std::vector<std::string>& firstList(const std::vector<std::string>& first,
                                          const std::vector<std::string>& second) {
  return first.empty() ? second : first;
}

Envelope fromWire(const accessEnvelopeWire& w) {
  Envelope e;
  e.Format = w.format;
  e.PlanVersion = w.planVersion;
  e.BackendType = firstText(w.backendType, w.backend_type);
  e.ConfigVersion = firstText(w.configVersion, w.config_version);
  e.PrimaryEndpoint = firstText(w.primaryEndpoint, w.primary_endpoint);
  e.Endpoints = w.endpoints;
  e.LegacyFallbackEndpoints = firstList(w.legacyFallbackEndpoints, w.legacy_fallback_endpoints);
  e.IssuedAtMs = firstNonZero(w.issuedAtMs, w.issued_at_ms);
  e.ExpireAtMs = firstNonZero(w.expireAtMs, w.expire_at_ms);
  e.StickyTtlSec = firstNonZero(w.stickyTtlSec, w.sticky_ttl_sec);
  e.StickyKey = firstText(w.stickyKey, w.sticky_key);
  e.DevUUID = firstText(w.devuuid, w.dev_uuid);
  e.InstallDevKey = firstText(w.installdevkey, w.install_dev_key);
  e.LoginSeqMs = firstNonZero(w.loginseq, w.loginSeq);
  e.RequestNonce = firstText(w.request_nonce, w.requestNonce);
  e.Protocol = normalizeProtocol(w.protocol);

  if (w.xray) {
    e.Xray = *w.xray;
    return e;
  }
  // A profile spelled out at the top level, when anything says there is one.
  if (e.Protocol.empty() && isBlank(w.uuid) && isBlank(w.username) && isBlank(w.password)) return e;
  Profile p;
  p.ProfileFamily = firstText(w.profileFamily, w.profile_family);
  p.Protocol = e.Protocol;
  endpointAddress endpoint = parseEndpoint(e.PrimaryEndpoint);
  p.Server = endpoint.Host;
  p.Port = endpoint.Port;
  p.Security = w.security;
  p.Transport = w.transport;
  p.ServerName = firstText(w.serverName, w.server_name);
  p.UUID = w.uuid;
  p.Username = w.username;
  p.Password = w.password;
  p.PublicKey = firstText(w.publicKey, w.public_key);
  p.ShortID = firstText(w.shortId, w.short_id);
  p.SpiderX = firstText(w.spiderX, w.spider_x);
  p.Flow = w.flow;
  p.Fingerprint = w.fingerprint;
  p.CredentialExpireAt = firstNonZero(w.credential_expire_at_ms, w.credentialExpireAtMs);
  p.FallbackLegacyHosts = firstList(w.fallback_legacy_endpoints, w.fallbackLegacyEndpoints);
  e.Xray = std::move(p);
  return e;
}

constexpr std::string_view kEnvelopeRecord = "Envelope";

Result<Envelope> decodeMembers(const Json& whole, const std::vector<member>& members) {
  // Null reads as an empty object; anything else that is not an object fails.
  TRY(base::ObjectReader(whole, kEnvelopeRecord).Finish());
  accessEnvelopeWire wire;
  TRY(readRecord(members, std::string(kEnvelopeRecord), kEnvelopeSlots, wire));
  return fromWire(wire);
}

std::string_view trimBrackets(std::string_view host) {
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return host;
}

}  // namespace

// ---------------------------------------------------------------------------

std::string normalizeProtocol(std::string_view protocol) {
  std::string p = base::ToLowerASCII(base::TrimSpace(protocol));
  if (p == "socks5") return "socks";
  return p;
}

int64_t parseEndpointPort(std::string_view text) {
  if (text.empty()) return kDefaultEndpointPort;
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // The leading number alone counts; whatever follows it is ignored.
  size_t end = i;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  if (negative) return 0;
  auto port = base::ParsePort(text.substr(i, end - i));
  return port.ok() ? *port : 0;
}

endpointAddress parseEndpoint(std::string_view raw) {
  std::string_view text = base::TrimSpace(raw);
  if (text.empty()) return {};
  if (auto url = base::ParseURL(text); url.ok() && !url->host.empty()) {
    if (std::string host = url->Hostname(); !host.empty()) return {host, parseEndpointPort(url->Port())};
  }
  auto split = base::SplitHostPort(text);
  if (!split.ok()) return {std::string(text), kDefaultEndpointPort};
  return {std::string(trimBrackets(split->host)), parseEndpointPort(split->port)};
}

Result<Envelope> DecodeEnvelope(std::string_view text) {
  Json whole;
  TRY_ASSIGN(std::vector<member> members, documentMembers(text, whole));
  return decodeMembers(whole, members);
}

Result<void> FromJson(const Json& value, Envelope& out) {
  TRY_ASSIGN(out, decodeMembers(value, membersOf(value, 2)));
  return base::Ok();
}

Result<Envelope> ParseEnvelope(std::string_view data) {
  if (data.size() > kMaxEnvelopeBytes) {
    return base::Errorf("xray envelope exceeds {} bytes", kMaxEnvelopeBytes);
  }
  TRY_ASSIGN(Envelope envelope, DecodeEnvelope(data));
  if (!envelope.Format.empty() && envelope.Format != kEnvelopeFormat) {
    return base::Errorf("unsupported xray envelope format: {}", base::Quote(envelope.Format));
  }
  if (!envelope.Xray) return Error("xray profile missing");
  return envelope;
}

Result<std::string> EndpointHost(const Envelope* envelope) {
  if (envelope == nullptr || !envelope->Xray) return Error("xray envelope missing");
  std::string_view server = base::TrimSpace(envelope->Xray->Server);
  if (!server.empty()) return std::string(server);
  endpointAddress primary = parseEndpoint(envelope->PrimaryEndpoint);
  if (!primary.Host.empty()) return primary.Host;
  return Error("xray endpoint host missing");
}

Result<void> ValidateEnvelopeUsableAt(const Envelope* envelope, base::WallClock::time_point now, bool requireExpiry) {
  if (envelope == nullptr) return Error("xray envelope missing");
  if (now == base::WallClock::time_point{}) now = base::WallClock::now();
  const int64_t nowMs = base::UnixMillis(now);
  const int64_t credentialExpireAt = envelope->Xray ? envelope->Xray->CredentialExpireAt : 0;
  const bool hasExpiry = envelope->ExpireAtMs > 0 || credentialExpireAt > 0;
  if (requireExpiry && !hasExpiry) return Error("xray envelope missing expiry");
  if (envelope->IssuedAtMs > 0 && envelope->IssuedAtMs > nowMs + kIssuedAtSkewMs) {
    return Error("xray envelope issued in the future");
  }
  if (envelope->ExpireAtMs > 0 && nowMs >= envelope->ExpireAtMs) return Error("xray envelope expired");
  if (credentialExpireAt > 0 && nowMs >= credentialExpireAt) return Error("xray credential expired");
  return base::Ok();
}

}  // namespace talvoro::xray
