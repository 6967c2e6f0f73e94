#include "xray/runtime.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/socket.h"
#include "xray/config.h"

namespace talvoro::xray {

using base::Clock;
using base::Error;
using base::Result;

namespace {

constexpr std::string_view kLoopback = "127.0.0.1";

// The first port of the range that can be listened on now and is not in
// `skip`. The probe listener is closed again at once, so the process can
// take the port.
Result<int> chooseLocalPort(const std::vector<int>& skip) {
  for (int p = kLocalSocksPortFirst; p <= kLocalSocksPortLast; ++p) {
    if (std::find(skip.begin(), skip.end(), p) != skip.end()) continue;
    if (base::ListenTcp(kLoopback, static_cast<uint16_t>(p)).ok()) return p;
  }
  return base::Errorf("no free local SOCKS port in {}-{}", kLocalSocksPortFirst, kLocalSocksPortLast);
}

// Starts are tried on this many ports when another program takes the
// chosen one before the engine does.
constexpr int kPortAttempts = 3;

// Milliseconds from now until `t` for poll(), rounded up, at least 0.
int msUntil(Clock::time_point t) {
  auto left = t - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

}  // namespace

Result<void> defaultProbeLocalSocks(const base::Context& ctx, int port) {
  auto [attempt, cancel] = base::WithTimeout(ctx, kReadyInterval);
  TRY_ASSIGN(base::UniqueFd conn, base::ConnectTcp(attempt, kLoopback, static_cast<uint16_t>(port)));
  return base::Ok();
}

std::string Runtime::binary() const { return BinaryPath.empty() ? std::string(kDefaultBinary) : BinaryPath; }

std::string Runtime::stateDir() const { return StateDir.empty() ? std::string(kDefaultStateDir) : StateDir; }

bool Runtime::Available() const { return base::BinaryAvailable(binary()); }

Result<void> Runtime::Start(const base::Context& ctx, const Envelope* envelope) {
  std::lock_guard lock(mu);
  // The port of the engine being replaced stays held until its successor
  // owns another one: let go first, it could be taken by another program
  // before the new engine listens, failing that start and answering its
  // readiness probe.
  base::UniqueFd previous = std::move(heldListener);
  std::vector<int> skip;
  if (previous) {
    if (auto held = base::LocalPort(previous.get()); held.ok()) skip.push_back(*held);
  }
  stopLocked(kReplaceGrace);
  return startLocked(ctx, envelope, std::move(skip));
}

void Runtime::warn(std::string_view warning) const {
  if (Warn) {
    Warn(warning);
    return;
  }
  std::fprintf(stderr, "talvorod: %.*s\n", static_cast<int>(warning.size()), warning.data());
}

Result<void> Runtime::startLocked(const base::Context& ctx, const Envelope* envelope, std::vector<int> taken) {
  if (!Available()) return base::Errorf("xray binary unavailable: {}", binary());
  for (int attempt = 1;; ++attempt) {
    TRY_ASSIGN(int localPort, chooseLocalPort(taken));
    Result<bool> started = startOnPort(ctx, envelope, localPort);
    if (!started.ok() || *started) return started.ok() ? base::Ok() : Result<void>(started.error());
    // Another program listens on the port: it is skipped, never trusted
    // with the tunnel's traffic.
    taken.push_back(localPort);
    if (attempt == kPortAttempts) {
      return base::Errorf("local SOCKS port {} was taken by another program", localPort);
    }
  }
}

Result<bool> Runtime::startOnPort(const base::Context& ctx, const Envelope* envelope, int localPort) {
  TRY_ASSIGN(std::string document, BuildClientConfig(envelope, localPort));

  const std::string dir = stateDir();
  const std::string path = base::JoinPath(dir, kClientConfigName);
  TRY(base::MkdirAll(dir, 0700));
  // The document carries the profile's credentials: the file is owner-only
  // even when an earlier one was left with wider permissions.
  TRY(base::WriteFile(path, document, 0600));

  base::SpawnOptions options;
  options.argv = {binary(), "run", "-config", path};
  // Appended last so that it overrides an inherited value.
  options.env = base::EnvironWith({"XRAY_LOCATION_ASSET=" + dir});
  options.out = base::Stdio::Fd(STDERR_FILENO);
  options.err = base::Stdio::Fd(STDERR_FILENO);
  // The process lives no longer than the context: it is killed when that
  // ends.
  TRY_ASSIGN(std::unique_ptr<base::Supervised> process, base::Supervised::Start(ctx, options, OnExit));

  bool exited = false;
  Result<void> ready = waitReady(ctx, localPort, *process, exited);
  if (!ready.ok()) {
    if (!exited) (void)process->Kill();
    return ready.error();
  }
  auto exitedDuringStartup = [&]() -> std::optional<Error> {
    auto exit = process->TryExit();
    if (!exit) return std::nullopt;
    if (exit->ok()) return Error("xray exited during startup");
    return base::Wrap(exit->error(), "xray exited during startup");
  };
  if (auto err = exitedDuringStartup()) return *err;

  // What answered must be the engine's own listener. Holding a duplicate of
  // it keeps the port ours after the engine ends, until the runtime is
  // stopped or replaced: tun2socks and the DNS proxy, which keep their
  // connections pointed at it until they are stopped too, then reach a
  // listener nobody answers instead of whatever program takes the port next.
  base::UniqueFd listener;
  const base::IPAddr loopback = base::ParseAddr(kLoopback).value();
  const auto socksPort = static_cast<uint16_t>(localPort);
  auto own = takeListener ? takeListener(process->process(), loopback, socksPort)
                          : process->process().ListeningSocket(loopback, socksPort);
  if (own.ok()) {
    listener = std::move(*own);
  } else if (auto err = exitedDuringStartup()) {
    return *err;
  } else if (base::IsErrno(own.error(), ENOSYS) || base::IsErrno(own.error(), EPERM)) {
    // A system that does not let the daemon take its child's descriptors
    // (kernels before 5.6, Yama's ptrace_scope 2 or more, no CAP_SYS_PTRACE
    // in the bounding set): the listener's socket is looked for among the
    // engine's descriptors instead, which needs no ptrace but holds nothing.
    auto held = process->process().HoldsListener(loopback, socksPort);
    if (!held.ok()) {
      if (auto exit = exitedDuringStartup()) return *exit;
      (void)process->Kill();
      if (base::Is(held.error(), base::Code::kNotFound)) return false;
      return base::Wrap(held.error(), "cannot check the owner of the local SOCKS port");
    }
    // Once per start: only one engine of a start gets this far.
    warn(fmt::format("the local SOCKS port cannot be held after the engine ends on this system, another program "
                     "may take it then: {}",
                     own.error().message()));
  } else {
    (void)process->Kill();
    return false;
  }

  cmd = std::move(process);
  heldListener = std::move(listener);
  std::lock_guard state(stateMu);
  running = true;
  port = localPort;
  configPath = path;
  startedAt = base::WallClock::now();
  return true;
}

Result<void> Runtime::waitReady(const base::Context& ctx, int localPort, base::Supervised& process, bool& exited) {
  const std::string address = std::string(kLoopback) + ":" + std::to_string(localPort);
  const std::function<Result<void>(const base::Context&, int)> probe =
      probeLocalSocks ? probeLocalSocks : defaultProbeLocalSocks;
  const Clock::time_point deadline = Clock::now() + kReadyTimeout;
  // The engine is usually ready within a few milliseconds: the first tries
  // come close together, then the interval doubles up to the steady one.
  std::chrono::milliseconds interval = kReadyFirstInterval;
  Clock::time_point nextTick = Clock::now() + interval;
  for (;;) {
    if (probe(ctx, localPort).ok()) return base::Ok();
    interval = std::min(interval * 2, kReadyInterval);
    // Wait for the next tick, the deadline, the process's exit or the end
    // of the context, whichever comes first.
    for (;;) {
      Clock::time_point now = Clock::now();
      if (now >= nextTick) {
        // A tick that passed during the attempt is taken at once; ticks
        // missed beyond that are dropped.
        while (nextTick <= now) nextTick += interval;
        break;
      }
      if (now >= deadline) return base::Errorf("timed out waiting for local SOCKS at {}", address);
      int timeout = msUntil(std::min(nextTick, deadline));
      int ctxTimeout = ctx.PollTimeoutMs();
      if (ctxTimeout >= 0) timeout = std::min(timeout, ctxTimeout);
      std::array<pollfd, 2> fds{{{process.ExitReadyFd(), POLLIN, 0}, {ctx.Done(), POLLIN, 0}}};
      if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
        return Error::Errno(errno, "poll");
      }
      // The context first: when it ends the process is killed on its
      // behalf, and that exit is the context's doing, not the program's.
      TRY(ctx.Err());
      if (auto exit = process.TryExit()) {
        exited = true;
        if (exit->ok()) return Error("xray exited before local SOCKS became ready");
        return base::Wrap(exit->error(), "xray exited before local SOCKS became ready");
      }
      if (Clock::now() >= deadline) return base::Errorf("timed out waiting for local SOCKS at {}", address);
    }
  }
}

Result<void> Runtime::Stop(std::chrono::milliseconds grace) {
  std::lock_guard lock(mu);
  stopLocked(grace);
  return base::Ok();
}

void Runtime::stopLocked(std::chrono::milliseconds grace) {
  std::unique_ptr<base::Supervised> process = std::move(cmd);
  clearLocked();
  // The process's own exit error is not reported.
  if (process) (void)process->Stop(grace);
  // The port is let go only once the process is gone.
  heldListener.Reset();
}

xray::Status Runtime::Status() {
  // A Start or Stop in progress has cleared the snapshot already (or is
  // about to), so skipping the exit check then loses nothing.
  if (std::unique_lock op(mu, std::try_to_lock); op.owns_lock()) {
    if (cmd && cmd->TryExit()) clearLocked();
  }
  std::lock_guard state(stateMu);
  return xray::Status{running, port, configPath, startedAt};
}

void Runtime::clearLocked() {
  cmd.reset();
  std::lock_guard state(stateMu);
  running = false;
  port = 0;
  configPath.clear();
  startedAt = {};
}

}  // namespace talvoro::xray
