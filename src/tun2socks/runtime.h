// Runtime: supervision of the external tun2socks program, which reads the
// TUN device's packets and carries their flows into a local SOCKS5 proxy.
//
// The program is started as
//   <binary> -device fd://3|tun://<name> -proxy socks5://<host>:<port>
// with the open TUN file as its descriptor 3 when one is given. Its network
// stack takes both IPv4 and IPv6 from the device and asks the proxy for IPv6
// destinations as IPv6 addresses, so carrying IPv6 needs no argument of its
// own: only the device's IPv6 address and routes (netops/ipv6_tunnel.h).
// It gives no readiness signal of its own, so one is taken from its network
// stack: a TCP connection from the host through the TUN device, which the
// program's stack answers (with a handshake or a reset) once it reads the
// device. A process whose stack has answered, or that still runs 150 ms
// after its start, counts as started. An exit on its own is noticed by the next
// Status call, which keeps the exit text as LastError.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/supervise.h"

namespace talvoro::tun2socks {

using TimePoint = std::chrono::system_clock::time_point;

// How long a fresh process must stay up to count as started.
inline constexpr std::chrono::milliseconds kStartupSettle{150};
// The grace period before a running process is replaced by a new one.
inline constexpr std::chrono::seconds kReplaceGrace{2};

// Where the readiness connection goes: a documentation address (TEST-NET-2,
// routed nowhere) and the discard port. The connection leaves through the
// TUN device only, which the kill switch lets through; the stack carries it
// into the SOCKS inbound like any flow, and it is reset once answered.
inline constexpr std::string_view kProbeAddress = "198.51.100.1";
inline constexpr uint16_t kProbePort = 9;
// The longest pause between two connection attempts when one fails at once
// (the device not there yet, not up, no way out of it).
inline constexpr std::chrono::milliseconds kProbePauseMax{16};

struct Config {
  std::string TunName;
  // The open TUN device, passed to the program as its descriptor 3 (the
  // caller keeps its own); -1 makes the program open "tun://" TunName itself.
  int TunFile = -1;
  std::string SocksHost;
  int SocksPort = 0;
};

struct Status {
  bool Running = false;
  std::string TunName;
  std::string ProxyURL;
  std::optional<TimePoint> StartedAt;
  std::string LastError;
  // How long after its start the running process's stack answered through
  // the TUN device; absent when it was taken as started at the end of the
  // settle period.
  std::optional<std::chrono::milliseconds> AnsweredAfter;
};

// Waits until the network stack of the program just started for `config`
// answers through the TUN device, or until the context ends; true once it
// has answered. No connection is tried while the device is missing, down
// or held by no program; one that fails at once (no address, no binding
// allowed) is tried again. Each look waits a pause that doubles up to
// kProbePauseMax.
bool AwaitStackAnswer(const base::Context& ctx, const Config& config);

// One per daemon. Start and Stop serialise on one lock, which Start holds
// through the settle period and Stop through the grace period; Status never
// waits for them: it reads a snapshot kept under a second, short-held lock.
class Runtime {
 public:
  Runtime() = default;
  explicit Runtime(std::string binary_path) : BinaryPath(std::move(binary_path)) {}
  // Kills a process that still runs and waits for it.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The program to run; trimmed, empty means "tun2socks". Set before use.
  std::string BinaryPath;
  // How long a fresh process must stay up to count as started; tests that
  // start many processes shorten it.
  std::chrono::milliseconds StartupSettle = kStartupSettle;
  // Runs (on another thread, without blocking) whenever a started process
  // ends, whatever ended it; set before the first Start.
  std::function<void()> OnExit;
  // Ends the settle period early: called once per Start with a context that
  // ends with the settle period, with Start's context, or when the process
  // exits; true when the process's stack has answered. Empty waits out the
  // whole settle period.
  std::function<bool(const base::Context& ctx, const Config& config)> AwaitReady = AwaitStackAnswer;

  // Whether the binary can be run: a name without a leading "/" must be
  // found by the executable search; an absolute path must exist and not be
  // a directory.
  bool Available() const;

  // Replaces any running process by one for `config`. The context bounds the
  // life of the process: when it ends, the process is killed.
  base::Result<void> Start(const base::Context& ctx, const Config& config);

  // Stops the process if one runs: SIGTERM, up to `grace` for its exit, then
  // SIGKILL. Always succeeds; clears LastError.
  base::Result<void> Stop(std::chrono::milliseconds grace);

  // Notices an exit that has happened (unless a Start or Stop is under way,
  // which replaces or drops the process anyway) and reports the current
  // state without waiting: during a Start the runtime shows as stopped until
  // the process has settled.
  ::talvoro::tun2socks::Status Status();

 private:
  std::string binary() const;
  void stopLocked(std::chrono::milliseconds grace);
  void clearLocked();

  std::mutex mu;  // serialises Start and Stop; guards cmd
  // The running process with its exit queue and waiter task; null when
  // stopped.
  std::unique_ptr<base::Supervised> cmd;
  // Guards the snapshot below, which is written with mu held as well, so
  // that Status can read it while an operation holds mu.
  std::mutex stateMu;
  bool running = false;
  std::string tunName;
  std::string proxyURL;
  std::optional<TimePoint> startedAt;
  std::optional<std::chrono::milliseconds> answeredAfter;
  std::string lastError;
};

// The proxy URL for a SOCKS5 host and port: "socks5://" and host:port, the
// host in square brackets when it contains a colon.
std::string ProxyURL(const std::string& host, int port);

// The configuration checks that Start runs before taking its lock.
base::Result<void> ValidateConfig(const Config& config);

}  // namespace talvoro::tun2socks
