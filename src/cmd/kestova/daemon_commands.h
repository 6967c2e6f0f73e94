// The daemon commands of kestova: one request on the control socket, the
// reply printed, and for provider-backed commands the user's credentials
// sent along and the returned access session stored.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cmd/kestova/cli.h"
#include "ipc/client.h"
#include "ipc/protocol.h"
#include "selection/selection.h"

namespace talvoro::kestova {

// What plan and connect were given.
struct ConnectOptions {
  std::string envelopePath;  // empty when not given
  selection::Target target;
  bool lanAccess = false;  // -lan: the request's "lan_access"
};

// -envelope, -group, -city and -lan before the target words. Prints nothing;
// every complaint (help requests too) comes back as an error.
base::Result<ConnectOptions> parseConnectOptions(std::span<const std::string> args);

// The envelope file's text as it is: at most 262144 bytes, not empty.
base::Result<std::string> readEnvelopeJSON(const std::string& path);

// The Access record from the session and device files.
base::Result<ipc::Access> buildProviderConnectAccess(const std::string& sessionPath, const std::string& devicePath);

// Merges the daemon's access session into the session file. Nothing is
// written when a check fails, so the stored session stays as it was.
base::Result<void> persistAccessSession(const std::string& sessionPath, int64_t uid, std::string_view sessionID,
                                        std::string_view adapterURL, int64_t expiresAtMs, int64_t refreshAfterMs);

// The control protocol's target record for a parsed target.
ipc::Target toProtocolTarget(const selection::Target& target);

// Sends one request within the command's request timeout; with
// `storeAccessSession` an access session in an ok reply is stored in the
// session file before the reply is returned. An error: no usable reply, or
// the store failed.
base::Result<ipc::Exchanged> exchangeWithDaemon(Env& env, const Globals& globals, const ipc::Request& request,
                                                bool storeAccessSession);

// exchangeWithDaemon, then the reply printed as lines or (-json) as the
// daemon wrote it. Returns 0 when the daemon answered ok, 1 otherwise.
int sendAndPrintResponse(Env& env, const Globals& globals, const ipc::Request& request, bool storeAccessSession);

// plan and connect.
int runConnect(Env& env, const Globals& globals, const std::string& command, std::span<const std::string> args);
int runRefresh(Env& env, const Globals& globals);

}  // namespace talvoro::kestova
