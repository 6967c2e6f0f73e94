#include "netops/gateway.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "netops/testing/netns.h"
#include "netops/testing/openwrt_env.h"
#include "netops/testing/plan_rows.h"
#include "tests/scoped_env.h"
#include "tests/testing.h"

namespace talvoro::netops {
namespace {

using base::IPPrefix;
using ::talvoro::testing::HasError;
using ::talvoro::testing::IsOk;
using testing::A;
using testing::Cmd;
using testing::Opt;
using testing::P;
using testing::Row;
using testing::Rows;

GatewayForwardConfig BaseConfig() {
  GatewayForwardConfig c;
  c.LANInterface = "br-lan";
  c.TunInterface = "talvoro0";
  c.LANCIDR = P("192.168.1.1/24");
  c.IPForwardBackupPath = "/var/lib/talvoro/netops/ip_forward.backup";
  c.DNSMasqStateDir = "/var/lib/talvoro/netops/dnsmasq";
  return c;
}

// These two must stay equal to the paths in BaseConfig: the expected rows are built from them and
// compared with rows built from the configuration.
const std::string kBackup = "/var/lib/talvoro/netops/ip_forward.backup";
const std::string kState = "/var/lib/talvoro/netops/dnsmasq";

// The three forwarding commands, checked for their shape; their scripts'
// behaviour is tested on the real kernel below.
void ExpectForwardEnable(const std::vector<Command>& commands, const std::string& backup, const std::string& dir) {
  // Fatal, because the lines below index into the list, and the size checks on Args guard their
  // indexes in the same way.
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(Row(commands[0]), Row(Command{"mkdir", {"-p", dir}, false}));
  // The four arguments are "-c", the script, "sh" and the path. With `sh -c`, the word after the
  // script becomes $0 and the next one $1, so the path reaches the script as data and is not
  // parsed as shell text.
  ASSERT_EQ(commands[1].Args.size(), 4u);
  EXPECT_EQ(commands[1].Name, "sh");
  EXPECT_EQ(commands[1].Args[0], "-c");
  EXPECT_EQ(commands[1].Args[2], "sh");
  EXPECT_EQ(commands[1].Args[3], backup);
  // The save step must not be optional: a failure has to stop the list before the next command
  // turns forwarding on with no old value kept.
  EXPECT_FALSE(commands[1].Optional);
  ASSERT_EQ(commands[2].Args.size(), 2u);
  EXPECT_EQ(commands[2].Name, "sh");
  EXPECT_EQ(commands[2].Args[0], "-c");
  EXPECT_NE(commands[2].Args[1].find("/proc/sys/net/ipv4/ip_forward"), std::string::npos);
  EXPECT_FALSE(commands[2].Optional);
}

// ---- the four plans, row by row ----

TEST(NftGatewayForwardPlan, RowsWithAndWithoutDnsmasq) {
  // One DNS setting and the upstreams dnsmasq is then expected to get, in dnsmasq's own
  // address#port notation.
  struct Case {
    const char* name;
    std::string listen;
    std::vector<std::string> servers;
    std::vector<std::string> dnsmasqServers;  // empty: no dnsmasq rows
  };
  const Case cases[] = {
      {"no DNS", "", {}, {}},
      {"DNS proxy on loopback", " 127.0.0.1:53 ", {}, {"127.0.0.1#53"}},
      {"DNS proxy on the LAN address", "192.168.1.1:53", {}, {}},
      {"servers win over the listener", "127.0.0.1:53", {" 1.1.1.1", "", "8.8.8.8 "}, {"1.1.1.1", "8.8.8.8"}},
      {"blank servers fall back to the listener", "127.0.0.1:5353", {" ", ""}, {"127.0.0.1#5353"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayForwardConfig config = BaseConfig();
    config.DNSListen = c.listen;
    config.DNSServers = c.servers;
    auto plan = NftGatewayForwardPlan(config);
    ASSERT_THAT(plan, IsOk());
    EXPECT_EQ(plan->Name, "nft-gateway-forward");
    const IPPrefix cidr = P("192.168.1.0/24");
    // The optional delete comes first, so a second apply starts from an empty table instead of
    // stacking rules. Within the chain the first verdict ends the evaluation: both accepts must
    // therefore stand before the drops for br-lan, and the IPv6 drop stands ahead of them all. The
    // accept policy leaves traffic between other interfaces alone.
    std::vector<Command> apply{
        Opt("nft delete table inet talvoro_gateway"),
        Cmd("nft add table inet talvoro_gateway"),
        Cmd("nft add chain inet talvoro_gateway forward { type filter hook forward priority 0 ; policy accept ; }"),
        Cmd("nft add rule inet talvoro_gateway forward meta nfproto ipv6 iifname br-lan drop"),
        Cmd("nft add rule inet talvoro_gateway forward iifname br-lan ip saddr 192.168.1.0/24 oifname talvoro0 accept"),
        Cmd("nft add rule inet talvoro_gateway forward iifname talvoro0 ip daddr 192.168.1.0/24 oifname br-lan accept"),
        Cmd("nft add rule inet talvoro_gateway forward iifname br-lan ip saddr 192.168.1.0/24 drop"),
        Cmd("nft add rule inet talvoro_gateway forward iifname br-lan drop"),
        openWrtFW4GatewayApplyCommand("br-lan", "talvoro0", cidr, "talvoro_forward"),
    };
    // Forwarding is switched on after the rules are in place, so there is no moment in which the
    // router forwards the LAN without them.
    auto forward = IPv4ForwardEnableCommands(kBackup);
    ASSERT_THAT(forward, IsOk());
    apply.insert(apply.end(), forward->begin(), forward->end());
    // The rollback runs roughly backwards: dnsmasq, the forwarding switch, fw4, then the table.
    // The DNS redirect needs no row of its own, since its chain lives in the gateway table and
    // goes with it.
    std::vector<Command> rollback;
    if (!c.dnsmasqServers.empty()) {
      auto dnsmasq = OpenWrtDNSMasqServerCommands(c.dnsmasqServers, kState);
      ASSERT_THAT(dnsmasq, IsOk());
      apply.push_back(dnsmasq->Apply.at(0));
      apply.push_back(openWrtDNSRedirectCommand("talvoro_gateway", "br-lan", cidr));
      rollback.push_back(dnsmasq->Rollback.at(0));
    }
    rollback.push_back(IPv4ForwardRollbackCommands(kBackup).at(0));
    rollback.push_back(openWrtFW4GatewayRollbackCommand("talvoro_forward"));
    rollback.push_back(Opt("nft delete table inet talvoro_gateway"));
    EXPECT_EQ(Rows(plan->Apply), Rows(apply));
    EXPECT_EQ(Rows(plan->Rollback), Rows(rollback));
    // Pins that the chain definition is split into separate arguments: five words up to the chain
    // name and twelve from "{" to "}", with each ";" an argument by itself, which makes 17.
    EXPECT_EQ(plan->Apply[2].Args.size(), 17u);
    // Eight nft rows and the fw4 step occupy indexes 0 to 8, so the three forwarding commands are
    // 9, 10 and 11.
    ExpectForwardEnable(std::vector<Command>(plan->Apply.begin() + 9, plan->Apply.begin() + 12), kBackup,
                        "/var/lib/talvoro/netops");
    // 8 nft rows + 1 fw4 step + 3 forwarding commands make 12, and the dnsmasq step with the DNS
    // redirect makes 14. The rollback grows by one only, from 3 to 4, as the redirect is removed
    // with the table.
    const size_t applyRows = c.dnsmasqServers.empty() ? 12u : 14u;
    EXPECT_EQ(plan->Apply.size(), applyRows);
    EXPECT_EQ(plan->Rollback.size(), applyRows == 12u ? 3u : 4u);
  }
}

TEST(IptablesGatewayForwardPlan, AllRows) {
  GatewayForwardConfig config = BaseConfig();
  // The iptables plan has no OpenWrt steps, whatever the DNS settings.
  config.DNSListen = "127.0.0.1:53";
  // Both DNS settings are filled in, yet the expected rows below hold nothing for them.
  config.DNSServers = {"1.1.1.1"};
  // The blanks around the name must be trimmed before it is used in a rule. The table name set
  // next would fail the nft builders' name check because of its "-", but this builder does not
  // look at it.
  config.IptablesChain = " FWD ";
  config.NftTable = "ignored-by-iptables";
  auto plan = IptablesGatewayForwardPlan(config);
  ASSERT_THAT(plan, IsOk());
  EXPECT_EQ(plan->Name, "iptables-gateway-forward");
  // iptables refuses to delete a chain that still has rules or a jump to it, hence the order:
  // remove the jump, flush, delete. The same six rows open the apply list and close the rollback
  // list. They are optional because on a first apply there is nothing to remove.
  const std::vector<Command> cleanup{
      Opt("iptables -D FORWARD -j FWD"),  Opt("iptables -F FWD"),  Opt("iptables -X FWD"),
      Opt("ip6tables -D FORWARD -j FWD"), Opt("ip6tables -F FWD"), Opt("ip6tables -X FWD"),
  };
  std::vector<Command> apply = cleanup;
  // Each family's jump from FORWARD comes last, so packets do not enter a half-built chain, and
  // IPv6 is closed before any IPv4 rule is added. The accepts precede the drops, and the final
  // RETURN hands unmatched traffic back to the rest of FORWARD.
  for (const Command& c : {
           Cmd("ip6tables -N FWD"),
           Cmd("ip6tables -A FWD -i br-lan -j DROP"),
           Cmd("ip6tables -A FWD -j RETURN"),
           Cmd("ip6tables -I FORWARD 1 -j FWD"),
           Cmd("iptables -N FWD"),
           Cmd("iptables -A FWD -i br-lan -s 192.168.1.0/24 -o talvoro0 -j ACCEPT"),
           Cmd("iptables -A FWD -i talvoro0 -o br-lan -d 192.168.1.0/24 -j ACCEPT"),
           Cmd("iptables -A FWD -i br-lan -s 192.168.1.0/24 -j DROP"),
           Cmd("iptables -A FWD -i br-lan -j DROP"),
           Cmd("iptables -A FWD -j RETURN"),
           Cmd("iptables -I FORWARD 1 -j FWD"),
       }) {
    apply.push_back(c);
  }
  auto forward = IPv4ForwardEnableCommands(kBackup);
  ASSERT_THAT(forward, IsOk());
  apply.insert(apply.end(), forward->begin(), forward->end());
  EXPECT_EQ(Rows(plan->Apply), Rows(apply));
  std::vector<Command> rollback{IPv4ForwardRollbackCommands(kBackup).at(0)};
  rollback.insert(rollback.end(), cleanup.begin(), cleanup.end());
  EXPECT_EQ(Rows(plan->Rollback), Rows(rollback));
  // 6 cleanup rows + 4 for IPv6 + 7 for IPv4 + 3 forwarding commands make 20. The rollback is the
  // restore step and the 6 cleanup rows.
  EXPECT_EQ(plan->Apply.size(), 20u);
  EXPECT_EQ(plan->Rollback.size(), 7u);

  // A blank chain name falls back to the default, already visible in the first cleanup row.
  config.IptablesChain = "";
  plan = IptablesGatewayForwardPlan(config);
  ASSERT_THAT(plan, IsOk());
  EXPECT_EQ(Row(plan->Apply[0]), Row(Opt("iptables -D FORWARD -j TALVORO_FORWARD")));
}

TEST(GatewayFailClosedGuardPlans, AllRows) {
  GatewayForwardConfig config = BaseConfig();
  // A listener that would add dnsmasq steps to the nft forwarding plan must leave the guards
  // unchanged.
  config.DNSListen = "127.0.0.1:53";
  auto nft = NftGatewayFailClosedGuardPlan(config);
  ASSERT_THAT(nft, IsOk());
  EXPECT_EQ(nft->Name, "nft-gateway-fail-closed-guard");
  // Priority -10 runs before the forwarding table's priority 0, and a drop in nft is final
  // whatever later chains say. The single rule has no address or family match, so it takes IPv4
  // and IPv6 alike in the inet table.
  EXPECT_EQ(Rows(nft->Apply),
            Rows({
                Opt("nft delete table inet talvoro_gateway_guard"),
                Cmd("nft add table inet talvoro_gateway_guard"),
                Cmd("nft add chain inet talvoro_gateway_guard forward { type filter hook forward priority -10 ; "
                    "policy accept ; }"),
                Cmd("nft add rule inet talvoro_gateway_guard forward iifname br-lan drop"),
            }));
  EXPECT_EQ(Rows(nft->Rollback), Rows({Opt("nft delete table inet talvoro_gateway_guard")}));

  auto ipt = IptablesGatewayFailClosedGuardPlan(config);
  ASSERT_THAT(ipt, IsOk());
  EXPECT_EQ(ipt->Name, "iptables-gateway-fail-closed-guard");
  std::vector<Command> apply;
  // Unlike the forwarding plan, which cleans both families before building either, the guard
  // finishes cleanup and build for iptables before it starts on ip6tables.
  for (const char* tool : {"iptables", "ip6tables"}) {
    const std::string t(tool);
    for (const Command& c : {
             Opt(t + " -D FORWARD -j TALVORO_FORWARD_GUARD"),
             Opt(t + " -F TALVORO_FORWARD_GUARD"),
             Opt(t + " -X TALVORO_FORWARD_GUARD"),
             Cmd(t + " -N TALVORO_FORWARD_GUARD"),
             Cmd(t + " -A TALVORO_FORWARD_GUARD -i br-lan -j DROP"),
             Cmd(t + " -A TALVORO_FORWARD_GUARD -j RETURN"),
             Cmd(t + " -I FORWARD 1 -j TALVORO_FORWARD_GUARD"),
         }) {
      apply.push_back(c);
    }
  }
  EXPECT_EQ(Rows(ipt->Apply), Rows(apply));
  const std::vector<Command> rollback{
      Opt("iptables -D FORWARD -j TALVORO_FORWARD_GUARD"),
      Opt("iptables -F TALVORO_FORWARD_GUARD"),
      Opt("iptables -X TALVORO_FORWARD_GUARD"),
      Opt("ip6tables -D FORWARD -j TALVORO_FORWARD_GUARD"),
      Opt("ip6tables -F TALVORO_FORWARD_GUARD"),
      Opt("ip6tables -X TALVORO_FORWARD_GUARD"),
  };
  EXPECT_EQ(Rows(ipt->Rollback), Rows(rollback));

  // The removal lists work from a name alone, and a name of blanks and tabs counts as blank, so a
  // caller without the configuration still removes the default guard.
  for (const char* blank : {"", " \t"}) {
    EXPECT_EQ(Rows(NftGatewayFailClosedGuardRollbackCommands(blank)),
              Rows({Opt("nft delete table inet talvoro_gateway_guard")}));
    EXPECT_EQ(Rows(IptablesGatewayFailClosedGuardRollbackCommands(blank)), Rows(rollback));
  }
  EXPECT_EQ(Rows(NftGatewayFailClosedGuardRollbackCommands(" gg ")), Rows({Opt("nft delete table inet gg")}));
  // Index 3 is the first ip6tables row, after the three for iptables, so the given name must reach
  // the second family too.
  EXPECT_EQ(Row(IptablesGatewayFailClosedGuardRollbackCommands("GG")[3]), Row(Opt("ip6tables -D FORWARD -j GG")));
}

// ---- checks, in their order ----

TEST(GatewayPlans, ErrorsInOrder) {
  // Each case changes the base configuration and lists the expected messages. One message is meant
  // for all four builders, four messages follow the builders' order in the call at the end, and an
  // empty one means success. Cases with several bad fields pin the order of the checks: LAN
  // interface, TUN interface, both different, prefix, backup path, names, and last the DNS
  // settings.
  const std::vector<testing::BuilderErrorCase<GatewayForwardConfig>> cases = {
      {"blank LAN before everything",
       [](GatewayForwardConfig& c) {
         c.LANInterface = " ";
         c.TunInterface = "";
         c.LANCIDR = IPPrefix();
         c.IPForwardBackupPath = "";
         c.NftTable = "bad-name";
         c.IptablesChain = "bad-name";
       },
       {"invalid LAN interface: kill switch interface is required"}},
      {"LAN with a blank inside",
       [](GatewayForwardConfig& c) { c.LANInterface = " br lan "; },
       {"invalid LAN interface: kill switch interface contains invalid character: ' '"}},
      {"TUN",
       [](GatewayForwardConfig& c) { c.TunInterface = "tun;0"; },
       {"invalid TUN interface: kill switch interface contains invalid character: ';'"}},
      {"blank TUN",
       [](GatewayForwardConfig& c) { c.TunInterface = "\t"; },
       {"invalid TUN interface: kill switch interface is required"}},
      {"same interfaces after trimming, before the prefix",
       [](GatewayForwardConfig& c) {
         // The two names differ as raw text and are equal only once trimmed, so the comparison has
         // to come after the trimming. The empty prefix shows that it also comes before the prefix
         // check.
         c.LANInterface = " tun0";
         c.TunInterface = "tun0 ";
         c.LANCIDR = IPPrefix();
       },
       {"LAN interface must differ from TUN interface"}},
      {"no prefix before the backup path",
       [](GatewayForwardConfig& c) {
         c.LANCIDR = IPPrefix();
         c.IPForwardBackupPath = "";
       },
       {"LAN IPv4 CIDR is required"}},
      {"IPv6 prefix",
       [](GatewayForwardConfig& c) { c.LANCIDR = P("fd00:1::1/64"); },
       {"LAN CIDR must be IPv4: fd00:1::1/64"}},
      {"blank backup path before the names",
       [](GatewayForwardConfig& c) {
         c.IPForwardBackupPath = " \t ";
         c.NftTable = "bad-name";
         c.IptablesChain = "bad-name";
       },
       {"ip_forward backup path is required"}},
      {"names before the DNS settings",
       [](GatewayForwardConfig& c) {
         // Both names are invalid, each with a different character, so the message tells which one
         // a builder looked at: "-" for the nft builders and "." for the iptables ones. The port 0
         // would fail as well, but only after the name.
         c.NftTable = "bad-name";
         c.IptablesChain = "bad.name";
         c.DNSListen = "127.0.0.1:0";
       },
       {"invalid nft gateway table name: invalid character: '-'",
        "invalid iptables gateway chain name: invalid character: '.'",
        "invalid nft gateway guard table name: invalid character: '-'",
        "invalid iptables gateway guard chain name: invalid character: '.'"}},
      {"chain of 29 characters",
       [](GatewayForwardConfig& c) { c.IptablesChain = std::string(29, 'C'); },
       {"", "invalid iptables gateway chain name: chain name too long: 29", "",
        "invalid iptables gateway guard chain name: chain name too long: 29"}},
      // Only the nft forwarding plan has dnsmasq steps.
      {"DNS proxy port",
       [](GatewayForwardConfig& c) { c.DNSListen = "127.0.0.1:0"; },
       {"invalid DNS proxy listen port: 0", "", "", ""}},
      {"DNS proxy address",
       [](GatewayForwardConfig& c) { c.DNSListen = "127.0.0.1"; },
       {"invalid DNS proxy listen address: address 127.0.0.1: missing port in address", "", "", ""}},
      {"DNS proxy host",
       [](GatewayForwardConfig& c) { c.DNSListen = "router:53"; },
       {"invalid DNS proxy listen host: ParseAddr(\"router\"): unable to parse IP", "", "", ""}},
      {"dnsmasq state directory",
       [](GatewayForwardConfig& c) {
         // The state directory is required only once dnsmasq is to be pointed somewhere, which the
         // server does here. The last case leaves the directory blank with no DNS settings and
         // must pass.
         c.DNSServers = {"1.1.1.1"};
         c.DNSMasqStateDir = " ";
       },
       {"dnsmasq state directory is required", "", "", ""}},
      {"no state directory needed without servers", [](GatewayForwardConfig& c) { c.DNSMasqStateDir = ""; }, {""}},
  };
  testing::ExpectBuilderErrors<GatewayForwardConfig>(
      cases, BaseConfig,
      {NftGatewayForwardPlan, IptablesGatewayForwardPlan, NftGatewayFailClosedGuardPlan,
       IptablesGatewayFailClosedGuardPlan});
}

TEST(GatewayPlans, Normalization) {
  GatewayForwardConfig in;
  in.NftTable = "  ";
  in.IptablesChain = " CH ";
  in.LANInterface = " br-lan\t";
  in.TunInterface = "\ttalvoro0 ";
  in.LANCIDR = P("10.20.30.40/12");
  in.IPForwardBackupPath = " /b/ip_forward.backup ";
  in.DNSListen = " 127.0.0.1:53 ";
  // Four entries become two: each is trimmed, the blank ones are dropped, and the order of the
  // rest is kept.
  in.DNSServers = {" 1.1.1.1 ", " ", "", "9.9.9.9"};
  in.DNSMasqStateDir = " /b/dnsmasq\n";
  // Only the blank table name takes its default; the chain name is given, so it is trimmed and
  // kept.
  auto got = normalizeGatewayForwardConfig(in, "dt", "");
  ASSERT_THAT(got, IsOk());
  GatewayForwardConfig want;
  want.NftTable = "dt";
  want.IptablesChain = "CH";
  want.LANInterface = "br-lan";
  want.TunInterface = "talvoro0";
  want.LANCIDR = P("10.16.0.0/12");
  want.IPForwardBackupPath = "/b/ip_forward.backup";
  want.DNSListen = "127.0.0.1:53";
  want.DNSServers = {"1.1.1.1", "9.9.9.9"};
  want.DNSMasqStateDir = "/b/dnsmasq";
  EXPECT_EQ(*got, want);

  // The reverse case. The empty default leaves the blank table name blank instead of failing, so a
  // builder is free to pass a default only for the name it uses.
  in.IptablesChain = "";
  got = normalizeGatewayForwardConfig(in, "", "DC");
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->NftTable, "");
  EXPECT_EQ(got->IptablesChain, "DC");

  // The nft plans use the masked prefix everywhere.
  GatewayForwardConfig c = BaseConfig();
  c.LANCIDR = P("192.168.1.1/24");
  auto plan = NftGatewayForwardPlan(c);
  ASSERT_THAT(plan, IsOk());
  // In the row "add rule inet talvoro_gateway forward iifname br-lan ip saddr ..." the prefix is
  // argument 9, counted from 0. Row 8 is the fw4 step, which takes the prefix as an argument of
  // its own.
  EXPECT_EQ(plan->Apply[4].Args[9], "192.168.1.0/24");
  EXPECT_EQ(plan->Apply[8].Args[5], "192.168.1.0/24");
}

TEST(IPv4Forward, Commands) {
  struct Case {
    std::string path;
    std::string dir;
  };
  // The directory is cut at the last "/". In "a/b/" that is the final character, which leaves
  // "a/b", and in "//x" it is the second one, which leaves "/". For "/ip_forward.backup" the only
  // "/" is the first character, so the answer is "." just as for a name without any.
  const Case cases[] = {
      {"/var/lib/talvoro/netops/ip_forward.backup", "/var/lib/talvoro/netops"},
      {"ip_forward.backup", "."},
      {"/ip_forward.backup", "."},
      {"a/b", "a"},
      {"a/b/", "a/b"},
      {"//x", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = IPv4ForwardEnableCommands(c.path);
    ASSERT_THAT(got, IsOk());
    ExpectForwardEnable(*got, c.path, c.dir);
    EXPECT_EQ(filepathDir(c.path), c.dir);
    std::vector<Command> rollback = IPv4ForwardRollbackCommands(c.path);
    ASSERT_EQ(rollback.size(), 1u);
    EXPECT_EQ(rollback[0].Name, "sh");
    EXPECT_EQ(rollback[0].Args.size(), 4u);
    // As in the save step, the path is passed as the script's last argument and not written into
    // its text.
    EXPECT_EQ(rollback[0].Args.back(), c.path);
    // A failed restore has to be reported, so this step is not optional, unlike the rows that
    // delete rules.
    EXPECT_FALSE(rollback[0].Optional);
  }
  EXPECT_EQ(filepathDir(""), ".");
  // A blank path is an error when enabling, since the old value would have nowhere to go, but a
  // rollback without a path merely has nothing to do.
  EXPECT_THAT(IPv4ForwardEnableCommands(" \t"), HasError("ip_forward backup path is required"));
  EXPECT_TRUE(IPv4ForwardRollbackCommands("").empty());
  EXPECT_TRUE(IPv4ForwardRollbackCommands("  ").empty());
}

// The save step only reads ip_forward, so it runs anywhere. A stand-in
// `sync` records what it was asked to flush and what the files held then:
// the value is flushed before the backup is renamed into place, and the
// directory after, with both kinds of `sync` found on routers.
TEST(IPv4Forward, SaveFlushesTheBackupBeforeItIsInPlace) {
  struct Case {
    const char* name;
    bool takesOperands;  // coreutils; busybox without its "fancy" sync does not
    std::string want;    // with @TMP@, @DIR@ and @VALUE@
  };
  // The expected logs trace the save step. First the temporary file is flushed while no backup
  // exists, then, after the rename, the directory is flushed while the backup already holds the
  // value. Where `sync` refuses operands, each of the two calls is followed by a plain `sync`, and
  // the order relative to the rename stays the same.
  const Case cases[] = {
      {"sync FILE", true,
       "sync -- @TMP@\n@TMP@ holds @VALUE@\nno backup yet\n"
       "sync -- @DIR@\nbackup holds @VALUE@\n"},
      {"sync of everything", false,
       "sync -- @TMP@\nrefused\nsync\nno backup yet\n"
       "sync -- @DIR@\nrefused\nsync\nbackup holds @VALUE@\n"},
  };
  // The test compares against whatever the machine has at the moment, as it must not change the
  // switch.
  const std::string value = ::talvoro::testing::ReadFile("/proc/sys/net/ipv4/ip_forward");
  ASSERT_TRUE(value == "0\n" || value == "1\n") << value;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::talvoro::testing::TempDir dir;
    std::filesystem::create_directories(dir.Sub("bin"));
    // Made by hand because only the second command is run below, without the mkdir that normally
    // precedes it.
    std::filesystem::create_directories(dir.Sub("netops"));
    const std::string backup = dir.Sub("netops/ip_forward.backup");
    const std::string log = dir.Sub("sync.log");
    std::string standIn = "#!/bin/sh\nlog='" + log + "'\nbackup='" + backup + "'\n" +
                          R"(printf 'sync%s\n' "${*:+ $*}" >>"$log"
if [ $# -gt 0 ] && [ "$TAKES_OPERANDS" != 1 ]; then echo refused >>"$log"; exit 1; fi
for f in "$@"; do
  [ -f "$f" ] && { printf '%s holds ' "$f"; cat -- "$f"; } >>"$log"
done
if [ -e "$backup" ]; then { printf 'backup holds '; cat -- "$backup"; } >>"$log"; else echo 'no backup yet' >>"$log"; fi
)";
    ::talvoro::testing::WriteFile(dir.Sub("bin/sync"), standIn, 0755);
    const char* path = std::getenv("PATH");
    ::talvoro::testing::ScopedEnv env("PATH", dir.Sub("bin") + ":" + (path ? path : ""));
    ::talvoro::testing::ScopedEnv operands("TAKES_OPERANDS", c.takesOperands ? "1" : "0");

    auto enable = IPv4ForwardEnableCommands(backup);
    ASSERT_THAT(enable, IsOk());
    ExecRunner runner;
    ASSERT_THAT(runner.Run(base::Background(), enable->at(1)), IsOk());
    EXPECT_EQ(::talvoro::testing::ReadFile(backup), value);
    // The temporary name must be gone: it was renamed to the backup, not copied.
    EXPECT_FALSE(std::filesystem::exists(backup + ".tmp"));
    std::string want = c.want;
    // The value already ends in a newline, so "@VALUE@" is replaced together with the newline
    // after it; otherwise the expected log would hold an empty line after each value.
    for (auto [from, to] : {std::pair<std::string, std::string>{"@TMP@", backup + ".tmp"},
                            {"@DIR@", dir.Sub("netops")},
                            {"@VALUE@\n", value}}) {
      for (size_t at; (at = want.find(from)) != std::string::npos;) want.replace(at, from.size(), to);
    }
    EXPECT_EQ(::talvoro::testing::ReadFile(log), want);

    // A backup in place is kept as it is, and nothing is flushed again.
    ASSERT_THAT(runner.Run(base::Background(), enable->at(1)), IsOk());
    EXPECT_EQ(::talvoro::testing::ReadFile(log), want);
  }
}

// ---- on the real kernel, inside the sandbox ----

// The sandbox namespace is the router: a LAN namespace behind gwl0
// (192.168.77.0/24, fd00:77::/64), a WAN namespace behind gww0 that holds
// the default routes, and a TUN device held open by the test, with the
// tunnel's destinations (203.0.113.0/24) routed into it.
class PrivilegedGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    TALVORO_REQUIRE_SANDBOX();
    // Leftovers from an earlier run would disturb both the probes and the host snapshots, so the
    // test does not start on top of them.
    ASSERT_EQ(testing::PristineNamespaceProblem(), "");
    // Set only once the checks have passed and before the first change. TearDown also runs after a
    // skipped or failed SetUp, and this flag is what keeps it from flushing rules outside the
    // sandbox.
    inSandbox_ = true;
    using testing::MustShell;
    MustShell("ip netns add gwlan && ip netns add gwwan");
    MustShell("ip link add gwl0 type veth peer name gwl1 netns gwlan");
    // "nodad" skips IPv6 duplicate address detection, which would otherwise hold the address back
    // for a while.
    MustShell("ip addr add 192.168.77.1/24 dev gwl0 && ip -6 addr add fd00:77::1/64 dev gwl0 nodad");
    MustShell("ip link set gwl0 up");
    MustShell("ip -n gwlan addr add 192.168.77.2/24 dev gwl1 && ip -n gwlan -6 addr add fd00:77::2/64 dev gwl1 nodad");
    MustShell("ip -n gwlan link set gwl1 up && ip -n gwlan link set lo up");
    MustShell("ip -n gwlan route add default via 192.168.77.1 && ip -n gwlan -6 route add default via fd00:77::1");
    MustShell("ip link add gww0 type veth peer name gww1 netns gwwan");
    MustShell("ip addr add 198.18.3.1/24 dev gww0 && ip -6 addr add fd00:3::1/64 dev gww0 nodad");
    MustShell("ip link set gww0 up");
    MustShell("ip -n gwwan addr add 198.18.3.2/24 dev gww1 && ip -n gwwan -6 addr add fd00:3::2/64 dev gww1 nodad");
    MustShell("ip -n gwwan link set gww1 up");
    // The router does no address translation in this setup, so the WAN side needs its own routes
    // back to the LAN.
    MustShell(
        "ip -n gwwan route add 192.168.77.0/24 via 198.18.3.1 && "
        "ip -n gwwan -6 route add fd00:77::/64 via fd00:3::1");
    MustShell("ip route add default via 198.18.3.2 && ip -6 route add default via fd00:3::2");
    tun_ = std::make_unique<testing::TunDevice>("gwtun0");
    ASSERT_GE(tun_->fd(), 0);
    MustShell("ip addr add 10.10.0.1/24 dev gwtun0 && ip link set gwtun0 up");
    MustShell("ip route add 203.0.113.0/24 dev gwtun0");
    // IPv6 forwarding is on, so that only the plans keep the LAN's IPv6 in.
    MustShell("echo 1 > /proc/sys/net/ipv6/conf/all/forwarding");
    // Tests start with IPv4 forwarding off, so a plan's first backup holds "0" unless the test
    // itself turns the switch on.
    MustShell("echo 0 > /proc/sys/net/ipv4/ip_forward");
    testing::WarmIptablesChains("FORWARD");

    // The senders need no fixed port. The receivers are bound to the ports the probe sends to;
    // 7001 must match the destination port in PacketToLAN.
    lanSender_ = testing::SocketInNetns("gwlan", AF_INET, SOCK_DGRAM);
    lanSender6_ = testing::SocketInNetns("gwlan", AF_INET6, SOCK_DGRAM);
    lanReceiver_ = testing::BoundSocket("gwlan", A("192.168.77.2"), 7001, SOCK_DGRAM);
    wanReceiver_ = testing::BoundSocket("gwwan", A("198.18.3.2"), 7000, SOCK_DGRAM);
    wanReceiver6_ = testing::BoundSocket("gwwan", A("fd00:3::2"), 7000, SOCK_DGRAM);
    ASSERT_TRUE(lanSender_.valid() && lanSender6_.valid() && lanReceiver_.valid() && wanReceiver_.valid() &&
                wanReceiver6_.valid());
    // The "netops" directory is not created here: the plan's own mkdir has to do it, and the guard
    // test relies on its absence.
    backup_ = dir_.Sub("netops/ip_forward.backup");
    testing::WaitIPv6Ready({"gwlan", "gwwan"});
  }

  void TearDown() override {
    // Nothing was set up when the test was skipped, and the commands below would change the host
    // itself.
    if (!inSandbox_) return;
    // Releases the TUN device first; the shell list below does not remove gwtun0. That list goes
    // on after a failing command, since a test may already have removed part of it. It clears only
    // the two default chain names, so a privileged test using another iptables name must clean up
    // itself.
    tun_.reset();
    ::talvoro::testing::Shell(
        "nft flush ruleset; "
        "for t in iptables ip6tables; do for c in TALVORO_FORWARD TALVORO_FORWARD_GUARD; do "
        "$t -D FORWARD -j $c 2>/dev/null; $t -F $c 2>/dev/null; $t -X $c 2>/dev/null; done; done; "
        "ip route del default 2>/dev/null; ip -6 route del default 2>/dev/null; "
        "ip link del gwl0 2>/dev/null; ip link del gww0 2>/dev/null; "
        "ip netns del gwlan 2>/dev/null; ip netns del gwwan 2>/dev/null; "
        "echo 0 > /proc/sys/net/ipv6/conf/all/forwarding; echo 0 > /proc/sys/net/ipv4/ip_forward; true");
  }

  // The names stay blank, so the plans use the defaults that TearDown knows how to remove. Without
  // a listener the nft forwarding plan has no dnsmasq steps.
  GatewayForwardConfig Config(const std::string& dnsListen = "") {
    GatewayForwardConfig c;
    c.LANInterface = "gwl0";
    c.TunInterface = "gwtun0";
    c.LANCIDR = P("192.168.77.1/24");
    c.IPForwardBackupPath = backup_;
    c.DNSListen = dnsListen;
    c.DNSMasqStateDir = dir_.Sub("netops/dnsmasq");
    return c;
  }

  // The tests fill this by position, so the field order matters: {false, true, false, true} means
  // that only the tunnel is reachable, in both directions.
  struct Reach {
    bool toWAN, toTunnel, toWAN6, fromTunnel;
  };
  // Comparing text instead of four flags lets a failure name the path that differs.
  static std::string Describe(const Reach& r) {
    return std::string("lan-to-wan=") + (r.toWAN ? "yes" : "no") + " lan-to-tunnel=" + (r.toTunnel ? "yes" : "no") +
           " lan-to-wan-ipv6=" + (r.toWAN6 ? "yes" : "no") + " tunnel-to-lan=" + (r.fromTunnel ? "yes" : "no");
  }

  // An IPv4/UDP packet from the tunnel side (203.0.113.9) to a LAN host
  // (192.168.77.2, port 7001) with the payload "fromtun-<tag>".
  static std::string PacketToLAN(const std::string& tag) {
    const std::string payload = "fromtun-" + tag;
    // 20 bytes of IPv4 header and 8 of UDP header stand before the payload. With the tag "1" the
    // payload has 9 bytes, so the total length is 37 and the UDP length 17.
    const size_t total = 28 + payload.size();
    const unsigned char header[28] = {0x45,
                                      0,
                                      static_cast<unsigned char>(total >> 8),
                                      static_cast<unsigned char>(total & 0xff),
                                      0,
                                      0,
                                      0x40,
                                      0,
                                      64,
                                      17,
                                      0,
                                      0,
                                      203,
                                      0,
                                      113,
                                      9,
                                      192,
                                      168,
                                      77,
                                      2,
                                      0x1f,
                                      0x40,
                                      0x1b,
                                      0x59,  // ports 8000 and 7001
                                      static_cast<unsigned char>((total - 20) >> 8),
                                      static_cast<unsigned char>((total - 20) & 0xff),
                                      0,
                                      0};
    // The IPv4 checksum: add the header's ten 16-bit words while bytes 10 and 11 are still zero,
    // fold the carries back into the low 16 bits, and invert. For the tag "1" the sum is 0x30ee9,
    // folded 0x0eec, inverted 0xf113, so 0xf1 and 0x13 are stored. The UDP checksum stays zero,
    // which over IPv4 means that none was computed.
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += (header[i] << 8) | header[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    sum = ~sum & 0xffff;
    std::string packet(reinterpret_cast<const char*>(header), sizeof header);
    packet[10] = static_cast<char>(sum >> 8);
    packet[11] = static_cast<char>(sum & 0xff);
    return packet + payload;
  }

  // What the LAN reaches through the router, with real packets. Each
  // probe's datagrams carry its own number, so a late one of an earlier
  // probe never counts.
  Reach Probe() {
    // All packets are sent before the first wait, so that wait also gives the other paths their
    // time and 100 ms is enough for each of them. A blocked path costs its full limit.
    const int limitMs = 700;
    const std::string tag = std::to_string(++probes_);
    // Packets on the TUN side are matched by destination address and not by tag, so those left
    // from an earlier probe must be read away first.
    tun_->Drain();
    testing::UDPSend(A("198.18.3.2"), 7000, "w4-" + tag, lanSender_.get());
    testing::UDPSend(A("203.0.113.9"), 7000, "t4-" + tag, lanSender_.get());
    testing::UDPSend(A("fd00:3::2"), 7000, "w6-" + tag, lanSender6_.get());
    std::string packet = PacketToLAN(tag);
    // Writing to the TUN descriptor makes the packet enter the router through gwtun0, as if it had
    // come out of the tunnel.
    EXPECT_EQ(write(tun_->fd(), packet.data(), packet.size()), static_cast<ssize_t>(packet.size()));
    Reach r{};
    r.toWAN = testing::UDPReceived(wanReceiver_.get(), "w4-" + tag, limitMs);
    r.toWAN6 = testing::UDPReceived(wanReceiver6_.get(), "w6-" + tag, 100);
    r.fromTunnel = testing::UDPReceived(lanReceiver_.get(), "fromtun-" + tag, 100);
    r.toTunnel = testing::TunDevice::AnyTo(tun_->ReadPackets(100), A("203.0.113.9"));
    return r;
  }

  void ExpectReach(const Reach& want) { EXPECT_EQ(Describe(Probe()), Describe(want)); }

  // The output keeps its trailing newline, so callers compare with "0\n" or "1\n".
  static std::string IPForward() { return ::talvoro::testing::ShellOutput("cat /proc/sys/net/ipv4/ip_forward"); }

  ::talvoro::testing::TempDir dir_;
  std::string backup_;
  std::unique_ptr<testing::TunDevice> tun_;
  base::UniqueFd lanSender_, lanSender6_, lanReceiver_, wanReceiver_, wanReceiver6_;
  ExecRunner runner_;
  // Raised before each use, so the first probe of a test carries the tag "1".
  int probes_ = 0;
  bool inSandbox_ = false;
};

// The router forwards the LAN into the tunnel and nothing else; the
// rollback puts back the forwarding switch and every rule.
TEST_F(PrivilegedGateway, ForwardPlansSendTheLANOnlyIntoTheTunnel) {
  auto ctx = base::Background();
  // Control: with forwarding on and no plan, everything passes.
  testing::MustShell("echo 1 > /proc/sys/net/ipv4/ip_forward");
  // Proves that each of the four paths works, so a "no" further down comes from the switch or the
  // plan and not from a broken setup.
  ExpectReach({true, true, true, true});
  testing::MustShell("echo 0 > /proc/sys/net/ipv4/ip_forward");
  // IPv6 still reaches the WAN because it has its own forwarding switch, which SetUp turned on.
  ExpectReach({false, false, true, false});

  const testing::HostState before = testing::CaptureHostState();
  for (bool nft : {true, false}) {
    SCOPED_TRACE(nft ? "nft" : "iptables");
    auto plan = nft ? NftGatewayForwardPlan(Config()) : IptablesGatewayForwardPlan(Config());
    ASSERT_THAT(plan, IsOk());
    ASSERT_THAT(RunAll(ctx, &runner_, plan->Apply), IsOk());
    EXPECT_EQ(IPForward(), "1\n");
    EXPECT_EQ(::talvoro::testing::ReadFile(backup_), "0\n");
    ExpectReach({false, true, false, true});
    // Applied again: the first saved value stays, the rules do not stack.
    ASSERT_THAT(RunAll(ctx, &runner_, plan->Apply), IsOk());
    // The switch reads 1 by now. Had the second apply saved again, the backup would hold "1" and
    // the rollback would leave a router forwarding that did not do so before.
    EXPECT_EQ(::talvoro::testing::ReadFile(backup_), "0\n");
    ExpectReach({false, true, false, true});
    ASSERT_THAT(RunAllBestEffort(ctx, &runner_, plan->Rollback), IsOk());
    testing::ExpectSameHostState(before, testing::CaptureHostState());
    EXPECT_FALSE(std::filesystem::exists(backup_));
    // The same reach as before the plan, IPv6 to the WAN included: the plan's IPv6 drop is gone as
    // well.
    ExpectReach({false, false, true, false});
  }

  // A router that forwarded before keeps forwarding after the rollback.
  testing::MustShell("echo 1 > /proc/sys/net/ipv4/ip_forward");
  const testing::HostState forwarding = testing::CaptureHostState();
  auto plan = NftGatewayForwardPlan(Config());
  ASSERT_THAT(plan, IsOk());
  ASSERT_THAT(RunAll(ctx, &runner_, plan->Apply), IsOk());
  EXPECT_EQ(::talvoro::testing::ReadFile(backup_), "1\n");
  ASSERT_THAT(RunAllBestEffort(ctx, &runner_, plan->Rollback), IsOk());
  testing::ExpectSameHostState(forwarding, testing::CaptureHostState());
}

TEST_F(PrivilegedGateway, GuardsDropEverythingFromTheLAN) {
  auto ctx = base::Background();
  // With forwarding on, the guard is the only thing that can stop the LAN's packets.
  testing::MustShell("echo 1 > /proc/sys/net/ipv4/ip_forward");
  const testing::HostState before = testing::CaptureHostState();
  for (bool nft : {true, false}) {
    SCOPED_TRACE(nft ? "nft" : "iptables");
    auto plan = nft ? NftGatewayFailClosedGuardPlan(Config("127.0.0.1:53"))
                    : IptablesGatewayFailClosedGuardPlan(Config("127.0.0.1:53"));
    ASSERT_THAT(plan, IsOk());
    ASSERT_THAT(RunAll(ctx, &runner_, plan->Apply), IsOk());
    // The second run in a row shows that the optional cleanup rows clear the way: without them
    // `iptables -N` would fail on the existing chain.
    ASSERT_THAT(RunAll(ctx, &runner_, plan->Apply), IsOk());
    // The tunnel still reaches the LAN, because the guard matches only packets that come in from
    // the LAN interface.
    ExpectReach({false, false, false, true});
    // The guard touches neither the forwarding switch nor any file.
    EXPECT_EQ(IPForward(), "1\n");
    EXPECT_FALSE(std::filesystem::exists(dir_.Sub("netops")));
    // Removed by its name alone, as the daemon does.
    auto removal =
        nft ? NftGatewayFailClosedGuardRollbackCommands("") : IptablesGatewayFailClosedGuardRollbackCommands("");
    ASSERT_THAT(RunAllBestEffort(ctx, &runner_, removal), IsOk());
    testing::ExpectSameHostState(before, testing::CaptureHostState());
    ExpectReach({true, true, true, true});
  }

  // With the guard decided first (nft: by its lower priority; iptables:
  // its jump inserted last at the head of FORWARD), nothing from the LAN
  // passes the forwarding plan until the guard is removed.
  for (bool nft : {true, false}) {
    SCOPED_TRACE(nft ? "nft guard under the forwarding plan" : "iptables guard under the forwarding plan");
    auto guard = nft ? NftGatewayFailClosedGuardPlan(Config()) : IptablesGatewayFailClosedGuardPlan(Config());
    auto forward = nft ? NftGatewayForwardPlan(Config()) : IptablesGatewayForwardPlan(Config());
    ASSERT_THAT(guard, IsOk());
    ASSERT_THAT(forward, IsOk());
    // Both iptables plans insert their jump at position 1, so the one applied last is asked first;
    // the guard must follow the forwarding plan there. For nft the priorities decide, so the guard
    // can go first.
    ASSERT_THAT(RunAll(ctx, &runner_, nft ? guard->Apply : forward->Apply), IsOk());
    ASSERT_THAT(RunAll(ctx, &runner_, nft ? forward->Apply : guard->Apply), IsOk());
    ExpectReach({false, false, false, true});
    // Only the guard's rules go. The forwarding plan underneath must be intact, which the next
    // probe shows with the tunnel open and the WAN still closed.
    ASSERT_THAT(RunAllBestEffort(ctx, &runner_, guard->Rollback), IsOk());
    ExpectReach({false, true, false, true});
    ASSERT_THAT(RunAllBestEffort(ctx, &runner_, forward->Rollback), IsOk());
    testing::ExpectSameHostState(before, testing::CaptureHostState());
  }
}

// On an OpenWrt-like router the nft plan also opens fw4 (whose forward
// chain drops by default), points dnsmasq at the DNS proxy and redirects
// the LAN's DNS; the rollback puts all of it back.
TEST_F(PrivilegedGateway, OpenWrtRouter) {
  auto ctx = base::Background();
  testing::OpenWrtStandIns env(true, 0755);
  // Both fields differ from what the plan commits, so a rollback that restored only one of them
  // would be noticed.
  const testing::OpenWrtStandIns::Dhcp original{"0", std::vector<std::string>{"9.9.9.9"}};
  env.Seed(original);
  // An accept in one nft base chain does not save a packet from a drop in another on the same
  // hook. With fw4's drop policy, the accepts in the plan's own table are therefore not enough,
  // and the plan needs its jump inside fw4.
  testing::MustShell(
      "nft add table inet fw4 && "
      "nft add chain inet fw4 forward '{ type filter hook forward priority filter ; policy drop ; }' && "
      "nft add rule inet fw4 forward ct state established,related accept");
  const testing::HostState before = testing::CaptureHostState();
  // IPv4 is stopped by the switch as well as by fw4, but IPv6 only by fw4, whose inet chain covers
  // both families.
  ExpectReach({false, false, false, false});

  auto plan = NftGatewayForwardPlan(Config("127.0.0.1:53"));
  ASSERT_THAT(plan, IsOk());
  ASSERT_EQ(plan->Apply.size(), 14u);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("apply " + std::to_string(round + 1));
    ASSERT_THAT(RunAll(ctx, &runner_, plan->Apply), IsOk());
    ExpectReach({false, true, false, true});
    std::string forward = ::talvoro::testing::ShellOutput("nft list chain inet fw4 forward");
    // The jump must come directly after the policy and directly before the connection tracking
    // rule. A second jump added by the second apply would sit in between and break the match.
    EXPECT_NE(forward.find("policy drop;\n\t\tjump talvoro_forward\n\t\tct state"), std::string::npos) << forward;
    EXPECT_EQ(testing::Describe(env.Committed()), testing::Describe({"1", std::vector<std::string>{"127.0.0.1#53"}}));
    // DNS uses both UDP and TCP, so the redirect needs a rule for each, both limited to the LAN
    // interface and its masked prefix.
    std::string redirect = ::talvoro::testing::ShellOutput("nft list chain inet talvoro_gateway dns_prerouting");
    EXPECT_NE(redirect.find("iifname \"gwl0\" ip saddr 192.168.77.0/24 udp dport 53 counter"), std::string::npos)
        << redirect;
    EXPECT_NE(redirect.find("iifname \"gwl0\" ip saddr 192.168.77.0/24 tcp dport 53 counter"), std::string::npos)
        << redirect;
  }
  ASSERT_THAT(RunAllBestEffort(ctx, &runner_, plan->Rollback), IsOk());
  testing::ExpectSameHostState(before, testing::CaptureHostState());
  EXPECT_EQ(testing::Describe(env.Committed()), testing::Describe(original));
  // The whole dnsmasq state directory must be gone: a leftover one would count as saved state on
  // the next apply and keep old values alive.
  EXPECT_FALSE(std::filesystem::exists(dir_.Sub("netops/dnsmasq")));
  EXPECT_FALSE(std::filesystem::exists(backup_));
}

// A crash may stop an apply list after any command: the rollback list
// undoes each such prefix, and so does a full apply made over its
// leftovers; the saved values stay the ones from before the first apply.
TEST_F(PrivilegedGateway, InterruptedApplyRollsBackCleanly) {
  auto ctx = base::Background();
  testing::OpenWrtStandIns env(true, 0755);
  // The first field is absent here and there are two servers, so the rollback must bring back a
  // missing option as missing, not as empty, and restore the full list.
  const testing::OpenWrtStandIns::Dhcp original{std::nullopt, std::vector<std::string>{"9.9.9.9", "1.0.0.1"}};
  env.Seed(original);
  testing::MustShell(
      "nft add table inet fw4 && "
      "nft add chain inet fw4 forward '{ type filter hook forward priority filter ; policy drop ; }'");
  const testing::HostState before = testing::CaptureHostState();
  struct Named {
    const char* name;
    base::Result<CommandPlan> plan;
  };
  Named plans[] = {
      {"nft forward", NftGatewayForwardPlan(Config("127.0.0.1:53"))},
      {"iptables forward", IptablesGatewayForwardPlan(Config())},
      {"nft guard", NftGatewayFailClosedGuardPlan(Config())},
      {"iptables guard", IptablesGatewayFailClosedGuardPlan(Config())},
  };
  for (Named& named : plans) {
    ASSERT_THAT(named.plan, IsOk());
    const CommandPlan& plan = *named.plan;
    // k runs from 0, where the rollback meets a system on which nothing was applied, up to and
    // including the full list. For the 14 commands of the nft forwarding plan that makes 15
    // rounds.
    for (size_t k = 0; k <= plan.Apply.size(); ++k) {
      SCOPED_TRACE(std::string(named.name) + " after " + std::to_string(k) + " commands");
      std::vector<Command> prefix(plan.Apply.begin(), plan.Apply.begin() + static_cast<long>(k));
      ASSERT_THAT(RunAll(ctx, &runner_, prefix), IsOk());
      // Must succeed for every prefix: deleting rules that were not yet added is optional, and the
      // restore steps do nothing without their saved files.
      EXPECT_THAT(RunAllBestEffort(ctx, &runner_, plan.Rollback), IsOk());
      testing::ExpectSameHostState(before, testing::CaptureHostState());
      EXPECT_EQ(testing::Describe(env.Committed()), testing::Describe(original));

      // The second pass starts from the same interrupted state but runs the full list over it. The
      // save steps must then keep the files the prefix wrote, as the current values may already be
      // the plan's own.
      ASSERT_THAT(RunAll(ctx, &runner_, prefix), IsOk());
      ASSERT_THAT(RunAll(ctx, &runner_, plan.Apply), IsOk());
      EXPECT_THAT(RunAllBestEffort(ctx, &runner_, plan.Rollback), IsOk());
      testing::ExpectSameHostState(before, testing::CaptureHostState());
      EXPECT_EQ(testing::Describe(env.Committed()), testing::Describe(original));
      EXPECT_FALSE(std::filesystem::exists(backup_));
      EXPECT_FALSE(std::filesystem::exists(dir_.Sub("netops/dnsmasq")));
    }
  }
}

// The forwarding scripts on the real switch: the first value is kept, a
// missing backup restores nothing, a value with odd characters in the path
// is no shell input.
TEST_F(PrivilegedGateway, IPv4ForwardScripts) {
  auto ctx = base::Background();
  const std::string marker = dir_.Sub("evaluated");
  // If a shell evaluated any part of this path, the `touch` would create the marker file, which
  // the test looks for at the end. The quotes and blanks would break a script that had the path
  // pasted into it.
  const std::string path = dir_.Sub("odd $(touch " + marker + ") 'dir'/ip_forward.backup");
  auto enable = IPv4ForwardEnableCommands(path);
  ASSERT_THAT(enable, IsOk());
  std::vector<Command> restore = IPv4ForwardRollbackCommands(path);

  // No backup exists yet, so the restore succeeds and leaves the switch alone. This is what lets a
  // rollback run after an apply that stopped early.
  ASSERT_THAT(RunAllBestEffort(ctx, &runner_, restore), IsOk());
  EXPECT_EQ(IPForward(), "0\n");
  ASSERT_THAT(RunAll(ctx, &runner_, *enable), IsOk());
  EXPECT_EQ(IPForward(), "1\n");
  EXPECT_EQ(::talvoro::testing::ReadFile(path), "0\n");
  ASSERT_THAT(RunAll(ctx, &runner_, *enable), IsOk());
  EXPECT_EQ(::talvoro::testing::ReadFile(path), "0\n");
  ASSERT_THAT(RunAllBestEffort(ctx, &runner_, restore), IsOk());
  EXPECT_EQ(IPForward(), "0\n");
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(marker));
  // A backup that cannot be written fails the step, not silently.
  ::talvoro::testing::WriteFile(dir_.Sub("file"), "");
  // The parent "file" is a regular file, so no directory can be made there and the list stops
  // before it reaches the switch.
  auto blocked = IPv4ForwardEnableCommands(dir_.Sub("file/ip_forward.backup"));
  ASSERT_THAT(blocked, IsOk());
  EXPECT_FALSE(RunAll(ctx, &runner_, *blocked).ok());
  EXPECT_EQ(IPForward(), "0\n");
}

// Only "0" or "1" goes back into the kernel: any other backup fails the
// step with the reason, and ip_forward and the backup stay as they are.
TEST_F(PrivilegedGateway, IPv4ForwardRestoreRefusesABadBackup) {
  auto ctx = base::Background();
  std::filesystem::create_directories(dir_.Sub("netops"));
  const std::vector<Command> restore = IPv4ForwardRollbackCommands(backup_);
  struct Case {
    const char* name;
    std::string content;
    std::string reason;  // empty: restored
  };
  // A saved value is one digit, with or without a newline after it. The "0\n\n" case matters
  // because shell command substitution strips trailing newlines, so a check on the substituted
  // text alone would take it for "0".
  const Case cases[] = {
      {"empty", "", "is empty or malformed"},
      {"a newline only", "\n", "is empty or malformed"},
      {"cut short of a longer value", "0\n1", "is empty or malformed"},
      {"two lines", "0\n\n", "is empty or malformed"},
      {"another number", "2\n", "is empty or malformed"},
      {"a carriage return", "0\r\n", "is empty or malformed"},
      {"leading zero", "00\n", "is empty or malformed"},
      {"no newline", "0", ""},
      {"as saved", "0\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round starts from 1 while the accepted backups hold 0, so a restore that happened is
    // visible, and so is one that should not have.
    testing::MustShell("echo 1 > /proc/sys/net/ipv4/ip_forward");
    ::talvoro::testing::WriteFile(backup_, c.content);
    auto got = RunAll(ctx, &runner_, restore);
    if (c.reason.empty()) {
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(IPForward(), "0\n");
      EXPECT_FALSE(std::filesystem::exists(backup_));
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().message(), ::testing::HasSubstr("failed: exit status 1: ip_forward backup " + backup_ +
                                                            " " + c.reason + "; ip_forward left unchanged\n"));
    EXPECT_EQ(IPForward(), "1\n");
    // The refused backup is neither removed nor rewritten, so the same restore fails the same way
    // if it is run again.
    EXPECT_EQ(::talvoro::testing::ReadFile(backup_), c.content);
  }

  // A link in place of the backup is not followed, even to a good value.
  testing::MustShell("echo 1 > /proc/sys/net/ipv4/ip_forward");
  ::talvoro::testing::WriteFile(dir_.Sub("elsewhere"), "0\n");
  // The path is free for the link because the last case above was restored and its backup removed.
  std::filesystem::create_symlink(dir_.Sub("elsewhere"), backup_);
  auto linked = RunAll(ctx, &runner_, restore);
  ASSERT_FALSE(linked.ok());
  EXPECT_THAT(linked.error().message(),
              ::testing::HasSubstr("ip_forward backup " + backup_ + " is a symbolic link; ip_forward left unchanged"));
  EXPECT_EQ(IPForward(), "1\n");
  EXPECT_TRUE(std::filesystem::is_symlink(backup_));
  // The save step takes the link for a backup and does not write through it.
  auto enable = IPv4ForwardEnableCommands(backup_);
  ASSERT_THAT(enable, IsOk());
  ASSERT_THAT(runner_.Run(ctx, enable->at(1)), IsOk());
  // The switch reads 1 at this point, so a save that wrote through the link would have turned this
  // "0" into "1".
  EXPECT_EQ(::talvoro::testing::ReadFile(dir_.Sub("elsewhere")), "0\n");
}

// When the kernel refuses the new value, the apply stops there with the old
// value already saved whole: the rollback puts back what was there.
TEST_F(PrivilegedGateway, IPv4ForwardBackupIsWholeBeforeTheValueChanges) {
  auto ctx = base::Background();
  const std::string sysctl = "/proc/sys/net/ipv4/ip_forward";
  // Binding the file onto itself and remounting it read-only lets the script still read the old
  // value while the write fails, which stands for a kernel that refuses it.
  testing::MustShell("mount --bind " + sysctl + " " + sysctl + " && mount -o remount,bind,ro " + sysctl);
  auto enable = IPv4ForwardEnableCommands(backup_);
  ASSERT_THAT(enable, IsOk());
  auto got = RunAll(ctx, &runner_, *enable);
  // Undone before any check, since a fatal one would leave the test early with the switch still
  // read-only, and the rollback below has to write to it.
  testing::MustShell("umount " + sysctl);
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().message(), ::testing::HasSubstr("Read-only file system"));
  EXPECT_EQ(::talvoro::testing::ReadFile(backup_), "0\n");
  EXPECT_EQ(IPForward(), "0\n");
  // The restore writes 0 over 0 and removes the backup, so an apply that failed at its last
  // command leaves no saved file for a later one to trust.
  ASSERT_THAT(RunAllBestEffort(ctx, &runner_, IPv4ForwardRollbackCommands(backup_)), IsOk());
  EXPECT_EQ(IPForward(), "0\n");
  EXPECT_FALSE(std::filesystem::exists(backup_));
}

}  // namespace
}  // namespace talvoro::netops
