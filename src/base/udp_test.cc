/*
 * These tests exchange real datagrams over loopback, mostly between sockets that ListenUdp binds
 * to free ports and whose addresses LocalAddr reads back. They begin with the text forms of socket
 * addresses, which need no socket, and go on to sending, receiving, bind errors and waits ended by
 * a context. One test has several threads block on a shared socket, which needs SetBlocking first
 * and a flag set before WakeReaders.
 */
#include "base/udp.h"

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/testing.h"

namespace talvoro::base {
namespace {

using namespace std::chrono_literals;
using talvoro::testing::HasError;
using talvoro::testing::HasErrorContaining;
using talvoro::testing::IsOk;

TEST(SocketAddr, TextFormsRoundTrip) {
  struct Case {
    std::string ip;
    uint16_t port;
    std::string text;
  };
  // The zone "1" comes back as "lo", because the address keeps only the index and Linux gives the
  // loopback interface index 1. The IPv4-mapped address stays an IPv6 one, so it keeps its
  // brackets.
  const Case cases[] = {
      {"127.0.0.1", 53, "127.0.0.1:53"},
      {"0.0.0.0", 0, "0.0.0.0:0"},
      {"::1", 5353, "[::1]:5353"},
      {"fe80::1%1", 65535, "[fe80::1%lo]:65535"},
      {"::ffff:10.1.2.3", 7, "[::ffff:10.1.2.3]:7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    auto ip = ParseAddr(c.ip);
    ASSERT_THAT(ip, IsOk());
    auto addr = MakeSocketAddr(*ip, c.port);
    ASSERT_THAT(addr, IsOk());
    EXPECT_EQ(addr->Port(), c.port);
    EXPECT_EQ(addr->String(), c.text);
  }
}

TEST(SocketAddr, EmptyAndInvalid) {
  SocketAddr empty;
  EXPECT_FALSE(empty.Addr().IsValid());
  EXPECT_EQ(empty.Port(), 0);
  EXPECT_EQ(empty.String(), "");
  EXPECT_THAT(MakeSocketAddr(IPAddr(), 53), HasErrorContaining("invalid IP address"));
  auto zoned = ParseAddr("fe80::1%no-such-interface0");
  // Parsing accepts the unknown zone; it is looked up only when the socket address is made.
  ASSERT_THAT(zoned, IsOk());
  EXPECT_THAT(MakeSocketAddr(*zoned, 53), HasError("unknown network interface: no-such-interface0"));
}

TEST(Udp, ListenExchangeAndSender) {
  auto server = ListenUdp("127.0.0.1", 0);
  ASSERT_THAT(server, IsOk());
  EXPECT_NE(fcntl(server->get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(fcntl(server->get(), F_GETFL) & O_NONBLOCK, 0);
  auto local = LocalAddr(server->get());
  ASSERT_THAT(local, IsOk());
  // The kernel has replaced the requested port 0 with the one it picked.
  EXPECT_NE(local->Port(), 0);
  EXPECT_EQ(local->Addr().String(), "127.0.0.1");

  auto client = ListenUdp("127.0.0.1", 0);
  ASSERT_THAT(client, IsOk());
  auto client_addr = LocalAddr(client->get());
  ASSERT_THAT(client_addr, IsOk());

  ASSERT_THAT(SendTo(Background(), client->get(), "ping", *local), IsOk());
  char buf[16];
  SocketAddr from;
  auto n = ReceiveFrom(Background(), server->get(), buf, sizeof buf, from);
  ASSERT_THAT(n, IsOk());
  EXPECT_EQ(std::string(buf, *n), "ping");
  // The client's socket is bound, so the sender seen by the server is exactly the client's local
  // address.
  EXPECT_EQ(from.String(), client_addr->String());

  // An empty datagram is a datagram of length 0, not an end of stream.
  ASSERT_THAT(SendTo(Background(), server->get(), "", from), IsOk());
  // Until now `from` held the client's address as the reply's destination; receiving overwrites it
  // with the server's.
  n = ReceiveFrom(Background(), client->get(), buf, sizeof buf, from);
  ASSERT_THAT(n, IsOk());
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(from.String(), local->String());

  // A datagram longer than the buffer is cut to its size.
  ASSERT_THAT(SendTo(Background(), client->get(), std::string(100, 'x'), *local), IsOk());
  n = ReceiveFrom(Background(), server->get(), buf, 8, from);
  ASSERT_THAT(n, IsOk());
  // The other 92 bytes are discarded and do not turn up in a later read.
  EXPECT_EQ(*n, 8u);
}

TEST(Udp, ListenErrors) {
  auto first = ListenUdp("127.0.0.1", 0);
  ASSERT_THAT(first, IsOk());
  auto local = LocalAddr(first->get());
  ASSERT_THAT(local, IsOk());
  // The first socket is still open and holds the port, so the second bind fails.
  EXPECT_THAT(ListenUdp("127.0.0.1", local->Port()), HasError("bind " + local->String() + ": Address already in use"));
  EXPECT_THAT(ListenUdp("localhost", 53), HasErrorContaining("listen udp: ParseAddr(\"localhost\")"));
  EXPECT_THAT(ListenUdp("", 53), HasErrorContaining("listen udp: "));
}

TEST(Udp, ReceiveHonoursCancelAndDeadline) {
  auto sock = ListenUdp("127.0.0.1", 0);
  ASSERT_THAT(sock, IsOk());
  char buf[4];
  SocketAddr from;
  auto [timed, cancel_timed] = WithTimeout(Background(), 20ms);
  // Nothing is sent to this socket, so only the deadline can end the wait.
  EXPECT_THAT(ReceiveFrom(timed, sock->get(), buf, sizeof buf, from), HasError("context deadline exceeded"));

  auto [ctx, cancel] = WithCancel(Background());
  // Before C++20 a lambda cannot capture a structured binding, while it can capture this
  // reference.
  CancelHandle& handle = cancel;
  std::thread canceller([&handle] {
    std::this_thread::sleep_for(20ms);
    handle();
  });
  // The cancel comes from another thread about 20 ms later, normally while this call is already
  // waiting in poll.
  EXPECT_THAT(ReceiveFrom(ctx, sock->get(), buf, sizeof buf, from), HasError("context canceled"));
  canceller.join();
}

TEST(Udp, BlockingReadersShareASocketUntilWoken) {
  auto server = ListenUdp("127.0.0.1", 0);
  ASSERT_THAT(server, IsOk());
  // ListenUdp makes the socket non-blocking; left that way, the readers would get an error
  // whenever the queue is empty instead of sleeping.
  ASSERT_THAT(SetBlocking(server->get(), true), IsOk());
  EXPECT_EQ(fcntl(server->get(), F_GETFL) & O_NONBLOCK, 0);
  auto addr = LocalAddr(server->get());
  ASSERT_THAT(addr, IsOk());
  auto client = ListenUdp("127.0.0.1", 0);
  ASSERT_THAT(client, IsOk());

  constexpr int kReaders = 3;
  constexpr int kDatagrams = 40;
  std::atomic<bool> woken{false};
  std::atomic<int> received{0};
  std::atomic<int> ended{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      for (;;) {
        char buf[64];
        SocketAddr from;
        auto n = ReceiveFromBlocking(server->get(), buf, sizeof buf, from);
        // The flag is checked before the result, since a read released by WakeReaders returns 0
        // just as an empty datagram does.
        if (woken.load()) break;
        EXPECT_THAT(n, IsOk());
        // Only one-byte reads count, matching the "q" sent below.
        if (n.ok() && *n == 1) received++;
      }
      ended++;
    });
  }
  for (int i = 0; i < kDatagrams; ++i) ASSERT_THAT(SendToNow(client->get(), "q", *addr), IsOk());
  // Each datagram is read once, by one of the readers.
  for (int i = 0; i < 300 && received.load() < kDatagrams; ++i) std::this_thread::sleep_for(10ms);
  // The loop above gives the readers up to 300 * 10 ms = 3 s. An exact match also shows that no
  // datagram had been counted twice by then.
  EXPECT_EQ(received.load(), kDatagrams);
  // No reader may have left yet, as the flag is still false.
  EXPECT_EQ(ended.load(), 0);

  // The flag is set before the wake, so a released reader sees it and leaves. In the other order a
  // reader could take the returned 0 for an empty datagram and go round again.
  woken = true;
  WakeReaders(server->get());
  for (auto& t : readers) t.join();
  EXPECT_EQ(ended.load(), kReaders);
  // For good: a later read returns at once, and the socket still sends.
  char buf[8];
  SocketAddr from;
  // Were the reading side not shut for good, this call would block the test, as no datagram is on
  // its way.
  EXPECT_THAT(ReceiveFromBlocking(server->get(), buf, sizeof buf, from), IsOk());
  auto client_addr = LocalAddr(client->get());
  ASSERT_THAT(client_addr, IsOk());
  EXPECT_THAT(SendToNow(server->get(), "a", *client_addr), IsOk());

  ASSERT_THAT(SetBlocking(client->get(), false), IsOk());
  EXPECT_NE(fcntl(client->get(), F_GETFL) & O_NONBLOCK, 0);
  // Descriptor -1 already fails when the flags are read.
  EXPECT_THAT(SetBlocking(-1, true), HasErrorContaining("fcntl"));
}

TEST(Udp, SendToUnreachableFamilyFails) {
  auto v4 = ListenUdp("127.0.0.1", 0);
  ASSERT_THAT(v4, IsOk());
  auto target = MakeSocketAddr(IPv6Loopback(), 9);
  ASSERT_THAT(target, IsOk());
  // An IPv4 socket cannot send to an IPv6 address. The error is not EAGAIN, so SendTo returns it
  // without waiting, and the system's reason after the prefix is left open.
  EXPECT_THAT(SendTo(Background(), v4->get(), "x", *target), HasErrorContaining("write to [::1]:9: "));
  EXPECT_THAT(SendToNow(v4->get(), "x", *target), HasErrorContaining("write to [::1]:9: "));
}

TEST(Udp, SendToNowDelivers) {
  auto a = ListenUdp("127.0.0.1", 0);
  auto b = ListenUdp("127.0.0.1", 0);
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  auto to = LocalAddr(b->get());
  ASSERT_THAT(to, IsOk());
  ASSERT_THAT(SendToNow(a->get(), "now", *to), IsOk());
  char buf[8];
  SocketAddr from;
  // The receiver waits if needed, so the test does not depend on the datagram having arrived
  // already.
  auto n = ReceiveFrom(Background(), b->get(), buf, sizeof buf, from);
  ASSERT_THAT(n, IsOk());
  EXPECT_EQ(std::string(buf, *n), "now");
}

}  // namespace
}  // namespace talvoro::base
