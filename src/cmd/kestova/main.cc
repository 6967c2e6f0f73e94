// kestova, the client: global flags, then one command. Exit statuses: 0
// success, 1 operational failure, 2 usage error.
#include <iostream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "base/error.h"
#include "base/flags.h"
#include "supplychain/verify_deps.h"

#ifndef TALVORO_VERSION
#error "TALVORO_VERSION must be defined by the build"
#endif

namespace {

constexpr char kProductBanner[] = "Kestova Linux Client";
constexpr int kExitUsage = 2;

void usage(const talvoro::base::FlagSet& globals) {
  std::cerr << "Usage:\n"
               "  kestova verify-deps -manifest runtime-dependencies.json -root /usr/lib/kestova/runtime "
               "-target amd64\n"
               "  kestova verify-deps -manifest runtime-dependencies.json -sig "
               "runtime-dependencies.json.sig -pubkey BASE64_ED25519_PUBLIC_KEY -root "
               "/usr/lib/kestova/runtime -target amd64\n"
               "  kestova [global flags] version\n"
               "\n"
               "Global flags:\n";
  globals.PrintDefaults(std::cerr);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  // The daemon commands use these; verify-deps and version take none.
  std::string socketPath, sessionPath, devicePath;
  talvoro::base::FlagSet globals("kestova");
  std::ostringstream complaint;
  globals.SetOutput(complaint);
  globals.StringVar(&socketPath, "socket", "/run/talvoro/talvorod.sock", "Unix control socket path");
  globals.StringVar(&sessionPath, "session", "", "User session file path");
  globals.StringVar(&devicePath, "device", "", "User device identity file path");
  if (auto parsed = globals.Parse(args); !parsed.ok()) {
    bool help = talvoro::base::As<talvoro::base::HelpRequested>(parsed.error()) != nullptr;
    if (!help) fmt::print(std::cerr, "{}\n", parsed.error());
    usage(globals);
    return help ? 0 : kExitUsage;
  }

  const std::vector<std::string>& rest = globals.Args();
  if (rest.empty()) {
    usage(globals);
    return kExitUsage;
  }
  const std::string& command = rest.front();
  std::span<const std::string> commandArgs(rest.begin() + 1, rest.end());
  if (command == "verify-deps") return talvoro::supplychain::runVerifyDeps(commandArgs, std::cout, std::cerr);
  if (command == "version") {
    fmt::print("{} CLI {}\n", kProductBanner, TALVORO_VERSION);
    return 0;
  }
  fmt::print(std::cerr, "unknown command: {}\n\n", command);
  usage(globals);
  return kExitUsage;
}
