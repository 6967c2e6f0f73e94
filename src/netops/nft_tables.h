// The nf_tables tables of the current network namespace, read from the
// kernel over netlink (no program started), by family and name.
#pragma once

#include <span>
#include <string>
#include <string_view>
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

// One received part of the kernel's reply to a dump of every table, or of
// a family's chains (those of `table` kept), whose messages start at
// aligned offsets from `buffer`'s aligned start: what it names is appended;
// true once the dump's end is in it. The readers of the dumps below.
base::Result<bool> ParseNftTableDump(std::span<const char> buffer, std::vector<NftTable>& tables);
base::Result<bool> ParseNftChainDump(std::span<const char> buffer, std::string_view table,
                                     std::vector<std::string>& chains);

// The names of the chains of table `table` in family `family` ("ip",
// "ip6", ...), in the kernel's order; none when there is no such table. The
// chains iptables makes on the nf_tables back-end are these (table "filter"
// of "ip" for iptables, of "ip6" for ip6tables). Interrupted dumps are
// errors, as for the tables.
base::Result<std::vector<std::string>> ListNftChains(const base::Context& ctx, std::string_view family,
                                                     std::string_view table);

}  // namespace talvoro::netops
