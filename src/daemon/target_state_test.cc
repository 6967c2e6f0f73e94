// The target state file: its round trip, the strict reading's refusals,
// and the safety of its loading and replacement.
#include "daemon/target_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "tests/testing.h"

namespace talvoro::daemon {
namespace {

using ::talvoro::testing::HasErrorContaining;
using ::talvoro::testing::IsOk;
using ::talvoro::testing::ReadFile;
using ::talvoro::testing::TempDir;
using ::talvoro::testing::WriteFile;

// ParseTargetState itself asks only that a manual envelope is not empty.
constexpr char kEnvelope[] =
    R"({"format":"qev_access_backend_v1","xray":{"protocol":"socks","server":"edge.test","port":1080}})";
// The refusal test leans on the first four characters: it breaks the JSON right after "tok-" and
// then looks for "tok-" in the error.
constexpr char kToken[] = "tok-3b1f-secret-never-shown";

TargetState Manual() {
  TargetState t;
  t.connected = true;
  t.request.Command = "connect";
  t.request.EnvelopeJSON = kEnvelope;
  t.endpoint = "203.0.113.7";
  t.endpointPort = 1080;
  return t;
}

// No envelope here: Access alone satisfies the parser's demand for one of the two. The IPv6
// endpoint has to stand in its shortest lower-case form, because the parser compares it with its
// own printing of the address.
TargetState ProviderBacked() {
  TargetState t;
  t.connected = true;
  t.request.Command = "connect";
  ipc::Target target;
  target.Kind = "country";
  target.Raw = "de";
  target.Country = "de";
  t.request.Target = target;
  ipc::Access access;
  access.UserID = 42;
  access.SessionToken = kToken;
  access.AccessSessionID = "as-1";
  access.Device.DevUUID = "dev-1";
  t.request.Access = access;
  t.request.LANAccess = true;
  t.endpoint = "2001:db8::7";
  t.endpointPort = 443;
  t.adapterURL = "https://adapter.test/";
  return t;
}

TEST(TargetState, EveryFormRoundTripsThroughTheTextAndTheFile) {
  TempDir dir;
  const std::string path = TargetStatePath(dir.path().string());
  EXPECT_EQ(path, dir.Sub("target.json"));
  // The disconnected state comes last on purpose: the file saved for the provider-backed one is
  // still there, so its absence afterwards shows that saving removed it.
  for (const TargetState& want : {Manual(), ProviderBacked(), TargetState{}}) {
    auto parsed = ParseTargetState(EncodeTargetState(want));
    ASSERT_THAT(parsed, IsOk()) << EncodeTargetState(want);
    EXPECT_EQ(*parsed, want);

    ASSERT_THAT(SaveTargetState(path, want), IsOk());
    auto loaded = LoadTargetState(path);
    ASSERT_THAT(loaded, IsOk());
    EXPECT_EQ(*loaded, want);
    struct stat st {};
    if (want.connected) {
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      // The mask keeps the setuid, setgid and sticky bits as well, so the mode must be exactly
      // 0600.
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(st.st_uid, ::geteuid());
    } else {
      // A disconnected target is no file at all.
      EXPECT_FALSE(std::filesystem::exists(path));
    }
  }
  // Nothing but the target is written for a disconnected one, and only the
  // request's own keys for a connected one.
  EXPECT_EQ(EncodeTargetState(TargetState{}), "{\n  \"target\": \"disconnected\"\n}\n");
  // Encoding resets the command to "connect" and Since to 0, so a request holding "watch" and 9
  // gives the same text as the untouched one.
  TargetState since = Manual();
  since.request.Command = "watch";
  since.request.Since = 9;
  EXPECT_EQ(EncodeTargetState(since), EncodeTargetState(Manual()));
  // Strictness is about keys and values, not layout: one line without a final newline is read too.
  EXPECT_THAT(ParseTargetState("{\"target\": \"disconnected\"}"), IsOk());
}

TEST(TargetState, TheReadingIsStrict) {
  const std::string manual = EncodeTargetState(Manual());
  // Replaces the first occurrence only. A literal that is no longer in the text fails the test
  // here instead of letting a case pass on unedited text.
  auto edited = [&](const std::string& from, const std::string& to) {
    std::string text = manual;
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  struct Case {
    std::string text;
    std::string error;
  };
  // Each text is meant to get past the checks before the one it names. An explicit "lan_access":
  // false, for instance, is readable, but the request encoded again lacks that key, so the
  // comparison refuses it. The oversized text is all spaces and would not decode either; its error
  // shows that the size is checked first.
  const std::vector<Case> cases = {
      {manual + "{}", "target state is not one JSON value"},
      {"{\"target\": \"connected\"", "target state is not one JSON value"},
      {"[]", "target state is not a JSON object"},
      {edited("\"target\"", "\"extra\": 1, \"target\""), "json: unknown field \"extra\""},
      {edited("\"command\"", "\"bogus\": true, \"command\""),
       "target state: connect is not a connect request as the daemon writes it"},
      {edited("\"command\": \"connect\"", "\"command\": \"connect\", \"lan_access\": false"),
       "target state: connect is not a connect request as the daemon writes it"},
      {edited("\"command\": \"connect\"", "\"command\": \"disconnect\""),
       "target state: connect is not a connect request as the daemon writes it"},
      {edited("\"connected\"", "\"up\""), "target state: target must be \"connected\" or \"disconnected\", not \"up\""},
      {"{\"target\": \"disconnected\", \"endpoint\": \"203.0.113.7\"}",
       "a disconnected target state holds nothing but the target"},
      {"{\"target\": \"connected\"}", "target state: connect must be a request object"},
      {"{\"target\": \"connected\", \"connect\": {\"command\": \"connect\"}}",
       "target state: connect names neither an envelope nor access credentials"},
      {edited("203.0.113.7", "edge.test"), "target state: endpoint: ParseAddr(\"edge.test\")"},
      {edited("203.0.113.7", "2001:DB8::7"), "target state: endpoint is not in its canonical form"},
      {edited("\"endpoint_port\": 1080", "\"endpoint_port\": 70000"), "target state: invalid endpoint_port: 70000"},
      {edited("\"endpoint_port\": 1080", "\"endpoint_port\": \"1080\""),
       "json: cannot unmarshal string into TargetState.endpoint_port"},
      {edited("\"endpoint\": \"203.0.113.7\",", ""), "target state: endpoint_port without an endpoint"},
      {std::string(kMaxTargetStateBytes + 1, ' '), "target state exceeds"},
  };
  for (const Case& c : cases) {
    // The text shown on failure is cut, since the last case is longer than kMaxTargetStateBytes.
    EXPECT_THAT(ParseTargetState(c.text), HasErrorContaining(c.error)) << c.text.substr(0, 400);
  }
  // A refusal never quotes the file, which holds the credentials.
  std::string broken = EncodeTargetState(ProviderBacked());
  // The quote ends the JSON string after "tok-" and leaves the rest of the token as stray text,
  // just where a decoder's message might quote it.
  broken.insert(broken.find(kToken) + 4, "\"");
  auto refused = ParseTargetState(broken);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message().find("tok-"), std::string::npos) << refused.error().message();
}

TEST(TargetState, OnlyAPrivateRegularFileOfTheDaemonsOwnIsRead) {
  TempDir dir;
  const std::string path = TargetStatePath(dir.path().string());
  // None yet: the target is disconnected.
  auto none = LoadTargetState(path);
  ASSERT_THAT(none, IsOk());
  EXPECT_FALSE(none->connected);

  const std::string text = EncodeTargetState(Manual());
  // The content is valid, so only the mode, readable by group and others, can cause the refusal.
  WriteFile(path, text, 0644);
  EXPECT_THAT(LoadTargetState(path), HasErrorContaining("target state file has unsafe permissions"));
  ASSERT_EQ(::unlink(path.c_str()), 0);

  // The file linked to is valid and has mode 0600, which leaves the link itself as the only reason
  // to refuse.
  WriteFile(dir.Sub("elsewhere.json"), text, 0600);
  ASSERT_EQ(::symlink(dir.Sub("elsewhere.json").c_str(), path.c_str()), 0);
  EXPECT_THAT(LoadTargetState(path), HasErrorContaining("target state file must not be a symlink"));
  ASSERT_EQ(::unlink(path.c_str()), 0);

  WriteFile(path, std::string(kMaxTargetStateBytes + 1, ' '), 0600);
  // The label "target state file" tells this limit, met while reading the file, from the parser's
  // own "target state exceeds".
  EXPECT_THAT(LoadTargetState(path), HasErrorContaining("target state file exceeds"));
  ASSERT_EQ(::unlink(path.c_str()), 0);

  // Giving a file to another user takes root, so other users skip this part.
  if (::geteuid() == 0) {
    // Root reads credentials only from a file root wrote.
    WriteFile(path, text, 0600);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    EXPECT_THAT(LoadTargetState(path), HasErrorContaining("target state file is owned by uid 65534, not 0"));
    ASSERT_EQ(::unlink(path.c_str()), 0);
  }

  // The replacement leaves no temporary file beside it and narrows the mode.
  ASSERT_THAT(SaveTargetState(path, Manual()), IsOk());
  EXPECT_EQ(ReadFile(path), text);
  size_t files = 0;
  // elsewhere.json is still in the directory, so files are counted by name. The rfind from
  // position 0 matches only a name that begins with the temporary prefix.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    files += entry.path().filename() == "target.json" ? 1 : 0;
    EXPECT_EQ(entry.path().filename().string().rfind(".target-", 0), std::string::npos) << entry.path();
  }
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace talvoro::daemon
