/*
 * Exercises the state file against real temporary directories: its exact text, the round trip
 * through saveState and loadState, the permissions, and what is refused. Applied() supplies the
 * valid state that many tests save, alter or write by hand, and Entries() shows whether a save
 * left anything beside the file. Failed loads are also checked for leaving the file untouched,
 * because it may hold the sole description of how to undo a plan. Clearing is tested with and
 * without the file, and with leftovers of an interrupted save.
 */
#include "netops/store.h"

#include <sys/stat.h>

#include <filesystem>

#include "base/files.h"
#include "tests/testing.h"

namespace talvoro::netops {
namespace {

using ::talvoro::testing::HasError;
using ::talvoro::testing::HasErrorContaining;
using ::talvoro::testing::IsOk;
using ::talvoro::testing::PermOf;
using ::talvoro::testing::ReadFile;
using ::talvoro::testing::TempDir;
using ::talvoro::testing::WriteFile;
using ::testing::ElementsAre;

// Holds two rollback commands, one optional and one not, so both encodings are covered and an
// appended command gets index 2.
persistedState Applied() {
  return persistedState{
      .Applied = true,
      .ActivePlan = "full-tunnel+nft-kill-switch",
      .Rollback = {Command{.Name = "ip", .Args = {"route", "del", "0.0.0.0/1", "dev", "talvoro0"}, .Optional = true},
                   Command{.Name = "talvoro-resolvconf", .Args = {"restore", "/etc/resolv.conf", "/b"}}},
  };
}

// Sorted because directory iteration has no defined order. Dot files are listed too, so a leftover
// ".netops-state-" temporary would show.
std::vector<std::string> Entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(StateFile, EncodingHasTwoSpaceIndentAndNoFinalNewline) {
  // The second command has no "optional" key: it is left out when false.
  EXPECT_EQ(encodeState(Applied()),
            "{\n"
            "  \"applied\": true,\n"
            "  \"active_plan\": \"full-tunnel+nft-kill-switch\",\n"
            "  \"rollback\": [\n"
            "    {\n"
            "      \"name\": \"ip\",\n"
            "      \"args\": [\n"
            "        \"route\",\n"
            "        \"del\",\n"
            "        \"0.0.0.0/1\",\n"
            "        \"dev\",\n"
            "        \"talvoro0\"\n"
            "      ],\n"
            "      \"optional\": true\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"talvoro-resolvconf\",\n"
            "      \"args\": [\n"
            "        \"restore\",\n"
            "        \"/etc/resolv.conf\",\n"
            "        \"/b\"\n"
            "      ]\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(encodeState(persistedState{}), "{\n  \"applied\": false\n}");
}

TEST(StateFile, BootIDComesLastAndReadsBack) {
  TempDir dir;
  // The "netops" directory does not exist yet; the save below has to create it.
  const std::string path = dir.Sub("netops/state.json");
  persistedState state = Applied();
  state.BootID = "6e1f0b36-3d4e-4a4c-9f3e-0c2d7c0f5a11";
  std::string text = encodeState(state);
  // The closing bracket of the rollback list in the expected ending proves that the id follows it
  // as the last key.
  EXPECT_TRUE(text.ends_with("  ],\n  \"boot_id\": \"6e1f0b36-3d4e-4a4c-9f3e-0c2d7c0f5a11\"\n}")) << text;
  ASSERT_THAT(saveState(path, state), IsOk());
  auto loaded = loadState(path);
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ(*loaded, state);
}

TEST(StateFile, InvariantOfAnAppliedState) {
  EXPECT_THAT(validateState(persistedState{}), IsOk());
  EXPECT_THAT(validateState(Applied()), IsOk());
  // A plan name alone does not make an applied state valid; without commands there would be no way
  // to undo it.
  EXPECT_THAT(validateState(persistedState{.Applied = true, .ActivePlan = "p"}),
              HasError("persisted netops state is applied but has no rollback commands"));
  persistedState unnamed = Applied();
  unnamed.Rollback.push_back(Command{.Name = "", .Args = {"x"}});
  EXPECT_THAT(validateState(unnamed), HasError("persisted rollback command 2 has empty name"));
  // Commands 0 and 2 are now both nameless, and the lower index is the one reported.
  unnamed.Rollback[0].Name.clear();
  EXPECT_THAT(validateState(unnamed), HasError("persisted rollback command 0 has empty name"));
  // Not applied: nothing to hold.
  unnamed.Applied = false;
  EXPECT_THAT(validateState(unnamed), IsOk());
}

TEST(StateFile, SaveCreatesPrivateDirectoriesAndFileAndLoadReadsItBack) {
  TempDir dir;
  const std::string path = dir.Sub("state/netops/state.json");
  // With the umask cleared, the modes checked below come from the modes the code asks for, not
  // from the environment. The old mask is put back before the first assertion, because a failing
  // ASSERT returns from the test and would leave the process with mask 0.
  mode_t old = umask(0);
  auto saved = saveState(path, Applied());
  umask(old);
  ASSERT_THAT(saved, IsOk());
  EXPECT_EQ(ReadFile(path), encodeState(Applied()));
  EXPECT_EQ(PermOf(path), 0600U);
  EXPECT_EQ(PermOf(dir.Sub("state")), 0700U);
  EXPECT_EQ(PermOf(dir.Sub("state/netops")), 0700U);
  // No temporary file is left behind.
  EXPECT_THAT(Entries(dir.Sub("state/netops")), ElementsAre("state.json"));

  auto loaded = loadState(path);
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ(*loaded, Applied());
}

TEST(StateFile, SaveReplacesTheWholeFile) {
  TempDir dir;
  const std::string path = dir.Sub("state.json");
  // The old content is much longer than the new, so writing over it in place without truncation
  // would leave a tail of x. Its mode 0644 shows that the saved file gets 0600 and does not
  // inherit the permissions of the one it replaces.
  WriteFile(path, std::string(5000, 'x'), 0644);
  persistedState smaller{.Applied = true, .ActivePlan = "p", .Rollback = {Command{.Name = "true"}}};
  ASSERT_THAT(saveState(path, smaller), IsOk());
  EXPECT_EQ(ReadFile(path), encodeState(smaller));
  EXPECT_EQ(PermOf(path), 0600U);
  EXPECT_THAT(Entries(dir.path()), ElementsAre("state.json"));
}

TEST(StateFile, SaveRefusesAnInvalidStateAndWritesNothing) {
  TempDir dir;
  const std::string path = dir.Sub("netops/state.json");
  EXPECT_THAT(saveState(path, persistedState{.Applied = true}),
              HasError("persisted netops state is applied but has no rollback commands"));
  // Not even the parent directory is there, which holds only while validation runs before
  // MkdirAll.
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("netops")));
}

TEST(StateFile, SaveFailureLeavesNoTemporaryFile) {
  TempDir dir;
  // A directory with the target's name lets the save get as far as the final rename and fail
  // there, when the temporary has been written and must be cleaned up.
  ASSERT_EQ(mkdir(dir.Sub("state.json").c_str(), 0700), 0);
  WriteFile(dir.Sub("state.json/keep"), "x");
  // Renaming a file over a non-empty directory fails.
  EXPECT_FALSE(saveState(dir.Sub("state.json"), Applied()).ok());
  EXPECT_THAT(Entries(dir.path()), ElementsAre("state.json"));
}

TEST(StateFile, EmptyPathKeepsNothing) {
  // An empty path switches persistence off: the save reports success although nothing is stored,
  // and the load after it gives the empty state.
  EXPECT_THAT(saveState("", Applied()), IsOk());
  EXPECT_THAT(clearState(""), IsOk());
  auto loaded = loadState("");
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ(*loaded, persistedState{});
}

TEST(StateFile, MissingOrEmptyFileIsTheEmptyState) {
  TempDir dir;
  // A missing file and a missing parent directory both fail with ENOENT, so they are treated
  // alike.
  for (const std::string& path : {dir.Sub("none.json"), dir.Sub("no/such/dir/state.json")}) {
    auto loaded = loadState(path);
    ASSERT_THAT(loaded, IsOk()) << path;
    EXPECT_EQ(*loaded, persistedState{});
  }
  WriteFile(dir.Sub("empty.json"), "");
  auto loaded = loadState(dir.Sub("empty.json"));
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ(*loaded, persistedState{});
}

TEST(StateFile, NotAppliedStateIsReadAsWritten) {
  TempDir dir;
  // The nameless rollback command would be refused in an applied state; here it passes because
  // validation stops at applied being false.
  WriteFile(dir.Sub("state.json"), R"({"applied":false,"active_plan":"old","rollback":[{"name":""}]})");
  auto loaded = loadState(dir.Sub("state.json"));
  ASSERT_THAT(loaded, IsOk());
  EXPECT_FALSE(loaded->Applied);
  EXPECT_EQ(loaded->ActivePlan, "old");
}

struct BadFile {
  std::string content;
  // Permission bits the file is written with; they must be the same after the failed load.
  unsigned mode;
  std::string error;  // the whole message, or its start when it ends with "..."
};

TEST(StateFile, BadFilesAreRefusedAndLeftInPlace) {
  // The rows cover broken syntax, a second value after the first, wrong types, broken invariants,
  // one extra permission bit for group or for others, and size. The permission rows hold a valid
  // state, so the mode alone is at fault. The last row is valid JSON too, but its 37 bytes around
  // the 1048576 letters make 1048613, over the limit.
  const BadFile cases[] = {
      {"{\"applied\": true", 0600, "json: ..."},
      {"{\"applied\": true, \"rollback\": [{\"name\": \"ip\"}]} {}", 0600, "json: trailing data after top-level value"},
      {"[]", 0600, "json: ..."},
      {"{\"applied\": \"yes\"}", 0600, "json: ..."},
      {"{\"applied\": true, \"rollback\": [{\"name\": 3}]}", 0600, "json: ..."},
      {"{\"applied\": true, \"rollback\": {}}", 0600, "json: ..."},
      {"{\"applied\": true, \"active_plan\": \"p\"}", 0600,
       "persisted netops state is applied but has no rollback commands"},
      {"{\"applied\": true, \"rollback\": []}", 0600, "persisted netops state is applied but has no rollback commands"},
      {"{\"applied\": true, \"rollback\": [{\"name\": \"ip\"}, {\"args\": [\"x\"]}]}", 0600,
       "persisted rollback command 1 has empty name"},
      {encodeState(Applied()), 0640, "netops state file has unsafe permissions: -rw-r-----"},
      {encodeState(Applied()), 0604, "netops state file has unsafe permissions: -rw----r--"},
      {"{\"applied\": false, \"active_plan\": \"" + std::string(kMaxStateFileBytes, 'p') + "\"}", 0600,
       fmt::format("netops state file exceeds {} bytes", kMaxStateFileBytes)},
  };
  for (const BadFile& c : cases) {
    // A new directory for each row, so no file or mode carries over from the one before.
    TempDir dir;
    const std::string path = dir.Sub("state.json");
    WriteFile(path, c.content, c.mode);
    auto loaded = loadState(path);
    // Cut to 80 bytes so that a failure of the oversized row does not print a megabyte.
    ASSERT_FALSE(loaded.ok()) << c.content.substr(0, 80);
    // Drops the three dots and looks for the rest, so "json: ..." requires "json: " and leaves the
    // parser's own wording open.
    if (c.error.ends_with("...")) {
      EXPECT_THAT(loaded, HasErrorContaining(c.error.substr(0, c.error.size() - 3))) << c.content.substr(0, 80);
    } else {
      EXPECT_THAT(loaded, HasError(c.error)) << c.content.substr(0, 80);
    }
    // A refused file is neither repaired, deleted nor given tighter permissions.
    EXPECT_EQ(ReadFile(path), c.content);
    EXPECT_EQ(PermOf(path), c.mode);
  }
}

TEST(StateFile, SymbolicLinkOrDirectoryIsRefused) {
  TempDir dir;
  // The link's target is a valid state, so the refusal is due to the link itself.
  WriteFile(dir.Sub("real.json"), encodeState(Applied()));
  std::filesystem::create_symlink(dir.Sub("real.json"), dir.Sub("state.json"));
  EXPECT_THAT(loadState(dir.Sub("state.json")), HasError("netops state file must not be a symlink"));
  // The link is still a link after the refusal: the load did not replace or remove it.
  EXPECT_TRUE(std::filesystem::is_symlink(dir.Sub("state.json")));
  ASSERT_EQ(mkdir(dir.Sub("dir.json").c_str(), 0700), 0);
  EXPECT_THAT(loadState(dir.Sub("dir.json")), HasError("netops state file is not regular: drwx------"));
}

TEST(StateFile, ClearRemovesTheFileAndToleratesAbsence) {
  TempDir dir;
  const std::string path = dir.Sub("state.json");
  ASSERT_THAT(saveState(path, Applied()), IsOk());
  EXPECT_THAT(clearState(path), IsOk());
  EXPECT_FALSE(std::filesystem::exists(path));
  // The file is already gone, so this covers a repeated clear; the next line does the same for a
  // directory that never existed.
  EXPECT_THAT(clearState(path), IsOk());
  EXPECT_THAT(clearState(dir.Sub("missing/state.json")), IsOk());
  // A save that a crash cut short left its temporary: the clear takes it,
  // with the file or without, and leaves what is not of its pattern.
  for (bool withFile : {true, false}) {
    // The second round has no state file, so the leftover must be found even when there is nothing
    // else to remove.
    SCOPED_TRACE(withFile ? "with the file" : "without it");
    if (withFile) {
      ASSERT_THAT(saveState(path, Applied()), IsOk());
    }
    // Cut off in the middle of the JSON, as an interrupted write would be; the clear goes by the
    // name's prefix and the content does not matter.
    WriteFile(dir.Sub(".netops-state-Ab12Cd"), "{\"applied\": tr");
    // Has the same suffix but another prefix, so it must survive: the directory may be shared with
    // other writers' temporaries.
    WriteFile(dir.Sub(".resolvconf-Ab12Cd"), "{");
    EXPECT_THAT(clearState(path), IsOk());
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(dir.Sub(".netops-state-Ab12Cd")));
    EXPECT_TRUE(std::filesystem::exists(dir.Sub(".resolvconf-Ab12Cd")));
  }
  // Something that cannot be removed as a file is an error.
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  // The entry inside matters, since a call such as remove() would delete an empty directory and
  // the clear could then succeed.
  WriteFile(dir.Sub("state.json/x"), "x");
  EXPECT_FALSE(clearState(path).ok());
}

}  // namespace
}  // namespace talvoro::netops
