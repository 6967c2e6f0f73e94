/*
 * Checks the manager from three sides at once: which commands ran and in what order, the whole
 * Status snapshot, and the bytes of the state file. The first fixture gives the manager a
 * recording runner that tests can make fail or interrupt with a hook, so ordering and failure
 * paths are checked without touching the host. The second uses the real runner inside a sandbox
 * and compares snapshots of links, routes, firewall and resolver file before and after a plan.
 * Within a test, the runner's record and its planned failures last until they are cleared, so
 * steps that check one operation clear the record first.
 */
#include "netops/manager.h"

#include <signal.h>
#include <sys/stat.h>

#include <fcntl.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <latch>
#include <map>
#include <thread>

#include "base/defer.h"
#include "base/files.h"
#include "base/process.h"
#include "netops/store.h"
#include "netops/testing/recording_runner.h"
#include "tests/testing.h"

namespace talvoro::netops {
namespace {

using ::talvoro::netops::testing::Cmd;
using ::talvoro::netops::testing::RecordingRunner;
using ::talvoro::testing::HasError;
using ::talvoro::testing::HasErrorContaining;
using ::talvoro::testing::IsOk;
using ::talvoro::testing::ReadFile;
using ::talvoro::testing::TempDir;
using ::talvoro::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// googletest builds a new fixture object for each test, so the directory, the runner and the two
// lists start fresh. Managers made within one test share that runner and, unless given another
// path, the same state file. This lets a test stand in for a restart by making a second manager.
class ManagerTest : public ::testing::Test {
 protected:
  // A manager that cannot be made is reported as a non-fatal failure and replaced by the absent
  // one. The calling test then goes on to fail in its own expectations instead of dereferencing an
  // error result.
  Manager Make(std::string_view mode, std::string path) {
    auto made = NewPersistentManager(mode, runner, std::move(path));
    EXPECT_THAT(made, IsOk());
    return made.ok() ? *made : Manager();
  }
  Manager MakeApply() { return Make("apply", statePath); }

  // The state file as an Apply of this plan writes it.
  static std::string Recorded(std::string_view plan, const std::vector<Command>& rollback) {
    // Built with the current boot id, as applyLocked does, so the result can be compared with the
    // file byte for byte. A change to the encoding moves both sides together; these tests check
    // when and what is written, not the JSON layout.
    return encodeState(persistedState{
        .Applied = true, .ActivePlan = std::string(plan), .Rollback = rollback, .BootID = currentBootID()});
  }

  // Declared before statePath, whose initialiser uses it; members are initialised in declaration
  // order. The "var" directory does not exist at the start, so a test can show that nothing was
  // written by checking that it is still missing.
  TempDir dir;
  std::string statePath = dir.Sub("var/netops/state.json");
  std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
  // In the runner's record and in Status a command reads as its name followed by its arguments, so
  // this list appears as "a1 x", "a2", "a3" and the next one as "r1", "r2 y z". Failures are keyed
  // by the same text, as in FailOn("r2 y z").
  std::vector<Command> apply{Cmd("a1", {"x"}), Cmd("a2"), Cmd("a3")};
  std::vector<Command> rollback{Cmd("r1", {}, true), Cmd("r2", {"y", "z"})};
};

// ---- construction and the absent manager ----

TEST_F(ManagerTest, ModeIsParsedAndEmptyIsDisabled) {
  // Mode names are matched exactly: neither a capital letter nor a trailing space is forgiven. The
  // parse comes first in NewPersistentManager, so a bad mode is reported before the state file is
  // looked at.
  EXPECT_THAT(NewPersistentManager("Apply", runner, statePath), HasError("invalid netops mode: Apply"));
  EXPECT_THAT(NewPersistentManager("apply ", runner, statePath), HasError("invalid netops mode: apply "));
  EXPECT_EQ(Make("", statePath).Mode(), "disabled");
  EXPECT_EQ(Make("disabled", statePath).Mode(), "disabled");
  EXPECT_EQ(Make("dry-run", statePath).Mode(), "dry-run");
  EXPECT_EQ(Make("apply", statePath).Mode(), "apply");
  // ManagerStatus compares all its fields, so naming just Mode here also demands that the others
  // hold their defaults. The tests below use this to catch a field that changed unexpectedly.
  EXPECT_EQ(Make("apply", statePath).Status(), ManagerStatus{.Mode = "apply"});
}

TEST_F(ManagerTest, AbsentManager) {
  Manager none;
  EXPECT_TRUE(none.absent());
  EXPECT_EQ(none.Mode(), "disabled");
  EXPECT_EQ(none.Status(), ManagerStatus{.Mode = "disabled"});
  EXPECT_EQ(none.AppliedRollback(), std::nullopt);
  EXPECT_THAT(none.Rollback(base::Background()), IsOk());
  EXPECT_THAT(none.RollbackOverlay(base::Background(), "g", apply, rollback), IsOk());
  // The null check comes before the check for an empty rollback list, so even empty lists succeed
  // on the absent manager. A real manager answers the same call with an error, as the next test
  // shows.
  EXPECT_THAT(none.RollbackOverlay(base::Background(), "g", {}, {}), IsOk());
  EXPECT_THAT(none.Apply(base::Background(), "p", apply, rollback), HasError("netops manager is nil"));
  EXPECT_THAT(none.ApplyOverlay(base::Background(), "g", apply, rollback), HasError("netops manager is nil"));
}

TEST_F(ManagerTest, PlansWithEmptyListsAreRefusedWithoutAnyChange) {
  for (const char* mode : {"apply", "dry-run", "disabled"}) {
    SCOPED_TRACE(mode);
    Manager m = Make(mode, statePath);
    // With both lists empty the error names the apply list, because validatePlan looks at that one
    // first.
    EXPECT_THAT(m.Apply(base::Background(), "p", {}, {}), HasError("netops plan has no apply commands"));
    EXPECT_THAT(m.Apply(base::Background(), "p", apply, {}), HasError("netops plan has no rollback commands"));
    EXPECT_THAT(m.ApplyOverlay(base::Background(), "g", {}, rollback), HasError("netops plan has no apply commands"));
    EXPECT_THAT(m.ApplyOverlay(base::Background(), "g", apply, {}), HasError("netops plan has no rollback commands"));
    EXPECT_THAT(m.RollbackOverlay(base::Background(), "g", apply, {}),
                HasError("netops overlay plan has no rollback commands"));
    // The overlay's rollback does not need an apply list.
    EXPECT_THAT(m.RollbackOverlay(base::Background(), "g", {}, rollback), IsOk());
    // A refused plan leaves no trace in Status, not even in LastPlannedApply: validation happens
    // in Apply before applyLocked stores the planned commands.
    EXPECT_EQ(m.Status(), ManagerStatus{.Mode = mode});
  }
  // The runner is shared by the three rounds and not cleared between them. One run of the list
  // therefore shows that the overlay rollback reached the runner in "apply" mode and was skipped
  // in the other two.
  EXPECT_THAT(runner->Ran(), ElementsAre("r1", "r2 y z"));
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("var")));
}

// ---- apply mode ----

TEST_F(ManagerTest, ApplyRecordsTheRollbackListBeforeTheFirstCommand) {
  Manager m = MakeApply();
  std::vector<std::string> seen;
  // The hook is called from within each command, so it reads the state file as a crash at that
  // moment would leave it. The first of the three readings is the one that proves the order of
  // saving and running.
  runner->SetHook([&](const base::Context&, const Command&) -> base::Result<void> {
    seen.push_back(ReadFile(statePath));
    return base::Ok();
  });
  ASSERT_THAT(m.Apply(base::Background(), "full-tunnel", apply, rollback), IsOk());
  EXPECT_THAT(runner->Ran(), ElementsAre("a1 x", "a2", "a3"));
  ASSERT_EQ(seen.size(), 3U);
  EXPECT_EQ(seen[0], Recorded("full-tunnel", rollback));
  EXPECT_EQ(ReadFile(statePath), Recorded("full-tunnel", rollback));
  struct stat st {};
  ASSERT_EQ(stat(statePath.c_str(), &st), 0);
  // The mask drops the file type bits that stat puts in the same field, leaving the permissions.
  // The file must be readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  EXPECT_EQ(m.Status(), (ManagerStatus{.Mode = "apply",
                                       .Applied = true,
                                       .ActivePlan = "full-tunnel",
                                       .LastPlannedApply = {"a1 x", "a2", "a3"},
                                       .PendingRollback = {"r1", "r2 y z"},
                                       .LastError = "",
                                       .Persisted = true}));
}

// After a reboot the kernel's links, routes, rules and firewall tables are
// gone (and their names may belong to what the boot set up since): a plan
// recorded in an earlier boot undoes only what outlives a reboot. Files
// without a boot id, as earlier versions wrote them, are of this boot.
TEST_F(ManagerTest, APlanFromAnEarlierBootUndoesOnlyWhatOutlivesTheReboot) {
  // Without a boot id the "this boot" case below would write the same file as the "no boot id
  // recorded" one, and the check for the id in the next plan's file would prove nothing.
  ASSERT_FALSE(currentBootID().empty());
  // The first five names are in undoneByReboot's list and the last two are not. After a reboot the
  // filter therefore keeps two of the seven commands, in their original order.
  const std::vector<Command> recorded = {
      Cmd("nft", {"delete", "table", "inet", "talvoro"}),
      Cmd("ip", {"route", "del", "0.0.0.0/1", "dev", "talvoro0"}),
      Cmd("iptables", {"-D", "OUTPUT", "-j", "TALVORO_OUTPUT"}),
      Cmd("ip6tables", {"-D", "OUTPUT", "-j", "TALVORO_OUTPUT"}),
      Cmd("resolvectl", {"revert", "talvoro0"}),
      Cmd("talvoro-resolvconf", {"restore", "/etc/resolv.conf", "/state/netops/resolv.conf.backup"}),
      Cmd("sh", {"-c", "restore ip_forward", "sh", "/state/netops/ip_forward.backup"}),
  };
  struct Case {
    const char* name;
    std::string bootID;
    std::vector<std::string> ran;
    // The recorded plan's changes may still be on the host.
    bool onHost;
  };
  const std::vector<Case> cases = {
      {"earlier boot",
       "0b7e1c4a-0000-4000-8000-000000000000",
       {"talvoro-resolvconf restore /etc/resolv.conf /state/netops/resolv.conf.backup",
        "sh -c restore ip_forward sh /state/netops/ip_forward.backup"},
       false},
      {"this boot", currentBootID(), stringifyCommands(recorded), true},
      {"no boot id recorded", "", stringifyCommands(recorded), true},
  };
  ASSERT_THAT(base::MkdirAll(base::DirName(statePath), 0700), IsOk());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(
        statePath,
        encodeState(persistedState{
            .Applied = true, .ActivePlan = "full-tunnel+nft-kill-switch", .Rollback = recorded, .BootID = c.bootID}));
    // Earlier rounds have already run commands through this runner; without clearing it, the
    // comparison with c.ran would include them.
    runner->ClearRecord();
    Manager m = MakeApply();
    // The whole recorded list stays visible while it is pending.
    EXPECT_EQ(m.Status().PendingRollback, stringifyCommands(recorded));
    // AppliedRollback and Status differ on purpose for an earlier boot: Status still lists the
    // whole pending rollback, while this call returns nothing because the kernel changes it
    // describes are gone.
    EXPECT_EQ(m.AppliedRollback(), c.onHost ? std::optional(recorded) : std::nullopt);
    ASSERT_THAT(m.Rollback(base::Background()), IsOk());
    EXPECT_EQ(runner->Ran(), c.ran);
    EXPECT_EQ(m.AppliedRollback(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(statePath));
    EXPECT_FALSE(m.Status().Applied);

    // The next plan is of this boot again, and is undone whole.
    ASSERT_THAT(m.Apply(base::Background(), "p", apply, recorded), IsOk());
    EXPECT_NE(ReadFile(statePath).find(fmt::format("\"boot_id\": \"{}\"", currentBootID())), std::string::npos);
    // Holds because a successful rollback also resets earlierBoot. If the flag stayed set, the
    // first case would get nothing here, and the rollback below would run two of the seven
    // commands although all of them now have something to undo.
    EXPECT_EQ(m.AppliedRollback(), std::optional(recorded));
    runner->ClearRecord();
    ASSERT_THAT(m.Rollback(base::Background()), IsOk());
    EXPECT_EQ(runner->Ran(), stringifyCommands(recorded));
  }
}

// A boot id that cannot be read says nothing about a reboot: the recorded
// plan is of this boot and is undone whole.
using PrivilegedBootID = ManagerTest;
// The alias reuses the ManagerTest fixture under another suite name, so this test has the same
// members while being listed apart from those that need no sandbox.
TEST_F(PrivilegedBootID, APlanIsOfThisBootWhenTheBootIDCannotBeRead) {
  TALVORO_REQUIRE_SANDBOX();
  const std::vector<Command> recorded = {
      Cmd("nft", {"delete", "table", "inet", "talvoro"}),
      Cmd("ip", {"route", "del", "0.0.0.0/1", "dev", "talvoro0"}),
      Cmd("talvoro-resolvconf", {"restore", "/etc/resolv.conf", "/state/netops/resolv.conf.backup"}),
  };
  ASSERT_THAT(base::MkdirAll(base::DirName(statePath), 0700), IsOk());
  WriteFile(statePath, encodeState(persistedState{.Applied = true,
                                                  .ActivePlan = "full-tunnel+nft-kill-switch",
                                                  .Rollback = recorded,
                                                  .BootID = "0b7e1c4a-0000-4000-8000-000000000000"}));
  // The sandbox's own mount namespace: an empty file over the kernel's.
  const std::string bootIDPath = "/proc/sys/kernel/random/boot_id";
  WriteFile(dir.Sub("empty"), "");
  ASSERT_EQ(::talvoro::testing::Shell("mount --bind " + dir.Sub("empty") + " " + bootIDPath), 0);
  // Read while the empty file is mounted but asserted only after the unmount. A fatal assertion in
  // between would return from the test with the mount still in place.
  const bool unreadable = currentBootID().empty();
  // The manager reads the boot id once, when it is made, and decides then whether the recorded
  // plan is from an earlier boot. The mount can therefore go before Rollback runs without changing
  // the outcome.
  Manager m = MakeApply();
  ASSERT_EQ(::talvoro::testing::Shell("umount " + bootIDPath), 0);
  ASSERT_TRUE(unreadable);
  ASSERT_THAT(m.Rollback(base::Background()), IsOk());
  EXPECT_EQ(runner->Ran(), stringifyCommands(recorded));
}

TEST_F(ManagerTest, ManagerKeepsItsOwnCopyOfTheLists) {
  Manager m = MakeApply();
  std::vector<Command> rb = rollback;
  ASSERT_THAT(m.Apply(base::Background(), "p", apply, rb), IsOk());
  // The manager's list must not follow the caller's. Renaming a command and appending another
  // after Apply would otherwise change what a later rollback runs, and it would no longer match
  // the list in the state file.
  rb[0].Name = "changed";
  rb.push_back(Cmd("added"));
  ManagerStatus status = m.Status();
  EXPECT_THAT(status.PendingRollback, ElementsAre("r1", "r2 y z"));
  status.PendingRollback.clear();
  EXPECT_THAT(m.Status().PendingRollback, ElementsAre("r1", "r2 y z"));
}

TEST_F(ManagerTest, RollbackRunsTheListAndRemovesTheFile) {
  Manager m = MakeApply();
  ASSERT_THAT(m.Apply(base::Background(), "p", apply, rollback), IsOk());
  runner->ClearRecord();
  ASSERT_THAT(m.Rollback(base::Background()), IsOk());
  EXPECT_THAT(runner->Ran(), ElementsAre("r1", "r2 y z"));
  EXPECT_FALSE(std::filesystem::exists(statePath));
  // LastPlannedApply outlives the rollback: rollbackLocked clears the plan name, the rollback list
  // and the last error, but leaves the planned commands until the next Apply replaces them.
  EXPECT_EQ(m.Status(), (ManagerStatus{.Mode = "apply", .LastPlannedApply = {"a1 x", "a2", "a3"}}));
  // Nothing applied: nothing runs.
  runner->ClearRecord();
  // With nothing applied, rollbackLocked skips the runner but still calls clearState, so removing
  // a state file that is already gone has to count as success.
  EXPECT_THAT(m.Rollback(base::Background()), IsOk());
  EXPECT_THAT(runner->Ran(), IsEmpty());
}

TEST_F(ManagerTest, FailedApplyIsUndoneAndReportsTheApplyError) {
  Manager m = MakeApply();
  runner->FailOn("a2", base::Error("a2 failed: exit status 1", base::Code::kPermission));
  auto result = m.Apply(base::Background(), "p", apply, rollback);
  EXPECT_THAT(result, HasError("a2 failed: exit status 1"));
  // The original error object is returned when the undo succeeds, not just its text, so callers
  // can still test its code.
  EXPECT_TRUE(base::Is(result.error(), base::Code::kPermission));
  // Running stops at the failed command, so a3 is absent. The rollback list then runs whole,
  // although a2 failed and a3 was not tried; a plan's rollback commands must cope with steps that
  // did not take effect.
  EXPECT_THAT(runner->Ran(), ElementsAre("a1 x", "a2", "r1", "r2 y z"));
  EXPECT_FALSE(std::filesystem::exists(statePath));
  // The successful undo clears lastError, so applyLocked records the apply error after it. In the
  // opposite order Status would show no error for a plan that had just failed.
  EXPECT_EQ(m.Status(),
            (ManagerStatus{
                .Mode = "apply", .LastPlannedApply = {"a1 x", "a2", "a3"}, .LastError = "a2 failed: exit status 1"}));
  // A later success clears the error.
  runner->ClearFailures();
  ASSERT_THAT(m.Apply(base::Background(), "p", apply, rollback), IsOk());
  EXPECT_EQ(m.Status().LastError, "");
}

TEST_F(ManagerTest, FailedRecoveryKeepsThePlanPendingAndSaysSo) {
  Manager m = MakeApply();
  runner->FailOn("a2", base::Error("a2 failed", base::Code::kPermission));
  runner->FailOn("r1", base::Error("r1 failed", base::Code::kExists));
  auto result = m.Apply(base::Background(), "p", apply, rollback);
  // Join puts each cause on a line of its own, and the prefix belongs to the second one. A caller
  // can tell from it that the host may still carry part of the plan.
  EXPECT_THAT(result, HasError("a2 failed\nnetops recovery pending: r1 failed"));
  // Both codes are found in the joined error, including the one that was wrapped with the prefix,
  // so a caller can test for either cause.
  EXPECT_TRUE(base::Is(result.error(), base::Code::kPermission));
  EXPECT_TRUE(base::Is(result.error(), base::Code::kExists));
  // Every rollback command was attempted.
  EXPECT_THAT(runner->Ran(), ElementsAre("a1 x", "a2", "r1", "r2 y z"));
  EXPECT_EQ(ReadFile(statePath), Recorded("p", rollback));
  // LastError is written twice on this path: rollbackLocked first stores "r1 failed", then
  // applyLocked replaces it with the joined text. The plan stays applied because rollbackLocked
  // returns before it clears anything.
  EXPECT_EQ(m.Status(), (ManagerStatus{.Mode = "apply",
                                       .Applied = true,
                                       .ActivePlan = "p",
                                       .LastPlannedApply = {"a1 x", "a2", "a3"},
                                       .PendingRollback = {"r1", "r2 y z"},
                                       .LastError = "a2 failed\nnetops recovery pending: r1 failed",
                                       .Persisted = true}));

  // A new manager started on the same file finds the plan pending.
  auto restarted = NewPersistentManager("apply", runner, statePath);
  // This manager has its own state, loaded from the file; it shares nothing in memory with m. The
  // rollbacks made through m below do not change what it holds.
  ASSERT_THAT(restarted, IsOk());
  EXPECT_EQ(restarted->Status().PendingRollback, (std::vector<std::string>{"r1", "r2 y z"}));
  EXPECT_EQ(m.AppliedRollback(), std::optional(rollback));
  EXPECT_EQ(restarted->AppliedRollback(), std::optional(rollback));

  // Rollback keeps failing while r1 does, running the whole list each time.
  runner->ClearRecord();
  // A direct Rollback returns the runner's error as it is. The "netops recovery pending" prefix is
  // added by applyLocked alone, when the undo follows a failed apply.
  EXPECT_THAT(m.Rollback(base::Background()), HasError("r1 failed"));
  EXPECT_THAT(runner->Ran(), ElementsAre("r1", "r2 y z"));
  EXPECT_EQ(m.Status().LastError, "r1 failed");
  EXPECT_TRUE(m.Status().Applied);

  // Once the rollback succeeds the plan and its file are gone.
  runner->ClearFailures();
  runner->ClearRecord();
  ASSERT_THAT(m.Rollback(base::Background()), IsOk());
  EXPECT_THAT(runner->Ran(), ElementsAre("r1", "r2 y z"));
  EXPECT_FALSE(std::filesystem::exists(statePath));
  EXPECT_EQ(m.Status(), (ManagerStatus{.Mode = "apply", .LastPlannedApply = {"a1 x", "a2", "a3"}}));
}

TEST_F(ManagerTest, RecoveryRunsUnderAFreshContextWhenTheCallerCancels) {
  Manager m = MakeApply();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The init capture gives the lambda a reference to the structured binding. Cancelling from
  // inside a2 and returning the context's error imitates a command that is cut short when its
  // caller gives up.
  runner->SetHook([&cancel = cancel](const base::Context& c, const Command& command) -> base::Result<void> {
    if (command.Name == "a2") {
      cancel();
      return c.Err();
    }
    return base::Ok();
  });
  // The two clock readings bracket the call, so the recovery deadline, set at some moment T in
  // between as T plus kRecoveryTimeout, must lie between before plus five seconds and after plus
  // five seconds.
  auto before = base::Clock::now();
  auto result = m.Apply(ctx, "p", apply, rollback);
  auto after = base::Clock::now();
  EXPECT_THAT(result, HasError("context canceled"));
  EXPECT_TRUE(base::Is(result.error(), base::Code::kCanceled));
  EXPECT_THAT(runner->Ran(), ElementsAre("a1 x", "a2", "r1", "r2 y z"));
  // The third and fourth values matter most: r1 and r2 run after the caller's context was
  // cancelled, yet see a live one. Passing ctx straight to the rollback would make them false.
  EXPECT_THAT(runner->ContextLive(), ElementsAre(true, true, true, true));
  auto deadlines = runner->Deadlines();
  ASSERT_EQ(deadlines.size(), 4U);
  // The apply commands run under the caller's own context, which has no deadline here. Indexes 2
  // and 3, checked below, are the two rollback commands under the recovery context.
  EXPECT_FALSE(deadlines[0].has_value());
  for (size_t i = 2; i < 4; ++i) {
    ASSERT_TRUE(deadlines[i].has_value());
    EXPECT_GE(*deadlines[i], before + kRecoveryTimeout);
    EXPECT_LE(*deadlines[i], after + kRecoveryTimeout);
  }
  EXPECT_FALSE(std::filesystem::exists(statePath));
  EXPECT_EQ(m.Status().LastError, "context canceled");
}

TEST_F(ManagerTest, ApplyingAgainUndoesThePendingPlanFirst) {
  Manager m = MakeApply();
  std::vector<Command> apply2{Cmd("b1")};
  std::vector<Command> rollback2{Cmd("s1")};
  ASSERT_THAT(m.Apply(base::Background(), "first", apply, rollback), IsOk());
  runner->ClearRecord();
  std::map<std::string, std::string> fileAt;
  runner->SetHook([&](const base::Context&, const Command& command) -> base::Result<void> {
    auto exists = base::Exists(statePath);
    // A missing file is stored as empty text, so the comparisons below fail with a readable
    // difference if the file was removed too early.
    fileAt[command.Name] = exists.ok() && *exists ? ReadFile(statePath) : "";
    return base::Ok();
  });
  ASSERT_THAT(m.Apply(base::Background(), "second", apply2, rollback2), IsOk());
  EXPECT_THAT(runner->Ran(), ElementsAre("r1", "r2 y z", "b1"));
  // The first plan's file is still there while its rollback runs, because clearState comes after
  // the last command. A crash during the undo therefore leaves the old list to run again, and by
  // b1 the file already describes the second plan.
  EXPECT_EQ(fileAt["r1"], Recorded("first", rollback));
  EXPECT_EQ(fileAt["b1"], Recorded("second", rollback2));
  EXPECT_EQ(m.Status().ActivePlan, "second");
  EXPECT_THAT(m.Status().PendingRollback, ElementsAre("s1"));
}

TEST_F(ManagerTest, NewPlanIsRefusedWhenThePendingOneCannotBeUndone) {
  Manager m = MakeApply();
  ASSERT_THAT(m.Apply(base::Background(), "first", apply, rollback), IsOk());
  runner->ClearRecord();
  runner->FailOn("r2 y z", base::Error("r2 failed"));
  // applyLocked leaves as soon as the undo fails, before saving the new plan. Saving first would
  // overwrite the only list on disk that can still undo the first plan.
  EXPECT_THAT(m.Apply(base::Background(), "second", {Cmd("b1")}, {Cmd("s1")}), HasError("r2 failed"));
  EXPECT_THAT(runner->Ran(), ElementsAre("r1", "r2 y z"));
  EXPECT_EQ(ReadFile(statePath), Recorded("first", rollback));
  ManagerStatus status = m.Status();
  EXPECT_TRUE(status.Applied);
  EXPECT_EQ(status.ActivePlan, "first");
  EXPECT_EQ(status.LastError, "r2 failed");
  // The planned commands are stored at the start of applyLocked, before the pending plan is
  // undone. Status can therefore pair the first plan's name and rollback with the refused plan's
  // commands.
  EXPECT_THAT(status.LastPlannedApply, ElementsAre("b1"));
}

TEST_F(ManagerTest, StateWriteFailureRunsNothing) {
  Manager m = MakeApply();
  // A regular file where the directory should be makes creating var/netops fail. It is put there
  // after the manager is made, so that loading succeeds and the failure comes from the save inside
  // Apply.
  WriteFile(dir.Sub("var"), "not a directory");
  auto result = m.Apply(base::Background(), "p", apply, rollback);
  EXPECT_THAT(result, HasErrorContaining("Not a directory"));
  EXPECT_THAT(runner->Ran(), IsEmpty());
  ManagerStatus status = m.Status();
  // The in-memory fields are set only after the save succeeds, so a failed write leaves no plan
  // pending that was not started and is not on disk.
  EXPECT_FALSE(status.Applied);
  EXPECT_EQ(status.ActivePlan, "");
  EXPECT_EQ(status.LastError, result.error().message());
}

TEST_F(ManagerTest, RollbackWithNothingAppliedRemovesAStaleFile) {
  const std::string stale = "{\n  \"applied\": false,\n  \"active_plan\": \"old\"\n}";
  for (const char* mode : {"apply", "disabled"}) {
    SCOPED_TRACE(mode);
    ASSERT_THAT(base::MkdirAll(base::DirName(statePath), 0700), IsOk());
    WriteFile(statePath, stale);
    Manager m = Make(mode, statePath);
    EXPECT_FALSE(m.Status().Applied);
    EXPECT_EQ(ReadFile(statePath), stale);  // loading leaves it
    EXPECT_THAT(m.Rollback(base::Background()), IsOk());
    EXPECT_FALSE(std::filesystem::exists(statePath));
  }
  WriteFile(statePath, stale);
  Manager dry = Make("dry-run", statePath);
  // In "dry-run" mode rollbackLocked returns before clearState, so even a stale file is left
  // alone. "disabled" has no such exit and removes it, as the loop above shows.
  EXPECT_THAT(dry.Rollback(base::Background()), IsOk());
  EXPECT_EQ(ReadFile(statePath), stale);
  EXPECT_THAT(runner->Ran(), IsEmpty());
}

TEST_F(ManagerTest, InMemoryManagerWorksWithoutAFile) {
  Manager m = Make("apply", "");
  ASSERT_THAT(m.Apply(base::Background(), "p", apply, rollback), IsOk());
  ManagerStatus status = m.Status();
  EXPECT_TRUE(status.Applied);
  // Persisted needs both an applied plan and a state path, so this manager reports the plan as
  // applied but not as something that a later process could pick up.
  EXPECT_FALSE(status.Persisted);
  EXPECT_THAT(m.Rollback(base::Background()), IsOk());
  EXPECT_THAT(runner->Ran(), ElementsAre("a1 x", "a2", "a3", "r1", "r2 y z"));
  EXPECT_FALSE(m.Status().Applied);
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("var")));
}

// ---- dry-run and disabled ----

TEST_F(ManagerTest, DryRunRecordsThePlanAndChangesNothing) {
  Manager m = Make("dry-run", statePath);
  ASSERT_THAT(m.Apply(base::Background(), "p", apply, rollback), IsOk());
  EXPECT_EQ(m.Status(), (ManagerStatus{.Mode = "dry-run",
                                       .ActivePlan = "p",
                                       .LastPlannedApply = {"a1 x", "a2", "a3"},
                                       .PendingRollback = {"r1", "r2 y z"}}));
  // The recorded list is visible as PendingRollback, but AppliedRollback looks at the applied
  // flag, which "dry-run" never sets. It must not offer a list for changes that were not made.
  EXPECT_EQ(m.AppliedRollback(), std::nullopt);
  EXPECT_THAT(m.Rollback(base::Background()), IsOk());
  EXPECT_EQ(m.Status(), (ManagerStatus{.Mode = "dry-run", .LastPlannedApply = {"a1 x", "a2", "a3"}}));
  EXPECT_THAT(m.ApplyOverlay(base::Background(), "g", apply, rollback), IsOk());
  EXPECT_THAT(m.RollbackOverlay(base::Background(), "g", apply, rollback), IsOk());
  EXPECT_THAT(runner->Ran(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("var")));
}

TEST_F(ManagerTest, DisabledRecordsTheNameOnly) {
  Manager m = Make("disabled", statePath);
  ASSERT_THAT(m.Apply(base::Background(), "p", apply, rollback), IsOk());
  EXPECT_EQ(m.Status(),
            (ManagerStatus{.Mode = "disabled", .ActivePlan = "p", .LastPlannedApply = {"a1 x", "a2", "a3"}}));
  EXPECT_THAT(m.ApplyOverlay(base::Background(), "g", apply, rollback), IsOk());
  EXPECT_THAT(m.RollbackOverlay(base::Background(), "g", apply, rollback), IsOk());
  EXPECT_THAT(runner->Ran(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("var")));
}

TEST_F(ManagerTest, AppliedFileOutsideApplyModeIsKeptForLater) {
  // Saved directly, as an earlier process in "apply" mode would have left it. No boot id is given,
  // which counts as this boot, so the last rollback in this test runs the whole list.
  ASSERT_THAT(saveState(statePath, persistedState{.Applied = true, .ActivePlan = "p", .Rollback = rollback}), IsOk());
  const std::string recorded = ReadFile(statePath);
  for (const char* mode : {"dry-run", "disabled"}) {
    SCOPED_TRACE(mode);
    Manager m = Make(mode, statePath);
    // The refusal comes before any command or file removal. Treating the plan as undone here would
    // delete the record of changes that are still on the host.
    EXPECT_THAT(m.Rollback(base::Background()),
                HasError("netops rollback requires apply mode for persisted system changes"));
    EXPECT_EQ(m.Status(),
              (ManagerStatus{.Mode = mode,
                             .Applied = true,
                             .ActivePlan = "p",
                             .PendingRollback = {"r1", "r2 y z"},
                             .LastError = "netops rollback requires apply mode for persisted system changes",
                             .Persisted = true}));
    EXPECT_EQ(ReadFile(statePath), recorded);
  }
  EXPECT_THAT(runner->Ran(), IsEmpty());
  // A start in apply mode undoes it.
  Manager m = MakeApply();
  EXPECT_TRUE(m.Status().Applied);
  ASSERT_THAT(m.Rollback(base::Background()), IsOk());
  EXPECT_THAT(runner->Ran(), ElementsAre("r1", "r2 y z"));
  EXPECT_FALSE(std::filesystem::exists(statePath));
}

// ---- the state file at start-up ----

TEST_F(ManagerTest, EmptyStateFileIsNoState) {
  ASSERT_THAT(base::MkdirAll(base::DirName(statePath), 0700), IsOk());
  WriteFile(statePath, "");
  Manager m = MakeApply();
  EXPECT_EQ(m.Status(), ManagerStatus{.Mode = "apply"});
}

TEST_F(ManagerTest, BadStateFileStopsStartUpAndStays) {
  const std::pair<std::string, std::string> cases[] = {
      {"{\"applied\": true}", "persisted netops state is applied but has no rollback commands"},
      {"{\"applied\": true, \"rollback\": [{\"name\": \"\"}]}", "persisted rollback command 0 has empty name"},
      {"{\"applied\": tru", "json: "},
  };
  ASSERT_THAT(base::MkdirAll(base::DirName(statePath), 0700), IsOk());
  for (const auto& [content, error] : cases) {
    WriteFile(statePath, content);
    // The file is loaded whatever the mode, so a bad one stops the manager even when it would run
    // no commands. It is compared after each attempt to show that loading neither repairs nor
    // removes it.
    for (const char* mode : {"apply", "dry-run", "disabled"}) {
      auto made = NewPersistentManager(mode, runner, statePath);
      EXPECT_THAT(made, HasErrorContaining(error)) << content;
      EXPECT_EQ(ReadFile(statePath), content);
    }
  }
  // The content is a valid record of this boot, so the group's read and write bits are the only
  // thing left to refuse: 0660 is the "-rw-rw----" in the expected message.
  WriteFile(statePath, Recorded("p", rollback), 0660);
  EXPECT_THAT(NewPersistentManager("apply", runner, statePath),
              HasError("netops state file has unsafe permissions: -rw-rw----"));
  EXPECT_TRUE(std::filesystem::exists(statePath));
  EXPECT_THAT(runner->Ran(), IsEmpty());
}

// ---- overlays ----

TEST_F(ManagerTest, OverlaysRunTheirListsAndRecordNothing) {
  Manager m = MakeApply();
  ASSERT_THAT(m.ApplyOverlay(base::Background(), "nft-fail-closed-guard", apply, rollback), IsOk());
  EXPECT_THAT(runner->Ran(), ElementsAre("a1 x", "a2", "a3"));
  EXPECT_EQ(m.Status(), ManagerStatus{.Mode = "apply"});
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("var")));

  runner->ClearRecord();
  runner->FailOn("a2", base::Error("a2 failed", base::Code::kPermission));
  auto failed = m.ApplyOverlay(base::Background(), "g", apply, rollback);
  EXPECT_THAT(failed, HasError("a2 failed"));
  EXPECT_TRUE(base::Is(failed.error(), base::Code::kPermission));
  // Not undone here, and not recorded.
  EXPECT_THAT(runner->Ran(), ElementsAre("a1 x", "a2"));
  // ApplyOverlay returns the runner's error without calling fail, so LastError stays empty.
  // RollbackOverlay does record its failures, as the next step shows; a caller that wants an
  // overlay's apply failure in Status has RecordFailure.
  EXPECT_EQ(m.Status(), ManagerStatus{.Mode = "apply"});

  runner->ClearRecord();
  runner->FailOn("r1", base::Error("r1 failed", base::Code::kExists));
  auto undo = m.RollbackOverlay(base::Background(), "nft-fail-closed-guard", apply, rollback);
  EXPECT_THAT(undo, HasError("netops overlay nft-fail-closed-guard rollback: r1 failed"));
  EXPECT_TRUE(base::Is(undo.error(), base::Code::kExists));
  // Every removal is still tried: one stuck rule keeps no other in place.
  EXPECT_THAT(runner->Ran(), ElementsAre("r1", "r2 y z"));
  EXPECT_EQ(m.Status().LastError, "netops overlay nft-fail-closed-guard rollback: r1 failed");

  runner->ClearRecord();
  // r1 is still set to fail, so this list holds r2 alone. Its success clears the error left by the
  // previous overlay, although the overlay name differs: LastError is shared by all operations.
  ASSERT_THAT(m.RollbackOverlay(base::Background(), "g", {}, {Cmd("r2", {"y", "z"})}), IsOk());
  EXPECT_THAT(runner->Ran(), ElementsAre("r2 y z"));
  EXPECT_EQ(m.Status().LastError, "");
}

TEST_F(ManagerTest, OverlaysLeaveThePersistedPlanAlone) {
  Manager m = MakeApply();
  ASSERT_THAT(m.Apply(base::Background(), "p", apply, rollback), IsOk());
  ManagerStatus before = m.Status();
  ASSERT_THAT(m.ApplyOverlay(base::Background(), "g", {Cmd("g1")}, {Cmd("h1")}), IsOk());
  ASSERT_THAT(m.RollbackOverlay(base::Background(), "g", {Cmd("g1")}, {Cmd("h1")}), IsOk());
  // The overlay's commands appear nowhere in Status. Its successful rollback does clear LastError,
  // which was already empty here, so the whole snapshot can be compared.
  EXPECT_EQ(m.Status(), before);
  EXPECT_EQ(ReadFile(statePath), Recorded("p", rollback));
}

// ---- the lock ----

TEST_F(ManagerTest, StatusIsAnsweredWhileAPlanRunsAndOperationsWait) {
  Manager m = MakeApply();
  // Two gates: entered tells the test that a2 has started, and release holds a2 there. The
  // manager's operation lock is held for all of that time, which is the state that this test
  // needs.
  std::latch entered(1);
  std::latch release(1);
  runner->SetHook([&](const base::Context&, const Command& command) -> base::Result<void> {
    if (command.Name == "a2") {
      entered.count_down();
      release.wait();
    }
    return base::Ok();
  });
  // Released on every way out, so the threads below always end.
  std::atomic<bool> released{false};
  // The release may be asked for by the test body and again by both deferred calls. The exchange
  // lets just the first one through, because counting a latch down below zero is undefined.
  auto unblock = [&] {
    if (!released.exchange(true)) release.count_down();
  };
  std::jthread applier([&] { EXPECT_THAT(m.Apply(base::Background(), "p", apply, rollback), IsOk()); });
  // Declared after applier and so destroyed before it. If an assertion ends the test early, a2 is
  // released before the thread's destructor joins; the other way round the join would wait
  // forever.
  base::Defer endApply(unblock);
  entered.wait();

  // Status and Mode come back while the apply is held in its second command.
  auto answer = std::make_shared<std::promise<std::pair<ManagerStatus, std::string>>>();
  auto got = answer->get_future();
  // If Status did wait for the plan, this thread would hang until a2 is released. The deferred
  // call below therefore opens the gate first and joins second, and it runs before the thread's
  // own destructor.
  std::jthread reader([&m, answer] { answer->set_value({m.Status(), m.Mode()}); });
  base::Defer endReader([&] {
    unblock();
    reader.join();
  });
  // The time limit turns a Status that blocks into a failed assertion instead of a hung test.
  // Status needs only statusMu, which is not held while commands run.
  ASSERT_EQ(got.wait_for(std::chrono::milliseconds(500)), std::future_status::ready)
      << "Status waited for the running plan";
  auto [during, mode] = got.get();
  EXPECT_EQ(mode, "apply");
  // The plan is recorded before its commands run, and shows as such.
  EXPECT_EQ(during, (ManagerStatus{.Mode = "apply",
                                   .Applied = true,
                                   .ActivePlan = "p",
                                   .LastPlannedApply = {"a1 x", "a2", "a3"},
                                   .PendingRollback = {"r1", "r2 y z"},
                                   .LastError = "",
                                   .Persisted = true}));

  // Another operation still waits for the plan.
  std::atomic<bool> rolledBack{false};
  std::jthread roller([&] {
    EXPECT_THAT(m.Rollback(base::Background()), IsOk());
    rolledBack = true;
  });
  (void)base::SleepFor(base::Background(), std::chrono::milliseconds(50));
  // The pause gives the rollback time to start and reach the lock. The command record in the next
  // check is the stronger sign: no rollback command has run while a2 is held.
  EXPECT_FALSE(rolledBack.load());
  EXPECT_THAT(runner->Ran(), ElementsAre("a1 x", "a2"));
  unblock();
  applier.join();
  // Joining both threads before reading the record makes the final order certain: a3 comes before
  // r1 because the rollback cannot enter until the apply has finished its whole list.
  roller.join();
  EXPECT_THAT(runner->Ran(), ElementsAre("a1 x", "a2", "a3", "r1", "r2 y z"));
  EXPECT_FALSE(m.Status().Applied);
}

TEST_F(ManagerTest, ConcurrentPlansNeverInterleave) {
  Manager m = MakeApply();
  constexpr int kThreads = 4;
  constexpr int kRounds = 20;
  {
    // The inner block joins the threads as the vector is destroyed, so the final Rollback sees
    // whichever plan was applied last and no other operation is under way.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&m, t] {
        std::string id = std::to_string(t);
        for (int i = 0; i < kRounds; ++i) {
          // Each Apply first undoes whatever plan is pending, which may be another thread's. Both
          // the undo and the new list run under one hold of the lock, so the pending plan cannot
          // change in between.
          EXPECT_THAT(m.Apply(base::Background(), "p" + id, {Cmd("apply" + id, {"1"}), Cmd("apply" + id, {"2"})},
                              {Cmd("undo" + id, {"1"}), Cmd("undo" + id, {"2"})}),
                      IsOk());
          (void)m.Status();
          EXPECT_THAT(m.ApplyOverlay(base::Background(), "g" + id, {Cmd("guard" + id, {"1"}), Cmd("guard" + id, {"2"})},
                                     {Cmd("unguard" + id)}),
                      IsOk());
        }
      });
    }
  }
  ASSERT_THAT(m.Rollback(base::Background()), IsOk());
  // Every list ran as one block: each "... 1" is directly followed by its "... 2".
  std::vector<std::string> ran = runner->Ran();
  // Four threads of 20 rounds make 80 applies, 80 undos counting the final Rollback, and 80
  // overlays of two commands each, so 480 entries. The "unguard" lists are not run. An even size
  // also keeps ran[i + 1] below within range.
  ASSERT_EQ(ran.size() % 2, 0U);
  for (size_t i = 0; i < ran.size(); i += 2) {
    ASSERT_TRUE(ran[i].ends_with(" 1")) << i << " " << ran[i];
    // Swaps the last character for a 2: "apply0 1" must be followed by "apply0 2". A command from
    // another list in between breaks a pair.
    EXPECT_EQ(ran[i + 1], ran[i].substr(0, ran[i].size() - 1) + "2") << i;
  }
  EXPECT_FALSE(std::filesystem::exists(statePath));
}

// ---- the real runner on the kernel of the test's own namespace ----

class PrivilegedManager : public ::testing::Test {
 protected:
  void SetUp() override {
    TALVORO_REQUIRE_SANDBOX();
    // Clears links and rules that an earlier, interrupted test may have left in the namespace;
    // adding uplink0 or talvoro0 again would otherwise fail.
    Reset();
    originalResolvConf = ReadFile("/etc/resolv.conf");
    // An uplink with a default route, and a TUN device that was up once and
    // is down now with its address (as a closed session leaves it). IPv6 is
    // off on the new links so no address appears on its own.
    Sh("sysctl -qw net.ipv6.conf.default.disable_ipv6=1");
    // A veth end has a carrier only while its peer is up too, so both are raised before the
    // default route is added. That route is what the plan's uplink route goes through.
    Sh("ip link add uplink0 type veth peer name uplink0p && ip link set uplink0p up && "
       "ip addr add 198.19.0.2/24 dev uplink0 && ip link set uplink0 up && "
       "ip route add default via 198.19.0.1 dev uplink0");
    Sh("ip tuntap add dev talvoro0 mode tun && ip addr add 198.18.0.1/24 dev talvoro0 && "
       "ip link set talvoro0 up && ip link set talvoro0 down");
    // The filter table and its OUTPUT chain exist before any plan.
    Sh("iptables -A OUTPUT -j ACCEPT && iptables -D OUTPUT -j ACCEPT");
    // Taken last, after the links, the address and the filter table are in place, so a later
    // difference comes from a plan and not from this preparation.
    before = Snapshot();
  }
  void TearDown() override {
    // googletest calls TearDown even when SetUp skipped the test. Without this check Reset would
    // flush the firewall and delete links outside the sandbox.
    if (!::talvoro::testing::SandboxMissingReason().empty()) return;
    Reset();
    if (!originalResolvConf.empty()) WriteFile("/etc/resolv.conf", originalResolvConf, 0644);
  }
  // The steps are separated by semicolons and end in true, so a link that does not exist does not
  // stop the others. It serves both before a test and after it.
  static void Reset() {
    ::talvoro::testing::Shell(
        "nft flush ruleset; ip link del talvoro0 2>/dev/null; ip link del uplink0 2>/dev/null; true");
  }
  // A fatal assertion leaves only the function it is in, so SetUp goes on to its next line after a
  // failed script. googletest then skips the test body because SetUp had a fatal failure.
  static void Sh(const std::string& script) { ASSERT_EQ(::talvoro::testing::Shell(script), 0) << script; }

  // Everything the plans below may change, as the tools print it.
  static std::map<std::string, std::string> Snapshot() {
    std::map<std::string, std::string> snapshot;
    const std::vector<std::vector<std::string>> views = {
        {"ip", "-json", "link"},          {"ip", "-json", "addr"}, {"ip", "-json", "route", "show", "table", "all"},
        {"nft", "-j", "list", "ruleset"}, {"iptables", "-S"},
    };
    for (const auto& argv : views) {
      auto captured = base::RunCapture(base::Background(), argv);
      EXPECT_THAT(captured, IsOk());
      // The view is left out of the map when its command could not be run, which avoids reading a
      // missing result; the expectation above has already marked the test as failed.
      if (!captured.ok()) continue;
      EXPECT_TRUE(captured->state.Success()) << captured->output;
      // Keyed by the command line joined with spaces, such as "ip -json route show table all",
      // which is the text that tests use to look up a single view.
      snapshot[fmt::format("{}", fmt::join(argv, " "))] = captured->output;
    }
    snapshot["/etc/resolv.conf"] = ReadFile("/etc/resolv.conf");
    return snapshot;
  }

  // A plan shaped like a session's: link, routes, DNS, kill switch. With a
  // progress file, marker steps write their number to it and pause briefly,
  // so that a test can stop the applying process at known points.
  CommandPlan SessionPlan(const std::string& progress = "") const {
    // With sh -c the first word after the script becomes $0, so "sh" fills that place, n is $1 and
    // progress is $2. marker("1") appends the line "1" to the file and then sleeps for half a
    // second.
    auto marker = [&](const char* n) {
      return Cmd("sh", {"-c", "echo \"$1\" >> \"$2\"; sleep 0.5", "sh", n, progress});
    };
    CommandPlan plan{.Name = "full-tunnel+nft-kill-switch"};
    auto add = [&](Command command) { plan.Apply.push_back(std::move(command)); };
    if (!progress.empty()) add(marker("0"));
    // The link comes up before the routes that name it, since the kernel refuses an IPv4 route
    // through a device that is down.
    add(Cmd("ip", {"link", "set", "dev", "talvoro0", "up"}));
    add(Cmd("ip", {"route", "replace", "198.51.100.7", "via", "198.19.0.1", "dev", "uplink0"}));
    if (!progress.empty()) add(marker("1"));
    // The two halves together cover all IPv4 addresses and are more specific than the default
    // route, so they win without replacing it. Deleting them brings the uplink's default back into
    // use. The single-host route above is more specific still and keeps that address on the
    // uplink.
    add(Cmd("ip", {"route", "replace", "0.0.0.0/1", "dev", "talvoro0"}));
    add(Cmd("ip", {"route", "replace", "128.0.0.0/1", "dev", "talvoro0"}));
    add(Cmd("talvoro-resolvconf",
            {"apply", "/etc/resolv.conf", backupPath, "nameserver 198.18.0.1\noptions timeout:2 attempts:2\n"}));
    if (!progress.empty()) add(marker("2"));
    add(Cmd("nft", {"add", "table", "inet", "talvoro"}));
    add(Cmd("nft", {"add", "chain", "inet", "talvoro", "output", "{", "type", "filter", "hook", "output", "priority",
                    "0", ";", "policy", "accept", ";", "}"}));
    add(Cmd("nft", {"add", "rule", "inet", "talvoro", "output", "oifname", "lo", "accept"}));
    add(Cmd("iptables", {"-N", "TALVORO_OUTPUT"}));
    add(Cmd("iptables", {"-A", "TALVORO_OUTPUT", "-o", "lo", "-j", "ACCEPT"}));
    // The jump is added after the chain has its rule, so output traffic does not enter a
    // half-built chain.
    add(Cmd("iptables", {"-A", "OUTPUT", "-j", "TALVORO_OUTPUT"}));
    if (!progress.empty()) add(marker("3"));
    // The iptables steps depend on their order: -X refuses a chain that is still referenced or not
    // empty, so the jump goes first, then the rules, then the chain. The whole list must also
    // succeed on a partly applied plan, because the kill test stops at several points. The link
    // goes down last, back to how SetUp left it.
    plan.Rollback = {
        Cmd("iptables", {"-D", "OUTPUT", "-j", "TALVORO_OUTPUT"}, true),
        Cmd("iptables", {"-F", "TALVORO_OUTPUT"}, true),
        Cmd("iptables", {"-X", "TALVORO_OUTPUT"}, true),
        Cmd("nft", {"delete", "table", "inet", "talvoro"}, true),
        Cmd("ip", {"route", "del", "0.0.0.0/1", "dev", "talvoro0"}, true),
        Cmd("ip", {"route", "del", "128.0.0.0/1", "dev", "talvoro0"}, true),
        Cmd("ip", {"route", "del", "198.51.100.7"}, true),
        Cmd("talvoro-resolvconf", {"restore", "/etc/resolv.conf", backupPath}),
        Cmd("ip", {"link", "set", "dev", "talvoro0", "down"}, true),
    };
    return plan;
  }

  TempDir dir;
  std::string statePath = dir.Sub("state/netops/state.json");
  std::string backupPath = dir.Sub("state/netops/resolv.conf.backup");
  std::string originalResolvConf;
  std::map<std::string, std::string> before;
};

TEST_F(PrivilegedManager, AppliedPlanRollsBackToTheEarlierState) {
  // The null runner becomes ExecRunner, so from here on the commands really run in the sandbox.
  auto m = NewPersistentManager("apply", nullptr, statePath);
  ASSERT_THAT(m, IsOk());
  CommandPlan plan = SessionPlan();
  ASSERT_THAT(m->Apply(base::Background(), plan.Name, plan.Apply, plan.Rollback), IsOk());
  std::map<std::string, std::string> applied = Snapshot();
  EXPECT_NE(applied["ip -json route show table all"], before["ip -json route show table all"]);
  EXPECT_NE(applied["nft -j list ruleset"], before["nft -j list ruleset"]);
  EXPECT_EQ(applied["/etc/resolv.conf"], "nameserver 198.18.0.1\noptions timeout:2 attempts:2\n");
  EXPECT_TRUE(std::filesystem::exists(statePath));

  ASSERT_THAT(m->Rollback(base::Background()), IsOk());
  EXPECT_EQ(Snapshot(), before);
  EXPECT_FALSE(std::filesystem::exists(statePath));
  EXPECT_FALSE(std::filesystem::exists(backupPath));
  // Undoing again finds everything already gone.
  ASSERT_THAT(m->Apply(base::Background(), plan.Name, plan.Apply, plan.Rollback), IsOk());
  // The plan was applied afresh just above, so this is a second full round with the same manager.
  // It shows that the first one left nothing behind that stops the plan from being applied and
  // undone again.
  ASSERT_THAT(m->Rollback(base::Background()), IsOk());
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(PrivilegedManager, ApplyWhoseSecondCommandFailsIsUndoneOnTheKernel) {
  auto m = NewPersistentManager("apply", nullptr, statePath);
  ASSERT_THAT(m, IsOk());
  CommandPlan plan = SessionPlan();
  // The first command takes effect, the second names a device that does not exist, and the third
  // is not reached. The rollback is the full session's, so most of its steps find nothing of
  // theirs to undo.
  std::vector<Command> apply = {
      Cmd("nft", {"add", "table", "inet", "talvoro"}),
      Cmd("ip", {"route", "replace", "0.0.0.0/1", "dev", "missing0"}),
      Cmd("ip", {"link", "set", "dev", "talvoro0", "up"}),
  };
  auto result = m->Apply(base::Background(), "full-tunnel", apply, plan.Rollback);
  EXPECT_THAT(result, HasErrorContaining("ip [route replace 0.0.0.0/1 dev missing0] failed: exit status "));
  ASSERT_FALSE(result.ok());
  // Checking the end of the message also shows that no "netops recovery pending" line was added,
  // so the undo itself succeeded.
  EXPECT_TRUE(result.error().message().ends_with(": Cannot find device \"missing0\"\n")) << result.error().message();
  EXPECT_EQ(Snapshot(), before);
  EXPECT_FALSE(std::filesystem::exists(statePath));
  ManagerStatus status = m->Status();
  EXPECT_FALSE(status.Applied);
  EXPECT_EQ(status.LastError, result.error().message());
}

TEST_F(PrivilegedManager, RollbackThatCannotFinishKeepsThePlanRecorded) {
  auto m = NewPersistentManager("apply", nullptr, statePath);
  ASSERT_THAT(m, IsOk());
  std::vector<Command> apply = {Cmd("nft", {"add", "table", "inet", "talvoro"}),
                                Cmd("ip", {"route", "replace", "0.0.0.0/1", "dev", "missing0"})};
  // The second step is a removal the table does not cover.
  std::vector<Command> rollback = {Cmd("nft", {"delete", "table", "inet", "talvoro"}, true),
                                   Cmd("ip", {"link", "del", "missing0"}, true)};
  auto result = m->Apply(base::Background(), "p", apply, rollback);
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result, HasErrorContaining("\nnetops recovery pending: ip [link del missing0] failed: exit status "));
  EXPECT_TRUE(m->Status().Persisted);
  auto loaded = loadState(statePath);
  ASSERT_THAT(loaded, IsOk());
  EXPECT_TRUE(loaded->Applied);
  // The whole list stays in the file although its first command already did its work. A later
  // attempt starts from the top again, which requires rollback commands that can be repeated.
  EXPECT_EQ(loaded->Rollback, rollback);
  // The table itself was removed by the attempt.
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(PrivilegedManager, ProcessKilledMidPlanIsRolledBackFromItsStateFile) {
  // The helper is looked up beside the running test binary, so the test does not depend on the
  // working directory. A separate process is needed because the kill must not take the test with
  // it.
  const std::string helper = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "netops_test_helper";
  // The numbers are the plan's markers: "0" comes before any change but after the state file is
  // written, and "3" after the last one. "applied" is not a marker but a line in the helper's
  // output.
  for (const std::string point : {"0", "1", "2", "3", "applied"}) {
    SCOPED_TRACE("killed at " + point);
    // Each point has its own files. With a shared progress file, lines left by an earlier round
    // would end the wait at once and the kill would come at the wrong place.
    const std::string progress = dir.Sub("progress-" + point);
    const std::string output = dir.Sub("output-" + point);
    const std::string planFile = dir.Sub("plan-" + point + ".json");
    CommandPlan plan = SessionPlan(progress);
    base::Json planJson = base::Json::object();
    planJson["name"] = plan.Name;
    planJson["apply"] = base::Json::array();
    for (const Command& c : plan.Apply) planJson["apply"].push_back(ToJson(c));
    planJson["rollback"] = base::Json::array();
    for (const Command& c : plan.Rollback) planJson["rollback"].push_back(ToJson(c));
    WriteFile(planFile, base::Encode(planJson));

    auto out = base::OpenFile(output, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_THAT(out, IsOk());
    base::SpawnOptions options;
    options.argv = {helper, "apply", statePath, planFile, "--hold"};
    options.out = base::Stdio::Fd(out->get());
    options.err = base::Stdio::Fd(out->get());
    auto child = base::Spawn(options);
    ASSERT_THAT(child, IsOk());

    // Wait for the point, then kill the process where it stands.
    const std::string wanted = point == "applied" ? "applied\n" : point + "\n";
    const std::string& watched = point == "applied" ? output : progress;
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(60));
    for (;;) {
      auto exists = base::Exists(watched);
      if (exists.ok() && *exists && ReadFile(watched).find(wanted) != std::string::npos) break;
      // A helper that stopped by itself will not reach the point. Failing here shows its output at
      // once instead of polling until the 60 seconds are over.
      ASSERT_FALSE(child->Exited()) << ReadFile(output);
      ASSERT_THAT(base::SleepFor(ctx, std::chrono::milliseconds(5)), IsOk()) << ReadFile(output);
    }
    // The poll interval of 5 ms is far shorter than a marker's half second, so the kill normally
    // lands within the pause. A marker shell that outlives the helper has only its sleep left and
    // changes nothing more.
    ASSERT_THAT(child->Kill(), IsOk());
    auto exit = child->Wait(base::Background());
    ASSERT_THAT(exit, IsOk());
    // Confirms that the process died from the kill. Had it ended in any other way, it might have
    // cleaned up after itself, and the recovery below would prove little.
    EXPECT_EQ(exit->signal, SIGKILL);

    // At "0" the rollback is already on disk but no link, route or rule has changed yet, so the
    // snapshot may still equal the first one. Recovery must work there too.
    if (point != "0") {
      EXPECT_NE(Snapshot(), before);
    }
    // Stands for the daemon starting again: all that it knows about the plan comes from the state
    // file, since the process that applied it is gone.
    auto recovered = NewPersistentManager("apply", nullptr, statePath);
    ASSERT_THAT(recovered, IsOk());
    ManagerStatus status = recovered->Status();
    EXPECT_TRUE(status.Applied);
    EXPECT_TRUE(status.Persisted);
    EXPECT_EQ(status.ActivePlan, plan.Name);
    EXPECT_EQ(status.PendingRollback, stringifyCommands(plan.Rollback));
    ASSERT_THAT(recovered->Rollback(base::Background()), IsOk());
    // Besides checking the recovery, this is the starting condition of the next point: SetUp ran
    // once for the whole loop, so each round must hand back the host as it found it.
    EXPECT_EQ(Snapshot(), before);
    EXPECT_FALSE(std::filesystem::exists(statePath));
    EXPECT_FALSE(std::filesystem::exists(backupPath));
  }
}

}  // namespace
}  // namespace talvoro::netops
