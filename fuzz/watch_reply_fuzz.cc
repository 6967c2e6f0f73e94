// Fuzz target for kestova watch's reading of the daemon's watch replies: the
// bytes the peer writes go through the control client's bounded framing and
// the reply's decoding, then through what the watch loop prints of them.
// No input may crash it; the events decoded line up one to one with the
// reply's raw event records (the loop prints the raw record of event i for
// -json); each event's text line is one line; each raw record printed is
// one line that reads back as the same record and the same event; and the
// watch record encodes and decodes back to itself.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json.h"
#include "cmd/kestova/watch_command.h"
#include "daemon_reply.h"
#include "fuzz_files.h"
#include "ipc/protocol.h"

using namespace talvoro;
using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto raw = fuzz::readDaemonReply(data, size);
  if (!raw.ok()) return 0;
  ipc::Response reply;
  if (!ipc::FromJson(*raw, reply).ok() || !reply.Watch) return 0;
  const ipc::Watch& watch = *reply.Watch;

  const base::Json& rawWatch = raw->at("watch");
  check(rawWatch.is_object());
  auto rawEvents = rawWatch.find("events");
  if (rawEvents == rawWatch.end() || rawEvents->is_null()) {
    check(watch.Events.empty());
  } else {
    check(rawEvents->is_array() && rawEvents->size() == watch.Events.size());
    for (size_t i = 0; i < watch.Events.size(); ++i) {
      const base::Json& record = (*rawEvents)[i];
      if (record.is_null()) {
        check(watch.Events[i] == ipc::Event{});
        continue;
      }
      const std::string printed = base::Encode(record);
      check(printed.find('\n') == std::string::npos);
      auto again = base::DecodeOne(printed);
      check(again.ok() && *again == record);
      ipc::Event event;
      check(ipc::FromJson(*again, event).ok() && event == watch.Events[i]);
    }
  }
  for (const ipc::Event& event : watch.Events) {
    check(kestova::eventLine(event).find('\n') == std::string::npos);
  }

  auto encoded = base::DecodeOne(base::Encode(ipc::ToJson(watch)));
  check(encoded.ok());
  ipc::Watch back;
  check(ipc::FromJson(*encoded, back).ok() && back == watch);
  return 0;
}
