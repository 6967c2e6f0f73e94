// Password login over the account RPC transport.
#include "auth/login.h"

#include "auth/proto.h"
#include "auth/rpc.h"
#include "base/strings.h"
#include "device/identity.h"

namespace talvoro::auth {

using base::Error;
using base::Errorf;
using base::Result;

// The size and character rules match those of NormalizeServerSection, but blank text is an error
// here, as there is no default account. Bytes from 0x80 up pass, so non-ASCII names are accepted.
Result<std::string> NormalizeLoginAccount(std::string_view text) {
  std::string_view account = base::TrimSpace(text);
  if (account.empty()) return Error("login account is required");
  if (account.size() > kMaxLoginAccountBytes) return Errorf("login account exceeds {} bytes", kMaxLoginAccountBytes);
  for (char c : account) {
    // Without the cast, a signed char would turn those high bytes negative and the next line would
    // refuse them.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return Error("login account contains invalid characters");
  }
  return std::string(account);
}

// The password is neither trimmed nor searched for special characters: a space at either end is
// part of it, and a password of spaces alone is accepted. The limit counts bytes, so one accented
// letter may use two.
Result<void> validatePassword(std::string_view text) {
  if (text.empty()) return Error("password is required");
  if (text.size() > kMaxPasswordBytes) return Errorf("password exceeds {} bytes", kMaxPasswordBytes);
  return base::Ok();
}

// Encodes what it is given and leaves out empty values. Login checks both before it calls this.
std::string encodeLoginByAccountRequest(std::string_view account, std::string_view password) {
  std::string out;
  if (!account.empty()) appendBytesField(out, 1, account);
  if (!password.empty()) appendBytesField(out, 2, password);
  return out;
}

Result<UserStatus> parseUserStatus(std::string_view data) {
  TRY_ASSIGN(std::vector<protoField> fields, parseProtoFields(data));
  UserStatus user;
  for (protoField& f : fields) {
    switch (f.Number) {
      case 1:
        TRY(expectWire(f, kWireVarint, "login user has invalid uid"));
        // Keeps all 64 bits, unlike the codes that go through protoInt32, so a uid above
        // 2147483647 is not cut.
        user.UserID = static_cast<int64_t>(f.Varint);
        break;
      case 2:
        TRY(expectWire(f, kWireBytes, "login user has invalid token"));
        user.Token = std::move(f.Value);
        break;
      case 13:
        TRY(expectWire(f, kWireBytes, "login user has invalid email"));
        user.Email = std::move(f.Value);
        break;
      // Other fields of the user are skipped without a look at their wire type.
      default:
        break;
    }
  }
  return user;
}

// Unlike the server list parser, this one does not insist on a ret. Login then still needs a
// nonzero uid and a valid token.
Result<LoginByAccountResponse> parseLoginByAccountResponse(std::string_view data) {
  TRY_ASSIGN(std::vector<protoField> fields, parseProtoFields(data));
  LoginByAccountResponse resp;
  for (const protoField& f : fields) {
    if (f.Number == 1) {
      TRY(expectWire(f, kWireVarint, "login response has invalid ret"));
      resp.Ret = protoInt32(f.Varint);
    } else if (f.Number == 2) {
      TRY(expectWire(f, kWireBytes, "login response has invalid user"));
      // A repeated user replaces the earlier one as a whole; the two are not merged.
      TRY_ASSIGN(resp.User, parseUserStatus(f.Value));
    }
  }
  return resp;
}

// A code outside the table gets the general text. Login prints the number beside it, so the code
// is not lost.
std::string_view loginRetDescription(int32_t ret) {
  switch (ret) {
    case 201:
      return "password error";
    case 202:
      return "user forbidden";
    case 203:
      return "user temporarily forbidden";
    case 204:
      return "too many failed attempts";
    case 205:
      return "too frequent";
    case 206:
      return "invalid captcha";
    case 207:
      return "online device limit exceeded";
    case 208:
      return "invalid token";
    case 209:
      return "captcha expired";
    case 210:
      return "traffic expired or exhausted";
    default:
      return "server rejected login";
  }
}

Result<LoginResult> PasswordLoginClient::Login(const base::Context& ctx, std::string_view account,
                                               std::string_view password, const device::Info& device) const {
  // Account, password and device are checked in this order, and the first failure returns before a
  // request is made.
  TRY_ASSIGN(std::string normalizedAccount, NormalizeLoginAccount(account));
  TRY(validatePassword(password));
  auto normalizedDevice = device::Normalize(device);
  if (!normalizedDevice.ok()) return Wrap(normalizedDevice.error(), "login request has invalid device info");

  const std::string body = encodeLoginByAccountRequest(normalizedAccount, password);
  Result<std::string> payload = callHTTPRPC(ctx, kLoginMethod, body, 0, "", *normalizedDevice);
  // The account is redacted in its normalized form, the one that was put in the body. The error
  // code is carried over, so callers can still tell kinds of failure apart.
  if (!payload.ok()) {
    // A new error without causes: they would still hold the secrets.
    return Error(redactSecrets(payload.error().message(), {normalizedAccount, password}), payload.error().code());
  }
  TRY_ASSIGN(LoginByAccountResponse resp, parseLoginByAccountResponse(*payload));
  // Ret comes before the uid check, so a refused login reports its reason, such as "login failed
  // ret=201 (password error)", and not a missing uid.
  if (resp.Ret != 0) return Errorf("login failed ret={} ({})", resp.Ret, loginRetDescription(resp.Ret));
  if (resp.User.UserID == 0) return Error("login response missing uid");
  auto token = NormalizeToken(resp.User.Token);
  if (!token.ok()) return Wrap(token.error(), "login response has invalid token");
  // The email is trimmed but not required, so it may be empty in a successful result.
  return LoginResult{resp.User.UserID, std::string(base::TrimSpace(resp.User.Email)), std::move(token).value()};
}

}  // namespace talvoro::auth
