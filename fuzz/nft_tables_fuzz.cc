// Fuzz target for the reading of the kernel's nf_tables dumps, of tables
// and of a table's chains (one netlink datagram at a time): no input may crash it or make it read past
// the datagram; every table it accepts has a name without a NUL and a
// family as nft writes it (its word, or the number for one without); and
// the tables accepted, sent back as the kernel sends a dump, read back to
// the same list with the dump's end.
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz_files.h"
#include "netops/nft_tables.h"

using namespace talvoro;
using fuzz::check;

namespace {

constexpr uint32_t kSeq = 1;

// The bytes copied into storage aligned for the headers, as the reader's
// receive buffer is.
struct Aligned {
  std::vector<nlmsghdr> storage;
  size_t size;
  explicit Aligned(const std::string& bytes) : storage(bytes.size() / sizeof(nlmsghdr) + 1), size(bytes.size()) {
    std::memcpy(storage.data(), bytes.data(), bytes.size());
  }
  std::span<const char> span() const { return {reinterpret_cast<const char*>(storage.data()), size}; }
};

std::optional<uint8_t> familyNumber(const std::string& family) {
  static const std::vector<std::pair<std::string, uint8_t>> words = {
      {"inet", NFPROTO_INET}, {"ip", NFPROTO_IPV4},       {"ip6", NFPROTO_IPV6},
      {"arp", NFPROTO_ARP},   {"bridge", NFPROTO_BRIDGE}, {"netdev", NFPROTO_NETDEV},
  };
  for (const auto& [word, number] : words) {
    if (word == family) return number;
  }
  if (family.empty() || family.size() > 3) return std::nullopt;
  unsigned value = 0;
  for (char c : family) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // The number form is canonical and only for families without a word.
  if (value > 255 || std::to_string(value) != family) return std::nullopt;
  for (const auto& [word, number] : words) {
    if (number == value) return std::nullopt;
  }
  return static_cast<uint8_t>(value);
}

void append(std::string& out, const void* data, size_t size) {
  out.append(static_cast<const char*>(data), size);
  out.resize(NLMSG_ALIGN(out.size()), '\0');
}

std::string message(uint16_t type, const std::string& payload) {
  nlmsghdr header{};
  header.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(payload.size()));
  header.nlmsg_type = type;
  header.nlmsg_flags = NLM_F_MULTI;
  header.nlmsg_seq = kSeq;
  std::string out;
  append(out, &header, sizeof header);
  out += payload;
  out.resize(NLMSG_ALIGN(out.size()), '\0');
  return out;
}

std::string tableMessage(const netops::NftTable& table, uint8_t family) {
  nfgenmsg generic{};
  generic.nfgen_family = family;
  generic.version = NFNETLINK_V0;
  std::string payload;
  append(payload, &generic, sizeof generic);
  nlattr name{};
  name.nla_type = NFTA_TABLE_NAME;
  name.nla_len = static_cast<uint16_t>(NLA_HDRLEN + table.Name.size() + 1);
  payload.append(reinterpret_cast<const char*>(&name), sizeof name);
  payload += table.Name;
  payload += '\0';
  payload.resize(NLA_ALIGN(payload.size()), '\0');
  return message(static_cast<uint16_t>((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWTABLE), payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // libFuzzer's copy of the input is a heap block of exactly its size (so
  // that a read past it is caught), aligned as any allocation is.
  const std::span<const char> input(reinterpret_cast<const char*>(data), size);
  // The chains' reader walks the same messages: it never names an empty
  // chain.
  std::vector<std::string> chains;
  if (netops::ParseNftChainDump(input, "filter", chains).ok()) {
    for (const std::string& chain : chains) check(!chain.empty() && chain.find('\0') == std::string::npos);
  }

  std::vector<netops::NftTable> tables;
  auto done = netops::ParseNftTableDump(input, tables);
  if (!done.ok()) return 0;

  std::string dump;
  for (const netops::NftTable& table : tables) {
    check(!table.Name.empty() && table.Name.find('\0') == std::string::npos);
    auto family = familyNumber(table.Family);
    check(family.has_value());
    // A name too long for one attribute cannot be sent back as it came.
    if (table.Name.size() > 60000) return 0;
    dump += tableMessage(table, *family);
  }
  dump += message(NLMSG_DONE, std::string(4, '\0'));
  const Aligned again(dump);
  std::vector<netops::NftTable> back;
  auto end = netops::ParseNftTableDump(again.span(), back);
  check(end.ok() && *end && back == tables);
  return 0;
}
