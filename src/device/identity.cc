// Device identity file: load, create, rebuild and save.
#include "device/identity.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/user_dirs.h"

#ifndef TALVORO_DEVICE_ID_PREFIX
#error "TALVORO_DEVICE_ID_PREFIX must be defined by the build"
#endif

namespace talvoro::device {

using base::Error;
using base::Errorf;
using base::Result;

namespace {

// Part of the hashed text in stableMachineID: a build with another prefix derives other
// identifiers from the same machine. Identifiers already stored in a file are kept as they are.
constexpr std::string_view kIDPrefix = TALVORO_DEVICE_ID_PREFIX;
constexpr std::string_view kFileLabel = "device identity file";
// Machine id files are 33 bytes; anything much longer is not one.
constexpr size_t kMaxMachineIDFileBytes = 4096;

}  // namespace

Result<std::string> DefaultIdentityPath() {
  TRY_ASSIGN(std::string dir, base::UserConfigDir());
  return base::JoinPath(base::JoinPath(dir, "talvoro"), "device.json");
}

Result<std::string> normalizeID(std::string_view text) {
  // Trimming removes the newline that ends a machine id file, turning 33 bytes into 32. A UUID
  // written with dashes has 36 characters and is refused.
  std::string id = base::ToLowerASCII(base::TrimSpace(text));
  bool ok = id.size() == 32;
  for (char c : id) ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!ok) return Error("must be 32 lowercase hex characters");
  return id;
}

Result<Info> Normalize(const Info& info) {
  // Starts as a full copy, so fields without a check pass through unchanged. The order of the
  // checks decides which fault is reported when there are several.
  Info out = info;
  auto devUUID = normalizeID(info.DevUUID);
  if (!devUUID.ok()) return Wrap(devUUID.error(), "invalid devuuid");
  auto installDevKey = normalizeID(info.InstallDevKey);
  if (!installDevKey.ok()) return Wrap(installDevKey.error(), "invalid installdevkey");
  if (info.DevType != kDevType) return Errorf("invalid devtype: {}", info.DevType);
  if (info.NetType == 0) return Error("nettype is required");
  out.DevUUID = std::move(devUUID).value();
  out.InstallDevKey = std::move(installDevKey).value();
  return out;
}

std::string RedactID(std::string_view text) { return base::RedactSecret(base::TrimSpace(text)); }

const std::vector<std::string>& defaultMachineIDSources() {
  static const std::vector<std::string> sources = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
  return sources;
}

std::string stableMachineID(std::string_view purpose, std::string_view machineID) {
  std::string input;
  // The purpose goes into the hash so that one machine id yields two different identifiers. For
  // "devuuid" the text is the prefix, then "devuuid-v1:", then the id. Changing any part changes
  // the result for newly created files.
  input.append(kIDPrefix).append(purpose).append("-v1:").append(machineID);
  base::Sha256Digest digest = base::Sha256(input);
  // Half of the 32-byte digest gives 32 hexadecimal characters, the form normalizeID accepts.
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), 16));
}

std::optional<std::string> readMachineID(const std::vector<std::string>& sources) {
  for (const std::string& source : sources) {
    auto content = base::ReadFileAtMost(source, kMaxMachineIDFileBytes);
    // A missing, unreadable or malformed source is no error: the next one is tried, and with none
    // left the caller falls back to random identifiers.
    if (!content.ok()) continue;
    if (auto id = normalizeID(*content); id.ok()) return std::move(id).value();
  }
  return std::nullopt;
}

Result<std::string> randomID() { return base::RandomHex(16); }

Result<IdentityIDs> newIdentityIDs(const std::vector<std::string>& machineIDSources) {
  // Both identifiers come from the same origin. Derived ones come out the same again if the
  // identity file is deleted; random ones last only as long as the file that stores them.
  if (std::optional<std::string> machineID = readMachineID(machineIDSources)) {
    return IdentityIDs{stableMachineID("devuuid", *machineID), stableMachineID("installdevkey", *machineID)};
  }
  IdentityIDs ids;
  TRY_ASSIGN(ids.DevUUID, randomID());
  TRY_ASSIGN(ids.InstallDevKey, randomID());
  return ids;
}

std::string currentLanguage() {
  auto env = [](const char* name) {
    const char* value = std::getenv(name);
    // getenv gives null for an unset variable, which is treated like an empty one.
    return std::string(base::TrimSpace(value == nullptr ? "" : value));
  };
  std::string lang = env("LC_ALL");
  if (lang.empty()) lang = env("LANG");
  // LC_ALL wins whenever it is not blank, so LC_ALL=C gives "en" even when LANG names another
  // language.
  if (lang.empty() || lang == "C" || lang == "POSIX") return "en";
  // "de_DE.UTF-8" becomes "de_DE". Without a dot, find returns npos and the whole text is kept.
  return lang.substr(0, lang.find('.'));
}

// UTC gives 24. An offset of 19800 seconds (5:30 east) gives 5 + 24 = 29, and -12600 (3:30 west)
// gives -3 + 24 = 21, because integer division drops the fraction toward zero.
int androidStyleTimezoneForOffset(long offsetSeconds) { return static_cast<int>(offsetSeconds / 3600 + 24); }

int androidStyleTimezone() {
  std::time_t now = std::time(nullptr);
  struct tm local {};
  // When the local time cannot be worked out the zone counts as UTC, so callers need not handle an
  // error.
  if (localtime_r(&now, &local) == nullptr) return androidStyleTimezoneForOffset(0);
  return androidStyleTimezoneForOffset(local.tm_gmtoff);
}

// Chosen while compiling, so it names the architecture the program was built for: a 32-bit x86
// build reports "386" on a 64-bit processor as well.
std::string_view machineMode() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#elif defined(__mips__) && defined(__LP64__)
  // 64-bit MIPS defines __mips__ too, so this branch has to come before the plain one.
  return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? "mips64le" : "mips64";
#elif defined(__mips__)
  return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? "mipsle" : "mips";
#else
  return "unknown";
#endif
}

// Only the identifiers come from the caller, and they are not checked here; save does that before
// anything is written. The other fields are worked out anew, so edits to them in the stored file
// do not survive the next start.
Info buildRuntimeInfo(std::string_view clientVersion, const std::string& devUUID, const std::string& installDevKey) {
  Info info;
  info.DevUUID = devUUID;
  std::string_view version = base::TrimSpace(clientVersion);
  info.ClientVersion = version.empty() ? "unknown" : std::string(version);
  info.OSVersion = "linux";
  info.DevType = kDevType;
  info.NetType = kNetType;
  info.Language = currentLanguage();
  info.MachineMode = std::string(machineMode());
  info.InstallDevKey = installDevKey;
  info.Manufactory = "linux";
  info.Timezone = androidStyleTimezone();
  return info;
}

Result<void> validateIdentityFileInfo(const struct stat& st) { return base::ValidateUserFileInfo(st, kFileLabel); }

// Returns the record as stored, without normalizing it. loadOrCreate checks the identifiers
// itself, so its errors can say that the stored ones are at fault.
Result<Info> load(const std::string& path) {
  // Checked before and after opening: no link, a regular file, private.
  TRY_ASSIGN(std::string content, base::ReadUserFile(path, kFileLabel, kMaxIdentityFileBytes));
  TRY_ASSIGN(base::Json doc, base::DecodeOne(content));
  Info info;
  TRY(FromJson(doc, info));
  return info;
}

Result<void> save(const std::string& path, const Info& info) {
  // Used only as a check: the normalized copy is dropped and `info` is written as given. An
  // invalid record stops here, before the disk is touched.
  TRY(Normalize(info));
  // A file already at the path must pass the same check as one being loaded. Lstat does not follow
  // links, so a symbolic link is refused instead of replaced. Only "not found" lets a first save
  // go on.
  if (auto existing = base::Lstat(path); existing.ok()) {
    TRY(validateIdentityFileInfo(*existing));
  } else if (!Is(existing.error(), base::Code::kNotFound)) {
    return existing.error();
  }
  TRY(base::MkdirAll(base::DirName(path), 0700));
  const std::string text = base::Encode(ToJson(info), {.indent = 2, .escape_html = false});
  TRY(base::WriteFileAtomic(path, text, ".device-*.tmp", 0600));
  // A mode given at creation is subject to the umask, while chmod sets it exactly.
  if (::chmod(path.c_str(), 0600) != 0) return Error::PathErrno(errno, "chmod", path);
  // Looks at the path once more, so success means that what is there now passes the check that the
  // next save will make.
  TRY_ASSIGN(struct stat written, base::Lstat(path));
  return validateIdentityFileInfo(written);
}

Result<Info> loadOrCreate(const std::string& path, std::string_view clientVersion,
                          const std::vector<std::string>& machineIDSources) {
  std::string resolved = path;
  if (resolved.empty()) {
    TRY_ASSIGN(resolved, DefaultIdentityPath());
  }

  Result<Info> stored = load(resolved);
  if (!stored.ok()) {
    // Only a missing file leads to new identifiers. One that cannot be read, parsed or accepted is
    // reported and left alone, so a damaged file or wrong permissions never silently change the
    // device's identity.
    if (!Is(stored.error(), base::Code::kNotFound)) return std::move(stored).error();
    TRY_ASSIGN(IdentityIDs ids, newIdentityIDs(machineIDSources));
    Info info = buildRuntimeInfo(clientVersion, ids.DevUUID, ids.InstallDevKey);
    TRY(save(resolved, info));
    return info;
  }
  // Stored identifiers in upper case or with spaces around them are accepted, and the save below
  // writes them back in normalized form.
  auto devUUID = normalizeID(stored->DevUUID);
  if (!devUUID.ok()) return Wrap(devUUID.error(), "stored device identity has invalid devuuid");
  auto installDevKey = normalizeID(stored->InstallDevKey);
  if (!installDevKey.ok()) return Wrap(installDevKey.error(), "stored device identity has invalid installdevkey");
  Info info = buildRuntimeInfo(clientVersion, *devUUID, *installDevKey);
  // Happens on every call, even when nothing changed, so a directory that cannot be written makes
  // the call fail although the identity was read.
  TRY(save(resolved, info));
  return info;
}

Result<Info> LoadOrCreate(const std::string& path, std::string_view clientVersion) {
  return loadOrCreate(path, clientVersion, defaultMachineIDSources());
}

}  // namespace talvoro::device
