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
  if (peer.pidfd < 0) return admitByPid(peer);
  if (peer.pidfd >= 0 && ended(peer.pidfd)) return base::Error("the requesting process has ended");
  TRY(Ensure());
  TRY_ASSIGN(std::string dir, Directory());
  TRY(base::MoveToCgroup(dir, peer.pid));
  // Its id may have gone to another process only once it ended; a process
  // that is still running kept it through the move.
  if (peer.pidfd >= 0 && ended(peer.pidfd)) return base::Error("the requesting process has ended");
  return peer.pid;
}

base::Result<pid_t> SplitGroups::admitByPid(const ipc::Peer& peer) const {
  auto opened = openProcess(peer.pid);
  if (!opened.ok()) {
    if (base::IsErrno(opened.error(), ESRCH)) return base::Error("the requesting process has ended");
    return base::Wrap(opened.error(), fmt::format("cannot make sure process {} is the requester's", peer.pid));
  }
  const int pidfd = opened->get();
  TRY(checkOwnProcess(peer, pidfd));
  // The checked process's group when it still runs after the move, which
  // the check after the move tells.
  auto origin = groupOf(peer.pid);
  if (!origin.ok()) {
    if (ended(pidfd)) return base::Error("the requesting process has ended");
    return base::Wrap(origin.error(), fmt::format("group of process {}", peer.pid));
  }
  TRY(Ensure());
  TRY_ASSIGN(std::string root, finder_());
  TRY_ASSIGN(std::string dir, Directory());
  if (auto moved = base::MoveToCgroup(dir, peer.pid); !moved.ok()) {
    if (ended(pidfd)) return base::Error("the requesting process has ended");
    return moved.error();
  }
  // The pid may have gone to another process between the check and the
  // move: whatever was moved goes back to the group read before the move.
  if (auto again = checkOwnProcess(peer, pidfd); !again.ok()) {
    auto back = base::MoveToCgroup(base::JoinPath(root, *origin), peer.pid);
    if (!back.ok() && back.error().sys_errno() != ESRCH) {
      return base::Join({again.error(), base::Wrap(back.error(), "move it back")});
    }
    return again.error();
  }
  return peer.pid;
}

base::Result<void> SplitGroups::checkOwnProcess(const ipc::Peer& peer, int pidfd) const {
  auto info = readProcess(peer.pid);
  // Only a process that still runs keeps its pid: what was read was its.
  if (ended(pidfd)) return base::Error("the requesting process has ended");
  if (!info.ok()) {
    return base::Wrap(info.error(), fmt::format("cannot make sure process {} is the requester's", peer.pid));
  }
  if (peer.uid != 0 && info->realUid != peer.uid) {
    return base::Errorf("process {} is not the requester's: it belongs to user {}", peer.pid, info->realUid);
  }
  if (peer.acceptedAt <= std::chrono::nanoseconds::zero()) {
    return base::Errorf("cannot make sure process {} is the requester's: the time of the connection is unknown",
                        peer.pid);
  }
  if (info->startedAt > peer.acceptedAt) {
    return base::Errorf("process {} is not the requester's: it started after the connection", peer.pid);
  }
  return base::Ok();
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
