// The nf_tables tables of the current network namespace, read from the
// kernel over netlink (no program started), by family and name.
#pragma once

#include <cstdint>
#include <span>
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

// Reads one datagram of the kernel's answer to the dump request numbered
// `seq` (aligned for netlink headers): appends the tables it names to
// `tables`, and says whether the dump's end was in it. Messages of other
// requests are skipped.
base::Result<bool> ReadNftTableDump(std::span<const char> datagram, uint32_t seq, std::vector<NftTable>& tables);

}  // namespace talvoro::netops
