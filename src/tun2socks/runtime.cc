// The tun2socks process: validation, start with the 150 ms settle, the
// waiter task, stop with a grace period, and the status that notices exits.
#include "tun2socks/runtime.h"

#include <unistd.h>

#include <utility>

#include "base/net.h"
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

  TRY_ASSIGN(std::unique_ptr<base::Supervised> c, base::Supervised::Start(ctx, opts, OnExit));

  // No readiness signal: still running after the settle period counts as
  // started.
  auto [settle, cancel] = base::WithTimeout(ctx, StartupSettle);
  auto exited = c->WaitExit(settle);
  if (ctx.IsDone()) {
    // The waiter kills the process for the ended context as well; either
    // way the exit is awaited before reporting.
    (void)c->Kill();
    return ctx.Err().error();
  }
  if (exited.ok()) {
    const Result<void>& exit = *exited;
    if (exit.ok()) return Error("tun2socks exited during startup");
    return base::Wrap(exit.error(), "tun2socks exited during startup");
  }

  cmd = std::move(c);
  std::lock_guard state(stateMu);
  running = true;
  tunName = config.TunName;
  proxyURL = url;
  startedAt = std::chrono::system_clock::now();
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
  s.LastError = lastError;
  return s;
}

}  // namespace talvoro::tun2socks
