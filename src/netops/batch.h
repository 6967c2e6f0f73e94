// Stretches of a command list that can run as one firewall transaction:
// consecutive nft commands as one script for `nft -f -`, consecutive
// iptables (ip6tables) commands as one input for `iptables-restore
// --noflush` on the filter table.
//
// A transaction is all or nothing, so a stretch that went through has had
// exactly the effect of its commands run one by one, each of them
// succeeding; one that failed has changed nothing, and the runner then runs
// its commands one by one to get their own outcomes and error texts. What a
// stretch holds is therefore chosen for speed only, with one rule for
// exactness: a command whose failure may count as done (cleanupAlreadyAbsent)
// must never be covered by a form that succeeds where the command alone
// would fail in a way that is not tolerated. Such a command runs by itself,
// unless the stretch can say the same thing in words that cannot fail on an
// absent object and whose success implies the tolerated outcome.
//
// Consecutive `ip` commands that set a link's MTU or state, or replace an
// address or a route, go into one `ip -batch -` input as well. That is no
// transaction: ip stops at the line that fails, with the lines before it
// done. Each of these commands sets a state rather than adding or removing
// one, so the runner's replay one by one (a command run again leaves what
// running it once did) still ends where the commands one by one end, with
// their own errors.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "netops/commands.h"
#include "netops/nft_tables.h"

namespace talvoro::netops {

// Which tools may take part in a stretch. iptables-restore must be the same
// program as iptables (one multi-call binary, the same back-end), so the
// runner decides that from the installed files.
struct BatchTools {
  bool nft = false;
  bool iptables = false;
  bool ip6tables = false;
  // iproute2's ip, which reads a batch (BusyBox's does not).
  bool ip = false;
  // The filter table of iptables's (ip6tables's) family is there, read from
  // the kernel (the nf_tables back-end) when the stretch starts: a restore
  // that names it makes nothing, so a stretch may remove rules (-D) and
  // hold removals only. All or nothing, such a stretch goes through exactly
  // when each removal alone would succeed.
  bool iptablesFilter = false;
  bool ip6tablesFilter = false;
  // The nf_tables tables when the stretch starts, when known. A removal of
  // a table by name (whose failure on an absent table counts as done) goes
  // into a script only with them: as it is for a table that is there, as
  // adding and removing it for one that is not, when no table of another
  // family is there either, which nft could name instead ("did you mean
  // table ... in family ...", not tolerated).
  std::optional<std::vector<NftTable>> nftTables{};
};

// One transaction: the program to run, the text it reads from standard
// input, and how many commands from the front of the list it stands for.
struct Batch {
  std::vector<std::string> argv{};
  std::string input{};
  size_t count = 0;

  friend bool operator==(const Batch&, const Batch&) = default;
};

// The transaction that runs the longest stretch of at least two commands at
// the front of `commands`, or nullopt when the first command runs by itself.
std::optional<Batch> nextBatch(std::span<const Command> commands, const BatchTools& tools);

// Whether `command` removes an nf_tables table by name that `tables` (the
// kernel's, just read) does not hold, in a way nft run with it alone would
// fail on in words that count as done (cleanupAlreadyAbsent): no table of
// another family is named so that nft's search for a misspelled name could
// offer it instead. Such a removal changes nothing, and the runner leaves it
// out: even written into a script as adding and removing the table, a
// removal costs a commit that waits for the kernel's grace period.
bool removesAbsentTable(const Command& command, const std::vector<NftTable>& tables);

// Whether the first of `commands`, an iptables or ip6tables step of a
// chain's clean-up in the filter table (the chain flushed or removed, or the
// jump to it removed from another chain where a later command of the list
// removes it, so that it names a chain and no target), is about a chain C
// that `chains` (the table's chains as the kernel holds them, just read)
// does not hold. On the nf_tables back-end such a step alone fails in
// words that count as done, and no jump to a chain can be there without
// it: the runner leaves it out there. The legacy back-end says "Couldn't
// load target" for a jump to a missing chain, which does not count: never
// there.
bool removesAbsentChain(std::span<const Command> commands, const std::vector<std::string>& chains);

}  // namespace talvoro::netops
