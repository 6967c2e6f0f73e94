// The watch loop: one request at a time, each held by the daemon until its
// state passes the generation already shown.
#include "cmd/kestova/watch_command.h"

#include <cstdint>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/json.h"
#include "base/strings.h"
#include "cmd/kestova/printouts.h"
#include "ipc/client.h"

namespace talvoro::kestova {
namespace {

// The events of a watch reply as the daemon wrote them, or nullptr when the
// reply has none.
const base::Json* rawEvents(const base::Json& reply) {
  auto watch = reply.find("watch");
  if (watch == reply.end() || !watch->is_object()) return nullptr;
  auto events = watch->find("events");
  if (events == watch->end() || !events->is_array()) return nullptr;
  return &*events;
}

// The text with each line break (a line feed and the carriage returns
// before it) made "; ".
std::string oneLine(std::string_view text) {
  std::string line;
  std::string_view sep;
  for (const std::string& part : base::Split(text, "\n")) {
    std::string_view piece = part;
    while (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    line += sep;
    line += piece;
    sep = "; ";
  }
  return line;
}

}  // namespace

std::string eventLine(const ipc::Event& event) {
  std::string line = fmt::format("{} {}", oneLine(event.Time), oneLine(event.Kind));
  if (event.Reason.empty()) return line;
  return line + ": " + oneLine(event.Reason);
}

int runWatch(Env& env, const Globals& globals) {
  base::Context ctx = env.untilInterrupted ? env.untilInterrupted() : env.ctx;
  // The generation of the state already shown; 0 asks for the current state
  // at once.
  int64_t since = 0;
  while (true) {
    ipc::Request request;
    request.Command = "watch";
    request.Since = since;
    const base::Clock::time_point asked = base::Clock::now();
    base::Result<ipc::Exchanged> exchanged = [&] {
      auto [requestCtx, cancel] = base::WithTimeout(ctx, env.requestTimeout(request.Command));
      return ipc::Exchange(requestCtx, globals.socketPath, request);
    }();
    if (ctx.IsDone()) return kExitOK;
    if (!exchanged.ok()) return fail(env, exchanged.error(), kExitFailure);
    const ipc::Response& reply = exchanged->response;
    if (!reply.OK) return fail(env, reply.Error, kExitFailure);
    if (!reply.Watch) return fail(env, "daemon reply carries no watch record", kExitFailure);
    const ipc::Watch& watch = *reply.Watch;
    if (watch.Generation < since) {
      // A daemon that started anew counts from the beginning again: what
      // it has now is shown as on the first request.
      since = 0;
      continue;
    }

    const std::vector<ipc::Event>& events = watch.Events;
    const base::Json* raw = rawEvents(exchanged->raw);
    // On the first request only the latest event: the state as it is now.
    size_t first = since == 0 && !events.empty() ? events.size() - 1 : 0;
    for (size_t i = first; i < events.size(); ++i) {
      if (since != 0 && events[i].Generation <= since) continue;
      if (raw == nullptr || i >= raw->size() || (*raw)[i].is_null()) continue;
      if (globals.output.json) {
        *env.out << base::Encode((*raw)[i]) << '\n';
      } else {
        *env.out << eventLine(events[i]) << '\n';
      }
      env.out->Flush();
      if (!*env.out) return fail(env, "cannot write to standard output", kExitFailure);
    }

    const bool nothingNew = watch.Generation == since;
    since = watch.Generation;
    if (nothingNew) {
      auto rest = kWatchMinInterval - (base::Clock::now() - asked);
      if (rest > base::Clock::duration::zero() && !base::SleepFor(ctx, rest).ok()) return kExitOK;
    }
  }
}

}  // namespace talvoro::kestova
