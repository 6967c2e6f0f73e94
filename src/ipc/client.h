// The client's side of the control socket: one request, one response.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "ipc/protocol.h"

namespace talvoro::ipc {

// How long Send waits for the daemon when its context has no deadline.
inline constexpr std::chrono::seconds kDefaultSendTimeout{10};
// Longest reply Send reads, in bytes: far above any real status, plan or
// doctor report, and small enough that a broken or hostile peer on the
// socket path cannot make the client hold an unbounded reply.
inline constexpr size_t kMaxResponseBytes = 1048576;

// One exchange with the daemon at `socket_path` (empty: kDefaultSocketPath).
// An error means no usable response arrived. A failure of the daemon comes
// back as a Response with OK false and a non-empty Error, without an error
// from Send: callers check OK. A reply longer than kMaxResponseBytes fails
// with "daemon reply exceeds 1048576 bytes".
base::Result<Response> Send(const base::Context& ctx, const std::string& socket_path, const std::string& command,
                            const std::string& envelope_json, const std::optional<Target>& target,
                            const std::optional<Access>& access);

// One exchange of a whole request: the reply as the daemon wrote it (its
// JSON value) beside the parsed reply, with Send's checks and errors.
struct Exchanged {
  base::Json raw;
  Response response;
};
base::Result<Exchanged> Exchange(const base::Context& ctx, const std::string& socket_path, const Request& request);

// The one deadline for all of Send's reading and writing once connected: the
// context's deadline, or kDefaultSendTimeout after `now`.
base::Clock::time_point sendDeadline(const base::Context& ctx, base::Clock::time_point now);

}  // namespace talvoro::ipc
