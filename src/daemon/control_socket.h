// The daemon's single-instance lock and its control socket file.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "base/error.h"
#include "base/fd.h"

namespace talvoro::daemon {

// Holds the open, exclusively locked lock file. The file stays on disk.
class daemonLock {
 public:
  daemonLock() = default;
  explicit daemonLock(base::UniqueFd file) : file_(std::move(file)) {}
  daemonLock(daemonLock&&) noexcept = default;
  daemonLock& operator=(daemonLock&&) noexcept = default;
  ~daemonLock() { (void)Close(); }

  // Releases the lock and closes the file; a second call does nothing.
  base::Result<void> Close();

 private:
  base::UniqueFd file_;
};

// Takes the exclusive lock on `path` and writes the process id into it.
base::Result<daemonLock> acquireDaemonLock(const std::string& path);

// Removes a stale control socket; refuses anything that is not a socket.
base::Result<void> removeSocketPath(const std::string& path);

// Group lookup: a decimal id as is, otherwise the system group database.
base::Result<gid_t> defaultLookupGroupID(const std::string& group);

// Changes the group of `path` (owner unchanged), retrying on EINTR.
base::Result<void> defaultChownSocket(const std::string& path, gid_t gid);

}  // namespace talvoro::daemon
