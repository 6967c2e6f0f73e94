// NetworkMonitor: tells the server that the kernel's links, IPv4 addresses
// or main-table IPv4 routes (and, over an IPv6 uplink, IPv6 addresses and
// main-table IPv6 routes) changed (Wi-Fi given up for Ethernet, a new
// default route through another gateway, a cable pulled), so that it reads
// the default route again and re-pins the routes that name the physical
// path.
//
// One thread polls an event source (in production an rtnetlink socket
// subscribed to those events), a debounce timer and the context. A burst of
// events (a link change brings address and route changes with it) makes one
// call of `changed` once it has been quiet for the debounce, or `maxDelay`
// after its first event when it never goes quiet. The call only says that something changed: the server decides what,
// so events lost to an overflow of the socket are one more change, not an
// error. The thread owns no network state and changes nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/poll_loop.h"
#include "base/timer.h"

namespace talvoro::daemon {

struct NetworkMonitorLimits {
  // Quiet time after the last event of a burst before `changed` runs.
  std::chrono::milliseconds debounce{150};
  // A burst that never goes quiet (a flapping link, a container runtime
  // making links in a loop) still runs `changed` this long after its first
  // event, so that a real change within it is not put off for ever.
  std::chrono::milliseconds maxDelay{2000};
};

// Where the monitor's events come from: a descriptor that is readable (or
// reports an error) while events are pending, and the reading of them.
class NetworkEventSource {
 public:
  virtual ~NetworkEventSource() = default;
  virtual int Fd() const = 0;
  // Reads every pending event without blocking; true when one of them
  // reports a change (or some were lost). An error ends the watch.
  virtual base::Result<bool> Read() = 0;
};

// The kernel's routing socket, subscribed to links, IPv4 addresses and IPv4
// routes; datagrams that do not come from the kernel are ignored.
base::Result<std::unique_ptr<NetworkEventSource>> defaultOpenNetworkEvents();
// The same subscribed to IPv6 addresses and IPv6 routes too, for a tunnel
// that may run over an IPv6 uplink.
base::Result<std::unique_ptr<NetworkEventSource>> defaultOpenNetworkEvents6();

class NetworkMonitor {
 public:
  // `changed` runs on the monitor's thread, once per burst of events (after
  // the burst has been quiet for the debounce), never concurrently with
  // itself.
  explicit NetworkMonitor(std::function<void()> changed, NetworkMonitorLimits limits = {});
  ~NetworkMonitor();
  NetworkMonitor(const NetworkMonitor&) = delete;
  NetworkMonitor& operator=(const NetworkMonitor&) = delete;

  // Opens the event source and starts the thread, which ends with the
  // context or Stop(). Changes made before Start are not reported: the caller
  // reads the state it depends on after Start.
  base::Result<void> Start(const base::Context& ctx);
  // Ends the thread and waits for it (and for a call of `changed` that is
  // running). Start may be called again afterwards.
  void Stop();
  // How many times `changed` has returned.
  uint64_t Changes() const;
  // Why the thread ended on its own (the socket failed); empty while it
  // watches or after a plain Stop.
  std::string LastError() const;

  // Opens the source of events, once per Start.
  std::function<base::Result<std::unique_ptr<NetworkEventSource>>()> openEvents = defaultOpenNetworkEvents;

 private:
  // The source has events: starts a burst or extends it.
  base::Result<void> onEvents();
  // The burst has been quiet for the debounce, or lasted maxDelay.
  base::Result<void> onQuiet();

  const std::function<void()> changed_;
  const NetworkMonitorLimits limits_;

  std::atomic<uint64_t> changes_{0};
  mutable std::mutex mu_;  // guards lastError_
  std::string lastError_;

  // Used by the loop thread alone once it runs.
  std::unique_ptr<NetworkEventSource> source_;
  std::unique_ptr<base::PollLoop> loop_;
  base::Timer* timer_ = nullptr;  // the debounce, owned by loop_
  // The first event of the burst that the timer is armed for.
  std::optional<base::Clock::time_point> burstStart_;

  std::optional<base::CancelHandle> cancel_;
  std::jthread thread_;
};

// Whether one datagram from the kernel's routing socket reports a change that
// the monitor passes on: a link (other than a wireless driver's scan and
// association notices, which come as link messages too), an address or a
// main-table route (of either family: the socket's groups choose which
// come) added, changed or removed.
bool ReportsNetworkChange(std::span<const char> datagram);

}  // namespace talvoro::daemon
