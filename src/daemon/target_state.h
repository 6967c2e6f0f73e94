// The target state a daemon with auto-connect keeps in its state directory:
// whether the user wants the tunnel up, and what it takes to bring it up
// again after a restart or a reboot. The file ("target.json", mode 0600,
// owned by the daemon's user) holds the connect request to send again (a
// provider-backed one with the user's access credentials, or a manual
// envelope) and the endpoint the last session's guard let through, so the
// next start can block everything else before it does anything. The
// credentials in it are secrets: nothing of the file goes to the journal,
// status or a reply. Read strictly: a file this daemon did not write as it
// stands is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ipc/protocol.h"

namespace talvoro::daemon {

inline constexpr std::string_view kTargetStateFileName = "target.json";
// The largest target file read: a whole connect request and the rest.
inline constexpr size_t kMaxTargetStateBytes = ipc::kMaxRequestBytes + 4096;

struct TargetState {
  bool connected = false;  // "target": "connected" or "disconnected"
  // The connect request sent again ("connect"): command "connect" with the
  // manual envelope, or the target, access and LAN access of a
  // provider-backed connect.
  ipc::Request request;
  // The endpoint address and port the last session's guard let through
  // ("endpoint", "endpoint_port"), and the access adapter it reached
  // ("adapter_url"); empty when the session had no plan.
  std::string endpoint;
  int64_t endpointPort = 0;
  std::string adapterURL;

  bool operator==(const TargetState&) const = default;
};

// <stateDir>/target.json.
std::string TargetStatePath(const std::string& stateDir);

// The file's form: a "connected" target with its request, or
// {"target": "disconnected"}; two-space indentation.
std::string EncodeTargetState(const TargetState& state);
// Reads the file's form strictly: one JSON object, nothing after it, no key
// but the file's own, the request exactly as EncodeTargetState writes it
// (so no key of its own either), an endpoint that is an IP address with a
// port, and nothing but the target in a disconnected one.
base::Result<TargetState> ParseTargetState(std::string_view text);

// The target the file at `path` names: disconnected when there is none. The
// file must be a regular file, no symbolic link, owned by the daemon's user
// and closed to group and others, of at most kMaxTargetStateBytes.
base::Result<TargetState> LoadTargetState(const std::string& path);
// A connected target replaces the file atomically (mode 0600; a missing
// directory is made with mode 0700); a disconnected one removes it.
base::Result<void> SaveTargetState(const std::string& path, const TargetState& state);

}  // namespace talvoro::daemon
