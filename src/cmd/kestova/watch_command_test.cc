#include "cmd/kestova/watch_command.h"

#include <fcntl.h>

#include <csignal>
#include <optional>

#include "base/json.h"
#include "base/process.h"
#include "cmd/kestova/testing.h"

namespace talvoro::kestova {
namespace {

using talvoro::kestova::testing::InProcess;
using talvoro::kestova::testing::RunKestova;
using talvoro::kestova::testing::RunResult;
using talvoro::kestova::testing::ScriptedDaemon;
using talvoro::testing::TempDir;
using namespace std::chrono_literals;

ipc::Event event(int64_t generation, std::string kind, std::string reason, std::string time) {
  return {.Generation = generation, .Kind = std::move(kind), .Reason = std::move(reason), .Time = std::move(time)};
}

// An ok reply to "watch", with the status the daemon sends beside it.
std::string watchReply(int64_t generation, std::vector<ipc::Event> events) {
  ipc::Response reply{.OK = true};
  // Not printed by the watch, which takes its lines from the Watch record alone.
  reply.Status = ipc::Status{.State = "xray-running", .XrayRunning = true};
  reply.Watch = ipc::Watch{.Generation = generation, .Events = std::move(events)};
  return base::Encode(ipc::ToJson(reply)) + "\n";
}

// A since of 0 is left out of the encoded request, giving {"command":"watch"}; 5 gives
// {"command":"watch","since":5}. The first test pins both texts.
std::string watchRequest(int64_t since) {
  ipc::Request request{.Command = "watch"};
  request.Since = since;
  return base::Encode(ipc::ToJson(request));
}

// What -json prints for an event that watchReply encoded. It does not fit the handwritten first
// reply, whose key order and took_ms field ipc::Event does not hold.
std::string line(const ipc::Event& e) { return base::Encode(ipc::ToJson(e)) + "\n"; }

// The since values run 0, 5, 7, 7, 8. Since 0 prints only the last of the three events, generation
// 5. Since 5 brings 6 and 7. The empty reply leaves since at 7 and makes the loop wait out the
// rest of kWatchMinInterval. The next reply repeats 7, which is skipped because 7 <= 7, and adds
// 8; the last brings 9.
TEST(Watch, ShowsTheCurrentStateThenEachChangeInOrder) {
  // The first reply as a daemon might write it: keys in its own order, one
  // this client does not know, and the older events it keeps.
  const std::string first =
      R"({"ok":true,"watch":{"generation":5,"events":[)"
      R"({"generation":3,"event":"connected","time":"2026-12-14T22:40:03Z"},)"
      R"({"generation":4,"event":"degraded","reason":"engine down","time":"2026-12-14T22:40:04Z"},)"
      R"({"time":"2026-12-14T22:40:05Z","event":"recovered","generation":5,"reason":"engine down","took_ms":900}]},)"
      R"("status":{"state":"xray-running","xray_running":true}})"
      "\n";
  // The text form drops the carriage return and joins the two parts with "; ", while the JSON form
  // keeps both characters escaped inside the string.
  const ipc::Event e6 = event(6, "recovering", "default route moved\r\nvia eth1", "2026-12-14T22:41:00Z");
  const ipc::Event e7 = event(7, "recovered", "", "2026-12-14T22:41:02Z");
  const ipc::Event e8 = event(8, "disconnected", "", "2026-12-14T22:45:00Z");
  const ipc::Event e9 = event(9, "failed", "xray exited 5 times within a minute", "2026-12-14T22:46:00Z");
  const std::vector<std::string> script = {
      first,
      watchReply(7, {e6, e7}),
      // The daemon's wait ended without a change.
      watchReply(7, {}),
      // One already shown is not shown again.
      watchReply(8, {e7, e8}),
      watchReply(9, {e9}),
  };
  struct Case {
    std::vector<std::string> flags;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{},
       "2026-12-14T22:40:05Z recovered: engine down\n"
       "2026-12-14T22:41:00Z recovering: default route moved; via eth1\n"
       "2026-12-14T22:41:02Z recovered\n"
       "2026-12-14T22:45:00Z disconnected\n"
       "2026-12-14T22:46:00Z failed: xray exited 5 times within a minute\n"},
      // Compact even with -pretty: one object per line.
      {{"-pretty"},
       R"({"time":"2026-12-14T22:40:05Z","event":"recovered","generation":5,"reason":"engine down","took_ms":900})"
       "\n" +
           line(e6) + line(e7) + line(e8) + line(e9)},
  };
  for (const Case& c : cases) {
    // A fresh daemon for each case, because a script advances by the number of requests received
    // and cannot be replayed.
    ScriptedDaemon daemon(ScriptedDaemon::Script{script});
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {"-socket", daemon.path(), "watch"});
    RunResult got = RunKestova(args);
    // The daemon went away: the next request is refused.
    EXPECT_EQ(got.status, 1) << got;
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, "kestova: connect " + daemon.path() + ": Connection refused\n");
    // Five requests, although the client tries a sixth with since 9: the listener is closed before
    // the fifth reply goes out, so that connect is refused and nothing is recorded.
    EXPECT_EQ(daemon.Requests(), (std::vector<std::string>{watchRequest(0), watchRequest(5), watchRequest(7),
                                                           watchRequest(7), watchRequest(8)}));
    EXPECT_EQ(daemon.Requests()[0], R"({"command":"watch"})");
    EXPECT_EQ(daemon.Requests()[1], R"({"command":"watch","since":5})");
  }
}

// Each script ends with the reply that must stop the watch. The daemon then hangs rather than
// closing, so a client that asked once more would add a request to the count and be held, instead
// of ending with status 1 by a refused connection. Lines shown before the failure stay on standard
// output.
TEST(Watch, AFailedRequestEndsIt) {
  const ipc::Event now = event(3, "connected", "", "2026-12-14T22:40:03Z");
  const std::string shown = "2026-12-14T22:40:03Z connected\n";
  TempDir dir;
  struct Case {
    const char* what;
    std::vector<std::string> script;  // empty: no daemon at the socket
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {"too many watchers",
       {watchReply(3, {now}), R"({"ok":false,"error":"too many watchers"})"},
       shown,
       "kestova: too many watchers\n"},
      {"a daemon that does not know watch",
       {R"({"ok":false,"error":"unknown command: watch"})"},
       "",
       "kestova: unknown command: watch\n"},
      {"no watch record",
       {watchReply(3, {now}), R"({"ok":true,"status":{"state":"disconnected"}})"},
       shown,
       "kestova: daemon reply carries no watch record\n"},
      {"not json", {watchReply(3, {now}), "garbage\n"}, shown, ""},
      {"no daemon", {}, "", "kestova: connect " + dir.Sub("none.sock") + ": No such file or directory\n"},
  };
  for (const Case& c : cases) {
    std::optional<ScriptedDaemon> daemon;
    std::string socket = dir.Sub("none.sock");
    if (!c.script.empty()) {
      daemon.emplace(ScriptedDaemon::Script{c.script, ScriptedDaemon::Mode::kHang});
      socket = daemon->path();
    }
    RunResult got = RunKestova({"-socket", socket, "watch"});
    EXPECT_EQ(got.status, 1) << c.what << "\n" << got;
    EXPECT_EQ(got.out, c.out) << c.what;
    // An empty err stands for a parse failure, where only the prefix is fixed and the parser's own
    // wording is left open.
    if (c.err.empty()) {
      EXPECT_THAT(got.err, ::testing::StartsWith("kestova: json: ")) << c.what;
    } else {
      EXPECT_EQ(got.err, c.err) << c.what;
    }
    if (daemon) {
      EXPECT_EQ(daemon->Requests().size(), c.script.size()) << c.what;
    }
  }
}

// The second reply has generation 2, below the 9 asked for, so the loop resets since to 0 and asks
// again at once without printing. The third reply then counts as a first one: only its latest
// event, generation 2, is shown, and generation 1 is passed over.
TEST(Watch, ADaemonThatStartedAnewIsShownFromItsCurrentState) {
  ScriptedDaemon daemon(ScriptedDaemon::Script{{
      watchReply(9, {event(9, "connected", "", "2026-12-14T22:40:09Z")}),
      watchReply(2, {}),  // restarted: its count is below the one asked for
      watchReply(
          2, {event(1, "disconnected", "", "2026-12-14T23:00:01Z"), event(2, "connected", "", "2026-12-14T23:00:02Z")}),
  }});
  RunResult got = RunKestova({"-socket", daemon.path(), "watch"});
  EXPECT_EQ(got.status, 1) << got;
  EXPECT_EQ(got.out, "2026-12-14T22:40:09Z connected\n2026-12-14T23:00:02Z connected\n");
  EXPECT_EQ(daemon.Requests(), (std::vector<std::string>{watchRequest(0), watchRequest(9), watchRequest(0)}));
}

TEST(Watch, RepliesWithoutNewsAreNotAskedAgainAtOnce) {
  // A daemon whose state never changed answers since=0 at once each time.
  ScriptedDaemon daemon(
      ScriptedDaemon::Script{{watchReply(0, {}), watchReply(0, {}), watchReply(1, {event(1, "connected", "", "t1")})}});
  InProcess run;
  auto start = base::Clock::now();
  RunResult got = run.Run({"-socket", daemon.path(), "watch"});
  // Two replies have generation 0, equal to since, and each holds the next request back until one
  // second after its own was sent. The third request therefore leaves at least two seconds after
  // the start. Only the lower bound is checked, so a slow machine does not fail the test.
  EXPECT_GE(base::Clock::now() - start, 2 * kWatchMinInterval);
  EXPECT_EQ(got.status, 1) << got;
  EXPECT_EQ(got.out, "t1 connected\n");
  EXPECT_EQ(daemon.Requests(), (std::vector<std::string>{watchRequest(0), watchRequest(0), watchRequest(0)}));
}

// SIGINT and SIGTERM end a watch that waits for the daemon's reply, with
// status 0 and nothing on standard error.
TEST(Watch, AnInterruptEndsItCleanly) {
  for (int sig : {SIGINT, SIGTERM}) {
    ScriptedDaemon daemon(ScriptedDaemon::Script{{watchReply(4, {event(4, "connected", "", "2026-12-14T22:40:04Z")})},
                                                 ScriptedDaemon::Mode::kHang});
    // Spawned by hand because RunKestova returns only after the child has ended, and here the
    // signal must reach it while it runs.
    TempDir io;
    auto out = base::OpenFile(io.Sub("out"), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    auto err = base::OpenFile(io.Sub("err"), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(out.ok() && err.ok());
    base::SpawnOptions options;
    options.argv = {talvoro::testing::BuildPath("src/cmd/kestova/kestova"), "-json", "-socket", daemon.path(), "watch"};
    options.out = base::Stdio::Fd(out->get());
    options.err = base::Stdio::Fd(err->get());
    auto child = base::Spawn(options);
    ASSERT_TRUE(child.ok()) << child.error().message();
    // Stopped while the daemon holds its second request.
    bool waiting = talvoro::testing::Eventually([&] { return daemon.Requests().size() == 2; }, 10s);
    EXPECT_TRUE(waiting) << talvoro::testing::ReadFile(io.Sub("err"));
    ASSERT_TRUE(child->Signal(sig).ok());
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
    auto exit = child->Wait(ctx);
    if (!exit.ok()) (void)child->Kill();
    ASSERT_TRUE(exit.ok()) << exit.error().message();
    // A signal of 0 shows that the program caught the signal and returned; a process killed by it
    // would report the signal number instead.
    EXPECT_EQ(*exit, (base::ExitState{.exit_code = 0, .signal = 0})) << base::SignalName(sig);
    EXPECT_EQ(talvoro::testing::ReadFile(io.Sub("out")),
              R"({"generation":4,"event":"connected","time":"2026-12-14T22:40:04Z"})"
              "\n");
    EXPECT_EQ(talvoro::testing::ReadFile(io.Sub("err")), "");
  }
}

TEST(Watch, EventLines) {
  struct Case {
    ipc::Event event;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {event(1, "connected", "", "2026-12-14T22:40:00Z"), "2026-12-14T22:40:00Z connected"},
           {event(2, "recovered", "engine down", "2026-12-14T22:40:00Z"),
            "2026-12-14T22:40:00Z recovered: engine down"},
           {event(3, "failed", "xray exited\nxray exited\r\n", "t"), "t failed: xray exited; xray exited; "},
           {event(4, "degraded", "a\n\nb", "t"), "t degraded: a; ; b"},
           {event(5, "failed\nfake 2026-12-14T22:40:00Z connected", "", "t"),
            "t failed; fake 2026-12-14T22:40:00Z connected"},
           {event(6, "connected", "r", "t\r\nu"), "t; u connected: r"},
       }) {
    EXPECT_EQ(eventLine(c.event), c.want) << c.event.Reason;
  }
}

}  // namespace
}  // namespace talvoro::kestova
