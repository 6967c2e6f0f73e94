/*
 * Runs the account commands against a fake account proxy, a scripted daemon and temporary user
 * files, then compares exit status, output, the stored files and the requests that arrived.
 * In-process tests reach the proxy through overridden auth settings, while tests using RunKestova
 * pass the endpoint, trust store or socket as arguments and environment. Proxy replies are built
 * field by field as protobuf bytes, so a field can be left out on purpose. Because the proxy and
 * the daemon record what they receive, the tests can also show that refused input sent nothing.
 * The listing functions and the password reader are called directly.
 */
#include "cmd/kestova/account_commands.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "auth/login.h"
#include "auth/proto.h"
#include "auth/settings.h"
#include "auth/testing/fake_proxy.h"
#include "base/timefmt.h"
#include "cmd/kestova/testing.h"
#include "ipc/protocol.h"
#include "tests/auth/https_server.h"
#include "tests/auth/tls_certs.h"

namespace talvoro::kestova {
namespace {

using talvoro::auth::testing::DecodeProxyRequest;
using talvoro::auth::testing::ProxyCall;
using talvoro::auth::testing::ProxyReply;
using talvoro::auth::testing::SettingsWith;
using talvoro::auth::testing::TestTrust;
using talvoro::kestova::testing::InProcess;
using talvoro::kestova::testing::RunKestova;
using talvoro::kestova::testing::RunResult;
using talvoro::kestova::testing::ScriptedDaemon;
using talvoro::kestova::testing::UserFiles;
using talvoro::testing::HasError;
using talvoro::testing::IsOk;
using talvoro::testing::MakeIssued;
using talvoro::testing::MakeSelfSigned;
using talvoro::testing::NamesStartingWith;
using talvoro::testing::PermOf;
using talvoro::testing::ReceivedRequest;
using talvoro::testing::Reply;
using talvoro::testing::ServerSpec;
using talvoro::testing::TempDir;
using talvoro::testing::TestCert;
using talvoro::testing::TestHTTPServer;
using talvoro::testing::WriteFile;

// Its ends show up in the redacted form "tok-...9xyz" that the login tests expect; the middle must
// not appear in the output.
constexpr const char* kLoginToken = "tok-LOGIN-abcdef-9xyz";

// Protobuf builder for the proxy's replies.
struct Msg {
  std::string data;
  // Appends an integer field. Returning *this lets calls be chained, and fields appear in the
  // order of the calls.
  Msg& v(uint64_t number, int64_t value) {
    auth::appendVarintField(data, number, static_cast<uint64_t>(value));
    return *this;
  }
  // Appends a length-delimited field, used for text and for nested messages alike: a nested
  // message is simply the `data` of another Msg.
  Msg& b(uint64_t number, std::string_view value) {
    auth::appendBytesField(data, number, value);
    return *this;
  }
};

// Zero and empty arguments leave their field out instead of writing a default, which is how the
// tests produce a reply without a uid or email. The user message is field 2 of the reply and is
// present even when it has no fields; a nonzero `ret` in field 1 stands for a refusal.
std::string loginReply(int64_t ret, int64_t uid, std::string_view token, std::string_view email) {
  Msg user;
  if (uid != 0) user.v(1, uid);
  if (!token.empty()) user.b(2, token);
  if (!email.empty()) user.b(13, email);
  Msg reply;
  if (ret != 0) reply.v(1, ret);
  return reply.b(2, user.data).data;
}

std::string cluster(std::string_view name, std::string_view show) { return Msg().b(1, name).b(9, show).data; }

// The clusters are written as a repeated field 2, so their order here is the order in which the
// listing shows them.
std::string region(std::string_view name, const std::vector<std::string>& clusters) {
  Msg m;
  m.b(1, name);
  for (const std::string& c : clusters) m.b(2, c);
  return m.data;
}

// The account RPC proxy on loopback over TLS. It answers a login with the
// payload the test sets and a server-list call with its own payload.
class AccountProxy {
 public:
  // The handler captures `this`, so the proxy has to stay at one address for as long as the server
  // runs.
  explicit AccountProxy(const TestCert* cert) : server_([this](const ReceivedRequest& r) { return answer(r); }, cert) {}

  // Takes the lock because a request may be answered while the test changes the payload. The new
  // payload applies to later requests too, until it is set again.
  void SetLogin(std::string payload) {
    std::lock_guard lock(mu_);
    login_ = std::move(payload);
  }
  void SetServers(std::string payload) {
    std::lock_guard lock(mu_);
    servers_ = std::move(payload);
  }
  // Decodes the server's own record on each call. It does not touch the payloads and so needs no
  // lock on mu_.
  std::vector<ProxyCall> Calls() const {
    std::vector<ProxyCall> calls;
    for (const ReceivedRequest& r : server_.Requests()) calls.push_back(DecodeProxyRequest(r));
    return calls;
  }
  std::string URL() const { return server_.URL(); }

 private:
  // Whatever is not signup.LoginByUid gets the server-list payload, so a call with an unexpected
  // method is noticed through the recorded calls rather than here.
  Reply answer(const ReceivedRequest& r) {
    ProxyCall call = DecodeProxyRequest(r);
    std::lock_guard lock(mu_);
    return ProxyReply(call.method == "signup.LoginByUid" ? login_ : servers_);
  }

  mutable std::mutex mu_;  // guards login_ and servers_
  std::string login_;
  std::string servers_;
  // Declared last so that it is built after the mutex and payloads its handler uses, and destroyed
  // before them.
  TestHTTPServer server_;
};

// A proxy presenting a certificate whose digest is the pinned one, with
// the built-in endpoint list pointing at it, as the account package's own
// tests reach their proxy.
class PinnedAccountProxy : public ::testing::Test {
 protected:
  // The order of the members matters: the proxy presents this certificate, and the settings need
  // both the proxy's URL and the certificate's digest.
  TestCert leaf_ = MakeSelfSigned(ServerSpec({"127.0.0.1"}));
  AccountProxy proxy_{&leaf_};
  // Overrides the auth settings for the length of a test, so commands without --auth-url arrive at
  // proxy_ and accept its self-signed certificate by digest.
  auth::ScopedSettings settings_{SettingsWith({proxy_.URL()}, leaf_.SHA256Hex())};
  UserFiles files_;
  InProcess run_;
};

// Uses the same device::RedactID as the commands, so the expected text follows the device file
// without spelling out an id.
std::string redactedDevice(const UserFiles& files) { return device::RedactID(files.Device().DevUUID); }

// ---- login ----

TEST_F(PinnedAccountProxy, LoginStoresTheSessionInEveryAcceptedForm) {
  // The uid 77 differs from the accounts typed below, which shows that the stored one comes from
  // the reply. The blanks around the email must be gone from both the output and the file.
  proxy_.SetLogin(loginReply(0, 77, kLoginToken, " user@example.net "));
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::map<std::string, std::string> vars;
    // What the request has to carry, as opposed to what was typed.
    std::string account, password;
  };
  // The first input has a second line and a CR LF, of which only "pw one" may be sent. The third
  // has no line feed and keeps its blanks. The forms also vary where the account stands, one or
  // two dashes, and "=" against a separate word.
  const std::vector<Case> cases = {
      {{"login", "--account", "42", "--password-stdin"}, "pw one\r\nsecond line\n", {}, "42", "pw one"},
      {{"login", "42", "--password-stdin"}, "pw\n", {}, "42", "pw"},
      {{"login", "-password-stdin", "-account=user@example.net"}, " spaced pw ", {}, "user@example.net", " spaced pw "},
      {{"login", "--account", "42", "--password", "argpw"}, "", {{"KESTOVA_ALLOW_PASSWORD_ARG", "1"}}, "42", "argpw"},
  };
  for (const Case& c : cases) {
    // An earlier session with an access session is replaced whole.
    files_.SaveSession(5, "tok-old-session-0000", "old-access-id", "https://old.example.net", 1600000000000, 0);
    // The inode before the login is compared with the one afterwards, to tell a replaced file from
    // one rewritten in place.
    struct stat before {};
    ASSERT_EQ(::stat(files_.sessionPath.c_str(), &before), 0);
    // A copy, so that the environment of one case does not reach the next.
    InProcess run = run_;
    run.vars = c.vars;
    // The proxy keeps its record across the cases, so the check is for one more call than before,
    // not for a fixed count.
    size_t callsBefore = proxy_.Calls().size();
    RunResult got = run.Run(files_.Flags(c.args), c.input);
    ASSERT_EQ(got.status, 0) << ::testing::PrintToString(c.args) << "\n" << got;
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.out, "login stored\nuid: 77\nemail: user@example.net\ntoken: tok-...9xyz\ndevice_id: " +
                           redactedDevice(files_) + "\n");
    std::vector<ProxyCall> calls = proxy_.Calls();
    ASSERT_EQ(calls.size(), callsBefore + 1);
    EXPECT_EQ(calls.back().method, "signup.LoginByUid");
    // Comparing the encoded body covers account and password together: a line ending left on the
    // password would change the bytes.
    EXPECT_EQ(calls.back().body, auth::encodeLoginByAccountRequest(c.account, c.password));

    base::Result<auth::Session> stored = auth::Load(files_.sessionPath);
    ASSERT_THAT(stored, IsOk());
    EXPECT_EQ(stored->UserID, 77);
    EXPECT_EQ(stored->Email, "user@example.net");
    EXPECT_EQ(stored->Token, kLoginToken);
    // The earlier session had an access id and adapter URL; keeping them would tie the new login
    // to an access session of the old one.
    EXPECT_EQ(stored->AccessSessionID, "");
    EXPECT_EQ(stored->AccessAdapterURL, "");
    EXPECT_TRUE(stored->CreatedAt.has_value());
    EXPECT_EQ(PermOf(files_.sessionPath), 0600u);
    EXPECT_EQ(PermOf(files_.devicePath), 0600u);
    // Replaced by a rename: a new file, no temporary left behind, and the
    // password nowhere in it.
    struct stat after {};
    ASSERT_EQ(::stat(files_.sessionPath.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_TRUE(NamesStartingWith(files_.dir.Sub("talvoro"), ".session-").empty());
    // Works because none of the passwords is part of the token, the email or the field names; a
    // new case has to keep to that.
    EXPECT_EQ(files_.SessionText().find(c.password), std::string::npos);
  }
}

// The JSON object carries the same fields in the same order as the text, with the message as its
// first member.
TEST_F(PinnedAccountProxy, LoginPrintsTheSameFieldsAsJSON) {
  proxy_.SetLogin(loginReply(0, 77, kLoginToken, "user@example.net"));
  RunResult got = run_.Run(files_.Flags({"-json", "login", "--account", "42", "--password-stdin"}), "pw\n");
  ASSERT_EQ(got.status, 0) << got;
  EXPECT_EQ(got.out, R"({"message":"login stored","uid":77,"email":"user@example.net","token":"tok-...9xyz",)"
                     R"("device_id":")" +
                         redactedDevice(files_) + "\"}\n");
  // The redacted form above already implies this; the search also covers the token turning up
  // anywhere else in the output.
  EXPECT_EQ(got.out.find(kLoginToken), std::string::npos);

  // A failure under -json leaves standard output empty, and the message goes to standard error as
  // plain text.
  proxy_.SetLogin(loginReply(207, 0, "", ""));
  RunResult refused = run_.Run(files_.Flags({"-json", "login", "--account", "42", "--password-stdin"}), "pw\n");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "kestova: login failed ret=207 (online device limit exceeded)\n");
}

TEST_F(PinnedAccountProxy, AFailedLoginLeavesTheEarlierSessionIntact) {
  files_.SaveSession(5, "tok-old-session-0000", "old-access-id", "https://old.example.net", 1600000000000, 0);
  // The whole text is kept, so that a change to a single field of the file would be noticed.
  const std::string before = files_.SessionText();
  struct Case {
    const char* what;
    std::string payload;
    std::string err;
  };
  // The three replies fail at different points: the refusal code, a missing uid beside a good
  // token, and a token with a blank in it. In the last two the service reports success and the
  // client itself turns the reply down.
  for (const Case& c : std::vector<Case>{
           {"rejected", loginReply(207, 0, "", ""), "kestova: login failed ret=207 (online device limit exceeded)\n"},
           {"no uid", loginReply(0, 0, kLoginToken, ""), "kestova: login response missing uid\n"},
           {"bad token", loginReply(0, 77, "bad token", ""),
            "kestova: login response has invalid token: token contains invalid characters\n"},
       }) {
    proxy_.SetLogin(c.payload);
    RunResult got = run_.Run(files_.Flags({"login", "--account", "42", "--password-stdin"}), "sekrit-pw\n");
    EXPECT_EQ(got.status, 1) << c.what << "\n" << got;
    EXPECT_EQ(got.out, "") << c.what;
    EXPECT_EQ(got.err, c.err) << c.what;
    EXPECT_EQ(files_.SessionText(), before) << c.what;
  }
  // An unreachable proxy: the transport error names no secret.
  auth::ScopedSettings unreachable(
      SettingsWith({"https://127.0.0.1:" + std::to_string(talvoro::testing::UnusedPort())}, leaf_.SHA256Hex()));
  // The settings now name a port nobody listens on. Only the prefix of the message is compared, as
  // the rest depends on the system, but the password must not be in it.
  RunResult got = run_.Run(files_.Flags({"login", "--account", "42", "--password-stdin"}), "sekrit-pw\n");
  EXPECT_EQ(got.status, 1) << got;
  EXPECT_THAT(got.err, ::testing::StartsWith("kestova: "));
  EXPECT_EQ(got.err.find("sekrit-pw"), std::string::npos);
  EXPECT_EQ(files_.SessionText(), before);
}

TEST_F(PinnedAccountProxy, LoginInputErrors) {
  // Taken from a real -help run, so the cases that end in the usage text need no copy of it here.
  const std::string usageOfLogin = [] {
    // The parser's own listing, as the program prints it.
    InProcess run;
    return run.Run({"login", "-help"}).err;
  }();
  // Makes sure the listing is really there; were it empty, the cases appending it would compare
  // against too little.
  EXPECT_THAT(usageOfLogin, ::testing::StartsWith("Usage of login:\n  -account string\n"));
  EXPECT_THAT(usageOfLogin, ::testing::HasSubstr("  -uid int\n"));

  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::map<std::string, std::string> vars;
    int status;
    std::string err;
  };
  // Status 2 marks a command line refused by the command itself; the import of "bad token" gives
  // 1, because the options are complete and it is the store that refuses the value. "true" does
  // not switch the password option on. After "--" the word --password-stdin is an ordinary word,
  // so the "pw" waiting on the input is not read and the password counts as missing.
  const std::vector<Case> cases = {
      {{"login", "--account", "42"}, "", {}, 2, "kestova: password is required; use --password-stdin\n"},
      {{"login", "--account", "42", "--password-stdin"},
       "",
       {},
       2,
       "kestova: password is required; use --password-stdin\n"},
      {{"login", "--account", "42", "--password-stdin"},
       "\r\n",
       {},
       2,
       "kestova: password is required; use --password-stdin\n"},
      {{"login", "--account", "42", "--password", "x"},
       "",
       {},
       2,
       "kestova: --password is disabled because it leaks via shell history and process lists; use --password-stdin\n"},
      {{"login", "--account", "42", "--password", "x"},
       "",
       {{"KESTOVA_ALLOW_PASSWORD_ARG", "true"}},
       2,
       "kestova: --password is disabled because it leaks via shell history and process lists; use --password-stdin\n"},
      {{"login", "--account", "42", "--password", "x", "--password-stdin"},
       "pw\n",
       {},
       2,
       "kestova: use either --password or --password-stdin, not both\n"},
      {{"login", "--account", "42", "--password-stdin"},
       std::string(5000, 'p'),
       {},
       2,
       "kestova: password exceeds 4096 bytes\n"},
      {{"login", "--token", "tok-abcdefgh-1234"},
       "",
       {},
       2,
       "kestova: token import is disabled; use password login or set KESTOVA_ALLOW_TOKEN_IMPORT=1 for development\n"},
      {{"login", "--token", "tok-abcdefgh-1234"},
       "",
       {{"KESTOVA_ALLOW_TOKEN_IMPORT", "1"}},
       2,
       "kestova: token import requires --uid UID --token TOKEN\n"},
      {{"login", "--uid", "5"},
       "",
       {{"KESTOVA_ALLOW_TOKEN_IMPORT", "1"}},
       2,
       "kestova: token import requires --uid UID --token TOKEN\n"},
      {{"login", "--uid", "-3", "--token", "tok-abcdefgh-1234"},
       "",
       {{"KESTOVA_ALLOW_TOKEN_IMPORT", "1"}},
       2,
       "kestova: token import requires --uid UID --token TOKEN\n"},
      {{"login", "--uid", "5", "--token", "bad token"},
       "",
       {{"KESTOVA_ALLOW_TOKEN_IMPORT", "1"}},
       1,
       "kestova: token contains invalid characters\n"},
      {{"login", "-bogus"}, "", {}, 2, "flag provided but not defined: -bogus\n" + usageOfLogin},
      {{"login", "-account"}, "", {}, 2, "flag needs an argument: -account\n" + usageOfLogin},
      {{"login", "--account", "42", "--", "--password-stdin"},
       "pw\n",
       {},
       2,
       "kestova: password is required; use --password-stdin\n"},
  };
  // A session is in place beforehand so that the loop can show it survives each refused command
  // unchanged.
  files_.SaveSession(5, "tok-old-session-0000");
  const std::string before = files_.SessionText();
  for (const Case& c : cases) {
    InProcess run;
    run.vars = c.vars;
    RunResult got = run.Run(files_.Flags(c.args), c.input);
    EXPECT_EQ(got.status, c.status) << ::testing::PrintToString(c.args) << "\n" << got;
    EXPECT_EQ(got.out, "") << ::testing::PrintToString(c.args);
    EXPECT_EQ(got.err, c.err) << ::testing::PrintToString(c.args);
    EXPECT_EQ(files_.SessionText(), before);
  }
  // Each case has to be stopped before the network, including the one whose password is too long.
  EXPECT_TRUE(proxy_.Calls().empty());
}

TEST(LoginPassword, ReadsOneLineOfStandardInput) {
  struct Case {
    std::string input;
    std::string want;
    const char* error;
    // Checked as the file offset after the call, so reading ahead would show as a larger number.
    off_t consumed;  // bytes taken from the input
  };
  // "pw\r\nsecond\n" takes 4 bytes and leaves the second line. In "a\rb\r\r\n" both trailing
  // carriage returns go while the inner one stays. 4095 bytes plus CR LF are 4097 and pass; 4096
  // plus CR LF reach the read limit of 4098 and are refused. The input of 5001 bytes also stops at
  // 4098.
  const std::vector<Case> cases = {
      {"pw\r\nsecond\n", "pw", nullptr, 4},
      {"pw\n\r\n", "pw", nullptr, 3},
      {"a\rb\r\r\n", "a\rb", nullptr, 6},
      {"  pw  \n", "  pw  ", nullptr, 7},
      {"no line feed", "no line feed", nullptr, 12},
      {std::string(4096, 'p') + "\n", std::string(4096, 'p'), nullptr, 4097},
      {std::string(4095, 'p') + "\r\n", std::string(4095, 'p'), nullptr, 4097},
      {std::string(4096, 'p') + "\r\n", "", "password exceeds 4096 bytes", 4098},
      {std::string(4097, 'p'), std::string(4097, 'p'), nullptr, 4097},  // the login call refuses it
      {std::string(4098, 'p'), "", "password exceeds 4096 bytes", 4098},
      {std::string(5000, 'p') + "\n", "", "password exceeds 4096 bytes", 4098},
  };
  for (const Case& c : cases) {
    // A regular file stands in for standard input because it has an offset that lseek can report,
    // which a pipe has not.
    TempDir dir;
    WriteFile(dir.Sub("in"), c.input);
    auto fd = base::OpenFile(dir.Sub("in"), O_RDONLY);
    ASSERT_THAT(fd, IsOk());
    Env env;
    env.stdinFd = fd->get();
    // No environment switch is set, which shows that reading from standard input needs none.
    env.getenv = [](const char*) { return std::nullopt; };
    base::Result<std::string> got = loginPasswordValue(env, "", true);
    if (c.error != nullptr) {
      EXPECT_THAT(got, HasError(c.error));
    } else {
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(*got, c.want);
    }
    // The offset is checked for refused input as well, where reading stops at 4098 bytes however
    // much more there is.
    EXPECT_EQ(::lseek(fd->get(), 0, SEEK_CUR), c.consumed) << c.input.substr(0, 20);
  }
}

TEST(LoginTokenImport, StoresTheTokenWithoutTheService) {
  UserFiles files;
  InProcess run;
  // Without this switch the same command ends with status 2, as LoginInputErrors shows.
  run.vars = {{"KESTOVA_ALLOW_TOKEN_IMPORT", "1"}};
  // The blanks around the token are dropped before it is stored. The account is ignored on this
  // path: "x" appears neither in the output nor as the email, and no password is asked for.
  RunResult got = run.Run(files.Flags({"login", "--uid", "5", "--token", " tok-abcdefgh-1234 ", "--account", "x"}));
  ASSERT_EQ(got.status, 0) << got;
  EXPECT_EQ(got.out, "login token imported\nuid: 5\ntoken: tok-...1234\ndevice_id: " + redactedDevice(files) + "\n");
  base::Result<auth::Session> stored = auth::Load(files.sessionPath);
  ASSERT_THAT(stored, IsOk());
  EXPECT_EQ(stored->UserID, 5);
  EXPECT_EQ(stored->Token, "tok-abcdefgh-1234");
  EXPECT_EQ(stored->Email, "");
  EXPECT_EQ(PermOf(files.sessionPath), 0600u);
}

TEST(LoginTokenImport, PrintsJSON) {
  UserFiles files;
  InProcess run;
  run.vars = {{"KESTOVA_ALLOW_TOKEN_IMPORT", "1"}};
  // -pretty without -json is enough to get JSON, indented by two spaces.
  RunResult got = run.Run(files.Flags({"-pretty", "login", "--uid", "5", "--token", "tok-abcdefgh-1234"}));
  ASSERT_EQ(got.status, 0) << got;
  EXPECT_EQ(got.out,
            "{\n  \"message\": \"login token imported\",\n  \"uid\": 5,\n  \"token\": \"tok-...1234\",\n"
            "  \"device_id\": \"" +
                redactedDevice(files) + "\"\n}\n");
}

TEST(LoginProcess, ReachesTheProxyGivenByAuthURLThroughTheTrustStore) {
  // The certificate is issued by this root instead of being pinned, so the connection can succeed
  // only through the trust store.
  TestTrust trust;
  TestCert leaf = MakeIssued(ServerSpec({"127.0.0.1"}), trust.root);
  AccountProxy proxy(&leaf);
  proxy.SetLogin(loginReply(0, 77, kLoginToken, ""));
  UserFiles files;
  files.SaveSession(5, "tok-old-session-0000");
  std::vector<std::string> env = files.Env();
  // Makes the test root the trusted one; the empty directory in the next variable keeps the
  // system's certificate directory out of the result.
  env.push_back("SSL_CERT_FILE=" + trust.rootFile);
  env.push_back("SSL_CERT_DIR=" + trust.emptyDir);
  // The only test here that passes --auth-url, and with it the proxy's address reaches the command
  // without changed settings.
  RunResult got = RunKestova({"login", "42", "--auth-url", proxy.URL(), "--password-stdin"}, env, "pw\n");
  ASSERT_EQ(got.status, 0) << got;
  EXPECT_EQ(got.out, "login stored\nuid: 77\ntoken: tok-...9xyz\ndevice_id: " + redactedDevice(files) + "\n");
  ASSERT_EQ(proxy.Calls().size(), 1u);
  EXPECT_EQ(proxy.Calls()[0].body, auth::encodeLoginByAccountRequest("42", "pw"));
  EXPECT_EQ(auth::Load(files.sessionPath)->UserID, 77);

  // A proxy whose certificate neither matches the pin nor chains to a
  // trusted root is never sent the password.
  TestCert stranger = MakeIssued(ServerSpec({"127.0.0.1"}), trust.stranger);
  // Same address and host name as the first proxy, so the issuer is what sets the two apart.
  AccountProxy untrusted(&stranger);
  const std::string before = files.SessionText();
  got = RunKestova({"login", "42", "--auth-url", untrusted.URL(), "--password-stdin"}, env, "pw\n");
  EXPECT_EQ(got.status, 1) << got;
  // No recorded call means that the connection ended before a request carrying the password was
  // sent.
  EXPECT_TRUE(untrusted.Calls().empty());
  EXPECT_EQ(files.SessionText(), before);
}

// ---- account ----

TEST(Account, ShowsWhatIsStoredLocally) {
  UserFiles files;
  InProcess run;
  // Without a session the command still succeeds: being logged out is an answer, not an error.
  RunResult none = run.Run(files.Flags({"account"}));
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "logged_in: false\n");
  // Asking for the account must not create a device identity as a side effect.
  EXPECT_FALSE(std::filesystem::exists(files.devicePath));

  files.SaveSession(42, "tok-account-abcd-wxyz");
  // Loaded back because the creation time is set when the file is saved and is not known in
  // advance.
  base::Result<auth::Session> plain = auth::Load(files.sessionPath);
  ASSERT_THAT(plain, IsOk());
  RunResult signedIn = run.Run(files.Flags({"account"}));
  EXPECT_EQ(signedIn.status, 0) << signedIn;
  EXPECT_EQ(signedIn.out, "logged_in: true\nuid: 42\ntoken: tok-...wxyz\ndevice_id: " + redactedDevice(files) +
                              "\ncreated_at: " + base::FormatRFC3339(*plain->CreatedAt) + "\n");

  // The adapter URL is empty and its line must be missing, while the refresh time of 0 is still
  // printed.
  files.SaveSession(42, "tok-account-abcd-wxyz", "access-session-0123-zz99", "", 1700000000000, 0);
  base::Result<auth::Session> withAccess = auth::Load(files.sessionPath);
  ASSERT_THAT(withAccess, IsOk());
  // Extra words after "account" have no effect.
  RunResult access = run.Run(files.Flags({"account", "ignored"}));
  EXPECT_EQ(access.status, 0) << access;
  EXPECT_EQ(access.out, "logged_in: true\nuid: 42\ntoken: tok-...wxyz\ndevice_id: " + redactedDevice(files) +
                            "\naccess_session: acce...zz99\naccess_expires_at_ms: 1700000000000\n"
                            "access_refresh_after_ms: 0\ncreated_at: " +
                            base::FormatRFC3339(*withAccess->CreatedAt) + "\n");
  EXPECT_EQ(access.out.find("tok-account-abcd-wxyz"), std::string::npos);
}

TEST(Account, PrintsTheSameFieldsAsJSON) {
  UserFiles files;
  InProcess run;
  EXPECT_EQ(run.Run(files.Flags({"-json", "account"})).out, "{\"logged_in\":false}\n");

  // Unlike the text test, this one stores an adapter URL, so the object shows the complete set of
  // access members.
  files.SaveSession(42, "tok-account-abcd-wxyz", "access-session-0123-zz99", "https://a.example.net", 1700000000000,
                    1699999000000);
  base::Result<auth::Session> stored = auth::Load(files.sessionPath);
  ASSERT_THAT(stored, IsOk());
  RunResult got = run.Run(files.Flags({"-json", "account"}));
  ASSERT_EQ(got.status, 0) << got;
  EXPECT_EQ(got.out, R"({"logged_in":true,"uid":42,"token":"tok-...wxyz","device_id":")" + redactedDevice(files) +
                         R"(","access_session":"acce...zz99","access_adapter_url":"https://a.example.net",)"
                         R"("access_expires_at_ms":1700000000000,"access_refresh_after_ms":1699999000000,)"
                         R"("created_at":")" +
                         base::FormatRFC3339(*stored->CreatedAt) + "\"}\n");
  EXPECT_EQ(got.out.find("tok-account-abcd-wxyz"), std::string::npos);
  // The access session id is redacted like the token, to "acce...zz99".
  EXPECT_EQ(got.out.find("access-session-0123-zz99"), std::string::npos);

  // A device file that cannot be read: the error alone, as without -json.
  WriteFile(files.devicePath, "[1,2");
  // The session itself is good, so "logged_in" would be true; since the device is loaded before
  // the first member is added, not even a partial object is printed.
  RunResult broken = run.Run(files.Flags({"-json", "account"}));
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.out, "");
  EXPECT_THAT(broken.err, ::testing::StartsWith("kestova: "));
}

TEST(Account, UnusableFiles) {
  struct Case {
    const char* what;
    std::function<void(const UserFiles&)> setUp;
    int status;
    std::string out;
  };
  // A session that cannot be used counts as logged out with status 0, whether its text is broken
  // or its mode lets the group read it. A broken device file beside a good session is an error.
  // The first case creates the directory itself because it does not go through SaveSession.
  const std::vector<Case> cases = {
      {"corrupt session",
       [](const UserFiles& f) {
         std::filesystem::create_directories(f.dir.Sub("talvoro"));
         WriteFile(f.sessionPath, "{");
       },
       0, "logged_in: false\n"},
      {"session readable by others",
       [](const UserFiles& f) {
         f.SaveSession(42, "tok-account-abcd-wxyz");
         std::filesystem::permissions(f.sessionPath, std::filesystem::perms(0640));
       },
       0, "logged_in: false\n"},
      {"corrupt device file",
       [](const UserFiles& f) {
         f.SaveSession(42, "tok-account-abcd-wxyz");
         WriteFile(f.devicePath, "[1,2");
       },
       1, ""},
  };
  for (const Case& c : cases) {
    UserFiles files;
    c.setUp(files);
    // Remembers the device file as set up; an empty string means there was none and skips the
    // comparison at the end.
    std::string device = std::filesystem::exists(files.devicePath) ? talvoro::testing::ReadFile(files.devicePath) : "";
    RunResult got = InProcess{}.Run(files.Flags({"account"}));
    EXPECT_EQ(got.status, c.status) << c.what << "\n" << got;
    EXPECT_EQ(got.out, c.out) << c.what;
    if (c.status != 0) {
      EXPECT_THAT(got.err, ::testing::StartsWith("kestova: ")) << c.what;
    }
    if (!device.empty()) {
      // LoadOrCreate must not replace a file it cannot read, as that would discard the existing
      // identity.
      EXPECT_EQ(talvoro::testing::ReadFile(files.devicePath), device) << c.what;
    }
  }
}

// ---- servers ----

TEST_F(PinnedAccountProxy, ServersPrintsTheList) {
  // Two regions of two clusters, so a limit can cut within the first one. The quote in Am"s shows
  // that names are escaped in the text.
  proxy_.SetServers(Msg()
                        .v(1, 0)
                        .b(2, region("Europe", {cluster("de-fra-1", "Frankfurt 1"), cluster("nl-ams-1", "Am\"s")}))
                        .b(2, region("North America", {cluster("us-nyc-1", "New York"), cluster("us-lax-1", "LA")}))
                        .data);
  files_.SaveSession(42, auth::testing::kSessionToken);
  // Limit 1 leaves three of the four clusters out: the totals still say 4, the region says 2, and
  // the closing line reports 1. North America does not appear at all.
  RunResult got = run_.Run(files_.Flags({"servers", "--limit", "1", "eu.example.net"}));
  ASSERT_EQ(got.status, 0) << got;
  EXPECT_EQ(got.out,
            "section: eu.example.net\nregions: 2\nlines: 4\nregion: \"Europe\" lines=2\n"
            "line: name=\"de-fra-1\" show=\"Frankfurt 1\"\nprinted_lines: 1\n");
  std::vector<ProxyCall> calls = proxy_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "allot.GetClusterRegions");
  // The uid and token sent are those of the saved session.
  EXPECT_EQ(calls[0].uid, 42);
  EXPECT_EQ(calls[0].token, auth::testing::kSessionToken);
  EXPECT_EQ(calls[0].body, auth::encodeGetClusterRegionsRequest("eu.example.net"));

  // A limit of 0 prints everything, so there is no printed_lines at the end. Without a section the
  // default from the settings is both printed and sent.
  RunResult all = run_.Run(files_.Flags({"servers", "-limit=0"}));
  ASSERT_EQ(all.status, 0) << all;
  EXPECT_EQ(all.out, "section: " + auth::CurrentSettings().defaultServerSection +
                         "\nregions: 2\nlines: 4\nregion: \"Europe\" lines=2\n"
                         "line: name=\"de-fra-1\" show=\"Frankfurt 1\"\nline: name=\"nl-ams-1\" show=\"Am\\\"s\"\n"
                         "region: \"North America\" lines=2\nline: name=\"us-nyc-1\" show=\"New York\"\n"
                         "line: name=\"us-lax-1\" show=\"LA\"\n");
  EXPECT_EQ(proxy_.Calls().back().body,
            auth::encodeGetClusterRegionsRequest(auth::CurrentSettings().defaultServerSection));
}

TEST_F(PinnedAccountProxy, ServersPrintsJSON) {
  proxy_.SetServers(Msg()
                        .v(1, 0)
                        .b(2, region("Europe", {cluster("de-fra-1", "Frankfurt 1"), cluster("nl-ams-1", "Am\"s")}))
                        .b(2, region("North America", {cluster("us-nyc-1", "New York")}))
                        .data);
  files_.SaveSession(42, auth::testing::kSessionToken);
  RunResult got = run_.Run(files_.Flags({"-json", "servers", "--limit", "1", "eu.example.net"}));
  // Members follow the order of the text listing. "lines" 2 beside a single entry in "line" is the
  // region cut by the limit.
  ASSERT_EQ(got.status, 0) << got;
  EXPECT_EQ(got.out, R"({"section":"eu.example.net","regions":2,"lines":3,"region":[{"name":"Europe","lines":2,)"
                     R"("line":[{"name":"de-fra-1","show":"Frankfurt 1"}]}],"printed_lines":1})"
                     "\n");
  // The blank makes the section invalid, and the refusal prints no JSON, not even an empty object.
  RunResult failed = run_.Run(files_.Flags({"-json", "servers", "bad section"}));
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "kestova: server section contains invalid characters\n");
}

TEST_F(PinnedAccountProxy, ServersErrors) {
  struct Case {
    std::vector<std::string> args;
    // Whether a session file exists when the command runs.
    bool withSession;
    int status;
    std::string err;
  };
  // The first two cases do have a session, so their status 2 comes from the arguments. The third
  // shows the error of the missing file, and the last a section refused before a request is made.
  const std::vector<Case> cases = {
      {{"servers", "a", "b"}, true, 2, "kestova: servers accepts at most one section argument\n"},
      {{"servers", "--limit", "-1"}, true, 2, "kestova: --limit must be non-negative\n"},
      {{"servers"}, false, 1, "kestova: lstat " + files_.sessionPath + ": No such file or directory\n"},
      {{"servers", "bad section"}, true, 1, "kestova: server section contains invalid characters\n"},
  };
  for (const Case& c : cases) {
    // The cases share files_, so the session is put in place or removed each time instead of
    // relying on what the previous case left.
    if (c.withSession) {
      files_.SaveSession(42, auth::testing::kSessionToken);
    } else {
      (void)auth::Logout(files_.sessionPath);
    }
    RunResult got = run_.Run(files_.Flags(c.args));
    EXPECT_EQ(got.status, c.status) << ::testing::PrintToString(c.args) << "\n" << got;
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, c.err) << ::testing::PrintToString(c.args);
  }
  files_.SaveSession(42, auth::testing::kSessionToken);
  // A refusal code with no list: the code has to end up in the message.
  proxy_.SetServers(Msg().v(1, 3).data);
  RunResult refused = run_.Run(files_.Flags({"servers"}));
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "kestova: server list failed ret=3\n");
  RunResult badOption = run_.Run(files_.Flags({"servers", "-limit", "x"}));
  EXPECT_EQ(badOption.status, 2);
  EXPECT_THAT(badOption.err, ::testing::HasSubstr("Usage of servers:\n"));
  // The one call is the refused request just above; the four cases and the bad option ended before
  // reaching the proxy.
  EXPECT_EQ(proxy_.Calls().size(), 1u);
}

TEST(ServerRegions, PrintsUpToTheLimit) {
  // The shown name is the same for all clusters, so the expected lines differ in the cluster name
  // alone.
  auto clusterOf = [](std::string name) {
    auth::AllotedCluster c;
    c.ClusterName = std::move(name);
    c.ShowName = "S";
    return c;
  };
  const std::vector<auth::ClusterRegion> regions = {
      {.Region = "A", .Clusters = {clusterOf("a1"), clusterOf("a2")}},
      {.Region = "B", .Clusters = {clusterOf("b1"), clusterOf("b2")}},
  };
  // The totals do not depend on the limit, so all cases share this head.
  const std::string head = "section: s\nregions: 2\nlines: 4\n";
  const std::string a = "region: \"A\" lines=2\nline: name=\"a1\" show=\"S\"\nline: name=\"a2\" show=\"S\"\n";
  const std::string b = "region: \"B\" lines=2\nline: name=\"b1\" show=\"S\"\nline: name=\"b2\" show=\"S\"\n";
  struct Case {
    int limit;
    std::string want;
  };
  // Limit 1 cuts within A. Limit 2 ends exactly after A, so B has no header; limit 3 shows B with
  // one line but its full count of 2. At 4 and 20 the listing is complete and the closing line is
  // absent, just as with 0.
  for (const Case& c : std::vector<Case>{
           {0, head + a + b},
           {1, head + "region: \"A\" lines=2\nline: name=\"a1\" show=\"S\"\nprinted_lines: 1\n"},
           {2, head + a + "printed_lines: 2\n"},
           {3, head + a + "region: \"B\" lines=2\nline: name=\"b1\" show=\"S\"\nprinted_lines: 3\n"},
           {4, head + a + b},
           {20, head + a + b},
       }) {
    std::ostringstream out;
    printServerRegionsTo(out, "s", regions, c.limit);
    EXPECT_EQ(out.str(), c.want) << c.limit;
  }
  std::ostringstream empty;
  // Without regions the totals are zero and nothing is missing, so there is no printed_lines
  // either.
  printServerRegionsTo(empty, "s", {}, 20);
  EXPECT_EQ(empty.str(), "section: s\nregions: 0\nlines: 0\n");
}

TEST(ServerRegions, JSONShowsWhatTheLinesShow) {
  // C has no clusters, which makes the difference between no limit and a limit that is exactly
  // used up.
  const std::vector<auth::ClusterRegion> regions = {
      {.Region = "A", .Clusters = {{.ClusterName = "a1", .ShowName = "S"}, {.ClusterName = "a2", .ShowName = "T"}}},
      {.Region = "B", .Clusters = {{.ClusterName = "b1", .ShowName = "U"}}},
      {.Region = "C", .Clusters = {}},
  };
  const std::string head = R"({"section":"s","regions":3,"lines":3,"region":[)";
  const std::string a = R"({"name":"A","lines":2,"line":[{"name":"a1","show":"S"},{"name":"a2","show":"T"}]})";
  const std::string b = R"({"name":"B","lines":1,"line":[{"name":"b1","show":"U"}]})";
  const std::string c = R"({"name":"C","lines":0,"line":[]})";
  struct Case {
    int limit;
    std::string want;
  };
  // With limit 0 the empty region C is listed; with limit 3 the count is used up after B and C is
  // dropped. Three lines of three were shown then, so printed_lines is absent although a region is
  // missing.
  for (const Case& t : std::vector<Case>{
           {0, head + a + "," + b + "," + c + "]}"},
           {1, head + R"({"name":"A","lines":2,"line":[{"name":"a1","show":"S"}]}],"printed_lines":1})"},
           {2, head + a + R"(],"printed_lines":2})"},
           // Every line shown: the limit still ends the listing before an empty region.
           {3, head + a + "," + b + "]}"},
       }) {
    EXPECT_EQ(base::Encode(serverRegionsJson("s", regions, t.limit)), t.want) << t.limit;
    // The text listing shows the same regions and lines.
    std::ostringstream text;
    printServerRegionsTo(text, "s", regions, t.limit);
    base::Json listing = serverRegionsJson("s", regions, t.limit);
    size_t regionLines = 0;
    size_t lineLines = 0;
    for (const base::Json& r : listing["region"]) {
      ++regionLines;
      lineLines += r["line"].size();
    }
    const std::string printed = text.str();
    // The text has three lines of totals, one per region, one per cluster and perhaps the closing
    // one. Limit 1 gives 3 + 1 + 1 + 1 = 6, limit 0 gives 3 + 3 + 3 = 9. A region or line shown in
    // just one of the two forms would break the sum.
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'),
              3 + regionLines + lineLines + (listing.contains("printed_lines") ? 1 : 0))
        << t.limit << "\n"
        << printed;
  }
  // The empty list has to be [] so that a reader can walk "region" without a special case.
  EXPECT_EQ(base::Encode(serverRegionsJson("s", {}, 20)), R"({"section":"s","regions":0,"lines":0,"region":[]})");
}

// ---- logout ----

TEST(Logout, EndsTheAccessSessionAtTheDaemonFirst) {
  // The newline ends the reply on the socket; the JSON test passes its replies without one.
  const std::string removedReply =
      R"({"ok":true,"message":"access session logged out","access_logout":{"removed":true}})"
      "\n";
  struct Case {
    const char* what;
    bool session;
    std::string accessID;
    std::string reply;  // empty: no daemon at the socket
    int status;
    std::string out;
    // Whether the daemon has to see a request. Without an access session it must see none, even
    // though it is running and would answer.
    bool requested;
    // Whether the session file is still there afterwards. It stays in both failing cases, which
    // keeps the access id for another attempt.
    bool fileRemains;
  };
  // A missing session file and a session without an access id both log out without the daemon.
  // When the daemon cannot be reached the command fails with no output; when it refuses, a request
  // was made but the file still remains.
  const std::vector<Case> cases = {
      {"no session file", false, "", removedReply, 0, "logged out\n", false, false},
      {"session without access session", true, "", removedReply, 0, "logged out\n", false, false},
      {"access session removed", true, "acc-0123456789", removedReply, 0,
       "access session logged out\naccess_removed: true\nlogged out\n", true, false},
      {"daemon not running", true, "acc-0123456789", "", 1, "", false, true},
      {"daemon refuses", true, "acc-0123456789", R"({"ok":false,"error":"adapter unreachable"})", 1, "", true, true},
  };
  for (const Case& c : cases) {
    UserFiles files;
    if (c.session) {
      files.SaveSession(42, "tok-logout-abcd-wxyz", c.accessID, c.accessID.empty() ? "" : "https://a.example.net",
                        c.accessID.empty() ? 0 : 1700000000000, 0);
    }
    // Left empty for the case without a daemon; the socket path then names a file that does not
    // exist in a fresh directory.
    std::optional<ScriptedDaemon> daemon;
    TempDir nowhere;
    std::string socket = nowhere.Sub("none.sock");
    if (!c.reply.empty()) {
      daemon.emplace(c.reply);
      socket = daemon->path();
    }
    // The extra word after "logout" has no effect.
    RunResult got = RunKestova({"-socket", socket, "logout", "ignored"}, files.Env());
    EXPECT_EQ(got.status, c.status) << c.what << "\n" << got;
    EXPECT_EQ(got.out, c.out) << c.what;
    EXPECT_EQ(std::filesystem::exists(files.sessionPath), c.fileRemains) << c.what;
    if (c.status != 0) {
      EXPECT_THAT(got.err, ::testing::StartsWith("kestova: ")) << c.what;
    }
    if (daemon) {
      std::vector<std::string> want;
      // The expected request carries the uid, token, access id and adapter URL of the saved
      // session and the device identity. Compared in encoded form, a member too many or too few
      // would show as well.
      if (c.requested) {
        want.push_back(
            base::Encode(ipc::ToJson(ipc::Request{.Command = "logout_access",
                                                  .Access = ipc::Access{.UserID = 42,
                                                                        .SessionToken = "tok-logout-abcd-wxyz",
                                                                        .AccessSessionID = c.accessID,
                                                                        .AdapterURL = "https://a.example.net",
                                                                        .Device = files.Device()}})));
      }
      // Comparing the whole list also catches a repeated request, and an empty `want` proves that
      // the daemon was left alone.
      EXPECT_EQ(daemon->Requests(), want) << c.what;
    }
  }
}

TEST(Logout, PrintsOneJSONObject) {
  const std::string removedReply =
      R"({"ok":true,"message":"access session logged out","access_logout":{"removed":true}})";
  const std::string refusedReply = R"({"ok":false,"error":"adapter unreachable"})";
  struct Case {
    const char* what;
    std::string accessID;
    std::string reply;
    int status;
    std::string out;
  };
  // The daemon's reply becomes the member "logout_access" ahead of the final message, so a
  // successful run still prints one object. On refusal the object holds the reply without a
  // message, while the error text goes to standard error and the file remains.
  for (const Case& c : std::vector<Case>{
           {"no access session", "", removedReply, 0,
            R"({"message":"logged out"})"
            "\n"},
           {"access session removed", "acc-0123456789", removedReply, 0,
            R"({"logout_access":)" + removedReply +
                R"(,"message":"logged out"})"
                "\n"},
           {"daemon refuses", "acc-0123456789", refusedReply, 1, R"({"logout_access":)" + refusedReply + "}\n"},
       }) {
    UserFiles files;
    files.SaveSession(42, "tok-logout-abcd-wxyz", c.accessID, "", c.accessID.empty() ? 0 : 1700000000000, 0);
    ScriptedDaemon daemon(c.reply);
    RunResult got = RunKestova({"-json", "-socket", daemon.path(), "logout"}, files.Env());
    EXPECT_EQ(got.status, c.status) << c.what << "\n" << got;
    EXPECT_EQ(got.out, c.out) << c.what;
    EXPECT_EQ(got.err, c.status == 0 ? "" : "kestova: adapter unreachable\n") << c.what;
    // The file is gone exactly when the command succeeded.
    EXPECT_EQ(std::filesystem::exists(files.sessionPath), c.status != 0) << c.what;
  }
}

TEST(Logout, AnUnreadableSessionIsLeftAlone) {
  UserFiles files;
  std::filesystem::create_directories(files.dir.Sub("talvoro"));
  // Both the mode and the content are wrong; the message expected below is about the mode, so that
  // is checked before the text is parsed.
  WriteFile(files.sessionPath, "{\"uid\":", 0644);
  RunResult got = RunKestova({"logout"}, files.Env());
  // The account command would report such a file as logged out with status 0. Logout has to fail
  // instead, since the file may name an access session it cannot read.
  EXPECT_EQ(got.status, 1) << got;
  EXPECT_EQ(got.err, "kestova: session file has unsafe permissions: -rw-r--r--\n");
  EXPECT_EQ(talvoro::testing::ReadFile(files.sessionPath), "{\"uid\":");
}

}  // namespace
}  // namespace talvoro::kestova
