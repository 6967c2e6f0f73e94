/*
 * Makes P-256 keys and X.509 certificates for tests, each returned as DER plus PEM text for
 * certificate and key. CASpec() and ServerSpec() fill in a CertProfile, WithValidity() moves its
 * dates, and MakeSelfSigned() or MakeIssued() turns it into a TestCert through make(). Since a
 * TestCert carries its private key, it can serve as the issuer of the next one, which is how
 * chains are built. Failures to build one are reported to GoogleTest and give an empty TestCert.
 */
#include "tests/auth/tls_certs.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "base/crypto.h"
#include "base/net.h"

namespace talvoro::testing {
namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CertPtr = std::unique_ptr<X509, CertDeleter>;
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// The data pointer refers to memory inside the BIO, so the text is copied out before the BIO is
// freed.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

bool addExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  // X509_add_ext() stores a copy, so ext is freed on success and failure alike; -1 appends it at
  // the end.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Builds and signs the certificate; the issuer is the certificate itself
// when issuerCert is null.
TestCert make(const CertProfile& profile, X509* issuerCert, EVP_PKEY* issuerKey) {
  // The subject gets a new key on each call, even when another key signs.
  KeyPtr key(EVP_EC_gen("P-256"));
  CertPtr cert(X509_new());
  if (!key || !cert) {
    ADD_FAILURE() << "cannot make a key";
    return {};
  }
  X509* x = cert.get();
  uint64_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  serial >>= 2;  // positive
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(x, 2);
  // The shift leaves at most 2^62 - 1, so adding 1 gives a serial from 1 to 2^62, never zero.
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), serial + 1);
  // Both limits are offsets in seconds from now; a negative not_after gives a certificate that has
  // already expired.
  X509_gmtime_adj(X509_getm_notBefore(x), static_cast<long>(profile.not_before.count()));
  X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(profile.not_after.count()));
  X509_set_pubkey(x, key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(profile.common_name.c_str()), -1, -1, 0);
  // When self-signed, the issuer name is copied from x itself, so the subject must be filled in
  // first.
  X509* issuer = issuerCert != nullptr ? issuerCert : x;
  X509_set_issuer_name(x, X509_get_subject_name(issuer));

  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  bool ok = true;
  if (profile.is_ca) {
    ok = ok && addExtension(x, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    ok = ok && addExtension(x, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && addExtension(x, &ctx, NID_basic_constraints, "critical,CA:FALSE");
    ok = ok && addExtension(x, &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    ok = ok && addExtension(x, &ctx, NID_ext_key_usage, "serverAuth");
  }
  std::string san;
  for (const std::string& name : profile.dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + name;
  for (const std::string& ip : profile.ip_addresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  if (!san.empty()) ok = ok && addExtension(x, &ctx, NID_subject_alt_name, san);
  // Signing comes last because the signature covers the fields and extensions set above.
  // X509_sign() returns the signature length, hence the > 0.
  ok = ok && X509_sign(x, issuerKey != nullptr ? issuerKey : key.get(), EVP_sha256()) > 0;
  if (!ok) {
    ADD_FAILURE() << "cannot build the certificate";
    return {};
  }

  TestCert out;
  // The first call only measures. The second writes and moves p past the end, so p is a separate
  // pointer into out.der.
  int len = i2d_X509(x, nullptr);
  out.der.resize(static_cast<size_t>(len));
  auto* p = reinterpret_cast<unsigned char*>(out.der.data());
  i2d_X509(x, &p);
  BioPtr certBio(BIO_new(BIO_s_mem()));
  BioPtr keyBio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(certBio.get(), x);
  // No cipher is given, so the key is written unencrypted and can be read back without a
  // passphrase.
  PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  out.cert_pem = bioText(certBio.get());
  out.key_pem = bioText(keyBio.get());
  return out;
}

}  // namespace

CertProfile CASpec(std::string commonName) {
  CertProfile profile;
  profile.common_name = std::move(commonName);
  profile.is_ca = true;
  return profile;
}

CertProfile ServerSpec(std::vector<std::string> names) {
  CertProfile profile;
  // Copied before the loop below moves the names away.
  if (!names.empty()) profile.common_name = names[0];
  for (std::string& name : names) {
    // Addresses and host names go into different kinds of subject alternative name, and clients
    // match an IP address against the IP kind.
    if (base::ParseAddr(name).ok()) {
      profile.ip_addresses.push_back(std::move(name));
    } else {
      profile.dns_names.push_back(std::move(name));
    }
  }
  return profile;
}

CertProfile WithValidity(CertProfile profile, std::chrono::seconds notBefore, std::chrono::seconds notAfter) {
  profile.not_before = notBefore;
  profile.not_after = notAfter;
  return profile;
}

// Hashes the DER form, the usual input for a certificate fingerprint, not the PEM text.
std::string TestCert::SHA256Hex() const { return base::Sha256Hex(der); }

// With no issuer key, make() signs with the new key itself.
TestCert MakeSelfSigned(const CertProfile& profile) { return make(profile, nullptr, nullptr); }

// Reads the issuer back from its DER certificate and PEM key, so both must be filled in. The
// issuer's profile is not consulted, so one made without is_ca can sign too.
TestCert MakeIssued(const CertProfile& profile, const TestCert& issuer) {
  const auto* p = reinterpret_cast<const unsigned char*>(issuer.der.data());
  CertPtr issuerCert(d2i_X509(nullptr, &p, static_cast<long>(issuer.der.size())));
  BioPtr keyBio(BIO_new_mem_buf(issuer.key_pem.data(), static_cast<int>(issuer.key_pem.size())));
  KeyPtr issuerKey(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!issuerCert || !issuerKey) {
    ADD_FAILURE() << "cannot read the issuer";
    return {};
  }
  return make(profile, issuerCert.get(), issuerKey.get());
}

}  // namespace talvoro::testing
