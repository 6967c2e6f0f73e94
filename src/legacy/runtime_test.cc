/*
 * Checks the configuration rules and the session file text directly, then runs Runtime against a
 * test program whose behaviour is chosen by the name it is started under. The fixture supplies a
 * temporary directory, an ordinary file as the TUN descriptor and a state directory where the
 * program records its pid, arguments and descriptors. Tests read that record to learn what the
 * child received, then use /proc, the session file and Status to see what remains. A fixture test
 * must begin and end with no child processes, so its Runtime has to be stopped or destroyed within
 * the test body.
 */
#include "legacy/runtime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "tests/scoped_env.h"
#include "tests/testing.h"
#include "tun/device.h"

namespace talvoro::legacy {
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
using ::talvoro::testing::ScopedEnv;
using ::talvoro::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The tests search messages, status fields and captured output for this exact text, so it has to
// stay distinctive enough not to occur there by chance.
constexpr char kToken[] = "tok-5ecr3t-0123456789-ABCDEF";

device::Info validDevice() {
  device::Info d;
  // Mixed case goes in here and the session file test expects lower case to come out, so
  // device::Normalize has to fold it.
  d.DevUUID = "0123456789ABCDEF0123456789abcdef";
  d.ClientVersion = "0.1.3-rc.1";
  d.OSVersion = "linux";
  d.DevType = 23;
  d.NetType = 6;
  d.MachineMode = "amd64";
  d.InstallDevKey = "fedcba9876543210fedcba9876543210";
  d.Manufactory = "linux";
  d.Timezone = 25;
  return d;
}

// A stopped runtime's status with the reason of the last failure or exit.
Status stoppedWith(const std::string& lastError) {
  // Comparing with this value checks the whole status through the defaulted operator==: Running
  // must be false, protocol and endpoint empty and the start time absent, besides the matching
  // reason.
  Status s;
  s.LastError = lastError;
  return s;
}

Config validConfig(int tunFile) {
  // The protocol and token carry blanks, and the protocol is in upper case, yet the configuration
  // is valid: it is read as udp and the bare token. The empty AppID makes the session file fall
  // back to BundleID().
  return Config{.Protocol = " UDP ",
                .Server = "198.51.100.7",
                .Port = 5000,
                .UserID = 42,
                .Token = std::string(" ") + kToken + " ",
                .AppID = "",
                .ServerECCPubKey = "S2V5S2V5S2V5S2V5S2V5S2V5S2V5S2V5S2V5S2V5S2U=",
                .Device = validDevice(),
                .TunName = "tl0",
                .TunFile = tunFile,
                .TunMTU = 1400};
}

// Children of this process, zombies included: whatever the runtime left
// behind would show here.
std::vector<pid_t> childPids() {
  std::vector<pid_t> out;
  for (const auto& child : ::talvoro::testing::ChildrenOf(getpid())) out.push_back(child.pid);
  return out;
}

// A zombie keeps its /proc entry, so true means the process has been reaped as well as ended. It
// is also true for -1, the value recordedPid gives without a record, so a test should know that it
// holds a real pid.
bool pidGone(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

// The bound of a wait for a runtime's thread or process; never reached
// when things work.
constexpr auto kWait = 20s;

// Device and inode name the same open file in parent and child even when the descriptor numbers
// differ, so the result can be compared with what the child recorded. A descriptor that cannot be
// examined gives "closed", which matches no real file.
std::string identity(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return "closed";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

void expectNoToken(const Status& s) {
  for (const std::string& field : {s.Protocol, s.Endpoint, s.LastError}) {
    EXPECT_THAT(field, Not(HasSubstr(kToken)));
  }
}

// ---------------------------------------------------------------------------
// Configuration

TEST(LegacyConfig, ValidationRefusesTheFirstFaultInOrder) {
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string want;  // empty: valid
  };
  // Each row changes a fresh valid configuration, so a row has one fault unless it sets several.
  // The long token is 28 + 4096 = 4124 bytes, past the limit of 4096. Expected messages show the
  // protocol with its blanks kept, because the error quotes the value as passed and not the
  // trimmed one.
  const std::vector<Case> cases = {
      {"udp with blanks", [](Config&) {}, ""},
      {"tcp", [](Config& c) { c.Protocol = "tcp"; }, ""},
      {"socks", [](Config& c) { c.Protocol = "socks"; }, "legacy runtime invalid protocol: socks"},
      {"protocol shown as passed", [](Config& c) { c.Protocol = " SOCKS5 "; },
       "legacy runtime invalid protocol:  SOCKS5 "},
      {"protocol before server",
       [](Config& c) {
         // Protocol and server are both wrong here. ValidateConfig returns at its first failing
         // check, so only the protocol is reported; the rows that combine port with uid, and TUN
         // name with file and MTU, fix the order in the same way.
         c.Protocol = "";
         c.Server = "";
       },
       "legacy runtime invalid protocol: "},
      {"blank server", [](Config& c) { c.Server = " \t"; }, "legacy runtime missing server"},
      {"port 0", [](Config& c) { c.Port = 0; }, "legacy runtime invalid port: 0"},
      {"port 65536", [](Config& c) { c.Port = 65536; }, "legacy runtime invalid port: 65536"},
      {"port before uid",
       [](Config& c) {
         c.Port = -1;
         c.UserID = 0;
       },
       "legacy runtime invalid port: -1"},
      {"uid 0", [](Config& c) { c.UserID = 0; }, "legacy runtime missing uid"},
      {"blank token", [](Config& c) { c.Token = "  "; }, "legacy runtime invalid token: token is required"},
      {"token with a blank inside", [](Config& c) { c.Token = std::string(kToken) + " x"; },
       "legacy runtime invalid token: token contains invalid characters"},
      {"token too long", [](Config& c) { c.Token = kToken + std::string(4096, 'z'); },
       "legacy runtime invalid token: token exceeds 4096 bytes"},
      {"blank ECC key", [](Config& c) { c.ServerECCPubKey = " "; }, "legacy runtime missing server ECC public key"},
      {"bad device", [](Config& c) { c.Device.DevUUID = "xyz"; },
       "legacy runtime invalid device info: invalid devuuid: must be 32 lowercase hex characters"},
      {"device nettype", [](Config& c) { c.Device.NetType = 0; },
       "legacy runtime invalid device info: nettype is required"},
      {"blank TUN name", [](Config& c) { c.TunName = " "; }, "legacy runtime missing TUN name"},
      {"no TUN file", [](Config& c) { c.TunFile = -1; }, "legacy runtime requires TUN file descriptor"},
      {"no MTU", [](Config& c) { c.TunMTU = 0; }, "legacy runtime missing TUN MTU"},
      {"TUN name before file and MTU",
       [](Config& c) {
         c.TunName = "";
         c.TunFile = -1;
         c.TunMTU = 0;
       },
       "legacy runtime missing TUN name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Descriptor 9 need not be open: ValidateConfig only tests that the number is not negative.
    Config config = validConfig(9);
    c.change(config);
    auto got = ValidateConfig(config);
    if (c.want.empty()) {
      EXPECT_THAT(got, IsOk());
    } else {
      EXPECT_THAT(got, HasError(c.want));
      EXPECT_THAT(got.error().message(), Not(HasSubstr(kToken)));
    }
  }
}

TEST(LegacyConfig, SessionFileHasItsMembersInOrderIndented) {
  // The descriptor passed is 9 but the text below says 3, because the session file names the
  // number the child sees and not the caller's.
  Config c = validConfig(9);
  // The blanks must go, but the address stays without brackets: the file keeps host and port as
  // separate members, and only Endpoint joins them.
  c.Server = " 2001:db8::5 ";
  c.Port = 443;
  c.ServerECCPubKey = " S2V5=  ";
  c.TunName = " tl0 ";
  auto text = BuildRuntimeConfigFile(c);
  ASSERT_THAT(text, IsOk());
  // The comparison covers the whole text, so a changed member order, indentation or final newline
  // fails here even when the JSON means the same.
  EXPECT_EQ(*text, std::string(R"({
  "format": "talvoro_legacy_runtime_config_v1",
  "protocol": "udp",
  "server": "2001:db8::5",
  "port": 443,
  "uid": 42,
  "token": ")") + kToken +
                       R"(",
  "app_id": ")" + std::string(BundleID()) +
                       R"(",
  "server_ecc_pub_key": "S2V5=",
  "device": {
    "devuuid": "0123456789abcdef0123456789abcdef",
    "cliver": "0.1.3-rc.1",
    "osver": "linux",
    "devtype": 23,
    "nettype": 6,
    "machinemode": "amd64",
    "installdevkey": "fedcba9876543210fedcba9876543210",
    "manufactory": "linux",
    "timezone": 25
  },
  "tun_name": "tl0",
  "tun_fd": 3,
  "tun_mtu": 1400
}
)");

  // The second document is parsed instead of compared as text, since only two members matter: a
  // given application id replaces the bundle identifier after trimming, and Tcp becomes tcp.
  c.AppID = " com.example.app ";
  c.Protocol = "Tcp";
  text = BuildRuntimeConfigFile(c);
  ASSERT_THAT(text, IsOk());
  auto doc = base::DecodeOne(*text);
  ASSERT_THAT(doc, IsOk());
  EXPECT_EQ((*doc)["app_id"], "com.example.app");
  EXPECT_EQ((*doc)["protocol"], "tcp");
}

TEST(LegacyConfig, BuildSettingsAndDefaults) {
  EXPECT_FALSE(BundleID().empty());
  // Base64 writes 4 characters for each started group of 3 bytes, so a 32-byte key takes 11
  // groups, or 44 characters with its padding.
  EXPECT_EQ(ServerECCPubKey().size(), 44u);
  EXPECT_EQ(Runtime().ReadyTimeout, 25s);
}

TEST(LegacyConfig, EndpointBracketsIPv6Hosts) {
  struct Case {
    std::string server;
    int port;
    std::string want;
  };
  // Only a host that holds a colon gets brackets, which keep the port apart from the address. The
  // blanks around the second host are trimmed before joining.
  for (const Case& c : std::vector<Case>{{"2001:db8::5", 443, "[2001:db8::5]:443"},
                                         {" 192.0.2.7 ", 5000, "192.0.2.7:5000"},
                                         {"vpn.example.net", 8443, "vpn.example.net:8443"}}) {
    Config config = validConfig(9);
    config.Server = c.server;
    config.Port = c.port;
    EXPECT_EQ(Endpoint(config), c.want);
  }
}

TEST(LegacyConfig, FallbackDirectoryFollowsTmpdir) {
  {
    // An empty TMPDIR counts as absent, because fallbackStateDir looks at the first character as
    // well as the pointer. The block ends this setting before the next one is made.
    ScopedEnv env("TMPDIR", "");
    EXPECT_EQ(fallbackStateDir(), "/tmp/talvoro-legacy");
  }
  // The trailing slash must not turn into a double slash in the joined path.
  ScopedEnv env("TMPDIR", "/var/tmp/x/");
  EXPECT_EQ(fallbackStateDir(), "/var/tmp/x/talvoro-legacy");
}

// ---------------------------------------------------------------------------
// The runtime with the stand-in program (tests/legacy/legacy_standin.cc).

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin_ = BuildPath("tests/legacy/legacy-standin");
    ASSERT_TRUE(fs::exists(standin_)) << standin_
                                      << " is missing (build the legacy-standin target and set "
                                         "TALVORO_BUILD_DIR)";
    ASSERT_THAT(childPids(), IsEmpty()) << "children left by an earlier test";
    // Any open file serves as the TUN device here: the stand-in reports the
    // identity of its descriptor 3.
    auto opened = base::OpenFile(tmp.Sub("tun"), O_RDWR | O_CREAT, 0600);
    ASSERT_THAT(opened, IsOk());
    // The fixture owns the descriptor for the whole test. config() hands out only its number, so
    // closing or replacing tunFile invalidates configurations made earlier.
    tunFile = std::move(*opened);
    fs::create_directories(tmp.Sub("bin"));
  }

  // This runs after the test body, when a Runtime local to the test has already been destroyed. A
  // child found here therefore outlived Stop or the destructor, or was never reaped.
  void TearDown() override { EXPECT_THAT(childPids(), IsEmpty()) << "the runtime left a child process behind"; }

  // The stand-in under the name that selects its behaviour.
  std::string standin(const std::string& mode) {
    // Each mode is a symbolic link to the same executable, and Runtime passes the link's path as
    // the first argument, so the program can tell the modes apart. An existing link is reused,
    // which lets a test ask for the same mode twice and get the same path.
    std::string link = tmp.Sub("bin/" + mode);
    if (!fs::exists(link)) fs::create_symlink(standin_, link);
    return link;
  }

  // What the last started stand-in recorded about itself, in `dir`.
  Json record(const std::string& dir) const {
    // A missing file gives a null value and half-written text a discarded one, since parse is told
    // not to throw. Neither is an object, so recordedPid answers -1 and a test may poll it while
    // the program is still starting.
    auto text = base::ReadFileAtMost(base::JoinPath(dir, "standin.json"), 1 << 20);
    if (!text.ok()) return Json();
    return Json::parse(*text, nullptr, false);
  }
  Json record() const { return record(state); }
  pid_t recordedPid() const {
    Json r = record();
    return r.is_object() ? r["pid"].get<pid_t>() : -1;
  }
  // The path is built from state at each call, so a derived fixture that reassigns state moves the
  // session file and the record along with it.
  std::string sessionFile() const { return base::JoinPath(state, kSessionFileName); }
  Config config() const { return validConfig(tunFile.get()); }
  const std::string& standinPath() const { return standin_; }

  TempDir tmp;
  // tmp has to be declared first because this initialiser calls it. SetUp does not create the
  // directory, so Start has to make both of its levels.
  std::string state = tmp.Sub("state/legacy");
  base::UniqueFd tunFile;

 private:
  std::string standin_;
};

TEST_F(RuntimeTest, StartsTheProgramWithTheSessionFileAndBothDescriptors) {
  Runtime rt(standin("legacy-ready"), state);
  // StartedAt is taken after the readiness line and before Start returns, so it must lie between
  // these two readings. They use the wall clock because StartedAt does.
  auto before = base::WallClock::now();
  ASSERT_THAT(rt.Start(base::Background(), config()), IsOk());
  auto after = base::WallClock::now();

  Status st = rt.Status();
  EXPECT_TRUE(st.Running);
  EXPECT_EQ(st.Protocol, "udp");
  EXPECT_EQ(st.Endpoint, "198.51.100.7:5000");
  ASSERT_TRUE(st.StartedAt.has_value());
  EXPECT_GE(*st.StartedAt, before);
  EXPECT_LE(*st.StartedAt, after);
  EXPECT_EQ(st.LastError, "");
  expectNoToken(st);

  Json r = record();
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["argv"], Json({standin("legacy-ready"), "-config", sessionFile(), "-ready-fd", "4"}));
  // The child recorded the text it read from the file. Building the document again from an equal
  // configuration must give the same bytes, so this proves that the file was complete before the
  // program started.
  EXPECT_EQ(r["config_text"], *BuildRuntimeConfigFile(config()));
  EXPECT_EQ(r["config_mode"], 0600);
  EXPECT_EQ(r["fd3"], identity(tunFile.get()));
  EXPECT_EQ(r["fd4_is_pipe"], true);
  EXPECT_EQ(r["fds"], Json({0, 1, 2, 3, 4}));  // nothing else leaks into the child
  // Start sets only the two output streams, so standard input has to end up on the null device.
  // Both outputs go to the daemon's standard error, which leaves standard output free of the
  // child's text.
  EXPECT_EQ(r["stdin"], r["dev_null"]);
  EXPECT_EQ(r["stdout"], identity(STDERR_FILENO));
  EXPECT_EQ(r["stderr"], identity(STDERR_FILENO));
  EXPECT_EQ(PermOf(sessionFile()), 0600u);
  EXPECT_EQ(PermOf(state), 0700u);

  const pid_t pid = recordedPid();
  EXPECT_THAT(rt.Stop(2s), IsOk());
  EXPECT_TRUE(pidGone(pid));
  EXPECT_FALSE(fs::exists(sessionFile()));
  // Equality with a default Status shows that Stop cleared the protocol, endpoint and start time
  // too, not just the running flag.
  EXPECT_EQ(rt.Status(), Status{});
}

TEST_F(RuntimeTest, ReadinessLineMayArriveInPieces) {
  Runtime rt(standin("legacy-split"), state);
  // readReadiness appends each read to the line and judges it only once a newline is there, so a
  // part of READY must not be taken for an invalid response.
  EXPECT_THAT(rt.Start(base::Background(), config()), IsOk());
  EXPECT_TRUE(rt.Status().Running);
  EXPECT_THAT(rt.Stop(2s), IsOk());
}

TEST_F(RuntimeTest, ReadinessFailuresKillTheProgramAndRemoveTheFile) {
  struct Case {
    std::string mode;
    std::string want;
  };
  // Reading stops after 256 bytes and reports the same end of file as a closed pipe, which is why
  // the long line and the early exit share a message. The silent program reaches neither end and
  // runs into ReadyTimeout.
  const std::vector<Case> cases = {
      {"legacy-error", "legacy runtime startup: bad credentials"},
      {"legacy-leak", "legacy runtime startup: server refused token [redacted]"},
      {"legacy-crlf", "legacy runtime sent invalid readiness response"},
      {"legacy-other", "legacy runtime sent invalid readiness response"},
      {"legacy-long", "legacy runtime exited before authentication readiness: end of file"},
      {"legacy-exit", "legacy runtime exited before authentication readiness: end of file"},
      {"legacy-silent", "legacy runtime authentication readiness timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Runtime rt(standin(c.mode), state);
    // The default of 25 seconds would make the silent case slow. The other modes must answer
    // within these 400 ms, or they would report the timeout instead of their own reason.
    rt.ReadyTimeout = 400ms;
    auto start = std::chrono::steady_clock::now();
    auto got = rt.Start(base::Background(), config());
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_THAT(got, HasError(c.want));
    const pid_t pid = recordedPid();
    // Without this check a program that never ran would pass the next one, as pidGone(-1) is true.
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(pidGone(pid)) << "the program was not ended";
    EXPECT_THAT(childPids(), IsEmpty());
    EXPECT_FALSE(fs::exists(sessionFile()));
    Status st = rt.Status();
    EXPECT_EQ(st, stoppedWith(c.want));
    expectNoToken(st);
    if (c.mode == "legacy-silent") {
      // The lower bound shows that Start waited the full timeout, and the upper one that ending
      // the silent program did not add a long delay.
      EXPECT_GE(took, 400ms);
      EXPECT_LT(took, 5s);
    } else {
      EXPECT_LT(took, 5s);
    }
    // The record outlives its process. Left in place, it could hand this round's pid to the next
    // one, whose checks would then pass on a process that is long gone.
    fs::remove(base::JoinPath(state, "standin.json"));
  }
}

TEST_F(RuntimeTest, NothingTheRuntimeWritesShowsTheToken) {
  // Everything written to standard error during a start and a failed start
  // (the runtime's children write there too) is captured.
  const std::string captured = tmp.Sub("stderr");
  // Text buffered before the redirection belongs to the real standard error, so it is flushed
  // first. The duplicate below keeps that stream reachable for the restore at the end.
  std::fflush(stderr);
  base::UniqueFd saved(dup(STDERR_FILENO));
  {
    auto file = base::OpenFile(captured, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_THAT(file, IsOk());
    // Descriptor 2 stays open on the capture file after the block closes the original descriptor.
    // The children inherit it, because Start routes both of their outputs to standard error.
    dup2(file->get(), STDERR_FILENO);
  }
  std::vector<std::string> texts;
  {
    // The inner block destroys the Runtime while standard error is still redirected, so output
    // from its destructor is captured too.
    Runtime rt(standin("legacy-leak"), state);
    auto got = rt.Start(base::Background(), config());
    texts.push_back(got.ok() ? "" : got.error().message());
    texts.push_back(rt.Status().LastError);
    // The binary path is read at each start, so the same Runtime can run another program next. The
    // failed start's reason has to be saved before this, because the new start clears it.
    rt.BinaryPath = standin("legacy-ready");
    EXPECT_THAT(rt.Start(base::Background(), config()), IsOk());
    Status st = rt.Status();
    texts.insert(texts.end(), {st.Protocol, st.Endpoint, st.LastError});
    EXPECT_THAT(rt.Stop(2s), IsOk());
  }
  std::fflush(stderr);
  dup2(saved.get(), STDERR_FILENO);
  // This proves that the first start failed with a redacted reason. Otherwise the search for the
  // token could succeed on empty texts that had nothing to hide.
  EXPECT_EQ(texts.front(), "legacy runtime startup: server refused token [redacted]");
  for (const std::string& text : texts) EXPECT_THAT(text, Not(HasSubstr(kToken)));
  EXPECT_THAT(::talvoro::testing::ReadFile(captured), Not(HasSubstr(kToken)));
}

TEST_F(RuntimeTest, AnExitWhileRunningIsNoticedByStatus) {
  Runtime rt(standin("legacy-later"), state);
  ASSERT_THAT(rt.Start(base::Background(), config()), IsOk());
  EXPECT_TRUE(fs::exists(sessionFile()));
  const pid_t pid = recordedPid();
  // This wait may end on the vanished pid alone. The next one holds until Status itself has taken
  // the exit, since that call is what removes the session file and stores the reason.
  ASSERT_TRUE(Eventually([&] { return pidGone(pid) || !rt.Status().Running; }, kWait));
  ASSERT_TRUE(Eventually([&] { return !rt.Status().Running; }, kWait));
  Status st = rt.Status();
  // The reason stays readable on repeated calls: once the process is taken there is no exit left
  // to collect, and lastError is kept until the next Stop or valid Start.
  EXPECT_EQ(st, stoppedWith("exit status 4"));
  EXPECT_FALSE(fs::exists(sessionFile()));
  // Stop clears the reason of the last exit.
  EXPECT_THAT(rt.Stop(2s), IsOk());
  EXPECT_EQ(rt.Status(), Status{});
}

TEST_F(RuntimeTest, TheContextBoundsTheWaitAndTheProcess) {
  {
    Runtime rt(standin("legacy-silent"), state);
    // The timeout is far above the 5 second bound below, so a Start that ignored the cancellation
    // could not pass by timing out.
    rt.ReadyTimeout = 20s;
    // Not a structured binding: the canceller captures the handle.
    auto made = base::WithCancel(base::Background());
    const base::Context ctx = made.first;
    base::CancelHandle& cancel = made.second;
    // The thread is declared after the handle it uses and is therefore joined before that handle
    // is destroyed. The 200 ms let Start reach its readiness wait.
    std::jthread canceller([&cancel] {
      std::this_thread::sleep_for(200ms);
      cancel();
    });
    auto start = std::chrono::steady_clock::now();
    // Start looks at the caller's context before it classifies the pipe's error. A cancelled start
    // thus reports the cancellation, even if the killed program's closed pipe was seen first.
    EXPECT_THAT(rt.Start(ctx, config()), HasError("context canceled"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(pidGone(recordedPid()));
    EXPECT_FALSE(fs::exists(sessionFile()));
    EXPECT_EQ(rt.Status().LastError, "context canceled");
  }
  {
    Runtime rt(standin("legacy-ready"), state);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    ASSERT_THAT(rt.Start(ctx, config()), IsOk());
    // Start has already returned, yet its context still governs the process. The kill shows up as
    // an ordinary exit, so it is a later Status call that records the signal and removes the file.
    cancel();
    ASSERT_TRUE(Eventually([&] { return !rt.Status().Running; }, kWait));
    EXPECT_EQ(rt.Status().LastError, "signal: killed");
    EXPECT_FALSE(fs::exists(sessionFile()));
  }
}

TEST_F(RuntimeTest, StatusIsAnsweredWhileAStartWaitsForReadiness) {
  Runtime rt(standin("legacy-silent"), state);
  rt.ReadyTimeout = 1500ms;
  base::Result<void> started = base::Ok();
  // The thread writes started, which may be read only after the join below. It is declared last,
  // so an early return from the test also joins it before rt and started go away.
  std::jthread starter([&] { started = rt.Start(base::Background(), config()); });
  // The stand-in records itself once it runs, so Start is in its wait now.
  ASSERT_TRUE(Eventually([&] { return recordedPid() > 0; }, kWait));
  auto slowest = std::chrono::steady_clock::duration::zero();
  // Ten calls with pauses of 20 ms take about 200 ms, well inside the 1500 ms wait. Start holds mu
  // all that time, so a Status that needed mu would block and push slowest over its limit.
  for (int i = 0; i < 10; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    Status st = rt.Status();
    slowest = std::max(slowest, std::chrono::steady_clock::now() - t0);
    // The process exists by now but is handed to cmd only after it reports ready, so Status must
    // not call it running yet.
    EXPECT_FALSE(st.Running);
    EXPECT_EQ(st.LastError, "");
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LT(slowest, 200ms);
  starter.join();
  EXPECT_THAT(started, HasError("legacy runtime authentication readiness timed out"));
}

TEST_F(RuntimeTest, ANewStartReplacesTheRunningProcess) {
  Runtime rt(standin("legacy-ready"), state);
  ASSERT_THAT(rt.Start(base::Background(), config()), IsOk());
  // The pid has to be read before the second start, because the new program writes its record to
  // the same place.
  const pid_t first = recordedPid();
  Config second = config();
  second.Server = "2001:db8::5";
  second.Port = 443;
  ASSERT_THAT(rt.Start(base::Background(), second), IsOk());
  const pid_t next = recordedPid();
  // The old process is stopped and reaped before the new session file is written. In the other
  // order, removing the old file would delete the new one, as both have the same path.
  EXPECT_TRUE(pidGone(first));
  EXPECT_NE(next, first);
  EXPECT_FALSE(pidGone(next));
  Status st = rt.Status();
  EXPECT_TRUE(st.Running);
  EXPECT_EQ(st.Endpoint, "[2001:db8::5]:443");
  EXPECT_TRUE(fs::exists(sessionFile()));
  EXPECT_THAT(rt.Stop(2s), IsOk());
  EXPECT_TRUE(pidGone(next));
}

TEST_F(RuntimeTest, StopEndsAProgramThatIgnoresSigtermAfterTheGrace) {
  Runtime rt(standin("legacy-stubborn"), state);
  ASSERT_THAT(rt.Start(base::Background(), config()), IsOk());
  const pid_t pid = recordedPid();
  auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(rt.Stop(300ms), IsOk());
  auto took = std::chrono::steady_clock::now() - start;
  // At least 300 ms shows that SIGTERM did not end the program and the whole grace was spent; the
  // upper bound shows that SIGKILL followed.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(pidGone(pid));
  EXPECT_FALSE(fs::exists(sessionFile()));
  // A stopped runtime stops again without doing anything.
  EXPECT_THAT(rt.Stop(2s), IsOk());
  EXPECT_EQ(rt.Status(), Status{});
}

TEST_F(RuntimeTest, DestroyingTheRuntimeEndsTheProgramAndRemovesTheFile) {
  pid_t pid = -1;
  {
    // No Stop is called: leaving the block runs the destructor, which has to kill the process and
    // delete the file. The pid is copied to the outer variable so it can still be checked
    // afterwards.
    Runtime rt(standin("legacy-ready"), state);
    ASSERT_THAT(rt.Start(base::Background(), config()), IsOk());
    pid = recordedPid();
  }
  EXPECT_TRUE(pidGone(pid));
  EXPECT_FALSE(fs::exists(sessionFile()));
}

TEST_F(RuntimeTest, AvailableLooksTheProgramUp) {
  const std::string bin = tmp.Sub("bin");
  fs::create_symlink(standinPath(), bin + "/talvoro-legacy");
  ::talvoro::testing::WriteFile(tmp.Sub("plain"), "data\n", 0644);
  struct Case {
    std::string binaryPath;
    std::string path;  // PATH during the check
    bool want;
  };
  // A bare name is looked up in PATH, and a blank one stands for talvoro-legacy. The state
  // directory does not exist yet, so as PATH it finds nothing, while the third row succeeds with
  // it because a path with a slash needs no lookup.
  const std::vector<Case> cases = {
      {"", bin, true},
      {"  ", tmp.Sub("state"), false},
      {" " + bin + "/talvoro-legacy ", tmp.Sub("state"), true},
      {"talvoro-legacy", bin, true},
      {tmp.Sub("plain"), bin, true},  // an absolute path's permission bits are not looked at
      {bin, bin, false},              // a directory
      {tmp.Sub("missing"), bin, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.binaryPath);
    ScopedEnv env("PATH", c.path);
    EXPECT_EQ(Runtime(c.binaryPath, state).Available(), c.want);
  }
}

TEST_F(RuntimeTest, FailuresBeforeTheProgramRunsLeaveNoFileAndNoLastError) {
  {
    // The binary path is a directory here, so Start gives up before it writes the session file.
    // LastError stays empty in all three blocks, because startLocked sets it only when the
    // readiness wait fails.
    Runtime rt(tmp.Sub("bin"), state);
    EXPECT_THAT(rt.Start(base::Background(), config()),
                HasError("legacy runtime binary unavailable: " + tmp.Sub("bin")));
    EXPECT_FALSE(fs::exists(sessionFile()));
    EXPECT_EQ(rt.Status(), Status{});
  }
  {
    // Counts as available, but cannot be run.
    ::talvoro::testing::WriteFile(tmp.Sub("plain"), "data\n", 0644);
    Runtime rt(tmp.Sub("plain"), state);
    EXPECT_THAT(rt.Start(base::Background(), config()), HasErrorContaining("fork/exec " + tmp.Sub("plain")));
    // The session file had been written before the launch failed, so its absence shows that the
    // deferred removal ran on this way out.
    EXPECT_FALSE(fs::exists(sessionFile()));
    EXPECT_EQ(rt.Status(), Status{});
  }
  {
    // The state directory cannot be made.
    ::talvoro::testing::WriteFile(tmp.Sub("file"), "x", 0600);
    // The parent of the state directory is a regular file, so the directory cannot be created and
    // the program is never launched.
    Runtime rt(standin("legacy-ready"), tmp.Sub("file/legacy"));
    EXPECT_THAT(rt.Start(base::Background(), config()), HasErrorContaining("Not a directory"));
    EXPECT_EQ(rt.Status(), Status{});
  }
}

TEST_F(RuntimeTest, AnInvalidConfigurationChangesNothing) {
  Runtime rt(standin("legacy-error"), state);
  EXPECT_THAT(rt.Start(base::Background(), config()), HasError("legacy runtime startup: bad credentials"));
  Config bad = config();
  bad.Port = 0;
  // Validation comes before the lock and before the old process is stopped. A refused
  // configuration therefore keeps the earlier reason here and, further down, leaves the running
  // process untouched.
  EXPECT_THAT(rt.Start(base::Background(), bad), HasError("legacy runtime invalid port: 0"));
  EXPECT_EQ(rt.Status().LastError, "legacy runtime startup: bad credentials");

  rt.BinaryPath = standin("legacy-ready");
  ASSERT_THAT(rt.Start(base::Background(), config()), IsOk());
  const pid_t pid = recordedPid();
  EXPECT_THAT(rt.Start(base::Background(), bad), HasError("legacy runtime invalid port: 0"));
  EXPECT_TRUE(rt.Status().Running);
  EXPECT_FALSE(pidGone(pid));
  EXPECT_THAT(rt.Stop(2s), IsOk());
}

// ---------------------------------------------------------------------------
// The fallback directory under TMPDIR

class FallbackDirTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    fs::create_directories(tmpdir);
    // Only the parent is created above. The directory itself is left for each test or for Start to
    // make, and state points at it so the inherited helpers look where the fallback places its
    // files.
    state = base::JoinPath(tmpdir, "talvoro-legacy");
  }
  std::string tmpdir = tmp.Sub("tmp");
};

TEST_F(FallbackDirTest, IsCreatedPrivateAndUsed) {
  ScopedEnv env("TMPDIR", tmpdir);
  // A state directory of blanks is trimmed to nothing and so selects the fallback under TMPDIR.
  Runtime rt(standin("legacy-ready"), " ");
  ASSERT_THAT(rt.Start(base::Background(), config()), IsOk());
  EXPECT_EQ(record()["argv"][2], sessionFile());
  EXPECT_EQ(PermOf(state), 0700u);
  EXPECT_EQ(PermOf(sessionFile()), 0600u);
  EXPECT_EQ(base::Lstat(state)->st_uid, geteuid());
  EXPECT_THAT(rt.Stop(2s), IsOk());
  EXPECT_FALSE(fs::exists(sessionFile()));

  // A directory of our own with the right mode is used again.
  ASSERT_THAT(rt.Start(base::Background(), config()), IsOk());
  EXPECT_THAT(rt.Stop(2s), IsOk());
}

TEST_F(FallbackDirTest, IsRefusedUnlessItIsOursAndPrivate) {
  const std::string elsewhere = tmp.Sub("elsewhere");
  fs::create_directories(elsewhere);
  // The link's target is private and ours, so the link itself is the only ground for refusing it.
  fs::permissions(elsewhere, fs::perms::owner_all, fs::perm_options::replace);
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string want;
  };
  std::vector<Case> cases = {
      {"symbolic link", [&] { fs::create_directory_symlink(elsewhere, state); },
       "legacy runtime state directory must not be a symlink: " + state},
      {"regular file", [&] { ::talvoro::testing::WriteFile(state, "", 0700); },
       "legacy runtime state directory is not a directory: " + state},
      {"open to others",
       [&] {
         fs::create_directory(state);
         fs::permissions(state,
                         fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec,
                         fs::perm_options::replace);
       },
       "legacy runtime state directory " + state + " has unsafe permissions: drwxr-xr-x"},
      {"sticky",
       [&] {
         fs::create_directory(state);
         // The check compares all bits under 07777, so 01700 differs from the required 0700 even
         // though group and others have no access.
         chmod(state.c_str(), 01700);
       },
       "legacy runtime state directory " + state + " has unsafe permissions: dtrwx------"},
  };
  // Giving a directory to another user needs root, so the row exists only then. Its mode is
  // exactly 0700, which leaves the owner as the only fault.
  if (geteuid() == 0) {
    cases.push_back({"owned by another user",
                     [&] {
                       fs::create_directory(state);
                       chmod(state.c_str(), 0700);
                       ASSERT_EQ(chown(state.c_str(), 65534, 65534), 0);
                     },
                     "legacy runtime state directory " + state + " is owned by uid 65534, not 0"});
  }
  ScopedEnv env("TMPDIR", tmpdir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs the name to be free. For the symbolic link this removes the link and leaves
    // its target, which the later check still lists.
    fs::remove_all(state);
    c.make();
    Runtime rt(standin("legacy-ready"), "");
    EXPECT_THAT(rt.Start(base::Background(), config()), HasError(c.want));
    EXPECT_EQ(rt.Status(), Status{});
    // A refusal that came only after writing through the link would leave the session file in the
    // target directory.
    EXPECT_THAT(::talvoro::testing::NamesStartingWith(elsewhere, ""), IsEmpty());
    // is_directory follows links, so the link case is excluded separately. The regular file case
    // has no directory to look into.
    if (fs::is_directory(state) && !fs::is_symlink(state)) {
      EXPECT_FALSE(fs::exists(sessionFile()));
    }
  }
  fs::remove_all(state);
}

TEST_F(FallbackDirTest, AStaleLinkInPlaceOfTheFileIsNotFollowed) {
  fs::create_directory(state);
  // create_directory leaves the mode to the creation mask, and anything but exactly 0700 would be
  // refused before the link is reached.
  chmod(state.c_str(), 0700);
  const std::string victim = tmp.Sub("victim");
  ::talvoro::testing::WriteFile(victim, "keep\n", 0644);
  fs::create_symlink(victim, sessionFile());
  ScopedEnv env("TMPDIR", tmpdir);
  Runtime rt(standin("legacy-ready"), "");
  ASSERT_THAT(rt.Start(base::Background(), config()), IsOk());
  // writeSessionFile unlinks the name, which removes the link and not its target, and then creates
  // the file exclusively. Had the link been followed, the target would hold the token and have
  // mode 0600.
  EXPECT_EQ(::talvoro::testing::ReadFile(victim), "keep\n");
  EXPECT_EQ(PermOf(victim), 0644u);
  EXPECT_FALSE(fs::is_symlink(sessionFile()));
  EXPECT_EQ(PermOf(sessionFile()), 0600u);
  EXPECT_EQ(record()["config_text"], *BuildRuntimeConfigFile(config()));
  EXPECT_THAT(rt.Stop(2s), IsOk());
  // Stop removes the session file by its path, which is a regular file by now, so the former
  // target must survive this as well.
  EXPECT_TRUE(fs::exists(victim));
}

TEST(LegacySessionFile, AStaleFileIsReplacedWithAPrivateOne) {
  TempDir tmp;
  const std::string path = tmp.Sub("runtime-session.json");
  ::talvoro::testing::WriteFile(path, "old content that is longer\n", 0644);
  auto dir = base::OpenFile(tmp.path().string(), O_RDONLY | O_DIRECTORY);
  ASSERT_THAT(dir, IsOk());
  // The old content is longer than the new four bytes, so overwriting without truncation would
  // leave a tail. The old mode was 0644, so 0600 below also shows that a new file took its place.
  ASSERT_THAT(writeSessionFile(dir->get(), "runtime-session.json", path, "new\n"), IsOk());
  EXPECT_EQ(::talvoro::testing::ReadFile(path), "new\n");
  EXPECT_EQ(PermOf(path), 0600u);
}

// ---------------------------------------------------------------------------
// A real TUN device as descriptor 3.

class PrivilegedLegacyTunTest : public RuntimeTest {};

TEST_F(PrivilegedLegacyTunTest, DescriptorThreeIsTheTunDevice) {
  TALVORO_REQUIRE_SANDBOX();
  // The kernel replaces %d with a free number, so the real name is known only from the opened
  // device, and the checks use dev->Name instead of the pattern.
  auto dev = tun::Open("lgtest%d");
  ASSERT_THAT(dev, IsOk());
  Config c = config();
  c.TunName = dev->Name;
  // The device keeps ownership of this descriptor and the child gets its own copy. It must still
  // be open after Start, since its identity is compared with the child's below.
  c.TunFile = dev->DeviceFile();
  Runtime rt(standin("legacy-ready"), state);
  ASSERT_THAT(rt.Start(base::Background(), c), IsOk());
  Json r = record();
  EXPECT_EQ(r["fd3_tun_name"], dev->Name);
  EXPECT_EQ(r["fd3"], identity(dev->DeviceFile()));
  auto session = base::DecodeOne(r["config_text"].get<std::string>());
  ASSERT_THAT(session, IsOk());
  EXPECT_EQ((*session)["tun_name"], dev->Name);
  // The number is the child's descriptor, so it is 3 whatever number the device has in this
  // process.
  EXPECT_EQ((*session)["tun_fd"], 3);
  EXPECT_THAT(rt.Stop(2s), IsOk());
  EXPECT_THAT(dev->Close(), IsOk());
}

}  // namespace
}  // namespace talvoro::legacy
