// Fuzz target for the readers of the kernel's nf_tables dumps (tables, and
// a table's chains): no received part may crash them or make them read
// outside it, and what they name is never empty.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz_files.h"
#include "netops/nft_tables.h"

using namespace talvoro;
using fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The readers take a buffer aligned as the socket reader's is: a copy of
  // exactly the input's size (the allocator's alignment is more than a
  // header's), so that any read past its end is caught.
  const std::vector<char> copy(data, data + size);
  const std::span<const char> part(copy.data(), copy.size());

  std::vector<netops::NftTable> tables;
  if (auto done = netops::ParseNftTableDump(part, tables); done.ok()) {
    for (const netops::NftTable& table : tables) check(!table.Name.empty() && !table.Family.empty());
  }
  std::vector<std::string> chains;
  if (auto done = netops::ParseNftChainDump(part, "filter", chains); done.ok()) {
    for (const std::string& chain : chains) check(!chain.empty());
  }
  return 0;
}
