// The one way the daemon's tests build a Server: options with the state
// directory and control socket in a temporary directory, and every part that
// would touch the system (runtimes, TUN device, command runner, resolver,
// route discovery, program and path look-ups) replaced by the stand-ins of
// fakes_for_test.h. Tests only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "daemon/fakes_for_test.h"
#include "daemon/server.h"
#include "tests/testing.h"

namespace talvoro::daemon::fakes {

// A Server over stand-ins. Members are public: a test sets a stand-in's
// result, reads the journal, or replaces one more operation on `server`.
struct TestServer {
  // The options every test server starts from: state in <dir>/state, the
  // control socket at <dir>/run/talvorod.sock, everything else the default.
  static Options OptionsIn(const ::talvoro::testing::TempDir& dir);

  // Builds the server from OptionsIn(dir) changed by `tweak`, then puts the
  // stand-ins in place. A refused New fails the test and leaves `server`
  // empty.
  explicit TestServer(const std::function<void(Options&)>& tweak = nullptr);

  ::talvoro::testing::TempDir dir;
  Options options;  // as given to Server::New
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<Xray> xray = std::make_shared<Xray>(journal);
  std::shared_ptr<Tun2Socks> tun2socks = std::make_shared<Tun2Socks>(journal);
  std::shared_ptr<DNSProxy> dnsproxy = std::make_shared<DNSProxy>(journal);
  std::shared_ptr<Legacy> legacy = std::make_shared<Legacy>();
  // Runs the commands of the netops manager, which keeps its rollback in
  // <dir>/state.json and works in options.NetopsMode.
  std::shared_ptr<Runner> runner = std::make_shared<Runner>(journal);
  // Knows edge.test (203.0.113.7) and adapter.test (198.51.100.9).
  std::shared_ptr<Resolver> resolver = std::make_shared<Resolver>();
  // Opening the TUN device fails while set ("device or resource busy").
  bool tunFails = false;
  std::unique_ptr<Server> server;
};

// Runs a server's control loop in a thread until Stop or destruction.
class RunningServer {
 public:
  explicit RunningServer(Server& server);
  ~RunningServer();
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;
  // Cancels the loop and returns what Run returned.
  base::Result<void> Stop();

 private:
  base::CancelHandle cancel_;
  std::thread thread_;
  base::Result<void> result_;
};

}  // namespace talvoro::daemon::fakes
