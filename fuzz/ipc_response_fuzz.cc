// Fuzz target for kestova's reading of a daemon reply: the bytes the peer
// writes go through the same bounded first-value framing and Response
// decoding as the control client, and whatever is accepted encodes and
// decodes back to the same Response.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "base/socket.h"
#include "fuzz_files.h"
#include "ipc/client.h"
#include "ipc/framing.h"
#include "ipc/protocol.h"

using namespace talvoro;
using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Stays within one socket buffer, so writing never waits for the reader.
  if (size > 64 * 1024) return 0;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  base::UniqueFd daemon(fds[0]);
  base::UniqueFd client(fds[1]);
  auto ctx = base::Background();
  check(base::WriteAll(ctx, daemon.get(), std::string_view(reinterpret_cast<const char*>(data), size)).ok());
  shutdown(daemon.get(), SHUT_WR);

  auto json = ipc::readBoundedJsonValue(ctx, client.get(), ipc::kMaxResponseBytes, "daemon reply");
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
