/*
 * Checks the token and URL rules on plain strings first, then saving, loading and logout on real
 * files in a temporary directory made for each test. Bad input mostly sits in tables of cases that
 * name the expected message, so rewording an error in the store means changing it here too.
 * Several tests compare the returned Session with the file's text and with what Load reads back,
 * which ties the three together. Some also change state of the whole process, such as the
 * environment, umask, file size limit or a signal action, and must not run beside other threads
 * that depend on it.
 */
#include "auth/store.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/rfc3339.h"
#include "tests/scoped_env.h"
#include "tests/testing.h"

namespace talvoro::auth {
namespace {

namespace fs = std::filesystem;
using base::Result;
using talvoro::testing::HasError;
using talvoro::testing::IsOk;
using talvoro::testing::NamesStartingWith;
using talvoro::testing::PermOf;
using talvoro::testing::ReadFile;
using talvoro::testing::ScopedEnv;
using talvoro::testing::TempDir;
using talvoro::testing::WriteFile;

// Printable and without blanks, so NormalizeToken returns it unchanged and tests can compare saved
// tokens with it directly.
constexpr const char* kToken = "tk_4f9a2c7e1b3d5f6a8c0e2d4b6a8c0e1f3d5b7a9c";

// A valid login with no creation time and no access session, so a save has to fill in CreatedAt
// itself.
Session stored() {
  Session s;
  s.UserID = 1001;
  s.Email = "user@example.net";
  s.Token = kToken;
  return s;
}

// Both sides of the limit are tried: 4096 bytes pass and 4097 fail. A blank token is reported as
// missing because trimming comes first, while a blank inside the token is an invalid character.
TEST(SessionRules, NormalizesTokens) {
  // With error null the call must succeed; want is then the result, or null when the input must
  // come back unchanged.
  struct Case {
    std::string in;
    const char* want;
    const char* error;
  };
  for (const Case& c : {
           Case{"  abc!~  ", "abc!~", nullptr},
           Case{std::string(4096, 't'), nullptr, nullptr},
           Case{"", nullptr, "token is required"},
           Case{" \n", nullptr, "token is required"},
           Case{std::string(4097, 't'), nullptr, "token exceeds 4096 bytes"},
           Case{"to ken", nullptr, "token contains invalid characters"},
           Case{"tok\x7f", nullptr, "token contains invalid characters"},
           Case{"tök", nullptr, "token contains invalid characters"},
       }) {
    Result<std::string> got = NormalizeToken(c.in);
    if (c.error != nullptr) {
      // Prints the input's size, which tells the long cases apart without putting thousands of
      // characters in the output.
      EXPECT_THAT(got, HasError(c.error)) << c.in.size();
    } else {
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(*got, c.want != nullptr ? std::string(c.want) : c.in);
    }
  }
}

TEST(SessionRules, NormalizesAdapterURLs) {
  // The fallback "x" differs from the expected empty text, so an error cannot pass for a blank
  // URL. The next line uses "" for the same reason.
  EXPECT_EQ(NormalizeAccessAdapterURL("  ").value_or("x"), "");
  EXPECT_EQ(NormalizeAccessAdapterURL(" https://192.0.2.9:18082/v1 ").value_or(""), "https://192.0.2.9:18082/v1");
  EXPECT_THAT(NormalizeAccessAdapterURL(std::string(2048, 'u')), IsOk());
  EXPECT_THAT(NormalizeAccessAdapterURL(std::string(2049, 'u')), HasError("access adapter url exceeds 2048 bytes"));
  EXPECT_THAT(NormalizeAccessAdapterURL("https://a b"), HasError("access adapter url contains invalid characters"));
}

// Eight characters are masked whole, since four at each end would show them all. From nine on the
// ends appear: "123456789" hides just the 5. The blanks around it are trimmed first and do not
// count.
TEST(SessionRules, RedactsTokens) {
  EXPECT_EQ(RedactToken("abcd" + std::string(32, 'x') + "wxyz"), "abcd...wxyz");
  EXPECT_EQ(RedactToken("12345678"), "****");
  EXPECT_EQ(RedactToken(" 123456789 "), "1234...6789");
  EXPECT_EQ(RedactToken("  "), "");
}

// An empty XDG_CONFIG_HOME counts as unset and falls back to .config under HOME, while a relative
// one is an error. Load and Logout given the empty path must pass that error on rather than use a
// path in the working directory.
TEST(SessionFile, DefaultPathIsInTheUserConfigDirectory) {
  ScopedEnv xdg("XDG_CONFIG_HOME", "");
  ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ(DefaultSessionPath().value_or(""), "/home/u/.config/talvoro/session.json");
  // Overrides the same variable a second time; being declared later, it is destroyed before the
  // first override.
  ScopedEnv relative("XDG_CONFIG_HOME", "cfg");
  EXPECT_THAT(DefaultSessionPath(), HasError("path in $XDG_CONFIG_HOME is relative"));
  EXPECT_THAT(Load(""), HasError("path in $XDG_CONFIG_HOME is relative"));
  EXPECT_THAT(Logout(""), HasError("path in $XDG_CONFIG_HOME is relative"));
}

TEST(SessionFile, SavesCredentialsPrivatelyAndLoadsThemBack) {
  TempDir dir;
  // Neither cfg nor talvoro below it is made here, so the save has to create both, each with mode
  // 0700.
  ScopedEnv xdg("XDG_CONFIG_HOME", dir.Sub("cfg"));
  ScopedEnv tz("TZ", "UTC0");
  tzset();
  // With a zero umask nothing is stripped from new files, so private modes can come only from the
  // modes the save asks for. The old mask returns before the first ASSERT, which would leave the
  // test on failure.
  const mode_t oldMask = ::umask(0);
  const auto before = base::WallClock::now();
  Result<Session> saved = SaveCredentialsWithEmail("", 1001, "  user@example.net ", std::string(" ") + kToken);
  ::umask(oldMask);
  ASSERT_THAT(saved, IsOk());
  const std::string path = dir.Sub("cfg/talvoro/session.json");
  EXPECT_EQ(PermOf(dir.Sub("cfg")), 0700u);
  EXPECT_EQ(PermOf(dir.Sub("cfg/talvoro")), 0700u);
  EXPECT_EQ(PermOf(path), 0600u);
  EXPECT_EQ(saved->Email, "user@example.net");
  EXPECT_EQ(saved->Token, kToken);
  ASSERT_TRUE(saved->CreatedAt.has_value());
  EXPECT_GE(*saved->CreatedAt, before);

  // Compares the whole text, which fixes the key order, the two-space indent, the missing final
  // newline and the absence of access keys.
  EXPECT_EQ(ReadFile(path),
            "{\n"
            "  \"uid\": 1001,\n"
            "  \"email\": \"user@example.net\",\n"
            "  \"token\": \"" +
                std::string(kToken) +
                "\",\n"
                "  \"created_at\": \"" +
                base::FormatRFC3339Nano(*saved->CreatedAt) +
                "\"\n"
                "}");
  Result<Session> loaded = Load("");
  ASSERT_THAT(loaded, IsOk());
  // Equality includes CreatedAt, so the written time must keep the clock's full precision to
  // survive the round trip.
  EXPECT_EQ(*loaded, *saved);
  // The prefix is the one saveSession gives its temporary files; one left behind would still hold
  // the token.
  EXPECT_TRUE(NamesStartingWith(dir.Sub("cfg/talvoro"), ".session-").empty());
  tzset();
}

TEST(SessionFile, RefusesBadCredentials) {
  TempDir dir;
  const std::string path = dir.Sub("session.json");
  EXPECT_THAT(SaveCredentialsWithEmail(path, 1, "", "a b"), HasError("token contains invalid characters"));
  EXPECT_THAT(SaveCredentialsWithEmail(path, -1, "", kToken), HasError("uid must be non-negative"));
  // Both refusals must come before anything is written. The save after this shows that uid 0 is
  // allowed, as the limit excludes only negative numbers.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_THAT(SaveCredentialsWithEmail(path, 0, "", kToken), IsOk());
}

// Follows a login, the access session added to it, and a second login, all on one file.
TEST(SessionFile, StoresTheAccessSession) {
  TempDir dir;
  const std::string path = dir.Sub("session.json");
  Result<Session> login = SaveCredentialsWithEmail(path, 1001, "user@example.net", kToken);
  ASSERT_THAT(login, IsOk());

  // The id and URL carry blanks to show that they are trimmed. The refresh time 0 must be missing
  // from the file, yet the loaded session still equals the returned one because a missing key
  // reads as 0.
  Result<Session> withAccess = SaveAccessSessionWithAdapterURL(path, "  as-123456789  ", " https://192.0.2.9:18082 ",
                                                               1'900'000'000'000, 0, *login);
  ASSERT_THAT(withAccess, IsOk());
  EXPECT_EQ(withAccess->AccessSessionID, "as-123456789");
  EXPECT_EQ(withAccess->AccessAdapterURL, "https://192.0.2.9:18082");
  EXPECT_EQ(withAccess->AccessExpiresAtMs, 1'900'000'000'000);
  EXPECT_EQ(withAccess->CreatedAt, login->CreatedAt);  // kept

  const std::string text = ReadFile(path);
  EXPECT_NE(text.find("\"access_session_id\": \"as-123456789\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"access_expires_at_ms\": 1900000000000"), std::string::npos) << text;
  EXPECT_EQ(text.find("access_refresh_after_ms"), std::string::npos) << text;
  EXPECT_NE(text.find("\"created_at\""), std::string::npos) << text;
  Result<Session> loaded = Load(path);
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ(*loaded, *withAccess);

  // A later login drops the access session.
  ASSERT_THAT(SaveCredentialsWithEmail(path, 1001, "user@example.net", kToken), IsOk());
  // The names of the four access keys all start with "access_", so one search covers them.
  EXPECT_EQ(ReadFile(path).find("access_"), std::string::npos);
}

// The early rows break later rules too, so the message shows which check ran first. The token row
// also has a blank id, a bad URL and expiry 0, yet must report the token.
TEST(SessionFile, ChecksTheAccessSessionInOrder) {
  TempDir dir;
  const std::string path = dir.Sub("session.json");
  Session s = stored();
  struct Case {
    const char* what;
    Session session;
    const char* id;
    const char* url;
    int64_t expires;
    const char* error;
  };
  Session badToken = s;
  badToken.Token = "";
  Session negative = s;
  negative.UserID = -3;
  for (const Case& c : {
           Case{"token", badToken, "", "bad url", 0, "token is required"},
           Case{"uid", negative, "", "", 0, "uid must be non-negative"},
           Case{"id", s, "  ", "", 0, "access session id is required"},
           Case{"expiry", s, "as", "", 0, "access expiry is required"},
           Case{"url", s, "as", "https://a b", 5, "access adapter url contains invalid characters"},
       }) {
    EXPECT_THAT(SaveAccessSessionWithAdapterURL(path, c.id, c.url, c.expires, 0, c.session), HasError(c.error))
        << c.what;
  }
  // None of the five refusals may create the file.
  EXPECT_FALSE(fs::exists(path));

  // Zero time stamps are filled in; refresh times are taken as given.
  Result<Session> saved = SaveAccessSessionWithAdapterURL(path, "as", "", 5, -7, s);
  ASSERT_THAT(saved, IsOk());
  EXPECT_TRUE(saved->CreatedAt.has_value());
  EXPECT_EQ(saved->AccessRefreshAfterMs, -7);
}

// A uid of 0, blanks around values and the unknown key "x" are accepted. A uid of the wrong type
// fails while decoding, so its message lacks the "stored session" prefix that the value rules add.
TEST(SessionFile, LoadChecksTheStoredValues) {
  TempDir dir;
  const std::string path = dir.Sub("session.json");
  struct Case {
    std::string content;
    const char* error;  // nullptr: loads
  };
  for (const Case& c : {
           Case{R"({"uid":0,"token":"t"})", nullptr},
           Case{R"({"uid":5,"token":" t ","email":" e@x ","created_at":"2026-01-02T03:04:05.5+02:00","x":1})", nullptr},
           Case{R"({"uid":-1,"token":"t"})", "stored session has invalid uid"},
           Case{R"({"uid":1})", "stored session has invalid token: token is required"},
           Case{R"({"uid":1,"token":"a b"})", "stored session has invalid token: token contains invalid characters"},
           Case{R"({"uid":1,"token":"t","access_adapter_url":"https://a b"})",
                "stored session has invalid access adapter url: access adapter url contains invalid characters"},
           Case{R"({"uid":"1","token":"t"})", "json: cannot unmarshal string into Session.uid of type integer"},
           Case{R"({"uid":1,"token":"t","created_at":"yesterday"})",
                "parsing time \"yesterday\": not an RFC 3339 time"},
       }) {
    WriteFile(path, c.content);
    if (c.error == nullptr) {
      EXPECT_THAT(Load(path), IsOk()) << c.content;
    } else {
      EXPECT_THAT(Load(path), HasError(c.error)) << c.content;
    }
  }
  // Loads the lenient case again to look at the values: token and e-mail come back trimmed
  // although the file holds blanks.
  WriteFile(path, R"({"uid":5,"token":" t ","email":" e@x ","created_at":"2026-01-02T03:04:05.5+02:00"})");
  Result<Session> loaded = Load(path);
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ(loaded->Token, "t");
  EXPECT_EQ(loaded->Email, "e@x");
  ASSERT_TRUE(loaded->CreatedAt.has_value());
  // 03:04:05.5 at two hours ahead of UTC is 01:04:05.5 UTC, so the offset must be subtracted and
  // the half second kept.
  EXPECT_EQ(*loaded->CreatedAt, *base::ParseRFC3339("2026-01-02T01:04:05.5Z"));

  // The zero time reads as absent and is written back the same way.
  WriteFile(path, R"({"uid":5,"token":"t","created_at":"0001-01-01T00:00:00Z"})");
  Result<Session> zero = Load(path);
  ASSERT_THAT(zero, IsOk());
  EXPECT_FALSE(zero->CreatedAt.has_value());
  EXPECT_EQ(base::Encode(ToJson(*zero)), R"({"uid":5,"token":"t","created_at":"0001-01-01T00:00:00Z"})");
}

// The content is valid throughout, so each refusal is due to the kind of file or its mode.
TEST(SessionFile, RefusesUnsafeFilesWhenLoading) {
  TempDir dir;
  const std::string valid = R"({"uid":1,"token":"t"})";
  const std::string target = dir.Sub("target.json");
  WriteFile(target, valid);

  const std::string groupReadable = dir.Sub("group.json");
  WriteFile(groupReadable, valid, 0640);
  EXPECT_THAT(Load(groupReadable), HasError("session file has unsafe permissions: -rw-r-----"));
  // Load refuses the file but does not repair it: the mode stays 0640.
  EXPECT_EQ(PermOf(groupReadable), 0640u);

  const std::string link = dir.Sub("link.json");
  // The target would load under its own name, so only the link itself can be the reason for the
  // refusal.
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_THAT(Load(link), HasError("session file must not be a symlink"));

  EXPECT_THAT(Load(dir.path().string()), HasError("session file is not regular: drwx------"));

  Result<Session> missing = Load(dir.Sub("absent.json"));
  ASSERT_FALSE(missing.ok());
  // The not-found code must survive Load, so that a caller can tell a missing session from a bad
  // one.
  EXPECT_TRUE(base::Is(missing.error(), base::Code::kNotFound));
}

TEST(SessionFile, ReadsAtMostTheFileLimit) {
  TempDir dir;
  const std::string path = dir.Sub("session.json");
  const std::string body = R"({"uid":1,"token":"t"})";
  // The body has 21 bytes, so 8171 blanks bring it to exactly 8192, which loads. One more makes
  // 8193 and is refused, although the JSON itself is still valid.
  WriteFile(path, body + std::string(kMaxSessionFileBytes - body.size(), ' '));
  EXPECT_THAT(Load(path), IsOk());
  WriteFile(path, body + std::string(kMaxSessionFileBytes + 1 - body.size(), ' '));
  EXPECT_THAT(Load(path), HasError("session file exceeds 8192 bytes"));
}

// Saving puts a new file in place of whatever the path names, so neither a link's target nor an
// old mode carries over.
TEST(SessionFile, SavingReplacesLinksAndWideModesInsteadOfFollowingThem) {
  TempDir dir;
  const std::string target = dir.Sub("elsewhere.json");
  WriteFile(target, "keep", 0644);
  const std::string path = dir.Sub("session.json");
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  ASSERT_THAT(SaveCredentialsWithEmail(path, 1, "", kToken), IsOk());
  // Writing through the link would have changed this file and left the token in it with mode 0644.
  EXPECT_EQ(ReadFile(target), "keep");
  EXPECT_EQ(PermOf(path), 0600u);  // a regular file now
  EXPECT_THAT(Load(path), IsOk());

  // The first save left 0600, so the mode is widened by hand to show that the next save narrows it
  // again.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  ASSERT_THAT(SaveCredentialsWithEmail(path, 2, "", kToken), IsOk());
  EXPECT_EQ(PermOf(path), 0600u);
}

// Breaks the save at two points, the final rename and the write before it. In both the temporary
// file must go, and after the failed write the earlier session must still be there byte for byte.
TEST(SessionFile, FailedSaveKeepsTheOldFileAndLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string path = dir.Sub("session.json");
  ASSERT_THAT(SaveCredentialsWithEmail(path, 1, "", kToken), IsOk());
  const std::string before = ReadFile(path);

  // The rename fails when a directory is in the way.
  const std::string blocked = dir.Sub("blocked.json");
  ASSERT_EQ(::mkdir(blocked.c_str(), 0700), 0);
  WriteFile(blocked + "/inside", "x");
  EXPECT_FALSE(SaveCredentialsWithEmail(blocked, 1, "", kToken).ok());
  EXPECT_TRUE(NamesStartingWith(dir.path().string(), ".session-").empty());

  // Writing fails past 16 bytes.
  struct sigaction ignore {
  }, old{};
  // Writing past the size limit raises SIGXFSZ, which ends the process by default. When it is
  // ignored, the write fails with EFBIG instead and the save can report it.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  struct rlimit oldLimit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &oldLimit), 0);
  struct rlimit small = oldLimit;
  // Only the soft limit is lowered, so the process may raise it back without privileges. 16 bytes
  // is less than the token alone, so no session fits.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Uses another uid and e-mail, so a partial or finished replacement would differ from the old
  // text. The limit and signal action are put back before the checks, which may need to write
  // output themselves.
  Result<Session> failed = SaveCredentialsWithEmail(path, 2, "other@example.net", kToken);
  ::setrlimit(RLIMIT_FSIZE, &oldLimit);
  ::sigaction(SIGXFSZ, &old, nullptr);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(base::IsErrno(failed.error(), EFBIG)) << failed.error().message();
  EXPECT_EQ(ReadFile(path), before);
  EXPECT_TRUE(NamesStartingWith(dir.path().string(), ".session-").empty());
}

// Logout succeeds with or without a file, so it can be repeated. It removes neither the directory
// around the file nor a directory given as the path.
TEST(SessionFile, LogoutRemovesOnlyTheFile) {
  TempDir dir;
  const std::string path = dir.Sub("session.json");
  EXPECT_THAT(Logout(path), IsOk());  // missing is fine
  ASSERT_THAT(SaveCredentialsWithEmail(path, 1, "", kToken), IsOk());
  EXPECT_THAT(Logout(path), IsOk());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::exists(dir.path()));
  EXPECT_FALSE(Logout(dir.path().string()).ok());  // a directory is not removed
}

TEST(SessionFile, OnlyTheSessionFileHoldsTheToken) {
  TempDir dir;
  const std::string path = dir.Sub("talvoro/session.json");
  ASSERT_THAT(SaveCredentialsWithEmail(path, 1, "", kToken), IsOk());
  std::vector<std::string> holders;
  // Starts above the talvoro directory, so copies beside it or left in temporary files would be
  // found as well.
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    if (entry.is_regular_file() && ReadFile(entry.path().string()).find(kToken) != std::string::npos) {
      holders.push_back(entry.path().string());
    }
  }
  EXPECT_EQ(holders, std::vector<std::string>{path});
  // Refusals say why without the token.
  WriteFile(path, std::string(R"({"uid":-1,"token":")") + kToken + "\"}", 0644);
  // The file holds the real token with a negative uid, so Load must refuse it, and the message
  // must not quote the token.
  Result<Session> refused = Load(path);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message().find(kToken), std::string::npos);
}

}  // namespace
}  // namespace talvoro::auth
