// A test legacy runtime that meets the program contract for real, over the
// UDP tunnel protocol of udp_tunnel.h:
//
//   legacy-udp-runtime -config <session file> -ready-fd <n>
//
// It reads the session file, signs in to "server":"port" with "uid" and
// "token", writes "READY" to the readiness descriptor once the server
// accepts them ("ERROR bad credentials" when it refuses, "ERROR <reason>"
// for anything else that stops it), then carries IP packets between the TUN
// device inherited as "tun_fd" and the server, one datagram per packet,
// until it is signalled.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/net.h"
#include "base/udp.h"
#include "tests/legacy/udp_tunnel.h"

namespace {

namespace base = talvoro::base;
namespace wire = talvoro::legacytest;

int readyFd = -1;

// Reports the outcome of the sign-in once, then closes the descriptor.
int report(const std::string& line, int status) {
  if (readyFd >= 0) {
    (void)base::WriteFully(readyFd, line + "\n", "ready descriptor");
    close(readyFd);
    readyFd = -1;
  }
  if (status != 0) std::fprintf(stderr, "legacy-udp-runtime: %s\n", line.c_str());
  return status;
}

int stop(const std::string& reason) { return report("ERROR " + reason, 1); }

}  // namespace

int main(int argc, char** argv) {
  std::string config;
  for (int i = 1; i + 1 < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-config") config = argv[i + 1];
    if (arg == "-ready-fd") readyFd = std::atoi(argv[i + 1]);
  }
  if (readyFd < 0) {
    std::fprintf(stderr, "legacy-udp-runtime: no -ready-fd argument\n");
    return 2;
  }
  if (config.empty()) return stop("no -config argument");
  auto text = base::ReadFileAtMost(config, 1 << 16);
  if (!text.ok()) return stop(text.error().message());
  auto doc = base::DecodeOne(*text);
  if (!doc.ok()) return stop("session file: " + doc.error().message());
  const base::Json& s = *doc;
  if (s.value("format", "") != "talvoro_legacy_runtime_config_v1") return stop("unknown session format");
  if (s.value("protocol", "") != "udp") return stop("only udp is carried");
  const int tun = s.value("tun_fd", -1);
  const std::string server = s.value("server", "");
  const int port = s.value("port", 0);
  const int64_t uid = s.value("uid", int64_t{0});
  const std::string token = s.value("token", "");

  auto addr = base::ParseAddr(server);
  if (!addr.ok()) return stop("server must be an IP address: " + server);
  auto to = base::MakeSocketAddr(*addr, static_cast<uint16_t>(port));
  if (!to.ok()) return stop(to.error().message());
  base::UniqueFd sock(socket(to->storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return stop("socket: " + std::string(strerror(errno)));
  // Connected: only the server's datagrams are received.
  if (connect(sock.get(), reinterpret_cast<const sockaddr*>(&to->storage), to->length) != 0) {
    return stop("connect: " + std::string(strerror(errno)));
  }

  const std::string hello = std::string(1, wire::kAuth) + std::to_string(uid) + " " + token;
  std::vector<char> buf(wire::kMaxPacket + 1);
  bool accepted = false;
  for (int attempt = 0; attempt < 10 && !accepted; ++attempt) {
    if (send(sock.get(), hello.data(), hello.size(), 0) < 0 && errno != ECONNREFUSED) {
      return stop("send: " + std::string(strerror(errno)));
    }
    pollfd p{sock.get(), POLLIN, 0};
    if (poll(&p, 1, 500) != 1) continue;
    ssize_t n = recv(sock.get(), buf.data(), buf.size(), 0);
    if (n < 1) continue;  // a refused port shows as an error: try again
    if (buf[0] == wire::kRefused) return stop("bad credentials");
    accepted = buf[0] == wire::kAccepted;
  }
  if (!accepted) return stop("no answer from server");
  report("READY", 0);

  // Packets both ways until a signal ends the program.
  for (;;) {
    pollfd fds[2] = {{tun, POLLIN, 0}, {sock.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return 1;
    if (fds[0].revents & POLLIN) {
      buf[0] = wire::kData;
      ssize_t n = read(tun, buf.data() + 1, wire::kMaxPacket);
      if (n > 0) (void)send(sock.get(), buf.data(), static_cast<size_t>(n) + 1, 0);
    }
    if (fds[1].revents & POLLIN) {
      ssize_t n = recv(sock.get(), buf.data(), buf.size(), 0);
      if (n > 1 && buf[0] == wire::kData) (void)write(tun, buf.data() + 1, static_cast<size_t>(n) - 1);
    }
  }
}
