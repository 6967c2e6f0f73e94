// The DNS proxy session: listeners, loops, admission, the per-query
// exchange through SOCKS5, error recording and stopping.
//
// Lifetimes: the runtime's State is shared with every session, so a session
// that is still ending after a Stop timed out never touches a runtime that is
// gone. A session is kept alive by its main task, which waits for every query
// and connection task (and its thread) before it lets go; those tasks
// therefore refer to it directly.
#include "dnsproxy/runtime.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/fd.h"
#include "base/semaphore.h"
#include "base/socket.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "base/timefmt.h"
#include "base/udp.h"
#include "dnsproxy/exchange.h"
#include "dnsproxy/message.h"

namespace talvoro::dnsproxy {

namespace {

constexpr std::string_view kInvalidQuery = "invalid DNS query header or size";
constexpr std::string_view kOverloaded = "DNS proxy overloaded";
// Readers kept waiting on the UDP socket while the proxy is idle.
constexpr int kIdleReaders = 4;
constexpr std::string_view kTCPOverloaded = "DNS proxy TCP connections overloaded";

void defaultWriteLog(std::string_view line) {
  std::string out(line);
  out += '\n';
  // One write keeps the line whole among the daemon's other output; there is
  // nowhere to report a failed log write.
  (void)!::write(STDERR_FILENO, out.data(), out.size());
}

struct ListenAddress {
  std::string ip;
  uint16_t port = 0;
};

// host:port with a numeric host (empty: all IPv4 addresses) and port.
base::Result<ListenAddress> parseListenAddr(std::string_view text) {
  TRY_ASSIGN(base::HostPort hp, base::SplitHostPort(text));
  ListenAddress out;
  out.ip = hp.host.empty() ? "0.0.0.0" : hp.host;
  TRY(base::ParseAddr(out.ip));
  // Port 0 lets the system choose one.
  if (hp.port == "0") return out;
  auto port = base::ParsePort(hp.port);
  if (!port.ok()) {
    return base::Error(fmt::format("address {}: invalid port", text), base::Code::kInvalidArgument);
  }
  out.port = *port;
  return out;
}

struct Listeners {
  base::UniqueFd udp;
  base::UniqueFd tcp;
  base::SocketAddr local;  // the UDP socket's actual address
};

// The UDP socket, then the TCP listener on the UDP socket's actual address,
// so that port 0 gives both the same port. The port the kernel picks for
// UDP may be taken for TCP; with port 0 another port is then tried, a few
// times, instead of failing for a collision the caller did not ask for.
base::Result<Listeners> openListeners(const ListenAddress& listen) {
  constexpr int kAttempts = 8;
  for (int attempt = 1;; ++attempt) {
    Listeners out;
    TRY_ASSIGN(out.udp, base::ListenUdp(listen.ip, listen.port));
    TRY_ASSIGN(out.local, base::LocalAddr(out.udp.get()));
    auto tcp = base::ListenTcp(out.local.Addr().String(), out.local.Port());
    if (tcp.ok()) {
      out.tcp = std::move(tcp).value();
      return out;
    }
    if (listen.port != 0 || attempt == kAttempts || !base::IsErrno(tcp.error(), EADDRINUSE)) {
      return tcp.error();
    }
  }
}

}  // namespace

struct Runtime::State {
  RuntimeOptions options;

  std::mutex mu;  // guards the four fields below
  std::shared_ptr<Session> session;
  std::string listenAddr;
  std::string lastError;
  uint64_t errorCount = 0;
};

struct Runtime::Session {
  std::shared_ptr<State> runtime;
  base::Context ctx;
  base::CancelHandle cancel;
  // Ends (its Done() turns readable) once the session has fully ended.
  base::Context done;
  base::CancelHandle closeDone;
  base::UniqueFd udp;
  base::UniqueFd tcp;
  Config config;
  std::vector<std::array<uint8_t, 4>> upstreams;
  base::Semaphore slots;   // query slots, shared by UDP and TCP queries
  base::Semaphore places;  // open TCP client connections
  // UDP readers waiting for a datagram (see udpReader).
  std::atomic<int> idleReaders{0};

  // The query and connection tasks; the session outlives them all.
  base::TaskGroup tasks;

  Session(std::shared_ptr<State> state, const base::Context& parent, Config cfg)
      : runtime(std::move(state)),
        config(std::move(cfg)),
        slots(static_cast<size_t>(config.MaxConcurrentQueries)),
        places(static_cast<size_t>(config.MaxConcurrentQueries)) {
    std::tie(ctx, cancel) = base::WithCancel(parent);
    std::tie(done, closeDone) = base::WithCancel(base::Background());
    for (const auto& ip : config.Upstreams) upstreams.push_back(ip.As4());
  }

  const RuntimeOptions& options() const { return runtime->options; }

  // Records a failure unless this session is no longer the running one or is
  // ending (errors caused by a stop are not counted). Each count that is a
  // power of two is logged.
  void setLastError(std::string_view text) {
    uint64_t count = 0;
    {
      std::lock_guard lock(runtime->mu);
      if (runtime->session.get() != this || ctx.IsDone()) return;
      runtime->lastError = text;
      count = ++runtime->errorCount;
    }
    if ((count & (count - 1)) != 0) return;
    options().writeLog(fmt::format("{} ev=DNS_PROXY_ERROR|count={}|error={}",
                                   base::FormatLogTime(base::WallClock::now()), count, base::Quote(text)));
  }

  template <typename F>
  void startTask(F task) {
    // Without a thread the task is gone, and with it its slot or place and
    // its connection.
    if (auto started = tasks.Go(std::move(task)); !started.ok()) setLastError(started.error().message());
  }

  // The UDP loop, run by a few reader tasks at once. Readers block on the
  // socket together and the kernel hands each datagram to one of them; a
  // reader that admits a query serves it itself, so a query never waits for
  // another thread to be woken. The last idle reader first starts another,
  // so that a reader is always there to refuse what finds no slot; after its
  // query a reader goes back to reading unless enough others are idle. When
  // the session ends, shutting the socket's reading side wakes them all.
  void udpReader() {
    for (;;) {
      // The datagram lands on the stack; only an admitted query is copied.
      char buf[kUDPReceiveBuffer];
      base::SocketAddr from;
      auto n = base::ReceiveFromBlocking(udp.get(), buf, sizeof buf, from);
      if (ctx.IsDone()) return;
      if (!n.ok()) {
        setLastError(n.error().message());
        cancel();
        return;
      }
      std::string_view datagram(buf, *n);
      if (!validQuery(datagram)) {
        setLastError(kInvalidQuery);
        continue;
      }
      auto slot = slots.TryAcquirePermit();
      if (!slot) {
        setLastError(kOverloaded);
        continue;
      }
      std::string query(datagram);
      bool keepReading = false;
      if (idleReaders.fetch_sub(1) == 1) {
        idleReaders.fetch_add(1);
        if (auto started = tasks.Go([this] { udpReader(); }); !started.ok()) {
          // No other reader: this one serves and then reads on.
          setLastError(started.error().message());
          keepReading = true;
        }
      }
      serveUDPQuery(query, from, slot);
      if (!keepReading) {
        int idle = idleReaders.load();
        while (idle < kIdleReaders && !idleReaders.compare_exchange_weak(idle, idle + 1)) {
        }
        if (idle >= kIdleReaders) return;
      }
    }
  }

  void tcpLoop() {
    for (;;) {
      auto conn = base::Accept(ctx, tcp.get());
      if (!conn.ok()) {
        setLastError(conn.error().message());
        break;
      }
      auto place = places.TryAcquirePermit();
      if (!place) {
        // Recorded before the close, so that the refusal shows in the status
        // by the time the client sees it.
        setLastError(kTCPOverloaded);
        conn->Reset();
        continue;
      }
      startTask([this, place = std::move(place), conn = std::move(conn).value()] { serveTCPConn(conn.get()); });
    }
    cancel();
  }

  // The slot is given back once the answer is in hand, as for TCP queries,
  // so that a client sending its next query as soon as it has the reply never
  // finds its own previous query still holding a slot. What follows never
  // waits (a reply that finds the send buffer full is dropped, as the
  // network would drop it), so tasks past their slot cannot pile up.
  void serveUDPQuery(const std::string& query, const base::SocketAddr& from, base::Semaphore::Permit& slot) {
    auto answer = resolve(query);
    slot.Reset();
    if (!answer.ok()) {
      setLastError(answer.error().message());
      return;
    }
    std::string reply = udpResponse(std::move(answer).value(), udpPayloadSize(query));
    if (auto sent = base::SendToNow(udp.get(), reply, from); !sent.ok()) {
      setLastError(sent.error().message());
    }
  }

  // Several queries, one after the other; every failure ends the connection.
  void serveTCPConn(int fd) {
    for (;;) {
      const base::Context deadline = base::TimeoutOnly(ctx, options().tcpQueryDeadline);
      auto query = readFrame(deadline, fd);
      if (!query.ok()) {
        setLastError(query.error().message());
        return;
      }
      if (!query->has_value()) return;
      if (!validQuery(**query)) {
        setLastError(kInvalidQuery);
        return;
      }
      auto slot = slots.TryAcquirePermit();
      if (!slot) {
        setLastError(kOverloaded);
        return;
      }
      auto answer = resolve(**query);
      slot.Reset();
      if (!answer.ok()) {
        setLastError(answer.error().message());
        return;
      }
      if (auto written = base::WriteAll(deadline, fd, frame(*answer)); !written.ok()) {
        setLastError(written.error().message());
        return;
      }
    }
  }

  // Asks each upstream in turn within one time limit; the first answer wins.
  base::Result<std::string> resolve(std::string_view query) {
    const base::Context limit = base::TimeoutOnly(ctx, options().queryTimeout);
    std::optional<base::Error> last;
    for (const auto& upstream : upstreams) {
      TRY(limit.Err());
      auto answer = askUpstream(limit, upstream, query);
      if (answer.ok()) return answer;
      last = std::move(answer).error();
    }
    if (!last) return base::Error("dns proxy upstreams are required");
    return *std::move(last);
  }

  // One DNS-over-TCP exchange with an upstream through a SOCKS5 CONNECT.
  base::Result<std::string> askUpstream(const base::Context& qctx, const std::array<uint8_t, 4>& upstream,
                                        std::string_view query) {
    if (!validQuery(query)) return base::Error(std::string(kInvalidQuery));
    return exchangeThroughSocks(qctx, config.SocksHost, static_cast<uint16_t>(config.SocksPort), upstream,
                                kUpstreamPort, query);
  }
};

namespace {

// The session's main task: the TCP loop on a thread of its own and the UDP
// loop among the tasks, then every query and connection task, then the
// listeners; the session is unrecorded and `done` closed last.
void runSession(std::shared_ptr<Runtime::Session> s) {
  {
    std::thread tcp_loop;
    try {
      tcp_loop = std::thread([&s] { s->tcpLoop(); });
    } catch (const std::system_error& e) {
      s->setLastError(fmt::format("DNS proxy task: {}", e.what()));
      s->cancel();
    }
    s->idleReaders = 1;
    if (auto started = s->tasks.Go([session = s.get()] { session->udpReader(); }); !started.ok()) {
      s->setLastError(started.error().message());
      s->cancel();
    }
    (void)base::WaitDone(s->ctx);
    base::WakeReaders(s->udp.get());
    if (tcp_loop.joinable()) tcp_loop.join();
  }
  s->tasks.Wait();
  s->udp.Reset();
  s->tcp.Reset();
  {
    std::lock_guard lock(s->runtime->mu);
    if (s->runtime->session == s) {
      s->runtime->session.reset();
      s->runtime->listenAddr.clear();
    }
  }
  s->closeDone();
}

base::Result<void> stopSession(const std::shared_ptr<Runtime::Session>& s, base::Clock::duration timeout) {
  if (!s) return base::Ok();
  s->cancel();
  if (timeout <= base::Clock::duration::zero()) timeout = kDefaultStopTimeout;
  auto [wait, cancel_wait] = base::WithTimeout(base::Background(), timeout);
  if (auto ended = base::WaitFd(wait, s->done.Done(), POLLIN); !ended.ok()) {
    return base::Wrap(ended.error(), "DNS proxy stop");
  }
  return base::Ok();
}

}  // namespace

base::Result<void> validateConfig(const Config& config) {
  if (base::TrimSpace(config.ListenAddr).empty()) {
    return base::Error("dns proxy listen address is required");
  }
  if (base::TrimSpace(config.SocksHost).empty()) return base::Error("dns proxy SOCKS host is required");
  auto host = base::ParseAddr(config.SocksHost);
  // A zone could not be dialled; the SOCKS inbound is on plain loopback.
  if (!host.ok() || !host->IsLoopback() || !host->Zone().empty()) {
    return base::Errorf("dns proxy SOCKS host must be loopback IP: {}", config.SocksHost);
  }
  if (config.SocksPort < 1 || config.SocksPort > 65535) {
    return base::Errorf("dns proxy invalid SOCKS port: {}", config.SocksPort);
  }
  if (config.Upstreams.empty()) return base::Error("dns proxy upstreams are required");
  for (const auto& upstream : config.Upstreams) {
    if (!upstream.Is4()) return base::Errorf("dns proxy upstream must be IPv4: {}", upstream.String());
  }
  return base::Ok();
}

Runtime::Runtime() : Runtime(RuntimeOptions{}) {}

Runtime::Runtime(RuntimeOptions options) : state(std::make_shared<State>()) {
  if (!options.writeLog) options.writeLog = defaultWriteLog;
  state->options = std::move(options);
}

Runtime::~Runtime() {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(state->mu);
    s = state->session;
  }
  if (!s) return;
  s->cancel();
  // Every wait of the session honours its context, so this ends promptly.
  (void)base::WaitFd(base::Background(), s->done.Done(), POLLIN);
}

base::Result<void> Runtime::Start(const base::Context& ctx, const Config& config) {
  TRY(validateConfig(config));
  Config cfg = config;
  if (cfg.MaxConcurrentQueries < 1) cfg.MaxConcurrentQueries = kDefaultMaxConcurrentQueries;

  std::lock_guard start(startMu);
  TRY(Stop(kDefaultStopTimeout));
  TRY(ctx.Err());

  TRY_ASSIGN(ListenAddress listen, parseListenAddr(cfg.ListenAddr));
  TRY_ASSIGN(Listeners listeners, openListeners(listen));
  // The UDP readers block in the kernel, which hands each datagram to one.
  TRY(base::SetBlocking(listeners.udp.get(), true));
  const base::SocketAddr& local = listeners.local;

  auto s = std::make_shared<Session>(state, ctx, std::move(cfg));
  s->udp = std::move(listeners.udp);
  s->tcp = std::move(listeners.tcp);
  {
    std::lock_guard lock(state->mu);
    state->session = s;
    state->listenAddr = local.String();
    state->lastError.clear();
    state->errorCount = 0;
  }
  try {
    std::thread(runSession, s).detach();
  } catch (const std::system_error& e) {
    std::lock_guard lock(state->mu);
    state->session.reset();
    state->listenAddr.clear();
    return base::Errorf("DNS proxy task: {}", e.what());
  }
  return base::Ok();
}

base::Result<void> Runtime::Stop(base::Clock::duration timeout) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(state->mu);
    s = state->session;
  }
  return stopSession(s, timeout);
}

dnsproxy::Status Runtime::Status() const {
  std::lock_guard lock(state->mu);
  dnsproxy::Status out;
  out.Running = state->session != nullptr;
  out.ListenAddr = state->listenAddr;
  out.LastError = state->lastError;
  out.ErrorCount = state->errorCount;
  return out;
}

}  // namespace talvoro::dnsproxy
