/*
 * Loads the daemon's Unix socket with many clients from one thread and measures how the daemon
 * copes. FloodStatus takes non-blocking sockets through connect, send and read-to-end in one poll
 * loop. FloodWithStatus runs it on the calling thread while a watcher thread times single requests
 * and samples threads through ProcStatusField. The two threads write different fields of the
 * result, and the watcher's samples are read only after it is joined.
 */
#include "tests/e2e/control_load.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"

namespace talvoro::e2e {

namespace {

using namespace std::chrono_literals;

constexpr char kStatusRequest[] = "{\"command\":\"status\"}\n";

base::UniqueFd UnixSocket() { return base::UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)); }

// Returns 0 or the errno. A Unix stream connect finishes at once or fails, with EAGAIN for a full
// backlog, so there is no pending connect to poll for.
int ConnectNow(int fd, const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  return connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
}

}  // namespace

// The colon keeps a name from matching a longer one. strtol skips the tab and stops at a unit, so
// "VmRSS:\t  2048 kB" gives 2048. An unreadable file, as after the process has gone, reads as
// empty and gives -1.
long ProcStatusField(pid_t pid, const std::string& name) {
  std::istringstream in(base::ReadFileAtMost(fmt::format("/proc/{}/status", pid), 1 << 20).value_or(""));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(name + ":")) return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
  }
  return -1;
}

int FloodStatus(const std::string& path, int n, base::Clock::duration timeout, std::string& problem) {
  struct Client {
    base::UniqueFd fd;
    bool connected = false, done = false;
    std::string reply;
  };
  // Sized once and never grown, because owners holds pointers into it.
  std::vector<Client> clients(static_cast<size_t>(n));
  const auto deadline = base::Clock::now() + timeout;
  int ok = 0, finished = 0;
  while (finished < n && base::Clock::now() < deadline) {
    std::vector<pollfd> fds;
    std::vector<Client*> owners;
    for (auto& c : clients) {
      if (c.done) continue;
      if (!c.connected) {
        if (!c.fd) c.fd = UnixSocket();
        int err = ConnectNow(c.fd.get(), path);
        if (err == EAGAIN) continue;  // backlog full; retried next round
        if (err != 0) {
          problem = fmt::format("connect: {}", strerror(err));
          c.done = true;
          ++finished;
          continue;
        }
        c.connected = true;
        // The length leaves out the literal's closing NUL. MSG_NOSIGNAL turns a closed peer into
        // an error for this client; otherwise SIGPIPE would end the test program.
        if (send(c.fd.get(), kStatusRequest, sizeof kStatusRequest - 1, MSG_NOSIGNAL) !=
            static_cast<ssize_t>(sizeof kStatusRequest - 1)) {
          problem = fmt::format("send: {}", strerror(errno));
          c.done = true;
          ++finished;
          continue;
        }
      }
      fds.push_back({c.fd.get(), POLLIN, 0});
      owners.push_back(&c);
    }
    if (fds.empty()) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    // The 50 ms cap brings the loop back to retry refused connects and to check the deadline even
    // when no reply arrives.
    poll(fds.data(), fds.size(), 50);
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Client& c = *owners[i];
      char buf[4096];
      ssize_t got = read(c.fd.get(), buf, sizeof buf);
      if (got > 0) {
        c.reply.append(buf, static_cast<size_t>(got));
        continue;
      }
      if (got < 0 && errno == EAGAIN) continue;
      // End of stream or a real read error finishes the client; only then is the collected text
      // decoded, since a reply may come in pieces.
      c.done = true;
      ++finished;
      c.fd.Reset();
      auto json = base::DecodeOne(c.reply);
      if (json.ok() && json->is_object() && json->value("ok", false)) {
        ++ok;
      } else {
        problem = "reply: " + c.reply.substr(0, 200);
      }
    }
  }
  return ok;
}

FloodResult FloodWithStatus(Daemon& daemon, int clients, base::Clock::duration timeout,
                            base::Clock::duration statusEvery) {
  FloodResult result;
  std::atomic<bool> stop{false};
  std::vector<base::Clock::time_point> began;
  std::thread watcher([&] {
    while (!stop.load()) {
      result.peakThreads = std::max(result.peakThreads, ProcStatusField(daemon.Pid(), "Threads"));
      auto t0 = base::Clock::now();
      auto reply = daemon.Send("status", "", 10s);
      // Pushed together with the duration below, so began[i] and statusMs[i] describe the same
      // request.
      began.push_back(t0);
      result.statusMs.push_back(std::chrono::duration<double, std::milli>(base::Clock::now() - t0).count());
      if (!reply.ok() || !reply->OK) result.statusProblem = reply.ok() ? Describe(*reply) : reply.error().message();
      std::this_thread::sleep_for(statusEvery);
    }
  });
  const auto start = base::Clock::now();
  result.answered = FloodStatus(daemon.SocketPath(), clients, timeout, result.floodProblem);
  const auto end = base::Clock::now();
  result.floodMs = std::chrono::duration<double, std::milli>(end - start).count();
  std::this_thread::sleep_for(200ms);
  stop = true;
  // May wait for a request in progress, up to its 10 s bound.
  watcher.join();
  for (size_t i = 0; i < began.size(); ++i) {
    // The start decides: with a flood from 100 to 400 ms, a request begun at 399 counts however
    // long it takes, one begun at 99 does not.
    if (began[i] >= start && began[i] < end) result.duringFloodMs.push_back(result.statusMs[i]);
  }
  return result;
}

}  // namespace talvoro::e2e
