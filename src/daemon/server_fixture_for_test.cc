// The test server of server_fixture_for_test.h. The name ends in _test.cc
// so that it is built into the package's test binary, not the library.
#include "daemon/server_fixture_for_test.h"

#include "netops/manager.h"

namespace talvoro::daemon::fakes {

namespace {

// Dereferences the parse result without a check, so it takes only literals that are known to be
// addresses.
base::IPAddr Addr(const char* text) { return *base::ParseAddr(text); }

}  // namespace

Options TestServer::OptionsIn(const ::talvoro::testing::TempDir& dir) {
  Options o;
  o.StateDir = dir.Sub("state");
  o.SocketPath = dir.Sub("run/talvorod.sock");
  return o;
}

TestServer::TestServer(const std::function<void(Options&)>& tweak) : options(OptionsIn(dir)) {
  // Runs after the defaults and before New, so a test can override any option, the paths included.
  if (tweak) tweak(options);
  auto made = Server::New(options);
  if (!made.ok()) {
    ADD_FAILURE() << "Server::New: " << made.error().message();
    return;
  }
  server = std::move(*made);
  auto manager = netops::NewPersistentManager(options.NetopsMode, runner, dir.Sub("state.json"));
  EXPECT_TRUE(manager.ok()) << base::ErrorText(manager);
  if (manager.ok()) server->netops = *manager;
  server->xray = xray;
  server->tun2socks = tun2socks;
  server->dnsproxy = dnsproxy;
  server->legacy = legacy;
  resolver->table["edge.test"] = {Addr("203.0.113.7")};
  resolver->table["adapter.test"] = {Addr("198.51.100.9")};
  server->resolver = resolver;
  server->discoverDefaultRoute = [](const base::Context&) -> base::Result<netops::DefaultRoute> {
    return netops::DefaultRoute{Addr("192.0.2.1"), "eth0", {}};
  };
  server->discoverEndpointRoute = [](const base::Context&, const base::IPAddr&) -> base::Result<netops::RouteSnapshot> {
    return netops::RouteSnapshot{};
  };
  // Captures `this`, so the fixture has to stay at its address while the server may open a device.
  // tunFails is read at each call and can be set after construction; the journal line comes first,
  // so a failed open is recorded too.
  server->openTun = [this](const std::string& name) -> base::Result<std::unique_ptr<tunDevice>> {
    journal->add("tun.open " + name);
    if (tunFails) return base::Error("open /dev/net/tun: device or resource busy");
    return std::unique_ptr<tunDevice>(std::make_unique<Tun>(journal, name));
  };
  server->commandAvailable = [](const std::string&) { return true; };
  server->pathExists = [](const std::string&) { return true; };
}

RunningServer::RunningServer(Server& server) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel_ = std::move(cancel);
  // The thread starts in the constructor's body, when result_ already exists although it is
  // declared after thread_. The server is held by reference and must outlive this object.
  thread_ = std::thread([&server, this, c = ctx] { result_ = server.Run(c); });
}

RunningServer::~RunningServer() { (void)Stop(); }

base::Result<void> RunningServer::Stop() {
  cancel_();
  // A second Stop, such as the destructor's, finds nothing to join and returns the same result.
  // Reading result_ needs no lock because the join comes first.
  if (thread_.joinable()) thread_.join();
  return result_;
}

}  // namespace talvoro::daemon::fakes
