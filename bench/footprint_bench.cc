// What the programs take on a router's flash: the stripped sizes of
// talvorod and kestova as the router preset builds them, against the same
// programs of this build (the default preset) stripped alike. Builds
// nothing itself: it reads the router build's programs (`make router`),
// strips copies into a scratch directory and reports one row per program.
#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/context.h"
#include "base/process.h"
#include "bench/support.h"

#if !defined(ROUTER_BUILD_DIR) || !defined(TALVOROD_PATH) || !defined(KESTOVA_PATH)
#error "ROUTER_BUILD_DIR, TALVOROD_PATH and KESTOVA_PATH must name the router build and this build's programs"
#endif

namespace {

using namespace std::chrono_literals;
namespace base = talvoro::base;
namespace bench = talvoro::bench;

constexpr double kMB = 1e6;

// The size in bytes of a stripped copy of `program`, or -1 (with a message)
// when it cannot be had.
double strippedSize(const std::string& strip, const std::string& program, const std::string& copy) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
  auto run = base::RunCapture(ctx, {strip, "-o", copy, program});
  if (!run.ok() || !run->state.Success()) {
    fmt::print(stderr, "strip {}: {}\n", program, run.ok() ? run->output : run.error().message());
    return -1;
  }
  std::error_code ec;
  auto size = std::filesystem::file_size(copy, ec);
  if (ec) {
    fmt::print(stderr, "{}: {}\n", copy, ec.message());
    return -1;
  }
  return static_cast<double>(size);
}

struct Program {
  const char* name;
  std::string routerPath;
  std::string defaultPath;
  double goalMB;
};

}  // namespace

int main() {
  const std::string routerDir = ROUTER_BUILD_DIR;
  const Program programs[] = {
      {"talvorod", routerDir + "/src/cmd/talvorod/talvorod", TALVOROD_PATH, 1.2},
      {"kestova", routerDir + "/src/cmd/kestova/kestova", KESTOVA_PATH, 0.5},
  };
  for (const Program& p : programs) {
    if (!std::filesystem::is_regular_file(p.routerPath)) {
      fmt::print(stderr, "no router build of {} at {}: build it first (make router)\n", p.name, p.routerPath);
      return 1;
    }
  }
  auto strip = base::LookPath("strip");
  bench::ScratchDir scratch("footprint");
  if (!strip.ok() || !scratch.ok()) {
    fmt::print(stderr, "set-up failed: {}\n", strip.ok() ? "no scratch directory" : strip.error().message());
    return 1;
  }
  fmt::print("stripped program sizes, router preset against the default preset\n");
  for (const Program& p : programs) {
    double router = strippedSize(*strip, p.routerPath, scratch.path() + "/" + p.name + ".router");
    double baseline = strippedSize(*strip, p.defaultPath, scratch.path() + "/" + p.name + ".default");
    if (router < 0 || baseline < 0) return 1;
    fmt::print("  {:<9} router {:>9.0f} bytes ({:.2f} MB), default {:>9.0f} bytes ({:.2f} MB), ratio {:.2f}\n",
               p.name, router, router / kMB, baseline, baseline / kMB, router / baseline);
    bench::Report("footprint_bench", {.measure = fmt::format("{} stripped, router preset", p.name),
                                      .figure = fmt::format("{:.2f} MB", router / kMB),
                                      .baseline = fmt::format("{:.2f} MB: default preset, stripped", baseline / kMB),
                                      .ratio = router / baseline,
                                      .goal = fmt::format("<= {:.1f} MB", p.goalMB),
                                      .met = router <= p.goalMB * kMB});
  }
  return 0;
}
