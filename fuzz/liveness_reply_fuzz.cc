// Fuzz target for what the dead-server check reads back through the engine's
// SOCKS inbound: the method choice, the CONNECT reply with its bound address
// and the DNS-over-TCP answer, in one exchange with a loopback peer that
// writes the input and closes. No input may crash the exchange or make it
// wait past its deadline; an answer accepted is the frame that follows the
// two replies, a whole DNS header long, with the query's ID and the answer
// bit; and the input made into a well-formed answer is always accepted.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/fd.h"
#include "base/socket.h"
#include "dnsproxy/exchange.h"
#include "dnsproxy/message.h"
#include "fuzz_files.h"

using namespace talvoro;
using fuzz::check;

namespace {

constexpr std::array<uint8_t, 4> kServer = {192, 0, 2, 53};
constexpr uint16_t kQueryID = 0x5a17;

struct Peer {
  base::UniqueFd listener;
  uint16_t port = 0;
  Peer() {
    auto l = base::ListenTcp("127.0.0.1", 0);
    if (!l.ok()) std::abort();
    listener = std::move(*l);
    auto p = base::LocalPort(listener.get());
    if (!p.ok()) std::abort();
    port = *p;
  }
};

Peer& peer() {
  static Peer p;
  return p;
}

// Takes one connection, writes `reply` to it, ends its writing and reads
// until the client closes; gives up after a second without a connection.
void serveOnce(std::string reply) {
  pollfd pfd{peer().listener.get(), POLLIN, 0};
  if (::poll(&pfd, 1, 1000) != 1) return;
  base::UniqueFd conn(::accept4(peer().listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!conn) return;
  size_t done = 0;
  while (done < reply.size()) {
    ssize_t n = ::send(conn.get(), reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::shutdown(conn.get(), SHUT_WR);
  char sink[256];
  for (;;) {
    pollfd in{conn.get(), POLLIN, 0};
    if (::poll(&in, 1, 2000) != 1 || ::recv(conn.get(), sink, sizeof sink, 0) <= 0) break;
  }
}

base::Result<std::string> askThrough(const std::string& reply, const std::string& query) {
  std::thread server(serveOnce, reply);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(2));
  auto answer = dnsproxy::exchangeThroughSocks(ctx, "127.0.0.1", peer().port, kServer, 53, query);
  server.join();
  return answer;
}

uint8_t byte(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

// Where the DNS frame starts behind a method choice and CONNECT reply that
// were accepted.
size_t frameStart(std::string_view reply) {
  switch (byte(reply, 5)) {
    case 1:
      return 2 + 4 + 4 + 2;
    case 3:
      return 2 + 4 + 1 + byte(reply, 6) + 2;
    case 4:
      return 2 + 4 + 16 + 2;
  }
  check(false);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string query = dnsproxy::rootQuery(kQueryID);

  auto answer = askThrough(input, query);
  if (answer.ok()) {
    check(input.size() >= 6 && byte(input, 0) == 5 && byte(input, 1) == 0 && byte(input, 2) == 5 &&
          byte(input, 3) == 0);
    const size_t at = frameStart(input);
    check(input.size() >= at + 2);
    const size_t length = static_cast<size_t>(byte(input, at)) << 8 | byte(input, at + 1);
    check(*answer == input.substr(at + 2, length) && answer->size() == length);
    check(length >= dnsproxy::kHeaderSize && dnsproxy::validResponse(query, *answer));
  }

  // The input as the body of an answer to the query, behind well-formed
  // replies (a bound domain name of the input's first byte's length).
  std::string body = input.substr(0, dnsproxy::kMaxMessageSize);
  if (body.size() < dnsproxy::kHeaderSize) body.resize(dnsproxy::kHeaderSize, '\0');
  body[0] = query[0];
  body[1] = query[1];
  body[2] = static_cast<char>(byte(body, 2) | 0x80);
  const size_t nameLength = size > 0 ? data[0] : 0;
  std::string reply = std::string("\x05\x00\x05\x00\x00\x03", 6) + static_cast<char>(nameLength);
  reply += std::string(nameLength, 'n') + std::string("\x00\x35", 2) + dnsproxy::frame(body);
  auto good = askThrough(reply, query);
  check(good.ok() && *good == body);
  return 0;
}
