// DNS over TCP through SOCKS5: the frame reader and the one exchange.
#include "dnsproxy/exchange.h"

#include "base/fd.h"
#include "base/socket.h"
#include "dnsproxy/message.h"
#include "dnsproxy/socks.h"

namespace talvoro::dnsproxy {

base::Result<std::optional<std::string>> readFrame(const base::Context& ctx, int fd) {
  unsigned char prefix[2];
  size_t have = 0;
  // One read may bring fewer bytes than asked for, so both loops here collect until the part is
  // complete. An end after only one of the two length bytes is an error, because the frame has
  // already begun.
  while (have < sizeof prefix) {
    TRY_ASSIGN(size_t n, base::ReadSome(ctx, fd, reinterpret_cast<char*>(prefix) + have, sizeof prefix - have));
    if (n == 0) {
      if (have == 0) return std::nullopt;
      return base::Error("unexpected end of stream", base::Code::kClosed);
    }
    have += n;
  }
  // High byte first: 0x01 0x2C gives 300. Two bytes cannot exceed 65535, which bounds the buffer
  // allocated below.
  const size_t size = static_cast<size_t>(prefix[0]) << 8 | prefix[1];
  if (size < kHeaderSize) return base::Error("short DNS frame");
  std::string msg(size, '\0');
  have = 0;
  while (have < size) {
    TRY_ASSIGN(size_t n, base::ReadSome(ctx, fd, msg.data() + have, size - have));
    if (n == 0) {
      if (have == 0) return std::nullopt;
      return base::Error("unexpected end of stream", base::Code::kClosed);
    }
    have += n;
  }
  return msg;
}

base::Result<std::string> exchangeThroughSocks(const base::Context& ctx, const std::string& socksHost,
                                               uint16_t socksPort, const std::array<uint8_t, 4>& server,
                                               uint16_t port, std::string_view query) {
  TRY_ASSIGN(base::UniqueFd conn, base::ConnectTcp(ctx, socksHost, socksPort));
  const int fd = conn.get();
  // The SOCKS5 steps must keep this order: the stream carries DNS only once the CONNECT reply has
  // been read in full.
  TRY(base::WriteAll(ctx, fd, kSocksGreeting));
  TRY_ASSIGN(std::string method, base::ReadFull(ctx, fd, 2));
  TRY(checkSocksMethodReply(method));
  TRY(base::WriteAll(ctx, fd, socksConnectRequest(server, port)));
  TRY(readSocksConnectReply([&](size_t n) { return base::ReadFull(ctx, fd, n); }));
  TRY(base::WriteAll(ctx, fd, frame(query)));
  TRY_ASSIGN(std::optional<std::string> answer, readFrame(ctx, fd));
  // The query is already sent, so the end that readFrame reports as nullopt is a failure here.
  if (!answer) return base::Error("unexpected end of stream", base::Code::kClosed);
  // Compares only the ID and the QR bit, so an answer carrying an error rcode still passes.
  if (!validResponse(query, *answer)) return base::Error("invalid DNS response header");
  // Closing the connection before the answer goes on lets a busy upstream
  // move on to the next query sooner.
  return std::move(*answer);
}

}  // namespace talvoro::dnsproxy
