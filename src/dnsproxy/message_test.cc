/*
 * Exercises the DNS header checks, the TCP framing and the UDP size rules on messages assembled in
 * memory, with no sockets and no state shared between tests. Well-formed parts come from the
 * builders in peers.h, while two local helpers supply arbitrary records and raw bytes for input
 * those builders would not produce. The payload walk and the header-only truncation are driven by
 * tables whose rows each name the rule they cover. Limits are probed on both sides wherever one
 * byte changes the outcome.
 */
#include "dnsproxy/message.h"

#include <string>

#include "dnsproxy/testing/peers.h"
#include "tests/testing.h"

namespace talvoro::dnsproxy {
namespace {

using testing::EncodeName;
using testing::Header;
using testing::OptRecord;
using testing::ParseHeader;
using testing::Question;

// A resource record with `rdata` under a name given in wire form.
std::string Record(const std::string& wire_name, uint16_t type, uint16_t klass, const std::string& rdata) {
  // The ten bytes after the name are type, class, a 4-byte TTL and the rdata length. The TTL stays
  // zero, as the walk never reads it.
  std::string out = wire_name + std::string(10, '\0');
  size_t at = wire_name.size();
  testing::Put16(out, at, type);
  testing::Put16(out, at + 2, klass);
  testing::Put16(out, at + 8, static_cast<uint16_t>(rdata.size()));
  return out + rdata;
}

// Takes ints because a value such as 0xC0 does not fit a signed char and would be refused as
// narrowing in a braced list of char.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

TEST(ValidQuery, SizeAndQRBit) {
  EXPECT_FALSE(validQuery(""));
  EXPECT_FALSE(validQuery(std::string(11, '\0')));
  EXPECT_TRUE(validQuery(std::string(12, '\0')));
  EXPECT_TRUE(validQuery(std::string(65535, '\0')));
  // One byte more than the 16-bit length prefix of DNS over TCP can express.
  EXPECT_FALSE(validQuery(std::string(65536, '\0')));
  // 0x8000 sets QR alone and 0x7FFF sets every flag bit except QR, so the pair shows that no other
  // flag matters.
  EXPECT_FALSE(validQuery(Header(1, 0x8000, 0, 0, 0, 0)));
  EXPECT_TRUE(validQuery(Header(1, 0x7FFF, 0, 0, 0, 0)));
}

TEST(ValidResponse, QRBitAndID) {
  std::string query = Header(0xBEEF, 0x0100, 1, 0, 0, 0);
  EXPECT_TRUE(validResponse(query, Header(0xBEEF, 0x8180, 1, 1, 0, 0)));
  EXPECT_FALSE(validResponse(query, Header(0xBEEF, 0x0180, 1, 1, 0, 0)));  // QR clear
  EXPECT_FALSE(validResponse(query, Header(0xBEEE, 0x8180, 1, 1, 0, 0)));  // other ID
  EXPECT_FALSE(validResponse(query, Header(0xEFBE, 0x8180, 1, 1, 0, 0)));  // bytes swapped
  EXPECT_FALSE(validResponse(query, std::string("\xBE\xEF\x80", 3)));      // no header
}

TEST(RootQuery, IsTheRootNSQuestionWithRecursionDesired) {
  const std::string query = rootQuery(0xBEEF);
  EXPECT_EQ(query, Header(0xBEEF, testing::kFlagRD, 1, 0, 0, 0) + Question("", 2));
  EXPECT_TRUE(validQuery(query));
  EXPECT_EQ(ParseHeader(rootQuery(7)).id, 7);
}

TEST(Frame, LengthPrefixBigEndian) {
  // The literal is split because \x03 would otherwise swallow the hex digits a, b and c. The
  // explicit length 5 is needed because the first byte is zero, where a plain C string would end.
  EXPECT_EQ(frame("abc"), std::string("\x00\x03"
                                      "abc",
                                      5));
  // The two length bytes differ, so a swapped order would show.
  std::string big(0x1234, 'x');
  std::string framed = frame(big);
  ASSERT_EQ(framed.size(), big.size() + 2);
  EXPECT_EQ(framed.substr(0, 2), "\x12\x34");
  EXPECT_EQ(framed.substr(2), big);
}

TEST(UdpPayloadSize, OptWalk) {
  const std::string q = Question("example.test", testing::kTypeA);
  const std::string a_rr = Record(EncodeName("example.test"), 1, 1, "\x01\x02\x03\x04");
  // A pointer to offset 12, the first byte after the header. As the name of the first question it
  // points at itself, and the walk still ends because skipName steps over the two bytes without
  // visiting the target.
  const std::string ptr = Bytes({0xC0, 0x0C});
  struct Case {
    std::string name;
    std::string msg;
    size_t want;
  };
  // A failed walk discards an OPT size already found: with two additional records announced and
  // one present, 1232 is read first, yet the result is 512. In the row with label length 64, the
  // bytes after the length would parse as a label, a zero end, type and class if that length were
  // accepted, and the OPT behind them would give 1232. With all counts at their maximum, the walk
  // stops at the second question, where the message ends.
  const Case cases[] = {
      {"no OPT", Header(1, 0, 1, 0, 0, 0) + q, 512},
      {"OPT 1232", Header(1, 0, 1, 0, 0, 1) + q + OptRecord(1232), 1232},
      {"OPT 4096", Header(1, 0, 1, 0, 0, 1) + q + OptRecord(4096), 4096},
      {"OPT 512", Header(1, 0, 1, 0, 0, 1) + q + OptRecord(512), 512},
      {"OPT 100 raised to 512", Header(1, 0, 1, 0, 0, 1) + q + OptRecord(100), 512},
      {"OPT 0 raised to 512", Header(1, 0, 1, 0, 0, 1) + q + OptRecord(0), 512},
      {"OPT 65535 capped", Header(1, 0, 1, 0, 0, 1) + q + OptRecord(65535), 65507},
      {"OPT 65507", Header(1, 0, 1, 0, 0, 1) + q + OptRecord(65507), 65507},
      {"last OPT counts", Header(1, 0, 1, 0, 0, 2) + q + OptRecord(1000) + OptRecord(2000), 2000},
      {"OPT after another additional record", Header(1, 0, 1, 0, 0, 2) + q + a_rr + OptRecord(1400), 1400},
      {"OPT after answer and authority records", Header(1, 0, 1, 1, 1, 1) + q + a_rr + a_rr + OptRecord(1300), 1300},
      {"type 41 in the answer section does not count", Header(1, 0, 1, 1, 0, 0) + q + OptRecord(1300), 512},
      {"no question", Header(1, 0, 0, 0, 0, 1) + OptRecord(1232), 1232},
      {"OPT with rdata", Header(1, 0, 0, 0, 0, 1) + Record(std::string(1, '\0'), 41, 3000, "abcd"), 3000},
      {"compressed question name",
       Header(1, 0, 1, 0, 0, 1) + ptr + std::string("\x00\x01\x00\x01", 4) + OptRecord(1232), 1232},
      {"self-pointing name is not followed",
       Header(1, 0, 1, 0, 0, 1) + Bytes({0xC0, 0x0C, 0, 1, 0, 1}) + OptRecord(1600), 1600},
      {"label then pointer",
       Header(1, 0, 1, 0, 0, 1) + Bytes({3, 'w', 'w', 'w', 0xC0, 0x0C, 0, 1, 0, 1}) + OptRecord(1600), 1600},
      // Failures of the walk give 512 even when an OPT record follows.
      {"short header", std::string(11, '\0'), 512},
      {"label length 64",
       Header(1, 0, 1, 0, 0, 1) + Bytes({64}) + std::string(64, 'a') + std::string("\x00\x00\x01\x00\x01", 5) +
           OptRecord(1232),
       512},
      {"label length 191", Header(1, 0, 1, 0, 0, 1) + Bytes({191, 0, 0, 1, 0, 1}) + OptRecord(1232), 512},
      {"label past the end", Header(1, 0, 1, 0, 0, 0) + Bytes({10, 'a', 'b'}), 512},
      {"name without end", Header(1, 0, 1, 0, 0, 0) + Bytes({1, 'a'}), 512},
      {"pointer cut short", Header(1, 0, 0, 0, 0, 1) + Bytes({0xC0}), 512},
      {"question cut short", Header(1, 0, 1, 0, 0, 1) + EncodeName("a.test") + Bytes({0, 1}), 512},
      {"record cut short", Header(1, 0, 1, 0, 0, 1) + q + std::string(5, '\0'), 512},
      {"rdlength past the end", Header(1, 0, 1, 0, 0, 1) + q + OptRecord(1232).substr(0, 9) + Bytes({0, 9}), 512},
      {"more additional records than present", Header(1, 0, 1, 0, 0, 2) + q + OptRecord(1232), 512},
      {"more questions than present", Header(1, 0, 2, 0, 0, 1) + q + OptRecord(1232), 512},
      {"counts at their maximum", Header(1, 0, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF) + q, 512},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(udpPayloadSize(c.msg), c.want) << c.name;
  }
}

TEST(UdpResponse, FitsUnchanged) {
  std::string answer = Header(7, 0x8180, 1, 1, 0, 0) + Question("a.test", 1) + std::string(100, 'r');
  EXPECT_EQ(udpResponse(answer, 512), answer);
  EXPECT_EQ(udpResponse(answer, answer.size()), answer);
  // 12 header bytes, 12 for the question and 1200 of filler make 1224, above the default 512 but
  // within the 1232 passed as limit.
  std::string big = Header(7, 0x8180, 1, 3, 0, 0) + Question("a.test", 1) + std::string(1200, 'r');
  EXPECT_EQ(udpResponse(big, 1232), big);
}

TEST(UdpResponse, TruncatesToHeaderAndQuestion) {
  const std::string question = Question("big.example.test", testing::kTypeTXT);
  // RD, RA, AA and an rcode survive; only TC and the record counts change.
  std::string answer = Header(0x4242, 0x8583, 1, 5, 2, 1) + question + std::string(600, 'r');
  std::string out = udpResponse(answer, 512);
  // The name takes 18 bytes and type and class 4, so 34 bytes remain of 634.
  ASSERT_EQ(out.size(), 12 + question.size());
  EXPECT_EQ(out.substr(12), question);
  auto h = ParseHeader(out);
  EXPECT_EQ(h.id, 0x4242);
  EXPECT_TRUE(h.qr);
  EXPECT_TRUE(h.tc);
  EXPECT_EQ(h.rcode, 3);
  // Compares the whole flag word, 0x8783, so a change to any bit besides TC would fail here.
  EXPECT_EQ(testing::Get16(out, 2), 0x8583 | 0x0200);
  EXPECT_EQ(h.qd, 1);
  EXPECT_EQ(h.an, 0);
  EXPECT_EQ(h.ns, 0);
  EXPECT_EQ(h.ar, 0);
}

TEST(UdpResponse, HeaderOnlyWhenQuestionsDoNotFitOrCannotBeWalked) {
  struct Case {
    std::string name;
    std::string answer;
    size_t limit;
  };
  // Each question takes 132 bytes, so the first ends at 144, within the limit of 200, and the
  // second at 276. The section is kept whole or not at all, so both are dropped.
  const std::string long_name = std::string(60, 'a') + "." + std::string(60, 'b') + ".test";
  const Case cases[] = {
      {"question section beyond the limit",
       Header(9, 0x8180, 2, 1, 0, 0) + Question(long_name, 1) + Question(long_name, 1) + std::string(40, 'r'), 200},
      {"malformed name", Header(9, 0x8180, 1, 1, 0, 0) + Bytes({70}) + std::string(700, 'x'), 512},
      {"more questions than present", Header(9, 0x8180, 3, 0, 0, 0) + Question("a.test", 1) + std::string(600, '\x50'),
       512},
      {"question cut short", Header(9, 0x8180, 1, 0, 0, 0) + std::string(600, '\x01'), 512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An answer within the limit would come back unchanged and never reach the truncation under
    // test.
    ASSERT_GT(c.answer.size(), c.limit);
    std::string out = udpResponse(c.answer, c.limit);
    ASSERT_EQ(out.size(), 12u);
    auto h = ParseHeader(out);
    EXPECT_EQ(h.id, 9);
    EXPECT_TRUE(h.qr);
    EXPECT_TRUE(h.tc);
    // The question count must drop to zero along with the section, or a reader would look for
    // questions behind a bare header.
    EXPECT_EQ(h.qd, 0);
    EXPECT_EQ(h.an + h.ns + h.ar, 0);
  }
}

TEST(UdpResponse, QuestionEndingExactlyAtTheLimitIsKept) {
  // The head is 24 bytes: a limit of 24 keeps the question, and 23 cuts back to the 12-byte
  // header.
  std::string head = Header(3, 0x8180, 1, 1, 0, 0) + Question("x.test", 1);
  std::string answer = head + std::string(50, 'r');
  std::string out = udpResponse(answer, head.size());
  EXPECT_EQ(out.size(), head.size());
  EXPECT_EQ(ParseHeader(out).qd, 1);
  out = udpResponse(answer, head.size() - 1);
  EXPECT_EQ(out.size(), 12u);
}

// Returned whole although it exceeds the limit of 2, because setting TC and clearing the counts
// needs all 12 header bytes.
TEST(UdpResponse, ShorterThanHeaderIsLeftAlone) { EXPECT_EQ(udpResponse("abc", 2), "abc"); }

}  // namespace
}  // namespace talvoro::dnsproxy
