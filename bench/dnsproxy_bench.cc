// DNS proxy throughput and latency: UDP queries through the proxy, which
// forwards each one through microsocks to dnsmasq over TCP, against the same
// SOCKS5 path driven directly by this program's own client (connect, method
// greeting, CONNECT, one framed query and answer, close), at 1, 16 and 64
// concurrent clients. The baseline is what the proxy's design makes
// unavoidable; the ratio proxy/baseline shows what the proxy adds. Peers run
// inside a private network namespace: without one, the program runs itself
// again under `unshare --net --mount --propagation private`.
//
// Usage: dnsproxy_bench [seconds per path and concurrency, default 6]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "base/socket.h"
#include "base/udp.h"
#include "dnsproxy/message.h"
#include "dnsproxy/runtime.h"
#include "dnsproxy/socks.h"
#include "dnsproxy/testing/peers.h"

namespace {

using namespace std::chrono_literals;
namespace base = talvoro::base;
namespace dnsproxy = talvoro::dnsproxy;
namespace peers = talvoro::dnsproxy::testing;

constexpr const char* kSandboxVar = "TALVORO_BENCH_SANDBOX";
const std::string kUpstream = "127.0.0.2";
// As long as the proxy gives a query, so that no client asks again while
// its previous query still holds a slot.
constexpr auto kQueryTimeout = 8s;

struct Figures {
  double qps = 0;
  double p50_us = 0;
  double p99_us = 0;
  size_t done = 0;
  size_t failures = 0;
};

// One query through the SOCKS server, as the proxy asks an upstream.
bool socksQuery(uint16_t socks_port, const std::string& query) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kQueryTimeout);
  auto conn = base::ConnectTcp(ctx, "127.0.0.1", socks_port);
  if (!conn.ok()) return false;
  const int fd = conn->get();
  if (!base::WriteAll(ctx, fd, dnsproxy::kSocksGreeting).ok()) return false;
  auto method = base::ReadFull(ctx, fd, 2);
  if (!method.ok() || !dnsproxy::checkSocksMethodReply(*method).ok()) return false;
  if (!base::WriteAll(ctx, fd, dnsproxy::socksConnectRequest({127, 0, 0, 2}, 53)).ok()) return false;
  if (!dnsproxy::readSocksConnectReply([&](size_t n) { return base::ReadFull(ctx, fd, n); }).ok()) return false;
  if (!base::WriteAll(ctx, fd, dnsproxy::frame(query)).ok()) return false;
  auto answer = peers::ReadFrame(ctx, fd);
  return answer.ok() && dnsproxy::validResponse(query, *answer);
}

// One query to the proxy over UDP from the client's own socket; replies to
// earlier queries that timed out are skipped.
bool udpQuery(int sock, const base::SocketAddr& proxy, const std::string& query, std::string& buf) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kQueryTimeout);
  if (!base::SendTo(ctx, sock, query, proxy).ok()) return false;
  for (;;) {
    base::SocketAddr from;
    auto n = base::ReceiveFrom(ctx, sock, buf.data(), buf.size(), from);
    if (!n.ok()) return false;
    if (dnsproxy::validResponse(query, std::string_view(buf.data(), *n))) return true;
  }
}

// The latencies and failures of one path, gathered over several rounds.
struct Sample {
  std::vector<double> latencies_us;
  size_t failures = 0;
  double seconds = 0;

  Figures figures() {
    std::sort(latencies_us.begin(), latencies_us.end());
    Figures f;
    f.done = latencies_us.size();
    f.failures = failures;
    f.qps = seconds > 0 ? static_cast<double>(f.done) / seconds : 0;
    if (!latencies_us.empty()) {
      f.p50_us = latencies_us[f.done / 2];
      f.p99_us = latencies_us[std::min(f.done - 1, f.done * 99 / 100)];
    }
    return f;
  }
};

// `clients` threads asking one query after another for `length`; each
// thread gets its own client from make_client(thread index).
template <typename MakeClient>
void round(int clients, std::chrono::duration<double> length, MakeClient make_client, Sample& sample) {
  std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
  std::atomic<size_t> failures{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  auto start = base::Clock::now();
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

int isolate(char** argv) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "dnsproxy_bench: needs root to run its peers in a private network namespace\n");
    return 1;
  }
  setenv(kSandboxVar, "1", 1);
  std::error_code ec;
  std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) {
    std::fprintf(stderr, "dnsproxy_bench: cannot find its own program: %s\n", ec.message().c_str());
    return 1;
  }
  std::vector<char*> args = {const_cast<char*>("unshare"), const_cast<char*>("--net"),
                             const_cast<char*>("--mount"), const_cast<char*>("--propagation"),
                             const_cast<char*>("private"), self.data()};
  for (char** a = argv + 1; *a != nullptr; ++a) args.push_back(*a);
  args.push_back(nullptr);
  execvp("unshare", args.data());
  std::perror("dnsproxy_bench: unshare");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const char* sandbox = std::getenv(kSandboxVar);
  if (sandbox == nullptr || std::string(sandbox) != "1") return isolate(argv);
  double seconds = argc > 1 ? std::atof(argv[1]) : 6.0;
  if (seconds <= 0) seconds = 6.0;

  auto lo = base::RunCapture(base::Background(), {"ip", "link", "set", "lo", "up"});
  if (!lo.ok() || !lo->state.Success()) {
    std::fprintf(stderr, "dnsproxy_bench: cannot bring up loopback\n");
    return 1;
  }
  std::string dir = (std::filesystem::temp_directory_path() / "dnsproxy-bench-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) return 1;
  auto dnsmasq = peers::Dnsmasq::Start(kUpstream, dir, {"--address=/a.test/192.0.2.1"});
  auto socks = peers::Microsocks::Start("127.0.0.1");
  if (!dnsmasq.ok() || !socks.ok()) {
    std::fprintf(stderr, "dnsproxy_bench: peers: %s\n",
                 (!dnsmasq.ok() ? dnsmasq.error() : socks.error()).message().c_str());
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

  std::printf("dnsproxy: UDP queries via proxy -> microsocks -> dnsmasq, %.1f s per path and concurrency\n",
              seconds);
  std::printf("%-8s %-9s %10s %10s %10s %9s\n", "clients", "path", "qps", "p50 us", "p99 us", "failures");
  long rss_start = rssKiB();
  // Short rounds of each path in turn, so that the load of the machine
  // falls on both alike.
  constexpr int kRounds = 6;
  const std::chrono::duration<double> length(seconds / kRounds);
  auto baseline_client = [&](int) { return [&](const std::string& q) { return socksQuery(socks_port, q); }; };
  auto proxy_client = [&](int) {
    auto sock = std::make_shared<base::UniqueFd>(base::ListenUdp("127.0.0.1", 0).value());
    auto buf = std::make_shared<std::string>(65536, '\0');
    return [&, sock, buf](const std::string& q) { return udpQuery(sock->get(), listen, q, *buf); };
  };
  for (int clients : {1, 16, 64}) {
    Sample base_sample, proxy_sample;
    for (int r = 0; r < kRounds; ++r) {
      round(clients, length, baseline_client, base_sample);
      round(clients, length, proxy_client, proxy_sample);
    }
    Figures base_fig = base_sample.figures();
    Figures proxy_fig = proxy_sample.figures();
    std::printf("%-8d %-9s %10.0f %10.0f %10.0f %9zu\n", clients, "baseline", base_fig.qps, base_fig.p50_us,
                base_fig.p99_us, base_fig.failures);
    std::printf("%-8d %-9s %10.0f %10.0f %10.0f %9zu\n", clients, "proxy", proxy_fig.qps, proxy_fig.p50_us,
                proxy_fig.p99_us, proxy_fig.failures);
    std::printf("%-8d ratio proxy/baseline %.3f\n", clients, base_fig.qps > 0 ? proxy_fig.qps / base_fig.qps : 0.0);
    std::fflush(stdout);
  }
  auto status = proxy.Status();
  std::printf("proxy errors recorded: %llu%s%s\n", static_cast<unsigned long long>(status.ErrorCount),
              status.LastError.empty() ? "" : ", last: ", status.LastError.c_str());
  std::printf("memory: resident %ld KiB at start, %ld KiB at end, peak %ld KiB\n", rss_start, rssKiB(),
              maxRssKiB());
  (void)proxy.Stop(2s);
  std::filesystem::remove_all(dir);
  return 0;
}
