// Loading, signature checking, validation and on-disk verification of the
// runtime dependency manifest.
#include "supplychain/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/strings.h"

namespace talvoro::supplychain {

namespace {

// Large enough that the per-read cost vanishes behind hashing, small enough
// to stay a fixed, modest part of the process's memory.
constexpr size_t kHashChunk = 1 << 20;

// ^[A-Za-z0-9._-]+$
bool validLabel(std::string_view text) {
  // Without this the loop would accept an empty text, since it has no character to object to.
  if (text.empty()) return false;
  for (char c : text) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Shared by verifyFile and fileSHA256, so both refuse a directory, FIFO or device with the same
// words.
base::Error notRegular(const std::string& path) { return base::Errorf("not a regular file: {}", path); }

// Works on the text of the path and does not ask whether it exists. An absolute path needs no
// working directory, so getcwd can fail the call for a relative one alone.
base::Result<std::string> absolutePath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return base::CleanPath(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return base::Error::Errno(errno, "getcwd");
  return base::JoinPath(buf, path);
}

}  // namespace

// ---- JSON ----

base::Result<void> FromJson(const base::Json& json, File& file) {
  // Members absent from the JSON keep the defaults of File, so a missing size reads as 0 and a
  // missing executable as false. Whether the values make sense is left to validateManifest.
  base::ObjectReader r(json, "File", base::ObjectReader::Keys::kExact, /*strict=*/true);
  r.Get("name", file.Name)
      .Get("target", file.Target)
      .Get("path", file.Path)
      .Get("sha256", file.SHA256)
      .Get("size", file.Size)
      .Get("executable", file.Executable);
  return r.Finish();
}

base::Result<void> FromJson(const base::Json& json, Manifest& manifest) {
  base::ObjectReader r(json, "Manifest", base::ObjectReader::Keys::kExact, /*strict=*/true);
  r.Get("format", manifest.Format).Get("version", manifest.Version).Get("files", manifest.Files);
  return r.Finish();
}

base::Json ToJson(const File& file) {
  base::Json j = base::Json::object();
  j["name"] = file.Name;
  j["target"] = file.Target;
  j["path"] = file.Path;
  j["sha256"] = file.SHA256;
  // Leaving out 0 and false loses nothing, because reading the entry back restores the same
  // defaults.
  base::SetOmitEmpty(j, "size", file.Size);
  base::SetOmitEmpty(j, "executable", file.Executable);
  return j;
}

base::Json ToJson(const Manifest& manifest) {
  base::Json j = base::Json::object();
  j["format"] = manifest.Format;
  base::SetOmitEmpty(j, "version", manifest.Version);
  base::Json files = base::Json::array();
  for (const File& f : manifest.Files) files.push_back(ToJson(f));
  // An empty list is written as null, not as [].
  j["files"] = manifest.Files.empty() ? base::Json(nullptr) : std::move(files);
  return j;
}

// ---- loading ----

base::Result<Manifest> ParseManifest(std::string_view bytes, std::string_view name) {
  // The decoder stops after the first JSON value and reports where it ended. That offset is what
  // lets the check below find a second document or stray text behind it.
  TRY_ASSIGN(base::Decoded decoded, base::DecodeFirst(bytes));
  Manifest manifest;
  TRY(FromJson(decoded.value, manifest));
  if (!base::OnlyWhitespaceAfter(bytes, decoded.end)) {
    return base::Errorf("manifest contains trailing data: {}", name);
  }
  return manifest;
}

base::Result<LoadedManifest> LoadManifestBytes(const std::string& path) {
  TRY_ASSIGN(base::UniqueFd fd, base::OpenFile(path, O_RDONLY));
  // The limit is applied while reading, so an oversized file is never held whole in memory.
  auto bytes = base::ReadAtMost(fd.get(), kMaxManifestBytes, path);
  if (!bytes.ok()) {
    // Reworded to name the limit and the file, but the kTooLarge code is kept so that callers can
    // still tell this case from other read failures.
    if (base::Is(bytes.error(), base::Code::kTooLarge)) {
      return base::Error(fmt::format("manifest exceeds {} bytes: {}", kMaxManifestBytes, path), base::Code::kTooLarge);
    }
    return std::move(bytes).error();
  }
  TRY_ASSIGN(Manifest manifest, ParseManifest(*bytes, path));
  // The bytes may be moved out here because parsing is finished and Manifest owns its strings
  // rather than pointing into the text.
  return LoadedManifest{std::move(manifest), std::move(*bytes)};
}

base::Result<std::string> LoadDetachedSignature(const std::string& path) {
  auto text = base::ReadFileAtMost(path, kMaxSignatureBytes);
  // Only the over-limit error gets its own wording; others, such as a missing file, are returned
  // as they came.
  if (!text.ok() && base::Is(text.error(), base::Code::kTooLarge)) {
    return base::Error(fmt::format("signature file exceeds {} bytes: {}", kMaxSignatureBytes, path),
                       base::Code::kTooLarge);
  }
  return text;
}

// ---- signature ----

base::Result<std::string> decodeBase64(std::string_view text, std::string_view label) {
  // An empty text is reported by its label here, instead of turning up later as a decoded size of
  // 0.
  if (text.empty()) return base::Errorf("{} is empty", label);
  std::string compact;
  compact.reserve(text.size());
  for (char c : text) {
    // Only line breaks are dropped; a blank inside the text still fails to decode. Offsets in
    // decoding errors therefore count characters of the compacted text.
    if (c != '\n' && c != '\r') compact.push_back(c);
  }
  auto padded = base::Base64Decode(compact, base::Base64Padding::kRequired);
  if (padded.ok()) return padded;
  // "aGVsbG8" fails the padded attempt for want of its "=" and decodes here to "hello". When both
  // attempts fail, the error of the padded one is reported.
  auto unpadded = base::Base64Decode(compact, base::Base64Padding::kNone);
  if (unpadded.ok()) return unpadded;
  return base::Wrap(padded.error(), fmt::format("invalid base64 {}", label));
}

base::Result<void> VerifyDetachedSignature(std::string_view manifestBytes, std::string_view signature,
                                           std::string_view publicKey) {
  if (manifestBytes.empty()) return base::Error("manifest bytes are empty");
  // The key is decoded and measured before the signature is looked at, so when both are bad the
  // message is about the key. Trimming comes first, which makes a key of blanks count as empty.
  TRY_ASSIGN(std::string key, decodeBase64(base::TrimSpace(publicKey), "public key"));
  if (key.size() != kPublicKeySize) {
    return base::Errorf("invalid public key size: got {} want {}", key.size(), kPublicKeySize);
  }
  TRY_ASSIGN(std::string sig, decodeBase64(base::TrimSpace(signature), "signature"));
  if (sig.size() != kSignatureSize) {
    return base::Errorf("invalid signature size: got {} want {}", sig.size(), kSignatureSize);
  }
  // Two different failures: an error means the check could not be carried out, while false means
  // it ran and the signature does not match these bytes and this key.
  TRY_ASSIGN(bool valid, base::VerifyEd25519(key, manifestBytes, sig));
  if (!valid) return base::Error("manifest signature verification failed");
  return base::Ok();
}

// ---- validation ----

base::Result<void> validateManifest(const Manifest& manifest) {
  // The format is settled before any entry is read, so a manifest of another format is refused for
  // that and not for some detail of its files.
  if (manifest.Format != kManifestFormat) {
    return base::Errorf("unsupported dependency manifest format: {}", base::Quote(manifest.Format));
  }
  if (manifest.Files.empty()) return base::Error("dependency manifest has no files");
  // Messages name an entry by its index, since the name itself may be the faulty part. The first
  // fault ends the check.
  for (size_t i = 0; i < manifest.Files.size(); ++i) {
    const File& f = manifest.Files[i];
    if (!validLabel(f.Name)) return base::Errorf("files[{}] has invalid name: {}", i, base::Quote(f.Name));
    if (!validLabel(f.Target)) {
      return base::Errorf("files[{}] has invalid target: {}", i, base::Quote(f.Target));
    }
    if (f.Path.empty()) return base::Errorf("files[{}] missing path", i);
    // verifyFile compares sizes above 0 alone, so a negative size let through here would silently
    // switch that comparison off.
    if (f.Size < 0) return base::Errorf("files[{}] has negative size", i);
    // Decoding alone would not do: a shorter text can be proper hexadecimal too. 64 characters
    // make the 32 bytes of a SHA-256 digest.
    if (f.SHA256.size() != 64) return base::Errorf("files[{}] has invalid sha256 length", i);
    if (auto hex = base::HexDecode(f.SHA256); !hex.ok()) {
      return base::Wrap(hex.error(), fmt::format("files[{}] has invalid sha256", i));
    }
  }
  return base::Ok();
}

base::Result<std::string> safeJoin(const std::string& root, const std::string& relative) {
  if (!relative.empty() && relative.front() == '/') {
    return base::Errorf("absolute paths are not allowed: {}", relative);
  }
  // Cleaning resolves the dots before they are judged: "a/../xray" becomes "xray" and is accepted,
  // "a/../../x" becomes "../x" and is refused.
  std::string cleaned = base::CleanPath(relative);
  // "." is the root itself, which is no file; an empty path ends up here as well. The test is for
  // "../" with its slash, so a name that merely begins with two dots, such as "..data", is
  // allowed.
  if (cleaned == "." || cleaned == ".." || cleaned.starts_with("../")) {
    return base::Errorf("path traversal is not allowed: {}", relative);
  }
  TRY_ASSIGN(std::string absRoot, absolutePath(root));
  std::string joined = base::JoinPath(absRoot, cleaned);
  // The cleaned path cannot climb out any more; this is the last word on it
  // all the same, should the cleaning above ever change.
  bool inside = absRoot == "/" ? joined.size() > 1
                               : joined.size() > absRoot.size() + 1 && joined.starts_with(absRoot) &&
                                     joined[absRoot.size()] == '/';
  // The slash comparison keeps "/opt/rt2/x" from passing as inside "/opt/rt". The root "/" has its
  // own rule because it already ends in the slash, so no second one follows it.
  if (!inside) return base::Errorf("path escapes root: {}", relative);
  return joined;
}

// ---- files ----

base::Result<std::string> fileSHA256(const std::string& path) {
  // Only a regular file is opened, and it is opened without blocking: a FIFO
  // or device put there between the check and the open is refused after the
  // open instead of hanging the read.
  TRY_ASSIGN(struct stat before, base::Stat(path));
  if (!S_ISREG(before.st_mode)) return notRegular(path);
  TRY_ASSIGN(base::UniqueFd fd, base::OpenFile(path, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  // Asks about the file actually opened, whatever the name may point to by now.
  TRY_ASSIGN(struct stat opened, base::Fstat(fd.get(), path));
  if (!S_ISREG(opened.st_mode)) return notRegular(path);
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  // A buffer of this size belongs on the heap rather than on the stack.
  auto buffer = std::make_unique<char[]>(kHashChunk);
  base::Sha256Hasher hasher;
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.get(), kHashChunk);
    if (n < 0) {
      // A signal cut the read short before any data arrived; nothing was hashed, so trying again
      // is correct.
      if (errno == EINTR) continue;
      return base::Error::PathErrno(errno, "read", path);
    }
    if (n == 0) break;
    // A read may return less than a full chunk, so just the n bytes received are hashed.
    hasher.Update(std::string_view(buffer.get(), static_cast<size_t>(n)));
  }
  base::Sha256Digest digest = hasher.Final();
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// The cheap checks on type, size and mode come before the whole file is read for its digest. The
// first one to fail is the one reported.
base::Result<void> verifyFile(const std::string& path, const File& entry) {
  TRY_ASSIGN(struct stat st, base::Stat(path));
  if (!S_ISREG(st.st_mode)) return notRegular(path);
  if (entry.Size > 0 && st.st_size != entry.Size) {
    return base::Errorf("size mismatch: got {} want {}", static_cast<int64_t>(st.st_size), entry.Size);
  }
  // One execute bit is enough, whether it is the owner's, the group's or the others': mode 0744
  // passes, 0644 does not.
  if (entry.Executable && (st.st_mode & 0111) == 0) {
    return base::Errorf("file is not executable: {}", path);
  }
  TRY_ASSIGN(std::string digest, fileSHA256(path));
  // The computed digest is lower case while the manifest may use either, so case is ignored.
  if (!base::EqualFoldASCII(digest, entry.SHA256)) {
    return base::Errorf("sha256 mismatch: got {} want {}", digest, entry.SHA256);
  }
  return base::Ok();
}

Verification Verify(const std::string& root, const Manifest& manifest, const std::string& target) {
  Verification out;
  // An invalid manifest ends the run before any file is touched, leaving the results empty.
  if (auto valid = validateManifest(manifest); !valid.ok()) {
    out.error = std::move(valid).error();
    return out;
  }
  const std::string dir = root.empty() ? "." : root;
  std::vector<base::Error> errors;
  size_t selected = 0;
  for (const File& f : manifest.Files) {
    if (!target.empty() && f.Target != target) continue;
    const std::string label = fmt::format("{}/{}", f.Target, f.Name);
    auto joined = safeJoin(dir, f.Path);
    if (!joined.ok()) {
      errors.push_back(base::Wrap(joined.error(), label));
      // A refused path yields an error but no result, and it does not count as selected.
      continue;
    }
    ++selected;
    auto verified = verifyFile(*joined, f);
    if (!verified.ok()) errors.push_back(base::Wrap(verified.error(), label));
    // Recorded for failures too, with OK false, so the caller sees which path was examined.
    out.results.push_back(Result{f.Name, f.Target, *joined, verified.ok()});
  }
  // Without this a misspelled target would match nothing, record no error and look like a success.
  if (!target.empty() && selected == 0) {
    errors.push_back(base::Errorf("no manifest entries for target: {}", target));
  }
  if (!errors.empty()) out.error = base::Join(errors);
  return out;
}

}  // namespace talvoro::supplychain
