#include "base/net.h"

#include <algorithm>

#include "base/strings.h"
#include "tests/testing.h"

namespace talvoro::base {
namespace {

using talvoro::testing::HasError;
using talvoro::testing::IsOk;

IPAddr Addr(std::string_view text) {
  Result<IPAddr> a = ParseAddr(text);
  EXPECT_THAT(a, IsOk()) << text;
  return a.ok() ? *a : IPAddr();
}

IPPrefix Prefix(std::string_view text) {
  Result<IPPrefix> p = ParsePrefix(text);
  EXPECT_THAT(p, IsOk()) << text;
  return p.ok() ? *p : IPPrefix();
}

// ---------------------------------------------------------------------------
// Addresses

struct AddrCase {
  const char* in;
  const char* text;  // canonical form
  int bits;          // 32 or 128
  std::array<uint8_t, 16> bytes;
  const char* zone = "";
};

TEST(ParseAddr, ValidFormsAndTheirCanonicalText) {
  const AddrCase cases[] = {
      {"1.2.3.4", "1.2.3.4", 32, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}},
      {"0.0.0.0", "0.0.0.0", 32, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0}},
      {"255.255.255.255", "255.255.255.255", 32, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 255, 255, 255, 255}},
      {"10.0.10.100", "10.0.10.100", 32, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 10, 100}},
      {"::", "::", 128, {}},
      {"0:0:0:0:0:0:0:0", "::", 128, {}},
      {"::1", "::1", 128, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"1::", "1::", 128, {0, 1}},
      {"fe80::1%eth0", "fe80::1%eth0", 128, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "eth0"},
      {"FE80::ABCD", "fe80::abcd", 128, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd}},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4", 128, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}},
      {"::ffff:c000:0280", "::ffff:192.0.2.128", 128, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 128}},
      {"::1.2.3.4", "::102:304", 128, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", 128, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 1, 2, 3, 4}},
      {"2001:0db8:0000:0000:0000:ff00:0042:8329",
       "2001:db8::ff00:42:8329",
       128,
       {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0xff, 0x00, 0x00, 0x42, 0x83, 0x29}},
      // Equal runs: the first is compressed.
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 128, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}},
      // The longer run wins even when it comes later.
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3", 128, {0, 1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3}},
      // A single zero group is not compressed.
      {"2001:db8:0:1:1:1:1:1",
       "2001:db8:0:1:1:1:1:1",
       128,
       {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0", 128, {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 0}},
      {"::ffff:1.2.3.4%eth0",
       "::ffff:1.2.3.4%eth0",
       128,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4},
       "eth0"},
  };
  for (const AddrCase& c : cases) {
    SCOPED_TRACE(c.in);
    Result<IPAddr> a = ParseAddr(c.in);
    ASSERT_THAT(a, IsOk());
    EXPECT_EQ(a->String(), c.text);
    EXPECT_EQ(a->BitLen(), c.bits);
    EXPECT_EQ(a->Is4(), c.bits == 32);
    EXPECT_EQ(a->Is6(), c.bits == 128);
    EXPECT_EQ(a->As16(), c.bytes);
    EXPECT_EQ(a->Zone(), c.zone);
    // The canonical text reads back as the same address.
    EXPECT_EQ(ParseAddr(a->String()).value_or(IPAddr()), *a);
  }
}

TEST(ParseAddr, RejectsMalformedTextWithItsReason) {
  const std::pair<const char*, const char*> cases[] = {
      {"", R"(ParseAddr(""): unable to parse IP)"},
      {"localhost", R"(ParseAddr("localhost"): unable to parse IP)"},
      {"1.2.3", R"(ParseAddr("1.2.3"): IPv4 address too short)"},
      {"1.2.3.4.5", R"(ParseAddr("1.2.3.4.5"): IPv4 address too long)"},
      {"01.2.3.4", R"(ParseAddr("01.2.3.4"): IPv4 field has octet with leading zero)"},
      {"1.2.3.00", R"(ParseAddr("1.2.3.00"): IPv4 field has octet with leading zero)"},
      {"1.2.3.256", R"(ParseAddr("1.2.3.256"): IPv4 field has value >255)"},
      {"1..2.3", R"(ParseAddr("1..2.3"): IPv4 field must have at least one digit (at ".2.3"))"},
      {".1.2.3", R"(ParseAddr(".1.2.3"): IPv4 field must have at least one digit (at ".1.2.3"))"},
      {"1.2.3.", R"(ParseAddr("1.2.3."): IPv4 field must have at least one digit (at "."))"},
      {"1.2.3.4%eth0", R"(ParseAddr("1.2.3.4%eth0"): unexpected character (at "%eth0"))"},
      {"1.2.3.4 ", R"(ParseAddr("1.2.3.4 "): unexpected character (at " "))"},
      {"%eth0", R"(ParseAddr("%eth0"): missing IPv6 address)"},
      {"fe80::1%", R"(ParseAddr("fe80::1%"): zone must be a non-empty string)"},
      {"1:2:3:4:5:6:7", R"(ParseAddr("1:2:3:4:5:6:7"): address string too short)"},
      {"1::2::3", R"(ParseAddr("1::2::3"): multiple :: in address (at ":3"))"},
      {"12345::", R"(ParseAddr("12345::"): each group must have 4 or less digits (at "12345::"))"},
      {"1:2:3:4:5:6:7:8:9", R"(ParseAddr("1:2:3:4:5:6:7:8:9"): trailing garbage after address (at "9"))"},
      {"::1:2:3:4:5:6:7:8", R"(ParseAddr("::1:2:3:4:5:6:7:8"): the :: must expand to at least one field of zeros)"},
      {"1:", R"(ParseAddr("1:"): colon must be followed by more characters (at ":"))"},
      {":1", R"(ParseAddr(":1"): each colon-separated field must have at least one digit (at ":1"))"},
      {"g::1", R"(ParseAddr("g::1"): each colon-separated field must have at least one digit (at "g::1"))"},
      {"[::1]", R"(ParseAddr("[::1]"): each colon-separated field must have at least one digit (at "[::1]"))"},
      {"1::x", R"(ParseAddr("1::x"): each colon-separated field must have at least one digit (at "x"))"},
      {"1:2;3::", R"(ParseAddr("1:2;3::"): unexpected character, want colon (at ";3::"))"},
      {"1:2:3:4:5:1.2.3.4",
       R"(ParseAddr("1:2:3:4:5:1.2.3.4"): embedded IPv4 address must replace the final 2 fields of the address (at "1.2.3.4"))"},
      {"1::2:3:4:5:6:7:1.2.3.4",
       R"(ParseAddr("1::2:3:4:5:6:7:1.2.3.4"): too many hex fields to fit an embedded IPv4 at the end of the address (at "1.2.3.4"))"},
      {"::1.2.3", R"(ParseAddr("::1.2.3"): IPv4 address too short)"},
      {"::ffff:01.2.3.4", R"(ParseAddr("::ffff:01.2.3.4"): IPv4 field has octet with leading zero)"},
      {"::1234.1.2.3", R"(ParseAddr("::1234.1.2.3"): IPv4 field has value >255)"},
      {"::ffff:1.2.3.4.5", R"(ParseAddr("::ffff:1.2.3.4.5"): IPv4 address too long)"},
      {"a\"b\n.c", R"(ParseAddr("a\"b\n.c"): unexpected character (at "a\"b\n.c"))"},
  };
  for (const auto& [in, message] : cases) {
    EXPECT_THAT(ParseAddr(in), HasError(message)) << in;
  }
  EXPECT_TRUE(Is(ParseAddr("1.2.3").error(), Code::kInvalidArgument));
}

TEST(IPAddr, MappedAddressesAreIPv6UntilUnmapped) {
  IPAddr mapped = Addr("::ffff:10.1.2.3");
  EXPECT_TRUE(mapped.Is6());
  EXPECT_FALSE(mapped.Is4());
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_EQ(mapped.Unmap(), Addr("10.1.2.3"));
  EXPECT_TRUE(mapped.Unmap().Is4());
  EXPECT_EQ((mapped.As4()), (std::array<uint8_t, 4>{10, 1, 2, 3}));
  EXPECT_NE(mapped, Addr("10.1.2.3"));

  // The zone goes with the unmapping.
  EXPECT_EQ(Addr("::ffff:10.1.2.3%eth0").Unmap(), Addr("10.1.2.3"));
  // Other addresses stay as they are.
  EXPECT_EQ(Addr("::1").Unmap(), Addr("::1"));
  EXPECT_EQ(Addr("1.2.3.4").Unmap(), Addr("1.2.3.4"));
  EXPECT_FALSE(Addr("::10.1.2.3").Is4In6());
  EXPECT_FALSE(Addr("1.2.3.4").Is4In6());
  EXPECT_FALSE(Addr("0:0:0:0:0:fffe:a01:203").Is4In6());
  EXPECT_EQ(Addr("2001:db8::1").As4(), (std::array<uint8_t, 4>{}));

  // Bytes from a resolver answer: sixteen bytes holding an IPv4 address.
  std::array<uint8_t, 16> bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7};
  EXPECT_EQ(AddrFrom16(bytes).String(), "::ffff:192.0.2.7");
  EXPECT_EQ(AddrFrom16(bytes).Unmap().String(), "192.0.2.7");
  EXPECT_EQ(AddrFrom4({192, 0, 2, 7}), Addr("192.0.2.7"));
}

TEST(IPAddr, Classification) {
  struct Case {
    const char* in;
    bool loopback, unspecified, priv, linkLocal, multicast;
  };
  const Case cases[] = {
      {"127.0.0.1", true, false, false, false, false},        {"127.255.0.9", true, false, false, false, false},
      {"128.0.0.1", false, false, false, false, false},       {"::1", true, false, false, false, false},
      {"::1%lo", true, false, false, false, false},           {"::2", false, false, false, false, false},
      {"::ffff:127.0.0.1", true, false, false, false, false}, {"0.0.0.0", false, true, false, false, false},
      {"0.0.0.1", false, false, false, false, false},         {"::", false, true, false, false, false},
      {"::ffff:0.0.0.0", false, false, false, false, false},  {"10.20.30.40", false, false, true, false, false},
      {"172.16.0.1", false, false, true, false, false},       {"172.31.255.255", false, false, true, false, false},
      {"172.32.0.1", false, false, false, false, false},      {"192.168.1.1", false, false, true, false, false},
      {"192.169.1.1", false, false, false, false, false},     {"::ffff:192.168.1.1", false, false, true, false, false},
      {"fd00::1", false, false, true, false, false},          {"fc00::1", false, false, true, false, false},
      {"fe00::1", false, false, false, false, false},         {"169.254.1.1", false, false, false, true, false},
      {"fe80::1%eth0", false, false, false, true, false},     {"febf::1", false, false, false, true, false},
      {"fec0::1", false, false, false, false, false},         {"224.0.0.251", false, false, false, false, true},
      {"239.255.255.250", false, false, false, false, true},  {"240.0.0.1", false, false, false, false, false},
      {"ff02::fb", false, false, false, false, true},         {"8.8.8.8", false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    IPAddr a = Addr(c.in);
    EXPECT_EQ(a.IsLoopback(), c.loopback);
    EXPECT_EQ(a.IsUnspecified(), c.unspecified);
    EXPECT_EQ(a.IsPrivate(), c.priv);
    EXPECT_EQ(a.IsLinkLocalUnicast(), c.linkLocal);
    EXPECT_EQ(a.IsMulticast(), c.multicast);
  }
  IPAddr invalid;
  EXPECT_FALSE(invalid.IsValid());
  EXPECT_FALSE(invalid.IsLoopback());
  EXPECT_FALSE(invalid.IsUnspecified());
  EXPECT_EQ(invalid.String(), "invalid IP");
  EXPECT_EQ(invalid.BitLen(), 0);
  EXPECT_EQ(IPv4Unspecified().String(), "0.0.0.0");
  EXPECT_EQ(IPv6Unspecified().String(), "::");
  EXPECT_EQ(IPv6Loopback().String(), "::1");
}

TEST(IPAddr, ZonesBelongToIPv6Only) {
  EXPECT_EQ(Addr("fe80::1").WithZone("wlan0").String(), "fe80::1%wlan0");
  EXPECT_EQ(Addr("fe80::1%eth0").WithZone("").String(), "fe80::1");
  EXPECT_EQ(Addr("1.2.3.4").WithZone("eth0").String(), "1.2.3.4");
  EXPECT_NE(Addr("fe80::1"), Addr("fe80::1%eth0"));
  EXPECT_EQ(Addr("fe80::1%eth0"), Addr("FE80:0::1%eth0"));
  // A zone may hold anything after the first '%'.
  EXPECT_EQ(Addr("fe80::1%a%b").Zone(), "a%b");
}

TEST(IPAddr, OrderingIsFamilyThenBytesThenZone) {
  std::vector<IPAddr> addrs = {Addr("::1"),       Addr("10.0.0.2"), Addr("fe80::1%eth0"),    IPAddr(),
                               Addr("10.0.0.10"), Addr("fe80::1"),  Addr("::ffff:10.0.0.1"), Addr("9.255.255.255")};
  std::sort(addrs.begin(), addrs.end());
  std::vector<std::string> texts;
  for (const IPAddr& a : addrs) texts.push_back(a.String());
  EXPECT_EQ(texts, (std::vector<std::string>{"invalid IP", "9.255.255.255", "10.0.0.2", "10.0.0.10", "::1",
                                             "::ffff:10.0.0.1", "fe80::1", "fe80::1%eth0"}));
  EXPECT_LT(Addr("255.255.255.255"), Addr("::"));
}

TEST(IPAddr, PrefixClearsHostBits) {
  Result<IPPrefix> p = Addr("10.1.2.3").Prefix(8);
  ASSERT_THAT(p, IsOk());
  EXPECT_EQ(p->String(), "10.0.0.0/8");
  EXPECT_EQ(Addr("192.168.1.77").Prefix(26)->String(), "192.168.1.64/26");
  EXPECT_EQ(Addr("192.168.1.77").Prefix(32)->String(), "192.168.1.77/32");
  EXPECT_EQ(Addr("192.168.1.77").Prefix(0)->String(), "0.0.0.0/0");
  EXPECT_EQ(Addr("2001:db8:abcd::1").Prefix(33)->String(), "2001:db8:8000::/33");
  EXPECT_EQ(Addr("fe80::1%eth0").Prefix(64)->String(), "fe80::/64");
  EXPECT_EQ(Addr("::ffff:10.1.2.3").Prefix(104)->String(), "::ffff:10.0.0.0/104");
  EXPECT_THAT(Addr("1.2.3.4").Prefix(33), HasError("prefix length 33 too large for IPv4"));
  EXPECT_THAT(Addr("::1").Prefix(129), HasError("prefix length 129 too large for IPv6"));
  EXPECT_THAT(Addr("::1").Prefix(-1), HasError("negative Prefix bits"));
  EXPECT_FALSE(IPAddr().Prefix(8)->IsValid());
}

// ---------------------------------------------------------------------------
// Prefixes

TEST(ParsePrefix, ValidPrefixesKeepTheirAddress) {
  struct Case {
    const char* in;
    const char* text;
    const char* masked;
    int bits;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8", "10.0.0.0/8", 8},
      {"10.1.2.3/8", "10.1.2.3/8", "10.0.0.0/8", 8},
      {"10.8.0.2/24", "10.8.0.2/24", "10.8.0.0/24", 24},
      {"192.168.1.1/24", "192.168.1.1/24", "192.168.1.0/24", 24},
      {"0.0.0.0/0", "0.0.0.0/0", "0.0.0.0/0", 0},
      {"1.2.3.4/0", "1.2.3.4/0", "0.0.0.0/0", 0},
      {"10.128.225.1/32", "10.128.225.1/32", "10.128.225.1/32", 32},
      {"172.31.255.255/12", "172.31.255.255/12", "172.16.0.0/12", 12},
      {"::/0", "::/0", "::/0", 0},
      {"2001:DB8::1/32", "2001:db8::1/32", "2001:db8::/32", 32},
      {"2001:db8::1/128", "2001:db8::1/128", "2001:db8::1/128", 128},
      {"::ffff:10.1.2.3/104", "::ffff:10.1.2.3/104", "::ffff:10.0.0.0/104", 104},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<IPPrefix> p = ParsePrefix(c.in);
    ASSERT_THAT(p, IsOk());
    EXPECT_EQ(p->String(), c.text);
    EXPECT_EQ(p->Masked().String(), c.masked);
    EXPECT_EQ(p->Bits(), c.bits);
    EXPECT_EQ(p->Masked().Masked(), p->Masked());
    EXPECT_EQ(ParsePrefix(p->String()).value_or(IPPrefix()), *p);
  }
  EXPECT_EQ(Prefix("10.1.2.3/8").Addr(), Addr("10.1.2.3"));
  EXPECT_TRUE(Prefix("10.1.2.3/8").Addr().Is4());
  EXPECT_TRUE(Prefix("::ffff:10.1.2.3/104").Addr().Is6());
  EXPECT_TRUE(Prefix("10.1.2.3/32").IsSingleIP());
  EXPECT_TRUE(Prefix("::1/128").IsSingleIP());
  EXPECT_FALSE(Prefix("10.1.2.3/31").IsSingleIP());
}

TEST(ParsePrefix, RejectsMalformedTextWithItsReason) {
  const std::pair<const char*, const char*> cases[] = {
      {"10.0.0.0", R"(netip.ParsePrefix("10.0.0.0"): no '/')"},
      {"", R"(netip.ParsePrefix(""): no '/')"},
      {"1.2.3.4/33", R"(netip.ParsePrefix("1.2.3.4/33"): prefix length out of range)"},
      {"::1/129", R"(netip.ParsePrefix("::1/129"): prefix length out of range)"},
      {"1.2.3.4/99999", R"(netip.ParsePrefix("1.2.3.4/99999"): prefix length out of range)"},
      {"10.0.0.0/08", R"(netip.ParsePrefix("10.0.0.0/08"): bad bits after slash: "08")"},
      {"10.0.0.0/00", R"(netip.ParsePrefix("10.0.0.0/00"): bad bits after slash: "00")"},
      {"10.0.0.0/+8", R"(netip.ParsePrefix("10.0.0.0/+8"): bad bits after slash: "+8")"},
      {"10.0.0.0/-1", R"(netip.ParsePrefix("10.0.0.0/-1"): bad bits after slash: "-1")"},
      {"10.0.0.0/-", R"(netip.ParsePrefix("10.0.0.0/-"): bad bits after slash: "-")"},
      {"10.0.0.0/", R"(netip.ParsePrefix("10.0.0.0/"): bad bits after slash: "")"},
      {"10.0.0.0/8a", R"(netip.ParsePrefix("10.0.0.0/8a"): bad bits after slash: "8a")"},
      {"10.0.0.0/ 8", R"(netip.ParsePrefix("10.0.0.0/ 8"): bad bits after slash: " 8")"},
      {"10.0.0.0/99999999999999999999",
       R"(netip.ParsePrefix("10.0.0.0/99999999999999999999"): bad bits after slash: "99999999999999999999")"},
      {"1.2.3/8", R"(netip.ParsePrefix("1.2.3/8"): ParseAddr("1.2.3"): IPv4 address too short)"},
      {"10.0.0.0/8/8", R"(netip.ParsePrefix("10.0.0.0/8/8"): ParseAddr("10.0.0.0/8"): unexpected character (at "/8"))"},
      {"/8", R"(netip.ParsePrefix("/8"): ParseAddr(""): unable to parse IP)"},
      {"fe80::1%eth0/64", R"(netip.ParsePrefix("fe80::1%eth0/64"): IPv6 zones cannot be present in a prefix)"},
  };
  for (const auto& [in, message] : cases) {
    EXPECT_THAT(ParsePrefix(in), HasError(message)) << in;
  }
}

TEST(IPPrefix, Containment) {
  struct Case {
    const char* prefix;
    const char* addr;
    bool inside;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.0.0.0", true},
      {"10.0.0.0/8", "10.255.255.255", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.0/8", "9.255.255.255", false},
      {"10.0.0.0/8", "::ffff:10.0.0.1", false},  // other family
      {"10.1.2.3/8", "10.9.9.9", true},          // host bits of the prefix do not matter
      {"192.168.1.64/26", "192.168.1.64", true},
      {"192.168.1.64/26", "192.168.1.127", true},
      {"192.168.1.64/26", "192.168.1.128", false},
      {"192.168.1.64/26", "192.168.1.63", false},
      {"192.168.1.0/24", "192.168.1.1", true},
      {"192.168.1.0/24", "127.0.0.1", false},
      {"0.0.0.0/0", "255.255.255.255", true},
      {"0.0.0.0/0", "::", false},
      {"1.2.3.4/32", "1.2.3.4", true},
      {"1.2.3.4/32", "1.2.3.5", false},
      {"1.2.3.4/31", "1.2.3.5", true},
      {"1.2.3.4/31", "1.2.3.6", false},
      {"::/0", "2001:db8::1", true},
      {"::/0", "1.2.3.4", false},
      {"::ffff:0.0.0.0/96", "1.2.3.4", false},
      {"::ffff:0.0.0.0/96", "::ffff:1.2.3.4", true},
      {"fe80::/10", "fe80::1", true},
      {"fe80::/10", "febf:ffff::1", true},
      {"fe80::/10", "fec0::1", false},
      {"fe80::/10", "fe80::1%eth0", false},  // zoned addresses are never inside
      {"2001:db8::/127", "2001:db8::1", true},
      {"2001:db8::/127", "2001:db8::2", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Prefix(c.prefix).Contains(Addr(c.addr)), c.inside) << c.prefix << " " << c.addr;
  }
  EXPECT_FALSE(IPPrefix().Contains(Addr("1.2.3.4")));
  EXPECT_FALSE(Prefix("0.0.0.0/0").Contains(IPAddr()));
}

TEST(IPPrefix, PrefixFromAndInvalidPrefixes) {
  EXPECT_EQ(PrefixFrom(Addr("10.1.2.3"), 8).String(), "10.1.2.3/8");
  EXPECT_EQ(PrefixFrom(Addr("fe80::1%eth0"), 64).String(), "fe80::1/64");
  EXPECT_FALSE(PrefixFrom(Addr("10.1.2.3"), 33).IsValid());
  EXPECT_FALSE(PrefixFrom(Addr("10.1.2.3"), -1).IsValid());
  EXPECT_FALSE(PrefixFrom(IPAddr(), 0).IsValid());
  IPPrefix invalid;
  EXPECT_FALSE(invalid.IsValid());
  EXPECT_EQ(invalid.Bits(), -1);
  EXPECT_EQ(invalid.String(), "invalid Prefix");
  EXPECT_FALSE(invalid.Masked().IsValid());
  EXPECT_NE(Prefix("10.0.0.0/8"), Prefix("10.0.0.0/9"));
  EXPECT_NE(Prefix("10.1.0.0/8"), Prefix("10.0.0.0/8"));
}

// ---------------------------------------------------------------------------
// host:port

TEST(SplitHostPort, SplitsHostAndPort) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
  };
  const Case cases[] = {
      {"1.2.3.4:53", "1.2.3.4", "53"},
      {"[::1]:53", "::1", "53"},
      {":53", "", "53"},
      {"example.com:https", "example.com", "https"},
      {"example.com:", "example.com", ""},
      {"[::1]:", "::1", ""},
      {"[]:80", "", "80"},
      {"[fe80::1%eth0]:53", "fe80::1%eth0", "53"},
      {"[127.0.0.1]:53", "127.0.0.1", "53"},
      {"host:0x", "host", "0x"},  // the port is not checked
      {":", "", ""},
  };
  for (const Case& c : cases) {
    Result<HostPort> hp = SplitHostPort(c.in);
    ASSERT_THAT(hp, IsOk()) << c.in;
    EXPECT_EQ(hp->host, c.host) << c.in;
    EXPECT_EQ(hp->port, c.port) << c.in;
  }
}

TEST(ParsePort, Table) {
  struct Case {
    std::string_view text;
    int want;  // 0: refused
  } cases[] = {
      {"1", 1},          {"53", 53},   {"443", 443},
      {"65535", 65535},  {"0080", 80}, {"00000000000000000001", 1},
      {"", 0},           {"0", 0},     {"00", 0},
      {"65536", 0},      {"99999", 0}, {"655350", 0},
      {"4294967297", 0}, {"+80", 0},   {"-80", 0},
      {" 80", 0},        {"80 ", 0},   {"8 0", 0},
      {"80x", 0},        {"0x50", 0},  {std::string_view("8\0", 2), 0},
      {"\xd9\xa1", 0},
  };
  for (const auto& c : cases) {
    Result<uint16_t> got = ParsePort(c.text);
    if (c.want == 0) {
      EXPECT_THAT(got, HasError("invalid port " + Quote(c.text))) << Quote(c.text);
      if (!got.ok()) {
        EXPECT_TRUE(Is(got.error(), Code::kInvalidArgument));
      }
    } else {
      ASSERT_THAT(got, IsOk()) << Quote(c.text);
      EXPECT_EQ(*got, c.want) << Quote(c.text);
    }
  }
}

TEST(SplitHostPort, RejectsMalformedAddresses) {
  const std::pair<const char*, const char*> cases[] = {
      {"host", "address host: missing port in address"},
      {"1.2.3.4", "address 1.2.3.4: missing port in address"},
      {"", "missing port in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1]x:53", "address [::1]x:53: missing port in address"},
      {"a:b:c", "address a:b:c: too many colons in address"},
      {"::1:53", "address ::1:53: too many colons in address"},
      {"[::1]::", "address [::1]::: too many colons in address"},
      {"[::1]:53:54", "address [::1]:53:54: too many colons in address"},
      {"[::1:53", "address [::1:53: missing ']' in address"},
      {"a[b:80", "address a[b:80: unexpected '[' in address"},
      {"[a[b]:80", "address [a[b]:80: unexpected '[' in address"},
      {"a]b:80", "address a]b:80: unexpected ']' in address"},
      {"[a]:80]", "address [a]:80]: unexpected ']' in address"},
      {"[a]:8]0", "address [a]:8]0: unexpected ']' in address"},
  };
  for (const auto& [in, message] : cases) {
    EXPECT_THAT(SplitHostPort(in), HasError(message)) << in;
  }
}

TEST(JoinHostPort, BracketsHostsWithColonsAndRoundTrips) {
  const std::pair<HostPort, const char*> cases[] = {
      {{"127.0.0.1", "2080"}, "127.0.0.1:2080"},
      {{"::1", "2080"}, "[::1]:2080"},
      {{"fe80::1%eth0", "53"}, "[fe80::1%eth0]:53"},
      {{"example.com", "443"}, "example.com:443"},
      {{"", "53"}, ":53"},
      {{"host", ""}, "host:"},
  };
  for (const auto& [hp, text] : cases) {
    EXPECT_EQ(JoinHostPort(hp.host, hp.port), text);
    Result<HostPort> back = SplitHostPort(text);
    ASSERT_THAT(back, IsOk()) << text;
    EXPECT_EQ(*back, hp) << text;
  }
  EXPECT_EQ("socks5://" + JoinHostPort("::1", "2080"), "socks5://[::1]:2080");
}

// ---------------------------------------------------------------------------
// URLs

// The parsed fields that are set, as name=value words (user=name:pass).
std::string Fields(const URL& u) {
  std::string out;
  auto add = [&](std::string_view name, const std::string& value) {
    if (value.empty()) return;
    if (!out.empty()) out += ' ';
    out += fmt::format("{}={}", name, value);
  };
  add("scheme", u.scheme);
  add("opaque", u.opaque);
  if (u.user) add("user", u.user->username + (u.user->password_set ? ":" + u.user->password : ""));
  add("host", u.host);
  add("path", u.path);
  add("raw_path", u.raw_path);
  add("omit_host", u.omit_host ? "true" : "");
  add("force_query", u.force_query ? "true" : "");
  add("raw_query", u.raw_query);
  add("fragment", u.fragment);
  add("raw_fragment", u.raw_fragment);
  return out;
}

TEST(ParseURL, Parts) {
  struct Case {
    const char* in;
    const char* fields;
    const char* hostname;
    const char* port;
    const char* text;  // written back
  };
  const Case cases[] = {
      {"https://203.0.113.9:18082", "scheme=https host=203.0.113.9:18082", "203.0.113.9", "18082",
       "https://203.0.113.9:18082"},
      {"HTTPS://Example.COM/", "scheme=https host=Example.COM path=/", "Example.COM", "", "https://Example.COM/"},
      {"https://user:pa%20ss@example.com:8443/a%20b/c?x=1&y=2#frag%21",
       "scheme=https user=user:pa ss host=example.com:8443 path=/a b/c raw_query=x=1&y=2 fragment=frag! "
       "raw_fragment=frag%21",
       "example.com", "8443", "https://user:pa%20ss@example.com:8443/a%20b/c?x=1&y=2#frag%21"},
      {"socks5://[::1]:2080", "scheme=socks5 host=[::1]:2080", "::1", "2080", "socks5://[::1]:2080"},
      {"https://[2001:db8::1]:8443/x", "scheme=https host=[2001:db8::1]:8443 path=/x", "2001:db8::1", "8443",
       "https://[2001:db8::1]:8443/x"},
      {"http://[fe80::1%25eth0]:8080/", "scheme=http host=[fe80::1%eth0]:8080 path=/", "fe80::1%eth0", "8080",
       "http://[fe80::1%25eth0]:8080/"},
      {"http://[::ffff:1.2.3.4]/", "scheme=http host=[::ffff:1.2.3.4] path=/", "::ffff:1.2.3.4", "",
       "http://[::ffff:1.2.3.4]/"},
      {"udp://198.51.100.4:5000", "scheme=udp host=198.51.100.4:5000", "198.51.100.4", "5000",
       "udp://198.51.100.4:5000"},
      {"http://user@host", "scheme=http user=user host=host", "host", "", "http://user@host"},
      {"http://:pw@host/", "scheme=http user=:pw host=host path=/", "host", "", "http://:pw@host/"},
      {"http://a@b@host/", "scheme=http user=a@b host=host path=/", "host", "", "http://a%40b@host/"},
      {"http://u%3Ax:p%40ss@host/", "scheme=http user=u:x:p@ss host=host path=/", "host", "",
       "http://u%3Ax:p%40ss@host/"},
      {"http://x/a%2Fb", "scheme=http host=x path=/a/b raw_path=/a%2Fb", "x", "", "http://x/a%2Fb"},
      {"http://x/a b", "scheme=http host=x path=/a b raw_path=/a b", "x", "", "http://x/a%20b"},
      {"http://x/?", "scheme=http host=x path=/ force_query=true", "x", "", "http://x/?"},
      {"http://x/??", "scheme=http host=x path=/ raw_query=?", "x", "", "http://x/??"},
      {"http://x/#", "scheme=http host=x path=/", "x", "", "http://x/"},
      {"http://x?a=1#f", "scheme=http host=x raw_query=a=1 fragment=f", "x", "", "http://x?a=1#f"},
      {"http://x#a#b", "scheme=http host=x fragment=a#b raw_fragment=a#b", "x", "", "http://x#a%23b"},
      {"http://h\xc3\xa9llo.com/", "scheme=http host=h\xc3\xa9llo.com path=/", "h\xc3\xa9llo.com", "",
       "http://h%C3%A9llo.com/"},
      {"http://h%C3%A9llo.com/", "scheme=http host=h\xc3\xa9llo.com path=/", "h\xc3\xa9llo.com", "",
       "http://h%C3%A9llo.com/"},
      {"http://host:/", "scheme=http host=host: path=/", "host", "", "http://host:/"},
      {"http:///x", "scheme=http path=/x", "", "", "http:///x"},
      {"http:/path", "scheme=http path=/path omit_host=true", "", "", "http:/path"},
      {"mailto:user@example.com", "scheme=mailto opaque=user@example.com", "", "", "mailto:user@example.com"},
      {"example.com:5000", "scheme=example.com opaque=5000", "", "", "example.com:5000"},
      {"//host/path", "host=host path=/path", "host", "", "//host/path"},
      {"///x", "path=///x", "", "", "///x"},
      // A path starting with "//" but no authority is written so that it
      // does not read back as a host.
      {"/%2Fa b", "path=//a b raw_path=/%2Fa b", "", "", "/.//a%20b"},
      {"http:/%2Fa b", "scheme=http path=//a b raw_path=/%2Fa b omit_host=true", "", "", "http:/.//a%20b"},
      {"/v1/access?x=%zz", "path=/v1/access raw_query=x=%zz", "", "", "/v1/access?x=%zz"},
      {"a/b:c", "path=a/b:c", "", "", "a/b:c"},
      {"*", "path=*", "", "", "*"},
      {"", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<URL> u = ParseURL(c.in);
    ASSERT_THAT(u, IsOk());
    EXPECT_EQ(Fields(*u), c.fields);
    EXPECT_EQ(u->Hostname(), c.hostname);
    EXPECT_EQ(u->Port(), c.port);
    EXPECT_EQ(u->String(), c.text);
    // What is written back reads back the same way.
    Result<URL> again = ParseURL(u->String());
    ASSERT_THAT(again, IsOk());
    EXPECT_EQ(again->String(), u->String());
  }
  // Userinfo keeps "no password" apart from "empty password".
  EXPECT_FALSE(ParseURL("http://u@h")->user->password_set);
  EXPECT_TRUE(ParseURL("http://u:@h")->user->password_set);
  EXPECT_EQ(ParseURL("http://u:@h")->String(), "http://u:@h");
  EXPECT_FALSE(ParseURL("http://h")->user.has_value());
}

TEST(ParseURL, RejectsMalformedURLs) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://h:443abc", R"(parse "https://h:443abc": invalid port ":443abc" after host)"},
      {"http://h:-1/", R"(parse "http://h:-1/": invalid port ":-1" after host)"},
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"http://[::1]x/", R"(parse "http://[::1]x/": invalid port "x" after host)"},
      {"http://[::1]:8x/", R"(parse "http://[::1]:8x/": invalid port ":8x" after host)"},
      {"http://[1.2.3.4]/", R"(parse "http://[1.2.3.4]/": invalid IP-literal)"},
      {"http://[foo]/", R"(parse "http://[foo]/": invalid host: ParseAddr("foo"): unable to parse IP)"},
      {"http://[fe80::1%25]/",
       R"(parse "http://[fe80::1%25]/": invalid host: ParseAddr("fe80::1%"): zone must be a non-empty string)"},
      {"http://[fe80::1%25%0A]/", R"(parse "http://[fe80::1%25%0A]/": invalid URL escape "%0A")"},
      {"%zz", R"(parse "%zz": invalid URL escape "%zz")"},
      {"http://x/%zz", R"(parse "http://x/%zz": invalid URL escape "%zz")"},
      {"http://x/%4", R"(parse "http://x/%4": invalid URL escape "%4")"},
      {"http://x/%", R"(parse "http://x/%": invalid URL escape "%")"},
      {"http://x/%%41", R"(parse "http://x/%%41": invalid URL escape "%%4")"},
      {"http://%41.com/", R"(parse "http://%41.com/": invalid URL escape "%41")"},
      {"http://a b.com/", R"(parse "http://a b.com/": invalid character " " in host name)"},
      {"http://a{b}.com/", R"(parse "http://a{b}.com/": invalid character "{" in host name)"},
      {"http://us er@host/", R"(parse "http://us er@host/": net/url: invalid userinfo)"},
      {"http://us%zzer@host/", R"(parse "http://us%zzer@host/": invalid URL escape "%zz")"},
      {"http://x/\n", R"(parse "http://x/\n": net/url: invalid control character in URL)"},
      {"http://x/\x7f", R"(parse "http://x/\x7f": net/url: invalid control character in URL)"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"1.2.3.4:5000", R"(parse "1.2.3.4:5000": first path segment in URL cannot contain colon)"},
      {"a:b/c:d", nullptr},  // a scheme: accepted as opaque
      {"http://x#%zz", R"(parse "http://x#%zz": invalid URL escape "%zz")"},
      {"http://x:y/#f", R"(parse "http://x:y/": invalid port ":y" after host)"},
  };
  for (const auto& [in, message] : cases) {
    if (message == nullptr) {
      EXPECT_THAT(ParseURL(in), IsOk()) << in;
      continue;
    }
    EXPECT_THAT(ParseURL(in), HasError(message)) << in;
  }
}

TEST(URL, ReassembledAfterChangingThePath) {
  Result<URL> u = ParseURL("https://user:pw@192.0.2.9:18082/v1/access/?k=v#top");
  ASSERT_THAT(u, IsOk());
  u->path = "/v1/access/refresh";
  EXPECT_EQ(u->String(), "https://user:pw@192.0.2.9:18082/v1/access/refresh?k=v#top");

  // A stale raw path that no longer matches the path is not used.
  Result<URL> encoded = ParseURL("https://h/a%2Fb");
  ASSERT_THAT(encoded, IsOk());
  encoded->path = "/base/rpc proxy?";
  EXPECT_EQ(encoded->EscapedPath(), "/base/rpc%20proxy%3F");
  EXPECT_EQ(encoded->String(), "https://h/base/rpc%20proxy%3F");

  // A path without leading slash gets one when there is a host.
  URL built;
  built.scheme = "https";
  built.host = "[2001:db8::1]:443";
  built.path = "rpcproxy";
  EXPECT_EQ(built.String(), "https://[2001:db8::1]:443/rpcproxy");
  EXPECT_EQ(built.Hostname(), "2001:db8::1");
  EXPECT_EQ(built.Port(), "443");

  // A relative path whose first segment has a colon is written behind "./".
  URL relative;
  relative.path = "a:b/c";
  EXPECT_EQ(relative.String(), "./a:b/c");
  // A path starting with "//" without a host is kept apart from a host.
  URL doubleSlash;
  doubleSlash.path = "//evil.example/x";
  EXPECT_EQ(doubleSlash.String(), "/.//evil.example/x");
  EXPECT_EQ(ParseURL(doubleSlash.String())->host, "");
  doubleSlash.scheme = "https";
  EXPECT_EQ(doubleSlash.String(), "https:////evil.example/x");
  EXPECT_EQ(ParseURL(doubleSlash.String())->host, "");
}

TEST(URL, RedactedAndRequestURI) {
  EXPECT_EQ(ParseURL("https://user:secret@h/p?q=1")->Redacted(), "https://user:xxxxx@h/p?q=1");
  EXPECT_EQ(ParseURL("https://user@h/p")->Redacted(), "https://user@h/p");
  EXPECT_EQ(ParseURL("https://h/p")->Redacted(), "https://h/p");
  EXPECT_EQ(ParseURL("https://h/a%2Fb?x=1")->RequestURI(), "/a%2Fb?x=1");
  EXPECT_EQ(ParseURL("https://h")->RequestURI(), "/");
  EXPECT_EQ(ParseURL("https://h?")->RequestURI(), "/?");
  EXPECT_EQ(ParseURL("mailto:a@b")->RequestURI(), "a@b");
}

TEST(URL, HostnameAndPortOfOddHosts) {
  URL u;
  u.host = "host:abc";  // not a port: stays in the host name
  EXPECT_EQ(u.Hostname(), "host:abc");
  EXPECT_EQ(u.Port(), "");
  u.host = "[::1]";
  EXPECT_EQ(u.Hostname(), "::1");
  EXPECT_EQ(u.Port(), "");
  u.host = "::1";  // unbracketed: the last group reads as a port
  EXPECT_EQ(u.Hostname(), ":");
  EXPECT_EQ(u.Port(), "1");
}

TEST(Escape, QueryAndPathComponents) {
  const std::pair<const char*, const char*> query[] = {
      {"", ""},
      {"abcXYZ019-_.~", "abcXYZ019-_.~"},
      {"a b", "a+b"},
      {"a+b", "a%2Bb"},
      {"a&b=c/d?e#f@g:h;i,j$k", "a%26b%3Dc%2Fd%3Fe%23f%40g%3Ah%3Bi%2Cj%24k"},
      {"\xc3\xa9\n%", "%C3%A9%0A%25"},
  };
  for (const auto& [in, out] : query) {
    EXPECT_EQ(QueryEscape(in), out) << in;
    EXPECT_EQ(QueryUnescape(out).value_or("?"), in) << out;
  }
  const std::pair<const char*, const char*> path[] = {
      {"a b", "a%20b"},
      {"a/b", "a%2Fb"},
      {"a+b:c@d&e=f$g", "a+b:c@d&e=f$g"},
      {"a;b,c?d#e", "a%3Bb%2Cc%3Fd%23e"},
  };
  for (const auto& [in, out] : path) {
    EXPECT_EQ(PathEscape(in), out) << in;
    EXPECT_EQ(PathUnescape(out).value_or("?"), in) << out;
  }
  // '+' is a space only in queries.
  EXPECT_EQ(QueryUnescape("a+b%20c").value_or("?"), "a b c");
  EXPECT_EQ(PathUnescape("a+b").value_or("?"), "a+b");
  EXPECT_EQ(QueryUnescape("%41%4a%4A").value_or("?"), "AJJ");
  EXPECT_THAT(QueryUnescape("%g1"), HasError(R"(invalid URL escape "%g1")"));
  EXPECT_THAT(QueryUnescape("ab%"), HasError(R"(invalid URL escape "%")"));
  EXPECT_THAT(QueryUnescape("ab%4"), HasError(R"(invalid URL escape "%4")"));
  EXPECT_THAT(PathUnescape("%zz%41"), HasError(R"(invalid URL escape "%zz")"));
}

TEST(URLValues, EncodesFormsWithSortedKeys) {
  URLValues form;
  EXPECT_EQ(form.Encode(), "");
  form.Set("b", "2");
  form.Add("b", "1");
  form.Add("a", "x y");
  form.Set("c&", "=");
  form.Add("Z", "upper");
  form.Add("", "empty key");
  EXPECT_EQ(form.Encode(), "=empty+key&Z=upper&a=x+y&b=2&b=1&c%26=%3D");
  EXPECT_EQ(form.Get("b"), "2");
  EXPECT_EQ(form.Get("missing"), "");
  EXPECT_TRUE(form.Has("a"));
  form.Del("a");
  EXPECT_FALSE(form.Has("a"));
  form.Set("b", "3");
  EXPECT_EQ(form.entries().at("b"), std::vector<std::string>{"3"});

  // Byte order, so non-ASCII keys come last.
  URLValues bytes;
  bytes.Set("\xc3\xa9", "1");
  bytes.Set("z", "2");
  EXPECT_EQ(bytes.Encode(), "z=2&%C3%A9=1");

  // A base64 payload keeps its characters through the form encoding.
  URLValues payload;
  payload.Set("data", "CgdhYmM+/w==");
  EXPECT_EQ(payload.Encode(), "data=CgdhYmM%2B%2Fw%3D%3D");
  Result<URLValues> back = ParseQuery(payload.Encode());
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(*back, payload);
}

TEST(ParseQuery, ReadsPairsAndRefusesBadOnes) {
  Result<URLValues> v = ParseQuery("a=1&b=2&a=3&&flag&x+y=a+b&e=&=v");
  ASSERT_THAT(v, IsOk());
  EXPECT_EQ(v->entries().at("a"), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(v->Get("b"), "2");
  EXPECT_TRUE(v->Has("flag"));
  EXPECT_EQ(v->Get("flag"), "");
  EXPECT_EQ(v->Get("x y"), "a b");
  EXPECT_TRUE(v->Has("e"));
  EXPECT_EQ(v->Get(""), "v");
  EXPECT_EQ(v->entries().size(), 6u);
  EXPECT_THAT(ParseQuery(""), IsOk());
  EXPECT_THAT(ParseQuery("a=1;b=2"), HasError("invalid semicolon separator in query"));
  EXPECT_THAT(ParseQuery("a=%zz&b=1"), HasError(R"(invalid URL escape "%zz")"));
  EXPECT_THAT(ParseQuery("%zz=1"), HasError(R"(invalid URL escape "%zz")"));
}

}  // namespace
}  // namespace talvoro::base
