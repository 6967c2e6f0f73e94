/*
 * Turns command text back into commands, runs command lists in three ways, and times the engine
 * and relay processes of a tunnel. SpawnDirect starts one process per external command,
 * SpawnTransactions folds neighbouring firewall commands into one input, and SpawnLean also
 * batches ip and drops clean-up of absent tables and chains; the last two hand other commands to
 * SpawnDirect. None of the three looks at an exit status. TimeEngine and TimeStackAnswer both
 * build on startEngine and stopProcess, while Summarise and ReadySeenMs are plain arithmetic.
 */
#include "bench/tunnel.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/context.h"
#include "base/process.h"
#include "base/socket.h"
#include "netops/batch.h"
#include "netops/nft_tables.h"
#include "netops/resolvconf.h"
#include "tests/e2e/topology.h"
#include "tun2socks/runtime.h"
#include "xray/runtime.h"

extern char** environ;

namespace talvoro::bench {

namespace e2e = talvoro::e2e;
using namespace std::chrono_literals;

// Takes a copy because it sorts. An even count averages the two middle values, so 1, 2, 3, 10
// gives 2.5; no samples gives a default-constructed Figures.
Figures Summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  Figures f;
  if (v.empty()) return f;
  f.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  // The index is 0.9 times the count, cut to a whole number: 20 samples give index 18, the second
  // largest, and 5 give index 4, the largest.
  f.p90 = v[std::min(v.size() - 1, static_cast<size_t>(0.9 * static_cast<double>(v.size())))];
  return f;
}

// The text form of a command back into program and arguments. The text is
// the words joined by single spaces; only an `sh -c` script holds spaces,
// and its positional parameters follow "sh" after it.
netops::Command ParseCommandText(const std::string& text) {
  netops::Command command;
  std::string rest = text;
  if (rest.starts_with("sh -c ")) {
    command.Name = "sh";
    command.Args = {"-c"};
    rest = rest.substr(6);
    // The script ends at the last " sh" that is a whole word. In "echo $1 sh eth0" that is offset
    // 7, giving the script "echo $1" and the words "sh" and "eth0"; a hit inside a word such as "
    // shim" is passed over.
    size_t end = rest.rfind(" sh");
    while (end != std::string::npos && end + 3 != rest.size() && rest[end + 3] != ' ') {
      // At offset 0, end - 1 would wrap round to npos and start the search from the end again, so
      // the search stops there.
      end = end == 0 ? std::string::npos : rest.rfind(" sh", end - 1);
    }
    std::string script = end == std::string::npos ? rest : rest.substr(0, end);
    command.Args.push_back(script);
    // Skips only the space, so "sh" stays as the first word: the shell takes it as $0, and the
    // real parameters start at $1.
    rest = end == std::string::npos ? "" : rest.substr(end + 1);
    size_t at = 0;
    while (at < rest.size()) {
      size_t space = rest.find(' ', at);
      command.Args.push_back(rest.substr(at, space == std::string::npos ? std::string::npos : space - at));
      at = space == std::string::npos ? rest.size() : space + 1;
    }
    return command;
  }
  // The in-process resolv.conf rewrite: operation, target, backup path, and
  // for "apply" the new content, which holds spaces.
  if (rest.starts_with(std::string(netops::kResolvConfCommand) + " ")) {
    command.Name = std::string(netops::kResolvConfCommand);
    rest = rest.substr(command.Name.size() + 1);
    // At most three words are split off, so the remainder keeps its spaces and goes in as one
    // argument.
    for (int i = 0; i < 3 && !rest.empty(); ++i) {
      size_t space = rest.find(' ');
      command.Args.push_back(rest.substr(0, space));
      rest = space == std::string::npos ? "" : rest.substr(space + 1);
    }
    // An apply with empty content still gets a fourth argument, an empty string, so that empty
    // content differs from none.
    if (!rest.empty() || (command.Args.size() == 3 && command.Args[0] == "apply")) command.Args.push_back(rest);
    return command;
  }
  size_t at = 0;
  bool first = true;
  // The <= lets a text ending in a space yield a last, empty word, so an empty final argument is
  // kept. Empty text yields an empty Name and no arguments.
  while (at <= rest.size()) {
    size_t space = rest.find(' ', at);
    std::string word = rest.substr(at, space == std::string::npos ? std::string::npos : space - at);
    if (first) {
      command.Name = word;
      first = false;
    } else {
      command.Args.push_back(word);
    }
    if (space == std::string::npos) break;
    at = space + 1;
  }
  return command;
}

// Spawns each command directly (search path, output to /dev/null, LC_ALL=C
// as the daemon's runner gives it) and waits for each; failures are ignored
// as the runner's absent-object rule would.
bool SpawnDirect(const std::vector<netops::Command>& commands) {
  // The actions serve each spawn below and run in the order added: descriptor 1 must point to
  // /dev/null before 2 becomes a copy of it.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // First, so that it wins over an inherited LC_ALL.
  std::vector<std::string> envText = {"LC_ALL=C"};
  for (char** e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
  std::vector<char*> env;
  for (auto& e : envText) env.push_back(e.data());
  env.push_back(nullptr);
  bool ok = true;
  for (const netops::Command& command : commands) {
    if (command.Name == netops::kResolvConfCommand) {
      // Not a program: the daemon runs it in itself, and so does this.
      if (auto done = netops::runResolvConf(base::Background(), command.Args); !done.ok()) {
        std::fprintf(stderr, "spawn %s: %s\n", command.String().c_str(), done.error().message().c_str());
        ok = false;
        break;
      }
      continue;
    }
    std::vector<std::string> args = {command.Name};
    args.insert(args.end(), command.Args.begin(), command.Args.end());
    std::vector<char*> raw;
    for (auto& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    pid_t pid;
    // posix_spawnp returns the error number instead of setting errno. Errors leave the loop by
    // break, so that the file actions are still destroyed.
    if (int err = posix_spawnp(&pid, command.Name.c_str(), &actions, nullptr, raw.data(), env.data()); err != 0) {
      std::fprintf(stderr, "spawn %s: %s\n", command.String().c_str(), strerror(err));
      ok = false;
      break;
    }
    int status = 0;
    // Waiting here before the next spawn keeps the commands in order, since a later one may need
    // what an earlier one set up.
    if (waitpid(pid, &status, 0) != pid) {
      ok = false;
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  return ok;
}

// Folds only unbroken stretches of one program, which keeps the order across programs: nft, nft,
// ip, nft becomes two nft runs with the ip command between them.
bool SpawnTransactions(const std::vector<netops::Command>& commands) {
  auto firewall = [](const netops::Command& c) {
    return c.Name == "nft" || c.Name == "iptables" || c.Name == "ip6tables";
  };
  size_t i = 0;
  while (i < commands.size()) {
    if (!firewall(commands[i])) {
      if (!SpawnDirect({commands[i]})) return false;
      ++i;
      continue;
    }
    const std::string& program = commands[i].Name;
    // The restore format needs a table header and a closing COMMIT. Each rule line lands in the
    // filter table, so the iptables commands passed in must be meant for that table.
    std::string input = program == "nft" ? "" : "*filter\n";
    for (; i < commands.size() && commands[i].Name == program; ++i) {
      const std::vector<std::string>& args = commands[i].Args;
      // Deleting a table that does not exist would fail the whole nft transaction, while adding
      // one that exists is harmless. With the add in front, the delete finds its table either way.
      if (program == "nft" && args.size() == 4 && args[0] == "delete" && args[1] == "table") {
        input += fmt::format("add table {} {}\n", args[2], args[3]);
      }
      input += fmt::format("{}\n", fmt::join(args, " "));
    }
    if (program != "nft") input += "COMMIT\n";
    // --noflush keeps the rules already in the table, which a restore would otherwise clear first.
    std::vector<std::string> argv = program == "nft" ? std::vector<std::string>{"nft", "-f", "-"}
                                                     : std::vector<std::string>{program + "-restore", "--noflush"};
    // Failures count as the runner's absent-object rule would count them.
    auto ran = base::RunCaptureInput(base::Background(), argv, base::EnvironWith({"LC_ALL=C"}), input);
    if (!ran.ok()) {
      std::fprintf(stderr, "spawn %s: %s\n", argv[0].c_str(), ran.error().message().c_str());
      return false;
    }
  }
  return true;
}

// Takes stretches of one program as SpawnTransactions does, but for firewall programs first lists
// what exists. Each finished stretch adds a note to steps, with a time that includes the listing;
// a null steps records nothing.
bool SpawnLean(const std::vector<netops::Command>& commands, std::vector<SpawnedStep>* steps) {
  auto note = [&](std::string what, Clock::time_point since) {
    if (steps) steps->push_back({std::move(what), Ms(Clock::now() - since)});
  };
  size_t i = 0;
  while (i < commands.size()) {
    const std::string& program = commands[i].Name;
    const auto t0 = Clock::now();
    size_t end = i;
    while (end < commands.size() && commands[end].Name == program) ++end;
    if (program == "nft") {
      auto listed = netops::ListNftTables(base::Background());
      if (!listed.ok()) {
        std::fprintf(stderr, "list nft tables: %s\n", listed.error().message().c_str());
        return false;
      }
      // Follows the tables as they will stand at each line of the input, beyond the first listing.
      // For a table absent at the start, delete, add, delete drops the first delete and keeps the
      // other two.
      std::set<std::pair<std::string, std::string>> tables;
      for (const auto& t : *listed) tables.insert({t.Family, t.Name});
      std::string input;
      for (size_t k = i; k < end; ++k) {
        const std::vector<std::string>& args = commands[k].Args;
        const bool tableVerb = args.size() >= 4 && args[1] == "table";
        if (tableVerb && args[0] == "delete") {
          if (!tables.erase({args[2], args[3]})) continue;
        } else if (tableVerb && args[0] == "add") {
          tables.insert({args[2], args[3]});
        }
        input += fmt::format("{}\n", fmt::join(args, " "));
      }
      // When each command was dropped, no nft process starts, and the note says so, as in "0 of 4
      // commands".
      if (!input.empty()) {
        auto ran = base::RunCaptureInput(base::Background(), {"nft", "-f", "-"}, base::EnvironWith({"LC_ALL=C"}),
                                         input);
        if (!ran.ok()) return false;
      }
      note(fmt::format("nft -f, {} of {} commands", std::count(input.begin(), input.end(), '\n'), end - i), t0);
    } else if (program == "ip" && end - i >= 2) {
      std::string input;
      for (size_t k = i; k < end; ++k) input += fmt::format("{}\n", fmt::join(commands[k].Args, " "));
      auto ran =
          base::RunCaptureInput(base::Background(), {"ip", "-batch", "-"}, base::EnvironWith({"LC_ALL=C"}), input);
      if (!ran.ok()) return false;
      note(fmt::format("ip -batch, {} commands", end - i), t0);
    } else if (program == "iptables" || program == "ip6tables") {
      // The clean-up of a chain the kernel does not hold left out.
      auto chains = netops::ListNftChains(base::Background(), program == "iptables" ? "ip" : "ip6", "filter");
      if (!chains.ok()) return false;
      std::vector<netops::Command> stretch;
      for (size_t k = i; k < end; ++k) {
        // The check sees the list from this command to the very end, not just to the end of the
        // stretch.
        if (!netops::removesAbsentChain(std::span(commands).subspan(k), *chains)) stretch.push_back(commands[k]);
      }
      if (!stretch.empty() && !SpawnTransactions(stretch)) return false;
      note(fmt::format("{}-restore, {} of {} commands", program, stretch.size(), end - i), t0);
    } else {
      // end was moved past the whole stretch above; setting it back makes this branch run and note
      // one command at a time.
      end = i + 1;
      if (!SpawnDirect({commands[i]})) return false;
      note(commands[i].Name, t0);
    }
    i = end;
  }
  return true;
}

// One HTTP fetch of the web server behind the endpoint, by address, over
// whatever route the host has: through the tunnel while connected.
bool FetchWeb(Clock::duration bound) {
  // One deadline covers the connect, the request and the reads together.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), bound);
  auto conn = base::ConnectTcp(ctx, e2e::kWebAddr, 80);
  if (!conn.ok()) return false;
  if (!base::WriteAll(ctx, conn->get(), "GET / HTTP/1.0\r\nHost: web.test\r\n\r\n").ok()) return false;
  std::string body;
  char buf[4096];
  for (;;) {
    auto n = base::ReadSome(ctx, conn->get(), buf, sizeof buf);
    if (!n.ok()) return false;
    if (*n == 0) break;
    body.append(buf, *n);
    // The page is whole (it ends the response, as its Content-Length says):
    // the server's side closes only after its own linger, which is no part
    // of the tunnel.
    if (body.ends_with(e2e::kWebPage)) break;
  }
  // Searches instead of comparing, because the response headers come before the page.
  return body.find(e2e::kWebPage) != std::string::npos;
}

// The engine alone: the shim on the daemon's configuration until its SOCKS
// port accepts, polled tightly; then its stop (SIGTERM until reaped).
namespace {

// The engine spawned on `config`, once its SOCKS port accepts (polled
// tightly), and how long that took.
struct ReadyEngine {
  base::Process process;
  Clock::duration ready{};
};

base::Result<ReadyEngine> startEngine(const std::string& shim, const std::string& config, uint16_t port) {
  base::SpawnOptions options;
  options.argv = {shim, "run", "-config", config};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.emplace_back("LC_ALL=C");
  options.env = env;
  // Taken before the spawn, so that process start-up counts towards the time to ready.
  auto t0 = Clock::now();
  TRY_ASSIGN(base::Process engine, base::Spawn(options));
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 5s);
  for (;;) {
    // Checked on each pass, so an engine that exits early is reported at once with its state
    // instead of after the full 5 s.
    if (auto state = engine.TryWait()) return base::Errorf("engine ended: {}", state->String());
    // Caps a single attempt, so one hanging connect cannot use up the whole wait.
    auto [attempt, c2] = base::WithTimeout(ctx, 50ms);
    if (base::ConnectTcp(attempt, "127.0.0.1", port).ok()) break;
    // ctx is spent by now, so reaping the killed engine needs a fresh bound of its own.
    if (ctx.IsDone()) {
      (void)engine.Kill();
      (void)engine.Wait(base::TimeoutOnly(base::Background(), 5s));
      return base::Error("engine not ready within 5 s");
    }
    (void)base::SleepFor(ctx, 1ms);
  }
  return ReadyEngine{std::move(engine), Clock::now() - t0};
}

base::Result<Clock::duration> stopProcess(base::Process& process) {
  auto t0 = Clock::now();
  TRY(process.Signal(SIGTERM));
  TRY(process.Wait(base::TimeoutOnly(base::Background(), 5s)));
  return Clock::now() - t0;
}

}  // namespace

// A failed stop discards the ready time too: the caller gets both times or an error.
base::Result<EngineTimes> TimeEngine(const std::string& shim, const std::string& config, uint16_t port) {
  TRY_ASSIGN(ReadyEngine engine, startEngine(shim, config, port));
  EngineTimes times;
  times.ready = engine.ready;
  TRY_ASSIGN(times.stop, stopProcess(engine.process));
  return times;
}

// The engine starts first and outside the timing, because the relay forwards to its SOCKS port.
// The result runs from the relay's spawn to the stack's answer.
base::Result<Clock::duration> TimeStackAnswer(const std::string& shim, const std::string& config, uint16_t port,
                                              const std::string& tun2socks, const std::string& tunName, int tunFile,
                                              Clock::duration* firstFetch) {
  TRY_ASSIGN(ReadyEngine engine, startEngine(shim, config, port));
  base::SpawnOptions options;
  options.argv = {tun2socks, "-device", "fd://3", "-proxy", tun2socks::ProxyURL("127.0.0.1", port)};
  // The relay gets the tun file as descriptor 3, the first after the standard streams; the -device
  // argument must name the same number.
  options.extra_fds = {tunFile};
  auto t0 = Clock::now();
  auto relay = base::Spawn(options);
  // The engine is already running here, so it is stopped before the relay's error goes back.
  if (!relay.ok()) {
    (void)stopProcess(engine.process);
    return relay.error();
  }
  const bool answered = tun2socks::AwaitStackAnswer(base::TimeoutOnly(base::Background(), 5s),
                                                    tun2socks::Config{tunName, tunFile, "127.0.0.1", port});
  // Read before the optional fetch, which must not count in the result.
  Clock::duration took = Clock::now() - t0;
  bool fetched = true;
  // A null firstFetch means no fetch; without an answer, the caller's value is left untouched.
  if (answered && firstFetch) {
    const auto f0 = Clock::now();
    fetched = FetchWeb(5s);
    *firstFetch = Clock::now() - f0;
  }
  // Both stops are tried, the relay before the engine it depends on, and their results judged only
  // afterwards; returning on the first error would skip the second stop.
  auto relayStopped = stopProcess(*relay);
  auto engineStopped = stopProcess(engine.process);
  if (!answered) return base::Error("no answer from the tun2socks stack within 5 s");
  if (!fetched) return base::Error("no fetch through the fresh tunnel within 5 s");
  TRY(relayStopped);
  TRY(engineStopped);
  return took;
}

// Gives the time of the first poll at or after readyMs, when the wait between polls doubles up to
// a cap. With a first wait of 10 ms and a cap of 40 ms, say, polls fall at 10, 30, 70 and 110, so
// 50 becomes 70. Zero or less gives 0, and the first interval must be above zero or the loop would
// not end.
double ReadySeenMs(double readyMs) {
  double at = 0;
  auto interval = xray::kReadyFirstInterval;
  while (at < readyMs) {
    at += std::chrono::duration<double, std::milli>(interval).count();
    interval = std::min(interval * 2, xray::kReadyInterval);
  }
  return at;
}

}  // namespace talvoro::bench
