// Device identity: the two identifiers of this installation kept in the
// user's "device.json", derived from the machine id when there is one, with
// the runtime facts rebuilt at every load, and the validation of any Info.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "device/info.h"

namespace talvoro::device {

inline constexpr size_t kMaxIdentityFileBytes = 16384;
inline constexpr int kDevType = 23;
inline constexpr int kNetType = 6;

// <user configuration directory>/talvoro/device.json.
base::Result<std::string> DefaultIdentityPath();

// Loads the identity at `path` (empty: the default path), creating it when
// missing, and rewrites it with fresh runtime facts. On error nothing is
// returned.
base::Result<Info> LoadOrCreate(const std::string& path, std::string_view clientVersion);

// The record with both identifiers normalized, or the first fault:
// "invalid devuuid: ...", "invalid installdevkey: ...",
// "invalid devtype: N", "nettype is required".
base::Result<Info> Normalize(const Info& info);

// An identifier for display: the first four bytes, "..." and the last four
// of the trimmed text; "****" for eight bytes or fewer.
std::string RedactID(std::string_view text);

// ---- internal steps, declared for the package's tests ----

// The machine id files, in the order they are tried.
const std::vector<std::string>& defaultMachineIDSources();

// LoadOrCreate with the machine id taken from `machineIDSources`.
base::Result<Info> loadOrCreate(const std::string& path, std::string_view clientVersion,
                                const std::vector<std::string>& machineIDSources);

// Trimmed and lower-cased; exactly 32 characters 0-9a-f, else
// "must be 32 lowercase hex characters".
base::Result<std::string> normalizeID(std::string_view text);

// The first 16 bytes of SHA-256(prefix + purpose + "-v1:" + machineID) as
// 32 lower-case hexadecimal characters.
std::string stableMachineID(std::string_view purpose, std::string_view machineID);

// The first source whose content passes normalizeID, normalized; nullopt
// when none does.
std::optional<std::string> readMachineID(const std::vector<std::string>& sources);

// 16 random bytes as 32 lower-case hexadecimal characters.
base::Result<std::string> randomID();

struct IdentityIDs {
  std::string DevUUID;
  std::string InstallDevKey;
};
// Derived from the machine id when there is one, random otherwise.
base::Result<IdentityIDs> newIdentityIDs(const std::vector<std::string>& machineIDSources);

// LC_ALL, else LANG (trimmed): "en" for empty, "C" and "POSIX"; otherwise
// the text before the first ".".
std::string currentLanguage();

// The local zone's offset from UTC now, in whole hours toward zero, plus 24.
int androidStyleTimezone();
// The same for an offset in seconds east of UTC.
int androidStyleTimezoneForOffset(long offsetSeconds);

// The processor architecture name sent as machinemode ("amd64", "arm64",
// "386", "arm", ...).
std::string_view machineMode();

Info buildRuntimeInfo(std::string_view clientVersion, const std::string& devUUID, const std::string& installDevKey);

// Refuses symbolic links, non-regular files and any permission for group or
// others, with the "device identity file ..." messages.
base::Result<void> validateIdentityFileInfo(const struct stat& st);
base::Result<Info> load(const std::string& path);
base::Result<void> save(const std::string& path, const Info& info);

}  // namespace talvoro::device
