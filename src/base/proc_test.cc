/*
 * Checks the /proc parsers on fixed texts and the live readers against the running test process.
 * The parser tests are tables: a row holds an input and either the value wanted or the failure
 * wanted, and a loop labels a mismatch with the row's name. Socket tables are written as a
 * little-endian kernel prints them and pass through a converter first, so the same rows hold on a
 * big-endian machine. The live tests compare what the kernel reports with what the process knows
 * of itself: its user, the boot clock and its own descriptor links.
 */
#include "base/proc.h"

#include <unistd.h>

#include <algorithm>
#include <bit>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/socket.h"
#include "tests/testing.h"

namespace talvoro::base {
namespace {

using talvoro::testing::HasError;
using talvoro::testing::HasErrorContaining;
using talvoro::testing::IsOk;

TEST(ParseStatStartTicks, TakesTheTwentySecondFieldAfterTheLastParenthesis) {
  struct Case {
    std::string name;
    std::string stat;
    // nullopt: the line must be refused.
    std::optional<uint64_t> want;
  };
  // Starts at field 3, the state, because the pid and the name come before it; 987654 is its 20th
  // value and so field 22 of the line.
  const std::string rest = "S 1 1 1 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 987654 1000 10";
  // In the second row the name itself holds ") S 1 (b) ". Counting fields from the first closing
  // parenthesis would make field 22 the 20 that stands four places earlier, a plausible but wrong
  // number. The row cut short ends at field 20.
  const std::vector<Case> cases = {
      {"plain", "1234 (sleep) " + rest + " 18446744073709551615 1 1 0 0\n", 987654},
      {"a name with parentheses and spaces", "1234 (a) S 1 (b) ) " + rest + "\n", 987654},
      {"a name with a newline", "1234 (x\ny) " + rest, 987654},
      {"cut short", "1234 (sleep) S 1 1 1 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1", std::nullopt},
      {"no name", "1234 sleep " + rest, std::nullopt},
      {"not a number", "1234 (sleep) S 1 1 1 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 98x654", std::nullopt},
      {"negative", "1234 (sleep) S 1 1 1 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 -5", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = ParseStatStartTicks(c.stat);
    if (c.want) {
      // An error turns into 0, which no row wants, so it fails here without reading a missing
      // value.
      EXPECT_EQ(got.value_or(0), *c.want) << c.name;
    } else {
      EXPECT_FALSE(got.ok()) << c.name;
    }
  }
}

TEST(ParseStatusRealUid, TakesTheFirstValueOfTheUidLine) {
  struct Case {
    std::string name;
    std::string status;
    std::optional<uid_t> want;
  };
  // The name row has "Uid:" in the middle of its first line, so a plain search for that text would
  // give 7 instead of 65534. The last row's 4294967295 is uid_t's -1, the value ProcessInfo starts
  // with to mean no user.
  const std::vector<Case> cases = {
      {"real differs from effective", "Name:\tsleep\nUmask:\t0022\nUid:\t1000\t0\t0\t0\nGid:\t0\t0\t0\t0\n", 1000},
      {"root", "Uid:\t0\t0\t0\t0\n", 0},
      {"a name that looks like the line", "Name:\tUid:\t7\nUid:\t65534\t65534\t65534\t65534\n", 65534},
      {"missing", "Name:\tsleep\nGid:\t0\t0\t0\t0\n", std::nullopt},
      {"empty value", "Uid:\n", std::nullopt},
      {"not a number", "Uid:\tabc\t0\t0\t0\n", std::nullopt},
      {"the invalid id", "Uid:\t4294967295\t0\t0\t0\n", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = ParseStatusRealUid(c.status);
    if (c.want) {
      // The fallback cannot be 0 here: root's row wants 0, and a failed parse would then pass for
      // it.
      EXPECT_EQ(got.value_or(12345), *c.want) << c.name;
    } else {
      EXPECT_FALSE(got.ok()) << c.name;
    }
  }
}

TEST(ReadProcessInfo, ThisProcessStartedBeforeNowAsItsUser) {
  auto info = ReadProcessInfo(::getpid());
  ASSERT_THAT(info, IsOk());
  EXPECT_EQ(info->realUid, ::getuid());
  EXPECT_GT(info->startedAt.count(), 0);
  EXPECT_LE(info->startedAt, BootTime());
  // Linux caps pids at 4194304, far below this number, so no process can hold it.
  EXPECT_THAT(ReadProcessInfo(0x3fffffff), HasErrorContaining("/proc/1073741823/stat"));
}

constexpr std::string_view kTcpHeading =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// The socket table `text`, written as a little-endian kernel writes it, as
// this machine's kernel writes it: each 32-bit word of the addresses is
// printed as a number, so its digits follow the machine's byte order.
std::string InThisMachinesWordOrder(std::string text) {
  if constexpr (std::endian::native == std::endian::little) return text;
  size_t line = 0;
  while (line < text.size()) {
    size_t end = text.find('\n', line);
    if (end == std::string::npos) end = text.size();
    // The local and the remote address: the second and third fields.
    size_t at = line;
    // Field 0 is the slot number, passed over only to reach the two addresses.
    for (int field = 0; field < 3; ++field) {
      at = text.find_first_not_of(' ', at);
      if (at >= end) break;
      const size_t stop = std::min(text.find_first_of(" \n", at), end);
      const size_t colon = text.find(':', at);
      // An IPv4 address has 8 digits and an IPv6 one 32. The heading has no colon inside its
      // address titles, so it stays as it is. The port after the colon is printed as a plain
      // number in either byte order and is left alone.
      if (field > 0 && colon < stop && (colon - at) % 8 == 0) {
        for (size_t word = at; word < colon; word += 8) {
          for (size_t i = 0; i < 2; ++i) {
            // Reverses the four bytes of a word, keeping the two digits of each byte together:
            // 0100007F becomes 7F000001.
            std::swap(text[word + 2 * i], text[word + 6 - 2 * i]);
            std::swap(text[word + 2 * i + 1], text[word + 7 - 2 * i]);
          }
        }
      }
      at = stop;
    }
    line = end + 1;
  }
  return text;
}

TEST(ParseProcNetTcp, AddressesPortsStatesAndInodes) {
  struct Case {
    std::string name;
    bool ipv6;
    std::string text;
    std::vector<TcpSocketEntry> want;
    std::string error;  // when not empty: the error wanted
  };
  const IPAddr loopback = ParseAddr("127.0.0.1").value();
  const std::vector<Case> cases = {
      {"listener and connection",
       false,
       std::string(kTcpHeading) +
           "   0: 0100007F:0820 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 4567 1 "
           "0000000000000000 100 0 0 10 0\n"
           "   1: 0100007F:0820 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 4568 1 "
           "0000000000000000 20 4 30 10 -1\n",
       {{loopback, 0x820, kTcpListen, 4567}, {loopback, 0x820, 1, 4568}},
       ""},
      {"time-wait (inode 0)",
       false,
       std::string(kTcpHeading) +
           "   5: 0101A8C0:01BB 6401A8C0:9C40 06 00000000:00000000 03:00000F9E 00000000     0        0 0 3 "
           "0000000000000000\n",
       {{ParseAddr("192.168.1.1").value(), 443, 6, 0}},
       ""},
      {"ipv6",
       true,
       std::string(kTcpHeading) +
           "   0: 00000000000000000000000001000000:0050 00000000000000000000000000000000:0000 0A 00000000:00000000 "
           "00:00000000 00000000     0        0 99 1 0000000000000000 100 0 0 10 0\n",
       {{ParseAddr("::1").value(), 80, kTcpListen, 99}},
       ""},
      {"heading only", false, std::string(kTcpHeading), {}, ""},
      {"empty", false, "", {}, ""},
      {"ipv6 address in the ipv4 table",
       false,
       std::string(kTcpHeading) +
           "   0: 00000000000000000000000001000000:0050 00000000000000000000000000000000:0000 0A 00000000:00000000 "
           "00:00000000 00000000     0        0 99 1\n",
       {},
       "socket table line 2: malformed"},
      {"cut short", false, std::string(kTcpHeading) + "   0: 0100007F:0820 00000000:0000 0A\n", {}, "socket table line 2: malformed"},
      {"port too long",
       false,
       std::string(kTcpHeading) +
           "   0: 0100007F:10820 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1\n",
       {},
       "socket table line 2: malformed"},
      {"inode not a number",
       false,
       std::string(kTcpHeading) +
           "   0: 0100007F:0820 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 x1 1\n",
       {},
       "socket table line 2: malformed"},
  };
  for (const Case& c : cases) {
    auto got = ParseProcNetTcp(InThisMachinesWordOrder(c.text), c.ipv6);
    if (c.error.empty()) {
      // Ends the test on an error, since the next line reads the value.
      ASSERT_THAT(got, IsOk()) << c.name;
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      EXPECT_THAT(got, HasError(c.error)) << c.name;
    }
  }
}

TEST(ListenerInodes, FindsAListenerOfThisProcessByItsDescriptorLink) {
  // This test reads the live table, whose digits follow the running kernel's byte order and not
  // necessarily that of this program.
  if (std::string why = talvoro::testing::ForeignKernelByteOrderReason(); !why.empty()) GTEST_SKIP() << why;
  // Port 0 lets the kernel pick a free port, so the test cannot collide with another listener; the
  // choice is read back below.
  auto listener = ListenTcp("127.0.0.1", 0);
  ASSERT_THAT(listener, IsOk());
  const uint16_t port = LocalPort(listener->get()).value();
  auto inodes = ListenerInodes(ParseAddr("127.0.0.1").value(), port);
  ASSERT_THAT(inodes, IsOk());
  ASSERT_EQ(inodes->size(), 1u);
  // The link of a socket descriptor reads "socket:[inode]", which ties the table's entry to this
  // very descriptor.
  auto link = ReadLink(fmt::format("/proc/self/fd/{}", listener->get()));
  ASSERT_THAT(link, IsOk());
  EXPECT_EQ(*link, fmt::format("socket:[{}]", inodes->front()));
  listener->Reset();
  // The fallback {1} keeps a failed lookup from passing as the empty list wanted once the listener
  // is closed.
  EXPECT_EQ(ListenerInodes(ParseAddr("127.0.0.1").value(), port).value_or({1}), std::vector<uint64_t>{});
}

}  // namespace
}  // namespace talvoro::base
