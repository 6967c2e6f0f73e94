// Hashing a runtime dependency: fileSHA256 on a 1 GiB file of real (not
// sparse) data against `sha256sum` on the same file in the same run, both
// reading from the page cache after one warm-up read. Prints the best of a
// few rounds for each, the speed ratio ours/sha256sum (goal >= 0.8), and the
// process's peak resident set (goal < 16 MB), which shows that the file is
// streamed, never held whole.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "base/context.h"
#include "base/crypto.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/process.h"
#include "bench/support.h"
#include "supplychain/manifest.h"

namespace {

namespace base = talvoro::base;
namespace supplychain = talvoro::supplychain;
using Clock = std::chrono::steady_clock;

constexpr size_t kFileBytes = size_t{1} << 30;
constexpr size_t kBlock = size_t{1} << 20;
constexpr int kRounds = 3;

int fail(const std::string& what) {
  std::fprintf(stderr, "sha256_bench: %s\n", what.c_str());
  return 1;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// 1 GiB of incompressible data: one random block, each copy stamped with its
// index so that no two blocks are alike.
base::Result<void> writeData(const std::string& path) {
  TRY_ASSIGN(std::string block, base::RandomBytes(kBlock));
  TRY_ASSIGN(base::UniqueFd fd, base::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600));
  for (size_t i = 0; i < kFileBytes / kBlock; ++i) {
    std::snprintf(block.data(), 32, "%031zu", i);
    TRY(base::WriteFully(fd.get(), block, path));
  }
  return base::CloseFd(fd, path);
}

long peakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/sha256-bench-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return fail("mkdtemp failed");
  const std::string dir = pattern;
  const std::string path = dir + "/data";
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{dir};

  if (auto written = writeData(path); !written.ok()) return fail(written.error().message());
  auto sum = base::LookPath("sha256sum");
  if (!sum.ok()) return fail(sum.error().message());

  // Warm the page cache so that both read the same cached pages.
  auto warm = supplychain::fileSHA256(path);
  if (!warm.ok()) return fail(warm.error().message());

  double ours = 1e9, theirs = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    auto digest = supplychain::fileSHA256(path);
    ours = std::min(ours, seconds(Clock::now() - start));
    if (!digest.ok()) return fail(digest.error().message());

    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::minutes(5));
    start = Clock::now();
    auto run = base::RunCapture(ctx, {*sum, path});
    theirs = std::min(theirs, seconds(Clock::now() - start));
    if (!run.ok()) return fail(run.error().message());
    if (!run->state.Success()) return fail("sha256sum: " + run->state.String() + ": " + run->output);
    // Both must have hashed the same bytes to the same digest.
    if (run->output.substr(0, 64) != *digest) {
      return fail("digests differ: " + *digest + " and " + run->output.substr(0, 64));
    }
  }

  const double mib = static_cast<double>(kFileBytes) / (1 << 20);
  std::printf("file: %.0f MiB, best of %d rounds\n", mib, kRounds);
  std::printf("fileSHA256: %.3f s (%.0f MiB/s)\n", ours, mib / ours);
  std::printf("sha256sum:  %.3f s (%.0f MiB/s)\n", theirs, mib / theirs);
  std::printf("speed ratio fileSHA256/sha256sum: %.2f (goal >= 0.80)\n", theirs / ours);
  const double peakMiB = static_cast<double>(peakRssKiB()) / 1024;
  std::printf("peak RSS: %.1f MiB (goal < 16 MB)\n", peakMiB);
  talvoro::bench::Report("sha256_bench", {.measure = "runtime file SHA-256 speed (1 GiB)",
                                          .figure = fmt::format("{:.0f} MiB/s", mib / ours),
                                          .baseline = fmt::format("{:.0f} MiB/s: sha256sum", mib / theirs),
                                          .ratio = theirs / ours,
                                          .goal = ">= 0.8",
                                          .met = theirs / ours >= 0.8});
  talvoro::bench::Report("sha256_bench", {.measure = "runtime file SHA-256 peak memory",
                                          .figure = fmt::format("{:.1f} MiB", peakMiB),
                                          .baseline = "",
                                          .ratio = std::nullopt,
                                          .goal = "< 16 MB",
                                          .met = peakMiB * 1.048576 < 16});
  return 0;
}
