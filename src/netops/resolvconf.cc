#include "netops/resolvconf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/crypto.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "base/rfc3339.h"
#include "netops/store.h"

namespace talvoro::netops {

using base::Error;
using base::Json;
using base::Ok;
using base::Result;

namespace {

constexpr std::string_view kConflictReplacedWhileOpening =
    "resolv.conf recovery conflict: target replaced while opening";
constexpr std::string_view kConflictWhileSaving =
    "resolv.conf recovery conflict: changed while saving backup; backup retained";
constexpr std::string_view kCorruptBackup = "incomplete or corrupt resolv.conf backup";
// The name of a backup being saved, before it replaces the backup.
constexpr std::string_view kBackupTempPattern = ".resolvconf-";

base::WallClock::time_point modTime(const struct stat& st) {
  auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return base::WallClock::time_point(std::chrono::duration_cast<base::WallClock::duration>(since));
}

// Sets the access and modification times of the open file, to the
// microsecond.
Result<void> setFileTimes(int fd, base::WallClock::time_point t, std::string_view name) {
  auto micros = std::chrono::floor<std::chrono::microseconds>(t.time_since_epoch());
  auto secs = std::chrono::floor<std::chrono::seconds>(micros);
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(secs.count());
  ts.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(micros - secs).count());
  struct timespec times[2] = {ts, ts};
  if (::futimens(fd, times) != 0) return Error::PathErrno(errno, "chtimes", name);
  return Ok();
}

}  // namespace

// Read by ObjectReader for the identity members.
Result<void> FromJson(const Json& value, resolvFileIdentity& out) {
  base::ObjectReader reader(value, "resolvFileIdentity");
  reader.Get("device", out.Device)
      .Get("inode", out.Inode)
      .Get("mode", out.Mode)
      .Get("uid", out.UID)
      .Get("gid", out.GID);
  return reader.Finish();
}

namespace {

Json identityJson(const resolvFileIdentity& id) {
  Json out = Json::object();
  out["device"] = id.Device;
  out["inode"] = id.Inode;
  out["mode"] = id.Mode;
  out["uid"] = id.UID;
  out["gid"] = id.GID;
  return out;
}

Json bytesJson(const std::optional<std::string>& data) {
  if (!data) return Json(nullptr);
  return Json(base::Base64Encode(*data));
}

// A []byte member: absent or null leaves nullopt, a string is base64.
Result<std::optional<std::string>> decodeBytes(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) {
    return base::Errorf("json: cannot unmarshal {} into resolvConfBackup.{} of type []byte", base::JsonTypeName(*it),
                        key);
  }
  TRY_ASSIGN(std::string data, base::Base64Decode(it->get<std::string>()));
  return std::optional<std::string>(std::move(data));
}

Result<resolvConfBackup> decodeBackup(std::string_view text) {
  TRY_ASSIGN(Json doc, base::DecodeOne(text));
  resolvConfBackup record;
  std::string modified;
  base::ObjectReader reader(doc, "resolvConfBackup");
  reader.Get("version", record.Version)
      .Get("path", record.Path)
      .Get("link", record.Link)
      .Get("resolved", record.Resolved)
      .Get("path_identity", record.PathIdentity)
      .Get("target_identity", record.TargetIdentity)
      .Get("modified", modified)
      .Get("original_sha256", record.OriginalHash);
  TRY(reader.Finish());
  if (doc.is_object()) {
    TRY_ASSIGN(record.Original, decodeBytes(doc, "original"));
    TRY_ASSIGN(record.Before, decodeBytes(doc, "before"));
    TRY_ASSIGN(record.After, decodeBytes(doc, "after"));
  }
  if (!modified.empty()) {
    TRY_ASSIGN(record.Modified, base::ParseRFC3339(modified));
  } else {
    // Not set: the check below refuses the record.
    record.Modified = base::WallClock::time_point::min();
  }
  return record;
}

bool validBackup(const resolvConfBackup& r) {
  auto fits = [](const std::optional<std::string>& data) {
    return data.has_value() && data->size() <= kResolvConfMaxBytes;
  };
  return r.Version == 1 && r.Path.starts_with("/") && r.Resolved.starts_with("/") && r.PathIdentity.Inode != 0 &&
         r.TargetIdentity.Inode != 0 && r.Modified != base::WallClock::time_point::min() && fits(r.Original) &&
         fits(r.Before) && fits(r.After) && r.OriginalHash == base::Sha256Hex(*r.Original);
}

}  // namespace

resolvFileIdentity resolvIdentity(const struct stat& st) {
  resolvFileIdentity id;
  id.Device = static_cast<uint64_t>(st.st_dev);
  id.Inode = static_cast<uint64_t>(st.st_ino);
  uint32_t mode = static_cast<uint32_t>(st.st_mode & 0777);
  if (st.st_mode & S_ISUID) mode |= kResolvModeSetuid;
  if (st.st_mode & S_ISGID) mode |= kResolvModeSetgid;
  if (st.st_mode & S_ISVTX) mode |= kResolvModeSticky;
  if (S_ISLNK(st.st_mode)) mode |= kResolvModeSymlink;
  id.Mode = mode;
  id.UID = static_cast<uint32_t>(st.st_uid);
  id.GID = static_cast<uint32_t>(st.st_gid);
  return id;
}

Result<resolvConfBackup> inspectResolvConf(const std::string& path, int fd) {
  resolvConfBackup record;
  record.Path = base::CleanPath(path);
  TRY_ASSIGN(struct stat pathInfo, base::Lstat(record.Path));
  if (!S_ISREG(pathInfo.st_mode) && !S_ISLNK(pathInfo.st_mode)) {
    return Error("resolv.conf must be a regular file or symbolic link");
  }
  if (S_ISLNK(pathInfo.st_mode)) {
    TRY_ASSIGN(record.Link, base::ReadLink(record.Path));
  }
  TRY_ASSIGN(record.Resolved, base::RealPath(record.Path));
  TRY_ASSIGN(struct stat fileInfo, base::Fstat(fd, record.Path));
  if (!S_ISREG(fileInfo.st_mode)) return Error("resolv.conf target must be a regular file");
  TRY_ASSIGN(struct stat followed, base::Stat(record.Path));
  if (followed.st_dev != fileInfo.st_dev || followed.st_ino != fileInfo.st_ino) {
    return Error(std::string(kConflictReplacedWhileOpening));
  }
  record.PathIdentity = resolvIdentity(pathInfo);
  record.TargetIdentity = resolvIdentity(fileInfo);
  record.Modified = modTime(fileInfo);
  return record;
}

Result<std::string> readResolvData(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return Error::Errno(errno, "seek resolv.conf");
  auto data = base::ReadAtMost(fd, kResolvConfMaxBytes, "resolv.conf");
  if (!data.ok() && base::Is(data.error(), base::Code::kTooLarge)) {
    return Error("resolv.conf exceeds size limit");
  }
  return data;
}

std::string encodeResolvConfBackup(const resolvConfBackup& r) {
  Json out = Json::object();
  out["version"] = r.Version;
  out["path"] = r.Path;
  base::SetOmitEmpty(out, "link", r.Link);
  out["resolved"] = r.Resolved;
  out["path_identity"] = identityJson(r.PathIdentity);
  out["target_identity"] = identityJson(r.TargetIdentity);
  out["modified"] = base::FormatRFC3339Nano(r.Modified);
  out["original"] = bytesJson(r.Original);
  out["original_sha256"] = r.OriginalHash;
  out["before"] = bytesJson(r.Before);
  out["after"] = bytesJson(r.After);
  return base::Encode(out);
}

Result<std::optional<resolvConfBackup>> loadResolvConfBackup(const std::string& path) {
  auto info = base::Lstat(path);
  if (!info.ok()) {
    if (base::IsErrno(info.error(), ENOENT)) return std::optional<resolvConfBackup>();
    return info.error();
  }
  const Error badFile("invalid resolv.conf backup type, permissions or size");
  if (!S_ISREG(info->st_mode) || (info->st_mode & 077) != 0 ||
      info->st_size > static_cast<off_t>(kResolvConfBackupMaxBytes)) {
    return badFile;
  }
  // O_NOFOLLOW: what is read is the file just checked, not a link put in
  // its place since.
  TRY_ASSIGN(base::UniqueFd fd, base::OpenFile(path, O_RDONLY | O_NOFOLLOW));
  auto text = base::ReadAtMost(fd.get(), kResolvConfBackupMaxBytes, path);
  if (!text.ok()) {
    if (base::Is(text.error(), base::Code::kTooLarge)) return badFile;
    return text.error();
  }
  auto record = decodeBackup(*text);
  if (!record.ok()) return base::Wrap(record.error(), "invalid resolv.conf backup");
  if (!validBackup(*record)) return Error(std::string(kCorruptBackup));
  return std::optional<resolvConfBackup>(std::move(record).value());
}

Result<void> saveResolvConfBackup(const std::string& path, const resolvConfBackup& record) {
  std::string data = encodeResolvConfBackup(record);
  TRY(base::MkdirAll(base::DirName(path), 0700));
  return base::WriteFileAtomic(path, data, kBackupTempPattern, 0600);
}

bool sameResolvIdentity(const resolvConfBackup& a, const resolvConfBackup& b) {
  return a.Path == b.Path && a.Link == b.Link && a.Resolved == b.Resolved && a.PathIdentity == b.PathIdentity &&
         a.TargetIdentity == b.TargetIdentity;
}

bool resolvWriteMatches(std::string_view current, std::string_view before, std::string_view after) {
  if (current == after) return true;
  if (current.size() < before.size() || current.size() > std::max(before.size(), after.size())) {
    return false;
  }
  if (current.size() > before.size()) return after.starts_with(current);
  // Same length as before: some prefix has been overwritten with `after`
  // and the rest is still `before`.
  size_t agreeFrom = current.size();
  while (agreeFrom > 0 && current[agreeFrom - 1] == before[agreeFrom - 1]) --agreeFrom;
  size_t common = 0;
  size_t limit = std::min(current.size(), after.size());
  while (common < limit && current[common] == after[common]) ++common;
  return common >= agreeFrom;
}

Result<void> setResolvConfBackupAside(const std::string& backupPath) {
  const std::string aside = backupPath + std::string(kResolvConfConflictSuffix);
  if (::rename(backupPath.c_str(), aside.c_str()) != 0) return Error::PathErrno(errno, "rename", backupPath);
  if (::chmod(aside.c_str(), 0600) != 0) return Error::PathErrno(errno, "chmod", aside);
  return syncStateDirectory(backupPath);
}

namespace {

// What the target looks like now: its identity and content.
struct resolvTarget {
  base::UniqueFd fd;
  resolvConfBackup identity;
  std::string content;
};

Result<resolvTarget> openResolvTarget(const std::string& target) {
  auto opened = base::OpenFile(target, O_RDWR);
  if (!opened.ok()) return base::Wrap(opened.error(), "open resolv.conf");
  resolvTarget out;
  out.fd = std::move(opened).value();
  TRY_ASSIGN(out.identity, inspectResolvConf(target, out.fd.get()));
  TRY_ASSIGN(out.content, readResolvData(out.fd.get()));
  return out;
}

// Whether the target is no longer the file of the daemon's last write, or
// holds something that write never put there: another program (a network
// manager, a DHCP client, the boot) has made it its own.
bool replacedOrRewritten(const resolvConfBackup& backup, const resolvTarget& now) {
  return !sameResolvIdentity(backup, now.identity) ||
         !resolvWriteMatches(now.content, backup.Before.value_or(""), backup.After.value_or(""));
}

}  // namespace

Result<void> runResolvConf(const base::Context& ctx, const std::vector<std::string>& args) {
  bool apply = !args.empty() && args[0] == "apply" && args.size() == 4;
  bool restore = !args.empty() && args[0] == "restore" && args.size() == 3;
  if (!apply && !restore) return Error("invalid internal resolv.conf command");
  TRY(ctx.Err());

  const std::string& targetArg = args[1];
  const std::string& backupArg = args[2];
  if (!targetArg.starts_with("/") || !backupArg.starts_with("/") ||
      base::CleanPath(targetArg) == base::CleanPath(backupArg)) {
    return Error("resolv.conf and backup must be distinct absolute paths");
  }
  const std::string target = base::CleanPath(targetArg);
  const std::string backupPath = base::CleanPath(backupArg);

  TRY_ASSIGN(std::optional<resolvConfBackup> loaded, loadResolvConfBackup(backupPath));
  // Nothing to restore; only the temporary of a first backup that a crash
  // cut short may be there.
  if (restore && !loaded) return clearState(backupPath, kBackupTempPattern);

  auto opened = openResolvTarget(target);
  if (!opened.ok()) {
    // Gone, or swapped while it was being opened: either way the file at
    // the path is no longer the one the daemon wrote.
    bool gone = base::IsErrno(opened.error(), ENOENT);
    bool swapped = opened.error().message() == kConflictReplacedWhileOpening;
    if (restore && (gone || swapped)) return setResolvConfBackupAside(backupPath);
    return opened.error();
  }
  resolvTarget current = std::move(opened).value();

  // A file that another program replaced or rewrote since the daemon's last
  // write is that program's. A restore never overwrites it: the backup
  // (whose original is older than what that program wrote) is kept aside for
  // inspection, and the restore is done. An apply adopts what is there now
  // as the content to restore later (the newest outside content, recorded
  // before the write below) and puts its own content back.
  //
  // A path that now leads elsewhere (a link re-pointed or swapped) is not
  // another content of the same file but another file: its content is
  // written over like the file's was, and the record goes on describing the
  // original, which the swap's content never replaces.
  bool swapped = false;
  if (loaded && replacedOrRewritten(*loaded, current)) {
    if (restore) return setResolvConfBackupAside(backupPath);
    swapped = loaded->Link != current.identity.Link || loaded->Resolved != current.identity.Resolved;
    if (swapped) {
      loaded->Path = current.identity.Path;
      loaded->Link = current.identity.Link;
      loaded->Resolved = current.identity.Resolved;
      loaded->PathIdentity = current.identity.PathIdentity;
      loaded->TargetIdentity = current.identity.TargetIdentity;
    } else {
      loaded.reset();
    }
  }

  if (apply && loaded && !swapped && loaded->After == args[3] && current.content == args[3]) {
    // Already in place, as the backup records: writing again would change
    // nothing but the file's time (and wake whoever watches it).
    return Ok();
  }

  resolvConfBackup record;
  if (loaded) {
    record = std::move(*loaded);
  } else {
    record = current.identity;
    record.Version = 1;
    record.Original = current.content;
    record.OriginalHash = base::Sha256Hex(current.content);
  }

  std::string desired = apply ? args[3] : record.Original.value_or("");
  if (desired.size() > kResolvConfMaxBytes) return Error("resolv.conf content exceeds size limit");

  record.Before = current.content;
  record.After = desired;
  TRY(saveResolvConfBackup(backupPath, record));
  // From here a crash leaves a backup that describes the write below.
  TRY(ctx.Err());

  int fd = current.fd.get();
  TRY_ASSIGN(resolvConfBackup again, inspectResolvConf(target, fd));
  TRY_ASSIGN(std::string contentAgain, readResolvData(fd));
  if (!sameResolvIdentity(record, again) || contentAgain != current.content) {
    // Written by someone else at this very moment: theirs as well.
    if (restore) return setResolvConfBackupAside(backupPath);
    return Error(std::string(kConflictWhileSaving));
  }
  TRY(ctx.Err());

  // In place through the open file: the inode, owner and mode stay, and a
  // symbolic link at the path stays a link to the same file.
  TRY(base::WriteFullyAt(fd, desired, 0, target));
  if (::ftruncate(fd, static_cast<off_t>(desired.size())) != 0) {
    return Error::PathErrno(errno, "truncate", target);
  }
  if (restore) TRY(setFileTimes(fd, record.Modified, target));
  TRY(base::SyncFd(fd, target));
  TRY(base::CloseFd(current.fd, target));
  TRY(ctx.Err());

  if (apply) return Ok();
  return clearState(backupPath, kBackupTempPattern);
}

}  // namespace talvoro::netops
