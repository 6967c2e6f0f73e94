// The Xray process runtime: checks that the xray program can be run, picks a
// free loopback port for the local SOCKS inbound, writes the client
// configuration into the state directory, starts the process, waits until
// the SOCKS port accepts connections, notices the process's exit and stops
// it with a grace period.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/net.h"
#include "base/process.h"
#include "base/supervise.h"
#include "base/timefmt.h"
#include "xray/envelope.h"

namespace talvoro::xray {

// Program run when no binary path is configured.
inline constexpr std::string_view kDefaultBinary = "xray";
// Directory of the configuration file when none is configured.
inline constexpr std::string_view kDefaultStateDir = "/var/lib/talvoro/xray";
// Name of the configuration file inside the state directory.
inline constexpr std::string_view kClientConfigName = "client.json";
// The local SOCKS port is the first free one of this range (inclusive).
inline constexpr int kLocalSocksPortFirst = 2080;
inline constexpr int kLocalSocksPortLast = 3080;
// Readiness: one connection attempt per interval, each bounded by the
// steady interval, until the limit. The interval starts short and doubles
// up to the steady one.
inline constexpr std::chrono::milliseconds kReadyTimeout{3000};
inline constexpr std::chrono::milliseconds kReadyFirstInterval{2};
inline constexpr std::chrono::milliseconds kReadyInterval{50};
// Grace given to a running process that a new start replaces.
inline constexpr std::chrono::milliseconds kReplaceGrace{2000};

// A snapshot of the runtime. A stopped runtime reports port 0, an empty
// path and a zero start time (the epoch).
struct Status {
  bool Running = false;
  int Port = 0;
  std::string ConfigPath;
  base::WallClock::time_point StartedAt{};

  bool operator==(const Status&) const = default;
};

// One readiness attempt: a TCP connection to 127.0.0.1:`port`, closed at
// once, bounded by kReadyInterval and the context.
base::Result<void> defaultProbeLocalSocks(const base::Context& ctx, int port);

// Supervises one xray process at a time. Start and Stop serialise on one
// lock, which Start holds through the readiness wait and Stop through the
// grace period; Status never waits for them: it reads a snapshot kept under
// a second, short-held lock. Destroying a runtime kills its process and waits
// for it.
class Runtime {
 public:
  Runtime() = default;
  Runtime(std::string binaryPath, std::string stateDir)
      : BinaryPath(std::move(binaryPath)), StateDir(std::move(stateDir)) {}
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Program to run, used exactly as given; empty means "xray".
  std::string BinaryPath;
  // Directory of "client.json" and the engine's asset directory; empty
  // means "/var/lib/talvoro/xray".
  std::string StateDir;
  // Replaceable readiness attempt; unset means defaultProbeLocalSocks.
  std::function<base::Result<void>(const base::Context& ctx, int port)> probeLocalSocks;
  // Replaceable taking of the engine's SOCKS listener (a duplicate of it
  // that keeps the port bound); unset means Process::ListeningSocket.
  std::function<base::Result<base::UniqueFd>(const base::Process& engine, const base::IPAddr& ip, uint16_t port)>
      takeListener;
  // Where warnings go (one per Start at most); unset means the daemon's
  // standard error, which the journal records.
  std::function<void(std::string_view warning)> Warn;
  // Runs (on another thread, without blocking) whenever a started process
  // ends, whatever ended it; set before the first Start.
  std::function<void()> OnExit;

  // Whether the binary can be run. A path not beginning with "/" goes
  // through the executable lookup (a bare name on PATH, a relative path with
  // a slash directly; it must be executable); an absolute path must exist and
  // not be a directory, whatever its permission bits.
  bool Available() const;

  // Replaces any running process (SIGTERM, 2 seconds, SIGKILL) by a new one
  // for `envelope` and waits until its local SOCKS inbound accepts
  // connections on a listener of the process's own (a port another program
  // took first is skipped for the next free one, up to three ports). The
  // port stays held by the runtime after the process ends, until the next
  // Stop or the end of the next Start, whose process gets another port.
  // Where the system does not let the daemon take the engine's descriptors
  // the owner is told from /proc instead, and the port is not held (a
  // warning says so).
  // The process lives at most as long as `ctx`: when the context ends it is
  // killed at once. On failure nothing is recorded and no process is left
  // running.
  base::Result<void> Start(const base::Context& ctx, const Envelope* envelope);

  // Stops the running process, if any: SIGTERM, then SIGKILL when it has not
  // exited within `grace`. Always succeeds; the configuration file stays.
  base::Result<void> Stop(std::chrono::milliseconds grace);

  // Drops a process that has exited on its own (unless a Start or Stop is
  // under way, which replaces or drops it anyway), then reports the state
  // without waiting: during a Start the runtime shows as stopped until the
  // process is ready.
  xray::Status Status();

 private:
  std::string binary() const;
  std::string stateDir() const;
  // Ports in `taken` are not chosen.
  base::Result<void> startLocked(const base::Context& ctx, const Envelope* envelope, std::vector<int> taken);
  // One start on `port`: true when the engine owns it and runs, false when
  // another program's listener answered there (the process is killed).
  base::Result<bool> startOnPort(const base::Context& ctx, const Envelope* envelope, int port);
  void warn(std::string_view warning) const;
  void stopLocked(std::chrono::milliseconds grace);
  void clearLocked();
  // Waits until the local SOCKS port accepts a connection; `exited` tells
  // whether a failure is the process's exit.
  base::Result<void> waitReady(const base::Context& ctx, int port, base::Supervised& process, bool& exited);

  std::mutex mu;  // serialises Start and Stop; guards cmd
  // The running process with its exit queue and waiter; absent when
  // stopped. Destroying it kills the process and waits for it.
  std::unique_ptr<base::Supervised> cmd;
  // A duplicate of the engine's SOCKS listener, kept until the next Stop or
  // the end of the next Start so that no other program can take the port
  // after the engine ends.
  base::UniqueFd heldListener;
  // Guards the snapshot below, which is written with mu held as well, so
  // that Status can read it while an operation holds mu.
  std::mutex stateMu;
  bool running = false;
  int port = 0;
  std::string configPath;
  base::WallClock::time_point startedAt{};
};

}  // namespace talvoro::xray
