// Start-to-ready of the legacy runtime: Runtime::Start with the stand-in
// program that reports "READY" at once, against spawning the same program
// with the same descriptors and reading its readiness line directly. Both
// are measured in pairs in the same run, 50 starts each; prints the medians,
// their ratio Start/direct and the median of the pairs' ratios. Stopping is
// not measured.
//
//   legacy_start_bench [path of legacy-standin]
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/process.h"
#include "bench/support.h"
#include "legacy/runtime.h"

namespace {

namespace base = talvoro::base;
namespace legacy = talvoro::legacy;
using Micros = std::chrono::duration<double, std::micro>;

constexpr int kStarts = 50;

legacy::Config benchConfig(int tunFile) {
  legacy::Config c;
  c.Protocol = "udp";
  c.Server = "198.51.100.7";
  c.Port = 5000;
  c.UserID = 42;
  c.Token = "bench-token-0123456789";
  c.ServerECCPubKey = std::string(legacy::ServerECCPubKey());
  c.Device.DevUUID = "0123456789abcdef0123456789abcdef";
  c.Device.ClientVersion = "0.1.3-rc.1";
  c.Device.OSVersion = "linux";
  c.Device.DevType = 23;
  c.Device.NetType = 6;
  c.Device.MachineMode = "amd64";
  c.Device.InstallDevKey = "fedcba9876543210fedcba9876543210";
  c.Device.Manufactory = "linux";
  c.Device.Timezone = 25;
  c.TunName = "tl0";
  c.TunFile = tunFile;
  c.TunMTU = 1400;
  return c;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The baseline: spawn, hand over the descriptors, read up to the newline.
// Returns the time to the line, or a negative value on failure.
double directStart(const std::string& program, const std::string& configPath, int tunFile) {
  auto t0 = std::chrono::steady_clock::now();
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  base::UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
  base::SpawnOptions options;
  options.argv = {program, "-config", configPath, "-ready-fd", "4"};
  options.extra_fds = {tunFile, writeEnd.get()};
  options.out = base::Stdio::Fd(STDERR_FILENO);
  options.err = base::Stdio::Fd(STDERR_FILENO);
  auto process = base::Spawn(options);
  if (!process.ok()) return -1;
  writeEnd.Reset();
  std::string line;
  char buf[256];
  while (line.find('\n') == std::string::npos) {
    ssize_t n = read(readEnd.get(), buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  double took = Micros(std::chrono::steady_clock::now() - t0).count();
  (void)process->Signal(SIGTERM);
  (void)process->Wait(base::Background());
  return line == "READY\n" ? took : -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string standin = argc > 1 ? argv[1] : LEGACY_STANDIN_PATH;
  if (!std::filesystem::exists(standin)) {
    std::fprintf(stderr, "legacy_start_bench: %s is missing (build the legacy-standin target)\n", standin.c_str());
    return 1;
  }
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/legacy-bench-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = pattern;
  // The stand-in takes its behaviour from the name it runs under.
  const std::string program = dir + "/legacy-ready";
  std::filesystem::create_symlink(standin, program);
  base::UniqueFd tun(open("/dev/null", O_RDWR | O_CLOEXEC));

  legacy::Runtime rt(program, dir + "/state");
  const legacy::Config config = benchConfig(tun.get());
  // The baseline reads the same session file the runtime writes.
  const std::string directDir = dir + "/direct";
  std::filesystem::create_directories(directDir);
  const std::string directConfig = directDir + "/runtime-session.json";
  if (!base::WriteFile(directConfig, *legacy::BuildRuntimeConfigFile(config), 0600).ok()) return 1;

  std::vector<double> viaStart, direct, pairRatio;
  auto throughStart = [&]() -> double {
    auto t0 = std::chrono::steady_clock::now();
    auto started = rt.Start(base::Background(), config);
    double took = Micros(std::chrono::steady_clock::now() - t0).count();
    if (!started.ok()) {
      std::fprintf(stderr, "legacy_start_bench: %s\n", started.error().message().c_str());
      return -1;
    }
    (void)rt.Stop(std::chrono::seconds(2));
    return took;
  };
  // One warm-up pair, not counted; then pairs, taking turns at going first
  // so that neither side always meets the other's leftovers.
  for (int i = -1; i < kStarts; ++i) {
    double s = 0, d = 0;
    if (i % 2 == 0) {
      s = throughStart();
      d = directStart(program, directConfig, tun.get());
    } else {
      d = directStart(program, directConfig, tun.get());
      s = throughStart();
    }
    if (s < 0 || d < 0) {
      std::fprintf(stderr, "legacy_start_bench: a start failed\n");
      return 1;
    }
    if (i < 0) continue;
    viaStart.push_back(s);
    direct.push_back(d);
    pairRatio.push_back(s / d);
  }
  std::filesystem::remove_all(dir);

  const double s = median(viaStart), d = median(direct);
  std::printf("legacy start-to-ready, median of %d starts\n", kStarts);
  std::printf("  Runtime::Start      %9.1f us\n", s);
  std::printf("  direct spawn + line %9.1f us\n", d);
  std::printf("  ratio Start/direct  %9.3f (goal <= 1.1)\n", s / d);
  // Pairs ran back to back, so their ratio is less swayed by other load on
  // the machine than the ratio of the two medians.
  std::printf("  median pair ratio   %9.3f\n", median(pairRatio));
  talvoro::bench::Report("legacy_start_bench", {.measure = "legacy runtime start to ready (median)",
                                                .figure = fmt::format("{:.1f} us", s),
                                                .baseline = fmt::format("{:.1f} us: spawn + read the line", d),
                                                .ratio = s / d,
                                                .goal = "<= 1.1",
                                                .met = s / d <= 1.1});
  return 0;
}
