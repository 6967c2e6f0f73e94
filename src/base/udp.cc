// UDP sockets over the BSD socket calls, with every wait a poll on the socket
// and the context.
#include "base/udp.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>

#include <cerrno>
#include <cstring>

namespace talvoro::base {

namespace {

// The interface index of an IPv6 zone: an interface name or a decimal index.
Result<uint32_t> zoneIndex(const std::string& zone) {
  // Scope id 0 means that no interface is chosen.
  if (zone.empty()) return 0u;
  // Names are tried before numbers, so an interface whose name is all digits wins over the index
  // it spells.
  if (unsigned index = if_nametoindex(zone.c_str()); index != 0) return index;
  uint32_t value = 0;
  for (char c : zone) {
    // The bound is tested before multiplying: at most 268435455 * 10 + 9 = 2684354559, which still
    // fits in 32 bits. A character that is not a digit means the zone was neither a known name nor
    // an index.
    if (c < '0' || c > '9' || value > 0xFFFFFFFu) {
      return Error(fmt::format("unknown network interface: {}", zone), Code::kInvalidArgument);
    }
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return value;
}

}  // namespace

IPAddr SocketAddr::Addr() const {
  // Both the family and the length must fit before the storage is read as that type. A default
  // SocketAddr has length 0 and falls through to the invalid address.
  if (storage.ss_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
    std::array<uint8_t, 4> bytes;
    std::memcpy(bytes.data(), &v4->sin_addr, 4);
    return AddrFrom4(bytes);
  }
  if (storage.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    std::array<uint8_t, 16> bytes;
    std::memcpy(bytes.data(), &v6->sin6_addr, 16);
    IPAddr addr = AddrFrom16(bytes);
    if (v6->sin6_scope_id != 0) {
      char name[IF_NAMESIZE] = {};
      // The kernel keeps only the index, so the name is looked up again here. If the interface has
      // gone, the decimal index stands in, a form zoneIndex also accepts.
      if (if_indextoname(v6->sin6_scope_id, name) != nullptr) {
        addr = addr.WithZone(name);
      } else {
        addr = addr.WithZone(std::to_string(v6->sin6_scope_id));
      }
    }
    return addr;
  }
  return IPAddr();
}

uint16_t SocketAddr::Port() const {
  if (storage.ss_family == AF_INET && length >= sizeof(sockaddr_in)) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  }
  if (storage.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  }
  // Port 0 is also what an unbound address carries, so callers tell the two apart with Addr().
  return 0;
}

std::string SocketAddr::String() const {
  IPAddr addr = Addr();
  if (!addr.IsValid()) return "";
  return JoinHostPort(addr.String(), std::to_string(Port()));
}

Result<SocketAddr> MakeSocketAddr(const IPAddr& ip, uint16_t port) {
  SocketAddr out;
  if (ip.Is4()) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    auto bytes = ip.As4();
    std::memcpy(&v4->sin_addr, bytes.data(), 4);
    // The length is that of the family's own structure, not of the whole storage, because bind,
    // sendto and the checks in Addr() and Port() go by it.
    out.length = sizeof(sockaddr_in);
    return out;
  }
  if (ip.Is6()) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    auto bytes = ip.As16();
    std::memcpy(&v6->sin6_addr, bytes.data(), 16);
    // An interface name is resolved here, once; the result holds the index and does not follow a
    // later change of interfaces.
    TRY_ASSIGN(v6->sin6_scope_id, zoneIndex(ip.Zone()));
    out.length = sizeof(sockaddr_in6);
    return out;
  }
  return Error("invalid IP address: invalid IP", Code::kInvalidArgument);
}

Result<UniqueFd> ListenUdp(std::string_view ip, uint16_t port) {
  // Only numeric addresses pass; a host name such as "localhost" fails here, before a socket is
  // made.
  auto parsed = ParseAddr(ip);
  if (!parsed.ok()) return WrapCode(parsed.error(), "listen udp", Code::kInvalidArgument);
  TRY_ASSIGN(SocketAddr addr, MakeSocketAddr(*parsed, port));
  UniqueFd fd(socket(addr.storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Error::Errno(errno, "socket");
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr.storage), addr.length) != 0) {
    return Error::PathErrno(errno, "bind", addr.String());
  }
  return fd;
}

Result<SocketAddr> LocalAddr(int fd) {
  SocketAddr out;
  // getsockname reads the length as the room available and overwrites it with the size of the
  // address.
  out.length = sizeof out.storage;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&out.storage), &out.length) != 0) {
    return Error::Errno(errno, "getsockname");
  }
  return out;
}

Result<size_t> ReceiveFrom(const Context& ctx, int fd, char* buf, size_t size, SocketAddr& from) {
  for (;;) {
    // recvfrom replaces the length with the sender's size, so the full capacity must be restored
    // before each attempt.
    from.length = sizeof from.storage;
    // MSG_DONTWAIT keeps the call from blocking even on a socket in blocking mode, where it would
    // not notice the context ending.
    ssize_t n = recvfrom(fd, buf, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from.storage), &from.length);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Error::Errno(errno, "read");
    // Readiness is only a hint, since another reader may take the datagram first, so the loop
    // tries the read again. When the context ends, the error from WaitFd is returned.
    TRY(WaitFd(ctx, fd, POLLIN));
  }
}

Result<size_t> ReceiveFromBlocking(int fd, char* buf, size_t size, SocketAddr& from) {
  for (;;) {
    from.length = sizeof from.storage;
    // Without flags the socket's own mode decides: on a non-blocking socket an empty queue comes
    // back as a "read" error instead of a wait.
    ssize_t n = recvfrom(fd, buf, size, 0, reinterpret_cast<sockaddr*>(&from.storage), &from.length);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return Error::Errno(errno, "read");
  }
}

void WakeReaders(int fd) {
  // On a datagram socket without a peer this reports ENOTCONN, yet it shuts
  // the reading side and wakes every blocked reader all the same.
  (void)shutdown(fd, SHUT_RD);
}

Result<void> SetBlocking(int fd, bool blocking) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return Error::Errno(errno, "fcntl");
  // Only O_NONBLOCK changes; the other status flags are read first and written back as they were.
  flags = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
  if (fcntl(fd, F_SETFL, flags) != 0) return Error::Errno(errno, "fcntl");
  return Ok();
}

Result<void> SendToNow(int fd, std::string_view data, const SocketAddr& to) {
  for (;;) {
    ssize_t n = sendto(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&to.storage), to.length);
    // A datagram goes out whole or not at all, so the byte count needs no check.
    if (n >= 0) return Ok();
    if (errno != EINTR) return Error::PathErrno(errno, "write to", to.String());
  }
}

Result<void> SendTo(const Context& ctx, int fd, std::string_view data, const SocketAddr& to) {
  for (;;) {
    auto sent = SendToNow(fd, data, to);
    // Only a full send buffer leads to a wait. Success and other errors go straight back to the
    // caller.
    if (sent.ok() || !IsErrno(sent.error(), EAGAIN)) return sent;
    TRY(WaitFd(ctx, fd, POLLOUT));
  }
}

}  // namespace talvoro::base
