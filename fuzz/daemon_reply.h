// What the fuzz targets of kestova's reply readers share: the input written
// by a stand-in daemon into a socket pair and read back through the control
// client's bounded first-value framing, as a reply arrives.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/socket.h"
#include "fuzz_files.h"
#include "ipc/client.h"
#include "ipc/framing.h"

namespace talvoro::fuzz {

// The reply's JSON value; an error when the framing refuses it, or for an
// input longer than one socket buffer (so that writing never waits for the
// reader).
inline base::Result<base::Json> readDaemonReply(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return base::Error("input exceeds one socket buffer");
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  base::UniqueFd daemon(fds[0]);
  base::UniqueFd client(fds[1]);
  auto ctx = base::Background();
  check(base::WriteAll(ctx, daemon.get(), std::string_view(reinterpret_cast<const char*>(data), size)).ok());
  shutdown(daemon.get(), SHUT_WR);
  return ipc::readBoundedJsonValue(ctx, client.get(), ipc::kMaxResponseBytes, "daemon reply");
}

}  // namespace talvoro::fuzz
