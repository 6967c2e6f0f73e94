/*
 * Reads the host's present routing state by running `ip` and parsing its output, and resolves an
 * endpoint host to one address. Each Discover function asks for JSON first and goes on to the
 * plain text form when the command or the parsing fails; if that fails too, the error carries both
 * texts. Route output of either form becomes a list of ipRouteEntry, from which chooseDefaultRoute
 * or chooseEndpointRoute picks one entry, so both forms share the same selection rules. A host
 * without an endpoint route is a normal answer, not an error. A valid RouteSnapshot is later
 * turned by RestoreCommand into the `ip route replace` that puts the route back.
 */
#include "netops/discovery.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/process.h"
#include "base/queue.h"
#include "base/strings.h"

namespace talvoro::netops {

using base::Error;
using base::IPAddr;
using base::Result;

namespace {

// ---- system resolver ----

struct lookupAnswer {
  std::vector<IPAddr> addrs;
  // Set when the lookup failed, and addrs is then empty. Without an error addrs can still be
  // empty, if the answer held no usable IPv4 or IPv6 entry; the pick functions report that case.
  std::optional<Error> err;
};

// Blocks inside getaddrinfo for as long as the system resolver takes and cannot be cancelled. That
// is why LookupIPAddr runs it on a thread of its own and waits on a queue instead of calling it
// directly.
lookupAnswer lookupBlocking(const std::string& host) {
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may return the same address once per type (stream, datagram,
  // raw); naming one keeps such repeats out of the list.
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    // For EAI_SYSTEM the real cause is in errno, and gai_strerror would only name a general system
    // error.
    if (rc == EAI_SYSTEM) return {{}, Error::Errno(errno, fmt::format("lookup {}", host))};
    return {{}, base::Errorf("lookup {}: {}", host, ::gai_strerror(rc))};
  }
  lookupAnswer answer;
  for (const struct addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // The addresses are copied out of the answer's bytes, which need not be
    // aligned for the address structures.
    const auto* raw = reinterpret_cast<const char*>(ai->ai_addr);
    // The length is checked before the copy, so that a short address entry is passed over instead
    // of being read beyond its end.
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(struct sockaddr_in)) {
      std::array<uint8_t, 4> bytes{};
      std::memcpy(bytes.data(), raw + offsetof(struct sockaddr_in, sin_addr), bytes.size());
      answer.addrs.push_back(base::AddrFrom4(bytes));
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(struct sockaddr_in6)) {
      // The address bytes alone are kept; sin6_scope_id is dropped. A link-local answer thus no
      // longer tells which link it belongs to, and firstIPv6 skips such answers.
      std::array<uint8_t, 16> bytes{};
      std::memcpy(bytes.data(), raw + offsetof(struct sockaddr_in6, sin6_addr), bytes.size());
      answer.addrs.push_back(base::AddrFrom16(bytes));
    }
  }
  ::freeaddrinfo(list);
  return answer;
}

// ---- running ip ----

// Runs `ip` with the arguments and returns what it printed. A non-zero exit
// is an error reading as the exit ("exit status 1").
Result<std::string> runIP(const base::Context& ctx, std::vector<std::string> args) {
  std::vector<std::string> argv{"ip"};
  for (auto& arg : args) argv.push_back(std::move(arg));
  // LC_ALL=C keeps the tool's messages untranslated, so the text does not vary with the host's
  // locale.
  TRY_ASSIGN(base::Captured captured, base::RunCaptureOutput(ctx, argv, base::EnvironWith({"LC_ALL=C"})));
  TRY(captured.state.Err());
  return std::move(captured.output);
}

// ---- choosing routes ----

int64_t routeMetric(const ipRouteEntry& entry) { return entry.Metric.value_or(0); }

// The default route among the entries: a device, no gateway or one of the
// family, the lowest metric, the earliest on a tie. IPv6 routes may name
// their gateway and device in their first next hop alone.
Result<DefaultRoute> chooseDefaultRoute(const std::vector<ipRouteEntry>& entries, bool emptyDstIsDefault,
                                        bool ipv6 = false) {
  const ipRouteEntry* best = nullptr;
  DefaultRoute chosen;
  for (const ipRouteEntry& entry : entries) {
    // The JSON callers pass emptyDstIsDefault as true, so an entry without a "dst" counts as a
    // default route. The text callers pass false, because there an empty Dst comes from a blank
    // line.
    bool isDefault = entry.Dst == "default" || (emptyDstIsDefault && entry.Dst.empty());
    // The next hop stands in only when the route itself has neither device nor gateway; the two
    // sources are never mixed. An IPv4 multipath default keeps its empty device and is passed over
    // by the check below.
    const bool viaNexthop = ipv6 && entry.Dev.empty() && entry.Gateway.empty();
    const std::string& dev = viaNexthop ? entry.NexthopDev : entry.Dev;
    const std::string& gatewayText = viaNexthop ? entry.NexthopGateway : entry.Gateway;
    if (!isDefault || dev.empty()) continue;
    IPAddr gateway;
    if (!gatewayText.empty()) {
      auto parsed = base::ParseAddr(gatewayText);
      if (!parsed.ok()) continue;
      // A gateway of the wrong family, or an IPv6 one that is IPv4-mapped or names a zone, rules
      // out this entry alone. The search goes on, so a later default route can still be chosen.
      if (ipv6 ? (!parsed->Is6() || parsed->Is4In6() || !parsed->Zone().empty()) : !parsed->Is4()) continue;
      gateway = *parsed;
    }
    // A missing metric counts as 0, and >= keeps the earlier entry on a tie. With metrics 100,
    // none and 0 in that order, the second displaces the first (0 < 100) and the third does not
    // displace the second (0 >= 0).
    if (best != nullptr && routeMetric(entry) >= routeMetric(*best)) continue;
    best = &entry;
    chosen.Gateway = gateway;
    chosen.Device = dev;
    // chosen is reused from one best entry to the next. Without this reset, a route with no
    // prefsrc would keep the source of the route it displaced. A source that does not parse is
    // left unset and, unlike a bad gateway, does not rule the entry out.
    chosen.Source = IPAddr();
    if (!entry.Prefsrc.empty()) {
      if (auto source = base::ParseAddr(entry.Prefsrc); source.ok()) chosen.Source = *source;
    }
  }
  if (best == nullptr) {
    return Error(ipv6 ? "no IPv6 default route with device found" : "no IPv4 default route with device found");
  }
  return chosen;
}

// Accepts only a route to exactly this one address, written bare or with the full prefix length:
// 32 bits for IPv4, 128 for IPv6. A /24 that merely contains the endpoint fails on its length, and
// "default" is neither an address nor a prefix.
bool routeDestMatchesEndpoint(const std::string& dst, const IPAddr& endpoint) {
  if (dst == endpoint.String()) return true;
  auto prefix = base::ParsePrefix(dst);
  return prefix.ok() && prefix->Addr() == endpoint && prefix->Bits() == endpoint.BitLen();
}

// Expects a dst that routeDestMatchesEndpoint has accepted. One with a prefix length is kept as
// `ip` printed it; a bare one becomes the endpoint's own text.
std::string normalizeEndpointDestination(const std::string& dst, const IPAddr& endpoint) {
  if (dst.find('/') != std::string::npos) return dst;
  return endpoint.String();
}

// Empty and unreadable text both give the default-constructed address, the same value a route
// without that field has.
IPAddr addrOrZero(const std::string& text) {
  if (text.empty()) return IPAddr();
  auto parsed = base::ParseAddr(text);
  return parsed.ok() ? *parsed : IPAddr();
}

// Finding no match is not a failure: the snapshot is then returned as constructed, without Valid
// being set here. Callers must look at Valid before using the other fields, as RestoreCommand
// does.
Result<RouteSnapshot> chooseEndpointRoute(const IPAddr& endpoint, const std::vector<ipRouteEntry>& entries) {
  RouteSnapshot snapshot;
  const ipRouteEntry* best = nullptr;
  for (const ipRouteEntry& entry : entries) {
    // An unreachable or blackhole route is no path to put back: the text
    // form, whose line starts with the type, never matches one either.
    if (!entry.Type.empty() && entry.Type != "unicast") continue;
    if (!routeDestMatchesEndpoint(entry.Dst, endpoint)) continue;
    // Same rule as for default routes: the lowest metric wins, a missing one counts as 0, and the
    // first entry wins a tie. Every field below is assigned anew for each new best, so nothing of
    // a displaced route remains.
    if (best != nullptr && routeMetric(entry) >= routeMetric(*best)) continue;
    best = &entry;
    snapshot.Valid = true;
    snapshot.Destination = normalizeEndpointDestination(entry.Dst, endpoint);
    snapshot.Gateway = addrOrZero(entry.Gateway);
    snapshot.Device = entry.Dev;
    snapshot.Source = addrOrZero(entry.Prefsrc);
    snapshot.Metric = entry.Metric.value_or(0);
    // Keeps a route printed with metric 0 apart from one printed with none. RestoreCommand writes
    // "metric" only when this is set.
    snapshot.HasMetric = entry.Metric.has_value();
  }
  return snapshot;
}

// Blank lines become entries with an empty Dst, and next-hop lines become entries whose Dst is
// "nexthop". Both are harmless, since neither chooser accepts such a destination from text output.
std::vector<ipRouteEntry> parseRouteEntriesText(std::string_view output) {
  std::vector<ipRouteEntry> entries;
  for (const std::string& line : base::Split(output, "\n")) entries.push_back(parseRouteTextEntry(line));
  return entries;
}

// As parseRouteEntriesText, with the lines of a multipath route's next hops
// ("nexthop via fe80::1 dev eth0 weight 1", indented after the route) read
// into the route's first next hop instead of standing as routes of their
// own.
std::vector<ipRouteEntry> parseRouteEntriesTextWithNexthops(std::string_view output) {
  std::vector<ipRouteEntry> entries;
  // True while the last entry is a route that next-hop lines may belong to. It also guarantees
  // that entries.back() exists: a "nexthop" line before the first route, or after a blank line, is
  // dropped.
  bool inRoute = false;
  for (const std::string& line : base::Split(output, "\n")) {
    ipRouteEntry entry = parseRouteTextEntry(line);
    if (entry.Dst == "nexthop") {
      // Only the first next hop is stored. For a default route followed by "nexthop via fe80::1
      // dev eth0" and "nexthop via fe80::2 dev eth1", the first line fills both fields and the
      // second finds them taken.
      if (inRoute && entries.back().NexthopDev.empty() && entries.back().NexthopGateway.empty()) {
        entries.back().NexthopGateway = entry.Gateway;
        entries.back().NexthopDev = entry.Dev;
      }
      continue;
    }
    inRoute = !entry.Dst.empty();
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Two attempts, JSON then text: the first's failure printed, the second's
// kept as the cause.
Error bothFailed(std::string_view what, const Error& jsonErr, const Error& textErr) {
  return base::WrapWithText(
      textErr, fmt::format("discover {} failed: json={} text={}", what, jsonErr.message(), textErr.message()));
}

// The whitespace characters are spelled out, so the answer does not depend on the locale as
// std::isspace does, and a negative char needs no cast.
bool isFieldSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// Read by ObjectReader for the elements of the route array.
Result<void> FromJson(const base::Json& value, ipRouteEntry& out) {
  base::ObjectReader reader(value, "ipRouteEntry");
  int64_t metric = 0;
  reader.Get("type", out.Type)
      .Get("dst", out.Dst)
      .Get("gateway", out.Gateway)
      .Get("dev", out.Dev)
      .Get("prefsrc", out.Prefsrc);
  if (value.is_object()) {
    auto it = value.find("metric");
    // An absent or null metric leaves out.Metric unset rather than 0. The choosers compare both as
    // 0, but a restored route must not gain a metric it was never printed with.
    if (it != value.end() && !it->is_null()) {
      reader.Get("metric", metric);
      out.Metric = metric;
    }
    // A next hop of another family has no "gateway" key; ip prints it as
    // "via": {"family": "inet6", "host": "fe80::1"}. Read as a gateway, it
    // is refused like any IPv6 gateway instead of passing for a route
    // without one.
    auto via = value.find("via");
    if (out.Gateway.empty() && via != value.end() && via->is_object()) {
      auto host = via->find("host");
      if (host != via->end() && host->is_string()) out.Gateway = host->get<std::string>();
    }
    auto nexthops = value.find("nexthops");
    // The first next hop alone is read, as in the text form. A field of the wrong type in it fails
    // the whole entry, and with it the JSON attempt, which sends the Discover functions on to the
    // text form.
    if (nexthops != value.end() && nexthops->is_array() && !nexthops->empty() && nexthops->front().is_object()) {
      const base::Json& hop = nexthops->front();
      base::ObjectReader hopReader(hop, "nexthop");
      hopReader.Get("gateway", out.NexthopGateway).Get("dev", out.NexthopDev);
      TRY(hopReader.Finish());
      auto hopVia = hop.find("via");
      if (out.NexthopGateway.empty() && hopVia != hop.end() && hopVia->is_object()) {
        auto host = hopVia->find("host");
        if (host != hopVia->end() && host->is_string()) out.NexthopGateway = host->get<std::string>();
      }
    }
  }
  return reader.Finish();
}

// Returns as soon as either the answer arrives or the context ends. In the second case the lookup
// thread is left behind to finish by itself, and its answer goes into a queue that nobody reads
// any more.
Result<std::vector<IPAddr>> SystemResolver::LookupIPAddr(const base::Context& ctx, const std::string& host) {
  // A context that has already ended starts no thread.
  TRY(ctx.Err());
  auto queue = std::make_shared<base::OneSlotQueue<lookupAnswer>>();
  try {
    // The detached thread may outlive this call, so it captures no reference: it shares ownership
    // of the queue and holds its own copy of the host. Nor does it touch the resolver object,
    // which may be a local of resolveEndpointAddr. Creating a thread can throw when the system has
    // none to give; the catch turns that into an ordinary error.
    std::thread([queue, host] { queue->TryPut(lookupBlocking(host)); }).detach();
  } catch (const std::exception& e) {
    return base::Errorf("lookup {}: {}", host, e.what());
  }
  TRY_ASSIGN(lookupAnswer answer, queue->Get(ctx));
  if (answer.err) return *answer.err;
  return std::move(answer.addrs);
}

namespace {

// One endpoint address from the host: a literal as `literal` takes it, a
// name's answer as `pick` chooses it among them all (none: `none`).
template <typename Literal, typename Pick>
Result<IPAddr> resolveEndpointAddr(const base::Context& ctx, Resolver* resolver, const std::string& host,
                                   Literal literal, Pick pick, std::string_view none) {
  if (host.empty()) return Error("endpoint host is required");
  // A literal address is decided here and never reaches the resolver, so it also gives no second
  // chance: a literal of an unwanted family is an error, not a reason to look anything up.
  if (auto parsed = base::ParseAddr(host); parsed.ok()) return literal(*parsed);
  SystemResolver system;
  if (resolver == nullptr) resolver = &system;
  TRY_ASSIGN(std::vector<IPAddr> addrs, resolver->LookupIPAddr(ctx, host));
  if (std::optional<IPAddr> picked = pick(addrs)) return *picked;
  return base::Errorf("{}: {}", none, host);
}

// The first IPv4 answer, IPv4-mapped ones as plain IPv4.
std::optional<IPAddr> firstIPv4(const std::vector<IPAddr>& addrs) {
  for (const IPAddr& addr : addrs) {
    if (addr.Is4()) return addr;
    if (addr.Is4In6()) return addr.Unmap();
  }
  return std::nullopt;
}

// The first IPv6 answer that is not link-local (which names no link to
// reach it on).
std::optional<IPAddr> firstIPv6(const std::vector<IPAddr>& addrs) {
  for (const IPAddr& addr : addrs) {
    // IPv4-mapped addresses are tested for separately from Is6, so that none of them counts as
    // IPv6. The family checks for endpoints, gateways and destinations do the same.
    if (addr.Is6() && !addr.Is4In6() && !addr.IsUnspecified() && !addr.IsLinkLocalUnicast()) return addr;
  }
  return std::nullopt;
}

}  // namespace

// A literal must be plain IPv4, and an IPv4-mapped one is refused. An IPv4-mapped answer from the
// resolver, in contrast, is accepted and returned as plain IPv4 by firstIPv4.
Result<IPAddr> ResolveEndpointIPv4(const base::Context& ctx, Resolver* resolver, const std::string& host) {
  return resolveEndpointAddr(
      ctx, resolver, host,
      [&](const IPAddr& addr) -> Result<IPAddr> {
        if (addr.Is4()) return addr;
        return base::Errorf("endpoint must be IPv4 for Phase 1 full-tunnel route: {}", host);
      },
      firstIPv4, "no IPv4 address found for endpoint host");
}

// Without allowIPv6 this is exactly ResolveEndpointIPv4. With it, IPv4 is still preferred whatever
// the order of the answers: for an IPv6 address followed by an IPv4 one the result is the IPv4
// one, and firstIPv6 is asked only when there is no IPv4 answer.
Result<IPAddr> ResolveEndpoint(const base::Context& ctx, Resolver* resolver, const std::string& host, bool allowIPv6) {
  if (!allowIPv6) return ResolveEndpointIPv4(ctx, resolver, host);
  return resolveEndpointAddr(
      ctx, resolver, host,
      [&](const IPAddr& addr) -> Result<IPAddr> {
        if (!addr.Zone().empty()) return base::Errorf("endpoint must not name a zone: {}", host);
        // An IPv4-mapped literal becomes plain IPv4, so later family checks treat it as such.
        return addr.Unmap();
      },
      [](const std::vector<IPAddr>& addrs) {
        std::optional<IPAddr> picked = firstIPv4(addrs);
        return picked ? picked : firstIPv6(addrs);
      },
      "no address found for endpoint host");
}

// Has no fallback to IPv4: a name with IPv4 answers alone fails, as does a literal that is IPv4,
// IPv4-mapped or carries a zone.
Result<IPAddr> ResolveEndpointIPv6(const base::Context& ctx, Resolver* resolver, const std::string& host) {
  return resolveEndpointAddr(
      ctx, resolver, host,
      [&](const IPAddr& addr) -> Result<IPAddr> {
        if (!addr.Is6() || addr.Is4In6() || !addr.Zone().empty()) {
          return base::Errorf("endpoint is no IPv6 address: {}", host);
        }
        return addr;
      },
      firstIPv6, "no IPv6 address found for endpoint host");
}

// Takes the first word as the destination, whatever it is, then scans for known keys followed by a
// value and steps over every other word. "default via fe80::1 dev eth0 proto ra metric 1024" gives
// Dst "default", Gateway "fe80::1", Dev "eth0" and Metric 1024, with "proto" and "ra" ignored. A
// line that starts with a route type gets that type as its Dst, and Type itself is not set here.
ipRouteEntry parseRouteTextEntry(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isFieldSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !isFieldSpace(line[i])) ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  ipRouteEntry entry;
  if (words.empty()) return entry;
  entry.Dst = std::string(words[0]);
  for (size_t w = 1; w < words.size(); ++w) {
    std::string_view key = words[w];
    bool isKey = key == "via" || key == "dev" || key == "src" || key == "prefsrc" || key == "metric";
    // A key that ends the line has no value and is ignored.
    if (!isKey || w + 1 >= words.size()) continue;
    // Advancing w consumes the value, so that a device named like a key, such as "metric", is not
    // read as the next key.
    std::string_view value = words[++w];
    // "via inet6 fe80::1": a next hop of another family names it first.
    if (key == "via" && (value == "inet" || value == "inet6") && w + 1 < words.size()) value = words[++w];
    if (key == "via") {
      entry.Gateway = std::string(value);
    } else if (key == "dev") {
      entry.Dev = std::string(value);
    } else if (key == "src" || key == "prefsrc") {
      entry.Prefsrc = std::string(value);
    } else {
      int64_t metric = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), metric);
      // The whole word must be a number. "100x" would parse as 100 but stop before the end, and so
      // leaves the metric unset.
      if (ec == std::errc() && end == value.data() + value.size()) entry.Metric = metric;
    }
  }
  return entry;
}

// A null document is an empty list. One malformed element fails the whole parse instead of being
// skipped, so that a route is never chosen from a partly understood list.
Result<std::vector<ipRouteEntry>> parseRouteEntriesJSON(std::string_view output) {
  TRY_ASSIGN(base::Json doc, base::DecodeOne(output));
  std::vector<ipRouteEntry> entries;
  if (doc.is_null()) return entries;
  if (!doc.is_array()) {
    return base::Errorf("json: cannot unmarshal {} into []ipRouteEntry", base::JsonTypeName(doc));
  }
  for (const base::Json& element : doc) {
    ipRouteEntry entry;
    // A null element adds an empty entry, which neither chooser picks: it has no device and
    // matches no endpoint.
    if (!element.is_null()) {
      if (!element.is_object()) {
        return base::Errorf("json: cannot unmarshal {} into ipRouteEntry", base::JsonTypeName(element));
      }
      TRY(FromJson(element, entry));
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

Result<DefaultRoute> ParseDefaultRouteJSON(std::string_view output) {
  TRY_ASSIGN(std::vector<ipRouteEntry> entries, parseRouteEntriesJSON(output));
  return chooseDefaultRoute(entries, true);
}

Result<DefaultRoute> ParseDefaultRouteText(std::string_view output) {
  return chooseDefaultRoute(parseRouteEntriesText(output), false);
}

// JSON output that parses but holds no usable default route also counts as a failed first attempt.
// A host without a default route is therefore asked twice, and the error then holds both reasons.
Result<DefaultRoute> DiscoverDefaultRoute(const base::Context& ctx) {
  // Only a starting value, replaced on both paths below. When the text attempt begins, first holds
  // a failure, which is what makes first.error() valid there.
  Result<DefaultRoute> first = Error("");
  if (auto out = runIP(ctx, {"-json", "route", "show", "default"}); out.ok()) {
    first = ParseDefaultRouteJSON(*out);
    if (first.ok()) return first;
  } else {
    first = out.error();
  }
  auto out = runIP(ctx, {"route", "show", "default"});
  if (!out.ok()) return bothFailed("default route", first.error(), out.error());
  auto second = ParseDefaultRouteText(*out);
  if (!second.ok()) return bothFailed("default route", first.error(), second.error());
  return second;
}

namespace {

// One "inet" address of a device with its prefix length, which must be IPv4.
Result<base::IPPrefix> deviceNetwork(const std::string& text) {
  TRY_ASSIGN(base::IPPrefix prefix, base::ParsePrefix(text));
  if (!prefix.Addr().Is4()) return base::Errorf("device address {} is not IPv4", text);
  return prefix;
}

}  // namespace
Result<DefaultRoute> ParseDefaultRoute6JSON(std::string_view output) {
  TRY_ASSIGN(std::vector<ipRouteEntry> entries, parseRouteEntriesJSON(output));
  return chooseDefaultRoute(entries, true, true);
}

// Needs the next-hop variant because the text form prints next hops on lines of their own; in JSON
// they sit inside the route, and FromJson has already read them.
Result<DefaultRoute> ParseDefaultRoute6Text(std::string_view output) {
  return chooseDefaultRoute(parseRouteEntriesTextWithNexthops(output), false, true);
}

// Same two attempts as DiscoverDefaultRoute. The "-6" is needed because `ip route show` lists IPv4
// routes without it.
Result<DefaultRoute> DiscoverDefaultRoute6(const base::Context& ctx) {
  Result<DefaultRoute> first = Error("");
  if (auto out = runIP(ctx, {"-6", "-json", "route", "show", "default"}); out.ok()) {
    first = ParseDefaultRoute6JSON(*out);
    if (first.ok()) return first;
  } else {
    first = out.error();
  }
  auto out = runIP(ctx, {"-6", "route", "show", "default"});
  if (!out.ok()) return bothFailed("IPv6 default route", first.error(), out.error());
  auto second = ParseDefaultRoute6Text(*out);
  if (!second.ok()) return bothFailed("IPv6 default route", first.error(), second.error());
  return second;
}

// A device without IPv4 addresses gives an empty list, not an error. Links without an "addr_info"
// array and addresses of other families are skipped, but an IPv4 address that does not parse fails
// the whole call.
Result<std::vector<base::IPPrefix>> ParseDeviceNetworksJSON(std::string_view output) {
  TRY_ASSIGN(base::Json doc, base::DecodeOne(output));
  std::vector<base::IPPrefix> out;
  if (doc.is_null()) return out;
  if (!doc.is_array()) return base::Errorf("json: cannot unmarshal {} into device addresses", base::JsonTypeName(doc));
  for (const base::Json& link : doc) {
    if (!link.is_object()) continue;
    auto infos = link.find("addr_info");
    if (infos == link.end() || !infos->is_array()) continue;
    for (const base::Json& info : *infos) {
      std::string family;
      std::string local;
      // Starts at -1 so that a missing length is told apart from a real length of 0, and its entry
      // skipped.
      int prefixlen = -1;
      base::ObjectReader reader(info, "addr_info");
      reader.Get("family", family).Get("local", local).Get("prefixlen", prefixlen);
      TRY(reader.Finish());
      if (family != "inet" || local.empty() || prefixlen < 0) continue;
      TRY_ASSIGN(base::IPPrefix prefix, deviceNetwork(fmt::format("{}/{}", local, prefixlen)));
      out.push_back(prefix);
    }
  }
  return out;
}

Result<std::vector<base::IPPrefix>> ParseDeviceNetworksText(std::string_view output) {
  std::vector<base::IPPrefix> out;
  for (std::string_view line : base::Split(output, "\n")) {
    std::vector<std::string> words = base::Fields(line);
    // Address lines are known by their first word; the device's header line and the lifetime lines
    // start with something else.
    if (words.size() < 2 || words[0] != "inet") continue;
    // A point-to-point address reads "inet <local> peer <peer>/<bits>".
    std::string text = words[1];
    if (text.find('/') == std::string::npos) {
      if (words.size() < 4 || words[2] != "peer") continue;
      std::string_view peer = words[3];
      size_t slash = peer.find('/');
      if (slash == std::string_view::npos) continue;
      // The local address takes the length printed after the peer: "inet <local> peer <peer>/32"
      // is read as "<local>/32". The peer's address itself is not kept.
      text += std::string(peer.substr(slash));
    }
    TRY_ASSIGN(base::IPPrefix prefix, deviceNetwork(text));
    out.push_back(prefix);
  }
  return out;
}

// An empty list is a successful answer, so the text form is not tried for a device that merely has
// no IPv4 address.
Result<std::vector<base::IPPrefix>> DiscoverDeviceNetworks(const base::Context& ctx, const std::string& device) {
  if (device.empty()) return Error("device is required");
  Result<std::vector<base::IPPrefix>> first = Error("");
  if (auto out = runIP(ctx, {"-json", "-4", "addr", "show", "dev", device}); out.ok()) {
    first = ParseDeviceNetworksJSON(*out);
    if (first.ok()) return first;
  } else {
    first = out.error();
  }
  auto out = runIP(ctx, {"-4", "addr", "show", "dev", device});
  if (!out.ok()) return bothFailed("device addresses", first.error(), out.error());
  auto second = ParseDeviceNetworksText(*out);
  if (!second.ok()) return bothFailed("device addresses", first.error(), second.error());
  return second;
}

Result<RouteSnapshot> ParseEndpointRouteJSON(const IPAddr& endpoint, std::string_view output) {
  if (!endpoint.IsValid()) return Error("endpoint is required");
  TRY_ASSIGN(std::vector<ipRouteEntry> entries, parseRouteEntriesJSON(output));
  return chooseEndpointRoute(endpoint, entries);
}

Result<RouteSnapshot> ParseEndpointRouteText(const IPAddr& endpoint, std::string_view output) {
  if (!endpoint.IsValid()) return Error("endpoint is required");
  return chooseEndpointRoute(endpoint, parseRouteEntriesText(output));
}

// Unlike with default routes, finding no route is a success of the JSON attempt and is returned at
// once. The text form is tried only when the command fails or its output does not parse.
Result<RouteSnapshot> DiscoverEndpointRoute(const base::Context& ctx, const IPAddr& endpoint) {
  if (!endpoint.IsValid()) return Error("endpoint is required");
  if (!endpoint.Is4()) return base::Errorf("endpoint must be IPv4: {}", endpoint.String());
  Result<RouteSnapshot> first = Error("");
  if (auto out = runIP(ctx, {"-json", "route", "show", endpoint.String()}); out.ok()) {
    first = ParseEndpointRouteJSON(endpoint, *out);
    if (first.ok()) return first;
  } else {
    first = out.error();
  }
  auto out = runIP(ctx, {"route", "show", endpoint.String()});
  if (!out.ok()) return bothFailed("endpoint route", first.error(), out.error());
  auto second = ParseEndpointRouteText(endpoint, *out);
  if (!second.ok()) return bothFailed("endpoint route", first.error(), second.error());
  return second;
}

// The IPv6 counterpart of DiscoverEndpointRoute. An IPv4-mapped endpoint is refused by both.
Result<RouteSnapshot> DiscoverEndpointRoute6(const base::Context& ctx, const IPAddr& endpoint) {
  if (!endpoint.IsValid()) return Error("endpoint is required");
  if (!endpoint.Is6() || endpoint.Is4In6()) return base::Errorf("endpoint must be IPv6: {}", endpoint.String());
  Result<RouteSnapshot> first = Error("");
  if (auto out = runIP(ctx, {"-6", "-json", "route", "show", endpoint.String()}); out.ok()) {
    first = ParseEndpointRouteJSON(endpoint, *out);
    if (first.ok()) return first;
  } else {
    first = out.error();
  }
  auto out = runIP(ctx, {"-6", "route", "show", endpoint.String()});
  if (!out.ok()) return bothFailed("endpoint route", first.error(), out.error());
  auto second = ParseEndpointRouteText(endpoint, *out);
  if (!second.ok()) return bothFailed("endpoint route", first.error(), second.error());
  return second;
}

namespace {

// Tries a bare address first, then an address with a prefix length, since a snapshot's destination
// may have either form. Text that is neither gives false, and RestoreCommand then treats the route
// as IPv4.
bool isIPv6Destination(std::string_view destination) {
  if (auto addr = base::ParseAddr(destination); addr.ok()) return addr->Is6() && !addr->Is4In6();
  auto prefix = base::ParsePrefix(destination);
  return prefix.ok() && prefix->Addr().Is6() && !prefix->Addr().Is4In6();
}

}  // namespace

// Only builds the command; running it is left to the caller. "replace" creates the route or
// overwrites an existing one, so the step works whether or not the route is still there. A
// snapshot with a gateway, device eth0, no source and metric 100 gives `ip route replace
// <destination> via <gateway> dev eth0 metric 100`.
Result<Command> RouteSnapshot::RestoreCommand() const {
  if (!Valid) return Error("route snapshot is not valid");
  if (Destination.empty()) return Error("route snapshot destination is required");
  Command command;
  command.Name = "ip";
  command.Args = {"route", "replace", Destination};
  // The family of the route is its destination's; its gateway and source
  // are of the same family.
  const bool ipv6 = isIPv6Destination(Destination);
  // "-6" is an option of `ip` itself and has to stand before "route".
  if (ipv6) command.Args.insert(command.Args.begin(), "-6");
  auto ofFamily = [&](const IPAddr& addr) { return ipv6 ? addr.Is6() && !addr.Is4In6() : addr.Is4(); };
  const char* family = ipv6 ? "IPv6" : "IPv4";
  if (Gateway.IsValid()) {
    // A gateway or source of the other family makes the whole snapshot an error. Leaving it out
    // instead would restore a different route from the one that was recorded.
    if (!ofFamily(Gateway)) return base::Errorf("route snapshot gateway must be {}: {}", family, Gateway.String());
    command.Args.insert(command.Args.end(), {"via", Gateway.String()});
  }
  if (!Device.empty()) command.Args.insert(command.Args.end(), {"dev", Device});
  if (Source.IsValid()) {
    if (!ofFamily(Source)) return base::Errorf("route snapshot source must be {}: {}", family, Source.String());
    command.Args.insert(command.Args.end(), {"src", Source.String()});
  }
  if (HasMetric) command.Args.insert(command.Args.end(), {"metric", std::to_string(Metric)});
  return command;
}

}  // namespace talvoro::netops
