// The split-tunnel group: a cgroup v2 group whose processes the firewall
// and routing plans treat apart (left out of the tunnel, or the only ones
// in it). A client asks for its own process to be placed there; the daemon
// takes the process from the control socket's peer credentials, never from
// the request.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "base/error.h"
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
  // connected, before and after the move.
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

 private:
  netops::SplitMode mode_;
  std::string base_;
  std::string path_;
  Finder finder_;
};

}  // namespace talvoro::daemon
