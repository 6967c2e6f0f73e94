// The runtime against scripted SOCKS5 servers on loopback: validation,
// forwarding, admission, error recording, deadlines and stopping.
#include "dnsproxy/runtime.h"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "base/socket.h"
#include "base/udp.h"
#include "dnsproxy/message.h"
#include "dnsproxy/testing/peers.h"
#include "tests/testing.h"

namespace talvoro::dnsproxy {
namespace {

using namespace std::chrono_literals;
using talvoro::testing::HasError;
using talvoro::testing::HasErrorContaining;
using talvoro::testing::IsOk;
using talvoro::testing::Eventually;
using testing::FakeSocks;
using testing::ParseHeader;
using testing::SocksScript;

constexpr auto kWait = 10s;  // upper bound of every wait; never reached when things work

// Takes the parsed value without checking the result, so it is meant only for address literals
// known to be well formed.
base::IPAddr Ip(std::string_view text) { return base::ParseAddr(text).value(); }

// Takes ints so that values above 127 need no cast at the call, and keeps zero bytes that would
// end a C string literal. Bytes({5, 255}) gives the two bytes 0x05 0xFF.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// A UDP client socket that stays open, so that a missing reply can be told
// apart from a late one.
class UdpClient {
 public:
  // Port 0 lets the system choose a free port, so several clients can exist side by side.
  UdpClient() : sock_(base::ListenUdp("127.0.0.1", 0).value()) {}
  void Send(const base::SocketAddr& to, std::string_view data) {
    // A failed ASSERT returns only from this helper; the calling test goes on with a failure
    // recorded.
    ASSERT_THAT(base::SendTo(base::Background(), sock_.get(), data, to), IsOk());
  }
  base::Result<std::string> Receive(base::Clock::duration timeout = kWait) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), timeout);
    std::string buf(65536, '\0');
    base::SocketAddr from;
    TRY_ASSIGN(size_t n, base::ReceiveFrom(ctx, sock_.get(), buf.data(), buf.size(), from));
    buf.resize(n);
    return buf;
  }
  // Whether a datagram is waiting right now.
  bool Pending() {
    // The timeout of 0 makes poll return at once. It counts ready descriptors, so 1 means a
    // datagram is queued, while 0 and the error result -1 both read as none.
    pollfd p{sock_.get(), POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }

 private:
  base::UniqueFd sock_;
};

// Holds one runtime, the log lines it writes and the address it listens on. Most steps go through
// StartProxy, which makes a new Runtime; a test that has to restart or fail an existing one calls
// Start on it directly.
class DnsProxy : public ::testing::Test {
 protected:
  // The writer captures the fixture and is called from the runtime's tasks, so it takes the lock
  // and copies the line into a string of its own. A test that builds its RuntimeOptions without
  // this helper leaves Log() empty.
  RuntimeOptions Options() {
    RuntimeOptions options;
    options.writeLog = [this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_.emplace_back(line);
    };
    return options;
  }
  // Returns a copy made under the lock, so a test can go through the lines while tasks append
  // more.
  std::vector<std::string> Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  static Config MakeConfig(uint16_t socks_port, std::vector<std::string> upstreams = {"192.0.2.53"}) {
    Config config;
    config.ListenAddr = "127.0.0.1:0";
    config.SocksHost = "127.0.0.1";
    config.SocksPort = socks_port;
    for (const auto& u : upstreams) config.Upstreams.push_back(Ip(u));
    return config;
  }

  // Assigning runtime_ destroys a Runtime left from an earlier call, which is how loops over cases
  // get a fresh session each time. The configured port is 0, so the address to send to has to be
  // read back from Status() once Start has succeeded.
  void StartProxy(const Config& config, RuntimeOptions options) {
    runtime_ = std::make_unique<Runtime>(std::move(options));
    ASSERT_THAT(runtime_->Start(base::Background(), config), IsOk());
    auto hp = base::SplitHostPort(runtime_->Status().ListenAddr);
    ASSERT_THAT(hp, IsOk());
    listen_ = testing::Addr(hp->host, static_cast<uint16_t>(std::stoi(hp->port))).value();
  }
  void StartProxy(const Config& config) { StartProxy(config, Options()); }

  // Waits for at least the given count and would also accept a higher one. Tests that need the
  // exact number compare ErrorCount afterwards.
  bool ErrorsReach(uint64_t count) {
    return Eventually([&] { return runtime_->Status().ErrorCount >= count; }, kWait);
  }

  // Success shows only that the TCP connection was established. The proxy may still close it
  // straight away for lack of a place, which ClosedByProxy detects.
  base::Result<base::UniqueFd> DialProxy() {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kWait);
    return base::ConnectTcp(ctx, listen_.Addr().String(), listen_.Port());
  }

  // Reads from a client connection until the proxy closes it; false when
  // data arrives or the wait runs out instead.
  static bool ClosedByProxy(int fd) {
    // One byte is enough to tell the outcomes apart: a read of 0 is an orderly close, a read of 1
    // is data and gives false, and an expired wait is an error other than ECONNRESET, which gives
    // false too.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kWait);
    char c;
    auto n = base::ReadSome(ctx, fd, &c, 1);
    // Unread bytes make the close a reset.
    return n.ok() ? *n == 0 : base::IsErrno(n.error(), ECONNRESET);
  }

  // Guards log_, which runtime tasks append to while the test thread reads it.
  std::mutex log_mu_;
  std::vector<std::string> log_;
  // Set by StartProxy alone. A test that calls runtime_->Start itself has to take the new address
  // from Status().
  base::SocketAddr listen_;
  // Last, so that it ends (with every task that may log) first.
  std::unique_ptr<Runtime> runtime_;
};

// ---------------------------------------------------------------------------
// Start

TEST(DnsProxyConfig, ValidationOrderAndMessages) {
  // Passes validation as it stands, so an error in a case comes from that case's own change.
  auto base_config = [] {
    Config c;
    c.ListenAddr = "127.0.0.1:0";
    c.SocksHost = "127.0.0.1";
    c.SocksPort = 1080;
    c.Upstreams = {Ip("9.9.9.9")};
    return c;
  };
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string error;  // "" for success
  };
  // Cases that break several fields at once fix the order of the checks: listen address, SOCKS
  // host, SOCKS port, upstreams. With port 70000 and no upstreams, for instance, the port is the
  // one reported.
  const Case cases[] = {
      {"valid", [](Config&) {}, ""},
      {"blank listen address", [](Config& c) { c.ListenAddr = " \t"; }, "dns proxy listen address is required"},
      {"listen address checked first",
       [](Config& c) {
         // All four fields are wrong here, so only the check that runs first can produce the
         // expected message.
         c.ListenAddr = "";
         c.SocksHost = "";
         c.SocksPort = 0;
         c.Upstreams.clear();
       },
       "dns proxy listen address is required"},
      {"blank SOCKS host", [](Config& c) { c.SocksHost = " "; }, "dns proxy SOCKS host is required"},
      {"SOCKS host before port",
       [](Config& c) {
         c.SocksHost = "";
         c.SocksPort = 0;
       },
       "dns proxy SOCKS host is required"},
      {"SOCKS host name", [](Config& c) { c.SocksHost = "localhost"; },
       "dns proxy SOCKS host must be loopback IP: localhost"},
      {"SOCKS host not loopback", [](Config& c) { c.SocksHost = "10.0.0.1"; },
       "dns proxy SOCKS host must be loopback IP: 10.0.0.1"},
      {"SOCKS host as passed", [](Config& c) { c.SocksHost = " 127.0.0.1"; },
       "dns proxy SOCKS host must be loopback IP:  127.0.0.1"},
      {"SOCKS host bracketed", [](Config& c) { c.SocksHost = "[::1]"; },
       "dns proxy SOCKS host must be loopback IP: [::1]"},
      {"SOCKS host with zone", [](Config& c) { c.SocksHost = "::1%lo"; },
       "dns proxy SOCKS host must be loopback IP: ::1%lo"},
      {"SOCKS host IPv6 loopback", [](Config& c) { c.SocksHost = "::1"; }, ""},
      {"SOCKS host other IPv4 loopback", [](Config& c) { c.SocksHost = "127.8.9.10"; }, ""},
      {"SOCKS port 0", [](Config& c) { c.SocksPort = 0; }, "dns proxy invalid SOCKS port: 0"},
      {"SOCKS port negative", [](Config& c) { c.SocksPort = -1; }, "dns proxy invalid SOCKS port: -1"},
      {"SOCKS port too large", [](Config& c) { c.SocksPort = 65536; }, "dns proxy invalid SOCKS port: 65536"},
      {"SOCKS port 65535", [](Config& c) { c.SocksPort = 65535; }, ""},
      {"SOCKS port before upstreams",
       [](Config& c) {
         c.SocksPort = 70000;
         c.Upstreams.clear();
       },
       "dns proxy invalid SOCKS port: 70000"},
      {"no upstreams", [](Config& c) { c.Upstreams.clear(); }, "dns proxy upstreams are required"},
      {"unset upstream", [](Config& c) { c.Upstreams = {base::IPAddr()}; },
       "dns proxy upstream must be IPv4: invalid IP"},
      {"IPv6 upstream", [](Config& c) { c.Upstreams = {Ip("::1")}; }, "dns proxy upstream must be IPv4: ::1"},
      {"IPv4-mapped upstream", [](Config& c) { c.Upstreams = {Ip("::ffff:9.9.9.9")}; },
       "dns proxy upstream must be IPv4: ::ffff:9.9.9.9"},
      {"first bad upstream named",
       [](Config& c) {
         // The first address is good and the last two are both bad, so the message must name the
         // second, 2001:db8::1, and not simply the first or last entry.
         c.Upstreams = {Ip("1.1.1.1"), Ip("2001:db8::1"), Ip("::2")};
       },
       "dns proxy upstream must be IPv4: 2001:db8::1"},
      {"several IPv4 upstreams",
       [](Config& c) {
         c.Upstreams = {Ip("1.1.1.1"), Ip("8.8.8.8")};
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = base_config();
    c.change(config);
    if (c.error.empty()) {
      EXPECT_THAT(validateConfig(config), IsOk());
    } else {
      EXPECT_THAT(validateConfig(config), HasError(c.error));
      // Only failing cases go on to Start, which must return the same text as validateConfig and
      // leave no session behind. Valid cases stop at validateConfig and open no sockets.
      Runtime runtime;
      EXPECT_THAT(runtime.Start(base::Background(), config), HasError(c.error));
      EXPECT_FALSE(runtime.Status().Running);
    }
  }
}

// The port is read once from Status() and then used for one exchange over each transport, so a TCP
// listener on a port of its own would fail the second exchange.
TEST_F(DnsProxy, PortZeroGivesUdpAndTcpTheSamePort) {
  FakeSocks socks({});
  StartProxy(MakeConfig(socks.Port()));
  auto status = runtime_->Status();
  EXPECT_TRUE(status.Running);
  EXPECT_EQ(status.ListenAddr, "127.0.0.1:" + std::to_string(listen_.Port()));
  EXPECT_NE(listen_.Port(), 0);
  // Both listeners answer on that one port.
  auto udp = testing::UdpExchange(listen_, testing::Query(1, "a.test", testing::kTypeA), kWait);
  ASSERT_THAT(udp, IsOk());
  auto tcp = testing::TcpExchange(listen_, {testing::Query(2, "a.test", testing::kTypeA)}, kWait);
  ASSERT_THAT(tcp, IsOk());
  EXPECT_EQ(status.ErrorCount, 0u);
}

// A single Runtime goes through all these failures in turn, so each failed Start must also leave
// it fit for the next attempt and not running.
TEST_F(DnsProxy, StartErrorsFromContextAndSockets) {
  FakeSocks socks({});
  Runtime runtime(Options());
  auto [ended, cancel] = base::WithCancel(base::Background());
  // Cancelled before Start is called, so a valid configuration still has to be refused with the
  // context's error.
  cancel();
  EXPECT_THAT(runtime.Start(ended, MakeConfig(socks.Port())), HasError("context canceled"));
  EXPECT_FALSE(runtime.Status().Running);

  // This socket stays open to the end of the test, which keeps its UDP port occupied while Start
  // tries to bind it.
  auto taken = base::ListenUdp("127.0.0.1", 0);
  ASSERT_THAT(taken, IsOk());
  auto taken_addr = base::LocalAddr(taken->get()).value();
  Config config = MakeConfig(socks.Port());
  config.ListenAddr = taken_addr.String();
  EXPECT_THAT(runtime.Start(base::Background(), config),
              HasError("bind " + taken_addr.String() + ": Address already in use"));

  // The TCP side of the port is taken: the UDP socket is given back. Other
  // programs on this machine may take the same UDP port number in between
  // (an ephemeral client port), so a few ports are tried; a runtime that keeps
  // the socket fails every one of them.
  bool given_back = false;
  for (int attempt = 0; attempt < 5 && !given_back; ++attempt) {
    auto tcp_taken = base::ListenTcp("127.0.0.1", 0);
    ASSERT_THAT(tcp_taken, IsOk());
    uint16_t port = base::LocalPort(tcp_taken->get()).value();
    config.ListenAddr = "127.0.0.1:" + std::to_string(port);
    // Only the common part of the message is compared, since a stray program on the same UDP port
    // number would fail the UDP bind rather than the TCP one.
    EXPECT_THAT(runtime.Start(base::Background(), config), HasErrorContaining("Address already in use"));
    // Binding the same UDP port from the test succeeds only if the failed Start has closed its own
    // UDP socket. The socket opened here is closed again at the end of the statement.
    given_back = base::ListenUdp("127.0.0.1", port).ok();
  }
  EXPECT_TRUE(given_back);

  // In turn: no port, a port above 65535, a port that is not a number, a host name in place of an
  // address, and a bracket left open. Only the failure is required; the wording is left free.
  for (std::string bad : {"127.0.0.1", "127.0.0.1:99999", "127.0.0.1:x", "localhost:53", "[::1:53"}) {
    config.ListenAddr = bad;
    EXPECT_FALSE(runtime.Start(base::Background(), config).ok()) << bad;
  }
  EXPECT_FALSE(runtime.Status().Running);
  EXPECT_EQ(runtime.Status().ListenAddr, "");
}

TEST_F(DnsProxy, StartReplacesTheRunningSessionAndResetsErrors) {
  FakeSocks socks({});
  StartProxy(MakeConfig(socks.Port()));
  UdpClient client;
  // Five bytes are fewer than the 12 of a DNS header, so this counts one error without involving
  // an upstream.
  client.Send(listen_, "short");
  ASSERT_TRUE(ErrorsReach(1));
  // A copy of the first session's address, needed below to show that the port changes and is
  // released.
  const auto old_listen = listen_;

  // An invalid configuration leaves the running session alone.
  Config bad = MakeConfig(socks.Port());
  // The count must still be 1 after this failed Start: neither reset to 0, as a successful Start
  // does, nor raised by the configuration error itself.
  bad.Upstreams.clear();
  EXPECT_THAT(runtime_->Start(base::Background(), bad), HasError("dns proxy upstreams are required"));
  EXPECT_TRUE(runtime_->Status().Running);
  EXPECT_EQ(runtime_->Status().ErrorCount, 1u);

  Config next = MakeConfig(socks.Port());
  next.ListenAddr = "127.0.0.1:0";
  // Start is called on the existing runtime. StartProxy would build a new Runtime, whose counters
  // begin at zero anyway, and the reset would go untested.
  ASSERT_THAT(runtime_->Start(base::Background(), next), IsOk());
  auto status = runtime_->Status();
  EXPECT_TRUE(status.Running);
  EXPECT_NE(status.ListenAddr, old_listen.String());
  EXPECT_EQ(status.ErrorCount, 0u);
  EXPECT_EQ(status.LastError, "");
  // The old session's port is free again.
  EXPECT_THAT(base::ListenUdp("127.0.0.1", old_listen.Port()), IsOk());
  EXPECT_THAT(base::ListenTcp("127.0.0.1", old_listen.Port()), IsOk());
}

// Start is called directly because StartProxy passes the background context, which cannot be
// cancelled.
TEST_F(DnsProxy, SessionEndsWithItsContext) {
  FakeSocks socks({});
  runtime_ = std::make_unique<Runtime>(Options());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ASSERT_THAT(runtime_->Start(ctx, MakeConfig(socks.Port())), IsOk());
  ASSERT_TRUE(runtime_->Status().Running);
  uint16_t port = static_cast<uint16_t>(std::stoi(base::SplitHostPort(runtime_->Status().ListenAddr)->port));
  cancel();
  // Cancelling only signals the session, which then winds down on its own tasks, so the change of
  // Running has to be waited for.
  ASSERT_TRUE(Eventually([&] { return !runtime_->Status().Running; }, kWait));
  EXPECT_EQ(runtime_->Status().ListenAddr, "");
  EXPECT_EQ(runtime_->Status().ErrorCount, 0u);  // the end of a session is no error
  EXPECT_THAT(base::ListenUdp("127.0.0.1", port), IsOk());
  // Stopping a session that has already ended through its context is a success, not an error.
  EXPECT_THAT(runtime_->Stop(1s), IsOk());
}

// ---------------------------------------------------------------------------
// Forwarding

TEST_F(DnsProxy, UdpAndTcpAnswersPassUnchanged) {
  // The upstream's answer carries bytes the proxy must not touch.
  SocksScript script;
  // Used twice: by the fake server for each query, and by the test itself to compute the expected
  // bytes. It must therefore depend on the query alone.
  script.answer = [](std::string_view query, const std::string&) -> std::optional<std::string> {
    std::string answer = testing::EchoAnswer(query);
    // Offset 3 is the second flags byte of the header. In 0x83 the top bit is RA and the low four
    // bits are response code 3.
    answer[3] = static_cast<char>(0x83);  // RA, NXDOMAIN
    // The explicit length of 11, three bytes plus the eight of the word, is needed because the
    // text begins with a zero byte and would otherwise be taken as empty.
    return answer + std::string("\x00\xFF\x01trailing", 11);
  };
  FakeSocks socks(script);
  StartProxy(MakeConfig(socks.Port(), {"192.0.2.7"}));
  const std::string query = testing::Query(0x1234, "unchanged.test", testing::kTypeA);
  const std::string want = *script.answer(query, "");

  auto udp = testing::UdpExchange(listen_, query, kWait);
  ASSERT_THAT(udp, IsOk());
  EXPECT_EQ(*udp, want);
  auto tcp = testing::TcpExchange(listen_, {query}, kWait);
  ASSERT_THAT(tcp, IsOk());
  ASSERT_EQ(tcp->size(), 1u);
  EXPECT_EQ((*tcp)[0], want);
  // One entry for the UDP query and one for the TCP query. The configuration holds bare addresses,
  // so the port 53 is added by the proxy.
  EXPECT_EQ(socks.Destinations(), (std::vector<std::string>{"192.0.2.7:53", "192.0.2.7:53"}));
  EXPECT_EQ(runtime_->Status().ErrorCount, 0u);
}

TEST_F(DnsProxy, SeveralQueriesOnOneTcpConnectionInOrder) {
  FakeSocks socks({});
  StartProxy(MakeConfig(socks.Port()));
  std::vector<std::string> queries;
  for (uint16_t id = 1; id <= 5; ++id) queries.push_back(testing::Query(id, "q" + std::to_string(id) + ".test", 1));
  auto answers = testing::TcpExchange(listen_, queries, kWait);
  ASSERT_THAT(answers, IsOk());
  ASSERT_EQ(answers->size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ((*answers)[i], testing::EchoAnswer(queries[i]));

  // Sent all at once, they are still answered one after the other, in order.
  auto conn = DialProxy();
  ASSERT_THAT(conn, IsOk());
  std::string burst;
  // Each query is put behind its length prefix and joined to the others, so a single write can
  // hand the proxy several complete frames. It must split them itself and keep the later ones for
  // after the first answer.
  for (const auto& q : queries) burst += frame(q);
  ASSERT_THAT(base::WriteAll(base::Background(), conn->get(), burst), IsOk());
  // One deadline covers all five reads together, not each of them.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kWait);
  for (const auto& q : queries) {
    auto answer = testing::ReadFrame(ctx, conn->get());
    ASSERT_THAT(answer, IsOk());
    EXPECT_EQ(*answer, testing::EchoAnswer(q));
  }
  // Five queries from the first exchange and five from the burst. A SOCKS connection kept for
  // reuse would make this number smaller.
  EXPECT_EQ(socks.Connections(), 10u);  // one SOCKS connection per query
  EXPECT_EQ(runtime_->Status().ErrorCount, 0u);
}

TEST_F(DnsProxy, UdpAnswerFitsThePayloadLimitOfTheQuery) {
  // An answer of 600 bytes: header, the question, one padding record.
  SocksScript script;
  script.answer = [](std::string_view query, const std::string&) -> std::optional<std::string> {
    std::string answer = testing::EchoAnswer(query);
    // Offset 6 is the answer count and offset 10 the additional count. The latter is set to 0
    // because the OPT record echoed from the query is cut away below.
    testing::Put16(answer, 6, 1);
    testing::Put16(answer, 10, 0);
    // 12 bytes of header, the encoded name, and 4 bytes of type and class. The name big.test takes
    // 10 bytes on the wire (1+3, 1+4 and the final zero), so the question ends at 26.
    size_t question_end = 12 + testing::EncodeName("big.test").size() + 4;
    // Shrinks first and grows afterwards. Growing straight to 600 would leave an echoed OPT record
    // between the question and the padding in the cases that send one.
    answer.resize(question_end);
    answer.resize(600, 'p');
    return answer;
  };
  FakeSocks socks(script);
  StartProxy(MakeConfig(socks.Port()));
  const size_t question_end = 12 + testing::EncodeName("big.test").size() + 4;

  struct Case {
    std::string name;
    std::optional<uint16_t> edns;
    bool truncated;
  };
  // The limit is the size in the query's OPT record, but at least 512, and 512 without such a
  // record. The 600-byte answer is cut at 599 and passes at 600, which fixes the comparison as
  // "fits when equal".
  const Case cases[] = {
      {"no OPT: 512", std::nullopt, true},
      {"OPT 100 raised to 512", 100, true},
      {"OPT 599", 599, true},
      {"OPT 600", 600, false},
      {"OPT 1232", 1232, false},
  };
  uint16_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new ID for each case, 101 to 105, ties the reply checked below to its own query.
    std::string query = testing::Query(++id, "big.test", testing::kTypeTXT, c.edns);
    auto reply = testing::UdpExchange(listen_, query, kWait);
    ASSERT_THAT(reply, IsOk());
    auto h = ParseHeader(*reply);
    EXPECT_EQ(h.id, id);
    EXPECT_EQ(h.tc, c.truncated);
    if (c.truncated) {
      // A truncated reply keeps the header and the whole question and drops the records entirely,
      // rather than being cut off at byte 512. The record counts must then be 0 to match.
      EXPECT_EQ(reply->size(), question_end);
      EXPECT_EQ(reply->substr(12), query.substr(12, question_end - 12));
      EXPECT_EQ(h.qd, 1);
      EXPECT_EQ(h.an + h.ns + h.ar, 0);
    } else {
      EXPECT_EQ(reply->size(), 600u);
      EXPECT_EQ(h.an, 1);
    }
  }
  // Over TCP the whole answer comes back.
  auto tcp = testing::TcpExchange(listen_, {testing::Query(7, "big.test", testing::kTypeTXT)}, kWait);
  ASSERT_THAT(tcp, IsOk());
  EXPECT_EQ((*tcp)[0].size(), 600u);
}

TEST_F(DnsProxy, UpstreamAnsweringWithAnotherIdFallsThroughToTheNext) {
  SocksScript script;
  script.answer = [](std::string_view query, const std::string& dest) -> std::optional<std::string> {
    std::string answer = testing::EchoAnswer(query);
    // Flips the lowest bit of the ID, so query 0x4242 gets an answer marked 0x4243. The callback
    // receives the destination without a port, unlike the entries in Destinations().
    if (dest == "192.0.2.1") answer[1] = static_cast<char>(answer[1] ^ 0x01);
    return answer;
  };
  FakeSocks socks(script);
  StartProxy(MakeConfig(socks.Port(), {"192.0.2.1", "192.0.2.2"}));
  std::string query = testing::Query(0x4242, "fallthrough.test", testing::kTypeA);
  auto udp = testing::UdpExchange(listen_, query, kWait);
  ASSERT_THAT(udp, IsOk());
  EXPECT_EQ(*udp, testing::EchoAnswer(query));
  // Shows both the order, with the first configured upstream asked first, and that the mismatched
  // answer led to exactly one further try.
  EXPECT_EQ(socks.Destinations(), (std::vector<std::string>{"192.0.2.1:53", "192.0.2.2:53"}));
  // A failure that the next upstream made good is not recorded.
  EXPECT_EQ(runtime_->Status().ErrorCount, 0u);
}

TEST_F(DnsProxy, UpstreamFailuresAreRecordedAndGetNoReply) {
  struct Case {
    std::string name;
    SocksScript script;
    std::vector<std::string> upstreams;
    std::string error;
  };
  // Wraps a callback that looks only at the query, for cases where all upstreams behave alike. It
  // is captured by value because the script outlives this call.
  auto answering = [](std::function<std::optional<std::string>(std::string_view)> f) {
    SocksScript s;
    s.answer = [f](std::string_view q, const std::string&) { return f(q); };
    return s;
  };
  std::vector<Case> cases;
  {
    SocksScript s;
    // In SOCKS5 the method reply is the version, 5, and the chosen method; 255 means that none of
    // the offered ones is acceptable. The error text prints both bytes in decimal.
    s.method_reply = Bytes({5, 255});
    cases.push_back({"method refused", s, {"192.0.2.1"}, "SOCKS5 no-auth negotiation failed: [5 255]"});
  }
  {
    SocksScript s;
    // Method 2 is user name and password. The proxy negotiates only without authentication, so a
    // choice other than 0 has to end the attempt.
    s.method_reply = Bytes({5, 2});
    cases.push_back({"password method chosen", s, {"192.0.2.1"}, "SOCKS5 no-auth negotiation failed: [5 2]"});
  }
  {
    SocksScript s;
    // A reply code other than 0 means that the SOCKS server did not make the connection; 5 stands
    // for connection refused.
    s.rep = 5;
    cases.push_back({"connect refused", s, {"192.0.2.1"}, "SOCKS5 connect failed rep=5"});
  }
  {
    SocksScript s;
    // SOCKS5 defines address types 1, 3 and 4. With type 2 the length of the address is unknown,
    // so the rest of the reply cannot be skipped and the attempt fails.
    s.bound = Bytes({2, 0, 0, 0, 0, 0, 0});
    cases.push_back({"bound address type 2", s, {"192.0.2.1"}, "SOCKS5 unsupported bind address type: 2"});
  }
  cases.push_back({"answer with QR clear",
                   answering([](std::string_view q) { return std::optional<std::string>(std::string(q)); }),
                   {"192.0.2.1"},
                   "invalid DNS response header"});
  cases.push_back({"answer with another ID",
                   answering([](std::string_view q) {
                     std::string a = testing::EchoAnswer(q);
                     // Changes the high byte of the ID, so query 9 (0x0009) is answered as 0x0109.
                     // Together with the fall-through test, which changes the low byte, both
                     // halves of the ID are covered.
                     a[0] = static_cast<char>(a[0] + 1);
                     return std::optional<std::string>(a);
                   }),
                   {"192.0.2.1"},
                   "invalid DNS response header"});
  cases.push_back({"answer shorter than a header",
                   answering([](std::string_view) { return std::optional<std::string>("short"); }),
                   {"192.0.2.1"},
                   "short DNS frame"});
  cases.push_back({"no answer",
                   answering([](std::string_view) { return std::optional<std::string>(); }),
                   {"192.0.2.1"},
                   "unexpected end of stream"});
  {
    // Each upstream fails its own way; the last failure is the one recorded.
    SocksScript s;
    // The first upstream returns the query itself, which alone would give "invalid DNS response
    // header"; the second sends nothing. Since the two messages differ, the recorded one shows
    // which failure was kept.
    s.answer = [](std::string_view q, const std::string& dest) -> std::optional<std::string> {
      if (dest == "192.0.2.1") return std::string(q);
      return std::nullopt;
    };
    cases.push_back({"last failure of several", s, {"192.0.2.1", "192.0.2.2"}, "unexpected end of stream"});
  }
  // Each case has its own fake server and its own Runtime, so the expected counts start again from
  // 0.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSocks socks(c.script);
    StartProxy(MakeConfig(socks.Port(), c.upstreams));
    UdpClient client;
    client.Send(listen_, testing::Query(9, "fail.test", testing::kTypeA));
    ASSERT_TRUE(ErrorsReach(1));
    auto status = runtime_->Status();
    EXPECT_EQ(status.LastError, c.error);
    EXPECT_EQ(status.ErrorCount, 1u);
    // Asked only after the failure has been counted. Earlier, an empty socket could simply mean
    // that the query was still under way.
    EXPECT_FALSE(client.Pending());
    // Over TCP a failed query closes the connection unanswered.
    auto conn = DialProxy();
    ASSERT_THAT(conn, IsOk());
    ASSERT_THAT(base::WriteAll(base::Background(), conn->get(), frame(testing::Query(10, "fail.test", 1))), IsOk());
    EXPECT_TRUE(ClosedByProxy(conn->get()));
    // Read with no further wait once the connection is seen to close, so the proxy has to record
    // the error before it closes the connection. Swapping those steps would make this check fail
    // at random.
    EXPECT_EQ(runtime_->Status().ErrorCount, 2u);
    EXPECT_EQ(runtime_->Status().LastError, c.error);
    // Ends the session while this round's fake server still exists.
    EXPECT_THAT(runtime_->Stop(2s), IsOk());
  }
}

TEST_F(DnsProxy, BoundAddressTypesOneThreeAndFourAreRead) {
  // Type 1 carries 4 address bytes, type 3 a length byte and a name (9 for localhost, then an
  // empty name), and type 4 carries 16 bytes, here ::1. Two port bytes follow each: 0x04 0x38 is
  // 1080. Reading too few or too many bytes would shift the start of the DNS answer behind them
  // and spoil the exchange.
  for (const std::string& bound :
       {Bytes({1, 10, 0, 0, 1, 0x04, 0x38}), Bytes({3, 9}) + "localhost" + Bytes({0x04, 0x38}),
        Bytes({3, 0, 0x04, 0x38}), Bytes({4}) + std::string(15, '\0') + Bytes({1, 0x04, 0x38})}) {
    // Cast to int because a char would be printed as an unreadable control character.
    SCOPED_TRACE(static_cast<int>(bound[0]));
    SocksScript script;
    script.bound = bound;
    FakeSocks socks(script);
    StartProxy(MakeConfig(socks.Port()));
    std::string query = testing::Query(77, "bound.test", testing::kTypeA);
    auto udp = testing::UdpExchange(listen_, query, kWait);
    ASSERT_THAT(udp, IsOk());
    EXPECT_EQ(*udp, testing::EchoAnswer(query));
    EXPECT_EQ(runtime_->Status().ErrorCount, 0u);
  }
}

TEST_F(DnsProxy, SocksServerUnreachable) {
  auto port = testing::FreeTcpPort("127.0.0.1");
  ASSERT_THAT(port, IsOk());
  StartProxy(MakeConfig(*port));
  UdpClient client;
  client.Send(listen_, testing::Query(1, "a.test", testing::kTypeA));
  ASSERT_TRUE(ErrorsReach(1));
  // The message names the SOCKS server that could not be reached, not the upstream the query was
  // meant for.
  EXPECT_EQ(runtime_->Status().LastError, "connect 127.0.0.1:" + std::to_string(*port) + ": Connection refused");
}

// The server holds the first request without answering. With a separate limit for each upstream,
// the second address would show up in Destinations() too.
TEST_F(DnsProxy, QueryTimeLimitCoversAllUpstreams) {
  SocksScript script;
  script.hold = true;
  FakeSocks socks(script);
  RuntimeOptions options = Options();
  // Still has to be long enough for the first request to reach the fake server over loopback,
  // because its destination is expected below.
  options.queryTimeout = 200ms;
  StartProxy(MakeConfig(socks.Port(), {"192.0.2.1", "192.0.2.2"}), options);
  UdpClient client;
  client.Send(listen_, testing::Query(1, "slow.test", testing::kTypeA));
  ASSERT_TRUE(ErrorsReach(1));
  EXPECT_EQ(runtime_->Status().LastError, "context deadline exceeded");
  // The first upstream used up the time; the second was never asked.
  EXPECT_EQ(socks.Destinations(), std::vector<std::string>{"192.0.2.1:53"});
  EXPECT_FALSE(client.Pending());
}

// Pins the defaults, since other tests replace the time limits with short ones and would not
// notice a change here.
TEST(DnsProxyDefaults, ProductionLimits) {
  RuntimeOptions options;
  EXPECT_EQ(options.queryTimeout, 8s);
  EXPECT_EQ(options.tcpQueryDeadline, 8s);
  EXPECT_FALSE(options.writeLog);  // the runtime fills in standard error
  EXPECT_EQ(kDefaultMaxConcurrentQueries, 64);
  EXPECT_EQ(kUpstreamPort, 53);
  EXPECT_EQ(kUDPReceiveBuffer, 65535u);
}

// ---------------------------------------------------------------------------
// Admission

TEST_F(DnsProxy, SixtyFifthUdpQueryIsDropped) {
  SocksScript script;
  script.hold = true;
  FakeSocks socks(script);
  StartProxy(MakeConfig(socks.Port()));  // MaxConcurrentQueries 0: 64 slots
  UdpClient client;
  for (uint16_t id = 1; id <= 64; ++id) client.Send(listen_, testing::Query(id, "held.test", testing::kTypeA));
  // All 64 queries must have reached the server and be held there before the next one is sent;
  // only then is it certain that no slot is free.
  ASSERT_TRUE(Eventually([&] { return socks.Held() == 64; }, kWait)) << socks.Held();
  EXPECT_EQ(runtime_->Status().ErrorCount, 0u);

  client.Send(listen_, testing::Query(65, "dropped.test", testing::kTypeA));
  ASSERT_TRUE(ErrorsReach(1));
  EXPECT_EQ(runtime_->Status().LastError, "DNS proxy overloaded");
  // A TCP query finds no slot either: its connection is closed unanswered.
  auto conn = DialProxy();
  ASSERT_THAT(conn, IsOk());
  ASSERT_THAT(base::WriteAll(base::Background(), conn->get(), frame(testing::Query(66, "tcp.test", 1))), IsOk());
  EXPECT_TRUE(ClosedByProxy(conn->get()));
  EXPECT_EQ(runtime_->Status().ErrorCount, 2u);
  EXPECT_EQ(runtime_->Status().LastError, "DNS proxy overloaded");
  // Neither the refused UDP query nor the refused TCP query got as far as a SOCKS connection.
  EXPECT_EQ(socks.Connections(), 64u);

  // Once the held queries end, their slots serve new queries.
  socks.Release();
  // Released queries end without an answer, so each of the 64 counts as an error on top of the 2
  // refusals: 66 in all.
  ASSERT_TRUE(ErrorsReach(2 + 64));
  EXPECT_EQ(runtime_->Status().LastError, "unexpected end of stream");
  client.Send(listen_, testing::Query(67, "again.test", testing::kTypeA));
  // The 64 earlier connections plus this one. Reaching the server already shows that the query was
  // given a slot.
  ASSERT_TRUE(Eventually([&] { return socks.Connections() == 65; }, kWait));
}

// The same admission check with 3 slots instead of the 64 that a setting of 0 gives: the fourth
// query is refused and opens no SOCKS connection.
TEST_F(DnsProxy, ConcurrencyLimitIsConfigurable) {
  SocksScript script;
  script.hold = true;
  FakeSocks socks(script);
  Config config = MakeConfig(socks.Port());
  config.MaxConcurrentQueries = 3;
  StartProxy(config);
  UdpClient client;
  for (uint16_t id = 1; id <= 3; ++id) client.Send(listen_, testing::Query(id, "held.test", testing::kTypeA));
  ASSERT_TRUE(Eventually([&] { return socks.Held() == 3; }, kWait));
  client.Send(listen_, testing::Query(4, "dropped.test", testing::kTypeA));
  ASSERT_TRUE(ErrorsReach(1));
  EXPECT_EQ(runtime_->Status().LastError, "DNS proxy overloaded");
  EXPECT_EQ(socks.Connections(), 3u);
}

// These connections send no query and so take no query slot. The limit reached here is a separate
// one on open connections, with its own error text.
TEST_F(DnsProxy, SixtyFifthTcpConnectionIsClosedAtOnce) {
  FakeSocks socks({});
  StartProxy(MakeConfig(socks.Port()));
  std::vector<base::UniqueFd> idle;
  for (int i = 0; i < 64; ++i) {
    auto conn = DialProxy();
    ASSERT_THAT(conn, IsOk());
    // Keeping the descriptor in the vector holds the connection open; if it were dropped, the
    // client side would close and the place would become free.
    idle.push_back(std::move(conn).value());
  }
  auto extra = DialProxy();
  ASSERT_THAT(extra, IsOk());
  EXPECT_TRUE(ClosedByProxy(extra->get()));
  EXPECT_EQ(runtime_->Status().ErrorCount, 1u);
  EXPECT_EQ(runtime_->Status().LastError, "DNS proxy TCP connections overloaded");

  // The idle connections still hold their places and are served.
  ASSERT_THAT(base::WriteAll(base::Background(), idle[0].get(), frame(testing::Query(5, "a.test", 1))), IsOk());
  // The same deadline also covers the read on the new connection at the end of the test.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kWait);
  auto answer = testing::ReadFrame(ctx, idle[0].get());
  ASSERT_THAT(answer, IsOk());
  EXPECT_EQ(ParseHeader(*answer).id, 5);

  // A closed connection gives its place back.
  idle.pop_back();
  base::UniqueFd next;
  ASSERT_TRUE(Eventually(
      [&] {
        auto conn = DialProxy();
        if (!conn.ok()) return false;
        pollfd p{conn->get(), POLLIN, 0};
        // A refused connection becomes readable at once because its end has arrived, so poll
        // returns non-zero. Silence for 200 ms is taken as admission. Refused attempts add to the
        // error count, so ErrorCount is not compared again after this loop.
        if (poll(&p, 1, 200) != 0) return false;  // closed at once: no place yet
        // Moved out before the lambda returns, as the connection would otherwise close with the
        // local variable.
        next = std::move(conn).value();
        return true;
      },
      kWait));
  ASSERT_THAT(base::WriteAll(base::Background(), next.get(), frame(testing::Query(6, "b.test", 1))), IsOk());
  answer = testing::ReadFrame(ctx, next.get());
  ASSERT_THAT(answer, IsOk());
  EXPECT_EQ(ParseHeader(*answer).id, 6);
}

// ---------------------------------------------------------------------------
// Error recording

TEST_F(DnsProxy, ErrorLogLinesAtPowersOfTwo) {
  FakeSocks socks({});
  StartProxy(MakeConfig(socks.Port()));
  UdpClient client;
  // A well-formed query header of 12 bytes. It is used further down with its last byte cut off, so
  // that its size is the only thing wrong with it.
  const std::string header_only = testing::Header(1, 0, 0, 0, 0, 0);
  // Four datagrams rejected for different reasons but with one shared message. Log lines are due
  // at counts 1, 2 and 4, so these four errors must leave exactly three lines.
  const std::vector<std::string> bad = {
      std::string(11, '\0'),                   // too short
      testing::Header(2, 0x8000, 0, 0, 0, 0),  // QR set
      "",                                      // empty datagram
      testing::EchoAnswer(testing::Query(3, "answer.test", 1)),
  };
  for (const auto& d : bad) client.Send(listen_, d);
  // A line is written just after its count is taken.
  auto lines = [&](size_t n) { return Eventually([&] { return Log().size() >= n; }, kWait); };
  ASSERT_TRUE(ErrorsReach(4));
  ASSERT_TRUE(lines(3));
  auto log = Log();
  ASSERT_EQ(log.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    static const char* kCounts[] = {"1", "2", "4"};
    // The bar is escaped because it means alternation in a regular expression. regex_match
    // compares the whole line, so text before the date or after the closing quote would fail as
    // well.
    std::regex line(std::string(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ev=DNS_PROXY_ERROR\|count=)") + kCounts[i] +
                    R"(\|error="invalid DNS query header or size"$)");
    EXPECT_TRUE(std::regex_match(log[i], line)) << log[i];
  }
  EXPECT_EQ(runtime_->Status().LastError, "invalid DNS query header or size");

  // Counts 5 to 7 are not logged, 8 is; a valid query in between changes
  // nothing.
  ASSERT_THAT(testing::UdpExchange(listen_, testing::Query(4, "ok.test", 1), kWait), IsOk());
  for (int i = 0; i < 3; ++i) client.Send(listen_, std::string(5, 'x'));
  ASSERT_TRUE(ErrorsReach(7));
  // An absent line cannot be waited for, so one written late could slip past this check. The exact
  // size of 4 required after the eighth error would still catch it.
  EXPECT_EQ(Log().size(), 3u);
  client.Send(listen_, header_only.substr(0, 11));
  ASSERT_TRUE(ErrorsReach(8));
  ASSERT_TRUE(lines(4));
  log = Log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_NE(log[3].find(" ev=DNS_PROXY_ERROR|count=8|error=\"invalid DNS query header or size\""), std::string::npos)
      << log[3];
  EXPECT_EQ(runtime_->Status().ErrorCount, 8u);
}

TEST_F(DnsProxy, LogLineQuotesTheErrorText) {
  SocksScript script;
  script.method_reply = Bytes({5, 255});
  FakeSocks socks(script);
  StartProxy(MakeConfig(socks.Port()));
  UdpClient client;
  client.Send(listen_, testing::Query(1, "a.test", 1));
  // Waits for the line and not for the count, because the count goes up first.
  ASSERT_TRUE(Eventually([&] { return !Log().empty(); }, kWait));
  auto log = Log();
  ASSERT_EQ(log.size(), 1u);
  // Only the end of the line is compared, which leaves out the time stamp. The brackets and spaces
  // of the error must appear between the quotes unchanged.
  EXPECT_TRUE(log[0].ends_with(" ev=DNS_PROXY_ERROR|count=1|error=\"SOCKS5 no-auth negotiation failed: [5 255]\""))
      << log[0];
}

// ---------------------------------------------------------------------------
// TCP connections

TEST_F(DnsProxy, IdleTcpConnectionIsClosedAtItsDeadline) {
  FakeSocks socks({});
  RuntimeOptions options = Options();
  // Applies to waiting for a query on an open connection; queryTimeout, which limits the
  // forwarding, keeps its default.
  options.tcpQueryDeadline = 200ms;
  StartProxy(MakeConfig(socks.Port()), options);
  auto idle = DialProxy();
  ASSERT_THAT(idle, IsOk());
  EXPECT_TRUE(ClosedByProxy(idle->get()));
  // Running into the deadline counts as an error even though the client sent nothing wrong.
  EXPECT_EQ(runtime_->Status().ErrorCount, 1u);
  EXPECT_EQ(runtime_->Status().LastError, "context deadline exceeded");

  // After an answer the next query has a fresh deadline; idling after it
  // closes the connection too.
  auto conn = DialProxy();
  ASSERT_THAT(conn, IsOk());
  ASSERT_THAT(base::WriteAll(base::Background(), conn->get(), frame(testing::Query(3, "a.test", 1))), IsOk());
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kWait);
  auto answer = testing::ReadFrame(ctx, conn->get());
  ASSERT_THAT(answer, IsOk());
  EXPECT_TRUE(ClosedByProxy(conn->get()));
  // One error for each of the two connections, both from idling. The answered query in between
  // adds none.
  EXPECT_EQ(runtime_->Status().ErrorCount, 2u);
}

TEST_F(DnsProxy, BadTcpFramesEndTheirConnection) {
  FakeSocks socks({});
  StartProxy(MakeConfig(socks.Port()));
  struct Case {
    std::string name;
    std::string sent;   // then the client closes its sending side
    std::string error;  // "" when the end is clean
  };
  const std::string query = testing::Query(1, "a.test", 1);
  // A frame is a two-byte length, high byte first, and then the message. An end of stream right
  // after a complete length is clean, while an end after one length byte or inside the body is an
  // error. Length 11 is one less than a DNS header. The frame cut to 10 bytes holds its length and
  // 8 bytes of body.
  const Case cases[] = {
      {"nothing", "", ""},
      {"length only", Bytes({0, 40}), ""},
      {"half a length", Bytes({0}), "unexpected end of stream"},
      {"length 0", Bytes({0, 0}), "short DNS frame"},
      {"length 11", Bytes({0, 11}) + std::string(11, '\0'), "short DNS frame"},
      {"body cut short", frame(query).substr(0, 10), "unexpected end of stream"},
      {"QR set", frame(testing::EchoAnswer(query)), "invalid DNS query header or size"},
      {"good then short", frame(query) + Bytes({0, 3, 1, 2, 3}), "short DNS frame"},
  };
  // One session serves all the cases, so the expected count is carried along and grows only with
  // cases that name an error.
  uint64_t errors = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = DialProxy();
    ASSERT_THAT(conn, IsOk());
    ASSERT_THAT(base::WriteAll(base::Background(), conn->get(), c.sent), IsOk());
    // Closes the sending side only: the proxy sees the end of the input, while the client can
    // still read an answer and the close that follows.
    shutdown(conn->get(), SHUT_WR);
    // Whatever was answered, the proxy ends the connection.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kWait);
    std::string rest;
    // The predicate is false for any input, so reading goes on until the stream ends; the limit of
    // 1 MiB is far above what these cases can return.
    auto stop = base::ReadUntil(ctx, conn->get(), 1 << 20, rest, [](std::string_view) { return false; });
    // Unread bytes make the close a reset.
    if (stop.ok()) {
      EXPECT_EQ(*stop, base::ReadStop::kEndOfStream);
    } else {
      EXPECT_TRUE(base::IsErrno(stop.error(), ECONNRESET)) << stop.error().message();
    }
    if (!c.error.empty()) ++errors;
    // Compared right after the close with no wait, which again relies on the error being counted
    // before the connection is closed. For the clean cases it shows that the count has not moved.
    EXPECT_EQ(runtime_->Status().ErrorCount, errors);
    if (!c.error.empty()) {
      EXPECT_EQ(runtime_->Status().LastError, c.error);
    }
  }
}

TEST_F(DnsProxy, LargestMessagesPass) {
  FakeSocks socks({});
  StartProxy(MakeConfig(socks.Port()));
  // 65535 bytes over TCP come back whole.
  std::string query = testing::Header(5, 0, 0, 0, 0, 0) + std::string(65535 - 12, 'z');
  // 65535 is the largest length that the two-byte prefix can express.
  auto tcp = testing::TcpExchange(listen_, {query}, kWait);
  ASSERT_THAT(tcp, IsOk());
  EXPECT_EQ((*tcp)[0], testing::EchoAnswer(query));
  // The largest UDP datagram is forwarded; its answer is cut to the header.
  std::string udp_query = testing::Header(6, 0, 0, 0, 0, 0) + std::string(65507 - 12, 'z');
  // 65507 is the largest UDP payload over IPv4: 65535 less 20 bytes of IP header and 8 of UDP
  // header.
  auto udp = testing::UdpExchange(listen_, udp_query, kWait);
  ASSERT_THAT(udp, IsOk());
  // Without an OPT record the limit is 512, so the echoed answer has to be cut. Its header counts
  // no question, which leaves just the 12 header bytes with the truncation flag set.
  ASSERT_EQ(udp->size(), 12u);
  EXPECT_TRUE(ParseHeader(*udp).tc);
  EXPECT_EQ(runtime_->Status().ErrorCount, 0u);
}

// ---------------------------------------------------------------------------
// Bad input

TEST_F(DnsProxy, HostileDatagramsAreDroppedOrForwardedWithoutLeaks) {
  FakeSocks socks({});
  // Taken after the fake server is up and before the proxy starts, so what is above this number
  // later belongs to the proxy.
  const size_t threads_before_start = testing::Threads();
  StartProxy(MakeConfig(socks.Port()));
  // Warm up so that every lazily made resource exists before the baseline.
  ASSERT_THAT(testing::UdpExchange(listen_, testing::Query(1, "warm.test", 1), kWait), IsOk());
  ASSERT_TRUE(Eventually([&] { return socks.Connections() == 1; }, kWait));
  UdpClient client;
  // Counted after the client socket and the first exchange exist, so both are part of the
  // baseline.
  const size_t fds = testing::OpenFds();

  // Dropped: counted, never forwarded.
  const std::vector<std::string> dropped = {
      "",
      "x",
      std::string(11, '\xFF'),
      testing::Header(1, 0x8000, 1, 0, 0, 0),
      testing::Header(1, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF) + std::string(100, '\xC0'),
  };
  // Forwarded: the header is a query's, whatever follows it.
  const std::vector<std::string> forwarded = {
      testing::Header(2, 0, 1, 0, 0, 1) + Bytes({0xC0, 0x0C, 0, 1, 0, 1}) + testing::OptRecord(4096),  // loop
      testing::Header(3, 0, 1, 0, 0, 0) + Bytes({63}) + "abc",   // label past the end
      testing::Header(4, 0, 1, 0, 0, 1) + Bytes({70, 1, 2, 3}),  // label length 70
      testing::Header(5, 0, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF),     // counts with nothing behind
      testing::Header(6, 0, 0, 0, 0, 1) + testing::OptRecord(9000).substr(0, 9) + Bytes({0xFF, 0xFF}),
      testing::Header(7, 0, 1, 0, 0, 0) + std::string(600, '\x3F'),  // long malformed name
  };
  for (int round = 0; round < 20; ++round) {
    for (const auto& d : dropped) client.Send(listen_, d);
  }
  // 20 rounds of 5 datagrams give 100 errors, empty datagrams included. All are waited for before
  // the next part, so its replies and counts are not mixed with leftovers.
  ASSERT_TRUE(ErrorsReach(20 * dropped.size()));
  for (const auto& q : forwarded) {
    SCOPED_TRACE(ParseHeader(q).id);
    auto reply = testing::UdpExchange(listen_, q, kWait);
    ASSERT_THAT(reply, IsOk());
    // The answer comes back as given, cut to the header where it is
    // longer than 512 bytes and its question cannot be walked.
    std::string echo = testing::EchoAnswer(q);
    // Only the last entry is longer than 512 bytes: 12 of header and 600 of 0x3F. Each 0x3F reads
    // as a label of 63 bytes, so walking the name runs off the end without meeting a zero, and the
    // question cannot be kept.
    EXPECT_EQ(*reply, echo.size() <= 512 ? echo : udpResponse(echo, 512));
    if (echo.size() > 512) {
      EXPECT_EQ(reply->size(), 12u);
    }
  }
  // Still 100: malformed content behind a valid query header is passed on and is no error of the
  // proxy.
  EXPECT_EQ(runtime_->Status().ErrorCount, 20 * dropped.size());
  // The warm-up query plus the six forwarded ones. A dropped datagram that had been sent upstream
  // would raise the number.
  EXPECT_EQ(socks.Connections(), 1 + forwarded.size());
  EXPECT_FALSE(client.Pending());
  // Every task ended and gave back what it held; once stopped, no thread
  // of the session is left.
  EXPECT_TRUE(Eventually([&] { return testing::OpenFds() <= fds; }, kWait)) << testing::OpenFds() << " fds";
  ASSERT_THAT(runtime_->Stop(2s), IsOk());
  EXPECT_TRUE(Eventually([&] { return testing::Threads() <= threads_before_start; }, kWait))
      << testing::Threads() << " threads";
}

// ---------------------------------------------------------------------------
// Stop

TEST_F(DnsProxy, StopWithoutSessionSucceeds) {
  Runtime runtime;
  EXPECT_THAT(runtime.Stop(1s), IsOk());
  // Even a time limit of zero succeeds here, because there is nothing to wait for.
  EXPECT_THAT(runtime.Stop(0s), IsOk());
  EXPECT_FALSE(runtime.Status().Running);
}

TEST_F(DnsProxy, StopWhileQueriesAreInFlightWaitsForEveryTask) {
  SocksScript script;
  script.hold = true;
  FakeSocks socks(script);
  // Includes the threads of the fake server, which stays up to the end of the test.
  const size_t threads_before = testing::Threads();
  StartProxy(MakeConfig(socks.Port()));
  const uint16_t port = listen_.Port();
  UdpClient client;
  for (uint16_t id = 1; id <= 5; ++id) client.Send(listen_, testing::Query(id, "held.test", 1));
  std::vector<base::UniqueFd> tcp;
  for (uint16_t id = 10; id < 12; ++id) {
    auto conn = DialProxy();
    ASSERT_THAT(conn, IsOk());
    ASSERT_THAT(base::WriteAll(base::Background(), conn->get(), frame(testing::Query(id, "held.test", 1))), IsOk());
    tcp.push_back(std::move(conn).value());
  }
  // Sends no query, so that Stop also has to end a connection that is merely waiting for input.
  auto idle = DialProxy();
  ASSERT_THAT(idle, IsOk());
  // Five UDP queries and two TCP queries; the idle connection contributes none. Stopping before
  // all seven are held would leave some of the in-flight cases untested.
  ASSERT_TRUE(Eventually([&] { return socks.Held() == 7; }, kWait));

  ASSERT_THAT(runtime_->Stop(2s), IsOk());
  auto status = runtime_->Status();
  EXPECT_FALSE(status.Running);
  EXPECT_EQ(status.ListenAddr, "");
  EXPECT_EQ(status.ErrorCount, 0u);  // what the stop cut short is not counted
  // Listeners and connections are closed: the port is free at once and each
  // client connection sees its end.
  EXPECT_THAT(base::ListenUdp("127.0.0.1", port), IsOk());
  EXPECT_THAT(base::ListenTcp("127.0.0.1", port), IsOk());
  for (auto& conn : tcp) EXPECT_TRUE(ClosedByProxy(conn.get()));
  EXPECT_TRUE(ClosedByProxy(idle->get()));
  // The server learns of the closed SOCKS connections only through its own sockets, so this may
  // lag behind Stop.
  EXPECT_TRUE(Eventually([&] { return socks.Held() == 0; }, kWait));
  EXPECT_FALSE(client.Pending());
  // No thread of the session is left behind (the last ones may still be
  // leaving the kernel's list).
  EXPECT_TRUE(Eventually([&] { return testing::Threads() <= threads_before; }, kWait))
      << testing::Threads() << " threads";
  EXPECT_THAT(runtime_->Stop(2s), IsOk());
}

// Stop is made to fail first and to succeed later on the same session, so a timed-out Stop has to
// keep the session and allow another attempt.
TEST_F(DnsProxy, StopTimesOutWhileATaskCannotEnd) {
  FakeSocks socks({});
  // The log writer blocks until released, holding up the UDP loop.
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  RuntimeOptions options;
  // Captures local variables by reference, so the runtime must be gone before they are; the reset
  // at the end of the test sees to that.
  options.writeLog = [&](std::string_view) {
    std::unique_lock lock(gate_mu);
    gate_cv.wait(lock, [&] { return open; });
  };
  StartProxy(MakeConfig(socks.Port()), options);
  UdpClient client;
  client.Send(listen_, "bad");
  // The count is raised before the line is written, so it reaches 1 although the writer is already
  // blocked or about to block.
  ASSERT_TRUE(ErrorsReach(1));

  EXPECT_THAT(runtime_->Stop(100ms), HasError("DNS proxy stop: context deadline exceeded"));
  // A Stop that ran out of time must not report the session as ended, since one of its tasks is
  // still alive.
  EXPECT_TRUE(runtime_->Status().Running);
  // A new Start must first stop the old session, which still cannot end.
  EXPECT_THAT(runtime_->Start(base::Background(), MakeConfig(socks.Port())),
              HasError("DNS proxy stop: context deadline exceeded"));
  {
    // The flag changes under the mutex so that the writer cannot test it, find it false and then
    // miss the notification before it begins to wait.
    std::lock_guard lock(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  EXPECT_THAT(runtime_->Stop(2s), IsOk());
  EXPECT_FALSE(runtime_->Status().Running);
  // The runtime starts again afterwards.
  ASSERT_THAT(runtime_->Start(base::Background(), MakeConfig(socks.Port())), IsOk());
  EXPECT_TRUE(runtime_->Status().Running);
  runtime_.reset();  // before the gate its log writer uses
}

// No Stop is called: the destructor alone has to end a session that has a query in flight.
TEST_F(DnsProxy, DestroyingTheRuntimeEndsTheSession) {
  SocksScript script;
  script.hold = true;
  FakeSocks socks(script);
  StartProxy(MakeConfig(socks.Port()));
  UdpClient client;
  client.Send(listen_, testing::Query(1, "held.test", 1));
  ASSERT_TRUE(Eventually([&] { return socks.Held() == 1; }, kWait));
  uint16_t port = listen_.Port();
  runtime_.reset();
  // Tried once without waiting, so the destructor must have closed the listener before it
  // returned. The fake server notices its lost connection later, which is why the next check
  // polls.
  EXPECT_THAT(base::ListenUdp("127.0.0.1", port), IsOk());
  EXPECT_TRUE(Eventually([&] { return socks.Held() == 0; }, kWait));
}

}  // namespace
}  // namespace talvoro::dnsproxy
