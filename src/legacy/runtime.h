// Runtime: supervision of the external legacy runtime program, which carries
// the older TCP/UDP tunnel protocol itself, directly on the TUN device.
//
// The program is started as
//   <binary> -config <state dir>/runtime-session.json -ready-fd 4
// with the open TUN file as its descriptor 3 and the write end of a pipe as
// its descriptor 4. Once it has authenticated with the server it writes
// "READY\n" into the pipe, or "ERROR <reason>\n" when it cannot. The session
// file holds the account token, so it exists only while a process runs: it
// is removed on every failed start after it was written, on stop, and when
// an exit is noticed.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/supervise.h"
#include "base/timefmt.h"
#include "device/info.h"

namespace talvoro::legacy {

// Program run when no binary path is configured.
inline constexpr std::string_view kDefaultBinary = "talvoro-legacy";
// Name of the fallback state directory inside TMPDIR (or /tmp).
inline constexpr std::string_view kFallbackDirName = "talvoro-legacy";
// Name of the session file inside the state directory.
inline constexpr std::string_view kSessionFileName = "runtime-session.json";
// The "format" member of the session file.
inline constexpr std::string_view kSessionFormat = "talvoro_legacy_runtime_config_v1";
// The descriptor numbers the program is given, in this order.
inline constexpr int kTunFd = 3;
inline constexpr int kReadyFd = 4;
// How long the program may take to report that it has authenticated.
inline constexpr std::chrono::milliseconds kReadyTimeout{25000};
// The readiness line, newline included, is read through this many bytes.
inline constexpr size_t kReadyLineLimit = 256;
// Grace given to a running process that a new start replaces.
inline constexpr std::chrono::milliseconds kReplaceGrace{2000};

// The application's bundle identifier, sent when a configuration names no
// application id, and the service's server public key (base64 of 32 bytes).
// Both are build settings of the service.
std::string_view BundleID();
std::string_view ServerECCPubKey();

// What the daemon passes to Start.
struct Config {
  std::string Protocol;  // "tcp" or "udp", any letter case, blanks around allowed
  std::string Server;    // server host or address
  int Port = 0;
  int64_t UserID = 0;
  std::string Token;  // account session token
  std::string AppID;  // blank: BundleID()
  std::string ServerECCPubKey;
  device::Info Device;
  std::string TunName;
  // The open TUN device, passed to the program as its descriptor 3 (the
  // caller keeps its own); -1 when absent.
  int TunFile = -1;
  int TunMTU = 0;
};

struct Status {
  bool Running = false;
  std::string Protocol;
  std::string Endpoint;
  std::optional<base::WallClock::time_point> StartedAt;
  std::string LastError;

  friend bool operator==(const Status&, const Status&) = default;
};

// The configuration checks Start runs before taking its lock. No message
// carries the token.
base::Result<void> ValidateConfig(const Config& config);

// The session file "runtime-session.json" for a valid configuration: keys in
// their fixed order, two-space indentation, one final newline.
base::Result<std::string> BuildRuntimeConfigFile(const Config& config);

// Server and port as host:port, the host in square brackets when it holds a
// colon.
std::string Endpoint(const Config& config);

// One per daemon.
//
// Start and Stop serialise on `mu`, which Start holds through the readiness
// wait (up to 25 seconds) and Stop through the grace period. What Status
// reports is guarded by a second, small lock that is never held across a
// wait, so a status request is answered at once even while a start waits
// for the program to authenticate.
class Runtime {
 public:
  Runtime() = default;
  Runtime(std::string binaryPath, std::string stateDir)
      : BinaryPath(std::move(binaryPath)), StateDir(std::move(stateDir)) {}
  // Kills a process that still runs, waits for it and removes its file.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The program; trimmed, blank means "talvoro-legacy".
  std::string BinaryPath;
  // Directory of the session file; trimmed, blank means "talvoro-legacy"
  // inside TMPDIR, or inside /tmp when TMPDIR is empty. That shared
  // directory must be the caller's own: it is created with mode 0700, and
  // refused when it is a symbolic link, not a directory, owned by another
  // user or open to group or others.
  std::string StateDir;
  // How long Start waits for the readiness line.
  std::chrono::milliseconds ReadyTimeout = kReadyTimeout;
  // Runs (on another thread, without blocking) whenever a started process
  // ends, whatever ended it; set before the first Start.
  std::function<void()> OnExit;

  // Whether the binary can be run (base::BinaryAvailable on the trimmed
  // path or "talvoro-legacy").
  bool Available() const;

  // Replaces any running process by one for `config` and waits until it
  // reports that it has authenticated. The context bounds the life of the
  // process: when it ends, the process is killed.
  base::Result<void> Start(const base::Context& ctx, const Config& config);

  // Stops the process if one runs: SIGTERM, up to `grace` for its exit, then
  // SIGKILL; then removes the session file. Always succeeds; clears
  // LastError.
  base::Result<void> Stop(std::chrono::milliseconds grace);

  // Notices an exit that has happened (removing the session file) and
  // reports the current state.
  ::talvoro::legacy::Status Status();

 private:
  std::string binary() const;
  void stopLocked(std::chrono::milliseconds grace);
  base::Result<void> startLocked(const base::Context& ctx, const Config& config);
  // Clears the process fields; the caller holds stateMu.
  void clearStateLocked();

  // Serialises Start and Stop; taken before stateMu.
  std::mutex mu;

  // Guards every field below. Held only for short field accesses and the
  // removal of the session file of a process that has ended.
  std::mutex stateMu;
  // The running process with its exit queue and waiter task; null when
  // stopped.
  std::unique_ptr<base::Supervised> cmd;
  std::string configPath;
  std::string protocol;
  std::string endpoint;
  std::optional<base::WallClock::time_point> startedAt;
  std::string lastError;
};

// ---- internal steps, declared for the package's tests ----

// The fallback state directory: TMPDIR (or "/tmp" when empty) joined with
// "talvoro-legacy".
std::string fallbackStateDir();
// Creates `dir` (mode 0700, missing parents too) when missing, then opens it
// and requires a directory, not a symbolic link, owned by this process's
// user, with permissions exactly 0700; checked before and after opening.
base::Result<base::UniqueFd> openPrivateDir(const std::string& dir);
// Writes `name` inside the open directory anew with mode 0600: a stale file
// is removed first, and the new one is created exclusively without
// following a symbolic link. `path` labels the errors. Nothing is left
// behind on failure.
base::Result<void> writeSessionFile(int dirFd, std::string_view name, const std::string& path, std::string_view data);
// Reads the readiness line from `fd` (through kReadyLineLimit bytes, up to
// the first newline) until the context ends. `token` is blanked out of a
// reason the program reports.
base::Result<void> readReadiness(const base::Context& ctx, int fd, std::string_view token);

}  // namespace talvoro::legacy
