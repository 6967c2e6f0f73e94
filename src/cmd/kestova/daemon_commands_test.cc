#include "cmd/kestova/daemon_commands.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "base/json.h"
#include "cmd/kestova/printouts.h"
#include "cmd/kestova/testing.h"
#include "ipc/client.h"

namespace talvoro::kestova {
namespace {

using talvoro::kestova::testing::InProcess;
using talvoro::kestova::testing::RunKestova;
using talvoro::kestova::testing::RunResult;
using talvoro::kestova::testing::ScriptedDaemon;
using talvoro::kestova::testing::UserFiles;
using talvoro::testing::HasError;
using talvoro::testing::IsOk;
using talvoro::testing::PermOf;
using talvoro::testing::ReadFile;
using talvoro::testing::TempDir;
using talvoro::testing::WriteFile;

// The same token stands as plain text in the literal request checked in
// EachCommandWritesItsRequest, so the two must change together.
constexpr const char* kToken = "tok-7Hq2-secret-Zx9";
// The smallest ok reply that still prints something: commands answered with it print "done" and
// return 0.
constexpr const char* kOK = R"({"ok":true,"message":"done"})"
                            "\n";

// Takes the usage text from usage() itself, so most cases follow a change in wording. The global
// flags part is also spelled out once below, which keeps that text from changing unnoticed.
std::string usageText() {
  std::ostringstream out;
  usage(out);
  return out.str();
}

// The request as the client's own encoder writes it. Comparisons with it check which values a
// command fills in; key names and key order are pinned only where a test spells out the request
// text.
std::string encoded(const ipc::Request& request) { return base::Encode(ipc::ToJson(request)); }

// The decoder's own message for a broken text, so the expected errors do not repeat the JSON
// library's wording. The text must fail to decode; if it does decode, the test fails and the empty
// string avoids asking a good result for its error.
std::string decoderError(const std::string& text) {
  auto decoded = base::DecodeFirst(text);
  EXPECT_FALSE(decoded.ok()) << text;
  return decoded.ok() ? "" : decoded.error().message();
}

// ---- start-up and usage ----

TEST(KestovaStart, UsageAndDispatchErrors) {
  const std::string usageLines = usageText();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  // Status 2 means the command line was refused before any request. A bad global flag or unknown
  // command prints the usage text, while a bad flag or target after plan or connect prints one
  // "kestova: " line. Help as a global flag returns 0, but "connect -help" is an ordinary parse
  // error and returns 2. Flags end at the first target word, so "us -envelope e.json" counts as
  // three target words. Command names are case-sensitive, and version ignores extra words.
  const std::vector<Case> cases = {
      {{}, 2, "", usageLines},
      {{"-help"}, 0, "", usageLines},
      {{"-h"}, 0, "", usageLines},
      {{"statuss"}, 2, "", "unknown command: statuss\n\n" + usageLines},
      {{"Status"}, 2, "", "unknown command: Status\n\n" + usageLines},
      {{"-bogus", "status"}, 2, "", "flag provided but not defined: -bogus\n" + usageLines},
      {{"-socket"}, 2, "", "flag needs an argument: -socket\n" + usageLines},
      {{"version", "extra", "-x"}, 0, "Kestova Linux Client CLI 0.1.3-rc.1\n", ""},
      {{"-json", "version"},
       0,
       R"({"product":"Kestova Linux Client","version":"0.1.3-rc.1"})"
       "\n",
       ""},
      {{"-pretty", "version"},
       0,
       "{\n  \"product\": \"Kestova Linux Client\",\n  \"version\": \"0.1.3-rc.1\"\n}\n",
       ""},
      {{"-json=maybe", "status"}, 2, "", "invalid boolean value \"maybe\" for -json: parse error\n" + usageLines},
      {{"connect", "us", "-envelope", "e.json"},
       2,
       "",
       "kestova: too many connect target arguments: us -envelope e.json\n"},
      {{"connect", "--city", "new_york"}, 2, "", "kestova: city target requires exactly one country argument\n"},
      {{"plan", "--group", "p2p", "us", "de"},
       2,
       "",
       "kestova: group target accepts at most one country argument: us de\n"},
      {{"plan", "-nope"}, 2, "", "kestova: flag provided but not defined: -nope\n"},
      {{"connect", "-group"}, 2, "", "kestova: flag needs an argument: -group\n"},
      {{"connect", "-help"}, 2, "", "kestova: flag: help requested\n"},
  };
  for (const Case& c : cases) {
    RunResult got = RunKestova(c.args);
    EXPECT_EQ(got.status, c.status) << ::testing::PrintToString(c.args) << "\n" << got;
    EXPECT_EQ(got.out, c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(got.err, c.err) << ::testing::PrintToString(c.args);
  }
  // Only the end of the text is compared, so the command list above the flags may change freely. A
  // new or renamed global flag must be added here.
  EXPECT_THAT(usageLines,
              ::testing::EndsWith("Global flags:\n"
                                  "  -device string\n"
                                  "    \tUser device identity file path\n"
                                  "  -json\n"
                                  "    \tPrint each result as one JSON object (a daemon reply as the daemon wrote it)\n"
                                  "  -pretty\n"
                                  "    \tPrint JSON indented by two spaces; implies -json\n"
                                  "  -session string\n"
                                  "    \tUser session file path\n"
                                  "  -socket string\n"
                                  "    \tUnix control socket path (default \"/run/talvoro/talvorod.sock\")\n"));
}

// Global flags are read up to the command word. After it they belong to the command, and status
// ignores its extra words, so a late -socket has no effect and the default socket path is used.
TEST(KestovaStart, GlobalFlagsOnlyBeforeTheCommand) {
  ScriptedDaemon daemon(kOK);
  RunResult given = RunKestova({"-socket", daemon.path(), "status"});
  EXPECT_EQ(given.status, 0) << given;
  EXPECT_EQ(daemon.Requests(), std::vector<std::string>{R"({"command":"status"})"});

  // The second half expects the connect to the default path to fail. With a real daemon listening
  // there, the run would reach it and print its status, so the test stops here on such a machine.
  if (std::filesystem::exists(std::string(ipc::kDefaultSocketPath))) GTEST_SKIP() << "a daemon socket exists here";
  RunResult trailing = RunKestova({"status", "-socket", daemon.path()});
  EXPECT_EQ(trailing.status, 1) << trailing;
  EXPECT_EQ(trailing.out, "");
  EXPECT_EQ(trailing.err, "kestova: connect /run/talvoro/talvorod.sock: No such file or directory\n");
  // Still the single request of the first run: the path given after the command was never
  // connected to.
  EXPECT_EQ(daemon.Requests().size(), 1u);
}

TEST(KestovaStart, HandsOffEveryCommandThatLoadsALibrary) {
  ScriptedDaemon daemon(kOK);
  struct Case {
    std::vector<std::string> args;
    bool handedOff;
  };
  const std::vector<Case> cases = {
      {{"-socket", daemon.path(), "status"}, false},
      {{"-socket", daemon.path(), "-json", "doctor"}, false},
      {{"-socket", daemon.path(), "disconnect"}, false},
      {{"-socket", daemon.path(), "cleanup"}, false},
      {{"version"}, false},
      {{"-h"}, false},
      {{}, false},
      {{"-socket", daemon.path(), "connect", "-envelope", "e.json"}, true},
      {{"-session", "/nonexistent/s.json", "plan", "us"}, true},
      {{"login", "--account", "a@example.net", "--password-stdin"}, true},
      {{"logout"}, true},
      {{"account"}, true},
      {{"servers", "us"}, true},
      {{"refresh"}, true},
      {{"watch"}, true},
      {{"exclude", "--", "true"}, true},
      {{"include", "--", "true"}, true},
      {{"verify-deps", "-manifest", "m.json"}, true},
      {{"statuss"}, true},
  };
  for (const Case& c : cases) {
    std::optional<std::vector<std::string>> given;
    InProcess run;
    run.handOff = [&given](std::span<const std::string> args) {
      given.emplace(args.begin(), args.end());
      return base::Error("exec /opt/kestova/kestova: No such file or directory");
    };
    RunResult got = run.Run(c.args);
    if (c.handedOff) {
      EXPECT_EQ(given, c.args);
      EXPECT_EQ(got.status, 1) << got;
      EXPECT_EQ(got.out, "");
      EXPECT_EQ(got.err, "kestova: exec /opt/kestova/kestova: No such file or directory\n");
    } else {
      EXPECT_EQ(given, std::nullopt) << ::testing::PrintToString(c.args);
      EXPECT_EQ(got.status, c.args.empty() ? 2 : 0) << ::testing::PrintToString(c.args) << "\n" << got;
    }
  }
  EXPECT_EQ(daemon.Requests(), (std::vector<std::string>{R"({"command":"status"})", R"({"command":"doctor"})",
                                                         R"({"command":"disconnect"})", R"({"command":"cleanup"})"}));
}

#ifdef KESTOVA_STATIC_CLIENT
// The built kestova is linked without shared libraries: it answers status
// itself and hands the other commands to lib/kestova/kestova, found from
// its own directory; a copy without the full program there says so.
TEST(KestovaStart, TheStaticProgramFindsTheFullOne) {
  const std::string built = talvoro::testing::BuildPath("src/cmd/kestova/kestova");
  const std::string full = talvoro::testing::BuildPath("src/cmd/lib/kestova/kestova");
  TempDir dir;
  std::filesystem::create_directories(dir.Sub("bin"));
  std::filesystem::copy_file(built, dir.Sub("bin/kestova"));
  ScriptedDaemon daemon(kOK);
  auto run = [](const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
    auto ran = base::RunCapture(ctx, argv);
    EXPECT_THAT(ran, IsOk());
    return ran.ok() ? *ran : base::Captured{};
  };
  const std::vector<std::string> status = {"-socket", daemon.path(), "status"};
  base::Captured alone = run(dir.Sub("bin/kestova"), status);
  EXPECT_TRUE(alone.state.Success()) << alone.output;
  EXPECT_EQ(alone.output, run(built, status).output);
  EXPECT_EQ(daemon.Requests().size(), 2u);

  base::Captured missing = run(dir.Sub("bin/kestova"), {"servers"});
  EXPECT_EQ(missing.state.exit_code, 1);
  EXPECT_EQ(missing.output, "kestova: exec " + dir.Sub("lib/kestova/kestova") + ": No such file or directory\n");

  std::filesystem::create_directories(dir.Sub("lib/kestova"));
  std::filesystem::copy_file(full, dir.Sub("lib/kestova/kestova"));
  const std::vector<std::string> connect = {"-socket", daemon.path(), "connect", "-envelope", dir.Sub("absent.json")};
  base::Captured handed = run(dir.Sub("bin/kestova"), connect);
  EXPECT_EQ(handed.state.exit_code, 1);
  EXPECT_EQ(handed.output, run(full, connect).output);
  EXPECT_THAT(handed.output, ::testing::HasSubstr("absent.json"));
  EXPECT_EQ(daemon.Requests().size(), 2u);
}
#endif

// ---- the request each command writes ----

TEST(KestovaRequests, EachCommandWritesItsRequest) {
  UserFiles files;
  // Uid, token, session id and adapter URL all reappear in the access record that provider
  // commands send. The two times at the end are stored values that do not go into the request.
  files.SaveSession(42, kToken, "acc-session-0123456789", "https://adapter.example.net", 1700000000000, 1699999000000);
  TempDir dir;
  // The newline at the end must arrive inside the request's envelope string, which shows that the
  // file's text is not trimmed on its way to the daemon.
  const std::string envelope = R"({"version":1,"endpoint":"edge.example.net"})"
                               "\n";
  WriteFile(dir.Sub("envelope.json"), envelope);

  struct Case {
    std::vector<std::string> args;
    ipc::Request want;  // Access.Device is filled from the device file
    bool withAccess;
  };
  const ipc::Target recommended{.Kind = "recommended", .Recommended = true};
  // Target words are normalised before they are sent: "US" becomes "us" and "New York" becomes
  // "new_york". Raw is rebuilt from the normalised parts, country first for a city ("us new_york")
  // but group first for a group ("streaming us"). No target words mean the recommended target. An
  // envelope takes the place of the access record, so those rows expect none, and -lan=false
  // writes the same request as no -lan at all.
  const std::vector<Case> cases = {
      {{"status", "ignored"}, {.Command = "status"}, false},
      {{"doctor"}, {.Command = "doctor"}, false},
      {{"disconnect"}, {.Command = "disconnect"}, false},
      {{"cleanup"}, {.Command = "cleanup"}, false},
      {{"connect"}, {.Command = "connect", .Target = recommended}, true},
      {{"connect", "US"},
       {.Command = "connect", .Target = ipc::Target{.Kind = "country", .Raw = "us", .Country = "us"}},
       true},
      {{"connect", "us12"},
       {.Command = "connect", .Target = ipc::Target{.Kind = "server", .Raw = "us12", .Server = "us12"}},
       true},
      {{"connect", "--city", "New York", "us"},
       {.Command = "connect",
        .Target = ipc::Target{.Kind = "city", .Raw = "us new_york", .Country = "us", .City = "new_york"}},
       true},
      {{"plan", "--group", "streaming", "us"},
       {.Command = "plan",
        .Target = ipc::Target{.Kind = "group", .Raw = "streaming us", .Country = "us", .Group = "streaming"}},
       true},
      {{"plan", "-envelope", dir.Sub("envelope.json")},
       {.Command = "plan", .EnvelopeJSON = envelope, .Target = recommended},
       false},
      {{"connect", "--envelope=" + dir.Sub("envelope.json"), "de"},
       {.Command = "connect",
        .EnvelopeJSON = envelope,
        .Target = ipc::Target{.Kind = "country", .Raw = "de", .Country = "de"}},
       false},
      {{"connect", "--lan", "us"},
       {.Command = "connect",
        .Target = ipc::Target{.Kind = "country", .Raw = "us", .Country = "us"},
        .LANAccess = true},
       true},
      {{"plan", "-lan=true", "-envelope", dir.Sub("envelope.json")},
       {.Command = "plan", .EnvelopeJSON = envelope, .Target = recommended, .LANAccess = true},
       false},
      {{"connect", "-lan=false"}, {.Command = "connect", .Target = recommended}, true},
      {{"refresh", "ignored"}, {.Command = "refresh"}, true},
  };
  for (const Case& c : cases) {
    // A new daemon for each row, so its request list holds this run's request and nothing from
    // earlier rows.
    ScriptedDaemon daemon(kOK);
    std::vector<std::string> args = {"-socket", daemon.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult got = RunKestova(args, files.Env());
    EXPECT_EQ(got.status, 0) << got;
    EXPECT_EQ(got.out, "done\n");
    ipc::Request want = c.want;
    // The device record is read back from the fixture at this point because the table above is a
    // constant list built without it.
    if (c.withAccess) {
      want.Access = ipc::Access{.UserID = 42,
                                .SessionToken = kToken,
                                .AccessSessionID = "acc-session-0123456789",
                                .AdapterURL = "https://adapter.example.net",
                                .Device = files.Device()};
    }
    // Comparing the whole list also proves that the command wrote exactly one request.
    EXPECT_EQ(daemon.Requests(), std::vector<std::string>{encoded(want)}) << ::testing::PrintToString(c.args);
  }
  // The exact text of one provider request, keys in protocol order.
  ScriptedDaemon daemon(kOK);
  ASSERT_EQ(RunKestova({"-socket", daemon.path(), "connect", "us"}, files.Env()).status, 0);
  // Asserted rather than expected, because the next statement reads element 0 and would run past
  // the end of an empty list.
  ASSERT_EQ(daemon.Requests().size(), 1u);
  // Compared as a prefix that stops at the device id, since the rest of the record comes from the
  // fixture's device file.
  EXPECT_THAT(daemon.Requests()[0],
              ::testing::StartsWith(R"({"command":"connect","target":{"kind":"country","raw":"us","country":"us"},)"
                                    R"("access":{"uid":42,"session_token":"tok-7Hq2-secret-Zx9",)"
                                    R"("session_id":"acc-session-0123456789",)"
                                    R"("adapter_url":"https://adapter.example.net","device":{"devuuid":")"));
  // The session file is only read.
  EXPECT_EQ(PermOf(files.sessionPath), 0600u);
}

TEST(KestovaRequests, EnvelopeFileLimits) {
  TempDir dir;
  WriteFile(dir.Sub("empty.json"), "");
  // The limit is inclusive: 262144 bytes are sent, 262145 are refused. The content is just the
  // letter e, so this also shows that the client does not parse the envelope.
  WriteFile(dir.Sub("full.json"), std::string(ipc::kMaxEnvelopeBytes, 'e'));
  WriteFile(dir.Sub("over.json"), std::string(ipc::kMaxEnvelopeBytes + 1, 'e'));
  // One daemon serves all four files, so the request count after the loop shows whether a refused
  // file was sent after all.
  ScriptedDaemon daemon(kOK);
  struct Case {
    std::string file;
    int status;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {dir.Sub("empty.json"), 1, "kestova: envelope file is empty: " + dir.Sub("empty.json") + "\n"},
           {dir.Sub("over.json"), 1, "kestova: envelope file exceeds 262144 bytes: " + dir.Sub("over.json") + "\n"},
           {dir.Sub("missing.json"), 1, "kestova: open " + dir.Sub("missing.json") + ": No such file or directory\n"},
           {dir.Sub("full.json"), 0, ""},
       }) {
    // No user files are handed to this run: a plan with an envelope sends no access record and so
    // needs no session.
    RunResult got = RunKestova({"-socket", daemon.path(), "plan", "-envelope", c.file});
    EXPECT_EQ(got.status, c.status) << c.file << "\n" << got;
    EXPECT_EQ(got.err, c.err) << c.file;
  }
  ASSERT_EQ(daemon.Requests().size(), 1u);  // only the file of exactly the limit was sent
  EXPECT_EQ(daemon.Requests()[0], encoded({.Command = "plan",
                                           .EnvelopeJSON = std::string(ipc::kMaxEnvelopeBytes, 'e'),
                                           .Target = ipc::Target{.Kind = "recommended", .Recommended = true}}));
}

// Leading blanks, a carriage return and text that is not JSON all come back unchanged. Judging the
// envelope's content is left to the receiver.
TEST(KestovaRequests, ReadEnvelopeJSONKeepsTheTextAsItIs) {
  TempDir dir;
  WriteFile(dir.Sub("e.json"), "  not even json \r\n");
  base::Result<std::string> text = readEnvelopeJSON(dir.Sub("e.json"));
  ASSERT_THAT(text, IsOk());
  EXPECT_EQ(*text, "  not even json \r\n");
  EXPECT_THAT(readEnvelopeJSON(dir.path().string()), ::testing::Not(IsOk()));  // a directory
}

// ---- how each reply is printed ----

TEST(KestovaReplies, PrintsEachReplyFormWithItsStatus) {
  // The message alone is 1048576 bytes, the full limit. With the 22 characters before it and the 3
  // after it the reply is 1048601 bytes, so it is too large although it is well-formed JSON.
  const std::string over = R"({"ok":true,"message":")" + std::string(ipc::kMaxResponseBytes, 'm') + "\"}\n";
  struct Case {
    const char* what;
    std::string reply;
    int status;
    std::string out, err;
  };
  // A failure that carries a status or doctor report prints the report on standard output and the
  // error on standard error, so neither hides the other. The tun lines appear for the reply with
  // tun_name and tun_open and are left out for the one without them; within them a missing
  // tun_mode prints as an empty value. Doctor details are printed quoted, with inner quotes
  // escaped. A failure without an error text gets a fixed message in its place.
  const std::vector<Case> cases = {
      {"message",
       R"({"ok":true,"message":"cleanup complete"})"
       "\n",
       0, "cleanup complete\n", ""},
      {"status",
       R"({"ok":true,"status":{"state":"disconnected","xray_running":false,"tun_name":"t0","tun_open":true}})", 0,
       "state: disconnected\nxray_running: false\ntun: t0\ntun_mode: \ntun_open: true\nlegacy_running: false\n"
       "access_url_configured: false\naccess_adapter_auto: false\nmanual_envelope_connect: false\n",
       ""},
      {"failure with status", R"({"ok":false,"error":"netops busy","status":{"state":"degraded-data-plane"}})", 1,
       "state: degraded-data-plane\nxray_running: false\nlegacy_running: false\naccess_url_configured: false\n"
       "access_adapter_auto: false\nmanual_envelope_connect: false\n",
       "kestova: netops busy\n"},
      {"failure with doctor",
       R"({"ok":false,"error":"preflight failed","doctor":{"ok":false,"checks":[)"
       R"({"name":"xray","required":true,"ok":false,"detail":"not \"found\""}]}})",
       1, "doctor_ok: false\ndoctor_check: xray required=true ok=false detail=\"not \\\"found\\\"\"\n",
       "kestova: preflight failed\n"},
      {"failure without error", R"({"ok":false})", 1, "", "kestova: daemon returned failure without error\n"},
      {"unknown keys are ignored", R"({"ok":true,"message":"hi","future":{"x":[1]}})", 0, "hi\n", ""},
      {"truncated", R"({"ok":true,"mess)", 1, "", "kestova: " + decoderError(R"({"ok":true,"mess)") + "\n"},
      {"not json", "garbage\n", 1, "", "kestova: " + decoderError("garbage\n") + "\n"},
      {"wrong type", R"({"ok":"yes"})", 1, "",
       "kestova: json: cannot unmarshal string into Response.ok of type bool\n"},
      {"wrong nested type", R"({"ok":true,"status":{"state":5}})", 1, "",
       "kestova: json: cannot unmarshal number into Status.state of type string\n"},
      {"empty", "", 1, "", "kestova: " + decoderError("") + "\n"},
      {"larger than the limit", over, 1, "", "kestova: daemon reply exceeds 1048576 bytes\n"},
  };
  for (const Case& c : cases) {
    ScriptedDaemon daemon(c.reply);
    // Every reply form is sent to the same status command, because the printed form follows from
    // what the reply contains and not from the command that asked.
    RunResult got = RunKestova({"-socket", daemon.path(), "status"});
    EXPECT_EQ(got.status, c.status) << c.what << "\n" << got;
    EXPECT_EQ(got.out, c.out) << c.what;
    EXPECT_EQ(got.err, c.err) << c.what;
  }
}

// On Linux, connecting to an existing path that is no socket fails with "Connection refused", just
// as with a socket nobody listens on. Only a path that does not exist gives "No such file or
// directory".
TEST(KestovaReplies, SocketPathsThatAreNoSocket) {
  TempDir dir;
  WriteFile(dir.Sub("plain"), "not a socket");
  struct Case {
    std::string path;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {dir.Sub("plain"), "kestova: connect " + dir.Sub("plain") + ": Connection refused\n"},
           {dir.path().string(), "kestova: connect " + dir.path().string() + ": Connection refused\n"},
           {dir.Sub("missing"), "kestova: connect " + dir.Sub("missing") + ": No such file or directory\n"},
       }) {
    RunResult got = RunKestova({"-socket", c.path, "disconnect"});
    EXPECT_EQ(got.status, 1) << got;
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.err);
  }
  // The failed connect must leave the file at that path alone, neither removed nor overwritten.
  EXPECT_EQ(ReadFile(dir.Sub("plain")), "not a socket");
}

TEST(KestovaReplies, ADaemonThatNeverAnswersEndsAtTheTimeout) {
  ScriptedDaemon daemon("", ScriptedDaemon::Mode::kHang);
  InProcess run;
  // Replaces the command's own limit, which for status is 10 seconds.
  run.requestTimeout = std::chrono::milliseconds(200);
  auto start = base::Clock::now();
  RunResult got = run.Run({"-socket", daemon.path(), "status"});
  // The bound lies well above the 200 ms timeout, to allow for a slow machine, and below the 10
  // second default, so a run that ignored the shorter timeout would fail here.
  EXPECT_LT(base::Clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "kestova: context deadline exceeded\n");
}

// A command's limit must outlast the longest time the daemon may take to answer it. Otherwise the
// client gives up with a deadline error while the daemon is still at work.
TEST(KestovaReplies, RequestTimeouts) {
  using std::chrono::seconds;
  EXPECT_EQ(defaultRequestTimeout("connect"), seconds(120));
  EXPECT_EQ(defaultRequestTimeout("plan"), seconds(60));
  EXPECT_EQ(defaultRequestTimeout("refresh"), seconds(60));
  EXPECT_EQ(defaultRequestTimeout("watch"), seconds(60));  // the daemon holds a watch up to 25 s
  EXPECT_EQ(defaultRequestTimeout("cleanup"), seconds(30));
  EXPECT_EQ(defaultRequestTimeout("disconnect"), seconds(30));
  EXPECT_EQ(defaultRequestTimeout("logout_access"), seconds(30));
  EXPECT_EQ(defaultRequestTimeout("status"), seconds(10));
  EXPECT_EQ(defaultRequestTimeout("doctor"), seconds(10));
}

// ---- -json: the reply as the daemon wrote it ----

// The one JSON value of a run's output, which must be a single line.
base::Json onlyLine(const std::string& out) {
  // Encoded JSON writes a newline inside a string as an escape, so the only raw newline in compact
  // output is the one that ends the line.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_TRUE(out.ends_with('\n')) << out;
  auto value = base::DecodeOne(out);
  EXPECT_THAT(value, IsOk()) << out;
  // Falls back to an empty value when decoding failed, so the caller's comparison fails as well
  // instead of reading a result that holds only an error.
  return value.ok() ? *value : base::Json();
}

// Builds expected values from literal replies and reads back indented output. A text that does not
// decode is reported with its content, and an empty value is returned.
base::Json decoded(const std::string& text) {
  auto value = base::DecodeOne(text);
  EXPECT_THAT(value, IsOk()) << text;
  return value.ok() ? *value : base::Json();
}

TEST(KestovaJson, PrintsEachReplyFormAsReceived) {
  // Keys in an order of the daemon's choosing, blanks between tokens, keys
  // this client does not know, and every new status key.
  const std::string status =
      R"({ "status": {"xray_running": true, "state": "xray-running", "tun_name": "talvoro0",)"
      R"( "connected_since": "2026-12-14T09:00:00Z", "uptime_s": 3604, "tun_rx_bytes": 8589934592,)"
      R"( "tun_tx_bytes": 1024, "tun_rx_packets": 7, "tun_tx_packets": 9, "recovery_state": "recovering",)"
      R"( "future": {"x": [1, 2.5, null]}}, "ok": true, "message": "d\u00e9j\u00e0 <vu> & \"quoted\"" })";
  struct Case {
    const char* what;
    std::string reply;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"ok with status", status, 0, ""},
      {"failure with status", R"({"ok":false,"error":"netops busy","status":{"state":"degraded-data-plane"}})", 1,
       "kestova: netops busy\n"},
      {"failure alone", R"({"ok":false,"error":"too many watchers"})", 1, "kestova: too many watchers\n"},
      {"plan",
       R"({"ok":true,"message":"netops plan generated","plan":{"name":"full-tunnel","tun_name":"talvoro0",)"
       R"("tun_address":"10.255.0.1/30","endpoint_host":"edge.example.net","endpoint_ip":"198.51.100.7",)"
       R"("default_gateway":"","default_device":"eth0","dns_servers":[],"apply":["ip link add a"],"rollback":[]}})",
       0, ""},
      {"doctor",
       R"({"ok":false,"error":"preflight failed","doctor":{"ok":false,"checks":[)"
       R"({"name":"xray","required":true,"ok":false,"detail":"not \"found\""}]}})",
       1, "kestova: preflight failed\n"},
      {"watch",
       R"({"ok":true,"status":{"state":"xray-running","xray_running":true},"watch":{"generation":9,"events":[)"
       R"({"generation":9,"event":"recovered","reason":"engine down","time":"2026-12-14T22:40:00Z"}]}})",
       0, ""},
      {"access logout", R"({"ok":true,"access_logout":{"removed":false}})", 0, ""},
  };
  for (const Case& c : cases) {
    // Each reply goes through both formats, and the status and error text must be the same in
    // both. Only the layout of standard output may differ.
    for (const char* format : {"-json", "-pretty"}) {
      ScriptedDaemon daemon(c.reply + "\n");
      RunResult got = RunKestova({format, "-socket", daemon.path(), "status"});
      EXPECT_EQ(got.status, c.status) << c.what << " " << format << "\n" << got;
      EXPECT_EQ(got.err, c.err) << c.what;
      const base::Json want = decoded(c.reply);
      if (std::string(format) == "-json") {
        EXPECT_EQ(onlyLine(got.out), want) << c.what;
        // Compact and in the daemon's order: the reply's own text without its blanks.
        EXPECT_EQ(got.out, base::Encode(want) + "\n") << c.what;
      } else {
        EXPECT_EQ(got.out, base::Encode(want, {.indent = 2}) + "\n") << c.what;
        // More than one newline proves that the output really is spread over lines, and decoding
        // it again proves that the indentation changed no value.
        EXPECT_GT(std::count(got.out.begin(), got.out.end(), '\n'), 1) << c.what;
        EXPECT_EQ(decoded(got.out), want) << c.what;
      }
    }
  }
  // The order is the daemon's, not the protocol's.
  ScriptedDaemon daemon(status);
  // Sent as doctor although the reply carries a status: with -json, too, the reply is passed on
  // whatever the command was.
  RunResult got = RunKestova({"-json", "-socket", daemon.path(), "doctor"});
  EXPECT_THAT(got.out, ::testing::StartsWith(R"({"status":{"xray_running":true,"state":"xray-running",)"));
  // 8589934592 is 2 to the power of 33 and does not fit in 32 bits, so this fails if counters are
  // narrowed or printed as floating point.
  EXPECT_THAT(got.out, ::testing::HasSubstr(R"("uptime_s":3604,"tun_rx_bytes":8589934592,)"));
  EXPECT_THAT(got.out, ::testing::EndsWith(R"("ok":true,"message":"déjà <vu> & \"quoted\""})"
                                           "\n"));
  EXPECT_EQ(daemon.Requests(), std::vector<std::string>{R"({"command":"doctor"})"});
}

// A script reading standard output must never find half a result there. A failure without an error
// text counts as no usable reply and prints nothing, whereas a failure with one is still printed
// as JSON in the test above.
TEST(KestovaJson, NoUsableReplyPrintsNothingOnStandardOutput) {
  TempDir dir;
  struct Case {
    const char* what;
    std::string reply;  // empty: no daemon at the socket
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {"no daemon", "", "kestova: connect " + dir.Sub("none.sock") + ": No such file or directory\n"},
           {"truncated", R"({"ok":true,"mess)", "kestova: " + decoderError(R"({"ok":true,"mess)") + "\n"},
           {"wrong type", R"({"ok":"yes"})", "kestova: json: cannot unmarshal string into Response.ok of type bool\n"},
           {"failure without error", R"({"ok":false})", "kestova: daemon returned failure without error\n"},
       }) {
    // Optional because the first case needs a path where nothing listens; for that case the path
    // stays at a name never created in the temporary directory.
    std::optional<ScriptedDaemon> daemon;
    std::string socket = dir.Sub("none.sock");
    if (!c.reply.empty()) {
      daemon.emplace(c.reply);
      socket = daemon->path();
    }
    RunResult got = RunKestova({"-json", "-socket", socket, "disconnect"});
    EXPECT_EQ(got.status, 1) << c.what << "\n" << got;
    EXPECT_EQ(got.out, "") << c.what;
    EXPECT_EQ(got.err, c.err) << c.what;
  }
}

TEST(KestovaJson, TheAccessSessionIdIsRedactedAndStoredWhole) {
  UserFiles files;
  files.SaveSession(42, kToken);
  // Long enough to be shortened to its first and last four characters, "sess...6789", so the
  // printed form and the stored form are easy to tell apart.
  const std::string id = "sess0123456789abcdefghijklmnopqrstuv6789";
  const std::string reply =
      R"({"ok":true,"message":"xray started","access_session":{"uid":42,"session_id":")" + id +
      R"(","adapter_url":"https://adapter.example.net","expires_at_ms":1700000000000,"extra":"kept"}})";
  ScriptedDaemon daemon(reply);
  RunResult got = RunKestova({"-json", "-socket", daemon.path(), "connect", "us"}, files.Env());
  ASSERT_EQ(got.status, 0) << got;
  // Starts from the reply itself and changes one field, so the unknown key "extra" and the order
  // of the keys must survive the redaction.
  base::Json want = decoded(reply);
  want["access_session"]["session_id"] = "sess...6789";
  EXPECT_EQ(got.out, base::Encode(want) + "\n");
  // The whole id must not appear anywhere in the output, not even under another key.
  EXPECT_EQ(got.out.find(id), std::string::npos);
  base::Result<auth::Session> stored = auth::Load(files.sessionPath);
  ASSERT_THAT(stored, IsOk());
  EXPECT_EQ(stored->AccessSessionID, id);

  // A failed store prints nothing, as without -json.
  files.SaveSession(41, kToken);
  // The daemon still answers with uid 42 while the session file now belongs to uid 41, so the
  // store is refused after a reply that was itself ok.
  RunResult mismatch = RunKestova({"-json", "-socket", daemon.path(), "refresh"}, files.Env());
  EXPECT_EQ(mismatch.status, 1) << mismatch;
  EXPECT_EQ(mismatch.out, "");
  EXPECT_EQ(mismatch.err,
            "kestova: failed to persist access session: access session uid mismatch: local=41 remote=42\n");
}

// An id of 12 characters keeps four at each end, one of 5 becomes "****", and an empty one stays
// empty so that it still reads as absent. A session_id that is not a string, one under another
// key, and a reply that is not an object pass through unchanged.
TEST(KestovaJson, RedactedReplyTouchesOnlyTheSessionId) {
  struct Case {
    std::string raw, want;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"ok":true,"access_session":{"session_id":"abcdefghijkl","uid":1}})",
            R"({"ok":true,"access_session":{"session_id":"abcd...ijkl","uid":1}})"},
           {R"({"access_session":{"session_id":"short"}})", R"({"access_session":{"session_id":"****"}})"},
           {R"({"access_session":{"session_id":""}})", R"({"access_session":{"session_id":""}})"},
           {R"({"access_session":{"session_id":7}})", R"({"access_session":{"session_id":7}})"},
           {R"({"access_session":null,"status":{"session_id":"abcdefghijkl"}})",
            R"({"access_session":null,"status":{"session_id":"abcdefghijkl"}})"},
           {R"([1])", R"([1])"},
       }) {
    EXPECT_EQ(redactedReply(decoded(c.raw)), decoded(c.want)) << c.raw;
  }
}

// ---- storing the access session a reply carries ----

std::string accessReply(int64_t uid, const std::string& id, const std::string& url, int64_t expires, int64_t refresh) {
  // Encoding through the protocol type escapes odd bytes, so a URL with a control character still
  // arrives as valid JSON and is refused by the store's own check instead of the decoder.
  base::Json session = ipc::ToJson(ipc::AccessSession{
      .UserID = uid, .SessionID = id, .AdapterURL = url, .ExpiresAtMs = expires, .RefreshAfterMs = refresh});
  return R"({"ok":true,"message":"xray started","access_session":)" + base::Encode(session) + "}\n";
}

// Follows one session through two commands: connect stores what the daemon returned, and the next
// refresh must send exactly that back before its own reply replaces it.
TEST(KestovaAccessSession, StoresTheReturnedSessionBeforePrinting) {
  UserFiles files;
  files.SaveSession(42, kToken);
  const std::string id = "sess0123456789abcdefghijklmnopqrstuv6789";  // 40 characters
  // The URL has a blank at each end to separate the two uses of the reply: the printed line shows
  // it as received, while the stored value is trimmed.
  ScriptedDaemon daemon(accessReply(42, id, " https://adapter.example.net ", 1700000000000, 1699999000000));
  RunResult got = RunKestova({"-socket", daemon.path(), "connect", "us"}, files.Env());
  ASSERT_EQ(got.status, 0) << got;
  EXPECT_EQ(got.out,
            "xray started\naccess_uid: 42\naccess_session: sess...6789\n"
            "access_adapter_url:  https://adapter.example.net \n"
            "access_expires_at_ms: 1700000000000\naccess_refresh_after_ms: 1699999000000\n");
  base::Result<auth::Session> stored = auth::Load(files.sessionPath);
  ASSERT_THAT(stored, IsOk());
  EXPECT_EQ(stored->UserID, 42);
  // The login token is not part of the reply, so it has to survive the merge. Losing it would
  // leave the user logged out after a successful connect.
  EXPECT_EQ(stored->Token, kToken);
  EXPECT_EQ(stored->AccessSessionID, id);
  EXPECT_EQ(stored->AccessAdapterURL, "https://adapter.example.net");
  EXPECT_EQ(stored->AccessExpiresAtMs, 1700000000000);
  EXPECT_EQ(stored->AccessRefreshAfterMs, 1699999000000);
  EXPECT_EQ(PermOf(files.sessionPath), 0600u);
  // No file with the ".session-" prefix may remain beside the session file once the store is done.
  EXPECT_TRUE(talvoro::testing::NamesStartingWith(files.dir.Sub("talvoro"), ".session-").empty());

  // The next refresh (default paths, no -session) sends the stored id; a
  // refresh reply without an adapter URL keeps the stored one.
  daemon.SetReply(accessReply(0, "sess-refreshed-0001", "", 1800000000000, 0));
  // This reply has uid 0, an empty URL and a refresh time of 0. The uid is accepted without a
  // mismatch, since 0 means the daemon named no user.
  got = RunKestova({"-socket", daemon.path(), "refresh"}, files.Env());
  ASSERT_EQ(got.status, 0) << got;
  // Both runs used the same daemon, so the refresh is the second entry. The count is asserted
  // before that entry is read.
  ASSERT_EQ(daemon.Requests().size(), 2u);
  EXPECT_EQ(daemon.Requests()[1], encoded({.Command = "refresh",
                                           .Access = ipc::Access{.UserID = 42,
                                                                 .SessionToken = kToken,
                                                                 .AccessSessionID = id,
                                                                 .AdapterURL = "https://adapter.example.net",
                                                                 .Device = files.Device()}}));
  stored = auth::Load(files.sessionPath);
  ASSERT_THAT(stored, IsOk());
  EXPECT_EQ(stored->AccessSessionID, "sess-refreshed-0001");
  EXPECT_EQ(stored->AccessAdapterURL, "https://adapter.example.net");
  EXPECT_EQ(stored->AccessExpiresAtMs, 1800000000000);
  // A refresh time of 0 replaces the old 1699999000000, unlike the empty adapter URL, which leaves
  // the stored one in place.
  EXPECT_EQ(stored->AccessRefreshAfterMs, 0);
}

TEST(KestovaAccessSession, AFailedStoreLeavesTheSessionFileIntact) {
  struct Case {
    const char* what;
    std::string reply;
    std::string err;
  };
  // Each reply is ok in itself and fails one check of the store: an expiry of 0, a uid other than
  // the local 7, or a control character in the adapter URL. The message names the store as the
  // step that failed, because the daemon's own work succeeded.
  const std::vector<Case> cases = {
      {"no expiry", accessReply(7, "sess-abcdefgh", "", 0, 0),
       "kestova: failed to persist access session: access expiry is required\n"},
      {"other user", accessReply(8, "sess-abcdefgh", "", 1700000000000, 0),
       "kestova: failed to persist access session: access session uid mismatch: local=7 remote=8\n"},
      {"bad adapter url", accessReply(7, "sess-abcdefgh", "https://a.example/\x01", 1700000000000, 0),
       "kestova: failed to persist access session: access adapter url contains invalid characters\n"},
  };
  for (const Case& c : cases) {
    UserFiles files;
    // Every access field gets an old value that differs from the replies, so a partly written
    // session would show in the text comparison.
    files.SaveSession(7, kToken, "old-session-id-1", "https://old.example.net", 1600000000000, 0);
    const std::string before = files.SessionText();
    ScriptedDaemon daemon(c.reply);
    // The files are named with -session and -device here instead of through the environment, so
    // the explicit paths are covered as well.
    RunResult got =
        RunKestova({"-socket", daemon.path(), "-session", files.sessionPath, "-device", files.devicePath, "connect"});
    EXPECT_EQ(got.status, 1) << c.what << "\n" << got;
    // The reply's "xray started" must not appear: the store comes first, and its failure ends the
    // command before printing.
    EXPECT_EQ(got.out, "") << c.what;
    EXPECT_EQ(got.err, c.err) << c.what;
    EXPECT_EQ(files.SessionText(), before) << c.what;
    EXPECT_TRUE(talvoro::testing::NamesStartingWith(files.dir.Sub("talvoro"), ".session-").empty());
  }
}

// Three conditions must hold before a session is stored: the command is backed by the provider,
// the reply is ok, and the session id is not empty. Each case breaks one of them. The empty id is
// no error, so plan still returns 0.
TEST(KestovaAccessSession, OnlyProviderCommandsOnSuccessStore) {
  UserFiles files;
  files.SaveSession(7, kToken);
  const std::string before = files.SessionText();
  struct Case {
    std::vector<std::string> args;
    std::string reply;
    int status;
  };
  // Uid 7 matches the stored user and the expiry is not zero, so the store's own checks would
  // accept this session. Only the command or the failed reply keeps it out of the file.
  const std::string session = R"("access_session":{"uid":7,"session_id":"sess-abcdefgh","expires_at_ms":5})";
  for (const Case& c : std::vector<Case>{
           {{"status"}, R"({"ok":true,)" + session + "}", 0},
           {{"connect"}, R"({"ok":false,"error":"adapter down",)" + session + "}", 1},
           {{"plan"}, R"({"ok":true,"access_session":{"uid":7,"session_id":""}})", 0},
       }) {
    ScriptedDaemon daemon(c.reply);
    std::vector<std::string> args = {"-socket", daemon.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult got = RunKestova(args, files.Env());
    EXPECT_EQ(got.status, c.status) << got;
    EXPECT_EQ(files.SessionText(), before) << ::testing::PrintToString(c.args);
  }
}

// ---- unusable session and device files ----

TEST(KestovaUserFiles, UnusableFilesStopBeforeTheDaemon) {
  struct Case {
    const char* what;
    // Prepares the unusable file in a fresh fixture. The expected error is a function as well,
    // because some messages contain the fixture's temporary path.
    std::function<void(const UserFiles&)> setUp;
    std::function<std::string(const UserFiles&)> err;
  };
  // Order matters in the device rows: a good session is saved first, so the session checks pass
  // and the failure can only come from the device file. A null error function means that only the
  // "kestova: " prefix is checked.
  const std::vector<Case> cases = {
      {"no session file", [](const UserFiles&) {},
       [](const UserFiles& f) { return "kestova: lstat " + f.sessionPath + ": No such file or directory\n"; }},
      {"session readable by others",
       [](const UserFiles& f) {
         f.SaveSession(42, kToken);
         std::filesystem::permissions(f.sessionPath, std::filesystem::perms(0644));
       },
       [](const UserFiles&) { return std::string("kestova: session file has unsafe permissions: -rw-r--r--\n"); }},
      {"session is a directory", [](const UserFiles& f) { std::filesystem::create_directories(f.sessionPath); },
       [](const UserFiles&) { return std::string("kestova: session file is not regular: drwxr-xr-x\n"); }},
      {"session is corrupt",
       [](const UserFiles& f) {
         // Written by hand because the fixture can only save well-formed sessions, so the
         // directory must be created first. Without it the write would fail, and the case would
         // test a missing file instead.
         std::filesystem::create_directories(f.dir.Sub("talvoro"));
         WriteFile(f.sessionPath, R"({"uid":42,"token":)");
       },
       [](const UserFiles&) { return "kestova: " + decoderError(R"({"uid":42,"token":)") + "\n"; }},
      {"session of the wrong type",
       [](const UserFiles& f) {
         std::filesystem::create_directories(f.dir.Sub("talvoro"));
         WriteFile(f.sessionPath, R"({"uid":"42","token":"abc"})");
       },
       [](const UserFiles&) {
         return std::string("kestova: json: cannot unmarshal string into Session.uid of type integer\n");
       }},
      {"session without uid", [](const UserFiles& f) { f.SaveSession(0, kToken); },
       [](const UserFiles&) {
         return std::string("kestova: session missing uid; run kestova login --account ACCOUNT --password-stdin\n");
       }},
      {"device file is corrupt",
       [](const UserFiles& f) {
         f.SaveSession(42, kToken);
         WriteFile(f.devicePath, "{not json");
       },
       nullptr},
      {"device file readable by others",
       [](const UserFiles& f) {
         f.SaveSession(42, kToken);
         // Mode 0640 gives read access to the group alone, and that is already too much. The
         // content is harmless JSON, so the permissions are what stops the run.
         WriteFile(f.devicePath, "{}", 0640);
       },
       [](const UserFiles&) {
         return std::string("kestova: device identity file has unsafe permissions: -rw-r-----\n");
       }},
  };
  for (const Case& c : cases) {
    UserFiles files;
    c.setUp(files);
    // Joins path and content of whichever of the two is a regular file. A missing file or a
    // directory adds nothing, so a file that a failing command creates shows up as a difference,
    // just like a changed one.
    auto snapshot = [&files] {
      std::string all;
      for (const std::string& p : {files.sessionPath, files.devicePath}) {
        if (std::filesystem::is_regular_file(p)) all += p + "=" + ReadFile(p) + ";";
      }
      return all;
    };
    const std::string before = snapshot();
    ScriptedDaemon daemon(kOK);
    // The three commands share one fixture that was set up once, so each must fail in the same way
    // as the one before it. A command that repaired or replaced the bad file would make the next
    // one behave differently.
    for (std::string command : {"connect", "plan", "refresh"}) {
      RunResult got = RunKestova({"-socket", daemon.path(), command}, files.Env());
      EXPECT_EQ(got.status, 1) << c.what << " " << command << "\n" << got;
      EXPECT_EQ(got.out, "") << c.what;
      if (c.err) {
        EXPECT_EQ(got.err, c.err(files)) << c.what;
      } else {
        EXPECT_THAT(got.err, ::testing::StartsWith("kestova: ")) << c.what;
      }
    }
    // The credentials are checked before the socket is used, so none of the three commands may
    // have sent anything to the daemon.
    EXPECT_TRUE(daemon.Requests().empty()) << c.what;
    EXPECT_EQ(snapshot(), before) << c.what;
  }
}

// Calls the store directly to cover its uid rules, with no daemon or printing involved. The steps
// build on each other: uid 0 becomes 9, then 10 is refused, then 0 is accepted and 9 stays.
TEST(KestovaAccessSession, PersistAccessSessionChecks) {
  UserFiles files;
  EXPECT_THAT(persistAccessSession(files.sessionPath, 1, "s-123456789", "", 5, 0),
              ::testing::Not(IsOk()));  // no session file
  files.SaveSession(0, kToken);
  // An expiry of 5 ms after the epoch is accepted, and so is a refresh time later than the expiry.
  // The store asks for a nonzero expiry but does not compare the times with the clock or with each
  // other.
  ASSERT_THAT(persistAccessSession(files.sessionPath, 9, "s-123456789", "", 5, 6), IsOk());
  base::Result<auth::Session> stored = auth::Load(files.sessionPath);
  ASSERT_THAT(stored, IsOk());
  EXPECT_EQ(stored->UserID, 9);  // a stored uid of 0 takes the reply's
  // The uid 9 taken over in the step above now binds the file to that user, so a session for uid
  // 10 is refused.
  EXPECT_THAT(persistAccessSession(files.sessionPath, 10, "s-123456789", "", 5, 6),
              HasError("access session uid mismatch: local=9 remote=10"));
  // The very short id "s-2" is accepted too: the redacted form depends on an id's length, the
  // store does not.
  ASSERT_THAT(persistAccessSession(files.sessionPath, 0, "s-2", "", 5, 6), IsOk());
  EXPECT_EQ(auth::Load(files.sessionPath)->UserID, 9);  // a reply uid of 0 leaves it
}

}  // namespace
}  // namespace talvoro::kestova
