// Applying and rolling back a plan of 20 commands (links, routes, nft and
// iptables) through ExecRunner, both through the list executors alone and
// through a persistent Manager (state file written and removed each time),
// against a baseline of spawning /bin/true 20 times directly (posix_spawn and
// waitpid) in the same run, and against the plan's own commands spawned the
// same way (the tools' own cost). Prints the mean time per command and the
// ratios. Spawning alone is compared too: RunCapture of /bin/true (as the
// runner calls it) against posix_spawn of /bin/true, once as the bench is and
// once with 512 MiB of memory in use, since the cost of starting a child may
// grow with the parent's size.
//
// It changes routes and firewall rules, so it only ever runs in a network
// namespace of its own (bench::RunIsolated).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/process.h"
#include "bench/support.h"
#include "netops/commands.h"
#include "netops/manager.h"

extern char** environ;

namespace {

namespace base = talvoro::base;
using talvoro::bench::Sh;
namespace netops = talvoro::netops;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 15;
constexpr int kBaselineSpawns = 20;

netops::Command Cmd(std::string name, std::vector<std::string> args, bool optional = false) {
  return netops::Command{.Name = std::move(name), .Args = std::move(args), .Optional = optional};
}

netops::CommandPlan Plan() {
  netops::CommandPlan plan{.Name = "full-tunnel+nft-kill-switch"};
  auto& a = plan.Apply;
  auto& r = plan.Rollback;
  a.push_back(Cmd("ip", {"link", "set", "dev", "talvoro0", "mtu", "1350"}));
  a.push_back(Cmd("ip", {"addr", "replace", "198.18.0.1/24", "dev", "talvoro0"}));
  a.push_back(Cmd("ip", {"link", "set", "dev", "talvoro0", "up"}));
  for (int i = 1; i <= 9; ++i) {
    std::string host = "198.51.100." + std::to_string(i);
    a.push_back(Cmd("ip", {"route", "replace", host, "via", "198.19.0.1", "dev", "uplink0"}));
    r.push_back(Cmd("ip", {"route", "del", host}, true));
  }
  a.push_back(Cmd("ip", {"route", "replace", "0.0.0.0/1", "dev", "talvoro0"}));
  a.push_back(Cmd("ip", {"route", "replace", "128.0.0.0/1", "dev", "talvoro0"}));
  a.push_back(Cmd("nft", {"delete", "table", "inet", "talvoro"}, true));
  a.push_back(Cmd("nft", {"add", "table", "inet", "talvoro"}));
  a.push_back(Cmd("nft", {"add", "chain", "inet", "talvoro", "output", "{", "type", "filter", "hook", "output",
                          "priority", "0", ";", "policy", "accept", ";", "}"}));
  a.push_back(Cmd("nft", {"add", "rule", "inet", "talvoro", "output", "oifname", "lo", "accept"}));
  a.push_back(Cmd("iptables", {"-N", "TALVORO_OUTPUT"}));
  a.push_back(Cmd("iptables", {"-A", "OUTPUT", "-j", "TALVORO_OUTPUT"}));
  r.insert(r.begin(), {Cmd("iptables", {"-D", "OUTPUT", "-j", "TALVORO_OUTPUT"}, true),
                       Cmd("iptables", {"-F", "TALVORO_OUTPUT"}, true), Cmd("iptables", {"-X", "TALVORO_OUTPUT"}, true),
                       Cmd("nft", {"delete", "table", "inet", "talvoro"}, true),
                       Cmd("ip", {"route", "del", "0.0.0.0/1", "dev", "talvoro0"}, true),
                       Cmd("ip", {"route", "del", "128.0.0.0/1", "dev", "talvoro0"}, true)});
  r.push_back(Cmd("ip", {"link", "set", "dev", "talvoro0", "down"}, true));
  return plan;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Spawns /bin/true the given number of times and waits for each.
bool SpawnTrue(int times) {
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  for (int i = 0; i < times; ++i) {
    pid_t pid;
    if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  }
  return true;
}

// Spawns each command directly (search path, output to /dev/null), waiting
// for each; failures are ignored as the runner's absent-object rule would.
bool SpawnDirect(const std::vector<netops::Command>& commands) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  bool ok = true;
  for (const netops::Command& command : commands) {
    std::vector<std::string> args = {command.Name};
    args.insert(args.end(), command.Args.begin(), command.Args.end());
    std::vector<char*> raw;
    for (auto& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, command.Name.c_str(), &actions, nullptr, raw.data(), environ) != 0) {
      ok = false;
      break;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
      ok = false;
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  return ok;
}

// Runs /bin/true the given number of times through RunCapture, as the runner
// runs its commands.
bool RunCaptureTrue(int times) {
  for (int i = 0; i < times; ++i) {
    auto captured = base::RunCapture(base::Background(), {"/bin/true"}, base::EnvironWith({"LC_ALL=C"}));
    if (!captured.ok() || !captured->state.Success()) return false;
  }
  return true;
}

// Mean milliseconds per spawn of RunCapture and of posix_spawn, interleaved
// over the rounds.
bool CompareSpawns(double* runCaptureMs, double* posixSpawnMs) {
  Clock::duration ours{}, theirs{};
  for (int round = 0; round < kRounds; ++round) {
    auto t0 = Clock::now();
    if (!RunCaptureTrue(kBaselineSpawns)) return false;
    auto t1 = Clock::now();
    if (!SpawnTrue(kBaselineSpawns)) return false;
    auto t2 = Clock::now();
    ours += t1 - t0;
    theirs += t2 - t1;
  }
  const double spawns = static_cast<double>(kBaselineSpawns) * kRounds;
  *runCaptureMs = Seconds(ours) / spawns * 1e3;
  *posixSpawnMs = Seconds(theirs) / spawns * 1e3;
  return true;
}

int Run() {
  if (!Sh("ip link set lo up && ip tuntap add dev talvoro0 mode tun && "
          "ip link add uplink0 type veth peer name uplink0p && ip link set uplink0p up && "
          "ip addr add 198.19.0.2/24 dev uplink0 && ip link set uplink0 up && "
          "iptables -A OUTPUT -j ACCEPT && iptables -D OUTPUT -j ACCEPT")) {
    return 1;
  }
  const netops::CommandPlan plan = Plan();
  const size_t perRound = plan.Apply.size() + plan.Rollback.size();
  netops::ExecRunner runner;

  // One warm-up round of each, so page cache and the kernel's tables are warm.
  if (auto r = netops::RunAll(base::Background(), &runner, plan.Apply); !r.ok()) {
    std::fprintf(stderr, "apply failed: %s\n", r.error().message().c_str());
    return 1;
  }
  if (auto r = netops::RunAllBestEffort(base::Background(), &runner, plan.Rollback); !r.ok()) {
    std::fprintf(stderr, "rollback failed: %s\n", r.error().message().c_str());
    return 1;
  }
  if (!SpawnTrue(kBaselineSpawns)) {
    std::fprintf(stderr, "spawning /bin/true failed\n");
    return 1;
  }

  Clock::duration lists{}, managed{}, direct{}, baseline{};
  char dirTemplate[] = "/tmp/talvoro-bench-XXXXXX";
  if (mkdtemp(dirTemplate) == nullptr) return 1;
  const std::string statePath = std::string(dirTemplate) + "/netops/state.json";
  auto manager = netops::NewPersistentManager("apply", nullptr, statePath);
  if (!manager.ok()) {
    std::fprintf(stderr, "%s\n", manager.error().message().c_str());
    return 1;
  }

  for (int round = 0; round < kRounds; ++round) {
    auto t0 = Clock::now();
    auto applied = netops::RunAll(base::Background(), &runner, plan.Apply);
    auto undone = netops::RunAllBestEffort(base::Background(), &runner, plan.Rollback);
    auto t1 = Clock::now();
    auto mApplied = manager->Apply(base::Background(), plan.Name, plan.Apply, plan.Rollback);
    auto mUndone = manager->Rollback(base::Background());
    auto t2 = Clock::now();
    bool spawned = SpawnDirect(plan.Apply) && SpawnDirect(plan.Rollback);
    auto t3 = Clock::now();
    spawned = SpawnTrue(kBaselineSpawns) && spawned;
    auto t4 = Clock::now();
    for (const auto* r : {&applied, &undone, &mApplied, &mUndone}) {
      if (!r->ok()) {
        std::fprintf(stderr, "round %d failed: %s\n", round, r->error().message().c_str());
        return 1;
      }
    }
    if (!spawned) return 1;
    lists += t1 - t0;
    managed += t2 - t1;
    direct += t3 - t2;
    baseline += t4 - t3;
  }
  std::filesystem::remove_all(dirTemplate);

  const double commands = static_cast<double>(perRound) * kRounds;
  const double listsPer = Seconds(lists) / commands * 1e3;
  const double managedPer = Seconds(managed) / commands * 1e3;
  const double directPer = Seconds(direct) / commands * 1e3;
  const double truePer = Seconds(baseline) / (static_cast<double>(kBaselineSpawns) * kRounds) * 1e3;
  std::printf("netops apply+rollback: %zu apply and %zu rollback commands, %d rounds, private network namespace\n",
              plan.Apply.size(), plan.Rollback.size(), kRounds);
  std::printf("  ExecRunner (RunAll + RunAllBestEffort): %.3f ms per command\n", listsPer);
  std::printf("  Manager (Apply + Rollback, state file):  %.3f ms per command\n", managedPer);
  std::printf("  same commands spawned directly:          %.3f ms per command\n", directPer);
  std::printf("  baseline /bin/true spawned directly:     %.3f ms per spawn\n", truePer);
  std::printf("  ratio ExecRunner/baseline: %.2f\n", listsPer / truePer);
  std::printf("  ratio Manager/baseline:    %.2f\n", managedPer / truePer);
  std::printf("  ratio ExecRunner/same commands spawned directly: %.2f\n", listsPer / directPer);
  talvoro::bench::Report("netops_apply_bench",
                         {.measure = "apply + rollback per command (runner)",
                          .figure = fmt::format("{:.3f} ms", listsPer),
                          .baseline = fmt::format("{:.3f} ms: same commands by posix_spawn", directPer),
                          .ratio = listsPer / directPer,
                          .goal = "<= 1.1",
                          .met = listsPer / directPer <= 1.1});

  double small = 0, smallBase = 0, large = 0, largeBase = 0;
  if (!CompareSpawns(&small, &smallBase)) {
    std::fprintf(stderr, "spawning /bin/true failed\n");
    return 1;
  }
  // Memory in use as a large daemon's would be: allocated and touched.
  std::vector<char> ballast(512u << 20);
  for (size_t i = 0; i < ballast.size(); i += 4096) ballast[i] = static_cast<char>(i);
  if (!CompareSpawns(&large, &largeBase)) {
    std::fprintf(stderr, "spawning /bin/true failed\n");
    return 1;
  }
  std::printf("spawning /bin/true, %d rounds of %d:\n", kRounds, kBaselineSpawns);
  std::printf("  RunCapture: %.3f ms, posix_spawn: %.3f ms per spawn, ratio %.2f\n", small, smallBase,
              small / smallBase);
  std::printf("  with 512 MiB in use: RunCapture: %.3f ms, posix_spawn: %.3f ms per spawn, ratio %.2f\n", large,
              largeBase, large / largeBase);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  (void)argc;
  return talvoro::bench::RunIsolated("netops_apply_bench", argv, Run);
}
