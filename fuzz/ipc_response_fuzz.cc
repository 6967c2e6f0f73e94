// Fuzz target for kestova's reading of a daemon reply: the bytes the peer
// writes go through the same bounded first-value framing and Response
// decoding as the control client, and whatever is accepted encodes and
// decodes back to the same Response.
#include <cstddef>
#include <cstdint>

#include "base/json.h"
#include "daemon_reply.h"
#include "fuzz_files.h"
#include "ipc/protocol.h"

using namespace talvoro;
using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto json = fuzz::readDaemonReply(data, size);
  if (!json.ok()) return 0;
  ipc::Response response;
  if (!ipc::FromJson(*json, response).ok()) return 0;

  auto again = base::DecodeOne(base::Encode(ipc::ToJson(response)));
  check(again.ok());
  ipc::Response back;
  check(ipc::FromJson(*again, back).ok());
  check(back == response);
  return 0;
}
