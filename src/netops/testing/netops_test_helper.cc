// A program the netops tests start in their namespace:
//
//   netops_test_helper apply <state path> <plan file> [--hold]
//     applies the plan of the file ({"name", "apply", "rollback"}) through a
//     manager in "apply" mode with the real runner, prints "applied" or the
//     error, and with --hold then waits to be killed (the tests kill it with
//     SIGKILL at chosen points of the plan to leave a state file behind);
//   netops_test_helper run-unprivileged <name> [args...]
//     drops to the user and group nobody and runs one command with the real
//     runner, printing "ok" or the error text (a real permission failure).
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/json.h"
#include "netops/commands.h"
#include "netops/manager.h"

namespace talvoro::netops {
namespace {

constexpr uid_t kNobody = 65534;

int Report(const base::Result<void>& result, const char* success) {
  std::string line = result.ok() ? std::string(success) : result.error().message();
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
  return result.ok() ? 0 : 1;
}

base::Result<CommandPlan> ReadPlan(const std::string& path) {
  TRY_ASSIGN(std::string text, base::ReadFileAtMost(path, 1 << 20));
  TRY_ASSIGN(base::Json value, base::DecodeOne(text));
  CommandPlan plan;
  base::ObjectReader reader(value, "plan");
  reader.Get("name", plan.Name).Get("apply", plan.Apply).Get("rollback", plan.Rollback);
  TRY(reader.Finish());
  return plan;
}

int Apply(const std::vector<std::string>& args) {
  if (args.size() < 2) return 2;
  bool hold = args.size() > 2 && args[2] == "--hold";
  auto plan = ReadPlan(args[1]);
  if (!plan.ok()) return Report(plan.error(), "");
  auto manager = NewPersistentManager("apply", nullptr, args[0]);
  if (!manager.ok()) return Report(manager.error(), "");
  int status = Report(manager->Apply(base::Background(), plan->Name, plan->Apply, plan->Rollback), "applied");
  while (hold) pause();
  return status;
}

int RunUnprivileged(const std::vector<std::string>& args) {
  if (args.empty()) return 2;
  if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
    std::perror("drop privileges");
    return 2;
  }
  Command command{.Name = args[0], .Args = {args.begin() + 1, args.end()}};
  ExecRunner runner;
  return Report(runner.Run(base::Background(), command), "ok");
}

}  // namespace
}  // namespace talvoro::netops

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  if (mode == "apply") return talvoro::netops::Apply(args);
  if (mode == "run-unprivileged") return talvoro::netops::RunUnprivileged(args);
  return 2;
}
