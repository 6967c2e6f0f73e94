// The tun2socks process: validation, start with the settle that its
// stack's answer through the TUN device ends early, the waiter task, stop
// with a grace period, and the status that notices exits.
#include "tun2socks/runtime.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/net.h"
#include "base/socket.h"
#include "base/strings.h"

namespace talvoro::tun2socks {

using base::Error;
using base::Result;

namespace {

bool nameCharAllowed(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

}  // namespace

std::string ProxyURL(const std::string& host, int port) {
  return "socks5://" + base::JoinHostPort(host, std::to_string(port));
}

Result<void> ValidateConfig(const Config& config) {
  if (base::TrimSpace(config.TunName).empty()) return Error("tun2socks missing TUN name");
  std::string_view rest = config.TunName;
  while (!rest.empty()) {
    base::DecodedRune r = base::DecodeRune(rest);
    if (!nameCharAllowed(r.rune)) {
      return base::Errorf("tun2socks TUN name contains invalid character: {}", base::QuoteRune(r.rune));
    }
    rest.remove_prefix(r.size);
  }
  if (config.SocksPort < 1 || config.SocksPort > 65535) {
    return base::Errorf("tun2socks invalid SOCKS port: {}", config.SocksPort);
  }
  std::string host(base::TrimSpace(config.SocksHost));
  if (host.empty()) return Error("tun2socks missing SOCKS host");
  auto addr = base::ParseAddr(host);
  if (!addr.ok() || !addr->IsLoopback()) {
    return base::Errorf("tun2socks SOCKS host must be loopback IP: {}", host);
  }
  return base::Ok();
}

bool AwaitStackAnswer(const base::Context& ctx, const Config& config) {
  std::chrono::milliseconds pause{1};
  auto again = [&] {
    if (!base::SleepFor(ctx, pause).ok()) return false;
    pause = std::min(pause * 2, kProbePauseMax);
    return true;
  };
  while (!ctx.IsDone()) {
    // A device that no program holds yet (one the program opens by name)
    // drops what is sent into it.
    if (!base::InterfaceCarries(config.TunName)) {
      if (!again()) break;
      continue;
    }
    // A handshake that has not been answered yet stays pending: the stack
    // reads the device's queue, with this connection's first packet in it,
    // once it runs.
    auto conn = base::ConnectTcp(ctx, kProbeAddress, kProbePort, config.TunName);
    if (conn.ok()) {
      // Closed with a reset: the flow it opened through the stack ends at
      // once.
      const linger abort{1, 0};
      (void)setsockopt(conn->get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      return true;
    }
    // A reset from the stack (its SOCKS side refused the flow) is an answer
    // as well.
    if (base::IsErrno(conn.error(), ECONNREFUSED)) return true;
    if (!again()) break;
  }
  return false;
}

Runtime::~Runtime() {
  std::lock_guard lock(mu);
  if (cmd) (void)cmd->Kill();
}

std::string Runtime::binary() const {
  std::string path(base::TrimSpace(BinaryPath));
  return path.empty() ? "tun2socks" : path;
}

bool Runtime::Available() const { return base::BinaryAvailable(binary()); }

void Runtime::clearLocked() {
  cmd.reset();
  std::lock_guard state(stateMu);
  running = false;
  tunName.clear();
  proxyURL.clear();
  startedAt.reset();
  answeredAfter.reset();
}

void Runtime::stopLocked(std::chrono::milliseconds grace) {
  std::unique_ptr<base::Supervised> c = std::move(cmd);
  clearLocked();
  {
    std::lock_guard state(stateMu);
    lastError.clear();
  }
  if (c) (void)c->Stop(grace);  // the process's own exit error is not reported
}

Result<void> Runtime::Start(const base::Context& ctx, const Config& config) {
  TRY(ValidateConfig(config));

  std::lock_guard lock(mu);
  stopLocked(kReplaceGrace);

  std::string bin = binary();
  if (!Available()) return base::Errorf("tun2socks binary unavailable: {}", bin);

  // The host is used as validated, without surrounding blanks.
  std::string url = ProxyURL(std::string(base::TrimSpace(config.SocksHost)), config.SocksPort);
  std::string device = config.TunFile >= 0 ? "fd://3" : "tun://" + config.TunName;

  base::SpawnOptions opts;
  opts.argv = {bin, "-device", device, "-proxy", url};
  if (config.TunFile >= 0) opts.extra_fds = {config.TunFile};
  opts.out = base::Stdio::Fd(STDERR_FILENO);
  opts.err = base::Stdio::Fd(STDERR_FILENO);

  // The wait for the stack's answer ends with the process as well.
  auto [alive, died] = base::WithCancel(ctx);
  auto endAlive = std::make_shared<base::CancelHandle>(std::move(died));
  auto onExit = [endAlive, hook = OnExit] {
    (*endAlive)();
    if (hook) hook();
  };
  TRY_ASSIGN(std::unique_ptr<base::Supervised> c, base::Supervised::Start(ctx, opts, std::move(onExit)));

  // Started once the stack answers through the TUN device, or when the
  // process still runs after the settle period, whichever comes first.
  const base::Clock::time_point began = base::Clock::now();
  const base::Context settle = base::DeadlineOnly(ctx, began + StartupSettle);
  std::optional<std::chrono::milliseconds> answered;
  if (AwaitReady && AwaitReady(base::DeadlineOnly(alive, began + StartupSettle), config)) {
    answered = std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - began);
  }
  std::optional<base::Supervised::Exit> exit = c->TryExit();
  if (!exit && !answered) {
    if (auto waited = c->WaitExit(settle); waited.ok()) exit = std::move(*waited);
  }
  if (ctx.IsDone()) {
    // The waiter kills the process for the ended context as well; either
    // way the exit is awaited before reporting.
    (void)c->Kill();
    return ctx.Err().error();
  }
  if (exit) {
    if (exit->ok()) return Error("tun2socks exited during startup");
    return base::Wrap(exit->error(), "tun2socks exited during startup");
  }

  cmd = std::move(c);
  std::lock_guard state(stateMu);
  running = true;
  tunName = config.TunName;
  proxyURL = url;
  startedAt = std::chrono::system_clock::now();
  answeredAfter = answered;
  return base::Ok();
}

Result<void> Runtime::Stop(std::chrono::milliseconds grace) {
  std::lock_guard lock(mu);
  stopLocked(grace);
  return base::Ok();
}

Status Runtime::Status() {
  // A Start or Stop in progress has cleared the snapshot already (or is
  // about to), so skipping the exit check then loses nothing.
  if (std::unique_lock op(mu, std::try_to_lock); op.owns_lock() && cmd) {
    if (auto exit = cmd->TryExit()) {
      clearLocked();
      std::lock_guard state(stateMu);
      lastError = exit->ok() ? "tun2socks exited" : exit->error().message();
    }
  }
  std::lock_guard state(stateMu);
  ::talvoro::tun2socks::Status s;
  s.Running = running;
  s.TunName = tunName;
  s.ProxyURL = proxyURL;
  s.StartedAt = startedAt;
  s.AnsweredAfter = answeredAfter;
  s.LastError = lastError;
  return s;
}

}  // namespace talvoro::tun2socks
