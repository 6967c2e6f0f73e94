// Auto-connect: the loop of attempts, the session's side of it (blocked
// while the attempts last, the recovery's record, the refusal), and the
// daemon's: the persisted target read at start and its guard, the attempt
// itself, and the target kept after each connect, disconnect and cleanup.
#include "daemon/auto_connect.h"

#include <fmt/format.h>

#include "base/backoff.h"
#include "daemon/journal.h"
#include "daemon/server.h"
#include "daemon/session.h"

namespace talvoro::daemon {

using base::Error;
using base::Result;

// ---- the attempts ----

AutoConnect::AutoConnect(ResumeSource& source, Session& session, std::chrono::milliseconds firstBackoff,
                         std::chrono::milliseconds maxBackoff)
    : source_(source), session_(session), firstBackoff_(firstBackoff), maxBackoff_(maxBackoff) {}

AutoConnect::~AutoConnect() { Stop(); }

void AutoConnect::Start(const base::Context& ctx) {
  Stop();
  std::lock_guard lock(mu_);
  started_ = ctx;
  auto [loopCtx, cancel] = base::WithCancel(ctx);
  cancel_.emplace(std::move(cancel));
  thread_ = std::jthread([this, c = loopCtx] { loop(c); });
}

void AutoConnect::Stop() {
  std::lock_guard lock(mu_);
  if (cancel_) (*cancel_)();
  if (thread_.joinable()) thread_.join();
  cancel_.reset();
}

void AutoConnect::Resume() {
  std::optional<base::Context> ctx;
  {
    std::lock_guard lock(mu_);
    ctx = started_;
  }
  if (ctx && !ctx->IsDone()) Start(*ctx);
}

void AutoConnect::loop(const base::Context& ctx) {
  base::Backoff backoff(firstBackoff_, 2, maxBackoff_);
  while (!ctx.IsDone()) {
    // A user's command that came first has the session now.
    if (!session_.ResumeRetry()) return;
    ResumeOutcome outcome = source_.resumeAttempt(ctx);
    if (ctx.IsDone() || outcome.result.ok()) return;
    const std::string error = outcome.result.error().message();
    if (outcome.refused) {
      (void)session_.ResumeRefused(ctx, error);
      return;
    }
    const std::chrono::milliseconds delay = backoff.Next();
    session_.ResumeFailed(error, std::chrono::system_clock::now() + delay);
    if (!base::SleepFor(ctx, delay).ok()) return;
  }
}

// ---- the session's side ----

Result<void> Session::HoldForResume(const base::Context& ctx, const netops::CommandPlan& guard,
                                    const std::string& reason) {
  std::lock_guard lock(lifecycleMu_);
  transitionLocked(SessionEvent::kResume, reason);
  if (guard.Apply.empty()) return base::Ok();
  // From its first command on, some of it may be in place.
  resumeGuard_ = guard;
  return host_.manager().ApplyOverlay(ctx, guard.Name, guard.Apply, guard.Rollback);
}

Result<void> Session::releaseResumeGuardLocked(const base::Context& ctx) {
  if (!resumeGuard_) return base::Ok();
  const netops::CommandPlan& guard = *resumeGuard_;
  TRY(host_.manager().RollbackOverlay(ctx, guard.Name, guard.Apply, guard.Rollback));
  resumeGuard_.reset();
  return base::Ok();
}

bool Session::ResumeRetry() {
  std::lock_guard lock(lifecycleMu_);
  {
    std::lock_guard guard(mu_);
    if (state_ != SessionState::kBlocked || session_) return false;
  }
  transitionLocked(SessionEvent::kRetry, "auto-connect");
  return true;
}

void Session::ResumeFailed(const std::string& error, std::chrono::system_clock::time_point next) {
  std::lock_guard lock(lifecycleMu_);
  SessionState state;
  RecoveryStatus record;
  {
    std::lock_guard guard(mu_);
    state = state_;
    record = recovery_;
  }
  record.State = "recovering";
  record.LastReason = "auto-connect";
  record.LastError = error;
  if (state == SessionState::kRecovering) {
    // Failed before its connect took the lifecycle lock.
    transitionLocked(SessionEvent::kResumeFailed, error, "", &record);
  } else if (state == SessionState::kBlocked && !session_) {
    std::lock_guard guard(mu_);
    recovery_ = record;
  } else {
    return;
  }
  std::lock_guard guard(mu_);
  if (state_ == SessionState::kBlocked) resumeRetry_ = next;
}

Result<void> Session::ResumeRefused(const base::Context& ctx, const std::string& reason) {
  retireOnExit retire{this};
  std::lock_guard lock(lifecycleMu_);
  SessionState state;
  {
    std::lock_guard guard(mu_);
    state = state_;
  }
  if (session_ || (state != SessionState::kBlocked && state != SessionState::kDisconnected)) return base::Ok();
  RecoveryStatus record;
  record.State = "failed";
  record.LastReason = reason;
  // The guards held for the target come down with the rest.
  Result<void> stopped = base::Ok();
  if (state == SessionState::kBlocked) {
    std::vector<Error> errs;
    if (auto r = stopLocked(ctx, false); !r.ok()) errs.push_back(std::move(r).error());
    if (auto r = releaseResumeGuardLocked(ctx); !r.ok()) errs.push_back(std::move(r).error());
    stopped = restoreResult(errs);
  }
  transitionLocked(SessionEvent::kResumeRefused, reason, "", &record);
  return stopped;
}

// ---- the daemon's side ----

namespace {

// Why a persisted target cannot be brought back, if it cannot; nothing of
// the target itself is in the text.
std::optional<std::string> unresumable(const TargetState& target, bool manualAllowed) {
  if (target.request.EnvelopeJSON.empty()) return std::nullopt;
  if (!manualAllowed) {
    return "the saved manual envelope needs -allow-manual-envelope-connect; the session stays disconnected";
  }
  auto envelope = xray::ParseEnvelope(target.request.EnvelopeJSON);
  if (!envelope.ok()) return "the saved manual envelope is unusable; the session stays disconnected";
  if (!xray::ValidateEnvelopeUsableAt(&*envelope, {}, false).ok()) {
    return "the saved manual envelope has expired; the session stays disconnected";
  }
  return std::nullopt;
}

}  // namespace

ipc::Check autoConnectDoctorCheck(const Options& opts, bool guarded) {
  ipc::Check c;
  c.Name = "auto-connect";
  c.Required = false;
  auto target = LoadTargetState(TargetStatePath(opts.StateDir));
  c.OK = target.ok();
  if (!target.ok()) {
    c.Detail = "target state unreadable: " + target.error().message();
    return c;
  }
  c.Detail = target->connected ? "target connected: resumed at start" : "target disconnected";
  c.Detail +=
      guarded ? "; guarded while connecting" : "; no guard while connecting without -netops apply and a kill switch";
  return c;
}

std::string Server::targetStatePath() const { return TargetStatePath(opts.StateDir); }

void Server::prepareAutoConnect(const base::Context& ctx) {
  if (!opts.AutoConnect) return;
  auto loaded = LoadTargetState(targetStatePath());
  if (!loaded.ok()) {
    (void)session_->ResumeRefused(ctx, "the target state cannot be read: " + loaded.error().message());
    return;
  }
  if (!loaded->connected) return;
  if (auto why = unresumable(*loaded, opts.AllowManualEnvelopeConnect)) {
    // Said once: the next start finds the target disconnected.
    (void)SaveTargetState(targetStatePath(), TargetState{});
    (void)session_->ResumeRefused(ctx, *why);
    return;
  }
  resumeTarget_ = std::move(*loaded);
  // Fail-closed from the start: the guard for the endpoint the last session
  // used holds before the socket serves and while the attempts last.
  netops::CommandPlan guard;
  if (cfg.apply() && !resumeTarget_->endpoint.empty()) {
    auto endpoint = base::ParseAddr(resumeTarget_->endpoint);
    auto built = endpoint.ok()
                     ? buildResumeGuardPlan(ctx, *endpoint, resumeTarget_->endpointPort, resumeTarget_->adapterURL)
                     : Result<netops::CommandPlan>(endpoint.error());
    if (built.ok()) {
      guard = std::move(*built);
    } else {
      journal(Priority::kWarning, "auto-connect: no guard before the first attempt: " + built.error().message());
    }
  }
  if (auto held = session_->HoldForResume(ctx, guard, "resuming the connected target"); !held.ok()) {
    journal(Priority::kWarning, "auto-connect: the guard before the first attempt failed: " + held.error().message());
  }
}

void Server::startAutoConnect(const base::Context& ctx) {
  if (!resumeTarget_) return;
  if (!autoConnect_) {
    autoConnect_ = std::make_unique<AutoConnect>(static_cast<ResumeSource&>(*this), *session_,
                                                 supervisorLimits.firstBackoff, supervisorLimits.maxBackoff);
  }
  autoConnect_->Start(ctx);
}

void Server::stopAutoConnect() {
  if (autoConnect_) autoConnect_->Stop();
}

void Server::resumeAutoConnect() {
  if (autoConnect_) autoConnect_->Resume();
}

ResumeOutcome Server::resumeAttempt(const base::Context& ctx) {
  // The attempts may outlast a manual envelope's grant.
  if (auto why = unresumable(*resumeTarget_, opts.AllowManualEnvelopeConnect)) {
    (void)SaveTargetState(targetStatePath(), TargetState{});
    return {Error(*why), true};
  }
  const auto start = std::chrono::steady_clock::now();
  ipc::Response resp = connect(ctx, resumeTarget_->request, true);
  if (!resp.OK) return {Error(resp.Error)};
  journal(Priority::kNotice, fmt::format("auto-connect: connected in {} ms", msSince(start)));
  return {};
}

void Server::keepTarget(const ipc::Request& req, const xray::Envelope& envelope, const base::IPAddr& endpoint,
                        const std::string& adapterURL, const std::optional<ipc::AccessSession>& session) {
  if (!opts.AutoConnect) return;
  TargetState target;
  target.connected = true;
  target.request = req;
  // The access session the provider handed out, and the adapter it came
  // from, are what the next connect names, as the client stores them from
  // the reply: no server list is fetched again behind the guard.
  if (target.request.Access && session && !session->SessionID.empty()) {
    target.request.Access->AccessSessionID = session->SessionID;
    if (!session->AdapterURL.empty()) target.request.Access->AdapterURL = session->AdapterURL;
  }
  if (endpoint.IsValid() && envelope.Xray && envelope.Xray->Port >= 1 && envelope.Xray->Port <= 65535) {
    target.endpoint = endpoint.String();
    target.endpointPort = envelope.Xray->Port;
    target.adapterURL = adapterURL;
  }
  if (auto saved = SaveTargetState(targetStatePath(), target); !saved.ok()) {
    journal(Priority::kWarning, "auto-connect: the target state cannot be kept: " + saved.error().message());
  }
}

void Server::dropTarget() {
  auto saved = SaveTargetState(targetStatePath(), TargetState{});
  if (!saved.ok() && opts.AutoConnect) {
    journal(Priority::kWarning, "auto-connect: the target state cannot be cleared: " + saved.error().message());
  }
}

}  // namespace talvoro::daemon
