// A stand-in for the legacy runtime program in the runtime tests. It behaves
// by the base name it is run under (the tests make symbolic links to it):
//
//   legacy-ready     writes "READY\n"; exits 0 on SIGTERM
//   legacy-split     writes "REA", then "DY\n" 50 ms later; exits 0 on SIGTERM
//   legacy-stubborn  writes "READY\n" and ignores SIGTERM
//   legacy-later     writes "READY\n", then exits with status 4 after 300 ms
//   legacy-error     writes "ERROR  bad credentials \n"; exits 0 on SIGTERM
//   legacy-leak      writes "ERROR server refused token <token>\n" with the
//                    token of the session file
//   legacy-crlf      writes "READY\r\n"
//   legacy-other     writes "HELLO\n"
//   legacy-long      writes 300 bytes without a newline and keeps running
//   legacy-silent    writes nothing and keeps running
//   legacy-exit      exits with status 3 without writing
//
// Every mode that keeps running waits for SIGTERM (and exits 0), except
// legacy-stubborn. Before anything else it writes "standin.json" beside the
// session file named after "-config": its pid, argument list, the session
// file's text and permission bits, the identity (device:inode) of its
// standard streams and of descriptor 3, the interface name descriptor 3 is
// attached to when it is a TUN device, whether descriptor 4 is a pipe, and
// its open descriptors.
#include <dirent.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"

namespace {

using talvoro::base::Json;
namespace base = talvoro::base;

std::string identity(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return "closed";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

std::string pathIdentity(const char* path) {
  struct stat st {};
  if (stat(path, &st) != 0) return "missing";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// The name of the TUN interface `fd` is attached to; empty for anything else.
std::string tunName(int fd) {
  ifreq req{};
  if (ioctl(fd, TUNGETIFF, &req) != 0) return "";
  return std::string(req.ifr_name, strnlen(req.ifr_name, IFNAMSIZ));
}

std::vector<int> openFds() {
  std::vector<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  const int own = dirfd(dir);
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  closedir(dir);
  std::sort(fds.begin(), fds.end());
  return fds;
}

int fail(const std::string& why) {
  std::fprintf(stderr, "legacy-standin: %s\n", why.c_str());
  return 70;
}

void say(int fd, const std::string& text) { (void)base::WriteFully(fd, text, "ready pipe"); }

int waitForTerm(bool ignore) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (!ignore) return 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  // A write into a pipe nobody reads any more must not end the stand-in.
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv, argv + argc);
  std::string config;
  int readyFd = -1;
  for (size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "-config") config = args[i + 1];
    if (args[i] == "-ready-fd") readyFd = std::atoi(args[i + 1].c_str());
  }
  if (config.empty()) return fail("no -config argument");
  if (readyFd < 0) return fail("no -ready-fd argument");
  // Taken before anything else, as the real program would.
  std::vector<int> fds = openFds();

  auto text = base::ReadFileAtMost(config, 1 << 20);
  if (!text.ok()) return fail(text.error().message());
  Json session = Json::parse(*text, nullptr, false);
  if (session.is_discarded()) return fail("session file is not JSON");
  struct stat st {};
  stat(config.c_str(), &st);
  struct stat ready {};
  fstat(readyFd, &ready);

  Json record;
  record["pid"] = getpid();
  record["argv"] = args;
  record["config_text"] = *text;
  record["config_mode"] = st.st_mode & 07777;
  record["fds"] = fds;
  record["fd3"] = identity(3);
  record["fd3_tun_name"] = tunName(3);
  record["fd4_is_pipe"] = S_ISFIFO(ready.st_mode);
  record["stdin"] = identity(0);
  record["stdout"] = identity(1);
  record["stderr"] = identity(2);
  record["dev_null"] = pathIdentity("/dev/null");
  auto written = base::WriteFile(base::JoinPath(base::DirName(config), "standin.json"), record.dump(), 0600);
  if (!written.ok()) return fail(written.error().message());

  const std::string mode = base::BaseName(args[0]);
  if (mode == "legacy-exit") return 3;
  if (mode == "legacy-silent") return waitForTerm(false);
  if (mode == "legacy-ready") {
    say(readyFd, "READY\n");
    return waitForTerm(false);
  }
  if (mode == "legacy-split") {
    say(readyFd, "REA");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    say(readyFd, "DY\n");
    return waitForTerm(false);
  }
  if (mode == "legacy-stubborn") {
    say(readyFd, "READY\n");
    return waitForTerm(true);
  }
  if (mode == "legacy-later") {
    say(readyFd, "READY\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return 4;
  }
  if (mode == "legacy-error") {
    say(readyFd, "ERROR  bad credentials \n");
    return waitForTerm(false);
  }
  if (mode == "legacy-leak") {
    say(readyFd, "ERROR server refused token " + session.value("token", std::string()) + "\n");
    return waitForTerm(false);
  }
  if (mode == "legacy-crlf") {
    say(readyFd, "READY\r\n");
    return waitForTerm(false);
  }
  if (mode == "legacy-other") {
    say(readyFd, "HELLO\n");
    return waitForTerm(false);
  }
  if (mode == "legacy-long") {
    say(readyFd, std::string(300, 'x'));
    return waitForTerm(false);
  }
  return fail("unknown mode " + mode);
}
