/*
 * Checks the path functions, file reads and writes, and directory checks against a real file
 * system, each file test inside its own temporary directory. Most tests walk a table of cases and
 * compare whole error messages, because callers show those texts and the codes behind them are
 * tested too. Modes, inode numbers and directory listings are read with helpers that bypass the
 * code under test. Some tests change state of the whole process, namely the creation mask, a
 * resource limit or a signal handler, and put it back before they end.
 */
#include "base/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>

#include "tests/testing.h"

namespace talvoro::base {
namespace {

namespace fs = std::filesystem;
using talvoro::testing::HasError;
using talvoro::testing::HasErrorContaining;
using talvoro::testing::IsOk;
using talvoro::testing::ReadFile;
using talvoro::testing::TempDir;
using talvoro::testing::WriteFile;
using ::testing::MatchesRegex;

// Sets the creation mask for one test and puts the old one back.
class UmaskGuard {
 public:
  // umask returns the mask it replaces, which is how the old one is learned. The mask belongs to
  // the whole process, so one left behind would change the modes of files made by later tests.
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

// The full mode, type bits included, of the path itself: a link reports that it is a link. Tests
// mask with 07777 to compare the permissions alone.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// Tells a file rewritten in place (same number) from one replaced by a rename (another number).
ino_t InodeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  // Hidden names are listed too, so a temporary file left behind shows up. The order of a
  // directory scan is unspecified, hence the sort.
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Paths, CleanDirBaseJoin) {
  struct Case {
    std::string in, clean, dir, base;
  };
  const std::vector<Case> cases = {
      {"", ".", ".", "."},
      {"/", "/", "/", "/"},
      {"a", "a", ".", "a"},
      {"/a/b", "/a/b", "/a", "b"},
      {"/a/b/", "/a/b", "/a/b", "b"},
      {"//a//b//", "/a/b", "/a/b", "b"},
      {"/a/./b/../c", "/a/c", "/a/b/..", "c"},
      {"/../x", "/x", "/..", "x"},
      {"a/../..", "..", "a/..", ".."},
      {"../../a/b/../c", "../../a/c", "../../a/b/..", "c"},
      {"./", ".", ".", "."},
      {"/etc/resolv.conf", "/etc/resolv.conf", "/etc", "resolv.conf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.clean) << c.in;
    // The dir column holds the text before the last slash, not yet cleaned. For "/a/./b/../c" it
    // is "/a/b/..", which cleans to the "/a" that DirName must return.
    EXPECT_EQ(DirName(c.in), CleanPath(c.dir)) << c.in;
    EXPECT_EQ(BaseName(c.in), c.base) << c.in;
  }
  EXPECT_EQ(JoinPath("/var/lib/talvoro", "netops"), "/var/lib/talvoro/netops");
  // The join is resolved as one path, so ".." takes "state" away.
  EXPECT_EQ(JoinPath("/state/", "../x"), "/x");
  EXPECT_EQ(JoinPath("", "a/"), "a");
  EXPECT_EQ(JoinPath("a", ""), "a");
  // Two empty parts stay empty, although CleanPath alone would give ".".
  EXPECT_EQ(JoinPath("", ""), "");
}

TEST(Files, ModeStrings) {
  struct Case {
    mode_t mode;
    std::string want;
  };
  // Several letters may stand in front: a character device has both "D" and "c", a sticky
  // directory "d" and "t". The set-ID bits replace the "-" of a regular file.
  const std::vector<Case> cases = {
      {S_IFREG | 0644, "-rw-r--r--"},
      {S_IFREG | 0, "----------"},
      {S_IFDIR | 0700, "drwx------"},
      {S_IFLNK | 0777, "Lrwxrwxrwx"},
      {S_IFCHR | 0666, "Dcrw-rw-rw-"},
      {S_IFBLK | 0660, "Drw-rw----"},
      {S_IFIFO | 0600, "prw-------"},
      {S_IFSOCK | 0755, "Srwxr-xr-x"},
      {S_IFREG | S_ISUID | 0755, "urwxr-xr-x"},
      {S_IFREG | S_ISGID | 0750, "grwxr-x---"},
      {S_IFDIR | S_ISVTX | 0777, "dtrwxrwxrwx"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileModeString(c.mode), c.want) << std::oct << c.mode;
  }
  // PermString leaves out the type and the set-user-ID bit, so the first character is "-" even for
  // a directory.
  EXPECT_EQ(PermString(S_IFDIR | S_ISUID | 0640), "-rw-r-----");
  EXPECT_EQ(PermString(0604), "-rw----r--");
}

TEST(Files, ReadAtMostLimitBoundary) {
  TempDir dir;
  struct Case {
    size_t size, limit;
    bool ok;
  };
  // Sizes at the limit, one below and one above it, with a limit of 0 among them. 200000 bytes are
  // more than three chunks of 65536 (196608), so the joining of chunks is covered as well.
  const std::vector<Case> cases = {
      {0, 0, true},   {1, 0, false}, {16, 16, true},         {17, 16, false},
      {15, 16, true}, {0, 16, true}, {200000, 200000, true}, {200001, 200000, false},
  };
  for (const Case& c : cases) {
    std::string path = dir.Sub("f");
    std::string content(c.size, 'x');
    // A different last byte shows which end of the content is missing or misplaced, should the
    // comparison fail.
    if (c.size > 0) content[c.size - 1] = 'z';
    WriteFile(path, content);
    auto read = ReadFileAtMost(path, c.limit);
    if (c.ok) {
      ASSERT_THAT(read, IsOk()) << c.size << "/" << c.limit;
      EXPECT_EQ(*read, content);
    } else {
      EXPECT_THAT(read, HasError(fmt::format("{} exceeds {} bytes", path, c.limit)));
      EXPECT_TRUE(Is(read.error(), Code::kTooLarge));
    }
  }
}

TEST(Files, ReadAtMostFromDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd r(fds[0]), w(fds[1]);
  ASSERT_THAT(WriteFully(w.get(), "hello", "pipe"), IsOk());
  // The limit of 5 makes ReadAtMost ask for a sixth byte. With the write end still open that read
  // would block; closed, it reports the end.
  w.Reset();
  auto read = ReadAtMost(r.get(), 5, "pipe");
  ASSERT_THAT(read, IsOk());
  EXPECT_EQ(*read, "hello");

  // Reading continues from the current offset.
  TempDir dir;
  WriteFile(dir.Sub("f"), "0123456789");
  auto fd = OpenFile(dir.Sub("f"), O_RDONLY);
  ASSERT_THAT(fd, IsOk());
  // Six bytes are left after offset 4, exactly the limit given below.
  ASSERT_EQ(::lseek(fd->get(), 4, SEEK_SET), 4);
  auto rest = ReadAtMost(fd->get(), 6, "f");
  ASSERT_THAT(rest, IsOk());
  EXPECT_EQ(*rest, "456789");

  EXPECT_THAT(ReadAtMost(-1, 5, "nothing"), HasError("read nothing: Bad file descriptor"));
  EXPECT_THAT(ReadFileAtMost(dir.Sub("missing"), 5),
              HasError("open " + dir.Sub("missing") + ": No such file or directory"));
}

TEST(Files, ReadUserFileRefusesUnsafeFiles) {
  TempDir dir;
  const std::string label = "session file";
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string error;  // empty: the read succeeds with "data"
  };
  const std::string target = dir.Sub("target");
  WriteFile(target, "data");
  // A row's position names its file, and case2 and case11 are used by that number below, so a new
  // row belongs at the end.
  const std::vector<Case> cases = {
      {"private", [](const std::string& p) { WriteFile(p, "data", 0600); }, ""},
      {"readonly", [](const std::string& p) { WriteFile(p, "data", 0400); }, ""},
      {"group readable", [](const std::string& p) { WriteFile(p, "data", 0640); },
       "session file has unsafe permissions: -rw-r-----"},
      {"other readable", [](const std::string& p) { WriteFile(p, "data", 0604); },
       "session file has unsafe permissions: -rw----r--"},
      {"group writable", [](const std::string& p) { WriteFile(p, "data", 0620); },
       "session file has unsafe permissions: -rw--w----"},
      {"other executable", [](const std::string& p) { WriteFile(p, "data", 0601); },
       "session file has unsafe permissions: -rw------x"},
      {"symlink to a private file", [&](const std::string& p) { fs::create_symlink(target, p); },
       "session file must not be a symlink"},
      {"dangling symlink", [&](const std::string& p) { fs::create_symlink(dir.Sub("none"), p); },
       "session file must not be a symlink"},
      {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
       "session file is not regular: drwx------"},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "session file is not regular: prw-------"},
      {"at the limit", [](const std::string& p) { WriteFile(p, std::string(16, 'a')); }, ""},
      {"past the limit", [](const std::string& p) { WriteFile(p, std::string(17, 'a')); },
       "session file exceeds 16 bytes"},
  };
  int i = 0;
  for (const Case& c : cases) {
    std::string path = dir.Sub("case" + std::to_string(i++));
    // The fifo has no writer, so an ordinary blocking open for reading would hang. The check of
    // the path's own status refuses it first.
    c.make(path);
    auto read = ReadUserFile(path, label, 16);
    if (c.error.empty()) {
      ASSERT_THAT(read, IsOk()) << c.name;
      EXPECT_TRUE(*read == "data" || *read == std::string(16, 'a')) << c.name;
    } else {
      EXPECT_THAT(read, HasError(c.error)) << c.name;
    }
  }
  // Refusals change nothing.
  EXPECT_EQ(ModeOf(dir.Sub("case2")) & 07777, 0640u);
  EXPECT_EQ(ReadFile(target), "data");

  // The message now begins with the label, yet the code must still be kTooLarge.
  auto past = ReadUserFile(dir.Sub("case11"), label, 16);
  EXPECT_TRUE(Is(past.error(), Code::kTooLarge));

  auto missing = ReadUserFile(dir.Sub("missing"), label, 16);
  // A missing file is not reworded with the label, so the message names the path and the failing
  // call.
  EXPECT_THAT(missing, HasError("lstat " + dir.Sub("missing") + ": No such file or directory"));
  EXPECT_TRUE(Is(missing.error(), Code::kNotFound));
  auto missingParent = OpenUserFile(dir.Sub("no/file"), label);
  // A missing parent directory gives ENOENT just like a missing file, so callers see the same
  // code.
  EXPECT_TRUE(Is(missingParent.error(), Code::kNotFound));
}

TEST(Files, ValidateUserFileInfoChecksInOrder) {
  struct Case {
    mode_t mode;
    std::string error;
  };
  // The link and the directory break the permission rule too; the expected text shows which check
  // answers first. The last row passes because set-user-ID lies outside the bits for group and
  // others.
  const std::vector<Case> cases = {
      {S_IFREG | 0600, ""},
      {S_IFLNK | 0777, "device identity file must not be a symlink"},
      {S_IFDIR | 0755, "device identity file is not regular: drwxr-xr-x"},
      {S_IFSOCK | 0600, "device identity file is not regular: Srw-------"},
      {S_IFREG | 0644, "device identity file has unsafe permissions: -rw-r--r--"},
      {S_IFREG | S_ISUID | 0700, ""},
  };
  for (const Case& c : cases) {
    struct stat st {};
    // The function reads nothing but the mode, so a made-up record is enough and no socket or link
    // has to be created.
    st.st_mode = c.mode;
    auto result = ValidateUserFileInfo(st, "device identity file");
    if (c.error.empty()) {
      EXPECT_THAT(result, IsOk());
    } else {
      EXPECT_THAT(result, HasError(c.error));
    }
  }
}

TEST(Files, WriteFileAtomicReplacesWithMode) {
  TempDir dir;
  // An empty mask takes no bits away, so the exact modes below come from the function and not from
  // the environment.
  UmaskGuard mask(0);
  const std::string path = dir.Sub("state.json");

  ASSERT_THAT(WriteFileAtomic(path, "one", ".netops-state-"), IsOk());
  EXPECT_EQ(ReadFile(path), "one");
  EXPECT_EQ(ModeOf(path) & 07777, 0600u);
  EXPECT_TRUE(S_ISREG(ModeOf(path)));

  // An existing file with wider permissions is replaced by a new file.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ino_t before = InodeOf(path);
  // Empty data is valid and must leave an empty file, not the old content.
  ASSERT_THAT(WriteFileAtomic(path, "", ".netops-state-"), IsOk());
  EXPECT_EQ(ReadFile(path), "");
  EXPECT_EQ(ModeOf(path) & 07777, 0600u);
  // The old file still exists while the temporary one is made, so the two cannot share a number by
  // reuse.
  EXPECT_NE(InodeOf(path), before);

  ASSERT_THAT(WriteFileAtomic(path, "wide", ".x-*.tmp", 0640), IsOk());
  EXPECT_EQ(ModeOf(path) & 07777, 0640u);
  // After three writes just the target is left, with no temporary file of either pattern.
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(Files, WriteFileAtomicReplacesSymlinkWithoutFollowing) {
  TempDir dir;
  const std::string target = dir.Sub("elsewhere");
  WriteFile(target, "keep", 0644);
  const std::string path = dir.Sub("session.json");
  fs::create_symlink(target, path);
  ASSERT_THAT(WriteFileAtomic(path, "new", ".session-*.tmp"), IsOk());
  // ModeOf does not follow links, so a regular file here means that the link itself is gone.
  EXPECT_TRUE(S_ISREG(ModeOf(path)));
  EXPECT_EQ(ReadFile(path), "new");
  EXPECT_EQ(ReadFile(target), "keep");
}

TEST(Files, WriteFileAtomicRemovesTemporaryWhenRenameFails) {
  TempDir dir;
  const std::string path = dir.Sub("state.json");
  // With a directory at the path, writing, flushing and closing the temporary file all succeed and
  // the rename is the first step to fail.
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  WriteFile(path + "/inside", "x");  // a non-empty directory cannot be replaced
  auto result = WriteFileAtomic(path, "data", ".netops-state-");
  ASSERT_FALSE(result.ok());
  // The random part cannot be known, so it is matched by its six letters or digits. The message
  // names both ends of the rename.
  EXPECT_THAT(result.error().message(),
              MatchesRegex("rename " + dir.Sub(".netops-state-") + "[A-Za-z0-9]{6} " + path + ": Is a directory"));
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(Files, WriteFileAtomicRemovesTemporaryWhenWriteFails) {
  TempDir dir;
  const std::string path = dir.Sub("device.json");
  WriteFile(path, "previous");
  // A file-size limit makes the write fail part way with EFBIG.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Going over the limit also raises SIGXFSZ, which kills the process by default. Ignored, it lets
  // write return the error.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // The soft limit alone is lowered, so it may be raised again without privileges. Of the 22 bytes
  // the first write takes 4, and the write that continues it fails.
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is judged after the limit and the handler are back, because a failed ASSERT leaves
  // the test at once and would leave both changed.
  auto result = WriteFileAtomic(path, "longer than four bytes", ".device-*.tmp");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error().message(),
              MatchesRegex("write " + dir.Sub(".device-") + "[A-Za-z0-9]{6}\\.tmp: File too large"));
  // EFBIG from the system carries the same code as a read beyond its limit.
  EXPECT_TRUE(Is(result.error(), Code::kTooLarge));
  // The failure came before the rename, so the old content is untouched.
  EXPECT_EQ(ReadFile(path), "previous");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"device.json"});
}

TEST(Files, WriteFileAtomicNeedsTheDirectory) {
  TempDir dir;
  auto result = WriteFileAtomic(dir.Sub("missing/state.json"), "x", ".netops-state-");
  // The temporary file could not be made, so the message carries the pattern with its "*", which
  // also makes it predictable.
  EXPECT_THAT(result, HasError("open " + dir.Sub("missing/.netops-state-*") + ": No such file or directory"));
  EXPECT_TRUE(Is(result.error(), Code::kNotFound));
  // The pattern is refused before anything is created; the check below sees that the directory
  // stayed empty.
  EXPECT_THAT(WriteFileAtomic(dir.Sub("state.json"), "x", "../.escape-*"),
              HasError("temporary file pattern contains a path separator: ../.escape-*"));
  EXPECT_TRUE(Names(dir.path()).empty());
}

TEST(Files, RemoveTemporariesTakesWhatAnInterruptedWriteLeft) {
  TempDir dir;
  const std::string path = dir.Sub("state.json");
  ASSERT_THAT(WriteFileAtomic(path, "kept", ".netops-state-"), IsOk());
  // Temporaries of writes cut short, beside names that only look alike:
  // another pattern, a random part too short or too long or not
  // alphanumeric, a directory and a link of the pattern's shape.
  for (const char* name : {".netops-state-a1B2c3", ".netops-state-ZZZZZZ", ".device-a1B2c3.tmp", ".netops-state-a1B2c",
                           ".netops-state-a1B2c3d", ".netops-state-a1B2-3", "netops-state-a1B2c3"}) {
    WriteFile(dir.Sub(name), "partial");
  }
  // "dirdir" and "link01" are six letters or digits each, so both names fit the pattern and the
  // file type alone keeps the two entries.
  ASSERT_EQ(::mkdir(dir.Sub(".netops-state-dirdir").c_str(), 0700), 0);
  fs::create_symlink(path, dir.Sub(".netops-state-link01"));

  auto removed = RemoveTemporaries(dir.path().string(), ".netops-state-");
  ASSERT_THAT(removed, IsOk());
  // The two are ".netops-state-a1B2c3" and ".netops-state-ZZZZZZ".
  EXPECT_EQ(*removed, 2);
  EXPECT_EQ(Names(dir.path()),
            (std::vector<std::string>{".device-a1B2c3.tmp", ".netops-state-a1B2-3", ".netops-state-a1B2c",
                                      ".netops-state-a1B2c3d", ".netops-state-dirdir", ".netops-state-link01",
                                      "netops-state-a1B2c3", "state.json"}));
  EXPECT_EQ(ReadFile(path), "kept");

  removed = RemoveTemporaries(dir.path().string(), ".device-*.tmp");
  ASSERT_THAT(removed, IsOk());
  // ".device-a1B2c3.tmp" survived the first call and fits this pattern, with its suffix, alone.
  EXPECT_EQ(*removed, 1);
  removed = RemoveTemporaries(dir.Sub("missing"), ".netops-state-");
  ASSERT_THAT(removed, IsOk());
  EXPECT_EQ(*removed, 0);
  // A missing directory counts as empty, but a regular file in its place is an error.
  EXPECT_THAT(RemoveTemporaries(path, ".netops-state-"), HasError("open " + path + ": Not a directory"));
  EXPECT_THAT(RemoveTemporaries(dir.path().string(), "../.escape-*"),
              HasError("temporary file pattern contains a path separator: ../.escape-*"));
}

TEST(Files, WriteFileInPlaceNarrowsMode) {
  TempDir dir;
  UmaskGuard mask(0);
  const std::string path = dir.Sub("client.json");
  // The bare name means the test helper, so base:: is needed to reach the function under test.
  ASSERT_THAT(base::WriteFile(path, "first"), IsOk());
  EXPECT_EQ(ModeOf(path) & 07777, 0600u);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ino_t before = InodeOf(path);
  ASSERT_THAT(base::WriteFile(path, "2nd"), IsOk());
  EXPECT_EQ(ReadFile(path), "2nd");
  EXPECT_EQ(ModeOf(path) & 07777, 0600u);
  // The same number shows that the file was rewritten and not replaced, the opposite of
  // WriteFileAtomic.
  EXPECT_EQ(InodeOf(path), before);
  EXPECT_THAT(base::WriteFile(dir.path().string(), "x"), HasError("open " + dir.path().string() + ": Is a directory"));

  // A link in place of the file is refused, and its target stays as it was.
  const std::string target = dir.Sub("elsewhere");
  WriteFile(target, "keep");
  fs::create_symlink(target, dir.Sub("link.json"));
  // This is the system's text for ELOOP, which O_NOFOLLOW gives for a single link as well.
  EXPECT_THAT(base::WriteFile(dir.Sub("link.json"), "x"), HasErrorContaining("Too many levels of symbolic links"));
  EXPECT_EQ(ReadFile(target), "keep");
}

TEST(Files, WriteAllAtKeepsTheOffset) {
  TempDir dir;
  const std::string path = dir.Sub("resolv.conf");
  WriteFile(path, "nameserver 192.0.2.1\n");
  auto fd = OpenFile(path, O_RDWR);
  ASSERT_THAT(fd, IsOk());
  ASSERT_THAT(WriteFullyAt(fd->get(), "NS", 0, path), IsOk());
  // Still 0 after two bytes were written: pwrite does not move the offset.
  EXPECT_EQ(::lseek(fd->get(), 0, SEEK_CUR), 0);
  // Cuts off what is left of the longer old line, or the file would read "NSmeserver ..." at the
  // end.
  ASSERT_EQ(::ftruncate(fd->get(), 2), 0);
  ASSERT_THAT(SyncFd(fd->get(), path), IsOk());
  ASSERT_THAT(CloseFd(*fd, path), IsOk());
  EXPECT_FALSE(fd->valid());
  // The first close released the descriptor, so this one has nothing to do and succeeds.
  EXPECT_THAT(CloseFd(*fd, path), IsOk());
  EXPECT_EQ(ReadFile(path), "NS");
}

TEST(Files, MkdirAllCreatesWithExactMode) {
  TempDir dir;
  // This mask would turn 0750 into 0700, so finding 0750 proves that the mode was set again after
  // mkdir.
  UmaskGuard mask(0077);
  const std::string existing = dir.Sub("state");
  ASSERT_EQ(::mkdir(existing.c_str(), 0755), 0);
  // The mask has cut the mkdir above to 0700; the directory needs its 0755 back to show later that
  // it was left alone.
  ASSERT_EQ(::chmod(existing.c_str(), 0755), 0);

  ASSERT_THAT(MkdirAll(existing + "/netops/deep/", 0750), IsOk());
  EXPECT_EQ(ModeOf(existing + "/netops") & 07777, 0750u);
  EXPECT_EQ(ModeOf(existing + "/netops/deep") & 07777, 0750u);
  EXPECT_EQ(ModeOf(existing) & 07777, 0755u);  // left as it was

  // Present already: success, mode untouched.
  ASSERT_THAT(MkdirAll(existing + "/netops", 0700), IsOk());
  EXPECT_EQ(ModeOf(existing + "/netops") & 07777, 0750u);

  // A symbolic link to a directory counts as the directory.
  fs::create_symlink(existing, dir.Sub("link"));
  // The directory made above is found through the link, so nothing is created.
  EXPECT_THAT(MkdirAll(dir.Sub("link/netops"), 0700), IsOk());
}

TEST(Files, MkdirAllFailures) {
  TempDir dir;
  const std::string file = dir.Sub("file");
  WriteFile(file, "x");
  EXPECT_THAT(MkdirAll(file, 0700), HasError("mkdir " + file + ": Not a directory"));
  // The recursion climbs from "file/sub/deeper" to "file", the first ancestor that exists, and the
  // error names that one and not the path asked for.
  EXPECT_THAT(MkdirAll(file + "/sub/deeper", 0700), HasError("mkdir " + file + ": Not a directory"));
  // The empty path appears as nothing between "mkdir" and the colon.
  EXPECT_THAT(MkdirAll("", 0700), HasError("mkdir : No such file or directory"));
}

TEST(Files, CheckPrivateDir) {
  TempDir dir;
  const std::string label = "state directory";
  const std::string good = dir.Sub("good");
  ASSERT_EQ(::mkdir(good.c_str(), 0700), 0);
  EXPECT_THAT(CheckPrivateDir(good, label), IsOk());
  // Readable by everyone is fine; only writing lets someone else in.
  ASSERT_EQ(::chmod(good.c_str(), 0755), 0);
  EXPECT_THAT(CheckPrivateDir(good, label), IsOk());

  struct Case {
    const char* name;
    mode_t mode;
    std::string reason;
  };
  // The sticky bit stops others from removing entries but not from adding them, so such a
  // directory is refused as well.
  const Case writable[] = {
      {"group-writable", 0770, "drwxrwx---"},
      {"other-writable", 0703, "drwx----wx"},
      {"sticky and world-writable", 01777, "dtrwxrwxrwx"},
  };
  for (const Case& c : writable) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Sub(c.name);
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    // mkdir's mode is subject to the creation mask, so the write bits have to be set by chmod.
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    EXPECT_THAT(CheckPrivateDir(path, label),
                HasError(label + " " + path + " is writable by group or others: " + c.reason));
  }

  fs::create_symlink(good, dir.Sub("link"));
  // The directory behind the link passes the check by itself; being reached through a link is
  // enough to refuse it.
  EXPECT_THAT(CheckPrivateDir(dir.Sub("link"), label),
              HasError(label + " " + dir.Sub("link") + " must not be a symlink"));
  WriteFile(dir.Sub("file"), "");
  EXPECT_THAT(CheckPrivateDir(dir.Sub("file"), label),
              HasError(label + " " + dir.Sub("file") + " is not a directory: -rw-------"));
  auto missing = CheckPrivateDir(dir.Sub("missing"), label);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), Code::kNotFound));

  // Owned by someone else: as root a directory given to another user, as
  // anyone else the root directory.
  std::string foreign = "/";
  uid_t owner = 0;
  if (::geteuid() == 0) {
    foreign = dir.Sub("foreign");
    // Any uid other than root's would do. The mode stays 0700, so the owner is the one thing
    // wrong.
    owner = 65534;
    ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(::chown(foreign.c_str(), owner, owner), 0);
  }
  EXPECT_THAT(CheckPrivateDir(foreign, label),
              HasError(fmt::format("{} {} is owned by uid {}, not {}", label, foreign, owner, ::geteuid())));
}

TEST(Files, ReadLinkAndRealPath) {
  TempDir dir;
  fs::create_directories(dir.Sub("run/sub"));
  WriteFile(dir.Sub("run/sub/target"), "x");
  fs::create_symlink("../run/sub/target", dir.Sub("run/rel"));
  fs::create_directories(dir.Sub("etc"));
  // This makes a chain of two: "etc/chain" leads to "run/rel", and that leads to "run/sub/target".
  fs::create_symlink("../run/rel", dir.Sub("etc/chain"));
  fs::create_symlink(dir.Sub("none"), dir.Sub("dangling"));

  // The text as written, dangling or not.
  EXPECT_EQ(*ReadLink(dir.Sub("etc/chain")), "../run/rel");
  EXPECT_EQ(*ReadLink(dir.Sub("dangling")), dir.Sub("none"));
  EXPECT_THAT(ReadLink(dir.Sub("run/sub/target")),
              HasError("readlink " + dir.Sub("run/sub/target") + ": Invalid argument"));

  // Every link of the chain followed, relative ones from their own directory.
  std::string real = *RealPath(dir.path().string());
  // Expected paths start from the resolved temporary directory, since that may itself lie behind a
  // link.
  EXPECT_EQ(*RealPath(dir.Sub("etc/chain")), real + "/run/sub/target");
  EXPECT_EQ(*RealPath(dir.Sub("etc/../run/./sub")), real + "/run/sub");
  EXPECT_THAT(RealPath(dir.Sub("dangling")),
              HasError("realpath " + dir.Sub("dangling") + ": No such file or directory"));
}

TEST(Files, SyncDirRemoveAndExists) {
  TempDir dir;
  const std::string file = dir.Sub("f");
  WriteFile(file, "x");
  EXPECT_THAT(SyncDir(dir.path().string()), IsOk());
  EXPECT_THAT(SyncDir(dir.Sub("none")), HasError("open " + dir.Sub("none") + ": No such file or directory"));
  // O_DIRECTORY makes the open fail for a regular file, so the flush is not reached.
  EXPECT_THAT(SyncDir(file), HasError("open " + file + ": Not a directory"));

  fs::create_symlink(dir.Sub("none"), dir.Sub("dangling"));
  auto exists = Exists(dir.Sub("dangling"));
  ASSERT_THAT(exists, IsOk());
  EXPECT_TRUE(*exists);
  exists = Exists(dir.Sub("none"));
  ASSERT_THAT(exists, IsOk());
  EXPECT_FALSE(*exists);
  // A file in the middle of the path gives ENOTDIR, which is returned as an error and not as
  // "absent".
  EXPECT_THAT(Exists(file + "/below"), HasError("lstat " + file + "/below: Not a directory"));

  auto linkStat = Lstat(dir.Sub("dangling"));
  ASSERT_THAT(linkStat, IsOk());
  EXPECT_TRUE(S_ISLNK(linkStat->st_mode));
  // Lstat above succeeds on the same link; Stat follows it and finds nothing.
  EXPECT_THAT(Stat(dir.Sub("dangling")), HasError("stat " + dir.Sub("dangling") + ": No such file or directory"));

  auto removed = RemoveIfExists(file);
  ASSERT_THAT(removed, IsOk());
  EXPECT_TRUE(*removed);
  removed = RemoveIfExists(file);
  ASSERT_THAT(removed, IsOk());
  EXPECT_FALSE(*removed);
  // unlink does not remove directories, and the error says so.
  EXPECT_THAT(RemoveIfExists(dir.path().string()), HasError("remove " + dir.path().string() + ": Is a directory"));
}

// Directories below a temporary one, as the root directory's would be.
TEST(Files, CheckRootOwnedPath) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
  TempDir dir;
  const std::string top = dir.path().string();
  for (const char* d : {"etc", "run", "home"}) ASSERT_EQ(::mkdir(dir.Sub(d).c_str(), 0755), 0);
  WriteFile(dir.Sub("run/resolv.conf"), "nameserver 192.0.2.1\n", 0644);
  WriteFile(dir.Sub("home/resolv.conf"), "nameserver 192.0.2.2\n", 0644);
  const std::string conf = dir.Sub("etc/resolv.conf");

  // A link to a file of root's, relative or absolute; the file's own owner
  // does not matter.
  fs::create_symlink("../run/resolv.conf", conf);
  EXPECT_THAT(CheckRootOwnedPath(conf, top), IsOk());
  ASSERT_EQ(::chown(dir.Sub("run/resolv.conf").c_str(), 65534, 65534), 0);
  EXPECT_THAT(CheckRootOwnedPath(conf, top), IsOk());

  // The same link into a directory that someone else can change.
  fs::remove(conf);
  fs::create_symlink(dir.Sub("home/resolv.conf"), conf);
  // Passes while "home" belongs to root with mode 0755. The cases below change that directory
  // alone, so each error comes from it.
  EXPECT_THAT(CheckRootOwnedPath(conf, top), IsOk());
  const std::string home = dir.Sub("home");
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    std::string want;
  };
  // Each row breaks one rule and keeps the other, so the message shows which check refused.
  const Case cases[] = {
      {"world-writable and sticky", 01777, 0, "directory " + home + " is writable by group or others: dtrwxrwxrwx"},
      {"other-writable", 0757, 0, "directory " + home + " is writable by group or others: drwxr-xrwx"},
      {"group-writable", 0775, 0, "directory " + home + " is writable by group or others: drwxrwxr-x"},
      {"another user's", 0755, 65534, "directory " + home + " is owned by uid 65534, not root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chown(home.c_str(), c.owner, 0), 0);
    ASSERT_EQ(::chmod(home.c_str(), c.mode), 0);
    // The message starts with the path that was asked for but names the directory that the link
    // led into.
    EXPECT_THAT(CheckRootOwnedPath(conf, top), HasError(conf + ": " + c.want));
    // Reached through ".." too.
    EXPECT_THAT(CheckRootOwnedPath(dir.Sub("home/../run/resolv.conf"), top), HasErrorContaining(c.want));
  }
  ASSERT_EQ(::chown(home.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(home.c_str(), 0755), 0);

  // A link that lives in such a directory is no better than a target there.
  ASSERT_EQ(::mkdir(dir.Sub("open").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.Sub("open").c_str(), 01777), 0);
  fs::create_symlink(dir.Sub("run/resolv.conf"), dir.Sub("open/link"));
  fs::remove(conf);
  fs::create_symlink("../open/link", conf);
  // The chain runs from "etc" through "open/link" to "run". The first and last directories are
  // fine, so the refusal comes from the one that holds the middle link.
  EXPECT_THAT(CheckRootOwnedPath(conf, top), HasErrorContaining("directory " + dir.Sub("open") + " is writable"));

  // Above the trusted top nothing is looked at; the top itself is.
  ASSERT_EQ(::chmod(dir.Sub("open").c_str(), 0755), 0);
  EXPECT_THAT(CheckRootOwnedPath(conf, top), IsOk());
  // The top is checked like a directory below it. Those above it are not, although a temporary
  // directory often lies in a world-writable one.
  ASSERT_EQ(::chmod(top.c_str(), 0777), 0);
  EXPECT_THAT(CheckRootOwnedPath(conf, top), HasErrorContaining("directory " + top + " is writable"));
  ASSERT_EQ(::chmod(top.c_str(), 0700), 0);

  // Two links that point at each other never reach a file, so the count of links has to end the
  // walk.
  fs::create_symlink("b", dir.Sub("a"));
  fs::create_symlink("a", dir.Sub("b"));
  EXPECT_THAT(CheckRootOwnedPath(dir.Sub("a"), top), HasError(dir.Sub("a") + ": too many levels of symbolic links"));
  auto missing = CheckRootOwnedPath(dir.Sub("etc/none"), top);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(Is(missing.error(), Code::kNotFound));
  // A relative path is refused before any lookup, whatever directory the test runs in.
  EXPECT_FALSE(CheckRootOwnedPath("etc/resolv.conf").ok());
}

}  // namespace
}  // namespace talvoro::base
