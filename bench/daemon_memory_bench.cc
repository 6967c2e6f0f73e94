// The daemon's memory: the resident set (VmRSS) of the real talvorod idle,
// and its peak (VmHWM, reset just before) while its DNS proxy is flooded
// with queries. Goals: at most 6 MiB idle, at most 10 MiB under DNS load.
// The baseline is the resident set of a trivial process (`sleep`) measured
// in the same run: the part of every process that is the C library and the
// loader, which no program can go below.
//
// The DNS proxy runs only while the daemon is connected, so the load is
// measured on a connected daemon in the end-to-end topology
// (tests/e2e/topology.h: the v2ray shim as engine, the test tun2socks, nft
// kill switch, resolv.conf DNS): UDP queries to the proxy on the TUN
// address, which forwards each over TCP through the engine's SOCKS inbound
// and the endpoint to dnsmasq behind it. An open loop sends kQueriesPerSecond
// for kLoad, far more than that path answers, so the proxy holds its full
// number of queries in flight all the while (the excess is dropped, as the
// proxy drops it for a real host).
//
// Needs root: it runs in a sandbox of its own (bench::RunIsolated).
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/net.h"
#include "base/process.h"
#include "base/socket.h"
#include "base/udp.h"
#include "bench/support.h"
#include "dnsproxy/message.h"
#include "dnsproxy/testing/peers.h"
#include "tests/e2e/control_load.h"
#include "tests/e2e/topology.h"

namespace {

namespace base = talvoro::base;
namespace e2e = talvoro::e2e;
namespace dns = talvoro::dnsproxy::testing;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kQueriesPerSecond = 5000;
constexpr auto kLoad = 5s;
constexpr int kSockets = 16;
constexpr double kIdleGoalKiB = 6 * 1024;
constexpr double kLoadGoalKiB = 10 * 1024;

int Fail(const std::string& what) {
  std::fprintf(stderr, "daemon_memory_bench: %s\n", what.c_str());
  return 1;
}

double MiB(long kib) { return static_cast<double>(kib) / 1024; }

// The resident set of `sleep`, once it sleeps.
long TrivialRss() {
  base::SpawnOptions options;
  options.argv = {"sleep", "30"};
  auto child = base::Spawn(options);
  if (!child.ok()) return -1;
  std::this_thread::sleep_for(200ms);
  long rss = e2e::ProcStatusField(child->Pid(), "VmRSS");
  (void)child->Kill();
  (void)child->Wait(base::TimeoutOnly(base::Background(), 5s));
  return rss;
}

// The upstream resolver for the flood, in the endpoint's namespace behind
// it: DNS over TCP on kUpstreamAddr:53, any number of connections at once,
// each query answered at once (the query with its response bit set) and the
// connection kept until the client closes it. The topology's own dnsmasq
// serves one TCP connection at a time and holds each until it ends; behind
// the engine, which closes its side of a finished connection only about a
// second later, it answers about one query a second, which would measure
// dnsmasq rather than the daemon.
constexpr char kUpstreamAddr[] = "10.200.1.2";

class Upstream {
 public:
  ~Upstream() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  base::Result<void> Start() {
    auto added = base::RunCapture(base::Background(), {"ip", "netns", "exec", e2e::kPeerNamespace, "ip", "addr", "add",
                                                       std::string(kUpstreamAddr) + "/32", "dev", "lo"});
    if (!added.ok()) return added.error();
    if (!added->state.Success()) return base::Errorf("add the upstream address: {}", added->output);
    std::promise<base::Result<void>> listening;
    auto ready = listening.get_future();
    thread_ = std::thread([this, &listening] { serve(listening); });
    return ready.get();
  }

 private:
  struct Conn {
    base::UniqueFd fd;
    std::string in;
  };

  void serve(std::promise<base::Result<void>>& listening) {
    const std::string path = std::string("/run/netns/") + e2e::kPeerNamespace;
    base::UniqueFd ns(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // setns moves only this thread, which ends with the server.
    if (!ns || setns(ns.get(), CLONE_NEWNET) != 0) {
      listening.set_value(base::Error::PathErrno(errno, "setns", path));
      return;
    }
    auto listener = base::ListenTcp(kUpstreamAddr, 53);
    if (!listener.ok()) {
      listening.set_value(listener.error());
      return;
    }
    listening.set_value(base::Ok());
    std::vector<Conn> conns;
    std::vector<pollfd> fds;
    while (!stop_) {
      fds.assign(1, pollfd{listener->get(), POLLIN, 0});
      for (auto& c : conns) fds.push_back({c.fd.get(), POLLIN, 0});
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        Conn& c = conns[i - 1];
        char buf[4096];
        ssize_t n = read(c.fd.get(), buf, sizeof buf);
        if (n <= 0) {
          if (n < 0 && errno == EAGAIN) continue;
          c.fd.Reset();
          continue;
        }
        c.in.append(buf, static_cast<size_t>(n));
        while (c.in.size() >= 2) {
          size_t len = static_cast<size_t>(static_cast<uint8_t>(c.in[0])) << 8 | static_cast<uint8_t>(c.in[1]);
          if (c.in.size() < 2 + len) break;
          std::string answer = dns::EchoAnswer(std::string_view(c.in).substr(2, len));
          std::string out = {static_cast<char>(answer.size() >> 8), static_cast<char>(answer.size() & 0xff)};
          out += answer;
          (void)!write(c.fd.get(), out.data(), out.size());
          c.in.erase(0, 2 + len);
        }
      }
      std::erase_if(conns, [](const Conn& c) { return !c.fd; });
      if (fds[0].revents != 0) {
        for (;;) {
          int fd = accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (fd < 0) break;
          conns.push_back(Conn{base::UniqueFd(fd), {}});
        }
      }
    }
  }

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// With DAEMON_MEMORY_BENCH_SMAPS=<dir>, the daemon's /proc/<pid>/smaps at
// each point measured is copied there (<point>.smaps), to show which
// mappings hold the memory.
void KeepSmaps(pid_t pid, const std::string& point) {
  const char* dir = std::getenv("DAEMON_MEMORY_BENCH_SMAPS");
  if (dir == nullptr || *dir == '\0') return;
  auto text = base::ReadFileAtMost(fmt::format("/proc/{}/smaps", pid), 16 << 20);
  if (text.ok()) (void)base::WriteFile(fmt::format("{}/{}.smaps", dir, point), *text, 0644);
}

struct Load {
  long sent = 0, answered = 0;
  long peakSampledKiB = 0;
};

// Sends queries for web.test to `server` at kQueriesPerSecond over kSockets
// sockets for kLoad, counting valid answers, and samples the daemon's
// resident set every 20 ms meanwhile.
Load Flood(const base::SocketAddr& server, pid_t daemon) {
  std::vector<base::UniqueFd> sockets;
  for (int i = 0; i < kSockets; ++i) {
    auto sock = base::ListenUdp("0.0.0.0", 0);
    if (!sock.ok()) return {};
    sockets.push_back(std::move(sock).value());
  }
  Load load;
  std::atomic<bool> sending{true};
  std::atomic<long> answered{0};
  std::thread receiver([&] {
    std::vector<pollfd> fds;
    for (auto& s : sockets) fds.push_back({s.get(), POLLIN, 0});
    std::string buf(65536, '\0');
    // Answers still on their way when sending stops get one more second.
    auto until = Clock::time_point::max();
    while (Clock::now() < until) {
      if (!sending && until == Clock::time_point::max()) until = Clock::now() + 1s;
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (auto& p : fds) {
        if ((p.revents & POLLIN) == 0) continue;
        for (;;) {
          ssize_t n = recv(p.fd, buf.data(), buf.size(), MSG_DONTWAIT);
          if (n <= 0) break;
          // A response without an error counts; the proxy has already
          // matched it to its query.
          if (n < 12) continue;
          const dns::HeaderView header = dns::ParseHeader(std::string_view(buf.data(), static_cast<size_t>(n)));
          if (header.qr && header.rcode == 0) answered++;
        }
      }
    }
  });
  std::thread sampler([&] {
    while (sending) {
      load.peakSampledKiB = std::max(load.peakSampledKiB, e2e::ProcStatusField(daemon, "VmRSS"));
      std::this_thread::sleep_for(20ms);
    }
  });
  const auto start = Clock::now();
  const auto interval = std::chrono::nanoseconds(1'000'000'000 / kQueriesPerSecond);
  auto next = start;
  uint16_t id = 0;
  while (Clock::now() - start < kLoad) {
    std::string query = dns::Query(++id, e2e::kWebName, dns::kTypeA);
    if (base::SendToNow(sockets[id % kSockets].get(), query, server).ok()) load.sent++;
    next += interval;
    std::this_thread::sleep_until(next);
  }
  sending = false;
  sampler.join();
  receiver.join();
  load.answered = answered;
  return load;
}

int Run() {
  for (const char* tool : {"v2ray", "microsocks", "dnsmasq", "nft", "sleep"}) {
    if (!base::LookPath(tool).ok()) return Fail(fmt::format("needs {}", tool));
  }
  talvoro::bench::ScratchDir scratch("memory-bench");
  if (!scratch.ok()) return Fail("mkdtemp");
  const std::string& dir = scratch.path();
  if (!base::MkdirAll(dir + "/peers", 0700).ok() || !base::MkdirAll(dir + "/daemon", 0700).ok()) {
    return Fail("mkdir");
  }
  auto topo = e2e::Topology::Create(dir + "/peers");
  if (!topo.ok()) return Fail(topo.error().message());
  Upstream upstream;
  if (auto started = upstream.Start(); !started.ok()) return Fail("upstream: " + started.error().message());
  auto daemon =
      e2e::Daemon::Start(TALVOROD_PATH, dir + "/daemon",
                         {"-netops", "apply", "-tun-mode", "open", "-tun2socks-mode", "external", "-kill-switch", "nft",
                          "-dns-mode", "resolvconf", "-dns", kUpstreamAddr, "-allow-manual-envelope-connect", "-xray",
                          XRAY_SHIM_PATH, "-tun2socks", TUN2SOCKS_PATH});
  if (!daemon.ok()) return Fail(daemon.error().message());
  auto say = [&](const std::string& what) { return Fail(what + "; talvorod said:\n" + (*daemon)->Log()); };
  const pid_t pid = (*daemon)->Pid();

  // Idle: started, a few requests answered, and the threads that answered
  // them gone again.
  for (int i = 0; i < 5; ++i) {
    auto status = (*daemon)->Send("status");
    if (!status.ok() || !status->OK) return say("status");
  }
  std::this_thread::sleep_for(3s);
  const long idleKiB = e2e::ProcStatusField(pid, "VmRSS");
  const long idleAnonKiB = e2e::ProcStatusField(pid, "RssAnon");
  const long idleFileKiB = e2e::ProcStatusField(pid, "RssFile");
  const long idleThreads = e2e::ProcStatusField(pid, "Threads");
  KeepSmaps(pid, "idle");
  const long trivialKiB = TrivialRss();
  if (idleKiB < 0 || trivialKiB < 0) return Fail("cannot read a resident set");

  // Connected, then the flood.
  auto plan = (*daemon)->Send("plan", e2e::SocksEnvelope());
  if (!plan.ok() || !plan->OK || !plan->Plan) return say("plan");
  auto tun = base::ParsePrefix(plan->Plan->TunAddress);
  if (!tun.ok()) return say("plan's TUN address: " + plan->Plan->TunAddress);
  const std::string proxyIP = tun->Addr().String();
  auto up = (*daemon)->Send("connect", e2e::SocksEnvelope());
  if (!up.ok() || !up->OK) return say("connect: " + (up.ok() ? e2e::Describe(*up) : up.error().message()));
  auto server = dns::Addr(proxyIP, 53);
  if (!server.ok()) return Fail(server.error().message());
  // One query at a time first, for the path's own pace.
  std::vector<double> single;
  for (uint16_t id = 1; id <= 20; ++id) {
    const std::string query = dns::Query(id, e2e::kWebName, dns::kTypeA);
    auto t0 = Clock::now();
    auto answer = dns::UdpExchange(*server, query, 5s);
    if (answer.ok() && talvoro::dnsproxy::validResponse(query, *answer)) {
      single.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  }
  if (single.empty()) return say("the DNS proxy does not answer");
  std::sort(single.begin(), single.end());
  std::this_thread::sleep_for(3s);
  const long connectedKiB = e2e::ProcStatusField(pid, "VmRSS");
  KeepSmaps(pid, "connected");
  // From here on VmHWM is the peak of the flood alone.
  {
    base::UniqueFd clear(open(fmt::format("/proc/{}/clear_refs", pid).c_str(), O_WRONLY | O_CLOEXEC));
    if (!clear || write(clear.get(), "5", 1) != 1) return Fail("cannot reset VmHWM");
  }
  const Load load = Flood(*server, pid);
  const long peakKiB = e2e::ProcStatusField(pid, "VmHWM");
  const long peakThreadsAfter = e2e::ProcStatusField(pid, "Threads");
  KeepSmaps(pid, "flood");
  std::this_thread::sleep_for(3s);
  const long afterKiB = e2e::ProcStatusField(pid, "VmRSS");
  auto down = (*daemon)->Send("disconnect");
  if (!down.ok() || !down->OK) return say("disconnect");
  const double seconds = std::chrono::duration<double>(kLoad).count();

  std::printf("talvorod memory (VmRSS), private network namespace\n");
  std::printf("  trivial process (sleep):        %6ld kB\n", trivialKiB);
  std::printf("  idle:                           %6ld kB (anonymous %ld, files %ld; %ld threads)\n", idleKiB,
              idleAnonKiB, idleFileKiB, idleThreads);
  std::printf("  connected, before the flood:    %6ld kB\n", connectedKiB);
  std::printf("  one query at a time through the tunnel: %zu of 20 answered, median %.1f ms\n", single.size(),
              single.empty() ? 0.0 : single[single.size() / 2]);
  std::printf("  DNS flood, %.0f s at %d q/s offered: %ld sent, %ld answered (%.0f q/s)\n", seconds, kQueriesPerSecond,
              load.sent, load.answered, static_cast<double>(load.answered) / seconds);
  std::printf("  peak during the flood (VmHWM):  %6ld kB (sampled VmRSS peak %ld kB; %ld threads at its end)\n",
              peakKiB, load.peakSampledKiB, peakThreadsAfter);
  std::printf("  3 s after the flood:            %6ld kB\n", afterKiB);
  std::printf("  ratio idle/trivial %.2f (goal: idle <= 6 MiB), peak/trivial %.2f (goal: <= 10 MiB under DNS load)\n",
              static_cast<double>(idleKiB) / trivialKiB, static_cast<double>(peakKiB) / trivialKiB);
  const std::string baseline = fmt::format("{:.1f} MiB: sleep", MiB(trivialKiB));
  talvoro::bench::Report("daemon_memory_bench", {.measure = "talvorod resident memory, idle",
                                                 .figure = fmt::format("{:.1f} MiB", MiB(idleKiB)),
                                                 .baseline = baseline,
                                                 .ratio = static_cast<double>(idleKiB) / trivialKiB,
                                                 .goal = "<= 6 MiB",
                                                 .met = idleKiB <= kIdleGoalKiB});
  talvoro::bench::Report("daemon_memory_bench",
                         {.measure = fmt::format("talvorod peak memory, DNS flood ({:.0f} q/s answered)",
                                                 static_cast<double>(load.answered) / seconds),
                          .figure = fmt::format("{:.1f} MiB", MiB(peakKiB)),
                          .baseline = baseline,
                          .ratio = static_cast<double>(peakKiB) / trivialKiB,
                          .goal = "<= 10 MiB",
                          .met = peakKiB <= kLoadGoalKiB});
  if (load.answered == 0) return Fail("the DNS proxy answered nothing under the flood");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  (void)argc;
  return talvoro::bench::RunIsolated("daemon_memory_bench", argv, Run);
}
