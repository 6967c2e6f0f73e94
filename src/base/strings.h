// Text helpers: quoting for messages, trimming, ASCII case, splitting and
// the display form of secrets.
//
// Texts are byte strings that are usually UTF-8; nothing here throws on
// invalid UTF-8. For prefixes and suffixes use std::string_view's
// starts_with/ends_with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace talvoro::base {

// The text in double quotes with backslash escapes, as messages print a %q
// value: `"` and `\` escaped; \a \b \f \n \r \t \v; other control bytes and
// DEL as \x..; printable UTF-8 kept as it is; bytes that are not valid UTF-8
// as \x..; code points that do not print (C1 controls, separators other than
// the space, format characters, private use) as \u.... or \U.........
std::string Quote(std::string_view text);

// One character in single quotes with the same escapes (`'` is escaped, `"`
// is not). A value that is not a Unicode scalar value prints as U+FFFD.
std::string QuoteRune(char32_t c);

// Whether the code point is Unicode white space (ASCII space, \t \n \v \f \r,
// U+0085, U+00A0 and the space separators).
bool IsSpaceRune(char32_t c);

// The text without leading and trailing white space (IsSpaceRune).
std::string_view TrimSpace(std::string_view text);

// Only A-Z change; other bytes are kept.
std::string ToLowerASCII(std::string_view text);
std::string ToUpperASCII(std::string_view text);
// Equal when A-Z and a-z are taken as the same; other bytes compare exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Every code point lower-cased by the Unicode simple case mapping (as the
// C.UTF-8 locale has it; only A-Z when that locale is missing). Bytes that
// are not valid UTF-8 are kept as they are.
std::string ToLower(std::string_view text);

// The pieces between runs of white space (IsSpaceRune), none of them
// empty: "  a \t b " gives {"a", "b"}, a blank text gives {}.
std::vector<std::string> Fields(std::string_view text);

// A name in the form names are matched in: lower-cased (ToLower), trimmed,
// every "-" read as "_", and the words between runs of white space joined
// by "_". " New York " and "new-york" both give "new_york". One rule for
// the names a user types and the names a server list holds, so that the
// two meet whatever their letters.
std::string Slug(std::string_view text);

// Splits around every `sep`: n separators give n+1 pieces, so "" gives {""}
// and "a," gives {"a", ""}. An empty `sep` splits after each UTF-8 sequence
// (an invalid byte is a piece of its own).
std::vector<std::string> Split(std::string_view text, std::string_view sep);

// How a secret (token, session id, password) is shown: more than eight
// bytes give the first four bytes, "..." and the last four; eight bytes or
// fewer (the empty text too) give "****". Callers that trim first, or show
// an empty value as empty, do so before calling.
std::string RedactSecret(std::string_view text);

// Decodes one UTF-8 sequence at the start of `text` (not empty). Returns the
// code point and its length; an invalid or truncated sequence, an overlong
// form, a surrogate or a value above U+10FFFF gives U+FFFD with length 1.
struct DecodedRune {
  char32_t rune;
  size_t size;
};
DecodedRune DecodeRune(std::string_view text);

// Appends the UTF-8 form of `c` (U+FFFD for a value that is not a scalar).
void AppendRune(std::string& out, char32_t c);

}  // namespace talvoro::base
