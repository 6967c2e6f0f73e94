// Fuzz target for the readers of /proc texts: the socket tables, a
// process's stat line and status, and its cgroup list. No input may crash
// them; a socket read back has an address of the table's family, and a
// group is a path below the hierarchy's root.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/cgroup.h"
#include "base/proc.h"
#include "fuzz_files.h"

using namespace talvoro;
using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool ipv6 : {false, true}) {
    auto sockets = base::ParseProcNetTcp(text, ipv6);
    if (!sockets.ok()) continue;
    for (const base::TcpSocketEntry& s : *sockets) {
      check(ipv6 ? s.local.Is6() : s.local.Is4());
      check(s.state >= 0 && s.state <= 0xff);
    }
  }
  (void)base::ParseStatStartTicks(text);
  auto uid = base::ParseStatusRealUid(text);
  check(!uid.ok() || *uid != static_cast<uid_t>(-1));
  auto group = base::ParseProcessCgroup(text);
  check(!group.ok() || (!group->empty() && group->front() == '/' && group->find('\n') == std::string::npos));
  return 0;
}
