// A dump of nf_tables tables over a NETLINK_NETFILTER socket.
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
#include <span>

#include "base/fd.h"

namespace talvoro::netops {

namespace {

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

// The table named by one NFT_MSG_NEWTABLE message of the dump.
base::Result<NftTable> parseTable(const nlmsghdr* message) {
  const size_t header = NLMSG_LENGTH(sizeof(nfgenmsg));
  if (message->nlmsg_len < header) return base::Error("nft table dump: short message");
  const auto* generic = static_cast<const nfgenmsg*>(NLMSG_DATA(message));
  NftTable table{.Family = familyName(generic->nfgen_family)};
  const char* at = reinterpret_cast<const char*>(message) + NLMSG_ALIGN(header);
  const char* end = reinterpret_cast<const char*>(message) + message->nlmsg_len;
  while (at + NLA_HDRLEN <= end) {
    nlattr attribute;
    std::memcpy(&attribute, at, sizeof attribute);
    if (attribute.nla_len < NLA_HDRLEN || at + attribute.nla_len > end) {
      return base::Error("nft table dump: bad attribute");
    }
    if ((attribute.nla_type & NLA_TYPE_MASK) == NFTA_TABLE_NAME) {
      std::string_view name(at + NLA_HDRLEN, attribute.nla_len - NLA_HDRLEN);
      table.Name = std::string(name.substr(0, name.find('\0')));
    }
    at += NLA_ALIGN(attribute.nla_len);
  }
  if (table.Name.empty()) return base::Error("nft table dump: table without a name");
  return table;
}

}  // namespace

base::Result<std::vector<NftTable>> ListNftTables(const base::Context& ctx) {
  TRY(ctx.Err());
  base::UniqueFd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_NETFILTER));
  if (!fd) return base::Error::Errno(errno, "netfilter netlink socket");

  struct {
    nlmsghdr header;
    nfgenmsg generic;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(nfgenmsg));
  request.header.nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETTABLE;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.generic.nfgen_family = NFPROTO_UNSPEC;
  request.generic.version = NFNETLINK_V0;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd.get(), &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
      0) {
    return base::Error::Errno(errno, "send nft table dump request");
  }

  std::vector<NftTable> tables;
  alignas(nlmsghdr) std::array<char, 32768> buffer;
  for (;;) {
    ssize_t got = recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      TRY(base::WaitFd(ctx, fd.get(), POLLIN));
      continue;
    }
    if (got < 0) return base::Error::Errno(errno, "read nft table dump");
    TRY_ASSIGN(bool done, ReadNftTableDump(std::span<const char>(buffer.data(), static_cast<size_t>(got)),
                                           request.header.nlmsg_seq, tables));
    if (done) return tables;
  }
}

base::Result<bool> ReadNftTableDump(std::span<const char> datagram, uint32_t seq, std::vector<NftTable>& tables) {
  const size_t size = datagram.size();
  for (size_t offset = 0; offset + sizeof(nlmsghdr) <= size;) {
    // The datagram is aligned for the headers, and each message starts at
    // an aligned offset within it.
    const auto* message = static_cast<const nlmsghdr*>(static_cast<const void*>(datagram.data() + offset));
    if (message->nlmsg_len < sizeof(nlmsghdr) || message->nlmsg_len > size - offset) {
      return base::Error("nft table dump: bad message");
    }
    offset += NLMSG_ALIGN(message->nlmsg_len);
    if (message->nlmsg_seq != seq) continue;
    if (message->nlmsg_flags & NLM_F_DUMP_INTR) return base::Error("nft table dump interrupted by a change");
    if (message->nlmsg_type == NLMSG_DONE) return true;
    if (message->nlmsg_type == NLMSG_ERROR) {
      // The code heads the message: 0 acknowledges, a negated errno fails.
      int code = 0;
      if (message->nlmsg_len < NLMSG_LENGTH(sizeof code)) return base::Error("nft table dump: short error message");
      std::memcpy(&code, NLMSG_DATA(message), sizeof code);
      if (code == 0) continue;
      if (code < 0 && code > -4096) return base::Error::Errno(-code, "nft table dump");
      return base::Errorf("nft table dump: error code {}", code);
    }
    if ((message->nlmsg_type & 0xff) != NFT_MSG_NEWTABLE) continue;
    TRY_ASSIGN(NftTable table, parseTable(message));
    tables.push_back(std::move(table));
  }
  return false;
}

}  // namespace talvoro::netops
