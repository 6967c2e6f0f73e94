// The runtime dependency manifest: the external programs shipped beside the
// system (Xray, tun2socks, the legacy runtime), each with its processor
// target, its path under the runtime directory and its SHA-256 digest. The
// manifest is read strictly, optionally checked against a detached Ed25519
// signature, validated, and then every selected file is verified on disk.
// Nothing here modifies the disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace talvoro::supplychain {

inline constexpr char kManifestFormat[] = "talvoro_runtime_dependencies_v1";
inline constexpr size_t kMaxManifestBytes = 1048576;
inline constexpr size_t kMaxSignatureBytes = 4096;
inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kSignatureSize = 64;

// One listed file. Members in JSON key order.
struct File {
  std::string Name;         // "name"
  std::string Target;       // "target"
  std::string Path;         // "path", relative to the runtime directory
  std::string SHA256;       // "sha256", 64 hexadecimal characters, either case
  int64_t Size = 0;         // "size", left out when 0; 0 means not checked
  bool Executable = false;  // "executable", left out when false

  friend bool operator==(const File&, const File&) = default;
};

struct Manifest {
  std::string Format;       // "format"
  std::string Version;      // "version", left out when empty
  std::vector<File> Files;  // "files"

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// One verified entry (in memory only).
struct Result {
  std::string Name;
  std::string Target;
  std::string Path;  // the joined path that was examined
  bool OK = false;

  friend bool operator==(const Result&, const Result&) = default;
};

// Strict: a key not listed above is an error, at any level.
base::Result<void> FromJson(const base::Json& json, File& file);
base::Result<void> FromJson(const base::Json& json, Manifest& manifest);
base::Json ToJson(const File& file);
base::Json ToJson(const Manifest& manifest);

struct LoadedManifest {
  Manifest manifest;
  std::string bytes;  // the file exactly as read, for the signature check
};

// Reads at most kMaxManifestBytes from the file and parses them.
base::Result<LoadedManifest> LoadManifestBytes(const std::string& path);
// One JSON object, strictly decoded, followed by nothing but white space.
// `name` labels the trailing-data message.
base::Result<Manifest> ParseManifest(std::string_view bytes, std::string_view name);
// The signature file's text as read (at most kMaxSignatureBytes).
base::Result<std::string> LoadDetachedSignature(const std::string& path);
// Plain Ed25519 over the exact manifest bytes; the signature and public key
// are base64 texts (padded or not, surrounding white space ignored).
base::Result<void> VerifyDetachedSignature(std::string_view manifestBytes, std::string_view signature,
                                           std::string_view publicKey);

struct Verification {
  std::vector<Result> results;
  // Every recorded failure, one per line in the order met; nullopt when
  // every selected entry verified.
  std::optional<base::Error> error;
};

// Validates the manifest, then verifies each entry whose target equals
// `target` (every entry when `target` is empty) under `root` ("." when
// empty). One bad file does not stop the others.
Verification Verify(const std::string& root, const Manifest& manifest, const std::string& target);

// ---- the steps of the operations above, exposed for tests ----

// Decodes standard base64, padded and else unpadded. Line breaks inside the
// text are skipped, as in the wrapped output of the usual encoders.
base::Result<std::string> decodeBase64(std::string_view text, std::string_view label);
base::Result<void> validateManifest(const Manifest& manifest);
// `relative` joined to the absolute form of `root`, refused when it is
// absolute or leads outside the root. Lexical only: symbolic links inside
// the root are followed when the file is examined.
base::Result<std::string> safeJoin(const std::string& root, const std::string& relative);
base::Result<void> verifyFile(const std::string& path, const File& entry);
// 64 lower-case hexadecimal characters. The file is hashed as a stream and
// must be a regular file; nothing else (a FIFO, a device) is ever read.
base::Result<std::string> fileSHA256(const std::string& path);

}  // namespace talvoro::supplychain
