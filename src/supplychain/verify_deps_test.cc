// kestova verify-deps as the user runs it: the built program, its printouts,
// messages and exit statuses.
#include "supplychain/verify_deps.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "supplychain/manifest.h"
#include "supplychain/testing/signer.h"
#include "tests/testing.h"

namespace talvoro::supplychain {
namespace {

using namespace std::chrono_literals;
using ::talvoro::testing::IsOk;
using ::talvoro::testing::TempDir;
using ::talvoro::testing::WriteFile;
using testing::Ed25519Signer;

// `status` stays -1 when the program could not be started or did not end. No case expects -1, so
// such a run also fails the comparison in the caller.
struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the built kestova with standard output and error kept apart, and
// kills it when it has not ended within 20 seconds.
ProgramRun RunKestova(const std::vector<std::string>& args) {
  TempDir dir;
  ProgramRun run;
  // The child writes to files rather than pipes, so it cannot block on a full pipe while this
  // process does nothing but wait for it. Both files are read back only once it has ended.
  auto out = base::OpenFile(dir.Sub("out"), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  auto err = base::OpenFile(dir.Sub("err"), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_THAT(out, IsOk());
  EXPECT_THAT(err, IsOk());
  if (!out.ok() || !err.ok()) return run;
  std::vector<std::string> argv = {::talvoro::testing::BuildPath("src/cmd/kestova/kestova")};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = base::Spawn({.argv = argv, .out = base::Stdio::Fd(out->get()), .err = base::Stdio::Fd(err->get())});
  EXPECT_THAT(child, IsOk());
  if (!child.ok()) return run;
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 20s);
  auto exited = child->Wait(ctx);
  // A timeout arrives here as a failed Wait. The run goes back with status -1 and both texts
  // empty, even if the child had printed something.
  if (!exited.ok()) {
    ADD_FAILURE() << "kestova did not end: " << exited.error().message();
    (void)child->Kill();
    return run;
  }
  run.status = exited->exit_code;
  run.out = ::talvoro::testing::ReadFile(dir.Sub("out"));
  run.err = ::talvoro::testing::ReadFile(dir.Sub("err"));
  return run;
}

// Sets up one root with two files, then manifests and signature files that depart from the good
// ones in known ways. The built program runs once per case, and its status and both outputs are
// compared with exact texts.
TEST(KestovaVerifyDeps, PrintoutsMessagesAndStatuses) {
  TempDir dir;
  const std::string root = dir.Sub("runtime");
  ASSERT_THAT(base::MkdirAll(root, 0755), IsOk());
  // The lengths matter further down: this file has 13 bytes and tun2socks has 18.
  WriteFile(root + "/xray", "xray program\n", 0755);
  WriteFile(root + "/tun2socks", "tun2socks program\n", 0744);
  const std::string xrayDigest = base::Sha256Hex("xray program\n");
  const std::string tunDigest = base::Sha256Hex("tun2socks program\n");

  // Writes `m` as JSON under the temporary directory and returns its path. The indented form puts
  // a space after each colon, which the search for the size text below relies on.
  auto write = [&](const std::string& name, const Manifest& m) {
    std::string path = dir.Sub(name);
    WriteFile(path, base::Encode(ToJson(m), {.indent = 2}) + "\n", 0644);
    return path;
  };
  // The good manifest also holds variations that must be accepted: an upper-case digest, a path
  // starting with "./", and a size of 0, which passes although tun2socks has 18 bytes.
  const Manifest good{kManifestFormat,
                      "1.0",
                      {File{"xray", "amd64", "./xray", base::ToUpperASCII(xrayDigest), 13, true},
                       File{"tun2socks", "amd64", "tun2socks", tunDigest, 0, true}}};
  const std::string manifest = write("deps.json", good);
  // Each entry has one fault: a path that leaves the root, a size of 5 for an 18-byte file, and
  // the digest of the other file. The first gives an error but no result line, as no file is
  // examined for it.
  const std::string bad = write("bad.json", Manifest{kManifestFormat,
                                                     "",
                                                     {File{"xray", "amd64", "../xray", xrayDigest, 0, false},
                                                      File{"tun2socks", "amd64", "tun2socks", tunDigest, 5, false},
                                                      File{"xray", "amd64", "xray", tunDigest, 0, false}}});
  const std::string trailing = dir.Sub("trailing.json");
  // A second JSON value follows a complete, valid manifest, so only the extra data can be the
  // cause of failure.
  WriteFile(trailing, ::talvoro::testing::ReadFile(manifest) + "{}\n");
  // The entries are those of the good manifest, which leaves the format string as the only reason
  // to refuse it.
  const std::string v2 = write("v2.json", Manifest{"talvoro_runtime_dependencies_v2", "", good.Files});

  Ed25519Signer signer;
  // The signature must cover the file exactly as written, including the newline that `write` adds,
  // so the bytes are read back from disk.
  const std::string bytes = ::talvoro::testing::ReadFile(manifest);
  const std::string sig = base::Base64Encode(signer.Sign(bytes));
  const std::string pubkey = base::Base64Encode(signer.PublicKey());
  WriteFile(dir.Sub("deps.sig"), sig + "\n");
  // 64 signature bytes encode to 88 characters ending in "==". The loop drops those two and leaves
  // 86.
  std::string unpadded = sig;
  while (unpadded.back() == '=') unpadded.pop_back();
  WriteFile(dir.Sub("unpadded.sig"), unpadded);
  // Newlines fill the file up to 4097 bytes, one over the limit: 88 characters of signature and
  // 4009 newlines. The signature itself is the good one, so the size alone decides.
  WriteFile(dir.Sub("big.sig"), sig + std::string(4097 - sig.size(), '\n'));
  // The signed manifest with one byte changed: the size it names would fail
  // too, but no file is examined.
  const std::string tampered = dir.Sub("tampered.json");
  std::string changed = bytes;
  // Without this check a missing text would go unnoticed: npos + 9 wraps around to 8, and the
  // change would land on an unrelated byte.
  ASSERT_NE(changed.find("\"size\": 13"), std::string::npos);
  // Offset 9 in the matched text is the "3" of 13, so the size becomes 14. The file stays valid
  // JSON and gets as far as the signature check.
  changed[changed.find("\"size\": 13") + 9] = '4';
  WriteFile(tampered, changed);

  // The lines come in manifest order, and the "./" of the first entry is gone from the printed
  // path.
  const std::string okLines = "dependency_check: xray target=amd64 ok=true path=" + root +
                              "/xray\n"
                              "dependency_check: tun2socks target=amd64 ok=true path=" +
                              root + "/tun2socks\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string out;
    // Empty with status 0, it demands that nothing was printed. Empty with status 2, as in the
    // last two cases, it means the text is not compared in the loop.
    std::string err;
  };
  // Cases without -root fall back to the current directory, which does no harm because they fail
  // before any dependency is examined. Only "bad entries" expects both result lines and an error,
  // since one bad entry does not stop the others from being checked.
  const Case cases[] = {
      {"unsigned, every target",
       {"verify-deps", "-manifest", manifest, "-root", root},
       0,
       okLines + "dependencies verified\n",
       ""},
      {"signed, one target",
       {"verify-deps", "--manifest=" + manifest, "-root", root, "-target", "amd64", "-sig", dir.Sub("deps.sig"),
        "-pubkey", pubkey},
       0,
       "manifest_signature: ok=true\n" + okLines + "dependencies verified\n",
       ""},
      {"unpadded signature and key",
       {"verify-deps", "-manifest", manifest, "-root", root, "-sig", dir.Sub("unpadded.sig"), "-pubkey",
        pubkey.substr(0, pubkey.find('='))},
       0,
       "manifest_signature: ok=true\n" + okLines + "dependencies verified\n",
       ""},
      {"global flags before the command",
       {"-socket", "/nonexistent.sock", "verify-deps", "-manifest", manifest, "-root", root},
       0,
       okLines + "dependencies verified\n",
       ""},
      {"tampered manifest",
       {"verify-deps", "-manifest", tampered, "-root", root, "-sig", dir.Sub("deps.sig"), "-pubkey", pubkey},
       1,
       "",
       "kestova: manifest signature verification failed\n"},
      {"signature file too large",
       {"verify-deps", "-manifest", manifest, "-root", root, "-sig", dir.Sub("big.sig"), "-pubkey", pubkey},
       1,
       "",
       "kestova: signature file exceeds 4096 bytes: " + dir.Sub("big.sig") + "\n"},
      {"31-byte key",
       {"verify-deps", "-manifest", manifest, "-root", root, "-sig", dir.Sub("deps.sig"), "-pubkey",
        base::Base64Encode(signer.PublicKey().substr(0, 31))},
       1,
       "",
       "kestova: invalid public key size: got 31 want 32\n"},
      {"no entries for the target",
       {"verify-deps", "-manifest", manifest, "-root", root, "-target", "arm64"},
       1,
       "",
       "kestova: no manifest entries for target: arm64\n"},
      {"bad entries, all reported",
       {"verify-deps", "-manifest", bad, "-root", root},
       1,
       "dependency_check: tun2socks target=amd64 ok=false path=" + root +
           "/tun2socks\n"
           "dependency_check: xray target=amd64 ok=false path=" +
           root + "/xray\n",
       "kestova: amd64/xray: path traversal is not allowed: ../xray\n"
       "amd64/tun2socks: size mismatch: got 18 want 5\n"
       "amd64/xray: sha256 mismatch: got " +
           xrayDigest + " want " + tunDigest + "\n"},
      {"wrong format",
       {"verify-deps", "-manifest", v2, "-root", root},
       1,
       "",
       "kestova: unsupported dependency manifest format: \"talvoro_runtime_dependencies_v2\"\n"},
      {"trailing data",
       {"verify-deps", "-manifest", trailing},
       1,
       "",
       "kestova: manifest contains trailing data: " + trailing + "\n"},
      {"missing manifest",
       {"verify-deps", "-manifest", dir.Sub("none.json")},
       1,
       "",
       "kestova: open " + dir.Sub("none.json") + ": No such file or directory\n"},
      {"no manifest option", {"verify-deps", "-root", root}, 2, "", "kestova: -manifest is required\n"},
      {"signature without key",
       {"verify-deps", "-manifest", manifest, "-sig", dir.Sub("deps.sig")},
       2,
       "",
       "kestova: -sig and -pubkey must be provided together\n"},
      {"key without signature",
       {"verify-deps", "-manifest", manifest, "-pubkey", pubkey},
       2,
       "",
       "kestova: -sig and -pubkey must be provided together\n"},
      {"option without value", {"verify-deps", "-manifest"}, 2, "", ""},
      {"unknown option", {"verify-deps", "-bogus"}, 2, "", ""},
  };
  for (const Case& c : cases) {
    ProgramRun run = RunKestova(c.args);
    EXPECT_EQ(run.status, c.status) << c.name << "\n" << run.err;
    EXPECT_EQ(run.out, c.out) << c.name;
    // Option errors are checked below; every other case has its whole text.
    if (!c.err.empty() || c.status == 0) {
      EXPECT_EQ(run.err, c.err) << c.name;
    }
  }

  // Option errors print the parser's complaint and the option list.
  ProgramRun unknown = RunKestova({"verify-deps", "-bogus"});
  // Searching backwards from position 0 can match only at 0, so this tests for a prefix and leaves
  // the rest of the option list free to change.
  EXPECT_EQ(unknown.err.rfind("flag provided but not defined: -bogus\nUsage of verify-deps:\n", 0), 0u) << unknown.err;
  // This option has a default that is not empty, so the check also covers how a default is shown.
  EXPECT_NE(unknown.err.find("  -root string\n    \tRoot directory containing dependency files (default \".\")\n"),
            std::string::npos)
      << unknown.err;
  // The option is the last argument, so there is no value left for it to take.
  ProgramRun missing = RunKestova({"verify-deps", "-manifest"});
  EXPECT_EQ(missing.err.rfind("flag needs an argument: -manifest\nUsage of verify-deps:\n", 0), 0u) << missing.err;
}

// Command names must match exactly: an underscore or a capital letter makes another name. An
// unknown option ahead of the command ends the run before the command counts.
TEST(KestovaVerifyDeps, OtherCommandsAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string errStart;
  };
  // The layouts differ: an unknown command is followed by a blank line before the usage text, an
  // option error is not, and an empty command line gives the usage text alone.
  const Case cases[] = {
      {{"verify_deps"}, "unknown command: verify_deps\n\nUsage:\n"},
      {{"Verify-deps"}, "unknown command: Verify-deps\n\nUsage:\n"},
      {{}, "Usage:\n"},
      {{"-bogus", "verify-deps"}, "flag provided but not defined: -bogus\nUsage:\n"},
  };
  for (const Case& c : cases) {
    ProgramRun run = RunKestova(c.args);
    EXPECT_EQ(run.status, 2) << ::testing::PrintToString(c.args);
    EXPECT_EQ(run.out, "") << ::testing::PrintToString(c.args);
    EXPECT_EQ(run.err.rfind(c.errStart, 0), 0u) << run.err;
  }
}

}  // namespace
}  // namespace talvoro::supplychain
