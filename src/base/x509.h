// X.509 certificates as servers present them (DER): the validity period
// and the ordinary verification of a server's chain against the system
// trust store, for HTTPS clients that replace the standard check.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace talvoro::base {

struct CertificateValidity {
  int64_t not_before = 0;  // seconds since the Unix epoch
  int64_t not_after = 0;
};

// The validity period of a DER certificate. Anything that is not one whole
// certificate fails with "x509: malformed certificate".
Result<CertificateValidity> ParseCertificateValidity(std::string_view der);

// Verifies a server's certificates (DER, leaf first, the rest taken as
// intermediates) for server authentication against the system trust store
// (OpenSSL's default locations, or SSL_CERT_FILE and SSL_CERT_DIR when
// set), with `host` (a DNS name or an IP address literal) as the name the
// leaf must carry. Errors read "x509: <reason>", for example
// "x509: unable to get local issuer certificate" or
// "x509: certificate is not valid for host other.example".
Result<void> VerifyServerCertificate(const std::vector<std::string>& chain, std::string_view host);

}  // namespace talvoro::base
