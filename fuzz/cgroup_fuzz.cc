// Fuzz target for the readers of the cgroup v2 hierarchy's texts that split
// tunneling relies on: the mount table (/proc/self/mountinfo) in which the
// hierarchy is found, and a group's process list (cgroup.procs). No input
// may crash them; the mounts found are those of "cgroup2" lines alone, the
// hierarchy's roots first; a mount point escaped as the kernel escapes it
// reads back as it was; and every process id read is positive and, written
// back one per line, reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "base/cgroup.h"
#include "base/strings.h"
#include "fuzz_files.h"

using namespace talvoro;
using fuzz::check;

namespace {

// The mount point field as the kernel writes it: space, tab, line feed and
// backslash in octal.
std::string escapeMountField(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
      const auto u = static_cast<unsigned char>(c);
      out += '\\';
      out += static_cast<char>('0' + (u >> 6));
      out += static_cast<char>('0' + ((u >> 3) & 7));
      out += static_cast<char>('0' + (u & 7));
    } else {
      out += c;
    }
  }
  return out;
}

// Lines of the table whose type (the first field after " - ") is cgroup2.
size_t cgroup2Lines(std::string_view mountinfo) {
  size_t n = 0;
  for (std::string_view line : base::Split(mountinfo, "\n")) {
    size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    std::vector<std::string> tail = base::Fields(line.substr(dash + 3));
    if (!tail.empty() && tail[0] == "cgroup2") ++n;
  }
  return n;
}

void checkMounts(std::string_view mountinfo) {
  std::vector<std::string> mounts = base::UnifiedCgroupMounts(mountinfo);
  check(mounts.size() <= cgroup2Lines(mountinfo));

  // The input as a mount point of its own (no NUL, which no path holds):
  // below a group mount, with a root mount after it that must come first.
  std::string path(mountinfo.substr(0, mountinfo.find('\0')));
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  const std::string table =
      "30 24 0:26 /sub " + escapeMountField(path) +
      " rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n"
      "31 24 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:5 - cgroup2 cgroup2 rw\n"
      "32 24 0:5 / /proc rw - proc proc rw\n";
  std::vector<std::string> found = base::UnifiedCgroupMounts(table);
  check(found.size() == 2 && found[0] == "/sys/fs/cgroup" && found[1] == path);
}

void checkProcesses(std::string_view procs) {
  const std::string dir = fuzz::scratch().dir;
  fuzz::writeScratch("cgroup.procs", procs);
  auto pids = base::CgroupProcesses(dir);
  if (!pids.ok()) return;
  std::string written;
  for (pid_t pid : *pids) {
    check(pid > 0);
    written += std::to_string(pid) + "\n";
  }
  fuzz::writeScratch("cgroup.procs", written);
  auto back = base::CgroupProcesses(dir);
  check(back.ok() && *back == *pids);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  checkMounts(text);
  checkProcesses(text);
  return 0;
}
