// The DNS proxy runtime: a local DNS listener on UDP and TCP that forwards
// every query as DNS over TCP to the upstream servers through the SOCKS5
// inbound, so that name resolution travels inside the tunnel. Queries of
// every type go alike (AAAA as A); the upstreams are IPv4 addresses, which
// the tunnel always carries.
//
// Each Start begins a session with one main task, a UDP loop, a TCP accept
// loop and one task per admitted UDP query or TCP connection. Admission
// never waits: a query that finds no free slot, or a connection that finds
// no free place, is refused at once, so memory stays bounded by the
// concurrency limit whatever the clients send.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/net.h"

namespace talvoro::dnsproxy {

inline constexpr int kDefaultMaxConcurrentQueries = 64;
inline constexpr size_t kUDPReceiveBuffer = 65535;
inline constexpr uint16_t kUpstreamPort = 53;
// Time limit of one query over all upstreams together.
inline constexpr std::chrono::seconds kQueryTimeout{8};
// Deadline of each query (read and answer) on a TCP client connection.
inline constexpr std::chrono::seconds kTCPQueryDeadline{8};
inline constexpr std::chrono::seconds kDefaultStopTimeout{2};

struct Config {
  // host:port to listen on, for UDP and TCP alike.
  std::string ListenAddr;
  // SOCKS5 server: a loopback IP address literal and its port.
  std::string SocksHost;
  int SocksPort = 0;
  // DNS servers, tried in order; each must be IPv4.
  std::vector<base::IPAddr> Upstreams;
  // Concurrency limit; below 1 means 64.
  int MaxConcurrentQueries = 0;
};

// A snapshot for the daemon's status.
struct Status {
  bool Running = false;     // a session is recorded
  std::string ListenAddr;   // its actual listen address
  std::string LastError;    // the last error recorded since the last Start
  uint64_t ErrorCount = 0;  // errors recorded since the last Start
};

// Replaceable parts of a runtime; the defaults are the production form.
struct RuntimeOptions {
  // Writes one log line (given without its newline). Default: the line and a
  // newline to standard error in one write.
  std::function<void(std::string_view line)> writeLog;
  // Shorter limits let tests watch the deadlines expire.
  base::Clock::duration queryTimeout = kQueryTimeout;
  base::Clock::duration tcpQueryDeadline = kTCPQueryDeadline;
};

class Runtime {
 public:
  Runtime();
  explicit Runtime(RuntimeOptions options);
  // Ends the running session and waits until all its tasks have ended.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Validates the configuration, replaces any running session by a new one
  // and returns once both listeners are open. The session ends with `ctx`,
  // with Stop, or when either listener fails.
  base::Result<void> Start(const base::Context& ctx, const Config& config);
  // Ends the running session and waits for it up to `timeout` (below 1
  // means 2 seconds); on time-out the session keeps ending in the background
  // and "DNS proxy stop: context deadline exceeded" is returned.
  base::Result<void> Stop(base::Clock::duration timeout);
  dnsproxy::Status Status() const;

  // Shared with the session tasks, which may outlive a Stop that timed out.
  struct State;
  struct Session;

 private:
  std::mutex startMu;  // serialises Start
  std::shared_ptr<State> state;
};

// Checks a configuration as Start does, in Start's order.
base::Result<void> validateConfig(const Config& config);

}  // namespace talvoro::dnsproxy
