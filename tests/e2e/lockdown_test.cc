// Lockdown, end to end: the real talvorod in the test sandbox with the real
// engine, tun2socks, nft or iptables and peers (topology.h).
//
// What is proved: with -lockdown the physical link's canaries are out of
// reach before any connect (loopback still works), while connected only the
// tunnel carries traffic, and they stay out of reach after a disconnect,
// after the daemon is stopped with SIGTERM, and after a reboot once
// `talvorod -early-boot-guard` has run; a new daemon connects through the
// block; and a daemon started without the option lifts the block, after
// which cleanup leaves the host exactly as it was.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "base/fd.h"
#include "base/files.h"
#include "tests/e2e/crash.h"
#include "tests/e2e/fixture.h"
#include "tests/e2e/topology.h"
#include "tests/testing.h"

namespace talvoro::e2e {
namespace {

using namespace std::chrono_literals;
using talvoro::testing::IsOk;
using talvoro::testing::ReadFile;
using talvoro::testing::Shell;
using talvoro::testing::ShellOutput;

std::string Quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class LockdownTest : public TopologyTest, public ::testing::WithParamInterface<std::string> {
 protected:
  std::vector<Needed> Needs() const override { return {NeedTun2Socks(), OnPath("v2ray")}; }

  void SetUpAfterSnapshot() override {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd.valid());
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd.get(), 16), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    loopbackPort = ntohs(addr.sin_port);
    loopback = std::move(fd);
  }

  std::vector<std::string> Flags(bool lockdown) const {
    TunnelOptions options;
    options.killSwitch = GetParam();
    if (lockdown) options.extra = {"-lockdown"};
    return TunnelFlags(options);
  }

  static void ExpectCanariesUnreachable(const std::string& when) {
    EXPECT_EQ(ReachedCanaries(ProbeCanaries(kShortBound)), "") << when;
  }
  static void ExpectCanariesReachable(const std::string& when) {
    EXPECT_EQ(UnreachedCanaries(ProbeCanaries(5s)), "") << when;
  }

  // A TCP connection to the listener on 127.0.0.1 is established.
  void ExpectLoopbackWorks(const std::string& when) const {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ASSERT_TRUE(fd.valid());
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(loopbackPort);
    int rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (rc != 0) {
      ASSERT_EQ(errno, EINPROGRESS) << when;
      pollfd p{fd.get(), POLLOUT, 0};
      ASSERT_EQ(::poll(&p, 1, 1500), 1) << when << ": loopback connection not established";
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      EXPECT_EQ(err, 0) << when;
    }
    base::UniqueFd accepted(::accept4(loopback.get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_TRUE(accepted.valid()) << when;
  }

  static std::string LockdownOnTheHost() {
    return ShellOutput(
        "{ nft list tables; iptables-save; ip6tables-save; } 2>&1 | grep -e talvoro_lockdown -e ':TALVORO_LOCKDOWN' "
        "|| true");
  }

  // talvorod -early-boot-guard with the daemon's flags and state directory:
  // it exits 0 and says what it did.
  void EarlyBootGuard(const std::string& says) {
    std::string command = Quoted(Talvorod()) + " -early-boot-guard -state-dir " + Quoted(StateDir()) + " -socket " +
                          Quoted(DaemonDir() + "/talvorod.sock");
    for (const std::string& flag : Flags(true)) command += " " + Quoted(flag);
    const std::string out = dir.Sub("early-boot.out");
    ASSERT_EQ(Shell(command + " >" + Quoted(out) + " 2>&1 </dev/null"), 0) << ReadFile(out);
    EXPECT_EQ(ReadFile(out), "talvorod: " + says + "\n");
  }

  void ConnectAndUse(Daemon& daemon, const std::string& when) {
    ipc::Response up = Request(daemon, "connect", SocksEnvelope());
    ASSERT_TRUE(up.OK) << when << ": " << Describe(up);
    ASSERT_TRUE(up.Status.has_value());
    EXPECT_TRUE(up.Status->Lockdown);
    ExpectPageByName();
    ExpectCanariesUnreachable(when + ", connected");
  }

  base::UniqueFd loopback;
  uint16_t loopbackPort = 0;
};

TEST_P(LockdownTest, TheHostStaysBlockedWithoutATunnelUntilTheOptionIsOff) {
  auto first = StartDaemon(Flags(true));
  ASSERT_NE(first, nullptr);
  ipc::Response status = Request(*first, "status");
  ASSERT_TRUE(status.Status.has_value());
  EXPECT_TRUE(status.Status->Lockdown);
  EXPECT_EQ(status.Status->SessionState, "disconnected");
  ExpectCanariesUnreachable("before any connect");
  ExpectLoopbackWorks("before any connect");

  ASSERT_NO_FATAL_FAILURE(ConnectAndUse(*first, "first daemon"));
  ipc::Response down = Request(*first, "disconnect");
  ASSERT_TRUE(down.OK) << Describe(down);
  ExpectCanariesUnreachable("after disconnect");
  ExpectLoopbackWorks("after disconnect");

  auto stopped = first->Stop();
  ASSERT_THAT(stopped, IsOk());
  first.reset();
  ExpectCanariesUnreachable("after SIGTERM");
  EXPECT_NE(LockdownOnTheHost(), "");

  ASSERT_NO_FATAL_FAILURE(Reboot(StateDir(), false));
  ASSERT_EQ(LockdownOnTheHost(), "");
  ASSERT_NO_FATAL_FAILURE(EarlyBootGuard("lockdown block applied"));
  // Nothing else: no socket.
  EXPECT_FALSE(std::filesystem::exists(DaemonDir() + "/talvorod.sock"));
  ExpectCanariesUnreachable("after a reboot and the early-boot guard");
  ExpectLoopbackWorks("after a reboot and the early-boot guard");

  auto second = StartDaemon(Flags(true));
  ASSERT_NE(second, nullptr);
  ASSERT_NO_FATAL_FAILURE(ConnectAndUse(*second, "second daemon"));
  // While a daemon runs, the early-boot guard leaves the block to it and
  // never cuts its session.
  ASSERT_NO_FATAL_FAILURE(EarlyBootGuard("a running daemon holds the lockdown block: nothing applied"));
  ExpectPageByName();
  // Cleanup takes everything of ours but the block.
  ipc::Response cleaned = Request(*second, "cleanup");
  ASSERT_TRUE(cleaned.OK) << Describe(cleaned);
  ExpectCanariesUnreachable("after cleanup with lockdown on");
  ASSERT_THAT(second->Stop(), IsOk());
  second.reset();

  // Only a daemon without the option lifts it, at its start.
  auto open = StartDaemon(Flags(false));
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(LockdownOnTheHost(), "");
  ExpectCanariesReachable("a daemon without lockdown started");
  status = Request(*open, "status");
  ASSERT_TRUE(status.Status.has_value());
  EXPECT_FALSE(status.Status->Lockdown);
  ipc::Response done = Request(*open, "cleanup");
  ASSERT_TRUE(done.OK) << Describe(done);
  ExpectCanariesReachable("cleanup without lockdown");
  ExpectSnapshot();
}

INSTANTIATE_TEST_SUITE_P(KillSwitch, LockdownTest, ::testing::Values("nft", "iptables"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
}  // namespace talvoro::e2e
