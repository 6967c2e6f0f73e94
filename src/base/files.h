// Files: bounded reads, safe opening of user files, atomic replacement,
// directory creation with explicit modes, and thin system-call wrappers
// whose errors read "<op> <path>: <reason>".
//
// System-call failures are Error::PathErrno values, so a missing file is
// testable with Is(err, Code::kNotFound) and the errno with IsErrno. A read
// beyond its limit fails with Code::kTooLarge.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace talvoro::base {

// ---- paths (lexical only, no file-system access) ----

// The shortest equivalent path: repeated separators, "." and ".." resolved
// lexically; "" gives "."; a trailing separator is dropped except for "/".
std::string CleanPath(std::string_view path);
// Everything before the last separator, cleaned: "/a/b" -> "/a",
// "/a/b/" -> "/a/b", "b" -> ".", "/" -> "/".
std::string DirName(std::string_view path);
// The last element: "/a/b/" -> "b", "/" -> "/", "" -> ".".
std::string BaseName(std::string_view path);
// Elements joined by "/" and cleaned; empty elements are skipped.
std::string JoinPath(std::string_view a, std::string_view b);

// ---- status ----

// The status of the path itself (a final symbolic link is not followed).
Result<struct stat> Lstat(const std::string& path);
// The status following symbolic links.
Result<struct stat> Stat(const std::string& path);
// The status of an open descriptor; `name` labels the error.
Result<struct stat> Fstat(int fd, std::string_view name);
// Whether something (of any kind, a dangling link too) is at the path.
// Absence is false, not an error; other status errors are returned.
Result<bool> Exists(const std::string& path);
// The text of the symbolic link at the path, as written (not resolved);
// errors read "readlink <path>: ..." (EINVAL when it is not a link).
Result<std::string> ReadLink(const std::string& path);
// The absolute path with every symbolic link, "." and ".." resolved; every
// element must exist. Errors read "realpath <path>: ...".
Result<std::string> RealPath(const std::string& path);

// The mode in the ls-like form messages print: type letters ("d"
// directory, "L" symbolic link, "D" device, "p" pipe, "S" socket, "u"
// set-user-ID, "g" set-group-ID, "c" character device, "t" sticky) or "-"
// when none apply, then the nine permission letters: "-rw-r--r--",
// "drwx------", "Lrwxrwxrwx", "Dcrw-rw-rw-".
std::string FileModeString(mode_t mode);
// Only the nine permission bits in the same form: "-rw-r-----".
std::string PermString(mode_t mode);

// ---- descriptors ----

// open(2) with O_CLOEXEC added, retried while interrupted; errors read
// "open <path>: ...".
Result<UniqueFd> OpenFile(const std::string& path, int flags, mode_t mode = 0);

// Reads from the descriptor's current offset to its end, at most `limit`
// bytes. More than `limit` bytes fails with Code::kTooLarge and the text
// "<name> exceeds <limit> bytes" (callers that need their own wording test
// the code and write their message). Read errors read "read <name>: ...".
// Meant for files and other sources that do not block.
Result<std::string> ReadAtMost(int fd, size_t limit, std::string_view name);
// The same for a path opened read-only (following links); the name in
// messages is the path.
Result<std::string> ReadFileAtMost(const std::string& path, size_t limit);

// Writes all of `data` at the current offset (short writes continued).
Result<void> WriteFully(int fd, std::string_view data, std::string_view name);
// Writes all of `data` at `offset` without moving the file offset.
Result<void> WriteFullyAt(int fd, std::string_view data, off_t offset, std::string_view name);
// fsync(2); errors read "sync <name>: ...".
Result<void> SyncFd(int fd, std::string_view name);
// Closes the descriptor and reports the close error ("close <name>: ...");
// the descriptor is released either way.
Result<void> CloseFd(UniqueFd& fd, std::string_view name);

// ---- user files ----

// A file taken from a user's directory is refused when it is a symbolic
// link, not a regular file, or has any permission bit for group or others.
// `label` starts every message, for example "session file":
//   "<label> must not be a symlink"
//   "<label> is not regular: <FileModeString>"
//   "<label> has unsafe permissions: <PermString>"   (any of 0o077 set)
//   "<label> changed while opening"                  (another file was opened)
//   "<label> exceeds <limit> bytes"                  (Code::kTooLarge)

// The checks above on a status record (for callers that stat themselves).
Result<void> ValidateUserFileInfo(const struct stat& st, std::string_view label);
// Opens the file read-only after checking the path's own status, without
// following a link (O_NOFOLLOW), then checks the opened file again and that
// it is the same file (device and inode). A missing file gives the lstat
// error unchanged ("lstat <path>: No such file or directory", kNotFound).
Result<UniqueFd> OpenUserFile(const std::string& path, std::string_view label);
// OpenUserFile, then reads at most `limit` bytes.
Result<std::string> ReadUserFile(const std::string& path, std::string_view label, size_t limit);

// ---- writing ----

// Replaces `path` atomically: a temporary file in the same directory
// (created with mode 0600, then given `mode` with fchmod, so the creation
// mask has no say), written, flushed with fsync and closed, renamed over the
// path, then the directory flushed. The temporary file's name is
// `tempPattern` with its last "*" replaced by a random part (appended when
// there is no "*"): ".netops-state-", ".device-*.tmp". The directory must
// exist. The temporary file is removed on every failure; the first of the
// write, flush and close errors is returned, else the rename error, else
// the directory flush error. A symbolic link at the path is replaced, not
// followed.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, std::string_view tempPattern,
                             mode_t mode = 0600);

// Writes the file in place: created if missing, truncated, written, and
// its mode set to `mode` (so a file created earlier with wider permissions
// is narrowed). A symbolic link at the path is refused (ELOOP), never
// followed. No fsync.
Result<void> WriteFile(const std::string& path, std::string_view data, mode_t mode = 0600);

// Creates the directory and its missing parents. Each directory created
// here gets exactly `mode` (chmod after mkdir, so the creation mask has no
// say); existing directories are left as they are. Something other than a
// directory in the way fails with "mkdir <path>: Not a directory".
Result<void> MkdirAll(const std::string& path, mode_t mode);

// A directory that holds a process's own state must be one that no one else
// can swap or fill: a real directory (not a symbolic link), owned by the
// effective user, with no write bit for group or others. `label` and the
// path start every message, for example "state directory /var/lib/x":
//   "<label> <path> must not be a symlink"
//   "<label> <path> is not a directory: <FileModeString>"
//   "<label> <path> is owned by uid <uid>, not <euid>"
//   "<label> <path> is writable by group or others: <FileModeString>"
// A missing directory gives the lstat error unchanged (kNotFound).
Result<void> CheckPrivateDir(const std::string& path, std::string_view label);

// A path that a process running as root writes through must lead only
// through directories that no one but root can change, or another user
// could re-point it (swap the file, or a link on the way) at a file of
// root's. Every directory in which a name of the path is looked up, those
// reached through symbolic links included, must be owned by root and have
// no write bit for group or others (a sticky world-writable directory like
// /tmp is writable by others too). The final element itself may be anything.
// Directories above `trustedTop` are taken as they are (a test runs below a
// temporary directory). Messages:
//   "<path>: directory <dir> is owned by uid <uid>, not root"
//   "<path>: directory <dir> is writable by group or others: <FileModeString>"
//   "<path>: too many levels of symbolic links"
// and the lstat and readlink errors unchanged (a missing element is
// kNotFound). A relative path is an error.
Result<void> CheckRootOwnedPath(const std::string& path, const std::string& trustedTop = "/");

// Flushes a directory (after a rename or removal inside it): open read-only,
// fsync, close.
Result<void> SyncDir(const std::string& path);

// Removes a file; a missing one is success (false). Returns whether a file
// was removed.
Result<bool> RemoveIfExists(const std::string& path);

// Removes the temporary files that WriteFileAtomic with `tempPattern` made
// in `dir` and never renamed: the ones a crash between the two left behind,
// which nothing else ever reads or removes. Only regular files whose name
// fits the pattern go; a missing directory has none. Returns how many were
// removed. Call it only where no write with the same pattern can be under
// way, or that write loses its file.
Result<int> RemoveTemporaries(const std::string& dir, std::string_view tempPattern);

}  // namespace talvoro::base
