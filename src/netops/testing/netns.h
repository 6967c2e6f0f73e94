// Support for the plan tests that run on the real kernel inside the test
// sandbox: a check that the namespace is the sandbox's own fresh one before
// anything is applied, snapshots of the host state a plan may change, a TUN
// device held open by the test, sockets made inside another network
// namespace, and small TCP and UDP probes.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/net.h"
#include "tests/testing.h"

namespace talvoro::netops::testing {

// Why the current network namespace must not be touched, or "" when it is
// a fresh sandbox namespace: no default route of either family, no global
// address and every mount private (but the sandbox's /run/netns). Privileged plan tests call it after
// TALVORO_REQUIRE_SANDBOX() and before their first change, so that a kill
// switch or a route can never reach the machine's own network.
inline std::string PristineNamespaceProblem() {
  using ::talvoro::testing::ShellOutput;
  if (!ShellOutput("ip -4 route show default; ip -6 route show default").empty()) {
    return "the network namespace has a default route; refusing to change it";
  }
  if (!ShellOutput("ip -o addr show scope global").empty()) {
    return "the network namespace has global addresses; refusing to change it";
  }
  // `ip netns add` shares /run/netns (a tmpfs of the sandbox's own).
  if (!ShellOutput("awk '$5 !~ \"^/run/netns\" && / shared:/' /proc/self/mountinfo").empty()) {
    return "the mount namespace shares mounts with another; refusing to mount";
  }
  return "";
}

// Runs a set-up command line and fails the test when it fails.
inline void MustShell(const std::string& command) { ASSERT_EQ(::talvoro::testing::Shell(command), 0) << command; }

// The iptables tools create their base chains on first use: this makes
// those of `hook` exist in both families, so that a snapshot taken now is
// compared with like after a plan's rollback.
inline void WarmIptablesChains(const std::string& hook) {
  MustShell("for t in iptables ip6tables; do $t -N TALVORO_WARM && $t -I " + hook + " 1 -j TALVORO_WARM && $t -D " +
            hook + " -j TALVORO_WARM && $t -X TALVORO_WARM || exit 1; done");
}

// What a plan may change on the host, as the tools print it.
struct HostState {
  std::string routes;
  std::string routes6;
  std::string nft;
  std::string iptables;
  std::string ip6tables;
  std::string ipForward;

  friend bool operator==(const HostState&, const HostState&) = default;
};

inline HostState CaptureHostState() {
  // One shell for all six tools; a line of its own separates their outputs.
  const std::string sep = "\n--talvoro-state--\n";
  std::string all = ::talvoro::testing::ShellOutput(
      "ip -json route; echo; echo --talvoro-state--; ip -json -6 route; echo; echo --talvoro-state--; "
      "nft -j list ruleset; echo; echo --talvoro-state--; iptables -S; echo; echo --talvoro-state--; "
      "ip6tables -S; echo; echo --talvoro-state--; cat /proc/sys/net/ipv4/ip_forward");
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at = all.find(sep); at != std::string::npos; at = all.find(sep, start)) {
    parts.push_back(all.substr(start, at - start));
    start = at + sep.size();
  }
  parts.push_back(all.substr(start));
  EXPECT_EQ(parts.size(), 6u) << all;
  parts.resize(6);
  HostState s;
  s.routes = parts[0];
  s.routes6 = parts[1];
  s.nft = parts[2];
  s.iptables = parts[3];
  s.ip6tables = parts[4];
  s.ipForward = parts[5];
  return s;
}

// Field by field, so that a failure names what differs.
inline void ExpectSameHostState(const HostState& want, const HostState& got) {
  EXPECT_EQ(got.routes, want.routes) << "ip -json route";
  EXPECT_EQ(got.routes6, want.routes6) << "ip -json -6 route";
  EXPECT_EQ(got.nft, want.nft) << "nft -j list ruleset";
  EXPECT_EQ(got.iptables, want.iptables) << "iptables -S";
  EXPECT_EQ(got.ip6tables, want.ip6tables) << "ip6tables -S";
  EXPECT_EQ(got.ipForward, want.ipForward) << "ip_forward";
}

// A TUN device held open by the test, so that its link has a carrier and
// what the kernel routes into it can be read back.
class TunDevice {
 public:
  explicit TunDevice(const std::string& name) {
    fd_ = base::UniqueFd(open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
    if (!fd_.valid()) {
      ADD_FAILURE() << "open /dev/net/tun: " << strerror(errno);
      return;
    }
    struct ifreq ifr {};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (ioctl(fd_.get(), TUNSETIFF, &ifr) != 0) {
      ADD_FAILURE() << "TUNSETIFF " << name << ": " << strerror(errno);
      fd_.Reset();
    }
  }

  int fd() const { return fd_.get(); }

  // Reads packets until one is addressed to `dst` (IPv4 or IPv6), or the
  // time is up.
  std::optional<std::string> ReadPacketTo(const base::IPAddr& dst, int timeoutMs) {
    const bool v4 = dst.Is4();
    auto want4 = dst.As4();
    auto want16 = dst.As16();
    for (int waited = 0; waited < timeoutMs; waited += 50) {
      struct pollfd p {
        fd_.get(), POLLIN, 0
      };
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[65536];
      ssize_t n;
      while ((n = read(fd_.get(), buf, sizeof buf)) > 0) {
        const int version = (static_cast<unsigned char>(buf[0]) >> 4);
        if (v4 && version == 4 && n >= 20 && memcmp(buf + 16, want4.data(), 4) == 0) {
          return std::string(buf, static_cast<size_t>(n));
        }
        if (!v4 && version == 6 && n >= 40 && memcmp(buf + 24, want16.data(), 16) == 0) {
          return std::string(buf, static_cast<size_t>(n));
        }
      }
    }
    return std::nullopt;
  }

  // Every packet that arrives within the time limit.
  std::vector<std::string> ReadPackets(int waitMs) {
    std::vector<std::string> packets;
    for (int waited = 0; waited < waitMs; waited += 50) {
      struct pollfd p {
        fd_.get(), POLLIN, 0
      };
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[65536];
      ssize_t n;
      while ((n = read(fd_.get(), buf, sizeof buf)) > 0) packets.emplace_back(buf, static_cast<size_t>(n));
    }
    return packets;
  }

  // Whether one of the packets is addressed to `dst`.
  static bool AnyTo(const std::vector<std::string>& packets, const base::IPAddr& dst) {
    for (const std::string& p : packets) {
      if (p.empty()) continue;
      const int version = static_cast<unsigned char>(p[0]) >> 4;
      if (dst.Is4() && version == 4 && p.size() >= 20 && memcmp(p.data() + 16, dst.As4().data(), 4) == 0) {
        return true;
      }
      if (dst.Is6() && version == 6 && p.size() >= 40 && memcmp(p.data() + 24, dst.As16().data(), 16) == 0) {
        return true;
      }
    }
    return false;
  }

  // Drops whatever is queued.
  void Drain() {
    char buf[65536];
    while (read(fd_.get(), buf, sizeof buf) > 0) {
    }
  }

 private:
  base::UniqueFd fd_;
};

// A socket created inside the named network namespace (/run/netns/<ns>): a
// helper thread enters the namespace and makes it; the socket stays there.
inline base::UniqueFd SocketInNetns(const std::string& ns, int domain, int type) {
  base::UniqueFd nsfd(open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
  if (!nsfd.valid()) {
    ADD_FAILURE() << "open netns " << ns << ": " << strerror(errno);
    return {};
  }
  int made = -1;
  int err = 0;
  std::thread([&] {
    if (setns(nsfd.get(), CLONE_NEWNET) != 0) {
      err = errno;
      return;
    }
    made = socket(domain, type | SOCK_CLOEXEC, 0);
    if (made < 0) err = errno;
  }).join();
  if (made < 0) ADD_FAILURE() << "socket in netns " << ns << ": " << strerror(err);
  return base::UniqueFd(made);
}

// A socket address for an IPv4 or IPv6 address and port.
struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
};

inline SockAddr MakeSockAddr(const base::IPAddr& addr, int port) {
  SockAddr out;
  if (addr.Is4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out.storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    auto b = addr.As4();
    memcpy(&in->sin_addr, b.data(), 4);
    out.len = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    auto b = addr.As16();
    memcpy(&in6->sin6_addr, b.data(), 16);
    out.len = sizeof(sockaddr_in6);
  }
  return out;
}

// A listening TCP or bound UDP socket on addr:port, made in namespace `ns`
// ("" for the test's own).
inline base::UniqueFd BoundSocket(const std::string& ns, const base::IPAddr& addr, int port, int type) {
  int domain = addr.Is4() ? AF_INET : AF_INET6;
  base::UniqueFd fd =
      ns.empty() ? base::UniqueFd(socket(domain, type | SOCK_CLOEXEC, 0)) : SocketInNetns(ns, domain, type);
  if (!fd.valid()) return fd;
  int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (domain == AF_INET6) setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  SockAddr sa = MakeSockAddr(addr, port);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&sa.storage), sa.len) != 0) {
    ADD_FAILURE() << "bind " << addr.String() << " port " << port << ": " << strerror(errno);
    return {};
  }
  if (type == SOCK_STREAM && listen(fd.get(), 16) != 0) {
    ADD_FAILURE() << "listen: " << strerror(errno);
    return {};
  }
  return fd;
}

// Whether a TCP connection from this namespace to addr:port is established
// within the time limit (a refused, dropped or rejected one is not).
inline bool TCPReaches(const base::IPAddr& addr, int port, int timeoutMs, int* failure = nullptr) {
  base::UniqueFd fd(socket(addr.Is4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return false;
  SockAddr sa = MakeSockAddr(addr, port);
  int err = 0;
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&sa.storage), sa.len) != 0) {
    if (errno != EINPROGRESS) {
      if (failure) *failure = errno;
      return false;
    }
    struct pollfd p {
      fd.get(), POLLOUT, 0
    };
    if (poll(&p, 1, timeoutMs) <= 0) {
      if (failure) *failure = ETIMEDOUT;
      return false;
    }
    socklen_t len = sizeof err;
    getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
  }
  if (failure) *failure = err;
  return err == 0;
}

// Starts a TCP connection to every target at once and reports, per
// target, whether it was established within the time limit; the waits for
// blocked targets overlap.
inline std::vector<bool> TCPReachAll(const std::vector<std::pair<base::IPAddr, int>>& targets, int timeoutMs) {
  std::vector<base::UniqueFd> fds;
  std::vector<int> state(targets.size(), 0);  // 0 pending, 1 reached, -1 failed
  for (size_t i = 0; i < targets.size(); ++i) {
    const auto& [addr, port] = targets[i];
    fds.emplace_back(socket(addr.Is4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    SockAddr sa = MakeSockAddr(addr, port);
    if (!fds[i].valid()) {
      state[i] = -1;
    } else if (connect(fds[i].get(), reinterpret_cast<sockaddr*>(&sa.storage), sa.len) == 0) {
      state[i] = 1;
    } else if (errno != EINPROGRESS) {
      state[i] = -1;
    }
  }
  for (int waited = 0; waited < timeoutMs; waited += 20) {
    std::vector<pollfd> polls;
    std::vector<size_t> which;
    for (size_t i = 0; i < targets.size(); ++i) {
      if (state[i] != 0) continue;
      polls.push_back({fds[i].get(), POLLOUT, 0});
      which.push_back(i);
    }
    if (polls.empty()) break;
    if (poll(polls.data(), polls.size(), 20) <= 0) continue;
    for (size_t j = 0; j < polls.size(); ++j) {
      if (polls[j].revents == 0) continue;
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(polls[j].fd, SOL_SOCKET, SO_ERROR, &err, &len);
      state[which[j]] = err == 0 ? 1 : -1;
    }
  }
  std::vector<bool> out;
  for (int st : state) out.push_back(st == 1);
  return out;
}

// Accepts and closes every connection waiting on a listener, so that its
// queue never fills up across probes.
inline void DrainAccept(int listener) {
  for (;;) {
    struct pollfd p {
      listener, POLLIN, 0
    };
    if (poll(&p, 1, 0) <= 0) return;
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    close(fd);
  }
}

// Sends one UDP datagram from `fd` (or a fresh socket of this namespace) and
// returns 0 or the send error.
inline int UDPSend(const base::IPAddr& addr, int port, const std::string& payload, int fd = -1) {
  base::UniqueFd own;
  if (fd < 0) {
    own = base::UniqueFd(socket(addr.Is4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    fd = own.get();
  }
  SockAddr sa = MakeSockAddr(addr, port);
  if (sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&sa.storage), sa.len) < 0) {
    return errno;
  }
  return 0;
}

// The datagram with this payload on a bound UDP socket within the time
// limit; other datagrams (late ones of earlier probes) are skipped.
inline bool UDPReceived(int fd, const std::string& payload, int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; waited += 20) {
    struct pollfd p {
      fd, POLLIN, 0
    };
    if (poll(&p, 1, 20) <= 0) continue;
    char buf[2048];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) >= 0) {
      if (std::string(buf, static_cast<size_t>(n)) == payload) return true;
    }
  }
  return false;
}

// Waits until no IPv6 address of the namespaces (the test's own and the
// named ones) is still tentative, so that IPv6 probes are not held up by
// duplicate address detection.
inline void WaitIPv6Ready(const std::vector<std::string>& namespaces) {
  std::string command = "ip -6 addr show tentative";
  for (const std::string& ns : namespaces) command += "; ip -n " + ns + " -6 addr show tentative";
  for (int i = 0; i < 100; ++i) {
    if (::talvoro::testing::ShellOutput(command).empty()) return;
    usleep(50 * 1000);
  }
  ADD_FAILURE() << "IPv6 addresses stay tentative";
}

}  // namespace talvoro::netops::testing
