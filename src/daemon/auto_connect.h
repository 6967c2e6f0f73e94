// Auto-connect: a daemon started with -auto-connect and the target
// "connected" connects by itself. AutoConnect runs the attempts on a
// thread of its own once the control socket serves (status answers
// meanwhile): each attempt is a connect of the persisted request, with
// the startup guard held from before the first (the session is blocked
// until one succeeds). A failed attempt is retried after the backoff the
// session's recoveries use, for as long as the daemon runs and no user
// command comes first; a target that cannot be resumed (a manual envelope
// that expired) ends the attempts and leaves the session disconnected.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "daemon/options.h"
#include "daemon/target_state.h"
#include "ipc/protocol.h"

namespace talvoro::daemon {

class Session;

// The doctor's "auto-connect" check: the target state in the state
// directory can be read (none is a disconnected target), and whether a
// daemon that resumes it holds a guard meanwhile (`guarded`: -netops apply
// with a kill switch). Never required: connect works without it.
ipc::Check autoConnectDoctorCheck(const Options& opts, bool guarded);

// What one attempt came to.
struct ResumeOutcome {
  base::Result<void> result = base::Ok();
  bool refused = false;  // the target cannot be resumed: no wait heals it
};

// Where the attempts come from: a connect of the persisted target.
class ResumeSource {
 public:
  virtual ~ResumeSource() = default;
  virtual ResumeOutcome resumeAttempt(const base::Context& ctx) = 0;
};

class AutoConnect {
 public:
  // `source` and `session` must outlive the attempts (Stop).
  AutoConnect(ResumeSource& source, Session& session, std::chrono::milliseconds firstBackoff,
              std::chrono::milliseconds maxBackoff);
  ~AutoConnect();
  AutoConnect(const AutoConnect&) = delete;
  AutoConnect& operator=(const AutoConnect&) = delete;

  // Starts the attempts; they end with a success, a refusal, the context
  // or Stop.
  void Start(const base::Context& ctx);
  // Ends the attempts and waits for the one under way (its context
  // cancelled); a no-op when none runs.
  void Stop();
  // Starts the attempts again with the context of the last Start, after a
  // user's command that stopped them changed nothing (a connect that failed
  // before it took the session); they end at once when the session is no
  // longer blocked for the target. A no-op before any Start.
  void Resume();

 private:
  void loop(const base::Context& ctx);

  ResumeSource& source_;
  Session& session_;
  const std::chrono::milliseconds firstBackoff_;
  const std::chrono::milliseconds maxBackoff_;
  std::mutex mu_;  // guards the two below: Stop may come from any request's thread
  std::optional<base::CancelHandle> cancel_;
  std::optional<base::Context> started_;  // the last Start's context
  std::jthread thread_;
};

}  // namespace talvoro::daemon
