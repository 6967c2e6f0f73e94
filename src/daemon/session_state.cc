// The session's transition table.
#include "daemon/session_state.h"

#include <array>

namespace talvoro::daemon {

namespace {

using S = SessionState;
using E = SessionEvent;
using F = FirewallPolicy;
using P = Publish;

constexpr std::array kTable = {
    // A daemon comes up with no session; watchers learn where they start.
    SessionTransition{S::kDisconnected, E::kDaemonStarted, S::kDisconnected, F::kOpen, "disconnected", P::kAlways, std::nullopt, ""},

    // A connect replaces whatever runs, under the startup guard.
    SessionTransition{S::kDisconnected, E::kConnect, S::kConnecting, F::kGuard, "", P::kNever, std::nullopt, ""},
    SessionTransition{S::kConnected, E::kConnect, S::kConnecting, F::kGuard, "", P::kNever, std::nullopt, ""},
    SessionTransition{S::kRecovering, E::kConnect, S::kConnecting, F::kGuard, "", P::kNever, std::nullopt, ""},
    SessionTransition{S::kBlocked, E::kConnect, S::kConnecting, F::kGuard, "", P::kNever, std::nullopt, ""},
    SessionTransition{S::kConnecting, E::kConnectDone, S::kConnected, F::kKillSwitch, "connected", P::kAlways, std::nullopt, ""},
    // What the failed connect left (its guard, when the undo could not take
    // it down) stays for the next connect or a cleanup.
    SessionTransition{S::kConnecting, E::kConnectFailed, S::kDisconnected, F::kHeld, "disconnected", P::kIfWasUp, std::nullopt, ""},

    // Disconnect and cleanup, from anywhere.
    SessionTransition{S::kDisconnected, E::kStop, S::kDisconnecting, F::kHeld, "", P::kNever, std::nullopt, ""},
    SessionTransition{S::kConnected, E::kStop, S::kDisconnecting, F::kHeld, "", P::kNever, std::nullopt, ""},
    SessionTransition{S::kRecovering, E::kStop, S::kDisconnecting, F::kHeld, "", P::kNever, std::nullopt, ""},
    SessionTransition{S::kBlocked, E::kStop, S::kDisconnecting, F::kHeld, "", P::kNever, std::nullopt, ""},
    SessionTransition{S::kDisconnecting, E::kStopped, S::kDisconnected, F::kOpen, "disconnected", P::kIfWasUp, std::nullopt, ""},

    // Recovery: the kill switch holds throughout, and a failure blocks
    // until the next attempt, which the backoff schedules.
    SessionTransition{S::kConnected, E::kDegraded, S::kRecovering, F::kKillSwitch, "degraded", P::kAlways, std::nullopt, ""},
    SessionTransition{S::kRecovering, E::kRecovered, S::kConnected, F::kKillSwitch, "recovered", P::kAlways,
                      Priority::kNotice, "recovery: {reason}"},
    SessionTransition{S::kRecovering, E::kAttemptFailed, S::kBlocked, F::kHeld, "blocked", P::kAlways,
                      Priority::kWarning, "recovery: {reason}"},
    SessionTransition{S::kRecovering, E::kGaveUp, S::kBlocked, F::kHeld, "blocked", P::kAlways, Priority::kError,
                      "recovery: {reason}"},
    SessionTransition{S::kBlocked, E::kRetry, S::kRecovering, F::kKillSwitch, "recovering", P::kAlways, std::nullopt, ""},

    // Auto-connect at start: the persisted target's guard holds from before
    // the first attempt; its attempts are connects that block when they
    // fail and are retried after the backoff (kRetry above).
    SessionTransition{S::kDisconnected, E::kResume, S::kBlocked, F::kHeld, "blocked", P::kAlways, Priority::kNotice,
                      "auto-connect: {reason}"},
    SessionTransition{S::kConnecting, E::kResumeFailed, S::kBlocked, F::kHeld, "blocked", P::kAlways,
                      Priority::kWarning, "auto-connect: {reason}"},
    SessionTransition{S::kRecovering, E::kResumeFailed, S::kBlocked, F::kHeld, "blocked", P::kAlways,
                      Priority::kWarning, "auto-connect: {reason}"},
    SessionTransition{S::kDisconnected, E::kResumeRefused, S::kDisconnected, F::kOpen, "", P::kNever, Priority::kError,
                      "auto-connect: {reason}"},
    SessionTransition{S::kBlocked, E::kResumeRefused, S::kDisconnected, F::kOpen, "disconnected", P::kAlways,
                      Priority::kError, "auto-connect: {reason}"},
};

}  // namespace

// The span views the constant table itself, so it stays valid for as long as the program runs, and
// its rows come in the order written above.
std::span<const SessionTransition> SessionTransitions() { return kTable; }

// Scans from the top and stops at the first match. As pairs do not repeat, rows may be reordered
// without changing an answer.
std::optional<SessionTransition> FindTransition(SessionState from, SessionEvent on) {
  for (const SessionTransition& t : kTable) {
    // The caller gets a copy of the row. Its string views still point at literals, so they do not
    // depend on the copy's lifetime.
    if (t.from == from && t.on == on) return t;
  }
  // Pairs without a row end here, for example kConnect or kStop while in kConnecting, so a caller
  // has to handle an empty result.
  return std::nullopt;
}

// This names the state, which is not always the event a row publishes: kRecovering is entered with
// "degraded" from kConnected but with "recovering" from kBlocked.
std::string_view SessionStateName(SessionState s) {
  switch (s) {
    case S::kDisconnected:
      return "disconnected";
    case S::kConnecting:
      return "connecting";
    case S::kConnected:
      return "connected";
    case S::kRecovering:
      return "recovering";
    case S::kBlocked:
      return "blocked";
    case S::kDisconnecting:
      return "disconnecting";
  }
  // Only a value outside the enumerators gets here. The switch has no default, so compiler
  // warnings can point out a new state without a name.
  return "";
}

std::string_view SessionEventName(SessionEvent e) {
  switch (e) {
    case E::kDaemonStarted:
      return "daemon started";
    case E::kConnect:
      return "connect";
    case E::kConnectDone:
      return "connect done";
    case E::kConnectFailed:
      return "connect failed";
    case E::kStop:
      return "stop";
    case E::kStopped:
      return "stopped";
    case E::kDegraded:
      return "degraded";
    case E::kRecovered:
      return "recovered";
    case E::kAttemptFailed:
      return "attempt failed";
    case E::kGaveUp:
      return "gave up";
    case E::kRetry:
      return "retry";
    case E::kResume:
      return "resume";
    case E::kResumeFailed:
      return "resume failed";
    case E::kResumeRefused:
      return "resume refused";
  }
  return "";
}

std::string_view FirewallPolicyName(FirewallPolicy p) {
  switch (p) {
    case F::kOpen:
      return "open";
    case F::kGuard:
      return "guard";
    case F::kKillSwitch:
      return "kill switch";
    case F::kHeld:
      return "held";
  }
  // As with the other two names, a value outside the enumeration gives an empty view and not an
  // error.
  return "";
}

}  // namespace talvoro::daemon
