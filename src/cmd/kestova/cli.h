// The kestova client's shared pieces: where a run reads and writes, the
// global flags, the exit statuses, and the entry point that parses the
// global flags and runs one command.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/text_out.h"

namespace talvoro::kestova {

inline constexpr std::string_view kClientVersion = TALVORO_VERSION;
inline constexpr std::string_view kProductName = "Kestova Linux Client";

inline constexpr int kExitOK = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Where one run reads and writes, and the parts of its surroundings tests
// replace. Commands never exit the process: they return the exit status.
struct Env {
  int stdinFd = 0;  // the password of "login --password-stdin"
  base::TextWriter* out = nullptr;
  base::TextWriter* err = nullptr;
  // The value of an environment variable, nullopt when unset.
  std::function<std::optional<std::string>(const char* name)> getenv;
  // How long a daemon request may take, from just before it is sent until
  // its reply has been read.
  std::function<std::chrono::milliseconds(std::string_view command)> requestTimeout;
  // How long login and servers give the account RPC call.
  std::chrono::milliseconds rpcTimeout{20000};
  // The root of every wait of the run.
  base::Context ctx;
  // The context of a command that runs until the user stops it (watch).
  // The production form turns SIGINT and SIGTERM into its end from the
  // first call on; it is called at most once per run, before any thread
  // starts.
  std::function<base::Context()> untilInterrupted;
  // Replaces the process with the program (looked up in PATH) and its
  // arguments; returns only on failure (exclude and include).
  std::function<base::Error(const std::vector<std::string>& argv)> exec;
  // Set in the program linked without shared libraries, which cannot load
  // libcurl or OpenSSL: every command that is not carried out without them
  // (runsWithoutSharedLibraries) goes to the full program, which replaces
  // the process and is given the run's arguments; returns only on failure.
  std::function<base::Error(std::span<const std::string> args)> handOff;
};

// The process's standard streams and environment with the production
// timeouts.
Env DefaultEnv();

// How a command prints its result: key: value lines, or with -json one JSON
// object, on one line unless -pretty (which implies -json) asks for
// two-space indentation.
struct OutputFormat {
  bool json = false;
  bool pretty = false;
};

// The global flags every command receives.
struct Globals {
  std::string socketPath = "/run/talvoro/talvorod.sock";
  std::string sessionPath;  // empty: the default session path
  std::string devicePath;   // empty: the default device identity path
  OutputFormat output;
};

// The daemon request timeouts: connect 120 s, plan, refresh and watch (whose
// reply the daemon holds back for up to 25 s) 60 s, cleanup, disconnect and
// logout_access 30 s, everything else 10 s.
std::chrono::milliseconds defaultRequestTimeout(std::string_view command);

// Whether `command` is carried out without libcurl and OpenSSL, and so by
// the program linked without shared libraries as well: the requests that
// only ask the daemon over the control socket (status, doctor, disconnect,
// cleanup) and version.
bool runsWithoutSharedLibraries(std::string_view command);

// Runs the program with the arguments after its name; returns the exit
// status.
int Main(Env& env, std::span<const std::string> args);

// Writes the usage text.
void usage(base::TextWriter& err);
inline void usage(std::ostream& err) {
  base::TextWriter writer(err);
  usage(writer);
}

// "kestova: <text>" and a line feed on standard error; returns `status`.
int fail(Env& env, std::string_view text, int status);
int fail(Env& env, const base::Error& err, int status);

}  // namespace talvoro::kestova
