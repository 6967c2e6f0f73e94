// Daemon commands: status, doctor, plan, connect, disconnect, cleanup and
// refresh, and the access session they hand back.
#include "cmd/kestova/daemon_commands.h"

#include <fcntl.h>

#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "auth/store.h"
#include "base/files.h"
#include "base/flags.h"
#include "base/strings.h"
#include "cmd/kestova/printouts.h"
#include "device/identity.h"
#include "ipc/client.h"

namespace talvoro::kestova {

// Builds the requests that go to the daemon over the control socket and deals with the replies. A
// connect or plan carries either the text of an envelope file or an access made from the stored
// session and device identity; a refresh carries the access alone. sendAndPrintResponse passes
// each request to exchangeWithDaemon, which can write a returned access session back to the
// session file before anything is printed. Helpers return errors as values, and the run functions
// turn them into a message and an exit status.
base::Result<ConnectOptions> parseConnectOptions(std::span<const std::string> args) {
  ConnectOptions options;
  std::string group;
  std::string city;
  base::FlagSet flags("connect");
  // Silences the parser itself; its error travels up through TRY and runConnect prints it once.
  flags.SetOutput([](std::string_view) {});
  flags.StringVar(&options.envelopePath, "envelope", "", "Path to server Xray access envelope JSON");
  flags.StringVar(&group, "group", "", "Server group/specialty target");
  flags.StringVar(&city, "city", "", "City target; requires a country argument");
  flags.BoolVar(&options.lanAccess, "lan", false, "Let the kill switch allow the local network");
  TRY(flags.Parse(args));
  // For "--city new_york us" the city is "new_york" and the remaining arguments are just "us"; the
  // target is made from both together.
  TRY_ASSIGN(options.target, selection::ParseConnectTarget(flags.Args(), group, city));
  return options;
}

base::Result<std::string> readEnvelopeJSON(const std::string& path) {
  TRY_ASSIGN(base::UniqueFd fd, base::OpenFile(path, O_RDONLY));
  auto tooLarge = [&] { return base::Errorf("envelope file exceeds {} bytes: {}", ipc::kMaxEnvelopeBytes, path); };
  // An early refusal by reported size, where a file of exactly the limit still passes. If fstat
  // fails, or the size says nothing (a pipe) or grows afterwards, the bounded read below still
  // enforces the limit.
  if (auto st = base::Fstat(fd.get(), path); st.ok() && st->st_size > static_cast<off_t>(ipc::kMaxEnvelopeBytes)) {
    return tooLarge();
  }
  base::Result<std::string> text = base::ReadAtMost(fd.get(), ipc::kMaxEnvelopeBytes, path);
  if (!text.ok()) {
    // Gives the same message whichever of the two checks finds the file too large.
    if (base::Is(text.error(), base::Code::kTooLarge)) return tooLarge();
    return text.error();
  }
  if (text->empty()) return base::Errorf("envelope file is empty: {}", path);
  return text;
}

base::Result<ipc::Access> buildProviderConnectAccess(const std::string& sessionPath, const std::string& devicePath) {
  TRY_ASSIGN(auth::Session session, auth::Load(sessionPath));
  // Checked before the token and the device identity, so a session without a user ends here with
  // the advice to log in and the identity is not touched.
  if (session.UserID < 1) {
    return base::Error("session missing uid; run kestova login --account ACCOUNT --password-stdin");
  }
  TRY_ASSIGN(std::string token, auth::NormalizeToken(session.Token));
  TRY_ASSIGN(device::Info device, device::LoadOrCreate(devicePath, kClientVersion));
  return ipc::Access{.UserID = session.UserID,
                     .SessionToken = std::move(token),
                     .AccessSessionID = session.AccessSessionID,
                     .AdapterURL = session.AccessAdapterURL,
                     .Device = std::move(device)};
}

// Loads the session file again rather than reusing what was read before the request, so the update
// builds on its present contents.
base::Result<void> persistAccessSession(const std::string& sessionPath, int64_t uid, std::string_view sessionID,
                                        std::string_view adapterURL, int64_t expiresAtMs, int64_t refreshAfterMs) {
  TRY_ASSIGN(auth::Session session, auth::Load(sessionPath));
  // A uid of 0 or less leaves the local one as it is. A positive uid fills an unset local one, but
  // must equal one already set: local 7 and remote 9 fail here, before anything is saved.
  if (uid > 0) {
    if (session.UserID > 0 && session.UserID != uid) {
      return base::Errorf("access session uid mismatch: local={} remote={}", session.UserID, uid);
    }
    session.UserID = uid;
  }
  std::string url(base::TrimSpace(adapterURL));
  // A blank address in the reply keeps the stored one. url is a copy of its own, so it stays valid
  // when session is moved into the save below.
  if (url.empty()) url = session.AccessAdapterURL;
  TRY(auth::SaveAccessSessionWithAdapterURL(sessionPath, sessionID, url, expiresAtMs, refreshAfterMs,
                                            std::move(session)));
  return base::Ok();
}

// Copied field by field, so a field added to both target types must be added here as well or the
// daemon receives its default.
ipc::Target toProtocolTarget(const selection::Target& target) {
  return ipc::Target{.Kind = target.Kind,
                     .Raw = target.Raw,
                     .Country = target.Country,
                     .City = target.City,
                     .Group = target.Group,
                     .Server = target.Server,
                     .Recommended = target.Recommended};
}

base::Result<ipc::Exchanged> exchangeWithDaemon(Env& env, const Globals& globals, const ipc::Request& request,
                                                bool storeAccessSession) {
  // Ends with the run's own context or at the command's time limit; nothing
  // else cancels the exchange, so it needs no cancel (descriptor) of its own.
  const base::Context ctx = base::TimeoutOnly(env.ctx, env.requestTimeout(request.Command));
  // Only a failed exchange returns here; a reply in which the daemon reports an error is still a
  // result, with OK false, and the caller handles it.
  TRY_ASSIGN(ipc::Exchanged exchanged, ipc::Exchange(ctx, globals.socketPath, request));
  const ipc::Response& reply = exchanged.response;
  // Stores only after success, when the caller asked for it and the reply holds a session with a
  // non-empty ID; otherwise the session file stays untouched.
  if (reply.OK && storeAccessSession && reply.AccessSession && !reply.AccessSession->SessionID.empty()) {
    const ipc::AccessSession& s = *reply.AccessSession;
    auto stored =
        persistAccessSession(globals.sessionPath, s.UserID, s.SessionID, s.AdapterURL, s.ExpiresAtMs, s.RefreshAfterMs);
    // A failed store fails the whole exchange, so the caller prints this error in place of the
    // reply.
    if (!stored.ok()) return base::Wrap(stored.error(), "failed to persist access session");
  }
  return exchanged;
}

int sendAndPrintResponse(Env& env, const Globals& globals, const ipc::Request& request, bool storeAccessSession) {
  base::Result<ipc::Exchanged> exchanged = exchangeWithDaemon(env, globals, request, storeAccessSession);
  if (!exchanged.ok()) return fail(env, exchanged.error(), kExitFailure);
  const ipc::Response& reply = exchanged->response;
  if (globals.output.json) {
    // Moves only the raw text out; reply refers to the separate response member, which is still
    // read below.
    printJson(*env.out, redactedReply(std::move(exchanged->raw)), globals.output);
  } else {
    printResponse(*env.out, reply);
  }
  if (!reply.OK) {
    // The reply is printed even when the daemon refused, and flushing it first keeps it ahead of
    // the error line on standard error.
    env.out->Flush();
    return fail(env, reply.Error, kExitFailure);
  }
  return kExitOK;
}

int runConnect(Env& env, const Globals& globals, const std::string& command, std::span<const std::string> args) {
  base::Result<ConnectOptions> options = parseConnectOptions(args);
  // Bad arguments give the usage status 2; failures from here on give 1.
  if (!options.ok()) return fail(env, options.error(), kExitUsage);

  std::string envelope;
  std::optional<ipc::Access> access;
  // With an envelope neither the session nor the device identity is read, and access stays unset;
  // without one, access is set and the envelope text stays empty.
  if (!options->envelopePath.empty()) {
    base::Result<std::string> text = readEnvelopeJSON(options->envelopePath);
    if (!text.ok()) return fail(env, text.error(), kExitFailure);
    envelope = std::move(text).value();
  } else {
    base::Result<ipc::Access> built = buildProviderConnectAccess(globals.sessionPath, globals.devicePath);
    if (!built.ok()) return fail(env, built.error(), kExitFailure);
    access = std::move(built).value();
  }
  ipc::Request request;
  request.Command = command;
  request.EnvelopeJSON = std::move(envelope);
  request.Target = toProtocolTarget(options->target);
  request.Access = std::move(access);
  request.LANAccess = options->lanAccess;
  return sendAndPrintResponse(env, globals, request, true);
}

// Sends no target or envelope, only the access. The final true lets a session returned by the
// daemon replace the stored one.
int runRefresh(Env& env, const Globals& globals) {
  base::Result<ipc::Access> access = buildProviderConnectAccess(globals.sessionPath, globals.devicePath);
  if (!access.ok()) return fail(env, access.error(), kExitFailure);
  ipc::Request request;
  request.Command = "refresh";
  request.Access = std::move(access).value();
  return sendAndPrintResponse(env, globals, request, true);
}

}  // namespace talvoro::kestova
