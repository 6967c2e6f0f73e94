// Lock file, stale socket removal and socket group handling.
#include "daemon/control_socket.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <vector>

#include "base/files.h"
#include "base/strings.h"

namespace talvoro::daemon {

using base::Error;
using base::Result;

// Keeps one daemon per lock file and prepares the path and group of its control socket. The lock
// is an flock on an open descriptor, which acquireDaemonLock hands to a daemonLock, so it lasts
// until Close or the destructor runs. removeSocketPath neither takes that lock nor tests for a
// listener, so a caller must hold the lock before removing a socket. The gid from
// defaultLookupGroupID fits defaultChownSocket.
Result<void> daemonLock::Close() {
  if (!file_.valid()) return base::Ok();
  std::vector<Error> errs;
  if (flock(file_.get(), LOCK_UN) != 0) errs.push_back(Error::Errno(errno, "unlock daemon lock"));
  // Release empties file_ before the close, so the destructor cannot close the same descriptor
  // number twice, even after an error here.
  if (::close(file_.Release()) != 0) errs.push_back(Error::Errno(errno, "close daemon lock"));
  if (!errs.empty()) return base::Join(errs);
  return base::Ok();
}

Result<daemonLock> acquireDaemonLock(const std::string& path) {
  if (base::TrimSpace(path).empty()) return Error("daemon lock path is empty");
  TRY(base::MkdirAll(base::DirName(path), 0750));
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return Error::PathErrno(errno, "open", path);
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) {
      return Error(fmt::format("another talvorod instance already holds {}", path), base::Code::kWouldBlock);
    }
    return base::Wrap(Error::Errno(err, "flock"), fmt::format("acquire daemon lock {}", path));
  }
  // Closing the only descriptor on a failure below also drops the lock.
  std::string pid = fmt::format("{}\n", getpid());
  if (ftruncate(fd.get(), 0) != 0) return Error::PathErrno(errno, "truncate", path);
  if (pwrite(fd.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    return Error::PathErrno(errno == 0 ? EIO : errno, "write", path);
  }
  return daemonLock(std::move(fd));
}

Result<void> removeSocketPath(const std::string& path) {
  struct stat st {};
  // lstat examines a symlink itself, so a link to a socket is refused below.
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Ok();
    return Error::PathErrno(errno, "lstat", path);
  }
  if (!S_ISSOCK(st.st_mode)) return base::Errorf("refusing to remove non-socket path: {}", path);
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return Error::PathErrno(errno, "remove", path);
  return base::Ok();
}

Result<gid_t> defaultLookupGroupID(const std::string& group) {
  std::string name(base::TrimSpace(group));
  if (name.empty()) return Error("socket group is empty");
  int64_t id = 0;
  const char* first = name.data();
  const char* last = name.data() + name.size();
  // The whole name must parse: "12ab", or digits too large for int64_t, go on to the name lookup.
  if (auto [ptr, ec] = std::from_chars(first, last, id); ec == std::errc() && ptr == last) {
    if (id < 0) return base::Errorf("socket group id must be non-negative: {}", id);
    // The highest id accepted is 4294967294; one more would become the gid -1, which chown takes
    // as "leave unchanged".
    if (id > static_cast<int64_t>(UINT32_MAX - 1)) {
      return base::Errorf("socket group id out of range: {}", id);
    }
    return static_cast<gid_t>(id);
  }
  struct group grp {};
  struct group* found = nullptr;
  std::vector<char> buf(16384);
  int rc;
  // ERANGE means the entry did not fit. The buffer doubles from 16 KiB to at most 4 MiB, then
  // ERANGE is reported as an error.
  while ((rc = getgrnam_r(name.c_str(), &grp, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 22)) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0) {
    return base::Wrap(Error::Errno(rc, "getgrnam"), fmt::format("lookup socket group {}", base::Quote(name)));
  }
  // A missing group is no failure to getgrnam_r: it returns 0 and a null result.
  if (found == nullptr) {
    return base::Wrap(Error(fmt::format("group: unknown group {}", name), base::Code::kNotFound),
                      fmt::format("lookup socket group {}", base::Quote(name)));
  }
  return found->gr_gid;
}

Result<void> defaultChownSocket(const std::string& path, gid_t gid) {
  int rc;
  do {
    rc = ::chown(path.c_str(), static_cast<uid_t>(-1), gid);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Error::PathErrno(errno, "chown", path);
  return base::Ok();
}

}  // namespace talvoro::daemon
