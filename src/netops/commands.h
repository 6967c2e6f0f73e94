// Host changes as data: one command (a program and its argument vector), the
// plan that pairs an apply list with the rollback list undoing it, the runner
// that executes one command, and the two list executors.
//
// A cleanup step whose object is already gone counts as done; which tool
// outputs mean "already gone" is decided by cleanupAlreadyAbsent alone. In
// an undo list, so does a route put back on a network that is gone
// (restoreTargetGone).
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace talvoro::netops {

// One step of a plan.
struct Command {
  // A program looked up in the executable search path ("ip", "nft", "sh",
  // ...) or kResolvConfCommand ("talvoro-resolvconf", netops/resolvconf.h).
  std::string Name{};
  // The argument vector after the program name; each element is passed as
  // one argument, never split or re-quoted.
  std::vector<std::string> Args{};
  // Marks a cleanup step expected to fail harmlessly when its object is
  // absent. Carried and persisted only; nothing decides anything on it.
  bool Optional = false;

  // The name and every argument joined by single spaces, unquoted. For
  // display only: an argument holding spaces cannot be told apart again.
  std::string String() const;

  friend bool operator==(const Command&, const Command&) = default;
};

// The JSON form {"name": ..., "args": [...], "optional": true}, "optional"
// left out when false.
base::Json ToJson(const Command& command);
// Reads the JSON form (unknown keys ignored, null leaves the zero value, a
// wrong type is an error). Found by base::ObjectReader for lists of commands.
base::Result<void> FromJson(const base::Json& value, Command& command);

// The text forms of the commands, in order.
std::vector<std::string> stringifyCommands(const std::vector<Command>& commands);

// What every plan builder returns: a named apply list and the rollback list
// that undoes it.
struct CommandPlan {
  std::string Name{};
  std::vector<Command> Apply{};
  std::vector<Command> Rollback{};

  friend bool operator==(const CommandPlan&, const CommandPlan&) = default;
};

// How long one host command may run before it is killed.
inline constexpr std::chrono::milliseconds kHostCommandTimeout = std::chrono::seconds(30);

// How a list of commands runs: an apply list stops at its first failure, a
// rollback list attempts every command (and only a rollback list runs this
// way, so the mode also tells an undo from an apply).
enum class ListMode { kStopAtFailure, kBestEffort };

// Executes one command, and lists of them.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual base::Result<void> Run(const base::Context& ctx, const Command& command) = 0;
  // Runs the list as RunAll (kStopAtFailure) or RunAllBestEffort
  // (kBestEffort) describe. This one runs every command through Run; a
  // runner may run several together as long as nothing, neither the host's
  // state afterwards nor any error text, tells it from that.
  virtual base::Result<void> RunList(const base::Context& ctx, const std::vector<Command>& commands, ListMode mode);
};

// Runs commands as child programs (argument vector, no shell), with
// "LC_ALL=C" appended to the environment, standard input empty and standard
// output and error captured together. The child is killed when the context
// ends, and then the context's error is returned. A failure whose output says
// the object is already absent (cleanupAlreadyAbsent) counts as success, and
// so does, in a list run kBestEffort, one that says the route it puts back
// has nowhere to go (restoreTargetGone); any other failure reads
// "<name> [<args>] failed: <cause>: <output>".
// kResolvConfCommand runs runResolvConf (netops/resolvconf.h) in this
// process instead, and its result is returned unchanged.
//
// Every program gets at most `timeout`: a hung tool (a resolvectl waiting
// for a dead systemd-resolved, a service restart that never returns) must
// not hold the manager's lock, and with it every later disconnect, forever.
// A program still running then is killed and reported as failed, its cause
// testable as base::Code::kDeadlineExceeded.
//
// Lists run their firewall changes as transactions (netops/batch.h): a
// stretch of nft commands as one `nft -f -` script, of iptables or
// ip6tables commands as one `iptables-restore --noflush` input, each given
// `timeout` as a whole. A transaction is all or nothing; when one fails, its
// commands run one by one as above, so that the host ends in the same state
// and every error reads as it would have. A stretch of ip commands that set
// a state goes into one `ip -batch -` the same way (replayed one by one when
// it fails: each command run again changes nothing). The removal of an nft
// table the kernel does not hold, which alone would count as done, is left
// out (removesAbsentTable), and so is, on iptables's nf_tables back-end, a
// clean-up step of a chain the kernel does not hold (removesAbsentChain).
// Execution::kOneByOne runs every command by itself.
// Calls may run concurrently.
class ExecRunner : public Runner {
 public:
  enum class Execution { kTransactions, kOneByOne };

  ExecRunner() = default;
  explicit ExecRunner(std::chrono::milliseconds timeout, Execution execution = Execution::kTransactions)
      : timeout_(timeout), execution_(execution) {}
  base::Result<void> Run(const base::Context& ctx, const Command& command) override;
  base::Result<void> RunList(const base::Context& ctx, const std::vector<Command>& commands, ListMode mode) override;

 private:
  // Runs one transaction; any failure means nothing of it was applied.
  base::Result<void> runBatch(const base::Context& ctx, const std::vector<std::string>& argv, const std::string& input);
  // Run, for a command of a list run in `mode`.
  base::Result<void> runOne(const base::Context& ctx, const Command& command, ListMode mode);

  std::chrono::milliseconds timeout_ = kHostCommandTimeout;
  Execution execution_ = Execution::kTransactions;
};

// Runs the commands in order and stops at the first failure, returning it.
// A context that has ended stops the list before the next command with the
// context's error. A null runner fails with "runner is nil".
base::Result<void> RunAll(const base::Context& ctx, Runner* runner, const std::vector<Command>& commands);

// Runs every command in order, collecting the failures; an ended context
// adds its error and stops. Several failures combine into one error (texts
// joined by newlines, each kept as a cause). A null runner fails with
// "runner is nil".
base::Result<void> RunAllBestEffort(const base::Context& ctx, Runner* runner, const std::vector<Command>& commands);

// Whether some output of the command, failed, would count as done by
// cleanupAlreadyAbsent: the removals of a route, a link going down, an nft
// table, an iptables chain or rule, per-link DNS.
bool mayCountAsDone(std::string_view name, const std::vector<std::string>& args);

// Whether a failed command's output means that the object it removes is
// already absent (a route, a link, an nft table, an iptables chain or rule,
// per-link DNS). `optional` plays no part; `sh`, `mkdir` and every other
// program never count.
bool cleanupAlreadyAbsent(std::string_view name, const std::vector<std::string>& args, bool optional,
                          std::string_view output);

// Whether a failed `ip route replace`, undoing a plan, could not put back a
// route of the host's because what it went through is gone: its device, its
// gateway (no longer reachable there) or its source address. The route went
// with its network, so there is nothing left to restore; the same words from
// an apply list are a failure.
bool restoreTargetGone(std::string_view name, const std::vector<std::string>& args, std::string_view output);

}  // namespace talvoro::netops
