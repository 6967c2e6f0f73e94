#include "xray/runtime.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/defer.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/socket.h"
#include "tests/testing.h"
#include "xray/config.h"

namespace talvoro::xray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Json;
using ::talvoro::testing::BuildPath;
using ::talvoro::testing::Eventually;
using ::talvoro::testing::HasError;
using ::talvoro::testing::HasErrorContaining;
using ::talvoro::testing::IsOk;
using ::talvoro::testing::PermOf;
using ::talvoro::testing::ReadFile;
using ::talvoro::testing::SourcePath;
using ::talvoro::testing::TempDir;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ---------------------------------------------------------------------------
// Helpers

int64_t nowMs() { return base::UnixMillis(base::WallClock::now()); }

// With the default user and pass the profile carries no credentials; the sign-in test passes both.
Envelope socksEnvelope(const std::string& server, int port, const std::string& user = "",
                       const std::string& pass = "") {
  Profile p;
  p.Protocol = "socks";
  p.Server = server;
  p.Port = port;
  p.Username = user;
  p.Password = pass;
  Envelope e;
  // One hour ahead (3,600,000 ms), because an envelope whose time has passed is refused before
  // anything is started.
  e.ExpireAtMs = nowMs() + 3600000;
  e.Xray = p;
  return e;
}

// Children of this process, zombies included: whatever the runtime left
// behind would show here.
std::vector<pid_t> childPids() {
  std::vector<pid_t> out;
  for (const auto& child : ::talvoro::testing::ChildrenOf(getpid())) out.push_back(child.pid);
  return out;
}

// A zombie keeps its /proc entry, so true means that the process has been reaped and not merely
// ended. A pid of -1 names no entry and counts as gone too.
bool pidGone(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

// The bound of a wait for a runtime's thread or process; never reached
// when things work.
constexpr auto kWait = 20s;

// Sets (or with nullopt removes) an environment variable for one scope. Only
// used while the test runs no other thread that reads the environment.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // The old value is copied into a string here, since a later setenv or unsetenv may invalidate
    // the pointer that getenv returned.
    if (const char* old = getenv(name_.c_str())) old_ = old;
    if (value) {
      setenv(name_.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    // A variable that was absent is removed again and not set to an empty string: the two differ
    // for a program that inherits the environment.
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  // A copy would restore the variable a second time, possibly over a value set in between.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  // Stays nullopt when the variable did not exist; an existing but empty one is held as an empty
  // string.
  std::optional<std::string> old_;
};

std::string identity(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return "closed";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Compares whole lines: "term 12" is matched neither by "term 123" nor by "term-ignored 12", which
// the checks on stubborn programs depend on.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// ---------------------------------------------------------------------------
// The runtime with the stand-in program (tests/xray/xray_standin.cc).

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin_ = BuildPath("tests/xray/xray-standin");
    ASSERT_TRUE(fs::exists(standin_)) << standin_
                                      << " is missing (build the xray-standin "
                                         "target and set TALVORO_BUILD_DIR)";
    // A child left from before would upset the exact child lists that tests compare, so it is
    // reported here and not as a failure of this test's own subject.
    ASSERT_THAT(childPids(), IsEmpty()) << "children left by an earlier test";
  }

  // Runs after the test body's locals are gone. A Runtime declared there has then killed its
  // process and waited for it, so a child seen here was really left behind.
  void TearDown() override { EXPECT_THAT(childPids(), IsEmpty()) << "the runtime left a child process behind"; }

  // The stand-in under the name that selects its behaviour.
  std::string standin(const std::string& mode) {
    // The link's path is also what the runtime passes as argv[0]. The link is made on first use
    // and reused afterwards: a loop may ask for the same mode several times, and creating an
    // existing link would throw.
    std::string link = tmp.Sub(mode);
    if (!fs::exists(link)) fs::create_symlink(standin_, link);
    return link;
  }

  // What the last started stand-in recorded about itself.
  Json record() const {
    // Reading is limited to 1 MiB (1 << 20 = 1,048,576 bytes). A missing file gives a null value,
    // which callers recognise with is_object.
    auto text = base::ReadFileAtMost(base::JoinPath(state, "standin.json"), 1 << 20);
    if (!text.ok()) return Json();
    // The last argument turns exceptions off: text that does not parse gives a value that is not
    // an object instead of ending the test with a throw.
    return Json::parse(*text, nullptr, false);
  }
  pid_t recordedPid() const {
    // -1 stands for "no readable record".
    Json r = record();
    return r.is_object() ? r["pid"].get<pid_t>() : -1;
  }
  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    auto text = base::ReadFileAtMost(base::JoinPath(state, "standin.log"), 1 << 20);
    if (!text.ok()) return lines;
    size_t start = 0;
    // Only text ended by a newline becomes a line. From "start 7\nter" the result is just "start
    // 7", so a line still being written is not returned in part.
    for (size_t nl; (nl = text->find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(text->substr(start, nl - start));
    }
    return lines;
  }
  std::string configFile() const { return base::JoinPath(state, "client.json"); }

  TempDir tmp;
  // Must be declared after tmp, from which it is initialised. The directory is not created here,
  // so tests can show both that Start makes it and that an early failure leaves it absent.
  // record(), log() and configFile() follow this field when a test changes it.
  std::string state = tmp.Sub("state/xray");
  Envelope envelope = socksEnvelope("198.51.100.4", 1080);

 private:
  std::string standin_;
};

TEST_F(RuntimeTest, AvailableFollowsTheSearchRules) {
  const std::string bin = tmp.Sub("bin");
  fs::create_directories(bin + "/subdir");
  ::talvoro::testing::WriteFile(bin + "/xray", "#!/bin/sh\n", 0755);
  ::talvoro::testing::WriteFile(bin + "/tool", "#!/bin/sh\n", 0755);
  ::talvoro::testing::WriteFile(bin + "/plain", "data\n", 0644);
  fs::create_symlink(bin + "/subdir", bin + "/dirlink");
  // Used as PATH in the cases with a slash, so that a match can come only from the path itself and
  // not from a search.
  const std::string emptyDir = tmp.Sub("empty");
  fs::create_directories(emptyDir);
  // A relative path with a slash is checked from the working directory.
  const std::string rel = fs::relative(bin, fs::current_path()).string();
  // Without a slash the relative cases would be looked up on PATH and test the bare-name rule
  // instead.
  ASSERT_NE(rel.find('/'), std::string::npos);

  struct Case {
    std::string name;
    std::string binaryPath;
    std::string path;  // PATH during the check
    bool want;
  };
  const std::vector<Case> cases = {
      {"empty means xray, found on PATH", "", bin, true},
      {"empty means xray, not on PATH", "", emptyDir, false},
      {"bare name on PATH", "tool", emptyDir + ":" + bin, true},
      {"bare name not executable", "plain", bin, false},
      {"bare name missing", "nothing", bin, false},
      {"bare name of a directory", "subdir", bin, false},
      {"relative path, executable", rel + "/tool", emptyDir, true},
      {"relative path, not executable", rel + "/plain", emptyDir, false},
      {"relative path to a directory", rel + "/subdir", emptyDir, false},
      {"relative path is not searched on PATH", "./tool", bin, false},
      {"absolute path, executable", bin + "/tool", emptyDir, true},
      {"absolute path, permission bits not looked at", bin + "/plain", emptyDir, true},
      {"absolute path to a directory", bin + "/subdir", emptyDir, false},
      {"absolute link to a directory", bin + "/dirlink", emptyDir, false},
      {"absolute path missing", bin + "/nothing", emptyDir, false},
      {"used exactly as configured, not trimmed", " " + bin + "/tool", emptyDir, false},
  };
  for (const Case& c : cases) {
    // Set anew for each case and restored at the end of the iteration. The lookup happens inside
    // Available, so PATH has to hold its value until that call is done.
    ScopedEnv path("PATH", c.path);
    Runtime rt(c.binaryPath, state);
    EXPECT_EQ(rt.Available(), c.want) << c.name;
  }
}

TEST_F(RuntimeTest, StartFailsWhenTheBinaryIsUnavailable) {
  const std::string dir = tmp.Sub("a-directory");
  fs::create_directories(dir);
  {
    // An absolute path that exists but is a directory. startLocked asks Available before it picks
    // a port or builds the configuration, so this fails first.
    Runtime rt(dir, state);
    EXPECT_THAT(rt.Start(base::Background(), &envelope), HasError("xray binary unavailable: " + dir));
    EXPECT_EQ(rt.Status(), Status{});
  }
  {
    // PATH points at a directory that does not exist, so the default name is not found even on a
    // machine that has xray installed.
    ScopedEnv path("PATH", tmp.Sub("no-such-dir"));
    Runtime rt("", state);
    EXPECT_THAT(rt.Start(base::Background(), &envelope), HasError("xray binary unavailable: xray"));
    EXPECT_EQ(rt.Status(), Status{});
  }
  // Neither failed start got as far as creating the state directory.
  EXPECT_FALSE(fs::exists(state));
}

TEST_F(RuntimeTest, StartRunsTheProgramWithItsArgumentsEnvironmentAndPrivateFiles) {
  // Parents of the state directory are missing too.
  state = tmp.Sub("var/lib/talvoro/xray");
  const std::string bin = standin("xray-ready");
  // Differs from the state directory, so that the check below can tell an overridden value from
  // one that was merely inherited.
  ScopedEnv inherited("XRAY_LOCATION_ASSET", "/inherited/assets");
  ScopedEnv marker("TALVORO_RUNTIME_TEST_MARK", "passed through");
  Runtime rt(bin, state);

  // The two clock readings bracket the call, which gives StartedAt a lower and an upper bound
  // without assuming how long a start takes.
  const auto before = base::WallClock::now();
  ASSERT_THAT(rt.Start(base::Background(), &envelope), IsOk());
  const auto after = base::WallClock::now();

  Status st = rt.Status();
  EXPECT_TRUE(st.Running);
  EXPECT_GE(st.Port, kLocalSocksPortFirst);
  EXPECT_LE(st.Port, kLocalSocksPortLast);
  EXPECT_EQ(st.ConfigPath, state + "/client.json");
  EXPECT_GE(st.StartedAt, before);
  EXPECT_LE(st.StartedAt, after);

  Json r = record();
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["argv"].get<std::vector<std::string>>(),
            (std::vector<std::string>{bin, "run", "-config", state + "/client.json"}));
  // The arguments carry no port, only the path of the configuration, so agreement here links the
  // written document, the program's listener and the reported status.
  EXPECT_EQ(r["port"].get<int>(), st.Port);
  auto env = r["env"].get<std::vector<std::string>>();
  // The inherited value is replaced, not shadowed: one entry, the state
  // directory. (Its place in the list is left open: qemu-user hands a
  // program its environment in reverse order.)
  EXPECT_THAT(env, Contains("XRAY_LOCATION_ASSET=" + state));
  EXPECT_EQ(std::count_if(env.begin(), env.end(),
                          [](const std::string& e) { return e.rfind("XRAY_LOCATION_ASSET=", 0) == 0; }),
            1);
  EXPECT_TRUE(contains(env, "TALVORO_RUNTIME_TEST_MARK=passed through"));
  // Standard output and error both go to the daemon's standard error.
  EXPECT_EQ(r["stdout"].get<std::string>(), identity(STDERR_FILENO));
  EXPECT_EQ(r["stderr"].get<std::string>(), identity(STDERR_FILENO));
  // The runtime sets only out and err in its spawn options; the child's input is expected to be
  // /dev/null and not the daemon's own.
  EXPECT_EQ(r["stdin"].get<std::string>(), r["dev_null"].get<std::string>());

  // The file holds exactly the client configuration for the chosen port.
  auto want = BuildClientConfig(&envelope, st.Port);
  // The document is built again from the same envelope and the reported port. The comparison is
  // exact, so BuildClientConfig has to give the same text for the same input.
  ASSERT_THAT(want, IsOk());
  EXPECT_EQ(ReadFile(configFile()), *want);
  EXPECT_EQ(PermOf(configFile()), 0600);
  // MkdirAll gets mode 0700, which must hold for the parents it creates as well and not just for
  // the last directory.
  for (const char* dir : {"var", "var/lib", "var/lib/talvoro", "var/lib/talvoro/xray"}) {
    EXPECT_EQ(PermOf(tmp.Sub(dir)), 0700) << dir;
  }

  const pid_t pid = r["pid"].get<pid_t>();
  // Exactly one child, and it is the one that wrote the record.
  EXPECT_THAT(childPids(), ElementsAre(pid));
  EXPECT_THAT(rt.Stop(2s), IsOk());
  // No polling is needed: Stop returns after the process is gone, so what it logged on SIGTERM is
  // already in the file.
  EXPECT_TRUE(contains(log(), "term " + std::to_string(pid)));
  EXPECT_EQ(rt.Status(), Status{});
  EXPECT_THAT(childPids(), IsEmpty());
  // The configuration stays; a second Stop has nothing to signal.
  EXPECT_TRUE(fs::exists(configFile()));
  // Comparing the whole log shows that the second Stop caused no further entry of any kind.
  const auto lines = log();
  EXPECT_THAT(rt.Stop(2s), IsOk());
  EXPECT_EQ(log(), lines);
}

TEST_F(RuntimeTest, BareBinaryNameIsLookedUpOnPath) {
  // Called for its side effect: it creates the link in the temporary directory, which then serves
  // as PATH.
  standin("xray-ready");
  ScopedEnv path("PATH", tmp.path().string());
  Runtime rt("xray-ready", state);
  ASSERT_THAT(rt.Start(base::Background(), &envelope), IsOk());
  Json r = record();
  ASSERT_TRUE(r.is_object());
  // The configured name is passed on unchanged as argv[0]; the lookup decides which file is
  // executed, not what the program is told.
  EXPECT_EQ(r["argv"][0].get<std::string>(), "xray-ready");
  EXPECT_THAT(rt.Stop(2s), IsOk());
}

TEST_F(RuntimeTest, AnEarlierConfigurationFileIsReplacedAndMadePrivate) {
  fs::create_directories(state);
  // Mode 0750, wider than the 0700 that the runtime gives a directory it creates, so a change of
  // an existing directory would be visible at the end.
  fs::permissions(state, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  ::talvoro::testing::WriteFile(configFile(), "an older, longer document that must disappear entirely\n", 0644);
  // Makes sure that the file really starts out readable by others; otherwise the 0600 found later
  // would prove nothing about the runtime.
  ASSERT_EQ(PermOf(configFile()), 0644);
  Runtime rt(standin("xray-ready"), state);
  ASSERT_THAT(rt.Start(base::Background(), &envelope), IsOk());
  auto want = BuildClientConfig(&envelope, rt.Status().Port);
  ASSERT_THAT(want, IsOk());
  EXPECT_EQ(ReadFile(configFile()), *want);
  EXPECT_EQ(PermOf(configFile()), 0600);
  // An existing directory is left as it is.
  EXPECT_EQ(PermOf(state), 0750);
  EXPECT_THAT(rt.Stop(2s), IsOk());
}

// Early attempts are refused and take waitReady through its retries. With refusals that return at
// once, the attempts fall at about 0, 2, 6, 14, 30, 62 and 112 ms, then every 50 ms, because the
// interval doubles from 2 ms and is capped at 50.
TEST_F(RuntimeTest, StartWaitsForAPortThatOpensLate) {
  Runtime rt(standin("xray-delayed"), state);
  ASSERT_THAT(rt.Start(base::Background(), &envelope), IsOk());
  const pid_t pid = recordedPid();
  // The program itself logged that it listens on the reported port, so Start did not return on
  // some other program's answer.
  EXPECT_TRUE(contains(log(), "listen " + std::to_string(pid) + " " + std::to_string(rt.Status().Port)));
  EXPECT_TRUE(rt.Status().Running);
  EXPECT_THAT(rt.Stop(2s), IsOk());
}

TEST_F(RuntimeTest, AProgramThatExitsAtOnceFailsTheStart) {
  struct Case {
    std::string mode;
    std::string want;
  };
  // An exit status other than 0 is appended to the message as the cause. Exit 0 carries no error
  // to append, so the message stands alone, yet the start still fails.
  for (const Case& c : std::vector<Case>{
           {"xray-exit3", "xray exited before local SOCKS became ready: exit status 3"},
           {"xray-exit0", "xray exited before local SOCKS became ready"},
       }) {
    Runtime rt(standin(c.mode), state);
    EXPECT_THAT(rt.Start(base::Background(), &envelope), HasError(c.want)) << c.mode;
    EXPECT_EQ(rt.Status(), Status{}) << c.mode;
    EXPECT_THAT(childPids(), IsEmpty()) << c.mode;
  }
}

TEST_F(RuntimeTest, AProgramThatNeverOpensThePortIsKilledAfterTheLimit) {
  Runtime rt(standin("xray-silent"), state);
  // Takes the full kReadyTimeout of 3 seconds, since the program stays alive and neither its exit
  // nor the context ends the wait sooner.
  auto started = rt.Start(base::Background(), &envelope);
  // The port in the expected message comes from the program's record, because Status reports port
  // 0 after a failed start.
  Json r = record();
  ASSERT_TRUE(r.is_object());
  EXPECT_THAT(started,
              HasError("timed out waiting for local SOCKS at 127.0.0.1:" + std::to_string(r["port"].get<int>())));
  EXPECT_EQ(rt.Status(), Status{});
  EXPECT_THAT(childPids(), IsEmpty());
  // Killed, not asked to terminate.
  EXPECT_FALSE(contains(log(), "term " + std::to_string(r["pid"].get<pid_t>())));
}

TEST_F(RuntimeTest, TheContextEndingDuringStartupKillsAtOnce) {
  {
    Runtime rt(standin("xray-silent"), state);
    // 300 ms lies well below the 3-second readiness limit, so the context's error has to come back
    // and not the timeout message.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 300ms);
    EXPECT_THAT(rt.Start(ctx, &envelope), HasError("context deadline exceeded"));
    EXPECT_EQ(rt.Status(), Status{});
  }
  {
    Runtime rt(standin("xray-silent"), state);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::atomic<int> attempts = 0;
    // The init capture gives the lambda a reference to cancel, a structured binding, which not
    // every compiler lets a lambda capture directly.
    rt.probeLocalSocks = [&, &cancelStart = cancel](const base::Context& probeCtx, int port) {
      // Cancelling on the third attempt means that two have failed already and the retry loop is
      // running. The equality makes it happen once.
      if (++attempts == 3) cancelStart();
      return defaultProbeLocalSocks(probeCtx, port);
    };
    EXPECT_THAT(rt.Start(ctx, &envelope), HasError("context canceled"));
    EXPECT_EQ(rt.Status(), Status{});
  }
  EXPECT_THAT(childPids(), IsEmpty());
  // The prefix "term" covers both "term" and "term-ignored" lines, so neither kind of program was
  // sent SIGTERM on this path.
  for (const std::string& line : log()) EXPECT_EQ(line.rfind("term", 0), std::string::npos) << line;
}

TEST_F(RuntimeTest, TheContextEndingAfterStartKillsAtOnce) {
  Runtime rt(standin("xray-ready"), state);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ASSERT_THAT(rt.Start(ctx, &envelope), IsOk());
  const pid_t pid = recordedPid();
  // The context given to Start bounds the process for its whole life and not just during startup,
  // so a caller must keep it alive as long as the engine is wanted.
  cancel();
  ASSERT_TRUE(Eventually([&] { return pidGone(pid); }, kWait));
  // The exit is noticed by Status, not before.
  EXPECT_TRUE(Eventually([&] { return !rt.Status().Running; }, kWait));
  EXPECT_EQ(rt.Status(), Status{});
  EXPECT_FALSE(contains(log(), "term " + std::to_string(pid)));
}

TEST_F(RuntimeTest, StatusNoticesAnExitOnItsOwn) {
  Runtime rt(standin("xray-ready"), state);
  ASSERT_THAT(rt.Start(base::Background(), &envelope), IsOk());
  const pid_t pid = recordedPid();
  // recordedPid gives -1 without a record, and kill with -1 signals every process that the caller
  // may signal, so the pid is checked first.
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  EXPECT_TRUE(Eventually([&] { return !rt.Status().Running; }, kWait));
  EXPECT_EQ(rt.Status(), Status{});
  // Status has already dropped the process, so this Stop signals nothing and only lets go of the
  // held listener.
  EXPECT_THAT(rt.Stop(2s), IsOk());
  EXPECT_THAT(childPids(), IsEmpty());
}

TEST_F(RuntimeTest, TheEnginesPortStaysHeldAfterItsExitUntilStopAndTheExitIsReported) {
  // Atomic because OnExit runs on another thread, and declared before the runtime so that it is
  // still there while the runtime is being destroyed.
  std::atomic<int> exits{0};
  Runtime rt(standin("xray-ready"), state);
  rt.OnExit = [&] { ++exits; };
  ASSERT_THAT(rt.Start(base::Background(), &envelope), IsOk());
  // Read before the kill, since Status reports port 0 once it has noticed the exit.
  const int port = rt.Status().Port;
  ASSERT_EQ(kill(recordedPid(), SIGKILL), 0);
  EXPECT_TRUE(Eventually([&] { return exits.load() == 1; }, kWait));
  // Status dropping the process clears the snapshot but not heldListener; that difference is what
  // the next check relies on.
  EXPECT_TRUE(Eventually([&] { return !rt.Status().Running; }, kWait));
  // Whatever keeps sending to the port meanwhile reaches no other program:
  // nobody else can listen there.
  EXPECT_THAT(base::ListenTcp("127.0.0.1", static_cast<uint16_t>(port)), HasErrorContaining("Address already in use"));
  EXPECT_THAT(rt.Stop(2s), IsOk());
  EXPECT_TRUE(Eventually([&] { return base::ListenTcp("127.0.0.1", static_cast<uint16_t>(port)).ok(); }, kWait));
  // Stopping after the exit must not run OnExit a second time for the same process.
  EXPECT_EQ(exits.load(), 1);
}

TEST_F(RuntimeTest, StopKillsAProgramThatIgnoresSigtermAfterTheGrace) {
  Runtime rt(standin("xray-stubborn"), state);
  ASSERT_THAT(rt.Start(base::Background(), &envelope), IsOk());
  const pid_t pid = recordedPid();
  EXPECT_THAT(rt.Stop(300ms), IsOk());
  // Shows that Stop asked with SIGTERM before it killed: the program saw the signal, ignored it
  // and was ended after the 300 ms.
  EXPECT_TRUE(contains(log(), "term-ignored " + std::to_string(pid)));
  // Checked once, without polling, because Stop returns only when the process has been waited for.
  EXPECT_TRUE(pidGone(pid));
  EXPECT_EQ(rt.Status(), Status{});
}

TEST_F(RuntimeTest, ASecondStartReplacesTheRunningProcess) {
  for (const std::string mode : {"xray-ready", "xray-stubborn"}) {
    // Both rounds use the same state directory, so the log is removed to keep the first round's
    // lines out of the second. Removing a file that does not exist is no error here.
    fs::remove(base::JoinPath(state, "standin.log"));
    Runtime rt(standin(mode), state);
    ASSERT_THAT(rt.Start(base::Background(), &envelope), IsOk()) << mode;
    const pid_t first = recordedPid();
    // The second Start gives the old process kReplaceGrace, 2 seconds, so the stubborn round takes
    // at least that long.
    ASSERT_THAT(rt.Start(base::Background(), &envelope), IsOk()) << mode;
    const pid_t second = recordedPid();
    ASSERT_NE(first, second);
    const std::string term = mode == "xray-ready" ? "term " : "term-ignored ";
    std::vector<std::string> lines = log();
    auto termAt = std::find(lines.begin(), lines.end(), term + std::to_string(first));
    auto startAt = std::find(lines.begin(), lines.end(), "start " + std::to_string(second));
    ASSERT_NE(termAt, lines.end()) << mode;
    ASSERT_NE(startAt, lines.end()) << mode;
    // Both iterators point into the same vector, so the smaller one is the earlier line: the old
    // process got its signal before the new one started.
    EXPECT_LT(termAt, startAt) << mode;
    EXPECT_THAT(childPids(), ElementsAre(second)) << mode;
    EXPECT_TRUE(rt.Status().Running);
    EXPECT_THAT(rt.Stop(2s), IsOk());
  }
}

TEST_F(RuntimeTest, AnExitRightAfterReadinessFailsTheStart) {
  // The probe's connection is the one the stand-in waits for; the probe
  // returns once the exit has been reaped, so the exit is there when the
  // runtime looks.
  auto reapedAfter = [&](bool killIt) {
    // killIt is captured by value because the returned function outlives the call that made it.
    return [this, killIt](const base::Context& ctx, int port) -> base::Result<void> {
      // A refused connection returns here, so the waiting below is reached only after an attempt
      // that got through.
      TRY(defaultProbeLocalSocks(ctx, port));
      const pid_t pid = recordedPid();
      if (killIt) kill(pid, SIGKILL);
      Eventually([&] { return pidGone(pid); }, kWait);
      // A missing /proc entry shows that the process was reaped, not that the runtime can already
      // read the result; the pause covers the time between the two.
      std::this_thread::sleep_for(200ms);
      return base::Ok();
    };
  };
  {
    // The probe succeeds, so waitReady returns without looking at the process. The exit is found
    // by the check that startOnPort makes right afterwards, hence "during startup" and not "before
    // local SOCKS became ready".
    Runtime rt(standin("xray-once"), state);
    rt.probeLocalSocks = reapedAfter(false);
    EXPECT_THAT(rt.Start(base::Background(), &envelope), HasError("xray exited during startup"));
    EXPECT_EQ(rt.Status(), Status{});
  }
  {
    Runtime rt(standin("xray-ready"), state);
    rt.probeLocalSocks = reapedAfter(true);
    EXPECT_THAT(rt.Start(base::Background(), &envelope), HasError("xray exited during startup: signal: killed"));
    EXPECT_EQ(rt.Status(), Status{});
  }
}

TEST_F(RuntimeTest, AnAbsolutePathWithoutExecutePermissionFailsWhenStarted) {
  const std::string plain = tmp.Sub("plain-file");
  ::talvoro::testing::WriteFile(plain, "#!/bin/sh\nexit 0\n", 0644);
  Runtime rt(plain, state);
  // For an absolute path only existence counts, so the missing execute permission gets past
  // Available and comes back as the error of the spawn itself.
  EXPECT_TRUE(rt.Available());
  EXPECT_THAT(rt.Start(base::Background(), &envelope), HasError("fork/exec " + plain + ": Permission denied"));
  EXPECT_EQ(rt.Status(), Status{});
}

TEST_F(RuntimeTest, AnUnusableEnvelopeWritesNothing) {
  Envelope expired = envelope;
  expired.ExpireAtMs = nowMs() - 1000;
  Envelope noUUID = envelope;
  // The copied SOCKS profile has no UUID, so changing the protocol is enough to make it unusable.
  noUUID.Xray->Protocol = "vless";
  Envelope noProfile = envelope;
  noProfile.Xray.reset();
  struct Case {
    const Envelope* envelope;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {nullptr, "xray envelope missing"},
           {&noProfile, "xray envelope missing"},
           {&expired, "xray envelope expired"},
           {&noUUID, "xray profile missing uuid"},
       }) {
    Runtime rt(standin("xray-ready"), state);
    EXPECT_THAT(rt.Start(base::Background(), c.envelope), HasError(c.want));
    EXPECT_EQ(rt.Status(), Status{});
  }
  // startOnPort builds the document before it creates the directory, so none of these envelopes
  // leaves a trace on disk.
  EXPECT_FALSE(fs::exists(state));
}

TEST_F(RuntimeTest, AStateDirectoryThatCannotBeMadeFailsTheStart) {
  ::talvoro::testing::WriteFile(tmp.Sub("file"), "x");
  // The parent of the state directory is a regular file. The expected message names that parent,
  // the component at which creation fails.
  Runtime rt(standin("xray-ready"), tmp.Sub("file/xray"));
  EXPECT_THAT(rt.Start(base::Background(), &envelope), HasError("mkdir " + tmp.Sub("file") + ": Not a directory"));
  EXPECT_EQ(rt.Status(), Status{});
}

TEST_F(RuntimeTest, DestroyingTheRuntimeKillsItsProcess) {
  pid_t pid = -1;
  {
    Runtime rt(standin("xray-ready"), state);
    ASSERT_THAT(rt.Start(base::Background(), &envelope), IsOk());
    // Taken while the runtime is alive and kept in the outer scope for the check after its
    // destruction.
    pid = recordedPid();
  }
  // No polling: destroying the runtime waits for the process it kills.
  EXPECT_TRUE(pidGone(pid));
}

TEST_F(RuntimeTest, ConcurrentStatusCallsSeeWholeSnapshots) {
  // The late listener keeps Start in its readiness wait for a while, which gives the watcher time
  // to call Status during a start.
  Runtime rt(standin("xray-delayed"), state);
  std::atomic<bool> stop = false;
  std::atomic<int> seenRunning = 0;
  std::jthread watcher([&] {
    while (!stop) {
      Status st = rt.Status();
      // A snapshot is always whole: running with a port, or stopped.
      if (st.Running) {
        EXPECT_GE(st.Port, kLocalSocksPortFirst);
        EXPECT_FALSE(st.ConfigPath.empty());
        ++seenRunning;
      } else {
        // Compares every field: running, port, path and start time change together under stateMu,
        // so a mix of old and new values would be a broken lock.
        EXPECT_EQ(st, Status{});
      }
    }
  });
  // The watcher ends on every way out, a failed assertion included.
  base::Defer end_watcher([&] { stop = true; });
  ASSERT_THAT(rt.Start(base::Background(), &envelope), IsOk());
  EXPECT_TRUE(Eventually([&] { return seenRunning > 0; }, kWait));
  EXPECT_THAT(rt.Stop(2s), IsOk());
}

// Calls Status on another thread and returns its answer if it comes within
// `limit`; the thread is joined before the runtime goes away either way.
std::optional<Status> statusWithin(Runtime& rt, std::chrono::milliseconds limit, std::jthread& caller) {
  // Shared with the thread, because the answer may come after this function has given up and
  // returned; a promise on the stack would be gone by then.
  auto answer = std::make_shared<std::promise<Status>>();
  std::future<Status> got = answer->get_future();
  // The thread is handed to the caller's jthread, so giving up at the limit does not join it here.
  // Pass an empty jthread: assigning over a running one would first join that one.
  caller = std::jthread([&rt, answer] { answer->set_value(rt.Status()); });
  if (got.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return got.get();
}

TEST_F(RuntimeTest, StatusDoesNotWaitForAStartAtItsReadinessWait) {
  Runtime rt(standin("xray-ready"), state);
  ASSERT_THAT(rt.Start(base::Background(), &envelope), IsOk());
  ASSERT_TRUE(rt.Status().Running);

  // Joined last: a Status that waits ends only once the start is released.
  std::jthread caller;
  // The replacing start is held inside its readiness wait until released.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> once = false;
  rt.probeLocalSocks = [&](const base::Context& ctx, int port) {
    // Only the first attempt waits. Later ones go straight to the connection, since setting the
    // promise entered twice would throw.
    if (!once.exchange(true)) {
      entered.set_value();
      released.wait();
    }
    return defaultProbeLocalSocks(ctx, port);
  };
  // A placeholder that keeps the final check from passing if the thread never stored a result.
  base::Result<void> started = base::Error("not run");
  std::jthread starter([&] { started = rt.Start(base::Background(), &envelope); });
  // If an assertion ends the test early, this runs before starter is joined and releases the
  // probe, without which the join would wait forever. The check for a release already made avoids
  // a second set_value, which throws.
  base::Defer unblock([&] {
    if (released.wait_for(0s) != std::future_status::ready) release.set_value();
  });
  entered.get_future().wait();

  // The start holds mu here, so Status fails its try_lock, skips the exit check and reads the
  // snapshot that stopLocked has cleared.
  std::optional<Status> during = statusWithin(rt, 500ms, caller);
  ASSERT_TRUE(during.has_value()) << "Status waited for the start";
  // The old process is gone and the new one is not ready yet.
  EXPECT_EQ(*during, Status{});

  release.set_value();
  // The join comes before started is read, which the other thread writes without a lock.
  starter.join();
  ASSERT_THAT(started, IsOk());
  Status after = rt.Status();
  EXPECT_TRUE(after.Running);
  EXPECT_GE(after.Port, kLocalSocksPortFirst);
  EXPECT_THAT(rt.Stop(2s), IsOk());
}

TEST_F(RuntimeTest, StatusDoesNotWaitForAStopInItsGracePeriod) {
  Runtime rt(standin("xray-stubborn"), state);
  ASSERT_THAT(rt.Start(base::Background(), &envelope), IsOk());
  const pid_t pid = recordedPid();
  std::jthread stopper([&] { EXPECT_THAT(rt.Stop(2s), IsOk()); });
  // The logged signal shows that Stop has passed the point of asking and is now in its 2-second
  // grace period.
  ASSERT_TRUE(Eventually([&] { return contains(log(), "term-ignored " + std::to_string(pid)); }, kWait));
  std::jthread caller;
  std::optional<Status> during = statusWithin(rt, 500ms, caller);
  ASSERT_TRUE(during.has_value()) << "Status waited for the stop";
  // stopLocked clears the snapshot before it signals the process, so the runtime already reports
  // stopped while the old process is still alive.
  EXPECT_EQ(*during, Status{});
  EXPECT_FALSE(pidGone(pid)) << "the grace period was over before Status ran";
}

// ---------------------------------------------------------------------------
// Port choice, inside a private network namespace where the test owns every
// loopback port.

class PrivilegedRuntime : public RuntimeTest {};

// The ports stay taken for as long as the returned vector lives. A port that cannot be had fails
// the test but leaves the others held, so the result may be shorter than the range.
std::vector<base::UniqueFd> holdPorts(int first, int last) {
  std::vector<base::UniqueFd> held;
  for (int p = first; p <= last; ++p) {
    auto fd = base::ListenTcp("127.0.0.1", static_cast<uint16_t>(p));
    EXPECT_THAT(fd, IsOk()) << p;
    if (fd.ok()) held.push_back(std::move(*fd));
  }
  return held;
}

TEST_F(PrivilegedRuntime, NoFreeLocalPortFailsBeforeWritingAnything) {
  TALVORO_REQUIRE_SANDBOX();
  auto held = holdPorts(kLocalSocksPortFirst, kLocalSocksPortLast);
  // Both ends of the range count: 3080 - 2080 + 1 = 1001.
  ASSERT_EQ(held.size(), 1001u);
  Runtime rt(standin("xray-ready"), state);
  EXPECT_THAT(rt.Start(base::Background(), &envelope), HasError("no free local SOCKS port in 2080-3080"));
  EXPECT_EQ(rt.Status(), Status{});
  // The port is chosen before the document is built and the directory is made, so running out of
  // ports leaves nothing behind.
  EXPECT_FALSE(fs::exists(state));
}

TEST_F(PrivilegedRuntime, TheFirstFreePortOfTheRangeIsTaken) {
  TALVORO_REQUIRE_SANDBOX();
  {
    // Holds 2080 and 2081, which makes 2082 the expected choice.
    auto held = holdPorts(kLocalSocksPortFirst, kLocalSocksPortFirst + 1);
    Runtime rt(standin("xray-ready"), state);
    ASSERT_THAT(rt.Start(base::Background(), &envelope), IsOk());
    EXPECT_EQ(rt.Status().Port, kLocalSocksPortFirst + 2);
    EXPECT_THAT(rt.Stop(2s), IsOk());
  }
  {
    // Holds 2080 to 3079, so that only 3080 remains: the last port of the range must be usable
    // too.
    auto held = holdPorts(kLocalSocksPortFirst, kLocalSocksPortLast - 1);
    Runtime rt(standin("xray-ready"), state);
    ASSERT_THAT(rt.Start(base::Background(), &envelope), IsOk());
    EXPECT_EQ(rt.Status().Port, kLocalSocksPortLast);
    EXPECT_THAT(rt.Stop(2s), IsOk());
  }
}

// Where the system refuses pidfd_getfd (kernels before 5.6, Yama's
// ptrace_scope 2 or more, no CAP_SYS_PTRACE) the owner is told from /proc,
// and the port cannot be held after the engine ends.
base::Result<base::UniqueFd> refusedTake(const base::Process&, const base::IPAddr&, uint16_t) {
  // EPERM, like ENOSYS, sends startOnPort to the HoldsListener check. Another error would make it
  // kill the engine and count the port as taken by someone else.
  return base::Error::Errno(EPERM, "pidfd_getfd");
}

TEST_F(PrivilegedRuntime, APortAnotherProgramTakesFirstIsSkippedNotTrusted) {
  TALVORO_REQUIRE_SANDBOX();
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "pidfd_getfd refused" : "pidfd_getfd allowed");
    std::vector<std::string> warnings;
    // Makes both runtimes of a round alike. They add to the same warnings vector, which is why the
    // last count of the round covers the two together.
    auto runtime = [&]() {
      auto rt = std::make_unique<Runtime>(standin("xray-delayed"), state);
      if (refused) rt->takeListener = refusedTake;
      rt->Warn = [&](std::string_view w) { warnings.emplace_back(w); };
      return rt;
    };
    // Another program listens on the chosen port before the (late) engine
    // does: the answer there is not the engine's.
    std::optional<base::UniqueFd> squatter;
    auto rt = runtime();
    rt->probeLocalSocks = [&](const base::Context& ctx, int port) {
      // Binds the chosen port on the first attempt only. The runtime chose 2080 and released its
      // test listener, so the squatter gets it and answers the probe; the ownership check then
      // rejects the answer, and the second try on 2081 is left alone.
      if (!squatter) squatter = base::ListenTcp("127.0.0.1", static_cast<uint16_t>(port)).value();
      return defaultProbeLocalSocks(ctx, port);
    };
    ASSERT_THAT(rt->Start(base::Background(), &envelope), IsOk());
    const int taken = kLocalSocksPortFirst + 1;
    EXPECT_EQ(rt->Status().Port, taken);
    const pid_t pid = recordedPid();
    EXPECT_TRUE(contains(log(), "listen " + std::to_string(pid) + " " + std::to_string(taken)));
    // One warning although two engines were started: the one on the squatted port was given up
    // before the point where the warning is issued.
    if (refused) {
      EXPECT_EQ(warnings, std::vector<std::string>{"the local SOCKS port cannot be held after the engine ends on this "
                                                   "system, another program may take it then: " +
                                                   refusedTake({}, {}, 0).error().message()});
    } else {
      EXPECT_EQ(warnings, std::vector<std::string>{});
    }
    // Once the engine is gone its port is still held, where it can be.
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    EXPECT_TRUE(Eventually([&] { return !rt->Status().Running; }, kWait));
    // Binding must fail where the runtime holds a duplicate of the listener and succeed where the
    // take was refused, so the result equals refused in both rounds.
    EXPECT_EQ(base::ListenTcp("127.0.0.1", static_cast<uint16_t>(taken)).ok(), refused);
    EXPECT_THAT(rt->Stop(2s), IsOk());

    // A port range taken over this way every time ends the start.
    std::vector<base::UniqueFd> squatters;
    auto always = runtime();
    always->probeLocalSocks = [&](const base::Context& ctx, int port) {
      // Takes each newly chosen port. On repeated attempts at the same port the listen fails,
      // since the port is already held here, and nothing is added.
      if (auto fd = base::ListenTcp("127.0.0.1", static_cast<uint16_t>(port)); fd.ok())
        squatters.push_back(std::move(*fd));
      return defaultProbeLocalSocks(ctx, port);
    };
    // 2080 is still held by the first squatter, and 2081 became free with the Stop above. The
    // three tries therefore lose 2081, 2082 and 2083, and the message names the last one, the
    // first port plus 3.
    EXPECT_THAT(
        always->Start(base::Background(), &envelope),
        HasError("local SOCKS port " + std::to_string(kLocalSocksPortFirst + 3) + " was taken by another program"));
    EXPECT_EQ(squatters.size(), 3u);
    EXPECT_EQ(always->Status(), Status{});
    // Still the single warning of the first runtime when the take is refused: none of the three
    // lost ports may add one.
    EXPECT_EQ(warnings.size(), refused ? 1u : 0u) << "no warning for a start that took no port";
  }
}

TEST_F(PrivilegedRuntime, AReplacingStartTakesAnotherPortAndLetsTheOldOneGoOnlyOnceItRuns) {
  TALVORO_REQUIRE_SANDBOX();
  for (bool killedFirst : {false, true}) {
    SCOPED_TRACE(killedFirst ? "the engine ended first" : "the engine runs");
    Runtime rt(standin("xray-ready"), state);
    ASSERT_THAT(rt.Start(base::Background(), &envelope), IsOk());
    EXPECT_EQ(rt.Status().Port, kLocalSocksPortFirst);
    // In this round the process is already gone and dropped by Status, so the held duplicate alone
    // keeps the first port bound when the next Start begins.
    if (killedFirst) {
      ASSERT_EQ(kill(recordedPid(), SIGKILL), 0);
      EXPECT_TRUE(Eventually([&] { return !rt.Status().Running; }, kWait));
    }
    // Until the new engine listens, the old port is nobody else's.
    rt.probeLocalSocks = [](const base::Context& ctx, int port) -> base::Result<void> {
      // Being able to listen would mean that the port was free during the replacement. waitReady
      // discards a failed attempt's text, so that case would show as a Start that times out.
      if (base::ListenTcp("127.0.0.1", static_cast<uint16_t>(kLocalSocksPortFirst)).ok()) {
        return base::Error("the old port was let go before the new engine listened");
      }
      return defaultProbeLocalSocks(ctx, port);
    };
    ASSERT_THAT(rt.Start(base::Background(), &envelope), IsOk());
    // The held port is put on the skip list, so the successor gets 2081 although the old engine
    // has already been stopped.
    EXPECT_EQ(rt.Status().Port, kLocalSocksPortFirst + 1);
    // Start has returned and its local copy of the old listener is closed, so the first port can
    // be bound again. This listener is a temporary and closes with the statement.
    EXPECT_THAT(base::ListenTcp("127.0.0.1", static_cast<uint16_t>(kLocalSocksPortFirst)), IsOk());
    EXPECT_THAT(rt.Stop(2s), IsOk());
    // After a stop nothing is held: the first port is free for the next.
    rt.probeLocalSocks = nullptr;
    ASSERT_THAT(rt.Start(base::Background(), &envelope), IsOk());
    EXPECT_EQ(rt.Status().Port, kLocalSocksPortFirst);
    EXPECT_THAT(rt.Stop(2s), IsOk());
  }
}

// ---------------------------------------------------------------------------
// A real engine: Debian's v2ray behind tests/xray/xray-v2ray-shim, started by
// the runtime, carrying a page from a loopback HTTP server.

// A loopback TCP server that serves its connections one at a time, each
// for at most 20 seconds, on a task of its own until it is destroyed.
class LoopbackServer {
 public:
  using Handler = std::function<void(const base::Context& ctx, int fd)>;

  // Port 0 lets the kernel choose. If listening fails, no thread is started and port stays 0,
  // which the tests assert against.
  explicit LoopbackServer(Handler handle) {
    auto fd = base::ListenTcp("127.0.0.1", 0);
    if (!fd.ok()) return;
    listener_ = std::move(*fd);
    port = base::LocalPort(listener_.get()).value_or(0);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = std::move(cancel);
    // The thread keeps a pointer to this object, which therefore must stay at its address. ctx is
    // captured by copy, as the constructor's own variables end before the thread does.
    thread_ = std::jthread([this, ctx = ctx, handle = std::move(handle)] {
      for (;;) {
        // Cancelling the context makes this return an error, which is how the loop ends.
        auto conn = base::Accept(ctx, listener_.get());
        if (!conn.ok()) return;
        // A limit for each connection: connections are served in turn, so a client that stalls
        // would otherwise block the ones behind it.
        auto [connCtx, connCancel] = base::WithTimeout(ctx, 20s);
        handle(connCtx, conn->get());
      }
    });
  }
  ~LoopbackServer() {
    // Cancel before joining: the thread may be waiting in Accept with no client coming, and the
    // join would then not return.
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port = 0;

 private:
  base::UniqueFd listener_;
  base::CancelHandle cancel_;
  std::jthread thread_;
};

// A loopback HTTP server that answers every request with one page.
class PageServer {
 public:
  explicit PageServer(std::string page)
      : page_(std::move(page)), server_([this](const base::Context& ctx, int fd) { serveOne(ctx, fd); }) {}

  int port() const { return server_.port; }
  // Counts replies that were written in full. Atomic because the server's thread writes it while
  // the test reads it.
  std::atomic<int> served = 0;

 private:
  void serveOne(const base::Context& ctx, int fd) {
    std::string request;
    // The stop condition searches everything gathered so far and not just the newest piece, since
    // the blank line may be split between two reads. The request may be up to 16,384 bytes long.
    auto read = base::ReadUntil(ctx, fd, 16384, request,
                                [&](std::string_view) { return request.find("\r\n\r\n") != std::string::npos; });
    if (!read.ok() || *read != base::ReadStop::kComplete) return;
    std::string reply =
        "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(page_.size()) +
        "\r\nConnection: close\r\n\r\n" + page_;
    // Counted before the connection closes. fetchThroughSocks reads to the end of the stream, so a
    // page it returns is already included and tests need not poll.
    if (base::WriteAll(ctx, fd, reply).ok()) ++served;
  }

  const std::string page_;
  LoopbackServer server_;  // last: its task stops before the rest goes
};

// Fetches http://127.0.0.1:<httpPort>/ through the SOCKS5 proxy at
// 127.0.0.1:<socksPort>, speaking SOCKS5 (no authentication) itself, and
// returns the page.
base::Result<std::string> fetchThroughSocks(int socksPort, int httpPort) {
  // One 15-second limit covers the connection, the handshake and the page together.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 15s);
  TRY_ASSIGN(base::UniqueFd fd, base::ConnectTcp(ctx, "127.0.0.1", static_cast<uint16_t>(socksPort)));
  // The length is given because the bytes include a zero, at which a string made from the bare
  // literal would end.
  TRY(base::WriteAll(ctx, fd.get(), std::string("\x05\x01\x00", 3)));
  TRY_ASSIGN(std::string method, base::ReadFull(ctx, fd.get(), 2));
  if (method != std::string("\x05\x00", 2)) return base::Error("socks: no-authentication method refused");
  std::string connect("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
  // The port goes out high byte first: 8080 is 0x1f90 and is sent as 0x1f, 0x90.
  connect.push_back(static_cast<char>(httpPort >> 8));
  connect.push_back(static_cast<char>(httpPort & 0xff));
  TRY(base::WriteAll(ctx, fd.get(), connect));
  TRY_ASSIGN(std::string head, base::ReadFull(ctx, fd.get(), 4));
  if (head[0] != 5 || head[1] != 0) return base::Errorf("socks: connect refused with reply {}", int(head[1]));
  // The rest of the reply, an address and a 2-byte port, has to be consumed although it is not
  // used; left unread, it would appear in front of the HTTP response.
  size_t rest = 0;
  if (head[3] == 1) {
    rest = 4 + 2;
  } else if (head[3] == 4) {
    rest = 16 + 2;
  } else {
    TRY_ASSIGN(std::string len, base::ReadFull(ctx, fd.get(), 1));
    // A name of 9 bytes leaves 9 + 2 = 11 to read. The cast keeps a length above 127 from turning
    // negative where char is signed.
    rest = static_cast<unsigned char>(len[0]) + 2;
  }
  TRY(base::ReadFull(ctx, fd.get(), rest));

  TRY(base::WriteAll(ctx, fd.get(), "GET / HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(httpPort) + "\r\n\r\n"));
  // The condition below never holds, so reading goes on until the peer closes or 65,536 bytes have
  // come. The reason for stopping is ignored; the checks that follow judge the content.
  std::string response;
  TRY_ASSIGN(base::ReadStop stop,
             base::ReadUntil(ctx, fd.get(), 65536, response, [](std::string_view) { return false; }));
  (void)stop;
  const std::string status = "HTTP/1.0 200 OK\r\n";
  if (response.rfind(status, 0) != 0) return base::Errorf("no page, got {} bytes", response.size());
  size_t body = response.find("\r\n\r\n");
  if (body == std::string::npos) return base::Error("no end of header");
  // Skips the four bytes of the blank line, so the body starts right after the header.
  return response.substr(body + 4);
}

// A free loopback port, for a helper server that is told its port.
int freePort() {
  // The kernel picks the port, and the listener closes on return so that the helper can bind it. 0
  // means that none was found, which callers assert against.
  auto fd = base::ListenTcp("127.0.0.1", 0);
  if (!fd.ok()) return 0;
  return base::LocalPort(fd->get()).value_or(0);
}

// Retries for up to kWait with 200 ms for each connection. The server sees connections that close
// without sending anything and has to put up with them.
bool waitForPort(int port) {
  return Eventually([&] {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 200ms);
    return base::ConnectTcp(ctx, "127.0.0.1", static_cast<uint16_t>(port)).ok();
  }, kWait);
}

// Gives a test a page text of its own, so that a matching body can be traced to that test's
// server. The fallback keeps the test usable when no random bytes can be had.
std::string randomToken() { return base::RandomHex(16).value_or("no-random-token"); }

// A SOCKS5 server with user name and password authentication (RFC 1929)
// that connects to numeric addresses only. microsocks cannot serve a
// credentialed profile: the engine sends its method offer and its
// credentials in one write, and microsocks drops what follows the offer in
// the same read. Connections are served one at a time.
class PasswordSocksServer {
 public:
  PasswordSocksServer(std::string user, std::string pass)
      : user_(std::move(user)),
        pass_(std::move(pass)),
        server_([this](const base::Context& ctx, int fd) { (void)serveOne(ctx, fd); }) {}

  int port() const { return server_.port; }
  // Signed-in and refused sessions are counted apart, so a test can tell a rejected password from
  // a connection that never arrived. Both are written by the server's thread.
  std::atomic<int> signedIn = 0;
  std::atomic<int> refused = 0;

 private:
  base::Result<void> serveOne(const base::Context& ctx, int fd) {
    TRY_ASSIGN(std::string hello, base::ReadFull(ctx, fd, 2));
    if (hello[0] != 5) return base::Error("not socks5");
    TRY_ASSIGN(std::string methods, base::ReadFull(ctx, fd, static_cast<unsigned char>(hello[1])));
    // Methods are one byte each; 2 is user name and password. A client that does not offer it is
    // told 0xff, no acceptable method, and counts as refused.
    if (methods.find('\x02') == std::string::npos) {
      ++refused;
      return base::WriteAll(ctx, fd, std::string("\x05\xff", 2));
    }
    TRY(base::WriteAll(ctx, fd, std::string("\x05\x02", 2)));
    TRY_ASSIGN(std::string head, base::ReadFull(ctx, fd, 2));
    TRY_ASSIGN(std::string user, base::ReadFull(ctx, fd, static_cast<unsigned char>(head[1])));
    TRY_ASSIGN(std::string plen, base::ReadFull(ctx, fd, 1));
    TRY_ASSIGN(std::string pass, base::ReadFull(ctx, fd, static_cast<unsigned char>(plen[0])));
    // Checked after both fields have been read in full, as each is preceded by its own length
    // byte. A nonzero status in the reply tells the client that the sign-in failed.
    if (head[0] != 1 || user != user_ || pass != pass_) {
      ++refused;
      return base::WriteAll(ctx, fd, std::string("\x01\x01", 2));
    }
    ++signedIn;
    TRY(base::WriteAll(ctx, fd, std::string("\x01\x00", 2)));

    TRY_ASSIGN(std::string request, base::ReadFull(ctx, fd, 4));
    std::string host;
    if (request[3] == 1) {
      TRY_ASSIGN(std::string ip, base::ReadFull(ctx, fd, 4));
      host = fmt::format("{}.{}.{}.{}", static_cast<unsigned char>(ip[0]), static_cast<unsigned char>(ip[1]),
                         static_cast<unsigned char>(ip[2]), static_cast<unsigned char>(ip[3]));
    } else if (request[3] == 3) {
      TRY_ASSIGN(std::string len, base::ReadFull(ctx, fd, 1));
      TRY_ASSIGN(host, base::ReadFull(ctx, fd, static_cast<unsigned char>(len[0])));
    } else {
      return base::Error("unsupported address type");
    }
    TRY_ASSIGN(std::string portBytes, base::ReadFull(ctx, fd, 2));
    // The shift binds tighter than the bitwise or: 0x1f and 0x90 give 7936 + 144 = 8080. The casts
    // keep bytes above 127 from being extended as negative numbers.
    const int target = static_cast<unsigned char>(portBytes[0]) << 8 | static_cast<unsigned char>(portBytes[1]);
    auto upstream = base::ConnectTcp(ctx, host, static_cast<uint16_t>(target));
    if (request[1] != 1 || !upstream.ok()) {
      return base::WriteAll(ctx, fd, std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    }
    TRY(base::WriteAll(ctx, fd, std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10)));
    return relay(ctx, fd, upstream->get());
  }

  // Copies both ways until both sides have closed.
  static base::Result<void> relay(const base::Context& ctx, int a, int b) {
    // open[i] tells whether from[i] can still deliver data. The directions end separately, so one
    // may go on after the other is finished.
    bool open[2] = {true, true};
    const int from[2] = {a, b}, to[2] = {b, a};
    char buf[16384];
    while (open[0] || open[1]) {
      // A finished side is given as -1, which poll skips. Left in, it would report its end of
      // stream again and again and keep the loop spinning. The array is rebuilt with revents 0
      // each round, so an interrupted poll just leads to another one.
      pollfd fds[3] = {{open[0] ? a : -1, POLLIN, 0}, {open[1] ? b : -1, POLLIN, 0}, {ctx.Done(), POLLIN, 0}};
      if (poll(fds, 3, ctx.PollTimeoutMs()) < 0 && errno != EINTR) return base::Error::Errno(errno, "poll");
      TRY(ctx.Err());
      for (int i = 0; i < 2; ++i) {
        // Whatever event is set leads to a read, hang-up and error included; the read then reports
        // the end of the stream or the error.
        if (!open[i] || fds[i].revents == 0) continue;
        TRY_ASSIGN(size_t n, base::ReadSome(ctx, from[i], buf, sizeof buf));
        if (n == 0) {
          open[i] = false;
          // Closes only the writing half, which passes the end of the stream on while answers can
          // still flow the other way.
          shutdown(to[i], SHUT_WR);
          continue;
        }
        TRY(base::WriteAll(ctx, to[i], std::string_view(buf, n)));
      }
    }
    return base::Ok();
  }

  const std::string user_, pass_;
  LoopbackServer server_;  // last: its task stops before the rest goes
};

class RuntimeEngineTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    for (const char* tool : {"v2ray", "microsocks", "openssl"}) {
      // A missing tool skips the test on a developer's machine but fails it in CI, where a silent
      // skip would hide that the engine tests no longer run.
      if (!base::LookPath(tool).ok()) {
        if (::talvoro::testing::InCI()) FAIL() << tool << " is missing (scripts/install-deps)";
        GTEST_SKIP() << tool << " is missing (scripts/install-deps installs it)";
      }
    }
    shim = SourcePath("tests/xray/xray-v2ray-shim");
    ASSERT_TRUE(fs::exists(shim)) << shim << " is missing (set TALVORO_SOURCE_DIR)";
  }

  std::string shim;
};

TEST_F(RuntimeEngineTest, ASocksProfileCarriesTrafficThroughTheEngine) {
  const std::string page = "page " + randomToken();
  PageServer http(page);
  ASSERT_GT(http.port(), 0);

  const int socksPort = freePort();
  ASSERT_GT(socksPort, 0);
  // The page travels from the client through the runtime's port, the engine and this upstream
  // proxy to the page server, and back.
  auto microsocks = base::Spawn(
      {.argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(socksPort)}, .err = base::Stdio::Inherit()});
  ASSERT_THAT(microsocks, IsOk());
  ASSERT_TRUE(waitForPort(socksPort));

  Runtime rt(shim, state);
  Envelope profile = socksEnvelope("127.0.0.1", socksPort);
  ASSERT_THAT(rt.Start(base::Background(), &profile), IsOk());
  const Status st = rt.Status();
  ASSERT_TRUE(st.Running);
  auto got = fetchThroughSocks(st.Port, http.port());
  EXPECT_THAT(got, IsOk());
  EXPECT_EQ(got.value_or(""), page);
  // Exactly one request reached the page server, so the readiness probe on the local port caused
  // none.
  EXPECT_EQ(http.served, 1);

  EXPECT_THAT(rt.Stop(2s), IsOk());
  // After Stop the helper is the one child left, so neither the shim nor an engine started by it
  // survived.
  EXPECT_THAT(childPids(), ElementsAre(microsocks->Pid()));
  ASSERT_THAT(microsocks->Kill(), IsOk());
  // Waiting reaps the killed helper; as a zombie it would still count as a child in TearDown.
  EXPECT_THAT(microsocks->Wait(base::Background()), IsOk());
}

TEST_F(RuntimeEngineTest, ASocksProfileWithCredentialsSignsInUpstream) {
  const std::string page = "page " + randomToken();
  PageServer http(page);
  ASSERT_GT(http.port(), 0);
  // Contains characters that some JSON writers escape, to check that the password gets through the
  // configuration file and the engine unchanged.
  const std::string password = "s3cret&<pass>";
  PasswordSocksServer upstream("kestova", password);
  ASSERT_GT(upstream.port(), 0);

  Runtime rt(shim, state);
  Envelope good = socksEnvelope("127.0.0.1", upstream.port(), "kestova", password);
  ASSERT_THAT(rt.Start(base::Background(), &good), IsOk());
  auto got = fetchThroughSocks(rt.Status().Port, http.port());
  EXPECT_THAT(got, IsOk());
  EXPECT_EQ(got.value_or(""), page);
  EXPECT_EQ(upstream.signedIn, 1);
  EXPECT_EQ(http.served, 1);

  // The same password without its last character, so a comparison that accepted a prefix would be
  // noticed.
  Envelope wrong = socksEnvelope("127.0.0.1", upstream.port(), "kestova", "s3cret&<pass");
  // Start succeeds with a bad password as well: readiness covers just the local listener. The
  // upstream's refusal shows up only when traffic is sent.
  ASSERT_THAT(rt.Start(base::Background(), &wrong), IsOk());
  EXPECT_FALSE(fetchThroughSocks(rt.Status().Port, http.port()).ok());
  // At least one, since the engine may try the upstream more than once for a single request.
  EXPECT_TRUE(Eventually([&] { return upstream.refused >= 1; }, kWait));
  EXPECT_EQ(upstream.signedIn, 1);
  EXPECT_EQ(http.served, 1);

  EXPECT_THAT(rt.Stop(2s), IsOk());
}

// A test certificate authority and a server certificate for "vpn.test"
// signed by it.
struct TestPki {
  // Paths of the files, not their contents.
  std::string caCert, serverCert, serverKey;
};

base::Result<TestPki> makePki(const std::string& dir) {
  // The order of the values follows the order of the members in TestPki.
  TestPki pki{dir + "/ca.crt", dir + "/server.crt", dir + "/server.key"};
  // The extension file puts the server's name into subjectAltName, because Go checks a host name
  // against that field and not against the subject's common name.
  const std::string caKey = dir + "/ca.key", csr = dir + "/server.csr", ext = dir + "/server.ext";
  ::talvoro::testing::WriteFile(ext, "subjectAltName=DNS:vpn.test\nextendedKeyUsage=serverAuth\n");
  // The order matters: the last step signs the request made by the second with the authority and
  // key made by the first.
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", caKey,
       "-out", pki.caCert, "-days", "2", "-subj", "/CN=talvoro test ca"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", pki.serverKey,
       "-out", csr, "-subj", "/CN=vpn.test"},
      {"openssl", "x509", "-req", "-in", csr, "-CA", pki.caCert, "-CAkey", caKey, "-CAcreateserial", "-out",
       pki.serverCert, "-days", "2", "-extfile", ext},
  };
  for (const auto& argv : steps) {
    // Two kinds of failure are kept apart: a program that cannot be run returns here, one that ran
    // and failed is reported below with its output.
    TRY_ASSIGN(base::Captured run, base::RunCapture(base::Background(), argv));
    if (!run.state.Success()) return base::Errorf("{} failed: {}", argv[1], run.output);
  }
  return pki;
}

TEST_F(RuntimeEngineTest, AVlessTlsProfileCarriesTrafficThroughAnEngineServer) {
  const std::string page = "page " + randomToken();
  PageServer http(page);
  ASSERT_GT(http.port(), 0);

  const std::string pkiDir = tmp.Sub("pki");
  fs::create_directories(pkiDir);
  auto pki = makePki(pkiDir);
  ASSERT_THAT(pki, IsOk());

  // The server side: a second v2ray with a VLESS inbound over TLS that
  // delivers to the loopback network.
  const std::string uuid = "5d0e2a44-91c3-4b7f-8a66-0f3e9b1c7d22";
  const int serverPort = freePort();
  ASSERT_GT(serverPort, 0);
  // Json::array is spelled out for the lists, because nested braces holding name and value pairs
  // would otherwise be taken for an object.
  Json server = {
      {"log", {{"loglevel", "warning"}}},
      {"inbounds", Json::array({{{"listen", "127.0.0.1"},
                                 {"port", serverPort},
                                 {"protocol", "vless"},
                                 {"settings", {{"clients", Json::array({{{"id", uuid}}})}, {"decryption", "none"}}},
                                 {"streamSettings",
                                  {{"network", "tcp"},
                                   {"security", "tls"},
                                   {"tlsSettings",
                                    {{"certificates", Json::array({{{"certificateFile", pki->serverCert},
                                                                    {"keyFile", pki->serverKey}}})}}}}}}})},
      {"outbounds", Json::array({{{"protocol", "freedom"}}})},
  };
  const std::string serverConfig = tmp.Sub("server.json");
  ::talvoro::testing::WriteFile(serverConfig, server.dump(2));
  auto engineServer = base::Spawn({.argv = {"v2ray", "-config", serverConfig}, .err = base::Stdio::Inherit()});
  ASSERT_THAT(engineServer, IsOk());
  ASSERT_TRUE(waitForPort(serverPort));

  Profile p;
  p.Protocol = "vless";
  p.Server = "127.0.0.1";
  p.Port = serverPort;
  p.UUID = uuid;
  p.Security = "tls";
  p.Transport = "tcp";
  // Differs from the address connected to: it is the name in the server's certificate, which the
  // engine needs for its verification.
  p.ServerName = "vpn.test";
  Envelope vless;
  vless.ExpireAtMs = nowMs() + 3600000;
  vless.Xray = p;

  Runtime rt(shim, state);
  {
    // The engine verifies the server against its system trust store, which
    // for v2ray (Go) takes the file named by SSL_CERT_FILE, passed on with
    // the daemon's environment.
    ScopedEnv trust("SSL_CERT_FILE", pki->caCert);
    // The child receives its copy of the environment when it is spawned, so the variable may be
    // restored as soon as Start has returned.
    ASSERT_THAT(rt.Start(base::Background(), &vless), IsOk());
  }
  auto got = fetchThroughSocks(rt.Status().Port, http.port());
  EXPECT_THAT(got, IsOk());
  EXPECT_EQ(got.value_or(""), page);
  EXPECT_EQ(http.served, 1);

  // Without the test authority the engine refuses the server: the page
  // travels only over a verified TLS connection.
  {
    ScopedEnv trust("SSL_CERT_FILE", tmp.Sub("no-such-bundle.pem"));
    // A new start is needed for the changed variable to take effect, as the running engine keeps
    // the environment it was given. It succeeds because the upstream is not contacted for
    // readiness.
    ASSERT_THAT(rt.Start(base::Background(), &vless), IsOk());
  }
  EXPECT_FALSE(fetchThroughSocks(rt.Status().Port, http.port()).ok());
  // Unchanged from the first fetch: the request was stopped before the page server and not merely
  // lost on the way back.
  EXPECT_EQ(http.served, 1);

  EXPECT_THAT(rt.Stop(2s), IsOk());
  EXPECT_THAT(childPids(), ElementsAre(engineServer->Pid()));
  ASSERT_THAT(engineServer->Kill(), IsOk());
  // Reaps the second engine, which the runtime knows nothing of and TearDown would otherwise
  // report.
  EXPECT_THAT(engineServer->Wait(base::Background()), IsOk());
}

}  // namespace
}  // namespace talvoro::xray
