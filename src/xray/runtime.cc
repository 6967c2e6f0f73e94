#include "xray/runtime.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <string>
#include <utility>

#include "base/files.h"
#include "base/socket.h"
#include "xray/config.h"

namespace talvoro::xray {

using base::Clock;
using base::Error;
using base::Result;

namespace {

constexpr std::string_view kLoopback = "127.0.0.1";

// The first port of the range that can be listened on now. The probe
// listener is closed again at once, so the process can take the port.
Result<int> chooseLocalPort() {
  for (int p = kLocalSocksPortFirst; p <= kLocalSocksPortLast; ++p) {
    if (base::ListenTcp(kLoopback, static_cast<uint16_t>(p)).ok()) return p;
  }
  return base::Errorf("no free local SOCKS port in {}-{}", kLocalSocksPortFirst, kLocalSocksPortLast);
}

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
  stopLocked(kReplaceGrace);
  return startLocked(ctx, envelope);
}

Result<void> Runtime::startLocked(const base::Context& ctx, const Envelope* envelope) {
  if (!Available()) return base::Errorf("xray binary unavailable: {}", binary());
  TRY_ASSIGN(int localPort, chooseLocalPort());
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
  TRY_ASSIGN(std::unique_ptr<base::Supervised> process, base::Supervised::Start(ctx, options));

  bool exited = false;
  Result<void> ready = waitReady(ctx, localPort, *process, exited);
  if (!ready.ok()) {
    if (!exited) (void)process->Kill();
    return ready;
  }
  if (auto exit = process->TryExit()) {
    if (exit->ok()) return Error("xray exited during startup");
    return base::Wrap(exit->error(), "xray exited during startup");
  }

  cmd = std::move(process);
  std::lock_guard state(stateMu);
  running = true;
  port = localPort;
  configPath = path;
  startedAt = base::WallClock::now();
  return base::Ok();
}

Result<void> Runtime::waitReady(const base::Context& ctx, int localPort, base::Supervised& process, bool& exited) {
  const std::string address = std::string(kLoopback) + ":" + std::to_string(localPort);
  const std::function<Result<void>(const base::Context&, int)> probe =
      probeLocalSocks ? probeLocalSocks : defaultProbeLocalSocks;
  const Clock::time_point deadline = Clock::now() + kReadyTimeout;
  Clock::time_point nextTick = Clock::now() + kReadyInterval;
  for (;;) {
    if (probe(ctx, localPort).ok()) return base::Ok();
    // Wait for the next tick, the deadline, the process's exit or the end
    // of the context, whichever comes first.
    for (;;) {
      Clock::time_point now = Clock::now();
      if (now >= nextTick) {
        // A tick that passed during the attempt is taken at once; ticks
        // missed beyond that are dropped.
        while (nextTick <= now) nextTick += kReadyInterval;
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
