// The control server: a watcher that shuts the listener when the context
// ends, an accept loop, and one detached task per connection.
#include "ipc/server.h"

#include <poll.h>
#include <sys/socket.h>

#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/queue.h"
#include "base/socket.h"
#include "ipc/framing.h"

namespace talvoro::ipc {

namespace {

base::Result<Request> readRequest(const base::Context& ctx, int fd) {
  TRY_ASSIGN(base::Json json, readJsonValue(ctx, fd, kMaxRequestBytes));
  Request request;
  TRY(FromJson(json, request));
  return request;
}

void startConn(const base::Context& ctx, base::UniqueFd conn, const std::shared_ptr<const Handler>& handler) {
  try {
    std::jthread([ctx, conn = std::move(conn), handler]() mutable {
      serveConn(ctx, std::move(conn), *handler);
    }).detach();
  } catch (const std::system_error&) {
    // No task could be started: the connection is closed unanswered (with
    // the failed task's state) and the client sees the stream end.
  }
}

}  // namespace

void serveConn(const base::Context& ctx, base::UniqueFd conn, const Handler& handler) {
  Response response;
  auto request = readRequest(ctx, conn.get());
  if (!request.ok()) {
    response.Error = request.error().message();
  } else if (request->EnvelopeJSON.size() > kMaxEnvelopeBytes) {
    response.Error = envelopeTooLong().message();
  } else {
    response = handler(ctx, *request);
  }
  std::string out = base::Encode(ToJson(response));
  out += '\n';
  // The client may be gone; there is no one left to tell.
  (void)base::WriteAll(ctx, conn.get(), out);
}

base::Result<void> Serve(const base::Context& ctx, base::UniqueFd listener, Handler handler) {
  // Connection tasks outlive Serve, so they share the handler.
  auto shared_handler = std::make_shared<const Handler>(std::move(handler));
  // The accept loop's first error; readable once posted, so it can be waited
  // for together with the context.
  base::OneSlotQueue<base::Error> errors;
  if (errors.ReadyFd() < 0) return base::Error("accept error queue: no descriptor");
  // Ends the two tasks below also when Serve returns for an accept error.
  auto [loop_ctx, stop_loop] = base::WithCancel(ctx);
  const int fd = listener.get();

  std::jthread watcher([fd, done = loop_ctx] {
    (void)base::WaitDone(done);
    // Wakes a blocked accept for good; the descriptor itself is closed once
    // both tasks have ended.
    shutdown(fd, SHUT_RDWR);
  });
  std::jthread acceptor([fd, accept_ctx = loop_ctx, &ctx, &errors, &shared_handler] {
    for (;;) {
      auto conn = base::Accept(accept_ctx, fd);
      if (!conn.ok()) {
        errors.TryPut(std::move(conn).error());
        return;
      }
      startConn(ctx, std::move(conn).value(), shared_handler);
    }
  });

  auto waited = base::WaitFd(ctx, errors.ReadyFd(), POLLIN);
  stop_loop();
  watcher.join();
  acceptor.join();
  if (ctx.IsDone()) return base::Ok();
  if (!waited.ok()) return waited.error();
  if (auto err = errors.TryGet()) return std::move(*err);
  return base::Ok();  // unreachable: the slot was readable
}

}  // namespace talvoro::ipc
