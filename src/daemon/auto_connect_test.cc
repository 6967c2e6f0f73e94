// Auto-connect with stand-in runtimes and a recording command runner: a
// daemon started with a connected target connects by itself under the
// guard, blocks and retries after a failed attempt, keeps the credentials
// out of status, replies and the journal, says once that an expired
// envelope cannot be resumed, and stays disconnected after a disconnect.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "access/testing/test_adapter.h"
#include "base/fd.h"
#include "base/files.h"
#include "daemon/server_fixture_for_test.h"
#include "daemon/target_state.h"
#include "ipc/client.h"
#include "tests/testing.h"

namespace talvoro::daemon {
namespace {

using namespace std::chrono_literals;
using ::talvoro::testing::Eventually;
using ::talvoro::testing::IsOk;
using ::talvoro::testing::ReadFile;
using ::talvoro::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

namespace at = ::talvoro::access::testing;

// It carries no `expire_at_ms`, so it can be resumed however late an attempt runs. Its port is the
// one ManualTarget persists as `endpointPort`.
constexpr char kEnvelope[] =
    R"({"format":"qev_access_backend_v1","xray":{"protocol":"socks","server":"edge.test","port":1080}})";
// The same envelope with an expiry one second after the Unix epoch, long past on any sensibly set
// clock, so `unresumable` refuses it for its age and not as unparsable.
constexpr char kExpiredEnvelope[] =
    R"({"format":"qev_access_backend_v1","expire_at_ms":1000,"xray":{"protocol":"socks","server":"edge.test","port":1080}})";

ipc::Request Req(const std::string& command, const std::string& envelope = "",
                 std::optional<ipc::Access> access = std::nullopt) {
  ipc::Request req;
  req.Command = command;
  req.EnvelopeJSON = envelope;
  req.Access = std::move(access);
  return req;
}

// With these options the daemon runs its nft commands through the recording runner, so tests that
// use them can check which guard stood and when. prepareAutoConnect builds its guard only in apply
// mode.
void ApplyMode(Options& o) {
  o.NetopsMode = "apply";
  o.TunMode = "open";
  o.Tun2SocksMode = "external";
  o.KillSwitchMode = "nft";
  o.DNSServers = "10.200.1.1";
}

// What the daemon writes to its standard error (the journal) while this
// lives.
class JournalCapture {
 public:
  explicit JournalCapture(const TempDir& dir) : path_(dir.Sub("journal")) {
    // `file` closes when the constructor ends. The journal still reaches the path because
    // descriptor 2, made by dup2, keeps the same open file.
    base::UniqueFd file(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    // The old standard error has to be duplicated before dup2 replaces it, or there would be
    // nothing to restore. F_DUPFD_CLOEXEC takes the lowest free descriptor from 10 up, clear of
    // the standard ones.
    saved_ = base::UniqueFd(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 10));
    EXPECT_EQ(::dup2(file.get(), STDERR_FILENO), STDERR_FILENO);
  }
  // Standard error is put back first; `saved_` closes its duplicate only after this body, when the
  // members are destroyed.
  ~JournalCapture() { ::dup2(saved_.get(), STDERR_FILENO); }
  std::string Text() const { return ReadFile(path_); }

 private:
  std::string path_;
  base::UniqueFd saved_;
};

// A test server with auto-connect on (and `tweak` after), whose state
// directory may be another's: the same daemon, started again.
struct AutoHarness : fakes::TestServer {
  // An empty `stateDir` keeps the fixture's own directory. `tweak` runs last, so it can override
  // what is set here.
  explicit AutoHarness(const std::function<void(Options&)>& tweak, const std::string& stateDir = "")
      : TestServer([&](Options& o) {
          o.AutoConnect = true;
          // Without this, `unresumable` refuses a target with a manual envelope before it even
          // parses it, and the tests built on ManualTarget would never see an attempt.
          o.AllowManualEnvelopeConnect = true;
          if (!stateDir.empty()) o.StateDir = stateDir;
          if (tweak) tweak(o);
        }) {
    // Set before the server runs, because startAutoConnect hands both limits to AutoConnect once,
    // when it creates it. With the factor 2 that `loop` uses, the nominal waits are 50, 100 and
    // then 200 ms each time.
    server->supervisorLimits.firstBackoff = 50ms;
    server->supervisorLimits.maxBackoff = 200ms;
  }

  std::string TargetPath() const { return TargetStatePath(options.StateDir); }

  // Goes through the control socket, so it needs a running server. On a failed reply it records
  // the failure and returns an empty Status, which lets the caller go on without dereferencing
  // nothing.
  ipc::Status Status() {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 5s);
    auto resp = ipc::Send(ctx, options.SocketPath, "status", "", std::nullopt, std::nullopt);
    EXPECT_THAT(resp, IsOk());
    return resp.ok() && resp->Status ? *resp->Status : ipc::Status{};
  }
  // Status as the client reads it, bytes and all.
  std::string StatusWire() { return base::Encode(ipc::ToJson(server->handle(base::Background(), Req("status")))); }
  // Asks the server object directly and not the socket, so polling does not depend on the daemon
  // serving yet.
  bool ReachesState(const std::string& state, std::chrono::milliseconds limit = 5s) {
    return Eventually([&] { return server->status().SessionState == state; }, limit);
  }
};

// What keepTarget would have left after a manual connect. The endpoint is stored beside the
// envelope because the startup guard is built from an address, before any attempt has looked at
// the envelope's server name.
TargetState ManualTarget(const std::string& envelope = kEnvelope) {
  TargetState t;
  t.connected = true;
  t.request.Command = "connect";
  t.request.EnvelopeJSON = envelope;
  t.endpoint = "203.0.113.7";
  t.endpointPort = 1080;
  return t;
}

size_t Count(const std::vector<std::string>& events, const std::string& prefix) {
  // `rfind(prefix, 0)` can only match at position 0, so this counts events that start with the
  // prefix, not those that merely contain it.
  return std::count_if(events.begin(), events.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
}

TEST(AutoConnect, AConnectedTargetConnectsByItselfUnderTheGuardAndADisconnectEndsIt) {
  TempDir state;
  {
    AutoHarness h(ApplyMode, state.Sub("state"));
    ASSERT_THAT(base::MkdirAll(h.options.StateDir, 0700), IsOk());
    // The target has to be on disk before the server runs: prepareAutoConnect reads it at start
    // and keeps it in `resumeTarget_` for the attempts.
    ASSERT_THAT(SaveTargetState(h.TargetPath(), ManualTarget()), IsOk());
    // The first attempt's engine fails: the session blocks, the guard
    // holds, and the next attempt follows after the backoff.
    {
      // The attempts run on AutoConnect's own thread, so the fake engine's result is changed only
      // under its mutex.
      std::lock_guard g(h.xray->mu);
      h.xray->startResult = base::Error("engine refused to start");
    }
    fakes::RunningServer running(*h.server);
    // The error reaches the status through the record ResumeFailed fills in, so seeing it means
    // the first attempt is over.
    ASSERT_TRUE(
        Eventually([&] { return h.server->status().RecoveryError.find("engine refused") != std::string::npos; }, 5s));
    const std::vector<std::string> first = h.journal->take();
    ASSERT_FALSE(first.empty());
    // Before anything else, the guard for the persisted endpoint; the
    // failed attempt's own guard stays beneath it.
    EXPECT_THAT(first.front(), HasSubstr("run nft delete table inet talvoro_resume")) << first.front();
    EXPECT_THAT(first[1], HasSubstr("run nft add table inet talvoro_resume")) << first[1];
    // The address and port come from ManualTarget's `endpoint` and `endpointPort`, which shows
    // that the guard was built from the persisted values.
    EXPECT_THAT(first,
                ::testing::Contains(HasSubstr("talvoro_resume output ip daddr 203.0.113.7 tcp dport 1080 accept")));
    // Finds the latest event that names exactly this table. The name must be followed by a space
    // or end the line, so asking for `talvoro` does not match `talvoro_resume`. With no match it
    // returns an empty string, which fails the HasSubstr checks.
    auto last = [&](const std::vector<std::string>& events, const std::string& table) {
      auto it = std::find_if(events.rbegin(), events.rend(), [&](const std::string& e) {
        return e.find("table inet " + table + " ") != std::string::npos || e.ends_with("table inet " + table);
      });
      return it == events.rend() ? std::string() : *it;
    };
    // The latest table command for the attempt's own guard is an add, not a delete, so that guard
    // is still in place while the session is blocked.
    EXPECT_THAT(last(first, "talvoro_guard"), HasSubstr("run nft add table inet talvoro_guard"));
    // The one delete is the first command of the guard's setup, seen above. A second would mean
    // that the failed attempt had released the guard between retries.
    EXPECT_EQ(Count(first, "run nft delete table inet talvoro_resume"), 1u);
    {
      std::lock_guard g(h.xray->mu);
      h.xray->startResult = base::Ok();
    }
    ASSERT_TRUE(h.ReachesState("connected")) << h.server->status().SessionState;
    ipc::Status up = h.Status();
    EXPECT_TRUE(up.AutoConnect);
    EXPECT_TRUE(up.TunOpen);
    EXPECT_EQ(up.RecoveryError, "");  // a new session starts with a clean record
    // The engine was given the address, not the envelope's `edge.test`, and it is the same address
    // the guard lets through.
    EXPECT_EQ(h.xray->lastServer, "203.0.113.7");
    // Both guards went once the session's kill switch was up.
    const std::vector<std::string> second = h.journal->take();
    EXPECT_THAT(last(second, "talvoro_guard"), HasSubstr("run nft delete table inet talvoro_guard"));
    EXPECT_THAT(last(second, "talvoro_resume"), HasSubstr("run nft delete table inet talvoro_resume"));
    // An exact match on the whole event, so the tables `talvoro_guard` and `talvoro_resume` do not
    // count as the session's kill switch.
    auto killSwitch = std::find(second.begin(), second.end(), "run nft add table inet talvoro");
    auto released = std::find(second.begin(), second.end(), last(second, "talvoro_resume"));
    // The kill switch must be added before the resume guard is deleted, or traffic could leave in
    // between. If it was never added, `killSwitch` is the end iterator and this fails as well.
    EXPECT_LT(killSwitch, released);

    auto [ctx, cancel] = base::WithTimeout(base::Background(), 5s);
    auto down = ipc::Send(ctx, h.options.SocketPath, "disconnect", "", std::nullopt, std::nullopt);
    ASSERT_THAT(down, IsOk());
    EXPECT_TRUE(down->OK) << down->Error;
    // A disconnected target is kept as no file at all, which is also what the next start reads as
    // disconnected.
    EXPECT_FALSE(std::filesystem::exists(h.TargetPath()));
    ASSERT_THAT(running.Stop(), IsOk());
  }
  // Started again after the disconnect: nothing is connected, nothing runs.
  AutoHarness again(ApplyMode, state.Sub("state"));
  fakes::RunningServer running(*again.server);
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(again.options.SocketPath); }, 5s));
  // A check that nothing happens: it has to wait out the whole 300 ms, several times the first
  // backoff, before it can pass.
  EXPECT_FALSE(Eventually([&] { return again.server->status().SessionState != "disconnected"; }, 300ms));
  EXPECT_EQ(Count(again.journal->take(), "xray.start"), 0u);
  EXPECT_EQ(again.Status().SessionState, "disconnected");
}

TEST(AutoConnect, ADisconnectWhileTheAttemptsLastEndsThemAndGivesTheHostBack) {
  AutoHarness h(ApplyMode);
  ASSERT_THAT(base::MkdirAll(h.options.StateDir, 0700), IsOk());
  ASSERT_THAT(SaveTargetState(h.TargetPath(), ManualTarget()), IsOk());
  {
    std::lock_guard g(h.xray->mu);
    h.xray->startResult = base::Error("engine refused to start");
  }
  fakes::RunningServer running(*h.server);
  // ResumeFailed sets the next retry only once the session is blocked again, so from here the loop
  // is in its backoff or about to enter it.
  ASSERT_TRUE(Eventually([&] { return !h.server->status().NextRetry.empty(); }, 5s));
  EXPECT_EQ(h.server->status().SessionState, "blocked");
  (void)h.journal->take();

  // The disconnect has to end the waiting loop as well as the session. Stop cancels the loop's
  // context, which cuts the sleep short, and then joins the thread.
  ipc::Response down = h.server->handle(base::Background(), Req("disconnect"));
  ASSERT_TRUE(down.OK) << down.Error;
  const std::vector<std::string> steps = h.journal->take();
  // Two guards are standing at this point, the failed attempt's and the one held since the start,
  // and both have to go for the host to be open again.
  EXPECT_THAT(steps, ::testing::Contains("run nft delete table inet talvoro_guard"));
  EXPECT_THAT(steps, ::testing::Contains("run nft delete table inet talvoro_resume"));
  EXPECT_FALSE(std::filesystem::exists(h.TargetPath()));
  ipc::Status s = h.server->status();
  EXPECT_EQ(s.SessionState, "disconnected");
  EXPECT_EQ(s.NextRetry, "");
  // No attempt follows.
  EXPECT_FALSE(Eventually([&] { return Count(h.journal->take(), "xray.start") > 0; }, 300ms));
}

// A user's connect that fails before it takes the session (here its
// envelope cannot be read) changes nothing: the target stays connected, so
// the attempts go on and the blocked session comes back by itself.
TEST(AutoConnect, AUserConnectThatFailsBeforeTakingTheSessionLeavesTheAttemptsGoing) {
  AutoHarness h(ApplyMode);
  ASSERT_THAT(base::MkdirAll(h.options.StateDir, 0700), IsOk());
  ASSERT_THAT(SaveTargetState(h.TargetPath(), ManualTarget()), IsOk());
  {
    std::lock_guard g(h.xray->mu);
    h.xray->startResult = base::Error("engine refused to start");
  }
  fakes::RunningServer running(*h.server);
  ASSERT_TRUE(Eventually([&] { return !h.server->status().NextRetry.empty(); }, 5s));

  ipc::Request bad = Req("connect");
  bad.EnvelopeJSON = "{not an envelope";
  ipc::Response up = h.server->handle(base::Background(), bad);
  EXPECT_FALSE(up.OK);
  // Blocked for the target still, or already in its next attempt.
  EXPECT_THAT(h.server->status().SessionState, ::testing::AnyOf("blocked", "recovering"));
  // Neither keepTarget nor dropTarget may run for a connect that fails this early; without the
  // file, a restart would forget the target.
  EXPECT_TRUE(std::filesystem::exists(h.TargetPath()));
  {
    std::lock_guard g(h.xray->mu);
    h.xray->startResult = base::Ok();
  }
  // Only a new attempt can connect here, so this shows that Resume started the loop again after
  // the user's command had stopped it.
  EXPECT_TRUE(h.ReachesState("connected")) << h.server->status().SessionState;
  EXPECT_EQ(h.xray->lastServer, "203.0.113.7");
}

TEST(AutoConnect, AProviderBackedTargetIsRetriedAfterTheBackoffAndItsCredentialsShowNowhere) {
  TempDir state;
  at::TestAdapter adapter;
  auto withAdapter = [&](Options& o) { o.AccessURL = adapter.URL(); };
  ipc::Access access;
  access.UserID = 42;
  access.SessionToken = at::kSessionToken;
  access.Device = at::TestDevice();
  // Declared after `state`, so it is destroyed first: standard error is restored before the
  // directory holding the journal file goes away.
  JournalCapture journal(state);
  std::string replies;
  {
    AutoHarness first(withAdapter, state.Sub("state"));
    // No running server is needed: handling the request directly connects, and keepTarget then
    // writes the target. This daemon goes away without a disconnect, which leaves the target for
    // the next one.
    ipc::Response r = first.server->handle(base::Background(), Req("connect", "", access));
    ASSERT_TRUE(r.OK) << r.Error;
    // The reply hands the access session to the client, as always; nothing
    // of the target is in it.
    EXPECT_THAT(base::Encode(ipc::ToJson(r)), Not(HasSubstr(at::kSessionToken)));
    // Kept for the next start: root's alone, with what a connect needs.
    struct stat st {};
    ASSERT_EQ(::stat(first.TargetPath().c_str(), &st), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the mode has
    // to be exactly 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    auto kept = LoadTargetState(first.TargetPath());
    ASSERT_THAT(kept, IsOk());
    EXPECT_TRUE(kept->connected);
    ASSERT_TRUE(kept->request.Access.has_value());
    EXPECT_EQ(kept->request.Access->SessionToken, at::kSessionToken);
    // The access session the adapter handed out is the one named next.
    EXPECT_EQ(kept->request.Access->AccessSessionID, at::kAccessSessionID);
    EXPECT_EQ(kept->request.Access->AdapterURL, adapter.URL());
    EXPECT_EQ(kept->request.EnvelopeJSON, "");
  }
  // The adapter is not up yet when the daemon starts again.
  std::atomic<int> refusals{2};
  adapter.SetOverride([&](const auto&) -> std::optional<talvoro::testing::Reply> {
    // fetch_sub returns the value before the subtraction: 2 and 1 give a 503, and from 0 on the
    // adapter answers normally. The counter goes on below zero, hence the check for at most 0
    // further down.
    if (refusals.fetch_sub(1) <= 0) return std::nullopt;
    talvoro::testing::Reply down;
    down.status = 503;
    down.reason = "Service Unavailable";
    down.body = "{}";
    return down;
  });
  AutoHarness again(withAdapter, state.Sub("state"));
  fakes::RunningServer running(*again.server);
  bool sawBlocked = false;
  bool sawRetry = false;
  // Polls every millisecond because the blocked state between two attempts lasts only about one
  // backoff, from 50 ms, and a slower poll could miss it.
  ASSERT_TRUE(Eventually(
      [&] {
        ipc::Status s = again.server->status();
        if (s.SessionState == "blocked") {
          sawBlocked = true;
          sawRetry = sawRetry || !s.NextRetry.empty();
          // Status is collected while blocked as well as after connecting, since the failed
          // attempts' errors are in it then and could carry a credential.
          replies += again.StatusWire();
        }
        return s.SessionState == "connected";
      },
      10s, 1ms));
  EXPECT_TRUE(sawBlocked);
  EXPECT_TRUE(sawRetry);
  EXPECT_LE(refusals.load(), 0);
  replies += again.StatusWire();
  EXPECT_THAT(again.StatusWire(), HasSubstr("\"auto_connect\":true"));
  // The status can say connected before resumeAttempt has written its journal line, so the server
  // is stopped before the journal is read.
  ASSERT_THAT(running.Stop(), IsOk());

  const std::string lines = journal.Text();
  EXPECT_THAT(lines, HasSubstr("talvorod: auto-connect: resuming the connected target"));
  EXPECT_THAT(lines, HasSubstr("talvorod: auto-connect: connected in"));
  // The first daemon's connect reply is left out of `replies` on purpose: it does hand the access
  // session to the client.
  for (const std::string& secret :
       {std::string(at::kSessionToken), std::string(at::kDevUUID), std::string(at::kAccessSessionID)}) {
    EXPECT_THAT(lines, Not(HasSubstr(secret)));
    EXPECT_THAT(replies, Not(HasSubstr(secret)));
  }
}

TEST(AutoConnect, AnExpiredManualEnvelopeIsSaidOnceAndTheSessionStaysDisconnected) {
  TempDir state;
  JournalCapture journal(state);
  for (int start = 0; start < 2; ++start) {
    AutoHarness h(ApplyMode, state.Sub("state"));
    if (start == 0) {
      ASSERT_THAT(base::MkdirAll(h.options.StateDir, 0700), IsOk());
      // Saved for the first start only, so the second one finds just what the first left behind.
      ASSERT_THAT(SaveTargetState(h.TargetPath(), ManualTarget(kExpiredEnvelope)), IsOk());
    }
    fakes::RunningServer running(*h.server);
    // prepareAutoConnect runs before the socket serves, so once the socket exists the refusal is
    // already in the status.
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(h.options.SocketPath); }, 5s));
    ipc::Status s = h.Status();
    EXPECT_EQ(s.SessionState, "disconnected");
    if (start == 0) {
      EXPECT_EQ(s.LastRecoveryReason, "the saved manual envelope has expired; the session stays disconnected");
      EXPECT_EQ(s.RecoveryState, "failed");
    } else {
      // The refusal's reason lives in the session's memory and not on disk, and the first start
      // cleared the target, so the second has nothing to report.
      EXPECT_EQ(s.LastRecoveryReason, "");
    }
    EXPECT_FALSE(std::filesystem::exists(h.TargetPath()));
    // Nothing was guarded or started for it.
    EXPECT_EQ(h.journal->take(), std::vector<std::string>{});
    ASSERT_THAT(running.Stop(), IsOk());
  }
  const std::string lines = journal.Text();
  const std::string said = "auto-connect: the saved manual envelope has expired";
  // Equal first and last positions mean at most one occurrence. They are also equal when the text
  // is missing, both npos, which the next check rules out.
  EXPECT_EQ(lines.find(said), lines.rfind(said)) << lines;
  EXPECT_NE(lines.find(said), std::string::npos) << lines;
}

TEST(AutoConnect, OffTheTargetIsNeitherKeptNorResumedAndStatusIsUnchanged) {
  // Uses the plain fixture because AutoHarness would turn the option on.
  fakes::TestServer h([](Options& o) { o.AllowManualEnvelopeConnect = true; });
  const std::string path = TargetStatePath(h.options.StateDir);
  ipc::Response r = h.server->handle(base::Background(), Req("connect", kEnvelope));
  ASSERT_TRUE(r.OK) << r.Error;
  // keepTarget returns before writing anything when the option is off, so credentials do not reach
  // the disk unasked.
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_THAT(base::Encode(ipc::ToJson(*r.Status)), Not(HasSubstr("auto_connect")));
  // Ends the session so that the run below begins disconnected and any later change of state could
  // only come from the saved target.
  ASSERT_THAT(h.server->disconnect(base::Background()), IsOk());
  (void)h.journal->take();

  // A target left by a daemon that had the option is not resumed.
  ASSERT_THAT(SaveTargetState(path, ManualTarget()), IsOk());
  fakes::RunningServer running(*h.server);
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(h.options.SocketPath); }, 5s));
  EXPECT_FALSE(Eventually([&] { return h.server->status().SessionState != "disconnected"; }, 300ms));
  EXPECT_EQ(Count(h.journal->take(), "xray.start"), 0u);
}

TEST(AutoConnect, ItsRowsBlockUntilAnAttemptWorksAndARefusalOpens) {
  struct Row {
    SessionState from;
    SessionEvent on;
    SessionState to;
    FirewallPolicy policy;
  };
  // Follows an attempt's life: held, retried, connecting, then blocked again on a failure. A
  // failure may come before or after the connect took over the session, so kResumeFailed needs a
  // row from both kRecovering and kConnecting. A refusal opens the firewall from either state it
  // can meet.
  const Row rows[] = {
      {SessionState::kDisconnected, SessionEvent::kResume, SessionState::kBlocked, FirewallPolicy::kHeld},
      {SessionState::kBlocked, SessionEvent::kRetry, SessionState::kRecovering, FirewallPolicy::kKillSwitch},
      {SessionState::kRecovering, SessionEvent::kConnect, SessionState::kConnecting, FirewallPolicy::kGuard},
      {SessionState::kConnecting, SessionEvent::kResumeFailed, SessionState::kBlocked, FirewallPolicy::kHeld},
      {SessionState::kRecovering, SessionEvent::kResumeFailed, SessionState::kBlocked, FirewallPolicy::kHeld},
      {SessionState::kBlocked, SessionEvent::kResumeRefused, SessionState::kDisconnected, FirewallPolicy::kOpen},
      {SessionState::kDisconnected, SessionEvent::kResumeRefused, SessionState::kDisconnected, FirewallPolicy::kOpen},
  };
  for (const Row& row : rows) {
    auto t = FindTransition(row.from, row.on);
    ASSERT_TRUE(t) << SessionStateName(row.from) << " on " << SessionEventName(row.on);
    EXPECT_EQ(t->to, row.to) << SessionEventName(row.on);
    EXPECT_EQ(t->policy, row.policy) << SessionEventName(row.on);
  }
  // Only a daemon with no session resumes, and a connected session is never
  // moved by an attempt.
  for (SessionState s : {SessionState::kConnected, SessionState::kBlocked, SessionState::kRecovering}) {
    EXPECT_FALSE(FindTransition(s, SessionEvent::kResume)) << SessionStateName(s);
  }
  // ResumeFailed and ResumeRefused also return early for a connected session; the absent rows keep
  // the same rule in the table.
  EXPECT_FALSE(FindTransition(SessionState::kConnected, SessionEvent::kResumeFailed));
  EXPECT_FALSE(FindTransition(SessionState::kConnected, SessionEvent::kResumeRefused));
}

TEST(AutoConnect, TheDoctorSaysWhatATargetNeeds) {
  // Returns nothing when the report has no such check, which is how a daemon without the option is
  // told apart from one whose check fails.
  auto checkOf = [](fakes::TestServer& t) -> std::optional<ipc::Check> {
    for (const ipc::Check& c : t.server->doctorReport(base::Background()).Checks) {
      if (c.Name == "auto-connect") return c;
    }
    return std::nullopt;
  };
  fakes::TestServer off;
  EXPECT_FALSE(checkOf(off).has_value());

  AutoHarness guarded(ApplyMode);
  auto none = checkOf(guarded);
  ASSERT_TRUE(none.has_value());
  // No target file has been saved yet, and that reads as a disconnected target, not as an error.
  EXPECT_TRUE(none->OK);
  EXPECT_FALSE(none->Required);
  EXPECT_EQ(none->Detail, "target disconnected; guarded while connecting");
  ASSERT_THAT(SaveTargetState(guarded.TargetPath(), ManualTarget()), IsOk());
  EXPECT_EQ(checkOf(guarded)->Detail, "target connected: resumed at start; guarded while connecting");
  // Adds read permission for the group. The file can hold a session token, so loading it is
  // refused and the check has to say why.
  ASSERT_EQ(::chmod(guarded.TargetPath().c_str(), 0640), 0);
  auto unsafe = checkOf(guarded);
  EXPECT_FALSE(unsafe->OK);
  EXPECT_EQ(unsafe->Detail, "target state unreadable: target state file has unsafe permissions: -rw-r-----");
  // The check is not required, so its failure leaves the report as a whole OK.
  EXPECT_TRUE(guarded.server->doctorReport(base::Background()).OK);

  // A null `tweak` leaves the fixture's default modes, with no apply mode or kill switch set,
  // which gives the other ending of the detail text.
  AutoHarness open(nullptr);
  EXPECT_EQ(checkOf(open)->Detail,
            "target disconnected; no guard while connecting without -netops apply and a kill switch");
}

}  // namespace
}  // namespace talvoro::daemon
