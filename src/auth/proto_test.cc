/*
 * Pins down the wire format from both sides. The writers are compared with exact bytes, and
 * parseProtoFields is given messages made by those writers mixed with hand-written bytes, for the
 * field kinds and the malformed shapes that the writers can't produce. The signed conversions are
 * checked on their own and on a parsed field.
 */
#include "auth/proto.h"

#include "auth/testing/fake_proxy.h"
#include "tests/testing.h"

namespace talvoro::auth {
namespace {

using base::Result;
using talvoro::auth::testing::Bytes;
using talvoro::testing::HasError;
using talvoro::testing::IsOk;

TEST(ProtoVarint, EncodesBase128LeastSignificantFirst) {
  struct Case {
    uint64_t value;
    std::string want;
  };
  for (const Case& c : {
           // 127 and 128 mark the step from one byte to two, and 16384, which is 2^14, is the
           // first value that needs three. 2^63 fills nine groups with zeros and puts its one bit
           // in the tenth byte, the same length that -1 takes.
           Case{0, Bytes({0x00})},
           Case{1, Bytes({0x01})},
           Case{127, Bytes({0x7f})},
           Case{128, Bytes({0x80, 0x01})},
           Case{300, Bytes({0xac, 0x02})},
           Case{16384, Bytes({0x80, 0x80, 0x01})},
           Case{uint64_t{1} << 63, Bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01})},
           Case{static_cast<uint64_t>(int64_t{-1}),
                Bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
       }) {
    std::string out;
    appendVarint(out, c.value);
    EXPECT_EQ(out, c.want) << c.value;
  }
}

TEST(ProtoFields, WritesKeysLengthsAndValues) {
  std::string out;
  appendVarintField(out, 4, 23);
  appendBytesField(out, 1, "ab");
  appendBytesField(out, 5, "");
  appendVarintField(out, 14, 24);
  appendBytesField(out, 16, "x");  // a two-byte key
  // Fields appear in the order of the calls, 4 before 1, since the writers don't sort. Field 16 as
  // bytes has the key 16 * 8 + 2 = 130, which no longer fits in seven bits and becomes 0x82 0x01.
  EXPECT_EQ(out, Bytes({0x20, 0x17, 0x0a, 0x02, 'a', 'b', 0x2a, 0x00, 0x70, 0x18, 0x82, 0x01, 0x01, 'x'}));
}

TEST(ProtoFields, ReadsEveryWireTypeInOrder) {
  std::string data;
  appendVarintField(data, 1, 150);
  appendBytesField(data, 2, "payload");
  // 0x19 is 3 * 8 + 1, and 0x25 in the next addition is 4 * 8 + 5. There is no writer for either
  // kind.
  data += Bytes({0x19, 1, 2, 3, 4, 5, 6, 7, 8});  // field 3, fixed64
  data += Bytes({0x25, 9, 8, 7, 6});              // field 4, fixed32
  appendBytesField(data, 2, "");                  // a repeated, empty field
  appendVarintField(data, 0, 7);                  // number 0 is kept
  appendVarintField(data, 1000, static_cast<uint64_t>(int64_t{-1}));

  Result<std::vector<protoField>> fields = parseProtoFields(data);
  ASSERT_THAT(fields, IsOk());
  // Each row is number, wire type, content, varint. Fixed-size values stay raw bytes in their
  // original order and aren't turned into integers; the repeated field 2 gives two entries that
  // aren't merged.
  std::vector<protoField> want = {
      {1, 0, "", 150},
      {2, 2, "payload", 0},
      {3, 1, Bytes({1, 2, 3, 4, 5, 6, 7, 8}), 0},
      {4, 5, Bytes({9, 8, 7, 6}), 0},
      {2, 2, "", 0},
      {0, 0, "", 7},
      {1000, 0, "", ~uint64_t{0}},
  };
  EXPECT_EQ(*fields, want);
  EXPECT_THAT(parseProtoFields(""), IsOk());
  EXPECT_TRUE(parseProtoFields("")->empty());
}

TEST(ProtoFields, ReadsTheTenByteVarintOfMinusOne) {
  const std::string minusOne = Bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01});
  Result<std::vector<protoField>> fields = parseProtoFields(minusOne);
  ASSERT_THAT(fields, IsOk());
  ASSERT_EQ(fields->size(), 1u);
  // The parser keeps all 64 bits and leaves the sign to the caller: the same value reads as -1
  // through either the 32-bit or the 64-bit conversion.
  EXPECT_EQ((*fields)[0].Varint, ~uint64_t{0});
  EXPECT_EQ(protoInt32((*fields)[0].Varint), -1);
  EXPECT_EQ(static_cast<int64_t>((*fields)[0].Varint), -1);
}

TEST(ProtoFields, KeepsTheLow32BitsForSignedMembers) {
  EXPECT_EQ(protoInt32(0), 0);
  EXPECT_EQ(protoInt32(0x7fffffff), 2147483647);
  EXPECT_EQ(protoInt32(0x80000000), -2147483647 - 1);
  // Bit 32 is cut off, leaving 5; a value that is too large is truncated without an error.
  EXPECT_EQ(protoInt32(0x1'0000'0005), 5);
  EXPECT_EQ(protoInt32(static_cast<uint64_t>(int64_t{-5})), -5);
}

TEST(ProtoFields, RefusesMalformedInput) {
  // Nine bytes, each with the continuation bit set, so the first byte a case appends is the tenth
  // of the varint and decides whether it is accepted.
  const std::string tenFF(9, '\xff');
  struct Case {
    const char* what;
    std::string data;
    const char* error;
  };
  // One bad field discards the fields read before it, as "key after a field" shows. In "huge
  // length" the varint itself is valid and equals 2^64 - 1, so it is the comparison with the
  // remaining bytes that refuses it.
  for (const Case& c : {
           Case{"varint missing", Bytes({0x08}), "invalid protobuf varint"},
           Case{"varint truncated", Bytes({0x08, 0x80}), "invalid protobuf varint"},
           Case{"varint eleven bytes", Bytes({0x08}) + tenFF + Bytes({0xff, 0x01}), "invalid protobuf varint"},
           Case{"varint tenth byte 2", Bytes({0x08}) + tenFF + Bytes({0x02}), "invalid protobuf varint"},
           Case{"key truncated", Bytes({0x80}), "invalid protobuf field key"},
           Case{"key overlong", tenFF + Bytes({0xff, 0x00}), "invalid protobuf field key"},
           Case{"key tenth byte 2", tenFF + Bytes({0x02}), "invalid protobuf field key"},
           Case{"key after a field", Bytes({0x08, 0x01, 0x80}), "invalid protobuf field key"},
           Case{"wire type 3", Bytes({0x0b}), "unsupported protobuf wire type: 3"},
           Case{"wire type 4", Bytes({0x0c}), "unsupported protobuf wire type: 4"},
           Case{"wire type 6", Bytes({0x0e}), "unsupported protobuf wire type: 6"},
           Case{"wire type 7", Bytes({0x0f}), "unsupported protobuf wire type: 7"},
           Case{"length beyond payload", Bytes({0x12, 0x05, 0x61}), "protobuf field length exceeds payload"},
           Case{"huge length", Bytes({0x12}) + tenFF + Bytes({0x01}), "protobuf field length exceeds payload"},
           Case{"length missing", Bytes({0x12}), "invalid protobuf length"},
           Case{"length truncated", Bytes({0x12, 0x80}), "invalid protobuf length"},
           Case{"fixed64 short", Bytes({0x09, 1, 2, 3, 4, 5, 6, 7}), "invalid protobuf fixed64"},
           Case{"fixed32 short", Bytes({0x0d, 1, 2, 3}), "invalid protobuf fixed32"},
       }) {
    EXPECT_THAT(parseProtoFields(c.data), HasError(c.error)) << c.what;
  }
}

}  // namespace
}  // namespace talvoro::auth
