// Test support: certificates and keys made at run time (EC P-256, SHA-256
// signatures), so that no private key is ever kept in the sources.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace talvoro::testing {

struct CertProfile {
  std::string common_name = "talvoro test";
  std::vector<std::string> dns_names;     // subjectAltName DNS entries
  std::vector<std::string> ip_addresses;  // subjectAltName IP entries
  // Validity relative to now.
  std::chrono::seconds not_before = std::chrono::hours(-1);
  std::chrono::seconds not_after = std::chrono::hours(24);
  bool is_ca = false;
};

// Profiles for the usual cases (designated initializers that leave members out
// upset -Wmissing-field-initializers).
CertProfile CASpec(std::string commonName);
// A server certificate for these names; entries that parse as IP addresses
// go into the IP list.
CertProfile ServerSpec(std::vector<std::string> names);
// The same profile with another validity period relative to now.
CertProfile WithValidity(CertProfile profile, std::chrono::seconds notBefore, std::chrono::seconds notAfter);

struct TestCert {
  std::string der;       // the certificate, DER
  std::string cert_pem;  // the certificate, PEM
  std::string key_pem;   // its private key, PEM (PKCS#8)
  std::string SHA256Hex() const;
};

// A self-signed certificate (a root when profile.is_ca). Fails the current test
// and returns an empty value on error.
TestCert MakeSelfSigned(const CertProfile& profile);
// A certificate for `profile` issued by `issuer` (which must be a CA).
TestCert MakeIssued(const CertProfile& profile, const TestCert& issuer);

}  // namespace talvoro::testing
