/*
 * Runs the resolv.conf apply and restore operations against real files in temporary directories
 * and checks the content, inode, mode, owner and times they leave behind. A typical test applies
 * new content, changes the target or the backup the way another program or a crash would, then
 * restores or applies again and looks at the target, the backup and the set-aside copy beside it.
 * The backup on disk is the state that links one call to the next, so the order of calls within a
 * test matters. The matching rule behind interrupted writes is also tested alone on short strings,
 * and the last test works on the real path inside a sandbox.
 */
#include "netops/resolvconf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/rfc3339.h"
#include "base/strings.h"
#include "tests/testing.h"

namespace talvoro::netops {
namespace {

using ::talvoro::testing::HasError;
using ::talvoro::testing::HasErrorContaining;
using ::talvoro::testing::IsOk;
using ::talvoro::testing::ReadFile;
using ::talvoro::testing::TempDir;
using ::talvoro::testing::WriteFile;

constexpr char kOriginal[] = "# written by the network setup\nnameserver 192.0.2.53\nsearch corp.example\n";
constexpr char kTunnelDNS[] = "nameserver 10.128.225.1\n";
// At 38 bytes this is longer than kTunnelDNS with its 24, so switching between the two covers both
// a write that grows the file and one that has to truncate it.
constexpr char kTunnelDNS2[] = "nameserver 10.128.225.2\noptions edns0\n";
// Expected when the backup is refused for what it is on disk: its kind, its mode or its size. The
// spoiled files that give this error still hold a readable record, so it is not the content that
// fails.
constexpr char kBadBackupFile[] = "invalid resolv.conf backup type, permissions or size";
// Expected when the record parses as JSON with the right types but a field is missing, out of
// range or does not agree with another, such as a digest that does not match the original.
constexpr char kCorruptBackup[] = "incomplete or corrupt resolv.conf backup";

// Follows links, so for a link it describes the file at the end. A failure is reported with
// EXPECT, since ASSERT cannot be used in a function that returns a value, and the caller then gets
// a zeroed status.
struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// Describes the path itself: for a symbolic link this is the link's own inode and type, which
// StatOf cannot show.
struct stat LstatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Uses lstat so that a link whose target is gone still counts as present; a removed backup or
// target must leave no entry at all.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void SetTimes(const std::string& path, time_t secs, long nanos) {
  // The first entry is the access time and the second the modification time; both get the same
  // value, so a test can check either after a restore.
  struct timespec ts[2] = {{secs, nanos}, {secs, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

// Rewrites a file in place (same inode), as another program would.
void Overwrite(const std::string& path, const std::string& content) {
  // Without O_CREAT a missing file fails here and is not silently created, and O_TRUNC keeps the
  // inode. The identity in a backup record therefore still matches after this call, and only the
  // content can give the change away.
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
}

std::string RealPath(const std::string& path) {
  // With a null buffer realpath allocates the result, which is freed below after it has been
  // copied; on failure it is null, which free accepts.
  char* resolved = ::realpath(path.c_str(), nullptr);
  EXPECT_NE(resolved, nullptr) << path;
  std::string out = resolved ? resolved : "";
  std::free(resolved);
  return out;
}

base::WallClock::time_point TimeOf(time_t secs, long nanos) {
  // The sum is in nanoseconds and the cast brings it to the clock's own tick, which a plain
  // conversion would refuse if that tick were coarser.
  return base::WallClock::time_point(std::chrono::duration_cast<base::WallClock::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

// A target file and a backup path under a fresh directory. The backup's
// directory does not exist yet: the first apply creates it.
class ResolvConf : public ::testing::Test {
 public:
  // The target's times are set last because writing the content would move them. The fraction
  // 123456789 is not a whole number of microseconds, so a test can see which digits survive: the
  // record keeps all nine, a restored file ends in 123456000.
  void SetUp() override {
    ASSERT_EQ(::mkdir(dir_.Sub("etc").c_str(), 0755), 0);
    target_ = dir_.Sub("etc/resolv.conf");
    backup_ = dir_.Sub("state/netops/resolv.conf.backup");
    WriteFile(target_, kOriginal, 0644);
    SetTimes(target_, 1700000000, 123456789);
  }

  base::Result<void> Apply(const std::string& content) {
    return runResolvConf(base::Background(), {"apply", target_, backup_, content});
  }
  base::Result<void> Restore() { return runResolvConf(base::Background(), {"restore", target_, backup_}); }

  // A missing or unreadable backup is reported as a failure and gives an empty record, so the
  // caller's comparisons fail one by one and no absent value is dereferenced.
  resolvConfBackup LoadedBackup() {
    auto loaded = loadResolvConfBackup(backup_);
    EXPECT_THAT(loaded, IsOk());
    if (!loaded.ok() || !loaded->has_value()) {
      ADD_FAILURE() << "no backup";
      return {};
    }
    // The first star opens the result and the second the optional inside it; both were checked
    // above.
    return **loaded;
  }

  // Edits the backup's JSON and writes it back (mode 0600).
  void EditBackup(const std::function<void(base::Json&)>& edit) {
    // Decoding and encoding again changes just the field that the edit touches, so a refusal that
    // follows can be put down to that field.
    auto doc = base::DecodeOne(ReadFile(backup_));
    ASSERT_THAT(doc, IsOk());
    edit(*doc);
    // The mode has to be 0600 again, or the record would be refused for its permissions before the
    // edited field is looked at.
    WriteFile(backup_, base::Encode(*doc), 0600);
  }

  // These members are public because the spoiling functions further down reach them through a
  // ResolvConf reference. Protected members would not be open to the derived test class through a
  // reference to its base.
  TempDir dir_;
  std::string target_;
  std::string backup_;
};

TEST_F(ResolvConf, ApplyReapplyRestoreKeepsTheFileAndPutsBackContentAndTime) {
  // Only root may give a file to another owner. With a foreign owner, a rewrite that replaced the
  // file by a new one would show up as a changed uid and gid; without root, the inode check below
  // has to catch that alone.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(target_.c_str(), 1234, 5678), 0);
  }
  // Taken after the chown, as it is the reference for each later check of inode, mode and owner.
  const struct stat before = StatOf(target_);

  ASSERT_THAT(Apply(kTunnelDNS), IsOk());
  EXPECT_EQ(ReadFile(target_), kTunnelDNS);
  struct stat st = StatOf(target_);
  // An unchanged inode is what tells a rewrite in place from a new file renamed over the old one,
  // which would have the same content.
  EXPECT_EQ(st.st_ino, before.st_ino);
  EXPECT_EQ(st.st_mode, before.st_mode);
  EXPECT_EQ(st.st_uid, before.st_uid);
  EXPECT_EQ(st.st_gid, before.st_gid);
  // The mask 07777 includes the setuid, setgid and sticky bits, so this expects exactly 0600 with
  // none of them set.
  EXPECT_EQ(StatOf(backup_).st_mode & 07777, 0600u);
  EXPECT_EQ(StatOf(base::DirName(backup_)).st_mode & 07777, 0700u);

  resolvConfBackup first = LoadedBackup();
  EXPECT_EQ(first.Version, 1);
  EXPECT_EQ(first.Path, target_);
  EXPECT_EQ(first.Link, "");
  EXPECT_EQ(first.Resolved, RealPath(target_));
  // For a plain file the path and the opened file are the same thing. The two identities differ
  // only when the path is a symbolic link.
  EXPECT_EQ(first.PathIdentity, first.TargetIdentity);
  EXPECT_EQ(first.TargetIdentity.Inode, static_cast<uint64_t>(before.st_ino));
  EXPECT_EQ(first.TargetIdentity.Device, static_cast<uint64_t>(before.st_dev));
  // The file type bits of st_mode are not carried over, so a regular file gives the bare
  // permission bits.
  EXPECT_EQ(first.TargetIdentity.Mode, 0644u);
  EXPECT_EQ(first.TargetIdentity.UID, before.st_uid);
  EXPECT_EQ(first.TargetIdentity.GID, before.st_gid);
  EXPECT_EQ(first.Modified, TimeOf(1700000000, 123456789));
  EXPECT_EQ(first.Original, kOriginal);
  EXPECT_EQ(first.OriginalHash, base::Sha256Hex(kOriginal));
  // On a first apply the content before the write is also the original. The two part ways with the
  // next apply, which moves Before on and leaves Original alone.
  EXPECT_EQ(first.Before, kOriginal);
  EXPECT_EQ(first.After, kTunnelDNS);

  // A second apply keeps the original and records the new write.
  ASSERT_THAT(Apply(kTunnelDNS2), IsOk());
  EXPECT_EQ(ReadFile(target_), kTunnelDNS2);
  resolvConfBackup second = LoadedBackup();
  EXPECT_EQ(second.Original, kOriginal);
  // The time must stay that of the first apply. Taking it again here would record when the daemon
  // wrote the file, and a restore would put that time back.
  EXPECT_EQ(second.Modified, first.Modified);
  EXPECT_TRUE(sameResolvIdentity(first, second));
  EXPECT_EQ(second.Before, kTunnelDNS);
  EXPECT_EQ(second.After, kTunnelDNS2);

  ASSERT_THAT(Restore(), IsOk());
  st = StatOf(target_);  // before reading, which may move the access time
  EXPECT_EQ(ReadFile(target_), kOriginal);
  EXPECT_EQ(st.st_ino, before.st_ino);
  EXPECT_EQ(st.st_mode, before.st_mode);
  EXPECT_EQ(st.st_uid, before.st_uid);
  // Times come back to the microsecond.
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123456000);
  EXPECT_EQ(st.st_atim.tv_sec, 1700000000);
  EXPECT_EQ(st.st_atim.tv_nsec, 123456000);
  EXPECT_FALSE(Exists(backup_));

  // A repeated restore has nothing to do and touches nothing.
  SetTimes(target_, 1600000000, 0);
  ASSERT_THAT(Restore(), IsOk());
  EXPECT_EQ(ReadFile(target_), kOriginal);
  // The content would be the same even if the restore had written it again, so the time set just
  // above is what shows that nothing was written.
  EXPECT_EQ(StatOf(target_).st_mtim.tv_sec, 1600000000);
}

TEST_F(ResolvConf, RestoreWithoutBackupTouchesNothing) {
  ASSERT_THAT(Restore(), IsOk());
  EXPECT_EQ(ReadFile(target_), kOriginal);
  EXPECT_EQ(StatOf(target_).st_mtim.tv_nsec, 123456789);
  EXPECT_FALSE(Exists(backup_));
  // A restore with nothing to do must not create the backup's directory either.
  EXPECT_FALSE(Exists(base::DirName(backup_)));
  // Not even the target has to exist.
  ASSERT_EQ(::unlink(target_.c_str()), 0);
  // The absence of a backup is settled before the target matters; otherwise this would fail on
  // opening the missing file.
  EXPECT_THAT(Restore(), IsOk());
}

// A crash while the first backup was being saved left only its temporary:
// the restore has nothing to put back, and takes the temporary away.
TEST_F(ResolvConf, RestoreRemovesTheTemporaryOfAnInterruptedFirstBackup) {
  ASSERT_THAT(base::MkdirAll(base::DirName(backup_), 0700), IsOk());
  // The temporary lies in the backup's own directory under a name of its own, so the restore has
  // to find it by that name even though no backup exists.
  const std::string temporary = base::JoinPath(base::DirName(backup_), ".resolvconf-x1Y2z3");
  // The text stops in the middle of an object. Taken for a backup it would fail to parse, so the
  // success below also shows that it is not read as one.
  WriteFile(temporary, "{\"version\":1,", 0600);
  ASSERT_THAT(Restore(), IsOk());
  EXPECT_FALSE(Exists(temporary));
  EXPECT_FALSE(Exists(backup_));
  EXPECT_EQ(ReadFile(target_), kOriginal);
  EXPECT_EQ(StatOf(target_).st_mtim.tv_nsec, 123456789);
}

TEST_F(ResolvConf, BackupRecordLayout) {
  ASSERT_THAT(Apply(kTunnelDNS), IsOk());
  std::string text = ReadFile(backup_);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.front(), '{');
  EXPECT_EQ(text.back(), '}') << "compact, no newline";
  EXPECT_EQ(text.find('\n'), std::string::npos);
  auto doc = base::DecodeOne(text);
  ASSERT_THAT(doc, IsOk());
  std::vector<std::string> keys;
  // Keys are gathered in the order the object yields them, so the comparison below covers their
  // order as well as their names.
  for (const auto& [key, value] : doc->items()) keys.push_back(key);
  // There is no "link" key here because the target is a plain file; the key is written only when
  // there is link text, as the symbolic link test shows.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "path", "resolved", "path_identity", "target_identity",
                                            "modified", "original", "original_sha256", "before", "after"}));
  std::vector<std::string> idKeys;
  for (const auto& [key, value] : (*doc)["target_identity"].items()) idKeys.push_back(key);
  EXPECT_EQ(idKeys, (std::vector<std::string>{"device", "inode", "mode", "uid", "gid"}));
  // Contents are stored as base64 because resolv.conf may hold any bytes, while a JSON string has
  // to be valid Unicode.
  EXPECT_EQ((*doc)["original"], base::Base64Encode(kOriginal));
  EXPECT_EQ((*doc)["after"], base::Base64Encode(kTunnelDNS));
  // Nanoseconds and a zone offset.
  std::string modified = (*doc)["modified"].get<std::string>();
  // The record holds the full nanoseconds, although a restore puts times back only to the
  // microsecond.
  EXPECT_NE(modified.find(".123456789"), std::string::npos) << modified;
  auto parsed = base::ParseRFC3339(modified);
  ASSERT_THAT(parsed, IsOk());
  EXPECT_EQ(*parsed, TimeOf(1700000000, 123456789));
}

TEST_F(ResolvConf, SymbolicLinkTargetIsRewrittenAndTheLinkStays) {
  ASSERT_EQ(::mkdir(dir_.Sub("run").c_str(), 0755), 0);
  const std::string real = dir_.Sub("run/resolv.conf");
  // A rename keeps the inode and the modification time, so the times set up for the target still
  // hold for the file at its new place.
  ASSERT_EQ(::rename(target_.c_str(), real.c_str()), 0);
  // The link text is relative to the directory of the link, so it leads from etc into run.
  ASSERT_EQ(::symlink("../run/resolv.conf", target_.c_str()), 0);
  const struct stat linkBefore = LstatOf(target_);
  const struct stat realBefore = StatOf(real);

  ASSERT_THAT(Apply(kTunnelDNS), IsOk());
  EXPECT_TRUE(S_ISLNK(LstatOf(target_).st_mode));
  EXPECT_EQ(LstatOf(target_).st_ino, linkBefore.st_ino);
  EXPECT_EQ(ReadFile(real), kTunnelDNS);
  EXPECT_EQ(StatOf(real).st_ino, realBefore.st_ino);
  resolvConfBackup record = LoadedBackup();
  EXPECT_EQ(record.Path, target_);
  // The text is recorded as it stands in the link, unresolved; the full path it leads to is
  // recorded separately in Resolved.
  EXPECT_EQ(record.Link, "../run/resolv.conf");
  EXPECT_EQ(record.Resolved, RealPath(real));
  EXPECT_EQ(record.PathIdentity.Inode, static_cast<uint64_t>(linkBefore.st_ino));
  // PathIdentity describes the link itself, hence the flag. TargetIdentity below describes the
  // opened file and carries permission bits alone.
  EXPECT_EQ(record.PathIdentity.Mode & kResolvModeSymlink, kResolvModeSymlink);
  EXPECT_EQ(record.TargetIdentity.Inode, static_cast<uint64_t>(realBefore.st_ino));
  EXPECT_EQ(record.TargetIdentity.Mode, 0644u);
  EXPECT_NE(ReadFile(backup_).find("\"link\":\"../run/resolv.conf\""), std::string::npos);

  ASSERT_THAT(Restore(), IsOk());
  EXPECT_EQ(ReadFile(real), kOriginal);
  EXPECT_TRUE(S_ISLNK(LstatOf(target_).st_mode));
  EXPECT_EQ(StatOf(real).st_mtim.tv_sec, 1700000000);

  // Re-pointed link: another file (even with the expected content) is not
  // the one recorded. It is left alone and the backup set aside.
  ASSERT_THAT(Apply(kTunnelDNS), IsOk());
  const std::string other = dir_.Sub("run/other.conf");
  // The content equals what the daemon wrote, so a check of content alone would accept this file;
  // the link text, resolved path and inode are what differ.
  WriteFile(other, kTunnelDNS, 0644);
  ASSERT_EQ(::unlink(target_.c_str()), 0);
  ASSERT_EQ(::symlink("../run/other.conf", target_.c_str()), 0);
  const std::string backupBytes = ReadFile(backup_);
  EXPECT_THAT(Restore(), IsOk());
  EXPECT_FALSE(Exists(backup_));
  EXPECT_EQ(ReadFile(backup_ + ".conflict"), backupBytes);
  EXPECT_EQ(ReadFile(other), kTunnelDNS);
  // The file that the link used to lead to is not restored either: it keeps the daemon's content,
  // and the original survives in the set-aside backup.
  EXPECT_EQ(ReadFile(real), kTunnelDNS);
}

// Whatever another program did to the file since the daemon's last write
// (a new link, a rename over it, an in-place rewrite, new permissions,
// removal), the file is theirs: restore leaves it as it is, keeps the backup
// aside (mode 0600, never read again as a backup) and counts as done.
TEST(ResolvConfTheirs, AFileAnotherProgramChangedIsLeftAsItIs) {
  struct Case {
    const char* name;
    bool link;  // the target path is a link into run/
    std::function<void(const TempDir&, const std::string&)> change;
    std::optional<std::string> left;  // the target's content afterwards; nullopt: no file
  };
  const std::vector<Case> cases = {
      {"link text changed, same file", true,
       [](const TempDir& dir, const std::string& target) {
         // The new link is absolute and leads to the same file as the relative one did. Resolved
         // path, target inode and content all stay the same, so the refusal rests on the link
         // itself.
         ASSERT_EQ(::unlink(target.c_str()), 0);
         ASSERT_EQ(::symlink(dir.Sub("run/resolv.conf").c_str(), target.c_str()), 0);
       },
       kTunnelDNS},
      {"renamed over, same content", false,
       [](const TempDir& dir, const std::string& target) {
         // The new file exists beside the old one before the rename, so its inode is certain to
         // differ although content and mode are equal.
         const std::string fresh = dir.Sub("etc/.resolv.conf.new");
         WriteFile(fresh, kTunnelDNS, 0644);
         ASSERT_EQ(::rename(fresh.c_str(), target.c_str()), 0);
       },
       kTunnelDNS},
      {"rewritten in place", false,
       [](const TempDir&, const std::string& target) { Overwrite(target, "nameserver 1.1.1.1\n"); },
       "nameserver 1.1.1.1\n"},
      {"permissions changed", false,
       [](const TempDir&, const std::string& target) { ASSERT_EQ(::chmod(target.c_str(), 0600), 0); }, kTunnelDNS},
      {"removed", false, [](const TempDir&, const std::string& target) { ASSERT_EQ(::unlink(target.c_str()), 0); },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.Sub("etc").c_str(), 0755), 0);
    const std::string target = dir.Sub("etc/resolv.conf");
    const std::string backup = dir.Sub("state/resolv.conf.backup");
    if (c.link) {
      ASSERT_EQ(::mkdir(dir.Sub("run").c_str(), 0755), 0);
      WriteFile(dir.Sub("run/resolv.conf"), kOriginal, 0644);
      ASSERT_EQ(::symlink("../run/resolv.conf", target.c_str()), 0);
    } else {
      WriteFile(target, kOriginal, 0644);
    }
    ASSERT_THAT(runResolvConf(base::Background(), {"apply", target, backup, kTunnelDNS}), IsOk());
    // Read before the change, so that the set-aside file can be compared byte for byte: the backup
    // is moved as it is, not written anew.
    const std::string backupBytes = ReadFile(backup);
    c.change(dir, target);

    EXPECT_THAT(runResolvConf(base::Background(), {"restore", target, backup}), IsOk());
    if (c.left) {
      EXPECT_EQ(ReadFile(target), *c.left);
    } else {
      EXPECT_FALSE(Exists(target));
    }
    EXPECT_FALSE(Exists(backup));
    const std::string aside = backup + ".conflict";
    EXPECT_EQ(ReadFile(aside), backupBytes);
    EXPECT_EQ(LstatOf(aside).st_mode & 0777, 0600u);
    // Nothing is left to restore, and the set-aside record is never read.
    EXPECT_THAT(runResolvConf(base::Background(), {"restore", target, backup}), IsOk());
    // The second restore finds no backup and takes the path that does nothing, so the first
    // conflict's record is neither used nor replaced.
    EXPECT_EQ(ReadFile(aside), backupBytes);
  }
}

TEST_F(ResolvConf, AnApplyOverAnotherProgramsFileAdoptsItsContent) {
  ASSERT_THAT(Apply(kTunnelDNS), IsOk());
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  // The cases run one after another on the same target and backup, so the second starts from the
  // record that the first has left.
  const std::vector<Case> cases = {
      {"rewritten in place", [&] { Overwrite(target_, "nameserver 1.1.1.1\n"); }},
      {"renamed over",
       [&] {
         const std::string fresh = dir_.Sub("etc/.resolv.conf.new");
         // The mode 0600 differs from the 0644 of the first file, so the checks below can tell
         // whether the new file's own mode is recorded and kept.
         WriteFile(fresh, "nameserver 1.1.1.1\n", 0600);
         ASSERT_EQ(::rename(fresh.c_str(), target_.c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    // Taken between the outside change and the apply, so it describes the other program's file.
    // The record must match this identity, not the one from the first apply.
    const struct stat theirs = StatOf(target_);
    ASSERT_THAT(Apply(kTunnelDNS), IsOk());
    EXPECT_EQ(ReadFile(target_), kTunnelDNS);
    resolvConfBackup record = LoadedBackup();
    EXPECT_EQ(record.Original, "nameserver 1.1.1.1\n");
    EXPECT_EQ(record.TargetIdentity.Inode, static_cast<uint64_t>(theirs.st_ino));
    EXPECT_EQ(record.TargetIdentity.Mode, static_cast<uint32_t>(theirs.st_mode & 0777));
    // Adopting the outside content updates the record at its usual place, so nothing is set aside;
    // that happens when a restore finds a conflict.
    EXPECT_FALSE(Exists(backup_ + ".conflict"));
  }
  // Disconnect then brings back what the other program wrote last, in its
  // file.
  ASSERT_THAT(Restore(), IsOk());
  EXPECT_EQ(ReadFile(target_), "nameserver 1.1.1.1\n");
  EXPECT_EQ(StatOf(target_).st_mode & 0777, 0600u);
  EXPECT_FALSE(Exists(backup_));
}

// A link re-pointed at another file while connected: the apply writes the
// file it now leads to, and the record keeps describing the original, which
// the restore puts back there.
TEST_F(ResolvConf, AnApplyThroughASwappedLinkKeepsTheOriginal) {
  ASSERT_EQ(::mkdir(dir_.Sub("run").c_str(), 0755), 0);
  ASSERT_EQ(::rename(target_.c_str(), dir_.Sub("run/resolv.conf").c_str()), 0);
  ASSERT_EQ(::symlink("../run/resolv.conf", target_.c_str()), 0);
  ASSERT_THAT(Apply(kTunnelDNS), IsOk());
  const resolvConfBackup first = LoadedBackup();

  const std::string other = dir_.Sub("run/other.conf");
  WriteFile(other, "nameserver 198.51.100.1\n", 0644);
  ASSERT_EQ(::unlink(target_.c_str()), 0);
  ASSERT_EQ(::symlink("../run/other.conf", target_.c_str()), 0);
  ASSERT_THAT(Apply(kTunnelDNS), IsOk());
  EXPECT_EQ(ReadFile(other), kTunnelDNS);
  resolvConfBackup record = LoadedBackup();
  // This is where a re-pointed link differs from a file that was rewritten or replaced at the same
  // place: the content found in the new file does not become the original.
  EXPECT_EQ(record.Original, kOriginal);
  EXPECT_EQ(record.OriginalHash, first.OriginalHash);
  EXPECT_EQ(record.Link, "../run/other.conf");
  EXPECT_EQ(record.Resolved, RealPath(other));
  EXPECT_EQ(record.TargetIdentity.Inode, static_cast<uint64_t>(StatOf(other).st_ino));
  // Before has to hold what this file contained, not the old file's content, so that a write to it
  // cut short can still be recognised.
  EXPECT_EQ(record.Before, "nameserver 198.51.100.1\n");
  EXPECT_FALSE(Exists(backup_ + ".conflict"));

  ASSERT_THAT(Restore(), IsOk());
  // The file now behind the link receives the recorded original; its own earlier content, known
  // only from Before, is not put back.
  EXPECT_EQ(ReadFile(other), kOriginal);
  EXPECT_FALSE(Exists(backup_));
}

TEST_F(ResolvConf, AnApplyAlreadyInPlaceWritesNothing) {
  ASSERT_THAT(Apply(kTunnelDNS), IsOk());
  // A time that no write would produce by itself. It also shows that a changed modification time
  // does not count as another program's change.
  SetTimes(target_, 1700000100, 0);
  const std::string backupBytes = ReadFile(backup_);
  ASSERT_THAT(Apply(kTunnelDNS), IsOk());
  EXPECT_EQ(StatOf(target_).st_mtim.tv_sec, 1700000100);
  // Unchanged bytes mean that the record was not moved on either: Before still holds the original
  // content and not the daemon's own.
  EXPECT_EQ(ReadFile(backup_), backupBytes);
}

// A crash after the outside content was recorded and before the daemon's
// own was written: the restore finds the file as the other program left it,
// which the record describes as the state before its write, and puts that
// content back (it is already there).
TEST_F(ResolvConf, ACrashBetweenAdoptingAndWritingRestoresTheOutsideContent) {
  ASSERT_THAT(Apply(kTunnelDNS), IsOk());
  Overwrite(target_, "nameserver 1.1.1.1\n");
  // The record is put together by hand to stand at the point of the crash. Its identity fields can
  // stay, because the overwrite above kept the inode and mode.
  resolvConfBackup record = LoadedBackup();
  record.Original = "nameserver 1.1.1.1\n";
  record.OriginalHash = base::Sha256Hex(*record.Original);
  record.Before = "nameserver 1.1.1.1\n";
  record.After = kTunnelDNS;
  ASSERT_THAT(saveResolvConfBackup(backup_, record), IsOk());
  // The file equals Before, which is the state of a write with no byte done yet. It therefore
  // counts as the daemon's own, and the backup is removed rather than set aside.
  ASSERT_THAT(Restore(), IsOk());
  EXPECT_EQ(ReadFile(target_), "nameserver 1.1.1.1\n");
  EXPECT_FALSE(Exists(backup_));
  EXPECT_FALSE(Exists(backup_ + ".conflict"));
}

// A crash after the backup was saved leaves the file anywhere between the
// content before the write and the content being written.
TEST_F(ResolvConf, InterruptedWritesAreAcceptedByRestore) {
  const std::string oldText = "nameserver 192.0.2.53\nsearch corp.example\n";  // 42 bytes
  const std::string shorter = "nameserver 10.0.0.1\n";                         // 20 bytes
  const std::string longer = "nameserver 10.128.225.1\nnameserver 10.128.225.2\noptions edns0 rotate\n";
  struct Case {
    const char* name;
    std::string newContent;
    std::string crashed;  // the file as the crash left it
    bool accepted;
  };
  // The old text has 42 bytes, the shorter new one 20 and the longer 69. Before truncation the
  // shorter write leaves its 20 bytes followed by old bytes 20 to 41. The longer one, once past 42
  // bytes, must be a plain prefix of the new text, as with the 49 bytes here. A length of 30 fits
  // no state, being below 42 without being the whole new text, and 43 exceeds both texts of its
  // case.
  const Case cases[] = {
      {"shorter content written, not truncated", shorter, shorter + oldText.substr(shorter.size()), true},
      {"shorter content half written", shorter, shorter.substr(0, 9) + oldText.substr(9), true},
      {"nothing written yet", shorter, oldText, true},
      {"shorter content written and truncated", shorter, shorter, true},
      {"longer content written up to the old length", longer, longer.substr(0, oldText.size()), true},
      {"longer content written past the old length", longer, longer.substr(0, oldText.size() + 7), true},
      {"longer content half written", longer, longer.substr(0, 12) + oldText.substr(12), true},
      {"foreign byte after the written part", shorter, shorter + "X" + oldText.substr(shorter.size() + 1), false},
      {"foreign byte inside the written part", shorter, "X" + shorter.substr(1) + oldText.substr(shorter.size()),
       false},
      {"truncated below the old length", longer, oldText.substr(0, 30), false},
      {"longer than both", shorter, oldText + "\n", false},
      {"grown with something else", longer, oldText + "junk", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string target = dir.Sub("resolv.conf");
    const std::string backup = dir.Sub("resolv.conf.backup");
    WriteFile(target, oldText, 0644);
    // 5000 nanoseconds are a whole 5 microseconds, so the value comes back exactly after the
    // restore.
    SetTimes(target, 1650000000, 5000);
    ASSERT_THAT(runResolvConf(base::Background(), {"apply", target, backup, c.newContent}), IsOk());
    // The apply has finished, so the record already holds the old and new text as Before and
    // After. Putting the cut content in place now gives the same pair of file and record as a
    // crash during the write.
    Overwrite(target, c.crashed);
    const std::string backupBytes = ReadFile(backup);

    auto restored = runResolvConf(base::Background(), {"restore", target, backup});
    if (c.accepted) {
      ASSERT_THAT(restored, IsOk());
      EXPECT_EQ(ReadFile(target), oldText);
      EXPECT_EQ(StatOf(target).st_mtim.tv_sec, 1650000000);
      EXPECT_EQ(StatOf(target).st_mtim.tv_nsec, 5000);
      EXPECT_FALSE(Exists(backup));
    } else {
      // Not a state of the daemon's write: another program's, left alone.
      ASSERT_THAT(restored, IsOk());
      EXPECT_EQ(ReadFile(target), c.crashed);
      EXPECT_FALSE(Exists(backup));
      EXPECT_EQ(ReadFile(backup + ".conflict"), backupBytes);
    }
  }
}

TEST_F(ResolvConf, InterruptedReapplyIsAcceptedByTheNextApplyAndRestore) {
  ASSERT_THAT(Apply(kTunnelDNS), IsOk());
  ASSERT_THAT(Apply(kTunnelDNS2), IsOk());
  // The second write (38 bytes over 24) cut short after 30 bytes.
  Overwrite(target_, std::string(kTunnelDNS2).substr(0, 30));
  ASSERT_THAT(Apply(kTunnelDNS), IsOk());
  EXPECT_EQ(ReadFile(target_), kTunnelDNS);
  // Had the cut content been taken for another program's, it would have become the original here.
  // Because it matches the recorded write, the first original is kept.
  EXPECT_EQ(LoadedBackup().Original, kOriginal);
  // And the same cut with a restore next.
  ASSERT_THAT(Apply(kTunnelDNS2), IsOk());
  // The cut is again longer than the 24 bytes it replaces, so it can match only as a prefix of the
  // new 38 bytes.
  Overwrite(target_, std::string(kTunnelDNS2).substr(0, 30));
  ASSERT_THAT(Restore(), IsOk());
  EXPECT_EQ(ReadFile(target_), kOriginal);
}

TEST(ResolvWriteMatches, States) {
  struct Case {
    std::string current, before, after;
    bool want;
  };
  // A current text matches if it is the whole of after, or the first n bytes of after followed by
  // the rest of before for some n. With before "abcdef" and after "xy", "xycdef" is n = 2 not yet
  // truncated, while "xydef" has 5 bytes and lies between the lengths 6 and 2, which one
  // truncation never passes. With "abc" and "xyzuvw", "xbz" has new bytes at 0 and 2 but an old
  // one at 1, so no single n fits.
  const Case cases[] = {
      {"after", "before", "after", true},
      {"", "abc", "", true},  // truncated to an empty write
      {"", "", "", true},
      {"abc", "abc", "", true},           // empty write, not truncated yet
      {"abcdef", "abcdef", "xy", true},   // nothing written
      {"xbcdef", "abcdef", "xy", true},   // one byte written
      {"xydef", "abcdef", "xy", false},   // shorter than before but not the write
      {"xycdef", "abcdef", "xy", true},   // written, not truncated
      {"xYcdef", "abcdef", "xy", false},  // a byte neither had
      {"xycdeF", "abcdef", "xy", false},  // the tail changed
      {"abc", "abc", "abcdef", true},
      {"abcd", "abc", "abcdef", true},  // growing into the longer content
      {"xbcd", "abc", "xbcdef", true},
      {"abce", "abc", "abcdef", false},     // grown with something else
      {"abcdefg", "abc", "abcdef", false},  // longer than both
      {"ab", "abc", "abcdef", false},       // shorter than before
      {"xbc", "abc", "xyzuvw", true},       // first byte written
      {"xbz", "abc", "xyzuvw", false},      // not one prefix of the write
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolvWriteMatches(c.current, c.before, c.after), c.want)
        << "current=" << c.current << " before=" << c.before << " after=" << c.after;
  }
}

TEST_F(ResolvConf, RefusedBackupsAreKeptAndNothingIsTouched) {
  struct Case {
    const char* name;
    std::function<void(ResolvConf&)> spoil;
    std::string error;  // exact, or a prefix when it ends with ": "
  };
  // The function is captured by value because the wrapped one is stored in the table and called
  // long after this call has returned.
  auto edit = [](std::function<void(base::Json&)> f) { return [f](ResolvConf& t) { t.EditBackup(f); }; };
  const Case cases[] = {
      {"readable by group", [](ResolvConf& t) { ::chmod(t.backup_.c_str(), 0640); }, kBadBackupFile},
      {"writable by others", [](ResolvConf& t) { ::chmod(t.backup_.c_str(), 0602); }, kBadBackupFile},
      {"a symbolic link to a valid copy",
       [](ResolvConf& t) {
         // The copy has the right mode and content, so the link in its place is the only reason
         // left to refuse it.
         const std::string copy = t.dir_.Sub("copy.backup");
         WriteFile(copy, ReadFile(t.backup_), 0600);
         ::unlink(t.backup_.c_str());
         ASSERT_EQ(::symlink(copy.c_str(), t.backup_.c_str()), 0);
       },
       kBadBackupFile},
      {"oversized", [](ResolvConf& t) { WriteFile(t.backup_, ReadFile(t.backup_) + std::string(524288, ' '), 0600); },
       kBadBackupFile},
      {"digest of something else", edit([](base::Json& j) { j["original_sha256"] = base::Sha256Hex("x"); }),
       kCorruptBackup},
      {"digest in upper case",
       edit([](base::Json& j) { j["original_sha256"] = base::ToUpperASCII(j["original_sha256"].get<std::string>()); }),
       kCorruptBackup},
      {"version 2", edit([](base::Json& j) { j["version"] = 2; }), kCorruptBackup},
      {"relative path", edit([](base::Json& j) { j["path"] = "etc/resolv.conf"; }), kCorruptBackup},
      {"relative resolved path", edit([](base::Json& j) { j["resolved"] = "resolv.conf"; }), kCorruptBackup},
      {"zero inode", edit([](base::Json& j) { j["target_identity"]["inode"] = 0; }), kCorruptBackup},
      {"no path identity", edit([](base::Json& j) { j.erase("path_identity"); }), kCorruptBackup},
      {"no modification time", edit([](base::Json& j) { j.erase("modified"); }), kCorruptBackup},
      {"null before", edit([](base::Json& j) { j["before"] = nullptr; }), kCorruptBackup},
      {"no after", edit([](base::Json& j) { j.erase("after"); }), kCorruptBackup},
      {"original over the limit", edit([](base::Json& j) {
         // One byte over the limit of 65536. The digest is computed anew for it, so the length is
         // the one thing wrong with the record.
         std::string big(65537, 'a');
         j["original"] = base::Base64Encode(big);
         j["original_sha256"] = base::Sha256Hex(big);
       }),
       kCorruptBackup},
      {"not JSON", [](ResolvConf& t) { WriteFile(t.backup_, "{\"version\":", 0600); },
       "invalid resolv.conf backup: json: "},
      {"trailing data", [](ResolvConf& t) { WriteFile(t.backup_, ReadFile(t.backup_) + "{}", 0600); },
       "invalid resolv.conf backup: json: trailing data after top-level value"},
      {"version as text", edit([](base::Json& j) { j["version"] = "1"; }),
       "invalid resolv.conf backup: json: cannot unmarshal string into resolvConfBackup.version of type integer"},
      {"bad base64", edit([](base::Json& j) { j["before"] = "%%%%"; }),
       "invalid resolv.conf backup: illegal base64 data at input byte 0"},
      {"bad time", edit([](base::Json& j) { j["modified"] = "yesterday"; }),
       "invalid resolv.conf backup: parsing time \"yesterday\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with a good backup made by a real apply, which the spoiling function then
    // damages in one way.
    ASSERT_THAT(Apply(kTunnelDNS), IsOk());
    c.spoil(*this);
    const std::string spoiled = ReadFile(backup_);
    const struct stat targetBefore = StatOf(target_);
    // The list is evaluated from left to right, so the restore and then the apply have both run
    // before the first check. The apply can give the same error only if the failed restore left
    // the backup where it was.
    for (auto result : {Restore(), Apply(kTunnelDNS2)}) {
      if (c.error.ends_with(": ")) {
        EXPECT_THAT(result, HasErrorContaining(c.error));
        // Searching backwards from position 0 finds a match only at the very start, so this
        // demands a prefix, where the check above accepts the text at any place.
        EXPECT_EQ(ErrorText(result).rfind(c.error, 0), 0u) << ErrorText(result);
      } else {
        EXPECT_THAT(result, HasError(c.error));
      }
    }
    EXPECT_EQ(ReadFile(backup_), spoiled);
    EXPECT_EQ(ReadFile(target_), kTunnelDNS);
    // The content check would miss a rewrite with the same bytes; a moved modification time would
    // show it.
    EXPECT_EQ(StatOf(target_).st_mtim.tv_nsec, targetBefore.st_mtim.tv_nsec);
    // Start the next case from the original state.
    ::unlink(backup_.c_str());
    // The spoiled backup has just been deleted, so the next apply makes a first backup and must
    // find the original content to record.
    Overwrite(target_, kOriginal);
  }
}

TEST_F(ResolvConf, DirectoryAtTheBackupPathIsRefused) {
  // This creates the backup path itself as a directory, not only its parent.
  ASSERT_THAT(base::MkdirAll(backup_, 0700), IsOk());
  EXPECT_THAT(Apply(kTunnelDNS), HasError(kBadBackupFile));
  EXPECT_EQ(ReadFile(target_), kOriginal);
}

TEST_F(ResolvConf, SizeLimits) {
  // Base64 turns 65536 bytes into 87384 characters, so a record with all three contents at the
  // limit needs 262152 for them and stays within the 524288 allowed for a backup.
  const std::string full(kResolvConfMaxBytes, 'n');
  const std::string over(kResolvConfMaxBytes + 1, 'o');

  // A target of exactly the limit is taken and put back.
  WriteFile(target_, full, 0644);
  ASSERT_THAT(Apply(kTunnelDNS), IsOk());
  ASSERT_THAT(Restore(), IsOk());
  EXPECT_EQ(ReadFile(target_), full);

  // One byte more is refused before anything is written.
  WriteFile(target_, over, 0644);
  EXPECT_THAT(Apply(kTunnelDNS), HasError("resolv.conf exceeds size limit"));
  EXPECT_EQ(ReadFile(target_), over);
  // The target is read and measured before a backup is saved, so a refusal at this point leaves no
  // record behind.
  EXPECT_FALSE(Exists(backup_));

  // New content: the limit is allowed, one more is refused.
  WriteFile(target_, kOriginal, 0644);
  EXPECT_THAT(Apply(over), HasError("resolv.conf content exceeds size limit"));
  EXPECT_EQ(ReadFile(target_), kOriginal);
  EXPECT_FALSE(Exists(backup_));
  ASSERT_THAT(Apply(full), IsOk());
  EXPECT_EQ(ReadFile(target_), full);

  // Empty content empties the file.
  ASSERT_THAT(Apply(""), IsOk());
  EXPECT_EQ(StatOf(target_).st_size, 0);
  // Two applies lie between the original and this restore, one at the size limit and one empty;
  // the original comes back because neither replaced it in the record.
  ASSERT_THAT(Restore(), IsOk());
  EXPECT_EQ(ReadFile(target_), kOriginal);
}

TEST_F(ResolvConf, ArgumentsAndContext) {
  const std::string invalid = "invalid internal resolv.conf command";
  const std::string paths = "resolv.conf and backup must be distinct absolute paths";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The number of arguments depends on the command, and the command name is matched with its case.
  // Paths are compared after cleaning: "etc//x/../resolv.conf/" becomes "etc/resolv.conf" and so
  // equals the target, even though no directory x exists.
  const Case cases[] = {
      {{}, invalid},
      {{"apply"}, invalid},
      {{"apply", target_, backup_}, invalid},
      {{"apply", target_, backup_, "x", "y"}, invalid},
      {{"restore", target_, backup_, "x"}, invalid},
      {{"restore", target_}, invalid},
      {{"APPLY", target_, backup_, "x"}, invalid},
      {{"remove", target_, backup_}, invalid},
      {{"apply", "etc/resolv.conf", backup_, "x"}, paths},
      {{"restore", target_, "state/backup"}, paths},
      {{"restore", target_, target_}, paths},
      {{"apply", target_, dir_.Sub("etc/./resolv.conf"), "x"}, paths},
      {{"apply", target_, dir_.Sub("etc//x/../resolv.conf/"), "x"}, paths},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(runResolvConf(base::Background(), c.args), HasError(c.error)) << ::testing::PrintToString(c.args);
  }

  // The context is cancelled before the call, so the operation has to notice it before it saves a
  // backup or touches the target.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto canceled = runResolvConf(ctx, {"apply", target_, backup_, kTunnelDNS});
  ASSERT_FALSE(canceled.ok());
  EXPECT_TRUE(base::Is(canceled.error(), base::Code::kCanceled));
  EXPECT_FALSE(Exists(backup_));
  EXPECT_EQ(ReadFile(target_), kOriginal);
}

TEST_F(ResolvConf, TargetKinds) {
  // Missing.
  ASSERT_EQ(::unlink(target_.c_str()), 0);
  auto missing = Apply(kTunnelDNS);
  EXPECT_THAT(missing, HasError("open resolv.conf: open " + target_ + ": No such file or directory"));
  // The system error code stays reachable through the added message text, so callers can tell a
  // missing file from other failures.
  EXPECT_TRUE(!missing.ok() && base::IsErrno(missing.error(), ENOENT));
  EXPECT_FALSE(Exists(backup_));

  // A pipe opens but is not a file.
  ASSERT_EQ(::mkfifo(target_.c_str(), 0644), 0);
  // Nothing holds the other end of the pipe, so getting an error back at all shows that opening it
  // does not block.
  EXPECT_THAT(Apply(kTunnelDNS), HasError("resolv.conf must be a regular file or symbolic link"));
  ASSERT_EQ(::unlink(target_.c_str()), 0);

  // A link to a pipe.
  const std::string fifo = dir_.Sub("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(::symlink(fifo.c_str(), target_.c_str()), 0);
  // The wording differs from the plain pipe above: there the path itself is of the wrong kind,
  // here the link is acceptable and the file behind it is not.
  EXPECT_THAT(Apply(kTunnelDNS), HasError("resolv.conf target must be a regular file"));
  ASSERT_EQ(::unlink(target_.c_str()), 0);

  // A directory cannot be opened for writing.
  ASSERT_EQ(::mkdir(target_.c_str(), 0755), 0);
  // Only the start of the message is given, so the system's own reason after the last colon is
  // left open.
  EXPECT_THAT(Apply(kTunnelDNS), HasErrorContaining("open resolv.conf: open " + target_ + ": "));
  EXPECT_FALSE(Exists(backup_));
}

// The real /etc/resolv.conf, which the sandbox bind-mounts from a private
// file: a bind-mounted file cannot be replaced by rename, so this also shows
// that the rewrite happens in place.
TEST(PrivilegedResolvConf, RealPathApplyReapplyRestore) {
  TALVORO_REQUIRE_SANDBOX();
  const std::string target = "/etc/resolv.conf";
  // Only ever the sandbox's private file.
  ASSERT_NE(ReadFile("/proc/self/mountinfo").find(" /etc/resolv.conf "), std::string::npos)
      << "/etc/resolv.conf is not a private mount here";
  TempDir state;
  const std::string backup = state.Sub("netops/resolv.conf.backup");
  // This is the first change made to the file, so it must stay behind the mount check above;
  // without that check, the test could alter the machine's own name resolution settings.
  SetTimes(target, 1690000000, 987654321);
  const std::string original = ReadFile(target);
  const struct stat before = StatOf(target);

  ASSERT_THAT(runResolvConf(base::Background(), {"apply", target, backup, kTunnelDNS}), IsOk());
  EXPECT_EQ(ReadFile(target), kTunnelDNS);
  ASSERT_THAT(runResolvConf(base::Background(), {"apply", target, backup, kTunnelDNS2}), IsOk());
  EXPECT_EQ(ReadFile(target), kTunnelDNS2);
  EXPECT_EQ(StatOf(target).st_ino, before.st_ino);

  ASSERT_THAT(runResolvConf(base::Background(), {"restore", target, backup}), IsOk());
  EXPECT_EQ(ReadFile(target), original);
  const struct stat after = StatOf(target);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_mtim.tv_sec, 1690000000);
  // The fraction set above was 987654321, and the last three digits are lost because a restore
  // works in whole microseconds.
  EXPECT_EQ(after.st_mtim.tv_nsec, 987654000);
  EXPECT_FALSE(Exists(backup));
}

}  // namespace
}  // namespace talvoro::netops
