// The internal command "talvoro-resolvconf": a crash-safe, conflict-detecting
// in-place rewrite of /etc/resolv.conf and its restore.
//
// The first apply saves the original content and the identity of the file
// (path, link, resolved target, device, inode, mode, owner) in a backup
// record; every write first records the content just before it and the
// content it is about to put, so a later restore or re-apply can tell the
// daemon's own write, even one interrupted halfway, from a change made by
// someone else, and refuses to overwrite the latter. Every refusal keeps the
// backup. The file is rewritten through an open descriptor and truncated, so
// it keeps its inode, owner and permissions, and a symbolic link at the path
// stays a link.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace talvoro::netops {

// The program name the runner executes in the daemon itself.
inline constexpr std::string_view kResolvConfCommand = "talvoro-resolvconf";
// The file the full-tunnel plan rewrites.
inline constexpr std::string_view kResolvConfTarget = "/etc/resolv.conf";

// Most bytes resolv.conf and any new content may hold.
inline constexpr size_t kResolvConfMaxBytes = 65536;
// Most bytes the backup record may take on disk.
inline constexpr size_t kResolvConfBackupMaxBytes = 524288;

// Where a backup goes when the file it describes has become another
// program's: beside the backup, under this suffix, mode 0600. Never read
// again as a backup; each such event replaces the previous one.
inline constexpr std::string_view kResolvConfConflictSuffix = ".conflict";

// Runs one resolv.conf operation:
//   apply <target path> <backup path> <new content>
//   restore <target path> <backup path>
// A restore without a backup file succeeds and touches nothing. A successful
// restore removes the backup. When the file was replaced or rewritten by
// another program since the daemon's last write (or is gone), it is left as
// it is and the backup is set aside (kResolvConfConflictSuffix): a restore
// then counts as done. An apply over such a file records what is there as
// the content to restore (the newest outside content), then writes its own;
// but when the path leads to another file than recorded (a link re-pointed),
// it writes that file and keeps the recorded original as what to restore.
// An apply whose content is already in place, as recorded, writes nothing.
base::Result<void> runResolvConf(const base::Context& ctx, const std::vector<std::string>& args);

// Moves the backup aside (kResolvConfConflictSuffix), durably.
base::Result<void> setResolvConfBackupAside(const std::string& backupPath);

// ---- the pieces of the operation, for its tests ----

// Identity of one file. Mode holds the permission bits in the low nine bits
// plus the flags below; a regular file has no type flag.
struct resolvFileIdentity {
  uint64_t Device = 0;
  uint64_t Inode = 0;
  uint32_t Mode = 0;
  uint32_t UID = 0;
  uint32_t GID = 0;

  friend bool operator==(const resolvFileIdentity&, const resolvFileIdentity&) = default;
};

inline constexpr uint32_t kResolvModeSetuid = 0x800000;
inline constexpr uint32_t kResolvModeSetgid = 0x400000;
inline constexpr uint32_t kResolvModeSticky = 0x100000;
inline constexpr uint32_t kResolvModeSymlink = 0x8000000;

// The backup record, stored as one compact JSON object.
struct resolvConfBackup {
  int Version = 0;
  std::string Path;                        // cleaned target path
  std::string Link;                        // the link text when the path is a symbolic link
  std::string Resolved;                    // the path with every link resolved
  resolvFileIdentity PathIdentity;         // of the path itself (a link stays a link)
  resolvFileIdentity TargetIdentity;       // of the opened file
  base::WallClock::time_point Modified{};  // the target's modification time
  // Contents; nullopt is the absent value, which a valid record never has.
  std::optional<std::string> Original;
  std::string OriginalHash;  // lower-case hexadecimal SHA-256 of Original
  std::optional<std::string> Before;
  std::optional<std::string> After;
};

// The identity of a file from its status.
resolvFileIdentity resolvIdentity(const struct stat& st);

// Path, Link, Resolved, both identities and Modified of the target `path`
// opened as `fd`.
base::Result<resolvConfBackup> inspectResolvConf(const std::string& path, int fd);

// The whole content of the opened file, read from offset 0; more than
// kResolvConfMaxBytes fails with "resolv.conf exceeds size limit".
base::Result<std::string> readResolvData(int fd);

// The backup at `path`: nullopt when there is none.
base::Result<std::optional<resolvConfBackup>> loadResolvConfBackup(const std::string& path);
// Replaces the backup atomically (mode 0600, directory created 0700).
base::Result<void> saveResolvConfBackup(const std::string& path, const resolvConfBackup& record);

// The record's compact JSON encoding, as the backup file holds it.
std::string encodeResolvConfBackup(const resolvConfBackup& record);

// Same path, link, resolved path and identities (times and contents aside).
bool sameResolvIdentity(const resolvConfBackup& a, const resolvConfBackup& b);

// Whether `current` is a state that `before` passes through while it is
// overwritten with `after` from offset 0 and then truncated to its length.
bool resolvWriteMatches(std::string_view current, std::string_view before, std::string_view after);

}  // namespace talvoro::netops
