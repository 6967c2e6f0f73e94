/*
 * Provides the peers that DNS proxy tests talk to, along with helpers to build and inspect DNS
 * messages. Queries are assembled from a header, a question and an optional OPT record, then sent
 * over UDP or as length-prefixed frames over TCP. Real dnsmasq and microsocks servers run as child
 * processes and are handed to the test once their port accepts connections. A scripted SOCKS5
 * server runs inside the test process instead, with one thread accepting and another per
 * connection. Its threads share a cancellation context for shutdown and a mutex that guards the
 * recorded destinations and the thread list.
 */
#include "dnsproxy/testing/peers.h"

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>

#include "base/socket.h"

namespace talvoro::dnsproxy::testing {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// DNS wire

uint16_t Get16(std::string_view msg, size_t at) {
  // The uint8_t casts stop a signed char from spreading its sign bit: bytes 0x9C 0x40 give 40000.
  // The caller must make sure that at + 1 is inside the message.
  return static_cast<uint16_t>(static_cast<uint8_t>(msg[at]) << 8 | static_cast<uint8_t>(msg[at + 1]));
}

// Overwrites two bytes in place and does not grow the string, so callers first make room with zero
// bytes.
void Put16(std::string& msg, size_t at, uint16_t value) {
  msg[at] = static_cast<char>(value >> 8);
  msg[at + 1] = static_cast<char>(value & 0xFF);
}

std::string Header(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar) {
  std::string out(12, '\0');
  Put16(out, 0, id);
  Put16(out, 2, flags);
  Put16(out, 4, qd);
  Put16(out, 6, an);
  Put16(out, 8, ns);
  Put16(out, 10, ar);
  return out;
}

// Writes a length byte before each label and a zero byte at the end: "example.org" becomes 7
// "example" 3 "org" 0. An empty name gives just the zero byte, the DNS root, and a trailing dot
// changes nothing.
std::string EncodeName(std::string_view dotted) {
  std::string out;
  while (!dotted.empty()) {
    size_t dot = dotted.find('.');
    std::string_view label = dotted.substr(0, dot);
    out.push_back(static_cast<char>(label.size()));
    out.append(label);
    if (dot == std::string_view::npos) break;
    dotted.remove_prefix(dot + 1);
  }
  out.push_back('\0');
  return out;
}

std::string Question(std::string_view name, uint16_t type, uint16_t klass) {
  std::string out = EncodeName(name);
  out.append(4, '\0');
  Put16(out, out.size() - 4, type);
  Put16(out, out.size() - 2, klass);
  return out;
}

std::string OptRecord(uint16_t payload) {
  std::string out(11, '\0');  // root name, type, class, TTL, RDLENGTH 0
  // Offsets start at 1 because byte 0 is the root name. In an OPT record the class field carries
  // the sender's UDP payload size, hence payload at offset 3.
  Put16(out, 1, kTypeOPT);
  Put16(out, 3, payload);
  return out;
}

std::string Query(uint16_t id, std::string_view name, uint16_t type, std::optional<uint16_t> edns) {
  // The additional count must agree with the record appended below. The test is whether edns is
  // set, so a payload size of 0 still adds the record.
  std::string out = Header(id, kFlagRD, 1, 0, 0, edns ? 1 : 0) + Question(name, type);
  if (edns) out += OptRecord(*edns);
  return out;
}

// Needs the full 12-byte header, as nothing here checks the length. QR is the top bit of byte 2,
// TC its second-lowest bit, and the response code the low four bits of byte 3.
HeaderView ParseHeader(std::string_view msg) {
  HeaderView h;
  h.id = Get16(msg, 0);
  h.qr = (static_cast<uint8_t>(msg[2]) & 0x80) != 0;
  h.tc = (static_cast<uint8_t>(msg[2]) & 0x02) != 0;
  h.rcode = static_cast<uint8_t>(msg[3]) & 0x0F;
  h.qd = Get16(msg, 4);
  h.an = Get16(msg, 6);
  h.ns = Get16(msg, 8);
  h.ar = Get16(msg, 10);
  return h;
}

std::string EchoAnswer(std::string_view query) {
  std::string out(query);
  // Setting the QR bit turns the query into a response that keeps its ID and question. Input
  // shorter than three bytes comes back unchanged.
  if (out.size() > 2) out[2] = static_cast<char>(static_cast<uint8_t>(out[2]) | 0x80);
  return out;
}

// ---------------------------------------------------------------------------
// Client

base::Result<base::SocketAddr> Addr(std::string_view ip, uint16_t port) {
  TRY_ASSIGN(base::IPAddr addr, base::ParseAddr(ip));
  return base::MakeSocketAddr(addr, port);
}

base::Result<std::string> UdpExchange(const base::SocketAddr& server, std::string_view query,
                                      base::Clock::duration timeout) {
  const bool v6 = server.storage.ss_family == AF_INET6;
  // Binds to loopback in the server's own address family, with port 0 so that the kernel picks a
  // free one.
  TRY_ASSIGN(base::UniqueFd sock, base::ListenUdp(v6 ? "::1" : "127.0.0.1", 0));
  auto [ctx, cancel] = base::WithTimeout(base::Background(), timeout);
  TRY(base::SendTo(ctx, sock.get(), query, server));
  // Larger than the biggest UDP payload, so an answer is not cut short by the buffer.
  std::string buf(65536, '\0');
  base::SocketAddr from;
  TRY_ASSIGN(size_t n, base::ReceiveFrom(ctx, sock.get(), buf.data(), buf.size(), from));
  buf.resize(n);
  return buf;
}

base::Result<std::string> ReadFrame(const base::Context& ctx, int fd) {
  TRY_ASSIGN(std::string prefix, base::ReadFull(ctx, fd, 2));
  // The length prefix excludes itself: 0x00 0x1D means 29 more bytes.
  return base::ReadFull(ctx, fd, Get16(prefix, 0));
}

base::Result<std::vector<std::string>> TcpExchange(const base::SocketAddr& server,
                                                   const std::vector<std::string>& queries,
                                                   base::Clock::duration timeout) {
  // One deadline covers the connect and the whole run of queries. They share a connection, and an
  // answer is read before the next query goes out; a failure on the way discards the answers
  // gathered so far.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), timeout);
  TRY_ASSIGN(base::UniqueFd conn, base::ConnectTcp(ctx, server.Addr().String(), server.Port()));
  std::vector<std::string> answers;
  for (const auto& query : queries) {
    std::string framed(2, '\0');
    Put16(framed, 0, static_cast<uint16_t>(query.size()));
    framed += query;
    TRY(base::WriteAll(ctx, conn.get(), framed));
    TRY_ASSIGN(std::string answer, ReadFrame(ctx, conn.get()));
    answers.push_back(std::move(answer));
  }
  return answers;
}

base::Result<void> WaitListening(const std::string& ip, uint16_t port, base::Clock::duration timeout) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), timeout);
  for (;;) {
    // Nested in the overall deadline, so one connect attempt that hangs costs at most 200 ms
    // before the next try.
    auto [attempt, cancel_attempt] = base::WithTimeout(ctx, 200ms);
    // The probing connection is dropped at once, so the server sees a client that connects and
    // leaves without sending.
    if (base::ConnectTcp(attempt, ip, port).ok()) return base::Ok();
    if (ctx.IsDone()) return base::Errorf("nothing listens on {}:{}", ip, port);
    TRY(base::SleepFor(ctx, 10ms));
  }
}

base::Result<uint16_t> FreeTcpPort(const std::string& ip) {
  // Port 0 makes the kernel choose; the probe socket closes on return, which frees the port for
  // the caller to bind.
  TRY_ASSIGN(base::UniqueFd probe, base::ListenTcp(ip, 0));
  return base::LocalPort(probe.get());
}

namespace {

size_t countEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) {
      // Skips "." and "..", leaving the numeric entries, one per descriptor or thread.
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

}  // namespace

size_t OpenFds() { return countEntries("/proc/self/fd") - 1; }  // less the one opendir holds
size_t Threads() { return countEntries("/proc/self/task"); }

// ---------------------------------------------------------------------------
// Child-process peers

base::Result<Dnsmasq> Dnsmasq::Start(const std::string& ip, const std::string& dir,
                                     const std::vector<std::string>& extra, bool fork_tcp) {
  base::SpawnOptions options;
  options.argv = {"dnsmasq",
                  // --no-daemon answers TCP in-process; --keep-in-foreground
                  // forks a child per TCP connection, as a busy server does.
                  fork_tcp ? "--keep-in-foreground" : "--no-daemon", "--conf-file=/dev/null", "--port=53",
                  "--listen-address=" + ip, "--bind-interfaces", "--no-resolv", "--no-hosts", "--no-negcache",
                  "--user=root", "--pid-file=" + dir + "/dnsmasq.pid", "--dhcp-leasefile=" + dir + "/dnsmasq.leases",
                  "--log-facility=" + dir + "/dnsmasq.log"};
  options.argv.insert(options.argv.end(), extra.begin(), extra.end());
  TRY_ASSIGN(base::Process process, base::Spawn(options));
  // A successful spawn does not mean that the server is ready; an accepted connection on port 53
  // does.
  if (auto ready = WaitListening(ip, 53, 10s); !ready.ok()) {
    (void)process.Kill();
    if (auto state = process.TryWait()) return base::Errorf("dnsmasq ended: {}", state->String());
    return ready.error();
  }
  return Dnsmasq{std::move(process)};
}

base::Result<Microsocks> Microsocks::Start(const std::string& ip, const std::vector<std::string>& extra) {
  // The port has to be known before the spawn, since it is passed on the command line and also
  // returned to the test.
  TRY_ASSIGN(uint16_t port, FreeTcpPort(ip));
  base::SpawnOptions options;
  options.argv = {"microsocks", "-i", ip, "-p", std::to_string(port)};
  options.argv.insert(options.argv.end(), extra.begin(), extra.end());
  TRY_ASSIGN(base::Process process, base::Spawn(options));
  if (auto ready = WaitListening(ip, port, 10s); !ready.ok()) {
    (void)process.Kill();
    return ready.error();
  }
  return Microsocks{std::move(process), port};
}

// ---------------------------------------------------------------------------
// Scripted SOCKS5 server

FakeSocks::FakeSocks(SocksScript script, const std::string& ip, uint16_t port) : script_(std::move(script)), ip_(ip) {
  auto listener = base::ListenTcp(ip, port);
  if (listener.ok()) {
    listener_ = std::move(listener).value();
    // Reads back the real port, which differs from the requested one when that was 0.
    port_ = base::LocalPort(listener_.get()).value_or(0);
  }
  std::tie(ctx_, stop_) = base::WithCancel(base::Background());
  // Derived from ctx_, so stopping the server also ends connections that are being held.
  std::tie(release_, release_handle_) = base::WithCancel(ctx_);
  acceptor_ = std::thread([this] {
    for (;;) {
      auto conn = base::Accept(ctx_, listener_.get());
      if (!conn.ok()) return;
      accepted_++;
      std::lock_guard lock(mu_);
      // The lambda owns the descriptor and is mutable so that it can move it into serve, whose
      // return closes the connection.
      conns_.emplace_back([this, fd = std::move(conn).value()]() mutable { serve(std::move(fd)); });
    }
  });
}

FakeSocks::~FakeSocks() {
  // Order matters here. Cancelling first wakes the blocked accept and reads; joining the acceptor
  // next ensures that no new connection thread is added. The list is then swapped out so that the
  // joins run without mu_, which a connection thread may still need to record its destination.
  stop_();
  acceptor_.join();
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(mu_);
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
}

std::vector<std::string> FakeSocks::Destinations() const {
  std::lock_guard lock(mu_);
  return destinations_;
}

// Cancels release_ but not ctx_, so held connections end while the server goes on accepting. A
// query held after this does not wait either.
void FakeSocks::Release() { release_handle_(); }

// The SOCKS exchange; the CONNECT destination's address, or nullopt when
// the exchange ends the connection.
std::optional<std::string> FakeSocks::socksExchange(int fd) {
  auto greeting = base::ReadFull(ctx_, fd, 3);
  if (!greeting.ok() || !base::WriteAll(ctx_, fd, script_.method_reply).ok()) return std::nullopt;
  // The explicit length 2 keeps the zero byte, at which a plain literal would end. Another
  // scripted reply is still sent, then the connection ends.
  if (script_.method_reply != std::string_view("\x05\x00", 2)) return std::nullopt;
  auto request = base::ReadFull(ctx_, fd, 10);
  if (!request.ok()) return std::nullopt;
  auto byte = [&](size_t i) { return static_cast<uint8_t>((*request)[i]); };
  std::string dest = fmt::format("{}.{}.{}.{}", byte(4), byte(5), byte(6), byte(7));
  {
    std::lock_guard lock(mu_);
    // Recorded before the reply is written, so a client that has its reply can already find its
    // destination here, and refused requests are listed too.
    destinations_.push_back(fmt::format("{}:{}", dest, Get16(*request, 8)));
  }
  std::string reply = {5, static_cast<char>(script_.rep), 0};
  // The scripted bound value must begin with the address type byte, because the three bytes before
  // it are just version, code and reserved.
  reply += script_.bound;
  if (!base::WriteAll(ctx_, fd, reply).ok() || script_.rep != 0) return std::nullopt;
  return dest;
}

void FakeSocks::serve(base::UniqueFd conn) {
  const int fd = conn.get();
  // With SOCKS turned off, the peer is a plain DNS-over-TCP server and its own address is passed
  // as the destination.
  std::optional<std::string> dest = ip_;
  if (script_.socks) dest = socksExchange(fd);
  if (!dest) return;
  for (;;) {
    auto query = ReadFrame(ctx_, fd);
    if (!query.ok()) return;
    if (script_.hold) {
      // Counted after a full query has arrived, so a nonzero count means that a client is waiting
      // for an answer.
      held_++;
      // Until released, or until the client closes its side.
      char c;
      while (!release_.IsDone()) {
        // Reading under release_ lets Release, shutdown or the client's close end the wait. Bytes
        // that arrive meanwhile are thrown away, and the held query gets no answer.
        auto n = base::ReadSome(release_, fd, &c, 1);
        if (!n.ok() || *n == 0) break;
      }
      held_--;
      return;
    }
    std::optional<std::string> answer =
        script_.answer ? script_.answer(*query, *dest) : std::optional<std::string>(EchoAnswer(*query));
    // A script that returns nullopt closes the connection without answering; with no script
    // function, the query is echoed as a response.
    if (!answer) return;
    std::string framed(2, '\0');
    Put16(framed, 0, static_cast<uint16_t>(answer->size()));
    framed += *answer;
    if (!base::WriteAll(ctx_, fd, framed).ok()) return;
  }
}

}  // namespace talvoro::dnsproxy::testing
