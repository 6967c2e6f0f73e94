// What the kernel tells about processes and sockets under /proc, read
// without ptrace: a process's real user and start time, and the TCP sockets
// of this network namespace. The texts come from outside (a process's name
// is part of its stat line), so the parsers take nothing for granted.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/net.h"

namespace talvoro::base {

// Time since boot on the boot clock (CLOCK_BOOTTIME), the clock of process
// start times.
std::chrono::nanoseconds BootTime();

struct ProcessInfo {
  uid_t realUid = static_cast<uid_t>(-1);
  // Since boot (BootTime), in the kernel's clock ticks: a process started
  // within a tick of a moment may show as started at that moment.
  std::chrono::nanoseconds startedAt{};

  friend bool operator==(const ProcessInfo&, const ProcessInfo&) = default;
};

// The start time (field 22) of a /proc/<pid>/stat line, in clock ticks
// since boot. The name in parentheses may hold any byte, parentheses too.
Result<uint64_t> ParseStatStartTicks(std::string_view stat);
// The real user (first value of the "Uid:" line) of a /proc/<pid>/status text.
Result<uid_t> ParseStatusRealUid(std::string_view status);
// The real user and start time of the process `pid` now. The pid names
// whatever process holds it at the time of reading: callers that must know
// it is a particular one check a process descriptor of it afterwards.
Result<ProcessInfo> ReadProcessInfo(pid_t pid);

// The TCP state of a listening socket in /proc/net/tcp.
inline constexpr int kTcpListen = 0x0A;

// One socket of /proc/net/tcp or /proc/net/tcp6.
struct TcpSocketEntry {
  IPAddr local;
  uint16_t localPort = 0;
  int state = 0;
  uint64_t inode = 0;

  friend bool operator==(const TcpSocketEntry&, const TcpSocketEntry&) = default;
};

// The sockets of a /proc/net/tcp (ipv6 false) or /proc/net/tcp6 text; the
// heading line is skipped. A line that is not whole is an error naming it.
Result<std::vector<TcpSocketEntry>> ParseProcNetTcp(std::string_view text, bool ipv6);
// The inodes of the sockets listening on `ip`:`port` in this network
// namespace (none: an empty list).
Result<std::vector<uint64_t>> ListenerInodes(const IPAddr& ip, uint16_t port);

}  // namespace talvoro::base
