// Run-time loading of OpenSSL.
#include "base/openssl_api.h"

#include <openssl/opensslv.h>

#include <string>

#include "base/dynamic_library.h"

namespace talvoro::base {
namespace {

// The ABI names of the libraries whose headers this tree is built against.
#define TALVORO_STR2(x) #x
// The extra level makes the preprocessor expand the argument before # quotes it. With TALVORO_STR2
// alone the library names would end in the text OPENSSL_VERSION_MAJOR instead of its number.
#define TALVORO_STR(x) TALVORO_STR2(x)
// Adjacent literals join at compile time, so a major version of 3 gives "libcrypto.so.3". The
// number has to come from the headers, because the function pointer types in OpenSSLAPI do too: a
// library of another major version could be called through signatures that don't match it.
constexpr const char* kCrypto = "libcrypto.so." TALVORO_STR(OPENSSL_VERSION_MAJOR);
constexpr const char* kSSL = "libssl.so." TALVORO_STR(OPENSSL_VERSION_MAJOR);
#undef TALVORO_STR
#undef TALVORO_STR2

// Builds the table by value and returns it only when each lookup below has succeeded, so a caller
// never gets a partly filled one. The handles are not closed here, since the pointers in the table
// lead into the loaded libraries and are good only while those stay mapped.
Result<OpenSSLAPI> load() {
  TRY_ASSIGN(void* c, OpenLibrary(kCrypto, "OpenSSL"));
  TRY_ASSIGN(void* s, OpenLibrary(kSSL, "OpenSSL"));
  OpenSSLAPI api{};
  std::string missing;
  // The chain stops at the first lookup that fails: without SHA256_Final, for instance, no EVP or
  // X509 name is tried. A new field in OpenSSLAPI needs its own line here, or it stays null from
  // the {} above while ok is still true. The handle must be that of the library exporting the
  // symbol, hence s for the SSL_CTX function at the end.
  bool ok = BindSymbol(c, "ERR_clear_error", api.err_clear_error, missing) &&
            BindSymbol(c, "SHA256_Init", api.sha256_init, missing) &&
            BindSymbol(c, "SHA256_Update", api.sha256_update, missing) &&
            BindSymbol(c, "SHA256_Final", api.sha256_final, missing) &&
            BindSymbol(c, "EVP_MD_CTX_new", api.md_ctx_new, missing) &&
            BindSymbol(c, "EVP_MD_CTX_free", api.md_ctx_free, missing) &&
            BindSymbol(c, "EVP_DigestVerifyInit", api.digest_verify_init, missing) &&
            BindSymbol(c, "EVP_DigestVerify", api.digest_verify, missing) &&
            BindSymbol(c, "EVP_PKEY_new_raw_public_key", api.pkey_new_raw_public_key, missing) &&
            BindSymbol(c, "EVP_PKEY_free", api.pkey_free, missing) &&
            BindSymbol(c, "ASN1_TIME_to_tm", api.asn1_time_to_tm, missing) &&
            BindSymbol(c, "d2i_X509", api.d2i_x509, missing) && BindSymbol(c, "i2d_X509", api.i2d_x509, missing) &&
            BindSymbol(c, "X509_free", api.x509_free, missing) &&
            BindSymbol(c, "X509_get0_notBefore", api.x509_not_before, missing) &&
            BindSymbol(c, "X509_get0_notAfter", api.x509_not_after, missing) &&
            BindSymbol(c, "X509_verify_cert", api.x509_verify_cert, missing) &&
            BindSymbol(c, "X509_verify_cert_error_string", api.x509_verify_cert_error_string, missing) &&
            BindSymbol(c, "X509_STORE_new", api.store_new, missing) &&
            BindSymbol(c, "X509_STORE_free", api.store_free, missing) &&
            BindSymbol(c, "X509_STORE_set_default_paths", api.store_set_default_paths, missing) &&
            BindSymbol(c, "X509_STORE_CTX_new", api.store_ctx_new, missing) &&
            BindSymbol(c, "X509_STORE_CTX_free", api.store_ctx_free, missing) &&
            BindSymbol(c, "X509_STORE_CTX_init", api.store_ctx_init, missing) &&
            BindSymbol(c, "X509_STORE_CTX_set_purpose", api.store_ctx_set_purpose, missing) &&
            BindSymbol(c, "X509_STORE_CTX_get0_param", api.store_ctx_get0_param, missing) &&
            BindSymbol(c, "X509_STORE_CTX_get_error", api.store_ctx_get_error, missing) &&
            BindSymbol(c, "X509_STORE_CTX_set_error", api.store_ctx_set_error, missing) &&
            BindSymbol(c, "X509_STORE_CTX_get0_cert", api.store_ctx_get0_cert, missing) &&
            BindSymbol(c, "X509_STORE_CTX_get0_untrusted", api.store_ctx_get0_untrusted, missing) &&
            BindSymbol(c, "X509_VERIFY_PARAM_set1_host", api.param_set1_host, missing) &&
            BindSymbol(c, "X509_VERIFY_PARAM_set1_ip_asc", api.param_set1_ip_asc, missing) &&
            BindSymbol(c, "OPENSSL_sk_new_null", api.sk_new_null, missing) &&
            BindSymbol(c, "OPENSSL_sk_num", api.sk_num, missing) &&
            BindSymbol(c, "OPENSSL_sk_value", api.sk_value, missing) &&
            BindSymbol(c, "OPENSSL_sk_push", api.sk_push, missing) &&
            BindSymbol(c, "OPENSSL_sk_pop_free", api.sk_pop_free, missing) &&
            BindSymbol(s, "SSL_CTX_set_cert_verify_callback", api.ctx_set_cert_verify_callback, missing);
  if (!ok) return Error("OpenSSL is not available: missing " + missing, Code::kUnavailable);
  return api;
}

}  // namespace

// Passing load as a template argument ties the stored result to this one function. The pointer
// leads to a table shared by the whole process, so callers don't free it.
Result<const OpenSSLAPI*> LoadOpenSSL() { return LoadOnce<OpenSSLAPI, load>(); }

}  // namespace talvoro::base
