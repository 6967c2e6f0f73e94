#include "daemon/server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "base/process.h"
#include "base/socket.h"
#include "daemon/control_socket.h"
#include "daemon/server_fixture_for_test.h"
#include "ipc/client.h"
#include "netops/store.h"
#include "tests/testing.h"

namespace talvoro::daemon {
namespace {

using namespace std::chrono_literals;
using ::talvoro::testing::Eventually;
using ::talvoro::testing::HasError;
using ::talvoro::testing::HasErrorContaining;
using ::talvoro::testing::IsOk;
using ::talvoro::testing::ReadFile;
using ::talvoro::testing::TempDir;
using ::talvoro::testing::WriteFile;

using fakes::RunningServer;
using fakes::TestServer;

TEST(DaemonLock, SecondHolderIsRefusedAndPidIsWritten) {
  TempDir dir;
  std::string path = dir.Sub("state/talvorod.lock");
  // A lock file left by a crashed daemon still holds its old process id.
  std::filesystem::create_directories(dir.Sub("state"));
  // Longer than any process id line, so a write that did not truncate the file would leave part of
  // this text behind and fail the exact comparison below.
  WriteFile(path, "999999999\nleftover\n");

  auto first = acquireDaemonLock(path);
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(ReadFile(path), fmt::format("{}\n", getpid()));

  // The refusal is expected inside one process. A lock owned by the process, such as a POSIX fcntl
  // record lock, would not do: the second request would succeed.
  EXPECT_THAT(acquireDaemonLock(path), HasError("another talvorod instance already holds " + path));
  ASSERT_THAT(first->Close(), IsOk());
  EXPECT_THAT(first->Close(), IsOk());  // closing twice does nothing
  // Closing gives up the lock but keeps the file, so the mere presence of a lock file must not
  // stop the next start.
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_THAT(acquireDaemonLock(path), IsOk());

  EXPECT_THAT(acquireDaemonLock("  "), HasError("daemon lock path is empty"));
}

TEST(DaemonLock, CreatesParentWithMode0750AndFile0600) {
  TempDir dir;
  std::string path = dir.Sub("a/b/talvorod.lock");
  auto lock = acquireDaemonLock(path);
  ASSERT_THAT(lock, IsOk());
  struct stat st {};
  ASSERT_EQ(stat(dir.Sub("a/b").c_str(), &st), 0);
  // The mask 07777 keeps the set-id and sticky bits in the comparison, so the mode must be exactly
  // 0750 with none of them set.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(RemoveSocketPath, OnlySocketsAreRemoved) {
  TempDir dir;
  // A path that does not exist is a success, which is the normal case on a first start.
  EXPECT_THAT(removeSocketPath(dir.Sub("missing")), IsOk());

  std::string file = dir.Sub("file");
  WriteFile(file, "keep");
  EXPECT_THAT(removeSocketPath(file), HasError("refusing to remove non-socket path: " + file));
  EXPECT_EQ(ReadFile(file), "keep");

  std::string link = dir.Sub("link");
  std::string sock = dir.Sub("sock");
  {
    auto listener = base::ListenUnix(sock);
    ASSERT_THAT(listener, IsOk());
  }
  ASSERT_EQ(symlink(sock.c_str(), link.c_str()), 0);
  // A symbolic link to a socket is not itself a socket: left alone.
  EXPECT_THAT(removeSocketPath(link), HasError("refusing to remove non-socket path: " + link));
  EXPECT_THAT(removeSocketPath(sock), IsOk());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(sock)));
}

TEST(LookupGroupID, NumbersNamesAndErrors) {
  EXPECT_EQ(*defaultLookupGroupID("0"), 0u);
  // Blanks around the value are dropped before it is read as a number.
  EXPECT_EQ(*defaultLookupGroupID(" 42 "), 42u);
  EXPECT_EQ(*defaultLookupGroupID("root"), 0u);
  // A negative number is refused as a number and not looked up as a group name.
  EXPECT_THAT(defaultLookupGroupID("-1"), HasError("socket group id must be non-negative: -1"));
  EXPECT_THAT(defaultLookupGroupID(" "), HasError("socket group is empty"));
  // Only the start of the message is compared; the text after the colon comes from the failed
  // lookup.
  EXPECT_THAT(defaultLookupGroupID("no-such-group-xyz"),
              HasErrorContaining("lookup socket group \"no-such-group-xyz\": "));
}

// Whether something (the control socket) appears at `path` within 5 s.
bool WaitForPath(const std::string& path) {
  // symlink_status does not follow a final link, so a dangling link also counts as something at
  // the path.
  return Eventually([&] { return std::filesystem::exists(std::filesystem::symlink_status(path)); }, 5s);
}

// Sends one command under its own 5 s limit. A refusal by the daemon still passes the IsOk check,
// because it arrives as a reply with OK false; only a failed exchange fails the test, and then the
// caller gets a default Response it can go on reading.
ipc::Response Call(const std::string& socket, const std::string& command) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 5s);
  auto resp = ipc::Send(ctx, socket, command, "", std::nullopt, std::nullopt);
  EXPECT_THAT(resp, IsOk());
  return resp.ok() ? *resp : ipc::Response{};
}

TEST(Server, ServesStatusAndRefusesUnknownCommands) {
  TestServer t([](Options& o) { o.AccessURL = " https://adapter.example.net "; });
  ASSERT_NE(t.server, nullptr);
  const TempDir& dir = t.dir;
  const Options& o = t.options;
  RunningServer running(*t.server);
  ASSERT_TRUE(WaitForPath(o.SocketPath));

  struct stat st {};
  ASSERT_EQ(stat(o.SocketPath.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  ASSERT_EQ(stat(dir.Sub("run").c_str(), &st), 0);
  // The directory may be passed through by everyone; the socket's 0660 decides who can connect,
  // since on Linux connecting takes write permission on the socket.
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  ipc::Response status = Call(o.SocketPath, "status");
  EXPECT_TRUE(status.OK);
  ASSERT_TRUE(status.Status.has_value());
  EXPECT_EQ(status.Status->State, "disconnected");
  EXPECT_TRUE(status.Status->AccessURLConfigured);
  EXPECT_FALSE(status.Status->AccessAdapterAuto);
  EXPECT_EQ(status.Status->NetopsMode, "disabled");
  EXPECT_EQ(status.Status->TunName, "talvoro0");

  // Command names are matched with their case, and an empty command is unknown as well: its
  // message ends right after "unknown command: ".
  for (std::string command : {"Status", "bogus", ""}) {
    ipc::Response unknown = Call(o.SocketPath, command);
    EXPECT_FALSE(unknown.OK);
    EXPECT_EQ(unknown.Error, "unknown command: " + command);
    EXPECT_FALSE(unknown.Status.has_value());
  }

  // Stop joins the thread, so the checks below see a finished shutdown. A loop ended by
  // cancellation returns success, not an error.
  EXPECT_THAT(running.Stop(), IsOk());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(o.SocketPath)));
  // The lock was released: a new instance can start.
  EXPECT_THAT(acquireDaemonLock(o.StateDir + "/talvorod.lock"), IsOk());
}

TEST(Server, RefusesANonSocketAtTheSocketPath) {
  TestServer t;
  ASSERT_NE(t.server, nullptr);
  const TempDir& dir = t.dir;
  const Options& o = t.options;
  std::filesystem::create_directories(dir.Sub("run"));
  WriteFile(o.SocketPath, "not a socket");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Nothing cancels this context, so Run has to return by itself. The file must survive unchanged,
  // and the lock must be free again after the failure.
  EXPECT_THAT(t.server->Run(ctx), HasError("refusing to remove non-socket path: " + o.SocketPath));
  EXPECT_EQ(ReadFile(o.SocketPath), "not a socket");
  EXPECT_THAT(acquireDaemonLock(o.StateDir + "/talvorod.lock"), IsOk());
}

TEST(Server, SocketGroupErrorsRemoveTheSocket) {
  TestServer t([](Options& o) { o.SocketGroup = " vpn "; });
  ASSERT_NE(t.server, nullptr);
  // A copy, because the group is changed below for a second server on the same directories.
  Options o = t.options;
  auto& server = t.server;
  std::string seenGroup;
  server->lookupGroupID = [&](const std::string& group) -> base::Result<gid_t> {
    seenGroup = group;
    return gid_t{4321};
  };
  // Fails with a fixed errno, so the error path runs the same with or without root.
  server->chownSocket = [](const std::string& path, gid_t gid) -> base::Result<void> {
    return base::Error::PathErrno(EPERM, "chown", fmt::format("{} (gid {})", path, gid));
  };
  auto [ctx, cancel] = base::WithCancel(base::Background());
  EXPECT_THAT(server->Run(ctx),
              HasError(fmt::format("set control socket group \"vpn\": chown {} (gid 4321): Operation not permitted",
                                   o.SocketPath)));
  // The blanks around " vpn " are gone before the lookup sees the name, and the error message
  // quotes the trimmed form too.
  EXPECT_EQ(seenGroup, "vpn");
  // The chown error names the socket's path, so this failure comes when the socket is due to exist
  // already; Run must not leave it behind.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(o.SocketPath)));

  server->lookupGroupID = nullptr;  // the default lookup
  o.SocketGroup = "-1";
  auto negative = Server::New(o);
  ASSERT_THAT(negative, IsOk());
  EXPECT_THAT((*negative)->Run(ctx), HasError("socket group id must be non-negative: -1"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(o.SocketPath)));
}

TEST(Server, NewRefusesInvalidOptionsWithoutTouchingFiles) {
  TempDir dir;
  Options o = TestServer::OptionsIn(dir);
  // Only the capital letter makes the value invalid: mode names are matched with their case.
  o.TunMode = "Open";
  EXPECT_THAT(Server::New(o), HasError("invalid TUN mode: Open"));
  // Starts again from valid options, so that the TUN mode's error cannot hide the one for the
  // netops mode.
  o = TestServer::OptionsIn(dir);
  o.NetopsMode = "Apply";
  EXPECT_THAT(Server::New(o), HasError("invalid netops mode: Apply"));
  // New checks the options before it creates anything, so neither directory may exist now.
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("state")));
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("run")));
}

TEST(Server, NewRefusesAnInvalidNetopsStateFile) {
  TempDir dir;
  Options o = TestServer::OptionsIn(dir);
  std::filesystem::create_directories(dir.Sub("state/netops"));
  std::string statePath = dir.Sub("state/netops/state.json");
  WriteFile(statePath, "{not json");
  auto server = Server::New(o);
  // The netops mode is left at its default, which the status test reports as "disabled"; the
  // recorded state is parsed all the same, and broken JSON stops the server from being built.
  EXPECT_THAT(server, HasErrorContaining("json: "));
  EXPECT_EQ(ReadFile(statePath), "{not json");  // left for a person to look at
}

// The state directory and each one under it that the daemon uses is
// checked before anything in them is read.
TEST(Server, NewRefusesStateDirectoriesOthersCouldChange) {
  namespace fs = std::filesystem;
  // One way to make a state directory unacceptable. `spoil` gets the path of the state directory,
  // changes something at or below it and returns the exact error New should give.
  struct Case {
    const char* name;
    std::function<std::string(const std::string& state)> spoil;  // returns the expected message
  };
  const std::vector<Case> cases = {
      {"state directory is a link",
       [](const std::string& state) {
         // The contents stay intact behind the link, so the link itself is the only reason for the
         // refusal.
         fs::rename(state, state + ".real");
         fs::create_directory_symlink(state + ".real", state);
         return "state directory " + state + " must not be a symlink";
       }},
      {"netops is group-writable",
       [](const std::string& state) {
         // Uses chmod because the umask could take bits away from a mode given at creation. In
         // 0770 the group's write bit alone is enough for a refusal.
         EXPECT_EQ(chmod((state + "/netops").c_str(), 0770), 0);
         return "state directory " + state + "/netops is writable by group or others: drwxrwx---";
       }},
      {"the dnsmasq backups are open to everyone",
       [](const std::string& state) {
         fs::create_directories(state + "/netops/dnsmasq");
         // In 0757 the group has r-x and others have rwx, shown as drwxr-xrwx: this row covers the
         // write bit of others without the group's.
         EXPECT_EQ(chmod((state + "/netops/dnsmasq").c_str(), 0757), 0);
         return "state directory " + state + "/netops/dnsmasq is writable by group or others: drwxr-xrwx";
       }},
      {"xray is a file",
       [](const std::string& state) {
         // The expected text includes the mode WriteFile gives a new file, 0600; the leading dash
         // marks a regular file.
         WriteFile(state + "/xray", "");
         return "state directory " + state + "/xray is not a directory: -rw-------";
       }},
      {"legacy belongs to another user",
       [](const std::string& state) {
         fs::create_directories(state + "/legacy");
         // Without root this row exercises the symlink rule instead of the ownership rule.
         if (geteuid() != 0) {
           // Only root can give a directory away: a link to one of root's.
           fs::remove(state + "/legacy");
           fs::create_directory_symlink("/", state + "/legacy");
           return "state directory " + state + "/legacy must not be a symlink";
         }
         // Reached only as root, which is why the message compares the owner 65534 with uid 0.
         EXPECT_EQ(chown((state + "/legacy").c_str(), 65534, 65534), 0);
         return "state directory " + state + "/legacy is owned by uid 65534, not 0";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Options o = TestServer::OptionsIn(dir);
    o.NetopsMode = "apply";
    // Made before `spoil` runs, since the chmod on netops needs it to exist.
    fs::create_directories(o.StateDir + "/netops");
    // A recorded plan that must not even be read.
    const std::string statePath = o.StateDir + "/netops/state.json";
    WriteFile(statePath, "{not json");
    const std::string want = c.spoil(o.StateDir);
    // The exact match also proves the order: had New parsed state.json before checking the
    // directories, the error would be about JSON instead.
    EXPECT_THAT(Server::New(o), HasError(want));
  }

  // Missing directories pass: the daemon makes them itself.
  TempDir dir;
  EXPECT_THAT(Server::New(TestServer::OptionsIn(dir)), IsOk());
  // New accepts missing directories without creating them, so a server that is built but never run
  // leaves nothing on disk.
  EXPECT_FALSE(fs::exists(dir.Sub("state")));
}

// A state directory made by someone else after New is refused when Run
// takes it up, before the control socket exists.
TEST(Server, RunChecksTheStateDirectoryAgain) {
  TestServer t;
  ASSERT_NE(t.server, nullptr);
  const Options& o = t.options;
  auto& server = t.server;
  std::filesystem::create_directories(o.StateDir + "/netops");
  // New has already passed, because the directory did not exist then. chmod sets 0777 exactly,
  // whatever the umask is.
  ASSERT_EQ(chmod((o.StateDir + "/netops").c_str(), 0777), 0);
  auto ctx = base::Background();
  EXPECT_THAT(server->Run(ctx),
              HasError("state directory " + o.StateDir + "/netops is writable by group or others: drwxrwxrwx"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(o.SocketPath)));
}

TEST(Server, StatusStateRules) {
  // Makes local time UTC for the whole process, so the expected strings hold on a host in any
  // zone; tzset makes the C library read the new value.
  setenv("TZ", "UTC0", 1);
  tzset();
  // 1797224999 is 2026-12-14T05:09:59Z. The legacy start is 60 s later, 05:10:59, so the two
  // runtimes can be told apart by their times.
  auto xrayStart = std::chrono::system_clock::time_point(std::chrono::seconds(1797224999));
  auto legacyStart = xrayStart + 60s;
  // The three flags say which runtimes report that they are running; `state` and `startedAt` are
  // what the status must derive from them and from the tun2socks mode.
  struct Case {
    const char* name;
    std::string tun2socksMode;
    bool xray, tun2socks, legacy;
    std::string state, startedAt;
  };
  // A running legacy runtime decides the state before anything else. Otherwise Xray must run for
  // any state but "disconnected", and a stopped tun2socks degrades it only in mode "external": the
  // second and third rows have the same flags and differ only in that mode. startedAt belongs to
  // the runtime that decided the state, so "legacy wins" expects 05:10:59 although Xray runs too.
  for (const Case& c : std::vector<Case>{
           {"nothing running", "disabled", false, false, false, "disconnected", ""},
           {"xray only", "disabled", true, false, false, "xray-running", "2026-12-14T05:09:59Z"},
           {"tun2socks exited", "external", true, false, false, "degraded-data-plane", "2026-12-14T05:09:59Z"},
           {"full data plane", "external", true, true, false, "xray-running", "2026-12-14T05:09:59Z"},
           {"legacy wins", "external", true, false, true, "legacy-running", "2026-12-14T05:10:59Z"},
       }) {
    TestServer t([&](Options& o) { o.Tun2SocksMode = c.tun2socksMode; });
    ASSERT_NE(t.server, nullptr);
    t.xray->s = {c.xray, 2080, "/state/xray/client.json", xrayStart};
    t.tun2socks->s = {c.tun2socks, "socks5://127.0.0.1:2080", std::nullopt, ""};
    t.legacy->s = {c.legacy, "tcp", "192.0.2.1:443", legacyStart, ""};
    ipc::Status s = t.server->status();
    EXPECT_EQ(s.State, c.state) << c.name;
    EXPECT_EQ(s.StartedAt, c.startedAt) << c.name;
    EXPECT_EQ(s.XrayRunning, c.xray) << c.name;
    EXPECT_EQ(s.Tun2SocksRunning, c.tun2socks) << c.name;
    EXPECT_EQ(s.Tun2SocksStartedAt, "") << c.name;
    // Reported in each row, also where the legacy runtime is not running; StartedAt is the field
    // that depends on the state. The SOCKS port below is passed on in the same way.
    EXPECT_EQ(s.LegacyStartedAt, "2026-12-14T05:10:59Z") << c.name;
    EXPECT_EQ(s.LocalSocksPort, 2080) << c.name;
    // With no access URL set the adapter counts as automatic; the status test above sets one and
    // expects both flags the other way round.
    EXPECT_TRUE(s.AccessAdapterAuto) << c.name;
    EXPECT_FALSE(s.AccessURLConfigured) << c.name;
  }
}

// The program as a whole: second instance, SIGTERM, exit statuses.
TEST(TalvorodServing, SecondInstanceSignalsAndExitStatus) {
  TempDir dir;
  std::string bin = ::talvoro::testing::BuildPath("src/cmd/talvorod/talvorod");
  std::vector<std::string> args = {bin, "-state-dir", dir.Sub("state"), "-socket", dir.Sub("run/d.sock")};
  auto first = base::Spawn({.argv = args});
  ASSERT_THAT(first, IsOk());
  // Once the socket exists the first instance holds the lock, so the second one is sure to be the
  // loser.
  ASSERT_TRUE(WaitForPath(dir.Sub("run/d.sock")));

  // One 10 s limit covers the two captured runs and the wait for the first instance, so a program
  // that hangs fails the test instead of blocking it.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
  auto second = base::RunCapture(ctx, args, std::nullopt);
  ASSERT_THAT(second, IsOk());
  // A start that fails on the lock exits with 1; an invalid option, further down, exits with 2.
  EXPECT_EQ(second->state.exit_code, 1);
  EXPECT_EQ(second->output,
            "talvorod: another talvorod instance already holds " + dir.Sub("state/talvorod.lock") + "\n");
  // The second instance must give up before it clears the socket path, or it would cut off the
  // first. The status call shows that the first still answers there.
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(dir.Sub("run/d.sock"))));
  EXPECT_TRUE(Call(dir.Sub("run/d.sock"), "status").OK);

  ASSERT_THAT(first->Signal(SIGTERM), IsOk());
  auto exited = first->Wait(ctx);
  ASSERT_THAT(exited, IsOk());
  // SIGTERM is an orderly stop: the program ends with status 0 instead of dying from the signal,
  // and removes its socket.
  EXPECT_EQ(exited->String(), "exit status 0");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir.Sub("run/d.sock"))));

  // A refused start leaves nothing behind.
  auto refused = base::RunCapture(
      ctx, {bin, "-state-dir", dir.Sub("other"), "-socket", dir.Sub("o/d.sock"), "-kill-switch", "pf"}, std::nullopt);
  ASSERT_THAT(refused, IsOk());
  EXPECT_EQ(refused->state.exit_code, 2);
  EXPECT_EQ(refused->output, "talvorod: invalid kill switch mode: pf\n");
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("other")));
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("o")));
}

// A recorded rollback list naming anything the plans never write keeps the
// daemon from starting, and nothing in it runs.
TEST(TalvorodServing, RefusesARollbackListWithForeignCommands) {
  TempDir dir;
  const std::string bin = ::talvoro::testing::BuildPath("src/cmd/talvorod/talvorod");
  const std::string state = dir.Sub("state");
  const std::string statePath = state + "/netops/state.json";
  const std::string marker = dir.Sub("marker");
  // A command to plant in the recorded rollback, and the end of the error message it must cause.
  struct Case {
    const char* name;
    netops::Command command;
    std::string reason;
  };
  // The first two rows would create the marker directly if they ran. The others use programs the
  // daemon does run itself, with arguments that write elsewhere, start another program or read
  // commands from a file, so checking the program's name alone would not catch them.
  const Case cases[] = {
      {"a program of its own", {"touch", {marker}, false}, R"(runs "touch", which this daemon's plans never run)"},
      {"a shell script of its own",
       {"sh", {"-c", "touch \"$1\"", "sh", marker}, false},
       R"(runs "sh" with a script this daemon does not write)"},
      {"resolv.conf written over another file",
       {"talvoro-resolvconf", {"restore", marker, state + "/netops/resolv.conf.backup"}, false},
       R"(runs "talvoro-resolvconf" with arguments other than restore /etc/resolv.conf )" + state +
           "/netops/resolv.conf.backup"},
      {"a program in another namespace",
       {"ip", {"netns", "exec", "tv", "touch", marker}, false},
       R"(runs "ip" with arguments this daemon's plans never pass)"},
      {"a batch file",
       {"ip", {"-batch", marker + ".batch"}, false},
       R"(runs "ip" with arguments this daemon's plans never pass)"},
      {"a firewall file",
       {"nft", {"-f", marker + ".nft"}, false},
       R"(runs "nft" with arguments this daemon's plans never pass)"},
  };
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(state + "/netops");
    // The list opens with an acceptable command, so a check of the first entry alone would miss
    // the planted one. Entries are counted from 0, which makes the planted one "command 1" in the
    // message.
    WriteFile(statePath, netops::encodeState(netops::persistedState{
                             .Applied = true,
                             .ActivePlan = "full-tunnel",
                             .Rollback = {{"ip", {"link", "set", "dev", "talvoro0", "down"}, true}, c.command},
                         }));
    auto refused = base::RunCapture(
        ctx, {bin, "-state-dir", state, "-socket", dir.Sub("run/d.sock"), "-netops", "apply"}, std::nullopt);
    ASSERT_THAT(refused, IsOk());
    EXPECT_EQ(refused->state.exit_code, 2);
    EXPECT_EQ(refused->output,
              "talvorod: netops state file " + statePath + ": persisted rollback command 1 " + c.reason + "\n");
    // The list is checked before any of it runs and before the socket's directory is made. The
    // state file stays, so the record of what was applied is not lost.
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_FALSE(std::filesystem::exists(dir.Sub("run")));
    EXPECT_TRUE(std::filesystem::exists(statePath));
  }
}

// Needs root: the socket's group really changes, inside the sandbox.
TEST(PrivilegedServer, SocketGroupIsApplied) {
  TALVORO_REQUIRE_SANDBOX();
  // A numeric group, so the test does not depend on a group name being known in the sandbox.
  TestServer t([](Options& o) { o.SocketGroup = "1"; });
  ASSERT_NE(t.server, nullptr);
  const Options& o = t.options;
  RunningServer running(*t.server);
  ASSERT_TRUE(WaitForPath(o.SocketPath));
  // The socket is created first, then its group and mode are set.
  struct stat st {};
  // The result is not used: after a timeout the lines below read the socket again and report the
  // group actually found.
  Eventually([&] { return stat(o.SocketPath.c_str(), &st) == 0 && st.st_gid == 1; }, 2s);
  ASSERT_EQ(stat(o.SocketPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, 1u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_TRUE(Call(o.SocketPath, "status").OK);
  // The sandbox's resolv.conf is private: rewriting it changes nothing outside.
  EXPECT_EQ(ReadFile("/etc/resolv.conf"), "nameserver 127.0.0.53\n");
  EXPECT_THAT(running.Stop(), IsOk());
}

}  // namespace
}  // namespace talvoro::daemon
