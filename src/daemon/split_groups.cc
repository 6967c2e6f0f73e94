// The split-tunnel group in the unified hierarchy.
#include "daemon/split_groups.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/cgroup.h"
#include "base/files.h"
#include "base/strings.h"

namespace talvoro::daemon {

namespace {

// Whether the process behind a process descriptor has ended.
bool ended(int pidfd) {
  struct pollfd p {
    pidfd, POLLIN, 0
  };
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

}  // namespace

SplitGroups::SplitGroups(netops::SplitMode mode, std::string base, Finder finder)
    : mode_(mode),
      base_(std::move(base)),
      path_(fmt::format("{}/{}", base_, netops::SplitModeName(mode))),
      finder_(finder ? std::move(finder) : Finder(base::FindUnifiedCgroup)) {}

base::Result<std::string> SplitGroups::Directory() const {
  TRY_ASSIGN(std::string root, finder_());
  return base::JoinPath(root, path_);
}

base::Result<void> SplitGroups::Ensure() const {
  TRY_ASSIGN(std::string dir, Directory());
  return base::CreateCgroup(dir);
}

base::Result<pid_t> SplitGroups::Admit(const ipc::Peer& peer) const {
  if (peer.pid <= 0) return base::Error("the requesting process is unknown");
  if (peer.pidfd >= 0 && ended(peer.pidfd)) return base::Error("the requesting process has ended");
  TRY(Ensure());
  TRY_ASSIGN(std::string dir, Directory());
  TRY(base::MoveToCgroup(dir, peer.pid));
  // Its id may have gone to another process only once it ended; a process
  // that is still running kept it through the move.
  if (peer.pidfd >= 0 && ended(peer.pidfd)) return base::Error("the requesting process has ended");
  return peer.pid;
}

base::Result<void> SplitGroups::Remove() const {
  TRY_ASSIGN(std::string root, finder_());
  TRY(base::RemoveCgroup(base::JoinPath(root, path_), root));
  // The parent may hold the other mode's group or groups of someone else.
  const std::string parent = base::JoinPath(root, base_);
  if (::rmdir(parent.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EBUSY) {
    return base::Error::PathErrno(errno, "remove group", parent);
  }
  return base::Ok();
}

base::Result<void> SplitGroups::CheckWritable() const {
  TRY_ASSIGN(std::string root, finder_());
  std::string dir = base::JoinPath(root, path_);
  while (dir != root && base::DirName(dir) != dir && ::access(dir.c_str(), F_OK) != 0) dir = base::DirName(dir);
  for (const std::string& path : {dir, base::JoinPath(root, "cgroup.procs")}) {
    if (::access(path.c_str(), W_OK) == 0) continue;
    if (errno == EROFS) {
      return base::Errorf(
          "the unified cgroup hierarchy at {} is read-only for the daemon: under systemd, enable the drop-in {} "
          "(talvorod(8))",
          root, kSystemdDropIn);
    }
    return base::Error::PathErrno(errno, "access", path);
  }
  return base::Ok();
}

base::Result<void> SplitGroups::CheckVisibleToNft(std::string_view nftRoot) const {
  TRY_ASSIGN(std::string root, finder_());
  auto mine = base::Stat(root);
  if (!mine.ok()) return base::Wrap(mine.error(), "unified cgroup hierarchy");
  auto seen = base::Stat(std::string(nftRoot));
  if (seen.ok() && seen->st_dev == mine->st_dev && seen->st_ino == mine->st_ino) return base::Ok();
  return base::Errorf(
      "nft resolves cgroup paths below {}, but the unified cgroup hierarchy is mounted at {}: mount it at {} "
      "in the daemon's mount namespace (for example BindPaths={}:{} in its service) or use -kill-switch iptables",
      nftRoot, root, nftRoot, root, nftRoot);
}

}  // namespace talvoro::daemon
