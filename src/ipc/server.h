// The daemon's side of the control socket: Serve accepts connections and
// answers each one's single request through the Handler.
#pragma once

#include <functional>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "ipc/protocol.h"

namespace talvoro::ipc {

// Answers one request. It is called concurrently for concurrent clients and
// does its own serialisation; it decides everything about the request (the
// server only checks its size).
using Handler = std::function<Response(const base::Context& ctx, const Request& request)>;

// Serves the listening socket until the context ends, then closes it. Each
// connection is answered in a task of its own, called with `ctx`; Serve does
// not wait for those tasks, which keep what they use alive themselves.
// Returns success when the context ended, otherwise the error with which
// accepting a connection failed.
base::Result<void> Serve(const base::Context& ctx, base::UniqueFd listener, Handler handler);

// Answers one connection, as Serve does for each: reads one request (at most
// kMaxRequestBytes, stopping once the first JSON value is whole), checks the
// envelope's size, calls the handler, and writes the response and a newline.
// A request that fails to decode is answered with the decoder's error; a
// failure to write is ignored. The connection is closed on return.
void serveConn(const base::Context& ctx, base::UniqueFd conn, const Handler& handler);

}  // namespace talvoro::ipc
