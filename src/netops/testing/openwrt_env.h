// An OpenWrt-like environment for the plan tests, inside the test sandbox
// only: the stand-ins of tests/openwrt for `uci` (on PATH) and for
// /etc/init.d/dnsmasq (on a tmpfs mounted over /etc/init.d in the
// sandbox's private mount namespace), both keeping their state in a
// temporary directory named by $TALVORO_OPENWRT_STATE.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "netops/testing/netns.h"
#include "tests/testing.h"

namespace talvoro::netops::testing {

class OpenWrtStandIns {
 public:
  // dnsmasqMode: the mode of /etc/init.d/dnsmasq, or 0 for none there.
  // The caller has checked the sandbox (PristineNamespaceProblem()).
  OpenWrtStandIns(bool withUci, unsigned dnsmasqMode) {
    namespace fs = std::filesystem;
    const char* path = std::getenv("PATH");
    oldPath_ = path ? path : "";
    fs::create_directories(dir_.Sub("bin"));
    fs::create_directories(dir_.Sub("state"));
    if (withUci) {
      fs::copy_file(::talvoro::testing::SourcePath("tests/openwrt/uci"), dir_.Sub("bin/uci"));
      chmod(dir_.Sub("bin/uci").c_str(), 0755);
    }
    setenv("PATH", (dir_.Sub("bin") + ":" + oldPath_).c_str(), 1);
    setenv("TALVORO_OPENWRT_STATE", dir_.Sub("state").c_str(), 1);
    MustShell("mount -t tmpfs -o mode=0755 talvoro-test-initd /etc/init.d");
    mounted_ = true;
    if (dnsmasqMode != 0) {
      fs::copy_file(::talvoro::testing::SourcePath("tests/openwrt/dnsmasq"), "/etc/init.d/dnsmasq");
      chmod("/etc/init.d/dnsmasq", dnsmasqMode);
    }
  }

  ~OpenWrtStandIns() {
    if (mounted_) ::talvoro::testing::Shell("umount /etc/init.d");
    setenv("PATH", oldPath_.c_str(), 1);
    unsetenv("TALVORO_OPENWRT_STATE");
  }

  OpenWrtStandIns(const OpenWrtStandIns&) = delete;
  OpenWrtStandIns& operator=(const OpenWrtStandIns&) = delete;

  // A fresh directory for test files beside the stand-ins' state.
  std::string Sub(const std::string& name) const { return dir_.Sub(name); }

  // The committed dhcp settings the daemon changes.
  struct Dhcp {
    std::optional<std::string> noresolv;
    std::optional<std::vector<std::string>> servers;
    friend bool operator==(const Dhcp&, const Dhcp&) = default;
  };

  // Writes committed settings as a router would have them.
  void Seed(const Dhcp& dhcp) {
    namespace fs = std::filesystem;
    const std::string committed = dir_.Sub("state/uci/committed");
    fs::remove_all(dir_.Sub("state/uci"));
    fs::create_directories(committed);
    if (dhcp.noresolv) {
      ::talvoro::testing::WriteFile(committed + "/dhcp.@dnsmasq[0].noresolv.option", *dhcp.noresolv + "\n");
    }
    if (dhcp.servers) {
      std::string lines;
      for (const std::string& s : *dhcp.servers) lines += s + "\n";
      ::talvoro::testing::WriteFile(committed + "/dhcp.@dnsmasq[0].server.list", lines);
    }
  }

  Dhcp Committed() const {
    namespace fs = std::filesystem;
    const std::string committed = dir_.Sub("state/uci/committed");
    Dhcp out;
    std::string option = committed + "/dhcp.@dnsmasq[0].noresolv.option";
    if (fs::exists(option)) {
      std::string v = ::talvoro::testing::ReadFile(option);
      if (!v.empty() && v.back() == '\n') v.pop_back();
      out.noresolv = v;
    }
    std::string list = committed + "/dhcp.@dnsmasq[0].server.list";
    if (fs::exists(list)) {
      std::vector<std::string> servers = base::Split(::talvoro::testing::ReadFile(list), "\n");
      if (!servers.empty() && servers.back().empty()) servers.pop_back();
      out.servers = servers;
    }
    return out;
  }

  // Whether changes were made but not committed.
  bool HasUncommitted() const { return std::filesystem::exists(dir_.Sub("state/uci/staged")); }

  // The dnsmasq actions run so far, one per line.
  std::string DnsmasqLog() const {
    std::string path = dir_.Sub("state/dnsmasq.log");
    return std::filesystem::exists(path) ? ::talvoro::testing::ReadFile(path) : "";
  }
  bool UciCalled() const { return std::filesystem::exists(dir_.Sub("state/uci.log")); }

  // Makes the dnsmasq stand-in fail an action ("restart", "reload").
  void FailDnsmasq(const std::string& action, bool fail) {
    std::string marker = dir_.Sub("state/dnsmasq.fail-" + action);
    if (fail) {
      ::talvoro::testing::WriteFile(marker, "");
    } else {
      std::filesystem::remove(marker);
    }
  }

 private:
  ::talvoro::testing::TempDir dir_;
  std::string oldPath_;
  bool mounted_ = false;
};

inline std::string Describe(const OpenWrtStandIns::Dhcp& d) {
  std::string out = "noresolv=" + (d.noresolv ? base::Quote(*d.noresolv) : std::string("(unset)")) + " servers=";
  if (!d.servers) return out + "(unset)";
  out += "[";
  for (size_t i = 0; i < d.servers->size(); ++i) out += (i ? ", " : "") + base::Quote((*d.servers)[i]);
  return out + "]";
}

}  // namespace talvoro::netops::testing
