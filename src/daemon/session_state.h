// The session's states, the events that move it between them, and the one
// table that says, for each state and event, the next state, the firewall
// policy that holds in it, the status event published and the journal line
// written. Session::transitionLocked is the only user of the table.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "daemon/journal.h"

namespace talvoro::daemon {

enum class SessionState {
  kDisconnected,   // nothing of a session runs
  kConnecting,     // a connect holds the lifecycle lock
  kConnected,      // the tunnel carries traffic
  kRecovering,     // a repair is under way; the kill switch holds
  kBlocked,        // fail-closed after an error: the kill switch or guard holds, nothing is carried
  kDisconnecting,  // a disconnect or cleanup holds the lifecycle lock
};

enum class SessionEvent {
  kDaemonStarted,   // the daemon came up with no session
  kConnect,         // a connect request took the lifecycle lock
  kConnectDone,     // its session carries traffic
  kConnectFailed,   // it failed after taking the lock
  kStop,            // a disconnect or cleanup took the lifecycle lock
  kStopped,         // it ended (whether or not every step succeeded)
  kDegraded,        // a look found something down or stale
  kRecovered,       // a repair succeeded
  kAttemptFailed,   // a repair failed; another follows after the backoff
  kGaveUp,          // a repair failed in a way waiting cannot heal
  kRetry,           // the next repair begins
  // Auto-connect: a daemon started with the target "connected" holds it
  // blocked until its connect is through; an attempt that fails blocks
  // until the next, and a target that cannot be resumed leaves it
  // disconnected.
  kResume,
  kResumeFailed,
  kResumeRefused,
};

// What the firewall does in a state, as the session leaves it.
enum class FirewallPolicy {
  kOpen,        // nothing of ours blocks (the router's boot guard aside)
  kGuard,       // the startup guard holds while runtimes and the plan change
  kKillSwitch,  // the plan's kill switch: only the tunnel
  kHeld,        // whatever blocks stays: kill switch or guard, nothing carried
};

// When a transition publishes its status event.
enum class Publish {
  kNever,
  kAlways,
  kIfWasUp,  // only when the state before the connect or stop was not disconnected
};

struct SessionTransition {
  SessionState from;
  SessionEvent on;
  SessionState to;
  FirewallPolicy policy;
  std::string_view event;  // the status event's kind, when published
  Publish publish;
  // The journal line, "" for none; "{reason}" stands for the transition's
  // reason.
  std::optional<Priority> priority;
  std::string_view line;
};

// Every allowed transition.
std::span<const SessionTransition> SessionTransitions();
// The row for a state and event; none when the event does not apply there.
std::optional<SessionTransition> FindTransition(SessionState from, SessionEvent on);

// "disconnected", "connecting", ... as status shows them.
std::string_view SessionStateName(SessionState s);
std::string_view SessionEventName(SessionEvent e);
std::string_view FirewallPolicyName(FirewallPolicy p);

}  // namespace talvoro::daemon
