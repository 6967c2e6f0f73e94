// talvorod, the root daemon: reads its options, answers -version, builds the
// server, then either runs the doctor report once, puts the lockdown block
// up once (-early-boot-guard), or serves until SIGINT or SIGTERM. Exit
// statuses: 0 success, 1 operational failure, 2 usage or configuration
// error, 130 or 143 when a second SIGINT or SIGTERM cut a stop short.
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/error.h"
#include "daemon/doctor.h"
#include "daemon/options.h"
#include "daemon/server.h"

#ifndef TALVORO_VERSION
#error "TALVORO_VERSION must be defined by the build"
#endif

namespace {

constexpr char kProductBanner[] = "Kestova Linux Client";

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

int fail(const talvoro::base::Error& err, int status) {
  fmt::print(stderr, "talvorod: {}\n", err);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  namespace daemon = talvoro::daemon;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  auto parsed = daemon::parseOptions(args, talvoro::base::FileOut(stderr));
  if (!parsed.ok()) return fail(parsed.error(), kExitUsage);

  // The version is answered before anything else is looked at.
  if (parsed->version) {
    fmt::print("{} daemon {}\n", kProductBanner, TALVORO_VERSION);
    return 0;
  }

  auto server = daemon::Server::New(parsed->options);
  if (!server.ok()) return fail(server.error(), kExitUsage);

  if (parsed->doctor) {
    talvoro::ipc::Response report = (*server)->Doctor(talvoro::base::Background());
    daemon::printDoctor(report, talvoro::base::FileOut(stdout), talvoro::base::FileOut(stderr));
    return report.OK ? 0 : kExitFailure;
  }

  if (parsed->earlyBootGuard) {
    auto applied = (*server)->EarlyBootGuard(talvoro::base::Background());
    if (!applied.ok()) return fail(applied.error(), kExitFailure);
    fmt::print("talvorod: {}\n", *applied);
    return 0;
  }

  // SIGINT and SIGTERM cancel the daemon's root context; a second one, while
  // the stop still runs, ends the process at once with 128 + the signal (130
  // or 143), leaving the socket file for the next start to replace. Taken
  // before the server starts any thread, so that every thread inherits the
  // blocked signals.
  auto [ctx, cancel] = talvoro::base::SignalContext();

  if (auto run = (*server)->Run(ctx); !run.ok()) return fail(run.error(), kExitFailure);
  return 0;
}
