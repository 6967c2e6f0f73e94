// The split-tunnel group: a cgroup v2 group whose processes the firewall
// and routing plans treat apart (left out of the tunnel, or the only ones
// in it). A client asks for its own process to be placed there; the daemon
// takes the process from the control socket's peer credentials, never from
// the request.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "base/cgroup.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/proc.h"
#include "base/process.h"
#include "ipc/server.h"
#include "netops/split.h"

namespace talvoro::daemon {

class SplitGroups {
 public:
  // Finds the unified hierarchy's mount point.
  using Finder = std::function<base::Result<std::string>()>;
  // Where nft looks for a group path: the directory below which it
  // resolves `socket cgroupv2` paths.
  static constexpr std::string_view kNftCgroupRoot = "/sys/fs/cgroup";
  // The drop-in the package ships for running split tunneling under its
  // systemd unit.
  static constexpr std::string_view kSystemdDropIn = "/usr/share/kestova/split-tunnel.conf";

  // `base`: the configured group below the hierarchy's root ("talvoro");
  // the group itself is "<base>/<mode>".
  SplitGroups(netops::SplitMode mode, std::string base, Finder finder = {});

  netops::SplitMode Mode() const { return mode_; }
  // "<base>/exclude" or "<base>/include": the path the firewall rules name.
  const std::string& Path() const { return path_; }
  // The group's directory in the hierarchy as mounted here.
  base::Result<std::string> Directory() const;

  // Creates the group (and its parent) when missing.
  base::Result<void> Ensure() const;
  // Moves the peer's whole process into the group and returns its id.
  // With a process descriptor the process must still be the one that
  // connected, before and after the move. Without one (kernels before 6.5)
  // the pid may have gone to another process since: one is opened for it,
  // and the process is taken only when its real user is the peer's (root's
  // requests excepted) and it started before the connection was accepted,
  // checked again after the move, which is undone when that fails.
  base::Result<pid_t> Admit(const ipc::Peer& peer) const;
  // Moves the processes left in the group to the hierarchy's root, then
  // removes the group, and its parent when that is empty.
  base::Result<void> Remove() const;
  // Whether the daemon may write where split tunneling writes: the group's
  // directory (or, while it is missing, the nearest parent that exists,
  // where it is created) and the root's cgroup.procs, to which Remove moves
  // what is left. A read-only hierarchy (the service's
  // ProtectControlGroups=yes) is named with the drop-in that opens those
  // two places.
  base::Result<void> CheckWritable() const;
  // Whether the firewall tools resolve the group's path to this very group:
  // iptables resolves it in the kernel, nft below /sys/fs/cgroup, which must
  // then be the unified hierarchy. The error says what is missing.
  base::Result<void> CheckVisibleToNft(std::string_view nftRoot = kNftCgroupRoot) const;

  // The system as Admit sees it, replaceable in tests: a process descriptor
  // for a pid, the real user and start time of whatever process holds a pid,
  // and the group (below the hierarchy's root) it is in.
  std::function<base::Result<base::UniqueFd>(pid_t)> openProcess = base::PidFdOpen;
  std::function<base::Result<base::ProcessInfo>(pid_t)> readProcess = base::ReadProcessInfo;
  std::function<base::Result<std::string>(pid_t)> groupOf = base::ProcessCgroup;

 private:
  // Admit for a peer without a process descriptor.
  base::Result<pid_t> admitByPid(const ipc::Peer& peer) const;
  // Whether the process the peer's pid names now (which `pidfd` was opened
  // for) is the peer's own and still runs.
  base::Result<void> checkOwnProcess(const ipc::Peer& peer, int pidfd) const;

  netops::SplitMode mode_;
  std::string base_;
  std::string path_;
  Finder finder_;
};

}  // namespace talvoro::daemon
