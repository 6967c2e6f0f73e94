// Child processes: fork/exec with a prepared descriptor table, pidfd-based
// waiting, exit texts and PATH lookup.
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "base/strings.h"

extern char** environ;

namespace talvoro::base {

namespace {

// Without a pidfd, waits look for the child's end this often.
constexpr int kReapPollMs = 10;

int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    // pidfd_open sets close-on-exec itself; keep it explicit for old kernels.
    fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#else
  (void)pid;
#endif
  return -1;
}

int SendSignal(int pidfd, pid_t pid, int sig) {
#ifdef SYS_pidfd_send_signal
  if (pidfd >= 0) {
    if (syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0) return 0;
    if (errno != ENOSYS) return errno;
  }
#else
  (void)pidfd;
#endif
  return kill(pid, sig) == 0 ? 0 : errno;
}

// The stage of the child's set-up that failed, reported through the exec
// pipe together with the errno.
enum class ChildStage : int { kExec = 1, kChdir = 2, kSetup = 3 };

struct ChildFailure {
  int stage;
  int err;
};

[[noreturn]] void ChildFail(int report_fd, ChildStage stage, int err) {
  ChildFailure failure{static_cast<int>(stage), err};
  ssize_t n;
  do {
    n = write(report_fd, &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  _exit(127);
}

// Marks every descriptor from `first` on close-on-exec (they are then closed
// by the exec itself, and the report pipe stays usable until then).
void CloseOnExecFrom(int first, int max_fd) {
#if defined(SYS_close_range) && defined(CLOSE_RANGE_CLOEXEC)
  if (syscall(SYS_close_range, first, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  for (int fd = first; fd < max_fd; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// Removes earlier entries whose name appears again later; entries keep the
// order of their last appearance.
std::vector<std::string> DedupEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    std::string_view entry = *it;
    size_t eq = entry.find('=');
    // A leading '=' is part of the name on some systems; treat as such.
    if (eq == 0) eq = entry.find('=', 1);
    std::string_view name = entry.substr(0, eq);
    if (!seen.insert(name).second) continue;
    out.push_back(*it);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// Blocks every signal in the calling thread for its lifetime, so no handler
// of the parent runs in a freshly forked child.
class BlockAllSignals {
 public:
  BlockAllSignals() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old_);
  }
  ~BlockAllSignals() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  BlockAllSignals(const BlockAllSignals&) = delete;
  BlockAllSignals& operator=(const BlockAllSignals&) = delete;

 private:
  sigset_t old_;
};

Error ProcessDoneError() { return Error("process already finished", Code::kNotFound); }

}  // namespace

// ---- exit states -----------------------------------------------------------

ExitState ExitState::FromWaitStatus(int status) {
  ExitState state;
  if (WIFSIGNALED(status)) {
    state.signal = WTERMSIG(status);
    state.exit_code = -1;
    state.core_dumped = WCOREDUMP(status);
  } else {
    state.exit_code = WEXITSTATUS(status);
  }
  return state;
}

std::string ExitState::String() const {
  if (signal == 0) return fmt::format("exit status {}", exit_code);
  std::string text = "signal: " + SignalName(signal);
  if (core_dumped) text += " (core dumped)";
  return text;
}

Result<void> ExitState::Err() const {
  if (Success()) return Ok();
  return Error(String()).WithPayload(*this);
}

std::string SignalName(int sig) {
  static constexpr std::array<const char*, 32> kNames = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(kNames.size())) return kNames[static_cast<size_t>(sig)];
  return fmt::format("signal {}", sig);
}

// ---- the process handle ----------------------------------------------------

struct Process::State {
  pid_t pid = -1;
  int pidfd = -1;  // readable once the child ended; -1 without pidfd support

  std::mutex mu;  // guards everything below
  std::optional<ExitState> exit;
  std::optional<Error> wait_error;  // the child could not be waited for
  UniqueFd output;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  ~State() {
    bool running;
    {
      std::lock_guard lock(mu);
      running = !exit && !wait_error;
    }
    if (running) {
      SendSignal(pidfd, pid, SIGKILL);
      int status;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (pidfd >= 0) close(pidfd);
  }

  bool ReapedLocked() const { return exit.has_value() || wait_error.has_value(); }

  // Reaps the child when it has ended. Caller holds mu.
  void PollLocked() {
    if (ReapedLocked()) return;
    int status = 0;
    pid_t r;
    do {
      r = waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
      exit = ExitState::FromWaitStatus(status);
    } else if (r < 0) {
      // Someone else reaped it (ECHILD): it is gone and must not be signalled.
      wait_error = Error::Errno(errno, "wait");
    }
  }

  // The result once reaped, nullopt while running. Caller holds mu.
  std::optional<Result<ExitState>> OutcomeLocked() const {
    if (exit) return Result<ExitState>(*exit);
    if (wait_error) return Result<ExitState>(*wait_error);
    return std::nullopt;
  }
};

int Process::Pid() const { return state_ ? state_->pid : -1; }

int Process::ExitFd() const { return state_ ? state_->pidfd : -1; }

Result<void> Process::Signal(int sig) const {
  if (!state_) return Error("process not started", Code::kInvalidArgument);
  std::lock_guard lock(state_->mu);
  if (state_->ReapedLocked()) return ProcessDoneError();
  int err = SendSignal(state_->pidfd, state_->pid, sig);
  if (err == ESRCH) return ProcessDoneError();
  if (err != 0) return Error::Errno(err, "kill");
  return Ok();
}

std::optional<ExitState> Process::TryWait() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  state_->PollLocked();
  return state_->exit;
}

Result<ExitState> Process::Wait(const Context& ctx) const {
  if (!state_) return Error("process not started", Code::kInvalidArgument);
  for (;;) {
    {
      std::lock_guard lock(state_->mu);
      state_->PollLocked();
      if (auto outcome = state_->OutcomeLocked()) return *outcome;
    }
    TRY(ctx.Err());
    if (state_->pidfd >= 0) {
      // The pidfd stays readable after the end, so concurrent waiters all wake
      // and the first to take the lock reaps.
      TRY(WaitFd(ctx, state_->pidfd, POLLIN));
    } else {
      TRY(SleepFor(ctx, std::chrono::milliseconds(kReapPollMs)));
    }
  }
}

UniqueFd Process::TakeOutput() const {
  if (!state_) return UniqueFd();
  std::lock_guard lock(state_->mu);
  return std::move(state_->output);
}

// ---- spawning --------------------------------------------------------------

Result<Process> Spawn(const SpawnOptions& options) {
  if (options.argv.empty() || options.argv[0].empty()) {
    return Error("exec: no command", Code::kInvalidArgument);
  }
  std::string path = options.argv[0];
  if (path.find('/') == std::string::npos) {
    TRY_ASSIGN(path, LookPath(path));
  }
  std::vector<std::string> env = DedupEnv(options.env ? *options.env : Environ());
  for (const auto& s : options.argv) {
    if (HasNul(s)) return Error::PathErrno(EINVAL, "fork/exec", path);
  }
  for (const auto& s : env) {
    if (HasNul(s)) return Error::PathErrno(EINVAL, "fork/exec", path);
  }

  // Everything the child needs is prepared here: after fork it may only make
  // async-signal-safe calls.
  std::vector<char*> argv_ptrs;
  for (const auto& s : options.argv) argv_ptrs.push_back(const_cast<char*>(s.c_str()));
  argv_ptrs.push_back(nullptr);
  std::vector<char*> env_ptrs;
  for (const auto& s : env) env_ptrs.push_back(const_cast<char*>(s.c_str()));
  env_ptrs.push_back(nullptr);

  const int targets = 3 + static_cast<int>(options.extra_fds.size());
  // Sources are copied above every target number, so that setting up one
  // target never overwrites the source of another.
  std::vector<UniqueFd> held;
  auto copy_high = [&](int fd) -> Result<int> {
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, targets);
    if (copy < 0) return Error::Errno(errno, "dup");
    held.emplace_back(copy);
    return copy;
  };

  UniqueFd null_fd;
  auto null_copy = [&]() -> Result<int> {
    if (!null_fd) {
      int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
      if (fd < 0) return Error::PathErrno(errno, "open", "/dev/null");
      null_fd.Reset(fd);
    }
    return copy_high(null_fd.get());
  };

  UniqueFd output_read;
  UniqueFd output_write;
  if (options.combined_output) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return Error::Errno(errno, "pipe");
    output_read.Reset(p[0]);
    output_write.Reset(p[1]);
  }

  // source[t] is the descriptor the child's t becomes; -1 keeps what it has.
  std::vector<int> source(static_cast<size_t>(targets), -1);
  auto setup = [&](int target, const Stdio& stdio) -> Result<void> {
    switch (stdio.kind) {
      case Stdio::Kind::kInherit:
        return Ok();
      case Stdio::Kind::kNull: {
        TRY_ASSIGN(source[static_cast<size_t>(target)], null_copy());
        return Ok();
      }
      case Stdio::Kind::kFd: {
        TRY_ASSIGN(source[static_cast<size_t>(target)], copy_high(stdio.fd));
        return Ok();
      }
    }
    return Ok();
  };
  TRY(setup(0, options.in));
  if (options.combined_output) {
    TRY_ASSIGN(source[1], copy_high(output_write.get()));
    TRY_ASSIGN(source[2], copy_high(output_write.get()));
  } else {
    TRY(setup(1, options.out));
    TRY(setup(2, options.err));
  }
  for (size_t i = 0; i < options.extra_fds.size(); ++i) {
    TRY_ASSIGN(source[3 + i], copy_high(options.extra_fds[i]));
  }
  null_fd.Reset();
  output_write.Reset();

  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return Error::Errno(errno, "pipe");
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);

  long open_max = sysconf(_SC_OPEN_MAX);
  int max_fd = open_max > 0 && open_max < INT_MAX ? static_cast<int>(open_max) : 65536;
  const char* dir = options.dir.empty() ? nullptr : options.dir.c_str();
  const int report_fd = report_write.get();

  pid_t pid;
  {
    BlockAllSignals blocked;
    pid = fork();
    if (pid == 0) {
      // Child: only async-signal-safe calls from here on.
      for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        struct sigaction dfl;
        memset(&dfl, 0, sizeof dfl);
        dfl.sa_handler = SIG_DFL;
        if (sigaction(sig, &dfl, nullptr) != 0) {
          // The C library refuses its reserved real-time signals, yet an
          // ignored one is still inherited across exec. An all-zero kernel
          // sigaction is SIG_DFL with no flags and an empty mask on every
          // layout.
          unsigned long zero[4] = {0, 0, 0, 0};
          syscall(SYS_rt_sigaction, sig, zero, nullptr, sizeof(unsigned long long));
        }
      }
      for (int t = 0; t < targets; ++t) {
        int src = source[static_cast<size_t>(t)];
        if (src >= 0 && dup2(src, t) < 0) ChildFail(report_fd, ChildStage::kSetup, errno);
      }
      // Inherited standard streams must survive the exec.
      for (int t = 0; t < 3; ++t) {
        if (source[static_cast<size_t>(t)] < 0) {
          int flags = fcntl(t, F_GETFD);
          if (flags >= 0 && (flags & FD_CLOEXEC) != 0) fcntl(t, F_SETFD, flags & ~FD_CLOEXEC);
        }
      }
      CloseOnExecFrom(targets, max_fd);
      if (dir != nullptr && chdir(dir) != 0) ChildFail(report_fd, ChildStage::kChdir, errno);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execve(path.c_str(), argv_ptrs.data(), env_ptrs.data());
      ChildFail(report_fd, ChildStage::kExec, errno);
    }
  }
  if (pid < 0) return Error::Errno(errno, "fork");

  held.clear();
  report_write.Reset();
  ChildFailure failure{0, 0};
  ssize_t n;
  do {
    n = read(report_read.get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    switch (static_cast<ChildStage>(failure.stage)) {
      case ChildStage::kChdir:
        return Error::PathErrno(failure.err, "chdir", options.dir);
      case ChildStage::kExec:
      case ChildStage::kSetup:
        break;
    }
    return Error::PathErrno(failure.err, "fork/exec", path);
  }

  auto state = std::make_shared<Process::State>();
  state->pid = pid;
  state->pidfd = OpenPidFd(pid);
  state->output = std::move(output_read);
  return Process(std::move(state));
}

// ---- running to the end ----------------------------------------------------

Result<Captured> RunCapture(const Context& ctx, const std::vector<std::string>& argv,
                            std::optional<std::vector<std::string>> env) {
  TRY(ctx.Err());
  SpawnOptions options;
  options.argv = argv;
  options.env = std::move(env);
  options.combined_output = true;
  TRY_ASSIGN(Process process, Spawn(options));
  UniqueFd output = process.TakeOutput();
  fcntl(output.get(), F_SETFL, fcntl(output.get(), F_GETFL) | O_NONBLOCK);

  auto abandon = [&](Error why) -> Result<Captured> {
    (void)process.Kill();
    (void)process.Wait(Background());
    return why;
  };

  Captured captured;
  std::array<char, 16384> buf;
  // Reads what is there; true at end-of-file.
  auto drain = [&]() -> Result<bool> {
    for (;;) {
      ssize_t got = read(output.get(), buf.data(), buf.size());
      if (got > 0) {
        captured.output.append(buf.data(), static_cast<size_t>(got));
        continue;
      }
      if (got == 0) return true;
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return false;
      return Error::Errno(errno, "read output");
    }
  };

  for (;;) {
    pollfd fds[3] = {{output.get(), POLLIN, 0}, {process.ExitFd(), POLLIN, 0}, {ctx.Done(), POLLIN, 0}};
    int limit = ctx.PollTimeoutMs();
    if (process.ExitFd() < 0 && (limit < 0 || limit > kReapPollMs)) limit = kReapPollMs;
    int ready = poll(fds, 3, limit);
    if (ready < 0 && errno != EINTR) return abandon(Error::Errno(errno, "poll"));
    if (auto err = ctx.Err(); !err.ok()) return abandon(err.error());
    if (ready <= 0 && process.ExitFd() >= 0) continue;
    auto eof = drain();
    if (!eof.ok()) return abandon(eof.error());
    if (*eof) break;
    // The child has ended but something it started may still hold the pipe:
    // what the child wrote is already in it, so stop reading here.
    if (process.Exited()) {
      auto rest = drain();
      if (!rest.ok()) return abandon(rest.error());
      break;
    }
  }
  auto state = process.Wait(ctx);
  if (!state.ok()) return abandon(state.error());
  captured.state = *state;
  return captured;
}

// ---- environment and lookup ------------------------------------------------

std::vector<std::string> Environ() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::vector<std::string> EnvironWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env = Environ();
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

namespace {

// Success when `file` is a regular file the caller may execute.
Result<void> CheckExecutable(const std::string& file) {
  struct stat st;
  if (stat(file.c_str(), &st) != 0) return Error::PathErrno(errno, "stat", file);
  if (S_ISDIR(st.st_mode)) return Error::Errno(EISDIR, "");
  if (!S_ISREG(st.st_mode)) return Error::Errno(EACCES, "");
  if (faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) != 0) return Error::Errno(errno, "");
  return Ok();
}

Error LookPathError(const std::string& name, std::string_view reason, Code code) {
  return Error(fmt::format("exec: {}: {}", Quote(name), reason), code);
}

}  // namespace

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    auto usable = CheckExecutable(name);
    if (usable.ok()) return name;
    return Wrap(usable.error(), fmt::format("exec: {}", Quote(name)));
  }
  const char* path_env = getenv("PATH");
  std::string_view dirs = path_env != nullptr ? path_env : "";
  if (!name.empty()) {
    for (;;) {
      size_t colon = dirs.find(':');
      std::string dir(dirs.substr(0, colon));
      if (dir.empty()) dir = ".";
      std::string candidate = dir + "/" + name;
      if (CheckExecutable(candidate).ok()) {
        if (dir[0] != '/') {
          // Running a program found through "." or another relative entry
          // depends on the current directory: refused.
          return LookPathError(name, "cannot run executable found relative to current directory",
                               Code::kPermission);
        }
        return candidate;
      }
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
  }
  return LookPathError(name, "executable file not found in $PATH", Code::kNotFound);
}

}  // namespace talvoro::base
