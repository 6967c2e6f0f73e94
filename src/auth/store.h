// The user's session file "session.json": uid, e-mail and token after a
// login, and the access session the daemon hands back; with the token and
// adapter URL rules both programs apply.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace talvoro::auth {

inline constexpr size_t kMaxSessionFileBytes = 8192;
inline constexpr size_t kMaxTokenBytes = 4096;
inline constexpr size_t kMaxAccessAdapterURLBytes = 2048;

// Members in JSON key order.
struct Session {
  int64_t UserID = 0;                // "uid"
  std::string Email;                 // "email", left out when empty
  std::string Token;                 // "token"
  std::string AccessSessionID;       // "access_session_id", left out when empty
  std::string AccessAdapterURL;      // "access_adapter_url", left out when empty
  int64_t AccessExpiresAtMs = 0;     // "access_expires_at_ms", left out when 0
  int64_t AccessRefreshAfterMs = 0;  // "access_refresh_after_ms", left out when 0
  // "created_at", always written; nullopt is the zero time
  // ("0001-01-01T00:00:00Z").
  std::optional<base::WallClock::time_point> CreatedAt;

  friend bool operator==(const Session&, const Session&) = default;
};

base::Json ToJson(const Session& session);
// Lenient: unknown keys ignored, null and missing keys leave the zero value.
base::Result<void> FromJson(const base::Json& json, Session& session);

// <user configuration directory>/talvoro/session.json.
base::Result<std::string> DefaultSessionPath();

// In every path argument the empty path means DefaultSessionPath().

// Reads and checks the session file.
base::Result<Session> Load(const std::string& path);
// Stores a fresh session after a login: uid, trimmed e-mail, normalized
// token and the current time; any earlier access session is dropped.
base::Result<Session> SaveCredentialsWithEmail(const std::string& path, int64_t uid, std::string_view email,
                                               std::string_view token);
// Stores the daemon's access session into `session` and saves it.
base::Result<Session> SaveAccessSessionWithAdapterURL(const std::string& path, std::string_view accessSessionID,
                                                      std::string_view adapterURL, int64_t expiresAtMs,
                                                      int64_t refreshAfterMs, Session session);
// Removes the session file; a missing file is success.
base::Result<void> Logout(const std::string& path);

// The trimmed token: not empty, at most 4096 bytes, only "!" to "~".
base::Result<std::string> NormalizeToken(std::string_view text);
// The trimmed URL text (empty allowed): at most 2048 bytes, only "!" to "~".
base::Result<std::string> NormalizeAccessAdapterURL(std::string_view text);
// The token for display: "" for a blank one, else as RedactID shows ids.
std::string RedactToken(std::string_view text);

// ---- internal steps, declared for the package's tests ----

base::Result<void> validateSessionFileInfo(const struct stat& st);
base::Result<void> saveSession(const std::string& path, const Session& session);

}  // namespace talvoro::auth
