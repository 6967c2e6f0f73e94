// The client side of a SOCKS5 exchange (RFC 1928) as the proxy speaks it:
// no authentication, then CONNECT to an IPv4 address and port.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace talvoro::dnsproxy {

// Version 5, one method: 0, no authentication.
inline constexpr std::string_view kSocksGreeting{"\x05\x01\x00", 3};

// Reads exactly n bytes from the SOCKS server, or fails.
using SocksReader = std::function<base::Result<std::string>(size_t n)>;

// Checks the server's 2-byte method choice: it must be 05 00, else
// "SOCKS5 no-auth negotiation failed: [5 255]".
base::Result<void> checkSocksMethodReply(std::string_view reply);

// The 10-byte CONNECT request for an IPv4 address and port.
std::string socksConnectRequest(const std::array<uint8_t, 4>& ip, uint16_t port);

// Reads the CONNECT reply: version 5 and reply code 0 are required ("SOCKS5
// connect failed rep=%d"); the bound address that follows (type 1, 3 or 4)
// is read and dropped ("SOCKS5 unsupported bind address type: %d" for any
// other type). Read failures are returned as they are.
base::Result<void> readSocksConnectReply(const SocksReader& read);

}  // namespace talvoro::dnsproxy
