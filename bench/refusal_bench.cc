// How fast an application learns that the kill switch blocks its
// destination: with IPv6 through the tunnel (-ipv6 tunnel) the kill switch
// refuses (a TCP reset), without it drops. A TCP connect to a listener on
// the physical link's far side, over IPv6 and over IPv4, is timed under each
// back-end's kill switch in tunnel mode (median of kRounds connects, until
// the refusal) against the same connect under the kill switch of block mode,
// which nothing answers: it runs into the fallback bound of a client that
// tries another address after kFallback (Happy Eyeballs waits 250 ms;
// command-line tools and libraries wait for their connect timeout, far
// longer). The ratio is the refusal's share of that wait.
//
// It changes links and firewall rules, so it only ever runs in a network
// namespace of its own (bench::RunIsolated).
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/fd.h"
#include "base/net.h"
#include "base/process.h"
#include "bench/support.h"
#include "netops/commands.h"
#include "netops/killswitch.h"

namespace {

namespace base = talvoro::base;
using talvoro::bench::Sh;
namespace netops = talvoro::netops;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 50;
constexpr auto kFallback = std::chrono::milliseconds(250);
constexpr int kPort = 8081;

// The time a non-blocking connect to ip:kPort takes to end, bounded by
// kFallback, and how it ended (`err`: 0 connected, ETIMEDOUT at the bound).
Clock::duration Connect(const std::string& ip, int* err) {
  auto addr = base::ParseAddr(ip);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (addr->Is4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(kPort);
    auto bytes = addr->As4();
    std::copy(bytes.begin(), bytes.end(), reinterpret_cast<uint8_t*>(&in->sin_addr));
    len = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(kPort);
    auto bytes = addr->As16();
    std::copy(bytes.begin(), bytes.end(), in6->sin6_addr.s6_addr);
    len = sizeof *in6;
  }
  const auto start = Clock::now();
  base::UniqueFd fd(socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  *err = 0;
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) *err = errno;
  if (*err == EINPROGRESS) {
    pollfd p{fd.get(), POLLOUT, 0};
    const int n = poll(&p, 1, static_cast<int>(kFallback.count()));
    *err = ETIMEDOUT;
    if (n > 0) {
      socklen_t errLen = sizeof *err;
      getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, err, &errLen);
    }
  }
  return Clock::now() - start;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The median time over `rounds` connects; false when one of them did not
// end with `want`.
bool Median(const std::string& ip, int want, int rounds, double* ms) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    int err = 0;
    times.push_back(Ms(Connect(ip, &err)));
    if (err != want) {
      std::fprintf(stderr, "connect to %s: %s, not %s\n", ip.c_str(), err == 0 ? "connected" : strerror(err),
                   want == 0 ? "connected" : strerror(want));
      return false;
    }
  }
  std::sort(times.begin(), times.end());
  *ms = times[times.size() / 2];
  return true;
}

bool RunPlan(const netops::CommandPlan& plan, bool apply) {
  netops::ExecRunner runner;
  auto ran = apply ? runner.RunList(base::Background(), plan.Apply, netops::ListMode::kStopAtFailure)
                   : runner.RunList(base::Background(), plan.Rollback, netops::ListMode::kBestEffort);
  if (!ran.ok()) std::fprintf(stderr, "%s: %s\n", plan.Name.c_str(), ran.error().message().c_str());
  return ran.ok();
}

int Run() {
  if (!Sh("ip netns add rbpeer && ip link add rbv0 type veth peer name rbv1 netns rbpeer && "
          "ip addr add 198.18.4.1/24 dev rbv0 && ip -6 addr add fd00:18:4::1/64 dev rbv0 nodad && "
          "ip link set rbv0 up && ip -n rbpeer addr add 198.18.4.2/24 dev rbv1 && "
          "ip -n rbpeer -6 addr add fd00:18:4::2/64 dev rbv1 nodad && ip -n rbpeer link set rbv1 up && "
          "ip -n rbpeer link set lo up")) {
    return 1;
  }
  // Listeners on the far side, so that a connect the kill switch let
  // through would be answered.
  base::SpawnOptions listen;
  listen.argv = {"ip", "netns", "exec", "rbpeer", "socat", fmt::format("TCP6-LISTEN:{},ipv6only=0,fork", kPort),
                 "SYSTEM:true"};
  auto peer = base::Spawn(listen);
  if (!peer.ok()) {
    std::fprintf(stderr, "socat: %s\n", peer.error().message().c_str());
    return 1;
  }
  if (!Sh(fmt::format("i=0; until ip netns exec rbpeer ss -Hltn 'sport = :{}' | grep -q .; do "
                      "i=$((i+1)); [ $i -lt 100 ] || exit 1; sleep 0.05; done",
                      kPort))) {
    return 1;
  }
  // Both families answer before any kill switch (the links' addresses and
  // neighbours settled).
  for (const char* ip : {"fd00:18:4::2", "198.18.4.2"}) {
    int err = -1;
    for (int i = 0; i < 40 && err != 0; ++i) Connect(ip, &err);
    if (err != 0) {
      std::fprintf(stderr, "%s does not answer: %s\n", ip, strerror(err));
      return 1;
    }
  }
  std::printf("a TCP connect to the physical link's far side under the kill switch, %d rounds (median):\n", kRounds);
  int status = 0;
  for (bool nft : {true, false}) {
    netops::KillSwitchConfig config;
    config.Interface = "talvoro0";
    config.Endpoint = *base::ParseAddr("203.0.113.7");
    config.Port = 443;
    config.IPv6Tunnel = true;
    auto tunnel = nft ? netops::NftKillSwitchPlan(config) : netops::IptablesKillSwitchPlan(config);
    config.IPv6Tunnel = false;
    auto block = nft ? netops::NftKillSwitchPlan(config) : netops::IptablesKillSwitchPlan(config);
    if (!tunnel.ok() || !block.ok()) return 1;
    const char* backend = nft ? "nft" : "iptables";
    for (const char* ip : {"fd00:18:4::2", "198.18.4.2"}) {
      double openMs = 0, refusedMs = 0, droppedMs = 0;
      // Answered without a kill switch: what fails below is the kill
      // switch's doing.
      bool ok = Median(ip, 0, 3, &openMs);
      ok = ok && RunPlan(*tunnel, true) && Median(ip, ECONNREFUSED, kRounds, &refusedMs) && RunPlan(*tunnel, false);
      ok = ok && RunPlan(*block, true) && Median(ip, ETIMEDOUT, 3, &droppedMs) && RunPlan(*block, false);
      if (!ok) {
        RunPlan(*tunnel, false);
        RunPlan(*block, false);
        status = 1;
        continue;
      }
      const double ratio = refusedMs / droppedMs;
      std::printf("  %-8s %-13s refused after %.3f ms (-ipv6 tunnel); dropped: %.1f ms until a %lld ms fallback; "
                  "ratio %.1e\n",
                  backend, ip, refusedMs, droppedMs, static_cast<long long>(kFallback.count()), ratio);
      talvoro::bench::Report(
          "refusal_bench",
          {.measure = fmt::format("blocked TCP connect fails ({}, {})", backend, ip),
           .figure = fmt::format("{:.3f} ms", refusedMs),
           .baseline = fmt::format("{:.1f} ms: dropped, until a {} ms fallback", droppedMs, kFallback.count()),
           .ratio = ratio,
           .goal = "<= 0.1",
           .met = ratio <= 0.1});
    }
  }
  (void)peer->Kill();
  (void)peer->Wait(base::TimeoutOnly(base::Background(), std::chrono::seconds(5)));
  Sh("ip netns pids rbpeer | xargs -r kill -KILL; ip netns del rbpeer; ip link del rbv0 2>/dev/null; true");
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  (void)argc;
  return talvoro::bench::RunIsolated("refusal_bench", argv, Run);
}
