// The control server: a watcher that shuts the listener when the context
// ends, an accept loop, and one detached task per connection.
#include "ipc/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/socket.h"
#include "ipc/framing.h"

namespace talvoro::ipc {

namespace {

// Holds the accept loop's first error; its descriptor becomes readable once
// the error is posted, so the serving task can wait for it and the context
// together.
class acceptErrorSlot {
 public:
  static base::Result<std::unique_ptr<acceptErrorSlot>> Make() {
    base::UniqueFd fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd) return base::Error::Errno(errno, "eventfd");
    return std::unique_ptr<acceptErrorSlot>(new acceptErrorSlot(std::move(fd)));
  }

  // Keeps the first error posted.
  void Post(base::Error err) {
    std::lock_guard lock(mu_);
    if (err_) return;
    err_ = std::move(err);
    uint64_t one = 1;
    ssize_t n = write(fd_.get(), &one, sizeof one);
    (void)n;  // a single increment cannot overflow the counter
  }
  std::optional<base::Error> Take() {
    std::lock_guard lock(mu_);
    return err_;
  }
  int fd() const { return fd_.get(); }

 private:
  explicit acceptErrorSlot(base::UniqueFd fd) : fd_(std::move(fd)) {}
  std::mutex mu_;  // guards err_
  std::optional<base::Error> err_;
  base::UniqueFd fd_;
};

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
  TRY_ASSIGN(std::unique_ptr<acceptErrorSlot> errors, acceptErrorSlot::Make());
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
        errors->Post(std::move(conn).error());
        return;
      }
      startConn(ctx, std::move(conn).value(), shared_handler);
    }
  });

  auto waited = base::WaitFd(ctx, errors->fd(), POLLIN);
  stop_loop();
  watcher.join();
  acceptor.join();
  if (ctx.IsDone()) return base::Ok();
  if (!waited.ok()) return waited.error();
  if (auto err = errors->Take()) return *err;
  return base::Ok();  // unreachable: the slot was readable
}

}  // namespace talvoro::ipc
