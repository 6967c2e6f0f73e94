// Supervised: a started child process with a waiter task that posts the
// child's exit, once, into a one-slot queue. It is the shape shared by the
// runtimes that supervise an external program: start, wait for readiness or
// a settle period against the exit, stop with a grace period, and a status
// that notices an exit without waiting.
//
// The child lives no longer than the context it was started with: when that
// context ends the waiter kills it. Nor does it outlive this process: it is
// started with die_with_parent. Destroying a Supervised that still runs
// kills the child and waits for it. One owner uses it at a time (its own
// lock guards it); only the waiter task runs beside it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "base/queue.h"

namespace talvoro::base {

// Whether a program can be run: a path not beginning with "/" goes through
// LookPath (a bare name on PATH, a relative path with a slash directly; it
// must be executable); an absolute path must exist and not be a directory,
// whatever its permission bits.
bool BinaryAvailable(const std::string& path);

class Supervised {
 public:
  // How the child ended: success for exit status 0, else the exit error
  // ("exit status 1", "signal: killed") or the error of waiting.
  using Exit = Result<void>;

  // Spawns the child and its waiter. Spawn errors are returned unchanged.
  // `onExit`, when set, runs on the waiter task once the exit has been
  // posted, whatever ended the child: it must not block, and must not wait
  // for anything that waits for this Supervised.
  static Result<std::unique_ptr<Supervised>> Start(const Context& ctx, const SpawnOptions& options,
                                                   std::function<void()> onExit = {});

  ~Supervised();
  Supervised(const Supervised&) = delete;
  Supervised& operator=(const Supervised&) = delete;

  const Process& process() const { return cmd_; }
  // Readable once the exit is known and not yet taken (for poll()).
  int ExitReadyFd() const { return done_->ReadyFd(); }

  // The exit when the child has ended; nullopt while it runs. Once taken,
  // the same exit is returned by every later call.
  std::optional<Exit> TryExit();
  // Waits for the exit until the context ends (then the context's error).
  Result<Exit> WaitExit(const Context& ctx);
  // SIGTERM, up to `grace` for the exit, then SIGKILL and a wait without
  // limit. Returns the exit.
  Exit Stop(std::chrono::milliseconds grace);
  // SIGKILL and a wait without limit. Returns the exit.
  Exit Kill();

 private:
  Supervised() = default;
  void took(Exit exit);

  Process cmd_;
  std::shared_ptr<OneSlotQueue<Exit>> done_;
  std::jthread waiter_;
  std::optional<Exit> exit_;  // the exit once taken from done_
};

}  // namespace talvoro::base
