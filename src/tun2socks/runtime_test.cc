/*
 * Exercises the tun2socks supervision against shell scripts that take the program's place, so
 * neither a real tun2socks nor a proxy is needed. Each script leaves its arguments, its descriptor
 * 3 and its pid as files in a temporary directory, and the tests compare those files with what
 * Start returned and what Status reports. The pid file is the meeting point between script and
 * test, so a test that starts a second script in the same directory removes it first. Start, Stop
 * and Status are covered in turn, then context ends, replacement and locking. The last test passes
 * a real TUN device and needs the sandbox.
 */
#include "tun2socks/runtime.h"

#include <fcntl.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/files.h"
#include "tests/scoped_env.h"
#include "tests/testing.h"
#include "tun/device.h"

namespace talvoro::tun2socks {
namespace {

using talvoro::testing::HasError;
using talvoro::testing::HasErrorContaining;
using talvoro::testing::IsOk;
using talvoro::testing::ReadFile;
using talvoro::testing::TempDir;
using talvoro::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Far longer than a script that obeys SIGTERM needs. Stop returns as soon as the process has
// exited, so the full 30 seconds are not normally spent.
constexpr auto kLongGrace = std::chrono::seconds(30);

// Pids of the processes whose command line mentions `marker`.
std::vector<int> ProcessesMentioning(const std::string& marker) {
  std::vector<int> pids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Only the all-digit entries of /proc are processes; the others, such as "self" or "meminfo",
    // would also make stoi below fail or mislead.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and this open. The read then yields no text, which
    // matches no marker, so the pid is simply left out.
    std::ifstream in(entry.path() / "cmdline");
    std::stringstream text;
    text << in.rdbuf();
    // The arguments in cmdline are separated by NUL bytes. The search runs over the whole
    // std::string and does not stop at the first of them, but a marker has to lie within a single
    // argument to be found.
    if (text.str().find(marker) != std::string::npos) pids.push_back(std::stoi(name));
  }
  return pids;
}

// The processes still mentioning `marker` once a short bound has passed: a
// process killed a moment ago may still be on its way out on a busy machine.
std::vector<int> LeftMentioning(const std::string& marker) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // The first look comes before any sleep, so the usual case of nothing left returns at once; the
  // three seconds are spent only while something still matches.
  std::vector<int> left = ProcessesMentioning(marker);
  while (!left.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    left = ProcessesMentioning(marker);
  }
  return left;
}

// Signal 0 delivers nothing and only checks that the pid exists. An exited child that nobody has
// waited for still exists as a zombie, so a true result shows that the process was reaped as well
// as ended.
bool Gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A final newline adds no empty entry: "a\nb\n" gives two lines, which lets the tests list exactly
// the recorded arguments.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void AwaitFile(const std::string& path) {
  // Up to 6000 pauses of 5 ms, so at least 30 seconds before giving up. The bound is generous
  // because it matters only when a script never gets that far.
  for (int i = 0; i < 6000 && !std::filesystem::exists(path); ++i) {
    ASSERT_THAT(base::SleepFor(base::Background(), std::chrono::milliseconds(5)), IsOk());
  }
  // A failed assertion leaves only this function; the calling test records the failure and carries
  // on with its next statement.
  ASSERT_TRUE(std::filesystem::exists(path)) << path;
}

// A stand-in tun2socks written as a shell script: it records its arguments
// (one per line, its own path first), what its descriptor 3 is, and its
// pid, then runs `tail`. Every test checks that no stand-in outlives it.
class Tun2SocksRuntimeTest : public ::testing::Test {
 protected:
  // Runs after the test body has returned, so a Runtime local to the test has already been
  // destroyed and has killed whatever it still held.
  void TearDown() override { EXPECT_THAT(LeftMentioning(dir.path().string()), IsEmpty()); }

  std::string StandIn(const std::string& tail, const std::string& name = "tun2socks") {
    std::string path = dir.Sub(name);
    // The pid is written under another name and moved into place last, so once "pid" exists,
    // "args" and "fd3" are complete too. `$$` stays the same across an `exec` in the tail, so the
    // recorded pid is also that of the program that replaces the shell. The tail can use `$d` for
    // files of its own.
    WriteFile(path,
              "#!/bin/sh\n"
              "d='" +
                  dir.path().string() +
                  "'\n"
                  "printf '%s\\n' \"$0\" \"$@\" > \"$d/args\"\n"
                  "if [ -e /proc/$$/fd/3 ]; then\n"
                  "  readlink /proc/$$/fd/3; grep '^iff:' /proc/$$/fdinfo/3\n"
                  "else echo none; fi > \"$d/fd3\"\n"
                  "echo $$ > \"$d/pid.new\" && mv \"$d/pid.new\" \"$d/pid\"\n" +
                  tail + "\n",
              0700);
    return path;
  }

  // What the stand-in recorded, once it has.
  std::vector<std::string> Args() {
    // Waits for "pid" and not for "args", since "args" may exist while it is still being written.
    AwaitFile(dir.Sub("pid"));
    return Lines(ReadFile(dir.Sub("args")));
  }
  std::string Fd3() {
    AwaitFile(dir.Sub("pid"));
    return ReadFile(dir.Sub("fd3"));
  }
  int Pid() {
    AwaitFile(dir.Sub("pid"));
    return std::stoi(ReadFile(dir.Sub("pid")));
  }

  // Polling is needed because an exit reaches the snapshot only through a Status call. The
  // returned status is the first that shows the process as stopped, so it carries the exit text.
  Status AwaitStopped(Runtime& rt) {
    Status st = rt.Status();
    for (int i = 0; i < 6000 && st.Running; ++i) {
      EXPECT_THAT(base::SleepFor(base::Background(), std::chrono::milliseconds(5)), IsOk());
      st = rt.Status();
    }
    EXPECT_FALSE(st.Running);
    return st;
  }

  static Config LoopbackConfig() { return Config{"talvoro0", -1, "127.0.0.1", 2080}; }

  TempDir dir;
};

TEST(Tun2SocksProxyURLTest, Table) {
  struct Case {
    std::string host;
    int port;
    std::string url;
  } cases[] = {
      {"127.0.0.1", 2080, "socks5://127.0.0.1:2080"},
      {"::1", 2080, "socks5://[::1]:2080"},
      {"127.0.0.2", 65535, "socks5://127.0.0.2:65535"},
  };
  // The "::1" case is the one that needs brackets: without them the colon before the port could
  // not be told from those of the address.
  for (const auto& c : cases) EXPECT_EQ(ProxyURL(c.host, c.port), c.url) << c.host;
}

TEST_F(Tun2SocksRuntimeTest, ValidationComesFirstInItsOrder) {
  struct Case {
    Config config;
    std::string error;  // empty: valid
  } cases[] = {
      {{"", -1, "127.0.0.1", 2080}, "tun2socks missing TUN name"},
      {{" \t", -1, "127.0.0.1", 2080}, "tun2socks missing TUN name"},
      {{"", -1, "", 0}, "tun2socks missing TUN name"},  // the name wins over the port
      {{"tl 0", -1, "127.0.0.1", 2080}, "tun2socks TUN name contains invalid character: ' '"},
      {{" tl0", -1, "127.0.0.1", 2080}, "tun2socks TUN name contains invalid character: ' '"},
      {{"tl\t0", -1, "127.0.0.1", 2080}, "tun2socks TUN name contains invalid character: '\\t'"},
      {{"tl0/x", -1, "127.0.0.1", 2080}, "tun2socks TUN name contains invalid character: '/'"},
      {{"tl\xc3\xa9", -1, "127.0.0.1", 2080}, "tun2socks TUN name contains invalid character: '\xc3\xa9'"},
      {{"tl'0", -1, "", 0}, "tun2socks TUN name contains invalid character: '\\''"},
      {{"tl0", -1, "127.0.0.1", 0}, "tun2socks invalid SOCKS port: 0"},
      {{"tl0", -1, "127.0.0.1", -1}, "tun2socks invalid SOCKS port: -1"},
      {{"tl0", -1, "127.0.0.1", 65536}, "tun2socks invalid SOCKS port: 65536"},
      {{"tl0", -1, "", 0}, "tun2socks invalid SOCKS port: 0"},  // the port wins over the host
      {{"tl0", -1, "", 2080}, "tun2socks missing SOCKS host"},
      {{"tl0", -1, "  ", 2080}, "tun2socks missing SOCKS host"},
      {{"tl0", -1, "localhost", 2080}, "tun2socks SOCKS host must be loopback IP: localhost"},
      {{"tl0", -1, "192.0.2.1", 2080}, "tun2socks SOCKS host must be loopback IP: 192.0.2.1"},
      {{"tl0", -1, " 10.0.0.1 ", 2080}, "tun2socks SOCKS host must be loopback IP: 10.0.0.1"},
      {{"tl0", -1, "::", 2080}, "tun2socks SOCKS host must be loopback IP: ::"},
      {{"tl0", -1, "127.0.0.1:2080", 2080}, "tun2socks SOCKS host must be loopback IP: 127.0.0.1:2080"},
      {{"a.b_c-D9", -1, "127.0.0.1", 1}, ""},
      {{"tl0", -1, "127.9.8.7", 65535}, ""},
      {{"tl0", -1, "::1", 2080}, ""},
      {{"tl0", -1, " 127.0.0.1 ", 2080}, ""},
  };
  Runtime rt;
  // The binary does not exist, so Start can never spawn anything here. A valid configuration is
  // recognised by the "binary unavailable" error, and an invalid one must fail with its own error
  // before the binary is looked at.
  rt.BinaryPath = dir.Sub("missing-tun2socks");  // a valid configuration gets this far
  const std::string unavailable = "tun2socks binary unavailable: " + dir.Sub("missing-tun2socks");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.TunName + " " + c.config.SocksHost + " " + std::to_string(c.config.SocksPort));
    if (c.error.empty()) {
      EXPECT_THAT(ValidateConfig(c.config), IsOk());
    } else {
      EXPECT_THAT(ValidateConfig(c.config), HasError(c.error));
    }
    EXPECT_THAT(rt.Start(base::Background(), c.config), HasError(c.error.empty() ? unavailable : c.error));
  }
}

TEST_F(Tun2SocksRuntimeTest, StartsWithTheTunFileAsDescriptorThree) {
  // An ordinary file is enough to show how the descriptor is passed on, because its path can be
  // read back through /proc.
  WriteFile(dir.Sub("tunfile"), "");
  auto file = base::OpenFile(dir.Sub("tunfile"), O_RDWR);
  ASSERT_THAT(file, IsOk());
  Runtime rt(StandIn("exec sleep 1000"));
  auto before = std::chrono::system_clock::now();
  ASSERT_THAT(rt.Start(base::Background(), Config{"talvoro0", file->get(), "127.0.0.1", 2080}), IsOk());
  EXPECT_THAT(Args(), ElementsAre(dir.Sub("tun2socks"), "-device", "fd://3", "-proxy", "socks5://127.0.0.1:2080"));
  // Exactly one line: the fdinfo of an ordinary file has no "iff:" entry, so the script's grep
  // adds nothing after the link target.
  EXPECT_EQ(Fd3(), dir.Sub("tunfile") + "\n");
  // The caller keeps its own copy.
  EXPECT_GE(fcntl(file->get(), F_GETFD), 0);

  Status st = rt.Status();
  EXPECT_TRUE(st.Running);
  EXPECT_EQ(st.TunName, "talvoro0");
  EXPECT_EQ(st.ProxyURL, "socks5://127.0.0.1:2080");
  ASSERT_TRUE(st.StartedAt.has_value());
  // Start takes StartedAt from the same system clock once the process counts as started, so it
  // cannot lie before the time noted above unless that clock is set back.
  EXPECT_GE(*st.StartedAt, before);
  EXPECT_EQ(st.LastError, "");

  int pid = Pid();
  EXPECT_THAT(rt.Stop(kLongGrace), IsOk());
  // Checked straight after Stop, without polling: Stop must not return before the process has been
  // reaped.
  EXPECT_TRUE(Gone(pid));
  st = rt.Status();
  EXPECT_FALSE(st.Running);
  EXPECT_EQ(st.TunName, "");
  EXPECT_EQ(st.ProxyURL, "");
  EXPECT_FALSE(st.StartedAt.has_value());
  EXPECT_EQ(st.LastError, "");
}

TEST_F(Tun2SocksRuntimeTest, WithoutTunFileTheProgramOpensTheInterfaceByName) {
  Runtime rt(StandIn("exec sleep 1000"));
  ASSERT_THAT(rt.Start(base::Background(), Config{"talvoro0", -1, "::1", 2080}), IsOk());
  EXPECT_THAT(Args(), ElementsAre(dir.Sub("tun2socks"), "-device", "tun://talvoro0", "-proxy", "socks5://[::1]:2080"));
  // With no TUN file given, the script must find nothing open at descriptor 3, so this also
  // catches a descriptor leaking in from the test process.
  EXPECT_EQ(Fd3(), "none\n");
  EXPECT_EQ(rt.Status().ProxyURL, "socks5://[::1]:2080");
  EXPECT_THAT(rt.Stop(kLongGrace), IsOk());
}

TEST_F(Tun2SocksRuntimeTest, BinaryPathIsTrimmedAndDefaultsToTheProgramOnPath) {
  std::string script = StandIn("exec sleep 1000");
  {
    // The blanks around the path are trimmed before the lookup and before argv is built, so the
    // script sees its plain path as its own name.
    Runtime rt(" \t" + script + " \n");
    EXPECT_TRUE(rt.Available());
    ASSERT_THAT(rt.Start(base::Background(), LoopbackConfig()), IsOk());
    EXPECT_EQ(Args().front(), script);
    EXPECT_THAT(rt.Stop(kLongGrace), IsOk());
  }
  // Without this, the Args call in the next block would find the old pid file and could return the
  // arguments of the first run.
  std::filesystem::remove(dir.Sub("pid"));
  {
    // The temporary directory comes first so that the script is found before an installed
    // tun2socks; the system directories stay because the script itself needs readlink, grep, mv
    // and sleep.
    talvoro::testing::ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
    Runtime rt("  ");
    EXPECT_TRUE(rt.Available());
    ASSERT_THAT(rt.Start(base::Background(), LoopbackConfig()), IsOk());
    EXPECT_EQ(Args().front(), script);  // found on PATH as "tun2socks"
    EXPECT_THAT(rt.Stop(kLongGrace), IsOk());
  }
  {
    talvoro::testing::ScopedEnv path("PATH", "/nonexistent");
    Runtime rt;
    EXPECT_FALSE(rt.Available());
    // An empty BinaryPath is reported by the default name, not as an empty string.
    EXPECT_THAT(rt.Start(base::Background(), LoopbackConfig()), HasError("tun2socks binary unavailable: tun2socks"));
  }
}

TEST_F(Tun2SocksRuntimeTest, UnavailableAndUnstartableBinaries) {
  // A directory is refused by the availability check, so this fails before any attempt to spawn
  // it.
  Runtime dirAsBinary(dir.path().string());
  EXPECT_FALSE(dirAsBinary.Available());
  EXPECT_THAT(dirAsBinary.Start(base::Background(), LoopbackConfig()),
              HasError("tun2socks binary unavailable: " + dir.path().string()));

  // An absolute file without execute permission counts as available and
  // fails to start; the start error is returned unchanged.
  WriteFile(dir.Sub("noexec"), "#!/bin/sh\n", 0600);
  Runtime noexec(dir.Sub("noexec"));
  EXPECT_TRUE(noexec.Available());
  EXPECT_THAT(noexec.Start(base::Background(), LoopbackConfig()),
              HasError("fork/exec " + dir.Sub("noexec") + ": Permission denied"));
  EXPECT_FALSE(noexec.Status().Running);
}

// A failing exit is wrapped with its status or signal. Exit status 0 carries no error to wrap, so
// that case ends in the bare text, but it fails the Start all the same.
TEST_F(Tun2SocksRuntimeTest, ExitDuringStartupFailsTheStart) {
  struct Case {
    std::string tail;
    std::string error;
  } cases[] = {
      {"exit 3", "tun2socks exited during startup: exit status 3"},
      {"exit 0", "tun2socks exited during startup"},
      {"kill -KILL $$", "tun2socks exited during startup: signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    std::filesystem::remove(dir.Sub("pid"));
    Runtime rt(StandIn(c.tail));
    EXPECT_THAT(rt.Start(base::Background(), LoopbackConfig()), HasError(c.error));
    // The script writes its pid before it runs the tail, so the pid can be read even though the
    // process is over.
    EXPECT_TRUE(Gone(Pid()));
    Status st = rt.Status();
    EXPECT_FALSE(st.Running);
    EXPECT_EQ(st.ProxyURL, "");
    // The exit text goes to the caller of Start only; LastError is kept for exits that Status
    // notices later.
    EXPECT_EQ(st.LastError, "");  // a failed start records nothing
  }
}

// How the stack's answer ends the settle period: at once when it answers,
// at the end of the period when it never does, and never in favour of a
// process that has exited.
TEST_F(Tun2SocksRuntimeTest, TheStacksAnswerEndsTheSettlePeriod) {
  using Wait = std::function<bool(const base::Context&, const Config&)>;
  const Wait answersAtOnce = [](const base::Context&, const Config&) { return true; };
  const Wait neverAnswers = [](const base::Context& ctx, const Config&) {
    (void)base::WaitDone(ctx);
    return false;
  };
  // Answers only once its context has ended.
  const Wait answersLate = [](const base::Context& ctx, const Config&) {
    (void)base::WaitDone(ctx);
    return true;
  };
  struct Case {
    std::string name;
    std::string tail;
    Wait wait;
    // A settle period long enough that only the answer or an exit ends it.
    bool unbounded;
    std::string error;  // empty: started
    bool answered;
    std::string waitEnded;  // how the wait's context ended; empty: not looked at
  } cases[] = {
      {"answers at once", "exec sleep 1000", answersAtOnce, true, "", true, ""},
      {"never answers", "exec sleep 1000", neverAnswers, false, "", false, "context deadline exceeded"},
      {"no readiness wait", "exec sleep 1000", nullptr, false, "", false, ""},
      {"exits while waited for", "exit 3", neverAnswers, true, "tun2socks exited during startup: exit status 3", false,
       "context canceled"},
      {"exits cleanly while waited for", "exit 0", neverAnswers, true, "tun2socks exited during startup", false,
       "context canceled"},
      {"answers after its exit", "kill -KILL $$", answersLate, true, "tun2socks exited during startup: signal: killed",
       false, "context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir.Sub("pid"));
    Runtime rt(StandIn(c.tail));
    // With an hour to settle, a Start that returns within the test can only have been ended by the
    // answer or by the exit.
    if (c.unbounded) rt.StartupSettle = std::chrono::hours(1);
    int calls = 0;
    std::string ended;
    Config seen;
    // Wraps the case's wait to record how often it is called, with which configuration, and how
    // its context ended. A null wait has to become an empty function, not a wrapper, because Start
    // skips the readiness step only when AwaitReady itself is empty.
    rt.AwaitReady = c.wait ? Wait([&](const base::Context& ctx, const Config& config) {
      ++calls;
      seen = config;
      bool answered = c.wait(ctx, config);
      // Read once the wait is over. The text tells the two ends apart: "context deadline exceeded"
      // when the settle period ran out, "context canceled" when the process exited first.
      if (auto err = ctx.Err(); !err.ok()) ended = err.error().message();
      return answered;
    })
                           : Wait();
    auto started = rt.Start(base::Background(), LoopbackConfig());
    // Start may return before the script has written anything when the answer comes at once; Pid
    // waits for the file, so the pid is valid either way.
    int pid = Pid();
    EXPECT_EQ(calls, c.wait ? 1 : 0);
    if (c.wait) {
      EXPECT_EQ(seen.TunName, "talvoro0");
    }
    if (!c.waitEnded.empty()) {
      EXPECT_EQ(ended, c.waitEnded);
    }
    Status st = rt.Status();
    if (c.error.empty()) {
      EXPECT_THAT(started, IsOk());
      EXPECT_TRUE(st.Running);
      EXPECT_EQ(st.AnsweredAfter.has_value(), c.answered);
      EXPECT_FALSE(Gone(pid));
      EXPECT_THAT(rt.Stop(kLongGrace), IsOk());
      EXPECT_FALSE(rt.Status().AnsweredAfter.has_value());
    } else {
      // In the last case the wait returns true, but only after the process was killed. Start looks
      // for an exit after the wait and lets it win over the answer, so the result is still the
      // startup error.
      EXPECT_THAT(started, HasError(c.error));
      EXPECT_FALSE(st.Running);
      EXPECT_FALSE(st.AnsweredAfter.has_value());
      EXPECT_EQ(st.LastError, "");
    }
    // Holds for both branches: after Stop for a started process, and straight after Start for one
    // that exited during startup.
    EXPECT_TRUE(Gone(pid));
  }
}

// The real wait gives up without an answer while the device is not there,
// trying again until its context ends.
TEST(Tun2SocksReadinessTest, NoAnswerFromADeviceThatIsNotThere) {
  // The pauses run 1, 2, 4, 8, 16, 16 ms, which is 47 ms in all, so the deadline falls within the
  // seventh and several attempts fit into the 60 ms.
  auto ctx = base::TimeoutOnly(base::Background(), std::chrono::milliseconds(60));
  EXPECT_FALSE(AwaitStackAnswer(ctx, Config{"talvoro-none0", -1, "127.0.0.1", 2080}));
  // Shows that the wait ended because its context did, and not because it gave up after a failed
  // attempt.
  EXPECT_TRUE(ctx.IsDone());
}

TEST_F(Tun2SocksRuntimeTest, LaterExitShowsInStatusUntilTheNextStartOrStop) {
  struct Case {
    std::string code;
    std::string lastError;
  } cases[] = {
      {"4", "exit status 4"},
      {"0", "tun2socks exited"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    std::filesystem::remove(dir.Sub("pid"));
    // A "go" file left from the previous case would let the new script exit during its startup and
    // fail the Start.
    std::filesystem::remove(dir.Sub("go"));
    // Exits once the test says so, well after the settle period.
    Runtime rt(StandIn("while [ ! -e \"$d/go\" ]; do sleep 0.01; done; exit " + c.code));
    ASSERT_THAT(rt.Start(base::Background(), LoopbackConfig()), IsOk());
    int pid = Pid();
    // The process is still held back by the missing "go" file, so the exit noticed below is a late
    // one and not a startup failure.
    EXPECT_TRUE(rt.Status().Running);
    WriteFile(dir.Sub("go"), "");
    Status st = AwaitStopped(rt);
    EXPECT_EQ(st.LastError, c.lastError);
    EXPECT_EQ(st.TunName, "");
    EXPECT_EQ(st.ProxyURL, "");
    EXPECT_FALSE(st.StartedAt.has_value());
    EXPECT_TRUE(Gone(pid));
    // The first Status that notices the exit drops the process, so later calls have no exit to
    // check and return the same text again.
    EXPECT_EQ(rt.Status().LastError, c.lastError);  // kept
    EXPECT_THAT(rt.Stop(kLongGrace), IsOk());
    EXPECT_EQ(rt.Status().LastError, "");  // cleared by Stop
  }

  // The next Start clears it as well.
  std::filesystem::remove(dir.Sub("pid"));
  std::filesystem::remove(dir.Sub("go"));
  Runtime rt(StandIn("while [ ! -e \"$d/go\" ]; do sleep 0.01; done; exit 5"));
  ASSERT_THAT(rt.Start(base::Background(), LoopbackConfig()), IsOk());
  Pid();
  WriteFile(dir.Sub("go"), "");
  EXPECT_EQ(AwaitStopped(rt).LastError, "exit status 5");
  // Removed before the restart so that the same script, run again, stays up through its settle
  // period.
  std::filesystem::remove(dir.Sub("go"));
  std::filesystem::remove(dir.Sub("pid"));
  ASSERT_THAT(rt.Start(base::Background(), LoopbackConfig()), IsOk());
  // Start clears the old text when it stops what ran before, even though that process had already
  // exited.
  EXPECT_EQ(rt.Status().LastError, "");
  WriteFile(dir.Sub("go"), "");
  EXPECT_THAT(rt.Stop(kLongGrace), IsOk());
}

// Both contexts have ended before Start is called. Start checks its context ahead of the process's
// exit, so a process killed for that reason is reported with the context's own error and not as
// "exited during startup".
TEST_F(Tun2SocksRuntimeTest, EndedContextDuringStartupKillsAndReportsIt) {
  Runtime rt(StandIn("exec sleep 1000"));
  {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel();
    EXPECT_THAT(rt.Start(ctx, LoopbackConfig()), HasError("context canceled"));
  }
  {
    auto [ctx, cancel] = base::WithDeadline(base::Background(), base::Clock::now() - std::chrono::seconds(1));
    EXPECT_THAT(rt.Start(ctx, LoopbackConfig()), HasError("context deadline exceeded"));
  }
  EXPECT_THAT(LeftMentioning(dir.path().string()), IsEmpty());
  Status st = rt.Status();
  EXPECT_FALSE(st.Running);
  EXPECT_EQ(st.LastError, "");
}

TEST_F(Tun2SocksRuntimeTest, ContextBoundsTheLifeOfTheProcess) {
  Runtime rt(StandIn("exec sleep 1000"));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ASSERT_THAT(rt.Start(ctx, LoopbackConfig()), IsOk());
  int pid = Pid();
  cancel();
  // Nobody called Stop, so the kill that follows the cancelled context shows up like any other
  // exit on its own, with the signal as its text.
  EXPECT_EQ(AwaitStopped(rt).LastError, "signal: killed");
  EXPECT_TRUE(Gone(pid));
}

TEST_F(Tun2SocksRuntimeTest, NextStartReplacesTheRunningProcess) {
  Runtime rt(StandIn("exec sleep 1000"));
  ASSERT_THAT(rt.Start(base::Background(), LoopbackConfig()), IsOk());
  int first = Pid();
  // Makes the Pid and Args calls after the second Start wait for the new process, whose script
  // writes to the same files.
  std::filesystem::remove(dir.Sub("pid"));
  ASSERT_THAT(rt.Start(base::Background(), Config{"talvoro1", -1, "127.0.0.1", 3000}), IsOk());
  // The old process is stopped and reaped before the new one is spawned, so the two never hold the
  // TUN device at the same time.
  EXPECT_TRUE(Gone(first));
  int second = Pid();
  EXPECT_NE(second, first);
  EXPECT_THAT(Args(),
              ElementsAre(dir.Sub("tun2socks"), "-device", "tun://talvoro1", "-proxy", "socks5://127.0.0.1:3000"));
  Status st = rt.Status();
  EXPECT_TRUE(st.Running);
  EXPECT_EQ(st.TunName, "talvoro1");
  EXPECT_EQ(st.ProxyURL, "socks5://127.0.0.1:3000");
  EXPECT_THAT(rt.Stop(kLongGrace), IsOk());
  EXPECT_TRUE(Gone(second));
}

TEST_F(Tun2SocksRuntimeTest, StopKillsAProcessThatIgnoresTerm) {
  // An ignored signal stays ignored across `exec`, so the sleep that replaces the shell does not
  // react to SIGTERM either and only SIGKILL ends it.
  Runtime rt(StandIn("trap '' TERM; exec sleep 1000"));
  ASSERT_THAT(rt.Start(base::Background(), LoopbackConfig()), IsOk());
  int pid = Pid();
  EXPECT_THAT(rt.Stop(std::chrono::milliseconds(100)), IsOk());
  EXPECT_TRUE(Gone(pid));
  EXPECT_FALSE(rt.Status().Running);
  // Stopping a stopped runtime does nothing.
  EXPECT_THAT(rt.Stop(kLongGrace), IsOk());
}

TEST_F(Tun2SocksRuntimeTest, ValidationAndStatusDoNotWaitForTheLock) {
  // The stand-in notes SIGTERM and keeps running, so Stop holds the lock
  // through its whole grace period.
  Runtime rt(StandIn("trap ': > \"$d/term\"' TERM; while :; do sleep 0.01; done"));
  ASSERT_THAT(rt.Start(base::Background(), LoopbackConfig()), IsOk());
  int pid = Pid();
  // Joined after the kill below has let the Stop finish (a Status that
  // waited would end only then).
  std::jthread statusCaller;
  std::jthread stopper([&rt] { EXPECT_THAT(rt.Stop(std::chrono::hours(1)), IsOk()); });
  // Lets the Stop finish on every way out; once only, before the stand-in
  // is reaped, so no other process can be hit.
  struct KillOnce {
    int pid;
    int Fire() { return pid > 0 ? ::kill(std::exchange(pid, 0), SIGKILL) : 0; }
    // `killer` is declared after both threads and so is destroyed before them. When an assertion
    // leaves the test early, the script is killed first; otherwise joining `stopper` would wait
    // for the hour of grace.
    ~KillOnce() { Fire(); }
  } killer{pid};
  // The "term" file appears only once Stop has sent SIGTERM, so from here on Stop is known to hold
  // the lock.
  AwaitFile(dir.Sub("term"));
  // Returns at once because the configuration is checked before the lock is taken; a valid
  // configuration would block here until the Stop is over.
  EXPECT_THAT(rt.Start(base::Background(), Config{"", -1, "127.0.0.1", 2080}), HasError("tun2socks missing TUN name"));
  EXPECT_THAT(rt.Start(base::Background(), Config{"tl0", -1, "localhost", 2080}),
              HasError("tun2socks SOCKS host must be loopback IP: localhost"));

  auto answer = std::make_shared<std::promise<Status>>();
  auto got = answer->get_future();
  // Status runs on its own thread so that a call that blocks turns into a timeout below and not
  // into a hanging test.
  statusCaller = std::jthread([&rt, answer] { answer->set_value(rt.Status()); });
  ASSERT_EQ(got.wait_for(std::chrono::milliseconds(500)), std::future_status::ready) << "Status waited for the stop";
  Status during = got.get();
  // Stop clears the snapshot before it signals the process, so the runtime already shows as
  // stopped while the process is still alive, as the check of the pid below confirms.
  EXPECT_FALSE(during.Running);
  EXPECT_EQ(during.TunName, "");
  EXPECT_EQ(during.ProxyURL, "");
  EXPECT_FALSE(Gone(pid)) << "the stop was over before Status ran";

  ASSERT_EQ(killer.Fire(), 0);
  stopper.join();
  EXPECT_TRUE(Gone(pid));
}

TEST(PrivilegedTun2SocksRuntimeTest, PassesTheOpenTunDevice) {
  TALVORO_REQUIRE_SANDBOX();
  TempDir dir;
  auto dev = tun::Open("t2s%d");
  ASSERT_THAT(dev, IsOk());
  // Both records go into one file that is renamed when complete, so waiting for the ".out" name
  // never reads half of it. Only the arguments are written, without the script's own path.
  WriteFile(dir.Sub("tun2socks"),
            "#!/bin/sh\n"
            "{ printf '%s\\n' \"$@\"; readlink /proc/$$/fd/3; grep '^iff:' /proc/$$/fdinfo/3; } > \"$0.rec\"\n"
            "mv \"$0.rec\" \"$0.out\"\n"
            "exec sleep 1000\n",
            0700);
  Runtime rt(dir.Sub("tun2socks"));
  // The name is taken from the opened device, since the pattern passed to Open would fail
  // validation for its "%".
  ASSERT_THAT(rt.Start(base::Background(), Config{dev->DeviceName(), dev->DeviceFile(), "127.0.0.1", 2080}), IsOk());
  AwaitFile(dir.Sub("tun2socks.out"));
  // The link target is the same for every TUN descriptor; the "iff:" line of fdinfo names the
  // interface and so shows that this very device was passed on.
  EXPECT_THAT(Lines(ReadFile(dir.Sub("tun2socks.out"))),
              ElementsAre("-device", "fd://3", "-proxy", "socks5://127.0.0.1:2080", "/dev/net/tun",
                          "iff:\t" + dev->DeviceName()));
  EXPECT_EQ(rt.Status().TunName, dev->DeviceName());
  EXPECT_THAT(rt.Stop(kLongGrace), IsOk());
  // The device stays with its owner.
  EXPECT_GE(fcntl(dev->DeviceFile(), F_GETFD), 0);
  EXPECT_THAT(dev->Close(), IsOk());
  EXPECT_THAT(ProcessesMentioning(dir.path().string()), IsEmpty());
}

}  // namespace
}  // namespace talvoro::tun2socks
