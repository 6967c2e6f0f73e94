// The plans with IPv6 through the tunnel: the TUN device's IPv6 address and
// routes in the full-tunnel plan, and the kill switch and guard rulesets of
// both back-ends, row by row.
#include "netops/ipv6_tunnel.h"

#include <string>
#include <vector>

#include "netops/fulltunnel.h"
#include "netops/killswitch.h"
#include "netops/rollback_grammar.h"
#include "netops/testing/plan_rows.h"
#include "tests/testing.h"

namespace talvoro::netops {
namespace {

using ::talvoro::testing::HasError;
using ::talvoro::testing::IsOk;
using testing::A;
using testing::Cmd;
using testing::Opt;
using testing::P;
using testing::Rows;

// Checks the command lists that the plan builders return, without running any of them. Whole plans
// are compared row by row and in order, so a swapped step fails as surely as a wrong argument; the
// included-group case looks only at the rows that set it apart. Small helpers supply one set of
// tunnel options, one kill switch config for both back-ends, and the expected iptables chains by
// name, so a change to a helper's values reaches several tests at once. Each plan is asserted to
// be good before its rows are read.
TEST(TunIPv6Commands, AddressAndBothHalvesIntoTheDevice) {
  auto apply = TunIPv6Commands("talvoro0");
  ASSERT_THAT(apply, IsOk());
  EXPECT_EQ(Rows(*apply), Rows({
                              Cmd("ip addr replace fd74:616c:766f::1/128 dev talvoro0 nodad"),
                              Cmd("ip route replace ::/1 dev talvoro0"),
                              Cmd("ip route replace 8000::/1 dev talvoro0"),
                          }));
  auto rollback = TunIPv6RollbackCommands("talvoro0");
  ASSERT_THAT(rollback, IsOk());
  EXPECT_EQ(Rows(*rollback), Rows({
                                 Opt("ip route del ::/1 dev talvoro0"),
                                 Opt("ip route del 8000::/1 dev talvoro0"),
                             }));
  auto inTable = TunIPv6RollbackCommands("talvoro0", 7476);
  ASSERT_THAT(inTable, IsOk());
  EXPECT_EQ(Rows(*inTable), Rows({
                                Opt("ip route del ::/1 dev talvoro0 table 7476"),
                                Opt("ip route del 8000::/1 dev talvoro0 table 7476"),
                            }));
  // What a daemon of this TUN device may run from its state file.
  for (const Command& c : *rollback) EXPECT_TRUE(isPlanRollbackToolCommand(c, "talvoro0")) << c.String();
  // The table form carries two more arguments, so the grammar has to accept that longer shape too,
  // or a split tunnel's routes could not be rolled back from the state file.
  for (const Command& c : *inTable) EXPECT_TRUE(isPlanRollbackToolCommand(c, "talvoro0")) << c.String();

  EXPECT_THAT(TunIPv6Commands(""), HasError("interface is required"));
  EXPECT_THAT(TunIPv6RollbackCommands(""), HasError("interface is required"));
  // The kernel's own form of the address.
  auto address = base::ParsePrefix(kTunIPv6Address);
  ASSERT_THAT(address, IsOk());
  EXPECT_TRUE(P("fd00::/8").Contains(address->Addr()));
  // The constant must equal what its parsed value prints. Respelling it, say with extra zeros, can
  // fail here even though it names the same address.
  EXPECT_EQ(address->String(), kTunIPv6Address);
}

// Only the IPv6 flag varies, so any difference between two plans built from this comes from that
// flag. The gateway and device return in the endpoint's route, and the DNS server in the
// nameserver line.
FullTunnelOptions Options(bool ipv6) {
  FullTunnelOptions o;
  o.TunName = "talvoro0";
  o.TunAddress = P("10.128.225.1/32");
  o.IPv6Tunnel = ipv6;
  o.Endpoint = A("203.0.113.7");
  o.DefaultRoute.Gateway = A("192.0.2.1");
  o.DefaultRoute.Device = "eth0";
  o.DNSMode = "resolvconf";
  o.DNSServers = {A("10.128.225.1")};
  o.ResolvConfBackupPath = "/var/lib/talvoro/netops/resolv.conf.backup";
  return o;
}

TEST(FullTunnelPlan, IPv6ThroughTheTunnelAddsTheAddressAndTheHalves) {
  auto plan = BuildFullTunnelPlan(Options(true));
  ASSERT_THAT(plan, IsOk());
  EXPECT_EQ(plan->Name, "full-tunnel");
  EXPECT_EQ(Rows(plan->Apply),
            Rows({
                Cmd("ip link set dev talvoro0 mtu 1350"),
                Cmd("ip addr replace 10.128.225.1/32 dev talvoro0"),
                Cmd("ip link set dev talvoro0 up"),
                Cmd("ip route replace 203.0.113.7 via 192.0.2.1 dev eth0"),
                Cmd("ip route replace 0.0.0.0/1 dev talvoro0"),
                Cmd("ip route replace 128.0.0.0/1 dev talvoro0"),
                Cmd("ip addr replace fd74:616c:766f::1/128 dev talvoro0 nodad"),
                Cmd("ip route replace ::/1 dev talvoro0"),
                Cmd("ip route replace 8000::/1 dev talvoro0"),
                Command{"talvoro-resolvconf",
                        {"apply", "/etc/resolv.conf", "/var/lib/talvoro/netops/resolv.conf.backup",
                         "nameserver 10.128.225.1\noptions timeout:2 attempts:2\n"},
                        false},
            }));
  EXPECT_EQ(Rows(plan->Rollback),
            Rows({
                Opt("ip route del 0.0.0.0/1 dev talvoro0"),
                Opt("ip route del 128.0.0.0/1 dev talvoro0"),
                Opt("ip route del ::/1 dev talvoro0"),
                Opt("ip route del 8000::/1 dev talvoro0"),
                Opt("ip route del 203.0.113.7"),
                Cmd("talvoro-resolvconf restore /etc/resolv.conf /var/lib/talvoro/netops/resolv.conf.backup"),
                Opt("ip link set dev talvoro0 down"),
            }));

  // Without the option the plan has none of it.
  auto block = BuildFullTunnelPlan(Options(false));
  ASSERT_THAT(block, IsOk());
  // Three rows fewer to apply, the address and two routes (10 against 7), but only two fewer to
  // roll back (7 against 5), since the address has no deletion.
  EXPECT_EQ(block->Apply.size(), plan->Apply.size() - 3);
  EXPECT_EQ(block->Rollback.size(), plan->Rollback.size() - 2);
  for (const Command& c : block->Apply) EXPECT_EQ(c.String().find("::"), std::string::npos) << c.String();

  // With only a group routed into the tunnel, the halves go into its table
  // as the IPv4 ones do.
  FullTunnelOptions included = Options(true);
  included.RouteTable = 7476;
  auto split = BuildFullTunnelPlan(included);
  ASSERT_THAT(split, IsOk());
  // Counting from zero, the IPv6 address is row 6 and the halves are rows 7 and 8. A step added
  // ahead of them in the plan shifts these indices.
  EXPECT_EQ(Rows({split->Apply[7], split->Apply[8]}), Rows({
                                                          Cmd("ip route replace ::/1 dev talvoro0 table 7476"),
                                                          Cmd("ip route replace 8000::/1 dev talvoro0 table 7476"),
                                                      }));
}

// The endpoint and the local bypass are both IPv4, which is why neither has a row in the expected
// ip6tables chain.
KillSwitchConfig Tunnel6Config(const std::string& name) {
  KillSwitchConfig c;
  c.Name = name;
  c.Interface = "talvoro0";
  c.Endpoint = A("203.0.113.7");
  c.Port = 443;
  c.IPv6Tunnel = true;
  c.LocalBypasses = {{"eth0", P("192.168.1.0/24")}};
  return c;
}

TEST(KillSwitchIPv6Tunnel, NftRefusesWhatItBlocksAndLetsIPv6IntoTheTunnel) {
  // Guard and kill switch share one rule list and differ in table name and priority. The guard's
  // -10 runs before 0 on the same hook, and an accept in one base chain does not skip the other,
  // so a packet has to pass both when both are loaded.
  for (bool guard : {false, true}) {
    SCOPED_TRACE(guard ? "guard" : "kill switch");
    auto plan = guard ? NftFailClosedGuardPlan(Tunnel6Config("")) : NftKillSwitchPlan(Tunnel6Config(""));
    ASSERT_THAT(plan, IsOk());
    const std::string t = guard ? "talvoro_guard" : "talvoro";
    const std::string r = "nft add rule inet " + t + " output ";
    // The first matching verdict ends the chain, so order matters. Neighbour discovery has to be
    // accepted above the IPv6 refusals, or solicitations on eth0 would be refused. IPv6 TCP
    // leaving by eth0 passes the first four rules and is reset by the fifth; leaving by talvoro0,
    // it fails both != tests and is accepted further down. The table deletion in front clears an
    // earlier apply and is optional because there may be none.
    EXPECT_EQ(Rows(plan->Apply),
              Rows({
                  Opt("nft delete table inet " + t),
                  Cmd("nft add table inet " + t),
                  Cmd("nft add chain inet " + t + " output { type filter hook output priority " +
                      (guard ? "-10" : "0") + " ; policy drop ; }"),
                  Cmd(r + "oifname lo accept"),
                  Cmd(r + "icmpv6 type nd-router-solicit accept"),
                  Cmd(r + "icmpv6 type nd-neighbor-solicit accept"),
                  Cmd(r + "icmpv6 type nd-neighbor-advert accept"),
                  Cmd(r + "meta nfproto ipv6 oifname != talvoro0 meta l4proto tcp reject with tcp reset"),
                  Cmd(r + "meta nfproto ipv6 oifname != talvoro0 reject with icmpx type admin-prohibited"),
                  Cmd(r + "oifname eth0 ip daddr 192.168.1.0/24 accept"),
                  Cmd(r + "ip daddr 203.0.113.7 tcp dport 443 accept"),
                  Cmd(r + "oifname talvoro0 accept"),
                  Cmd(r + "meta l4proto tcp reject with tcp reset"),
                  Cmd(r + "reject with icmpx type admin-prohibited"),
              }));
    EXPECT_EQ(Rows(plan->Rollback), Rows({Opt("nft delete table inet " + t)}));
  }
}

// The order is forced: iptables will not delete a chain that is still jumped to or still holds
// rules, so the jump goes first, then the rules, then the chain.
std::vector<Command> Cleanup(const std::string& program, const std::string& chain) {
  return {Opt(program + " -D OUTPUT -j " + chain), Opt(program + " -F " + chain), Opt(program + " -X " + chain)};
}

// The jump from OUTPUT comes last, so no packet meets a half-filled chain. The tunnel's accept has
// to stand above the two rejects, which match any device.
std::vector<Command> Ip6tablesChain(const std::string& c) {
  return {
      Cmd("ip6tables -N " + c),
      Cmd("ip6tables -A " + c + " -o lo -j ACCEPT"),
      Cmd("ip6tables -A " + c + " -p ipv6-icmp --icmpv6-type router-solicitation -j ACCEPT"),
      Cmd("ip6tables -A " + c + " -p ipv6-icmp --icmpv6-type neighbour-solicitation -j ACCEPT"),
      Cmd("ip6tables -A " + c + " -p ipv6-icmp --icmpv6-type neighbour-advertisement -j ACCEPT"),
      Cmd("ip6tables -A " + c + " -o talvoro0 -j ACCEPT"),
      Cmd("ip6tables -A " + c + " -p tcp -j REJECT --reject-with tcp-reset"),
      Cmd("ip6tables -A " + c + " -j REJECT --reject-with icmp6-adm-prohibited"),
      Cmd("ip6tables -I OUTPUT 1 -j " + c),
  };
}

std::vector<Command> IptablesChain(const std::string& c) {
  return {
      Cmd("iptables -N " + c),
      Cmd("iptables -A " + c + " -o lo -j ACCEPT"),
      Cmd("iptables -A " + c + " -o eth0 -d 192.168.1.0/24 -j ACCEPT"),
      Cmd("iptables -A " + c + " -d 203.0.113.7/32 -p tcp --dport 443 -j ACCEPT"),
      Cmd("iptables -A " + c + " -o talvoro0 -j ACCEPT"),
      Cmd("iptables -A " + c + " -p tcp -j REJECT --reject-with tcp-reset"),
      Cmd("iptables -A " + c + " -j REJECT --reject-with icmp-admin-prohibited"),
      Cmd("iptables -I OUTPUT 1 -j " + c),
  };
}

TEST(KillSwitchIPv6Tunnel, IptablesMirrorsInBothFamilies) {
  auto join = [](std::initializer_list<std::vector<Command>> parts) {
    std::vector<Command> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  auto ks = IptablesKillSwitchPlan(Tunnel6Config(""));
  ASSERT_THAT(ks, IsOk());
  const std::string c = "TALVORO_OUTPUT";
  EXPECT_EQ(Rows(ks->Apply), Rows(join({Cleanup("iptables", c), Cleanup("ip6tables", c), Ip6tablesChain(c),
                                        IptablesChain(c)})));
  EXPECT_EQ(Rows(ks->Rollback), Rows(join({Cleanup("iptables", c), Cleanup("ip6tables", c)})));

  auto guard = IptablesFailClosedGuardPlan(Tunnel6Config(""));
  ASSERT_THAT(guard, IsOk());
  const std::string g = "TALVORO_GUARD";
  // The guard finishes IPv4 before it starts on IPv6, whereas the kill switch clears both families
  // first and then fills IPv6 before IPv4.
  EXPECT_EQ(Rows(guard->Apply), Rows(join({Cleanup("iptables", g), IptablesChain(g), Cleanup("ip6tables", g),
                                           Ip6tablesChain(g)})));
  // The guard's removal is the same with or without IPv6 in the tunnel.
  EXPECT_EQ(guard->Rollback, IptablesFailClosedGuardRollbackCommands(g));
}

TEST(KillSwitchIPv6Tunnel, WithAnIncludedGroupOnlyTheGroupIsHeldAndRefused) {
  KillSwitchConfig config = Tunnel6Config("");
  config.LocalBypasses.clear();
  config.Split = {SplitMode::kInclude, "talvoro.slice/in", ""};
  auto nft = NftKillSwitchPlan(config);
  ASSERT_THAT(nft, IsOk());
  std::vector<std::string> rows = Rows(nft->Apply);
  const std::string r = "nft [add] [rule] [inet] [talvoro] [output] ";
  // Neighbour discovery, but no blanket refusal of IPv6 off the tunnel:
  // only the group is held.
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                          [](const std::string& row) { return row.find("[!=]") != std::string::npos; }),
            0);
  // Keeps the indexing from the end in bounds; with fewer rows the unsigned subtraction would
  // wrap.
  ASSERT_GE(rows.size(), 3u);
  EXPECT_EQ(rows[rows.size() - 3].substr(0, r.size()), r);
  EXPECT_NE(rows[rows.size() - 3].find("[meta] [l4proto] [tcp] [reject] [with] [tcp] [reset]"), std::string::npos)
      << rows[rows.size() - 3];
  EXPECT_NE(rows[rows.size() - 2].find("[reject] [with] [icmpx] [type] [admin-prohibited]"), std::string::npos)
      << rows[rows.size() - 2];
  // The chain ends in accept, where the whole-host one ends in a refusal: what the group's rules
  // above have not refused belongs to the rest of the host and goes out as usual.
  EXPECT_EQ(rows.back(), r + "[accept]");

  auto ipt = IptablesKillSwitchPlan(config);
  ASSERT_THAT(ipt, IsOk());
  std::vector<std::string> iptRows = Rows(ipt->Apply);
  for (const char* want : {"ip6tables [-A] [TALVORO_OUTPUT] [-o] [talvoro0] [-j] [ACCEPT]",
                           "ip6tables [-A] [TALVORO_OUTPUT] [-j] [ACCEPT]"}) {
    EXPECT_NE(std::find(iptRows.begin(), iptRows.end(), want), iptRows.end()) << want;
  }
  // Blocked traffic is rejected, not dropped, so a connection fails at once instead of waiting for
  // a timeout.
  for (const std::string& row : iptRows) EXPECT_EQ(row.find("DROP"), std::string::npos) << row;
}

// Each inner list is the tail of one rule. Refusing takes two rules because a TCP reset can answer
// only TCP; it must come before the catch-all, which would otherwise take TCP as well. The program
// name matters since the two tools spell the ICMP reject type differently.
TEST(BlockVerdicts, DropOrRefuse) {
  EXPECT_EQ(nftBlockVerdicts(false), (std::vector<std::vector<std::string>>{{"drop"}}));
  EXPECT_EQ(iptablesBlockVerdicts("iptables", false), (std::vector<std::vector<std::string>>{{"-j", "DROP"}}));
  EXPECT_EQ(iptablesBlockVerdicts("ip6tables", true),
            (std::vector<std::vector<std::string>>{{"-p", "tcp", "-j", "REJECT", "--reject-with", "tcp-reset"},
                                                   {"-j", "REJECT", "--reject-with", "icmp6-adm-prohibited"}}));
}

}  // namespace
}  // namespace talvoro::netops
