// verify-deps: options, the order of the checks, printouts and exit statuses.
#include "supplychain/verify_deps.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/flags.h"
#include "supplychain/manifest.h"

namespace talvoro::supplychain {

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Hands the status back so that a caller can print the message and return in one statement.
int fail(base::TextWriter& err, std::string_view message, int status) {
  err.Print("kestova: {}\n", message);
  return status;
}

}  // namespace

// The options are judged before any file is read, then come the manifest, its signature and the
// listed files. The first step that fails ends the run, so the closing success line is printed
// only after all of them passed.
int runVerifyDeps(std::span<const std::string> args, base::TextWriter& out, base::TextWriter& err) {
  std::string manifestPath, root, target, sigPath, pubkey;
  base::FlagSet flags("verify-deps");
  flags.SetOutput(err);
  flags.StringVar(&manifestPath, "manifest", "", "Runtime dependency manifest JSON");
  flags.StringVar(&root, "root", ".", "Root directory containing dependency files");
  flags.StringVar(&target, "target", "", "Target architecture to verify, e.g. amd64, arm64, i386, armv7");
  flags.StringVar(&sigPath, "sig", "", "Detached base64 Ed25519 signature path for the manifest");
  flags.StringVar(&pubkey, "pubkey", "", "Base64 Ed25519 public key used to verify the manifest signature");
  // The parser has already printed its complaint and the option list.
  if (!flags.Parse(args).ok()) return kExitUsage;

  if (manifestPath.empty()) return fail(err, "-manifest is required", kExitUsage);
  // True when exactly one of the two is given. A lone -sig or -pubkey is thus a usage error
  // instead of a run that leaves the signature unchecked.
  if (sigPath.empty() != pubkey.empty()) {
    return fail(err, "-sig and -pubkey must be provided together", kExitUsage);
  }

  auto loaded = LoadManifestBytes(manifestPath);
  if (!loaded.ok()) return fail(err, loaded.error().message(), kExitFailure);

  if (!sigPath.empty()) {
    auto signature = LoadDetachedSignature(sigPath);
    if (!signature.ok()) return fail(err, signature.error().message(), kExitFailure);
    // The check takes the bytes as read, not the parsed manifest written out again: a change in
    // white space alone would break the signature.
    auto verified = VerifyDetachedSignature(loaded->bytes, *signature, pubkey);
    if (!verified.ok()) return fail(err, verified.error().message(), kExitFailure);
    out.Print("manifest_signature: ok=true\n");
  }

  Verification verification = Verify(root, loaded->manifest, target);
  // Printed before the error is looked at, so the results gathered are shown even when some entry
  // failed.
  for (const Result& r : verification.results) {
    out.Print("dependency_check: {} target={} ok={} path={}\n", r.Name, r.Target, r.OK, r.Path);
  }
  // The message may span several lines, one per failure; the prefix is printed once, before the
  // first.
  if (verification.error) return fail(err, verification.error->message(), kExitFailure);
  out.Print("dependencies verified\n");
  return 0;
}

}  // namespace talvoro::supplychain
