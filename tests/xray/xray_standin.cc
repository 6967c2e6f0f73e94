// A stand-in for the xray program in the runtime tests. It behaves by the
// base name it is run under (the tests make symbolic links to it):
//
//   xray-ready      opens the SOCKS port at once; exits 0 on SIGTERM
//   xray-delayed    opens it after 300 ms; exits 0 on SIGTERM
//   xray-silent     never opens it; exits 0 on SIGTERM
//   xray-stubborn   opens it and ignores SIGTERM (only SIGKILL ends it)
//   xray-once       opens it, accepts one connection, then exits 0
//   xray-exit<N>    exits with status N at once
//
// Before anything else it writes "standin.json" beside the configuration
// file named after "-config": its pid, argument list, environment, the
// SOCKS port read from the configuration, and the identity (device:inode)
// of its standard input, output and error. It appends one line per event
// to "standin.log" there: "start <pid>", "listen <pid> <port>",
// "term <pid>", "term-ignored <pid>". It writes one line to standard output
// and one to standard error, which the runtime passes on.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/json.h"
#include "base/socket.h"

extern char** environ;

namespace {

using talvoro::base::Json;
namespace base = talvoro::base;

std::string logPath;

void logLine(const std::string& line) {
  auto fd = base::OpenFile(logPath, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd.ok()) (void)base::WriteFully(fd->get(), line + "\n", logPath);
}

std::string identity(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return "closed";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

int fail(const std::string& why) {
  std::fprintf(stderr, "xray-standin: %s\n", why.c_str());
  return 70;
}

// Waits for SIGTERM; with `ignore` it notes each one and goes on waiting.
int waitForTerm(bool ignore) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (!ignore) {
      logLine("term " + std::to_string(getpid()));
      return 0;
    }
    logLine("term-ignored " + std::to_string(getpid()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // SIGTERM is taken by sigwait only; blocked before anything can race it.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);

  std::vector<std::string> args(argv, argv + argc);
  std::string config;
  for (size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "-config") config = args[i + 1];
  }
  if (config.empty()) return fail("no -config argument");
  std::string dir = base::DirName(config);
  logPath = base::JoinPath(dir, "standin.log");

  auto text = base::ReadFileAtMost(config, 1 << 20);
  if (!text.ok()) return fail(text.error().message());
  Json doc = Json::parse(*text, nullptr, false);
  if (doc.is_discarded()) return fail("configuration is not JSON");
  int port = doc["inbounds"][0]["port"].get<int>();

  Json record;
  record["pid"] = getpid();
  record["argv"] = args;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  record["env"] = env;
  record["port"] = port;
  record["stdin"] = identity(0);
  record["stdout"] = identity(1);
  record["stderr"] = identity(2);
  record["dev_null"] = [] {
    struct stat st {};
    stat("/dev/null", &st);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }();
  auto written = base::WriteFile(base::JoinPath(dir, "standin.json"), record.dump(), 0600);
  if (!written.ok()) return fail(written.error().message());
  logLine("start " + std::to_string(getpid()));
  std::fprintf(stdout, "xray-standin: stdout line\n");
  std::fflush(stdout);
  std::fprintf(stderr, "xray-standin: stderr line\n");

  std::string mode = base::BaseName(args[0]);
  if (mode.rfind("xray-exit", 0) == 0) return std::atoi(mode.c_str() + 9);
  if (mode == "xray-silent") return waitForTerm(false);
  if (mode == "xray-delayed") std::this_thread::sleep_for(std::chrono::milliseconds(300));

  auto listener = base::ListenTcp("127.0.0.1", static_cast<uint16_t>(port));
  if (!listener.ok()) return fail(listener.error().message());
  logLine("listen " + std::to_string(getpid()) + " " + std::to_string(port));

  if (mode == "xray-ready" || mode == "xray-delayed") return waitForTerm(false);
  if (mode == "xray-stubborn") return waitForTerm(true);
  if (mode == "xray-once") {
    auto conn = base::Accept(base::Background(), listener->get());
    return conn.ok() ? 0 : fail(conn.error().message());
  }
  return fail("unknown mode " + mode);
}
