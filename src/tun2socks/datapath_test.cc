// The tun2socks runtime on a real data path: a TUN device in the sandbox's
// network namespace, the test tun2socks (Go on gVisor) started by the
// runtime, microsocks as the SOCKS5 server, and a web server in a peer
// namespace reached over a veth pair:
//
//   client --> TUN (198.19.0.1) --> tun2socks --> microsocks (127.0.0.1:1080,
//   bound to 198.18.0.1) --> veth --> server 198.18.0.2:8080 in "t2s-peer"
//
// UDP takes the same way through dante (microsocks has no UDP ASSOCIATE) to
// a UDP responder in the peer namespace. The SOCKS servers' own traffic
// leaves from 198.18.0.1, which a source rule routes over the veth, so it
// never loops back into the TUN.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <filesystem>
#include <map>
#include <string>

#include "base/socket.h"
#include "base/supervise.h"
#include "tests/testing.h"
#include "tun/device.h"
#include "tun2socks/runtime.h"

namespace talvoro::tun2socks {
namespace {

using talvoro::testing::IsOk;
using talvoro::testing::Shell;
using talvoro::testing::TempDir;
using talvoro::testing::WriteFile;

constexpr int kSocksPort = 1080;
constexpr int kServerPort = 8080;
constexpr int kUdpSocksPort = 1081;
constexpr int kUdpServerPort = 7007;
constexpr char kServerAddr[] = "198.18.0.2";
constexpr char kSocksBindAddr[] = "198.18.0.1";
constexpr char kTunAddr[] = "198.19.0.1";
// A settle period that only the stack's answer ends on any machine.
constexpr std::chrono::seconds kAnswerBound{60};

struct Page {
  std::string statusLine;
  std::map<std::string, std::string> headers;
  std::string body;
  std::string localAddr;  // the client's own address for the connection
};

std::string LocalAddr(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "";
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
  return text;
}

// An HTTP/1.0 GET of "/" from the server, read to the end of the stream.
base::Result<Page> Fetch(const base::Context& ctx) {
  TRY_ASSIGN(base::UniqueFd fd, base::ConnectTcp(ctx, kServerAddr, kServerPort));
  Page page;
  page.localAddr = LocalAddr(fd.get());
  TRY(base::WriteAll(ctx, fd.get(), "GET / HTTP/1.0\r\nHost: 198.18.0.2\r\n\r\n"));
  std::string raw;
  char buf[65536];
  for (;;) {
    TRY_ASSIGN(size_t n, base::ReadSome(ctx, fd.get(), buf, sizeof buf));
    if (n == 0) break;
    raw.append(buf, n);
  }
  size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return base::Errorf("no header end in {} bytes", raw.size());
  std::string head = raw.substr(0, headEnd);
  page.body = raw.substr(headEnd + 4);
  size_t lineEnd = head.find("\r\n");
  page.statusLine = head.substr(0, lineEnd);
  while (lineEnd != std::string::npos) {
    size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    size_t colon = line.find(": ");
    if (colon != std::string::npos) page.headers[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return page;
}

// Waits (bounded) until a TCP connection to ip:port succeeds.
void AwaitListening(const std::string& ip, int port) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(30));
  while (!ctx.IsDone()) {
    auto [attempt, stop] = base::WithTimeout(ctx, std::chrono::milliseconds(200));
    if (base::ConnectTcp(attempt, ip, static_cast<uint16_t>(port)).ok()) return;
    (void)base::SleepFor(ctx, std::chrono::milliseconds(20));
  }
  FAIL() << "nothing listening at " << ip << ":" << port;
}

// Sends `text` by UDP to the peer's responder and returns its answer; each
// try waits up to a second for it.
base::Result<std::string> UdpExchange(const std::string& text, int tries) {
  base::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Error::Errno(errno, "socket");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kUdpServerPort);
  inet_pton(AF_INET, kServerAddr, &to.sin_addr);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    return base::Error::Errno(errno, "connect");
  }
  for (int i = 0; i < tries; ++i) {
    if (send(fd.get(), text.data(), text.size(), 0) < 0) return base::Error::Errno(errno, "send");
    pollfd p{fd.get(), POLLIN, 0};
    if (poll(&p, 1, 1000) == 1) {
      char buf[2048];
      ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
      if (n < 0) return base::Error::Errno(errno, "recv");
      return std::string(buf, static_cast<size_t>(n));
    }
  }
  return base::Error("no answer");
}

std::unique_ptr<base::Supervised> MustSupervise(std::vector<std::string> argv) {
  base::SpawnOptions opts;
  opts.argv = std::move(argv);
  auto s = base::Supervised::Start(base::Background(), opts);
  EXPECT_THAT(s, IsOk());
  return s.ok() ? std::move(*s) : nullptr;
}

class PrivilegedTun2SocksDataPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TALVORO_REQUIRE_SANDBOX();
    tool = talvoro::testing::BuildPath("tests/tun2socks/tun2socks-gvisor");
    for (const auto& [what, ok] :
         {std::pair<std::string, bool>{"the test tun2socks " + tool + " (built with go and golang-gvisor-gvisor-dev)",
                                       std::filesystem::exists(tool)},
          {"microsocks", base::LookPath("microsocks").ok()},
          {"socat", base::LookPath("socat").ok()},
          {"danted (dante-server)", base::LookPath("danted").ok()}}) {
      if (ok) continue;
      if (talvoro::testing::InCI()) FAIL() << "missing " << what;
      GTEST_SKIP() << "missing " << what;
    }

    // The peer namespace with the web server, and the veth pair to it.
    ASSERT_EQ(Shell("set -e\n"
                    "ip netns add t2s-peer\n"
                    "ip link add t2s-veth0 type veth peer name t2s-veth1 netns t2s-peer\n"
                    "ip addr add 198.18.0.1/24 dev t2s-veth0\n"
                    "ip link set t2s-veth0 up\n"
                    "ip -n t2s-peer link set lo up\n"
                    "ip -n t2s-peer addr add 198.18.0.2/24 dev t2s-veth1\n"
                    "ip -n t2s-peer link set t2s-veth1 up\n"
                    // The SOCKS server's traffic is routed by its source.
                    "ip rule add from 198.18.0.1 lookup 100\n"
                    "ip route add 198.18.0.0/24 dev t2s-veth0 src 198.18.0.1 table 100\n"),
              0);
    networkUp = true;

    std::string pageText;
    for (int i = 0; pageText.size() < 600 * 1024; ++i) pageText += "line " + std::to_string(i) + " of the page\n";
    page = pageText;
    WriteFile(dir.Sub("page"), page);
    WriteFile(dir.Sub("serve"),
              "#!/bin/sh\n"
              "# Reads the request head, then answers with the page and the\n"
              "# address the connection came from.\n"
              "cr=$(printf '\\r')\n"
              "while IFS= read -r line; do\n"
              "  case $line in ''|\"$cr\") break ;; esac\n"
              "done\n"
              "printf 'HTTP/1.0 200 OK\\r\\nContent-Length: %s\\r\\nX-Peer: %s\\r\\n\\r\\n' "
              "\"$(wc -c < \"$0.page\" | tr -d ' ')\" \"$SOCAT_PEERADDR\"\n"
              "exec cat \"$0.page\"\n",
              0700);
    std::filesystem::rename(dir.Sub("page"), dir.Sub("serve.page"));
    server = MustSupervise({"ip", "netns", "exec", "t2s-peer", "socat",
                            "TCP-LISTEN:8080,bind=198.18.0.2,reuseaddr,fork", "EXEC:" + dir.Sub("serve")});
    ASSERT_NE(server, nullptr);
    WriteFile(dir.Sub("answer"),
              "#!/bin/sh\n"
              "# Answers one datagram with its first line and where it came from.\n"
              "read -r x\n"
              "printf '%s from %s' \"$x\" \"$SOCAT_PEERADDR\"\n",
              0700);
    udpServer = MustSupervise({"ip", "netns", "exec", "t2s-peer", "socat", "-T", "5",
                               "UDP-RECVFROM:7007,bind=198.18.0.2,fork", "EXEC:" + dir.Sub("answer")});
    ASSERT_NE(udpServer, nullptr);
    WriteFile(dir.Sub("danted.conf"),
              "logoutput: stderr\n"
              "internal: 127.0.0.1 port = 1081\n"
              "external: 198.18.0.1\n"
              "clientmethod: none\n"
              "socksmethod: none\n"
              "user.privileged: root\n"
              "user.unprivileged: root\n"
              "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
              "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 command: connect udpassociate udpreply }\n");
    udpSocks = MustSupervise({"danted", "-f", dir.Sub("danted.conf"), "-p", dir.Sub("danted.pid"), "-N", "1"});
    ASSERT_NE(udpSocks, nullptr);
    AwaitListening("127.0.0.1", kUdpSocksPort);
    socks = MustSupervise({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(kSocksPort), "-b", kSocksBindAddr});
    ASSERT_NE(socks, nullptr);
    AwaitListening("127.0.0.1", kSocksPort);
    // Straight over the veth while no TUN route exists yet.
    AwaitListening(kServerAddr, kServerPort);
  }

  void TearDown() override {
    if (server) (void)server->Stop(std::chrono::seconds(5));
    if (socks) (void)socks->Stop(std::chrono::seconds(5));
    if (udpSocks) (void)udpSocks->Stop(std::chrono::seconds(5));
    if (udpServer) (void)udpServer->Stop(std::chrono::seconds(5));
    if (networkUp) {
      // Children the servers forked may still be in the peer namespace.
      Shell(
          "ip netns pids t2s-peer | xargs -r kill -KILL; ip link del t2s-veth0; "
          "ip rule del from 198.18.0.1 lookup 100; ip route flush table 100; ip netns del t2s-peer");
    }
  }

  // Addresses the TUN interface and routes the server's address into it.
  void RouteServerInto(const std::string& tunName) {
    ASSERT_EQ(Shell("set -e\n"
                    "ip addr add 198.19.0.1/24 dev " +
                    tunName +
                    "\n"
                    "ip link set " +
                    tunName +
                    " up\n"
                    "ip route add 198.18.0.2/32 dev " +
                    tunName + " src 198.19.0.1\n"),
              0);
  }

  // Fetches the page through the TUN and checks it came whole, over the
  // SOCKS server's bound address.
  void ExpectPageThroughTunnel() {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      auto got = Fetch(ctx);
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(got->statusLine, "HTTP/1.0 200 OK");
      EXPECT_EQ(got->headers["Content-Length"], std::to_string(page.size()));
      EXPECT_EQ(got->headers["X-Peer"], kSocksBindAddr);  // the server saw the SOCKS server
      EXPECT_EQ(got->localAddr, kTunAddr);                // the client sent into the TUN
      EXPECT_EQ(got->body.size(), page.size());
      EXPECT_TRUE(got->body == page);
    }
  }

  // Opens a TUN device, routes the server's address into it and starts
  // tun2socks on it towards the SOCKS server at `socksPort`.
  void StartOnNewDevice(Runtime& rt, int socksPort) {
    auto opened = tun::Open("t2stun%d");
    ASSERT_THAT(opened, IsOk());
    dev = std::move(*opened);
    RouteServerInto(dev.DeviceName());
    // Only the stack's answer (or the program's exit) ends the start.
    rt.StartupSettle = kAnswerBound;
    ASSERT_THAT(rt.Start(base::Background(), Config{dev.DeviceName(), dev.DeviceFile(), "127.0.0.1", socksPort}),
                IsOk());
  }

  TempDir dir;
  std::string tool;
  std::string page;
  tun::Device dev;
  bool networkUp = false;
  std::unique_ptr<base::Supervised> server;
  std::unique_ptr<base::Supervised> socks;
  std::unique_ptr<base::Supervised> udpServer;
  std::unique_ptr<base::Supervised> udpSocks;
};

TEST_F(PrivilegedTun2SocksDataPathTest, FetchesAPageThroughTheInheritedTunDescriptor) {
  Runtime rt(tool);
  ASSERT_NO_FATAL_FAILURE(StartOnNewDevice(rt, kSocksPort));
  Status st = rt.Status();
  // Its stack answered through the device (with no route to the probe's
  // address: the connection is bound to the device).
  EXPECT_TRUE(st.AnsweredAfter.has_value());
  ExpectPageThroughTunnel();
  st = rt.Status();
  EXPECT_TRUE(st.Running);
  EXPECT_EQ(st.ProxyURL, "socks5://127.0.0.1:1080");

  EXPECT_THAT(rt.Stop(std::chrono::seconds(2)), IsOk());
  EXPECT_EQ(rt.Status().LastError, "");
  // Without tun2socks nothing answers inside the TUN any more.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(500));
  EXPECT_FALSE(Fetch(ctx).ok());
  EXPECT_THAT(dev.Close(), IsOk());
}

TEST_F(PrivilegedTun2SocksDataPathTest, CarriesUdpThroughAnAssociation) {
  Runtime rt(tool);
  ASSERT_NO_FATAL_FAILURE(StartOnNewDevice(rt, kUdpSocksPort));
  // The responder saw the SOCKS server's external address.
  for (const std::string word : {"first", "second", "third"}) {
    auto answer = UdpExchange(word + "\n", 10);
    ASSERT_THAT(answer, IsOk());
    EXPECT_EQ(*answer, word + " from " + kSocksBindAddr);
  }
  EXPECT_THAT(rt.Stop(std::chrono::seconds(2)), IsOk());
  EXPECT_THAT(dev.Close(), IsOk());
}

TEST_F(PrivilegedTun2SocksDataPathTest, FetchesAPageThroughTheInterfaceOpenedByName) {
  // A persistent device that the program attaches to by name.
  ASSERT_EQ(Shell("ip tuntap add dev t2stun-name mode tun"), 0);
  RouteServerInto("t2stun-name");

  Runtime rt(tool);
  rt.StartupSettle = kAnswerBound;
  ASSERT_THAT(rt.Start(base::Background(), Config{"t2stun-name", -1, "127.0.0.1", kSocksPort}), IsOk());
  EXPECT_TRUE(rt.Status().AnsweredAfter.has_value());
  ExpectPageThroughTunnel();
  EXPECT_THAT(rt.Stop(std::chrono::seconds(2)), IsOk());
  Shell("ip tuntap del dev t2stun-name mode tun");
}

}  // namespace
}  // namespace talvoro::tun2socks
