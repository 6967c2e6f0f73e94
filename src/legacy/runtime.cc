// The legacy runtime process: validation, the private session file, start
// with the TUN and readiness descriptors, the readiness line, stop with a
// grace period, and the status that notices exits.
#include "legacy/runtime.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "auth/store.h"
#include "base/defer.h"
#include "base/files.h"
#include "base/json.h"
#include "base/net.h"
#include "base/strings.h"
#include "device/identity.h"
#include "legacy/readiness.h"

namespace talvoro::legacy {

using base::Error;
using base::Result;

namespace {

std::string normalizedProtocol(std::string_view protocol) { return base::ToLowerASCII(base::TrimSpace(protocol)); }

Error exitedBeforeReadiness(const Error& cause) {
  return base::Wrap(cause, "legacy runtime exited before authentication readiness");
}

// Whether the error is the end of a context rather than a failure of the
// pipe.
bool isContextEnd(const Error& err) {
  return base::Is(err, base::Code::kCanceled) || base::Is(err, base::Code::kDeadlineExceeded);
}

}  // namespace

std::string_view BundleID() { return TALVORO_LEGACY_APP_ID; }
std::string_view ServerECCPubKey() { return TALVORO_LEGACY_SERVER_ECC_PUB_KEY; }

Result<void> ValidateConfig(const Config& config) {
  const std::string protocol = normalizedProtocol(config.Protocol);
  if (protocol != "tcp" && protocol != "udp") {
    return base::Errorf("legacy runtime invalid protocol: {}", config.Protocol);
  }
  if (base::TrimSpace(config.Server).empty()) return Error("legacy runtime missing server");
  if (config.Port < 1 || config.Port > 65535) {
    return base::Errorf("legacy runtime invalid port: {}", config.Port);
  }
  if (config.UserID < 1) return Error("legacy runtime missing uid");
  // The token rule's messages never quote the token.
  if (auto token = auth::NormalizeToken(config.Token); !token.ok()) {
    return base::Wrap(token.error(), "legacy runtime invalid token");
  }
  if (base::TrimSpace(config.ServerECCPubKey).empty()) {
    return Error("legacy runtime missing server ECC public key");
  }
  if (auto info = device::Normalize(config.Device); !info.ok()) {
    return base::Wrap(info.error(), "legacy runtime invalid device info");
  }
  if (base::TrimSpace(config.TunName).empty()) return Error("legacy runtime missing TUN name");
  if (config.TunFile < 0) return Error("legacy runtime requires TUN file descriptor");
  if (config.TunMTU <= 0) return Error("legacy runtime missing TUN MTU");
  return base::Ok();
}

std::string Endpoint(const Config& config) {
  return base::JoinHostPort(base::TrimSpace(config.Server), std::to_string(config.Port));
}

Result<std::string> BuildRuntimeConfigFile(const Config& config) {
  TRY_ASSIGN(std::string token, auth::NormalizeToken(config.Token));
  TRY_ASSIGN(device::Info info, device::Normalize(config.Device));
  std::string appID(base::TrimSpace(config.AppID));
  if (appID.empty()) appID = BundleID();

  base::Json doc = base::Json::object();
  doc["format"] = kSessionFormat;
  doc["protocol"] = normalizedProtocol(config.Protocol);
  doc["server"] = base::TrimSpace(config.Server);
  doc["port"] = config.Port;
  doc["uid"] = config.UserID;
  doc["token"] = token;
  doc["app_id"] = appID;
  base::SetOmitEmpty(doc, "server_ecc_pub_key", std::string(base::TrimSpace(config.ServerECCPubKey)));
  doc["device"] = device::ToJson(info);
  doc["tun_name"] = base::TrimSpace(config.TunName);
  doc["tun_fd"] = kTunFd;
  doc["tun_mtu"] = config.TunMTU;
  return base::Encode(doc, {.indent = 2}) + "\n";
}

std::string fallbackStateDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  return base::JoinPath(base, kFallbackDirName);
}

Result<base::UniqueFd> openPrivateDir(const std::string& dir) {
  // The directory sits in a place every user may write to, and the file in
  // it carries the account token: it must be ours and closed to everyone
  // else before anything is written into it.
  TRY(base::MkdirAll(base::DirName(dir), 0700));
  bool created = ::mkdir(dir.c_str(), 0700) == 0;
  if (!created && errno != EEXIST) return Error::PathErrno(errno, "mkdir", dir);

  TRY_ASSIGN(struct stat before, base::Lstat(dir));
  if (S_ISLNK(before.st_mode)) {
    return base::Errorf("legacy runtime state directory must not be a symlink: {}", dir);
  }
  if (!S_ISDIR(before.st_mode)) {
    return base::Errorf("legacy runtime state directory is not a directory: {}", dir);
  }
  TRY_ASSIGN(base::UniqueFd fd, base::OpenFile(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  TRY_ASSIGN(struct stat st, base::Fstat(fd.get(), dir));
  if (st.st_dev != before.st_dev || st.st_ino != before.st_ino) {
    return base::Errorf("legacy runtime state directory changed while opening: {}", dir);
  }
  if (st.st_uid != ::geteuid()) {
    return base::Errorf("legacy runtime state directory {} is owned by uid {}, not {}", dir, st.st_uid, ::geteuid());
  }
  // A directory made just now has exactly 0700 whatever the creation mask.
  if (created && ::fchmod(fd.get(), 0700) != 0) return Error::PathErrno(errno, "chmod", dir);
  if (created) st.st_mode = (st.st_mode & ~07777) | 0700;
  if ((st.st_mode & 07777) != 0700) {
    return base::Errorf("legacy runtime state directory {} has unsafe permissions: {}", dir,
                        base::FileModeString(st.st_mode));
  }
  return fd;
}

Result<void> writeSessionFile(int dirFd, std::string_view name, const std::string& path, std::string_view data) {
  const std::string file(name);
  if (::unlinkat(dirFd, file.c_str(), 0) != 0 && errno != ENOENT) {
    return Error::PathErrno(errno, "remove", path);
  }
  int raw = -1;
  do {
    raw = ::openat(dirFd, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return Error::PathErrno(errno, "open", path);
  base::UniqueFd fd(raw);
  base::Defer remove([&] { (void)::unlinkat(dirFd, file.c_str(), 0); });
  // The creation mask may have narrowed the mode; the program must be able
  // to read the file, and no one else.
  if (::fchmod(fd.get(), 0600) != 0) return Error::PathErrno(errno, "chmod", path);
  TRY(base::WriteFully(fd.get(), data, path));
  TRY(base::CloseFd(fd, path));
  remove.Cancel();
  return base::Ok();
}

Result<void> readReadiness(const base::Context& ctx, int fd, std::string_view token) {
  std::string line;
  char buf[kReadyLineLimit];
  for (;;) {
    if (line.size() >= kReadyLineLimit) {
      // The limit cuts the stream here, so the line never completes.
      return exitedBeforeReadiness(Error("end of file", base::Code::kClosed));
    }
    ssize_t n = ::read(fd, buf, kReadyLineLimit - line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        TRY(base::WaitFd(ctx, fd, POLLIN));
        continue;
      }
      return exitedBeforeReadiness(Error::Errno(errno, "read readiness pipe"));
    }
    if (n == 0) return exitedBeforeReadiness(Error("end of file", base::Code::kClosed));
    const size_t old = line.size();
    line.append(buf, static_cast<size_t>(n));
    if (size_t nl = line.find('\n', old); nl != std::string::npos) {
      line.resize(nl + 1);
      break;
    }
  }
  return CheckReadinessLine(line, token);
}

Runtime::~Runtime() {
  std::scoped_lock lock(mu, stateMu);
  if (cmd) (void)cmd->Kill();
  cmd.reset();
  if (!configPath.empty()) (void)base::RemoveIfExists(configPath);
}

std::string Runtime::binary() const {
  std::string path(base::TrimSpace(BinaryPath));
  return path.empty() ? std::string(kDefaultBinary) : path;
}

bool Runtime::Available() const { return base::BinaryAvailable(binary()); }

void Runtime::clearStateLocked() {
  cmd.reset();
  configPath.clear();
  protocol.clear();
  endpoint.clear();
  startedAt.reset();
}

void Runtime::stopLocked(std::chrono::milliseconds grace) {
  std::unique_ptr<base::Supervised> c;
  std::string path;
  {
    std::lock_guard state(stateMu);
    c = std::move(cmd);
    path = std::move(configPath);
    clearStateLocked();
    lastError.clear();
  }
  if (c) (void)c->Stop(grace);  // the process's own exit error is not reported
  c.reset();
  // Only once the process has ended: it may still have been reading it.
  if (!path.empty()) (void)base::RemoveIfExists(path);
}

Result<void> Runtime::Start(const base::Context& ctx, const Config& config) {
  TRY(ValidateConfig(config));
  std::lock_guard lock(mu);
  stopLocked(kReplaceGrace);
  return startLocked(ctx, config);
}

Result<void> Runtime::startLocked(const base::Context& ctx, const Config& config) {
  const std::string bin = binary();
  if (!Available()) return base::Errorf("legacy runtime binary unavailable: {}", bin);
  TRY_ASSIGN(std::string document, BuildRuntimeConfigFile(config));
  TRY_ASSIGN(std::string token, auth::NormalizeToken(config.Token));

  std::string dir(base::TrimSpace(StateDir));
  base::UniqueFd dirFd;
  if (dir.empty()) {
    dir = fallbackStateDir();
    TRY_ASSIGN(dirFd, openPrivateDir(dir));
  } else {
    TRY(base::MkdirAll(dir, 0700));
    TRY_ASSIGN(dirFd, base::OpenFile(dir, O_RDONLY | O_DIRECTORY));
  }
  const std::string path = base::JoinPath(dir, kSessionFileName);
  TRY(writeSessionFile(dirFd.get(), kSessionFileName, path, document));
  base::Defer removeFile([&] { (void)base::RemoveIfExists(path); });

  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return Error::Errno(errno, "pipe");
  base::UniqueFd readEnd(ends[0]);
  base::UniqueFd writeEnd(ends[1]);
  // Read with poll, so that the deadline and the context are honoured.
  if (::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK) != 0) return Error::Errno(errno, "fcntl");

  base::SpawnOptions options;
  options.argv = {bin, "-config", path, "-ready-fd", std::to_string(kReadyFd)};
  options.extra_fds = {config.TunFile, writeEnd.get()};  // the child's 3 and 4
  options.out = base::Stdio::Fd(STDERR_FILENO);
  options.err = base::Stdio::Fd(STDERR_FILENO);
  // The program must not outlive the daemon (Supervised asks for it too).
  options.die_with_parent = true;
  TRY_ASSIGN(std::unique_ptr<base::Supervised> process, base::Supervised::Start(ctx, options, OnExit));
  // Only the child holds the write end now, so its exit reads as the end of
  // the pipe.
  writeEnd.Reset();

  auto [readyCtx, cancel] = base::WithTimeout(ctx, ReadyTimeout);
  Result<void> ready = readReadiness(readyCtx, readEnd.get(), token);
  if (!ready.ok()) {
    Error failure = ready.error();
    if (ctx.IsDone()) {
      // The waiter kills the process for an ended context: that end is the
      // context's doing, whatever the pipe showed first.
      failure = ctx.Err().error();
    } else if (isContextEnd(failure)) {
      failure = Error("legacy runtime authentication readiness timed out", base::Code::kDeadlineExceeded);
    }
    (void)process->Kill();
    removeFile.Run();
    std::lock_guard state(stateMu);
    lastError = failure.message();
    return failure;
  }

  removeFile.Cancel();
  std::lock_guard state(stateMu);
  cmd = std::move(process);
  configPath = path;
  protocol = normalizedProtocol(config.Protocol);
  endpoint = Endpoint(config);
  startedAt = base::WallClock::now();
  return base::Ok();
}

Result<void> Runtime::Stop(std::chrono::milliseconds grace) {
  std::lock_guard lock(mu);
  stopLocked(grace);
  return base::Ok();
}

Status Runtime::Status() {
  std::lock_guard lock(stateMu);
  if (cmd) {
    if (auto exit = cmd->TryExit()) {
      (void)base::RemoveIfExists(configPath);
      lastError = exit->ok() ? "legacy runtime exited" : exit->error().message();
      clearStateLocked();
    }
  }
  ::talvoro::legacy::Status s;
  s.Running = cmd != nullptr;
  s.Protocol = protocol;
  s.Endpoint = endpoint;
  s.StartedAt = startedAt;
  s.LastError = lastError;
  return s;
}

}  // namespace talvoro::legacy
