// UDP sockets: a bound datagram socket, socket addresses in their text form,
// and context-aware receiving and sending of datagrams.
//
// Sockets made here are close-on-exec and non-blocking; the I/O functions try
// the operation first and wait (poll on the socket and the context) only when
// it would block.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/net.h"

namespace talvoro::base {

// An IPv4 or IPv6 socket address as the kernel gives and takes it.
struct SocketAddr {
  sockaddr_storage storage{};
  socklen_t length = 0;

  // The address part; invalid for an empty or non-IP address.
  IPAddr Addr() const;
  uint16_t Port() const;
  // "1.2.3.4:53", "[::1]:53"; "" for an empty or non-IP address.
  std::string String() const;
};

// The socket address of an IP address (an IPv6 zone names the interface)
// and a port.
Result<SocketAddr> MakeSocketAddr(const IPAddr& ip, uint16_t port);

// A UDP socket bound to a numeric IPv4 or IPv6 address; port 0 picks a free
// port (see LocalAddr). Errors read "bind 1.2.3.4:53: <reason>".
Result<UniqueFd> ListenUdp(std::string_view ip, uint16_t port);

// The local address of a bound socket (TCP or UDP).
Result<SocketAddr> LocalAddr(int fd);

// Receives one datagram into `buf` (a longer one is cut to `size` bytes),
// waiting while the context lives. Returns the datagram's length and stores
// its sender in `from`.
Result<size_t> ReceiveFrom(const Context& ctx, int fd, char* buf, size_t size, SocketAddr& from);

// For a socket that several threads read at once: blocks until a datagram
// comes, and the kernel hands each datagram to one waiting reader only. The
// socket must be in blocking mode (SetBlocking). Readers are released by
// WakeReaders, after which every call returns 0 at once; a caller tells
// that apart from an empty datagram by its own state (a context that ended).
Result<size_t> ReceiveFromBlocking(int fd, char* buf, size_t size, SocketAddr& from);
// Wakes every thread blocked in ReceiveFromBlocking on `fd`, for good: the
// socket's reading side is shut, while sending from it still works.
void WakeReaders(int fd);
// Turns a descriptor's blocking mode on or off.
Result<void> SetBlocking(int fd, bool blocking);

// Sends one datagram to `to`, waiting for buffer space while the context lives.
Result<void> SendTo(const Context& ctx, int fd, std::string_view data, const SocketAddr& to);
// The same without waiting: a full send buffer fails with a kWouldBlock
// error (the datagram is dropped, as a full network would drop it).
Result<void> SendToNow(int fd, std::string_view data, const SocketAddr& to);

}  // namespace talvoro::base
