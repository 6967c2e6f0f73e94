/*
 * Runs small real programs (shells, sleep, cat, grep) through Spawn and the RunCapture family, and
 * checks the exit texts, captured bytes, descriptors and errors that come back. Process tests
 * share a fixture that compares this process's children before and after, so each test has to kill
 * or wait for what it starts. Where a test reads a pipe to its end, it first drops its own copy of
 * the write end. One test restarts this program as a helper parent and kills it. The lookup tests
 * start nothing and work on a temporary directory tree and a changed PATH.
 */
#include "base/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/socket.h"
#include "base/supervise.h"
#include "tests/scoped_env.h"
#include "tests/testing.h"

namespace talvoro::base {
namespace {

using talvoro::testing::HasError;
using talvoro::testing::HasErrorContaining;
using talvoro::testing::IsOk;
using talvoro::testing::TempDir;
using talvoro::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Pids whose parent is this process, zombies included.
std::set<int> ChildPids() {
  std::set<int> pids;
  for (const auto& child : talvoro::testing::ChildrenOf(getpid())) pids.insert(child.pid);
  return pids;
}

// No child that a test started may outlive it, running or as a zombie.
class ProcessTest : public ::testing::Test {
 protected:
  // Children that exist before the test are remembered, so TearDown blames the test only for pids
  // that are new.
  void SetUp() override { before_ = ChildPids(); }
  void TearDown() override {
    std::set<int> left;
    for (int pid : ChildPids()) {
      if (!before_.contains(pid)) left.insert(pid);
    }
    EXPECT_THAT(left, IsEmpty()) << "children left behind";
  }

 private:
  std::set<int> before_;
};

// Reads a descriptor to end-of-file.
std::string ReadAll(int fd) {
  // End-of-file on a pipe arrives only once no process holds a write end, so a caller must close
  // its own copy first or this blocks forever. An error other than EINTR also ends the loop and
  // returns what was read so far.
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return out;
    }
  }
}

// Both ends are close-on-exec and owned by the struct. A child gets one only when it is named in
// Stdio or extra_fds, and a test gives up its own copy early with Reset().
struct Pipe {
  UniqueFd read;
  UniqueFd write;
  Pipe() {
    int p[2];
    // EXPECT rather than ASSERT, because ASSERT returns from the function and a constructor has no
    // result to return through.
    EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
    read.Reset(p[0]);
    write.Reset(p[1]);
  }
};

// Runs a program with combined output and returns output and exit state.
Captured RunToEnd(const std::vector<std::string>& argv, std::optional<std::vector<std::string>> env = std::nullopt) {
  // A run that could not start is recorded as a test failure here and yields an empty Captured, so
  // callers can read its fields unchecked. The default state in it reads as exit status 0, which
  // makes the failure noted here the one that counts.
  auto result = RunCapture(Background(), argv, std::move(env));
  EXPECT_THAT(result, IsOk());
  return result.ok() ? *result : Captured{};
}

// Signal 0 delivers nothing and only checks that the pid exists. A zombie still exists, so true
// means the process has ended and has also been reaped.
bool PidGone(int pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// ---- exit texts ------------------------------------------------------------

TEST(ExitState, TextsTable) {
  // A state ended by a signal carries exit code -1 beside the signal number. Number 40 stands for
  // signals without a name: SignalName falls back to "signal 40", and the usual prefix makes it
  // "signal: signal 40".
  struct Case {
    ExitState state;
    std::string want;
  } cases[] = {
      {{0, 0, false}, "exit status 0"},
      {{1, 0, false}, "exit status 1"},
      {{255, 0, false}, "exit status 255"},
      {{-1, SIGKILL, false}, "signal: killed"},
      {{-1, SIGTERM, false}, "signal: terminated"},
      {{-1, SIGINT, false}, "signal: interrupt"},
      {{-1, SIGHUP, false}, "signal: hangup"},
      {{-1, SIGPIPE, false}, "signal: broken pipe"},
      {{-1, SIGABRT, true}, "signal: aborted (core dumped)"},
      {{-1, SIGSEGV, true}, "signal: segmentation fault (core dumped)"},
      {{-1, SIGUSR1, false}, "signal: user defined signal 1"},
      {{-1, SIGSYS, false}, "signal: bad system call"},
      {{-1, 40, false}, "signal: signal 40"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.state.String(), c.want);
    // Success needs both numbers to be zero, which holds for the first row alone. {-1, SIGKILL}
    // fails on both fields and {1, 0} on the exit code.
    EXPECT_EQ(c.state.Success(), c.want == "exit status 0") << c.want;
  }
}

TEST(ExitState, ErrCarriesTheState) {
  // A default ExitState has exit code 0 and signal 0, the one combination that is not an error.
  EXPECT_THAT(ExitState{}.Err(), IsOk());
  ExitState killed{-1, SIGKILL, false};
  Result<void> err = killed.Err();
  ASSERT_THAT(err, HasError("signal: killed"));
  Error wrapped = Wrap(err.error(), "xray exited before local SOCKS became ready");
  EXPECT_EQ(wrapped.message(), "xray exited before local SOCKS became ready: signal: killed");
  // The state must stay reachable through the wrapping, so that code which receives the longer
  // message can still ask how the child ended without parsing text.
  const ExitState* found = As<ExitState>(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, killed);
}

TEST_F(ProcessTest, RealExitsGiveTheirTexts) {
  struct Case {
    std::string script;
    std::string want;
  } cases[] = {
      {"exit 0", "exit status 0"},           {"exit 3", "exit status 3"},
      {"exit 255", "exit status 255"},       {"kill -TERM $$", "signal: terminated"},
      {"kill -KILL $$", "signal: killed"},   {"kill -USR1 $$", "signal: user defined signal 1"},
      {"kill -INT $$", "signal: interrupt"},
  };
  for (const auto& c : cases) {
    // `$$` is the shell's own pid, so the kill scripts end the very child that is being waited
    // for. This relies on the child having default dispositions; an ignored SIGINT would let the
    // shell run on to a normal exit.
    Captured got = RunToEnd({"/bin/sh", "-c", c.script});
    EXPECT_EQ(got.state.String(), c.want) << c.script;
  }
}

// ---- spawning --------------------------------------------------------------

TEST_F(ProcessTest, TrueAndFalse) {
  auto yes = Spawn({.argv = {"/bin/true"}});
  ASSERT_THAT(yes, IsOk());
  EXPECT_GT(yes->Pid(), 0);
  auto state = yes->Wait(Background());
  ASSERT_THAT(state, IsOk());
  EXPECT_TRUE(state->Success());

  auto no = Spawn({.argv = {"false"}});  // found through PATH
  ASSERT_THAT(no, IsOk());
  // The non-zero exit is a successful Wait: the error side of the result is for a wait that
  // failed, while the child's own failure sits in the state and becomes an error only through
  // Err().
  state = no->Wait(Background());
  ASSERT_THAT(state, IsOk());
  EXPECT_EQ(state->String(), "exit status 1");
  EXPECT_THAT(state->Err(), HasError("exit status 1"));
}

TEST_F(ProcessTest, ArgumentsPassVerbatimToPositionalParameters) {
  // The word after the script becomes `$0`, so the checked arguments start at `$1`. printf repeats
  // its format for each one, which makes the empty argument visible as `[]`. Had a further shell
  // parsed the vector, `$HOME` and `*` would have been expanded and `;` would have split the
  // command.
  Captured got = RunToEnd({"/bin/sh", "-c", "printf '[%s]' \"$@\"", "sh", "a b", "$HOME", ";rm -rf x", "'q'", "", "*"});
  EXPECT_EQ(got.output, "[a b][$HOME][;rm -rf x]['q'][][*]");
  EXPECT_TRUE(got.state.Success());
}

TEST_F(ProcessTest, ExecFailuresAreReportedBySpawn) {
  TempDir dir;
  std::string plain = dir.Sub("not-executable");
  // Mode 0600 has no execute bit for anyone, so exec is refused even when the tests run as root.
  WriteFile(plain, "#!/bin/sh\nexit 0\n", 0600);

  EXPECT_THAT(Spawn({.argv = {"/nonexistent/program"}}),
              HasError("fork/exec /nonexistent/program: No such file or directory"));
  EXPECT_THAT(Spawn({.argv = {plain}}), HasError("fork/exec " + plain + ": Permission denied"));
  EXPECT_THAT(Spawn({.argv = {dir.path().string()}}),
              HasError("fork/exec " + dir.path().string() + ": Permission denied"));
  EXPECT_THAT(Spawn({.argv = {"talvoro-no-such-program"}}),
              HasError("exec: \"talvoro-no-such-program\": executable file not found in $PATH"));
  EXPECT_THAT(Spawn({.argv = {}}), HasError("exec: no command"));
  EXPECT_THAT(Spawn({.argv = {"/bin/true"}, .dir = "/nonexistent/dir"}),
              HasError("chdir /nonexistent/dir: No such file or directory"));
  // The explicit length 3 keeps the NUL inside the string. Arguments reach exec as NUL-terminated
  // strings, so passing this one on would silently shorten it to "a"; Spawn has to refuse it
  // instead.
  EXPECT_THAT(Spawn({.argv = {"/bin/echo", std::string("a\0b", 3)}}),
              HasError("fork/exec /bin/echo: Invalid argument"));

  auto missing = Spawn({.argv = {"/nonexistent/program"}});
  ASSERT_FALSE(missing.ok());
  // Besides its text the error carries a code, so callers can tell a missing program from other
  // failures without comparing messages.
  EXPECT_TRUE(Is(missing.error(), Code::kNotFound));
}

// A failure must come back whether the child is started by the calling
// thread or by the long-lived one of die_with_parent, and whatever numbers
// the child's descriptors take: extra descriptors that sit high make the
// child's targets cover the low numbers this process has free, where
// anything Spawn opens for itself lands.
TEST_F(ProcessTest, FailuresAreReportedFromEveryStartAndWithManyDescriptors) {
  std::vector<UniqueFd> high;
  std::vector<int> many;
  for (int i = 0; i < 8; ++i) {
    Pipe p;
    // F_DUPFD_CLOEXEC takes the lowest free number from 200 upwards, so the eight copies sit high.
    // The pipe itself closes at the end of each round and leaves the low numbers free. In the
    // child the copies become 3 to 10, the range where a descriptor opened inside Spawn would
    // land.
    high.emplace_back(fcntl(p.write.get(), F_DUPFD_CLOEXEC, 200));
    ASSERT_TRUE(high.back().valid());
    many.push_back(high.back().get());
  }
  // Two ways of starting times two descriptor lists give four combinations. Each one checks a
  // failed exec, a failed chdir and a start that works, since a broken report channel could show
  // up as a lost error or as a false one.
  for (bool die_with_parent : {false, true}) {
    for (const std::vector<int>& extra : {std::vector<int>{}, many}) {
      SCOPED_TRACE(fmt::format("die_with_parent {} extra descriptors {}", die_with_parent, extra.size()));
      EXPECT_THAT(Spawn({.argv = {"/nonexistent/program"}, .extra_fds = extra, .die_with_parent = die_with_parent}),
                  HasError("fork/exec /nonexistent/program: No such file or directory"));
      EXPECT_THAT(Spawn({.argv = {"/bin/true"},
                         .dir = "/nonexistent/dir",
                         .extra_fds = extra,
                         .die_with_parent = die_with_parent}),
                  HasError("chdir /nonexistent/dir: No such file or directory"));
      auto started =
          Spawn({.argv = {"/bin/sh", "-c", "exit 7"}, .extra_fds = extra, .die_with_parent = die_with_parent});
      ASSERT_THAT(started, IsOk());
      auto state = started->Wait(Background());
      ASSERT_THAT(state, IsOk());
      // Status 7 can only come from the script, so it shows that the program really ran and that
      // no startup error was mistaken for its exit.
      EXPECT_EQ(state->String(), "exit status 7");
    }
  }
}

TEST_F(ProcessTest, WorkingDirectory) {
  TempDir dir;
  Pipe out;
  auto p = Spawn({.argv = {"/bin/pwd"}, .dir = dir.path().string(), .out = Stdio::Fd(out.write.get())});
  ASSERT_THAT(p, IsOk());
  // The child has its own copy by now. Were this one kept, ReadAll below would wait for an
  // end-of-file that never comes.
  out.write.Reset();
  // canonical() resolves symbolic links in the temporary path, because pwd prints the resolved
  // directory.
  EXPECT_EQ(ReadAll(out.read.get()), std::filesystem::canonical(dir.path()).string() + "\n");
  ASSERT_THAT(p->Wait(Background()), IsOk());
}

// ---- environment -----------------------------------------------------------

TEST_F(ProcessTest, ExplicitEnvironmentIsTheWholeEnvironment) {
  Captured got = RunToEnd({"/usr/bin/env"}, std::vector<std::string>{"A=1", "B=two words", "C="});
  EXPECT_EQ(got.output, "A=1\nB=two words\nC=\n");
  // An empty list is not the same as nullopt: it gives the child no variables at all, while
  // nullopt passes on the current environment.
  got = RunToEnd({"/usr/bin/env"}, std::vector<std::string>{});
  EXPECT_EQ(got.output, "");
}

TEST_F(ProcessTest, LaterEntriesWin) {
  // Each name survives at the place of its last entry, not its first: X=1 and Y=2 drop out,
  // leaving X=3, Z, Y=4 in that order. An entry without '=' is passed through as it stands.
  Captured got = RunToEnd({"/usr/bin/env"}, std::vector<std::string>{"X=1", "Y=2", "X=3", "Z", "Y=4"});
  EXPECT_EQ(got.output, "X=3\nZ\nY=4\n");
}

// Changes an environment variable for the test's lifetime.
using ::talvoro::testing::ScopedEnv;

TEST_F(ProcessTest, EnvironWithOverridesInheritedValues) {
  ScopedEnv lang("LC_ALL", "de_DE.UTF-8");
  ScopedEnv mark("TALVORO_TEST_MARK", "kept value");
  std::vector<std::string> env = EnvironWith({"LC_ALL=C"});
  // ASSERT stops the test here, since back() on an empty vector is undefined.
  ASSERT_FALSE(env.empty());
  EXPECT_EQ(env.back(), "LC_ALL=C");
  Captured got = RunToEnd({"/bin/sh", "-c", "printf '%s|%s' \"$LC_ALL\" \"$TALVORO_TEST_MARK\""}, env);
  EXPECT_EQ(got.output, "C|kept value");

  // Without an explicit environment the child gets the current one.
  got = RunToEnd({"/bin/sh", "-c", "printf '%s|%s' \"$LC_ALL\" \"$TALVORO_TEST_MARK\""});
  EXPECT_EQ(got.output, "de_DE.UTF-8|kept value");
}

// ---- descriptors -----------------------------------------------------------

TEST_F(ProcessTest, ExtraDescriptorsBecomeThreeAndFour) {
  Pipe three;
  Pipe four;
  auto p = Spawn({.argv = {"/bin/sh", "-c", "echo to-three >&3; echo to-four >&4"},
                  .extra_fds = {three.write.get(), four.write.get()}});
  ASSERT_THAT(p, IsOk());
  three.write.Reset();
  four.write.Reset();
  // The two pipes can be read one after the other because the child writes only a few bytes to
  // each, which fit in the pipe buffers. With large output the child could block on the second
  // pipe while this side waits on the first.
  EXPECT_EQ(ReadAll(three.read.get()), "to-three\n");
  EXPECT_EQ(ReadAll(four.read.get()), "to-four\n");
  auto state = p->Wait(Background());
  ASSERT_THAT(state, IsOk());
  EXPECT_TRUE(state->Success());
}

TEST_F(ProcessTest, ListeningSocketIsTakenOnlyFromTheChildAndKeepsThePortBound) {
  if (std::string why = talvoro::testing::ForeignKernelByteOrderReason(); !why.empty()) GTEST_SKIP() << why;
  auto listener = ListenTcp("127.0.0.1", 0);
  ASSERT_THAT(listener, IsOk());
  // Port 0 lets the kernel pick a free port, so parallel runs do not collide; the chosen number
  // has to be read back from the socket.
  const uint16_t port = LocalPort(listener->get()).value();
  // A listener of this process on another port, and a connected socket of
  // the child's, must not be mistaken for the child's listener.
  auto ours = ListenTcp("127.0.0.1", 0);
  ASSERT_THAT(ours, IsOk());
  const uint16_t ourPort = LocalPort(ours->get()).value();
  auto client = ConnectTcp(Background(), "127.0.0.1", ourPort);
  ASSERT_THAT(client, IsOk());
  // In the child the listener becomes 3 and the client 4. The client's peer port is `ourPort`, so
  // a search that matched any socket touching that port, and not just listeners bound to it, would
  // find it wrongly.
  auto p = Spawn({.argv = {"sleep", "30"}, .extra_fds = {listener->get(), client->get()}});
  ASSERT_THAT(p, IsOk());
  // From here the child holds the only copy of the listener, so whatever is found on `port` below
  // must come from its descriptor table.
  listener->Reset();
  const IPAddr loopback = ParseAddr("127.0.0.1").value();

  EXPECT_THAT(p->ListeningSocket(loopback, ourPort),
              HasError("no listener on 127.0.0.1:" + std::to_string(ourPort) + " held by the process"));
  // The right port on another loopback address must not match: address and port are compared
  // together.
  EXPECT_FALSE(p->ListeningSocket(ParseAddr("127.0.0.2").value(), port).ok());
  auto held = p->ListeningSocket(loopback, port);
  ASSERT_THAT(held, IsOk());
  EXPECT_EQ(LocalPort(held->get()).value(), port);

  // The same told without ptrace, for systems that refuse pidfd_getfd.
  EXPECT_THAT(p->HoldsListener(loopback, port), IsOk());
  // HoldsListener tells two misses apart: a listener that belongs to someone else, here this test
  // process, and an address where nothing listens at all.
  EXPECT_THAT(p->HoldsListener(loopback, ourPort),
              HasError("a listener on 127.0.0.1:" + std::to_string(ourPort) + " is not the process's own"));
  EXPECT_THAT(p->HoldsListener(ParseAddr("127.0.0.2").value(), port),
              HasError("nothing listens on 127.0.0.2:" + std::to_string(port)));

  // With the child gone the duplicate still holds the port: nobody else can
  // listen there until it is closed.
  ASSERT_THAT(p->Kill(), IsOk());
  // Waiting reaps the child. After this its pid may be given to another process, so both queries
  // must refuse instead of looking into a stranger's descriptors.
  ASSERT_THAT(p->Wait(Background()), IsOk());
  EXPECT_THAT(p->ListeningSocket(loopback, port), HasError("process already finished"));
  EXPECT_THAT(p->HoldsListener(loopback, port), HasError("process already finished"));
  // `held` is still open at this point and is now the last reference to the socket, which is what
  // keeps the port taken.
  EXPECT_THAT(ListenTcp("127.0.0.1", port), HasErrorContaining("Address already in use"));
}

// Puts `from` at descriptor number `at` for the test, saving what was there.
class FdAt {
 public:
  FdAt(int from, int at) : at_(at) {
    // F_GETFD fails when nothing is open at `at`; saved_ then stays invalid, and the destructor
    // takes that to mean "close the number again". The saved copy goes to 10 or higher to keep it
    // off the low numbers the test arranges.
    if (fcntl(at, F_GETFD) >= 0) saved_.Reset(fcntl(at, F_DUPFD_CLOEXEC, 10));
    EXPECT_EQ(dup3(from, at, O_CLOEXEC), at);
  }
  ~FdAt() {
    // dup3 replaces the test's descriptor in one step, so the number is never free in between. The
    // copy in saved_ is closed afterwards by its own destructor.
    if (saved_) {
      dup3(saved_.get(), at_, O_CLOEXEC);
    } else {
      close(at_);
    }
  }
  // A copy would restore or close the same number a second time, possibly hitting a descriptor
  // opened there since.
  FdAt(const FdAt&) = delete;
  FdAt& operator=(const FdAt&) = delete;

 private:
  int at_;
  UniqueFd saved_;
};

TEST_F(ProcessTest, ExtraDescriptorsMayAlreadySitOnTheTargetNumbers) {
  // Pipe ends far from 3 and 4, so that they can be placed there.
  Pipe pa;
  Pipe pb;
  UniqueFd a_write(fcntl(pa.write.get(), F_DUPFD_CLOEXEC, 100));
  UniqueFd b_write(fcntl(pb.write.get(), F_DUPFD_CLOEXEC, 100));
  UniqueFd a_read(fcntl(pa.read.get(), F_DUPFD_CLOEXEC, 100));
  UniqueFd b_read(fcntl(pb.read.get(), F_DUPFD_CLOEXEC, 100));
  // The originals may themselves sit on 3 or 4, where FdAt would replace them. Closing them also
  // leaves the copies above 100 as the only ends that the reads at the bottom depend on.
  pa.read.Reset();
  pa.write.Reset();
  pb.read.Reset();
  pb.write.Reset();
  {
    // The parent's 4 must become the child's 3 and the parent's 3 the child's 4.
    FdAt a_at_4(a_write.get(), 4);
    FdAt b_at_3(b_write.get(), 3);
    // The child's 3 comes from the parent's 4 and its 4 from the parent's 3. Plain copies in list
    // order would fail: putting 4 onto 3 destroys the old 3, and copying 3 onto 4 then sends both
    // echoes into the first pipe. Spawn therefore has to move sources out of the way before it
    // fills the targets.
    auto p = Spawn({.argv = {"/bin/sh", "-c", "echo first >&3; echo second >&4"}, .extra_fds = {4, 3}});
    ASSERT_THAT(p, IsOk());
    ASSERT_THAT(p->Wait(Background()), IsOk());
  }
  // The copies on 3 and 4 went away with the block above and the child has been reaped, so these
  // are the last write ends; closing them gives the reads their end-of-file.
  a_write.Reset();
  b_write.Reset();
  EXPECT_EQ(ReadAll(a_read.get()), "first\n");
  EXPECT_EQ(ReadAll(b_read.get()), "second\n");
}

// The child's descriptor table, listed from outside while it runs.
TEST_F(ProcessTest, NothingElseIsInherited) {
  int leak[2];
  ASSERT_EQ(pipe(leak), 0);  // deliberately without close-on-exec
  UniqueFd leak_read(leak[0]);
  UniqueFd leak_write(leak[1]);
  Pipe extra;
  // The child should hold the write end of `extra` as 3 and `leak_read` as 4. `leak_write` is not
  // listed, and having no close-on-exec flag it would survive exec unless Spawn closed it.
  auto p = Spawn({.argv = {"/usr/bin/sleep", "30"}, .extra_fds = {extra.write.get(), leak_read.get()}});
  ASSERT_THAT(p, IsOk());
  // Until the program sleeps, the dynamic loader may still hold a library
  // open; the table is read once the child waits in its sleep.
  auto sleeping = [pid = p->Pid()] {
    std::string stat = talvoro::testing::ReadFile(fmt::format("/proc/{}/stat", pid));
    // The command name stands in parentheses and may contain ')' itself, so the last one is
    // searched for. The state letter follows after a space: in "1234 (sleep) S" the bracket is at
    // index 11 and the 'S' at 13.
    size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
  };
  // At most 500 polls of 10 ms, about five seconds; the ASSERT after the loop turns a timeout into
  // a failure.
  for (int i = 0; i < 500 && !sleeping(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(sleeping());
  std::vector<std::string> fds;
  for (const auto& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", p->Pid()))) {
    fds.push_back(entry.path().filename().string());
  }
  // Directory order is unspecified. Names sort as text, which matches number order while they have
  // one digit.
  std::sort(fds.begin(), fds.end());
  EXPECT_THAT(fds, ElementsAre("0", "1", "2", "3", "4"));
  ASSERT_THAT(p->Kill(), IsOk());
  auto state = p->Wait(Background());
  ASSERT_THAT(state, IsOk());
  EXPECT_EQ(state->String(), "signal: killed");
}

TEST_F(ProcessTest, CombinedOutputKeepsOrder) {
  // Both streams share one pipe, so bytes arrive in the order they were written. The `printf 5`
  // adds no newline, which is why 5 and 6 join into "56" although they came through different
  // streams.
  Captured got = RunToEnd({"/bin/sh", "-c", "echo 1; echo 2 >&2; echo 3; echo 4 >&2; printf 5 >&2; echo 6"});
  EXPECT_EQ(got.output, "1\n2\n3\n4\n56\n");
}

TEST_F(ProcessTest, CombinedOutputThroughSpawn) {
  auto p = Spawn({.argv = {"/bin/sh", "-c", "echo out; echo err >&2"}, .combined_output = true});
  ASSERT_THAT(p, IsOk());
  UniqueFd out = p->TakeOutput();
  ASSERT_TRUE(out.valid());
  EXPECT_FALSE(p->TakeOutput().valid());  // handed out once
  // The pipe is drained before the wait. The child's copies of the write end close when it ends,
  // and that ends the read.
  EXPECT_EQ(ReadAll(out.get()), "out\nerr\n");
  ASSERT_THAT(p->Wait(Background()), IsOk());
}

TEST_F(ProcessTest, StandardStreamRedirections) {
  TempDir dir;
  std::string input = dir.Sub("input");
  WriteFile(input, "line one\nline two\n");
  UniqueFd in(open(input.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(in.valid());
  Pipe out;
  Pipe err;
  auto p = Spawn({.argv = {"/bin/sh", "-c", "cat; echo problem >&2"},
                  .in = Stdio::Fd(in.get()),
                  .out = Stdio::Fd(out.write.get()),
                  .err = Stdio::Fd(err.write.get())});
  ASSERT_THAT(p, IsOk());
  out.write.Reset();
  err.write.Reset();
  EXPECT_EQ(ReadAll(out.read.get()), "line one\nline two\n");
  EXPECT_EQ(ReadAll(err.read.get()), "problem\n");
  ASSERT_THAT(p->Wait(Background()), IsOk());

  // The default for all three is the null device: cat reads nothing, and
  // what it would write goes nowhere.
  Pipe stdout_copy;
  // The shell reaches `echo done` only once cat has seen end-of-file on its input, so that line on
  // descriptor 3 proves that standard input was empty rather than blocked.
  p = Spawn({.argv = {"/bin/sh", "-c", "cat; echo done >&3; echo lost"}, .extra_fds = {stdout_copy.write.get()}});
  ASSERT_THAT(p, IsOk());
  stdout_copy.write.Reset();
  EXPECT_EQ(ReadAll(stdout_copy.read.get()), "done\n");
  auto state = p->Wait(Background());
  ASSERT_THAT(state, IsOk());
  // `echo lost` is the last command and sets the exit status, so success shows that standard
  // output was open and accepted the write.
  EXPECT_TRUE(state->Success());
}

// ---- signals ---------------------------------------------------------------

// Blocks SIGTERM and ignores SIGINT in the calling thread for the test, as
// the daemon does, and restores both afterwards.
class DaemonLikeSignals {
 public:
  DaemonLikeSignals() {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    // The mask belongs to the calling thread, whereas the SIGINT disposition set below holds for
    // the whole process. The old values of both are kept for the destructor.
    pthread_sigmask(SIG_BLOCK, &term, &old_mask_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &old_int_);
  }
  ~DaemonLikeSignals() {
    sigaction(SIGINT, &old_int_, nullptr);
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  // Copying is ruled out so that the old mask and handler are put back exactly once.
  DaemonLikeSignals(const DaemonLikeSignals&) = delete;
  DaemonLikeSignals& operator=(const DaemonLikeSignals&) = delete;

 private:
  sigset_t old_mask_;
  struct sigaction old_int_ {};
};

TEST_F(ProcessTest, ChildStartsWithEmptyMaskAndDefaultDispositions) {
  if (std::string why = talvoro::testing::EmulatedProcessReason(); !why.empty()) GTEST_SKIP() << why;
  DaemonLikeSignals daemon_like;
  // grep is the child itself, so /proc/self/status describes the state it was started with. Each
  // mask has one bit per signal, starting with signal 1 at bit 0: an inherited block of SIGTERM
  // (15) would show as 4000 at the end of SigBlk, and an ignored SIGINT (2) as 2 in SigIgn.
  Captured got = RunToEnd({"/bin/grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"});
  EXPECT_EQ(got.output, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");

  // And a blocked SIGTERM in the parent does not keep the child alive.
  auto p = Spawn({.argv = {"/usr/bin/sleep", "30"}});
  ASSERT_THAT(p, IsOk());
  // A blocked mask survives both fork and exec. If Spawn did not clear it, this signal would stay
  // pending and the sleep would run its 30 seconds.
  ASSERT_THAT(p->Signal(SIGTERM), IsOk());
  auto state = p->Wait(Background());
  ASSERT_THAT(state, IsOk());
  EXPECT_EQ(state->String(), "signal: terminated");
}

TEST_F(ProcessTest, NoSignalAfterReap) {
  auto p = Spawn({.argv = {"/bin/true"}});
  ASSERT_THAT(p, IsOk());
  ASSERT_THAT(p->Wait(Background()), IsOk());
  // The refusal comes from the recorded exit, not from the kernel: asking the kernel would mean
  // sending to a pid that may already belong to another process.
  EXPECT_THAT(p->Signal(SIGTERM), HasError("process already finished"));
  EXPECT_THAT(p->Kill(), HasError("process already finished"));
  // The recorded result stays available.
  auto again = p->Wait(Background());
  ASSERT_THAT(again, IsOk());
  EXPECT_TRUE(again->Success());
  auto tried = p->TryWait();
  ASSERT_TRUE(tried.has_value());
  EXPECT_TRUE(tried->Success());
}

TEST_F(ProcessTest, EmptyHandle) {
  Process none;
  EXPECT_FALSE(none.valid());
  // The -1 only marks "no child" and must not be passed on to kill(), where it addresses every
  // process the caller may signal.
  EXPECT_EQ(none.Pid(), -1);
  EXPECT_THAT(none.Kill(), HasError("process not started"));
  EXPECT_THAT(none.Wait(Background()), HasError("process not started"));
  EXPECT_FALSE(none.TryWait().has_value());
}

TEST_F(ProcessTest, TermIgnoredNeedsKill) {
  Pipe ready;
  // An ignored signal stays ignored across exec, so the sleep inherits the shell's `trap ''`. exec
  // also keeps the pid, so the handle goes on pointing at the process that ignores SIGTERM.
  auto p = Spawn({.argv = {"/bin/sh", "-c", "trap '' TERM; echo ready >&3; exec /usr/bin/sleep 30"},
                  .extra_fds = {ready.write.get()}});
  ASSERT_THAT(p, IsOk());
  ready.write.Reset();
  char buf[6];
  // "ready\n" is six bytes. The blocking read holds the test back until the trap is in place; an
  // earlier SIGTERM would simply end the shell.
  ASSERT_EQ(read(ready.read.get(), buf, sizeof buf), 6);  // the trap is set

  ASSERT_THAT(p->Signal(SIGTERM), IsOk());
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(300));
  auto state = p->Wait(ctx);
  ASSERT_FALSE(state.ok());
  EXPECT_TRUE(Is(state.error(), Code::kDeadlineExceeded));
  // The deadline ended the wait, not the child. The handle stays usable, so the kill and the
  // second wait below work on the same process.
  EXPECT_FALSE(p->Exited());

  ASSERT_THAT(p->Kill(), IsOk());
  state = p->Wait(Background());
  ASSERT_THAT(state, IsOk());
  EXPECT_EQ(state->String(), "signal: killed");
}

// ---- waiting ---------------------------------------------------------------

TEST_F(ProcessTest, WaitHonoursCancellation) {
  auto p = Spawn({.argv = {"/usr/bin/sleep", "30"}});
  ASSERT_THAT(p, IsOk());
  EXPECT_FALSE(p->TryWait().has_value());
  auto [ctx, cancel] = WithCancel(Background());
  // The thread is declared after `cancel`, so it is joined before the function it refers to goes
  // out of scope.
  std::jthread canceller([&stop = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop();
  });
  auto state = p->Wait(ctx);
  EXPECT_THAT(state, HasError("context canceled"));
  // The child was left running for the caller to decide.
  EXPECT_FALSE(p->Exited());
  EXPECT_THAT(p->Kill(), IsOk());
  state = p->Wait(Background());
  ASSERT_THAT(state, IsOk());
  EXPECT_EQ(state->String(), "signal: killed");
}

TEST_F(ProcessTest, WaitHonoursDeadline) {
  auto p = Spawn({.argv = {"/usr/bin/sleep", "30"}});
  ASSERT_THAT(p, IsOk());
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(100));
  EXPECT_THAT(p->Wait(ctx), HasError("context deadline exceeded"));
  ASSERT_THAT(p->Kill(), IsOk());
  ASSERT_THAT(p->Wait(Background()), IsOk());
}

TEST_F(ProcessTest, EndedChildIsReportedEvenWithEndedContext) {
  auto p = Spawn({.argv = {"/bin/false"}});
  ASSERT_THAT(p, IsOk());
  // Let it end without reaping it.
  pollfd fd{p->ExitFd(), POLLIN, 0};
  ASSERT_GE(fd.fd, 0);
  // poll only observes the exit and leaves the child a zombie, so the Wait below is the first to
  // collect the status. The ten-second limit keeps a child that never ends from hanging the test.
  ASSERT_EQ(poll(&fd, 1, 10000), 1);
  auto [ctx, cancel] = WithCancel(Background());
  // Cancelling after the child has ended makes both conditions true before Wait is called, which
  // checks that the exit takes precedence over the context's error.
  cancel();
  auto state = p->Wait(ctx);
  ASSERT_THAT(state, IsOk());
  EXPECT_EQ(state->String(), "exit status 1");
}

TEST_F(ProcessTest, ConcurrentWaitersAllSeeTheExit) {
  auto p = Spawn({.argv = {"/usr/bin/sleep", "30"}});
  ASSERT_THAT(p, IsOk());
  Process proc = *p;
  // Each waiter writes only its own slot, so no lock is needed. The slots are read after the inner
  // block, whose end joins the threads.
  std::vector<std::string> texts(4);
  {
    std::vector<std::jthread> waiters;
    for (size_t i = 0; i < texts.size(); ++i) {
      waiters.emplace_back([&texts, proc, i] {
        // Even slots block in Wait and odd ones poll with TryWait, so both ways of reaping compete
        // for the same exit. Only one can collect it from the kernel; the others must get the
        // recorded state.
        if (i % 2 == 0) {
          auto state = proc.Wait(Background());
          texts[i] = state.ok() ? state->String() : state.error().message();
        } else {
          while (!proc.TryWait()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          // This second TryWait reaps nothing: it returns the state already recorded, so the
          // dereference is sound.
          texts[i] = proc.TryWait()->String();
        }
      });
    }
    // Gives the waiters time to get into their waits before the first signal is sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Signals race with the reaping waiters: either it lands or the child is
    // already finished, never anything else.
    std::jthread signaller([proc] {
      // Sending repeatedly widens the window in which a signal meets the reaping. The loop stops
      // at the first refusal, because a reaped child stays finished.
      for (int i = 0; i < 50; ++i) {
        auto sent = proc.Signal(SIGKILL);
        if (!sent.ok()) {
          EXPECT_EQ(sent.error().message(), "process already finished");
          return;
        }
      }
    });
  }
  for (const auto& text : texts) EXPECT_EQ(text, "signal: killed");
}

TEST_F(ProcessTest, LastHandleKillsAndReapsARunningChild) {
  int pid;
  {
    auto p = Spawn({.argv = {"/usr/bin/sleep", "30"}});
    ASSERT_THAT(p, IsOk());
    pid = p->Pid();
    Process copy = *p;  // copies share the child
    EXPECT_EQ(copy.Pid(), pid);
    EXPECT_FALSE(PidGone(pid));
  }
  // The destructor must wait as well as kill: a child that was only killed would remain as a
  // zombie, and PidGone would still find it.
  EXPECT_TRUE(PidGone(pid));
}

// ---- dying with the parent -------------------------------------------------

// Set in the environment of a copy of this test program that acts as the
// parent to be killed (see DieWithParentHelper).
constexpr const char* kDieWithParentHelper = "TALVORO_TEST_DIE_WITH_PARENT_HELPER";

// True once `pid` has ended: gone, or a zombie nobody has reaped yet.
bool Ended(int pid) {
  if (PidGone(pid)) return true;
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string line;
  // The process may vanish between the check above and this read; an unreadable stat file
  // therefore counts as ended.
  if (!std::getline(stat, line)) return true;
  size_t end = line.rfind(')');
  return end != std::string::npos && end + 2 < line.size() && (line[end + 2] == 'Z' || line[end + 2] == 'X');
}

// The helper: from a thread that ends before anything else happens, starts
// a sleeper with die_with_parent, a supervised one, and a plain one; then
// reports their pids on descriptor 3 and waits (bounded) to be killed.
[[noreturn]] void DieWithParentHelper() {
  // The handles live outside the thread because dropping the last handle kills the child. Copying
  // them out lets the children outlive the thread that started them.
  Process dying;
  Process plain;
  std::unique_ptr<Supervised> supervised;
  std::string error;
  // The kernel ties the parent-death signal to the creating thread. Joining this one before
  // anything is reported means that children wrongly tied to it would already be dying when the
  // test looks at them.
  std::thread([&] {
    auto a = Spawn({.argv = {"/usr/bin/sleep", "60"}, .die_with_parent = true});
    auto b = Supervised::Start(Background(), {.argv = {"/usr/bin/sleep", "60"}});
    auto c = Spawn({.argv = {"/usr/bin/sleep", "60"}});
    if (!a.ok() || !b.ok() || !c.ok()) {
      error = "start failed";
      return;
    }
    dying = *a;
    supervised = std::move(*b);
    plain = *c;
  }).join();
  std::string line =
      error.empty() ? fmt::format("{} {} {}\n", dying.Pid(), supervised->process().Pid(), plain.Pid()) : error + "\n";
  // Descriptor 3 is the write end of the test's report pipe, the helper's one extra descriptor.
  // The line holds three pids, or an error text that the reader cannot parse as numbers.
  if (write(3, line.data(), line.size()) < 0) _exit(1);
  std::this_thread::sleep_for(std::chrono::seconds(60));
  // Reached only if nobody kills the helper within a minute. _exit ends it at once, without
  // running destructors or returning into the test runner.
  _exit(0);
}

// Becomes the helper before any test runs, in a copy started with
// kDieWithParentHelper set.
class DieWithParentHelperEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // GoogleTest sets up global environments before the first test. The helper function never
    // returns, so in the copy no test body runs.
    if (std::getenv(kDieWithParentHelper) != nullptr) DieWithParentHelper();
  }
};
// The initializer registers the environment before main starts, and GoogleTest takes ownership of
// the object, so nothing here deletes it.
[[maybe_unused]] const auto* const kHelperEnvironment =
    ::testing::AddGlobalTestEnvironment(new DieWithParentHelperEnvironment);

TEST_F(ProcessTest, ChildrenThatAskForItDieWithTheirParent) {
  std::error_code ec;
  std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  ASSERT_FALSE(ec) << ec.message();
  Pipe report;
  // The filter selects one quick test that starts no children, so even a copy that failed to turn
  // into the helper would not launch this test again. Standard error is inherited to make the
  // helper's messages visible.
  auto helper = Spawn({.argv = {self, "--gtest_filter=ExitState.TextsTable"},
                       .env = EnvironWith({std::string(kDieWithParentHelper) + "=1"}),
                       .extra_fds = {report.write.get()},
                       .err = Stdio::Inherit(),
                       .die_with_parent = true});
  ASSERT_THAT(helper, IsOk());
  // Without this copy a helper that dies early closes the pipe. poll then returns at once and the
  // read gives 0, which fails the check below instead of waiting out the 30 seconds.
  report.write.Reset();
  pollfd ready{report.read.get(), POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 30'000), 1) << "the helper reported nothing";
  char buf[128];
  // One read is enough, as the helper sends its short line with a single write.
  ssize_t got = read(report.read.get(), buf, sizeof buf);
  ASSERT_GT(got, 0);
  std::istringstream pids(std::string(buf, static_cast<size_t>(got)));
  // The zeros matter when the helper reports an error text: extraction fails, the values stay 0,
  // and the checks below stop the test before any pid is used.
  int dying = 0;
  int supervised = 0;
  int plain = 0;
  pids >> dying >> supervised >> plain;
  ASSERT_GT(dying, 0);
  ASSERT_GT(supervised, 0);
  ASSERT_GT(plain, 0);

  // The thread that started them has ended; they all still run.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The 300 ms pause gives a signal triggered by the end of the starting thread time to act, so a
  // child tied to that thread would be seen as ended here.
  EXPECT_FALSE(Ended(dying));
  EXPECT_FALSE(Ended(supervised));
  EXPECT_FALSE(Ended(plain));

  // SIGKILL leaves the helper no chance to run destructors, so its children can end only through
  // the kernel's parent-death signal.
  ASSERT_THAT(helper->Kill(), IsOk());
  auto state = helper->Wait(Background());
  ASSERT_THAT(state, IsOk());
  EXPECT_EQ(state->String(), "signal: killed");
  // The kernel signals the children on its own schedule, so their end is polled for up to 1000
  // rounds of 10 ms, about ten seconds.
  for (int i = 0; i < 1000 && !(Ended(dying) && Ended(supervised)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(Ended(dying));
  EXPECT_TRUE(Ended(supervised));
  // A plain child is left alone.
  EXPECT_FALSE(Ended(plain));
  // These are children of the helper, not of this process, so the fixture neither sees nor reaps
  // them. Whatever still runs, normally the plain sleeper, is killed here.
  for (int pid : {dying, supervised, plain}) {
    if (!Ended(pid)) kill(pid, SIGKILL);
  }
}

// ---- running to the end ----------------------------------------------------

TEST_F(ProcessTest, RunCaptureReportsOutputAndExit) {
  Captured got = RunToEnd({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(got.output, "out\nerr\n");
  EXPECT_EQ(got.state.String(), "exit status 3");

  // A million bytes are far more than a pipe holds, so the output has to be drained while the
  // child runs; waiting for the exit first would block both sides. The size is 1000000 zeros plus
  // the five bytes of "tail\n".
  got = RunToEnd({"/bin/sh", "-c", "head -c 1000000 /dev/zero; echo tail >&2"});
  EXPECT_EQ(got.output.size(), 1000005u);
  EXPECT_EQ(got.output.substr(1000000), "tail\n");

  // Standard input is empty.
  got = RunToEnd({"/bin/cat"});
  EXPECT_EQ(got.output, "");
  EXPECT_TRUE(got.state.Success());
}

TEST_F(ProcessTest, RunCaptureOutputLeavesStandardErrorOut) {
  auto got = RunCaptureOutput(Background(), {"/bin/sh", "-c", "echo out; echo warning >&2; echo more; exit 2"});
  ASSERT_THAT(got, IsOk());
  // The warning lies between the two output lines, so its absence shows that the stream was kept
  // apart rather than cut off at some point.
  EXPECT_EQ(got->output, "out\nmore\n");
  EXPECT_EQ(got->state.String(), "exit status 2");
}

TEST_F(ProcessTest, RunCaptureInputIsTheWholeStandardInput) {
  // A script, and one larger than a pipe holds, which the child reads only
  // after it has written more than a pipe holds itself.
  const std::string script = "first line\nsecond; with \"quotes\"\n";
  // 300000 bytes plus the five of "\nend\n" make an input of 300005. The child first writes 200000
  // bytes of its own, so a parent that fed it through a pipe before reading would wait for the
  // child while the child waits for the parent. The expected output is 500005 bytes.
  std::string large(300000, 'x');
  large += "\nend\n";
  struct Case {
    std::vector<std::string> argv;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {{"/bin/cat"}, script, script},
      {{"/bin/cat", "-"}, "", ""},
      {{"/bin/sh", "-c", "head -c 200000 /dev/zero | tr '\\0' y; cat"}, large, std::string(200000, 'y') + large},
  };
  for (const Case& c : cases) {
    auto got = RunCaptureInput(Background(), c.argv, std::nullopt, c.input);
    ASSERT_THAT(got, IsOk());
    EXPECT_TRUE(got->state.Success()) << got->state.String();
    // Sizes are compared first to give a readable failure. The contents are compared inside
    // EXPECT_TRUE, so a mismatch does not print half a megabyte.
    EXPECT_EQ(got->output.size(), c.want.size());
    EXPECT_TRUE(got->output == c.want);
  }
  // The child cannot change what it was given, and an exit is reported as
  // with RunCapture.
  auto got = RunCaptureInput(Background(), {"/bin/sh", "-c", "echo changed >&0 || echo refused; cat; exit 4"},
                             std::nullopt, "kept\n");
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->state.String(), "exit status 4");
  // Standard error is captured too, so the shell's own message about the failed write may surround
  // this word; its wording is not checked.
  EXPECT_THAT(got->output, ::testing::HasSubstr("refused"));
  // The refused write changed neither the text nor the read position, so cat still prints the
  // input from its first byte.
  EXPECT_THAT(got->output, ::testing::EndsWith("kept\n"));

  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_THAT(RunCaptureInput(ctx, {"/bin/cat"}, std::nullopt, script), HasError("context canceled"));
}

TEST_F(ProcessTest, RunCaptureFailuresToStart) {
  EXPECT_THAT(RunCapture(Background(), {"talvoro-no-such-program", "x"}),
              HasError("exec: \"talvoro-no-such-program\": executable file not found in $PATH"));
  EXPECT_THAT(RunCapture(Background(), {"/nonexistent/ip"}),
              HasError("fork/exec /nonexistent/ip: No such file or directory"));
}

TEST_F(ProcessTest, RunCaptureKillsOnCancel) {
  TempDir dir;
  std::string pid_file = dir.Sub("pid");
  auto [ctx, cancel] = WithCancel(Background());
  std::jthread canceller([&stop = cancel, &pid_file] {
    // Cancel once the child is surely running.
    while (!std::filesystem::exists(pid_file)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    stop();
  });
  // The shell writes its pid and then replaces itself with sleep under the same pid, so the number
  // in the file names the process that RunCapture has to kill.
  auto got = RunCapture(ctx, {"/bin/sh", "-c", "echo $$ > \"$1\"; exec /usr/bin/sleep 30", "sh", pid_file});
  EXPECT_THAT(got, HasError("context canceled"));
  int pid = std::stoi(talvoro::testing::ReadFile(pid_file));
  // The pid is gone as soon as RunCapture has returned, so the child was reaped inside the call
  // and not left for later.
  EXPECT_TRUE(PidGone(pid));
}

TEST_F(ProcessTest, RunCaptureKillsAtDeadline) {
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(100));
  auto got = RunCapture(ctx, {"/usr/bin/sleep", "30"});
  ASSERT_THAT(got, HasError("context deadline exceeded"));
  EXPECT_TRUE(Is(got.error(), Code::kDeadlineExceeded));
}

TEST_F(ProcessTest, RunCaptureWithEndedContextStartsNothing) {
  TempDir dir;
  std::string marker = dir.Sub("started");
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_THAT(RunCapture(ctx, {"/bin/sh", "-c", "touch \"$1\"", "sh", marker}), HasError("context canceled"));
  // The script's only effect would be this file, so its absence shows that nothing ran.
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(ProcessTest, RunCaptureDoesNotWaitForGrandchildrenHoldingThePipe) {
  // The background sleep inherits the write end of the output pipe and keeps it open for 30
  // seconds. Waiting for end-of-file would last that long, so the capture has to finish on the
  // child's exit, with what was written up to then.
  Captured got = RunToEnd({"/bin/sh", "-c", "/usr/bin/sleep 30 & echo $!; echo done"});
  std::istringstream lines(got.output);
  int grandchild = 0;
  std::string done;
  lines >> grandchild >> done;
  EXPECT_EQ(done, "done");
  EXPECT_TRUE(got.state.Success());
  ASSERT_GT(grandchild, 0);
  kill(grandchild, SIGKILL);  // not ours to reap: it belongs to init now
}

// ---- executable lookup -----------------------------------------------------

class LookPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Three directories hold an entry named `tool`, but only the one in `c` can be run: in `a` the
    // execute bits are missing and in `b` it is a directory.
    for (const char* sub : {"a", "b", "c"}) std::filesystem::create_directory(dir_.path() / sub);
    WriteFile(dir_.Sub("a/tool"), "#!/bin/sh\n", 0644);             // not executable
    std::filesystem::create_directory(dir_.path() / "b" / "tool");  // a directory
    WriteFile(dir_.Sub("c/tool"), "#!/bin/sh\n", 0755);
    WriteFile(dir_.Sub("c/other"), "#!/bin/sh\n", 0700);
  }
  std::string Path(const std::string& sub) const { return dir_.Sub(sub); }

  TempDir dir_;
};

TEST_F(LookPathTest, SearchesPathForARegularExecutable) {
  // The unusable candidates come first, so the search has to go on past a name that exists but
  // cannot be run.
  ScopedEnv path("PATH", Path("a") + ":" + Path("b") + ":" + Path("c"));
  EXPECT_EQ(LookPath("tool").value_or(""), Path("c/tool"));
  EXPECT_EQ(LookPath("other").value_or(""), Path("c/other"));
  EXPECT_THAT(LookPath("missing"), HasError("exec: \"missing\": executable file not found in $PATH"));
  EXPECT_THAT(LookPath(""), HasError("exec: \"\": executable file not found in $PATH"));
  auto missing = LookPath("missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), Code::kNotFound));

  // This overrides the PATH set above. With `c` left out both remaining candidates are unusable,
  // and the result is the plain "not found" text rather than the reason for either one.
  ScopedEnv only_bad("PATH", Path("a") + ":" + Path("b"));
  EXPECT_THAT(LookPath("tool"), HasError("exec: \"tool\": executable file not found in $PATH"));

  ScopedEnv empty("PATH", "");
  // There is no fallback to a default search path: with PATH empty even `sh` is not found.
  EXPECT_THAT(LookPath("sh"), HasError("exec: \"sh\": executable file not found in $PATH"));
}

TEST_F(LookPathTest, NamesWithSlashAreCheckedDirectly) {
  // PATH leads nowhere, so a hit can only come from checking the given name directly.
  ScopedEnv path("PATH", "/nonexistent");
  EXPECT_EQ(LookPath(Path("c/tool")).value_or(""), Path("c/tool"));
  EXPECT_THAT(LookPath(Path("a/tool")), HasError("exec: \"" + Path("a/tool") + "\": Permission denied"));
  EXPECT_THAT(LookPath(Path("b/tool")), HasError("exec: \"" + Path("b/tool") + "\": Is a directory"));
  EXPECT_THAT(LookPath(Path("none")),
              HasError("exec: \"" + Path("none") + "\": stat " + Path("none") + ": No such file or directory"));
  // The device exists and is not a directory, but it is not a regular file either, so it gets the
  // same answer as a file without execute permission.
  EXPECT_THAT(LookPath("/dev/null"), HasError("exec: \"/dev/null\": Permission denied"));
}

TEST_F(LookPathTest, RelativeEntriesAreRefused) {
  std::string cwd = std::filesystem::current_path().string();
  // Inside `c` the relative entries below really lead to a runnable `tool`, so the errors are
  // about how it was found and not about a missing file.
  ASSERT_EQ(chdir(Path("c").c_str()), 0);
  {
    ScopedEnv dot("PATH", ".");
    EXPECT_THAT(LookPath("tool"),
                HasError("exec: \"tool\": cannot run executable found relative to current directory"));
    // The search skips the file in `a`, which cannot be run. The empty entry between the two
    // colons then means the current directory, where `tool` is found and refused.
    ScopedEnv empty_entry("PATH", Path("a") + "::" + Path("b"));
    EXPECT_THAT(LookPath("tool"),
                HasError("exec: \"tool\": cannot run executable found relative to current directory"));
    // An absolute entry that comes first wins.
    ScopedEnv absolute_first("PATH", Path("c") + ":.");
    EXPECT_EQ(LookPath("tool").value_or(""), Path("c/tool"));
  }
  // The working directory belongs to the whole process and later tests would inherit it. The
  // checks in the block use EXPECT, which does not return, so a failed check there still gets to
  // this line.
  ASSERT_EQ(chdir(cwd.c_str()), 0);
}

}  // namespace
}  // namespace talvoro::base
