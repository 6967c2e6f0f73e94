// The production runtimes behind the daemon's interfaces.
#include "daemon/runtimes.h"

#include <fmt/format.h>

#include "daemon/journal.h"
#include "tun/device.h"
#include "xray/runtime.h"

namespace talvoro::daemon {

namespace {

// Adapters that put the concrete engine, tun2socks, DNS proxy, legacy and TUN types behind the
// virtual interfaces the daemon calls. Each adapter holds its concrete object by value, so that
// object lives exactly as long as the adapter, and most calls go straight through. The work done
// here is in Status, which copies a package's own status into the daemon's struct, and in the
// tun2socks start, which also writes a journal line. The factories at the end share the runtimes
// out by shared pointer, while the TUN device has a single owner.
class xrayProcess : public xrayRuntime {
 public:
  xrayProcess(const std::string& binary, const std::string& stateDir) : runtime(binary, stateDir) {}
  bool Available() override { return runtime.Available(); }
  base::Result<void> Start(const base::Context& ctx, const xray::Envelope& envelope) override {
    return runtime.Start(ctx, &envelope);
  }
  XrayStatus Status() override {
    xray::Status s = runtime.Status();
    XrayStatus out;
    out.Running = s.Running;
    out.LocalSocksPort = s.Port;
    out.ConfigPath = s.ConfigPath;
    // An unset start time is the clock's epoch, which would be reported as a date in 1970; only a
    // running process with a real time fills the optional.
    if (s.Running && s.StartedAt != base::WallClock::time_point{}) out.StartedAt = s.StartedAt;
    return out;
  }
  base::Result<void> Stop(std::chrono::milliseconds timeout) override { return runtime.Stop(timeout); }
  // A plain assignment with no lock: the hook is used on another thread once a process ends, hence
  // the rule that it is set before the first Start.
  void SetExitHook(std::function<void()> hook) override { runtime.OnExit = std::move(hook); }

 private:
  xray::Runtime runtime;
};

class tun2socksProcess : public tun2socksRuntime {
 public:
  explicit tun2socksProcess(const std::string& binary) : runtime(binary) {}
  bool Available() override { return runtime.Available(); }
  base::Result<void> Start(const base::Context& ctx, const tun2socks::Config& config) override {
    // A failed start returns here, so the status below is read only after a successful one.
    TRY(runtime.Start(ctx, config));
    // A start that the whole settle period took says nothing new.
    if (auto answered = runtime.Status().AnsweredAfter) {
      journal(Priority::kInfo,
              fmt::format("tun2socks answered through {} in {} ms", config.TunName, answered->count()));
    }
    return base::Ok();
  }
  Tun2SocksStatus Status() override {
    tun2socks::Status s = runtime.Status();
    // Values are matched by position to the fields of Tun2SocksStatus. ProxyURL and LastError are
    // both strings, so swapping them would still compile.
    return Tun2SocksStatus{s.Running, s.ProxyURL, s.StartedAt, s.LastError};
  }
  base::Result<void> Stop(std::chrono::milliseconds timeout) override { return runtime.Stop(timeout); }
  void SetExitHook(std::function<void()> hook) override { runtime.OnExit = std::move(hook); }

 private:
  tun2socks::Runtime runtime;
};

// The one runtime adapter without Available and SetExitHook, as its interface declares neither;
// its status is the package's own struct, passed on unconverted.
class dnsProxy : public dnsProxyRuntime {
 public:
  base::Result<void> Start(const base::Context& ctx, const dnsproxy::Config& config) override {
    return runtime.Start(ctx, config);
  }
  dnsproxy::Status Status() override { return runtime.Status(); }
  base::Result<void> Stop(std::chrono::milliseconds timeout) override { return runtime.Stop(timeout); }

 private:
  dnsproxy::Runtime runtime;
};

class legacyProcess : public legacyRuntime {
 public:
  legacyProcess(const std::string& binary, const std::string& stateDir) : runtime(binary, stateDir) {}
  bool Available() override { return runtime.Available(); }
  base::Result<void> Start(const base::Context& ctx, const legacy::Config& config) override {
    return runtime.Start(ctx, config);
  }
  LegacyStatus Status() override {
    legacy::Status s = runtime.Status();
    // Matched by position as well: Protocol and Endpoint are neighbouring strings and must keep
    // the order of LegacyStatus.
    return LegacyStatus{s.Running, s.Protocol, s.Endpoint, s.StartedAt, s.LastError};
  }
  base::Result<void> Stop(std::chrono::milliseconds timeout) override { return runtime.Stop(timeout); }
  void SetExitHook(std::function<void()> hook) override { runtime.OnExit = std::move(hook); }

 private:
  legacy::Runtime runtime;
};

class kernelTun : public tunDevice {
 public:
  explicit kernelTun(tun::Device d) : device(std::move(d)) {}
  base::Result<void> Close() override { return device.Close(); }
  std::string DeviceName() override { return device.DeviceName(); }
  int DeviceFile() override { return device.DeviceFile(); }

 private:
  tun::Device device;
};

}  // namespace

std::shared_ptr<xrayRuntime> newXrayRuntime(const std::string& binary, const std::string& stateDir) {
  return std::make_shared<xrayProcess>(binary, stateDir);
}

std::shared_ptr<tun2socksRuntime> newTun2SocksRuntime(const std::string& binary) {
  return std::make_shared<tun2socksProcess>(binary);
}

std::shared_ptr<dnsProxyRuntime> newDNSProxyRuntime() { return std::make_shared<dnsProxy>(); }

std::shared_ptr<legacyRuntime> newLegacyRuntime(const std::string& binary, const std::string& stateDir) {
  return std::make_shared<legacyProcess>(binary, stateDir);
}

base::Result<std::unique_ptr<tunDevice>> defaultOpenTun(const std::string& name) {
  // A failed open returns its error here, before a wrapper exists, so success carries a non-null
  // device.
  TRY_ASSIGN(tun::Device device, tun::Open(name));
  // Converted to the interface pointer first, so that the result is built from its own value type.
  // Deleting through that pointer relies on the virtual destructor of tunDevice.
  return std::unique_ptr<tunDevice>(std::make_unique<kernelTun>(std::move(device)));
}

}  // namespace talvoro::daemon
