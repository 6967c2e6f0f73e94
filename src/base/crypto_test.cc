/*
 * Checks the byte and text helpers, the hash and the signature check against fixed answers, round
 * trips and malformed input. Random output has no fixed answer, so it is judged by length,
 * character set and two draws differing. The tables pair an input with its expected value or error
 * text, and loops feed them through the functions. Unhex turns the hexadecimal literals of the
 * Ed25519 tests into bytes through HexDecode, so a decoding fault shows up in those tests too. The
 * tests share no state and can run in any order.
 */
#include "base/crypto.h"

#include "tests/testing.h"

namespace talvoro::base {
namespace {

using talvoro::testing::HasError;
using talvoro::testing::IsOk;

// A literal that does not decode is recorded as a failure and yields an empty string, so the
// calling test goes on without reading the value of an error result.
std::string Unhex(std::string_view hex) {
  auto bytes = HexDecode(hex);
  EXPECT_THAT(bytes, IsOk()) << hex;
  return bytes.ok() ? *bytes : std::string();
}

TEST(Crypto, RandomBytesAndHex) {
  auto empty = RandomBytes(0);
  // ASSERT_THAT leaves the test on failure, which keeps the dereference below from touching a
  // result that holds an error.
  ASSERT_THAT(empty, IsOk());
  EXPECT_EQ(*empty, "");

  auto a = RandomBytes(32);
  auto b = RandomBytes(32);
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);

  auto hex = RandomHex(16);
  ASSERT_THAT(hex, IsOk());
  EXPECT_THAT(*hex, ::testing::MatchesRegex("[0-9a-f]{32}"));
  // A large request is filled completely.
  auto big = RandomBytes(1 << 20);
  ASSERT_THAT(big, IsOk());
  EXPECT_EQ(big->size(), size_t{1} << 20);
  // RandomBytes starts from a string of zeros, so a fill that stopped early would leave a zero
  // tail. The size alone would not show that.
  EXPECT_NE(big->substr(big->size() - 64), std::string(64, '\0'));
}

TEST(Crypto, Sha256KnownAnswers) {
  struct Case {
    std::string in, hex;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sha256Hex(c.in), c.hex) << c.in.substr(0, 10);
    Sha256Digest raw = Sha256(c.in);
    EXPECT_EQ(HexEncode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size())), c.hex);
  }
}

TEST(Crypto, Sha256HasherStreamsAndStartsOver) {
  Sha256Hasher hasher;
  std::string million(1000000, 'a');
  // 4093 is 63 * 64 + 61, so chunks end inside SHA-256's 64-byte blocks and the hasher must carry
  // partial blocks over. After 244 full chunks substr clamps the last one to 1308 bytes.
  for (size_t at = 0; at < million.size(); at += 4093) {
    hasher.Update(std::string_view(million).substr(at, 4093));
  }
  EXPECT_EQ(HexEncode(std::string_view(reinterpret_cast<const char*>(hasher.Final().data()), 32)),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // Reuses the hasher right after Final, so leftover state from the million bytes would change
  // this digest. The empty update must add nothing.
  hasher.Update("ab");
  hasher.Update("");
  hasher.Update("c");
  EXPECT_EQ(hasher.Final(), Sha256("abc"));
}

TEST(Crypto, Hex) {
  // The explicit length is needed because the literal begins with a zero byte, where a plain C
  // string would end.
  EXPECT_EQ(HexEncode(std::string("\x00\xab\xff\x10", 4)), "00abff10");
  EXPECT_EQ(HexEncode(""), "");
  struct Case {
    std::string in;
    std::string want;  // decoded bytes, or the error text
    bool ok;
  };
  // "abg" is both odd in length and invalid, and the bad character wins. The last input is
  // reported as the whole UTF-8 character U+00E9, not as its first byte C3.
  const std::vector<Case> cases = {
      {"", "", true},
      {"00abFF10", std::string("\x00\xab\xff\x10", 4), true},
      {"abc", "hex: odd length", false},
      {"zz", "hex: invalid byte: U+007A 'z'", false},
      {"0g", "hex: invalid byte: U+0067 'g'", false},
      {"abg", "hex: invalid byte: U+0067 'g'", false},
      {"a\n", "hex: invalid byte: U+000A '\\n'", false},
      {"\xc3\xa9", "hex: invalid byte: U+00E9 '\xc3\xa9'", false},
  };
  for (const Case& c : cases) {
    auto got = HexDecode(c.in);
    if (c.ok) {
      ASSERT_THAT(got, IsOk()) << c.in;
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_THAT(got, HasError(c.want)) << c.in;
    }
  }
}

TEST(Crypto, Base64RoundTrip) {
  struct Case {
    std::string plain, encoded;
  };
  // The last two rows reach the alphabet's final characters: FF FE 00 splits into the values 63,
  // 63, 56, 0, giving "//4A", and FB FF into 62, 63, 60, giving "+/8=".
  const std::vector<Case> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00", 3), "//4A"},
      {std::string("\xfb\xff", 2), "+/8="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.encoded);
    auto decoded = Base64Decode(c.encoded);
    ASSERT_THAT(decoded, IsOk()) << c.encoded;
    EXPECT_EQ(*decoded, c.plain);
    // The same text without its padding decodes in the unpadded form.
    std::string raw = c.encoded.substr(0, c.encoded.find('='));
    auto unpadded = Base64Decode(raw, Base64Padding::kNone);
    ASSERT_THAT(unpadded, IsOk()) << raw;
    EXPECT_EQ(*unpadded, c.plain);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // 37 leaves remainder 1 when divided by 3, so the lengths 0, 37, 74 and so on up to 222 cycle
  // through all three padding cases.
  for (size_t len = 0; len <= all.size(); len += 37) {
    std::string part = all.substr(all.size() - len);
    auto back = Base64Decode(Base64Encode(part));
    ASSERT_THAT(back, IsOk());
    EXPECT_EQ(*back, part);
  }
}

TEST(Crypto, Base64DecodeIsStrict) {
  struct Case {
    std::string in;
    Base64Padding padding;
    size_t offset;
  };
  const auto kReq = Base64Padding::kRequired;
  const auto kNone = Base64Padding::kNone;
  // For "Z===" at most two '=' are taken off, leaving "Z=", whose byte 1 is illegal. In "Zh==" the
  // 'h' is 33, binary 100001, and its low four bits belong to no output byte, so byte 1 is
  // reported. "Zg" has only legal characters, so the error points at its end, 2.
  const std::vector<Case> cases = {
      {"Zg", kReq, 2},                                                      // padding missing
      {"Zg=", kReq, 2},      {"Zm9v\n", kReq, 4},                           // no line breaks
      {"Zm 9v", kReq, 2},    {"Zm9v-_==", kReq, 4},                         // URL alphabet
      {"Z===", kReq, 1},     {"====", kReq, 0},     {"Zg==Zg==", kReq, 2},  // padding in the middle
      {"Zm9vYg=a", kReq, 6}, {"Zh==", kReq, 1},                             // unused bits set
      {"Zm9=", kReq, 2},     {"Zg==", kNone, 2},                            // no padding allowed
      {"Z", kNone, 0},       {"Zm9vY", kNone, 4},   {"Zh", kNone, 1},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(Base64Decode(c.in, c.padding), HasError(fmt::format("illegal base64 data at input byte {}", c.offset)))
        << c.in;
  }
}

// RFC 8032, section 7.1, tests 1 to 3.
struct Ed25519Vector {
  // All three hold hexadecimal text, not raw bytes, and must go through Unhex before use.
  std::string publicKey, message, signature;
};
std::vector<Ed25519Vector> Rfc8032Vectors() {
  return {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b4"
       "6bd25bf5f0595bbe24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d"
       "8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6"
       "594a7c15e9716ed28dc027beceea1ec40a"},
  };
}

TEST(Crypto, Ed25519AcceptsRfc8032Vectors) {
  for (const Ed25519Vector& v : Rfc8032Vectors()) {
    auto ok = VerifyEd25519(Unhex(v.publicKey), Unhex(v.message), Unhex(v.signature));
    ASSERT_THAT(ok, IsOk());
    EXPECT_TRUE(*ok) << v.publicKey;
  }
}

TEST(Crypto, Ed25519RefusesTamperedInput) {
  const Ed25519Vector v = Rfc8032Vectors()[0];
  const std::string key = Unhex(v.publicKey);
  const std::string sig = Unhex(v.signature);
  const std::string otherKey = Unhex(Rfc8032Vectors()[1].publicKey);

  std::string flipped = sig;
  // Byte 10 lies in the first half of the signature, the encoded point R. The case built next
  // alters only the second half, the scalar S.
  flipped[10] = static_cast<char>(flipped[10] ^ 0x01);
  // S + L (the group order) is the same point arithmetic but not canonical.
  std::string malleable = sig;
  // Little-endian like S itself, so the loop adds from the least significant byte up and passes
  // the carry on.
  const std::string order = Unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (size_t i = 0; i < 32; ++i) {
    unsigned sum = static_cast<unsigned char>(malleable[32 + i]) + static_cast<unsigned char>(order[i]) + carry;
    malleable[32 + i] = static_cast<char>(sum & 0xFF);
    carry = sum >> 8;
  }
  // The sum must still fit in 32 bytes, or the case would test a truncated number instead of S +
  // L. Here the top bytes are 0x0b + 0x10 = 0x1b.
  ASSERT_EQ(carry, 0u);

  struct Case {
    std::string name, key, message, signature;
  };
  const std::vector<Case> cases = {
      {"message changed", key, "x", sig},
      {"signature bit flipped", key, "", flipped},
      {"non-canonical S", key, "", malleable},
      {"other key", otherKey, "", sig},
      {"short signature", key, "", sig.substr(0, 63)},
      {"long signature", key, "", sig + "x"},
      {"empty signature", key, "", ""},
  };
  for (const Case& c : cases) {
    auto ok = VerifyEd25519(c.key, c.message, c.signature);
    // A refused signature, even one of the wrong length, is a successful call that returns false.
    // Only a key of the wrong length, as below, gives an error.
    ASSERT_THAT(ok, IsOk()) << c.name;
    EXPECT_FALSE(*ok) << c.name;
  }
  EXPECT_THAT(VerifyEd25519(key.substr(0, 31), "", sig), HasError("ed25519: bad public key length: 31"));
  EXPECT_THAT(VerifyEd25519("", "", sig), HasError("ed25519: bad public key length: 0"));
}

}  // namespace
}  // namespace talvoro::base
