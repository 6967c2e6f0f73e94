#include "netops/nft_tables.h"

#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "tests/testing.h"

namespace talvoro::netops {
namespace {

using ::talvoro::testing::HasError;
using ::talvoro::testing::IsOk;

constexpr uint32_t kSeq = 1;

void pad(std::string& out) { out.resize(NLMSG_ALIGN(out.size()), '\0'); }

std::string message(uint16_t type, const std::string& payload, uint32_t seq = kSeq) {
  nlmsghdr header{};
  header.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(payload.size()));
  header.nlmsg_type = type;
  header.nlmsg_seq = seq;
  std::string out(reinterpret_cast<const char*>(&header), sizeof header);
  out += payload;
  pad(out);
  return out;
}

std::string table(uint8_t family, const std::string& name) {
  nfgenmsg generic{};
  generic.nfgen_family = family;
  std::string payload(reinterpret_cast<const char*>(&generic), sizeof generic);
  nlattr attr{};
  attr.nla_type = NFTA_TABLE_NAME;
  attr.nla_len = static_cast<uint16_t>(NLA_HDRLEN + name.size() + 1);
  payload.append(reinterpret_cast<const char*>(&attr), sizeof attr);
  payload += name + '\0';
  pad(payload);
  return message(static_cast<uint16_t>((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWTABLE), payload);
}

std::string errorCode(int code) { return std::string(reinterpret_cast<const char*>(&code), sizeof code); }

// What one datagram of the dump gives: the tables, whether the dump ended,
// or the error.
struct Read {
  base::Result<bool> done = false;
  std::vector<NftTable> tables;
};

Read read(const std::string& datagram) {
  // Aligned as the receive buffer is.
  std::vector<nlmsghdr> storage(datagram.size() / sizeof(nlmsghdr) + 1);
  std::memcpy(storage.data(), datagram.data(), datagram.size());
  Read r;
  r.done = ParseNftTableDump({reinterpret_cast<const char*>(storage.data()), datagram.size()}, r.tables);
  return r;
}

TEST(ParseNftTableDump, TablesUntilTheEnd) {
  Read r = read(table(NFPROTO_INET, "talvoro") + table(NFPROTO_IPV4, "filter") + table(99, "odd") +
                message(NLMSG_DONE, errorCode(0)));
  ASSERT_THAT(r.done, IsOk());
  EXPECT_TRUE(*r.done);
  EXPECT_EQ(r.tables, (std::vector<NftTable>{{"inet", "talvoro"}, {"ip", "filter"}, {"99", "odd"}}));

  Read part = read(table(NFPROTO_IPV6, "t6") + message(NLMSG_DONE, errorCode(0), 7));
  ASSERT_THAT(part.done, IsOk());
  EXPECT_FALSE(*part.done) << "another request's end";
  EXPECT_EQ(part.tables, (std::vector<NftTable>{{"ip6", "t6"}}));
}

TEST(ParseNftTableDump, Refusals) {
  struct Case {
    std::string name;
    std::string datagram;
    std::string error;
  };
  std::string cut = table(NFPROTO_INET, "t");
  cut.resize(cut.size() - 4);
  const std::vector<Case> cases = {
      {"an error the kernel reports", message(NLMSG_ERROR, errorCode(-EPERM)),
       "nft table dump: Operation not permitted"},
      {"an error code that is no errno", message(NLMSG_ERROR, errorCode(INT_MIN)),
       "nft table dump: error code -2147483648"},
      {"an error message without its code", message(NLMSG_ERROR, ""), "nft table dump: short error message"},
      {"a message longer than the datagram", cut, "nft table dump: bad message"},
      {"a table without a name", message((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWTABLE, std::string(4, '\0')),
       "nft table dump: table without a name"},
  };
  for (const Case& c : cases) EXPECT_THAT(read(c.datagram).done, HasError(c.error)) << c.name;

  Read ack = read(message(NLMSG_ERROR, errorCode(0)) + table(NFPROTO_INET, "t"));
  ASSERT_THAT(ack.done, IsOk()) << "an acknowledgement";
  EXPECT_EQ(ack.tables.size(), 1u);
}

}  // namespace
}  // namespace talvoro::netops
