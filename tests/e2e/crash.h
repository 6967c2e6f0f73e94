// What a power cut and a reboot do to the host under test, and a watch for
// what the host sends past the tunnel meanwhile: the daemon and its
// children killed at once, the kernel's objects of ours gone with a new
// boot id in the state file, and counters on the physical link.
#pragma once

#include <memory>
#include <string>

#include "tests/e2e/leak_watch.h"
#include "tests/e2e/topology.h"

namespace talvoro::e2e {

// The firewall objects, routes and links of ours on the host, one per line
// ("" when none).
std::string OursOnTheHost();

// SIGKILL to the daemon and to its children, as a power cut would; the
// daemon is gone afterwards (test failures when something survives).
void KillWithChildren(std::unique_ptr<Daemon>& daemon);

// What a reboot leaves: no firewall table or chain of ours (the boot's own
// rules back), no TUN link, no route of ours, and another boot id than the
// one the state file in `stateDir` recorded (test failures otherwise).
// Without `recorded` the daemon left no plan behind (it disconnected before
// it stopped), so there may be no state file to change.
void Reboot(const std::string& stateDir, bool recorded = true);

}  // namespace talvoro::e2e
