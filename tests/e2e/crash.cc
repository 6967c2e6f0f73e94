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

// Errors of the tools are folded into the searched text, and the closing "|| true" turns grep's
// exit status 1 for no match into success, so a host without leftovers yields "".
std::string OursOnTheHost() {
  return ShellOutput(
      "{ nft list tables; iptables-save; ip6tables-save; ip -4 route show table all; ip link show; } 2>&1 | "
      "grep -i -e talvoro -e '^10\\.200\\.0\\.2 ' || true");
}

void KillWithChildren(std::unique_ptr<Daemon>& daemon) {
  // Listed before the kill: once the daemon is dead its children get another parent and can't be
  // found through its pid.
  std::vector<ProcessId> children = ChildrenOf(daemon->Pid());
  ASSERT_THAT(daemon->Kill(), IsOk());
  for (const ProcessId& child : children) {
    if (Alive(child)) ::kill(child.pid, SIGKILL);
  }
  // EXPECT rather than ASSERT, so the daemon object is released even when a child outlives the 5
  // s.
  EXPECT_EQ(Describe(WaitGone(children, 5s)), "");
  daemon.reset();
}

void Reboot(const std::string& stateDir, bool recorded) {
  // Jumps into the chains go first, each "-A INPUT -j TALVORO..." line replayed as "-D INPUT -j
  // TALVORO...", because iptables refuses to delete a chain that is still referenced or not empty.
  // Doubled braces are fmt's escape for awk's own.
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
  // The script ends in "true" and so exits with 0 whatever failed inside it; this check decides
  // whether the cleanup worked.
  ASSERT_EQ(OursOnTheHost(), "");
  const std::string statePath = stateDir + "/netops/state.json";
  if (!recorded && !std::filesystem::exists(statePath)) return;
  auto doc = base::DecodeOne(ReadFile(statePath));
  ASSERT_THAT(doc, IsOk());
  ASSERT_TRUE(doc->contains("boot_id")) << ReadFile(statePath);
  (*doc)["boot_id"] = "00000000-0000-4000-8000-000000000000";
  ASSERT_THAT(base::WriteFileAtomic(statePath, base::Encode(*doc, {.indent = 2}), ".netops-state-", 0600), IsOk());
}

}  // namespace talvoro::e2e
