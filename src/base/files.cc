// Files: bounded reads, user-file checks, atomic replacement, directories.
#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace talvoro::base {

// ---- paths ----

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t dotdots = 0;  // leading ".." kept in a relative path
  size_t pos = 0;
  while (pos < path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    // For the last element end is path.size(), so pos goes one past it and the loop stops.
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // An ordinary element can be cancelled, a kept leading ".." cannot. In "../../a/b/../c" two
      // ".." are kept, so dotdots is 2; at the third, parts holds 4 elements, "b" is popped, and
      // the result is "../../a/c". In a rooted path dotdots stays 0 and a ".." at the root is
      // dropped: "/../x" gives "/x".
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  // A relative path whose elements all cancel, such as "a/..", ends up empty here and means the
  // current directory.
  if (out.empty()) out = ".";
  return out;
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the part handed on, so that "/b" gives "/". Without it the part would be
  // empty and CleanPath would answer ".".
  return CleanPath(path.substr(0, slash + 1));
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The loop above leaves at least one character, so "/" and "//" both arrive here as "/", which
  // has no element after its slash to cut out.
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  // The doubled slash that an "a" ending in one produces is removed by the cleaning. A ".." in b
  // can climb out of a: "/state/" and "../x" give "/x".
  std::string joined(a);
  joined.push_back('/');
  joined.append(b);
  return CleanPath(joined);
}

// ---- status ----

Result<struct stat> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Error::PathErrno(errno, "lstat", path);
  return st;
}

Result<struct stat> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::PathErrno(errno, "stat", path);
  return st;
}

Result<struct stat> Fstat(int fd, std::string_view name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::PathErrno(errno, "stat", name);
  return st;
}

Result<bool> Exists(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  // ENOENT alone counts as absence. A path that runs through a regular file gives ENOTDIR, which
  // goes back as an error.
  if (errno == ENOENT) return false;
  return Error::PathErrno(errno, "lstat", path);
}

Result<std::string> ReadLink(const std::string& path) {
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return Error::PathErrno(errno, "readlink", path);
    // readlink cuts a long text short without saying so and adds no terminator. A result that
    // fills the buffer may therefore be incomplete, so it is read again into one twice the size.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> RealPath(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, so it has to be released with
  // free once it has been copied.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return Error::PathErrno(errno, "realpath", path);
  return std::string(resolved.get());
}

std::string PermString(mode_t mode) {
  static constexpr char kLetters[] = "rwxrwxrwx";
  std::string out = "-";
  for (int i = 0; i < 9; ++i) {
    // i = 0 tests bit 8 (0400, read for the owner) and i = 8 tests bit 0 (0001). For 0640 bits 8,
    // 7 and 5 are set, which gives "-rw-r-----".
    out.push_back((mode & (1u << (8 - i))) != 0 ? kLetters[i] : '-');
  }
  return out;
}

std::string FileModeString(mode_t mode) {
  std::string type;
  // The order of these tests is the order of the letters in the result. A character device passes
  // two of them and gets "D" and then "c", a block device just "D"; a sticky directory becomes
  // "dt".
  if (S_ISDIR(mode)) type += 'd';
  if (S_ISLNK(mode)) type += 'L';
  if (S_ISBLK(mode) || S_ISCHR(mode)) type += 'D';
  if (S_ISFIFO(mode)) type += 'p';
  if (S_ISSOCK(mode)) type += 'S';
  if ((mode & S_ISUID) != 0) type += 'u';
  if ((mode & S_ISGID) != 0) type += 'g';
  if (S_ISCHR(mode)) type += 'c';
  if ((mode & S_ISVTX) != 0) type += 't';
  std::string perm = PermString(mode);
  if (type.empty()) return perm;
  // The "-" that PermString puts in front stands for "no type letter", so it is dropped once there
  // is one.
  return type + perm.substr(1);
}

// ---- descriptors ----

Result<UniqueFd> OpenFile(const std::string& path, int flags, mode_t mode) {
  for (;;) {
    // O_CLOEXEC is set in the open itself, so there is no moment at which another thread's fork
    // and exec could inherit the descriptor.
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return Error::PathErrno(errno, "open", path);
  }
}

Result<std::string> ReadAtMost(int fd, size_t limit, std::string_view name) {
  // One byte past the limit tells "exactly at the limit" from "beyond it".
  const size_t want = limit < SIZE_MAX ? limit + 1 : limit;
  // The buffer grows by chunks instead of being made `want` bytes long at once, so a generous
  // limit costs nothing when the file is small.
  constexpr size_t kChunk = 64 * 1024;
  std::string out;
  while (out.size() < want) {
    size_t have = out.size();
    // With a limit of 16, want is 17. A 17-byte file fills all 17 and fails below; a 16-byte file
    // leaves one byte to ask for, and that read returns 0 and ends the loop.
    size_t step = std::min(kChunk, want - have);
    out.resize(have + step);
    ssize_t n = ::read(fd, out.data() + have, step);
    if (n < 0) {
      // Kept before the resize, so that nothing called in between can change it.
      int err = errno;
      out.resize(have);
      if (err == EINTR) continue;
      return Error::PathErrno(err, "read", name);
    }
    // A short read is not taken for the end: the buffer is cut to what came, and the loop goes on
    // until read returns 0 or `want` is reached.
    out.resize(have + static_cast<size_t>(n));
    if (n == 0) break;
  }
  if (out.size() > limit) {
    return Error(fmt::format("{} exceeds {} bytes", name, limit), Code::kTooLarge);
  }
  return out;
}

Result<std::string> ReadFileAtMost(const std::string& path, size_t limit) {
  TRY_ASSIGN(UniqueFd fd, OpenFile(path, O_RDONLY));
  return ReadAtMost(fd.get(), limit, path);
}

Result<void> WriteFully(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::PathErrno(errno, "write", name);
    }
    // write may take fewer bytes than it was given; the next round carries on with the rest. Empty
    // data makes no system call at all.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Result<void> WriteFullyAt(int fd, std::string_view data, off_t offset, std::string_view name) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::PathErrno(errno, "write", name);
    }
    data.remove_prefix(static_cast<size_t>(n));
    // The offset moves along with the data, or the rest after a short write would land on top of
    // the part already written.
    offset += n;
  }
  return Ok();
}

Result<void> SyncFd(int fd, std::string_view name) {
  if (::fsync(fd) != 0) return Error::PathErrno(errno, "sync", name);
  return Ok();
}

Result<void> CloseFd(UniqueFd& fd, std::string_view name) {
  // A descriptor already closed or released is no error, so closing the same UniqueFd twice is
  // allowed.
  if (!fd.valid()) return Ok();
  // close(2) must not be retried on EINTR: the descriptor is gone either way.
  if (::close(fd.Release()) != 0) return Error::PathErrno(errno, "close", name);
  return Ok();
}

// ---- user files ----

Result<void> ValidateUserFileInfo(const struct stat& st, std::string_view label) {
  // Tested before the file type, or a link would be reported as "not regular". It can match only
  // when the record comes from lstat, since stat and fstat describe what a link leads to.
  if (S_ISLNK(st.st_mode)) return Errorf("{} must not be a symlink", label);
  if (!S_ISREG(st.st_mode)) {
    return Errorf("{} is not regular: {}", label, FileModeString(st.st_mode));
  }
  // Just the six bits for group and others count. The owner's bits and set-user-ID pass, so 0400
  // and 04700 are both accepted.
  if ((st.st_mode & 0077) != 0) {
    return Errorf("{} has unsafe permissions: {}", label, PermString(st.st_mode));
  }
  return Ok();
}

Result<UniqueFd> OpenUserFile(const std::string& path, std::string_view label) {
  TRY_ASSIGN(struct stat before, Lstat(path));
  TRY(ValidateUserFileInfo(before, label));
  // O_NOFOLLOW refuses a link swapped in since the check; O_NONBLOCK keeps a
  // swapped-in pipe from blocking the open (the checks below refuse it).
  auto opened = OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!opened.ok()) {
    // With O_NOFOLLOW a link as the last element fails with ELOOP. It gets the same words as the
    // first check's refusal, so the caller sees one message whenever the link appeared.
    if (IsErrno(opened.error(), ELOOP)) return Errorf("{} must not be a symlink", label);
    return std::move(opened).error();
  }
  UniqueFd fd = std::move(opened).value();
  TRY_ASSIGN(struct stat after, Fstat(fd.get(), path));
  TRY(ValidateUserFileInfo(after, label));
  // Another private regular file put at the path between lstat and open would pass both checks of
  // type and mode. Device and inode together identify a file, so comparing them notices the
  // exchange.
  if (after.st_dev != before.st_dev || after.st_ino != before.st_ino) {
    return Errorf("{} changed while opening", label);
  }
  // O_NONBLOCK was wanted for the open alone, and the caller gets a descriptor without it. A
  // failure to clear it is not reported.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

Result<std::string> ReadUserFile(const std::string& path, std::string_view label, size_t limit) {
  TRY_ASSIGN(UniqueFd fd, OpenUserFile(path, label));
  auto content = ReadAtMost(fd.get(), limit, path);
  // ReadAtMost words this error with the path; it is made anew so that the message starts with the
  // label, and the code is kept for callers that test it. Other errors pass unchanged.
  if (!content.ok() && Is(content.error(), Code::kTooLarge)) {
    return Error(fmt::format("{} exceeds {} bytes", label, limit), Code::kTooLarge);
  }
  return content;
}

// ---- writing ----

namespace {

// A temporary file's name around its random part: mkostemps' six letters
// and digits.
struct tempName {
  // Views into the pattern given to parseTempPattern, so that text must outlive the tempName.
  std::string_view prefix, suffix;
  static constexpr size_t kRandom = 6;

  bool Matches(std::string_view name) const {
    // The exact length comes first: it leaves six characters for the middle and keeps prefix and
    // suffix from overlapping. For ".device-*.tmp" a name must have 8 + 6 + 4 = 18 characters.
    if (name.size() != prefix.size() + kRandom + suffix.size()) return false;
    if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
    // The lambda takes an unsigned char because isalnum is undefined for the negative values that
    // a plain char can hold.
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()),
                       name.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                       [](unsigned char c) { return std::isalnum(c) != 0; });
  }
};

Result<tempName> parseTempPattern(std::string_view tempPattern) {
  tempName name{tempPattern, {}};
  // The last "*" splits the pattern: ".x-*.tmp" gives ".x-" and ".tmp". Without one the whole
  // pattern is the prefix and the suffix stays empty.
  if (size_t star = tempPattern.rfind('*'); star != std::string_view::npos) {
    name.prefix = tempPattern.substr(0, star);
    name.suffix = tempPattern.substr(star + 1);
  }
  // A separator would put the temporary file in another directory, perhaps on another file system,
  // where rename cannot replace the target. RemoveTemporaries compares with bare entry names and
  // could not match it either.
  if (name.prefix.find('/') != std::string_view::npos || name.suffix.find('/') != std::string_view::npos) {
    return Errorf("temporary file pattern contains a path separator: {}", tempPattern);
  }
  return name;
}

}  // namespace

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, std::string_view tempPattern,
                             mode_t mode) {
  const std::string dir = DirName(path);
  TRY_ASSIGN(tempName parts, parseTempPattern(tempPattern));
  const std::string_view prefix = parts.prefix, suffix = parts.suffix;
  std::string temp = JoinPath(dir, fmt::format("{}XXXXXX{}", prefix, suffix));
  // mkostemps writes the name it chose over the six X's in temp, so from here on temp is the real
  // name, for rename, unlink and messages. The suffix length tells it where the X's end.
  int raw = ::mkostemps(temp.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (raw < 0) {
    // No file was made, so the message shows the pattern with its "*" instead of a random name.
    return Error::PathErrno(errno, "open", JoinPath(dir, fmt::format("{}*{}", prefix, suffix)));
  }
  UniqueFd fd(raw);
  // Every failure from here on takes the temporary file away.
  auto fail = [&temp](Error err) -> Result<void> {
    ::unlink(temp.c_str());
    return err;
  };

  // Set on the descriptor before the data is written and before the rename, so the file does not
  // appear at the path with any other mode.
  if (::fchmod(fd.get(), mode) != 0) return fail(Error::PathErrno(errno, "chmod", temp));
  // All three are attempted; the first failure is the one reported.
  Result<void> written = WriteFully(fd.get(), data, temp);
  // The data must reach the disk before the rename does, or a crash could leave the path naming a
  // file whose contents were lost.
  Result<void> synced = SyncFd(fd.get(), temp);
  Result<void> closed = CloseFd(fd, temp);
  for (const Result<void>* step : {&written, &synced, &closed}) {
    if (!step->ok()) return fail(step->error());
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return fail(Error::PathErrno(errno, "rename", temp + " " + path));
  }
  // The rename has taken the temporary name away, so there is nothing for fail to remove. An error
  // from here does not mean the old file is still there: the new one is already at the path.
  return SyncDir(dir);
}

Result<void> WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  TRY_ASSIGN(UniqueFd fd, OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode));
  // The mode given to open applies to a file it creates, and the creation mask cuts it. This call
  // covers both that and a file that existed before.
  if (::fchmod(fd.get(), mode) != 0) return Error::PathErrno(errno, "chmod", path);
  // O_TRUNC has already emptied the file, so a write that fails here leaves part of the new
  // content and none of the old. WriteFileAtomic is the one that keeps the old content.
  TRY(WriteFully(fd.get(), data, path));
  return CloseFd(fd, path);
}

Result<void> MkdirAll(const std::string& path, mode_t mode) {
  // Refused before CleanPath, which would turn "" into "." and so report success.
  if (path.empty()) return Error::PathErrno(ENOENT, "mkdir", path);
  const std::string clean = CleanPath(path);
  struct stat st {};
  // stat follows links, so a symbolic link to a directory counts as that directory.
  if (::stat(clean.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Error::PathErrno(ENOTDIR, "mkdir", clean);
  }
  const std::string parent = DirName(clean);
  // DirName gives "/" and "." back unchanged, so this test ends the recursion there.
  if (parent != clean) TRY(MkdirAll(parent, mode));
  if (::mkdir(clean.c_str(), mode) != 0) {
    // Kept because the stat below sets errno anew, and the error to report is mkdir's.
    int err = errno;
    // Made by someone else meanwhile: theirs, so its mode is left alone.
    if (::stat(clean.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Error::PathErrno(err, "mkdir", clean);
  }
  if (::chmod(clean.c_str(), mode) != 0) return Error::PathErrno(errno, "chmod", clean);
  return Ok();
}

Result<void> CheckPrivateDir(const std::string& path, std::string_view label) {
  TRY_ASSIGN(struct stat st, Lstat(path));
  if (S_ISLNK(st.st_mode)) return Errorf("{} {} must not be a symlink", label, path);
  if (!S_ISDIR(st.st_mode)) return Errorf("{} {} is not a directory: {}", label, path, FileModeString(st.st_mode));
  if (st.st_uid != ::geteuid()) {
    return Errorf("{} {} is owned by uid {}, not {}", label, path, st.st_uid, ::geteuid());
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Errorf("{} {} is writable by group or others: {}", label, path, FileModeString(st.st_mode));
  }
  return Ok();
}

namespace {

// Whether `dir` (cleaned, absolute) is `top` or below it.
bool within(const std::string& dir, const std::string& top) {
  // The added "/" keeps "/ab" from counting as below "/a". The root needs its own test, since "/"
  // + "/" is the start of no cleaned path.
  return top == "/" || dir == top || dir.starts_with(top + "/");
}

// The elements of a path, in order ("." and empty ones dropped).
std::vector<std::string> pathElements(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view e = path.substr(i, j - i);
    // ".." is kept, unlike in CleanPath. After a link it means the parent of the directory the
    // link led to, which is known only during the walk.
    if (!e.empty() && e != ".") out.emplace_back(e);
    i = j + 1;
  }
  return out;
}

}  // namespace

// Walks the path element by element, the way the kernel looks it up. dir is the directory reached
// so far, free of links, and rest holds the elements still to come. A directory is checked before
// a name is looked up in it; a link is not entered but replaced by the elements of its text.
Result<void> CheckRootOwnedPath(const std::string& path, const std::string& trustedTop) {
  // As the kernel resolves links.
  constexpr int kMaxLinks = 40;
  if (!path.starts_with("/")) return Errorf("{}: not an absolute path", path);
  const std::string top = CleanPath(trustedTop);
  auto checkDir = [&](const std::string& dir, const struct stat& st) -> Result<void> {
    if (!within(dir, top)) return Ok();
    if (st.st_uid != 0) return Errorf("{}: directory {} is owned by uid {}, not root", path, dir, st.st_uid);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return Errorf("{}: directory {} is writable by group or others: {}", path, dir, FileModeString(st.st_mode));
    }
    return Ok();
  };
  // The root is no element of the path, so the loop would not check it; an absolute link also
  // starts again from it.
  TRY_ASSIGN(struct stat root, Lstat("/"));
  TRY(checkDir("/", root));
  std::vector<std::string> rest = pathElements(path);
  std::reverse(rest.begin(), rest.end());  // the next element at the back
  std::string dir = "/";
  int links = 0;
  while (!rest.empty()) {
    std::string name = std::move(rest.back());
    rest.pop_back();
    // Up to a directory already passed (or above the trusted top).
    if (name == "..") {
      dir = DirName(dir);
      continue;
    }
    std::string next = JoinPath(dir, name);
    TRY_ASSIGN(struct stat st, Lstat(next));
    if (S_ISLNK(st.st_mode)) {
      // Counting is what ends a cycle such as a -> b -> a: the 41st link is refused.
      if (++links > kMaxLinks) return Errorf("{}: too many levels of symbolic links", path);
      TRY_ASSIGN(std::string text, ReadLink(next));
      // The link's own elements come before what was left.
      std::vector<std::string> more = pathElements(text);
      // Added in reverse because the next element is taken from the back. For "../run/resolv.conf"
      // the vector gains "resolv.conf", "run", "..", and ".." comes off first.
      rest.insert(rest.end(), more.rbegin(), more.rend());
      // A relative link starts from the directory that holds it, so dir stays as it is; an
      // absolute one starts over at the root.
      if (text.starts_with("/")) dir = "/";
      continue;
    }
    // Reached when the last element is not a link. A link in last place has just refilled rest, so
    // its target is walked and the directories on that way are checked too.
    if (rest.empty()) break;  // the file itself
    TRY(checkDir(next, st));
    dir = std::move(next);
  }
  return Ok();
}

Result<void> SyncDir(const std::string& path) {
  TRY_ASSIGN(UniqueFd fd, OpenFile(path, O_RDONLY | O_DIRECTORY));
  // The descriptor is closed even when the flush fails, and the flush error is the one reported
  // first.
  Result<void> synced = SyncFd(fd.get(), path);
  Result<void> closed = CloseFd(fd, path);
  TRY(synced);
  return closed;
}

Result<bool> RemoveIfExists(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return Error::PathErrno(errno, "remove", path);
}

Result<int> RemoveTemporaries(const std::string& dir, std::string_view tempPattern) {
  TRY_ASSIGN(tempName parts, parseTempPattern(tempPattern));
  std::unique_ptr<DIR, int (*)(DIR*)> entries(::opendir(dir.c_str()), ::closedir);
  if (!entries) {
    if (errno == ENOENT) return 0;
    return Error::PathErrno(errno, "open", dir);
  }
  std::vector<std::string> found;
  for (;;) {
    // readdir returns null both at the end and on an error. Clearing errno before each call is
    // what tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(entries.get());
    if (entry == nullptr) {
      if (errno != 0) return Error::PathErrno(errno, "read", dir);
      break;
    }
    // Only what mkostemps makes: a regular file, never a link or a
    // directory someone named alike.
    struct stat st {};
    // The name is tested first, which spares a status call for every other entry. An entry that
    // vanished since it was read fails fstatat and is skipped.
    if (!parts.Matches(entry->d_name) ||
        ::fstatat(::dirfd(entries.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    // Names are collected and removed after the scan, so the directory is not changed while
    // readdir goes through it.
    found.emplace_back(entry->d_name);
  }
  int removed = 0;
  for (const std::string& name : found) {
    // A file that someone else removed meanwhile is not counted; any other failure ends the work
    // and leaves the remaining files.
    TRY_ASSIGN(bool gone, RemoveIfExists(JoinPath(dir, name)));
    removed += gone ? 1 : 0;
  }
  return removed;
}

}  // namespace talvoro::base
