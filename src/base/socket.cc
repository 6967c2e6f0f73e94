// Socket helpers over the BSD socket calls, with every wait a poll on the
// socket and the context.
#include "base/socket.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace talvoro::base {

namespace {

// NewSocket and Accept pass these flags in the creating call, so no other thread can fork and exec
// between the descriptor's creation and a later fcntl, and connect() and accept4() return at once
// instead of blocking outside the context's reach.
constexpr int kSocketFlags = SOCK_CLOEXEC | SOCK_NONBLOCK;
// How long ConnectUnix waits before trying again when the listener's queue is
// full (the kernel does not signal room for a non-blocking Unix connect).
constexpr auto kUnixConnectRetry = std::chrono::milliseconds(5);

// The size check keeps one byte of sun_path free. The struct starts zeroed, so that byte ends the
// path for the kernel. With the 108 bytes Linux gives sun_path, 107 characters fit and 108 are
// refused.
Result<sockaddr_un> UnixAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return Error(fmt::format("invalid unix socket path: {}", path), Code::kInvalidArgument);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

struct IpAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  std::string text;  // host:port, with brackets for IPv6
};

// Tries the text as IPv4, then as IPv6, without any name lookup. Both pointers view the same
// storage, so the family set through either one is what callers read as storage.ss_family.
// `length` must match that family for bind and connect. "::1" with port 80 gives the text
// "[::1]:80".
Result<IpAddress> ParseIp(std::string_view ip, uint16_t port) {
  IpAddress out;
  std::string host(ip);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    out.length = sizeof(sockaddr_in);
    out.text = fmt::format("{}:{}", host, port);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    out.length = sizeof(sockaddr_in6);
    out.text = fmt::format("[{}]:{}", host, port);
  } else {
    return Error(fmt::format("invalid IP address: {}", host), Code::kInvalidArgument);
  }
  return out;
}

Result<UniqueFd> NewSocket(int family) {
  UniqueFd fd(socket(family, SOCK_STREAM | kSocketFlags, 0));
  if (!fd) return Error::Errno(errno, "socket");
  return fd;
}

// `where` goes into the error text and has no effect on the binding. A failure leaves `fd` open,
// and the caller's UniqueFd closes it.
Result<void> BindAndListen(int fd, const sockaddr* addr, socklen_t length, int backlog, std::string_view where) {
  if (bind(fd, addr, length) != 0) return Error::PathErrno(errno, "bind", where);
  if (listen(fd, backlog) != 0) return Error::PathErrno(errno, "listen", where);
  return Ok();
}

}  // namespace

Result<UniqueFd> ListenUnix(const std::string& path, int backlog) {
  TRY_ASSIGN(sockaddr_un addr, UnixAddress(path));
  TRY_ASSIGN(UniqueFd fd, NewSocket(AF_UNIX));
  TRY(BindAndListen(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr, backlog, path));
  return fd;
}

Result<UniqueFd> ConnectUnix(const Context& ctx, const std::string& path) {
  TRY_ASSIGN(sockaddr_un addr, UnixAddress(path));
  TRY_ASSIGN(UniqueFd fd, NewSocket(AF_UNIX));
  for (;;) {
    // Checked on every round, before the connect, so a context that has ended gives its own error
    // even when the path does not exist, and a run of EINTR or full queues cannot outlast it.
    TRY(ctx.Err());
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (errno == EINTR) continue;
    // For a Unix socket EAGAIN means the listener's queue is full. The socket stays unconnected,
    // so the same descriptor can try again after the pause.
    if (errno != EAGAIN) return Error::PathErrno(errno, "connect", path);
    TRY(SleepFor(ctx, kUnixConnectRetry));
  }
}

Result<UniqueFd> ListenTcp(std::string_view ip, uint16_t port, int backlog) {
  TRY_ASSIGN(IpAddress addr, ParseIp(ip, port));
  TRY_ASSIGN(UniqueFd fd, NewSocket(addr.storage.ss_family));
  int one = 1;
  // Has to come before bind, which is where the option counts: a restarted listener can then take
  // its port while old connections on it are still in TIME_WAIT.
  if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return Error::Errno(errno, "setsockopt SO_REUSEADDR");
  }
  TRY(BindAndListen(fd.get(), reinterpret_cast<const sockaddr*>(&addr.storage), addr.length, backlog, addr.text));
  return fd;
}

Result<UniqueFd> ConnectTcp(const Context& ctx, std::string_view ip, uint16_t port, std::string_view device) {
  TRY_ASSIGN(IpAddress addr, ParseIp(ip, port));
  TRY_ASSIGN(UniqueFd fd, NewSocket(addr.storage.ss_family));
  // Set before connect, because the route is chosen there. The length is passed along, so `device`
  // needs no terminating zero.
  if (!device.empty() &&
      setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, device.data(), static_cast<socklen_t>(device.size())) != 0) {
    return Error::PathErrno(errno, "setsockopt SO_BINDTODEVICE", device);
  }
  TRY(ctx.Err());
  int rc;
  do {
    rc = connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr.storage), addr.length);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return fd;
  if (errno != EINPROGRESS) return Error::PathErrno(errno, "connect", addr.text);
  // The connect is under way in the kernel. The socket turns writable when it finishes, whether it
  // succeeded or failed, so the result has to be fetched from SO_ERROR afterwards. A refused
  // connection shows up there as `err`, not in errno.
  TRY(WaitFd(ctx, fd.get(), POLLOUT));
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
    return Error::Errno(errno, "getsockopt SO_ERROR");
  }
  if (err != 0) return Error::PathErrno(err, "connect", addr.text);
  return fd;
}

bool InterfaceCarries(std::string_view name) {
  ifreq request{};
  if (name.empty() || name.size() >= sizeof request.ifr_name) return false;
  std::memcpy(request.ifr_name, name.data(), name.size());
  // The ioctl needs some socket as a handle to the network stack. This one is not bound or
  // connected, and it closes on return.
  UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd || ioctl(fd.get(), SIOCGIFFLAGS, &request) != 0) return false;
  const int want = IFF_UP | IFF_RUNNING;
  // Both flags must be set: an interface can be up by configuration (IFF_UP) without being
  // operational (IFF_RUNNING).
  return (request.ifr_flags & want) == want;
}

// After a bind to port 0 this tells which port the kernel picked. The port is stored in network
// byte order, hence ntohs.
Result<uint16_t> LocalPort(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return Error::Errno(errno, "getsockname");
  }
  if (storage.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  return Error("getsockname: not an IP socket", Code::kInvalidArgument);
}

Result<UniqueFd> Accept(const Context& ctx, int listener) {
  for (;;) {
    // A context that has ended takes no new connections, even pending ones.
    TRY(ctx.Err());
    // On Linux an accepted socket does not inherit the listener's non-blocking flag, so the flags
    // are given again.
    UniqueFd conn(accept4(listener, nullptr, nullptr, kSocketFlags));
    if (conn) return conn;
    switch (errno) {
      case EINTR:
      case ECONNABORTED:  // the peer gave up while queued; take the next one
        continue;
      case EAGAIN:
        // Readiness is a hint: another thread may take the connection first. The loop therefore
        // goes back to accept4 instead of counting on one being there.
        TRY(WaitFd(ctx, listener, POLLIN));
        continue;
      default:
        return Error::Errno(errno, "accept");
    }
  }
}

// The send comes before any wait, so data that fits the socket buffer goes out without the context
// being consulted. After an error part of `data` may already be sent, and the result does not say
// how much.
Result<void> WriteAll(const Context& ctx, int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Error::Errno(errno, "write");
    TRY(WaitFd(ctx, fd, POLLOUT));
  }
  return Ok();
}

// A `size` of 0 would also return 0 and look like the end of the stream. ReadFull and ReadUntil
// ask for at least one byte.
Result<size_t> ReadSome(const Context& ctx, int fd, char* buf, size_t size) {
  for (;;) {
    ssize_t n = recv(fd, buf, size, MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Error::Errno(errno, "read");
    TRY(WaitFd(ctx, fd, POLLIN));
  }
}

// Four bytes arriving as three and one move `have` from 0 to 3 to 4. A size of 0 returns an empty
// string without touching the socket. On failure the bytes read so far are lost with `out`.
Result<std::string> ReadFull(const Context& ctx, int fd, size_t size) {
  std::string out(size, '\0');
  size_t have = 0;
  while (have < size) {
    TRY_ASSIGN(size_t n, ReadSome(ctx, fd, out.data() + have, size - have));
    if (n == 0) return Error("unexpected end of stream", Code::kClosed);
    have += n;
  }
  return out;
}

// What `buffer` holds on entry counts toward `limit` but is not shown to `complete`. A callback
// looking for a mark of several bytes must keep its own state, since the mark can be split over
// two pieces. The view it gets points into `buffer` and may dangle after the next append.
Result<ReadStop> ReadUntil(const Context& ctx, int fd, size_t limit, std::string& buffer,
                           const std::function<bool(std::string_view piece)>& complete) {
  // Each read lands in a chunk on the stack and only what arrived is
  // appended: growing `buffer` by a whole chunk per read would fill (and
  // fault in) 64 KiB of zeros for a reply of a few hundred bytes, which is
  // a good part of what a short-lived client spends on one exchange.
  constexpr size_t kChunk = 64 * 1024;
  char chunk[kChunk];
  while (buffer.size() < limit) {
    size_t old = buffer.size();
    // With a limit of 100000 and 65536 bytes held, this asks for 34464, so later bytes stay in the
    // socket for the next reader.
    auto n = ReadSome(ctx, fd, chunk, std::min(kChunk, limit - old));
    if (!n.ok()) return n.error();
    if (*n == 0) return ReadStop::kEndOfStream;
    buffer.append(chunk, *n);
    // Tested before the loop looks at the limit again, so data that becomes complete exactly at
    // the limit gives kComplete, not kLimit.
    if (complete(std::string_view(buffer).substr(old))) return ReadStop::kComplete;
  }
  return ReadStop::kLimit;
}

}  // namespace talvoro::base
