// The runtime with a legacy runtime program that meets the contract for real
// (tests/legacy/legacy_udp_runtime.cc) against its test server in a peer
// namespace behind a veth pair: the server accepts or refuses the
// credentials from the session file, and IP packets cross the tunnel between
// the two TUN devices.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "base/socket.h"
#include "base/supervise.h"
#include "legacy/runtime.h"
#include "tests/testing.h"
#include "tun/device.h"

namespace talvoro::legacy {
namespace {

using namespace std::chrono_literals;
using ::talvoro::testing::BuildPath;
using ::talvoro::testing::HasError;
using ::talvoro::testing::IsOk;
using ::talvoro::testing::Shell;
using ::talvoro::testing::TempDir;

// The server in SetUp is started with this token, and a session must present the same one to be
// accepted.
constexpr char kToken[] = "tunnel-token-0123456789";
constexpr char kServerAddr[] = "198.18.5.2";
constexpr int kServerPort = 5555;
// Must equal the address that SetUp's script puts on lgsrv0, because socat binds to it and
// echoThroughTunnel connects to it.
constexpr char kPeerTunAddr[] = "10.77.0.2";
constexpr uint16_t kEchoPort = 7000;

// Builds a fresh peer namespace, server, echo listener and client TUN device for each test. The
// tests themselves only start and stop the Runtime.
class PrivilegedLegacyTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TALVORO_REQUIRE_SANDBOX();
    runtimeBin = BuildPath("tests/legacy/legacy-udp-runtime");
    serverBin = BuildPath("tests/legacy/legacy-udp-server");
    for (const std::string& tool : {runtimeBin, serverBin}) {
      ASSERT_TRUE(std::filesystem::exists(tool)) << tool << " is missing";
    }
    // In CI a missing socat is a failure, so the tests cannot silently drop out there; elsewhere
    // it is a skip.
    if (!base::LookPath("socat").ok()) {
      if (talvoro::testing::InCI()) FAIL() << "missing socat";
      GTEST_SKIP() << "missing socat";
    }

    // With set -e the shell stops at the first failing command, so a zero status means every step
    // worked.
    ASSERT_EQ(Shell("set -e\n"
                    "ip netns add lg-peer\n"
                    "ip link add lg-veth0 type veth peer name lg-veth1 netns lg-peer\n"
                    "ip addr add 198.18.5.1/24 dev lg-veth0\n"
                    "ip link set lg-veth0 up\n"
                    "ip -n lg-peer link set lo up\n"
                    "ip -n lg-peer addr add 198.18.5.2/24 dev lg-veth1\n"
                    "ip -n lg-peer link set lg-veth1 up\n"),
              0);
    // TearDown runs even when SetUp skipped or failed early, and this flag tells it whether there
    // is a network to remove.
    networkUp = true;

    base::SpawnOptions opts;
    opts.argv = {"ip",
                 "netns",
                 "exec",
                 "lg-peer",
                 serverBin,
                 "-listen",
                 std::string(kServerAddr) + ":" + std::to_string(kServerPort),
                 "-uid",
                 "42",
                 "-token",
                 kToken,
                 "-tun",
                 "lgsrv0"};
    opts.combined_output = true;
    auto started = base::Supervised::Start(base::Background(), opts);
    ASSERT_THAT(started, IsOk());
    server = std::move(*started);
    serverOutput = server->process().TakeOutput();
    // The script below configures lgsrv0, so it must wait until the server reports that device
    // ready.
    auto line = talvoro::testing::ReadLineWithin(serverOutput.get(), 10s);
    ASSERT_THAT(line, IsOk());
    ASSERT_EQ(*line, "ready lgsrv0");
    ASSERT_EQ(Shell("set -e\n"
                    "ip -n lg-peer addr add 10.77.0.2/24 dev lgsrv0\n"
                    "ip -n lg-peer link set lgsrv0 mtu 1400 up\n"),
              0);

    base::SpawnOptions echoOpts;
    // The tunnel address has to be on lgsrv0 before socat can bind to it. With fork, each
    // connection gets its own cat and the listener stays up for the next one.
    echoOpts.argv = {"ip",      "netns",
                     "exec",    "lg-peer",
                     "socat",   "TCP-LISTEN:" + std::to_string(kEchoPort) + ",bind=" + kPeerTunAddr + ",reuseaddr,fork",
                     "EXEC:cat"};
    auto echoStarted = base::Supervised::Start(base::Background(), echoOpts);
    ASSERT_THAT(echoStarted, IsOk());
    echo = std::move(*echoStarted);

    auto opened = tun::Open("lgcli0");
    ASSERT_THAT(opened, IsOk());
    dev = std::move(*opened);
    ASSERT_EQ(Shell("set -e\n"
                    "ip addr add 10.77.0.1/24 dev lgcli0\n"
                    "ip link set lgcli0 mtu 1400 up\n"),
              0);
  }

  void TearDown() override {
    if (echo) (void)echo->Stop(5s);
    if (server) (void)server->Stop(5s);
    (void)dev.Close();
    // Children forked by socat may outlive it, and a live process would keep the namespace in
    // existence after its name is deleted. Deleting lg-veth0 removes its peer too.
    if (networkUp) Shell("ip netns pids lg-peer | xargs -r kill -KILL; ip link del lg-veth0; ip netns del lg-peer");
  }

  static device::Info device() {
    device::Info d;
    d.DevUUID = "0123456789abcdef0123456789abcdef";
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

  // Only the token varies between tests; user 42 matches the server's -uid. Call it after SetUp
  // has opened dev, whose name and file it hands over.
  Config config(const std::string& token) {
    return Config{.Protocol = "udp",
                  .Server = kServerAddr,
                  .Port = kServerPort,
                  .UserID = 42,
                  .Token = token,
                  .AppID = "",
                  .ServerECCPubKey = std::string(ServerECCPubKey()),
                  .Device = device(),
                  .TunName = dev.Name,
                  .TunFile = dev.DeviceFile(),
                  .TunMTU = 1400};
  }

  // Sends `data` over a TCP connection to the echo server behind the tunnel
  // and returns what comes back.
  base::Result<std::string> echoThroughTunnel(const std::string& data, std::chrono::seconds limit) {
    // Not a structured binding: the writer captures the context.
    auto made = base::WithTimeout(base::Background(), limit);
    // One deadline covers connecting, writing and reading together.
    const base::Context ctx = made.first;
    TRY_ASSIGN(base::UniqueFd conn, base::ConnectTcp(ctx, kPeerTunAddr, kEchoPort));
    base::Result<void> wrote = base::Ok();
    // Writing happens beside reading because cat sends data back as it arrives: with 256 KiB
    // written first, the buffers in both directions could fill and each side would wait for the
    // other.
    std::jthread writer([&] { wrote = base::WriteAll(ctx, conn.get(), data); });
    auto back = base::ReadFull(ctx, conn.get(), data.size());
    // The join must come before wrote is read, since the thread assigns it.
    writer.join();
    TRY(wrote);
    return back;
  }

  std::string runtimeBin;
  std::string serverBin;
  TempDir dir;
  bool networkUp = false;
  std::unique_ptr<base::Supervised> server;
  base::UniqueFd serverOutput;
  std::unique_ptr<base::Supervised> echo;
  tun::Device dev;
};

TEST_F(PrivilegedLegacyTunnelTest, CarriesATcpConnectionThroughTheTunnel) {
  Runtime rt(runtimeBin, dir.Sub("state"));
  ASSERT_THAT(rt.Start(base::Background(), config(kToken)), IsOk());
  Status st = rt.Status();
  EXPECT_TRUE(st.Running);
  EXPECT_EQ(st.Endpoint, "198.18.5.2:5555");

  std::string data;
  // Numbered lines make lost or reordered data visible. The loop stops at the first line reaching
  // 262144 bytes, here i = 15180 with 262148 bytes, which takes well over a hundred packets each
  // way at this MTU.
  for (int i = 0; data.size() < 256 * 1024; ++i) data += "packet line " + std::to_string(i) + "\n";
  auto back = echoThroughTunnel(data, 30s);
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(back->size(), data.size());
  // Compared as a boolean so that a mismatch does not print both long strings.
  EXPECT_TRUE(*back == data);

  EXPECT_THAT(rt.Stop(2s), IsOk());
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("state/runtime-session.json")));
  // Nothing carries the packets any more.
  auto after = echoThroughTunnel("x", 1s);
  // The server, the echo listener and lgcli0 are all still up, so the failure is down to the
  // stopped runtime.
  EXPECT_FALSE(after.ok());
}

TEST_F(PrivilegedLegacyTunnelTest, RefusedCredentialsFailTheStart) {
  Runtime rt(runtimeBin, dir.Sub("state"));
  // The configuration differs from the working one only in its token, and the refusal must come
  // back from Start itself.
  EXPECT_THAT(rt.Start(base::Background(), config("wrong-token-0123456789")),
              HasError("legacy runtime startup: bad credentials"));
  Status st = rt.Status();
  EXPECT_FALSE(st.Running);
  EXPECT_EQ(st.LastError, "legacy runtime startup: bad credentials");
  // A failed start must remove the session file without any call to Stop.
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("state/runtime-session.json")));
}

}  // namespace
}  // namespace talvoro::legacy
