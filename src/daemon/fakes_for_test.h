// Stand-ins for the daemon's runtimes, TUN device, command runner and
// resolver, recording what the server asks of them. Tests only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/server.h"
#include "netops/commands.h"
#include "netops/discovery.h"

namespace talvoro::daemon::fakes {

// The order in which the server called its parts, shared by every fake of
// one test ("xray.start", "tun.open", "run nft ...", ...).
struct Journal {
  // Guards events, because the fakes sharing one journal may be called from several threads.
  std::mutex mu;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard g(mu);
    events.push_back(std::move(e));
  }
  // Moves the events out and leaves an empty list, so each call returns only what was added since
  // the last one. After "xray.start" and "xray.stop", the first take() gives both and a second
  // gives none.
  std::vector<std::string> take() {
    std::lock_guard g(mu);
    return std::exchange(events, {});
  }
};

// A gate a fake waits at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // The gate starts open. A test sets this to true before the fake arrives; wait() then blocks
  // until open() clears it.
  bool closed = false;
  bool reached = false;
  void wait() {
    std::unique_lock l(mu);
    // Set and announced before blocking, since waitReached() sleeps on the same condition variable
    // and needs to wake while the gate is still closed. An open gate records the arrival too.
    reached = true;
    cv.notify_all();
    cv.wait(l, [&] { return !closed; });
  }
  void open() {
    std::lock_guard l(mu);
    closed = false;
    cv.notify_all();
  }
  // Returns false if nobody arrives within the limit. Nothing here resets reached, so after the
  // first arrival later calls return true at once.
  bool waitReached(std::chrono::milliseconds limit) {
    std::unique_lock l(mu);
    return cv.wait_for(l, limit, [&] { return reached; });
  }
};

struct Xray : xrayRuntime {
  std::shared_ptr<Journal> journal;
  std::mutex mu;
  XrayStatus s;
  base::Result<void> startResult = base::Ok();
  std::string lastServer;
  Gate* gate = nullptr;  // waited at inside Start when set
  std::atomic<bool> available{true};  // whether the program is installed
  int socksPort = 2080;               // the local SOCKS port a started engine reports
  explicit Xray(std::shared_ptr<Journal> j) : journal(std::move(j)) {}
  bool Available() override { return available; }
  base::Result<void> Start(const base::Context&, const xray::Envelope& e) override {
    journal->add("xray.start");
    if (gate) gate->wait();
    std::lock_guard g(mu);
    lastServer = e.Xray ? e.Xray->Server : "";
    if (!startResult.ok()) return startResult;
    s = XrayStatus{true, socksPort, "/state/xray/client.json", std::chrono::system_clock::now()};
    return base::Ok();
  }
  XrayStatus Status() override {
    std::lock_guard g(mu);
    return s;
  }
  base::Result<void> Stop(std::chrono::milliseconds) override {
    journal->add("xray.stop");
    std::lock_guard g(mu);
    s = XrayStatus{};
    return base::Ok();
  }
  std::function<void()> exitHook;
  void SetExitHook(std::function<void()> hook) override { exitHook = std::move(hook); }
  // The process ends on its own (a crash, the OOM killer).
  void die() {
    {
      std::lock_guard g(mu);
      s = XrayStatus{};
    }
    if (exitHook) exitHook();
  }
};

struct Tun2Socks : tun2socksRuntime {
  std::shared_ptr<Journal> journal;
  std::mutex mu;
  Tun2SocksStatus s;
  tun2socks::Config last;
  base::Result<void> startResult = base::Ok();
  explicit Tun2Socks(std::shared_ptr<Journal> j) : journal(std::move(j)) {}
  bool Available() override { return true; }
  base::Result<void> Start(const base::Context&, const tun2socks::Config& c) override {
    journal->add("tun2socks.start");
    std::lock_guard g(mu);
    // Kept even when startResult is a failure, so the configuration of a refused start can be
    // examined.
    last = c;
    if (!startResult.ok()) return startResult;
    s = Tun2SocksStatus{true, tun2socks::ProxyURL(c.SocksHost, c.SocksPort), std::chrono::system_clock::now(), ""};
    return base::Ok();
  }
  Tun2SocksStatus Status() override {
    std::lock_guard g(mu);
    return s;
  }
  base::Result<void> Stop(std::chrono::milliseconds) override {
    journal->add("tun2socks.stop");
    std::lock_guard g(mu);
    s = Tun2SocksStatus{};
    return base::Ok();
  }
};

struct DNSProxy : dnsProxyRuntime {
  std::shared_ptr<Journal> journal;
  std::mutex mu;
  dnsproxy::Status s;
  dnsproxy::Config last;
  base::Result<void> startResult = base::Ok();
  explicit DNSProxy(std::shared_ptr<Journal> j) : journal(std::move(j)) {}
  base::Result<void> Start(const base::Context&, const dnsproxy::Config& c) override {
    // The listen address is part of the event text, so tests that compare events must include it.
    journal->add("dnsproxy.start " + c.ListenAddr);
    std::lock_guard g(mu);
    last = c;
    if (!startResult.ok()) return startResult;
    // Only these two fields change; the rest of s keeps its values until Stop() resets the whole
    // status.
    s.Running = true;
    s.ListenAddr = c.ListenAddr;
    return base::Ok();
  }
  dnsproxy::Status Status() override {
    std::lock_guard g(mu);
    return s;
  }
  base::Result<void> Stop(std::chrono::milliseconds) override {
    journal->add("dnsproxy.stop");
    std::lock_guard g(mu);
    s = dnsproxy::Status{};
    return base::Ok();
  }
};

// Has neither a journal nor a mutex, so its calls leave no trace in the recorded order and its
// fields are not protected between threads.
struct Legacy : legacyRuntime {
  LegacyStatus s;
  legacy::Config last;
  bool Available() override { return true; }
  base::Result<void> Start(const base::Context&, const legacy::Config& c) override {
    last = c;
    s = LegacyStatus{true, c.Protocol, legacy::Endpoint(c), std::chrono::system_clock::now(), ""};
    return base::Ok();
  }
  LegacyStatus Status() override { return s; }
  base::Result<void> Stop(std::chrono::milliseconds) override { return base::Ok(); }
};

struct Tun : tunDevice {
  std::shared_ptr<Journal> journal;
  std::string name;
  Tun(std::shared_ptr<Journal> j, std::string n) : journal(std::move(j)), name(std::move(n)) {}
  base::Result<void> Close() override {
    journal->add("tun.close");
    return base::Ok();
  }
  std::string DeviceName() override { return name; }
  // A fixed number with no file opened behind it here, so code under test can pass it on but not
  // read or write through it.
  int DeviceFile() override { return 7; }
};

// Records each command's text; a command whose text starts with one of
// `failPrefixes` fails with "<prefix> failed".
struct Runner : netops::Runner {
  std::shared_ptr<Journal> journal;
  std::mutex mu;
  std::vector<std::string> failPrefixes;
  explicit Runner(std::shared_ptr<Journal> j) : journal(std::move(j)) {}
  // Replaces the whole list rather than adding to it; an empty list makes every command succeed
  // again.
  void failOn(std::vector<std::string> prefixes) {
    std::lock_guard g(mu);
    failPrefixes = std::move(prefixes);
  }
  base::Result<void> Run(const base::Context&, const netops::Command& c) override {
    // Recorded before the prefix check, so failed commands appear in the journal as well.
    journal->add("run " + c.String());
    std::lock_guard g(mu);
    for (const std::string& prefix : failPrefixes) {
      // A plain text prefix, not a whole-word match: "nft add" also matches "nft address". The
      // first matching entry in the list supplies the error text.
      if (c.String().starts_with(prefix)) return base::Error(prefix + " failed");
    }
    return base::Ok();
  }
};

// Answers every name with the addresses of a table; unknown names fail.
struct Resolver : netops::Resolver {
  std::map<std::string, std::vector<base::IPAddr>> table;
  base::Result<std::vector<base::IPAddr>> LookupIPAddr(const base::Context&, const std::string& host) override {
    auto it = table.find(host);
    // The lookup is exact, including letter case. A name listed with no addresses succeeds with an
    // empty result instead of failing.
    if (it == table.end()) return base::Errorf("lookup {}: no such host", host);
    return it->second;
  }
};

}  // namespace talvoro::daemon::fakes
