/*
 * Covers the manifest from its JSON text to the files on disk: strict parsing, size limits,
 * signature checking, validation, path joining, hashing and the full verification run. Most tests
 * walk a table in which an empty error text means success. Small helpers build valid entries, so a
 * case spells out just what it changes. Files are made in temporary directories, and reads that
 * could block run in a child process with a time limit.
 */
#include "supplychain/manifest.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "base/strings.h"
#include "supplychain/testing/signer.h"
#include "tests/testing.h"

namespace talvoro::supplychain {
namespace {

using ::talvoro::testing::HasError;
using ::talvoro::testing::HasErrorContaining;
using ::talvoro::testing::IsOk;
using ::talvoro::testing::TempDir;
using ::talvoro::testing::WriteFile;
using testing::Ed25519Signer;

constexpr char kHelloDigest[] = "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";  // "hello\n"

// EXPECT is used because gtest's ASSERT macros cannot return from a function that yields a value.
std::string Cwd() {
  char buf[PATH_MAX];
  EXPECT_NE(getcwd(buf, sizeof buf), nullptr);
  return buf;
}

// The defaults describe a file holding "hello\n" with no size to compare and no need to be
// executable. Tests set further members on the returned entry.
File Entry(std::string name, std::string target, std::string path, std::string sha256 = kHelloDigest) {
  return File{std::move(name), std::move(target), std::move(path), std::move(sha256), 0, false};
}

// Supplies the accepted format, so a manifest built here fails validation because of its files or
// because a test altered it.
Manifest Of(std::vector<File> files) { return Manifest{kManifestFormat, "1", std::move(files)}; }

std::string Text(const Manifest& m) { return base::Encode(ToJson(m)); }

// ---- parsing ----

TEST(ParseManifest, ReadsEveryMember) {
  // The digests "AB" and "cd" are far too short to validate, which shows that parsing takes them
  // as plain text. The second entry leaves out size and executable and must come back with 0 and
  // false.
  const std::string text = R"({"format":"talvoro_runtime_dependencies_v1","version":"2026.12",
    "files":[{"name":"xray","target":"amd64","path":"bin/xray","sha256":"AB","size":42,"executable":true},
             {"name":"tun2socks","target":"arm64","path":"t","sha256":"cd"}]})";
  auto m = ParseManifest(text, "m.json");
  ASSERT_THAT(m, IsOk());
  Manifest want{kManifestFormat,
                "2026.12",
                {File{"xray", "amd64", "bin/xray", "AB", 42, true}, File{"tun2socks", "arm64", "t", "cd", 0, false}}};
  EXPECT_EQ(*m, want);
  // Written back it reads the same.
  EXPECT_EQ(*ParseManifest(Text(want), "again"), want);
}

TEST(ParseManifest, IsStrict) {
  // The one-entry document most trailing-data cases build on: white space around it is accepted,
  // while a second document, a letter or a stray bracket behind it is not.
  const std::string good =
      R"({"format":"talvoro_runtime_dependencies_v1","files":[{"name":"x","target":"amd64","path":"x","sha256":"00"}]})";
  struct Case {
    std::string text;
    std::string error;  // "" for success; else a part of the message
  };
  const Case cases[] = {
      {good, ""},
      {good + "\n", ""},
      {"\t " + good + " \r\n\n", ""},
      {R"({"format":"talvoro_runtime_dependencies_v1","comment":"hi","files":[]})", R"(json: unknown field "comment")"},
      {R"({"files":[{"name":"x","target":"amd64","path":"x","sha256":"00","mode":"0755"}]})",
       R"(json: unknown field "mode")"},
      // Keys match exactly.
      {R"({"Format":"talvoro_runtime_dependencies_v1"})", R"(json: unknown field "Format")"},
      {good + good, "manifest contains trailing data: m.json"},
      {good + "\n{}", "manifest contains trailing data: m.json"},
      {good + " x", "manifest contains trailing data: m.json"},
      {good + "]", "manifest contains trailing data: m.json"},
      {R"({"format":1})", "json: cannot unmarshal number into Manifest.format of type string"},
      {R"({"files":[{"size":1.5}]})", "json: cannot unmarshal number into File.size of type integer"},
      {R"({"files":[{"size":"5"}]})", "json: cannot unmarshal string into File.size of type integer"},
      {R"({"files":[{"executable":"yes"}]})", "json: cannot unmarshal string into File.executable of type bool"},
      {R"({"files":{}})", "json: cannot unmarshal object into Manifest.files of type array"},
      {R"([1,2])", "json: cannot unmarshal array into Manifest"},
      {R"({"format":)", "json: "},
      {"", "json: "},
  };
  for (const Case& c : cases) {
    auto m = ParseManifest(c.text, "m.json");
    if (c.error.empty()) {
      EXPECT_THAT(m, IsOk()) << c.text;
    } else {
      // Only part of the message is compared, so the cut-off and empty inputs can ask for no more
      // than the "json: " prefix.
      EXPECT_THAT(m, HasErrorContaining(c.error)) << c.text;
    }
  }
}

TEST(LoadManifestBytes, ReadsUpToTheLimitExactly) {
  TempDir dir;
  const std::string json = Text(Of({Entry("xray", "amd64", "xray")}));
  // White space may follow the document, so blanks can fill the file to the limit without changing
  // what it means.
  const std::string atLimit = json + std::string(kMaxManifestBytes - json.size(), ' ');
  ASSERT_EQ(atLimit.size(), 1048576u);
  WriteFile(dir.Sub("limit.json"), atLimit);
  auto loaded = LoadManifestBytes(dir.Sub("limit.json"));
  ASSERT_THAT(loaded, IsOk());
  // The filling must come back too: the signature covers the bytes as read, not the parsed
  // manifest.
  EXPECT_EQ(loaded->bytes, atLimit);
  EXPECT_EQ(loaded->manifest.Files.size(), 1u);

  // One more blank would parse just as well, so only the size can be the reason for this refusal.
  WriteFile(dir.Sub("over.json"), atLimit + " ");
  EXPECT_THAT(LoadManifestBytes(dir.Sub("over.json")),
              HasError("manifest exceeds 1048576 bytes: " + dir.Sub("over.json")));

  EXPECT_THAT(LoadManifestBytes(dir.Sub("missing.json")),
              HasError("open " + dir.Sub("missing.json") + ": No such file or directory"));
  // Loading passes the path on as the manifest's name, which is why the parse error carries it.
  WriteFile(dir.Sub("trailing.json"), json + "\n" + json);
  EXPECT_THAT(LoadManifestBytes(dir.Sub("trailing.json")),
              HasError("manifest contains trailing data: " + dir.Sub("trailing.json")));
}

// ---- signature ----

TEST(LoadDetachedSignature, ReadsUpToTheLimitExactly) {
  TempDir dir;
  // The loader returns the text without decoding it, so a run of one letter will do.
  const std::string atLimit(kMaxSignatureBytes, 'A');
  WriteFile(dir.Sub("limit.sig"), atLimit);
  EXPECT_EQ(*LoadDetachedSignature(dir.Sub("limit.sig")), atLimit);
  WriteFile(dir.Sub("over.sig"), atLimit + "A");
  EXPECT_THAT(LoadDetachedSignature(dir.Sub("over.sig")),
              HasError("signature file exceeds 4096 bytes: " + dir.Sub("over.sig")));
  // Errors other than the size limit keep their own wording.
  EXPECT_THAT(LoadDetachedSignature(dir.Sub("none.sig")), HasErrorContaining("No such file or directory"));
}

TEST(DecodeBase64, PaddedThenUnpadded) {
  struct Case {
    std::string text;
    std::string want;   // decoded bytes when ok
    std::string error;  // "" for success
  };
  // Offsets count from 0: in "aGVsbG8*" the star is at 7, and in "aGVs bG8h" the blank is at 4,
  // refused where a line break would be skipped. The lone "a" is faulted at 1, the end of its
  // text.
  const Case cases[] = {
      {"aGVsbG8=", "hello", ""},
      {"aGVsbG8", "hello", ""},
      {"aGVsbG8h", "hello!", ""},
      // Wrapped the way encoders write long output.
      {"aGVs\nbG8h\r\n", "hello!", ""},
      {"", "", "signature is empty"},
      {"aGVsbG8*", "", "invalid base64 signature: illegal base64 data at input byte 7"},
      {"aGVsbG8==", "", "invalid base64 signature: illegal base64 data at input byte 7"},
      {"a", "", "invalid base64 signature: illegal base64 data at input byte 1"},
      {"aGVs bG8h", "", "invalid base64 signature: illegal base64 data at input byte 4"},
  };
  for (const Case& c : cases) {
    auto got = decodeBase64(c.text, "signature");
    if (c.error.empty()) {
      ASSERT_THAT(got, IsOk()) << c.text;
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      EXPECT_THAT(got, HasError(c.error)) << c.text;
    }
  }
}

TEST(VerifyDetachedSignature, ChecksKeySignatureAndBytes) {
  // The second signer lends just its public key, a well-formed key that does not belong to the
  // signature.
  Ed25519Signer signer, other;
  const std::string manifest = Text(Of({Entry("xray", "amd64", "xray")}));
  const std::string sig = base::Base64Encode(signer.Sign(manifest));
  const std::string key = base::Base64Encode(signer.PublicKey());
  // The 64 signature bytes encode to 88 characters ending in "==", and the 32 key bytes to 44
  // ending in "=", so both have padding to strip.
  std::string unpaddedSig = sig;
  while (unpaddedSig.back() == '=') unpaddedSig.pop_back();
  std::string unpaddedKey = key;
  while (unpaddedKey.back() == '=') unpaddedKey.pop_back();
  // Had there been no padding to remove, the unpadded case below would repeat the padded one and
  // prove nothing.
  ASSERT_NE(unpaddedSig, sig);
  ASSERT_NE(unpaddedKey, key);
  std::string tampered = manifest;
  // Flips a single bit in the middle; the length stays the same, so nothing but the signature
  // check can notice.
  tampered[tampered.size() / 2] ^= 0x01;

  struct Case {
    std::string name;
    std::string bytes, signature, publicKey;
    std::string error;  // "" for success
  };
  // The wrapped signature is split into 76 and 12 characters. The key of " \n" becomes empty by
  // trimming, and "not base64!" fails at its blank, byte 3. The short key and signature are valid
  // base64, so they reach the size checks.
  const Case cases[] = {
      {"padded", manifest, sig, key, ""},
      {"unpadded, white space around", manifest, "\n " + unpaddedSig + "\n", " " + unpaddedKey + "\t\n", ""},
      {"wrapped at 76 columns", manifest, sig.substr(0, 76) + "\n" + sig.substr(76) + "\n", key, ""},
      {"one byte changed", tampered, sig, key, "manifest signature verification failed"},
      {"other key", manifest, sig, base::Base64Encode(other.PublicKey()), "manifest signature verification failed"},
      {"empty bytes", "", sig, key, "manifest bytes are empty"},
      {"empty key", manifest, sig, " \n", "public key is empty"},
      {"empty signature", manifest, "", key, "signature is empty"},
      {"31-byte key", manifest, sig, base::Base64Encode(signer.PublicKey().substr(0, 31)),
       "invalid public key size: got 31 want 32"},
      {"63-byte signature", manifest, base::Base64Encode(signer.Sign(manifest).substr(0, 63)), key,
       "invalid signature size: got 63 want 64"},
      {"bad key text", manifest, sig, "not base64!", "invalid base64 public key: illegal base64 data at input byte 3"},
  };
  for (const Case& c : cases) {
    auto got = VerifyDetachedSignature(c.bytes, c.signature, c.publicKey);
    if (c.error.empty()) {
      EXPECT_THAT(got, IsOk()) << c.name;
    } else {
      EXPECT_THAT(got, HasError(c.error)) << c.name;
    }
  }
}

// ---- validation ----

TEST(ValidateManifest, StopsAtTheFirstFault) {
  // Builds a fresh valid manifest of two entries for each case and applies one change to it, so
  // cases cannot affect one another.
  auto with = [](auto change) {
    Manifest m = Of({Entry("xray", "amd64", "xray"), Entry("tun2socks", "amd64", "tun2socks")});
    change(m);
    return m;
  };
  struct Case {
    Manifest manifest;
    std::string error;  // "" for success
  };
  // Changes to Files[1] must be reported as files[1], which also shows that the valid entry before
  // it was passed over. The upper-case digest and the name "a.B_c-9" must both be accepted.
  const Case cases[] = {
      {with([](Manifest&) {}), ""},
      {with(
           [](Manifest& m) { m.Files[0].SHA256 = "5891B5B522D5DF086D0FF0B110FBD9D21BB4FC7163AF34D08286A2E846F6BE03"; }),
       ""},
      {with([](Manifest& m) { m.Files[1].Name = "a.B_c-9"; }), ""},
      {with([](Manifest& m) { m.Format = "talvoro_runtime_dependencies_v2"; }),
       R"(unsupported dependency manifest format: "talvoro_runtime_dependencies_v2")"},
      {with([](Manifest& m) { m.Format = ""; }), R"(unsupported dependency manifest format: "")"},
      {with([](Manifest& m) { m.Files.clear(); }), "dependency manifest has no files"},
      {with([](Manifest& m) { m.Files[0].Name = "xray bin"; }), R"(files[0] has invalid name: "xray bin")"},
      {with([](Manifest& m) { m.Files[1].Name = ""; }), R"(files[1] has invalid name: "")"},
      {with([](Manifest& m) { m.Files[1].Name = "x\n"; }), R"(files[1] has invalid name: "x\n")"},
      {with([](Manifest& m) { m.Files[0].Target = "amd64/x"; }), R"(files[0] has invalid target: "amd64/x")"},
      // Name first, then target, path, size and digest.
      {with([](Manifest& m) {
         // Both members are wrong on purpose, the target being set first; the message must still
         // be about the name.
         m.Files[0].Target = "";
         m.Files[0].Name = "?";
       }),
       R"(files[0] has invalid name: "?")"},
      {with([](Manifest& m) {
         // The path is checked before the size, so the negative size goes unmentioned.
         m.Files[1].Path = "";
         m.Files[1].Size = -1;
       }),
       "files[1] missing path"},
      {with([](Manifest& m) {
         // An empty digest would fail as well, but the size comes before it.
         m.Files[0].Size = -1;
         m.Files[0].SHA256 = "";
       }),
       "files[0] has negative size"},
      {with([](Manifest& m) { m.Files[0].SHA256 += "0"; }), "files[0] has invalid sha256 length"},
      {with([](Manifest& m) { m.Files[1].SHA256 = std::string(63, 'a') + "g"; }),
       "files[1] has invalid sha256: hex: invalid byte: U+0067 'g'"},
  };
  for (const Case& c : cases) {
    auto got = validateManifest(c.manifest);
    if (c.error.empty()) {
      EXPECT_THAT(got, IsOk()) << Text(c.manifest);
    } else {
      EXPECT_THAT(got, HasError(c.error)) << Text(c.manifest);
    }
  }
}

TEST(SafeJoin, StaysInsideTheRoot) {
  struct Case {
    std::string root, path;
    std::string want;   // joined path when ok
    std::string error;  // "" for success
  };
  // A relative root is made absolute from the working directory, so the expected paths for "rt"
  // and "." start with it.
  const std::string cwd = Cwd();
  // A path may step up as long as it stays below the root: "a/../xray" is fine, while "a/.." comes
  // back to the root itself and is refused like ".". Roots are cleaned as well, so a trailing
  // slash or a detour through ".." leaves no trace in the result.
  const Case cases[] = {
      {"/opt/rt", "xray", "/opt/rt/xray", ""},
      {"/opt/rt", "./xray", "/opt/rt/xray", ""},
      {"/opt/rt/", "bin//./xray", "/opt/rt/bin/xray", ""},
      {"/opt/rt", "a/../xray", "/opt/rt/xray", ""},
      {"/opt/./rt/../rt", "xray", "/opt/rt/xray", ""},
      {"/", "usr/bin/xray", "/usr/bin/xray", ""},
      {"rt", "xray", cwd + "/rt/xray", ""},
      {".", "xray", cwd + "/xray", ""},
      {"/opt/rt", "../xray", "", "path traversal is not allowed: ../xray"},
      {"/opt/rt", "a/../../x", "", "path traversal is not allowed: a/../../x"},
      {"/opt/rt", "..", "", "path traversal is not allowed: .."},
      {"/opt/rt", ".", "", "path traversal is not allowed: ."},
      {"/opt/rt", "a/..", "", "path traversal is not allowed: a/.."},
      {"/opt/rt", "", "", "path traversal is not allowed: "},
      {"/opt/rt", "/usr/bin/xray", "", "absolute paths are not allowed: /usr/bin/xray"},
      {"/opt/rt", "//xray", "", "absolute paths are not allowed: //xray"},
  };
  for (const Case& c : cases) {
    auto got = safeJoin(c.root, c.path);
    if (c.error.empty()) {
      ASSERT_THAT(got, IsOk()) << c.root << " " << c.path;
      EXPECT_EQ(*got, c.want) << c.root << " " << c.path;
    } else {
      EXPECT_THAT(got, HasError(c.error)) << c.root << " " << c.path;
    }
  }
}

// ---- files on disk ----

TEST(FileSHA256, StreamsWholeFiles) {
  TempDir dir;
  WriteFile(dir.Sub("empty"), "");
  // An empty file ends at the first read, so this is the digest of no input at all.
  EXPECT_EQ(*fileSHA256(dir.Sub("empty")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  WriteFile(dir.Sub("hello"), "hello\n");
  EXPECT_EQ(*fileSHA256(dir.Sub("hello")), kHelloDigest);
  // Several reads' worth, ending in a partial one.
  std::string big;
  // Grows to at least 3 MiB and 17 bytes, which takes four or more reads of up to 1 MiB. The
  // changing numbers make a skipped, repeated or swapped chunk alter the digest.
  for (size_t i = 0; big.size() < (3u << 20) + 17; ++i) big += std::to_string(i * 2654435761u);
  WriteFile(dir.Sub("big"), big);
  // The expected digest comes from hashing the string in one piece, independent of the chunked
  // reading.
  EXPECT_EQ(*fileSHA256(dir.Sub("big")), base::Sha256Hex(big));
  EXPECT_THAT(fileSHA256(dir.Sub("missing")), HasErrorContaining("No such file or directory"));
  // The temporary directory itself serves as a path that exists but is no regular file.
  EXPECT_THAT(fileSHA256(dir.path().string()), HasError("not a regular file: " + dir.path().string()));
}

// Runs `step` in a child process with a time limit and returns the text it
// produced, so that a read that blocks fails the test instead of hanging it.
std::string TextWithin(const std::function<std::string()>& step) {
  // The pipe carries the text from the child to the parent, and its closing tells the parent that
  // the child is done.
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return "";
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string text = step();
    ssize_t ignored = write(fds[1], text.data(), text.size());
    (void)ignored;
    // Leaves at once, so the child runs neither the remaining tests nor the exit handlers it
    // inherited from the parent.
    _exit(0);
  }
  // While the parent kept its own copy of the write end open, its read would never see the end of
  // the text.
  close(fds[1]);
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    // Worked out anew each round, so the 10 seconds bound the whole wait and not each single poll.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    // The test for zero or less comes first because poll takes a negative timeout as waiting
    // without limit.
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) == 0) {
      ADD_FAILURE() << "did not return within 10 s";
      // Without the kill, waitpid below would wait for a child that is stuck.
      kill(pid, SIGKILL);
      break;
    }
    char buf[512];
    ssize_t n = read(fds[0], buf, sizeof buf);
    // 0 means the child has closed its end, normally by exiting, and the text is complete.
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  // Collects the child on both ways out of the loop, so no zombie process is left behind.
  waitpid(pid, nullptr, 0);
  return text;
}

TEST(VerifyFile, NeverReadsAnythingButARegularFile) {
  TempDir dir;
  const std::string fifo = dir.Sub("xray");
  // No one writes to this FIFO, so a plain blocking open for reading would hang on it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0755), 0);
  // /dev/zero would never end; the link inside the root is followed to it.
  ASSERT_EQ(symlink("/dev/zero", dir.Sub("zero").c_str()), 0);
  for (const std::string& path : {fifo, dir.Sub("zero")}) {
    EXPECT_EQ(TextWithin([&] { return base::ErrorText(verifyFile(path, Entry("xray", "amd64", "xray"))); }),
              "not a regular file: " + path);
    // Called directly as well, because verifyFile makes its own check first and would hide a
    // missing one in fileSHA256.
    EXPECT_EQ(TextWithin([&] { return base::ErrorText(fileSHA256(path)); }), "not a regular file: " + path);
  }
}

TEST(VerifyFile, ChecksSizeModeAndDigest) {
  TempDir dir;
  // "hello\n" and "hellO\n" are both 6 bytes long, so the file "other" passes the size check and
  // differs in its digest alone. "exec" has the owner's execute bit and no other.
  WriteFile(dir.Sub("plain"), "hello\n", 0644);
  WriteFile(dir.Sub("exec"), "hello\n", 0744);
  WriteFile(dir.Sub("other"), "hellO\n", 0755);
  auto entry = [](int64_t size, bool executable, std::string digest = kHelloDigest) {
    File f = Entry("xray", "amd64", "xray", std::move(digest));
    f.Size = size;
    f.Executable = executable;
    return f;
  };
  struct Case {
    std::string file;
    File entry;
    std::string error;  // "" for success
  };
  // The size of 7 with executable set is wrong twice for "plain", and the size must be reported. A
  // wanted digest in upper case matches, and is quoted as written when it does not.
  const Case cases[] = {
      {"plain", entry(0, false), ""},
      {"plain", entry(6, false), ""},
      {"plain", entry(0, false, base::ToUpperASCII(kHelloDigest)), ""},
      {"exec", entry(6, true), ""},
      {"plain", entry(5, false), "size mismatch: got 6 want 5"},
      {"plain", entry(7, true), "size mismatch: got 6 want 7"},
      {"plain", entry(6, true), "file is not executable: " + dir.Sub("plain")},
      {"other", entry(6, true, base::ToUpperASCII(kHelloDigest)),
       "sha256 mismatch: got " + base::Sha256Hex("hellO\n") + " want " + base::ToUpperASCII(kHelloDigest)},
      {"missing", entry(0, false), "stat " + dir.Sub("missing") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    auto got = verifyFile(dir.Sub(c.file), c.entry);
    if (c.error.empty()) {
      EXPECT_THAT(got, IsOk()) << c.file;
    } else {
      EXPECT_THAT(got, HasError(c.error)) << c.file;
    }
  }
}

TEST(Verify, SelectsByTargetAndReportsEveryBadFile) {
  TempDir dir;
  // The root is a subdirectory, which leaves room beside it for a file that lies outside.
  const std::string root = dir.Sub("rt");
  ASSERT_THAT(base::MkdirAll(root + "/bin", 0755), IsOk());
  WriteFile(root + "/bin/xray-1.8", "hello\n", 0755);
  // Links inside the root are followed.
  ASSERT_EQ(symlink("bin/xray-1.8", (root + "/xray").c_str()), 0);
  // The right content without an execute bit, while its entry below asks for one.
  WriteFile(root + "/tun2socks", "hello\n", 0644);
  WriteFile(root + "/legacy", "bye\n", 0755);
  // Content and mode are in order here, so only the path rule can refuse this file.
  WriteFile(dir.Sub("outside"), "hello\n", 0755);

  // The "./" must be gone from the reported path, which names the link itself and not the file it
  // leads to.
  File xray = Entry("xray", "amd64", "./xray");
  xray.Executable = true;
  File tun = Entry("tun2socks", "amd64", "tun2socks");
  tun.Executable = true;
  // Goes into bin and then up twice, which cleans to "../outside".
  File escape = Entry("outside", "amd64", "bin/../../outside");
  File legacy = Entry("legacy", "amd64", "legacy");
  File armXray = Entry("xray", "arm64", "bin/xray-1.8");
  const Manifest m = Of({xray, tun, escape, legacy, armXray});

  // Every amd64 entry is examined; the escaping one yields no result.
  Verification all = Verify(root, m, "amd64");
  EXPECT_EQ(all.results, (std::vector<Result>{{"xray", "amd64", root + "/xray", true},
                                              {"tun2socks", "amd64", root + "/tun2socks", false},
                                              {"legacy", "amd64", root + "/legacy", false}}));
  ASSERT_TRUE(all.error.has_value());
  // Failures appear in manifest order, with the refused path standing between two files that were
  // examined. Each line starts with target and name.
  EXPECT_EQ(all.error->message(), "amd64/tun2socks: file is not executable: " + root +
                                      "/tun2socks\n"
                                      "amd64/outside: path traversal is not allowed: bin/../../outside\n"
                                      "amd64/legacy: sha256 mismatch: got " +
                                      base::Sha256Hex("bye\n") + " want " + kHelloDigest);

  Verification arm = Verify(root, m, "arm64");
  EXPECT_EQ(arm.results, (std::vector<Result>{{"xray", "arm64", root + "/bin/xray-1.8", true}}));
  // The faulty amd64 entries must leave no trace here. The message is read only if the check
  // fails, which is when there is an error to read.
  EXPECT_FALSE(arm.error.has_value()) << arm.error->message();

  // Without a target every entry is verified.
  Verification every = Verify(root, m, "");
  // Five entries less the escaping one, which leaves no result.
  EXPECT_EQ(every.results.size(), 4u);
  EXPECT_EQ(every.results.back(), (Result{"xray", "arm64", root + "/bin/xray-1.8", true}));

  // No match for the target is an error, not an empty success.
  Verification none = Verify(root, m, "riscv64");
  EXPECT_TRUE(none.results.empty());
  ASSERT_TRUE(none.error.has_value());
  EXPECT_EQ(none.error->message(), "no manifest entries for target: riscv64");

  // Only refused entries for the target: they do not count as selected.
  Verification refused = Verify(root, Of({escape}), "amd64");
  EXPECT_TRUE(refused.results.empty());
  ASSERT_TRUE(refused.error.has_value());
  // The refusal is reported first, followed by the complaint that nothing was selected.
  EXPECT_EQ(refused.error->message(),
            "amd64/outside: path traversal is not allowed: bin/../../outside\n"
            "no manifest entries for target: amd64");
}

// The faulty entry comes second, yet the sound first one gets no result either, since the whole
// manifest is validated before the disk is touched. Had the missing root been examined, the error
// would be about stat.
TEST(Verify, InvalidManifestExaminesNothing) {
  Manifest m = Of({Entry("xray", "amd64", "xray"), Entry("bad name", "amd64", "y")});
  Verification v = Verify("/nonexistent", m, "");
  EXPECT_TRUE(v.results.empty());
  ASSERT_TRUE(v.error.has_value());
  EXPECT_EQ(v.error->message(), R"(files[1] has invalid name: "bad name")");
}

TEST(Verify, EmptyRootIsTheWorkingDirectory) {
  Verification v = Verify("", Of({Entry("x", "amd64", "talvoro-no-such-file")}), "");
  ASSERT_EQ(v.results.size(), 1u);
  // A file that does not exist still yields a result, and its path shows which directory the empty
  // root stood for.
  EXPECT_EQ(v.results[0].Path, Cwd() + "/talvoro-no-such-file");
  EXPECT_FALSE(v.results[0].OK);
  ASSERT_TRUE(v.error.has_value());
  // The "stat" prefix shows that the failure came from the first look at the file, before any
  // attempt to open it.
  EXPECT_EQ(v.error->message(), "amd64/x: stat " + Cwd() + "/talvoro-no-such-file: No such file or directory");
}

}  // namespace
}  // namespace talvoro::supplychain
