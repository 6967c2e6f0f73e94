// Fuzz target for the argument check of loaded rollback commands: the first
// byte picks the tool, the rest is its argument vector split at NUL bytes.
// An accepted command holds no option the plans never pass and no white
// space or control character (nft and iptables-restore read the arguments of
// a transaction back from text), and the state file check agrees with it.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_files.h"
#include "netops/loaded_rollback.h"
#include "netops/rollback_grammar.h"

using namespace talvoro;
using fuzz::check;

namespace {

constexpr std::array<std::string_view, 6> kTools = {"ip", "sysctl", "resolvectl", "nft", "iptables", "ip6tables"};
constexpr std::array<std::string_view, 6> kOptions = {"-D", "-F", "-X", "-j", "-t", "-w"};

bool plainWord(std::string_view arg) {
  return std::all_of(arg.begin(), arg.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  netops::Command command{std::string(kTools[data[0] % kTools.size()]), {}, false};
  for (size_t from = 0; from <= input.size();) {
    size_t end = std::min(input.find('\0', from), input.size());
    command.Args.emplace_back(input.substr(from, end - from));
    from = end + 1;
  }
  const bool accepted = netops::isPlanRollbackToolCommand(command, "talvoro0");
  if (accepted) {
    check(!command.Args.empty());
    for (const std::string& arg : command.Args) {
      check(!arg.empty() && plainWord(arg));
      check(!arg.starts_with('-') || std::find(kOptions.begin(), kOptions.end(), arg) != kOptions.end());
    }
  }
  auto loaded =
      netops::validateRollbackPrograms({command}, netops::RollbackPolicyForStateDir("/var/lib/talvoro", "talvoro0"));
  check(loaded.ok() == accepted);
  if (accepted) check(loaded->size() == 1 && loaded->front() == command);
  return 0;
}
