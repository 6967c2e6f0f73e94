// Peers for the DNS proxy's tests and benchmark: DNS wire helpers, a small
// DNS client over UDP and TCP, dnsmasq and microsocks run as child
// processes, and an in-process SOCKS5 server whose behaviour a test scripts.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/process.h"
#include "base/udp.h"

namespace talvoro::dnsproxy::testing {

// ---------------------------------------------------------------------------
// DNS wire

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeTXT = 16;
inline constexpr uint16_t kTypeOPT = 41;
inline constexpr uint16_t kFlagRD = 0x0100;

uint16_t Get16(std::string_view msg, size_t at);
void Put16(std::string& msg, size_t at, uint16_t value);
std::string Header(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar);
// "a.test" as labels ending with the zero byte.
std::string EncodeName(std::string_view dotted);
std::string Question(std::string_view name, uint16_t type, uint16_t klass = 1);
// An OPT pseudo-record (root name, type 41) announcing `payload`.
std::string OptRecord(uint16_t payload);
// A recursive query for one name and type, with an OPT record when `edns`
// is given.
std::string Query(uint16_t id, std::string_view name, uint16_t type, std::optional<uint16_t> edns = {});

struct HeaderView {
  uint16_t id = 0;
  bool qr = false;
  bool tc = false;
  uint8_t rcode = 0;
  uint16_t qd = 0, an = 0, ns = 0, ar = 0;
};
// The header of a message of at least 12 bytes.
HeaderView ParseHeader(std::string_view msg);

// The query turned into a minimal answer: the same bytes with QR set.
std::string EchoAnswer(std::string_view query);

// ---------------------------------------------------------------------------
// Client

base::Result<base::SocketAddr> Addr(std::string_view ip, uint16_t port);
// Sends one datagram from a fresh socket and waits for one reply.
base::Result<std::string> UdpExchange(const base::SocketAddr& server, std::string_view query,
                                      base::Clock::duration timeout);
// Reads one DNS-over-TCP frame (length, then the message).
base::Result<std::string> ReadFrame(const base::Context& ctx, int fd);
// Connects, sends each query as a frame and reads one answer per query.
base::Result<std::vector<std::string>> TcpExchange(const base::SocketAddr& server,
                                                   const std::vector<std::string>& queries,
                                                   base::Clock::duration timeout);
// Waits until a TCP connection to ip:port succeeds.
base::Result<void> WaitListening(const std::string& ip, uint16_t port, base::Clock::duration timeout);
// A TCP port that was free on `ip` a moment ago.
base::Result<uint16_t> FreeTcpPort(const std::string& ip);
// Open descriptors and threads of this process.
size_t OpenFds();
size_t Threads();

// ---------------------------------------------------------------------------
// Child-process peers (inside the test's private namespace)

// dnsmasq answering on port 53 of `ip` from its own records only; state
// files live in `dir`. Extra options (records) come in `extra`.
struct Dnsmasq {
  base::Process process;
  static base::Result<Dnsmasq> Start(const std::string& ip, const std::string& dir,
                                     const std::vector<std::string>& extra, bool fork_tcp = false);
};

// microsocks listening on ip:port; `extra` adds options (user, password).
struct Microsocks {
  base::Process process;
  uint16_t port = 0;
  static base::Result<Microsocks> Start(const std::string& ip, const std::vector<std::string>& extra = {});
};

// ---------------------------------------------------------------------------
// Scripted SOCKS5 server, or DNS-over-TCP upstream

struct SocksScript {
  // false: a plain DNS-over-TCP server, as an upstream is (no SOCKS exchange;
  // `dest` is the server's own address).
  bool socks = true;
  // Reply to the method greeting.
  std::string method_reply{"\x05\x00", 2};
  // Reply code of the CONNECT reply.
  uint8_t rep = 0;
  // Bound address of the CONNECT reply: type, address and port.
  std::string bound{"\x01\x7f\x00\x00\x01\x00\x35", 7};
  // The DNS side after CONNECT: the answer to a query sent to `dest`
  // ("a.b.c.d"), or nullopt to close without answering. Unset: EchoAnswer.
  std::function<std::optional<std::string>(std::string_view query, const std::string& dest)> answer;
  // Keep the connection silent after reading the query until Release() or
  // the client closes it.
  bool hold = false;
};

class FakeSocks {
 public:
  explicit FakeSocks(SocksScript script, const std::string& ip = "127.0.0.1", uint16_t port = 0);
  ~FakeSocks();
  FakeSocks(const FakeSocks&) = delete;
  FakeSocks& operator=(const FakeSocks&) = delete;

  // 0 when the server could not listen.
  uint16_t Port() const { return port_; }
  // Connections accepted so far.
  size_t Connections() const { return accepted_.load(); }
  // Connections whose query has arrived and that are held open.
  size_t Held() const { return held_.load(); }
  // CONNECT destinations in arrival order, as "a.b.c.d:port".
  std::vector<std::string> Destinations() const;
  // Lets held connections go: they are closed without an answer.
  void Release();

 private:
  std::optional<std::string> socksExchange(int fd);
  void serve(base::UniqueFd conn);

  SocksScript script_;
  std::string ip_;
  base::UniqueFd listener_;
  uint16_t port_ = 0;
  base::Context ctx_;
  base::CancelHandle stop_;
  base::Context release_;
  base::CancelHandle release_handle_;
  std::atomic<size_t> accepted_{0};
  std::atomic<size_t> held_{0};
  mutable std::mutex mu_;  // guards destinations_ and conns_
  std::vector<std::string> destinations_;
  std::vector<std::thread> conns_;
  std::thread acceptor_;
};

}  // namespace talvoro::dnsproxy::testing
