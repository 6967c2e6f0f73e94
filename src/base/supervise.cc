// Supervised children: the waiter task and the ways of ending a child.
#include "base/supervise.h"

#include <sys/stat.h>

#include <csignal>

namespace talvoro::base {

bool BinaryAvailable(const std::string& path) {
  if (path.empty()) return false;
  if (path.front() != '/') return LookPath(path).ok();
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Result<std::unique_ptr<Supervised>> Supervised::Start(const Context& ctx, const SpawnOptions& options,
                                                       std::function<void()> onExit) {
  SpawnOptions withParent = options;
  // A supervised program must not outlive the daemon, even one killed with
  // SIGKILL that could not stop it.
  withParent.die_with_parent = true;
  TRY_ASSIGN(Process cmd, Spawn(withParent));
  std::unique_ptr<Supervised> s(new Supervised());
  s->cmd_ = cmd;
  s->done_ = std::make_shared<OneSlotQueue<Exit>>();
  // The waiter is the only writer of the queue and posts exactly once.
  s->waiter_ = std::jthread([cmd, done = s->done_, ctx, onExit = std::move(onExit)] {
    Result<ExitState> state = cmd.Wait(ctx);
    if (!state.ok()) {
      // The context ended (or waiting failed): the child's life is over.
      (void)cmd.Kill();
      state = cmd.Wait(Background());
    }
    done->TryPut(state.ok() ? state->Err() : Exit(state.error()));
    if (onExit) onExit();
  });
  return s;
}

Supervised::~Supervised() {
  if (!exit_) (void)Kill();
}

void Supervised::took(Exit exit) {
  exit_.emplace(std::move(exit));
  if (waiter_.joinable()) waiter_.join();
}

std::optional<Supervised::Exit> Supervised::TryExit() {
  if (!exit_) {
    auto item = done_->TryGet();
    if (!item) return std::nullopt;
    took(std::move(*item));
  }
  return exit_;
}

Result<Supervised::Exit> Supervised::WaitExit(const Context& ctx) {
  if (!exit_) {
    TRY_ASSIGN(Exit exit, done_->Get(ctx));
    took(std::move(exit));
  }
  return *exit_;
}

Supervised::Exit Supervised::Stop(std::chrono::milliseconds grace) {
  if (exit_) return *exit_;
  (void)cmd_.Signal(SIGTERM);  // fails only once the waiter has reaped the child
  auto [graceCtx, cancel] = WithTimeout(Background(), grace);
  if (auto exit = WaitExit(graceCtx); exit.ok()) return *exit;
  return Kill();
}

Supervised::Exit Supervised::Kill() {
  if (exit_) return *exit_;
  (void)cmd_.Kill();
  // Without a deadline the wait ends only with the exit.
  auto exit = WaitExit(Background());
  return exit.ok() ? *exit : Exit(exit.error());
}

}  // namespace talvoro::base
