// SOCKS5 method negotiation and CONNECT reply handling.
#include "dnsproxy/socks.h"

namespace talvoro::dnsproxy {

namespace {

// Version 5 opens both directions of the exchange: it is byte 0 of the request built here and is
// required as byte 0 of both replies.
constexpr uint8_t kVersion = 5;
constexpr uint8_t kCommandConnect = 1;
constexpr uint8_t kAddrIPv4 = 1;
constexpr uint8_t kAddrDomain = 3;
constexpr uint8_t kAddrIPv6 = 4;

// The cast keeps a byte such as 0xFF at 255; a signed char would widen to -1 and fail comparisons
// or print wrongly.
uint8_t byteAt(std::string_view data, size_t at) { return static_cast<uint8_t>(data[at]); }

}  // namespace

base::Result<void> checkSocksMethodReply(std::string_view reply) {
  // The size test comes first so that byteAt, which checks no bounds, is not called on a reply too
  // short for it.
  if (reply.size() == 2 && byteAt(reply, 0) == kVersion && byteAt(reply, 1) == 0) return base::Ok();
  std::string shown = "[";
  for (size_t i = 0; i < reply.size(); ++i) {
    if (i > 0) shown += ' ';
    shown += std::to_string(byteAt(reply, i));
  }
  shown += ']';
  return base::Errorf("SOCKS5 no-auth negotiation failed: {}", shown);
}

std::string socksConnectRequest(const std::array<uint8_t, 4>& ip, uint16_t port) {
  std::string out = {static_cast<char>(kVersion), static_cast<char>(kCommandConnect), 0, static_cast<char>(kAddrIPv4)};
  for (uint8_t b : ip) out.push_back(static_cast<char>(b));
  // The port goes out high byte first: 0x1234 becomes 0x12, then 0x34.
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xFF));
  return out;
}

base::Result<void> readSocksConnectReply(const SocksReader& read) {
  TRY_ASSIGN(std::string head, read(4));
  if (head.size() != 4) return base::Error("SOCKS5 reply read returned a wrong length");
  if (byteAt(head, 0) != kVersion || byteAt(head, 1) != 0) {
    return base::Errorf("SOCKS5 connect failed rep={}", byteAt(head, 1));
  }
  // Counts what is left after the 4-byte head: the address plus two port bytes.
  size_t rest = 0;
  switch (byteAt(head, 3)) {
    case kAddrIPv4:
      rest = 4 + 2;
      break;
    case kAddrDomain: {
      TRY_ASSIGN(std::string len, read(1));
      if (len.size() != 1) return base::Error("SOCKS5 reply read returned a wrong length");
      // The domain length does not include the port, so a length byte of 11 gives 13, and 255
      // gives 257.
      rest = byteAt(len, 0) + size_t{2};
      break;
    }
    case kAddrIPv6:
      rest = 16 + 2;
      break;
    default:
      return base::Errorf("SOCKS5 unsupported bind address type: {}", byteAt(head, 3));
  }
  // Reading the whole bound address leaves the stream at the first tunnelled byte; leftovers would
  // be taken for the start of the first answer.
  TRY(read(rest));
  return base::Ok();
}

}  // namespace talvoro::dnsproxy
