// The small UDP tunnel protocol spoken between the test legacy runtime and
// its test server. Every datagram starts with one kind byte:
//
//   'A' <uid> ' ' <token>   client -> server: sign in
//   'O'                     server -> client: credentials accepted
//   'N'                     server -> client: credentials refused
//   'D' <IP packet>         either way, once signed in: one packet
#pragma once

#include <cstddef>

namespace talvoro::legacytest {

inline constexpr char kAuth = 'A';
inline constexpr char kAccepted = 'O';
inline constexpr char kRefused = 'N';
inline constexpr char kData = 'D';
// Largest IP packet carried, plus the kind byte.
inline constexpr size_t kMaxPacket = 65535;

}  // namespace talvoro::legacytest
