// What a user waits for on `kestova status`: the median wall time of runs
// of the program against a running status server (the daemon's Serve
// answering a full status), beside as many runs of `true` (the cost of
// starting any program) and bare exchanges of the same request from this
// process (connect, one request line, read the reply line). The two
// programs run in turn, one run of each per round, so that a change of the
// machine's load in the course of the measurement weighs on both alike.
// Prints the medians, the program's time above `true`, and the ratios; for
// the two programs also the median processor time (user + system) of a
// run, which a busy machine disturbs far less than the wall time.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/fd.h"
#include "base/process.h"
#include "base/socket.h"
#include "bench/support.h"
#include "ipc/server.h"

#ifndef KESTOVA_PATH
#error "KESTOVA_PATH must name the built kestova program"
#endif

namespace {

using namespace std::chrono_literals;
namespace base = talvoro::base;
namespace ipc = talvoro::ipc;

constexpr int kRuns = 200;
// A client that starts about as cheaply as any program: at most this many
// times `true`.
constexpr double kGoalRatio = 1.5;
const std::string kRequest = R"({"command":"status"})"
                             "\n";

ipc::Status runningStatus() {
  ipc::Status s;
  s.State = "xray-running";
  s.XrayRunning = true;
  s.LocalSocksPort = 10808;
  s.TunName = "talvoro0";
  s.TunMode = "open";
  s.TunOpen = true;
  s.Tun2SocksMode = "external";
  s.Tun2SocksRunning = true;
  s.Tun2SocksProxy = "socks5://127.0.0.1:10808";
  s.StartedAt = "2026-12-14T10:00:02Z";
  s.NetopsMode = "apply";
  s.NetopsApplied = true;
  s.NetopsPersisted = true;
  s.NetopsActivePlan = "full-tunnel+kill-switch";
  for (int i = 0; i < 12; ++i) {
    s.NetopsLastPlannedApply.push_back("ip route replace 198.51.100." + std::to_string(i) + "/32 via 192.0.2.1");
    s.NetopsPendingRollback.push_back("ip route del 198.51.100." + std::to_string(i) + "/32");
  }
  s.KillSwitchMode = "nft";
  s.AccessProtocol = "vless";
  s.AccessAdapterAuto = true;
  return s;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Median of `kRuns` timed calls, in microseconds; negative when a call
// failed.
double medianMicros(const std::function<bool()>& once) {
  std::vector<double> times;
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    if (!once()) return -1;
    times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  return median(std::move(times));
}

double childCPUMicros() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  auto micros = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) * 1e6 + static_cast<double>(tv.tv_usec);
  };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

// The medians of one program's runs: wall and processor time, in
// microseconds.
struct ProgramTimes {
  double wall = -1;
  double cpu = -1;
};

// Runs each program `kRuns` times, in turn (one run of each per round), and
// returns the medians of each; negative figures when a run failed.
std::vector<ProgramTimes> timeInTurn(const std::vector<std::function<bool()>>& programs) {
  std::vector<std::vector<double>> wall(programs.size()), cpu(programs.size());
  for (int i = 0; i < kRuns; ++i) {
    for (size_t p = 0; p < programs.size(); ++p) {
      double before = childCPUMicros();
      auto t0 = std::chrono::steady_clock::now();
      if (!programs[p]()) return std::vector<ProgramTimes>(programs.size());
      wall[p].push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      cpu[p].push_back(childCPUMicros() - before);
    }
  }
  std::vector<ProgramTimes> out;
  for (size_t p = 0; p < programs.size(); ++p) out.push_back({median(wall[p]), median(cpu[p])});
  return out;
}

bool runProgram(const std::vector<std::string>& argv, int devnull) {
  base::SpawnOptions options;
  options.argv = argv;
  options.out = base::Stdio::Fd(devnull);
  options.err = base::Stdio::Fd(devnull);
  auto child = base::Spawn(options);
  if (!child.ok()) {
    std::fprintf(stderr, "%s\n", child.error().message().c_str());
    return false;
  }
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
  auto exit = child->Wait(ctx);
  return exit.ok() && exit->Success();
}

bool bareExchange(const std::string& path) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
  auto conn = base::ConnectUnix(ctx, path);
  if (!conn.ok() || !base::WriteAll(ctx, conn->get(), kRequest).ok()) return false;
  std::string reply;
  auto stop = base::ReadUntil(ctx, conn->get(), 1 << 20, reply,
                              [](std::string_view piece) { return piece.find('\n') != std::string_view::npos; });
  return stop.ok() && *stop == base::ReadStop::kComplete;
}

}  // namespace

int main() {
  std::string dir = std::filesystem::temp_directory_path() / "talvoro-bench-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) return 1;
  const std::string socketPath = dir + "/talvorod.sock";
  auto listener = base::ListenUnix(socketPath);
  base::UniqueFd devnull(open("/dev/null", O_WRONLY | O_CLOEXEC));
  auto truePath = base::LookPath("true");
  if (!listener.ok() || !devnull || !truePath.ok()) {
    std::fprintf(stderr, "set-up failed\n");
    return 1;
  }
  auto [ctx, cancel] = base::WithCancel(base::Background());
  const ipc::Status status = runningStatus();
  std::thread server([&, c = ctx] {
    (void)ipc::Serve(c, std::move(*listener),
                     [&status](const base::Context&, const ipc::Request& req, const ipc::Peer&) {
                       ipc::Response resp;
                       resp.OK = req.Command == "status";
                       if (!resp.OK) resp.Error = "unexpected command";
                       resp.Status = status;
                       return resp;
                     });
  });

  // One untimed round of each first, so that page cache and the loader's
  // caches are warm for all three alike.
  bool warm = runProgram({*truePath}, devnull.get()) && bareExchange(socketPath) &&
              runProgram({KESTOVA_PATH, "-socket", socketPath, "status"}, devnull.get());
  auto runTrue = [&] { return runProgram({*truePath}, devnull.get()); };
  auto runKestova = [&] { return runProgram({KESTOVA_PATH, "-socket", socketPath, "status"}, devnull.get()); };
  double bareUs = warm ? medianMicros([&] { return bareExchange(socketPath); }) : -1;
  std::vector<ProgramTimes> programs = warm ? timeInTurn({runTrue, runKestova}) : std::vector<ProgramTimes>(2);
  const double trueUs = programs[0].wall, kestovaUs = programs[1].wall;
  const double trueCPU = programs[0].cpu, kestovaCPU = programs[1].cpu;
  cancel();
  server.join();
  std::filesystem::remove_all(dir);
  if (trueUs < 0 || bareUs < 0 || kestovaUs < 0 || trueCPU < 0 || kestovaCPU < 0) {
    std::fprintf(stderr, "a run failed\n");
    return 1;
  }

  std::printf("kestova status, median of %d runs each\n", kRuns);
  std::printf("  true                  %9.1f us\n", trueUs);
  std::printf("  bare exchange         %9.1f us\n", bareUs);
  std::printf("  kestova status        %9.1f us\n", kestovaUs);
  std::printf("kestova above true: %.1f us\n", kestovaUs - trueUs);
  std::printf("ratio kestova/true: %.2f (goal: at most %.1f)\n", kestovaUs / trueUs, kGoalRatio);
  std::printf("ratio kestova/(true + bare exchange): %.2f\n", kestovaUs / (trueUs + bareUs));
  std::printf(
      "processor time, median of %d runs: true %.1f us, kestova status %.1f us, above true %.1f us, "
      "ratio %.2f (goal: at most %.1f)\n",
      kRuns, trueCPU, kestovaCPU, kestovaCPU - trueCPU, trueCPU > 0 ? kestovaCPU / trueCPU : 0.0, kGoalRatio);
  const std::string goal = fmt::format("ratio <= {:.1f}", kGoalRatio);
  talvoro::bench::Report("kestova_status_bench", {.measure = "kestova status, wall (median)",
                                                  .figure = fmt::format("{:.0f} us", kestovaUs),
                                                  .baseline = fmt::format("{:.0f} us: true", trueUs),
                                                  .ratio = kestovaUs / trueUs,
                                                  .goal = goal,
                                                  .met = kestovaUs <= kGoalRatio * trueUs});
  if (trueCPU > 0) {
    talvoro::bench::Report("kestova_status_bench", {.measure = "kestova status, processor time (median)",
                                                    .figure = fmt::format("{:.0f} us", kestovaCPU),
                                                    .baseline = fmt::format("{:.0f} us: true", trueCPU),
                                                    .ratio = kestovaCPU / trueCPU,
                                                    .goal = goal,
                                                    .met = kestovaCPU <= kGoalRatio * trueCPU});
  }
  return 0;
}
