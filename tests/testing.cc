#include "tests/testing.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/context.h"

namespace talvoro::testing {

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

base::Result<std::string> ReadLineWithin(int fd, std::chrono::milliseconds limit) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), limit);
  std::string line;
  for (;;) {
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n == 1) {
      if (c == '\n') return line;
      line.push_back(c);
      continue;
    }
    if (n == 0) return base::Error("output ended: " + line);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return base::Error::Errno(errno, "read");
    TRY(base::WaitFd(ctx, fd, POLLIN));
  }
}

TempDir::TempDir() {
  std::string base = std::filesystem::temp_directory_path() / "talvoro-test-XXXXXX";
  if (mkdtemp(base.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
  }
  path_ = base;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& content, unsigned mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    ASSERT_TRUE(out.good()) << "write " << path;
  }
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << "chmod " << path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t PermOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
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

std::string SandboxMissingReason() {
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
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string ShellOutput(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  pclose(pipe);
  return out;
}

std::string BuildPath(const std::string& relative) {
  const char* dir = std::getenv("TALVORO_BUILD_DIR");
  return (std::filesystem::path(dir ? dir : ".") / relative).string();
}

std::string SourcePath(const std::string& relative) {
  const char* dir = std::getenv("TALVORO_SOURCE_DIR");
  return (std::filesystem::path(dir ? dir : ".") / relative).string();
}

}  // namespace talvoro::testing
