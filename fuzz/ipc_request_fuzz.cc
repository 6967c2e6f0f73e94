// Fuzzes the daemon's reading of one control request: the bytes a client
// writes go through the real connection handling (first-value framing, the
// size limits, decoding), and the reply must always be one valid Response.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/socket.h"
#include "ipc/protocol.h"
#include "ipc/server.h"

using namespace talvoro;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Stays within one socket buffer, so writing never waits for the reader.
  if (size > 64 * 1024) return 0;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  base::UniqueFd client(fds[0]);
  base::UniqueFd server(fds[1]);
  auto ctx = base::Background();
  check(base::WriteAll(ctx, client.get(), std::string_view(reinterpret_cast<const char*>(data), size)).ok());
  shutdown(client.get(), SHUT_WR);

  std::optional<ipc::Request> seen;
  ipc::serveConn(ctx, std::move(server), [&](const base::Context&, const ipc::Request& request, const ipc::Peer&) {
    seen = request;
    ipc::Response response;
    response.OK = true;
    return response;
  });

  std::string reply;
  auto stop = base::ReadUntil(ctx, client.get(), 1 << 20, reply, [](std::string_view) { return false; });
  check(stop.ok() && *stop == base::ReadStop::kEndOfStream);
  check(!reply.empty() && reply.back() == '\n');
  auto json = base::DecodeOne(reply);
  check(json.ok());
  ipc::Response response;
  check(ipc::FromJson(*json, response).ok());

  if (seen) {
    check(response.OK && response.Error.empty());
    check(seen->EnvelopeJSON.size() <= ipc::kMaxEnvelopeBytes);
    // What was decoded encodes and decodes to the same request.
    auto again = base::DecodeOne(base::Encode(ipc::ToJson(*seen)));
    check(again.ok());
    ipc::Request back;
    check(ipc::FromJson(*again, back).ok() && back == *seen);
  } else {
    check(!response.OK && !response.Error.empty());
  }
  return 0;
}
