// The runtime against real peers inside the test's private network
// namespace: dnsmasq answering on port 53 of 127.0.0.2, microsocks as the
// SOCKS5 server, queries from dig and from the test's own client.
#include <poll.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/socket.h"
#include "base/udp.h"
#include "dnsproxy/message.h"
#include "dnsproxy/runtime.h"
#include "dnsproxy/testing/peers.h"
#include "tests/testing.h"

namespace talvoro::dnsproxy {
namespace {

using namespace std::chrono_literals;
using talvoro::testing::IsOk;
using talvoro::testing::ShellOutput;
using talvoro::testing::TempDir;
using talvoro::testing::Eventually;
using testing::ParseHeader;
using testing::Query;

// Longer than the proxy's own 8-second query limit, so a query that gets stuck ends as an error
// recorded by the proxy before the test client gives up on it.
constexpr auto kWait = 10s;
// The proxy asks its upstreams on port 53 and takes no other port from the configuration, so the
// resolvers in these tests differ by loopback address instead.
const std::string kDnsmasqIp = "127.0.0.2";

// Text('b', 200) is a 'b' followed by 199 'x'. The size must be at least 1, since size - 1 would
// wrap around at 0.
std::string Text(char first, size_t size) { return first + std::string(size - 1, 'x'); }

// Runs each test against a fresh dnsmasq and microsocks. A test calls StartProxy before anything
// that uses runtime_ or listen_, then compares what the proxy answers with what Direct gets from
// dnsmasq for the same query bytes.
class PrivilegedDnsProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    TALVORO_REQUIRE_SANDBOX();
    // a.test and host.test are small; mid.test (3 TXT records of 200
    // characters) needs more than 512 bytes, big.test (8 of them) more than
    // 1232.
    std::vector<std::string> records = {"--address=/a.test/192.0.2.1", "--host-record=host.test,192.0.2.10"};
    // The first letters keep the three records distinct, so a test can look for each of them.
    // Their text alone is 3 x 200 = 600 characters.
    for (char c = 'a'; c < 'd'; ++c) records.push_back("--txt-record=mid.test," + Text(c, 200));
    // 'a' to 'h' make 8 records with 1600 characters of text, which a 4096-byte reply still holds.
    for (char c = 'a'; c < 'i'; ++c) records.push_back("--txt-record=big.test," + Text(c, 200));
    auto dnsmasq = testing::Dnsmasq::Start(kDnsmasqIp, dir_.path().string(), records);
    ASSERT_THAT(dnsmasq, IsOk());
    dnsmasq_ = std::move(dnsmasq).value();
    auto socks = testing::Microsocks::Start("127.0.0.1");
    ASSERT_THAT(socks, IsOk());
    socks_ = std::move(socks).value();
    direct_ = testing::Addr(kDnsmasqIp, 53).value();
  }

  // May be called again within a test: each call makes a new Runtime, so the error count and last
  // error start afresh. A socks_port of 0 selects the fixture's microsocks. MaxConcurrentQueries
  // stays 0, which Start turns into 64.
  void StartProxy(std::vector<std::string> upstreams = {kDnsmasqIp}, RuntimeOptions options = {},
                  uint16_t socks_port = 0) {
    Config config;
    // With port 0 the kernel picks a free port and openListeners uses it for both UDP and TCP, so
    // one address in listen_ serves both kinds of client.
    config.ListenAddr = "127.0.0.1:0";
    config.SocksHost = "127.0.0.1";
    config.SocksPort = socks_port != 0 ? socks_port : socks_.port;
    for (const auto& u : upstreams) config.Upstreams.push_back(base::ParseAddr(u).value());
    options.writeLog = [](std::string_view) {};
    // The assignment destroys the previous runtime, if there is one, and that waits until its
    // session has fully ended before the new one starts.
    runtime_ = std::make_unique<Runtime>(std::move(options));
    ASSERT_THAT(runtime_->Start(base::Background(), config), IsOk());
    auto hp = base::SplitHostPort(runtime_->Status().ListenAddr).value();
    listen_ = testing::Addr(hp.host, static_cast<uint16_t>(std::stoi(hp.port))).value();
  }

  // What dnsmasq itself answers over TCP, the way the proxy asks it.
  std::string Direct(const std::string& query) {
    // TCP avoids the UDP size limits, so this is the full answer. The query goes out with its ID
    // unchanged, which is why callers can compare whole messages byte for byte.
    auto answers = testing::TcpExchange(direct_, {query}, kWait);
    EXPECT_THAT(answers, IsOk());
    // A failed exchange gives an empty string, so the caller's comparison fails instead of the
    // test crashing on a missing value.
    return answers.ok() ? (*answers)[0] : "";
  }

  // One try only: a repeated query would be served and counted by the proxy a second time.
  // Standard error is merged in so that dig's own messages can be checked too.
  std::string Dig(const std::string& args) {
    return ShellOutput(fmt::format("dig @127.0.0.1 -p {} +time=5 +tries=1 {} 2>&1", listen_.Port(), args));
  }

  // A failed UDP query gets no reply, so the recorded error is the only sign that it has ended. It
  // is recorded on another thread, hence the polling.
  bool ErrorsReach(uint64_t count) {
    return Eventually([&] { return runtime_->Status().ErrorCount >= count; }, kWait);
  }

  // Declared first and so destroyed last: the directory outlives the dnsmasq that was given its
  // path.
  TempDir dir_;
  testing::Dnsmasq dnsmasq_;
  testing::Microsocks socks_;
  base::SocketAddr direct_;
  // Declared after the peers, so its destructor ends the session while dnsmasq_ and microsocks are
  // still there.
  std::unique_ptr<Runtime> runtime_;
  base::SocketAddr listen_;
};

TEST_F(PrivilegedDnsProxy, AnswersFromDnsmasqPassUnchanged) {
  StartProxy();
  // mid.test offers 4096 bytes because without an OPT record its UDP reply would be truncated and
  // differ from the TCP one. The unknown name shows that a negative answer is passed on like any
  // other.
  const std::vector<std::string> queries = {
      Query(0x0101, "a.test", testing::kTypeA),          Query(0x0202, "host.test", testing::kTypeA),
      Query(0x0303, "host.test", testing::kTypeA, 1232), Query(0x0404, "mid.test", testing::kTypeTXT, 4096),
      Query(0x0505, "unknown.test", testing::kTypeA),
  };
  for (const auto& query : queries) {
    SCOPED_TRACE(ParseHeader(query).id);
    const std::string want = Direct(query);
    // 12 bytes is a bare DNS header. This also stops the test when Direct failed and returned an
    // empty string.
    ASSERT_GE(want.size(), 12u);
    auto udp = testing::UdpExchange(listen_, query, kWait);
    ASSERT_THAT(udp, IsOk());
    EXPECT_EQ(*udp, want);
    auto tcp = testing::TcpExchange(listen_, {query}, kWait);
    ASSERT_THAT(tcp, IsOk());
    EXPECT_EQ((*tcp)[0], want);
  }
  // Clients hanging up between queries add nothing: readFrame reports an end of stream before a
  // frame as nullopt, and serveTCPConn then returns without recording an error.
  EXPECT_EQ(runtime_->Status().ErrorCount, 0u);
}

TEST_F(PrivilegedDnsProxy, DigOverUdpAndTcp) {
  StartProxy();
  EXPECT_EQ(Dig("+short a.test"), "192.0.2.1\n");
  EXPECT_EQ(Dig("+short +tcp a.test"), "192.0.2.1\n");
  // Several names over one kept-open TCP connection.
  EXPECT_EQ(Dig("+short +tcp +keepopen a.test host.test"), "192.0.2.1\n192.0.2.10\n");
  std::string txt = Dig("+short +tcp mid.test TXT");
  for (char c = 'a'; c < 'd'; ++c) EXPECT_NE(txt.find('"' + Text(c, 200) + '"'), std::string::npos) << txt;
  EXPECT_EQ(runtime_->Status().ErrorCount, 0u);
}

TEST_F(PrivilegedDnsProxy, EdnsSizesAndTruncation) {
  StartProxy();
  struct Case {
    std::string name;
    std::optional<uint16_t> edns;
    bool truncated;
  };
  // With 600 characters of text mid.test overflows 512 bytes but fits 1232; with 1600 big.test
  // overflows 1232 but fits 4096. The offer of 100 is truncated whether it is taken literally or
  // raised to 512.
  const Case cases[] = {
      {"mid.test", std::nullopt, true}, {"mid.test", 100, true},         {"mid.test", 512, true},
      {"mid.test", 1232, false},        {"big.test", 1232, true},        {"big.test", 4096, false},
      {"big.test", 65535, false},       {"a.test", std::nullopt, false},
  };
  uint16_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + (c.edns ? std::to_string(*c.edns) : "no OPT"));
    std::string query = Query(++id, c.name, c.name == "a.test" ? testing::kTypeA : testing::kTypeTXT, c.edns);
    std::string full = Direct(query);
    auto reply = testing::UdpExchange(listen_, query, kWait);
    ASSERT_THAT(reply, IsOk());
    auto h = ParseHeader(*reply);
    EXPECT_EQ(h.tc, c.truncated);
    if (c.truncated) {
      // Confirms that truncation was due, by the same limit that serveUDPQuery applies.
      EXPECT_GT(full.size(), udpPayloadSize(query));
      // Header and question of the full answer, TC set, no records.
      size_t question_end = 12 + testing::EncodeName(c.name).size() + 4;
      // For mid.test the encoded name takes 1+3+1+4+1 = 10 bytes, so the reply is 12 + 10 + 4 = 26
      // bytes long.
      ASSERT_EQ(reply->size(), question_end);
      EXPECT_EQ(reply->substr(12), full.substr(12, question_end - 12));
      EXPECT_EQ(h.id, id);
      EXPECT_EQ(h.qd, 1);
      // The additional count covers an OPT record as well, so that must be gone too.
      EXPECT_EQ(h.an + h.ns + h.ar, 0);
      // 0x02 is the TC bit in the first flags byte; the other bits must come through as they were.
      // An answer with QR, AA and RD set has 0x85 there and becomes 0x87.
      const std::string flags = {static_cast<char>(full[2] | 0x02), full[3]};
      EXPECT_EQ(reply->substr(2, 2), flags);
    } else {
      EXPECT_EQ(*reply, full);
    }
  }

  // dig sees the same: TC without records, and the full answer once it
  // retries over TCP or offers a larger buffer.
  std::string out = Dig("+noedns +ignore mid.test TXT");
  EXPECT_NE(out.find("flags: qr aa tc rd ra; QUERY: 1, ANSWER: 0, AUTHORITY: 0, ADDITIONAL: 0"), std::string::npos)
      << out;
  // +ignore makes dig show the truncated reply instead of asking again over TCP.
  out = Dig("+bufsize=1232 +ignore big.test TXT");
  EXPECT_NE(out.find(" tc "), std::string::npos) << out;
  out = Dig("+bufsize=1232 mid.test TXT");
  EXPECT_NE(out.find("ANSWER: 3,"), std::string::npos) << out;
  EXPECT_EQ(out.find(" tc "), std::string::npos) << out;
  out = Dig("+bufsize=4096 big.test TXT");
  EXPECT_NE(out.find("ANSWER: 8,"), std::string::npos) << out;
  out = Dig("+bufsize=1232 big.test TXT");
  EXPECT_NE(out.find("Truncated, retrying in TCP mode"), std::string::npos) << out;
  EXPECT_NE(out.find("ANSWER: 8,"), std::string::npos) << out;
  EXPECT_EQ(runtime_->Status().ErrorCount, 0u);
}

// serveTCPConn finishes one query before it reads the next, so the answers come back in the order
// asked. The large one in the middle checks that TCP replies are not cut and that the following
// frame still starts in the right place.
TEST_F(PrivilegedDnsProxy, SeveralQueriesOnOneTcpConnection) {
  StartProxy();
  const std::vector<std::string> queries = {Query(1, "a.test", testing::kTypeA),
                                            Query(2, "big.test", testing::kTypeTXT, 4096),
                                            Query(3, "host.test", testing::kTypeA)};
  auto answers = testing::TcpExchange(listen_, queries, kWait);
  ASSERT_THAT(answers, IsOk());
  ASSERT_EQ(answers->size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ((*answers)[i], Direct(queries[i])) << i;
}

TEST_F(PrivilegedDnsProxy, IdleTcpConnectionIsClosed) {
  RuntimeOptions options;
  // The deadline is renewed for each query and covers both the wait for it and its answer, so the
  // idle time after the first answer runs into it.
  options.tcpQueryDeadline = 300ms;
  StartProxy({kDnsmasqIp}, options);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kWait);
  auto conn = base::ConnectTcp(ctx, "127.0.0.1", listen_.Port());
  ASSERT_THAT(conn, IsOk());
  // One query is answered, then the idle connection is closed.
  std::string query = Query(1, "a.test", testing::kTypeA);
  ASSERT_THAT(base::WriteAll(ctx, conn->get(), frame(query)), IsOk());
  auto answer = testing::ReadFrame(ctx, conn->get());
  ASSERT_THAT(answer, IsOk());
  EXPECT_EQ(*answer, Direct(query));
  char c;
  auto n = base::ReadSome(ctx, conn->get(), &c, 1);
  ASSERT_THAT(n, IsOk());
  EXPECT_EQ(*n, 0u);
  // No polling is needed: the error is recorded before serveTCPConn returns, and the connection
  // closes only after that, so a client that sees the end of the stream also sees the count.
  EXPECT_EQ(runtime_->Status().ErrorCount, 1u);
  EXPECT_EQ(runtime_->Status().LastError, "context deadline exceeded");
}

TEST_F(PrivilegedDnsProxy, UpstreamWithWrongIdFallsThroughToTheNext) {
  // A resolver on 127.0.0.3:53 that answers with another ID.
  testing::SocksScript wrong;
  wrong.socks = false;
  size_t asked = 0;
  std::mutex asked_mu;
  wrong.answer = [&](std::string_view query, const std::string&) -> std::optional<std::string> {
    std::lock_guard lock(asked_mu);
    ++asked;
    std::string answer = testing::EchoAnswer(query);
    // Changes the high byte of the ID: 0x6161 comes back as 0x3461, which no longer matches the
    // query.
    answer[0] = static_cast<char>(answer[0] ^ 0x55);
    return answer;
  };
  testing::FakeSocks upstream(wrong, "127.0.0.3", 53);
  ASSERT_NE(upstream.Port(), 0);
  StartProxy({"127.0.0.3", kDnsmasqIp});
  std::string query = Query(0x6161, "a.test", testing::kTypeA);
  auto reply = testing::UdpExchange(listen_, query, kWait);
  ASSERT_THAT(reply, IsOk());
  EXPECT_EQ(*reply, Direct(query));
  EXPECT_EQ(upstream.Connections(), 1u);
  // resolve keeps an upstream's failure to itself and returns it only when no later upstream
  // answers, so a query that succeeds in the end counts no error.
  EXPECT_EQ(runtime_->Status().ErrorCount, 0u);
  EXPECT_EQ(Dig("+short a.test"), "192.0.2.1\n");

  // With no upstream left to try, the query fails.
  StartProxy({"127.0.0.3"});
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kWait);
  auto conn = base::ConnectTcp(ctx, "127.0.0.1", listen_.Port());
  ASSERT_THAT(conn, IsOk());
  // Asked over TCP because a failed query closes the connection, which gives the client something
  // to wait for; over UDP it would just get silence.
  ASSERT_THAT(base::WriteAll(ctx, conn->get(), frame(query)), IsOk());
  char c;
  auto n = base::ReadSome(ctx, conn->get(), &c, 1);
  ASSERT_THAT(n, IsOk());
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(runtime_->Status().LastError, "invalid DNS response header");
}

TEST_F(PrivilegedDnsProxy, MicrosocksRefusingTheMethodOrTheConnect) {
  // microsocks with a password offers no method without authentication.
  auto locked = testing::Microsocks::Start("127.0.0.1", {"-u", "user", "-P", "secret"});
  ASSERT_THAT(locked, IsOk());
  StartProxy({kDnsmasqIp}, {}, locked->port);
  base::UniqueFd client = base::ListenUdp("127.0.0.1", 0).value();
  ASSERT_THAT(base::SendTo(base::Background(), client.get(), Query(1, "a.test", 1), listen_), IsOk());
  ASSERT_TRUE(ErrorsReach(1));
  // The two bytes are the server's method reply: SOCKS version 5, then 255 (0xFF), meaning that
  // none of the offered methods is acceptable.
  EXPECT_EQ(runtime_->Status().LastError, "SOCKS5 no-auth negotiation failed: [5 255]");

  // Nothing listens on 127.0.0.9:53: microsocks reports the refusal.
  StartProxy({"127.0.0.9"});
  ASSERT_THAT(base::SendTo(base::Background(), client.get(), Query(2, "a.test", 1), listen_), IsOk());
  ASSERT_TRUE(ErrorsReach(1));
  // Reply code 5 is "connection refused" in SOCKS5.
  EXPECT_EQ(runtime_->Status().LastError, "SOCKS5 connect failed rep=5");
  // The failure of the first upstream is made good by the second.
  StartProxy({"127.0.0.9", kDnsmasqIp});
  EXPECT_EQ(Dig("+short a.test"), "192.0.2.1\n");
  EXPECT_EQ(runtime_->Status().ErrorCount, 0u);
}

TEST_F(PrivilegedDnsProxy, OverloadAndStopThroughMicrosocks) {
  // A resolver on 127.0.0.4:53 that keeps every query waiting.
  testing::SocksScript silent;
  silent.socks = false;
  silent.hold = true;
  testing::FakeSocks upstream(silent, "127.0.0.4", 53);
  ASSERT_NE(upstream.Port(), 0);
  StartProxy({"127.0.0.4"});
  base::UniqueFd client = base::ListenUdp("127.0.0.1", 0).value();
  // Exactly as many queries as the default limit has slots. Each holds its slot while the upstream
  // stays silent.
  for (uint16_t id = 1; id <= 64; ++id) {
    ASSERT_THAT(base::SendTo(base::Background(), client.get(), Query(id, "a.test", 1), listen_), IsOk());
  }
  // Once all 64 have reached the upstream, every slot is taken and the next query must be refused.
  // This has to happen within the proxy's 8-second query limit, after which slots become free
  // again.
  ASSERT_TRUE(Eventually([&] { return upstream.Held() == 64; }, kWait)) << upstream.Held();
  ASSERT_THAT(base::SendTo(base::Background(), client.get(), Query(65, "a.test", 1), listen_), IsOk());
  ASSERT_TRUE(ErrorsReach(1));
  EXPECT_EQ(runtime_->Status().LastError, "DNS proxy overloaded");
  // The refused query never got as far as opening a connection.
  EXPECT_EQ(upstream.Connections(), 64u);

  // Stop ends all 64 queries: microsocks sees each client go and lets the
  // upstream connections go too.
  ASSERT_THAT(runtime_->Stop(2s), IsOk());
  EXPECT_FALSE(runtime_->Status().Running);
  // The 64 cancelled queries all fail, but setLastError ignores errors once the session's context
  // is done, so only the overload is counted.
  EXPECT_EQ(runtime_->Status().ErrorCount, 1u);
  EXPECT_TRUE(Eventually([&] { return upstream.Held() == 0; }, kWait)) << upstream.Held();
  pollfd p{client.get(), POLLIN, 0};
  // A zero timeout is enough: Stop returned only after every query task had ended, so no reply can
  // still be on its way from the proxy.
  EXPECT_EQ(poll(&p, 1, 0), 0);  // nothing was answered
}

TEST_F(PrivilegedDnsProxy, HostileQueriesLeaveTheProxyServing) {
  // Taken before the proxy starts, so the count after Stop has to come back down to a process
  // without any session threads.
  const size_t threads = testing::Threads();
  StartProxy();
  ASSERT_THAT(testing::UdpExchange(listen_, Query(1, "a.test", 1), kWait), IsOk());
  base::UniqueFd client = base::ListenUdp("127.0.0.1", 0).value();
  // Taken after one complete query and after the client socket is open, so both listeners and that
  // socket are part of the baseline.
  const size_t fds = testing::OpenFds();
  auto bytes = [](std::initializer_list<int> list) {
    std::string out;
    for (int b : list) out.push_back(static_cast<char>(b));
    return out;
  };
  // Valid headers with malformed bodies reach dnsmasq, which answers or
  // hangs up; either way each query ends in one reply or one error.
  const std::vector<std::string> hostile = {
      testing::Header(2, 0x0100, 1, 0, 0, 1) + bytes({0xC0, 0x0C, 0, 1, 0, 1}) + testing::OptRecord(4096),
      testing::Header(3, 0x0100, 1, 0, 0, 0) + bytes({63}) + "abc",
      testing::Header(4, 0x0100, 1, 0, 0, 1) + bytes({70, 1, 2, 3}),
      testing::Header(5, 0x0100, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF),
      testing::Header(6, 0x0100, 1, 0, 0, 0) + std::string(600, '\x3F'),
      testing::Header(7, 0x0100, 1, 0, 0, 0) + bytes({0xC0, 0x10, 0xC0, 0x0C, 0, 1, 0, 1}),
      testing::Header(8, 0x7800, 1, 0, 0, 0) + testing::Question("a.test", 1),  // unknown opcode
  };
  size_t replies = 0;
  for (const auto& q : hostile) {
    SCOPED_TRACE(ParseHeader(q).id);
    const uint64_t errors = runtime_->Status().ErrorCount;
    ASSERT_THAT(base::SendTo(base::Background(), client.get(), q, listen_), IsOk());
    pollfd p{client.get(), POLLIN, 0};
    // Waiting for each query to end before sending the next lets a reply or an error be assigned
    // to the right one.
    ASSERT_TRUE(Eventually([&] { return poll(&p, 1, 0) == 1 || runtime_->Status().ErrorCount > errors; }, kWait));
    if (poll(&p, 1, 0) == 1) {
      std::string buf(65536, '\0');
      base::SocketAddr from;
      auto n = base::ReceiveFrom(base::Background(), client.get(), buf.data(), buf.size(), from);
      ASSERT_THAT(n, IsOk());
      buf.resize(*n);
      ASSERT_GE(buf.size(), 12u);
      EXPECT_EQ(ParseHeader(buf).id, ParseHeader(q).id);
      EXPECT_TRUE(ParseHeader(buf).qr);
      EXPECT_LE(buf.size(), 512u);
      ++replies;
    }
  }
  // With a single upstream a query cannot end twice, so replies and errors together must give
  // exactly one outcome for each message sent.
  EXPECT_EQ(replies + runtime_->Status().ErrorCount, hostile.size());
  // Still serving, and every task gave back what it held.
  EXPECT_EQ(Dig("+short a.test"), "192.0.2.1\n");
  EXPECT_TRUE(Eventually([&] { return testing::OpenFds() <= fds; }, kWait)) << testing::OpenFds() << " fds";
  ASSERT_THAT(runtime_->Stop(2s), IsOk());
  // Polled because the session's main thread is detached and signals its end just before it exits,
  // so Stop can return while that thread still exists.
  EXPECT_TRUE(Eventually([&] { return testing::Threads() <= threads; }, kWait)) << testing::Threads() << " threads";
}

}  // namespace
}  // namespace talvoro::dnsproxy
