// The narrow interface through which the components that watch a session
// (the supervisor, the DNS keeper) act on it, and what passes through it.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "netops/commands.h"

namespace talvoro::daemon {

// The tunnel's DNS settings a keeper holds in place: resolv.conf's content
// (the plan's apply command and its restore), or, with systemd-resolved,
// the TUN link's servers and the plan's resolvectl commands and their undo.
struct DNSSettings {
  bool resolvConf = false;
  netops::Command apply;    // resolv.conf
  netops::Command restore;  // resolv.conf
  std::string link;                            // resolvectl
  std::vector<std::string> servers;            // resolvectl
  std::vector<netops::Command> linkApply;      // resolvectl
  std::vector<netops::Command> linkRevert;     // resolvectl
};

// What one look found and did.
struct HealOutcome {
  // What was wrong; empty when nothing needed doing.
  std::string reason;
  // Whether the repair worked.
  base::Result<void> result = base::Ok();
  // A runtime was (or had to be) restarted: counts towards the window.
  bool restart = false;
  // The failure cannot heal by waiting (an expired grant with nobody to
  // renew it, a missing program): no retry on a timer.
  bool permanent = false;
};

// How the supervisor asks for a look.
struct HealRequest {
  // Also probe the data plane (after a resume or at the tick), not only
  // look at what runs.
  bool deep = false;
  // False while the restarts of the window are used up and no retry is
  // due: a dead runtime is then left down until the backoff has passed.
  bool mayRestart = true;
};

// What the components that watch a session act on: its repairs, each run
// under the session's lifecycle lock.
class SessionRepairs {
 public:
  virtual ~SessionRepairs() = default;
  // One look at the session and the repair of what it finds; the session
  // publishes and records the outcome. The supervisor's.
  virtual HealOutcome Heal(const base::Context& ctx, const HealRequest& req) = 0;
  // Puts the tunnel's DNS settings back when another program changed them;
  // whether anything was rewritten. The DNS keeper's.
  virtual base::Result<bool> RepairDNS(const base::Context& ctx, const DNSSettings& settings) = 0;
};

}  // namespace talvoro::daemon
