// kestova exclude / include.
#include "cmd/kestova/split_command.h"

#include <cerrno>

#include <fmt/format.h>

#include "cmd/kestova/daemon_commands.h"
#include "cmd/kestova/printouts.h"

namespace talvoro::kestova {

int runSplit(Env& env, const Globals& globals, const std::string& command, std::span<const std::string> args) {
  if (!args.empty() && args[0] == "--") args = args.subspan(1);
  if (args.empty())
    return fail(env, fmt::format("{}: a command to run is required: {} -- COMMAND [ARGS...]", command, command),
                kExitUsage);

  ipc::Request request;
  request.Command = command;
  // The daemon takes the process from the socket's credentials: the one
  // that is about to become the command.
  base::Result<ipc::Exchanged> exchanged = exchangeWithDaemon(env, globals, request, false);
  if (!exchanged.ok()) return fail(env, exchanged.error(), kExitFailure);
  const ipc::Response& reply = exchanged->response;
  if (!reply.OK) {
    if (globals.output.json) printJson(*env.out, exchanged->raw, globals.output);
    env.out->Flush();
    return fail(env, reply.Error, kExitFailure);
  }
  env.out->Flush();
  std::vector<std::string> argv(args.begin(), args.end());
  base::Error failed = env.exec(argv);
  return fail(env, base::Wrap(failed, fmt::format("run {}", argv[0])),
              failed.sys_errno() == ENOENT ? kExitNotFound : kExitCannotRun);
}

}  // namespace talvoro::kestova
