// Start-up of kestova: the global flags, the usage text and the dispatch of
// the one command a run carries out.
#include "cmd/kestova/cli.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "base/flags.h"
#include "cmd/kestova/account_commands.h"
#include "cmd/kestova/daemon_commands.h"
#include "cmd/kestova/printouts.h"
#include "cmd/kestova/split_command.h"
#include "cmd/kestova/watch_command.h"
#include "supplychain/verify_deps.h"

namespace talvoro::kestova {
namespace {

// Turns an argument list into one command and its exit status. Main fills a Globals through the
// flag parser, takes the first remaining argument as the command, and passes the Globals and the
// Env to the branch whose name matches. DefaultEnv builds the production Env, whose function
// members are the commands' way to environment variables, signals, time limits and exec. Main
// works in a fixed order: parse, fold -pretty into -json, offer the run to the hand-off, then
// dispatch, so each branch sees settled flags.
constexpr std::string_view kUsageLines[] = {
    "Usage:",
    "  kestova [global flags] status",
    "  kestova [global flags] doctor",
    "  kestova [global flags] login --account UID_OR_EMAIL --password-stdin",
    "  kestova [global flags] login UID_OR_EMAIL --password-stdin",
    "  kestova [global flags] logout",
    "  kestova [global flags] account",
    "  kestova [global flags] servers",
    "  kestova [global flags] refresh",
    "  kestova [global flags] plan",
    "  kestova [global flags] plan us",
    "  kestova [global flags] plan --group streaming us",
    "  kestova [global flags] plan -envelope /path/to/envelope.json",
    "  kestova [global flags] connect",
    "  kestova [global flags] connect us",
    "  kestova [global flags] connect --city new_york us",
    "  kestova [global flags] connect --group streaming us",
    "  kestova [global flags] connect --lan us",
    "  kestova [global flags] connect -envelope /path/to/envelope.json",
    "  kestova [global flags] disconnect",
    "  kestova [global flags] cleanup",
    "  kestova [global flags] watch",
    "  kestova [global flags] exclude -- COMMAND [ARGS...]",
    "  kestova [global flags] include -- COMMAND [ARGS...]",
    "  kestova verify-deps -manifest runtime-dependencies.json -root /usr/lib/kestova/runtime -target amd64",
    "  kestova verify-deps -manifest runtime-dependencies.json -sig runtime-dependencies.json.sig -pubkey "
    "BASE64_ED25519_PUBLIC_KEY -root /usr/lib/kestova/runtime -target amd64",
    "  kestova [global flags] version",
    "",
    "Global flags:",
};

// Both Main and usage call this, so the flags listed in the help are the ones the parser accepts.
// The socket default also stands as the initialiser of Globals::socketPath; change the two
// together.
void defineGlobalFlags(base::FlagSet& flags, Globals& globals) {
  flags.StringVar(&globals.socketPath, "socket", "/run/talvoro/talvorod.sock", "Unix control socket path");
  flags.StringVar(&globals.sessionPath, "session", "", "User session file path");
  flags.StringVar(&globals.devicePath, "device", "", "User device identity file path");
  flags.BoolVar(&globals.output.json, "json", false,
                "Print each result as one JSON object (a daemon reply as the daemon wrote it)");
  flags.BoolVar(&globals.output.pretty, "pretty", false, "Print JSON indented by two spaces; implies -json");
}

}  // namespace

std::chrono::milliseconds defaultRequestTimeout(std::string_view command) {
  using std::chrono::seconds;
  // The key is the Command of the request sent to the daemon, not always a word typed by the user:
  // logout_access has a limit here but no branch in Main.
  if (command == "connect") return seconds(120);
  if (command == "plan" || command == "refresh" || command == "watch") return seconds(60);
  if (command == "cleanup" || command == "disconnect" || command == "logout_access") return seconds(30);
  return seconds(10);
}

bool runsWithoutSharedLibraries(std::string_view command) {
  return command == "status" || command == "doctor" || command == "disconnect" || command == "cleanup" ||
         command == "version";
}

Env DefaultEnv() {
  Env env;
  env.stdinFd = 0;
  // Made on the first call, not at every start of the program.
  static base::TextWriter out(stdout);
  // Static, because the Env keeps plain pointers to both writers and is returned by value; they
  // must outlive this call. Every Env made here shares the same two.
  static base::TextWriter err(stderr);
  env.out = &out;
  env.err = &err;
  env.getenv = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    // Keeps an unset variable (nullopt) apart from one set to the empty string.
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  env.requestTimeout = defaultRequestTimeout;
  env.exec = [](const std::vector<std::string>& argv) {
    std::vector<char*> cargv;
    // execvp takes non-const pointers but leaves the strings alone. The pointers borrow from argv,
    // which must stay unchanged until the call.
    for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    ::execvp(cargv[0], cargv.data());
    // Reached only when execvp failed, since success replaces the process; errno is read before
    // anything else can change it.
    return base::Error::Errno(errno, "exec");
  };
  env.ctx = base::Background();
  env.untilInterrupted = [] {
    auto [ctx, cancel] = base::SignalContext();
    cancel.Release();  // only a signal ends it
    return ctx;
  };
  return env;
}

void usage(base::TextWriter& err) {
  for (std::string_view line : kUsageLines) err << line << '\n';
  // The flags need variables to bind to even though nothing is parsed here; only their defaults
  // text is wanted.
  Globals unused;
  base::FlagSet flags("kestova");
  defineGlobalFlags(flags, unused);
  err << flags.DefaultsText();
}

// The text is passed as an argument, not as the format, so braces in an error message are printed
// as they are. Returning the status lets a command end with "return fail(...)".
int fail(Env& env, std::string_view text, int status) {
  env.err->Print("kestova: {}\n", text);
  return status;
}

int fail(Env& env, const base::Error& err, int status) { return fail(env, err.message(), status); }

int Main(Env& env, std::span<const std::string> args) {
  Globals globals;
  base::FlagSet flags("kestova");
  flags.SetOutput([](std::string_view) {});  // the parser's own listing is not ours
  defineGlobalFlags(flags, globals);
  if (auto parsed = flags.Parse(args); !parsed.ok()) {
    if (base::As<base::HelpRequested>(parsed.error()) != nullptr) {
      // Asking for help counts as success (0), while a bad flag prints its error before the same
      // text and returns 2.
      usage(*env.err);
      return kExitOK;
    }
    *env.err << parsed.error().message() << '\n';
    usage(*env.err);
    return kExitUsage;
  }
  // Done before dispatch, so commands need to test only json to choose the form and pretty matters
  // only for indentation.
  if (globals.output.pretty) globals.output.json = true;
  const std::vector<std::string>& rest = flags.Args();
  if (rest.empty()) {
    usage(*env.err);
    return kExitUsage;
  }
  const std::string& command = rest[0];
  // The empty case has returned above, so rest[0] exists; for a lone "status" this span is empty.
  // It views storage held by flags, which lives until Main returns.
  std::span<const std::string> commandArgs(rest.data() + 1, rest.size() - 1);
  // Passes on the full args, global flags included, because the full program parses them again.
  // Unknown commands take this path too. Coming back at all means the hand-off failed, hence the
  // failure status.
  if (env.handOff && !runsWithoutSharedLibraries(command)) return fail(env, env.handOff(args), kExitFailure);

  if (command == "status" || command == "doctor" || command == "disconnect" || command == "cleanup") {
    ipc::Request request;
    request.Command = command;
    // These requests carry only the command name, and false means that an access session in the
    // reply is not written to the session file.
    return sendAndPrintResponse(env, globals, request, false);
  }
  if (command == "watch") return runWatch(env, globals);
  if (command == "exclude" || command == "include") return runSplit(env, globals, command, commandArgs);
  // One function serves both; the name goes into the request, where it tells the daemon which was
  // asked and selects the time limit (60 s for plan, 120 s for connect).
  if (command == "plan" || command == "connect") return runConnect(env, globals, command, commandArgs);
  if (command == "refresh") return runRefresh(env, globals);
  if (command == "login") return runLogin(env, globals, commandArgs);
  if (command == "logout") return runLogout(env, globals);
  if (command == "account") return runAccount(env, globals);
  if (command == "servers") return runServers(env, globals, commandArgs);
  if (command == "verify-deps") return supplychain::runVerifyDeps(commandArgs, *env.out, *env.err);
  if (command == "version") {
    if (globals.output.json) {
      printJson(*env.out, base::Json{{"product", kProductName}, {"version", kClientVersion}}, globals.output);
    } else {
      env.out->Print("{} CLI {}\n", kProductName, kClientVersion);
    }
    return kExitOK;
  }
  env.err->Print("unknown command: {}\n\n", command);
  usage(*env.err);
  return kExitUsage;
}

}  // namespace talvoro::kestova
