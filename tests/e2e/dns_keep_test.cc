// The tunnel's resolver survives the host's network manager, end to end:
// the real talvorod in the test sandbox (topology.h) with "resolvconf" DNS.
//
// What is proved: when a stand-in network manager rewrites /etc/resolv.conf
// while connected, in place or by renaming a new file over it, names resolve
// through the tunnel again within a second
// and disconnect leaves the manager's content; a manager that rewrites the
// file in a loop is fought only a few times, then reported in status.
#include <fcntl.h>

#include <atomic>
#include <thread>

#include "base/fd.h"
#include "base/files.h"
#include "tests/e2e/fixture.h"
#include "tests/e2e/topology.h"
#include "tests/testing.h"

namespace talvoro::e2e {
namespace {

using namespace std::chrono_literals;
using talvoro::testing::Eventually;
using talvoro::testing::IsOk;
using talvoro::testing::ReadFile;

constexpr char kRenewed[] = "# renewed lease\nnameserver 10.200.0.2\n";

// The manager's write, in place as dhclient does.
void ManagerWrites(const std::string& content) {
  auto fd = base::OpenFile("/etc/resolv.conf", O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_THAT(fd, IsOk());
  ASSERT_THAT(base::WriteFully(fd->get(), content, "/etc/resolv.conf"), IsOk());
}

// Waits until /etc/resolv.conf names the tunnel's resolver, at most `limit`.
bool TunnelResolverBack(std::chrono::milliseconds limit) {
  const std::string want = fmt::format("nameserver {}", kTunAddr);
  return Eventually(
      [&] {
        auto text = base::ReadFileAtMost("/etc/resolv.conf", 1 << 16);
        return text.ok() && text->find(want) != std::string::npos;
      },
      limit, 20ms);
}

class PrivilegedDNSKeepTest : public TopologyTest {
 protected:
  std::vector<Needed> Needs() const override { return {NeedTun2Socks(), OnPath("v2ray")}; }
};

TEST_F(PrivilegedDNSKeepTest, ARewriteWhileConnectedIsUndoneAndDisconnectKeepsTheManagersContent) {
  auto daemon = StartDaemon(TunnelFlags(TunnelOptions{}));
  ASSERT_NE(daemon, nullptr);
  ipc::Response up = Request(*daemon, "connect", SocksEnvelope());
  ASSERT_TRUE(up.OK) << Describe(up);
  ExpectResolvConf(kTunAddr);

  for (int lease = 1; lease <= 2; ++lease) {
    SCOPED_TRACE(lease);
    ASSERT_NO_FATAL_FAILURE(ManagerWrites(fmt::format("# lease {}\n{}", lease, kRenewed)));
    EXPECT_TRUE(TunnelResolverBack(1500ms)) << ReadFile("/etc/resolv.conf");
    ExpectPageByName();
    ipc::Response status = Request(*daemon, "status");
    ASSERT_TRUE(status.Status.has_value());
    EXPECT_EQ(status.Status->DNSRepairs, lease);
    EXPECT_EQ(status.Status->DNSWatchError, "");
  }

  ipc::Response down = Request(*daemon, "disconnect");
  ASSERT_TRUE(down.OK) << Describe(down);
  // The host ends with what its network manager wrote last.
  EXPECT_EQ(ReadFile("/etc/resolv.conf"), fmt::format("# lease 2\n{}", kRenewed));
  ExpectSnapshot({"resolv.conf", "resolv.conf mtime"});
}

TEST_F(PrivilegedDNSKeepTest, AFileRenamedOverItWhileConnectedIsAdoptedAndUndone) {
  ASSERT_NO_FATAL_FAILURE(UsePrivateEtc());
  auto daemon = StartDaemon(TunnelFlags(TunnelOptions{}));
  ASSERT_NE(daemon, nullptr);
  ipc::Response up = Request(*daemon, "connect", SocksEnvelope());
  ASSERT_TRUE(up.OK) << Describe(up);
  ExpectResolvConf(kTunAddr);

  // As NetworkManager does: a new file, renamed over the old one.
  talvoro::testing::WriteFile("/etc/.resolv.conf.NetworkManager", kRenewed, 0644);
  ASSERT_EQ(std::rename("/etc/.resolv.conf.NetworkManager", "/etc/resolv.conf"), 0);
  EXPECT_TRUE(TunnelResolverBack(1500ms)) << ReadFile("/etc/resolv.conf");
  ExpectPageByName();

  ipc::Response down = Request(*daemon, "disconnect");
  ASSERT_TRUE(down.OK) << Describe(down);
  EXPECT_EQ(ReadFile("/etc/resolv.conf"), kRenewed);
}

TEST_F(PrivilegedDNSKeepTest, AManagerThatRewritesInALoopIsReportedNotFoughtForever) {
  auto daemon = StartDaemon(TunnelFlags(TunnelOptions{}));
  ASSERT_NE(daemon, nullptr);
  ipc::Response up = Request(*daemon, "connect", SocksEnvelope());
  ASSERT_TRUE(up.OK) << Describe(up);

  std::atomic<bool> stop{false};
  std::thread manager([&] {
    while (!stop) {
      ManagerWrites(kRenewed);
      std::this_thread::sleep_for(100ms);
    }
  });
  ipc::Status last;
  Eventually(
      [&] {
        ipc::Response status = Request(*daemon, "status");
        if (status.Status) last = *status.Status;
        return last.DNSWatchError.find("keeps changing") != std::string::npos;
      },
      20s, 200ms);
  stop = true;
  manager.join();
  EXPECT_NE(last.DNSWatchError.find("another program keeps changing /etc/resolv.conf"), std::string::npos)
      << last.DNSWatchError;
  // Five attempts, some of which may have lost a race with the manager.
  EXPECT_GE(last.DNSRepairs, 1);
  EXPECT_LE(last.DNSRepairs, 5);
  EXPECT_NE(daemon->Log().find("talvorod: another program keeps changing"), std::string::npos);

  ipc::Response down = Request(*daemon, "disconnect");
  ASSERT_TRUE(down.OK) << Describe(down);
  EXPECT_EQ(ReadFile("/etc/resolv.conf"), kRenewed);
  ExpectSnapshot({"resolv.conf", "resolv.conf mtime"});
}

}  // namespace
}  // namespace talvoro::e2e
