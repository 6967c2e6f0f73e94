/*
 * Runs the cluster choice on small hand-built server lists and checks the adapter URL or the
 * legacy host and port that come out. Three builders fill the list and target structures, so a
 * table row names just the fields it is about. The end-to-end tables depend on list order, because
 * the first match wins and a target without a match still gets a cluster from the fallbacks.
 * Adding or moving a cluster can therefore change the expected address of rows that do not mention
 * it. The country, city and slug rules also have tables of their own, where no fallback can hide a
 * failed match.
 */
#include "access/adapter_select.h"

#include "tests/testing.h"

namespace talvoro::access {
namespace {

using auth::AllotedAddress;
using auth::AllotedCluster;
using auth::ClusterRegion;
using talvoro::testing::HasError;
using talvoro::testing::IsOk;

// The default ports suit the adapter tests, which ignore them; the legacy tests set each port they
// depend on.
AllotedAddress addr(std::string ip, int tcp = 443, int udp = 0, int udpMin = 0) {
  AllotedAddress a;
  a.IP = std::move(ip);
  a.TCPPort = tcp;
  a.UDPPort = udp;
  a.UDPMinPort = udpMin;
  return a;
}

// Fills only Addresses; a test that needs Socks5Addresses sets them on the finished cluster, as
// serverList does for nl.ams.1.
AllotedCluster cluster(std::string name, std::vector<AllotedAddress> addresses, std::string region = "",
                       std::string showName = "", std::string chooseFlag = "") {
  AllotedCluster c;
  c.ClusterName = std::move(name);
  c.Addresses = std::move(addresses);
  c.Region = std::move(region);
  c.ShowName = std::move(showName);
  c.ChooseFlag = std::move(chooseFlag);
  return c;
}

// Raw and Recommended keep the defaults of Target, so a test that looks at Raw has to set it
// itself.
Target target(std::string kind, std::string country = "", std::string city = "", std::string group = "",
              std::string server = "") {
  Target t;
  t.Kind = std::move(kind);
  t.Country = std::move(country);
  t.City = std::move(city);
  t.Group = std::move(group);
  t.Server = std::move(server);
  return t;
}

// A list whose clusters each carry a distinct IPv4 address, so the chosen
// cluster can be read off the adapter URL.
std::vector<ClusterRegion> serverList() {
  ClusterRegion first;
  first.Region = "Asia";
  first.Clusters = {
      // Never usable: no IPv4 address.
      cluster("jp.tokyo.1", {addr("2001:db8::1"), addr("::ffff:192.0.2.1"), addr("  "), addr("not an ip")}),
      cluster("sg.1", {addr("192.0.2.2")}, "", "Singapore", "gaming"),
  };
  ClusterRegion us;
  us.Region = "US";
  us.Clusters = {
      cluster("usa.east", {addr("192.0.2.10")}),
      cluster("us.nyc.1", {addr("192.0.2.11")}),
      cluster("us.new_york.1", {addr("192.0.2.12")}),
      cluster("us-west-2", {addr("192.0.2.13")}, "", "Los Angeles", "stream"),
  };
  // "Europe" is not a country used by the table, so these clusters are found through their own
  // Region or the start of their name.
  ClusterRegion europe;
  europe.Region = "Europe";
  europe.Clusters = {
      cluster("de12", {addr("192.0.2.20")}, "de", "Frankfurt", "Stream-Plus"),
      cluster("fr.paris.1", {addr("192.0.2.21")}, "fr", "New York"),
      cluster("nl.ams.1", {}, "nl"),
  };
  // Index 2 is nl.ams.1, which has no ordinary address; keep the index in step when clusters are
  // added above it. The blanks around the address check that it is trimmed.
  europe.Clusters[2].Socks5Addresses = {addr(" 192.0.2.22 ")};
  return {first, us, europe};
}

TEST(AdapterEndpointForTargetTest, Table) {
  struct Case {
    const char* name;
    Target target;
    const char* url;
  };
  const Case cases[] = {
      {"recommended skips clusters without IPv4", target("recommended"), "https://192.0.2.2:18082"},
      {"empty kind is recommended", target(""), "https://192.0.2.2:18082"},
      {"country by region name", target("country", "US"), "https://192.0.2.10:18082"},
      {"country by cluster region", target("country", "de"), "https://192.0.2.20:18082"},
      {"country by name prefix with _", target("country", "us-west"), "https://192.0.2.13:18082"},
      {"country by name prefix with .", target("country", "fr"), "https://192.0.2.21:18082"},
      {"country on socks5 addresses", target("country", "nl"), "https://192.0.2.22:18082"},
      {"city by name piece", target("city", "us", "nyc"), "https://192.0.2.11:18082"},
      {"two-word city only by show name", target("city", "us", "New York"), "https://192.0.2.10:18082"},
      {"two-word city by show name", target("city", "fr", "new-york"), "https://192.0.2.21:18082"},
      {"city of another country falls back to the country", target("city", "us", "paris"), "https://192.0.2.10:18082"},
      {"city matched by show name", target("city", "us", "los angeles"), "https://192.0.2.13:18082"},
      {"group by choose flag", target("group", "", "", "stream"), "https://192.0.2.13:18082"},
      {"group within a country", target("group", "de", "", "stream"), "https://192.0.2.20:18082"},
      {"group by show name", target("group", "", "", "singa"), "https://192.0.2.2:18082"},
      {"group nobody has falls back to the country", target("group", "fr", "", "p2p"), "https://192.0.2.21:18082"},
      {"empty group matches nothing", target("group", "", "", ""), "https://192.0.2.2:18082"},
      {"server by cluster name", target("server", "", "", "", "DE12"), "https://192.0.2.20:18082"},
      {"unknown server falls back to the list", target("server", "", "", "", "de13"), "https://192.0.2.2:18082"},
      {"unknown country falls back to the list", target("country", "br"), "https://192.0.2.2:18082"},
      {"unknown kind falls back to its country", target("continent", "fr"), "https://192.0.2.21:18082"},
      {"unknown kind without country", target("continent"), "https://192.0.2.2:18082"},
      {"kind is taken as it comes", target("Country", "de"), "https://192.0.2.20:18082"},
  };
  const std::vector<ClusterRegion> list = serverList();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto url = AdapterEndpointForTarget(list, c.target);
    // The assertion ends the test on an error result, so the next line never dereferences one.
    ASSERT_THAT(url, IsOk());
    EXPECT_EQ(*url, c.url);
  }
}

// The server list writes names with capitals of any script; the client's
// target grammar sends them lower-cased, and a user may type them either way.
TEST(AdapterEndpointForTargetTest, NamesOutsideASCIIMatchAsTheClientWritesThem) {
  ClusterRegion europe;
  europe.Region = "Europa";
  europe.Clusters = {
      cluster("de.1", {addr("192.0.2.40")}, "Deutschland", "Berlin"),
      cluster("at.1", {addr("192.0.2.41")}, "ÖSTERREICH", "Wien"),
      cluster("ch.1", {addr("192.0.2.42")}, "Schweiz", "Genf"),
      cluster("ch.2", {addr("192.0.2.43")}, "Schweiz", "ZÜRICH"),
      cluster("ru.1", {addr("192.0.2.44")}, "Россия", "Санкт-Петербург"),
      cluster("gr.1", {addr("192.0.2.45")}, "ΕΛΛΆΔΑ", "Αθήνα", "Ροή"),
  };
  const std::vector<ClusterRegion> list = {europe};
  struct Case {
    Target target;
    const char* url;
  };
  const Case cases[] = {
      {target("country", "österreich"), "https://192.0.2.41:18082"},
      {target("country", "Österreich"), "https://192.0.2.41:18082"},
      {target("city", "schweiz", "zürich"), "https://192.0.2.43:18082"},
      {target("city", "россия", "санкт_петербург"), "https://192.0.2.44:18082"},
      {target("city", "РОССИЯ", "САНКТ-ПЕТЕРБУРГ"), "https://192.0.2.44:18082"},
      {target("country", "ελλάδα"), "https://192.0.2.45:18082"},
      {target("group", "", "", "ροή"), "https://192.0.2.45:18082"},
  };
  for (const Case& c : cases) {
    // These rows have no name, so the target's own words identify the one that fails.
    SCOPED_TRACE(c.target.Country + " " + c.target.City + " " + c.target.Group);
    auto url = AdapterEndpointForTarget(list, c.target);
    ASSERT_THAT(url, IsOk());
    EXPECT_EQ(*url, c.url);
  }
  // The legacy path chooses its cluster the same way.
  auto legacy = LegacyEndpointForTarget(list, "tcp", target("city", "schweiz", "zürich"));
  ASSERT_THAT(legacy, IsOk());
  EXPECT_EQ(legacy->Host, "192.0.2.43");
}

TEST(AdapterEndpointForTargetTest, NoCandidate) {
  ClusterRegion region;
  region.Region = "us";
  // An IPv6 address and an empty one: neither parses to IPv4, so even the last fallback finds no
  // cluster.
  region.Clusters = {cluster("us.1", {addr("2001:db8::5"), addr("")})};
  EXPECT_THAT(AdapterEndpointForTarget({region}, target("recommended")),
              HasError("server list does not contain an access adapter candidate"));
  EXPECT_THAT(AdapterEndpointForTarget({}, target("country", "us")),
              HasError("server list does not contain an access adapter candidate"));
  // The stored ports are not used and surrounding blanks are dropped.
  region.Clusters[0].Addresses.push_back(addr(" 203.0.113.9\t", 8443, 9000));
  // The list is built from a fresh copy of region at each call, so the address just added is seen
  // here. value_or turns an error into an empty string, which fails the comparison instead of
  // being dereferenced.
  EXPECT_EQ(AdapterEndpointForTarget({region}, target("recommended")).value_or(""), "https://203.0.113.9:18082");
}

TEST(ClusterMatchTest, Country) {
  struct Case {
    const char* region;
    const char* clusterRegion;
    const char* name;
    const char* country;
    bool match;
  };
  // Each matching row has a single source for the match: region name, cluster region or name
  // prefix; "x" is a name that matches no country here. The bare name "us" fails because a
  // separator must follow the prefix. An empty country matches nothing, even with a region set.
  const Case cases[] = {
      {"us", "", "x", "US", true},
      {"", "us", "x", "us", true},
      {"", "", "us.nyc.1", "us", true},
      {"", "", "us_west", "us", true},
      {"", "", "usa.east", "us", false},
      {"", "", "us", "us", false},
      {"United States", "", "x", "united-states", true},
      {"us", "", "x", "", false},
      {"", "", "us-east", "us", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + c.country);
    // The cluster has no addresses: the matcher looks only at names, and usability is checked
    // separately in findAdapterCluster.
    EXPECT_EQ(clusterMatchesCountry(c.region, cluster(c.name, {}, c.clusterRegion), c.country), c.match);
  }
}

TEST(ClusterMatchTest, City) {
  struct Case {
    const char* name;
    const char* showName;
    const char* city;
    bool match;
  };
  // "us--nyc" checks that two separators in a row leave no empty piece, and " NYC " that the
  // wanted city is put in slug form too. "new york" fails against the cluster name, which is split
  // at its underscore, but matches the show name, which is compared whole.
  const Case cases[] = {
      {"us.nyc.2", "", "nyc", true},
      {"nyc.us.2", "", "nyc", false},  // the first piece is never a city
      {"us.new_york.1", "", "new york", false},
      {"us.x.1", "New York", "new york", true},
      {"us--nyc", "", "nyc", true},
      {"", "", "nyc", false},
      {"us.nyc.2", "", "", false},
      {"us.nyc.2", "", " NYC ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + c.city);
    EXPECT_EQ(clusterMatchesCity(cluster(c.name, {}, "", c.showName), c.city), c.match);
  }
}

TEST(NormalizeAdapterSlugTest, Table) {
  // The dot is kept while "-" becomes "_", so "us.nyc-1" gives "us.nyc_1"; the country and city
  // matchers rely on both as separators. Blank input gives an empty slug, which those matchers
  // refuse.
  const std::pair<const char*, const char*> cases[] = {
      {" New York ", "new_york"},
      {"new-york", "new_york"},
      {"US", "us"},
      {"a \t b\n c", "a_b_c"},
      {"", ""},
      {"  ", ""},
      {"us.nyc-1", "us.nyc_1"},
      {" ZÜRICH Nord ", "zürich_nord"},
      {"САНКТ-ПЕТЕРБУРГ", "санкт_петербург"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeAdapterSlug(in), want) << in;

  // The empty kind checks that Kind and Recommended are set together, and the mixed spellings that
  // each name field is normalised.
  Target raw = target("", " US ", "New York", "Stream", "DE12");
  raw.Raw = "us new york";
  Target normalized = normalizeAdapterTarget(raw);
  EXPECT_EQ(normalized.Kind, "recommended");
  EXPECT_TRUE(normalized.Recommended);
  EXPECT_EQ(normalized.Raw, "us_new_york");
  EXPECT_EQ(normalized.Country, "us");
  EXPECT_EQ(normalized.City, "new_york");
  EXPECT_EQ(normalized.Group, "stream");
  EXPECT_EQ(normalized.Server, "de12");
}

TEST(LegacyEndpointForTargetTest, Table) {
  ClusterRegion region;
  region.Region = "de";
  // Every cluster here has an IPv4 address, since selection would otherwise skip it before any
  // port is looked at. In de.big.1 the first entry is just out of range for UDP with 65536, and
  // the second holds the two limits, 65535 and 1.
  region.Clusters = {
      cluster("de.udp.1", {addr("192.0.2.30", 0, 0, 5000)}),
      cluster("de.none.1", {addr("192.0.2.31", 0, 0, 0), addr(" ", 443, 443)}),
      // The IPv4 entry has no TCP port; the IPv6 one does.
      cluster("de.v6.1", {addr("192.0.2.32", 0, 7000), addr(" 2001:db8::32 ", 443)}),
      cluster("de.big.1", {addr("192.0.2.33", 70000, 65536), addr("192.0.2.34", 65535, 1)}),
  };
  struct Case {
    const char* protocol;
    Target target;
    LegacyEndpoint want;
  };
  // de.udp.1 has only a minimum UDP port, so 5000 comes from that fallback. For de.v6.1 the
  // protocol decides the address: UDP stops at the first entry with 7000, while TCP finds port 0
  // there and goes on to the IPv6 entry.
  const Case cases[] = {
      {"udp", target("server", "", "", "", "de.udp.1"), {"192.0.2.30", 5000}},
      {" UDP ", target("server", "", "", "", "de.v6.1"), {"192.0.2.32", 7000}},
      {"tcp", target("server", "", "", "", "de.v6.1"), {"2001:db8::32", 443}},
      {"tcp", target("server", "", "", "", "de.big.1"), {"192.0.2.34", 65535}},
      {"udp", target("server", "", "", "", "de.big.1"), {"192.0.2.34", 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.Server);
    auto endpoint = LegacyEndpointForTarget({region}, c.protocol, c.target);
    ASSERT_THAT(endpoint, IsOk());
    EXPECT_EQ(*endpoint, c.want);
  }

  // The server matches by name and has an address but no TCP port, so the call reports that
  // cluster rather than trying the next.
  EXPECT_THAT(LegacyEndpointForTarget({region}, "tcp", target("server", "", "", "", "de.udp.1")),
              HasError("selected cluster \"de.udp.1\" has no tcp legacy endpoint"));
  // The second entry of de.none.1 has usable ports, but its host is blank and it is skipped.
  EXPECT_THAT(LegacyEndpointForTarget({region}, "udp", target("server", "", "", "", "de.none.1")),
              HasError("selected cluster \"de.none.1\" has no udp legacy endpoint"));
  // The protocol is checked after normalising, so the message shows "socks" and not the text
  // passed in.
  EXPECT_THAT(LegacyEndpointForTarget({region}, " SOCKS5 ", target("recommended")),
              HasError("unsupported legacy protocol: socks"));
  EXPECT_THAT(LegacyEndpointForTarget({region}, "vless", target("recommended")),
              HasError("unsupported legacy protocol: vless"));
  // The entry has a valid TCP port and would do as a legacy endpoint, yet selection requires an
  // IPv4 address and never reaches the port check.
  ClusterRegion v6only;
  v6only.Clusters = {cluster("de.v6", {addr("2001:db8::40", 443)})};
  EXPECT_THAT(LegacyEndpointForTarget({v6only}, "tcp", target("recommended")),
              HasError("server list does not contain a legacy access candidate"));
}

}  // namespace
}  // namespace talvoro::access
