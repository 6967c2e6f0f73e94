// Send: connect, write the request, read the response.
#include "ipc/client.h"

#include "base/socket.h"
#include "ipc/framing.h"

namespace talvoro::ipc {

base::Clock::time_point sendDeadline(const base::Context& ctx, base::Clock::time_point now) {
  if (auto deadline = ctx.Deadline()) return *deadline;
  return now + kDefaultSendTimeout;
}

base::Result<Response> Send(const base::Context& ctx, const std::string& socket_path, const std::string& command,
                            const std::string& envelope_json, const std::optional<Target>& target,
                            const std::optional<Access>& access) {
  // Since and LANAccess keep their empty values here, so a caller that needs either key has to
  // build the Request itself and call Exchange.
  Request request{.Command = command, .EnvelopeJSON = envelope_json, .Target = target, .Access = access};
  TRY_ASSIGN(Exchanged exchanged, Exchange(ctx, socket_path, request));
  return std::move(exchanged.response);
}

base::Result<Exchanged> Exchange(const base::Context& ctx, const std::string& socket_path, const Request& request) {
  if (request.EnvelopeJSON.size() > kMaxEnvelopeBytes) return envelopeTooLong();
  std::string encoded = base::Encode(ToJson(request));
  // The encoded text has its own limit because JSON escaping makes the envelope grow: a full
  // 262144-byte envelope leaves 16384 bytes for escapes, keys and the other members.
  if (encoded.size() > kMaxRequestBytes) {
    return base::Error(fmt::format("request exceeds {} bytes", kMaxRequestBytes), base::Code::kTooLarge);
  }
  encoded += '\n';

  std::string path = socket_path.empty() ? std::string(kDefaultSocketPath) : socket_path;
  TRY_ASSIGN(base::UniqueFd conn, base::ConnectUnix(ctx, path));
  // The default timeout starts only once connected, and the write and the read share it: 4 s spent
  // writing leaves 6 s for the reply.
  const base::Context io_ctx = base::DeadlineOnly(ctx, sendDeadline(ctx, base::Clock::now()));
  TRY(base::WriteAll(io_ctx, conn.get(), encoded));
  TRY_ASSIGN(base::Json json, readBoundedJsonValue(io_ctx, conn.get(), kMaxResponseBytes, "daemon reply"));
  Response response;
  TRY(FromJson(json, response));
  // A reply of {} ends here too, since missing keys leave OK false and Error empty.
  if (!response.OK && response.Error.empty()) {
    return base::Error("daemon returned failure without error");
  }
  return Exchanged{std::move(json), std::move(response)};
}

}  // namespace talvoro::ipc
