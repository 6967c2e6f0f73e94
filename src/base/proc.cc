// Reading /proc: process start times and users, and the TCP socket table.
#include "base/proc.h"

#include <time.h>

#include <array>
#include <charconv>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <unistd.h>

#include "base/files.h"
#include "base/strings.h"

namespace talvoro::base {

namespace {

// /proc/<pid>/stat and status are a few kilobytes; the socket table of a
// busy host can be tens of megabytes.
constexpr size_t kProcTextLimit = 64 * 1024;
constexpr size_t kNetTcpLimit = 64 * 1024 * 1024;

// Succeeds only when the whole text is one number that fits T. from_chars takes no leading space
// or plus sign, and no minus for an unsigned T; "98x654" stops at the x and fails the end check,
// though `out` then already holds 98. Callers must therefore ignore `out` after false.
template <typename T>
bool parseNumber(std::string_view text, T& out, int base = 10) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// "0100007F:0050": the address as the kernel's words in host byte order,
// the port as a number.
bool parseSocketAddress(std::string_view text, bool ipv6, IPAddr& addr, uint16_t& port) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view hex = text.substr(0, colon);
  const size_t words = ipv6 ? 4 : 1;
  // The port must have exactly four digits: in "0100007F:0820" the colon is at 8 and the length is
  // 13. The address must have 8 digits per word, so an IPv6 address in the IPv4 table is turned
  // down here, before any word is read.
  if (hex.size() != words * 8 || !parseNumber(text.substr(colon + 1), port, 16) || colon + 5 != text.size()) {
    return false;
  }
  std::array<uint8_t, 16> bytes{};
  for (size_t i = 0; i < words; ++i) {
    uint32_t word = 0;
    if (!parseNumber(hex.substr(i * 8, 8), word, 16)) return false;
    // The kernel prints each 32-bit word of the address as a number in host byte order, so storing
    // the number back restores the address bytes. On a little-endian host 0100007F is stored as 7F
    // 00 00 01, which is 127.0.0.1. Swapping bytes here would reverse the address.
    std::memcpy(bytes.data() + i * 4, &word, sizeof(word));
  }
  if (ipv6) {
    addr = AddrFrom16(bytes);
  } else {
    addr = AddrFrom4({bytes[0], bytes[1], bytes[2], bytes[3]});
  }
  return true;
}

}  // namespace

std::chrono::nanoseconds BootTime() {
  // Zeroed first, so a failed call gives a time of zero rather than stack contents.
  struct timespec ts {};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

Result<uint64_t> ParseStatStartTicks(std::string_view stat) {
  // The name may hold ") ", so the fields begin after the last parenthesis.
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return Error("process stat: no name");
  const std::vector<std::string> fields = Fields(stat.substr(close + 1));
  // Fields after the name start with the third (the state); the start time
  // is the twenty-second.
  constexpr size_t kStartTime = 22 - 3;
  uint64_t ticks = 0;
  // With the state at index 0, field 22 is at index 19, so at least 20 fields are needed; the size
  // is tested before the index is used.
  if (fields.size() <= kStartTime || !parseNumber(std::string_view(fields[kStartTime]), ticks)) {
    return Error("process stat: no start time");
  }
  return ticks;
}

Result<uid_t> ParseStatusRealUid(std::string_view status) {
  for (const std::string& line : Split(status, "\n")) {
    // rfind with position 0 matches only at the start of the line, so a "Uid:" inside the
    // process's name is passed over.
    if (line.rfind("Uid:", 0) != 0) continue;
    const std::vector<std::string> ids = Fields(std::string_view(line).substr(4));
    uid_t uid = 0;
    // 4294967295 parses as a number but is the "no user" value, which ProcessInfo also starts
    // with, so it is refused. The first "Uid:" line decides: a bad one ends the search with the
    // error below.
    if (ids.empty() || !parseNumber(std::string_view(ids[0]), uid) || uid == static_cast<uid_t>(-1)) break;
    return uid;
  }
  return Error("process status: no real user");
}

Result<ProcessInfo> ReadProcessInfo(pid_t pid) {
  const std::string dir = fmt::format("/proc/{}", pid);
  TRY_ASSIGN(std::string stat, ReadFileAtMost(dir + "/stat", kProcTextLimit));
  TRY_ASSIGN(std::string status, ReadFileAtMost(dir + "/status", kProcTextLimit));
  ProcessInfo info;
  TRY_ASSIGN(uint64_t ticks, ParseStatStartTicks(stat));
  TRY_ASSIGN(info.realUid, ParseStatusRealUid(status));
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) return Error("clock ticks per second unknown");
  // At 100 ticks per second a tick is 10,000,000 ns, so 987654 ticks become 9876.54 seconds.
  const auto perTick = std::chrono::nanoseconds(std::chrono::seconds(1)) / hz;
  // Tested by division before the multiplication, since signed overflow would be undefined. With
  // 10 ms ticks the largest count let through is 922337203685.
  if (ticks > static_cast<uint64_t>(std::chrono::nanoseconds::max() / perTick)) {
    return Error("process stat: start time out of range");
  }
  info.startedAt = perTick * static_cast<int64_t>(ticks);
  return info;
}

Result<std::vector<TcpSocketEntry>> ParseProcNetTcp(std::string_view text, bool ipv6) {
  std::vector<TcpSocketEntry> sockets;
  const std::vector<std::string> lines = Split(text, "\n");
  for (size_t n = 1; n < lines.size(); ++n) {
    const std::vector<std::string> fields = Fields(lines[n]);
    if (fields.empty()) continue;
    // sl, local, remote, state, tx:rx queues, timer, retransmits, uid,
    // timeout, inode, ...
    TcpSocketEntry entry;
    IPAddr remote;
    uint16_t remotePort = 0;
    // The field count comes first because it guards the indexes up to 9, the inode. The remote
    // address is parsed only to check that the line is whole. One malformed line fails the whole
    // table, so a caller never takes a partial list for a complete one.
    if (fields.size() < 10 || fields[0].empty() || fields[0].back() != ':' ||
        !parseSocketAddress(fields[1], ipv6, entry.local, entry.localPort) ||
        !parseSocketAddress(fields[2], ipv6, remote, remotePort) || fields[3].size() != 2 ||
        !parseNumber(std::string_view(fields[3]), entry.state, 16) ||
        !parseNumber(std::string_view(fields[9]), entry.inode)) {
      return Errorf("socket table line {}: malformed", n + 1);
    }
    sockets.push_back(std::move(entry));
  }
  return sockets;
}

Result<std::vector<uint64_t>> ListenerInodes(const IPAddr& ip, uint16_t port) {
  const bool ipv6 = ip.Is6() && !ip.Is4In6();
  const std::string path = ipv6 ? "/proc/net/tcp6" : "/proc/net/tcp";
  TRY_ASSIGN(std::string text, ReadFileAtMost(path, kNetTcpLimit));
  auto sockets = ParseProcNetTcp(text, ipv6);
  // The parser's error names only a line number; the path tells which of the two tables it was.
  if (!sockets.ok()) return Wrap(sockets.error(), path);
  const IPAddr want = ipv6 ? ip : ip.Unmap();
  std::vector<uint64_t> inodes;
  for (const TcpSocketEntry& s : *sockets) {
    if (s.state == kTcpListen && s.local == want && s.localPort == port) inodes.push_back(s.inode);
  }
  return inodes;
}

}  // namespace talvoro::base
