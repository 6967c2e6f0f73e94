// The parts the daemon holds its session by: the process runtimes (engine,
// tun2socks, DNS proxy, legacy runtime) and the TUN device, each behind a
// small interface, with the production forms that wrap the real packages.
// This is the one place where the daemon links every data-plane package;
// tests give the server stand-ins instead.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "dnsproxy/runtime.h"
#include "legacy/runtime.h"
#include "tun2socks/runtime.h"
#include "xray/envelope.h"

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
  virtual base::Result<void> Start(const base::Context& ctx, const xray::Envelope& envelope) = 0;
  virtual XrayStatus Status() = 0;
  virtual base::Result<void> Stop(std::chrono::milliseconds timeout) = 0;
  // Runs (on another thread, without blocking) whenever a process the
  // runtime started ends; set before the first Start.
  virtual void SetExitHook(std::function<void()> hook) { (void)hook; }
};

class tun2socksRuntime {
 public:
  virtual ~tun2socksRuntime() = default;
  virtual bool Available() = 0;
  virtual base::Result<void> Start(const base::Context& ctx, const tun2socks::Config& config) = 0;
  virtual Tun2SocksStatus Status() = 0;
  virtual base::Result<void> Stop(std::chrono::milliseconds timeout) = 0;
  // Runs (on another thread, without blocking) whenever a process the
  // runtime started ends; set before the first Start.
  virtual void SetExitHook(std::function<void()> hook) { (void)hook; }
};

class legacyRuntime {
 public:
  virtual ~legacyRuntime() = default;
  virtual bool Available() = 0;
  virtual base::Result<void> Start(const base::Context& ctx, const legacy::Config& config) = 0;
  virtual LegacyStatus Status() = 0;
  virtual base::Result<void> Stop(std::chrono::milliseconds timeout) = 0;
  // Runs (on another thread, without blocking) whenever a process the
  // runtime started ends; set before the first Start.
  virtual void SetExitHook(std::function<void()> hook) { (void)hook; }
};

class dnsProxyRuntime {
 public:
  virtual ~dnsProxyRuntime() = default;
  virtual base::Result<void> Start(const base::Context& ctx, const dnsproxy::Config& config) = 0;
  virtual dnsproxy::Status Status() = 0;
  virtual base::Result<void> Stop(std::chrono::milliseconds timeout) = 0;
};

// An open TUN device held for the session.
class tunDevice {
 public:
  virtual ~tunDevice() = default;
  virtual base::Result<void> Close() = 0;
  virtual std::string DeviceName() = 0;
  // The open device file handed to tun2socks or the legacy runtime, still
  // owned by the device; -1 when the device offers none.
  virtual int DeviceFile() { return -1; }
};

using tunOpenFunc = std::function<base::Result<std::unique_ptr<tunDevice>>(const std::string& name)>;

// The production runtimes.
std::shared_ptr<xrayRuntime> newXrayRuntime(const std::string& binary, const std::string& stateDir);
std::shared_ptr<tun2socksRuntime> newTun2SocksRuntime(const std::string& binary);
std::shared_ptr<dnsProxyRuntime> newDNSProxyRuntime();
std::shared_ptr<legacyRuntime> newLegacyRuntime(const std::string& binary, const std::string& stateDir);

// Opens the kernel TUN device `name`.
base::Result<std::unique_ptr<tunDevice>> defaultOpenTun(const std::string& name);

}  // namespace talvoro::daemon
