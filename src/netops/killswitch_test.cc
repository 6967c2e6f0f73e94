/*
 * Checks the kill switch and guard plans in two ways: as exact command lists, and by running them
 * in a sandbox and probing what still gets out. The first tests build plans from two sample
 * configurations and compare each command, error message and normalised list, and they touch no
 * firewall. The later ones share a fixture that builds peer namespaces, a TUN device and
 * listeners, then apply a plan, send real traffic, roll back and compare the host state with an
 * earlier snapshot. That snapshot has to be taken before the first apply, and each round must roll
 * back before the next one starts, or leftovers would be counted against the wrong plan.
 */
#include "netops/killswitch.h"

#include <functional>
#include <string>
#include <vector>

#include "netops/discovery.h"
#include "netops/testing/netns.h"
#include "netops/testing/plan_rows.h"
#include "tests/testing.h"

namespace talvoro::netops {
namespace {

using base::IPAddr;
using base::IPPrefix;
using ::talvoro::testing::HasError;
using ::talvoro::testing::IsOk;
using testing::A;
using testing::Cmd;
using testing::Opt;
using testing::P;
using testing::Rows;

using PlanBuilder = base::Result<CommandPlan> (*)(const KillSwitchConfig&);

// A configuration whose values all need cleaning up: a padded upper-case protocol, repeated
// endpoints and prefixes with host bits set. The plans built from it show whether normalisation
// happens before the rules are written. Only the table or chain name is left to the caller,
// because the rules for names differ between nft and iptables.
KillSwitchConfig FullConfig(const std::string& name) {
  KillSwitchConfig c;
  c.Name = name;
  c.Interface = "talvoro0";
  c.Endpoint = A("203.0.113.7");
  c.Port = 443;
  c.Protocol = " UDP ";
  c.Bypasses = {
      {A("198.51.100.4"), 8443, ""},
      {A("203.0.113.7"), 443, "udp"},  // the main endpoint again
      {A("198.51.100.4"), 8443, "TCP"},
      {A("198.51.100.4"), 8443, "udp"},
  };
  c.LocalBypasses = {
      {"br-lan", P("192.168.1.77/24")},
      {"br-lan", P("192.168.1.0/24")},
      {"eth1", P("10.1.2.3/8")},
  };
  return c;
}

// The least a plan needs: an interface, an endpoint and a port. Name and protocol stay blank, so
// plans built from it also show the default names and the tcp default. The error cases start from
// this configuration and spoil one part, so it has to stay valid; the command counts below rely on
// it having no bypasses.
KillSwitchConfig MinimalConfig() {
  KillSwitchConfig c;
  c.Interface = "talvoro0";
  c.Endpoint = A("203.0.113.7");
  c.Port = 443;
  return c;
}

// ---- the four plans, row by row ----

TEST(NftKillSwitchPlan, AllRows) {
  auto plan = NftKillSwitchPlan(FullConfig(" ks_table \t"));
  ASSERT_THAT(plan, IsOk());
  EXPECT_EQ(plan->Name, "nft-kill-switch");
  // The order of rows matters because nft takes the first verdict that matches. The IPv6 drop
  // comes after the loopback accept, so ::1 keeps working, and before the TUN accept, which names
  // no address family and would otherwise let IPv6 out through the tunnel. The table is deleted
  // first as an optional command, since on a clean host there is nothing to delete.
  EXPECT_EQ(Rows(plan->Apply),
            Rows({
                Opt("nft delete table inet ks_table"),
                Cmd("nft add table inet ks_table"),
                Cmd("nft add chain inet ks_table output { type filter hook output priority 0 ; policy drop ; }"),
                Cmd("nft add rule inet ks_table output oifname lo accept"),
                Cmd("nft add rule inet ks_table output meta nfproto ipv6 drop"),
                Cmd("nft add rule inet ks_table output oifname br-lan ip daddr 192.168.1.0/24 accept"),
                Cmd("nft add rule inet ks_table output oifname eth1 ip daddr 10.0.0.0/8 accept"),
                Cmd("nft add rule inet ks_table output ip daddr 203.0.113.7 udp dport 443 accept"),
                Cmd("nft add rule inet ks_table output ip daddr 198.51.100.4 tcp dport 8443 accept"),
                Cmd("nft add rule inet ks_table output ip daddr 198.51.100.4 udp dport 8443 accept"),
                Cmd("nft add rule inet ks_table output oifname talvoro0 accept"),
            }));
  // Counts the words after the program name: five for "add chain inet ks_table output", two
  // braces, and ten between them, where each semicolon is a word of its own. That makes 17. A plan
  // that passed the braces and their contents as one argument could look the same when printed as
  // a row, but not here.
  EXPECT_EQ(plan->Apply[2].Args.size(), 17u);
  EXPECT_EQ(Rows(plan->Rollback), Rows({Opt("nft delete table inet ks_table")}));
}

// The guard built from the minimal configuration, so the rows show the default table name and tcp
// for the blank protocol. Apart from the names, what sets it apart from the kill switch is
// priority -10 in the chain definition, which puts its chain earlier on the same hook.
TEST(NftFailClosedGuardPlan, AllRows) {
  auto plan = NftFailClosedGuardPlan(MinimalConfig());
  ASSERT_THAT(plan, IsOk());
  EXPECT_EQ(plan->Name, "nft-fail-closed-guard");
  EXPECT_EQ(Rows(plan->Apply),
            Rows({
                Opt("nft delete table inet talvoro_guard"),
                Cmd("nft add table inet talvoro_guard"),
                Cmd("nft add chain inet talvoro_guard output { type filter hook output priority -10 ; policy drop ; }"),
                Cmd("nft add rule inet talvoro_guard output oifname lo accept"),
                Cmd("nft add rule inet talvoro_guard output meta nfproto ipv6 drop"),
                Cmd("nft add rule inet talvoro_guard output ip daddr 203.0.113.7 tcp dport 443 accept"),
                Cmd("nft add rule inet talvoro_guard output oifname talvoro0 accept"),
            }));
  EXPECT_EQ(plan->Apply[2].Args.size(), 17u);
  EXPECT_EQ(Rows(plan->Rollback), Rows({Opt("nft delete table inet talvoro_guard")}));

  // The kill switch from the same input has as many commands as the guard: delete, table, chain,
  // loopback, IPv6 drop, endpoint and TUN device, which is 7. Its rollback names the other default
  // table, so removing one of the two leaves the other in place.
  auto ks = NftKillSwitchPlan(MinimalConfig());
  ASSERT_THAT(ks, IsOk());
  EXPECT_EQ(ks->Apply.size(), 7u);
  EXPECT_EQ(Rows(ks->Rollback), Rows({Opt("nft delete table inet talvoro")}));
}

TEST(IptablesKillSwitchPlan, AllRows) {
  auto plan = IptablesKillSwitchPlan(FullConfig(""));
  ASSERT_THAT(plan, IsOk());
  EXPECT_EQ(plan->Name, "iptables-kill-switch");
  // The order within each family is fixed by iptables itself: a chain can't be deleted while a
  // jump still refers to it or while it holds rules. So the jump goes first, then the rules, then
  // the chain. All six are optional, because on a clean host none of them finds anything to
  // remove.
  const std::vector<Command> cleanup{
      Opt("iptables -D OUTPUT -j TALVORO_OUTPUT"), Opt("iptables -F TALVORO_OUTPUT"),
      Opt("iptables -X TALVORO_OUTPUT"),           Opt("ip6tables -D OUTPUT -j TALVORO_OUTPUT"),
      Opt("ip6tables -F TALVORO_OUTPUT"),          Opt("ip6tables -X TALVORO_OUTPUT"),
  };
  // The apply list begins with the whole removal list, which is why the "-N" commands after it can
  // be required ones: by then a chain of that name left by an earlier run is gone.
  std::vector<Command> apply = cleanup;
  // In each family the jump from OUTPUT is added last, after the chain's closing DROP, so traffic
  // doesn't enter a chain that is only half filled. The IPv6 chain is finished and entered before
  // the IPv4 chain is created. The allowed networks and endpoints appear only in the IPv4 chain;
  // IPv6 gets loopback and nothing else.
  for (const Command& c : {
           Cmd("ip6tables -N TALVORO_OUTPUT"),
           Cmd("ip6tables -A TALVORO_OUTPUT -o lo -j ACCEPT"),
           Cmd("ip6tables -A TALVORO_OUTPUT -j DROP"),
           Cmd("ip6tables -I OUTPUT 1 -j TALVORO_OUTPUT"),
           Cmd("iptables -N TALVORO_OUTPUT"),
           Cmd("iptables -A TALVORO_OUTPUT -o lo -j ACCEPT"),
           Cmd("iptables -A TALVORO_OUTPUT -o br-lan -d 192.168.1.0/24 -j ACCEPT"),
           Cmd("iptables -A TALVORO_OUTPUT -o eth1 -d 10.0.0.0/8 -j ACCEPT"),
           Cmd("iptables -A TALVORO_OUTPUT -d 203.0.113.7/32 -p udp --dport 443 -j ACCEPT"),
           Cmd("iptables -A TALVORO_OUTPUT -d 198.51.100.4/32 -p tcp --dport 8443 -j ACCEPT"),
           Cmd("iptables -A TALVORO_OUTPUT -d 198.51.100.4/32 -p udp --dport 8443 -j ACCEPT"),
           Cmd("iptables -A TALVORO_OUTPUT -o talvoro0 -j ACCEPT"),
           Cmd("iptables -A TALVORO_OUTPUT -j DROP"),
           Cmd("iptables -I OUTPUT 1 -j TALVORO_OUTPUT"),
       }) {
    apply.push_back(c);
  }
  EXPECT_EQ(Rows(plan->Apply), Rows(apply));
  EXPECT_EQ(Rows(plan->Rollback), Rows(cleanup));

  auto minimal = IptablesKillSwitchPlan(MinimalConfig());
  ASSERT_THAT(minimal, IsOk());
  // Six cleanup commands, four for IPv6 (create, loopback, drop, jump) and six for IPv4 (create,
  // loopback, endpoint, TUN device, drop, jump) make 16.
  EXPECT_EQ(minimal->Apply.size(), 16u);
}

TEST(IptablesFailClosedGuardPlan, AllRows) {
  KillSwitchConfig c = MinimalConfig();
  c.LocalBypasses = {{"br-lan", P("192.168.1.1/24")}};
  auto plan = IptablesFailClosedGuardPlan(c);
  ASSERT_THAT(plan, IsOk());
  EXPECT_EQ(plan->Name, "iptables-fail-closed-guard");
  // Unlike the kill switch, the guard does one family completely before the other: cleanup, chain
  // and jump for IPv4, then the same for IPv6. With the one local network that is 10 IPv4 commands
  // followed by 7 IPv6 commands.
  EXPECT_EQ(Rows(plan->Apply), Rows({
                                   Opt("iptables -D OUTPUT -j TALVORO_GUARD"),
                                   Opt("iptables -F TALVORO_GUARD"),
                                   Opt("iptables -X TALVORO_GUARD"),
                                   Cmd("iptables -N TALVORO_GUARD"),
                                   Cmd("iptables -A TALVORO_GUARD -o lo -j ACCEPT"),
                                   Cmd("iptables -A TALVORO_GUARD -o br-lan -d 192.168.1.0/24 -j ACCEPT"),
                                   Cmd("iptables -A TALVORO_GUARD -d 203.0.113.7/32 -p tcp --dport 443 -j ACCEPT"),
                                   Cmd("iptables -A TALVORO_GUARD -o talvoro0 -j ACCEPT"),
                                   Cmd("iptables -A TALVORO_GUARD -j DROP"),
                                   Cmd("iptables -I OUTPUT 1 -j TALVORO_GUARD"),
                                   Opt("ip6tables -D OUTPUT -j TALVORO_GUARD"),
                                   Opt("ip6tables -F TALVORO_GUARD"),
                                   Opt("ip6tables -X TALVORO_GUARD"),
                                   Cmd("ip6tables -N TALVORO_GUARD"),
                                   Cmd("ip6tables -A TALVORO_GUARD -o lo -j ACCEPT"),
                                   Cmd("ip6tables -A TALVORO_GUARD -j DROP"),
                                   Cmd("ip6tables -I OUTPUT 1 -j TALVORO_GUARD"),
                               }));
  const std::vector<Command> rollback{
      Opt("iptables -D OUTPUT -j TALVORO_GUARD"),  Opt("iptables -F TALVORO_GUARD"),  Opt("iptables -X TALVORO_GUARD"),
      Opt("ip6tables -D OUTPUT -j TALVORO_GUARD"), Opt("ip6tables -F TALVORO_GUARD"), Opt("ip6tables -X TALVORO_GUARD"),
  };
  EXPECT_EQ(Rows(plan->Rollback), Rows(rollback));
  // Skips the 10 IPv4 commands, so what is left must equal what the separate IPv6 builder returns.
  // The offset holds only for a configuration with one local network and no bypasses; another IPv4
  // row would shift it. The rollback below is split in the same way after its first 3 commands.
  std::vector<Command> v6(plan->Apply.begin() + 10, plan->Apply.end());
  EXPECT_EQ(Rows(ip6tablesFailClosedGuardApplyCommands("TALVORO_GUARD")), Rows(v6));
  EXPECT_EQ(Rows(ip6tablesFailClosedGuardRollbackCommands("TALVORO_GUARD")),
            Rows(std::vector<Command>(rollback.begin() + 3, rollback.end())));

  auto minimal = IptablesFailClosedGuardPlan(MinimalConfig());
  ASSERT_THAT(minimal, IsOk());
  // One less than the 17 rows above, because this configuration has no local network.
  EXPECT_EQ(minimal->Apply.size(), 16u);
}

// The removal lists take only a name, so they must settle a blank one the same way the builders
// do. If the two defaults ever differed, removing a guard by a blank name would leave the real one
// in force and traffic would stay blocked.
TEST(KillSwitchRollbackBuilders, BlankNamesMeanTheDefaults) {
  for (const char* blank : {"", "  ", "\t\n"}) {
    EXPECT_EQ(Rows(NftFailClosedGuardRollbackCommands(blank)), Rows({Opt("nft delete table inet talvoro_guard")}));
    auto iptables = IptablesFailClosedGuardRollbackCommands(blank);
    ASSERT_EQ(iptables.size(), 6u);
    EXPECT_EQ(testing::Row(iptables[0]), testing::Row(Opt("iptables -D OUTPUT -j TALVORO_GUARD")));
  }
  // A padded name is trimmed here as well, so the caller can pass the same text it put into the
  // configuration and still reach the same table.
  EXPECT_EQ(Rows(NftFailClosedGuardRollbackCommands(" g2 ")), Rows({Opt("nft delete table inet g2")}));
  EXPECT_EQ(Rows(IptablesFailClosedGuardRollbackCommands("G2")),
            Rows({Opt("iptables -D OUTPUT -j G2"), Opt("iptables -F G2"), Opt("iptables -X G2"),
                  Opt("ip6tables -D OUTPUT -j G2"), Opt("ip6tables -F G2"), Opt("ip6tables -X G2")}));
}

// ---- LAN access ----

TEST(LANAccessBypasses, OnlyTheDevicesPrivateAndLinkLocalNetworks) {
  // These two entries close each expected list below, even when the device has no network that
  // qualifies. DHCP needs its own entry because a request sent to the limited broadcast address
  // falls in none of the device's networks.
  const LocalBypass multicast{"eth0", P("224.0.0.0/4"), "", 0};
  const LocalBypass dhcp{"eth0", P("255.255.255.255/32"), "udp", 67};
  struct Case {
    const char* name;
    std::vector<IPPrefix> networks;
    std::vector<LocalBypass> lan;  // before multicast and DHCP
  };
  const std::vector<Case> cases = {
      {"none", {}, {}},
      {"home network, host bits cleared", {P("192.168.1.23/24")}, {{"eth0", P("192.168.1.0/24")}}},
      {"each private block and link-local",
       {P("10.20.30.40/16"), P("172.31.255.1/20"), P("169.254.7.8/16")},
       {{"eth0", P("10.20.0.0/16")}, {"eth0", P("172.31.240.0/20")}, {"eth0", P("169.254.0.0/16")}}},
      {"public, shared and edge-of-block networks give nothing",
       {P("203.0.113.5/24"), P("100.64.1.2/10"), P("172.32.0.1/16"), P("172.15.0.1/16"), P("192.169.0.1/24")},
       {}},
      {"a network wider than a block is clipped to it", {P("172.0.0.1/8")}, {{"eth0", P("172.16.0.0/12")}}},
      {"a lone address", {P("10.0.0.5/32")}, {{"eth0", P("10.0.0.5/32")}}},
      {"repeats and IPv6 dropped",
       {P("192.168.1.23/24"), P("fd00::1/64"), P("192.168.1.99/24"), IPPrefix()},
       {{"eth0", P("192.168.1.0/24")}}},
  };
  // Comparing whole vectors pins the order too: the device's networks in the order given, then
  // multicast, then DHCP. The firewall rows follow this order, so a change here would also move
  // the rows expected by the plan tests.
  for (const Case& c : cases) {
    std::vector<LocalBypass> want = c.lan;
    want.push_back(multicast);
    want.push_back(dhcp);
    EXPECT_EQ(LANAccessBypasses("eth0", c.networks), want) << c.name;
  }
  EXPECT_EQ(multicast.String(), "224.0.0.0/4");
  EXPECT_EQ(dhcp.String(), "255.255.255.255/32 udp/67");
}

// The LAN rows go where the local networks go, and nothing else changes.
TEST(KillSwitchPlans, LANAccessAddsOnlyItsRows) {
  KillSwitchConfig lan = MinimalConfig();
  lan.LocalBypasses = LANAccessBypasses("wlan0", {P("192.168.7.20/24")});
  struct Case {
    const char* name;
    PlanBuilder build;
    size_t at;  // where the LAN rows go in the apply list
    std::vector<Command> rows;
  };
  // The position is the number of commands that come before the first local network row. For nft
  // that is delete, table, chain, loopback and IPv6 drop, so 5. For the iptables kill switch it is
  // 6 cleanup, 4 IPv6, then create and loopback, so 12. For the iptables guard it is 3 cleanup,
  // then create and loopback, so 5. A new rule ahead of the local networks means changing these
  // numbers.
  const std::vector<Case> cases = {
      {"nft kill switch",
       NftKillSwitchPlan,
       5,
       {Cmd("nft add rule inet talvoro output oifname wlan0 ip daddr 192.168.7.0/24 accept"),
        Cmd("nft add rule inet talvoro output oifname wlan0 ip daddr 224.0.0.0/4 accept"),
        Cmd("nft add rule inet talvoro output oifname wlan0 ip daddr 255.255.255.255/32 udp dport 67 accept")}},
      {"nft guard",
       NftFailClosedGuardPlan,
       5,
       {Cmd("nft add rule inet talvoro_guard output oifname wlan0 ip daddr 192.168.7.0/24 accept"),
        Cmd("nft add rule inet talvoro_guard output oifname wlan0 ip daddr 224.0.0.0/4 accept"),
        Cmd("nft add rule inet talvoro_guard output oifname wlan0 ip daddr 255.255.255.255/32 udp dport 67 "
            "accept")}},
      {"iptables kill switch",
       IptablesKillSwitchPlan,
       12,
       {Cmd("iptables -A TALVORO_OUTPUT -o wlan0 -d 192.168.7.0/24 -j ACCEPT"),
        Cmd("iptables -A TALVORO_OUTPUT -o wlan0 -d 224.0.0.0/4 -j ACCEPT"),
        Cmd("iptables -A TALVORO_OUTPUT -o wlan0 -d 255.255.255.255/32 -p udp --dport 67 -j ACCEPT")}},
      {"iptables guard",
       IptablesFailClosedGuardPlan,
       5,
       {Cmd("iptables -A TALVORO_GUARD -o wlan0 -d 192.168.7.0/24 -j ACCEPT"),
        Cmd("iptables -A TALVORO_GUARD -o wlan0 -d 224.0.0.0/4 -j ACCEPT"),
        Cmd("iptables -A TALVORO_GUARD -o wlan0 -d 255.255.255.255/32 -p udp --dport 67 -j ACCEPT")}},
  };
  for (const Case& c : cases) {
    auto plain = c.build(MinimalConfig());
    auto with = c.build(lan);
    ASSERT_THAT(plain, IsOk());
    ASSERT_THAT(with, IsOk());
    std::vector<Command> want = plain->Apply;
    // The expected list is the plain plan with the rows spliced in, rather than a second full
    // listing. That way the check also fails if LAN access alters, moves or removes one of the
    // other commands.
    want.insert(want.begin() + static_cast<long>(c.at), c.rows.begin(), c.rows.end());
    EXPECT_EQ(Rows(with->Apply), Rows(want)) << c.name;
    // The rollback must not depend on the local networks: it removes the table or chain as a
    // whole, with whatever rules are in it.
    EXPECT_EQ(Rows(with->Rollback), Rows(plain->Rollback)) << c.name;
    EXPECT_EQ(with->Name, plain->Name) << c.name;
  }
}

// ---- checks, in their order ----

TEST(KillSwitchPlans, ErrorsInOrder) {
  // Each case spoils a valid configuration and lists the expected messages, either one per builder
  // or a single one where all four report the same words. An empty message means that the builder
  // accepts the input, as nft does with 29 characters. Several cases break two things at once, and
  // the message shows which check comes first: the name, then the interface, then the endpoint,
  // then the local networks.
  const std::vector<testing::BuilderErrorCase<KillSwitchConfig>> cases = {
      {"nft-style name with a dash, interface bad too",
       [](KillSwitchConfig& c) {
         c.Name = "my-table";
         // The blank interface is an error too, but the name is checked before it, so only the
         // name is reported.
         c.Interface = "";
       },
       {"invalid nft table name: invalid character: '-'", "invalid nft guard table name: invalid character: '-'",
        "invalid iptables chain name: invalid character: '-'",
        "invalid iptables guard chain name: invalid character: '-'"}},
      // nft identifiers have no length limit; iptables chains do.
      {"29 characters",
       [](KillSwitchConfig& c) { c.Name = std::string(29, 'A'); },
       {"", "", "invalid iptables chain name: chain name too long: 29",
        "invalid iptables guard chain name: chain name too long: 29"}},
      {"non-ASCII name",
       [](KillSwitchConfig& c) { c.Name = "t\xC3\xA9"; },
       {"invalid nft table name: invalid character: '\xC3\xA9'",
        "invalid nft guard table name: invalid character: '\xC3\xA9'",
        "invalid iptables chain name: invalid character: '\xC3\xA9'",
        "invalid iptables guard chain name: invalid character: '\xC3\xA9'"}},
      {"blank interface before the endpoint",
       [](KillSwitchConfig& c) {
         // A tab and a space count as blank, so the message is that the interface is missing, not
         // that it holds an invalid character. The zero endpoint set next to it is not reported,
         // because the interface is checked first.
         c.Interface = " \t";
         c.Endpoint = IPAddr();
       },
       {"kill switch interface is required"}},
      {"interface with a blank",
       [](KillSwitchConfig& c) { c.Interface = "tun 0"; },
       {"kill switch interface contains invalid character: ' '"}},
      {"interface with surrounding blanks",
       [](KillSwitchConfig& c) { c.Interface = " tun0"; },
       {"kill switch interface contains invalid character: ' '"}},
      {"interface with a slash",
       [](KillSwitchConfig& c) { c.Interface = "tun/0"; },
       {"kill switch interface contains invalid character: '/'"}},
      {"zero endpoint before the local bypasses",
       [](KillSwitchConfig& c) {
         c.Endpoint = IPAddr();
         c.LocalBypasses = {{"", IPPrefix()}};
       },
       {"kill switch endpoint is required"}},
      {"IPv6 endpoint",
       [](KillSwitchConfig& c) { c.Endpoint = A("2001:db8::7"); },
       {"kill switch endpoint must be IPv4: 2001:db8::7"}},
      {"port 0", [](KillSwitchConfig& c) { c.Port = 0; }, {"kill switch invalid endpoint port: 0"}},
      {"port 65536", [](KillSwitchConfig& c) { c.Port = 65536; }, {"kill switch invalid endpoint port: 65536"}},
      {"protocol",
       [](KillSwitchConfig& c) { c.Protocol = " SCTP "; },
       {"kill switch invalid endpoint protocol:  SCTP "}},
      {"bypass port 0 after a good bypass",
       [](KillSwitchConfig& c) {
         // The bad entry comes second, so the test fails if only the first bypass is checked. Its
         // message is the one used for the main endpoint and does not say which entry was at
         // fault.
         c.Bypasses = {{A("198.51.100.4"), 80, "tcp"}, {A("198.51.100.5"), 0, "tcp"}};
       },
       {"kill switch invalid endpoint port: 0"}},
      {"zero bypass endpoint",
       [](KillSwitchConfig& c) {
         c.Bypasses = {{IPAddr(), 80, ""}};
       },
       {"kill switch endpoint is required"}},
      {"IPv6 bypass",
       [](KillSwitchConfig& c) {
         c.Bypasses = {{A("::1"), 80, ""}};
       },
       {"kill switch endpoint must be IPv4: ::1"}},
      {"bypass protocol",
       [](KillSwitchConfig& c) {
         c.Bypasses = {{A("198.51.100.4"), 80, "icmp"}};
       },
       {"kill switch invalid endpoint protocol: icmp"}},
      {"local bypass interface",
       [](KillSwitchConfig& c) {
         c.LocalBypasses = {{"br lan", P("192.168.1.0/24")}};
       },
       {"kill switch interface contains invalid character: ' '"}},
      {"blank local bypass interface",
       [](KillSwitchConfig& c) {
         c.LocalBypasses = {{"", P("192.168.1.0/24")}};
       },
       {"kill switch interface is required"}},
      {"local bypass without prefix",
       [](KillSwitchConfig& c) {
         c.LocalBypasses = {{"br-lan", IPPrefix()}};
       },
       {"local bypass prefix is required"}},
      {"IPv6 local bypass",
       [](KillSwitchConfig& c) {
         // The valid IPv4 network in front shows that checking goes on past the first entry, and
         // that one bad entry refuses the whole plan instead of being skipped. LANAccessBypasses
         // treats the same kind of prefix differently and leaves it out without an error.
         c.LocalBypasses = {{"br-lan", P("192.168.1.0/24")}, {"br-lan", P("fd00::/64")}};
       },
       {"local bypass prefix must be IPv4: fd00::/64"}},
      {"local bypass port out of range",
       [](KillSwitchConfig& c) {
         c.LocalBypasses = {{"eth0", P("255.255.255.255/32"), "udp", 65536}};
       },
       {"local bypass invalid port: 65536"}},
      {"local bypass protocol without a port",
       [](KillSwitchConfig& c) {
         // Blank protocol with port 0 means everything on the network, but a protocol without a
         // port is refused. Reading it as the wide form would open more than was asked for.
         c.LocalBypasses = {{"eth0", P("255.255.255.255/32"), "udp", 0}};
       },
       {"local bypass invalid port: 0"}},
      {"local bypass protocol",
       [](KillSwitchConfig& c) {
         c.LocalBypasses = {{"eth0", P("255.255.255.255/32"), "icmp", 67}};
       },
       {"local bypass invalid protocol: icmp"}},
  };
  // The builders must stand in the same order as the messages in the cases above: nft kill switch,
  // nft guard, iptables kill switch, iptables guard.
  testing::ExpectBuilderErrors<KillSwitchConfig>(
      cases, MinimalConfig,
      {NftKillSwitchPlan, NftFailClosedGuardPlan, IptablesKillSwitchPlan, IptablesFailClosedGuardPlan});
}

TEST(KillSwitchPlans, NamesAreTrimmedAndDefaulted) {
  struct Case {
    std::string name;
    std::vector<std::string> want;  // table or chain per builder
  };
  const Case cases[] = {
      {"", {"talvoro", "talvoro_guard", "TALVORO_OUTPUT", "TALVORO_GUARD"}},
      {" \t ", {"talvoro", "talvoro_guard", "TALVORO_OUTPUT", "TALVORO_GUARD"}},
      {" X_1 ", {"X_1", "X_1", "X_1", "X_1"}},
      {std::string(28, 'C'), {std::string(28, 'C'), std::string(28, 'C'), std::string(28, 'C'), std::string(28, 'C')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KillSwitchConfig cfg = MinimalConfig();
    cfg.Name = c.name;
    auto nft = NftKillSwitchPlan(cfg);
    auto guard = NftFailClosedGuardPlan(cfg);
    auto ipt = IptablesKillSwitchPlan(cfg);
    auto iguard = IptablesFailClosedGuardPlan(cfg);
    ASSERT_THAT(nft, IsOk());
    ASSERT_THAT(guard, IsOk());
    ASSERT_THAT(ipt, IsOk());
    ASSERT_THAT(iguard, IsOk());
    // The fixed positions point at the command that creates the table or chain. For nft it is the
    // second command, "add table inet" and the name, so the name is argument 3. For the iptables
    // kill switch six cleanup commands come first, for the iptables guard three, and the name
    // follows "-N" as argument 1.
    EXPECT_EQ(nft->Apply[1].Args[3], c.want[0]);
    EXPECT_EQ(guard->Apply[1].Args[3], c.want[1]);
    EXPECT_EQ(ipt->Apply[6].Args[1], c.want[2]);
    EXPECT_EQ(iguard->Apply[3].Args[1], c.want[3]);
  }
}

// ---- normalisation and validation ----

TEST(KillSwitchNormalization, EndpointBypasses) {
  // Two entries are the same only if address, port and protocol all agree after normalisation. The
  // blank main protocol becomes tcp, so " TCP " on the same port repeats it, and "UDP" at the end
  // repeats the second bypass. The six inputs leave four, in the order in which each first
  // appeared.
  auto got = normalizeTCPBypasses(A("203.0.113.7"), 443, "",
                                  {{A("203.0.113.7"), 443, " TCP "},
                                   {A("203.0.113.7"), 443, "udp"},
                                   {A("203.0.113.7"), 444, "tcp"},
                                   {A("198.51.100.1"), 443, "tcp"},
                                   {A("203.0.113.7"), 443, "UDP"}});
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, (std::vector<TCPBypass>{{A("203.0.113.7"), 443, "tcp"},
                                          {A("203.0.113.7"), 443, "udp"},
                                          {A("203.0.113.7"), 444, "tcp"},
                                          {A("198.51.100.1"), 443, "tcp"}}));
  // Ports 1 and 65535 are the ends of the accepted range; the error cases cover 0 and 65536 just
  // beyond them.
  EXPECT_THAT(normalizeTCPBypasses(A("203.0.113.7"), 443, "tcp",
                                   {{A("198.51.100.1"), 1, "tcp"}, {A("198.51.100.1"), 65535, "udp"}}),
              IsOk());
  EXPECT_THAT(normalizeTCPBypasses(A("203.0.113.7"), -1, "tcp", {}), HasError("kill switch invalid endpoint port: -1"));
  // Only trims and lower-cases. A blank stays blank, so reading it as tcp is a separate step taken
  // by normalizeTCPBypasses, and a caller using this function alone has to deal with the blank
  // itself.
  EXPECT_EQ(normalizeEndpointProtocol(" \tUdP\n"), "udp");
  EXPECT_EQ(normalizeEndpointProtocol(""), "");
}

TEST(KillSwitchNormalization, LocalBypasses) {
  auto got = normalizeLocalBypasses({{"br-lan", P("192.168.1.77/24")},
                                     {"br-lan", P("192.168.1.0/24")},
                                     {"br-lan", P("192.168.1.0/25")},
                                     {"eth0", P("192.168.1.0/24")},
                                     {"eth0", P("255.255.255.255/32"), " UDP ", 67},
                                     {"eth0", P("255.255.255.255/32"), "udp", 67}});
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(*got, (std::vector<LocalBypass>{{"br-lan", P("192.168.1.0/24")},
                                            {"br-lan", P("192.168.1.0/25")},
                                            {"eth0", P("192.168.1.0/24")},
                                            {"eth0", P("255.255.255.255/32"), "udp", 67}}));
  // Having no local networks is a normal configuration, so an empty list gives an empty list and
  // not an error.
  auto empty = normalizeLocalBypasses({});
  ASSERT_THAT(empty, IsOk());
  EXPECT_TRUE(empty->empty());
}

TEST(KillSwitchValidation, Names) {
  struct Case {
    std::string text;
    std::string nft, iptables, iface;  // "" = accepted
  };
  // These validators don't trim, so three spaces are an invalid character for nft and iptables
  // names, though the interface check calls them missing. The chain check looks at the length
  // before the characters: 29 dashes are "too long" for iptables but an invalid character for nft.
  // The text with a NUL gives its length explicitly, since otherwise it would end at the NUL. A
  // byte that isn't valid UTF-8 is reported as the replacement character.
  const Case cases[] = {
      {"", "identifier is required", "chain name is required", "kill switch interface is required"},
      {"   ", "invalid character: ' '", "invalid character: ' '", "kill switch interface is required"},
      {"ok_Name9", "", "", ""},
      {"br-lan.10", "invalid character: '-'", "invalid character: '-'", ""},
      {"a.b", "invalid character: '.'", "invalid character: '.'", ""},
      {"tab\tname", "invalid character: '\\t'", "invalid character: '\\t'",
       "kill switch interface contains invalid character: '\\t'"},
      {"quote'", "invalid character: '\\''", "invalid character: '\\''",
       "kill switch interface contains invalid character: '\\''"},
      {"semi;colon", "invalid character: ';'", "invalid character: ';'",
       "kill switch interface contains invalid character: ';'"},
      {std::string("nul\0x", 5), "invalid character: '\\x00'", "invalid character: '\\x00'",
       "kill switch interface contains invalid character: '\\x00'"},
      {"bad\xFF", "invalid character: '\xEF\xBF\xBD'", "invalid character: '\xEF\xBF\xBD'",
       "kill switch interface contains invalid character: '\xEF\xBF\xBD'"},
      {std::string(28, 'x'), "", "", ""},
      {std::string(29, 'x'), "", "chain name too long: 29", ""},
      {std::string(29, '-'), "invalid character: '-'", "chain name too long: 29", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto check = [](const base::Result<void>& got, const std::string& want) {
      if (want.empty()) {
        EXPECT_THAT(got, IsOk());
      } else {
        EXPECT_THAT(got, HasError(want));
      }
    };
    check(validateNftIdentifier(c.text), c.nft);
    check(validateIptablesChain(c.text), c.iptables);
    check(validateNftInterface(c.text), c.iface);
  }
}

// ---- the policy on the real kernel, inside the sandbox ----

// The sandbox namespace is the host. A peer namespace plays the internet
// with the VPN endpoint (198.18.1.2) and an access adapter (198.18.1.3);
// a second one plays a local network (192.168.50.0/24); the TUN device is
// held open by the test so that what enters it can be read back.
class PrivilegedKillSwitch : public ::testing::Test {
 protected:
  // Builds the small network in the order its parts depend on: namespaces, then links and
  // addresses, then the TUN device with its route, and last the listeners, whose addresses must
  // exist by then. The addresses marked "nodad" skip duplicate address detection and can be used
  // at once.
  void SetUp() override {
    TALVORO_REQUIRE_SANDBOX();
    ASSERT_EQ(testing::PristineNamespaceProblem(), "");
    // Set only after both checks above have passed. googletest calls TearDown even when SetUp has
    // failed or skipped, and TearDown flushes the whole nft ruleset, so this flag is what keeps
    // that away from a machine that isn't the sandbox.
    inSandbox_ = true;
    using testing::MustShell;
    MustShell("ip netns add kspeer && ip netns add kslan");
    MustShell("ip link add ksv0 type veth peer name ksv1 netns kspeer");
    MustShell("ip addr add 198.18.1.1/24 dev ksv0 && ip -6 addr add fd00:18:1::1/64 dev ksv0 nodad");
    MustShell("ip link set ksv0 up");
    MustShell("ip -n kspeer addr add 198.18.1.2/24 dev ksv1 && ip -n kspeer addr add 198.18.1.3/24 dev ksv1");
    MustShell("ip -n kspeer -6 addr add fd00:18:1::2/64 dev ksv1 nodad && ip -n kspeer link set ksv1 up");
    MustShell("ip link add ksl0 type veth peer name ksl1 netns kslan");
    MustShell("ip addr add 192.168.50.1/24 dev ksl0 && ip link set ksl0 up");
    MustShell("ip -n kslan addr add 192.168.50.2/24 dev ksl1 && ip -n kslan link set ksl1 up");
    tun_ = std::make_unique<testing::TunDevice>("kstun0");
    ASSERT_GE(tun_->fd(), 0);
    MustShell("ip addr add 10.9.0.2/24 dev kstun0 && ip -6 addr add fd00:99::2/64 dev kstun0 nodad");
    MustShell("ip link set kstun0 up && ip route add 203.0.113.0/24 dev kstun0");
    testing::WarmIptablesChains("OUTPUT");

    // The listeners come in near pairs, so a rule that is too wide shows up. TCP 4433 on the
    // endpoint is allowed, while TCP 4434 and UDP 4433 on the same address are not, which checks
    // port and protocol separately.
    endpoint_ = testing::BoundSocket("kspeer", A("198.18.1.2"), 4433, SOCK_STREAM);
    otherPort_ = testing::BoundSocket("kspeer", A("198.18.1.2"), 4434, SOCK_STREAM);
    endpointUDP_ = testing::BoundSocket("kspeer", A("198.18.1.2"), 4433, SOCK_DGRAM);
    endpoint6_ = testing::BoundSocket("kspeer", A("fd00:18:1::2"), 4433, SOCK_STREAM);
    adapter_ = testing::BoundSocket("kspeer", A("198.18.1.3"), 8443, SOCK_STREAM);
    adapterUDP_ = testing::BoundSocket("kspeer", A("198.18.1.3"), 5353, SOCK_DGRAM);
    lan_ = testing::BoundSocket("kslan", A("192.168.50.2"), 22, SOCK_STREAM);
    loop_ = testing::BoundSocket("", A("127.0.0.1"), 4500, SOCK_STREAM);
    loop6_ = testing::BoundSocket("", A("::1"), 4500, SOCK_STREAM);
    testing::WaitIPv6Ready({"kspeer"});
    // A listener that failed to open would look just like blocked traffic in the probes, so the
    // test stops here instead of passing for the wrong reason.
    ASSERT_TRUE(endpoint_.valid() && otherPort_.valid() && endpointUDP_.valid() && endpoint6_.valid() &&
                adapter_.valid() && adapterUDP_.valid() && lan_.valid() && loop_.valid() && loop6_.valid());
  }

  // Repeats the removal by hand, because a failed ASSERT leaves a test before its own rollback has
  // run. The commands are joined with semicolons and end in "true", so a chain or link that isn't
  // there doesn't stop the rest. A test that uses a new chain name has to add it to this list.
  void TearDown() override {
    if (!inSandbox_) return;
    tun_.reset();
    ::talvoro::testing::Shell(
        "nft flush ruleset; "
        "for t in iptables ip6tables; do for c in TALVORO_OUTPUT TALVORO_GUARD KS_A KS_B; do "
        "$t -D OUTPUT -j $c 2>/dev/null; $t -F $c 2>/dev/null; $t -X $c 2>/dev/null; done; done; "
        "ip link del ksv0 2>/dev/null; ip link del ksl0 2>/dev/null; "
        "ip netns del kspeer 2>/dev/null; ip netns del kslan 2>/dev/null; true");
  }

  KillSwitchConfig Config(bool withLocal) {
    KillSwitchConfig c;
    c.Interface = "kstun0";
    c.Endpoint = A("198.18.1.2");
    c.Port = 4433;
    c.Protocol = "tcp";
    c.Bypasses = {{A("198.18.1.3"), 8443, ""}, {A("198.18.1.3"), 5353, "udp"}};
    if (withLocal) c.LocalBypasses = {{"ksl0", P("192.168.50.9/24")}};
    return c;
  }

  // One flag for each kind of destination. The constants further down fill it by position, so a
  // new or moved member means changing all of them, along with Describe and Probe.
  struct Reach {
    bool endpoint, otherPort, endpointUDP, endpoint6, adapter, adapterUDP, lan, tun, tun6, loop, loop6;
  };

  // Turns the flags into text such as "endpoint=yes other-port=no", so that a failed comparison
  // names the paths that differ instead of showing two rows of true and false.
  static std::string Describe(const Reach& r) {
    std::string out;
    auto add = [&](const char* name, bool v) { out += std::string(name) + (v ? "=yes " : "=no "); };
    add("endpoint", r.endpoint);
    add("other-port", r.otherPort);
    add("endpoint-udp", r.endpointUDP);
    add("endpoint-ipv6", r.endpoint6);
    add("adapter", r.adapter);
    add("adapter-udp", r.adapterUDP);
    add("lan", r.lan);
    add("tun", r.tun);
    add("tun-ipv6", r.tun6);
    add("loopback", r.loop);
    add("loopback-ipv6", r.loop6);
    return out;
  }

  // What this host can reach right now, probed with real traffic, all
  // probes at once. A blocked probe waits out a short limit; a permitted
  // one answers at once.
  Reach Probe() {
    // A fresh tag for each probe keeps a datagram left in a socket by an earlier round from
    // counting as this round's. The first probe sends "probe-1".
    const std::string tag = "probe-" + std::to_string(++probes_);
    // Packets read from the TUN device are matched by destination address alone, not by the tag,
    // so older ones must be gone before anything new is sent.
    tun_->Drain();
    testing::UDPSend(A("198.18.1.2"), 4433, tag);
    testing::UDPSend(A("198.18.1.3"), 5353, tag);
    testing::UDPSend(A("203.0.113.9"), 53, "x");
    testing::UDPSend(A("fd00:99::9"), 53, "x");
    // The results come back in the order of this list, and the assignments below pick them out by
    // index. Inserting an address means renumbering those that follow it.
    std::vector<bool> tcp = testing::TCPReachAll({{A("198.18.1.2"), 4433},
                                                  {A("198.18.1.2"), 4434},
                                                  {A("fd00:18:1::2"), 4433},
                                                  {A("198.18.1.3"), 8443},
                                                  {A("192.168.50.2"), 22},
                                                  {A("127.0.0.1"), 4500},
                                                  {A("::1"), 4500}},
                                                 1000);
    Reach r{};
    r.endpoint = tcp[0];
    r.otherPort = tcp[1];
    r.endpoint6 = tcp[2];
    r.adapter = tcp[3];
    r.lan = tcp[4];
    r.loop = tcp[5];
    r.loop6 = tcp[6];
    // The datagrams were sent before the connections were waited for.
    r.endpointUDP = testing::UDPReceived(endpointUDP_.get(), tag, 100);
    r.adapterUDP = testing::UDPReceived(adapterUDP_.get(), tag, 100);
    // Nobody answers behind the TUN device. A datagram counts as let out if a packet to its
    // address can be read from the device, so this shows that traffic entered the tunnel, not that
    // it arrived anywhere.
    std::vector<std::string> packets = tun_->ReadPackets(100);
    r.tun = testing::TunDevice::AnyTo(packets, A("203.0.113.9"));
    r.tun6 = testing::TunDevice::AnyTo(packets, A("fd00:99::9"));
    // A completed connection stays in its listener's queue until it is accepted. The fixture
    // probes many times with the same listeners, and a full queue would make an open path look
    // blocked.
    for (const base::UniqueFd* l : {&endpoint_, &otherPort_, &endpoint6_, &adapter_, &lan_, &loop_, &loop6_}) {
      testing::DrainAccept(l->get());
    }
    return r;
  }

  void ExpectReach(const Reach& want) {
    Reach got = Probe();
    EXPECT_EQ(Describe(got), Describe(want));
  }

  static constexpr Reach kOpen{true, true, true, true, true, true, true, true, true, true, true};
  // The promise: loopback, the TUN device, the endpoint on its protocol and
  // port, the bypasses and the local networks; no IPv6 but loopback.
  static constexpr Reach kClosed{true, false, false, false, true, true, false, true, false, true, true};
  // Differs from kClosed only in the seventh flag, the local network.
  static constexpr Reach kClosedWithLAN{true, false, false, false, true, true, true, true, false, true, true};

  std::unique_ptr<testing::TunDevice> tun_;
  base::UniqueFd endpoint_, otherPort_, endpointUDP_, endpoint6_, adapter_, adapterUDP_, lan_, loop_, loop6_;
  ExecRunner runner_;
  int probes_ = 0;
  bool inSandbox_ = false;
};

struct NamedBuilder {
  const char* name;
  PlanBuilder build;
};

const NamedBuilder kBuilders[] = {
    {"nft kill switch", NftKillSwitchPlan},
    {"nft guard", NftFailClosedGuardPlan},
    {"iptables kill switch", IptablesKillSwitchPlan},
    {"iptables guard", IptablesFailClosedGuardPlan},
};

// Runs each of the four plans with and without a local network, eight rounds in all, each starting
// and ending with an open host. This is where the row lists checked above are shown to have the
// effect they are meant to have.
TEST_F(PrivilegedKillSwitch, OnlyTheTunnelAndItsExceptionsAreReachable) {
  auto ctx = base::Background();
  // Everything must be reachable before the first rule is added. Without this, a "no" later on
  // could come from a broken route or listener rather than from the plan.
  ExpectReach(kOpen);
  const testing::HostState before = testing::CaptureHostState();
  for (const NamedBuilder& b : kBuilders) {
    for (bool withLocal : {false, true}) {
      SCOPED_TRACE(std::string(b.name) + (withLocal ? " with a local network" : ""));
      auto plan = b.build(Config(withLocal));
      ASSERT_THAT(plan, IsOk());
      // On the first pass the leading deletes find nothing to delete, and the run must still
      // succeed; that is what makes them optional commands. The second pass below takes the other
      // path, where they remove the rules just made.
      ASSERT_THAT(RunAll(ctx, &runner_, plan->Apply), IsOk());
      ExpectReach(withLocal ? kClosedWithLAN : kClosed);
      // Applied again: still one set of rules, the same policy.
      ASSERT_THAT(RunAll(ctx, &runner_, plan->Apply), IsOk());
      ExpectReach(withLocal ? kClosedWithLAN : kClosed);
      ASSERT_THAT(RunAllBestEffort(ctx, &runner_, plan->Rollback), IsOk());
      // Reachability alone would not notice an empty chain or table left behind, so the host state
      // is compared as well, before the last probe.
      testing::ExpectSameHostState(before, testing::CaptureHostState());
      ExpectReach(kOpen);
    }
  }
}

TEST_F(PrivilegedKillSwitch, RulesOnTheHostAreExactlyThePlans) {
  auto ctx = base::Background();
  KillSwitchConfig config = Config(true);
  // The same name serves for nft and iptables, since letters and underscores are accepted by both.
  // It differs from the default names, so the listings below also show that the configured name
  // reaches the kernel.
  config.Name = "KS_A";
  auto nft = NftKillSwitchPlan(config);
  ASSERT_THAT(nft, IsOk());
  ASSERT_THAT(RunAll(ctx, &runner_, nft->Apply), IsOk());
  // Applied twice before listing: if the leading delete didn't work, the rules would appear twice
  // in the output.
  ASSERT_THAT(RunAll(ctx, &runner_, nft->Apply), IsOk());
  // nft prints the ruleset in its own form: priority 0 on this hook is shown as "filter", and
  // interface names are quoted. The rules themselves must match the plan in number and order.
  EXPECT_EQ(::talvoro::testing::ShellOutput("nft list table inet KS_A"),
            "table inet KS_A {\n"
            "\tchain output {\n"
            "\t\ttype filter hook output priority filter; policy drop;\n"
            "\t\toifname \"lo\" accept\n"
            "\t\tmeta nfproto ipv6 drop\n"
            "\t\toifname \"ksl0\" ip daddr 192.168.50.0/24 accept\n"
            "\t\tip daddr 198.18.1.2 tcp dport 4433 accept\n"
            "\t\tip daddr 198.18.1.3 tcp dport 8443 accept\n"
            "\t\tip daddr 198.18.1.3 udp dport 5353 accept\n"
            "\t\toifname \"kstun0\" accept\n"
            "\t}\n"
            "}\n");
  ASSERT_THAT(RunAllBestEffort(ctx, &runner_, nft->Rollback), IsOk());

  auto ipt = IptablesKillSwitchPlan(config);
  ASSERT_THAT(ipt, IsOk());
  ASSERT_THAT(RunAll(ctx, &runner_, ipt->Apply), IsOk());
  ASSERT_THAT(RunAll(ctx, &runner_, ipt->Apply), IsOk());
  // iptables also rewrites what it was given: "-d" comes before "-o", the protocol gains its "-m"
  // match, and the position 1 of the inserted jump is not shown. The single jump in OUTPUT shows
  // that the second run replaced the first one.
  EXPECT_EQ(::talvoro::testing::ShellOutput("iptables -S OUTPUT; iptables -S KS_A"),
            "-P OUTPUT ACCEPT\n"
            "-A OUTPUT -j KS_A\n"
            "-N KS_A\n"
            "-A KS_A -o lo -j ACCEPT\n"
            "-A KS_A -d 192.168.50.0/24 -o ksl0 -j ACCEPT\n"
            "-A KS_A -d 198.18.1.2/32 -p tcp -m tcp --dport 4433 -j ACCEPT\n"
            "-A KS_A -d 198.18.1.3/32 -p tcp -m tcp --dport 8443 -j ACCEPT\n"
            "-A KS_A -d 198.18.1.3/32 -p udp -m udp --dport 5353 -j ACCEPT\n"
            "-A KS_A -o kstun0 -j ACCEPT\n"
            "-A KS_A -j DROP\n");
  EXPECT_EQ(::talvoro::testing::ShellOutput("ip6tables -S OUTPUT; ip6tables -S KS_A"),
            "-P OUTPUT ACCEPT\n"
            "-A OUTPUT -j KS_A\n"
            "-N KS_A\n"
            "-A KS_A -o lo -j ACCEPT\n"
            "-A KS_A -j DROP\n");
  ASSERT_THAT(RunAllBestEffort(ctx, &runner_, ipt->Rollback), IsOk());
}

// The guard runs before the kill switch and is removed on its own, as the
// daemon does once a connection is up.
TEST_F(PrivilegedKillSwitch, GuardAndKillSwitchTogether) {
  auto ctx = base::Background();
  const testing::HostState before = testing::CaptureHostState();
  for (bool nft : {true, false}) {
    SCOPED_TRACE(nft ? "nft" : "iptables");
    KillSwitchConfig guardConfig = Config(false);
    // Makes the guard narrower than the kill switch, which allows the adapter and the local
    // network. With equal rules it would be impossible to tell which of the two decides while both
    // are in place.
    guardConfig.Bypasses.clear();
    auto guard = nft ? NftFailClosedGuardPlan(guardConfig) : IptablesFailClosedGuardPlan(guardConfig);
    auto ks = nft ? NftKillSwitchPlan(Config(true)) : IptablesKillSwitchPlan(Config(true));
    ASSERT_THAT(guard, IsOk());
    ASSERT_THAT(ks, IsOk());
    ASSERT_THAT(RunAll(ctx, &runner_, guard->Apply), IsOk());
    ASSERT_THAT(RunAll(ctx, &runner_, ks->Apply), IsOk());
    // Both in place. nft: only what both allow (an accept in one base chain
    // does not pass the other). iptables: the kill switch's jump, inserted
    // last at the head of OUTPUT, decides first and its accept is final.
    Reach both = kClosedWithLAN;
    // These three are what the kill switch accepts and the guard drops. Under nft the packet still
    // has to pass the guard's chain, so they stay blocked until the guard is gone; under iptables
    // they are open at once.
    if (nft) {
      both.adapter = false;
      both.adapterUDP = false;
      both.lan = false;
    }
    ExpectReach(both);
    // The guard removed by its name alone: the kill switch stays.
    auto removal = nft ? NftFailClosedGuardRollbackCommands("") : IptablesFailClosedGuardRollbackCommands("");
    ASSERT_THAT(RunAllBestEffort(ctx, &runner_, removal), IsOk());
    // With the guard removed, nft and iptables give the same result again: the kill switch's own
    // policy, with its adapter and local network.
    ExpectReach(kClosedWithLAN);
    ASSERT_THAT(RunAllBestEffort(ctx, &runner_, ks->Rollback), IsOk());
    testing::ExpectSameHostState(before, testing::CaptureHostState());
  }
}

// LAN access on the device that stands for the physical interface (ksl0):
// its own private network answers; a private network merely routed through
// it, a public network on it and IPv6 on it stay dropped; the rest of the
// promise holds. The allowances come from the device as the kernel has it.
TEST_F(PrivilegedKillSwitch, LanAccessReachesOnlyTheDevicesOwnPrivateNetwork) {
  using testing::MustShell;
  auto ctx = base::Background();
  // Puts a network outside the private and link-local blocks on the device, with a matching
  // address in the peer, so that belonging to the device is not enough on its own to be let out.
  MustShell("ip addr add 198.18.7.1/24 dev ksl0 && ip -n kslan addr add 198.18.7.2/24 dev ksl1");
  MustShell("ip -n kslan addr add 10.77.0.2/24 dev ksl1 && ip route add 10.77.0.0/24 dev ksl0");
  MustShell("ip -6 addr add fd00:50::1/64 dev ksl0 nodad && ip -n kslan -6 addr add fd00:50::2/64 dev ksl1 nodad");
  base::UniqueFd routedPrivate = testing::BoundSocket("kslan", A("10.77.0.2"), 22, SOCK_STREAM);
  base::UniqueFd devicePublic = testing::BoundSocket("kslan", A("198.18.7.2"), 22, SOCK_STREAM);
  base::UniqueFd device6 = testing::BoundSocket("kslan", A("fd00:50::2"), 22, SOCK_STREAM);
  testing::WaitIPv6Ready({"kslan"});
  ASSERT_TRUE(routedPrivate.valid() && devicePublic.valid() && device6.valid());
  auto others = [&] {
    std::vector<bool> reach =
        testing::TCPReachAll({{A("10.77.0.2"), 22}, {A("198.18.7.2"), 22}, {A("fd00:50::2"), 22}}, 1000);
    for (const base::UniqueFd* l : {&routedPrivate, &devicePublic, &device6}) testing::DrainAccept(l->get());
    return reach;
  };
  // All three answer before any rule exists, so their silence further down is the work of the
  // plan.
  ASSERT_EQ(others(), (std::vector<bool>{true, true, true}));

  auto networks = DiscoverDeviceNetworks(ctx, "ksl0");
  ASSERT_THAT(networks, IsOk());
  // The discovery returns the addresses as configured, host bits and public network included, and
  // leaves out the IPv6 one. Masking and choosing are left to LANAccessBypasses, which turns these
  // two into one LAN entry.
  EXPECT_EQ(*networks, (std::vector<IPPrefix>{P("192.168.50.1/24"), P("198.18.7.1/24")}));
  const std::vector<LocalBypass> lan = LANAccessBypasses("ksl0", *networks);
  ASSERT_EQ(lan.size(), 3u);  // 192.168.50.0/24, multicast, DHCP
  const testing::HostState before = testing::CaptureHostState();
  for (const NamedBuilder& b : kBuilders) {
    SCOPED_TRACE(b.name);
    KillSwitchConfig config = Config(false);
    config.LocalBypasses = lan;
    auto plan = b.build(config);
    ASSERT_THAT(plan, IsOk());
    ASSERT_THAT(RunAll(ctx, &runner_, plan->Apply), IsOk());
    ExpectReach(kClosedWithLAN);
    // The first is dropped because its address is in no allowed prefix, the second because its
    // network is not private, and the third by the rule for IPv6.
    EXPECT_EQ(others(), (std::vector<bool>{false, false, false}));
    ASSERT_THAT(RunAllBestEffort(ctx, &runner_, plan->Rollback), IsOk());
    testing::ExpectSameHostState(before, testing::CaptureHostState());
  }
}

// A crash may stop an apply list after any command: the rollback list
// undoes each such prefix, and so does a full apply made over its leftovers.
TEST_F(PrivilegedKillSwitch, InterruptedApplyRollsBackCleanly) {
  auto ctx = base::Background();
  const testing::HostState before = testing::CaptureHostState();
  for (const NamedBuilder& b : kBuilders) {
    auto plan = b.build(Config(true));
    ASSERT_THAT(plan, IsOk());
    // The upper bound is included: 0 means that nothing had run and the full size means a complete
    // apply. An nft plan for this configuration has 10 commands, so 11 stopping points are tried.
    for (size_t k = 0; k <= plan->Apply.size(); ++k) {
      SCOPED_TRACE(std::string(b.name) + " after " + std::to_string(k) + " commands");
      std::vector<Command> prefix(plan->Apply.begin(), plan->Apply.begin() + static_cast<long>(k));
      ASSERT_THAT(RunAll(ctx, &runner_, prefix), IsOk());
      // Run on a best-effort basis because after a short prefix much of what the rollback names
      // doesn't exist yet. It still has to report success, and EXPECT lets the state comparison
      // run even if it doesn't.
      EXPECT_THAT(RunAllBestEffort(ctx, &runner_, plan->Rollback), IsOk());
      testing::ExpectSameHostState(before, testing::CaptureHostState());

      // Makes the same leftovers again, since the rollback has just cleared them, and this time
      // puts a complete apply on top. One rollback must then be enough, which fails if the second
      // apply added a jump beside an old one instead of replacing it.
      ASSERT_THAT(RunAll(ctx, &runner_, prefix), IsOk());
      ASSERT_THAT(RunAll(ctx, &runner_, plan->Apply), IsOk());
      EXPECT_THAT(RunAllBestEffort(ctx, &runner_, plan->Rollback), IsOk());
      testing::ExpectSameHostState(before, testing::CaptureHostState());
    }
  }
}

}  // namespace
}  // namespace talvoro::netops
