// Certificate parsing and chain verification with OpenSSL.
#include "base/x509.h"

#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

#include "base/net.h"
#include "base/openssl_api.h"

namespace talvoro::base {
namespace {

// Every entry point loads the library before making any of its objects,
// so the deleters find the table loaded.
const OpenSSLAPI& ossl() { return **LoadOpenSSL(); }

struct X509Deleter {
  void operator()(X509* cert) const { ossl().x509_free(cert); }
};
struct StoreDeleter {
  void operator()(X509_STORE* store) const { ossl().store_free(store); }
};
struct StoreCtxDeleter {
  void operator()(X509_STORE_CTX* ctx) const { ossl().store_ctx_free(ctx); }
};
// The stack's free function takes untyped pointers, so this adapter casts each element back to a
// certificate.
void freeCert(void* cert) { ossl().x509_free(static_cast<X509*>(cert)); }
struct StackDeleter {
  void operator()(OPENSSL_STACK* stack) const { ossl().sk_pop_free(stack, freeCert); }
};
using CertPtr = std::unique_ptr<X509, X509Deleter>;

Result<CertPtr> parseDER(std::string_view der) {
  const auto* begin = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* p = begin;
  // The library must be loaded before the CertPtr exists, because its deleter goes through the
  // same table.
  TRY(LoadOpenSSL());
  CertPtr cert(ossl().d2i_x509(nullptr, &p, static_cast<long>(der.size())));
  // OpenSSL queues errors per thread; clearing them keeps a failed parse from showing up in a
  // later, unrelated call.
  ossl().err_clear_error();
  // Parsing moves `p` past the bytes it used. With one extra byte after the certificate, `p` stops
  // one short of the end and the input is refused.
  if (!cert || p != begin + der.size()) return Error("x509: malformed certificate");
  return cert;
}

Result<int64_t> unixTime(const ASN1_TIME* t) {
  struct tm tm {};
  // The null check matters, as OpenSSL would fill in the current time for a null pointer.
  if (t == nullptr || ossl().asn1_time_to_tm(t, &tm) != 1) return Error("x509: malformed certificate");
  // The broken-down time is in UTC, so timegm is used; mktime would shift it by the local zone.
  return static_cast<int64_t>(timegm(&tm));
}

}  // namespace

Result<CertificateValidity> ParseCertificateValidity(std::string_view der) {
  TRY_ASSIGN(CertPtr cert, parseDER(der));
  CertificateValidity v;
  TRY_ASSIGN(v.not_before, unixTime(ossl().x509_not_before(cert.get())));
  TRY_ASSIGN(v.not_after, unixTime(ossl().x509_not_after(cert.get())));
  return v;
}

Result<void> VerifyServerCertificate(const std::vector<std::string>& chain, std::string_view host) {
  if (chain.empty()) return Error("x509: no certificate presented");
  if (host.empty()) return Error("x509: no host name to verify");
  // This first parse also loads the library, which the direct ossl() calls below rely on.
  TRY_ASSIGN(CertPtr leaf, parseDER(chain[0]));
  std::unique_ptr<OPENSSL_STACK, StackDeleter> intermediates(ossl().sk_new_null());
  if (!intermediates) return Error("x509: out of memory");
  for (size_t i = 1; i < chain.size(); ++i) {
    TRY_ASSIGN(CertPtr cert, parseDER(chain[i]));
    // If the push fails, the CertPtr still owns the certificate and frees it; release() comes only
    // after success, so there is one owner at a time.
    if (ossl().sk_push(intermediates.get(), cert.get()) <= 0) return Error("x509: out of memory");
    cert.release();  // owned by the stack now
  }

  std::unique_ptr<X509_STORE, StoreDeleter> store(ossl().store_new());
  // The context borrows the store, the leaf and the intermediates. It is declared last and so
  // destroyed first, before what it points to.
  std::unique_ptr<X509_STORE_CTX, StoreCtxDeleter> ctx(ossl().store_ctx_new());
  if (!store || !ctx) return Error("x509: out of memory");
  // A missing default location is not an error: the store is then empty and
  // the verification below says so.
  ossl().store_set_default_paths(store.get());
  ossl().err_clear_error();
  // The intermediates only help to build the path. They are not trusted by themselves: the chain
  // must still end at something in the store.
  if (ossl().store_ctx_init(ctx.get(), store.get(), leaf.get(),
                            reinterpret_cast<STACK_OF(X509)*>(intermediates.get())) != 1) {
    ossl().err_clear_error();
    return Error("x509: cannot set up verification");
  }
  ossl().store_ctx_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  // The parameters belong to the context and must not be freed here.
  X509_VERIFY_PARAM* param = ossl().store_ctx_get0_param(ctx.get());
  const std::string name(host);
  int named = ParseAddr(name).ok() ? ossl().param_set1_ip_asc(param, name.c_str())
                                   : ossl().param_set1_host(param, name.data(), name.size());
  if (named != 1) {
    ossl().err_clear_error();
    return Errorf("x509: cannot verify for host {}", name);
  }
  if (ossl().x509_verify_cert(ctx.get()) == 1) return Ok();
  // The reason is kept in the context, not in the error queue, so clearing the queue afterwards
  // loses nothing.
  int err = ossl().store_ctx_get_error(ctx.get());
  ossl().err_clear_error();
  if (err == X509_V_ERR_HOSTNAME_MISMATCH || err == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    return Errorf("x509: certificate is not valid for host {}", name);
  }
  return Errorf("x509: {}", ossl().x509_verify_cert_error_string(err));
}

}  // namespace talvoro::base
