// Addresses and URLs: parsing and writing of IP addresses, prefixes,
// host:port pairs and URLs.
#include "base/net.h"

#include <algorithm>
#include <charconv>

#include "base/strings.h"

namespace talvoro::base {
namespace {

// IPv6 groups are written in lower case, percent escapes in upper case. setPath and setFragment
// compare against escape(), so an input with lower case escapes counts as different and is kept in
// its raw form.
constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// ---------------------------------------------------------------------------
// IP addresses

Error addrError(std::string_view in, std::string_view msg, std::string_view at = {}) {
  if (!at.empty()) {
    return Error(fmt::format("ParseAddr({}): {} (at {})", Quote(in), msg, Quote(at)), Code::kInvalidArgument);
  }
  return Error(fmt::format("ParseAddr({}): {}", Quote(in), msg), Code::kInvalidArgument);
}

// Reads the dotted quad in `s` (a part of `in`, which the messages quote)
// into four bytes.
Result<void> parseIPv4Fields(std::string_view in, std::string_view s, uint8_t* fields) {
  int val = 0;
  int pos = 0;
  int digits = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      // A second digit after a lone 0 is refused, so "0" passes and "01" does not. This keeps out
      // forms that some other parsers read as octal.
      if (digits == 1 && val == 0) return addrError(in, "IPv4 field has octet with leading zero");
      val = val * 10 + (c - '0');
      ++digits;
      if (val > 255) return addrError(in, "IPv4 field has value >255");
    } else if (c == '.') {
      // .1.2.3, 1.2.3. and 1..2.3
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
        return addrError(in, "IPv4 field must have at least one digit", s.substr(i));
      }
      // Three dots have already been seen, so a fourth would lead to a fifth field and a write
      // past the four bytes.
      if (pos == 3) return addrError(in, "IPv4 address too long");
      fields[pos++] = static_cast<uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return addrError(in, "unexpected character", s.substr(i));
    }
  }
  // The last field has no dot after it and is stored here. "1.2.3" arrives with pos 2 and is
  // refused, as is an empty text with pos 0.
  if (pos < 3) return addrError(in, "IPv4 address too short");
  fields[3] = static_cast<uint8_t>(val);
  return Ok();
}

Result<IPAddr> parseIPv4(std::string_view in) {
  std::array<uint8_t, 4> fields{};
  TRY(parseIPv4Fields(in, in, fields.data()));
  return AddrFrom4(fields);
}

// Reads groups from left to right into `ip`, packed without a gap, and remembers where "::" stood.
// The bytes after that point are moved to the end once the total length is known. The zone is cut
// off first, because its text follows no address syntax.
Result<IPAddr> parseIPv6(std::string_view in) {
  std::string_view s = in;
  std::string_view zone;
  if (size_t pct = s.find('%'); pct != std::string_view::npos) {
    zone = s.substr(pct + 1);
    s = s.substr(0, pct);
    if (zone.empty()) return addrError(in, "zone must be a non-empty string");
  }

  std::array<uint8_t, 16> ip{};
  int ellipsis = -1;  // byte position of the ::
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    // A bare "::" has to return here, since the loop below demands at least one digit in each
    // field.
    if (s.empty()) return IPv6Unspecified().WithZone(zone);
  }

  int i = 0;
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    // Collects one hex group and leaves `off` at the first character that is not a hex digit. That
    // character then decides between an IPv4 tail, a colon and an error.
    for (; off < s.size(); ++off) {
      char c = s[off];
      if (c >= '0' && c <= '9') {
        acc = (acc << 4) + static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        acc = (acc << 4) + static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        acc = (acc << 4) + static_cast<uint32_t>(c - 'A' + 10);
      } else {
        break;
      }
      if (off > 3) return addrError(in, "each group must have 4 or less digits", s);
      if (acc > 0xffff) return addrError(in, "IPv6 field has value >=2^16", s);
    }
    if (off == 0) return addrError(in, "each colon-separated field must have at least one digit", s);

    // A field followed by a dot starts an embedded IPv4 tail.
    if (off < s.size() && s[off] == '.') {
      // Without "::" the dotted quad must fill bytes 12 to 15, so exactly six groups have to come
      // before it. With "::" its place is settled by the later shift.
      if (ellipsis < 0 && i != 12) {
        return addrError(in, "embedded IPv4 address must replace the final 2 fields of the address", s);
      }
      if (i + 4 > 16) {
        return addrError(in, "too many hex fields to fit an embedded IPv4 at the end of the address", s);
      }
      // Parses again from the start of the field, since its digits were read as hex above but are
      // decimal in a dotted quad. The quad must use up all the remaining text.
      TRY(parseIPv4Fields(in, s, ip.data() + i));
      s = {};
      i += 4;
      break;
    }

    // Network byte order: the high byte of the group comes first.
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;

    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return addrError(in, "unexpected character, want colon", s);
    // Refuses a single trailing colon as in "1:2:", and makes the look at s[0] after the removal
    // below valid.
    if (s.size() == 1) return addrError(in, "colon must be followed by more characters", s);
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return addrError(in, "multiple :: in address", s);
      // The gap starts at the current byte position. For "fe80::1" that is 2, after the one group
      // already stored. A second "::" would make the lengths of the gaps ambiguous.
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }

  // Reached with text left when sixteen bytes are full but the input goes on, as with a ninth
  // group.
  if (!s.empty()) return addrError(in, "trailing garbage after address", s);

  if (i < 16) {
    if (ellipsis < 0) return addrError(in, "address string too short");
    // Opens the gap. For "fe80::1", i is 4 and ellipsis is 2, so n is 12: bytes 3 and 2 move to 15
    // and 14, and bytes 2 to 13 become zero. Copying from the back keeps a source byte from being
    // overwritten before it is moved.
    int n = 16 - i;
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    std::fill(ip.begin() + ellipsis, ip.begin() + ellipsis + n, 0);
  } else if (ellipsis >= 0) {
    return addrError(in, "the :: must expand to at least one field of zeros");
  }
  // WithZone with an empty zone leaves the address without one, so no separate case is needed.
  return AddrFrom16(ip).WithZone(zone);
}

// Sixteen characters hold any 32-bit unsigned value, which has at most ten digits. to_chars writes
// no terminating null, hence the explicit end pointer.
void appendDecimal(std::string& out, unsigned value) {
  char buf[16];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

// Writes a group without leading zeros: 0x0db8 gives "db8". The test for shift 0 makes sure that a
// zero group still gives "0".
void appendHex16(std::string& out, unsigned value) {
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned digit = (value >> shift) & 0xf;
    if (digit != 0 || started || shift == 0) {
      out += kLowerHex[digit];
      started = true;
    }
  }
}

void appendDottedQuad(std::string& out, const uint8_t* b) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out += '.';
    appendDecimal(out, b[i]);
  }
}

}  // namespace

// Stores IPv4 in the last four bytes behind ff ff, the same layout as the IPv4-mapped IPv6 form.
// Only kind_ tells the two apart, which lets As4 and the printing code read bytes 12 to 15 for
// both.
IPAddr AddrFrom4(const std::array<uint8_t, 4>& bytes) {
  IPAddr a;
  a.kind_ = IPAddr::Kind::k4;
  a.bytes_[10] = 0xff;
  a.bytes_[11] = 0xff;
  std::copy(bytes.begin(), bytes.end(), a.bytes_.begin() + 12);
  return a;
}

// The result is IPv6 even when the bytes hold a mapped IPv4 address; call Unmap to turn such an
// address into plain IPv4.
IPAddr AddrFrom16(const std::array<uint8_t, 16>& bytes) {
  IPAddr a;
  a.kind_ = IPAddr::Kind::k6;
  a.bytes_ = bytes;
  return a;
}

IPAddr IPv4Unspecified() { return AddrFrom4({0, 0, 0, 0}); }
IPAddr IPv6Unspecified() { return AddrFrom16({}); }
IPAddr IPv6Loopback() {
  std::array<uint8_t, 16> b{};
  b[15] = 1;
  return AddrFrom16(b);
}

Result<IPAddr> ParseAddr(std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '.':
        return parseIPv4(text);
      case ':':
        return parseIPv6(text);
      case '%':
        // Most likely an IPv6 address with a zone whose address is missing.
        return addrError(text, "missing IPv6 address");
      default:
        break;
    }
  }
  return addrError(text, "unable to parse IP");
}

// True only for IPv6 addresses in ::ffff:0:0/96; a plain IPv4 address has the same bytes but
// returns false here.
bool IPAddr::Is4In6() const {
  if (kind_ != Kind::k6) return false;
  for (int i = 0; i < 10; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[10] == 0xff && bytes_[11] == 0xff;
}

// Turns a mapped address into plain IPv4 and returns everything else unchanged. A zone on the
// mapped address is lost, because the result is built anew from four bytes.
IPAddr IPAddr::Unmap() const {
  if (!Is4In6()) return *this;
  return AddrFrom4(As4());
}

// An invalid address has length 0, so it never has the same length as an IPv4 or IPv6 one.
int IPAddr::BitLen() const {
  switch (kind_) {
    case Kind::k4:
      return 32;
    case Kind::k6:
      return 128;
    case Kind::kInvalid:
      break;
  }
  return 0;
}

// Returns a copy; the address itself does not change. IPv4 and invalid addresses cannot carry a
// zone and come back as they are. An empty zone removes the present one.
IPAddr IPAddr::WithZone(std::string_view zone) const {
  if (kind_ != Kind::k6) return *this;
  IPAddr a = *this;
  a.zone_ = std::string(zone);
  return a;
}

bool IPAddr::IsLoopback() const {
  IPAddr a = Unmap();
  if (a.Is4()) return a.bytes_[12] == 127;
  if (a.Is6()) return a.bytes_ == IPv6Loopback().bytes_;
  return false;
}

// Compares with the two fixed addresses directly, without the Unmap step that the neighbouring
// checks start with.
bool IPAddr::IsUnspecified() const { return *this == IPv4Unspecified() || *this == IPv6Unspecified(); }

bool IPAddr::IsPrivate() const {
  IPAddr a = Unmap();
  const auto& b = a.bytes_;
  if (a.Is4()) {
    return b[12] == 10 || (b[12] == 172 && (b[13] & 0xf0) == 16) || (b[12] == 192 && b[13] == 168);
  }
  // The IPv6 unique local range fc00::/7: dropping the lowest bit accepts first bytes 0xfc and
  // 0xfd.
  if (a.Is6()) return (b[0] & 0xfe) == 0xfc;
  return false;
}

bool IPAddr::IsLinkLocalUnicast() const {
  IPAddr a = Unmap();
  const auto& b = a.bytes_;
  if (a.Is4()) return b[12] == 169 && b[13] == 254;
  // This is fe80::/10. The ten fixed bits are the whole first byte and the top two bits of the
  // second, which may thus run from 0x80 to 0xbf.
  if (a.Is6()) return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
  return false;
}

bool IPAddr::IsMulticast() const {
  IPAddr a = Unmap();
  const auto& b = a.bytes_;
  if (a.Is4()) return (b[12] & 0xf0) == 0xe0;
  if (a.Is6()) return b[0] == 0xff;
  return false;
}

std::array<uint8_t, 4> IPAddr::As4() const {
  if (!Is4() && !Is4In6()) return {};
  return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]};
}

// Returns the network of the given length with host bits cleared and the zone dropped. A negative
// length is an error for every address, while an invalid address with another length gives a
// default IPPrefix and no error.
Result<IPPrefix> IPAddr::Prefix(int bits) const {
  if (bits < 0) return Error("negative Prefix bits", Code::kInvalidArgument);
  if (kind_ == Kind::kInvalid) return IPPrefix();
  if (bits > BitLen()) {
    return Error(fmt::format("prefix length {} too large for IPv{}", bits, Is4() ? 4 : 6), Code::kInvalidArgument);
  }
  IPAddr masked = WithZone("");
  int offset = Is4() ? 96 : 0;  // IPv4 bytes sit at the end
  for (int i = 0; i < 16; ++i) {
    int keep = std::clamp(bits + offset - i * 8, 0, 8);
    masked.bytes_[i] &= static_cast<uint8_t>(0xff00u >> keep);
  }
  return PrefixFrom(masked, bits);
}

// Writes the short text form: IPv4 as a dotted quad, mapped addresses as "::ffff:" with a dotted
// quad, and other IPv6 addresses as lower case groups with one zero run shortened to "::". The
// zone, if set, follows a '%'.
std::string IPAddr::String() const {
  std::string out;
  switch (kind_) {
    case Kind::kInvalid:
      return "invalid IP";
    case Kind::k4:
      appendDottedQuad(out, bytes_.data() + 12);
      return out;
    case Kind::k6:
      break;
  }
  if (Is4In6()) {
    out = "::ffff:";
    appendDottedQuad(out, bytes_.data() + 12);
  } else {
    auto group = [&](int i) { return (unsigned(bytes_[2 * i]) << 8) | bytes_[2 * i + 1]; };
    // The longest run of at least two zero groups, the first on a tie.
    int zeroStart = -1, zeroEnd = -1;
    for (int i = 0; i < 8; ++i) {
      int j = i;
      while (j < 8 && group(j) == 0) ++j;
      // The strict comparison keeps the first of equal runs, so 1:0:0:2:0:0:3:4 is written as
      // 1::2:0:0:3:4. Starts inside a run already seen give a shorter length and cannot replace
      // it.
      if (j - i >= 2 && j - i > zeroEnd - zeroStart) {
        zeroStart = i;
        zeroEnd = j;
      }
    }
    for (int i = 0; i < 8; ++i) {
      if (i == zeroStart) {
        out += "::";
        // Jumps to the first group after the run, which is written below without another colon
        // because "::" already separates it. A run that reaches the end leaves nothing more to
        // write.
        i = zeroEnd;
        if (i >= 8) break;
      } else if (i > 0) {
        out += ':';
      }
      appendHex16(out, group(i));
    }
  }
  if (!zone_.empty()) {
    out += '%';
    out += zone_;
  }
  return out;
}

// ---------------------------------------------------------------------------
// IP prefixes

IPPrefix PrefixFrom(const IPAddr& addr, int bits) {
  IPPrefix p;
  if (!addr.IsValid() || bits < 0 || bits > addr.BitLen()) return p;
  p.addr_ = addr.WithZone("");
  p.bits_ = bits;
  return p;
}

// Splits at the last '/', parses the address with ParseAddr and then checks the length against the
// address family. An error from ParseAddr is put inside this function's own message. Host bits are
// kept as written.
Result<IPPrefix> ParsePrefix(std::string_view text) {
  auto fail = [&](std::string_view msg) {
    return Error(fmt::format("netip.ParsePrefix({}): {}", Quote(text), msg), Code::kInvalidArgument);
  };
  size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return fail("no '/'");
  Result<IPAddr> addr = ParseAddr(text.substr(0, slash));
  if (!addr.ok()) return fail(addr.error().message());
  if (addr->Is6() && !addr->Zone().empty()) return fail("IPv6 zones cannot be present in a prefix");

  std::string_view bitsText = text.substr(slash + 1);
  // Decimal digits only: no sign, no leading zeros.
  auto badBits = [&] { return fail(fmt::format("bad bits after slash: {}", Quote(bitsText))); };
  // Catches "+8", "-1" and "08" before the number is read. A single character skips this test, so
  // "0" is allowed and a lone sign is left for from_chars to refuse.
  if (bitsText.size() > 1 && (bitsText[0] < '1' || bitsText[0] > '9')) return badBits();
  int64_t bits = 0;
  auto [end, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  // The end pointer must reach the end of the text, or "8x" would pass as 8. Values too large for
  // int64_t fail through ec and count as bad bits, while 999 is read fine and fails the range
  // check below.
  if (bitsText.empty() || ec != std::errc() || end != bitsText.data() + bitsText.size() || bits < 0) {
    return badBits();
  }
  if (bits > addr->BitLen()) return fail("prefix length out of range");
  return PrefixFrom(*addr, static_cast<int>(bits));
}

IPPrefix IPPrefix::Masked() const {
  if (!IsValid()) return {};
  Result<IPPrefix> p = addr_.Prefix(bits_);
  return p.ok() ? *p : IPPrefix();
}

bool IPPrefix::Contains(const IPAddr& addr) const {
  // The families must match: an IPv4 prefix does not contain the mapped IPv6 form of an address,
  // so callers who want that have to Unmap first. An address with a zone is never contained.
  if (!IsValid() || !addr.Zone().empty() || addr.BitLen() != addr_.BitLen()) return false;
  std::array<uint8_t, 16> a = addr.As16();
  std::array<uint8_t, 16> p = addr_.As16();
  // Counts the bits still to compare, going down by 8 for each byte. IPv4 starts with 96 more for
  // the fixed bytes in front. For a /20 that makes 116, and after fourteen full bytes the last 4
  // bits are compared with mask 0xf0.
  int total = (addr_.Is4() ? 96 : 0) + bits_;
  for (int i = 0; i < 16 && total > 0; ++i, total -= 8) {
    uint8_t mask = static_cast<uint8_t>(0xff00u >> std::min(total, 8));
    if ((a[i] & mask) != (p[i] & mask)) return false;
  }
  return true;
}

std::string IPPrefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return fmt::format("{}/{}", addr_.String(), bits_);
}

// ---------------------------------------------------------------------------
// host:port

Result<HostPort> SplitHostPort(std::string_view hostport) {
  auto fail = [&](std::string_view why) {
    std::string text = hostport.empty() ? std::string(why) : fmt::format("address {}: {}", hostport, why);
    return Error(std::move(text), Code::kInvalidArgument);
  };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";

  size_t colon = hostport.rfind(':');
  // Also handles an empty input, so hostport[0] below is always there.
  if (colon == std::string_view::npos) return fail(kMissingPort);

  HostPort out;
  size_t noOpenFrom = 0;   // no '[' may appear from here on
  size_t noCloseFrom = 0;  // no ']' may appear from here on
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    // Must come before the next check, which reads the character after the ']'.
    if (end + 1 == hostport.size()) return fail(kMissingPort);
    if (end + 1 != colon) {
      // ']' is not followed by the last colon.
      return fail(hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    out.host = std::string(hostport.substr(1, end - 1));
    // Skips the brackets already accepted when looking for stray ones. For "[::1]:80" the search
    // for '[' starts at 1 and that for ']' at 5, so a second '[' inside the brackets is still
    // found.
    noOpenFrom = 1;
    noCloseFrom = end + 1;
  } else {
    out.host = std::string(hostport.substr(0, colon));
    if (out.host.find(':') != std::string::npos) return fail(kTooManyColons);
  }
  if (hostport.find('[', noOpenFrom) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.find(']', noCloseFrom) != std::string_view::npos) return fail("unexpected ']' in address");
  out.port = std::string(hostport.substr(colon + 1));
  return out;
}

// Adds brackets when the host holds a colon, so that SplitHostPort can find the port again. A host
// that already has brackets and a colon would get a second pair; pass it without them.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Accepts decimal ports from 1 to 65535. A character that is not a digit sets the value to 0, so
// it fails the same range check as "0" and an empty text. Leading zeros are allowed: "080" is 80.
Result<uint16_t> ParsePort(std::string_view text) {
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      value = 0;
      break;
    }
    // Stops growing once out of range, so no length overflows it.
    if (value <= 65535) value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value < 1 || value > 65535) {
    return Error(fmt::format("invalid port {}", Quote(text)), Code::kInvalidArgument);
  }
  return static_cast<uint16_t>(value);
}

// ---------------------------------------------------------------------------
// URLs

namespace {

// Where a text is escaped or unescaped; each part of a URL allows a
// different set of characters as they are.
enum class Encoding {
  kPath,
  kPathSegment,
  kHost,
  kZone,
  kUserPassword,
  kQueryComponent,
  kFragment,
};

bool isAlnum(uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The caller must have checked the character with isHex; anything else gives a meaningless number.
uint8_t unhex(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  return static_cast<uint8_t>(c - 'A' + 10);
}

// Decides for one byte whether escape() must write it as %XX; unescape and validEncoded use the
// same answer to judge input. Letters, digits and "-_.~" stay as they are in every mode. Bytes
// that no case lists, among them '%', space and all non-ASCII bytes, are escaped.
bool shouldEscape(uint8_t c, Encoding mode) {
  if (isAlnum(c)) return false;
  if (mode == Encoding::kHost || mode == Encoding::kZone) {
    // Sub-delimiters, ':' and the brackets of host:port and [ipv6]:port,
    // and the few characters left that a host could not escape at all.
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        // The path is handled as a whole, so only '?' would end it.
        case Encoding::kPath:
          return c == '?';
        case Encoding::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        // ':' separates the user name from the password.
        case Encoding::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Encoding::kQueryComponent:
          return true;
        case Encoding::kFragment:
          return false;
        case Encoding::kHost:
        case Encoding::kZone:
          // '/', '?' and '@' end up here for a host or zone and are escaped; the other characters
          // in this group were already accepted above.
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Encoding::kFragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

std::string escape(std::string_view s, Encoding mode) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // The unsigned copy matters where char is signed: a byte such as 0xC3 must index the hex table
    // with 12 and 3, not with a negative number.
    auto c = static_cast<uint8_t>(ch);
    if (c == ' ' && mode == Encoding::kQueryComponent) {
      // A real '+' is escaped as %2B in this mode, so unescape can turn each '+' back into a space
      // without doubt.
      out += '+';
    } else if (shouldEscape(c, mode)) {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

Error escapeError(std::string_view s) {
  return Error(fmt::format("invalid URL escape {}", Quote(s)), Code::kInvalidArgument);
}

// Works in two passes: the first checks every escape and, for hosts and zones, every plain ASCII
// character; the second decodes. All errors come from the first pass, so no partly decoded text is
// returned.
Result<std::string> unescape(std::string_view s, Encoding mode) {
  bool changes = false;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c == '%') {
      changes = true;
      // Both hex digits must lie inside the text, so "%4" at the end fails. substr cuts the quoted
      // part to what is there.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return escapeError(s.substr(i, 3));
      std::string_view seq = s.substr(i, 3);
      // A host may escape only non-ASCII bytes, and "%25" (a percent sign)
      // before an IPv6 zone.
      if (mode == Encoding::kHost && unhex(s[i + 1]) < 8 && seq != "%25") return escapeError(seq);
      if (mode == Encoding::kZone) {
        // A zone may escape only bytes it could also hold as they are (and
        // the space that some systems put in interface names).
        auto v = static_cast<uint8_t>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
        if (seq != "%25" && v != ' ' && shouldEscape(v, Encoding::kHost)) return escapeError(seq);
      }
      i += 3;
    } else {
      if (c == '+' && mode == Encoding::kQueryComponent) changes = true;
      if ((mode == Encoding::kHost || mode == Encoding::kZone) && c < 0x80 && shouldEscape(c, mode)) {
        return Error(fmt::format("invalid character {} in host name", Quote(s.substr(i, 1))), Code::kInvalidArgument);
      }
      ++i;
    }
  }
  if (!changes) return std::string(s);

  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // No bounds or digit check is needed here, because the first pass has accepted each '%' with
      // its two hex digits.
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && mode == Encoding::kQueryComponent) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Whether `s` is an acceptable encoded form for the mode: escapes, the
// characters the mode leaves as they are, and the sub-delimiters (plus ':',
// '@' and brackets) that browsers also leave alone.
bool validEncoded(std::string_view s, Encoding mode) {
  for (char ch : s) {
    switch (ch) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%':
        break;
      default:
        if (shouldEscape(static_cast<uint8_t>(ch), mode)) return false;
    }
  }
  return true;
}

// ":digits" or nothing.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Checks the text before decoding, hence '%' is allowed. '@' is allowed too, since parseAuthority
// splits at the last one.
bool validUserinfo(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<uint8_t>(ch);
    if (isAlnum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Splits "scheme:rest". A text that does not start with a valid scheme has
// none; a leading ':' is an error.
Result<std::pair<std::string, std::string_view>> getScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme", Code::kInvalidArgument);
      return std::pair<std::string, std::string_view>(std::string(raw.substr(0, i)), raw.substr(i + 1));
    }
    break;
  }
  return std::pair<std::string, std::string_view>(std::string(), raw);
}

// Returns the host with its port and brackets still attached, but with escapes decoded. Hostname
// and Port take it apart later. An empty host is accepted.
Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // An IP literal: "[fe80::1]", "[fe80::1%25en0]", "[fe80::1]:80".
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error("missing ']' in host", Code::kInvalidArgument);
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      return Error(fmt::format("invalid port {} after host", Quote(colonPort)), Code::kInvalidArgument);
    }
    std::string unescaped;
    // "%25" starts the zone, which allows more escapes than the address.
    if (size_t zone = host.substr(0, close).find("%25"); zone != std::string_view::npos) {
      TRY_ASSIGN(std::string addr, unescape(host.substr(0, zone), Encoding::kHost));
      // The "%25" is part of this piece and decodes to a single '%', so "fe80::1%25en0" becomes
      // "fe80::1%en0", the form that ParseAddr reads.
      TRY_ASSIGN(std::string zoneText, unescape(host.substr(zone, close - zone), Encoding::kZone));
      TRY_ASSIGN(std::string rest, unescape(host.substr(close), Encoding::kHost));
      unescaped = addr + zoneText + rest;
    } else {
      TRY_ASSIGN(unescaped, unescape(host, Encoding::kHost));
    }
    // Brackets hold IPv6 addresses only (IPv4-mapped ones included). Host
    // escapes never produce ASCII, so the brackets are where they were.
    std::string_view literal(unescaped);
    literal = literal.substr(1, literal.rfind(']') - 1);
    Result<IPAddr> addr = ParseAddr(literal);
    if (!addr.ok()) return Wrap(addr.error(), "invalid host");
    if (addr->Is4()) return Error("invalid IP-literal", Code::kInvalidArgument);
    return unescaped;
  }
  // Only the text from the last colon on is checked as a port, and the host is then decoded as a
  // whole.
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      return Error(fmt::format("invalid port {} after host", Quote(colonPort)), Code::kInvalidArgument);
    }
  }
  return unescape(host, Encoding::kHost);
}

Result<void> parseAuthority(std::string_view authority, URL& url) {
  // The last '@' ends the user part, so "a@b@host" has the user "a@b" and the host "host".
  // Userinfo::String later writes that name as "a%40b".
  size_t at = authority.rfind('@');
  std::string_view hostText = at == std::string_view::npos ? authority : authority.substr(at + 1);
  TRY_ASSIGN(url.host, parseHost(hostText));
  if (at == std::string_view::npos) return Ok();

  std::string_view info = authority.substr(0, at);
  if (!validUserinfo(info)) return Error("net/url: invalid userinfo", Code::kInvalidArgument);
  Userinfo user;
  // The first colon ends the user name, and any later ones belong to the password: "u:p:q" gives
  // "u" and "p:q". Splitting before decoding lets %3A put a colon in the name. password_set keeps
  // "u:" apart from "u".
  size_t colon = info.find(':');
  TRY_ASSIGN(user.username, unescape(info.substr(0, colon), Encoding::kUserPassword));
  if (colon != std::string_view::npos) {
    TRY_ASSIGN(user.password, unescape(info.substr(colon + 1), Encoding::kUserPassword));
    user.password_set = true;
  }
  url.user = std::move(user);
  return Ok();
}

Result<void> setPath(URL& url, std::string_view p) {
  TRY_ASSIGN(url.path, unescape(p, Encoding::kPath));
  // raw_path is kept only when the standard encoding of the path would differ from the input.
  // "/a%2Fb" decodes to "/a/b", which would be written with a plain slash, so the original has to
  // be remembered. For "/a%20b" both forms agree and raw_path stays empty.
  url.raw_path = escape(url.path, Encoding::kPath) == p ? std::string() : std::string(p);
  return Ok();
}

Result<void> setFragment(URL& url, std::string_view f) {
  TRY_ASSIGN(url.fragment, unescape(f, Encoding::kFragment));
  // Same rule as for raw_path: empty means that escaping the fragment gives back the input.
  url.raw_fragment = escape(url.fragment, Encoding::kFragment) == f ? std::string() : std::string(f);
  return Ok();
}

// Everything of a URL but its fragment.
Result<URL> parseWithoutFragment(std::string_view raw) {
  if (std::any_of(raw.begin(), raw.end(), [](char c) { return static_cast<uint8_t>(c) < 0x20 || c == 0x7f; })) {
    return Error("net/url: invalid control character in URL", Code::kInvalidArgument);
  }
  URL url;
  if (raw == "*") {
    url.path = "*";
    return url;
  }
  TRY_ASSIGN(auto schemeRest, getScheme(raw));
  url.scheme = ToLowerASCII(schemeRest.first);
  std::string_view rest = schemeRest.second;

  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    url.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  bool rooted = !rest.empty() && rest[0] == '/';
  if (!rooted) {
    if (!url.scheme.empty()) {
      // A rootless path after a scheme is opaque (mailto:x, host:port).
      url.opaque = std::string(rest);
      return url;
    }
    // A relative reference whose first segment holds a colon would read
    // as a scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return Error("first path segment in URL cannot contain colon", Code::kInvalidArgument);
    }
  }

  bool hasAuthority = rest.substr(0, 2) == "//" && (!url.scheme.empty() || rest.substr(0, 3) != "///");
  if (hasAuthority) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    TRY(parseAuthority(authority, url));
  } else if (!url.scheme.empty() && rooted) {
    url.omit_host = true;
  }
  TRY(setPath(url, rest));
  return url;
}

// The host part of "host:port" and its port, brackets removed.
std::pair<std::string_view, std::string_view> splitURLHost(std::string_view hostport) {
  std::string_view host = hostport;
  std::string_view port;
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, port};
}

}  // namespace

// Cuts at the first '#', so a '?' or '/' in the fragment cannot affect the rest. An empty
// fragment, as in "a#", leaves no trace in the result. Errors quote the text without the fragment
// unless the fragment itself is at fault.
Result<URL> ParseURL(std::string_view text) {
  size_t hash = text.find('#');
  std::string_view beforeFragment = text.substr(0, hash);
  Result<URL> url = parseWithoutFragment(beforeFragment);
  if (!url.ok()) return Wrap(url.error(), fmt::format("parse {}", Quote(beforeFragment)));
  if (hash == std::string_view::npos || hash + 1 == text.size()) return url;
  Result<void> frag = setFragment(*url, text.substr(hash + 1));
  if (!frag.ok()) return Wrap(frag.error(), fmt::format("parse {}", Quote(text)));
  return url;
}

std::string Userinfo::String() const {
  std::string out = escape(username, Encoding::kUserPassword);
  if (password_set) {
    out += ':';
    out += escape(password, Encoding::kUserPassword);
  }
  return out;
}

std::string URL::Hostname() const { return std::string(splitURLHost(host).first); }

std::string URL::Port() const { return std::string(splitURLHost(host).second); }

std::string URL::EscapedPath() const {
  // raw_path is only a hint: it is used when it is well formed and still decodes to `path`. Code
  // that changes `path` alone therefore gets a fresh encoding and not the old text.
  if (!raw_path.empty() && validEncoded(raw_path, Encoding::kPath)) {
    Result<std::string> p = unescape(raw_path, Encoding::kPath);
    if (p.ok() && *p == path) return raw_path;
  }
  // The single star is a request target of its own, and escape() would turn it into "%2A".
  if (path == "*") return "*";
  return escape(path, Encoding::kPath);
}

std::string URL::EscapedFragment() const {
  // As with raw_path, the stored form counts only while it still decodes to `fragment`.
  if (!raw_fragment.empty() && validEncoded(raw_fragment, Encoding::kFragment)) {
    Result<std::string> f = unescape(raw_fragment, Encoding::kFragment);
    if (f.ok() && *f == fragment) return raw_fragment;
  }
  return escape(fragment, Encoding::kFragment);
}

// Puts the URL back together so that parsing it again does not mistake one part for another. An
// opaque URL skips user, host and path, but query and fragment are still added.
std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    bool authority = false;
    if (!scheme.empty() || !host.empty() || user) {
      if (!(omit_host && host.empty() && !user)) {
        if (!host.empty() || !path.empty() || user) {
          out += "//";
          authority = true;
        }
        if (user) {
          out += user->String();
          out += '@';
        }
        // Brackets and colons stay, while the '%' before a zone becomes "%25" again:
        // "[fe80::1%en0]" is written as "[fe80::1%25en0]", which parseHost accepts.
        out += escape(host, Encoding::kHost);
      }
    }
    std::string p = EscapedPath();
    // Keeps host and path apart when the path was set without a slash: host "h" and path "x" give
    // "//h/x", not "//hx".
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    // A first segment with a colon would read as a scheme: "./a:b".
    if (out.empty() && p.substr(0, p.find('/')).find(':') != std::string::npos) out += "./";
    // Without an authority, a path starting with "//" would read as one
    // ("///" does not, when there is no scheme): "/.//x" keeps it a path.
    if (!authority && p.starts_with("//") && (!scheme.empty() || !p.starts_with("///"))) out += "/.";
    out += p;
  }
  if (force_query || !raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  if (!fragment.empty()) {
    out += '#';
    out += EscapedFragment();
  }
  return out;
}

// Masks the password in a copy, so this URL keeps its own. The user name is still written out, and
// a URL with no password set is returned as String gives it.
std::string URL::Redacted() const {
  if (!user || !user->password_set) return String();
  URL copy = *this;
  copy.user->password = "xxxxx";
  return copy.String();
}

// Builds the target for a request line: path and query without host, user or fragment, and "/" for
// an empty path. An opaque part takes the place of the path, and if it starts with "//" the scheme
// is put in front to make it absolute.
std::string URL::RequestURI() const {
  std::string out = opaque;
  if (out.empty()) {
    out = EscapedPath();
    if (out.empty()) out = "/";
  } else if (out.substr(0, 2) == "//") {
    out = scheme + ":" + out;
  }
  if (force_query || !raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  return out;
}

// Escapes '/' and '+' and writes a space as '+': "a b/c" becomes "a+b%2Fc".
std::string QueryEscape(std::string_view text) { return escape(text, Encoding::kQueryComponent); }

Result<std::string> QueryUnescape(std::string_view text) { return unescape(text, Encoding::kQueryComponent); }

// For one path segment: '/' is escaped, a space becomes "%20" and '+' stays as it is, so "a b/c"
// gives "a%20b%2Fc".
std::string PathEscape(std::string_view text) { return escape(text, Encoding::kPathSegment); }

Result<std::string> PathUnescape(std::string_view text) { return unescape(text, Encoding::kPathSegment); }

// Replaces all values of the key, whereas Add keeps them and appends one more.
void URLValues::Set(const std::string& key, std::string value) {
  values_[key] = std::vector<std::string>{std::move(value)};
}

void URLValues::Add(const std::string& key, std::string value) { values_[key].push_back(std::move(value)); }

std::string URLValues::Get(const std::string& key) const {
  auto it = values_.find(key);
  // A missing key and a key whose first value is empty look the same to the caller.
  if (it == values_.end() || it->second.empty()) return "";
  return it->second.front();
}

std::string URLValues::Encode() const {
  std::string out;
  // std::map keeps keys in byte order.
  for (const auto& [key, values] : values_) {
    std::string escapedKey = QueryEscape(key);
    // Values of one key keep the order in which they were added, and each repeats the key, as in
    // "a=1&a=2". A key with an empty list writes nothing, but an empty value still gives "k=".
    for (const std::string& value : values) {
      if (!out.empty()) out += '&';
      out += escapedKey;
      out += '=';
      out += QueryEscape(value);
    }
  }
  return out;
}

// Splits at '&' before decoding, so %26 inside a value does not divide it. A pair without '=' gets
// an empty value, and only the first '=' counts: "a=1=2" has the value "1=2". Empty pairs, as in
// "a=1&&b=2", are skipped.
Result<URLValues> ParseQuery(std::string_view query) {
  URLValues values;
  std::optional<Error> firstError;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      firstError = Error("invalid semicolon separator in query", Code::kInvalidArgument);
      continue;
    }
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    Result<std::string> key = QueryUnescape(pair.substr(0, eq));
    Result<std::string> value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key.ok() || !value.ok()) {
      if (!firstError) firstError = key.ok() ? value.error() : key.error();
      continue;
    }
    values.Add(*key, std::move(*value));
  }
  // One bad pair fails the whole query; the pairs that were read correctly are not returned.
  if (firstError) return *firstError;
  return values;
}

}  // namespace talvoro::base
