// The dead-server check: while a session is up, a DNS question goes every
// few seconds through the engine's local SOCKS inbound to the tunnel's DNS
// server, so that an answer proves the whole path (engine, transport, the
// far side and what lies behind it). The TUN device's counters cannot tell
// this: the userspace stack of tun2socks answers TCP handshakes itself.
//
// A few failed probes in a row make the path dead; one answer makes it
// alive again. The monitor only probes and judges, on a loop of its own,
// never under the session's lifecycle lock: it tells its subject when the
// verdict changes, and the session's repair reads the verdict.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace talvoro::daemon {

struct LivenessLimits {
  // From the start of one probe to the start of the next.
  std::chrono::milliseconds interval{4000};
  // How long one probe may take.
  std::chrono::milliseconds timeout{2000};
  // Failed probes in a row that make the path dead.
  int failures = 3;
};

// Where a probe goes: the engine's SOCKS inbound on loopback and the DNS
// server behind the tunnel (port 53).
struct LivenessTarget {
  uint16_t socksPort = 0;
  std::array<uint8_t, 4> dns{};
};

// One DNS question for the root's NS records through the SOCKS inbound;
// any answer to it passes.
base::Result<void> probePath(const base::Context& ctx, const LivenessTarget& target);

enum class PathVerdict {
  kUnknown,  // nothing judged since the session or the engine began
  kAlive,
  kDead,
};
std::string_view PathVerdictName(PathVerdict v);

// The decision over the probes' results: `failures` failures in a row make
// the path dead, one answer alive.
class PathJudge {
 public:
  explicit PathJudge(int failures) : failures_(failures < 1 ? 1 : failures) {}
  // Counts one probe; whether the verdict changed.
  bool Record(bool answered);
  // Back to unknown with no failure counted: a new engine or session.
  void Reset();
  PathVerdict Verdict() const { return verdict_; }
  int Failures() const { return failed_; }

 private:
  int failures_;
  int failed_ = 0;
  PathVerdict verdict_ = PathVerdict::kUnknown;
};

// What the monitor watches and tells.
class LivenessSubject {
 public:
  virtual ~LivenessSubject() = default;
  // Where to probe now; none while no session is up. Must not wait for the
  // lifecycle lock.
  virtual std::optional<LivenessTarget> LivenessTargetNow() = 0;
  // The verdict changed; called on the monitor's thread.
  virtual void PathVerdictChanged(PathVerdict verdict) = 0;
};

class LivenessMonitor {
 public:
  using Probe = std::function<base::Result<void>(const base::Context&, const LivenessTarget&)>;

  // `subject` must outlive the monitor.
  LivenessMonitor(LivenessSubject& subject, LivenessLimits limits, Probe probe = probePath);
  ~LivenessMonitor();
  LivenessMonitor(const LivenessMonitor&) = delete;
  LivenessMonitor& operator=(const LivenessMonitor&) = delete;

  // Starts the loop; it ends with the context or Stop().
  base::Result<void> Start(const base::Context& ctx);
  // Ends the loop and waits for it; a probe under way sees its context end.
  void Stop();

  PathVerdict Verdict() const;
  // The failures in a row so far and the last probe's error.
  int Failures() const;
  std::string LastError() const;
  // A new engine: what the old one answered no longer counts, and a probe
  // of the old one still under way is not counted.
  void Restarted();

  const LivenessLimits& Limits() const { return limits_; }

 private:
  void loop(const base::Context& ctx);
  // One probe and its verdict; the subject is told of a change.
  void probeOnce(const base::Context& ctx);

  LivenessSubject& subject_;
  const LivenessLimits limits_;
  const Probe probe_;

  mutable std::mutex mu_;  // guards everything below
  PathJudge judge_;
  uint64_t generation_ = 0;  // one per Restarted
  std::string lastError_;

  std::optional<base::CancelHandle> cancel_;
  std::jthread thread_;
};

}  // namespace talvoro::daemon
