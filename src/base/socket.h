// Socket helpers: Unix stream and TCP listeners and connections, and
// context-aware reading, writing and accepting.
//
// Every descriptor made here is close-on-exec and non-blocking; the I/O
// functions try the operation first and wait (poll on the socket and the
// context) only when it would block, so they also work on blocking sockets
// handed in from elsewhere. Writes never raise SIGPIPE.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"

namespace talvoro::base {

// A listening Unix stream socket bound at `path`. The path must not exist;
// the caller owns the socket file (mode, group, removal).
Result<UniqueFd> ListenUnix(const std::string& path, int backlog = SOMAXCONN);
// Connects to the Unix stream socket at `path`; waits for room in the
// listener's queue until the context ends.
Result<UniqueFd> ConnectUnix(const Context& ctx, const std::string& path);

// A listening TCP socket on a numeric IPv4 or IPv6 address; port 0 picks a
// free port (see LocalPort). SO_REUSEADDR is set.
Result<UniqueFd> ListenTcp(std::string_view ip, uint16_t port, int backlog = SOMAXCONN);
// Connects to a numeric IPv4 or IPv6 address, honouring the context. With a
// `device`, the connection leaves through that network device only
// (SO_BINDTODEVICE), whatever the routes say; without one route into it
// the destination is taken to be on its link.
Result<UniqueFd> ConnectTcp(const Context& ctx, std::string_view ip, uint16_t port, std::string_view device = {});
// Whether the network interface `name` is up and carries packets (for a
// TUN device: a program holds it open); false when there is no such
// interface.
bool InterfaceCarries(std::string_view name);
// The local port of a bound TCP socket.
Result<uint16_t> LocalPort(int fd);

// Accepts one connection, waiting until one arrives or the context ends.
Result<UniqueFd> Accept(const Context& ctx, int listener);

// Writes all of `data`, waiting for buffer space while the context lives.
Result<void> WriteAll(const Context& ctx, int fd, std::string_view data);
// Reads what is available (at most `size` bytes), waiting for data while the
// context lives. Returns 0 at the end of the stream.
Result<size_t> ReadSome(const Context& ctx, int fd, char* buf, size_t size);
// Reads exactly `size` bytes; an earlier end of the stream fails with a
// kClosed error "unexpected end of stream".
Result<std::string> ReadFull(const Context& ctx, int fd, size_t size);

enum class ReadStop {
  kComplete,     // `complete` reported the data whole
  kEndOfStream,  // the peer closed its side first
  kLimit,        // `limit` bytes arrived first
};
// Appends to `buffer` until `complete` (shown each newly read piece, in
// order) returns true, the stream ends, or the buffer holds `limit` bytes;
// never reads past `limit`. Bytes of a piece after the point where the data
// became complete stay in `buffer`.
Result<ReadStop> ReadUntil(const Context& ctx, int fd, size_t limit, std::string& buffer,
                           const std::function<bool(std::string_view piece)>& complete);

}  // namespace talvoro::base
