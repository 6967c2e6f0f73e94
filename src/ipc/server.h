// The daemon's side of the control socket: Serve accepts connections and
// answers each one's single request through the Handler.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "ipc/protocol.h"

namespace talvoro::ipc {

// Connections answered at the same time; further ones wait in the listen
// backlog until a slot frees.
inline constexpr size_t kMaxConnections = 64;
// Time a client has to send its whole request, and again to take the
// response.
inline constexpr std::chrono::seconds kRequestTimeout{10};

// Who sent a request, as the kernel recorded it when the client connected:
// never taken from the request itself.
struct Peer {
  pid_t pid = 0;  // 0: unknown
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  // A process descriptor of the very process that connected, where the
  // kernel gives one (Linux 6.5 and later); -1 otherwise. Owned by the
  // server for the length of the handler's call.
  int pidfd = -1;
  // When the server accepted the connection, on the boot clock
  // (base::BootTime); zero when unknown. The process that connected started
  // before it.
  std::chrono::nanoseconds acceptedAt{};
};

// The peer of a connected Unix socket.
Peer PeerOf(int conn);

// Answers one request. It is called concurrently for concurrent clients and
// does its own serialisation; it decides everything about the request (the
// server only checks its size).
using Handler = std::function<Response(const base::Context& ctx, const Request& request, const Peer& peer)>;

// Limits of one Serve; the defaults are the daemon's.
struct ServeOptions {
  size_t maxConnections = kMaxConnections;
  base::Clock::duration requestTimeout = kRequestTimeout;
};

// Serves the listening socket until the context ends, then closes it. Each
// connection is answered in a task of its own, with the handler called with
// `ctx`; at most options.maxConnections are served at once, the others wait
// in the listen backlog. Serve returns only after every connection task has
// ended, so the handler and what it uses may go away as soon as it returns;
// handlers are expected to honour the context. Returns success when the
// context ended, otherwise the error with which accepting a connection
// failed.
base::Result<void> Serve(const base::Context& ctx, base::UniqueFd listener, Handler handler, ServeOptions options = {});

// Answers one connection, as Serve does for each: reads one request (at most
// kMaxRequestBytes, stopping once the first JSON value is whole, within
// `requestTimeout`), checks the envelope's size, calls the handler, and
// writes the response and a newline (within `requestTimeout` again). A
// request that fails to decode or does not arrive in time is answered with
// the reading error; a failure to write is ignored. The connection is closed
// on return. `acceptedAt` is the boot-clock time of the accept (zero: now).
void serveConn(const base::Context& ctx, base::UniqueFd conn, const Handler& handler,
               base::Clock::duration requestTimeout = kRequestTimeout, std::chrono::nanoseconds acceptedAt = {});

}  // namespace talvoro::ipc
