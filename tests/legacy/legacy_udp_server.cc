// The test server of the test legacy runtime (udp_tunnel.h):
//
//   legacy-udp-server -listen <ip>:<port> -uid <n> -token <text> -tun <name>
//
// It opens the TUN interface <name> (which the test then addresses), binds
// the UDP port, and writes "ready <interface>" to standard output. A client
// that signs in with the expected uid and token is accepted and becomes the
// peer (the last accepted one wins); any other sign-in is refused. Packets
// from the peer go into the TUN device and the device's packets go to the
// peer, one datagram per packet. It runs until signalled.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/net.h"
#include "base/udp.h"
#include "tests/legacy/udp_tunnel.h"
#include "tun/device.h"

namespace {

namespace base = talvoro::base;
namespace wire = talvoro::legacytest;

int fail(const std::string& why) {
  std::fprintf(stderr, "legacy-udp-server: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen, uid, token, tunName;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "-listen")
      listen = argv[i + 1];
    else if (flag == "-uid")
      uid = argv[i + 1];
    else if (flag == "-token")
      token = argv[i + 1];
    else if (flag == "-tun")
      tunName = argv[i + 1];
    else
      return fail("unknown flag " + flag);
  }
  auto hp = base::SplitHostPort(listen);
  if (!hp.ok()) return fail(hp.error().message());
  auto sock = base::ListenUdp(hp->host, static_cast<uint16_t>(std::atoi(hp->port.c_str())));
  if (!sock.ok()) return fail(sock.error().message());
  // Blocking sends: a packet is never dropped here for a full buffer.
  if (auto blocking = base::SetBlocking(sock->get(), true); !blocking.ok()) return fail(blocking.error().message());
  auto dev = talvoro::tun::Open(tunName);
  if (!dev.ok()) return fail(dev.error().message());
  std::printf("ready %s\n", dev->Name.c_str());
  std::fflush(stdout);

  const std::string expected = std::string(1, wire::kAuth) + uid + " " + token;
  std::vector<char> buf(wire::kMaxPacket + 1);
  base::SocketAddr peer;
  for (;;) {
    pollfd fds[2] = {{dev->DeviceFile(), POLLIN, 0}, {sock->get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents & POLLIN) {
      buf[0] = wire::kData;
      ssize_t n = read(dev->DeviceFile(), buf.data() + 1, wire::kMaxPacket);
      if (n > 0 && peer.length > 0) {
        (void)sendto(sock->get(), buf.data(), static_cast<size_t>(n) + 1, 0,
                     reinterpret_cast<const sockaddr*>(&peer.storage), peer.length);
      }
    }
    if (fds[1].revents & POLLIN) {
      base::SocketAddr from;
      from.length = sizeof from.storage;
      ssize_t n =
          recvfrom(sock->get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from.storage), &from.length);
      if (n < 1) continue;
      if (buf[0] == wire::kAuth) {
        const bool ok = std::string(buf.data(), static_cast<size_t>(n)) == expected;
        if (ok) peer = from;
        const char answer = ok ? wire::kAccepted : wire::kRefused;
        (void)sendto(sock->get(), &answer, 1, 0, reinterpret_cast<const sockaddr*>(&from.storage), from.length);
      } else if (buf[0] == wire::kData && n > 1 && peer.length > 0 && from.String() == peer.String()) {
        (void)write(dev->DeviceFile(), buf.data() + 1, static_cast<size_t>(n) - 1);
      }
    }
  }
}
