/*
 * Checks the text helpers against tables of exact bytes: each test lists inputs with the wanted
 * result and loops over them. Most inputs are written as hex escapes, so that malformed UTF-8 and
 * invisible characters can be seen in the source. Two rules run through the tables: bytes that are
 * not UTF-8 are kept or escaped one by one, never dropped, and the ASCII helpers leave bytes above
 * 0x7F alone. Where a failure message goes through Quote, a broken Quote also garbles the messages
 * of the other tests.
 */
#include "base/strings.h"

#include "tests/testing.h"

namespace talvoro::base {
namespace {

// A row whose input and result are both text. The fields are std::string rather than char pointers
// so that a row can hold a NUL byte.
struct TextCase {
  std::string in;
  std::string want;
};

TEST(Quote, EscapesLikeMessageQuoting) {
  // The row with \x00 passes its length, 4, because a std::string made from a bare literal would
  // end at the first NUL and test an empty input.
  const std::vector<TextCase> cases = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"it's", R"("it's")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"h\xc3\xa9llo \xe4\xb8\x96\xe7\x95\x8c \xf0\x9f\x98\x80",
       "\"h\xc3\xa9llo \xe4\xb8\x96\xe7\x95\x8c \xf0\x9f\x98\x80\""},
      // Bytes that are not UTF-8: stray, truncated, overlong, surrogate,
      // above U+10FFFF.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xe4\xb8", R"("\xe4\xb8")"},
      {"\xc0\x80", R"("\xc0\x80")"},
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"\x80x", R"("\x80x")"},
      // Valid code points that do not print.
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\x9f", R"("\u009f")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xc2\xad", R"("\u00ad")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xe2\x80\xae", R"("\u202e")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xef\xbf\xbe", R"("\ufffe")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      // Printable neighbours of those stay as they are.
      {"\xc2\xa1", "\"\xc2\xa1\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"\xe2\x80\x90", "\"\xe2\x80\x90\""},
      {"\xf3\xa0\x84\x80", "\"\xf3\xa0\x84\x80\""},  // variation selector 17
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.want;
  }
}

// Only the delimiter in use is escaped: ' gets a backslash here and " does not, the reverse of
// Quote. Values that are no code point to encode, surrogates and anything above 0x10FFFF, come out
// as U+FFFD (EF BF BD) instead of an escape.
TEST(Quote, QuoteRuneUsesSingleQuotes) {
  struct Case {
    char32_t in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {U'a', "'a'"},
      {U'\'', R"('\'')"},
      {U'"', R"('"')"},
      {U'\\', R"('\\')"},
      {U'\n', R"('\n')"},
      {0, R"('\x00')"},
      {0x7f, R"('\x7f')"},
      {0x85, R"('\u0085')"},
      {0xe9, "'\xc3\xa9'"},
      {0x2028, R"('\u2028')"},
      {0x1F600, "'\xf0\x9f\x98\x80'"},
      {0x10FFFF, R"('\U0010ffff')"},
      {0xD800, "'\xef\xbf\xbd'"},
      {0x110000, "'\xef\xbf\xbd'"},
  };
  for (const Case& c : cases) {
    // The cast prints the code point as a number; C++20 deletes the stream operator for char32_t
    // on narrow streams.
    EXPECT_EQ(QuoteRune(c.in), c.want) << static_cast<uint32_t>(c.in);
  }
}

// The good rows sit on the limits of each encoded length. Every bad row wants U+FFFD with size 1,
// even when more bytes seem to belong together, so a caller moves on by one byte and looks again.
// E0 9F BF, for example, would give 0x7FF, which fits in two bytes, so it is overlong and refused.
TEST(Strings, DecodeRuneTakesOnlyWellFormedSequences) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t size;
  };
  const std::vector<Case> cases = {
      {"a", U'a', 1},
      {"\xc2\x80", 0x80, 2},
      {"\xdf\xbf", 0x7FF, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"\xed\x9f\xbf", 0xD7FF, 3},
      {"\xee\x80\x80", 0xE000, 3},
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xc1\xbf", 0xFFFD, 1},
      {"\xe0\x9f\xbf", 0xFFFD, 1},
      {"\xed\xa0\x80", 0xFFFD, 1},
      {"\xf0\x8f\xbf\xbf", 0xFFFD, 1},
      {"\xf4\x90\x80\x80", 0xFFFD, 1},
      {"\xf5\x80\x80\x80", 0xFFFD, 1},
      {"\xe2\x82", 0xFFFD, 1},
      {"\xbf", 0xFFFD, 1},
  };
  for (const Case& c : cases) {
    DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(static_cast<uint32_t>(d.rune), static_cast<uint32_t>(c.rune)) << Quote(c.in);
    EXPECT_EQ(d.size, c.size) << Quote(c.in);
  }
  // Encoding and decoding must agree at the edges where the length changes: 0x7F is the last value
  // of one byte, 0x7FF of two and 0xFFFF of three.
  for (char32_t c : {U'\0', char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800}, char32_t{0xFFFF},
                     char32_t{0x10000}, char32_t{0x10FFFF}}) {
    // A new string for each rune: the size check below holds only when nothing else is in it.
    std::string encoded;
    AppendRune(encoded, c);
    DecodedRune d = DecodeRune(encoded);
    EXPECT_EQ(static_cast<uint32_t>(d.rune), static_cast<uint32_t>(c));
    EXPECT_EQ(d.size, encoded.size());
  }
  // A surrogate cannot make the round trip, so it is tested apart: it is written as U+FFFD.
  std::string surrogate;
  AppendRune(surrogate, 0xDC00);
  EXPECT_EQ(surrogate, "\xef\xbf\xbd");
}

TEST(Strings, TrimSpace) {
  // Some literals are cut in two because a hex escape takes in every hex digit that follows:
  // "\x85a" would be read as one escape, not as byte 85 and the letter a.
  const std::vector<TextCase> cases = {
      {"", ""},
      {"  a b \t\n", "a b"},
      {"\v\f\r \t\n", ""},
      {"\xc2\xa0x\xe3\x80\x80", "x"},
      {"\xc2\x85"
       "a"
       "\xe2\x80\xa8",
       "a"},
      {"\xe2\x80\x80\xe2\x80\x8a", ""},
      {"x\xff ", "x\xff"},
      {" \xc2", "\xc2"},
      {" \x85 ", "\x85"},                                  // a lone continuation byte is not U+0085
      {"\xe2\x80\x8bz", "\xe2\x80\x8bz"},                  // zero width space is no white space
      {std::string("a\x00", 2), std::string("a\x00", 2)},  // NUL is no white space
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
  }
}

// The characters next to the letter ranges, @ and [ as well as ` and {, must not change, which
// catches a range that is off by one.
TEST(Strings, AsciiCase) {
  EXPECT_EQ(ToLowerASCII("AbC-Z@[\xc3\x89"), "abc-z@[\xc3\x89");
  EXPECT_EQ(ToUpperASCII("abz`{\xc3\xa9"), "ABZ`{\xc3\xa9");
  struct Case {
    std::string a, b;
    bool equal;
  };
  // The last pair is É against é: 89 and A9 also differ by just 0x20, so a comparison that ignores
  // that bit in every byte would wrongly match them.
  const std::vector<Case> cases = {
      {"Hello", "hELLO", true},   {"", "", true},
      {"socks5", "SOCKS5", true}, {"a", "b", false},
      {"ab", "abc", false},       {"[", "{", false},  // differ by the case bit but are not letters
      {"@", "`", false},          {"\xc3\xa9", "\xc3\x89", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.equal) << c.a << " " << c.b;
  }
}

TEST(Strings, UnicodeLowerCaseAndFields) {
  const std::vector<TextCase> lower = {
      {"", ""},
      {"New York", "new york"},
      {"\xc3\x89"
       "COLE",
       "\xc3\xa9"
       "cole"},  // É
      {"\xd0\x9c\xd0\x9e\xd0\xa1\xd0\x9a\xd0\x92\xd0\x90",
       "\xd0\xbc\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0"},  // МОСКВА
      {"\xce\xa3", "\xcf\x83"},                              // Σ
      {"A\xff"
       "B\xc3",
       "a\xff"
       "b\xc3"},                         // invalid bytes kept
      {"\xe4\xb8\x96", "\xe4\xb8\x96"},  // no case
      // Every Latin-1 capital; the multiplication sign between them and the
      // sharp s, which has no capital there, stay as they are.
      {"ÀÁÂÃÄÅÆÇÈÉÊËÌÍÎÏÐÑÒÓÔÕÖ×ØÙÚÛÜÝÞß", "àáâãäåæçèéêëìíîïðñòóôõö×øùúûüýþß"},
      {"ZÜRICH", "zürich"},
      {"ΑΘΉΝΑ ΣΟΦΊΑ", "αθήνα σοφία"},  // Greek, accents kept; Σ is σ even at a word's end
      {"САНКТ-ПЕТЕРБУРГ Ёж", "санкт-петербург ёж"},
      {"ÖSTER\xc3"
       "REICH",
       "öster\xc3"
       "reich"},  // a cut sequence stays and the rest is lowered
  };
  for (const TextCase& c : lower) {
    EXPECT_EQ(ToLower(c.in), c.want) << Quote(c.in);
  }
  // White space at the ends goes, a run of it inside becomes one underscore, and a hyphen becomes
  // an underscore too, while dots stay. "a \t b\n c" thus gives a_b_c, and blank input gives an
  // empty slug.
  const std::vector<TextCase> slugs = {
      {" New York ", "new_york"},
      {"new-york", "new_york"},
      {"a \t b\n c", "a_b_c"},
      {"  ", ""},
      {"us.nyc-1", "us.nyc_1"},
      {"\xe3\x80\x80ZÜRICH Nord\xc2\xa0", "zürich_nord"},  // ideographic and no-break space trimmed
      {"ΆΓΙΟΣ  ΝΙΚΌΛΑΟΣ", "άγιοσ_νικόλαοσ"},
      {"Нижний-Новгород", "нижний_новгород"},
      {"X\xff Y", "x\xff_y"},
  };
  for (const TextCase& c : slugs) {
    EXPECT_EQ(Slug(c.in), c.want) << Quote(c.in);
  }
  struct FieldsCase {
    std::string in;
    std::vector<std::string> want;
  };
  // Runs of white space count as one separator and no empty field is produced, so blank input
  // gives an empty list, where Split by a comma gives one empty piece.
  const std::vector<FieldsCase> fields = {
      {"", {}},
      {" \t\n", {}},
      {"a", {"a"}},
      {"  new \t york ", {"new", "york"}},
      {"a\xc2\xa0"
       "b\xe3\x80\x80"
       "c",
       {"a", "b", "c"}},  // no-break and ideographic space
      {"a\xe2\x80\x8b"
       "b",
       {"a\xe2\x80\x8b"
        "b"}},  // zero width space is no white space
      {"x\xff y", {"x\xff", "y"}},
  };
  for (const FieldsCase& c : fields) {
    EXPECT_EQ(Fields(c.in), c.want) << Quote(c.in);
  }
}

TEST(Strings, Split) {
  struct Case {
    std::string text, sep;
    std::vector<std::string> want;
  };
  // Empty pieces are kept, so n separators give n+1 pieces. Matches are taken from the left
  // without overlap: in "aaa" the separator "aa" uses the first two letters, leaving "" and "a".
  // An empty separator cuts between code points, with an invalid byte as its own piece, and then
  // empty text gives no pieces at all.
  const std::vector<Case> cases = {
      {"a,b,c", ",", {"a", "b", "c"}},
      {"", ",", {""}},
      {"a,", ",", {"a", ""}},
      {",", ",", {"", ""}},
      {"abc", "x", {"abc"}},
      {"a--b--", "--", {"a", "b", ""}},
      {"aaa", "aa", {"", "a"}},
      {"abc", "", {"a", "b", "c"}},
      {"", "", {}},
      {"a\xe4\xb8\x96\xff"
       "b",
       "",
       {"a", "\xe4\xb8\x96", "\xff", "b"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Split(c.text, c.sep), c.want) << Quote(c.text) << " by " << Quote(c.sep);
  }
}

TEST(Strings, RedactSecret) {
  // The limit lies between 8 and 9 characters: four from each end of an 8-character secret would
  // show all of it, so up to there only the mask is returned, which also hides the length.
  const std::vector<TextCase> cases = {
      {"", "****"},
      {"abc", "****"},
      {"12345678", "****"},
      {"123456789", "1234...6789"},
      {"tok_abcdefghijklmnopqrstuvwxyz0123456789", "tok_...6789"},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(RedactSecret(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace talvoro::base
