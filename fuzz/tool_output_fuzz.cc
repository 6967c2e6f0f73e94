// Fuzz target for the reading of what ip, nft, iptables and resolvectl print
// when a command fails: whether a cleanup step's object was already gone,
// and whether a route put back has nowhere to go. The input's first line is
// the command (program and arguments), the rest its output. No input may
// crash the readers; only the commands that may count as done are ever
// taken as done, and only `ip route replace` as a route with nowhere to
// go; a verdict of yes stays yes with more lines after the output; and an
// iptables command reads the same with a table named in front.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "fuzz_files.h"
#include "netops/commands.h"

using namespace talvoro;
using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  std::vector<std::string> words = base::Split(input.substr(0, newline), " ");
  const std::string name = words.front();
  const std::vector<std::string> args(words.begin() + 1, words.end());
  const std::string output(newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1));
  const std::string longer = output + "\nwarning: something else\n";

  const bool absent = netops::cleanupAlreadyAbsent(name, args, false, output);
  check(absent == netops::cleanupAlreadyAbsent(name, args, true, output));
  if (absent) {
    check(netops::mayCountAsDone(name, args));
    check(netops::cleanupAlreadyAbsent(name, args, false, longer));
  }

  const bool gone = netops::restoreTargetGone(name, args, output);
  if (gone) {
    check(name == "ip" && args.size() >= 3 && args[0] == "route" && args[1] == "replace");
    check(netops::restoreTargetGone(name, args, longer));
  }

  if ((name == "iptables" || name == "ip6tables") && (args.empty() || args[0] != "-t")) {
    std::vector<std::string> inTable = {"-t", "mangle"};
    inTable.insert(inTable.end(), args.begin(), args.end());
    check(netops::mayCountAsDone(name, inTable) == netops::mayCountAsDone(name, args));
    check(netops::cleanupAlreadyAbsent(name, inTable, false, output) == absent);
  }
  return 0;
}
