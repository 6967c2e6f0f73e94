// The power cut, the reboot and the leak watch of crash.h.
#include "tests/e2e/crash.h"

#include <signal.h>

#include <filesystem>
#include <regex>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "tests/e2e/fixture.h"
#include "tests/testing.h"

namespace talvoro::e2e {

using namespace std::chrono_literals;
using talvoro::testing::IsOk;
using talvoro::testing::ReadFile;
using talvoro::testing::Shell;
using talvoro::testing::ShellOutput;

std::string OursOnTheHost() {
  return ShellOutput(
      "{ nft list tables; iptables-save; ip6tables-save; ip -4 route show table all; ip link show; } 2>&1 | "
      "grep -i -e talvoro -e '^10\\.200\\.0\\.2 ' || true");
}

void KillWithChildren(std::unique_ptr<Daemon>& daemon) {
  std::vector<ProcessId> children = ChildrenOf(daemon->Pid());
  ASSERT_THAT(daemon->Kill(), IsOk());
  for (const ProcessId& child : children) {
    if (Alive(child)) ::kill(child.pid, SIGKILL);
  }
  EXPECT_EQ(Describe(WaitGone(children, 5s)), "");
  daemon.reset();
}

void Reboot(const std::string& stateDir, bool recorded) {
  ASSERT_EQ(
      Shell(fmt::format("nft list tables | while read -r _ family name; do"
                        "  case $name in talvoro*) nft delete table \"$family\" \"$name\";; esac; done;"
                        " for t in iptables ip6tables; do"
                        "  $t -S | awk '/^-A .* -j TALVORO/ {{ sub(/^-A/, \"-D\"); print }}' |"
                        "    while read -r rule; do $t $rule; done;"
                        "  $t -S | awk '/^-N TALVORO/ {{ print $2 }}' | while read -r c; do $t -F $c; $t -X $c; done;"
                        " done;"
                        " ip link del {0} 2>/dev/null; ip route del {1} 2>/dev/null; true",
                        kTunName, kEndpointAddr)),
      0);
  ASSERT_EQ(OursOnTheHost(), "");
  const std::string statePath = stateDir + "/netops/state.json";
  if (!recorded && !std::filesystem::exists(statePath)) return;
  auto doc = base::DecodeOne(ReadFile(statePath));
  ASSERT_THAT(doc, IsOk());
  ASSERT_TRUE(doc->contains("boot_id")) << ReadFile(statePath);
  (*doc)["boot_id"] = "00000000-0000-4000-8000-000000000000";
  ASSERT_THAT(base::WriteFileAtomic(statePath, base::Encode(*doc, {.indent = 2}), ".netops-state-", 0600), IsOk());
}

LeakWatch::LeakWatch() {
  ok_ = Shell(fmt::format("ip netns exec {0} nft -f - <<'EOF'\n"
                          "table inet e2eleak {{\n"
                          "  chain input {{\n"
                          "    type filter hook input priority -40; policy accept;\n"
                          "    ip saddr {{ 10.200.0.1, 10.201.0.1 }} tcp dport != {1} counter\n"
                          "    ip saddr {{ 10.200.0.1, 10.201.0.1 }} meta l4proto udp counter\n"
                          "  }}\n"
                          "}}\n"
                          "EOF",
                          kPeerNamespace, kEndpointPort)) == 0;
  EXPECT_TRUE(ok_) << "leak counters in the peer namespace";
  prober_ = std::jthread([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto got = ReadGreeting(kEndpointAddr, kCanaryPort, 300ms);
      if (got.ok()) {
        std::lock_guard lock(mu_);
        reached_ += "TCP canary answered: " + base::Quote(*got) + "\n";
      }
      std::this_thread::sleep_for(100ms);
    }
  });
}

LeakWatch::~LeakWatch() {
  prober_.request_stop();
  if (prober_.joinable()) prober_.join();
  (void)Shell(fmt::format("ip netns exec {} nft delete table inet e2eleak 2>/dev/null", kPeerNamespace));
}

std::string LeakWatch::Leaked() {
  std::string out;
  {
    std::lock_guard lock(mu_);
    out = reached_;
  }
  if (!ok_) return out;
  const std::string rules =
      ShellOutput(fmt::format("ip netns exec {} nft list chain inet e2eleak input", kPeerNamespace));
  static const std::regex kCounter("counter packets ([0-9]+)");
  int matched = 0;
  for (std::sregex_iterator it(rules.begin(), rules.end(), kCounter), end; it != end; ++it, ++matched) {
    if ((*it)[1] != "0") out += "sent past the tunnel to the peer: " + it->str() + "\n";
  }
  if (matched != 2) out += "leak counters unreadable: " + rules;
  return out;
}

}  // namespace talvoro::e2e
