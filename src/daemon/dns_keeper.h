// DNSKeeper: while a session is up, keeps the tunnel's DNS settings when
// another program changes them: in "resolvconf" DNS mode the tunnel's
// resolver in /etc/resolv.conf, which a DHCP client renewing its lease or a
// network manager rewrites or replaces; in "resolvectl" mode the TUN link's
// settings in systemd-resolved, which a restart of the service or a reset
// of the link drops (the service then rewrites its own resolv.conf, which is
// what is watched).
//
// One thread polls the file's watch (its directory, so a rename over it is
// seen; the link's target too), a debounce timer and the context. A change
// is followed, after the debounce, by one call of the repair operation,
// which the server runs under its lifecycle lock through the netops manager:
// it records the other program's content as what to restore and puts the
// tunnel's content back. Each repair within a window doubles the next delay;
// past the window's limit the keeper stops fighting, and says so in its
// status and on standard error (the journal) once.
//
// The repair runs as root and follows links: before each one the file it
// writes through must lead only through directories that no one but root
// can change, or it is not written (and that is reported as the repair's
// error), so that a user who can re-point the link or swap the file cannot
// aim the daemon's write at another file.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/backoff.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file_watch.h"
#include "base/poll_loop.h"
#include "base/timer.h"

namespace talvoro::daemon {

struct DNSKeeperLimits {
  std::chrono::milliseconds debounce{100};
  // At most this many repairs within `window`; the next one gives up.
  int maxRepairs = 5;
  std::chrono::milliseconds window = std::chrono::minutes(1);
  std::chrono::milliseconds maxDelay = std::chrono::seconds(5);
};

struct DNSKeeperStatus {
  bool Watching = false;
  // Times the tunnel's content was put back this session.
  int Repairs = 0;
  std::optional<std::chrono::system_clock::time_point> LastRepair;
  // Another program kept rewriting the file: no more repairs this session.
  bool GaveUp = false;
  std::string LastError;
};

class DNSKeeper {
 public:
  // Whether it had to put the tunnel's content back (false: the file held
  // it already), or why it could not.
  using Repair = std::function<base::Result<bool>(const base::Context& ctx)>;

  // `what` names what is kept, for the message when the keeper gives up
  // ("/etc/resolv.conf", "the DNS settings of talvoro0").
  DNSKeeper(std::string what, std::vector<std::string> paths, Repair repair, DNSKeeperLimits limits = {});
  ~DNSKeeper();
  DNSKeeper(const DNSKeeper&) = delete;
  DNSKeeper& operator=(const DNSKeeper&) = delete;

  // Starts watching; the first check runs at once (the file may have
  // changed before the watch began). The thread ends with the context or
  // Stop().
  base::Result<void> Start(const base::Context& ctx);
  // Ends the thread and waits for it; a repair in progress sees its
  // context cancelled.
  // Ends the watch without waiting for its thread (a repair under way sees
  // its context ended); Stop still joins it. Callable from any thread.
  void Cancel();
  void Stop();
  DNSKeeperStatus Status() const;

  // The file the repair writes through (links followed), when it writes
  // one; empty for a repair that writes no file. Set before Start.
  std::string writes;
  // Whether the repair may write through `path`: base::CheckRootOwnedPath in
  // production.
  std::function<base::Result<void>(const std::string& path)> checkWrite = defaultCheckWrite;
  static base::Result<void> defaultCheckWrite(const std::string& path);

 private:
  // The watch saw a change: a repair after the delay that is due.
  base::Result<void> onChange();
  // Runs the repair and accounts for it; false once the keeper gives up.
  bool repairOnce(const base::Context& ctx);
  // The delay before the next repair: the debounce, doubled for each repair
  // within the window.
  std::chrono::milliseconds nextDelay();

  const std::string what_;
  const std::vector<std::string> paths_;
  const Repair repair_;
  const DNSKeeperLimits limits_;

  mutable std::mutex mu_;  // guards status_
  DNSKeeperStatus status_;

  // Used by the loop thread alone once it runs.
  base::Backoff backoff_;
  base::RateWindow recent_;  // repairs (and failed attempts) within the window
  std::optional<base::FileWatch> watch_;
  std::unique_ptr<base::PollLoop> loop_;
  base::Timer* timer_ = nullptr;  // the next check, owned by loop_

  std::optional<base::CancelHandle> cancel_;
  std::jthread thread_;
};

}  // namespace talvoro::daemon
