// Control-socket round trips: the daemon's Serve with a trivial handler
// against a minimal Unix-socket echo server, both driven by the same raw
// client (connect, one request line, read the reply line, close) at 1 and 32
// concurrent clients. Prints requests per second, p50/p99 latency and the
// ratio Serve/echo.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/fd.h"
#include "base/socket.h"
#include "bench/support.h"
#include "ipc/server.h"

namespace {

using namespace std::chrono_literals;
using talvoro::base::UniqueFd;
namespace base = talvoro::base;
namespace ipc = talvoro::ipc;

// The trailing newline ends the request: echoServer keeps reading until it sees one, so without it
// both sides would wait on each other.
const std::string kRequest = R"({"command":"status"})"
                             "\n";

// Gives an empty UniqueFd when the connection fails, which roundTrip tests for; the unconnected
// socket is closed as fd goes out of scope.
UniqueFd connectTo(const std::string& path) {
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
  return fd;
}

// One exchange; false when it failed.
bool roundTrip(const std::string& path) {
  UniqueFd fd = connectTo(path);
  if (!fd) return false;
  // A short write counts as a failed exchange; the rest is not sent again.
  if (write(fd.get(), kRequest.data(), kRequest.size()) != static_cast<ssize_t>(kRequest.size())) return false;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    // Zero means the server closed before the newline, so it fails just as a read error does.
    if (n <= 0) return false;
    // The reply is a single line, so the newline can only be the last byte received. Earlier
    // pieces may be overwritten in buf because the content is never checked.
    if (buf[n - 1] == '\n') return true;
  }
}

// The baseline: accept, read up to the newline, answer a fixed line, close;
// one thread per connection like Serve.
void echoServer(int listener, std::atomic<bool>& stop) {
  const std::string reply = R"({"ok":true,"status":{"state":"disconnected","xray_running":false}})"
                            "\n";
  // The flag is tested only between accepts, so setting it does not by itself end a blocked
  // accept4.
  while (!stop.load()) {
    int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept goes back to the stop test, which is how the loop ends after main shuts the
    // listener down.
    if (conn < 0) continue;
    std::thread([conn, &reply] {
      UniqueFd owned(conn);
      char buf[4096];
      for (;;) {
        ssize_t n = read(conn, buf, sizeof buf);
        if (n <= 0) return;
        // The whole piece is searched, since the next read overwrites buf.
        if (std::find(buf, buf + n, '\n') != buf + n) break;
      }
      (void)!write(conn, reply.data(), reply.size());
    }).detach();
  }
}

// Figures of one run. Times and rate stay 0 when no exchange succeeded, and main checks for that
// before dividing.
struct Figures {
  double rps = 0;
  double p50_us = 0;
  double p99_us = 0;
  size_t failures = 0;
};

// Each client thread repeats roundTrip until the deadline; the samples are merged and sorted only
// after all threads have joined.
Figures drive(const std::string& path, int clients, std::chrono::milliseconds duration) {
  // One vector per client, so threads append without a lock; the outer vector must not be resized
  // while they run.
  std::vector<std::vector<double>> latencies(clients);
  std::atomic<size_t> failures{0};
  auto start = std::chrono::steady_clock::now();
  auto until = start + duration;
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      // The deadline is checked before an exchange, not during it, so the last one may finish
      // late.
      while (std::chrono::steady_clock::now() < until) {
        auto t0 = std::chrono::steady_clock::now();
        bool ok = roundTrip(path);
        auto t1 = std::chrono::steady_clock::now();
        if (!ok) {
          failures++;
          continue;
        }
        // The sample covers connecting through closing, as roundTrip has already released its
        // socket. Failed exchanges leave no sample and so do not count towards the rate.
        latencies[i].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  // Taken after the joins, so the rate is divided by the time really spent, including exchanges
  // that ran past the deadline.
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.failures = failures;
  if (all.empty()) return f;
  f.rps = static_cast<double>(all.size()) / elapsed;
  f.p50_us = all[all.size() / 2];
  // With 200 samples the index is 198, the second largest; with 50 it is 49, the largest.
  f.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return f;
}

void print(const char* name, int clients, const Figures& f) {
  std::printf("%-6s clients=%-3d %10.0f req/s   p50 %8.1f us   p99 %8.1f us   failures %zu\n", name, clients, f.rps,
              f.p50_us, f.p99_us, f.failures);
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number becomes 0, which leaves the clients no time to run, so the figures
  // stay 0 and nothing is reported.
  auto duration = std::chrono::milliseconds(argc > 1 ? std::atoi(argv[1]) : 2000);
  std::string dir = std::filesystem::temp_directory_path() / "talvoro-bench-XXXXXX";
  // mkdtemp replaces the X's in place, so the socket paths can only be built from dir afterwards.
  if (mkdtemp(dir.data()) == nullptr) return 1;
  std::string servePath = dir + "/serve.sock";
  std::string echoPath = dir + "/echo.sock";

  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto serveListener = base::ListenUnix(servePath);
  auto echoListener = base::ListenUnix(echoPath);
  if (!serveListener.ok() || !echoListener.ok()) {
    std::fprintf(stderr, "listen failed\n");
    return 1;
  }
  std::thread serveThread([&, c = ctx] {
    (void)ipc::Serve(c, std::move(*serveListener), [](const base::Context&, const ipc::Request& req, const ipc::Peer&) {
      ipc::Response resp;
      resp.OK = req.Command == "status";
      resp.Status = ipc::Status{};
      resp.Status->State = "disconnected";
      return resp;
    });
  });
  std::atomic<bool> stopEcho{false};
  // Only borrowed: echoListener keeps ownership and must outlive the echo thread.
  int echoFd = echoListener->get();
  // The echo server blocks in accept(); shutdown() wakes it at the end.
  fcntl(echoFd, F_SETFL, fcntl(echoFd, F_GETFL) & ~O_NONBLOCK);
  std::thread echoThread([&] { echoServer(echoFd, stopEcho); });

  std::printf("control socket round trips, %lld ms per run\n", static_cast<long long>(duration.count()));
  for (int clients : {1, 32}) {
    // The two servers are driven one after the other, so their clients never compete for the
    // processor.
    Figures echo = drive(echoPath, clients, duration);
    Figures serve = drive(servePath, clients, duration);
    print("echo", clients, echo);
    print("Serve", clients, serve);
    std::printf("ratio Serve/echo clients=%d: throughput %.2f, p50 %.2f, p99 %.2f\n", clients,
                echo.rps > 0 ? serve.rps / echo.rps : 0.0, echo.p50_us > 0 ? serve.p50_us / echo.p50_us : 0.0,
                echo.p99_us > 0 ? serve.p99_us / echo.p99_us : 0.0);
    // The reports below divide by the echo figures, so a baseline without samples is skipped.
    if (echo.p50_us <= 0 || echo.rps <= 0) continue;
    if (clients == 1) {
      talvoro::bench::Report("ipc_roundtrip_bench", {.measure = "control request round trip, 1 client (p50)",
                                                     .figure = fmt::format("{:.1f} us", serve.p50_us),
                                                     .baseline = fmt::format("{:.1f} us: echo server", echo.p50_us),
                                                     .ratio = serve.p50_us / echo.p50_us,
                                                     .goal = "",
                                                     .met = std::nullopt});
    } else {
      // For example, 42000 req/s against 50000 for echo gives 0.84, which meets the goal.
      talvoro::bench::Report("ipc_roundtrip_bench", {.measure = fmt::format("control requests/s, {} clients", clients),
                                                     .figure = fmt::format("{:.0f} req/s", serve.rps),
                                                     .baseline = fmt::format("{:.0f} req/s: echo server", echo.rps),
                                                     .ratio = serve.rps / echo.rps,
                                                     .goal = ">= 0.8",
                                                     .met = serve.rps / echo.rps >= 0.8});
      // Here lower is better: 250 us against 200 us gives 1.25, which misses the goal.
      talvoro::bench::Report("ipc_roundtrip_bench",
                             {.measure = fmt::format("control request round trip, {} clients (p99)", clients),
                              .figure = fmt::format("{:.1f} us", serve.p99_us),
                              .baseline = fmt::format("{:.1f} us: echo server", echo.p99_us),
                              .ratio = serve.p99_us / echo.p99_us,
                              .goal = "<= 1.2",
                              .met = serve.p99_us / echo.p99_us <= 1.2});
    }
  }

  // The join relies on Serve returning once its context is cancelled, so cancel must come first.
  cancel();
  serveThread.join();
  // Set before the shutdown, so that the woken accept loop finds it true. The extra round trip
  // then gives an accept that is still blocked a connection to return with; its result does not
  // matter.
  stopEcho = true;
  shutdown(echoFd, SHUT_RDWR);
  (void)!roundTrip(echoPath);
  echoThread.join();
  std::filesystem::remove_all(dir);
  return 0;
}
