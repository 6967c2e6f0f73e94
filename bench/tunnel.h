// What the benchmarks of the real tunnel share (connect_bench,
// recovery_bench): figures over cycles, the daemon's plan commands read back
// and spawned directly as the baseline, a fetch of the web page through the
// end-to-end topology, and the engine's own start to ready.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "netops/commands.h"

namespace talvoro::bench {

using Clock = std::chrono::steady_clock;

inline double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
  double median = 0, p90 = 0;
};
Figures Summarise(std::vector<double> v);

// The text form of a command back into program and arguments. The text is
// the words joined by single spaces; only an `sh -c` script holds spaces,
// and its positional parameters follow "sh" after it.
netops::Command ParseCommandText(const std::string& text);

// Spawns each command directly (search path, output to /dev/null, LC_ALL=C
// as the daemon's runner gives it) and waits for each; failures are ignored
// as the runner's absent-object rule would. The in-process resolv.conf
// rewrite runs in this process, as the daemon runs it in itself.
bool SpawnDirect(const std::vector<netops::Command>& commands);

// The same with every stretch of consecutive firewall commands of one
// program as one transaction, the least a firewall change can cost: nft
// commands as one `nft -f -` script (a table removal written as adding and
// removing it, so that an absent table cannot fail the script), iptables or
// ip6tables commands as one `iptables-restore --noflush` input. Everything
// else is spawned as SpawnDirect does.
bool SpawnTransactions(const std::vector<netops::Command>& commands);

// One step of a list spawned by SpawnLean: what ran and how long it took.
struct SpawnedStep {
  std::string what;
  double ms = 0;
};

// The steps as the daemon's runner now takes them, the least a hand-written
// program of the same design would spawn: SpawnTransactions, except that an
// nft table removal of a table the kernel does not hold is left out (the
// others are removed in the script as they are), so is the clean-up of an
// iptables chain the kernel does not hold, and a stretch of consecutive ip
// commands runs as one `ip -batch -`. Each stretch's time is
// added to `steps` when given.
bool SpawnLean(const std::vector<netops::Command>& commands, std::vector<SpawnedStep>* steps = nullptr);

// One HTTP fetch of the web server behind the endpoint, by address, over
// whatever route the host has: through the tunnel while connected.
bool FetchWeb(Clock::duration bound);

// The engine alone: `shim` on `config` until its SOCKS port accepts,
// polled tightly; then its stop (SIGTERM until reaped).
struct EngineTimes {
  Clock::duration ready{}, stop{};
};
base::Result<EngineTimes> TimeEngine(const std::string& shim, const std::string& config, uint16_t port);

// The engine started as TimeEngine starts it and, once it is ready,
// `tun2socks` on the open TUN device (`tunFile` as its descriptor 3, the
// engine as its proxy) until its stack answers through the device
// `tunName`, as the tun2socks runtime's readiness wait sees it; then both
// are stopped. Returns the time from the spawn of tun2socks to the answer.
// With `firstFetch`, a fetch of the web page (FetchWeb) follows the answer
// before the stop, and its time is put there: with the plan applied, the
// first traffic through the fresh tunnel.
base::Result<Clock::duration> TimeStackAnswer(const std::string& shim, const std::string& config, uint16_t port,
                                              const std::string& tun2socks, const std::string& tunName, int tunFile,
                                              Clock::duration* firstFetch = nullptr);

// When the engine's runtime sees an engine that is ready after `readyMs`:
// it tries at once and then at growing intervals, so a readiness between
// two tries is seen at the second.
double ReadySeenMs(double readyMs);

}  // namespace talvoro::bench
