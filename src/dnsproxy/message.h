// DNS messages as the proxy sees them: opaque bytes apart from the 12-byte
// header, TCP framing, the UDP payload limit a query asks for, and fitting
// an answer into that limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace talvoro::dnsproxy {

inline constexpr size_t kHeaderSize = 12;
inline constexpr size_t kMaxMessageSize = 65535;
inline constexpr size_t kDefaultUDPPayload = 512;
inline constexpr size_t kMaxUDPPayload = 65507;

// A query the proxy forwards: 12 to 65535 bytes with the QR bit clear.
bool validQuery(std::string_view msg);
// An answer to `query`: QR bit set and the same 16-bit ID. Both messages
// must hold at least a header.
bool validResponse(std::string_view query, std::string_view answer);

// A recursive query for the root zone's NS records with the given ID: the
// smallest question any resolver answers, if only with a refusal.
std::string rootQuery(uint16_t id);

// The message behind its 16-bit big-endian length, as DNS over TCP sends it
// (the message must not exceed kMaxMessageSize).
std::string frame(std::string_view msg);

// The largest UDP answer the sender of `query` accepts: the payload size of
// an OPT record in the additional section, capped at 65507 and raised to at
// least 512; 512 without one or when the query cannot be walked.
size_t udpPayloadSize(std::string_view query);

// The answer as it may be sent over UDP within `limit`: unchanged when it
// fits, otherwise the header and, when it fits, the question section, with
// the TC bit set and the answer, authority and additional counts cleared.
std::string udpResponse(std::string answer, size_t limit);

}  // namespace talvoro::dnsproxy
