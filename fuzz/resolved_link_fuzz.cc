// Fuzz target for the reading of `resolvectl dns <link>` output by which the
// DNS keeper decides whether the TUN link still holds the tunnel's servers.
// The input's first line names the servers, the rest is the output. No
// input may crash the reader; it says yes only when each server stands as
// a word of its own in the output; the line resolvectl prints for a link
// with those servers (in any order, among others) says yes; and that line
// without one of them says no.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "daemon/resolved_link.h"
#include "fuzz_files.h"

using namespace talvoro;
using fuzz::check;

namespace {

// Whether `word` stands in `text` between white space (or its ends), as
// the output's words do.
bool standsAlone(std::string_view text, std::string_view word) {
  for (const std::string& w : base::Fields(text)) {
    if (w == word) return true;
  }
  return false;
}

std::string linkLine(const std::vector<std::string>& servers) {
  std::string line = "Link 7 (tun0):";
  for (auto it = servers.rbegin(); it != servers.rend(); ++it) line += " " + *it;
  return line + " 192.0.2.53\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  const std::vector<std::string> servers = base::Fields(input.substr(0, newline));
  const std::string_view output = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

  if (daemon::ResolvedLinkHasServers(output, servers)) {
    for (const std::string& server : servers) check(standsAlone(output, server));
  }
  check(daemon::ResolvedLinkHasServers(linkLine(servers), servers));
  for (size_t i = 0; i < servers.size(); ++i) {
    // A word the line holds anyway.
    if (servers[i] == "Link" || servers[i] == "7" || servers[i] == "(tun0):" || servers[i] == "192.0.2.53") continue;
    std::vector<std::string> others;
    for (const std::string& s : servers) {
      if (s != servers[i]) others.push_back(s);
    }
    check(!daemon::ResolvedLinkHasServers(linkLine(others), servers));
  }
  return 0;
}
