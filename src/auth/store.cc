// Session file: reading, atomic saving and removal, and the token rules.
#include "auth/store.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"
#include "base/rfc3339.h"
#include "base/strings.h"
#include "base/user_dirs.h"

namespace talvoro::auth {

using base::Error;
using base::Errorf;
using base::Result;

namespace {

constexpr std::string_view kFileLabel = "session file";
// How the zero time stamp is written.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// The range leaves out the space just below "!" and DEL just above "~". Bytes of a multi-byte
// UTF-8 character fail whether char is signed or not: they are either negative or above "~". Empty
// text passes, so a caller that needs content must test for it first.
bool printableASCII(std::string_view text) {
  for (char c : text) {
    if (c < '!' || c > '~') return false;
  }
  return true;
}

Result<std::string> resolvePath(const std::string& path) {
  if (!path.empty()) return path;
  return DefaultSessionPath();
}

}  // namespace

// uid, token and created_at are written even when they hold zero values; the other keys appear
// only when set. A negative refresh time counts as set.
base::Json ToJson(const Session& session) {
  base::Json j = base::Json::object();
  j["uid"] = session.UserID;
  base::SetOmitEmpty(j, "email", session.Email);
  j["token"] = session.Token;
  base::SetOmitEmpty(j, "access_session_id", session.AccessSessionID);
  base::SetOmitEmpty(j, "access_adapter_url", session.AccessAdapterURL);
  base::SetOmitEmpty(j, "access_expires_at_ms", session.AccessExpiresAtMs);
  base::SetOmitEmpty(j, "access_refresh_after_ms", session.AccessRefreshAfterMs);
  j["created_at"] = session.CreatedAt ? base::FormatRFC3339Nano(*session.CreatedAt) : std::string(kZeroTime);
  return j;
}

Result<void> FromJson(const base::Json& json, Session& session) {
  std::string createdAt;
  base::ObjectReader r(json, "Session");
  r.Get("uid", session.UserID)
      .Get("email", session.Email)
      .Get("token", session.Token)
      .Get("access_session_id", session.AccessSessionID)
      .Get("access_adapter_url", session.AccessAdapterURL)
      .Get("access_expires_at_ms", session.AccessExpiresAtMs)
      .Get("access_refresh_after_ms", session.AccessRefreshAfterMs)
      .Get("created_at", createdAt);
  TRY(r.Finish());
  // Clears a time left in a reused Session, so a missing, null or zero created_at reads as absent
  // rather than keeping the old value.
  session.CreatedAt.reset();
  if (!createdAt.empty() && createdAt != kZeroTime) {
    TRY_ASSIGN(session.CreatedAt, base::ParseRFC3339(createdAt));
  }
  return base::Ok();
}

Result<std::string> DefaultSessionPath() {
  TRY_ASSIGN(std::string dir, base::UserConfigDir());
  return base::JoinPath(base::JoinPath(dir, "talvoro"), "session.json");
}

// Length is measured after trimming, so 4096 characters with blanks around them still pass. The
// result is a fixed point: normalizing it again changes nothing, which lets saveSession repeat the
// step.
Result<std::string> NormalizeToken(std::string_view text) {
  std::string_view token = base::TrimSpace(text);
  if (token.empty()) return Error("token is required");
  if (token.size() > kMaxTokenBytes) return Errorf("token exceeds {} bytes", kMaxTokenBytes);
  if (!printableASCII(token)) return Error("token contains invalid characters");
  return std::string(token);
}

Result<std::string> NormalizeAccessAdapterURL(std::string_view text) {
  std::string_view url = base::TrimSpace(text);
  if (url.size() > kMaxAccessAdapterURLBytes) {
    return Errorf("access adapter url exceeds {} bytes", kMaxAccessAdapterURLBytes);
  }
  if (!printableASCII(url)) return Error("access adapter url contains invalid characters");
  return std::string(url);
}

std::string RedactToken(std::string_view text) {
  std::string_view token = base::TrimSpace(text);
  if (token.empty()) return "";
  return base::RedactSecret(token);
}

Result<void> validateSessionFileInfo(const struct stat& st) { return base::ValidateUserFileInfo(st, kFileLabel); }

// The file checks and the 8192-byte limit come before decoding, and decoding before the value
// rules. The stored token and URL go through the same rules as new input, so a file edited by hand
// may hold blanks around them and still load in normalized form.
Result<Session> Load(const std::string& path) {
  TRY_ASSIGN(std::string resolved, resolvePath(path));
  // Checked before and after opening: no link, a regular file, private.
  TRY_ASSIGN(std::string content, base::ReadUserFile(resolved, kFileLabel, kMaxSessionFileBytes));
  TRY_ASSIGN(base::Json doc, base::DecodeOne(content));
  Session session;
  TRY(FromJson(doc, session));
  auto token = NormalizeToken(session.Token);
  // The prefix tells a bad file from bad input: a missing token gives "stored session has invalid
  // token: token is required".
  if (!token.ok()) return Wrap(token.error(), "stored session has invalid token");
  if (session.UserID < 0) return Error("stored session has invalid uid");
  session.Token = std::move(token).value();
  session.Email = std::string(base::TrimSpace(session.Email));
  auto adapterURL = NormalizeAccessAdapterURL(session.AccessAdapterURL);
  if (!adapterURL.ok()) return Wrap(adapterURL.error(), "stored session has invalid access adapter url");
  session.AccessAdapterURL = std::move(adapterURL).value();
  return session;
}

// Expects a resolved path, since an empty one is not replaced by the default here. Only the token
// is checked again; uid and access fields are written as given, so the public savers check them
// first.
Result<void> saveSession(const std::string& path, const Session& session) {
  Session out = session;
  TRY_ASSIGN(out.Token, NormalizeToken(session.Token));
  TRY(base::MkdirAll(base::DirName(path), 0700));
  const std::string text = base::Encode(ToJson(out), {.indent = 2, .escape_html = false});
  TRY(base::WriteFileAtomic(path, text, ".session-*.tmp", 0600));
  // The mode given at creation is subject to the umask, while chmod sets exactly 0600.
  if (::chmod(path.c_str(), 0600) != 0) return Error::PathErrno(errno, "chmod", path);
  // Lstat looks at the path itself and not at a link's target, so the result is held to the rules
  // for user files. An error here or from chmod comes after the new file was written.
  TRY_ASSIGN(struct stat written, base::Lstat(path));
  return validateSessionFileInfo(written);
}

// Building a new Session instead of loading the old one leaves the access fields at their
// defaults, and ToJson then omits them. The input checks run before saveSession, so refused
// credentials leave an existing file untouched.
Result<Session> SaveCredentialsWithEmail(const std::string& path, int64_t uid, std::string_view email,
                                         std::string_view token) {
  TRY_ASSIGN(std::string resolved, resolvePath(path));
  TRY_ASSIGN(std::string normalized, NormalizeToken(token));
  if (uid < 0) return Error("uid must be non-negative");
  Session session;
  session.UserID = uid;
  session.Email = std::string(base::TrimSpace(email));
  session.Token = std::move(normalized);
  session.CreatedAt = base::WallClock::now();
  TRY(saveSession(resolved, session));
  return session;
}

// Works on its own copy of the session and returns it as saved. Checks run in the order token,
// uid, id, expiry, URL, and the first failure is the one reported.
Result<Session> SaveAccessSessionWithAdapterURL(const std::string& path, std::string_view accessSessionID,
                                                std::string_view adapterURL, int64_t expiresAtMs,
                                                int64_t refreshAfterMs, Session session) {
  TRY_ASSIGN(std::string resolved, resolvePath(path));
  TRY_ASSIGN(std::string token, NormalizeToken(session.Token));
  if (session.UserID < 0) return Error("uid must be non-negative");
  session.Email = std::string(base::TrimSpace(session.Email));
  std::string_view id = base::TrimSpace(accessSessionID);
  if (id.empty()) return Error("access session id is required");
  // 1 is the smallest expiry accepted, and it is not compared with the clock. The refresh time has
  // no check: 0 is left out of the file and -7 is stored as -7.
  if (expiresAtMs < 1) return Error("access expiry is required");
  TRY_ASSIGN(std::string url, NormalizeAccessAdapterURL(adapterURL));
  session.Token = std::move(token);
  session.AccessSessionID = std::string(id);
  session.AccessAdapterURL = std::move(url);
  session.AccessExpiresAtMs = expiresAtMs;
  session.AccessRefreshAfterMs = refreshAfterMs;
  // Keeps the login time when there is one, so adding an access session does not make the login
  // look newer.
  if (!session.CreatedAt) session.CreatedAt = base::WallClock::now();
  TRY(saveSession(resolved, session));
  return session;
}

Result<void> Logout(const std::string& path) {
  TRY_ASSIGN(std::string resolved, resolvePath(path));
  TRY(base::RemoveIfExists(resolved));
  return base::Ok();
}

}  // namespace talvoro::auth
