/*
 * Checks the lockdown plans at two levels. The plan tests build expected command rows by hand and
 * compare them with the apply and rollback lists from the nft and iptables builders, covering LAN
 * access, IPv6 in the tunnel, and name and mark checks. The privileged tests run the same plans
 * against a veth peer in a network namespace, probe which TCP connections get out, and compare
 * host state before and after rollback. Both halves depend on rule order, because the first rule
 * with a final verdict decides a packet within a chain.
 */
#include "netops/lockdown.h"

#include <algorithm>
#include <string>
#include <vector>

#include "netops/batch.h"
#include "netops/testing/netns.h"
#include "netops/testing/plan_rows.h"
#include "tests/testing.h"

namespace talvoro::netops {
namespace {

using ::talvoro::testing::HasError;
using ::talvoro::testing::IsOk;
using testing::A;
using testing::Rows;

// The rows after the chain (nft) or before the final drop (iptables) that
// LAN access adds.
const std::vector<std::string> kNftLANRows = {
    "nft [add] [rule] [inet] [talvoro_lockdown] [output] [ip] [daddr] [10.0.0.0/8] [accept]",
    "nft [add] [rule] [inet] [talvoro_lockdown] [output] [ip] [daddr] [172.16.0.0/12] [accept]",
    "nft [add] [rule] [inet] [talvoro_lockdown] [output] [ip] [daddr] [192.168.0.0/16] [accept]",
    "nft [add] [rule] [inet] [talvoro_lockdown] [output] [ip] [daddr] [169.254.0.0/16] [accept]",
    "nft [add] [rule] [inet] [talvoro_lockdown] [output] [ip] [daddr] [224.0.0.0/4] [accept]",
    "nft [add] [rule] [inet] [talvoro_lockdown] [output] [ip] [daddr] [255.255.255.255/32] [udp] [dport] [67] "
    "[accept]",
};

// Expected nft apply list for the default table name and mark. Row positions matter to later
// tests: index 4 is the IPv6 drop, which the tunnel test replaces, and index 5 is the mark rule,
// which the mark test reads. The IPv6 drop sits after the loopback accept but ahead of the mark
// accept, so IPv6 leaves only through loopback, even when marked.
std::vector<std::string> NftApplyRows(bool lan) {
  std::vector<std::string> rows = {
      "nft [delete] [table] [inet] [talvoro_lockdown] (optional)",
      "nft [add] [table] [inet] [talvoro_lockdown]",
      "nft [add] [chain] [inet] [talvoro_lockdown] [output] [{] [type] [filter] [hook] [output] [priority] [-20] [;] "
      "[policy] [drop] [;] [}]",
      "nft [add] [rule] [inet] [talvoro_lockdown] [output] [oifname] [lo] [accept]",
      "nft [add] [rule] [inet] [talvoro_lockdown] [output] [meta] [nfproto] [ipv6] [drop]",
      "nft [add] [rule] [inet] [talvoro_lockdown] [output] [meta] [mark] [0x7477] [accept]",
      "nft [add] [rule] [inet] [talvoro_lockdown] [output] [udp] [sport] [68] [udp] [dport] [67] [accept]",
  };
  // Appending is enough here because the chain's policy does the dropping: no final drop rule
  // exists that the LAN accepts would have to precede.
  if (lan) rows.insert(rows.end(), kNftLANRows.begin(), kNftLANRows.end());
  return rows;
}

// The three rows that remove one chain, in the order iptables demands: the jump from OUTPUT goes
// first, then the chain's rules, then the chain, since a chain that is still referenced or still
// holds rules cannot be deleted. Each row is optional, so the same sequence fits a host where the
// chain does not exist.
std::vector<std::string> Cleanup(const std::string& program, const std::string& chain) {
  return {program + " [-D] [OUTPUT] [-j] [" + chain + "] (optional)", program + " [-F] [" + chain + "] (optional)",
          program + " [-X] [" + chain + "] (optional)"};
}

// Expected iptables apply list. Each family builds a complete "_NEXT" chain, hooks it in at the
// top of OUTPUT, removes the chain in force and renames the new one. The old block therefore keeps
// filtering until the new one does, with no gap between them. The IPv4 family is finished before
// the IPv6 one starts.
std::vector<std::string> IptablesApplyRows(bool lan) {
  std::vector<std::string> rows;
  auto add = [&](const std::vector<std::string>& more) { rows.insert(rows.end(), more.begin(), more.end()); };
  // Clears what an interrupted takeover may have left under the temporary name, since creating a
  // chain that already exists fails.
  add(Cleanup("iptables", "TALVORO_LOCKDOWN_NEXT"));
  add({
      "iptables [-N] [TALVORO_LOCKDOWN_NEXT]",
      "iptables [-A] [TALVORO_LOCKDOWN_NEXT] [-o] [lo] [-j] [ACCEPT]",
      "iptables [-A] [TALVORO_LOCKDOWN_NEXT] [-m] [mark] [--mark] [0x7477] [-j] [ACCEPT]",
      "iptables [-A] [TALVORO_LOCKDOWN_NEXT] [-p] [udp] [--sport] [68] [--dport] [67] [-j] [ACCEPT]",
  });
  // These accepts must come before the DROP added next; after it they would never match.
  if (lan) {
    add({
        "iptables [-A] [TALVORO_LOCKDOWN_NEXT] [-d] [10.0.0.0/8] [-j] [ACCEPT]",
        "iptables [-A] [TALVORO_LOCKDOWN_NEXT] [-d] [172.16.0.0/12] [-j] [ACCEPT]",
        "iptables [-A] [TALVORO_LOCKDOWN_NEXT] [-d] [192.168.0.0/16] [-j] [ACCEPT]",
        "iptables [-A] [TALVORO_LOCKDOWN_NEXT] [-d] [169.254.0.0/16] [-j] [ACCEPT]",
        "iptables [-A] [TALVORO_LOCKDOWN_NEXT] [-d] [224.0.0.0/4] [-j] [ACCEPT]",
        "iptables [-A] [TALVORO_LOCKDOWN_NEXT] [-d] [255.255.255.255/32] [-p] [udp] [--dport] [67] [-j] [ACCEPT]",
    });
  }
  // The DROP completes the chain before the jump makes it live, and position 1 puts the jump ahead
  // of whatever OUTPUT already holds, including the old block's jump.
  add({
      "iptables [-A] [TALVORO_LOCKDOWN_NEXT] [-j] [DROP]",
      "iptables [-I] [OUTPUT] [1] [-j] [TALVORO_LOCKDOWN_NEXT]",
  });
  add(Cleanup("iptables", "TALVORO_LOCKDOWN"));
  // A rename needs the target name to be free, so it follows the old chain's removal. The jump in
  // OUTPUT follows the chain through the rename and needs no change.
  add({"iptables [-E] [TALVORO_LOCKDOWN_NEXT] [TALVORO_LOCKDOWN]"});
  add(Cleanup("ip6tables", "TALVORO_LOCKDOWN_NEXT"));
  // The IPv6 chain accepts loopback only. It has no mark, DHCP or LAN rule, which matches the nft
  // table dropping IPv6 before it looks at the mark.
  add({
      "ip6tables [-N] [TALVORO_LOCKDOWN_NEXT]",
      "ip6tables [-A] [TALVORO_LOCKDOWN_NEXT] [-o] [lo] [-j] [ACCEPT]",
      "ip6tables [-A] [TALVORO_LOCKDOWN_NEXT] [-j] [DROP]",
      "ip6tables [-I] [OUTPUT] [1] [-j] [TALVORO_LOCKDOWN_NEXT]",
  });
  add(Cleanup("ip6tables", "TALVORO_LOCKDOWN"));
  add({"ip6tables [-E] [TALVORO_LOCKDOWN_NEXT] [TALVORO_LOCKDOWN]"});
  return rows;
}

// Expected rollback list: both programs, and for each the temporary chain and then the final one,
// giving 2 x 2 x 3 = 12 optional rows. Removing both names covers an apply that stopped before the
// rename as well as one that completed.
std::vector<std::string> IptablesRollbackRows(const std::string& chain) {
  std::vector<std::string> rows;
  for (const char* program : {"iptables", "ip6tables"}) {
    for (const std::string& c : {chain + "_NEXT", chain}) {
      std::vector<std::string> more = Cleanup(program, c);
      rows.insert(rows.end(), more.begin(), more.end());
    }
  }
  return rows;
}

TEST(LockdownPlans, BothBackEndsWithAndWithoutLANAccess) {
  // SCOPED_TRACE names the variant in a failure message, as both passes run the same assertions.
  for (bool lan : {false, true}) {
    SCOPED_TRACE(lan ? "LAN access" : "no LAN access");
    LockdownConfig config;
    config.LANAccess = lan;
    auto nft = NftLockdownPlan(config);
    ASSERT_THAT(nft, IsOk());
    EXPECT_EQ(nft->Name, "nft-lockdown");
    EXPECT_EQ(Rows(nft->Apply), NftApplyRows(lan));
    EXPECT_EQ(Rows(nft->Rollback),
              std::vector<std::string>{"nft [delete] [table] [inet] [talvoro_lockdown] (optional)"});

    auto ipt = IptablesLockdownPlan(config);
    ASSERT_THAT(ipt, IsOk());
    EXPECT_EQ(ipt->Name, "iptables-lockdown");
    EXPECT_EQ(Rows(ipt->Apply), IptablesApplyRows(lan));
    EXPECT_EQ(Rows(ipt->Rollback), IptablesRollbackRows("TALVORO_LOCKDOWN"));
  }
}

// Starts from the expected rows without LAN access and edits them into the form for a tunnel that
// carries IPv6, so only the differences are spelled out.
TEST(LockdownPlans, WithIPv6InTheTunnelWhatIsBlockedIsRefused) {
  LockdownConfig config;
  config.IPv6Tunnel = true;
  auto nft = NftLockdownPlan(config);
  ASSERT_THAT(nft, IsOk());
  const std::string r = "nft [add] [rule] [inet] [talvoro_lockdown] [output] ";
  std::vector<std::string> nftRows = NftApplyRows(false);
  // In place of dropping IPv6: neighbour discovery out, the rest refused.
  nftRows.erase(nftRows.begin() + 4);
  // The new rows go in at the index just vacated, ahead of the mark rule. TCP is reset first
  // because the general IPv6 reject below it would otherwise answer TCP too.
  nftRows.insert(nftRows.begin() + 4,
                 {
                     r + "[icmpv6] [type] [nd-router-solicit] [accept]",
                     r + "[icmpv6] [type] [nd-neighbor-solicit] [accept]",
                     r + "[icmpv6] [type] [nd-neighbor-advert] [accept]",
                     r + "[meta] [nfproto] [ipv6] [meta] [l4proto] [tcp] [reject] [with] [tcp] [reset]",
                     r + "[meta] [nfproto] [ipv6] [reject] [with] [icmpx] [type] [admin-prohibited]",
                 });
  // These two come last, after the mark and DHCP accepts, and catch what would otherwise fall
  // through to the chain's silent drop policy.
  nftRows.push_back(r + "[meta] [l4proto] [tcp] [reject] [with] [tcp] [reset]");
  nftRows.push_back(r + "[reject] [with] [icmpx] [type] [admin-prohibited]");
  EXPECT_EQ(Rows(nft->Apply), nftRows);
  // The rollback does not depend on the tunnel setting: it equals the list derived from an empty
  // name, which stands for the default table.
  EXPECT_EQ(nft->Rollback, NftLockdownRollbackCommands(""));

  auto ipt = IptablesLockdownPlan(config);
  ASSERT_THAT(ipt, IsOk());
  std::vector<std::string> iptRows = IptablesApplyRows(false);
  // Finds a row by its full text, so the edits below do not rest on positions in the long iptables
  // list.
  auto at = [&](const std::string& row) {
    auto found = std::find(iptRows.begin(), iptRows.end(), row);
    EXPECT_NE(found, iptRows.end()) << row;
    return found;
  };
  const std::string c = "[TALVORO_LOCKDOWN_NEXT]";
  auto v4 = at("iptables [-A] " + c + " [-j] [DROP]");
  *v4 = "iptables [-A] " + c + " [-p] [tcp] [-j] [REJECT] [--reject-with] [tcp-reset]";
  // The old DROP becomes two rows: TCP gets a reset, and everything else reaching this point gets
  // an ICMP refusal.
  iptRows.insert(v4 + 1, "iptables [-A] " + c + " [-j] [REJECT] [--reject-with] [icmp-admin-prohibited]");
  // Searched for only after the insertion above, because inserting into a vector can invalidate
  // iterators obtained earlier.
  auto v6 = at("ip6tables [-A] " + c + " [-j] [DROP]");
  *v6 = "ip6tables [-A] " + c + " [-p] [tcp] [-j] [REJECT] [--reject-with] [tcp-reset]";
  iptRows.insert(v6 + 1, {
                             "ip6tables [-A] " + c + " [-j] [REJECT] [--reject-with] [icmp6-adm-prohibited]",
                         });
  // Looked up again for the same reason: the last insertion may have moved the elements.
  v6 = at("ip6tables [-A] " + c + " [-p] [tcp] [-j] [REJECT] [--reject-with] [tcp-reset]");
  // The neighbour discovery accepts go in before the TCP reset, and so before the general reject,
  // which would otherwise refuse them.
  iptRows.insert(v6, {
                         "ip6tables [-A] " + c + " [-p] [ipv6-icmp] [--icmpv6-type] [router-solicitation] [-j] [ACCEPT]",
                         "ip6tables [-A] " + c +
                             " [-p] [ipv6-icmp] [--icmpv6-type] [neighbour-solicitation] [-j] [ACCEPT]",
                         "ip6tables [-A] " + c +
                             " [-p] [ipv6-icmp] [--icmpv6-type] [neighbour-advertisement] [-j] [ACCEPT]",
                     });
  EXPECT_EQ(Rows(ipt->Apply), iptRows);
  EXPECT_EQ(ipt->Rollback, IptablesLockdownRollbackCommands(""));
}

// Removal needs no config, only the name, so a block can be taken down without the plan that made
// it. An empty name and a blank one both give the default name's rollback, while "LD" replaces the
// name throughout, including the "LD_NEXT" chain.
TEST(LockdownPlans, RemovalFromTheNameAloneIsThePlansRollback) {
  auto nft = NftLockdownPlan({});
  auto ipt = IptablesLockdownPlan({});
  ASSERT_THAT(nft, IsOk());
  ASSERT_THAT(ipt, IsOk());
  EXPECT_EQ(NftLockdownRollbackCommands(""), nft->Rollback);
  EXPECT_EQ(IptablesLockdownRollbackCommands(" "), ipt->Rollback);
  EXPECT_EQ(Rows(NftLockdownRollbackCommands("LD")),
            std::vector<std::string>{"nft [delete] [table] [inet] [LD] (optional)"});
  EXPECT_EQ(Rows(IptablesLockdownRollbackCommands("LD")), IptablesRollbackRows("LD"));
}

TEST(LockdownPlans, NamesAndMarkAreChecked) {
  struct Case {
    std::string name;
    uint32_t mark;
    std::string nftError, iptablesError;  // "": valid
  };
  // Each row gives both back ends the same name and mark but may expect different results. The
  // 24-character name is fine for nft, yet with the 5 characters of "_NEXT" it makes 29, one over
  // the iptables limit.
  const std::vector<Case> cases = {
      {"LD_1", 0x10, "", ""},
      {"bad name", kLockdownMark, "invalid nft lockdown table name: invalid character: ' '",
       "invalid iptables lockdown chain name: invalid character: ' '"},
      // The takeover's "_NEXT" chain must fit in iptables' 28 bytes too.
      {"A_TWENTY_FOUR_CHARACTERS", kLockdownMark, "", "invalid iptables lockdown chain name: chain name too long: 29"},
      {"", 0, "lockdown mark is required", "lockdown mark is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LockdownConfig config{.Name = c.name, .LANAccess = false, .Mark = c.mark};
    auto nft = NftLockdownPlan(config);
    auto ipt = IptablesLockdownPlan(config);
    if (c.nftError.empty()) {
      EXPECT_THAT(nft, IsOk());
    } else {
      EXPECT_THAT(nft, HasError(c.nftError));
    }
    if (c.iptablesError.empty()) {
      EXPECT_THAT(ipt, IsOk());
    } else {
      EXPECT_THAT(ipt, HasError(c.iptablesError));
    }
  }
  // An empty name passes when a mark is given, and a mark other than the default shows up in the
  // rule as plain hex, here 0x10.
  auto marked = NftLockdownPlan({.Name = "", .LANAccess = false, .Mark = 0x10});
  ASSERT_THAT(marked, IsOk());
  EXPECT_EQ(testing::Row(marked->Apply[5]),
            "nft [add] [rule] [inet] [talvoro_lockdown] [output] [meta] [mark] [0x10] [accept]");
}

// The nft takeover is one transaction whether or not a block is in place:
// the old table goes and the new one comes in the same commit.
TEST(LockdownPlans, NftTakeoverIsOneTransaction) {
  auto plan = NftLockdownPlan({.Name = "", .LANAccess = true, .Mark = kLockdownMark});
  ASSERT_THAT(plan, IsOk());
  // One pass has the lockdown table already present next to another table, the other has no tables
  // at all.
  for (const std::vector<NftTable>& tables :
       {std::vector<NftTable>{{"inet", "talvoro_lockdown"}, {"inet", "talvoro"}}, std::vector<NftTable>{}}) {
    BatchTools tools{.nft = true, .iptables = true, .ip6tables = true, .nftTables = tables};
    auto batch = nextBatch(plan->Apply, tools);
    ASSERT_TRUE(batch.has_value());
    // The batch must take in the whole apply list; a smaller count would leave commands for a
    // second transaction and open a moment between two rule sets.
    EXPECT_EQ(batch->count, plan->Apply.size());
    EXPECT_EQ(batch->argv, (std::vector<std::string>{"nft", "-f", "-"}));
  }
}

// ---------------------------------------------------------------------------

// The block on the real kernel: what it lets out, a takeover over a block in
// place, and its removal leaving the host as it was.
class PrivilegedLockdown : public ::testing::Test {
 protected:
  void SetUp() override {
    TALVORO_REQUIRE_SANDBOX();
    ASSERT_EQ(testing::PristineNamespaceProblem(), "");
    // Set only once the sandbox and pristine checks have passed. GoogleTest runs TearDown even
    // when SetUp stops early, and without this flag it would flush the ruleset of a host the test
    // never set up.
    inSandbox_ = true;
    using testing::MustShell;
    MustShell("ip netns add ldpeer");
    MustShell("ip link add ldv0 type veth peer name ldv1 netns ldpeer");
    MustShell("ip addr add 198.18.2.1/24 dev ldv0 && ip addr add 192.168.60.1/24 dev ldv0");
    // With nodad the address skips duplicate address detection and is usable at once.
    MustShell("ip -6 addr add fd00:18:2::1/64 dev ldv0 nodad && ip link set ldv0 up");
    MustShell("ip -n ldpeer addr add 198.18.2.2/24 dev ldv1 && ip -n ldpeer addr add 192.168.60.2/24 dev ldv1");
    MustShell("ip -n ldpeer -6 addr add fd00:18:2::2/64 dev ldv1 nodad && ip -n ldpeer link set ldv1 up");
    testing::WarmIptablesChains("OUTPUT");
    server_ = testing::BoundSocket("ldpeer", A("198.18.2.2"), 443, SOCK_STREAM);
    lan_ = testing::BoundSocket("ldpeer", A("192.168.60.2"), 22, SOCK_STREAM);
    server6_ = testing::BoundSocket("ldpeer", A("fd00:18:2::2"), 443, SOCK_STREAM);
    loop_ = testing::BoundSocket("", A("127.0.0.1"), 4501, SOCK_STREAM);
    loop6_ = testing::BoundSocket("", A("::1"), 4501, SOCK_STREAM);
    testing::WaitIPv6Ready({"ldpeer"});
    ASSERT_TRUE(server_.valid() && lan_.valid() && server6_.valid() && loop_.valid() && loop6_.valid());
  }

  void TearDown() override {
    // A test may stop at any step, so both chain names are removed for both families and errors
    // are discarded. ldv0 is deleted explicitly, taking its peer along: the sockets close only
    // after TearDown, and an open socket keeps a namespace alive after its name is gone.
    if (!inSandbox_) return;
    ::talvoro::testing::Shell(
        "nft flush ruleset; "
        "for t in iptables ip6tables; do for c in TALVORO_LOCKDOWN TALVORO_LOCKDOWN_NEXT; do "
        "$t -D OUTPUT -j $c 2>/dev/null; $t -F $c 2>/dev/null; $t -X $c 2>/dev/null; done; done; "
        "ip link del ldv0 2>/dev/null; ip netns del ldpeer 2>/dev/null; true");
  }

  // The error a TCP connection to addr:port from a socket carrying `mark`
  // (0: none) ends with within `timeoutMs` (0: established, ETIMEDOUT: no
  // answer by then).
  static int ConnectError(const base::IPAddr& addr, int port, uint32_t mark, int timeoutMs) {
    testing::SockAddr sa = testing::MakeSockAddr(addr, port);
    base::UniqueFd fd(socket(sa.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return errno;
    // Set before connect so that the very first SYN carries the mark the rules look for.
    if (mark != 0 && setsockopt(fd.get(), SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return errno;
    // A non-blocking connect normally reports EINPROGRESS; another error is already the outcome.
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&sa.storage), sa.len) != 0 && errno != EINPROGRESS) return errno;
    struct pollfd p {
      fd.get(), POLLOUT, 0
    };
    if (poll(&p, 1, timeoutMs) <= 0) return ETIMEDOUT;
    int err = 0;
    socklen_t len = sizeof err;
    // A socket becomes writable on failure as well as on success, so SO_ERROR is what separates an
    // established connection (0) from a refused one (ECONNREFUSED).
    getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    return err;
  }

  // A TCP connection from a socket carrying `mark` is established within
  // the limit.
  static bool MarkedReaches(const base::IPAddr& addr, int port, uint32_t mark) {
    return ConnectError(addr, port, mark, 1000) == 0;
  }

  // server, marked, lan, server-ipv6, loopback, loopback-ipv6.
  std::string Reach() {
    // The order of these targets fixes the indexes used below: tcp[1] is the LAN host and tcp[2]
    // the IPv6 server.
    std::vector<bool> tcp = testing::TCPReachAll({{A("198.18.2.2"), 443},
                                                  {A("192.168.60.2"), 22},
                                                  {A("fd00:18:2::2"), 443},
                                                  {A("127.0.0.1"), 4501},
                                                  {A("::1"), 4501}},
                                                 1000);
    // Probed separately because this connection must carry the daemon's mark; it goes to the same
    // address and port as tcp[0], so the mark is the only intended difference.
    const bool marked = MarkedReaches(A("198.18.2.2"), 443, kLockdownMark);
    for (const base::UniqueFd* l : {&server_, &lan_, &server6_, &loop_, &loop6_}) testing::DrainAccept(l->get());
    // Every word ends in a space, the last one included, which is why the expected strings in the
    // tests do too.
    auto word = [](const char* name, bool v) { return std::string(name) + (v ? "=yes " : "=no "); };
    return word("server", tcp[0]) + word("marked", marked) + word("lan", tcp[1]) + word("server-ipv6", tcp[2]) +
           word("loopback", tcp[3]) + word("loopback-ipv6", tcp[4]);
  }

  base::UniqueFd server_, lan_, server6_, loop_, loop6_;
  ExecRunner runner_;
  bool inSandbox_ = false;
};

TEST_F(PrivilegedLockdown, OnlyLoopbackTheDaemonsMarkAndTheLANLeaveAndATakeoverKeepsOneBlock) {
  const std::string kOpen = "server=yes marked=yes lan=yes server-ipv6=yes loopback=yes loopback-ipv6=yes ";
  const std::string kBlocked = "server=no marked=yes lan=no server-ipv6=no loopback=yes loopback-ipv6=yes ";
  const std::string kBlockedLAN = "server=no marked=yes lan=yes server-ipv6=no loopback=yes loopback-ipv6=yes ";
  auto ctx = base::Background();
  // Proves that all targets answer before any block exists; otherwise a "no" later on could come
  // from a broken setup.
  ASSERT_EQ(Reach(), kOpen);
  const testing::HostState before = testing::CaptureHostState();
  using Builder = base::Result<CommandPlan> (*)(const LockdownConfig&);
  // Each back end goes through a full cycle of block, takeover and removal, and must restore the
  // first snapshot before the next one begins.
  for (Builder build : {Builder{NftLockdownPlan}, Builder{IptablesLockdownPlan}}) {
    auto withLAN = build({.Name = "", .LANAccess = true, .Mark = kLockdownMark});
    auto without = build({.Name = "", .LANAccess = false, .Mark = kLockdownMark});
    ASSERT_THAT(withLAN, IsOk());
    ASSERT_THAT(without, IsOk());
    SCOPED_TRACE(withLAN->Name);
    ASSERT_THAT(runner_.RunList(ctx, withLAN->Apply, ListMode::kStopAtFailure), IsOk());
    EXPECT_EQ(Reach(), kBlockedLAN);
    // Taken over by the block without LAN access: one block, the new one.
    ASSERT_THAT(runner_.RunList(ctx, without->Apply, ListMode::kStopAtFailure), IsOk());
    EXPECT_EQ(Reach(), kBlocked);
    if (withLAN->Name == "iptables-lockdown") {
      for (const char* tool : {"iptables", "ip6tables"}) {
        // One rule in OUTPUT means the old block's jump went away and only the new one remains.
        EXPECT_EQ(::talvoro::testing::ShellOutput(std::string(tool) + "-save -t filter | grep -c '^-A OUTPUT'"), "1\n")
            << ::talvoro::testing::ShellOutput(std::string(tool) + "-save -t filter");
        // No "_NEXT" left shows that the rename took place. grep -c exits with 1 when it counts
        // zero, hence the "|| true".
        EXPECT_EQ(::talvoro::testing::ShellOutput(std::string(tool) + "-save -t filter | grep -c _NEXT || true"),
                  "0\n");
      }
    } else {
      EXPECT_EQ(::talvoro::testing::ShellOutput("nft list tables | grep talvoro"), "table inet talvoro_lockdown\n");
    }
    // Only the second plan's rollback runs. It is enough for both, as the takeover left a single
    // block under the shared name.
    ASSERT_THAT(runner_.RunList(ctx, without->Rollback, ListMode::kBestEffort), IsOk());
    testing::ExpectSameHostState(before, testing::CaptureHostState());
    EXPECT_EQ(Reach(), kOpen);
  }
}

// With IPv6 in the tunnel the block refuses at once what it holds back, in
// both families, and still lets out what it lets out without.
TEST_F(PrivilegedLockdown, WithIPv6InTheTunnelTheBlockRefusesAtOnce) {
  auto ctx = base::Background();
  const testing::HostState before = testing::CaptureHostState();
  using Builder = base::Result<CommandPlan> (*)(const LockdownConfig&);
  for (Builder build : {Builder{NftLockdownPlan}, Builder{IptablesLockdownPlan}}) {
    auto plan = build({.Name = "", .LANAccess = false, .Mark = kLockdownMark, .IPv6Tunnel = true});
    ASSERT_THAT(plan, IsOk());
    SCOPED_TRACE(plan->Name);
    ASSERT_THAT(runner_.RunList(ctx, plan->Apply, ListMode::kStopAtFailure), IsOk());
    // Reach reports only yes or no, so this line matches that of a silently dropping block; the
    // loop below tells the two apart.
    EXPECT_EQ(Reach(), "server=no marked=yes lan=no server-ipv6=no loopback=yes loopback-ipv6=yes ");
    for (const char* server : {"198.18.2.2", "fd00:18:2::2"}) {
      // Uses an unmarked socket and a short 200 ms limit. A silent drop would end in ETIMEDOUT,
      // whereas the reset sent by the block gives ECONNREFUSED, for IPv4 and IPv6 alike.
      EXPECT_EQ(ConnectError(A(server), 443, 0, 200), ECONNREFUSED) << server;
    }
    ASSERT_THAT(runner_.RunList(ctx, plan->Rollback, ListMode::kBestEffort), IsOk());
    testing::ExpectSameHostState(before, testing::CaptureHostState());
  }
}

}  // namespace
}  // namespace talvoro::netops
