// Certificate parsing and chain verification with OpenSSL.
#include "base/x509.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

#include "base/net.h"

namespace talvoro::base {
namespace {

struct X509Deleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct StoreDeleter {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct StoreCtxDeleter {
  void operator()(X509_STORE_CTX* ctx) const { X509_STORE_CTX_free(ctx); }
};
struct StackDeleter {
  void operator()(STACK_OF(X509) * stack) const { sk_X509_pop_free(stack, X509_free); }
};
using CertPtr = std::unique_ptr<X509, X509Deleter>;

Result<CertPtr> parseDER(std::string_view der) {
  const auto* begin = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* p = begin;
  CertPtr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  if (!cert || p != begin + der.size()) return Error("x509: malformed certificate");
  return cert;
}

Result<int64_t> unixTime(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return Error("x509: malformed certificate");
  return static_cast<int64_t>(timegm(&tm));
}

}  // namespace

Result<CertificateValidity> ParseCertificateValidity(std::string_view der) {
  TRY_ASSIGN(CertPtr cert, parseDER(der));
  CertificateValidity v;
  TRY_ASSIGN(v.not_before, unixTime(X509_get0_notBefore(cert.get())));
  TRY_ASSIGN(v.not_after, unixTime(X509_get0_notAfter(cert.get())));
  return v;
}

Result<void> VerifyServerCertificate(const std::vector<std::string>& chain, std::string_view host) {
  if (chain.empty()) return Error("x509: no certificate presented");
  if (host.empty()) return Error("x509: no host name to verify");
  TRY_ASSIGN(CertPtr leaf, parseDER(chain[0]));
  std::unique_ptr<STACK_OF(X509), StackDeleter> intermediates(sk_X509_new_null());
  if (!intermediates) return Error("x509: out of memory");
  for (size_t i = 1; i < chain.size(); ++i) {
    TRY_ASSIGN(CertPtr cert, parseDER(chain[i]));
    if (sk_X509_push(intermediates.get(), cert.get()) <= 0) return Error("x509: out of memory");
    cert.release();  // owned by the stack now
  }

  std::unique_ptr<X509_STORE, StoreDeleter> store(X509_STORE_new());
  std::unique_ptr<X509_STORE_CTX, StoreCtxDeleter> ctx(X509_STORE_CTX_new());
  if (!store || !ctx) return Error("x509: out of memory");
  // A missing default location is not an error: the store is then empty and
  // the verification below says so.
  X509_STORE_set_default_paths(store.get());
  ERR_clear_error();
  if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), intermediates.get()) != 1) {
    ERR_clear_error();
    return Error("x509: cannot set up verification");
  }
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  const std::string name(host);
  int named = ParseAddr(name).ok() ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                                   : X509_VERIFY_PARAM_set1_host(param, name.data(), name.size());
  if (named != 1) {
    ERR_clear_error();
    return Errorf("x509: cannot verify for host {}", name);
  }
  if (X509_verify_cert(ctx.get()) == 1) return Ok();
  int err = X509_STORE_CTX_get_error(ctx.get());
  ERR_clear_error();
  if (err == X509_V_ERR_HOSTNAME_MISMATCH || err == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    return Errorf("x509: certificate is not valid for host {}", name);
  }
  return Errorf("x509: {}", X509_verify_cert_error_string(err));
}

}  // namespace talvoro::base
