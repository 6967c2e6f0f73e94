/*
 * Pins down the commands the split-tunnel builders produce, word for word and in order, along with
 * the path check, the reading of src_valid_mark from a plan and the group's rules in the kill
 * switch. The tests fill a config, build a plan and compare its commands as text, so none of them
 * are run. The text doesn't show whether a command is optional, so a change of that flag goes
 * unnoticed here. A change to a builder's wording or order has to be repeated in the expected
 * lists.
 */
#include "netops/split.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "netops/killswitch.h"
#include "tests/testing.h"

namespace talvoro::netops {
namespace {

using talvoro::testing::HasError;
using talvoro::testing::IsOk;

// Dereferences the parse result without a check, so the text must be a valid address.
base::IPAddr Addr(const std::string& text) { return *base::ParseAddr(text); }

TEST(SplitTunnel, CgroupPaths) {
  // Covers a single component, several levels and the punctuation allowed inside a component.
  for (const char* ok : {"talvoro", "talvoro/exclude", "a.b/c-d/e_f", "x/y/z/w"}) {
    EXPECT_THAT(validateCgroupPath(ok), IsOk()) << ok;
  }
  EXPECT_EQ(cgroupLevel("talvoro/exclude"), 2);
  EXPECT_EQ(cgroupLevel("a/b/c"), 3);
  struct Case {
    std::string path, error;
  };
  // The rows reach different refusals: no path, an empty component in the middle or at the end,
  // "..", a character outside the set, and 201 bytes, one over the limit. The messages are
  // compared too, so their quoting is part of the test.
  const std::vector<Case> bad = {
      {"", "cgroup path is required"},
      {"a//b", "invalid cgroup path \"a//b\": empty, \".\" or \"..\" component"},
      {"a/", "invalid cgroup path \"a/\": empty, \".\" or \"..\" component"},
      {"../x", "invalid cgroup path \"../x\": empty, \".\" or \"..\" component"},
      {"a\"b", "invalid cgroup path \"a\\\"b\": character '\"'"},
      {std::string(201, 'a'), "cgroup path too long: 201 bytes"},
  };
  for (const Case& c : bad) EXPECT_THAT(validateCgroupPath(c.path), HasError(c.error)) << c.path;
}

TEST(SplitTunnel, NftExcludePlan) {
  SplitTunnelConfig c;
  // TunName stays unset, as exclude mode takes its device from the group. PreviousSrcValidMark
  // stays at its default 0, which is the value the rollback below writes.
  c.Group = {SplitMode::kExclude, "talvoro/exclude", "eth0"};
  c.Gateway = Addr("192.0.2.1");
  auto plan = NftSplitTunnelPlan(c);
  ASSERT_THAT(plan, IsOk());
  EXPECT_EQ(plan->Name, "nft-split-tunnel");
  // "level 2" is the number of components in "talvoro/exclude", and the quotes around the path
  // belong to the nft argument. The mark rule comes before the routing rule that depends on it,
  // and the sysctl is last.
  EXPECT_EQ(stringifyCommands(plan->Apply),
            (std::vector<std::string>{
                "nft delete table inet talvoro_split",
                "nft add table inet talvoro_split",
                "nft add chain inet talvoro_split output { type route hook output priority -150 ; policy accept ; }",
                "nft add rule inet talvoro_split output meta nfproto ipv4 socket cgroupv2 level 2 \"talvoro/exclude\" "
                "meta mark set 0x7476 ct mark set meta mark",
                "nft add chain inet talvoro_split prerouting { type filter hook prerouting priority -150 ; policy "
                "accept ; }",
                "nft add rule inet talvoro_split prerouting ct mark 0x7476 meta mark set ct mark",
                "nft add chain inet talvoro_split postrouting { type nat hook postrouting priority 100 ; policy accept "
                "; }",
                "nft add rule inet talvoro_split postrouting meta mark 0x7476 oifname eth0 masquerade",
                "ip rule del fwmark 0x7476 lookup 7476 priority 7476",
                "ip rule add fwmark 0x7476 lookup 7476 priority 7476",
                "ip route replace default via 192.0.2.1 dev eth0 table 7476",
                "sysctl -w net.ipv4.conf.all.src_valid_mark=1",
            }));
  // Not the apply read backwards: the sysctl comes first, then the rule, its route and finally the
  // table with all its chains.
  EXPECT_EQ(stringifyCommands(plan->Rollback), (std::vector<std::string>{
                                                   "sysctl -w net.ipv4.conf.all.src_valid_mark=0",
                                                   "ip rule del fwmark 0x7476 lookup 7476 priority 7476",
                                                   "ip route del default table 7476",
                                                   "nft delete table inet talvoro_split",
                                               }));
}

TEST(SplitTunnel, TheValidMarkARollbackPutsBack) {
  // Both values are tried, since a reader or builder that ignored the config could still be right
  // for one of them.
  for (int previous : {0, 1}) {
    SplitTunnelConfig c;
    // No gateway is set, so this also shows that a device route is accepted.
    c.Group = {SplitMode::kExclude, "talvoro/exclude", "eth0"};
    c.PreviousSrcValidMark = previous;
    // The builders have the same signature, so they can sit in one list and must leave the same
    // readable sysctl command.
    for (auto build : {NftSplitTunnelPlan, IptablesSplitTunnelPlan}) {
      auto plan = build(c);
      ASSERT_THAT(plan, IsOk());
      EXPECT_EQ(SrcValidMarkInRollback(plan->Rollback), previous);
      // The apply holds 1 whatever the earlier value was. Handing over the apply list by mistake
      // would thus give a plausible answer, and a wrong one when the earlier value was 0.
      EXPECT_EQ(SrcValidMarkInRollback(plan->Apply), 1) << "the apply sets it";
    }
  }
  EXPECT_EQ(SrcValidMarkInRollback({}), std::nullopt);
  // The right sysctl with a value that can't be put back, and below it another sysctl with a good
  // value. Neither may be reported.
  EXPECT_EQ(SrcValidMarkInRollback({Command{"sysctl", {"-w", "net.ipv4.conf.all.src_valid_mark=7"}, false}}),
            std::nullopt);
  EXPECT_EQ(SrcValidMarkInRollback({Command{"sysctl", {"-w", "net.ipv4.ip_forward=0"}, false}}), std::nullopt);
}

TEST(SplitTunnel, IptablesIncludePlan) {
  SplitTunnelConfig c;
  // Include mode needs no physical device, so an empty one must pass.
  c.Group = {SplitMode::kInclude, "tv/include", ""};
  c.TunName = "talvoro0";
  // Differs from the default 0, so the first rollback line proves that the value came from the
  // config.
  c.PreviousSrcValidMark = 1;
  auto plan = IptablesSplitTunnelPlan(c);
  ASSERT_THAT(plan, IsOk());
  // Written once because the plan uses the same steps at both ends. The jump is removed first,
  // then the chain is flushed and deleted, one chain after another.
  const std::vector<std::string> cleanup = {
      "iptables -t mangle -D OUTPUT -j TALVORO_SPLIT_MARK",
      "iptables -t mangle -F TALVORO_SPLIT_MARK",
      "iptables -t mangle -X TALVORO_SPLIT_MARK",
      "iptables -t mangle -D PREROUTING -j TALVORO_SPLIT_RESTORE",
      "iptables -t mangle -F TALVORO_SPLIT_RESTORE",
      "iptables -t mangle -X TALVORO_SPLIT_RESTORE",
      "iptables -t nat -D POSTROUTING -j TALVORO_SPLIT_NAT",
      "iptables -t nat -F TALVORO_SPLIT_NAT",
      "iptables -t nat -X TALVORO_SPLIT_NAT",
  };
  std::vector<std::string> apply = cleanup;
  // What follows the clean-up. The masquerade rule names talvoro0, the tunnel, where exclude mode
  // would name the physical device. The table gets an unreachable default, so the group has no way
  // out until the tunnel's own routes are there.
  apply.insert(apply.end(),
               {
                   "iptables -t mangle -N TALVORO_SPLIT_MARK",
                   "iptables -t mangle -A TALVORO_SPLIT_MARK -m cgroup --path tv/include -j MARK "
                   "--set-mark 0x7476",
                   "iptables -t mangle -A TALVORO_SPLIT_MARK -m mark --mark 0x7476 -j CONNMARK --save-mark",
                   "iptables -t mangle -I OUTPUT 1 -j TALVORO_SPLIT_MARK",
                   "iptables -t mangle -N TALVORO_SPLIT_RESTORE",
                   "iptables -t mangle -A TALVORO_SPLIT_RESTORE -m connmark --mark 0x7476 -j CONNMARK "
                   "--restore-mark",
                   "iptables -t mangle -I PREROUTING 1 -j TALVORO_SPLIT_RESTORE",
                   "iptables -t nat -N TALVORO_SPLIT_NAT",
                   "iptables -t nat -A TALVORO_SPLIT_NAT -o talvoro0 -m mark --mark 0x7476 -j MASQUERADE",
                   "iptables -t nat -I POSTROUTING 1 -j TALVORO_SPLIT_NAT",
                   "ip rule del fwmark 0x7476 lookup 7476 priority 7476",
                   "ip rule add fwmark 0x7476 lookup 7476 priority 7476",
                   "ip route replace unreachable default table 7476",
                   "sysctl -w net.ipv4.conf.all.src_valid_mark=1",
               });
  EXPECT_EQ(stringifyCommands(plan->Apply), apply);
  std::vector<std::string> rollback = {
      "sysctl -w net.ipv4.conf.all.src_valid_mark=1",
      "ip rule del fwmark 0x7476 lookup 7476 priority 7476",
      "ip route del unreachable default table 7476",
  };
  // The chains go last, after the sysctl, the rule and the route are undone.
  rollback.insert(rollback.end(), cleanup.begin(), cleanup.end());
  EXPECT_EQ(stringifyCommands(plan->Rollback), rollback);
}

TEST(SplitTunnel, RefusedInputs) {
  SplitTunnelConfig off;
  // A default config also lacks a path, so this shows that the mode is checked first.
  EXPECT_THAT(NftSplitTunnelPlan(off), HasError("split tunnel mode is off"));
  SplitTunnelConfig noDevice;
  noDevice.Group = {SplitMode::kExclude, "tv/exclude", ""};
  // The wording speaks of the kill switch because the interface check is shared with it.
  EXPECT_THAT(IptablesSplitTunnelPlan(noDevice), HasError("kill switch interface is required"));
  SplitTunnelConfig badMark;
  badMark.Group = {SplitMode::kInclude, "tv/include", ""};
  badMark.TunName = "talvoro0";
  // The only bad value in an otherwise complete config, so the refusal can't come from an earlier
  // check.
  badMark.PreviousSrcValidMark = 2;
  EXPECT_THAT(NftSplitTunnelPlan(badMark), HasError("invalid src_valid_mark value: 2"));
}

// Where the group's rules sit in the kill switch (and so in the guard,
// which the same builders make).
TEST(SplitTunnel, KillSwitchRules) {
  // One config serves all the cases below; just Split changes between them.
  KillSwitchConfig ks;
  ks.Interface = "talvoro0";
  ks.Endpoint = Addr("203.0.113.7");
  ks.Port = 443;
  ks.Split = {SplitMode::kExclude, "tv/exclude", "eth0"};
  auto nftExclude = NftFailClosedGuardPlan(ks);
  ASSERT_THAT(nftExclude, IsOk());
  const std::string g = "nft add rule inet talvoro_guard output ";
  // The first rule that accepts or drops settles a packet within this chain, so position matters.
  // The IPv6 drop stands before the group's accept, which keeps the excluded group's IPv6 traffic
  // in as well. What matches no rule meets the chain's drop policy.
  EXPECT_EQ(stringifyCommands(nftExclude->Apply),
            (std::vector<std::string>{
                "nft delete table inet talvoro_guard",
                "nft add table inet talvoro_guard",
                "nft add chain inet talvoro_guard output { type filter hook output priority -10 ; policy drop ; }",
                g + "oifname lo accept",
                g + "meta nfproto ipv6 drop",
                g + "ip daddr 203.0.113.7 tcp dport 443 accept",
                g + "oifname eth0 socket cgroupv2 level 2 \"tv/exclude\" accept",
                g + "oifname talvoro0 accept",
            }));

  ks.Split = {SplitMode::kInclude, "tv/include", ""};
  auto nftInclude = NftKillSwitchPlan(ks);
  ASSERT_THAT(nftInclude, IsOk());
  const std::string k = "nft add rule inet talvoro output ";
  const std::vector<std::string> all = stringifyCommands(nftInclude->Apply);
  // Leaves out the first three commands and compares the rules after them. The iterator arithmetic
  // needs a plan of at least three commands.
  const std::vector<std::string> tail(all.begin() + 3, all.end());
  // The group's pair works by order: marked packets are accepted, then the rest of the group is
  // dropped, then everyone else is accepted. The mark is set for IPv4 alone, so the group's IPv6
  // packets fail the first rule of the pair and fall to the drop, unless an earlier accept took
  // them.
  EXPECT_EQ(tail, (std::vector<std::string>{
                      k + "oifname lo accept",
                      k + "ip daddr 203.0.113.7 tcp dport 443 accept",
                      k + "oifname talvoro0 accept",
                      k + "socket cgroupv2 level 2 \"tv/include\" meta mark 0x7476 accept",
                      k + "socket cgroupv2 level 2 \"tv/include\" drop",
                      k + "accept",
                  }));

  auto iptablesInclude = IptablesKillSwitchPlan(ks);
  ASSERT_THAT(iptablesInclude, IsOk());
  std::vector<std::string> apply = stringifyCommands(iptablesInclude->Apply);
  // Looks for a whole command anywhere in the list, so these checks prove presence and not order.
  auto has = [&](const std::string& command) { return std::find(apply.begin(), apply.end(), command) != apply.end(); };
  // There is no marked accept beside it to look for, because the split plan doesn't mark IPv6.
  EXPECT_TRUE(has("ip6tables -A TALVORO_OUTPUT -m cgroup --path tv/include -j DROP"));
  EXPECT_TRUE(has("ip6tables -A TALVORO_OUTPUT -j ACCEPT"));
  EXPECT_TRUE(has("iptables -A TALVORO_OUTPUT -m cgroup --path tv/include -m mark --mark 0x7476 -j ACCEPT"));
  EXPECT_TRUE(has("iptables -A TALVORO_OUTPUT -m cgroup --path tv/include -j DROP"));
  // A drop without a group match would cut off the processes outside the group, which include mode
  // leaves alone.
  EXPECT_FALSE(has("iptables -A TALVORO_OUTPUT -j DROP"));

  // The kill switch builder checks the path itself, so a bad one is refused even when no
  // split-tunnel plan was built before.
  ks.Split = {SplitMode::kExclude, "tv/../x", "eth0"};
  EXPECT_THAT(NftKillSwitchPlan(ks), HasError("invalid cgroup path \"tv/../x\": empty, \".\" or \"..\" component"));
}

}  // namespace
}  // namespace talvoro::netops
