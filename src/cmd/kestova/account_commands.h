// The account commands of kestova: login, logout, account and servers.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auth/allot.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "cmd/kestova/cli.h"

namespace talvoro::kestova {

inline constexpr size_t kMaxPasswordInputBytes = 4096;

int runLogin(Env& env, const Globals& globals, std::span<const std::string> args);
int runLogout(Env& env, const Globals& globals);
int runAccount(Env& env, const Globals& globals);
int runServers(Env& env, const Globals& globals, std::span<const std::string> args);

// The password of a login: the first line of `stdinFd` with the switch on,
// else the -password value where the environment allows it.
base::Result<std::string> loginPasswordValue(Env& env, const std::string& passwordOption, bool fromStdin);

// The server list: totals, then each region and its clusters, at most
// `limit` clusters in all (0: every cluster).
void printServerRegionsTo(base::TextWriter& out, std::string_view section, const std::vector<auth::ClusterRegion>& regions,
                          int limit);
inline void printServerRegionsTo(std::ostream& out, std::string_view section,
                                 const std::vector<auth::ClusterRegion>& regions, int limit) {
  base::TextWriter writer(out);
  printServerRegionsTo(writer, section, regions, limit);
}

// The same listing as one JSON object: "section", the counts "regions" and
// "lines", "region" listing the regions shown, each with its "name", its
// count of "lines" and the shown lines in "line" (each a "name" and a
// "show"), and "printed_lines" when the limit cut the listing.
base::Json serverRegionsJson(std::string_view section, const std::vector<auth::ClusterRegion>& regions, int limit);

}  // namespace talvoro::kestova
