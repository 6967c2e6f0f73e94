// The control server: a watcher that shuts the listener when the context
// ends, an accept loop that takes a connection only when one of a fixed
// number of slots is free, and one task per connection in a group that Serve
// waits for.
#include "ipc/server.h"

#include <poll.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <utility>

#include "base/proc.h"
#include "base/queue.h"
#include "base/slots.h"
#include "base/socket.h"
#include "base/task_group.h"
#include "ipc/framing.h"

namespace talvoro::ipc {

namespace {

base::Result<Request> readRequest(const base::Context& ctx, int fd) {
  TRY_ASSIGN(base::Json json, readJsonValue(ctx, fd, kMaxRequestBytes));
  Request request;
  TRY(FromJson(json, request));
  return request;
}

}  // namespace

Peer PeerOf(int conn) {
  Peer peer;
  struct ucred cred {};
  socklen_t len = sizeof(cred);
  if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof(cred)) {
    peer.pid = cred.pid;
    peer.uid = cred.uid;
    peer.gid = cred.gid;
  }
#ifndef SO_PEERPIDFD
  constexpr int SO_PEERPIDFD = 77;
#endif
  int pidfd = -1;
  len = sizeof(pidfd);
  if (peer.pid > 0 && ::getsockopt(conn, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &len) == 0 && len == sizeof(pidfd)) {
    peer.pidfd = pidfd;
  }
  return peer;
}

void serveConn(const base::Context& ctx, base::UniqueFd conn, const Handler& handler,
               base::Clock::duration requestTimeout, std::chrono::nanoseconds acceptedAt) {
  if (acceptedAt == std::chrono::nanoseconds::zero()) acceptedAt = base::BootTime();
  Response response;
  // A client that never finishes its request would hold its slot for good.
  auto request = readRequest(base::TimeoutOnly(ctx, requestTimeout), conn.get());
  if (!request.ok()) {
    response.Error = request.error().message();
  } else if (request->EnvelopeJSON.size() > kMaxEnvelopeBytes) {
    response.Error = envelopeTooLong().message();
  } else {
    Peer peer = PeerOf(conn.get());
    peer.acceptedAt = acceptedAt;
    base::UniqueFd pidfd(peer.pidfd);
    response = handler(ctx, *request, peer);
  }
  std::string out = base::Encode(ToJson(response));
  out += '\n';
  // The client may be gone, or never read; there is no one left to tell.
  (void)base::WriteAll(base::TimeoutOnly(ctx, requestTimeout), conn.get(), out);
}

base::Result<void> Serve(const base::Context& ctx, base::UniqueFd listener, Handler handler, ServeOptions options) {
  if (options.maxConnections == 0) options.maxConnections = kMaxConnections;
  // The accept loop's first error; readable once posted, so it can be waited
  // for together with the context.
  base::OneSlotQueue<base::Error> errors;
  if (errors.ReadyFd() < 0) return base::Error("accept error queue: no descriptor");
  // A connection beyond the limit is left in the listen backlog rather than
  // accepted and closed: every slot frees within the request deadline plus
  // the handler's time, so a burst of clients is answered in turn instead of
  // being turned away, and clients that stall cannot take more than their
  // slots.
  base::Slots slots(static_cast<unsigned>(options.maxConnections));
  // Outlives the connection tasks, which use the handler, the context and
  // the slots by reference: Serve waits for them before it returns.
  base::TaskGroup tasks;
  // Ends the two tasks below also when Serve returns for an accept error.
  auto [loop_ctx, stop_loop] = base::WithCancel(ctx);
  const int fd = listener.get();
  const base::Clock::duration requestTimeout = options.requestTimeout;

  std::jthread watcher([fd, done = loop_ctx] {
    (void)base::WaitDone(done);
    // Wakes a blocked accept for good; the descriptor itself is closed once
    // both tasks have ended.
    shutdown(fd, SHUT_RDWR);
  });
  std::jthread acceptor([&, fd, accept_ctx = loop_ctx] {
    for (;;) {
      auto slot = slots.Acquire(accept_ctx);
      if (!slot.ok()) {
        errors.TryPut(std::move(slot).error());
        return;
      }
      auto conn = base::Accept(accept_ctx, fd);
      if (!conn.ok()) {
        errors.TryPut(std::move(conn).error());
        return;
      }
      const std::chrono::nanoseconds acceptedAt = base::BootTime();
      // When no task can be started, the connection and its slot go with
      // the unrun task: the client sees the stream end. The slot is given
      // back only when the task is dropped, once its thread is free for
      // the next connection (TaskGroup), so no thread beyond the slots is
      // ever started.
      (void)tasks.Go([&, acceptedAt, conn = std::move(conn).value(), slot = std::move(slot).value()]() mutable {
        serveConn(ctx, std::move(conn), handler, requestTimeout, acceptedAt);
      });
    }
  });

  auto waited = base::WaitFd(ctx, errors.ReadyFd(), POLLIN);
  stop_loop();
  watcher.join();
  acceptor.join();
  // Requests in progress finish (their handlers see the context's end)
  // before anything they use goes away.
  tasks.Wait();
  if (ctx.IsDone()) return base::Ok();
  if (!waited.ok()) return waited.error();
  if (auto err = errors.TryGet()) return std::move(*err);
  return base::Ok();  // unreachable: the slot was readable
}

}  // namespace talvoro::ipc
