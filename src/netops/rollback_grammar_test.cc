/*
 * Checks which commands isPlanRollbackToolCommand takes for steps of a plan's rollback, given the
 * name of the TUN device. Each row is a complete command handed to the predicate and judged by its
 * answer. One test holds forms that must be accepted, the other holds forms that must be refused,
 * many of them one word away from an accepted one. When a plan gains a new rollback command, its
 * form belongs in the first list and its near misses in the second.
 */
#include "netops/rollback_grammar.h"

#include <string>
#include <vector>

#include "netops/testing/plan_rows.h"
#include "tests/testing.h"

namespace talvoro::netops {
namespace {

using testing::Cmd;
using testing::Row;

// The device handed to the predicate in the main loops. The rows spell the name out, so a change
// here has to be made in them too, or accepted rows would name a foreign device.
constexpr std::string_view kTun = "talvoro0";

TEST(IsPlanRollbackToolCommand, ThePlansRemovalsAndRestores) {
  // The rows on table 7476 without a device mirror the two split modes: "default" is the exclude
  // rollback and "unreachable default" the include one. The sysctl rows come with 0 and with 1
  // because a rollback puts back whichever value was there before.
  for (const char* form : {
           "ip route del 0.0.0.0/1 dev talvoro0",
           "ip route del 128.0.0.0/1 dev talvoro0",
           "ip route del 0.0.0.0/1 dev talvoro0 table 7476",
           "ip route del 128.0.0.0/1 dev talvoro0 table 7476",
           "ip route del ::/1 dev talvoro0",
           "ip route del 8000::/1 dev talvoro0",
           "ip route del ::/1 dev talvoro0 table 7476",
           "ip route del 8000::/1 dev talvoro0 table 7476",
           "ip route del 203.0.113.7",
           "ip route replace 203.0.113.7",
           "ip route replace 203.0.113.7/32 dev eth0",
           "ip route replace 203.0.113.0/24 via 192.0.2.1",
           "ip route replace 203.0.113.7 via 192.0.2.1 dev enp0s31f6 src 192.0.2.10 metric 100",
           "ip route replace 203.0.113.7 dev br-lan.100 metric 0",
           "ip route del default table 7476",
           "ip route del unreachable default table 7476",
           "ip route del unreachable 203.0.113.7 metric 4294967295",
           "ip rule del fwmark 0x7476 lookup 7476 priority 7476",
           "ip link set dev talvoro0 down",
           "sysctl -w net.ipv4.conf.all.src_valid_mark=0",
           "sysctl -w net.ipv4.conf.all.src_valid_mark=1",
           "sysctl -w net.ipv4.ip_forward=0",
           "sysctl -w net.ipv4.ip_forward=1",
           "resolvectl revert talvoro0",
           "nft delete table inet talvoro",
           "nft delete table inet talvoro_guard",
           "nft delete table inet talvoro_gateway",
           "nft delete table inet talvoro_gateway_guard",
           "nft delete table inet talvoro_split",
           "iptables -D OUTPUT -j TALVORO_OUTPUT",
           "iptables -F TALVORO_OUTPUT",
           "iptables -X TALVORO_OUTPUT",
           "ip6tables -D OUTPUT -j TALVORO_OUTPUT",
           "ip6tables -D OUTPUT -j TALVORO_GUARD",
           "ip6tables -X TALVORO_GUARD",
           "iptables -D FORWARD -j TALVORO_FORWARD",
           "ip6tables -F TALVORO_FORWARD",
           "iptables -D FORWARD -j TALVORO_FORWARD_GUARD",
           "ip6tables -X TALVORO_FORWARD_GUARD",
           "iptables -t mangle -D OUTPUT -j TALVORO_SPLIT_MARK",
           "iptables -t mangle -F TALVORO_SPLIT_MARK",
           "iptables -t mangle -X TALVORO_SPLIT_MARK",
           "iptables -t mangle -D PREROUTING -j TALVORO_SPLIT_RESTORE",
           "iptables -t nat -D POSTROUTING -j TALVORO_SPLIT_NAT",
           "iptables -t nat -X TALVORO_SPLIT_NAT",
       }) {
    // A failed expectation doesn't end the loop, and the streamed form tells which row it was.
    EXPECT_TRUE(isPlanRollbackToolCommand(Cmd(form, true), kTun)) << form;
  }
  // Another daemon's TUN device.
  EXPECT_TRUE(isPlanRollbackToolCommand(Cmd("resolvectl revert wg-tv.1"), "wg-tv.1"));
  // The allowed device comes from the second argument and isn't a fixed name. The same kind of
  // route on a device other than the one passed in is refused, as the eth0 rows of the next test
  // show. The name also has a dash and a dot, which must not stop the match.
  EXPECT_TRUE(isPlanRollbackToolCommand(Cmd("ip route del 0.0.0.0/1 dev wg-tv.1"), "wg-tv.1"));
}

// A command has to match as a whole, so an accepted beginning isn't enough: "table 7476" passes,
// "table 7476 x" doesn't. Chain, table and tool belong together too: TALVORO_SPLIT_MARK may be
// flushed by iptables in mangle, but not in nat, not without -t and not by ip6tables. Numbers are
// held to their exact spelling: metric 4294967295 passes for the unreachable route, while
// 04294967295 and 4294967294 don't.
TEST(IsPlanRollbackToolCommand, EveryOtherFormIsRefused) {
  // A word for the two netns rows, where ip would start another program. The commands are judged
  // here, not run.
  const std::string marker = "/tmp/talvoro-marker";
  // Most rows are written as plain command lines. Two nft rows are built word by word, since what
  // matters there is the inside of a single argument: one holds a line break, the other a whole
  // script. nft joins its arguments and parses the result as one text, so a line break or ";"
  // within a word can begin a second statement, and comparing the leading words alone would miss
  // it.
  const std::vector<Command> refused = {
      // Running a program, reading a file, another namespace.
      Cmd("ip netns exec tv touch " + marker),
      Cmd("ip -n tv netns exec tv touch " + marker),
      Cmd("ip -netns tv route del 0.0.0.0/1 dev talvoro0"),
      Cmd("ip -n tv link set dev talvoro0 down"),
      Cmd("ip -b /tmp/batch"),
      Cmd("ip -batch /tmp/batch"),
      Cmd("ip -force -batch /tmp/batch"),
      Cmd("ip route del 0.0.0.0/1 dev talvoro0 -force"),
      Cmd("ip link set dev talvoro0 down -force"),
      Cmd("ip netns add tv"),
      Cmd("ip netns del tv"),
      Cmd("ip link set dev talvoro0 netns tv"),
      Cmd("ip route replace 203.0.113.7 dev eth0 -batch /tmp/batch"),
      Cmd("ip route replace 203.0.113.7 via 192.0.2.1 dev -batch"),
      Cmd("sysctl -w kernel.core_pattern=|/tmp/prog"),
      Cmd("sysctl -w kernel.modprobe=/tmp/prog"),
      Cmd("sysctl -p /tmp/sysctl.conf"),
      Cmd("sysctl -p"),
      Cmd("sysctl --load=/tmp/sysctl.conf"),
      Cmd("sysctl --load /tmp/sysctl.conf"),
      Cmd("sysctl -f /tmp/sysctl.conf"),
      Cmd("sysctl --system"),
      Cmd("sysctl -w net.ipv4.ip_forward=0 -p /tmp/sysctl.conf"),
      Cmd("sysctl -w net.ipv4.ip_forward=0 kernel.core_pattern=|/tmp/prog"),
      Cmd("sysctl net.ipv4.ip_forward=0"),
      Cmd("sysctl -w net.ipv4.ip_forward=2"),
      Cmd("sysctl -w net.ipv4.conf.all.src_valid_mark=1 -w kernel.core_pattern=|/tmp/prog"),
      Cmd("nft -f /tmp/rules.nft"),
      Cmd("nft --file /tmp/rules.nft"),
      Cmd("nft --file=/tmp/rules.nft"),
      Cmd("nft include \"/tmp/rules.nft\""),
      Cmd("nft -I /tmp delete table inet talvoro"),
      Cmd("nft -f - delete table inet talvoro"),
      Cmd("nft flush ruleset"),
      Cmd("nft delete table inet filter"),
      Cmd("nft delete table ip talvoro"),
      Cmd("nft delete table inet talvoro;"),
      Cmd("nft add table inet talvoro"),
      Command{"nft", {"delete", "table", "inet", "talvoro\ninclude \"/tmp/rules.nft\""}, false},
      Command{"nft", {"delete table inet talvoro; flush ruleset"}, false},
      Cmd("iptables -F"),
      Cmd("iptables -X"),
      Cmd("iptables --modprobe=/tmp/prog -F TALVORO_OUTPUT"),
      Cmd("iptables -F TALVORO_OUTPUT --modprobe=/tmp/prog"),
      Cmd("iptables -F TALVORO_OUTPUT --modprobe /tmp/prog"),
      Cmd("iptables -m cgroup --path x -F TALVORO_OUTPUT"),
      Cmd("iptables -D OUTPUT -j TALVORO_OUTPUT -m comment --modprobe=/tmp/prog"),
      Cmd("iptables -D OUTPUT -j ACCEPT"),
      Cmd("iptables -D INPUT -j TALVORO_OUTPUT"),
      Cmd("iptables -F INPUT"),
      Cmd("iptables -t raw -F TALVORO_OUTPUT"),
      Cmd("iptables -t mangle -F TALVORO_OUTPUT"),
      Cmd("iptables -t filter -F TALVORO_OUTPUT"),
      Cmd("iptables -t nat -F TALVORO_SPLIT_MARK"),
      Cmd("iptables -F TALVORO_SPLIT_MARK"),
      Cmd("ip6tables -t mangle -F TALVORO_SPLIT_MARK"),
      Cmd("iptables -w -F TALVORO_OUTPUT"),
      Cmd("iptables -A OUTPUT -j ACCEPT"),
      Cmd("iptables -P OUTPUT ACCEPT"),
      Cmd("resolvectl revert eth0"),
      Cmd("resolvectl revert"),
      Cmd("resolvectl dns talvoro0 1.1.1.1"),
      Cmd("resolvectl flush-caches"),
      Cmd("resolvectl revert talvoro0 eth0"),
      // Other objects and verbs of ip, and our forms with something more.
      Cmd("ip link set dev eth0 down"),
      Cmd("ip link del talvoro0"),
      Cmd("ip link set dev talvoro0 up"),
      Cmd("ip addr flush dev eth0"),
      Cmd("ip route del 0.0.0.0/1"),
      Cmd("ip route del 0.0.0.0/1 dev eth0"),
      Cmd("ip route del 0.0.0.0/1 dev talvoro0 table main"),
      Cmd("ip route del 0.0.0.0/1 dev talvoro0 table 7476 x"),
      Cmd("ip route del ::/1 dev eth0"),
      Cmd("ip route del 8000::/1"),
      Cmd("ip route del ::/2 dev talvoro0"),
      Cmd("ip route del ::/0 dev talvoro0"),
      Cmd("ip route del default"),
      Cmd("ip route del default table main"),
      Cmd("ip route del 203.0.113.0/24"),
      Cmd("ip route del 2001:db8::1"),
      Cmd("ip route del edge.test"),
      Cmd("ip route flush table main"),
      Cmd("ip route replace default dev eth0"),
      Cmd("ip route replace 2001:db8::/64 dev eth0"),
      Cmd("ip route replace 203.0.113.7 via 2001:db8::1"),
      Cmd("ip route replace 203.0.113.7 dev eth0 via 192.0.2.1"),
      Cmd("ip route replace 203.0.113.7 metric x"),
      Cmd("ip route replace 203.0.113.7 metric"),
      Cmd("ip route replace 203.0.113.7 table 7476"),
      Cmd("ip route replace 203.0.113.7 dev a/b"),
      Cmd("ip route replace 203.0.113.7 dev averyveryverylongname"),
      Cmd("ip rule del fwmark 0x7476 lookup main priority 7476"),
      // Near the transport guard's fallback.
      Cmd("ip route del unreachable 203.0.113.7"),
      Cmd("ip route del unreachable 203.0.113.7 metric 4294967294"),
      Cmd("ip route del unreachable 203.0.113.7 metric 04294967295"),
      Cmd("ip route del unreachable 203.0.113.0/24 metric 4294967295"),
      Cmd("ip route del unreachable 203.0.113.7/32 metric 4294967295"),
      Cmd("ip route del unreachable 2001:db8::1 metric 4294967295"),
      Cmd("ip route del unreachable edge.test metric 4294967295"),
      Cmd("ip route del unreachable 203.0.113.7 metric 4294967295 table main"),
      Cmd("ip route del unreachable 203.0.113.7 metric 4294967295 dev eth0"),
      Cmd("ip route del unreachable metric 4294967295"),
      Cmd("ip route del blackhole 203.0.113.7 metric 4294967295"),
      Cmd("ip route del prohibit 203.0.113.7 metric 4294967295"),
      Cmd("ip route replace unreachable 203.0.113.7 metric 4294967295"),
      Cmd("ip route add unreachable 203.0.113.7 metric 4294967295"),
      Cmd("ip route del 203.0.113.7 metric 4294967295"),
      Cmd("ip rule flush"),
      Cmd("ip"),
      Cmd("iptables"),
      Cmd("nft"),
      Cmd("sysctl"),
      Cmd("resolvectl"),
      // Not one of the tools at all.
      Cmd("sh -c true"),
      Cmd("/usr/sbin/ip route del 203.0.113.7"),
  };
  // All these rows are judged with kTun as the device, so a row such as "resolvectl revert eth0"
  // differs from an accepted form in the device alone.
  for (const Command& command : refused) {
    EXPECT_FALSE(isPlanRollbackToolCommand(command, kTun)) << Row(command);
  }
  // Without a TUN device no command that names one.
  for (const Command& command :
       {Command{"ip", {"route", "del", "0.0.0.0/1", "dev", ""}, true},
        Command{"ip", {"link", "set", "dev", "", "down"}, true}, Command{"resolvectl", {"revert", ""}, true}}) {
    // The word after "dev" or "revert" equals the device argument here, and the rest follows an
    // accepted form. Equality with the argument must therefore not be enough to accept a command.
    EXPECT_FALSE(isPlanRollbackToolCommand(command, "")) << Row(command);
  }
}

}  // namespace
}  // namespace talvoro::netops
