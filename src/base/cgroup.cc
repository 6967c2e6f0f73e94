// cgroup v2 groups through the hierarchy's files.
#include "base/cgroup.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "base/files.h"
#include "base/strings.h"

namespace talvoro::base {

namespace {

// Both limits are byte counts handed to ReadFileAtMost: 4 MiB for the mount table, 1 MiB for a
// group's process list.
constexpr size_t kMaxMountinfo = 4 << 20;
constexpr size_t kMaxProcsFile = 1 << 20;
// Rounds of moving processes out of a group that is being removed; each
// round catches what forked during the one before.
constexpr int kRemoveRounds = 8;

// Undoes the octal escapes (\040 and the like) of a mountinfo field.
std::string unescapeMountField(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      std::string_view digits = field.substr(i + 1, 3);
      bool octal = digits.size() == 3;
      for (char d : digits) octal = octal && d >= '0' && d <= '7';
      if (octal) {
        // Three octal digits make one byte, the first worth 64s and the second 8s: \040 is 4·8 =
        // 32, a space. A backslash without three octal digits after it is copied as it stands.
        out.push_back(static_cast<char>(((digits[0] - '0') << 6) | ((digits[1] - '0') << 3) | (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// The fields of a mountinfo line, which single spaces separate: the kernel
// escapes the spaces, tabs and line feeds within a field, but no other
// white space.
std::vector<std::string> mountFields(std::string_view text) {
  std::vector<std::string> fields;
  for (std::string& field : Split(text, " ")) {
    if (!field.empty()) fields.push_back(std::move(field));
  }
  return fields;
}

// The sub-groups of `dir`, by full path.
Result<std::vector<std::string>> subGroups(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Error::PathErrno(errno, "read group", dir);
  while (struct dirent* entry = ::readdir(d)) {
    std::string_view name = entry->d_name;
    // A group's control files are regular files in the same directory, so only entries reported as
    // directories count as sub-groups.
    if (name == "." || name == ".." || entry->d_type != DT_DIR) continue;
    out.push_back(JoinPath(dir, name));
  }
  ::closedir(d);
  return out;
}

// Moves every process of `dir` and its sub-groups to `moveTo`; true when
// none was found.
Result<bool> emptyOut(const std::string& dir, const std::string& moveTo) {
  // Says whether this pass found nothing, not whether the group is empty now. A pass that moved
  // processes returns false even if all moves worked, which makes RemoveCgroup look again for
  // children forked after the list was read.
  bool empty = true;
  TRY_ASSIGN(std::vector<std::string> children, subGroups(dir));
  for (const std::string& child : children) {
    // The recursion has its own statement so that it runs for each child; placed behind the && it
    // would be skipped once one child had processes.
    TRY_ASSIGN(bool childEmpty, emptyOut(child, moveTo));
    empty = empty && childEmpty;
  }
  TRY_ASSIGN(std::vector<pid_t> pids, CgroupProcesses(dir));
  for (pid_t pid : pids) {
    empty = false;
    auto moved = MoveToCgroup(moveTo, pid);
    // A process that ended meanwhile is gone from the group anyway.
    if (!moved.ok() && moved.error().sys_errno() != ESRCH) return moved.error();
  }
  return empty;
}

// Removes the sub-groups of `dir`, deepest first, then `dir`.
Result<void> removeTree(const std::string& dir) {
  TRY_ASSIGN(std::vector<std::string> children, subGroups(dir));
  // The kernel refuses to remove a group that still has sub-groups, hence children first. The
  // first failure ends the walk and leaves the remaining groups in place.
  for (const std::string& child : children) TRY(removeTree(child));
  // rmdir works although the directory still shows control files, since the kernel owns those.
  // ENOENT means that the group vanished after it was listed, which is the wanted result.
  if (::rmdir(dir.c_str()) != 0 && errno != ENOENT) return Error::PathErrno(errno, "remove group", dir);
  return Ok();
}

}  // namespace

std::vector<std::string> UnifiedCgroupMounts(std::string_view mountinfo) {
  std::vector<std::string> roots;
  std::vector<std::string> groups;
  for (std::string_view line : Split(mountinfo, "\n")) {
    // <id> <parent> <major:minor> <root> <mount point> <options> [tags...] - <type> <source> <super options>
    size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    std::vector<std::string> head = mountFields(line.substr(0, dash));
    std::vector<std::string> tail = mountFields(line.substr(dash + 3));
    if (head.size() < 5 || tail.empty() || tail[0] != "cgroup2") continue;
    std::vector<std::string>& into = head[3] == "/" ? roots : groups;
    into.insert(into.begin(), unescapeMountField(head[4]));
  }
  roots.insert(roots.end(), groups.begin(), groups.end());
  return roots;
}

Result<std::string> FindUnifiedCgroup() {
  TRY_ASSIGN(std::string mountinfo, ReadFileAtMost("/proc/self/mountinfo", kMaxMountinfo));
  for (const std::string& candidate : UnifiedCgroupMounts(mountinfo)) {
    // statfs reports on whatever is mounted topmost at the path. A cgroup2 mount hidden under a
    // tmpfs therefore shows another magic number and is passed over.
    struct statfs fs {};
    if (::statfs(candidate.c_str(), &fs) == 0 && fs.f_type == CGROUP2_SUPER_MAGIC) return candidate;
  }
  return Error("no cgroup v2 hierarchy is mounted");
}

// Tries the group itself first and climbs only on ENOENT. With just /r present, /r/a/b fails, the
// call for /r/a creates that, and the second mkdir then makes b.
Result<void> CreateCgroup(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0755) == 0) return Ok();
  if (errno == EEXIST) {
    TRY_ASSIGN(struct stat st, Stat(dir));
    if (!S_ISDIR(st.st_mode)) return Errorf("create group {}: not a directory", dir);
    return Ok();
  }
  if (errno != ENOENT) return Error::PathErrno(errno, "create group", dir);
  const std::string parent = DirName(dir);
  // Ends the recursion once DirName can no longer shorten the path.
  if (parent == dir || parent.empty()) return Error::PathErrno(ENOENT, "create group", dir);
  TRY(CreateCgroup(parent));
  // Someone else may create the group between the two mkdir calls, so EEXIST is accepted here too.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Error::PathErrno(errno, "create group", dir);
  return Ok();
}

Result<std::string> ParseProcessCgroup(std::string_view text) {
  for (const std::string& line : Split(text, "\n")) {
    // Dropping three characters removes "0::" and keeps the slash: "0::/init.scope" gives
    // "/init.scope".
    if (line.starts_with("0::/")) return line.substr(3);
  }
  return Error("not in a cgroup v2 group");
}

Result<std::string> ProcessCgroup(pid_t pid) {
  TRY_ASSIGN(std::string text, ReadFileAtMost(fmt::format("/proc/{}/cgroup", pid), 64 * 1024));
  return ParseProcessCgroup(text);
}

Result<void> MoveToCgroup(const std::string& dir, pid_t pid) {
  const std::string procs = JoinPath(dir, "cgroup.procs");
  TRY_ASSIGN(UniqueFd fd, OpenFile(procs, O_WRONLY | O_CLOEXEC));
  // One write per process: the kernel reads one id per write.
  const std::string line = fmt::format("{}\n", pid);
  ssize_t n;
  do {
    n = ::write(fd.get(), line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  // The errno must stay in the error: emptyOut checks it for ESRCH to tell an ended process from a
  // real failure.
  if (n < 0) return Error::Errno(errno, fmt::format("move process {} into group {}", pid, dir));
  return Ok();
}

Result<std::vector<pid_t>> CgroupProcesses(const std::string& dir) {
  TRY_ASSIGN(std::string text, ReadFileAtMost(JoinPath(dir, "cgroup.procs"), kMaxProcsFile));
  std::vector<pid_t> pids;
  for (std::string_view line : Split(text, "\n")) {
    line = TrimSpace(line);
    if (line.empty()) continue;
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), pid);
    // from_chars stops at the first character that is not a digit, so the end is checked as well:
    // "12x" would otherwise pass as 12. Zero is refused too, because written to cgroup.procs it
    // stands for the writer itself.
    if (ec != std::errc() || end != line.data() + line.size() || pid <= 0) {
      return Errorf("group {}: bad process id {}", dir, Quote(line));
    }
    pids.push_back(pid);
  }
  return pids;
}

// moveTo must lie outside the tree of dir; otherwise each round would find the moved processes
// again and the removal would fail.
Result<void> RemoveCgroup(const std::string& dir, const std::string& moveTo) {
  TRY_ASSIGN(bool exists, Exists(dir));
  if (!exists) return Ok();
  for (int round = 0; round < kRemoveRounds; ++round) {
    TRY_ASSIGN(bool empty, emptyOut(dir, moveTo));
    if (empty) break;
  }
  // Also reached when the last round still found processes. If any remain, rmdir fails and the
  // caller gets that error.
  return removeTree(dir);
}

}  // namespace talvoro::base
