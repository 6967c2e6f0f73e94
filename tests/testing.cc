#include "tests/testing.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/context.h"
#include "base/socket.h"

namespace talvoro::testing {

bool Eventually(const std::function<bool()>& done, std::chrono::steady_clock::duration limit,
                std::chrono::steady_clock::duration step) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Asked before the clock is read, so even a zero limit gets one try.
    if (done()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    // The last sleep is cut to the time left. With a limit of 12 ms and a step of 5 ms, `done` is
    // asked at about 0, 5, 10 and 12 ms.
    std::this_thread::sleep_for(std::min(step, until - now));
  }
}

std::optional<ProcessStat> ReadProcessStat(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // "pid (comm) state ppid ...", where comm may hold blanks and parentheses.
  size_t open = line.find('(');
  // The last parenthesis ends the name: "7 (a) b) S 1" gives "a) b". Searching forward would stop
  // inside it and shift the later fields.
  size_t close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 > line.size()) return std::nullopt;
  ProcessStat stat;
  stat.name = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> fields;
  std::string field;
  while (rest >> field) fields.push_back(field);
  // Fields from the state on: state is field 3 of the file, start time 22.
  if (fields.size() < 20) return std::nullopt;
  stat.state = fields[0].empty() ? '?' : fields[0][0];
  stat.ppid = static_cast<pid_t>(std::stol(fields[1]));
  // The index is the field number less 3, so field 22 is fields[19].
  stat.startTime = std::stoull(fields[19]);
  return stat;
}

std::vector<ProcessId> ProcessesWhere(const std::function<bool(pid_t, const ProcessStat&)>& keep) {
  std::vector<ProcessId> found;
  // With an error code the scan does not throw when /proc cannot be listed; it ends and returns
  // what it has found.
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    auto stat = ReadProcessStat(pid);
    if (!stat || !keep(pid, *stat)) continue;  // gone meanwhile, or not wanted
    found.push_back({pid, stat->startTime, stat->name});
  }
  return found;
}

std::vector<ProcessId> ChildrenOf(pid_t parent) {
  return ProcessesWhere([parent](pid_t, const ProcessStat& stat) { return stat.ppid == parent; });
}

bool Alive(const ProcessId& id) {
  auto stat = ReadProcessStat(id.pid);
  // A different start time means the pid now belongs to another process.
  return stat && stat->startTime == id.startTime && stat->state != 'Z' && stat->state != 'X';
}

std::vector<ProcessId> WaitGone(const std::vector<ProcessId>& processes, std::chrono::steady_clock::duration bound) {
  std::vector<ProcessId> left;
  Eventually(
      [&] {
        // Each poll starts afresh, so `left` ends up holding the survivors of the last poll only.
        left.clear();
        for (const auto& p : processes) {
          if (Alive(p)) left.push_back(p);
        }
        return left.empty();
      },
      bound, std::chrono::milliseconds(50));
  return left;
}

std::string Describe(const std::vector<ProcessId>& processes) {
  std::string out;
  for (const auto& p : processes) out += fmt::format("{}{} ({})", out.empty() ? "" : ", ", p.pid, p.name);
  return out;
}

base::Result<std::string> ReadLineWithin(int fd, std::chrono::milliseconds limit) {
  // One deadline covers the whole line, not each byte.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), limit);
  std::string line;
  for (;;) {
    char c;
    // Reading single bytes leaves whatever follows the newline in the descriptor for the next
    // call.
    ssize_t n = read(fd, &c, 1);
    if (n == 1) {
      if (c == '\n') return line;
      line.push_back(c);
      continue;
    }
    // End of output before a newline is an error, and the partial line goes into its message.
    if (n == 0) return base::Error("output ended: " + line);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return base::Error::Errno(errno, "read");
    TRY(base::WaitFd(ctx, fd, POLLIN));
  }
}

TempDir::TempDir() {
  std::string base = std::filesystem::temp_directory_path() / "talvoro-test-XXXXXX";
  // mkdtemp replaces the X's in place, so `base` then holds the real name.
  if (mkdtemp(base.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
  }
  path_ = base;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& content, unsigned mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << "write " << path;
  }
  // The stream is closed by now, so its content is flushed. chmod sets the exact mode whatever the
  // umask or an existing file's mode.
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << "chmod " << path;
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string, just like an empty file.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t PermOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  // Drops the file type but keeps setuid, setgid and sticky: 0100600 becomes 0600.
  return st.st_mode & 07777;
}

std::vector<std::string> NamesStartingWith(const std::string& dir, std::string_view prefix) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) names.push_back(name);
  }
  return names;
}

bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

std::string ForeignKernelByteOrderReason() {
  if constexpr (std::endian::native == std::endian::little) return "";
  auto listener = base::ListenTcp("127.0.0.1", 0);
  if (!listener.ok()) return "";
  const uint16_t port = base::LocalPort(listener->get()).value_or(0);
  // A big-endian kernel prints 127.0.0.1 as the number 7F000001.
  if (ReadFile("/proc/net/tcp").find(fmt::format("0100007F:{:04X}", port)) == std::string::npos) return "";
  return "the kernel writes its socket tables in the other byte order (qemu-user on a little-endian machine)";
}

std::string EmulatedProcessReason() {
  utsname own{};
  if (::uname(&own) != 0) return "";
  std::string host = ShellOutput("uname -m");
  while (!host.empty() && (host.back() == '\n' || host.back() == ' ')) host.pop_back();
  if (host.empty() || host == own.machine) return "";
  return fmt::format("runs emulated as {} on {} (qemu-user keeps some of the host's signals)", own.machine, host);
}

std::string SandboxMissingReason() {
  // The first unmet condition is the one reported; an empty result means the test may run.
  if (geteuid() != 0) return "needs root inside a private network namespace";
  const char* marker = std::getenv("TALVORO_SANDBOX");
  if (marker == nullptr || std::string(marker) != "1") {
    return "not inside the test sandbox (run through tests/privileged-run)";
  }
  return "";
}

int Shell(const std::string& command) {
  int status = std::system(command.c_str());
  if (status == -1) return -1;
  // Exit status 3 returns 3, while death by SIGTERM (15) returns 143, as shells report it.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string ShellOutput(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  // The exit status is dropped, so a failing command shows only in its output.
  pclose(pipe);
  return out;
}

std::string BuildPath(const std::string& relative) {
  const char* dir = std::getenv("TALVORO_BUILD_DIR");
  // An absolute `relative` replaces the directory altogether; without the variable the path starts
  // at the working directory.
  return (std::filesystem::path(dir ? dir : ".") / relative).string();
}

std::string SourcePath(const std::string& relative) {
  const char* dir = std::getenv("TALVORO_SOURCE_DIR");
  return (std::filesystem::path(dir ? dir : ".") / relative).string();
}

}  // namespace talvoro::testing
