/*
 * Certificates generated on the spot are fed to the parser and the verifier, so the tests depend
 * on neither stored files nor the system's trust store. The validity test brackets the creation
 * time between two clock readings. The verification test builds a small hierarchy of roots, an
 * intermediate and leaves, points OpenSSL's environment variables at a temporary root file, and
 * runs a table of chains and host names. It ends by swapping the trusted root under a leaf that
 * was accepted before.
 */
#include "base/x509.h"

#include <ctime>

#include "tests/auth/tls_certs.h"
#include "tests/scoped_env.h"
#include "tests/testing.h"

namespace talvoro::base {
namespace {

using namespace std::chrono_literals;
using talvoro::testing::CASpec;
using talvoro::testing::CertProfile;
using talvoro::testing::HasError;
using talvoro::testing::IsOk;
using talvoro::testing::MakeIssued;
using talvoro::testing::MakeSelfSigned;
using talvoro::testing::ScopedEnv;
using talvoro::testing::ServerSpec;
using talvoro::testing::TempDir;
using talvoro::testing::TestCert;
using talvoro::testing::WithValidity;
using talvoro::testing::WriteFile;

TEST(CertificateValidity, ReadsBothEnds) {
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  TestCert cert = MakeSelfSigned(WithValidity(CertProfile(), -2h, 72h));
  const int64_t after = static_cast<int64_t>(std::time(nullptr));
  Result<CertificateValidity> v = ParseCertificateValidity(cert.der);
  ASSERT_THAT(v, IsOk());
  // The certificate was made between the two clock readings, so its start lies from `before` -
  // 7200 to `after` - 7200 seconds. The end is bracketed the same way with 72 * 3600 = 259200.
  EXPECT_GE(v->not_before, before - 2 * 3600);
  EXPECT_LE(v->not_before, after - 2 * 3600);
  EXPECT_GE(v->not_after, before + 72 * 3600);
  EXPECT_LE(v->not_after, after + 72 * 3600);
}

TEST(CertificateValidity, RefusesAnythingButOneCertificate) {
  TestCert cert = MakeSelfSigned(CertProfile());
  // Besides empty and plain text input, these are a whole certificate with one byte too many, one
  // with its last byte missing, and the PEM form of a valid one.
  for (const std::string& bad : {std::string(), std::string("not a certificate"), cert.der + "x",
                                 cert.der.substr(0, cert.der.size() - 1), cert.cert_pem}) {
    EXPECT_THAT(ParseCertificateValidity(bad), HasError("x509: malformed certificate"));
  }
}

TEST(VerifyServerCertificate, ChecksChainNameAndPurpose) {
  TempDir dir;
  TestCert root = MakeSelfSigned(CASpec("test root"));
  TestCert other = MakeSelfSigned(CASpec("other root"));
  TestCert intermediate = MakeIssued(CASpec("test intermediate"), root);
  TestCert byIP = MakeIssued(ServerSpec({"127.0.0.1", "::1"}), root);
  TestCert byName = MakeIssued(ServerSpec({"rpc.test", "*.wild.test"}), root);
  TestCert viaIntermediate = MakeIssued(ServerSpec({"rpc.test"}), intermediate);
  // Its validity ended 24 hours ago, while its name and issuer are good, so only the date can make
  // it fail.
  TestCert expired = MakeIssued(WithValidity(ServerSpec({"rpc.test"}), -48h, -24h), root);
  TestCert selfSigned = MakeSelfSigned(ServerSpec({"rpc.test"}));
  WriteFile(dir.Sub("roots.pem"), root.cert_pem);
  // Verification builds a new store on each call, and OpenSSL reads this variable then, so it must
  // be set before the calls below.
  ScopedEnv file("SSL_CERT_FILE", dir.Sub("roots.pem"));
  // OpenSSL looks in this directory for files named by subject hash. The files written here have
  // other names, so it adds no trusted certificates.
  ScopedEnv certDir("SSL_CERT_DIR", dir.path().string());

  struct Case {
    const char* what;
    std::vector<std::string> chain;
    const char* host;
    const char* error;  // nullptr: accepted
  };
  // The leaf comes first in each chain, and the root is never sent, as it comes from the trust
  // store. "missing intermediate" uses the leaf that is accepted two certificates long, but
  // without its issuer, so no path to the root can be built.
  for (const Case& c : {
           Case{"ip", {byIP.der}, "127.0.0.1", nullptr},
           Case{"ipv6", {byIP.der}, "::1", nullptr},
           Case{"name", {byName.der}, "rpc.test", nullptr},
           Case{"name case", {byName.der}, "RPC.Test", nullptr},
           Case{"wildcard", {byName.der}, "a.wild.test", nullptr},
           Case{"intermediate", {viaIntermediate.der, intermediate.der}, "rpc.test", nullptr},
           Case{"wrong ip", {byIP.der}, "127.0.0.2", "x509: certificate is not valid for host 127.0.0.2"},
           Case{"wrong name", {byName.der}, "other.test", "x509: certificate is not valid for host other.test"},
           Case{"ip for a name", {byName.der}, "127.0.0.1", "x509: certificate is not valid for host 127.0.0.1"},
           Case{"missing intermediate",
                {viaIntermediate.der},
                "rpc.test",
                "x509: unable to get local issuer certificate"},
           Case{"untrusted", {selfSigned.der}, "rpc.test", "x509: self-signed certificate"},
           Case{"expired", {expired.der}, "rpc.test", "x509: certificate has expired"},
           Case{"no certificate", {}, "rpc.test", "x509: no certificate presented"},
           Case{"no host", {byName.der}, "", "x509: no host name to verify"},
           Case{"garbage", {"junk"}, "rpc.test", "x509: malformed certificate"},
       }) {
    Result<void> got = VerifyServerCertificate(c.chain, c.host);
    if (c.error == nullptr) {
      EXPECT_THAT(got, IsOk()) << c.what;
    } else {
      // The whole message is compared, so the reasons taken from OpenSSL must match word for word.
      EXPECT_THAT(got, HasError(c.error)) << c.what;
    }
  }

  // The same leaf against another trust store.
  WriteFile(dir.Sub("other.pem"), other.cert_pem);
  // From here on only the other root is trusted. The leaf is unchanged, so the failure comes from
  // its issuer no longer being in the store.
  ScopedEnv otherFile("SSL_CERT_FILE", dir.Sub("other.pem"));
  EXPECT_THAT(VerifyServerCertificate({byName.der}, "rpc.test"),
              HasError("x509: unable to get local issuer certificate"));
}

}  // namespace
}  // namespace talvoro::base
