// Account commands: signing in and out, what is stored locally, and the
// server list.
#include "cmd/kestova/account_commands.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "auth/rpc.h"
#include "auth/settings.h"
#include "auth/store.h"
#include "base/defer.h"
#include "base/flags.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "cmd/kestova/daemon_commands.h"
#include "cmd/kestova/printouts.h"
#include "device/identity.h"

namespace talvoro::kestova {
namespace {

// Accepts exactly "1". An unset variable, an empty one and spellings such as "true" all leave the
// switch off.
bool envSwitchOn(Env& env, const char* name) {
  std::optional<std::string> value = env.getenv(name);
  return value.has_value() && *value == "1";
}

// Parses the options and keeps the words between them: options may also
// follow a positional word, so "login 42 --password-stdin" works as the
// usage text shows. After "--" everything is a word.
base::Result<std::vector<std::string>> parseInterleaved(base::FlagSet& flags, std::span<const std::string> args) {
  std::vector<std::string> words;
  std::vector<std::string> rest(args.begin(), args.end());
  // Parse stops at the first word that is not an option, so a round takes that word out and parses
  // what follows it. For "42 --password-stdin" the first round consumes nothing and keeps 42; the
  // second sets the switch and leaves nothing. The rest shrinks by at least one word a round,
  // which ends the loop.
  while (true) {
    TRY(flags.Parse(rest));
    const std::vector<std::string>& left = flags.Args();
    if (left.empty()) break;
    // Parse also stops after "--", and Args() alone does not tell the two stops apart; the last
    // consumed word does. Testing consumed > 0 first keeps the index from wrapping when the very
    // first word is already positional.
    size_t consumed = rest.size() - left.size();
    if (consumed > 0 && rest[consumed - 1] == "--") {
      words.insert(words.end(), left.begin(), left.end());
      break;
    }
    words.push_back(left.front());
    rest.assign(left.begin() + 1, left.end());
  }
  return words;
}

// Reads up to and including the first line feed, one byte at a time so
// that nothing after the line is taken from the input.
base::Result<std::string> readPasswordLine(const base::Context& ctx, int fd) {
  // Room for a password of full length plus CR LF, 4098 bytes. Reaching it ends the loop, so input
  // without a line feed cannot grow the line further. The length is judged by the caller,
  // loginPasswordValue.
  constexpr size_t kMaxRead = kMaxPasswordInputBytes + 2;
  std::string line;
  while (line.size() < kMaxRead) {
    // The wait takes ctx, which a bare blocking read would not heed.
    TRY(base::WaitFd(ctx, fd, POLLIN));
    char ch;
    ssize_t n = ::read(fd, &ch, 1);
    if (n < 0) {
      // An interrupted or not yet ready read is no failure; the loop goes back to waiting with the
      // line kept as it is.
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::Error::Errno(errno, "read password from stdin");
    }
    // End of input closes the line as well, so a password without a final line feed is accepted.
    // With no input at all the result is an empty string, not an error.
    if (n == 0) break;
    line.push_back(ch);
    if (ch == '\n') break;
  }
  return line;
}

// The overwrite has to come before clear(): afterwards the string is empty and begin() to end()
// covers nothing.
void wipe(std::string& secret) {
  std::fill(secret.begin(), secret.end(), '\0');
  secret.clear();
}

// Shared by login and account, so both print the device id in the same redacted form.
std::string deviceIDText(const device::Info& device) { return device::RedactID(device.DevUUID); }

// What login stored, the token redacted.
void printLogin(const Globals& globals, Env& env, std::string_view message, const auth::Session& saved,
                const device::Info& device) {
  ResultPrinter out(*env.out, globals.output);
  out.Message(message);
  out.Line("uid", saved.UserID);
  // Token import stores no email and a login reply may lack one; the line is then left out rather
  // than printed empty.
  if (!saved.Email.empty()) out.Line("email", saved.Email);
  out.Line("token", auth::RedactToken(saved.Token));
  out.Line("device_id", deviceIDText(device));
  out.Finish();
}

// The regions a listing of at most `limit` clusters (0: every cluster)
// shows, in order, each with how many of its clusters it shows.
std::vector<std::pair<const auth::ClusterRegion*, size_t>> shownRegions(const std::vector<auth::ClusterRegion>& regions,
                                                                        int limit) {
  // With regions of 2 and 2 clusters, limit 3 gives (A, 2), (B, 1) and limit 2 gives (A, 2) alone.
  // The pointers refer into `regions`, which has to outlive the result. The text and the JSON
  // listing both walk this result, which keeps them in step.
  std::vector<std::pair<const auth::ClusterRegion*, size_t>> shown;
  // A negative limit would count as no limit here; runServers refuses it beforehand.
  size_t left = limit > 0 ? static_cast<size_t>(limit) : std::numeric_limits<size_t>::max();
  for (const auth::ClusterRegion& region : regions) {
    // Tested before the region is added, so a used-up limit ends the listing even if the next
    // region is empty. While some of the limit is left, an empty region is listed with a count of
    // 0.
    if (left == 0) break;
    size_t n = std::min(left, region.Clusters.size());
    shown.emplace_back(&region, n);
    left -= n;
  }
  return shown;
}

}  // namespace

base::Result<std::string> loginPasswordValue(Env& env, const std::string& passwordOption, bool fromStdin) {
  std::string password;
  if (fromStdin) {
    // Decided before anything is read, so a contradictory command line leaves standard input
    // untouched.
    if (!passwordOption.empty()) return base::Error("use either --password or --password-stdin, not both");
    TRY_ASSIGN(password, readPasswordLine(env.ctx, env.stdinFd));
    // One byte beyond the maximum is let through, as room for the line feed. 4095 bytes plus CR LF
    // make 4097 and pass; 4096 plus CR LF make 4098 and are refused.
    if (password.size() > kMaxPasswordInputBytes + 1) {
      wipe(password);
      return base::Errorf("password exceeds {} bytes", kMaxPasswordInputBytes);
    }
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
  } else if (!passwordOption.empty()) {
    // The option is refused with an error instead of being ignored, so a script learns why its
    // password was not used.
    if (!envSwitchOn(env, "KESTOVA_ALLOW_PASSWORD_ARG")) {
      return base::Error(
          "--password is disabled because it leaks via shell history and process lists; use --password-stdin");
    }
    password = passwordOption;
  }
  // Reached by giving neither source, and also by a line that held nothing but its line ending.
  if (password.empty()) return base::Error("password is required; use --password-stdin");
  return password;
}

int runLogin(Env& env, const Globals& globals, std::span<const std::string> args) {
  std::string account;
  std::string passwordOption;
  bool passwordStdin = false;
  std::string authURL;
  int64_t uid = 0;
  std::string token;
  // The flag set writes its results through pointers to the locals above, so they have to be
  // declared before it and stay alive while it parses.
  base::FlagSet flags("login");
  flags.SetOutput(*env.err);
  flags.StringVar(&account, "account", "", "Kestova uid or email");
  flags.StringVar(&passwordOption, "password", "",
                  "Kestova account password; disabled by default because it leaks via shell history and process "
                  "lists");
  flags.BoolVar(&passwordStdin, "password-stdin", false, "Read Kestova account password from stdin");
  flags.StringVar(&authURL, "auth-url", "", "HTTP RPC endpoint for Android-compatible signup.LoginByUid");
  flags.Int64Var(&uid, "uid", 0,
                 "Development only: numeric Kestova user id for token import; requires KESTOVA_ALLOW_TOKEN_IMPORT=1");
  flags.StringVar(&token, "token", "", "Development only: login token import; requires KESTOVA_ALLOW_TOKEN_IMPORT=1");
  base::Result<std::vector<std::string>> words = parseInterleaved(flags, args);
  if (!words.ok()) {
    // The parser has already written its message and usage to env.err, so fail() is not called
    // here. Asking for help counts as success.
    return base::As<base::HelpRequested>(words.error()) != nullptr ? kExitOK : kExitUsage;
  }
  // Runs on the returns below, whichever login path is taken.
  base::Defer forgetPassword([&] { wipe(passwordOption); });
  // The positional word is a fallback: a given --account wins over it, and two or more words leave
  // the account as the option set it.
  if (account.empty() && words->size() == 1) account = words->front();

  // One of the two options is enough to choose token import, so an incomplete import is reported
  // as such instead of falling through to the password login. The environment switch is checked
  // before completeness.
  if (!token.empty() || uid != 0) {
    if (!envSwitchOn(env, "KESTOVA_ALLOW_TOKEN_IMPORT")) {
      return fail(env,
                  "token import is disabled; use password login or set KESTOVA_ALLOW_TOKEN_IMPORT=1 for development",
                  kExitUsage);
    }
    if (token.empty() || uid < 1) return fail(env, "token import requires --uid UID --token TOKEN", kExitUsage);
    base::Result<auth::Session> saved = auth::SaveCredentialsWithEmail(globals.sessionPath, uid, "", token);
    if (!saved.ok()) return fail(env, saved.error(), kExitFailure);
    base::Result<device::Info> device = device::LoadOrCreate(globals.devicePath, kClientVersion);
    if (!device.ok()) return fail(env, device.error(), kExitFailure);
    printLogin(globals, env, "login token imported", *saved, *device);
    return kExitOK;
  }

  // The password is settled before the device file is touched and before a request is made, so bad
  // input ends the command without either.
  base::Result<std::string> password = loginPasswordValue(env, passwordOption, passwordStdin);
  if (!password.ok()) return fail(env, password.error(), kExitUsage);
  // Registered after the check above because it dereferences the result. Being declared later than
  // `password`, it runs before that is destroyed.
  base::Defer forgetRead([&] { wipe(*password); });
  base::Result<device::Info> device = device::LoadOrCreate(globals.devicePath, kClientVersion);
  if (!device.ok()) return fail(env, device.error(), kExitFailure);

  // Without --auth-url the endpoint stays empty and the client falls back on the endpoints of the
  // auth settings.
  auth::PasswordLoginClient client{.Endpoint = authURL, .HTTPClient = std::nullopt, .UserAgent = ""};
  // The time limit starts here, after the password was read, so a slow typist does not use up the
  // time meant for the call.
  auto [ctx, cancel] = base::WithTimeout(env.ctx, env.rpcTimeout);
  base::Result<auth::LoginResult> login = client.Login(ctx, account, *password, *device);
  if (!login.ok()) return fail(env, login.error(), kExitFailure);
  // Saving waits for a successful reply, so a refused login leaves the earlier session file as it
  // was. The uid and email stored are those of the reply, not the account that was typed.
  base::Result<auth::Session> saved =
      auth::SaveCredentialsWithEmail(globals.sessionPath, login->UserID, login->Email, login->Token);
  if (!saved.ok()) return fail(env, saved.error(), kExitFailure);

  printLogin(globals, env, "login stored", *saved, *device);
  return kExitOK;
}

// With an access session stored, the daemon has to confirm its end before the file is removed.
// Without one, the daemon is not contacted.
int runLogout(Env& env, const Globals& globals) {
  ResultPrinter out(*env.out, globals.output);
  base::Result<auth::Session> session = auth::Load(globals.sessionPath);
  if (session.ok()) {
    if (!session->AccessSessionID.empty()) {
      // The daemon-side session is ended first: once the file is gone
      // nothing would name it any more.
      base::Result<ipc::Access> access = buildProviderConnectAccess(globals.sessionPath, globals.devicePath);
      if (!access.ok()) return fail(env, access.error(), kExitFailure);
      ipc::Request request;
      request.Command = "logout_access";
      request.Access = std::move(access).value();
      base::Result<ipc::Exchanged> exchanged = exchangeWithDaemon(env, globals, request, false);
      if (!exchanged.ok()) return fail(env, exchanged.error(), kExitFailure);
      // JSON output is a single object, so the reply becomes a member of it and waits for
      // Finish(); text is printed at once. Only `raw` is moved from, as `response` is still needed
      // below.
      if (out.json()) {
        out.Member("logout_access", redactedReply(std::move(exchanged->raw)));
      } else {
        printResponse(*env.out, exchanged->response);
      }
      // On refusal the session file stays, so logout can be repeated with the same access session.
      // Finish() comes first so that the JSON reply is still printed.
      if (!exchanged->response.OK) {
        out.Finish();
        return fail(env, exchanged->response.Error, kExitFailure);
      }
    }
  } else if (!base::Is(session.error(), base::Code::kNotFound)) {
    // A missing file is fine and goes on to the removal below. Other load errors stop here,
    // because it is then unknown whether an access session would have to be ended.
    return fail(env, session.error(), kExitFailure);
  }
  if (auto removed = auth::Logout(globals.sessionPath); !removed.ok()) {
    // Prints what was collected so far: the daemon may already have ended its session even though
    // the file could not be removed.
    out.Finish();
    return fail(env, removed.error(), kExitFailure);
  }
  out.Message("logged out");
  out.Finish();
  return kExitOK;
}

int runAccount(Env& env, const Globals& globals) {
  ResultPrinter out(*env.out, globals.output);
  base::Result<auth::Session> session = auth::Load(globals.sessionPath);
  // Whatever keeps the session from loading, be it a missing file, a corrupt one or too wide
  // permissions, is reported as not logged in with exit status 0. Returning before LoadOrCreate
  // also avoids creating a device file for a mere query.
  if (!session.ok()) {
    out.Line("logged_in", false);
    out.Finish();
    return kExitOK;
  }
  base::Result<device::Info> device = device::LoadOrCreate(globals.devicePath, kClientVersion);
  // Checked before the first line is added, so a failure leaves standard output empty.
  if (!device.ok()) return fail(env, device.error(), kExitFailure);
  out.Line("logged_in", true);
  if (session->UserID > 0) out.Line("uid", session->UserID);
  if (!session->Email.empty()) out.Line("email", session->Email);
  out.Line("token", auth::RedactToken(session->Token));
  out.Line("device_id", deviceIDText(*device));
  // The access lines come as a group. The two times are printed even when 0; the adapter URL is
  // left out when empty.
  if (!session->AccessSessionID.empty()) {
    out.Line("access_session", auth::RedactToken(session->AccessSessionID));
    if (!session->AccessAdapterURL.empty()) out.Line("access_adapter_url", session->AccessAdapterURL);
    out.Line("access_expires_at_ms", session->AccessExpiresAtMs);
    out.Line("access_refresh_after_ms", session->AccessRefreshAfterMs);
  }
  if (session->CreatedAt) out.Line("created_at", base::FormatRFC3339(*session->CreatedAt));
  out.Finish();
  return kExitOK;
}

int runServers(Env& env, const Globals& globals, std::span<const std::string> args) {
  std::string section;
  std::string authURL;
  int limit = 20;
  base::FlagSet flags("servers");
  flags.SetOutput(*env.err);
  flags.StringVar(&section, "section", auth::CurrentSettings().defaultServerSection, "Android allot section name");
  flags.StringVar(&authURL, "auth-url", "", "HTTP RPC endpoint for Android-compatible allot.GetClusterRegions");
  flags.IntVar(&limit, "limit", 20, "Maximum clusters to print; 0 prints all clusters");
  // Parsed directly, not with parseInterleaved, so options have to precede the section. "servers
  // eu.example.net --limit 1" leaves three words and is refused below.
  if (auto parsed = flags.Parse(args); !parsed.ok()) {
    return base::As<base::HelpRequested>(parsed.error()) != nullptr ? kExitOK : kExitUsage;
  }
  if (flags.Args().size() > 1) return fail(env, "servers accepts at most one section argument", kExitUsage);
  // A positional section overrides --section.
  if (flags.Args().size() == 1) section = flags.Args().front();
  if (limit < 0) return fail(env, "--limit must be non-negative", kExitUsage);

  base::Result<auth::Session> session = auth::Load(globals.sessionPath);
  if (!session.ok()) return fail(env, session.error(), kExitFailure);
  base::Result<device::Info> device = device::LoadOrCreate(globals.devicePath, kClientVersion);
  if (!device.ok()) return fail(env, device.error(), kExitFailure);
  auth::AllotClient client{.Endpoint = authURL, .HTTPClient = std::nullopt, .UserAgent = ""};
  auto [ctx, cancel] = base::WithTimeout(env.ctx, env.rpcTimeout);
  // The limit is not part of the request: the whole list is fetched and only the printing is cut,
  // which is how the totals can cover all of it.
  base::Result<std::vector<auth::ClusterRegion>> regions = client.GetClusterRegions(ctx, section, *session, *device);
  if (!regions.ok()) return fail(env, regions.error(), kExitFailure);
  if (globals.output.json) {
    printJson(*env.out, serverRegionsJson(section, *regions, limit), globals.output);
  } else {
    printServerRegionsTo(*env.out, section, *regions, limit);
  }
  return kExitOK;
}

void printServerRegionsTo(base::TextWriter& out, std::string_view section, const std::vector<auth::ClusterRegion>& regions,
                          int limit) {
  size_t total = 0;
  for (const auth::ClusterRegion& region : regions) total += region.Clusters.size();
  out.Print("section: {}\nregions: {}\nlines: {}\n", section, regions.size(), total);
  size_t printed = 0;
  for (const auto& [region, shown] : shownRegions(regions, limit)) {
    out.Print("region: {} lines={}\n", base::Quote(region->Region), region->Clusters.size());
    for (size_t i = 0; i < shown; ++i) {
      const auth::AllotedCluster& cluster = region->Clusters[i];
      out.Print("line: name={} show={}\n", base::Quote(cluster.ClusterName), base::Quote(cluster.ShowName));
    }
    printed += shown;
  }
  if (printed < total) out.Print("printed_lines: {}\n", printed);
}

base::Json serverRegionsJson(std::string_view section, const std::vector<auth::ClusterRegion>& regions, int limit) {
  size_t total = 0;
  for (const auth::ClusterRegion& region : regions) total += region.Clusters.size();
  base::Json listing = {{"section", section}, {"regions", regions.size()}, {"lines", total}};
  // Created as an array explicitly, so that a list without regions encodes as [].
  base::Json shownList = base::Json::array();
  size_t printed = 0;
  for (const auto& [region, shown] : shownRegions(regions, limit)) {
    base::Json lines = base::Json::array();
    for (size_t i = 0; i < shown; ++i) {
      const auth::AllotedCluster& cluster = region->Clusters[i];
      lines.push_back({{"name", cluster.ClusterName}, {"show", cluster.ShowName}});
    }
    // "lines" is the region's full count while "line" holds what the limit let through; with limit
    // 1 a region of two clusters has "lines" 2 and one entry in "line".
    shownList.push_back({{"name", region->Region}, {"lines", region->Clusters.size()}, {"line", std::move(lines)}});
    printed += shown;
  }
  listing["region"] = std::move(shownList);
  if (printed < total) listing["printed_lines"] = printed;
  return listing;
}

}  // namespace talvoro::kestova
