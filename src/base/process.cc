// Child processes: vfork-style start with a prepared descriptor table,
// pidfd-based waiting, exit texts and PATH lookup.
//
// A child is started by clone(CLONE_VM | CLONE_VFORK) on a small stack of its
// own: it shares this process's memory and the calling thread sleeps until
// the child has exec'd or died, so no page tables are copied (a fork of the
// daemon costs in proportion to its memory; this does not). The price is
// that the child runs on borrowed memory: everything it needs is prepared
// before the clone, and the child makes only raw system calls through
// syscall(2), which touches nothing but errno (the sleeping caller's), so it
// takes no lock, allocates nothing and runs no sanitizer hook.
//
// ThreadSanitizer cannot follow such a child (its clone hook would run its
// fork bookkeeping in the child, on the parent's memory), so its builds start
// the child with fork() instead: the same child code runs on a copy, and a
// failure comes back through a pipe that closes itself at exec. Builds whose
// tests run under qemu-user do the same (TALVORO_EMULATED_CHILDREN).
#include "base/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "base/proc.h"
#include "base/strings.h"
#include "base/udp.h"

extern char** environ;

// Builds run under qemu-user (cross builds' tests) start children with
// fork() too: qemu carries out CLONE_VM | CLONE_VFORK as a plain fork, so a
// failure the child writes into the shared plan would never be seen.
#if defined(TALVORO_EMULATED_CHILDREN)
#define TALVORO_FORK_CHILDREN 1
#elif defined(__SANITIZE_THREAD__)
#define TALVORO_FORK_CHILDREN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TALVORO_FORK_CHILDREN 1
#endif
#endif

namespace talvoro::base {

namespace {

// Without a pidfd, waits look for the child's end this often.
constexpr int kReapPollMs = 10;

int OpenPidFd(pid_t pid) {
  auto fd = PidFdOpen(pid);
  return fd.ok() ? fd->Release() : -1;
}

// The socket inodes among the descriptor links of /proc/<pid>/fd, with the
// descriptor numbers.
Result<std::vector<std::pair<int, uint64_t>>> socketDescriptors(pid_t pid) {
  const std::string dir = fmt::format("/proc/{}/fd", pid);
  std::unique_ptr<DIR, int (*)(DIR*)> entries(opendir(dir.c_str()), closedir);
  if (!entries) return Error::PathErrno(errno, "open", dir);
  std::vector<std::pair<int, uint64_t>> sockets;
  while (dirent* entry = readdir(entries.get())) {
    char* end = nullptr;
    long target = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    std::array<char, 64> link{};
    const std::string path = dir + "/" + entry->d_name;
    ssize_t n = readlink(path.c_str(), link.data(), link.size() - 1);
    if (n <= 0) continue;
    std::string_view text(link.data(), static_cast<size_t>(n));
    constexpr std::string_view kSocket = "socket:[";
    if (text.rfind(kSocket, 0) != 0 || text.back() != ']') continue;
    text = text.substr(kSocket.size(), text.size() - kSocket.size() - 1);
    uint64_t inode = 0;
    auto [last, ec] = std::from_chars(text.data(), text.data() + text.size(), inode);
    if (ec != std::errc() || last != text.data() + text.size()) continue;
    sockets.emplace_back(static_cast<int>(target), inode);
  }
  return sockets;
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

// Blocks every signal in the calling thread for its lifetime: a child starts
// with this mask, so no handler of this process runs in it on shared memory.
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

bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// ---- the child's side of the start -----------------------------------------

// The stage of the child's set-up that failed, as the child reports it.
enum class ChildStage : int { kNone = 0, kExec = 1, kChdir = 2, kSetup = 3 };

// Everything the child does, decided before the clone. The child reads it
// and writes only the failure fields; the parent reads those once the clone
// has returned, when the child has exec'd or exited.
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;  // nullptr keeps the working directory
  // source[t] is the descriptor the child's t becomes; -1 keeps what it has.
  // Every source lies above the last target.
  const int* source = nullptr;
  int targets = 0;
  int max_fd = 0;  // bound for closing descriptors without close_range
  bool die_with_parent = false;
  long parent_pid = 0;
  // A forked child has no memory in common with its parent: it also writes
  // its failure here, a close-on-exec pipe above every target. -1 otherwise.
  int report_fd = -1;

  volatile int fail_stage = 0;
  volatile int fail_errno = 0;
};

// The child runs outside the sanitizers' view: their hooks keep per-thread
// state that belongs to the sleeping caller.
#if defined(__clang__)
#if __has_attribute(disable_sanitizer_instrumentation)
#define TALVORO_CHILD_CODE __attribute__((noinline, disable_sanitizer_instrumentation))
#else
#define TALVORO_CHILD_CODE __attribute__((noinline, no_sanitize("address", "thread", "undefined")))
#endif
#else
#define TALVORO_CHILD_CODE __attribute__((noinline, no_sanitize("address", "thread", "undefined")))
#endif

[[noreturn]] TALVORO_CHILD_CODE void ChildFail(ChildPlan* plan, ChildStage stage, int err) {
  plan->fail_errno = err;
  plan->fail_stage = static_cast<int>(stage);
  if (plan->report_fd >= 0) {
    const int report[2] = {static_cast<int>(stage), err};
    syscall(SYS_write, plan->report_fd, report, sizeof report);
  }
  for (;;) syscall(SYS_exit_group, 127);
}

// Closes every descriptor above the targets (the sources included: they have
// been copied into place) but the report pipe, which closes itself at exec.
TALVORO_CHILD_CODE void ChildCloseAboveTargets(const ChildPlan* plan) {
  const int keep = plan->report_fd;
#ifdef SYS_close_range
  const unsigned first = static_cast<unsigned>(plan->targets);
  bool closed;
  if (keep < 0) {
    closed = syscall(SYS_close_range, first, ~0U, 0) == 0;
  } else {
    const unsigned kept = static_cast<unsigned>(keep);
    closed = (kept == first || syscall(SYS_close_range, first, kept - 1, 0) == 0) &&
             syscall(SYS_close_range, kept + 1, ~0U, 0) == 0;
  }
  if (closed) return;
#endif
  for (int fd = plan->targets; fd < plan->max_fd; ++fd) {
    if (fd != keep) syscall(SYS_close, fd);
  }
}

TALVORO_CHILD_CODE int ChildMain(void* arg) {
  ChildPlan* plan = static_cast<ChildPlan*>(arg);
  if (plan->die_with_parent) {
    if (syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) {
      ChildFail(plan, ChildStage::kSetup, errno);
    }
    // The creator may have died before the signal was armed: then nobody
    // waits for this child any more, and it must not run the program.
    if (syscall(SYS_getppid) != plan->parent_pid) {
      for (;;) syscall(SYS_exit_group, 127);
    }
  }
  // Every signal back to its default, the C library's reserved real-time
  // ones included (its sigaction refuses those, yet an ignored one would be
  // inherited across exec). An all-zero kernel sigaction is SIG_DFL with no
  // flags and an empty mask on every layout; the array is large enough for
  // the largest of them.
  unsigned long long dfl[4] = {0, 0, 0, 0};
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    syscall(SYS_rt_sigaction, sig, dfl, nullptr, sizeof(unsigned long long));
  }
  for (int t = 0; t < plan->targets; ++t) {
    int src = plan->source[t];
    if (src >= 0 && syscall(SYS_dup3, src, t, 0) < 0) ChildFail(plan, ChildStage::kSetup, errno);
  }
  // Inherited standard streams must survive the exec.
  for (int t = 0; t < 3 && t < plan->targets; ++t) {
    if (plan->source[t] >= 0) continue;
    long flags = syscall(SYS_fcntl, t, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) != 0) syscall(SYS_fcntl, t, F_SETFD, flags & ~FD_CLOEXEC);
  }
  ChildCloseAboveTargets(plan);
  if (plan->dir != nullptr && syscall(SYS_chdir, plan->dir) != 0) {
    ChildFail(plan, ChildStage::kChdir, errno);
  }
  unsigned long long none = 0;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  syscall(SYS_execve, plan->path, plan->argv, plan->envp);
  ChildFail(plan, ChildStage::kExec, errno);
}

#undef TALVORO_CHILD_CODE

struct CloneResult {
  pid_t pid = -1;
  int pidfd = -1;
  int err = 0;  // errno of a failed clone
};

#ifdef TALVORO_FORK_CHILDREN

// Starts the child of `plan` from the calling thread and returns once it has
// exec'd or exited, with its failure (if any) copied into the plan.
CloneResult CloneChild(ChildPlan& plan) {
  CloneResult result;
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    result.err = errno;
    return result;
  }
  UniqueFd report_read(p[0]);
  UniqueFd report_write(p[1]);
  if (report_write.get() < plan.targets) {
    // Setting up the targets must not overwrite it.
    int high = fcntl(report_write.get(), F_DUPFD_CLOEXEC, plan.targets);
    if (high < 0) {
      result.err = errno;
      return result;
    }
    report_write.Reset(high);
  }
  plan.report_fd = report_write.get();
  plan.parent_pid = syscall(SYS_getpid);
  {
    // The child sets up its signals itself; none may be handled before.
    BlockAllSignals blocked;
    result.pid = fork();
    if (result.pid == 0) ChildMain(&plan);
    if (result.pid < 0) result.err = errno;
  }
  plan.report_fd = -1;
  report_write.Reset();
  if (result.pid < 0) return result;
  // End of file once the child has exec'd or exited; a report before that
  // when it failed.
  int report[2];
  size_t got = 0;
  while (got < sizeof report) {
    ssize_t n = read(report_read.get(), reinterpret_cast<char*>(report) + got, sizeof report - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  if (got == sizeof report) {
    plan.fail_stage = report[0];
    plan.fail_errno = report[1];
  }
  return result;
}

#else

// The child's own stack: it runs while the caller's stack is still in use.
// It needs little, but sanitizer builds make frames larger.
constexpr size_t kChildStackSize = 64 * 1024;

// Starts the child of `plan` from the calling thread and returns once it has
// exec'd or exited.
CloneResult CloneChild(ChildPlan& plan) {
  CloneResult result;
  void* stack = mmap(nullptr, kChildStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    result.err = errno;
    return result;
  }
  // Stacks grow down on every platform this runs on.
  void* top = static_cast<char*>(stack) + kChildStackSize;
  // The calls the child makes are bound here first, so that the child never
  // enters the dynamic linker's lazy binding.
  plan.parent_pid = syscall(SYS_getpid);
  errno = 0;
  {
    // No handler of this process may run in the child, on its memory.
    BlockAllSignals blocked;
    int flags = CLONE_VM | CLONE_VFORK | SIGCHLD;
#ifdef CLONE_PIDFD
    int pidfd = -1;
    result.pid = clone(ChildMain, top, flags | CLONE_PIDFD, &plan, &pidfd);
    if (result.pid >= 0) {
      result.pidfd = pidfd;
    } else if (errno == EINVAL) {
      // A kernel without CLONE_PIDFD: the pidfd is opened afterwards.
      result.pid = clone(ChildMain, top, flags, &plan);
    }
#else
    result.pid = clone(ChildMain, top, flags, &plan);
#endif
    if (result.pid < 0) result.err = errno;
  }
  munmap(stack, kChildStackSize);
  return result;
}

#endif  // TALVORO_FORK_CHILDREN

// Creates the children that must die with this process. The kernel sends the
// parent-death signal when the thread that created the child ends, not when
// the process does, and callers may be short-lived request threads; this
// thread lives as long as the process and does nothing else. A process made
// by fork() gets one of its own.
class Spawner {
 public:
  static Spawner& Get() {
    static std::mutex mu;
    static Spawner* current = nullptr;  // guarded by mu; lives as long as its process
    static pid_t owner = 0;             // guarded by mu
    std::lock_guard lock(mu);
    pid_t self = getpid();
    if (current == nullptr || owner != self) {
      current = new Spawner();
      owner = self;
    }
    return *current;
  }

  CloneResult Run(ChildPlan& plan) {
    Job job{&plan, {}, false};
    std::unique_lock lock(mu_);
    jobs_.push_back(&job);
    work_.notify_one();
    done_.wait(lock, [&] { return job.done; });
    return job.result;
  }

 private:
  struct Job {
    ChildPlan* plan;
    CloneResult result;
    bool done;
  };

  Spawner() {
    // The thread takes no signal meant for the process.
    BlockAllSignals blocked;
    std::thread([this] { Loop(); }).detach();
  }

  [[noreturn]] void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      work_.wait(lock, [&] { return !jobs_.empty(); });
      Job* job = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      CloneResult result = CloneChild(*job->plan);
      lock.lock();
      job->result = result;
      job->done = true;
      done_.notify_all();
    }
  }

  std::mutex mu_;  // guards jobs_ and every queued Job
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<Job*> jobs_;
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

Result<UniqueFd> Process::ListeningSocket(const IPAddr& ip, uint16_t port) const {
  if (!state_) return Error("process not started", Code::kInvalidArgument);
  // Held through the scan so that the child cannot be reaped and its pid
  // reused meanwhile; the pidfd names this child whatever happens.
  std::lock_guard lock(state_->mu);
  state_->PollLocked();
  if (state_->ReapedLocked()) return ProcessDoneError();
  if (state_->pidfd < 0) return Error::Errno(ENOSYS, "pidfd_getfd");
  TRY_ASSIGN(auto sockets, socketDescriptors(state_->pid));
  for (const auto& [target, inode] : sockets) {
#ifdef SYS_pidfd_getfd
    long fd = syscall(SYS_pidfd_getfd, state_->pidfd, target, 0);
#else
    long fd = -1;
    errno = ENOSYS;
#endif
    if (fd < 0) {
      // The descriptor may have been closed since the listing.
      if (errno == EBADF) continue;
      return Error::Errno(errno, "pidfd_getfd");
    }
    UniqueFd dup(static_cast<int>(fd));
    int listening = 0;
    int type = 0;
    socklen_t size = sizeof(int);
    if (getsockopt(dup.get(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0) continue;
    size = sizeof(int);
    if (getsockopt(dup.get(), SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) continue;
    auto local = LocalAddr(dup.get());
    if (local.ok() && local->Addr() == ip && local->Port() == port) return dup;
  }
  return Error(fmt::format("no listener on {} held by the process", JoinHostPort(ip.String(), std::to_string(port))),
               Code::kNotFound);
}

Result<void> Process::HoldsListener(const IPAddr& ip, uint16_t port) const {
  if (!state_) return Error("process not started", Code::kInvalidArgument);
  // Held through the check so that the child cannot be reaped and its pid
  // reused meanwhile.
  std::lock_guard lock(state_->mu);
  state_->PollLocked();
  if (state_->ReapedLocked()) return ProcessDoneError();
  const std::string where = JoinHostPort(ip.String(), std::to_string(port));
  TRY_ASSIGN(std::vector<uint64_t> listeners, ListenerInodes(ip, port));
  if (listeners.empty()) return Error(fmt::format("nothing listens on {}", where), Code::kNotFound);
  TRY_ASSIGN(auto sockets, socketDescriptors(state_->pid));
  for (uint64_t inode : listeners) {
    auto own = std::find_if(sockets.begin(), sockets.end(), [inode](const auto& s) { return s.second == inode; });
    if (own == sockets.end()) {
      return Error(fmt::format("a listener on {} is not the process's own", where), Code::kNotFound);
    }
  }
  return Ok();
}

Result<UniqueFd> PidFdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return Error::Errno(errno, "pidfd_open");
  // pidfd_open sets close-on-exec itself; keep it explicit for old kernels.
  fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return UniqueFd(static_cast<int>(fd));
#else
  (void)pid;
  return Error::Errno(ENOSYS, "pidfd_open");
#endif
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

  // Everything the child needs is prepared here: the child itself only makes
  // raw system calls on what it is handed (see ChildMain).
  std::vector<char*> argv_ptrs;
  for (const auto& s : options.argv) argv_ptrs.push_back(const_cast<char*>(s.c_str()));
  argv_ptrs.push_back(nullptr);
  std::vector<char*> env_ptrs;
  for (const auto& s : env) env_ptrs.push_back(const_cast<char*>(s.c_str()));
  env_ptrs.push_back(nullptr);

  const int targets = 3 + static_cast<int>(options.extra_fds.size());
  // Every source lies above every target number (a lower one is copied up),
  // so that setting up one target never overwrites the source of another.
  std::vector<UniqueFd> held;
  auto copy_high = [&](int fd) -> Result<int> {
    if (fd >= targets) return fd;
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
    if (options.output_only) {
      TRY(setup(2, options.err));
    } else {
      TRY_ASSIGN(source[2], copy_high(output_write.get()));
    }
  } else {
    TRY(setup(1, options.out));
    TRY(setup(2, options.err));
  }
  for (size_t i = 0; i < options.extra_fds.size(); ++i) {
    TRY_ASSIGN(source[3 + i], copy_high(options.extra_fds[i]));
  }

  long open_max = sysconf(_SC_OPEN_MAX);
  ChildPlan plan;
  plan.path = path.c_str();
  plan.argv = argv_ptrs.data();
  plan.envp = env_ptrs.data();
  plan.dir = options.dir.empty() ? nullptr : options.dir.c_str();
  plan.source = source.data();
  plan.targets = targets;
  plan.max_fd = open_max > 0 && open_max < INT_MAX ? static_cast<int>(open_max) : 65536;
  plan.die_with_parent = options.die_with_parent;

  CloneResult started = options.die_with_parent ? Spawner::Get().Run(plan) : CloneChild(plan);
  // The child has its copies now (or failed to take them).
  held.clear();
  null_fd.Reset();
  output_write.Reset();
  if (started.pid < 0) return Error::Errno(started.err, "fork");
  const pid_t pid = started.pid;
  UniqueFd pidfd(started.pidfd);

  // The child has exec'd or exited by now: what it reported is final.
  if (plan.fail_stage != static_cast<int>(ChildStage::kNone)) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const int err = plan.fail_errno;
    if (plan.fail_stage == static_cast<int>(ChildStage::kChdir)) {
      return Error::PathErrno(err, "chdir", options.dir);
    }
    return Error::PathErrno(err, "fork/exec", path);
  }

  auto state = std::make_shared<Process::State>();
  state->pid = pid;
  state->pidfd = pidfd ? pidfd.Release() : OpenPidFd(pid);
  state->output = std::move(output_read);
  return Process(std::move(state));
}

// ---- running to the end ----------------------------------------------------

namespace {
Result<Captured> runCaptured(const Context& ctx, const std::vector<std::string>& argv,
                             std::optional<std::vector<std::string>> env, bool outputOnly, int input = -1);

// A memory file holding `text`, positioned at its start and sealed against
// any change.
Result<UniqueFd> sealedText(std::string_view text) {
  UniqueFd fd(memfd_create("input", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return Error::Errno(errno, "memfd_create");
  size_t written = 0;
  while (written < text.size()) {
    ssize_t n = write(fd.get(), text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::Errno(errno, "write input");
    written += static_cast<size_t>(n);
  }
  if (lseek(fd.get(), 0, SEEK_SET) != 0) return Error::Errno(errno, "seek input");
  if (fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    return Error::Errno(errno, "seal input");
  }
  return fd;
}
}  // namespace

Result<Captured> RunCapture(const Context& ctx, const std::vector<std::string>& argv,
                            std::optional<std::vector<std::string>> env) {
  return runCaptured(ctx, argv, std::move(env), false);
}

Result<Captured> RunCaptureOutput(const Context& ctx, const std::vector<std::string>& argv,
                                  std::optional<std::vector<std::string>> env) {
  return runCaptured(ctx, argv, std::move(env), true);
}

Result<Captured> RunCaptureInput(const Context& ctx, const std::vector<std::string>& argv,
                                 std::optional<std::vector<std::string>> env, std::string_view input) {
  TRY(ctx.Err());
  TRY_ASSIGN(UniqueFd in, sealedText(input));
  return runCaptured(ctx, argv, std::move(env), false, in.get());
}

namespace {
Result<Captured> runCaptured(const Context& ctx, const std::vector<std::string>& argv,
                             std::optional<std::vector<std::string>> env, bool outputOnly, int input) {
  TRY(ctx.Err());
  SpawnOptions options;
  options.argv = argv;
  options.env = std::move(env);
  if (input >= 0) options.in = Stdio::Fd(input);
  options.combined_output = true;
  options.output_only = outputOnly;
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
}  // namespace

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
          return LookPathError(name, "cannot run executable found relative to current directory", Code::kPermission);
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
