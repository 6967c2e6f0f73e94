// Builds the Xray client configuration document from an access envelope.
#include "xray/config.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"

namespace talvoro::xray {

using base::Error;
using base::Result;

namespace {

// Objects keep their members in ascending byte order of the keys, which is
// the order the document is written in.
using sortedJson = nlohmann::json;

bool isBlank(std::string_view text) { return base::TrimSpace(text).empty(); }

// Sets `key` to `value` when the value is not blank.
void setNotBlank(sortedJson& object, const char* key, const std::string& value) {
  // Only the check trims; the text goes in as stored, so " ws " stays " ws " in the document.
  if (!isBlank(value)) object[key] = value;
}

// Yields an empty object when the transport is blank and the security is blank or "none";
// addStreamSettings relies on that to leave the whole member out.
sortedJson streamSettings(const Profile& p) {
  sortedJson stream = sortedJson::object();
  setNotBlank(stream, "network", p.Transport);
  std::string_view security = base::TrimSpace(p.Security);
  if (!security.empty() && !base::EqualFoldASCII(security, "none")) {
    // The trimmed text keeps its letter case while the branches below ignore case: " ReAlItY " is
    // written as "ReAlItY" and still gets realitySettings. Another value, such as "xtls", is
    // written without a settings object.
    stream["security"] = std::string(security);
  }
  if (base::EqualFoldASCII(security, "reality")) {
    sortedJson reality = sortedJson::object();
    setNotBlank(reality, "serverName", p.ServerName);
    setNotBlank(reality, "fingerprint", p.Fingerprint);
    setNotBlank(reality, "publicKey", p.PublicKey);
    setNotBlank(reality, "shortId", p.ShortID);
    setNotBlank(reality, "spiderX", p.SpiderX);
    // Set even when each field was blank, so a reality profile without details carries an empty
    // object.
    stream["realitySettings"] = std::move(reality);
  } else if (base::EqualFoldASCII(security, "tls")) {
    sortedJson tls = sortedJson::object();
    setNotBlank(tls, "serverName", p.ServerName);
    setNotBlank(tls, "fingerprint", p.Fingerprint);
    stream["tlsSettings"] = std::move(tls);
  }
  return stream;
}

void addStreamSettings(sortedJson& outbound, const Profile& p) {
  sortedJson stream = streamSettings(p);
  if (!stream.empty()) outbound["streamSettings"] = std::move(stream);
}

// Checks shared by both protocols, server before port. parseEndpointPort gives 0 for a port it
// cannot use, and that 0 is refused here.
Result<void> requireCommon(const Profile& p) {
  if (isBlank(p.Server)) return Error("xray profile missing server");
  if (p.Port < 1 || p.Port > 65535) return base::Errorf("invalid xray server port: {}", p.Port);
  return base::Ok();
}

Result<sortedJson> vlessOutbound(const Profile& p) {
  TRY(requireCommon(p));
  if (isBlank(p.UUID)) return Error("xray profile missing uuid");
  sortedJson user = {{"id", p.UUID}, {"encryption", "none"}};
  setNotBlank(user, "flow", p.Flow);
  sortedJson server = {{"address", p.Server}, {"port", p.Port}, {"users", sortedJson::array({user})}};
  sortedJson outbound = {
      {"tag", "proxy"},
      {"protocol", "vless"},
      {"settings", {{"vnext", sortedJson::array({server})}}},
  };
  addStreamSettings(outbound, p);
  return outbound;
}

// A SOCKS profile may come without credentials.
Result<sortedJson> socksOutbound(const Profile& p) {
  TRY(requireCommon(p));
  sortedJson server = {{"address", p.Server}, {"port", p.Port}};
  // One credential is enough for a users entry, and its partner is then written as stored, even if
  // empty: "" with "secret" gives user "" and pass "secret".
  if (!isBlank(p.Username) || !isBlank(p.Password)) {
    server["users"] = sortedJson::array({{{"user", p.Username}, {"pass", p.Password}}});
  }
  sortedJson outbound = {
      {"tag", "proxy"},
      {"protocol", "socks"},
      {"settings", {{"servers", sortedJson::array({server})}}},
  };
  addStreamSettings(outbound, p);
  return outbound;
}

// Picks the builder from the normalised name, so " SOCKS5 " lands on socks, but quotes the raw
// text in the error. As the choice comes before requireCommon, an unsupported protocol is reported
// ahead of a missing server.
Result<sortedJson> proxyOutbound(const Profile& p) {
  std::string protocol = normalizeProtocol(p.Protocol);
  if (protocol == "socks") return socksOutbound(p);
  if (protocol == "vless") return vlessOutbound(p);
  return base::Errorf("unsupported xray protocol: {}", base::Quote(p.Protocol));
}

}  // namespace

Result<std::string> BuildClientConfig(const Envelope* envelope, int localPort) {
  if (envelope == nullptr || !envelope->Xray) return Error("xray envelope missing");
  // Passing false lets an envelope without an expiry through; an expiry that is set must still lie
  // ahead.
  TRY(ValidateEnvelopeUsableAt(envelope, base::WallClock::now(), false));
  if (localPort < 1 || localPort > 65535) return base::Errorf("invalid local SOCKS port: {}", localPort);
  TRY_ASSIGN(sortedJson proxy, proxyOutbound(*envelope->Xray));

  sortedJson inbound = {
      {"tag", "local-socks"},
      {"listen", "127.0.0.1"},
      {"port", localPort},
      {"protocol", "socks"},
      {"settings", {{"auth", "noauth"}, {"udp", true}, {"ip", "127.0.0.1"}}},
      {"sniffing", {{"enabled", true}, {"destOverride", {"http", "tls", "quic"}}}},
  };
  // The rules are empty, and Xray sends traffic that no rule matches to the first outbound, so the
  // proxy has to stay at the head of the list.
  sortedJson document = {
      {"log", {{"loglevel", "warning"}}},
      {"inbounds", sortedJson::array({inbound})},
      {"outbounds", sortedJson::array({
                        std::move(proxy),
                        {{"tag", "direct"}, {"protocol", "freedom"}},
                        {{"tag", "block"}, {"protocol", "blackhole"}},
                    })},
      {"routing", {{"domainStrategy", "AsIs"}, {"rules", sortedJson::array()}}},
  };
  return base::Encode(base::Json(document), {.indent = 2, .escape_html = true});
}

}  // namespace talvoro::xray
