// The leak counters and the canary prober.
#include "tests/e2e/leak_watch.h"

#include <chrono>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "tests/e2e/topology.h"
#include "tests/testing.h"

namespace talvoro::e2e {

using namespace std::chrono_literals;
using talvoro::testing::Shell;
using talvoro::testing::ShellOutput;

// Watches for traffic that gets to the peer namespace outside the tunnel, from construction until
// destruction. Two nft counters on the peer's input hook count the host's TCP to ports other than
// the endpoints' and its UDP, while a thread keeps trying the TCP canary and notes each answer.
// Packets() and Leaked() merge both sources, as a number and as text, taking mu_ for what the
// thread writes.
LeakWatch::LeakWatch(const std::vector<uint16_t>& endpointPorts) {
  std::string ports = std::to_string(kEndpointPort);
  for (uint16_t port : endpointPorts) {
    if (port != kEndpointPort) ports += ", " + std::to_string(port);
  }
  ok_ = Shell(fmt::format("ip netns exec {0} nft -f - <<'EOF'\n"
                          "table inet e2eleak {{\n"
                          "  chain input {{\n"
                          "    type filter hook input priority -40; policy accept;\n"
                          "    ip saddr {{ 10.200.0.1, 10.201.0.1 }} tcp dport != {{ {1} }} counter\n"
                          "    ip saddr {{ 10.200.0.1, 10.201.0.1 }} meta l4proto udp counter\n"
                          "  }}\n"
                          "}}\n"
                          "EOF",
                          kPeerNamespace, ports)) == 0;
  EXPECT_TRUE(ok_) << "leak counters in the peer namespace";
  prober_ = std::jthread([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto got = ReadGreeting(kEndpointAddr, kCanaryPort, 300ms);
      if (got.ok()) {
        // Locked only once the attempt is over, so a reader never waits on the network.
        std::lock_guard lock(mu_);
        reached_ += "TCP canary answered: " + base::Quote(*got) + "\n";
        ++answered_;
      }
      std::this_thread::sleep_for(100ms);
    }
  });
}

LeakWatch::~LeakWatch() {
  // The thread uses this object's members, so it must have ended before they are destroyed; it
  // sees the stop only after its current attempt and pause.
  prober_.request_stop();
  if (prober_.joinable()) prober_.join();
  (void)Shell(fmt::format("ip netns exec {} nft delete table inet e2eleak 2>/dev/null", kPeerNamespace));
}

namespace {

const std::regex kCounter("counter packets ([0-9]+)");

std::string CounterRules() {
  return ShellOutput(fmt::format("ip netns exec {} nft list chain inet e2eleak input", kPeerNamespace));
}

}  // namespace

// Packets plus canary answers: counters of 3 and 0 with one answer give 4. -1 means no reading,
// which is not the same as no leak.
int64_t LeakWatch::Packets() {
  int64_t total = 0;
  {
    std::lock_guard lock(mu_);
    total = answered_;
  }
  if (!ok_) return -1;
  const std::string rules = CounterRules();
  int matched = 0;
  for (std::sregex_iterator it(rules.begin(), rules.end(), kCounter), end; it != end; ++it, ++matched) {
    total += std::stoll((*it)[1]);
  }
  // The chain holds two counter rules, so any other number of matches means the listing failed or
  // the table is gone.
  return matched == 2 ? total : -1;
}

std::string LeakWatch::Leaked() {
  std::string out;
  {
    std::lock_guard lock(mu_);
    out = reached_;
  }
  if (!ok_) return out;
  const std::string rules = CounterRules();
  int matched = 0;
  for (std::sregex_iterator it(rules.begin(), rules.end(), kCounter), end; it != end; ++it, ++matched) {
    if ((*it)[1] != "0") out += "sent past the tunnel to the peer: " + it->str() + "\n";
  }
  // Unreadable counters make the result non-empty, so they can't pass for a quiet link.
  if (matched != 2) out += "leak counters unreadable: " + rules;
  return out;
}

}  // namespace talvoro::e2e
