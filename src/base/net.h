// Addresses and URLs: IP addresses and prefixes in their standard text
// forms, host:port splitting and joining, and a URL parser with its escaping
// rules and form encoding.
//
// The texts follow the forms that operators know from Go's net/netip,
// net and net/url packages: the same accepted inputs, the same canonical
// output and the same error messages (ParseAddr("1.2.3"): IPv4 address too
// short; address 1.2.3.4: missing port in address; parse "...": ...), so
// that messages quoting them read the same across the service's tools.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace talvoro::base {

class IPPrefix;

// ---------------------------------------------------------------------------
// IP addresses

// An IPv4 or IPv6 address, optionally with an IPv6 zone. A default-made
// IPAddr is the invalid address (IsValid() false, text "invalid IP"), which
// records use for "not set". Ordering: invalid, then IPv4, then IPv6; within
// a family by address bytes, then by zone.
class IPAddr {
 public:
  IPAddr() = default;

  bool IsValid() const { return kind_ != Kind::kInvalid; }
  bool Is4() const { return kind_ == Kind::k4; }
  bool Is6() const { return kind_ == Kind::k6; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // The IPv4 address inside an IPv4-mapped IPv6 address; any other address
  // is returned unchanged.
  IPAddr Unmap() const;
  // 0, 32 or 128.
  int BitLen() const;

  const std::string& Zone() const { return zone_; }
  // The same IPv6 address with the zone replaced ("" removes it); IPv4 and
  // invalid addresses are returned unchanged.
  IPAddr WithZone(std::string_view zone) const;

  // 127.0.0.0/8 and ::1 (an IPv4-mapped 127.x address counts).
  bool IsLoopback() const;
  // 0.0.0.0 and :: (without zone) only.
  bool IsUnspecified() const;
  // 10/8, 172.16/12, 192.168/16 and fc00::/7 (IPv4-mapped forms count).
  bool IsPrivate() const;
  // 169.254/16 and fe80::/10 (IPv4-mapped forms count).
  bool IsLinkLocalUnicast() const;
  // 224/4 and ff00::/8 (IPv4-mapped forms count).
  bool IsMulticast() const;

  // The four bytes of an IPv4 or IPv4-mapped address; zeros otherwise.
  std::array<uint8_t, 4> As4() const;
  // The sixteen bytes, IPv4 addresses in their IPv4-mapped form; zeros for
  // the invalid address.
  std::array<uint8_t, 16> As16() const { return bytes_; }

  // The address with all but its leading `bits` bits cleared, without zone.
  // Fails for bits below 0 or above BitLen(); the invalid address gives an
  // invalid prefix.
  Result<IPPrefix> Prefix(int bits) const;

  // Dotted quad for IPv4; RFC 5952 form for IPv6 (lower case, longest run of
  // two or more zero groups written as ::, the first one on a tie);
  // IPv4-mapped as ::ffff:a.b.c.d; a zone as %zone; "invalid IP" when
  // invalid.
  std::string String() const;

  friend bool operator==(const IPAddr&, const IPAddr&) = default;
  friend std::strong_ordering operator<=>(const IPAddr&, const IPAddr&) = default;

 private:
  friend IPAddr AddrFrom4(const std::array<uint8_t, 4>& bytes);
  friend IPAddr AddrFrom16(const std::array<uint8_t, 16>& bytes);

  enum class Kind : uint8_t { kInvalid = 0, k4 = 1, k6 = 2 };
  // Member order gives the ordering described above.
  Kind kind_ = Kind::kInvalid;
  std::array<uint8_t, 16> bytes_{};  // IPv4 stored IPv4-mapped
  std::string zone_;                 // IPv6 only
};

// Parses an IPv4 dotted quad (exactly four decimal fields, no leading zeros)
// or an IPv6 address (with ::, an embedded IPv4 tail and an optional %zone).
// Errors read `ParseAddr("text"): reason`.
Result<IPAddr> ParseAddr(std::string_view text);
IPAddr AddrFrom4(const std::array<uint8_t, 4>& bytes);
// Always an IPv6 address, also for IPv4-mapped bytes (Unmap() converts).
IPAddr AddrFrom16(const std::array<uint8_t, 16>& bytes);
IPAddr IPv4Unspecified();
IPAddr IPv6Unspecified();
IPAddr IPv6Loopback();

// ---------------------------------------------------------------------------
// IP prefixes

// An address with a prefix length, for example 10.0.0.0/8. The address keeps
// its host bits as written (10.1.2.3/8 stays 10.1.2.3/8; Masked() clears
// them). A default-made prefix is invalid (text "invalid Prefix").
class IPPrefix {
 public:
  IPPrefix() = default;

  bool IsValid() const { return bits_ >= 0; }
  const IPAddr& Addr() const { return addr_; }
  // The prefix length, -1 when invalid.
  int Bits() const { return bits_; }
  // The same prefix with the host bits cleared.
  IPPrefix Masked() const;
  // Whether the address lies inside the prefix. Addresses of the other
  // family (IPv4-mapped IPv6 included) and addresses with a zone never do.
  bool Contains(const IPAddr& addr) const;
  // Whether the prefix holds exactly one address (/32 or /128).
  bool IsSingleIP() const { return IsValid() && bits_ == addr_.BitLen(); }
  // "address/bits"; "invalid Prefix" when invalid.
  std::string String() const;

  friend bool operator==(const IPPrefix&, const IPPrefix&) = default;

 private:
  friend IPPrefix PrefixFrom(const IPAddr& addr, int bits);
  IPAddr addr_;
  int bits_ = -1;
};

// Parses "address/bits": a zone-less address as ParseAddr reads it and a
// decimal length without sign or leading zeros, at most 32 or 128. Host bits
// are kept. Errors read `netip.ParsePrefix("text"): reason`.
Result<IPPrefix> ParsePrefix(std::string_view text);
// The prefix of that address and length, without zone and without masking;
// invalid when the address is invalid or the length out of range.
IPPrefix PrefixFrom(const IPAddr& addr, int bits);

// ---------------------------------------------------------------------------
// host:port

struct HostPort {
  std::string host;  // without brackets
  std::string port;
  friend bool operator==(const HostPort&, const HostPort&) = default;
};

// Splits "host:port", "[host]:port" or "[host%zone]:port". The host must be
// in brackets when it contains a colon. Neither part is checked further; an
// empty host or port is allowed (":53" gives host ""). Errors read
// `address <text>: <reason>` ("missing port in address", "too many colons in
// address", "missing ']' in address", "unexpected '[' in address",
// "unexpected ']' in address").
Result<HostPort> SplitHostPort(std::string_view hostport);
// "host:port", or "[host]:port" when the host contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);
// A port number: decimal digits only (leading zeros allowed; no sign, no
// blanks) with a value from 1 to 65535. Error: `invalid port "text"`.
Result<uint16_t> ParsePort(std::string_view text);

// ---------------------------------------------------------------------------
// URLs

// User information of a URL: a user name and an optional password.
struct Userinfo {
  std::string username;
  std::string password;
  bool password_set = false;

  // "name" or "name:password", escaped for the authority.
  std::string String() const;
  friend bool operator==(const Userinfo&, const Userinfo&) = default;
};

// A parsed URL: scheme://userinfo@host/path?query#fragment. Text values are
// decoded (path, fragment, user information); raw_path and raw_fragment keep
// the original encoding when it differs from the standard one, raw_query is
// never decoded.
struct URL {
  std::string scheme;  // lower case
  std::string opaque;  // the rest of "scheme:rest" when rest has no leading "/"
  std::optional<Userinfo> user;
  std::string host;  // "host" or "host:port"; IPv6 hosts keep their brackets
  std::string path;
  std::string raw_path;
  bool omit_host = false;    // "scheme:/path" without an authority
  bool force_query = false;  // a "?" with an empty query
  std::string raw_query;
  std::string fragment;
  std::string raw_fragment;

  // The host without port and without IPv6 brackets.
  std::string Hostname() const;
  // The port digits, or "" when the host has no port.
  std::string Port() const;
  // The path in its encoded form: raw_path when it is a valid encoding of
  // path, otherwise the standard escaping of path.
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // The URL written back in its standard text form. A path that starts with
  // "//" where no authority is written gets a leading "/." so that it does
  // not read back as a host.
  std::string String() const;
  // String() with the password, if any, replaced by "xxxxx".
  std::string Redacted() const;
  // EscapedPath() (at least "/") followed by "?" and the query, if any: the
  // request target of an HTTP request.
  std::string RequestURI() const;

  friend bool operator==(const URL&, const URL&) = default;
};

// Parses an absolute URL or a relative reference. Square brackets in the
// host hold an IPv6 address only ("[1.2.3.4]" and "[name]" are refused); a
// port is digits only. Errors read
// `parse "text": reason` (text up to the fragment, unless the fragment is at
// fault), for example `parse "http://[::1": missing ']' in host`,
// `parse "http://h:x": invalid port ":x" after host`,
// `parse "%zz": invalid URL escape "%zz"`.
Result<URL> ParseURL(std::string_view text);

// Escaping for one query component: space as "+", everything but letters,
// digits and -_.~ as %XX.
std::string QueryEscape(std::string_view text);
// The reverse of QueryEscape ("+" reads as a space). Errors read
// `invalid URL escape "%zz"`.
Result<std::string> QueryUnescape(std::string_view text);
// Escaping for one path segment ("/" escaped too).
std::string PathEscape(std::string_view text);
Result<std::string> PathUnescape(std::string_view text);

// Form values: each key with its values in the order added.
class URLValues {
 public:
  // Replaces the values of key by this one.
  void Set(const std::string& key, std::string value);
  // Appends a value to the key.
  void Add(const std::string& key, std::string value);
  // The first value of key, "" when absent.
  std::string Get(const std::string& key) const;
  bool Has(const std::string& key) const { return values_.count(key) > 0; }
  void Del(const std::string& key) { values_.erase(key); }
  const std::map<std::string, std::vector<std::string>>& entries() const { return values_; }

  // "k=v&k2=v2" in the URL-encoded form format: keys in byte order, each
  // key's values in order, both escaped with QueryEscape.
  std::string Encode() const;

  friend bool operator==(const URLValues&, const URLValues&) = default;

 private:
  std::map<std::string, std::vector<std::string>> values_;
};

// Parses "k=v&k2=v2" (a URL query or a form body). Empty pairs are skipped;
// a pair containing ";" is refused ("invalid semicolon separator in query"),
// as is a bad escape.
Result<URLValues> ParseQuery(std::string_view query);

}  // namespace talvoro::base
