// Server: the root daemon's single object. It owns the options, the
// runtimes and the replaceable system operations, serves the control socket
// and dispatches each request.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "daemon/options.h"
#include "ipc/protocol.h"
#include "ipc/server.h"
#include "netops/manager.h"

namespace talvoro::daemon {

using TimePoint = std::chrono::system_clock::time_point;

// What the daemon reads of each runtime for its status report.
struct XrayStatus {
  bool Running = false;
  int LocalSocksPort = 0;
  std::string ConfigPath;
  std::optional<TimePoint> StartedAt;
};

struct Tun2SocksStatus {
  bool Running = false;
  std::string Proxy;
  std::optional<TimePoint> StartedAt;
  std::string LastError;
};

struct LegacyStatus {
  bool Running = false;
  std::string Protocol;
  std::string Endpoint;
  std::optional<TimePoint> StartedAt;
  std::string LastError;
};

class xrayRuntime {
 public:
  virtual ~xrayRuntime() = default;
  virtual bool Available() = 0;
  virtual XrayStatus Status() = 0;
  virtual base::Result<void> Stop(std::chrono::milliseconds timeout) = 0;
};

class tun2socksRuntime {
 public:
  virtual ~tun2socksRuntime() = default;
  virtual bool Available() = 0;
  virtual Tun2SocksStatus Status() = 0;
  virtual base::Result<void> Stop(std::chrono::milliseconds timeout) = 0;
};

class legacyRuntime {
 public:
  virtual ~legacyRuntime() = default;
  virtual bool Available() = 0;
  virtual LegacyStatus Status() = 0;
  virtual base::Result<void> Stop(std::chrono::milliseconds timeout) = 0;
};

// An open TUN device held for the session.
class tunDevice {
 public:
  virtual ~tunDevice() = default;
  virtual base::Result<void> Close() = 0;
  virtual std::string DeviceName() = 0;
};

using tunOpenFunc = std::function<base::Result<std::unique_ptr<tunDevice>>(const std::string& name)>;

class Server {
 public:
  // Normalizes and validates the options; nothing is started and no file is
  // touched.
  static base::Result<std::unique_ptr<Server>> New(Options opts);

  // Takes the lock, opens the control socket and serves it until the
  // context ends (success) or serving fails.
  base::Result<void> Run(const base::Context& ctx);

  // The control protocol handler.
  ipc::Response handle(const base::Context& ctx, const ipc::Request& req);

  // A snapshot of the daemon; takes no session lock.
  ipc::Status status();

  const Options& options() const { return opts; }

  // Replaceable system access; an unset operation means its default.
  tunOpenFunc openTun;
  std::function<bool(const std::string& name)> commandAvailable;
  std::function<bool(const std::string& path)> pathExists;
  std::function<bool(const std::string& name)> interfaceAvailable;
  std::function<base::Result<void>(const std::string& path, gid_t gid)> chownSocket;
  std::function<base::Result<gid_t>(const std::string& group)> lookupGroupID;

  // Applies and rolls back network plans; persists its state.
  netops::Manager netops;

  // Runtimes; absent ones report as not running.
  std::shared_ptr<xrayRuntime> xray;
  std::shared_ptr<tun2socksRuntime> tun2socks;
  std::shared_ptr<legacyRuntime> legacy;

 private:
  explicit Server(Options o) : opts(std::move(o)) {}

  base::Result<void> configureControlSocket(const std::string& path);

  const Options opts;

  std::mutex lifecycleMu;  // serialises starting, stopping and replacing the session
  std::mutex mu;           // guards tunDevice and tunActualName
  std::unique_ptr<tunDevice> tunDevice_;
  std::string tunActualName;
};

}  // namespace talvoro::daemon
