// Reading the access adapter's replies.
#include "access/reply.h"

#include <string>
#include <utility>

#include "base/json.h"
#include "base/strings.h"
#include "xray/envelope.h"

namespace talvoro::access {

using base::Error;
using base::Json;
using base::Result;

namespace {

// A member read as it came, which must be null (absent) or of one type; the
// text is the one the JSON reader gives for a wrong type.
Result<void> expectType(const Json& value, std::string_view what, std::string_view key, Json::value_t type,
                        std::string_view typeName) {
  // The types are compared exactly and nothing is converted, so a 1 or a "true" string in "ok" is
  // refused rather than read as a boolean.
  if (value.is_null() || value.type() == type) return base::Ok();
  return Error(
      fmt::format("json: cannot unmarshal {} into {}.{} of type {}", base::JsonTypeName(value), what, key, typeName));
}

}  // namespace

Result<ProviderResult> parseEnvelopeResponse(std::string_view body) {
  if (base::TrimSpace(body).empty()) return Error("access HTTP provider returned empty response");
  // A failure here is dropped, not returned: the body is then read as a reply object, and the
  // errors of that second reading are the ones the caller sees. A bare document sets the envelope
  // alone.
  if (auto bare = xray::ParseEnvelope(body); bare.ok()) {
    ProviderResult result;
    result.Envelope = std::move(bare).value();
    return result;
  }

  TRY_ASSIGN(Json doc, base::DecodeOne(body));
  constexpr std::string_view what = "adapterEnvelopeResponse";
  // Kept as raw JSON so that absent, true and false stay apart. A plain bool would make a reply
  // without "ok" look like a refusal.
  Json ok;
  int64_t ret = 0;
  int64_t userID = 0;
  std::string sessionID;
  std::string accessServerIP;  // read and ignored
  int64_t expiresAtMs = 0;
  int64_t refreshAfterMs = 0;
  Json envelope;
  std::string errorText;
  Json data;
  base::ObjectReader reader(doc, what, base::ObjectReader::Keys::kCaseInsensitive);
  reader.Get("ok", ok)
      .Get("ret", ret)
      .Get("userid", userID)
      .Get("session_id", sessionID)
      .Get("accesssrvip", accessServerIP)
      .Get("expires_at_ms", expiresAtMs)
      .Get("refresh_after_ms", refreshAfterMs)
      .Get("envelope", envelope)
      .Get("error", errorText)
      .Get("data", data);
  TRY(reader.Finish());
  TRY(expectType(ok, what, "ok", Json::value_t::boolean, "bool"));
  TRY(expectType(envelope, what, "envelope", Json::value_t::object, "object"));

  // The error text outranks "ok": a reply with "ok" true and a non-blank "error" still fails. Text
  // of spaces alone counts as none.
  if (!base::TrimSpace(errorText).empty()) return Error(errorText);
  // An absent "ok" passes. False with "ret" 401 and no error text gives "access adapter failed
  // ret=401".
  if (ok.is_boolean() && !ok.get<bool>()) {
    if (ret != 0) return base::Errorf("access adapter failed ret={}", ret);
    return Error("access adapter failed");
  }
  ProviderResult result;
  if (!envelope.is_null()) {
    // The optional must hold an envelope before it is dereferenced for FromJson to fill.
    result.Envelope.emplace();
    TRY(xray::FromJson(envelope, *result.Envelope));
    result.UserID = userID;
    result.SessionID = std::string(base::TrimSpace(sessionID));
    result.ExpiresAtMs = expiresAtMs;
    result.RefreshAfterMs = refreshAfterMs;
    return result;
  }
  if (!data.is_null()) {
    // Encoded back to text so that "data" goes through the same parser as a bare document. The
    // user id, session and times keep their defaults on this path.
    TRY_ASSIGN(result.Envelope, xray::ParseEnvelope(base::Encode(data)));
    return result;
  }
  return Error("access HTTP provider response missing envelope");
}

Result<LogoutResult> parseLogoutResponse(std::string_view body) {
  TRY_ASSIGN(Json doc, base::DecodeOne(body));
  constexpr std::string_view what = "adapterLogoutResponse";
  Json ok;
  int64_t ret = 0;
  bool removed = false;
  std::string errorText;
  base::ObjectReader reader(doc, what, base::ObjectReader::Keys::kCaseInsensitive);
  reader.Get("ok", ok).Get("ret", ret).Get("removed", removed).Get("error", errorText);
  TRY(reader.Finish());
  TRY(expectType(ok, what, "ok", Json::value_t::boolean, "bool"));
  // Tested before the missing "ok", so a reply holding nothing but an error reports that text.
  if (!base::TrimSpace(errorText).empty()) return Error(errorText);
  // A reply that does not say "ok" has not confirmed anything.
  if (ok.is_null()) return Error("access logout response missing ok");
  // Null and other types have been turned away above, so the value is a boolean by now.
  if (!ok.get<bool>()) {
    if (ret != 0) return base::Errorf("access logout failed ret={}", ret);
    return Error("access logout failed");
  }
  // With "ok" true and "removed" absent this is still a success, with Removed false.
  return LogoutResult{.Removed = removed};
}

}  // namespace talvoro::access
