/*
 * Runs the socket helpers against real kernel sockets: Unix listeners in temporary directories,
 * TCP on loopback, and connected pairs. Connecting and accepting often happen on one thread, which
 * works because the kernel completes a connection in the listener's queue before it is accepted.
 * Where a call must block until a peer acts, a jthread plays that peer; it is declared after the
 * objects it uses, so it joins before they are destroyed. Many checks compare error text, so
 * rewording a message in the helpers breaks them.
 */
#include "base/socket.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/testing.h"

namespace talvoro::base {
namespace {

using namespace std::chrono_literals;
using talvoro::testing::HasError;
using talvoro::testing::HasErrorContaining;
using talvoro::testing::IsOk;
using talvoro::testing::TempDir;

bool closeOnExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// Resetting one end closes it, which is how the tests give the other end an end of stream or a
// closed peer.
struct Pair {
  UniqueFd a, b;
};
// A connected pair of blocking stream sockets, as handed in from elsewhere.
Pair socketPair() {
  int fds[2];
  // There is no SOCK_NONBLOCK here, so a helper that relied on the descriptor's own mode would
  // hang in the kernel and miss its deadline.
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

TEST(Socket, UnixListenConnectAcceptAndExchange) {
  TempDir dir;
  std::string path = dir.Sub("s.sock");
  auto listener = ListenUnix(path);
  ASSERT_THAT(listener, IsOk());
  // The socket file of the first listener still exists, so the second bind fails. The text after
  // the path comes from errno and is left open.
  EXPECT_THAT(ListenUnix(path), HasErrorContaining("bind " + path + ": "));

  auto client = ConnectUnix(Background(), path);
  ASSERT_THAT(client, IsOk());
  auto server = Accept(Background(), listener->get());
  ASSERT_THAT(server, IsOk());
  for (int fd : {listener->get(), client->get(), server->get()}) EXPECT_TRUE(closeOnExec(fd));

  ASSERT_THAT(WriteAll(Background(), client->get(), "ping"), IsOk());
  auto got = ReadFull(Background(), server->get(), 4);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, "ping");
}

TEST(Socket, UnixConnectErrors) {
  TempDir dir;
  auto missing = ConnectUnix(Background(), dir.Sub("none.sock"));
  EXPECT_THAT(missing, HasErrorContaining("connect " + dir.Sub("none.sock") + ": "));
  EXPECT_TRUE(!missing.ok() && Is(missing.error(), Code::kNotFound));
  // The path is 201 characters long, more than sun_path holds, so it is refused before a socket is
  // made.
  EXPECT_THAT(ConnectUnix(Background(), "/" + std::string(200, 'x')),
              HasErrorContaining("invalid unix socket path: /xxx"));
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  // The same missing path as above now gives the context's error, which shows that the context is
  // checked before connect is tried.
  EXPECT_THAT(ConnectUnix(ctx, dir.Sub("none.sock")), HasError("context canceled"));
}

TEST(Socket, UnixConnectWaitsForRoomInAFullQueue) {
  TempDir dir;
  // Linux still queues a connection with a backlog of 0. The loop below does not rely on how many:
  // it connects until one attempt runs into its deadline.
  auto listener = ListenUnix(dir.Sub("s.sock"), 0);
  ASSERT_THAT(listener, IsOk());
  // Fill the listener's queue; the next connect must wait, not fail.
  std::vector<UniqueFd> queued;
  for (int i = 0; i < 4; ++i) {
    auto [ctx, cancel] = WithTimeout(Background(), 50ms);
    auto conn = ConnectUnix(ctx, dir.Sub("s.sock"));
    if (!conn.ok()) {
      EXPECT_THAT(conn, HasError("context deadline exceeded"));
      break;
    }
    queued.push_back(std::move(*conn));
  }
  // Accepts one more than were queued, for the connect below: with one queued, `i` takes 0 and 1.
  // It must start before that connect, which has no deadline and would otherwise wait forever.
  // `queued` no longer changes here, so the thread can read its size without a lock.
  std::jthread drain([&] {
    for (size_t i = 0; i <= queued.size(); ++i) EXPECT_THAT(Accept(Background(), listener->get()), IsOk());
  });
  EXPECT_THAT(ConnectUnix(Background(), dir.Sub("s.sock")), IsOk());
}

TEST(Socket, TcpListenConnectOnLoopback) {
  auto listener = ListenTcp("127.0.0.1", 0);
  ASSERT_THAT(listener, IsOk());
  // Port 0 lets the kernel choose, so the test cannot collide with a port already in use.
  auto port = LocalPort(listener->get());
  ASSERT_THAT(port, IsOk());
  EXPECT_NE(*port, 0);
  auto client = ConnectTcp(Background(), "127.0.0.1", *port);
  ASSERT_THAT(client, IsOk());
  auto server = Accept(Background(), listener->get());
  ASSERT_THAT(server, IsOk());
  for (int fd : {listener->get(), client->get(), server->get()}) EXPECT_TRUE(closeOnExec(fd));
  ASSERT_THAT(WriteAll(Background(), server->get(), "pong"), IsOk());
  auto got = ReadFull(Background(), client->get(), 4);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, "pong");

  // Through a named device: the loopback one reaches the listener, one that
  // does not exist is refused before anything is sent.
  auto viaLoopback = ConnectTcp(Background(), "127.0.0.1", *port, "lo");
  ASSERT_THAT(viaLoopback, IsOk());
  // Takes the second connection off the queue, the one made through "lo".
  EXPECT_THAT(Accept(Background(), listener->get()), IsOk());
  EXPECT_THAT(ConnectTcp(Background(), "127.0.0.1", *port, "talvoro-none0"),
              HasError("setsockopt SO_BINDTODEVICE talvoro-none0: No such device"));
  EXPECT_TRUE(InterfaceCarries("lo"));
  // The names fail in different places: the first in the ioctl, the empty one and the overlong one
  // in the checks before it.
  for (std::string_view name : {"talvoro-none0", "", "a-name-longer-than-the-kernel-takes"}) {
    EXPECT_FALSE(InterfaceCarries(name)) << name;
  }

  // The port is free again once the listener is closed.
  uint16_t freed = *port;
  listener->Reset();
  // With no listener left the kernel refuses the connection, and the error names the address and
  // port that were tried.
  EXPECT_THAT(ConnectTcp(Background(), "127.0.0.1", freed),
              HasError("connect 127.0.0.1:" + std::to_string(freed) + ": Connection refused"));
}

TEST(Socket, TcpAddressErrors) {
  EXPECT_THAT(ListenTcp("localhost", 0), HasError("invalid IP address: localhost"));
  // "1.2.3" is a short form that some address parsers accept. inet_pton wants four parts, so it is
  // refused.
  EXPECT_THAT(ConnectTcp(Background(), "1.2.3", 80), HasError("invalid IP address: 1.2.3"));
  auto v6 = ListenTcp("::1", 0);
  // A machine without IPv6 cannot bind "::1". The checks above have already run by then, so the
  // skip gives up just the IPv6 part.
  if (!v6.ok()) GTEST_SKIP() << "no IPv6 loopback: " << v6.error().message();
  auto port = LocalPort(v6->get());
  ASSERT_THAT(port, IsOk());
  EXPECT_THAT(ConnectTcp(Background(), "::1", *port), IsOk());
}

TEST(Socket, WaitsEndWithTheContext) {
  TempDir dir;
  auto listener = ListenUnix(dir.Sub("s.sock"));
  ASSERT_THAT(listener, IsOk());
  {
    auto [ctx, cancel] = WithTimeout(Background(), 20ms);
    auto accepted = Accept(ctx, listener->get());
    EXPECT_THAT(accepted, HasError("context deadline exceeded"));
  }
  {
    auto [ctx, cancel] = WithCancel(Background());
    // Sleeps so that Accept is most likely already waiting when the cancel comes, which tests
    // waking a wait and not just the check at its start.
    std::jthread canceller([&stop = cancel] {
      std::this_thread::sleep_for(10ms);
      stop();
    });
    EXPECT_THAT(Accept(ctx, listener->get()), HasError("context canceled"));
  }
  // A context that has ended takes no pending connection.
  auto client = ConnectUnix(Background(), dir.Sub("s.sock"));
  ASSERT_THAT(client, IsOk());
  auto [ended, cancel] = WithCancel(Background());
  cancel();
  EXPECT_THAT(Accept(ended, listener->get()), HasError("context canceled"));
  // The connection refused to the ended context is still in the queue, so a live context gets it.
  EXPECT_THAT(Accept(Background(), listener->get()), IsOk());

  Pair pair = socketPair();
  auto [short_ctx, stop] = WithTimeout(Background(), 20ms);
  char buf[8];
  // Nothing was written to the pair, so the read can end only through the deadline, even though
  // the socket is a blocking one.
  EXPECT_THAT(ReadSome(short_ctx, pair.a.get(), buf, sizeof buf), HasError("context deadline exceeded"));
}

TEST(Socket, WriteAllWaitsForRoomAndStopsWithTheContext) {
  Pair pair = socketPair();
  // 4 MiB is meant to exceed what the socket buffers hold, so WriteAll has to send in parts and
  // wait for the reader in between.
  std::string big(4 << 20, 'x');
  // Marks the start of each 4096-byte block with a letter, 'a' at 0, 'b' at 4096 and 'a' again at
  // 106496, so that a lost or swapped block shows up in the comparison.
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  std::string received;
  std::jthread reader([&] {
    auto got = ReadFull(Background(), pair.b.get(), big.size());
    ASSERT_THAT(got, IsOk());
    received = std::move(*got);
  });
  ASSERT_THAT(WriteAll(Background(), pair.a.get(), big), IsOk());
  // The join has to come before `received` is read, since the reader thread writes it.
  reader.join();
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of 4 MiB.
  EXPECT_TRUE(received == big);

  // Nobody reads: the write blocks until the deadline.
  auto [ctx, cancel] = WithTimeout(Background(), 30ms);
  EXPECT_THAT(WriteAll(ctx, pair.a.get(), big), HasError("context deadline exceeded"));
  // A closed peer is an error, not a SIGPIPE.
  pair.b.Reset();
  auto closed = WriteAll(Background(), pair.a.get(), "x");
  EXPECT_THAT(closed, HasErrorContaining("write: "));
}

TEST(Socket, ReadSomeAndReadFullAtTheEndOfTheStream) {
  Pair pair = socketPair();
  ASSERT_THAT(WriteAll(Background(), pair.a.get(), "abc"), IsOk());
  // Closing does not discard what was already sent: the first read still gets "abc", and the next
  // one returns 0.
  pair.a.Reset();
  char buf[16];
  auto n = ReadSome(Background(), pair.b.get(), buf, sizeof buf);
  ASSERT_THAT(n, IsOk());
  EXPECT_EQ(std::string(buf, *n), "abc");
  n = ReadSome(Background(), pair.b.get(), buf, sizeof buf);
  ASSERT_THAT(n, IsOk());
  EXPECT_EQ(*n, 0u);

  Pair short_pair = socketPair();
  ASSERT_THAT(WriteAll(Background(), short_pair.a.get(), "ab"), IsOk());
  short_pair.a.Reset();
  auto full = ReadFull(Background(), short_pair.b.get(), 3);
  EXPECT_THAT(full, HasError("unexpected end of stream"));
  // The code, not just the text, lets a caller tell a stream that ended early from a failed read.
  EXPECT_TRUE(!full.ok() && Is(full.error(), Code::kClosed));
}

TEST(Socket, ReadUntilStopsAtCompletionEndOrLimit) {
  struct Case {
    std::string name;
    std::string sent;
    bool close_after;
    size_t limit;
    ReadStop stop;
    std::string buffer;     // what ReadUntil leaves
    std::string remaining;  // what is still unread on the socket
  };
  // `complete` reports a newline.
  for (const Case& c : std::vector<Case>{
           {"newline", "line\nnext", false, 100, ReadStop::kComplete, "line\nnext", ""},
           {"closed first", "no newline", true, 100, ReadStop::kEndOfStream, "no newline", ""},
           {"limit first", "0123456789\n", false, 4, ReadStop::kLimit, "0123", "456789\n"},
           {"limit exactly at completion", "abc\n", false, 4, ReadStop::kComplete, "abc\n", ""},
       }) {
    SCOPED_TRACE(c.name);
    Pair pair = socketPair();
    ASSERT_THAT(WriteAll(Background(), pair.a.get(), c.sent), IsOk());
    // In the other cases the sender stays open, so a ReadUntil that read on after its stopping
    // point would hang instead of meeting the end of the stream.
    if (c.close_after) pair.a.Reset();
    std::string buffer;
    std::string pieces;
    auto stop = ReadUntil(Background(), pair.b.get(), c.limit, buffer, [&](std::string_view piece) {
      pieces += piece;
      return piece.find('\n') != std::string_view::npos;
    });
    ASSERT_THAT(stop, IsOk());
    EXPECT_EQ(*stop, c.stop);
    EXPECT_EQ(buffer, c.buffer);
    // The buffer started empty, so the pieces put together must equal it: no byte was shown twice
    // or left out.
    EXPECT_EQ(pieces, c.buffer);
    // Shows that the limit left the rest unread: after 4 of the 11 bytes of "0123456789\n", the 7
    // bytes "456789\n" are still in the socket.
    if (!c.remaining.empty()) {
      auto rest = ReadFull(Background(), pair.b.get(), c.remaining.size());
      ASSERT_THAT(rest, IsOk());
      EXPECT_EQ(*rest, c.remaining);
    }
  }
}

TEST(Socket, ReadUntilSeesEachPieceOnceAcrossWrites) {
  Pair pair = socketPair();
  // The pauses make separate reads likely but do not guarantee them. The checks hold either way,
  // because they compare the joined pieces and not their number.
  std::jthread writer([&] {
    for (const char* part : {"ab", "cd", "e\n"}) {
      ASSERT_THAT(WriteAll(Background(), pair.a.get(), part), IsOk());
      std::this_thread::sleep_for(5ms);
    }
  });
  std::string buffer = "pre:";  // existing content counts toward the limit
  std::string pieces;
  auto stop = ReadUntil(Background(), pair.b.get(), 64, buffer, [&](std::string_view piece) {
    pieces += piece;
    return piece.find('\n') != std::string_view::npos;
  });
  ASSERT_THAT(stop, IsOk());
  EXPECT_EQ(*stop, ReadStop::kComplete);
  EXPECT_EQ(buffer, "pre:abcde\n");
  // "pre:" is missing here because ReadUntil starts the first piece at offset 4, after what the
  // buffer already held.
  EXPECT_EQ(pieces, "abcde\n");
}

}  // namespace
}  // namespace talvoro::base
