// Fuzz target for the address and URL parsers: no input may crash them, and
// whatever parses must read back the same from its own written form.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/net.h"

namespace {

using namespace talvoro::base;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

void addresses(std::string_view text) {
  if (Result<IPAddr> a = ParseAddr(text); a.ok()) {
    Result<IPAddr> again = ParseAddr(a->String());
    check(again.ok() && *again == *a);
  }
  if (Result<IPPrefix> p = ParsePrefix(text); p.ok()) {
    Result<IPPrefix> again = ParsePrefix(p->String());
    check(again.ok() && *again == *p);
    IPPrefix masked = p->Masked();
    check(masked.IsValid() && masked.Masked() == masked);
    check(p->Contains(p->Addr()) && masked.Contains(p->Addr()));
  }
}

void hostPorts(std::string_view text) {
  if (Result<HostPort> hp = SplitHostPort(text); hp.ok()) {
    Result<HostPort> again = SplitHostPort(JoinHostPort(hp->host, hp->port));
    check(again.ok() && *again == *hp);
  }
}

void urls(std::string_view text) {
  if (Result<URL> u = ParseURL(text); u.ok()) {
    std::string written = u->String();
    (void)u->Redacted();
    (void)u->RequestURI();
    // A zone with non-ASCII bytes is written with escapes that a zone may
    // not hold, so such a URL does not read back (the standard rules).
    size_t zone = u->host.find('%');
    bool asciiZone =
        zone == std::string::npos || std::all_of(u->host.begin() + static_cast<std::ptrdiff_t>(zone), u->host.end(),
                                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (asciiZone) {
      Result<URL> again = ParseURL(written);
      check(again.ok() && again->String() == written);
      check(again->Hostname() == u->Hostname() && again->Port() == u->Port());
    }
  }
  if (Result<URLValues> v = ParseQuery(text); v.ok()) {
    Result<URLValues> again = ParseQuery(v->Encode());
    check(again.ok() && *again == *v);
  }
  Result<std::string> q = QueryUnescape(QueryEscape(text));
  check(q.ok() && *q == text);
  Result<std::string> p = PathUnescape(PathEscape(text));
  check(p.ok() && *p == text);
  (void)QueryUnescape(text);
  (void)PathUnescape(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  addresses(text);
  hostPorts(text);
  urls(text);
  return 0;
}
