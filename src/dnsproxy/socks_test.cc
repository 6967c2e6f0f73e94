/*
 * Checks the client side of the SOCKS5 handshake on byte strings held in memory, with no sockets
 * involved. Expected messages are spelled out byte by byte, so a change in layout or byte order
 * shows up directly. For the CONNECT reply, an in-memory reader stands in for the connection, and
 * its position afterwards shows how much was consumed. The failure table pairs malformed, refused
 * and truncated replies with the error text they must produce.
 */
#include "dnsproxy/socks.h"

#include <string>

#include "tests/testing.h"

namespace talvoro::dnsproxy {
namespace {

using talvoro::testing::HasError;
using talvoro::testing::IsOk;

// Hands out the bytes of `data` in order; running out is an end of stream.
struct BufferReader {
  std::string data;
  size_t at = 0;
  // The returned function captures this, so the BufferReader must stay alive and in place while
  // the function is in use. Advancing the shared position lets a test see afterwards where reading
  // stopped.
  SocksReader reader() {
    return [this](size_t n) -> base::Result<std::string> {
      // The position never passes the end of the data, so the unsigned subtraction cannot wrap. A
      // read that asks for too much fails without moving the position or handing out a partial
      // result.
      if (data.size() - at < n) return base::Error("unexpected end of stream", base::Code::kClosed);
      std::string out = data.substr(at, n);
      at += n;
      return out;
    };
  }
};

// Taking ints lets a test write 0 and 255 plainly. Zero bytes survive because they are appended
// one at a time instead of coming from a C string, which would end at the first.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

TEST(SocksMethodReply, OnlyNoAuthIsAccepted) {
  EXPECT_THAT(checkSocksMethodReply(Bytes({5, 0})), IsOk());
  EXPECT_THAT(checkSocksMethodReply(Bytes({5, 255})), HasError("SOCKS5 no-auth negotiation failed: [5 255]"));
  EXPECT_THAT(checkSocksMethodReply(Bytes({5, 2})), HasError("SOCKS5 no-auth negotiation failed: [5 2]"));
  EXPECT_THAT(checkSocksMethodReply(Bytes({4, 0})), HasError("SOCKS5 no-auth negotiation failed: [4 0]"));
  EXPECT_THAT(checkSocksMethodReply(Bytes({0, 0})), HasError("SOCKS5 no-auth negotiation failed: [0 0]"));
}

TEST(SocksGreeting, VersionFiveOneMethodNoAuth) { EXPECT_EQ(kSocksGreeting, Bytes({5, 1, 0})); }

TEST(SocksConnectRequest, IPv4AndPortBigEndian) {
  EXPECT_EQ(socksConnectRequest({9, 9, 9, 9}, 53), Bytes({5, 1, 0, 1, 9, 9, 9, 9, 0, 53}));
  // Port 0x1234 has two different bytes, so swapping them would fail here; the 255 in the address
  // covers bytes above 127.
  EXPECT_EQ(socksConnectRequest({192, 0, 2, 255}, 0x1234), Bytes({5, 1, 0, 1, 192, 0, 2, 255, 0x12, 0x34}));
}

TEST(SocksConnectReply, ReadsExactlyTheReply) {
  // Stands for data that follows the reply on the same stream; it must still be unread when the
  // handshake returns.
  const std::string after = "DNS";
  struct Case {
    std::string name;
    std::string reply;
  };
  const Case cases[] = {
      {"IPv4 bound address", Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x9C, 0x40})},
      {"domain bound address", Bytes({5, 0, 0, 3, 11}) + "example.org" + Bytes({0, 53})},
      {"empty domain", Bytes({5, 0, 0, 3, 0, 0, 53})},
      {"longest domain", Bytes({5, 0, 0, 3, 255}) + std::string(255, 'd') + Bytes({0, 53})},
      {"IPv6 bound address", Bytes({5, 0, 0, 4}) + std::string(16, '\0') + Bytes({0, 53})},
      {"reserved byte ignored", Bytes({5, 0, 7, 1, 0, 0, 0, 0, 0, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BufferReader in{c.reply + after};
    EXPECT_THAT(readSocksConnectReply(in.reader()), IsOk());
    EXPECT_EQ(in.data.substr(in.at), after);
  }
}

TEST(SocksConnectReply, Failures) {
  struct Case {
    std::string name;
    std::string reply;
    std::string error;
  };
  // A wrong version shares the refusal message, so version 4 with code 0 reads "rep=0". Several
  // replies stop right after the 4-byte head, which shows that a bad code or type is reported
  // before further reads.
  const Case cases[] = {
      {"refused", Bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}), "SOCKS5 connect failed rep=5"},
      {"general failure", Bytes({5, 1, 0, 1}), "SOCKS5 connect failed rep=1"},
      {"code 255", Bytes({5, 255, 0, 1}), "SOCKS5 connect failed rep=255"},
      {"wrong version", Bytes({4, 0, 0, 1, 0, 0, 0, 0, 0, 0}), "SOCKS5 connect failed rep=0"},
      {"type 0", Bytes({5, 0, 0, 0}), "SOCKS5 unsupported bind address type: 0"},
      {"type 2", Bytes({5, 0, 0, 2, 1, 2, 3, 4, 0, 0}), "SOCKS5 unsupported bind address type: 2"},
      {"type 255", Bytes({5, 0, 0, 255}), "SOCKS5 unsupported bind address type: 255"},
      {"cut in the head", Bytes({5, 0, 0}), "unexpected end of stream"},
      {"cut in the IPv4 address", Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0}), "unexpected end of stream"},
      {"cut before the domain length", Bytes({5, 0, 0, 3}), "unexpected end of stream"},
      {"domain shorter than its length", Bytes({5, 0, 0, 3, 20}) + "short" + Bytes({0, 53}),
       "unexpected end of stream"},
      {"cut in the IPv6 address", Bytes({5, 0, 0, 4}) + std::string(17, '\0'), "unexpected end of stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BufferReader in{c.reply};
    EXPECT_THAT(readSocksConnectReply(in.reader()), HasError(c.error));
  }
}

}  // namespace
}  // namespace talvoro::dnsproxy
