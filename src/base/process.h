// Child processes: spawning with an argument vector (never through a shell),
// waiting with a context, signalling, exit texts, and executable lookup.
//
// A child starts with an empty signal mask and default signal dispositions
// (the daemon blocks SIGINT and SIGTERM in every thread), inherits only its
// standard streams and the extra descriptors it is given (as 3, 4, ...), and a
// failed exec is reported by Spawn itself ("fork/exec <path>: <reason>").
// A child that asks for it is killed when this process dies, however it dies.
//
// A Process is a cheap, copyable handle; copies share one child. The child is
// reaped once, by whichever Wait/TryWait sees it end first; after that it is
// never signalled again, so a recycled pid is never hit. When the last handle
// goes away while the child still runs, the child is killed and reaped, so no
// child outlives its owner unnoticed.
#pragma once

#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/net.h"

namespace talvoro::base {

// How one standard stream of the child is set up.
struct Stdio {
  enum class Kind { kInherit, kNull, kFd };
  Kind kind = Kind::kNull;
  int fd = -1;  // for kFd: the descriptor the child gets a copy of

  static Stdio Inherit() { return {Kind::kInherit, -1}; }
  static Stdio Null() { return {Kind::kNull, -1}; }
  static Stdio Fd(int fd) { return {Kind::kFd, fd}; }
};

struct SpawnOptions {
  // The program and its arguments. A program name without '/' is looked up
  // with LookPath; any other name is executed as given. argv[0] is passed to
  // the child unchanged.
  std::vector<std::string> argv{};
  // The child's whole environment; nullopt passes the current one. When a
  // name appears more than once the last entry wins (so appending "LC_ALL=C"
  // overrides an inherited LC_ALL).
  std::optional<std::vector<std::string>> env{};
  // Working directory of the child; empty keeps the current one.
  std::string dir{};
  // Descriptors the child inherits as 3, 4, ... in this order. Every other
  // descriptor above 2 is closed in the child. The caller keeps its own.
  std::vector<int> extra_fds{};
  Stdio in = Stdio::Null();
  Stdio out = Stdio::Null();
  Stdio err = Stdio::Null();
  // Standard output and error both go, in the order written, into one pipe
  // whose read end Process::TakeOutput() hands out (`out` and `err` are then
  // not used).
  bool combined_output = false;
  // With combined_output: only standard output goes into the pipe, and
  // standard error follows `err`.
  bool output_only = false;
  // The child gets SIGKILL when this process dies, even by SIGKILL, so that
  // a supervised program never outlives the daemon. The kernel ties this to
  // the thread that creates the child, so such children are created by one
  // long-lived thread of this process, never by the (possibly short-lived)
  // calling thread. A child whose creator is already gone by the time it
  // arms the signal exits at once, before running the program.
  bool die_with_parent = false;
};

// How a child ended.
struct ExitState {
  int exit_code = 0;  // the exit status when it exited; -1 when a signal ended it
  int signal = 0;     // the terminating signal, 0 when it exited
  bool core_dumped = false;

  static ExitState FromWaitStatus(int status);

  bool Success() const { return signal == 0 && exit_code == 0; }
  // "exit status 1", "signal: killed", "signal: terminated",
  // "signal: segmentation fault (core dumped)".
  std::string String() const;
  // The exit as an error (text String(), this state as payload, testable with
  // As<ExitState>); success for exit status 0.
  Result<void> Err() const;

  friend bool operator==(const ExitState&, const ExitState&) = default;
};

// Lower-case description of a signal, as exit texts show it ("killed",
// "terminated", "interrupt"); "signal N" for one without a name.
std::string SignalName(int sig);

class Process {
 public:
  // An empty handle (valid() false); every operation on it fails.
  Process() = default;

  bool valid() const { return state_ != nullptr; }
  int Pid() const;
  // Sends `sig` to the child; fails with "process already finished" once the
  // child has been reaped.
  Result<void> Signal(int sig) const;
  Result<void> Kill() const { return Signal(SIGKILL); }
  // Waits until the child ends and returns how. When the context ends first
  // its error is returned and the child is left running (the caller decides
  // whether to kill it). A child that has already ended is reported even with
  // an ended context.
  Result<ExitState> Wait(const Context& ctx) const;
  // Reaps the child when it has ended; nullopt while it runs.
  std::optional<ExitState> TryWait() const;
  bool Exited() const { return TryWait().has_value(); }
  // A descriptor that becomes readable once the child has ended (for poll()
  // together with other descriptors); -1 when the system offers none.
  int ExitFd() const;
  // The read end of the combined output pipe, handed out once; an invalid
  // descriptor without combined_output or on later calls.
  UniqueFd TakeOutput() const;
  // A duplicate of the listening TCP socket the running child holds on
  // `ip`:`port` (taken from its descriptor table with pidfd_getfd). Whoever
  // holds the duplicate keeps the port bound, and a caller that gets one
  // knows the listener is the child's own and not another program's on the
  // same port. Errors: kNotFound when the child holds no such listener;
  // "pidfd_getfd: <reason>" when the system does not allow taking
  // descriptors (the code tells ENOSYS and EPERM apart); "process already
  // finished" once the child has been reaped.
  Result<UniqueFd> ListeningSocket(const IPAddr& ip, uint16_t port) const;
  // Whether every TCP socket listening on `ip`:`port` in this network
  // namespace is one of the running child's own, told without ptrace (the
  // socket table's inodes against the child's descriptor links), for
  // systems that refuse pidfd_getfd. Nothing is held: the port is free
  // again once the child ends. Errors: kNotFound when nothing listens there
  // or a listener there is not the child's; "process already finished"
  // once the child has been reaped; errors reading /proc.
  Result<void> HoldsListener(const IPAddr& ip, uint16_t port) const;

  struct State;

 private:
  friend Result<Process> Spawn(const SpawnOptions& options);
  explicit Process(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// A process descriptor of `pid` (pidfd_open): it names that very process
// while the pid may go to another once it has been reaped, and becomes
// readable when it ends. Errors: "pidfd_open: <reason>" (ESRCH: no such
// process; ENOSYS: a kernel without process descriptors).
Result<UniqueFd> PidFdOpen(pid_t pid);

// Starts a child. Errors: a lookup error of LookPath, "exec: no command" for
// an empty argument vector, "chdir <dir>: <reason>" for a bad working
// directory, "fork/exec <path>: <reason>" when the program cannot be run.
Result<Process> Spawn(const SpawnOptions& options);

struct Captured {
  std::string output;  // standard output and error together, in arrival order
  ExitState state;
};

// Runs a program to its end with standard input empty and its standard output
// and error captured together. A non-zero exit is not an error here: the
// state says how it ended. When the context ends first the child is killed at
// once and reaped, and the context's error is returned. A context that has
// already ended starts nothing.
Result<Captured> RunCapture(const Context& ctx, const std::vector<std::string>& argv,
                            std::optional<std::vector<std::string>> env = std::nullopt);
// The same, capturing standard output alone; standard error is discarded,
// so that a warning there cannot mix into output that is parsed.
Result<Captured> RunCaptureOutput(const Context& ctx, const std::vector<std::string>& argv,
                                  std::optional<std::vector<std::string>> env = std::nullopt);

// The same as RunCapture, with `input` as the child's standard input (a
// whole script for a tool that reads one from "-"). The text is handed over
// in a sealed memory file, so the child can read it at its own pace and no
// write of ours ever waits for it.
Result<Captured> RunCaptureInput(const Context& ctx, const std::vector<std::string>& argv,
                                 std::optional<std::vector<std::string>> env, std::string_view input);

// The current environment as "NAME=value" entries.
std::vector<std::string> Environ();
// The current environment with `extra` appended last (so its entries win).
std::vector<std::string> EnvironWith(const std::vector<std::string>& extra);

// Finds an executable. A name containing '/' is checked directly; otherwise
// each directory of PATH is tried in order (an empty entry meaning the
// current directory). The file must be a regular file the caller may execute.
// Errors: `exec: "name": executable file not found in $PATH`,
// `exec: "name": <reason>` for a name with '/', and `exec: "name": cannot run
// executable found relative to current directory` when only a relative PATH
// entry has it.
Result<std::string> LookPath(const std::string& name);

}  // namespace talvoro::base
