// DNS proxy throughput, latency and CPU cost: UDP queries through the proxy,
// which forwards each one through microsocks to dnsmasq over TCP, against
// the same SOCKS5 path driven directly by this program's own client
// (connect, method greeting, CONNECT, one framed query and answer, close),
// at 1, 16 and 64 concurrent clients. The baseline is the exchange the
// proxy's design makes unavoidable; the ratio proxy/baseline shows what the
// proxy adds, the UDP hop from the client included.
//
// A third path, "relay", is the least any UDP-to-SOCKS relay can do (see
// Relay): proxy/relay shows the cost of the proxy's own work (admission,
// deadlines, cancellation, validation), relay/baseline the cost of the UDP
// hop alone on this machine. "cpu us/q" is this process's CPU time per
// query (clients and proxy; microsocks and dnsmasq are the same for all).
//
// Paths take turns in short rounds so that the machine's load falls on all
// alike. Peers run inside a private network namespace (bench::RunIsolated).
//
// Usage: dnsproxy_bench [seconds per path and concurrency, default 6]
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/files.h"
#include "base/process.h"
#include "base/socket.h"
#include "base/udp.h"
#include "bench/support.h"
#include "dnsproxy/message.h"
#include "dnsproxy/runtime.h"
#include "dnsproxy/socks.h"
#include "dnsproxy/testing/peers.h"

namespace {

using namespace std::chrono_literals;
namespace base = talvoro::base;
namespace dnsproxy = talvoro::dnsproxy;
namespace peers = talvoro::dnsproxy::testing;

const std::string kUpstream = "127.0.0.2";
constexpr int kUpstreamInstances = 4;
// As long as the proxy gives a query, so that no client asks again while
// its previous query still holds a slot.
constexpr auto kQueryTimeout = 8s;

struct Figures {
  double qps = 0;
  double p50_us = 0;
  double p99_us = 0;
  double cpu_us = 0;  // this process's CPU time per query
  size_t done = 0;
  size_t failures = 0;
};

// One query through the SOCKS server, as the proxy asks an upstream; the
// answer, or nothing on failure.
std::optional<std::string> socksExchange(uint16_t socks_port, const std::string& query) {
  const base::Context ctx = base::TimeoutOnly(base::Background(), kQueryTimeout);
  auto conn = base::ConnectTcp(ctx, "127.0.0.1", socks_port);
  if (!conn.ok()) return std::nullopt;
  const int fd = conn->get();
  if (!base::WriteAll(ctx, fd, dnsproxy::kSocksGreeting).ok()) return std::nullopt;
  auto method = base::ReadFull(ctx, fd, 2);
  if (!method.ok() || !dnsproxy::checkSocksMethodReply(*method).ok()) return std::nullopt;
  if (!base::WriteAll(ctx, fd, dnsproxy::socksConnectRequest({127, 0, 0, 2}, 53)).ok()) return std::nullopt;
  if (!dnsproxy::readSocksConnectReply([&](size_t n) { return base::ReadFull(ctx, fd, n); }).ok()) {
    return std::nullopt;
  }
  if (!base::WriteAll(ctx, fd, dnsproxy::frame(query)).ok()) return std::nullopt;
  auto answer = peers::ReadFrame(ctx, fd);
  if (!answer.ok() || !dnsproxy::validResponse(query, *answer)) return std::nullopt;
  return std::move(answer).value();
}

bool socksQuery(uint16_t socks_port, const std::string& query) { return socksExchange(socks_port, query).has_value(); }

// The least any UDP-to-SOCKS relay can do: threads blocked in recvfrom on
// one socket (the kernel wakes one per datagram), each asking the SOCKS
// server itself and sending the answer back, with no admission, no
// hand-over and no deadline bookkeeping. It shows what the UDP hop alone
// costs on this machine.
class Relay {
 public:
  Relay(uint16_t socks_port, int threads) : sock_(base::ListenUdp("127.0.0.1", 0).value()) {
    // Blocking reads, woken at least every 50 ms to see the stop flag.
    (void)base::SetBlocking(sock_.get(), true);
    timeval poll_stop{0, 50000};
    setsockopt(sock_.get(), SOL_SOCKET, SO_RCVTIMEO, &poll_stop, sizeof poll_stop);
    addr_ = base::LocalAddr(sock_.get()).value();
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this, socks_port] {
        std::string buf(65536, '\0');
        while (!stop_.load(std::memory_order_relaxed)) {
          base::SocketAddr from;
          auto n = base::ReceiveFromBlocking(sock_.get(), buf.data(), buf.size(), from);
          if (!n.ok()) continue;
          auto answer = socksExchange(socks_port, buf.substr(0, *n));
          if (answer) (void)base::SendToNow(sock_.get(), *answer, from);
        }
      });
    }
  }
  ~Relay() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  const base::SocketAddr& addr() const { return addr_; }

 private:
  base::UniqueFd sock_;
  base::SocketAddr addr_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// A client's UDP socket: blocking, with the query time limit as its
// receive time-out, so that a query costs one send and one receive.
base::UniqueFd udpClientSocket() {
  auto sock = base::ListenUdp("127.0.0.1", 0).value();
  (void)base::SetBlocking(sock.get(), true);
  timeval limit{std::chrono::duration_cast<std::chrono::seconds>(kQueryTimeout).count(), 0};
  setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return sock;
}

// One query over UDP from the client's own socket; replies to earlier
// queries that timed out are skipped.
bool udpQuery(int sock, const base::SocketAddr& to, const std::string& query, std::string& buf) {
  if (!base::SendToNow(sock, query, to).ok()) return false;
  for (;;) {
    base::SocketAddr from;
    auto n = base::ReceiveFromBlocking(sock, buf.data(), buf.size(), from);
    if (!n.ok()) return false;
    if (dnsproxy::validResponse(query, std::string_view(buf.data(), *n))) return true;
  }
}

// The latencies and failures of one path, gathered over several rounds.
struct Sample {
  std::vector<double> latencies_us;
  size_t failures = 0;
  double seconds = 0;
  double cpu_seconds = 0;

  Figures figures() {
    std::sort(latencies_us.begin(), latencies_us.end());
    Figures f;
    f.done = latencies_us.size();
    f.failures = failures;
    f.qps = seconds > 0 ? static_cast<double>(f.done) / seconds : 0;
    f.cpu_us = f.done > 0 ? cpu_seconds * 1e6 / static_cast<double>(f.done) : 0;
    if (!latencies_us.empty()) {
      f.p50_us = latencies_us[f.done / 2];
      f.p99_us = latencies_us[std::min(f.done - 1, f.done * 99 / 100)];
    }
    return f;
  }
};

double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// `clients` threads asking one query after another for `length`; each
// thread gets its own client from make_client(thread index).
template <typename MakeClient>
void round(int clients, std::chrono::duration<double> length, MakeClient make_client, Sample& sample) {
  std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
  std::atomic<size_t> failures{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  auto start = base::Clock::now();
  double cpu_start = processCpuSeconds();
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      auto ask = make_client(i);
      uint16_t id = static_cast<uint16_t>(i * 1000);
      auto& mine = latencies[static_cast<size_t>(i)];
      while (!stop.load(std::memory_order_relaxed)) {
        std::string query = peers::Query(++id, "a.test", peers::kTypeA);
        auto t0 = base::Clock::now();
        bool ok = ask(query);
        auto t1 = base::Clock::now();
        if (ok) {
          mine.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        } else {
          failures++;
        }
      }
    });
  }
  std::this_thread::sleep_for(length);
  stop = true;
  for (auto& t : threads) t.join();
  sample.seconds += std::chrono::duration<double>(base::Clock::now() - start).count();
  sample.cpu_seconds += processCpuSeconds() - cpu_start;
  for (auto& l : latencies) sample.latencies_us.insert(sample.latencies_us.end(), l.begin(), l.end());
  sample.failures += failures.load();
}

long maxRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

long rssKiB() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  long pages = 0, resident = 0;
  int n = std::fscanf(f, "%ld %ld", &pages, &resident);
  std::fclose(f);
  return n == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

}  // namespace

static int run(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 6.0;
  if (seconds <= 0) seconds = 6.0;

  auto lo = base::RunCapture(base::Background(), {"ip", "link", "set", "lo", "up"});
  if (!lo.ok() || !lo->state.Success()) {
    std::fprintf(stderr, "dnsproxy_bench: cannot bring up loopback\n");
    return 1;
  }
  std::string dir = (std::filesystem::temp_directory_path() / "dnsproxy-bench-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return 1;
  // dnsmasq answers one TCP connection at a time and queues at most 32
  // more; past that a connection attempt is dropped and retried a second
  // later, for either path alike. Connections to the upstream address are
  // therefore spread over several dnsmasq instances by the namespace's own
  // firewall, so that 64 clients never overflow a queue.
  std::vector<peers::Dnsmasq> upstreams;
  std::string spread;
  for (int i = 0; i < kUpstreamInstances; ++i) {
    std::string ip = "127.0.0." + std::to_string(3 + i);
    std::string instance_dir = dir + "/dnsmasq" + std::to_string(i);
    (void)base::MkdirAll(instance_dir, 0700);
    auto dnsmasq = peers::Dnsmasq::Start(ip, instance_dir, {"--address=/a.test/192.0.2.1"});
    if (!dnsmasq.ok()) {
      std::fprintf(stderr, "dnsproxy_bench: dnsmasq: %s\n", dnsmasq.error().message().c_str());
      return 1;
    }
    upstreams.push_back(std::move(dnsmasq).value());
    spread += (i > 0 ? ", " : "") + std::to_string(i) + " : " + ip;
  }
  std::string rules = "table ip bench {\n chain out {\n  type nat hook output priority -100;\n  ip daddr " + kUpstream +
                      " tcp dport 53 dnat to numgen inc mod " + std::to_string(kUpstreamInstances) + " map { " +
                      spread + " }\n }\n}\n";
  std::string rules_path = dir + "/spread.nft";
  if (auto written = base::WriteFile(rules_path, rules); !written.ok()) {
    std::fprintf(stderr, "dnsproxy_bench: %s\n", written.error().message().c_str());
    return 1;
  }
  auto nft = base::RunCapture(base::Background(), {"nft", "-f", rules_path});
  if (!nft.ok() || !nft->state.Success()) {
    std::fprintf(stderr, "dnsproxy_bench: cannot spread the upstream connections: %s\n",
                 nft.ok() ? nft->output.c_str() : nft.error().message().c_str());
    return 1;
  }
  auto socks = peers::Microsocks::Start("127.0.0.1");
  if (!socks.ok()) {
    std::fprintf(stderr, "dnsproxy_bench: microsocks: %s\n", socks.error().message().c_str());
    return 1;
  }

  dnsproxy::RuntimeOptions options;
  dnsproxy::Runtime proxy(options);
  dnsproxy::Config config;
  config.ListenAddr = "127.0.0.1:0";
  config.SocksHost = "127.0.0.1";
  config.SocksPort = socks->port;
  config.Upstreams = {base::ParseAddr(kUpstream).value()};
  if (auto started = proxy.Start(base::Background(), config); !started.ok()) {
    std::fprintf(stderr, "dnsproxy_bench: start: %s\n", started.error().message().c_str());
    return 1;
  }
  auto hp = base::SplitHostPort(proxy.Status().ListenAddr).value();
  const auto listen = peers::Addr(hp.host, static_cast<uint16_t>(std::stoi(hp.port))).value();
  const uint16_t socks_port = socks->port;

  std::printf("dnsproxy: UDP queries via proxy -> microsocks -> dnsmasq, %.1f s per path and concurrency\n", seconds);
  std::printf("%-8s %-9s %10s %10s %10s %10s %9s\n", "clients", "path", "qps", "p50 us", "p99 us", "cpu us/q",
              "failures");
  long rss_start = rssKiB();
  // Short rounds of each path in turn, so that the load of the machine
  // falls on both alike.
  constexpr int kRounds = 12;
  const std::chrono::duration<double> length(seconds / kRounds);
  auto baseline_client = [&](int) { return [&](const std::string& q) { return socksQuery(socks_port, q); }; };
  auto udp_client = [](const base::SocketAddr& to) {
    return [&to](int) {
      auto sock = std::make_shared<base::UniqueFd>(udpClientSocket());
      auto buf = std::make_shared<std::string>(65536, '\0');
      return [&to, sock, buf](const std::string& q) { return udpQuery(sock->get(), to, q, *buf); };
    };
  };
  auto row = [](int clients, const char* path, const Figures& f) {
    std::printf("%-8d %-9s %10.0f %10.0f %10.0f %10.1f %9zu\n", clients, path, f.qps, f.p50_us, f.p99_us, f.cpu_us,
                f.failures);
  };
  for (int clients : {1, 16, 64}) {
    Relay relay(socks_port, clients);
    Sample base_sample, relay_sample, proxy_sample;
    for (int r = 0; r < kRounds; ++r) {
      round(clients, length, baseline_client, base_sample);
      round(clients, length, udp_client(relay.addr()), relay_sample);
      round(clients, length, udp_client(listen), proxy_sample);
    }
    Figures base_fig = base_sample.figures();
    Figures relay_fig = relay_sample.figures();
    Figures proxy_fig = proxy_sample.figures();
    row(clients, "baseline", base_fig);
    row(clients, "relay", relay_fig);
    row(clients, "proxy", proxy_fig);
    std::printf("%-8d ratio proxy/baseline %.3f  (relay/baseline %.3f, proxy/relay %.3f)\n", clients,
                base_fig.qps > 0 ? proxy_fig.qps / base_fig.qps : 0.0,
                base_fig.qps > 0 ? relay_fig.qps / base_fig.qps : 0.0,
                relay_fig.qps > 0 ? proxy_fig.qps / relay_fig.qps : 0.0);
    talvoro::bench::Report(
        "dnsproxy_bench",
        {.measure = fmt::format("DNS proxy queries/s, {} client{}", clients, clients == 1 ? "" : "s"),
         .figure = fmt::format("{:.0f} q/s (p50 {:.0f} us)", proxy_fig.qps, proxy_fig.p50_us),
         .baseline = fmt::format("{:.0f} q/s: SOCKS exchange direct", base_fig.qps),
         .ratio = base_fig.qps > 0 ? std::optional<double>(proxy_fig.qps / base_fig.qps) : std::nullopt,
         .goal = "",
         .met = std::nullopt});
    std::fflush(stdout);
  }
  auto status = proxy.Status();
  std::printf("proxy errors recorded: %llu%s%s\n", static_cast<unsigned long long>(status.ErrorCount),
              status.LastError.empty() ? "" : ", last: ", status.LastError.c_str());
  std::printf("memory: resident %ld KiB at start, %ld KiB at end, peak %ld KiB\n", rss_start, rssKiB(), maxRssKiB());
  (void)proxy.Stop(2s);
  std::filesystem::remove_all(dir);
  return 0;
}

int main(int argc, char** argv) {
  return talvoro::bench::RunIsolated("dnsproxy_bench", argv, [&] { return run(argc, argv); });
}
