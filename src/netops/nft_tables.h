// The nf_tables tables of the current network namespace, read from the
// kernel over netlink (no program started), by family and name.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace talvoro::netops {

struct NftTable {
  // As nft writes it: "ip", "ip6", "inet", "arp", "bridge", "netdev"; the
  // number for a family nft has no word for.
  std::string Family{};
  std::string Name{};

  friend bool operator==(const NftTable&, const NftTable&) = default;
};

// Every table, in the kernel's order. A dump the kernel reports as
// interrupted by a change is an error, never a partial list.
base::Result<std::vector<NftTable>> ListNftTables(const base::Context& ctx);

}  // namespace talvoro::netops
