// Dumps of nf_tables tables and chains over a NETLINK_NETFILTER socket.
#include "netops/nft_tables.h"

#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "base/fd.h"

namespace talvoro::netops {

namespace {

// The sequence number of every dump request, which its replies carry.
constexpr uint32_t kDumpSeq = 1;

std::string familyName(uint8_t family) {
  switch (family) {
    case NFPROTO_INET:
      return "inet";
    case NFPROTO_IPV4:
      return "ip";
    case NFPROTO_IPV6:
      return "ip6";
    case NFPROTO_ARP:
      return "arp";
    case NFPROTO_BRIDGE:
      return "bridge";
    case NFPROTO_NETDEV:
      return "netdev";
    default:
      return std::to_string(family);
  }
}

// The string attributes of one message of a dump, by attribute type.
base::Result<std::vector<std::pair<uint16_t, std::string>>> stringAttributes(const nlmsghdr* message,
                                                                            std::string_view what) {
  const size_t header = NLMSG_LENGTH(sizeof(nfgenmsg));
  if (message->nlmsg_len < header) return base::Errorf("{}: short message", what);
  std::vector<std::pair<uint16_t, std::string>> out;
  const char* at = reinterpret_cast<const char*>(message) + NLMSG_ALIGN(header);
  const char* end = reinterpret_cast<const char*>(message) + message->nlmsg_len;
  while (at + NLA_HDRLEN <= end) {
    nlattr attribute;
    std::memcpy(&attribute, at, sizeof attribute);
    if (attribute.nla_len < NLA_HDRLEN || at + attribute.nla_len > end) {
      return base::Errorf("{}: bad attribute", what);
    }
    std::string_view value(at + NLA_HDRLEN, attribute.nla_len - NLA_HDRLEN);
    out.emplace_back(attribute.nla_type & NLA_TYPE_MASK, std::string(value.substr(0, value.find('\0'))));
    at += NLA_ALIGN(attribute.nla_len);
  }
  return out;
}

// The table named by one NFT_MSG_NEWTABLE message of the dump.
base::Result<NftTable> parseTable(const nlmsghdr* message) {
  TRY_ASSIGN(auto attributes, stringAttributes(message, "nft table dump"));
  const auto* generic = static_cast<const nfgenmsg*>(NLMSG_DATA(message));
  NftTable table{.Family = familyName(generic->nfgen_family)};
  for (auto& [type, value] : attributes) {
    if (type == NFTA_TABLE_NAME) table.Name = std::move(value);
  }
  if (table.Name.empty()) return base::Error("nft table dump: table without a name");
  return table;
}

// Dumps the objects of `type` in `family` (NFPROTO_UNSPEC: every family)
// and hands each message of the dump, of `reply` type, to `each`.
// The messages of one received part of a dump (`buffer`, aligned for
// the headers), each of `reply` type handed to `each`; true once the dump's
// end is in it.
template <typename Each>
base::Result<bool> walk(std::span<const char> buffer, uint16_t reply, std::string_view what, Each&& each) {
  const size_t size = buffer.size();
  for (size_t offset = 0; offset + sizeof(nlmsghdr) <= size;) {
    // Each message starts at an aligned offset within the buffer.
    const auto* message = static_cast<const nlmsghdr*>(static_cast<const void*>(buffer.data() + offset));
    if (message->nlmsg_len < sizeof(nlmsghdr) || message->nlmsg_len > size - offset) {
      return base::Errorf("{}: bad message", what);
    }
    offset += NLMSG_ALIGN(message->nlmsg_len);
    if (message->nlmsg_seq != kDumpSeq) continue;
    if (message->nlmsg_flags & NLM_F_DUMP_INTR) return base::Errorf("{} interrupted by a change", what);
    if (message->nlmsg_type == NLMSG_DONE) return true;
    if (message->nlmsg_type == NLMSG_ERROR) {
      // The code heads the message: 0 acknowledges, a negated errno fails.
      if (message->nlmsg_len < NLMSG_LENGTH(sizeof(int))) return base::Errorf("{}: short error message", what);
      int error = 0;
      std::memcpy(&error, NLMSG_DATA(message), sizeof error);
      if (error == 0) continue;
      if (error < 0 && error > -4096) return base::Error::Errno(-error, std::string(what));
      return base::Errorf("{}: error code {}", what, error);
    }
    if ((message->nlmsg_type & 0xff) != reply) continue;
    TRY(each(message));
  }
  return false;
}

// Dumps the objects of `type` in `family` (NFPROTO_UNSPEC: every family),
// each part of the reply read by `part` until it says the dump ended.
template <typename Part>
base::Result<void> dump(const base::Context& ctx, uint16_t type, uint8_t family, std::string_view what, Part&& part) {
  TRY(ctx.Err());
  base::UniqueFd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_NETFILTER));
  if (!fd) return base::Error::Errno(errno, "netfilter netlink socket");

  struct {
    nlmsghdr header;
    nfgenmsg generic;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(nfgenmsg));
  request.header.nlmsg_type = static_cast<uint16_t>((NFNL_SUBSYS_NFTABLES << 8) | type);
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = kDumpSeq;
  request.generic.nfgen_family = family;
  request.generic.version = NFNETLINK_V0;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd.get(), &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
      0) {
    return base::Error::Errno(errno, fmt::format("send {} request", what));
  }

  alignas(nlmsghdr) std::array<char, 32768> buffer;
  for (;;) {
    ssize_t got = recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      TRY(base::WaitFd(ctx, fd.get(), POLLIN));
      continue;
    }
    if (got < 0) return base::Error::Errno(errno, fmt::format("read {}", what));
    TRY_ASSIGN(bool done, part(std::span<const char>(buffer.data(), static_cast<size_t>(got))));
    if (done) return base::Ok();
  }
}

}  // namespace

base::Result<bool> ParseNftTableDump(std::span<const char> buffer, std::vector<NftTable>& tables) {
  return walk(buffer, NFT_MSG_NEWTABLE, "nft table dump", [&](const nlmsghdr* message) -> base::Result<void> {
    TRY_ASSIGN(NftTable table, parseTable(message));
    tables.push_back(std::move(table));
    return base::Ok();
  });
}

base::Result<bool> ParseNftChainDump(std::span<const char> buffer, std::string_view table,
                                     std::vector<std::string>& chains) {
  return walk(buffer, NFT_MSG_NEWCHAIN, "nft chain dump", [&](const nlmsghdr* message) -> base::Result<void> {
    TRY_ASSIGN(auto attributes, stringAttributes(message, "nft chain dump"));
    std::string inTable, name;
    for (auto& [type, value] : attributes) {
      if (type == NFTA_CHAIN_TABLE) inTable = std::move(value);
      if (type == NFTA_CHAIN_NAME) name = std::move(value);
    }
    if (inTable == table && !name.empty()) chains.push_back(std::move(name));
    return base::Ok();
  });
}

base::Result<std::vector<NftTable>> ListNftTables(const base::Context& ctx) {
  std::vector<NftTable> tables;
  TRY(dump(ctx, NFT_MSG_GETTABLE, NFPROTO_UNSPEC, "nft table dump",
           [&](std::span<const char> part) { return ParseNftTableDump(part, tables); }));
  return tables;
}

base::Result<std::vector<std::string>> ListNftChains(const base::Context& ctx, std::string_view family,
                                                     std::string_view table) {
  uint8_t number = NFPROTO_UNSPEC;
  for (uint8_t f : {NFPROTO_INET, NFPROTO_IPV4, NFPROTO_IPV6, NFPROTO_ARP, NFPROTO_BRIDGE, NFPROTO_NETDEV}) {
    if (familyName(f) == family) number = f;
  }
  if (number == NFPROTO_UNSPEC) return base::Errorf("nft chain dump: unknown family {}", family);
  std::vector<std::string> chains;
  TRY(dump(ctx, NFT_MSG_GETCHAIN, number, "nft chain dump",
           [&](std::span<const char> part) { return ParseNftChainDump(part, table, chains); }));
  return chains;
}

}  // namespace talvoro::netops
