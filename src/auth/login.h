// Password login: the account and password rules, the request and reply of
// "signup.LoginByUid", and the result codes. The call itself is
// PasswordLoginClient::Login (rpc.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace talvoro::auth {

inline constexpr size_t kMaxLoginAccountBytes = 320;
inline constexpr size_t kMaxPasswordBytes = 4096;
inline constexpr std::string_view kLoginMethod = "signup.LoginByUid";

// The trimmed account: not empty, at most 320 bytes, no space, control
// character or DEL (characters above U+007F are allowed).
base::Result<std::string> NormalizeLoginAccount(std::string_view text);

// ---- internal steps, declared for the package's tests ----

// Not empty and at most 4096 bytes; never trimmed.
base::Result<void> validatePassword(std::string_view text);

std::string encodeLoginByAccountRequest(std::string_view account, std::string_view password);

struct UserStatus {
  int64_t UserID = 0;
  std::string Token;
  std::string Email;
  friend bool operator==(const UserStatus&, const UserStatus&) = default;
};
struct LoginByAccountResponse {
  int32_t Ret = 0;
  UserStatus User;
  friend bool operator==(const LoginByAccountResponse&, const LoginByAccountResponse&) = default;
};
base::Result<LoginByAccountResponse> parseLoginByAccountResponse(std::string_view data);
base::Result<UserStatus> parseUserStatus(std::string_view data);

// The description of a login result code other than 0.
std::string_view loginRetDescription(int32_t ret);

}  // namespace talvoro::auth
