// Text helpers: quoting, trimming, ASCII case, splitting, secret display.
#include "base/strings.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>

namespace talvoro::base {

namespace {

// Stands for undecodable input when it comes with length 1. A real U+FFFD in the text takes three
// bytes, so callers must test size and value together to tell the two apart.
constexpr char32_t kReplacement = 0xFFFD;
constexpr char kHexDigits[] = "0123456789abcdef";

// Surrogates and values above U+10FFFF have no UTF-8 form.
bool isScalar(char32_t c) { return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF); }

// Code points above U+009F that do not print: separators other than the
// space, format characters, private use, noncharacters and a few unassigned
// neighbours of those. Sorted closed ranges.
struct Range {
  char32_t lo, hi;
};
constexpr Range kNonPrinting[] = {
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},    {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x1680, 0x1680},    {0x2000, 0x200F},
    {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},    {0xFDD0, 0xFDEF},
    {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},  {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE00FF}, {0xE01F0, 0x10FFFF},
};

bool isPrint(char32_t c) {
  // Control characters are settled here and the rest of ASCII on the next line, so ordinary text
  // does not reach the table.
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  if (c < 0xA0) return true;
  if ((c & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF of every plane
  for (const Range& r : kNonPrinting) {
    if (c < r.lo) return true;
    if (c <= r.hi) return false;
  }
  return true;
}

// Writes exactly `digits` lower-case digits, highest first, padding with zeros: value 0xA with 2
// digits gives "0a". Higher bits that do not fit are dropped, so callers choose a width that holds
// the value.
void appendHex(std::string& out, uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHexDigits[(value >> shift) & 0xF]);
  }
}

void appendEscapedRune(std::string& out, char32_t c, char quote) {
  // Must come before the isPrint test, because the quote and the backslash are printable and would
  // be copied bare.
  if (c == static_cast<char32_t>(quote) || c == U'\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(c));
    return;
  }
  if (isPrint(c)) {
    AppendRune(out, c);
    return;
  }
  switch (c) {
    case U'\a':
      out += "\\a";
      return;
    case U'\b':
      out += "\\b";
      return;
    case U'\f':
      out += "\\f";
      return;
    case U'\n':
      out += "\\n";
      return;
    case U'\r':
      out += "\\r";
      return;
    case U'\t':
      out += "\\t";
      return;
    case U'\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (c < 0x20 || c == 0x7F) {
    out += "\\x";
    appendHex(out, c, 2);
  } else if (c < 0x10000) {
    out += "\\u";
    appendHex(out, c, 4);
  } else {
    out += "\\U";
    appendHex(out, c, 8);
  }
}

// The bounds can be narrowed for the second byte of a sequence, where UTF-8 allows less after some
// lead bytes.
bool isContinuation(unsigned char b, unsigned char lo = 0x80, unsigned char hi = 0xBF) { return b >= lo && b <= hi; }

// Start of the last UTF-8 sequence in a non-empty text.
DecodedRune decodeLastRune(std::string_view text) {
  size_t start = text.size() - 1;
  // A sequence has at most four bytes, so the search back over continuation bytes goes no further
  // than that, and stays inside shorter texts.
  size_t lowest = text.size() >= 4 ? text.size() - 4 : 0;
  while (start > lowest && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  DecodedRune d = DecodeRune(text.substr(start));
  // The sequence found must end exactly at the end of the text. For "a" followed by a stray 0x82
  // the search lands on "a", whose length 1 does not reach 2, so the last byte counts as invalid.
  if (start + d.size != text.size()) return {kReplacement, 1};
  return d;
}

}  // namespace

DecodedRune DecodeRune(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  // Size 0 for empty text means that a loop advancing by `size` has to test for empty itself.
  if (n == 0) return {kReplacement, 0};
  unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  // 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could only start overlong forms; all of
  // them fall through to the last return.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (n < 2 || !isContinuation(p[1])) return {kReplacement, 1};
    // C3 A9 gives 0x3 << 6 | 0x29, which is U+00E9.
    return {static_cast<char32_t>((b0 & 0x1F) << 6 | (p[1] & 0x3F)), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
    unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;  // no surrogates
    // Length 1 on failure lets callers step over just the lead byte and try again at the next one.
    // The size test comes first, so no byte past the end is read.
    if (n < 3 || !isContinuation(p[1], lo, hi) || !isContinuation(p[2])) return {kReplacement, 1};
    // E2 82 AC gives 0x2000 | 0x80 | 0x2C, which is U+20AC.
    return {static_cast<char32_t>((b0 & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F)), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    if (n < 4 || !isContinuation(p[1], lo, hi) || !isContinuation(p[2]) || !isContinuation(p[3])) {
      return {kReplacement, 1};
    }
    return {static_cast<char32_t>((b0 & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F)), 4};
  }
  return {kReplacement, 1};
}

// The reverse of DecodeRune: the lead byte carries the length and the top bits, and each following
// byte six more bits. U+00E9 becomes C3 A9.
void AppendRune(std::string& out, char32_t c) {
  if (!isScalar(c)) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string Quote(std::string_view text) {
  std::string out;
  // Room for the text and its two quotes; escapes make the string grow beyond that.
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    DecodedRune d = DecodeRune(text);
    // The length tells a bad byte from a real U+FFFD, which has length 3 and is printed as it is.
    if (d.size == 1 && d.rune == kReplacement) {
      // A byte that starts no valid sequence is shown as itself.
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[0]), 2);
    } else {
      appendEscapedRune(out, d.rune, '"');
    }
    text.remove_prefix(d.size);
  }
  out.push_back('"');
  return out;
}

std::string QuoteRune(char32_t c) {
  if (!isScalar(c)) c = kReplacement;
  std::string out = "'";
  appendEscapedRune(out, c, '\'');
  out.push_back('\'');
  return out;
}

bool IsSpaceRune(char32_t c) {
  switch (c) {
    case U' ':
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+2000 to U+200A are the spaces of various widths; the zero-width U+200B is not one of
      // them.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Returns a view into the same bytes, so the result lives only as long as the text passed in.
std::string_view TrimSpace(std::string_view text) {
  while (!text.empty()) {
    DecodedRune d = DecodeRune(text);
    // An invalid byte stops the trimming: a lone 0xA0 is not the no-break space U+00A0, which is
    // encoded as C2 A0.
    if (d.size == 1 && d.rune == kReplacement) break;
    if (!IsSpaceRune(d.rune)) break;
    text.remove_prefix(d.size);
  }
  while (!text.empty()) {
    DecodedRune d = decodeLastRune(text);
    if (d.size == 1 && d.rune == kReplacement) break;
    if (!IsSpaceRune(d.rune)) break;
    text.remove_suffix(d.size);
  }
  return text;
}

std::string ToLowerASCII(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    // Bytes of multi-byte UTF-8 sequences all lie outside A-Z, so they pass through unchanged.
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

std::string ToLower(std::string_view text) {
  // Loaded once and kept for the life of the process.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  std::string out;
  // Only a first guess, since a lower-case letter can take a different number of bytes than its
  // capital.
  out.reserve(text.size());
  while (!text.empty()) {
    DecodedRune d = DecodeRune(text);
    if (d.size == 1 && d.rune == kReplacement) {
      // A byte that is not UTF-8 stays as it is.
      out.push_back(text.front());
    } else if (d.rune < 0x80) {
      char ch = text.front();
      out.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch);
    } else if (utf8 != locale_t{}) {
      AppendRune(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(d.rune), utf8)));
    } else {
      out.append(text.substr(0, d.size));
    }
    text.remove_prefix(d.size);
  }
  return out;
}

std::vector<std::string> Fields(std::string_view text) {
  std::vector<std::string> fields;
  std::string current;
  bool inField = false;
  while (!text.empty()) {
    DecodedRune d = DecodeRune(text);
    // Invalid bytes are not space, so they stay inside the word around them.
    bool space = !(d.size == 1 && d.rune == kReplacement) && IsSpaceRune(d.rune);
    if (space) {
      if (inField) fields.push_back(std::move(current));
      // A moved-from string has an unspecified value; clearing it makes it fit for the next word.
      current.clear();
      inField = false;
    } else {
      current.append(text.substr(0, d.size));
      inField = true;
    }
    text.remove_prefix(d.size);
  }
  // The last word has no space after it to push it.
  if (inField) fields.push_back(std::move(current));
  return fields;
}

std::string Slug(std::string_view text) {
  // Lower-casing and the dash replacement work on the whole text, and the spaces are joined
  // afterwards: " New  York-City " becomes "new  york_city", then the words "new" and "york_city",
  // and at last "new_york_city".
  std::string lowered = ToLower(TrimSpace(text));
  std::replace(lowered.begin(), lowered.end(), '-', '_');
  std::string out;
  for (const std::string& word : Fields(lowered)) {
    // Words are never empty, so an empty `out` can only mean the first word.
    if (!out.empty()) out += '_';
    out += word;
  }
  return out;
}

std::string ToUpperASCII(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // ASCII folding keeps the byte count, so texts of different length cannot match.
  if (a.size() != b.size()) return false;
  auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::vector<std::string> Split(std::string_view text, std::string_view sep) {
  std::vector<std::string> parts;
  // Needs its own branch because find with an empty separator matches at 0 every time and the loop
  // below would never end. An empty text gives no pieces here.
  if (sep.empty()) {
    while (!text.empty()) {
      size_t n = DecodeRune(text).size;
      parts.emplace_back(text.substr(0, n));
      text.remove_prefix(n);
    }
    return parts;
  }
  for (;;) {
    size_t at = text.find(sep);
    if (at == std::string_view::npos) break;
    parts.emplace_back(text.substr(0, at));
    // Continues after the separator, so matches do not overlap: "aaa" split by "aa" gives "" and
    // "a".
    text.remove_prefix(at + sep.size());
  }
  // The rest after the last separator is added even when empty, which gives "a,b," its third
  // piece.
  parts.emplace_back(text);
  return parts;
}

std::string RedactSecret(std::string_view text) {
  // At eight bytes the first four and the last four together would show the whole secret. Nine
  // bytes are the shortest that hide something: "abcdefghi" gives "abcd...fghi".
  if (text.size() <= 8) return "****";
  std::string out(text.substr(0, 4));
  out += "...";
  out += text.substr(text.size() - 4);
  return out;
}

}  // namespace talvoro::base
