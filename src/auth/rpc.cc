// Account RPC transport: envelope, endpoints, one attempt and failover, and
// the proxy's certificate check.
#include "auth/rpc.h"

#include <ctime>

#include "auth/proto.h"
#include "auth/settings.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/net.h"
#include "base/strings.h"
#include "base/x509.h"
#include "device/identity.h"

namespace talvoro::auth {

using base::Error;
using base::Errorf;
using base::Result;

namespace {

constexpr std::string_view kProxyPath = "/rpcproxy";

// Marks the pin mismatch, which the certificate check answers with the
// ordinary verification.
struct PinMismatch {};

// A blank setting counts as unset and falls back to the user agent of the current settings.
std::string userAgentOf(std::string_view configured) {
  std::string_view trimmed = base::TrimSpace(configured);
  return trimmed.empty() ? CurrentSettings().userAgent : std::string(trimmed);
}

// A varint field of a signed value, in its 64-bit two's complement.
void appendSigned(std::string& out, uint64_t number, int64_t value) {
  // The cast extends the sign to 64 bits, so -1 takes ten value bytes. Zero is written too, not
  // left out.
  appendVarintField(out, number, static_cast<uint64_t>(value));
}

}  // namespace

// ---- endpoints ----

Result<std::string> normalizeRPCProxyEndpoint(std::string_view text) {
  TRY_ASSIGN(base::URL url, base::ParseURL(text));
  // Trailing slashes are ignored for the decision: an empty path or "/" becomes "/rpcproxy", and
  // "/api/" becomes "/api/rpcproxy". A path that already ends in "/rpcproxy" is left as given, so
  // normalizing twice changes nothing more.
  std::string_view trimmed = url.path;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  if (trimmed.empty()) {
    url.path = std::string(kProxyPath);
    // raw_path belongs to the old path, so it is cleared whenever path is rewritten.
    url.raw_path.clear();
  } else if (!trimmed.ends_with(kProxyPath)) {
    url.path = std::string(trimmed) + std::string(kProxyPath);
    url.raw_path.clear();
  }
  return url.String();
}

// Names aren't resolved: apart from "localhost", only a literal loopback address passes, and any
// other host name fails to parse as an address and gives false.
bool isLoopbackHost(std::string_view host) {
  std::string name = base::ToLowerASCII(base::TrimSpace(host));
  if (name == "localhost") return true;
  auto addr = base::ParseAddr(name);
  return addr.ok() && addr->IsLoopback();
}

// Plain http is limited to the local machine because the form holds the password or token without
// encryption of its own. The scheme is compared in lower case but reported as it was written.
Result<void> ValidateLoginEndpoint(std::string_view text) {
  TRY_ASSIGN(base::URL url, base::ParseURL(text));
  const std::string scheme = base::ToLowerASCII(url.scheme);
  if (scheme == "https") {
    if (url.host.empty()) return Error("login HTTP RPC endpoint missing host");
    return base::Ok();
  }
  if (scheme == "http") {
    if (url.host.empty()) return Error("login HTTP RPC endpoint missing host");
    if (!isLoopbackHost(url.Hostname())) return Error("login HTTP RPC only allows http for loopback endpoints");
    return base::Ok();
  }
  return Errorf("unsupported login HTTP RPC endpoint scheme: {}", url.scheme);
}

Result<std::vector<std::string>> PasswordLoginClient::endpoints() const {
  std::vector<std::string> list;
  // A configured endpoint replaces the list from the settings, so such a client has nothing to
  // fail over to.
  if (std::string_view configured = base::TrimSpace(Endpoint); !configured.empty()) {
    TRY_ASSIGN(std::string one, normalizeRPCProxyEndpoint(configured));
    list.push_back(std::move(one));
    return list;
  }
  for (const std::string& entry : CurrentSettings().endpoints) {
    // One malformed entry fails the whole call here, before any request; an entry that parses but
    // has a forbidden scheme fails only its own attempt later.
    TRY_ASSIGN(std::string normalized, normalizeRPCProxyEndpoint(entry));
    list.push_back(std::move(normalized));
  }
  if (list.empty()) return Error("login HTTP RPC endpoint is not configured");
  return list;
}

// ---- certificate check ----

bool isPinMismatch(const Error& err) { return base::As<PinMismatch>(err) != nullptr; }

Result<void> verifyPinnedCertificate(std::string_view der) {
  const std::string pin(base::TrimSpace(CurrentSettings().pinnedCertSHA256));
  // The pin covers the whole DER certificate, not just its key, so a renewed certificate no longer
  // matches. Upper or lower case hex makes no difference.
  if (!base::EqualFoldASCII(base::Sha256Hex(der), pin)) {
    return Error("certificate pin mismatch").WithPayload(PinMismatch{});
  }
  TRY_ASSIGN(base::CertificateValidity validity, base::ParseCertificateValidity(der));
  const auto now = static_cast<int64_t>(std::time(nullptr));
  // Both ends of the period are inclusive. This error carries no PinMismatch, which keeps
  // verifyLoginServerCertificate from falling back to the ordinary check.
  if (now < validity.not_before || now > validity.not_after) {
    return Error("pinned login HTTP RPC certificate is expired or not yet valid");
  }
  return base::Ok();
}

// The leaf, chain[0], is tried against the pin first. A match within its validity period is enough
// by itself, and the host name and the rest of the chain are then not consulted. A mismatch leads
// to ordinary verification, and any other failure is final.
Result<void> verifyLoginServerCertificate(const std::vector<std::string>& chain, std::string_view host) {
  if (chain.empty()) return Error("login HTTP RPC server did not present a certificate");
  Result<void> pinned = verifyPinnedCertificate(chain[0]);
  if (pinned.ok()) return pinned;
  if (!isPinMismatch(pinned.error())) return pinned;
  return base::VerifyServerCertificate(chain, host);
}

base::HTTPClient newLoginTransport(const std::string& endpoint) {
  base::HTTPClient client;
  auto url = base::ParseURL(endpoint);
  // For http, or for an endpoint that doesn't parse, the client keeps its default settings; there
  // is no certificate to check on http.
  if (!url.ok() || base::ToLowerASCII(url->scheme) != "https") return client;
  // The host is copied into the callback, which is called after url has gone out of scope.
  client.verify_peer = [host = url->Hostname()](const std::vector<std::string>& chain) {
    return verifyLoginServerCertificate(chain, host);
  };
  return client;
}

// ---- messages ----

std::string encodeDeviceInfo(const device::Info& d) {
  std::string out;
  // Empty texts are left out, but the three numbers are written even at 0: a DevType of 0 goes out
  // as 0x20 0x00.
  auto text = [&out](uint64_t number, const std::string& value) {
    if (!value.empty()) appendBytesField(out, number, value);
  };
  text(1, d.DevUUID);
  text(2, d.ClientVersion);
  text(3, d.OSVersion);
  appendSigned(out, 4, d.DevType);
  appendSigned(out, 5, d.NetType);
  text(9, d.Language);
  text(10, d.MachineMode);
  text(11, d.InstallDevKey);
  text(13, d.Manufactory);
  appendSigned(out, 14, d.Timezone);
  return out;
}

std::string encodeHTTPProxyRequestWithAuth(std::string_view method, std::string_view body, int64_t uid,
                                           std::string_view token, const device::Info& device) {
  std::string out;
  appendBytesField(out, 1, CurrentSettings().appName);
  // A login passes uid 0 and an empty token, and neither field is then sent. Body and device, by
  // contrast, are always present, even when empty.
  if (uid > 0) appendSigned(out, 2, uid);
  if (!token.empty()) appendBytesField(out, 3, token);
  if (!method.empty()) appendBytesField(out, 4, method);
  appendBytesField(out, 5, body);
  appendBytesField(out, 6, encodeDeviceInfo(device));
  return out;
}

Result<HTTPProxyResponse> parseHTTPProxyResponse(std::string_view data) {
  TRY_ASSIGN(std::vector<protoField> fields, parseProtoFields(data));
  HTTPProxyResponse resp;
  // When a field is repeated the last one wins, and other numbers are skipped without an error.
  // The loop variable isn't const so that the payload can be moved out instead of copied.
  for (protoField& f : fields) {
    if (f.Number == 1) {
      TRY(expectWire(f, kWireVarint, "login HTTP RPC proxy response has invalid ret"));
      resp.Ret = protoInt32(f.Varint);
    } else if (f.Number == 2) {
      TRY(expectWire(f, kWireBytes, "login HTTP RPC proxy response has invalid rpc payload"));
      resp.Payload = std::move(f.Value);
    }
  }
  return resp;
}

// Takes the code as JSON text, so 200 and "200" in quotes both arrive here and both mean success,
// as do 0, null and a blank value. A quoted code is returned without its quotes, and a number such
// as 500 is returned as its own text with ok false.
RPCProxyCode rpcProxyCode(std::string_view raw) {
  const std::string trimmed(base::TrimSpace(raw));
  if (trimmed.empty() || trimmed == "0" || trimmed == "\"0\"" || trimmed == "200" || trimmed == "\"200\"") {
    return {trimmed, true};
  }
  auto decoded = base::DecodeOne(trimmed);
  if (!decoded.ok() || !(decoded->is_string() || decoded->is_null())) return {trimmed, false};
  std::string code = decoded->is_null() ? "" : std::string(base::TrimSpace(decoded->get<std::string>()));
  // Worked out before code is moved into the result, since a moved-from string has no dependable
  // content.
  const bool ok = code.empty() || code == "0" || code == "200";
  return {std::move(code), ok};
}

// Runs one pass per secret, each over the result of the pass before. With the secret "12345", the
// text "id 12345 x" is copied up to position 3, gets the marker, and goes on behind the hit at
// position 8.
std::string redactSecrets(std::string_view text, const std::vector<std::string_view>& secrets) {
  std::string out(text);
  for (std::string_view secret : secrets) {
    secret = base::TrimSpace(secret);
    // An empty secret would be found at every position without moving start forward, and the loop
    // below would never end.
    if (secret.empty()) continue;
    std::string next;
    size_t start = 0;
    for (size_t hit; (hit = out.find(secret, start)) != std::string::npos; start = hit + secret.size()) {
      next.append(out, start, hit - start).append("[redacted]");
    }
    next.append(out, start);
    out = std::move(next);
  }
  return out;
}

// ---- calls ----

Result<std::string> parseRPCProxyReply(std::string_view body) {
  // Unwraps the reply from the outside in: JSON object, its code, the Base64 text in result, the
  // protobuf envelope, its ret, and finally the payload. Each layer is checked before the next is
  // opened, so a failing code is reported even when result is empty.
  TRY_ASSIGN(base::Json doc, base::DecodeOne(body));
  base::Json code;
  std::string result;
  base::ObjectReader reader(doc, "rpcProxyJSONResponse", base::ObjectReader::Keys::kCaseInsensitive);
  reader.Get("code", code).Get("result", result);
  TRY(reader.Finish());
  // Encoding the value again restores the JSON form that rpcProxyCode expects, quotes included. A
  // null code becomes the empty text, which counts as success.
  RPCProxyCode status = rpcProxyCode(code.is_null() ? "" : base::Encode(code));
  if (!status.ok) return Errorf("login HTTP RPC failed code={}", status.code);
  std::string_view encoded = base::TrimSpace(result);
  if (encoded.empty()) return Error("login HTTP RPC response missing result");
  auto envelope = base::Base64Decode(encoded);
  if (!envelope.ok()) return Error("login HTTP RPC response has invalid result encoding");
  TRY_ASSIGN(HTTPProxyResponse proxied, parseHTTPProxyResponse(*envelope));
  if (proxied.Ret != 0) return Errorf("login HTTP RPC proxy failed ret={}", proxied.Ret);
  if (proxied.Payload.empty()) return Error("login HTTP RPC proxy response missing rpc payload");
  return std::move(proxied.Payload);
}

Result<std::string> PasswordLoginClient::callHTTPRPCOnce(const base::Context& ctx, const std::string& endpoint,
                                                         const std::string& form) const {
  // Checked for each attempt right before sending, so a refused endpoint counts as one failure and
  // the next one still gets its turn.
  TRY(ValidateLoginEndpoint(endpoint));
  base::HTTPRequest req;
  req.method = "POST";
  req.url = endpoint;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                 {"Cache-Control", "no-transform"},
                 {"User-Agent", userAgentOf(UserAgent)}};
  req.body = form;
  req.max_body_bytes = kMaxRPCResponseBytes;
  base::HTTPClient client;
  // A client supplied by the caller is used as it is: neither the timeout nor the pinned
  // certificate check below is added to it.
  if (HTTPClient) {
    client = *HTTPClient;
  } else {
    client = newLoginTransport(endpoint);
    client.timeout = kRPCTimeout;
  }

  Result<base::HTTPResponse> sent = client.Do(ctx, req);
  if (!sent.ok()) {
    // The size limit gets a message of its own that names the limit; other transport errors are
    // passed on unchanged.
    if (Is(sent.error(), base::Code::kTooLarge)) {
      return Errorf("login HTTP RPC response exceeds {} bytes", kMaxRPCResponseBytes);
    }
    return std::move(sent).error();
  }
  const base::HTTPResponse& resp = *sent;
  if (resp.status_code < 200 || resp.status_code > 299) return Errorf("login HTTP RPC returned {}", resp.status);
  return parseRPCProxyReply(resp.body);
}

Result<std::string> PasswordLoginClient::callHTTPRPC(const base::Context& ctx, std::string_view method,
                                                     std::string_view body, int64_t uid, std::string_view token,
                                                     const device::Info& device) const {
  TRY_ASSIGN(std::vector<std::string> list, endpoints());
  // The form is built once, so every endpoint receives the same bytes. Base64 can contain "+", "/"
  // and "=", which is why the value goes through form encoding.
  base::URLValues form;
  form.Set("rpcbody", base::Base64Encode(encodeHTTPProxyRequestWithAuth(method, body, uid, token, device)));
  const std::string formText = form.Encode();
  std::vector<Error> failures;
  // Endpoints are tried one after another and the first success ends the loop. Any error moves on
  // to the next, a failure code from the proxy included. A result code inside the payload isn't
  // looked at here, so a rejected password doesn't cause another attempt.
  for (const std::string& endpoint : list) {
    Result<std::string> payload = callHTTPRPCOnce(ctx, endpoint, formText);
    if (payload.ok()) return payload;
    failures.push_back(Wrap(payload.error(), endpoint));
  }
  return Wrap(base::Join(failures), fmt::format("login HTTP RPC failed on {} endpoint(s)", list.size()));
}

Result<std::string> PasswordLoginClient::CallAuthenticated(const base::Context& ctx, std::string_view method,
                                                           std::string_view body, const Session& session,
                                                           const device::Info& device) const {
  // The envelope leaves out a uid below 1, so such a call would go out without saying whose token
  // it carries.
  if (session.UserID < 1) return Error("authenticated HTTP RPC session missing uid");
  TRY_ASSIGN(std::string token, NormalizeToken(session.Token));
  auto normalized = device::Normalize(device);
  if (!normalized.ok()) return Wrap(normalized.error(), "authenticated HTTP RPC request has invalid device info");
  Result<std::string> payload = callHTTPRPC(ctx, method, body, session.UserID, token, *normalized);
  // The normalized token is the text that was sent, so it is also the one to mask. The error code
  // is carried over, which lets callers still tell kinds of failure apart.
  if (!payload.ok()) {
    // A new error without causes: they would still hold the token.
    return Error(redactSecrets(payload.error().message(), {token}), payload.error().code());
  }
  return payload;
}

}  // namespace talvoro::auth
