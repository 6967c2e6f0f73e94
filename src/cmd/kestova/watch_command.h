// kestova watch: one line per change of the daemon's state, until the user
// stops it, for status bars and hooks that want to be told rather than
// poll.
#pragma once

#include <chrono>
#include <string>

#include "cmd/kestova/cli.h"
#include "ipc/protocol.h"

namespace talvoro::kestova {

// The least time between two watch requests whose replies bring nothing
// new, so that a daemon that answers at once without waiting (one whose
// state has never changed) is not asked in a tight loop.
inline constexpr std::chrono::seconds kWatchMinInterval{1};

// Asks "watch" with since=0 and prints the latest event (the current
// state), then asks with the generation of each reply and prints every
// event after it, in order: "<time> <event>[: <reason>]" per line, or with
// -json the event record as the daemon wrote it, one compact object per
// line. Standard output is flushed after each line. Returns 0 once SIGINT
// or SIGTERM ends it, 1 when a request fails or the daemon refuses one.
int runWatch(Env& env, const Globals& globals);

// The text line of one event, without its line feed; line breaks in the
// reason (or in the time or kind a daemon wrote) become "; " so that each
// event stays one line.
std::string eventLine(const ipc::Event& event);

}  // namespace talvoro::kestova
