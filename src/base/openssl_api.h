// OpenSSL's entry points as this tree uses them, looked up when the first
// hash, signature or certificate check is made. Linking libcrypto directly
// loads and relocates it at every start of every program, which costs a
// short-lived command such as `kestova status` more than all its own work;
// most runs of the client and an idle daemon never need it.
#pragma once

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "base/error.h"

namespace talvoro::base {

struct OpenSSLAPI {
  // libcrypto
  decltype(&::ERR_clear_error) err_clear_error;
  // OpenSSL's own SHA-256 functions (see crypto.cc), deprecated in OpenSSL 3
  // but not removed; spelled out, so that naming them is no use of the
  // deprecated declarations.
  int (*sha256_init)(SHA256_CTX* c);
  int (*sha256_update)(SHA256_CTX* c, const void* data, size_t len);
  int (*sha256_final)(unsigned char* md, SHA256_CTX* c);
  decltype(&::EVP_MD_CTX_new) md_ctx_new;
  decltype(&::EVP_MD_CTX_free) md_ctx_free;
  decltype(&::EVP_DigestVerifyInit) digest_verify_init;
  decltype(&::EVP_DigestVerify) digest_verify;
  decltype(&::EVP_PKEY_new_raw_public_key) pkey_new_raw_public_key;
  decltype(&::EVP_PKEY_free) pkey_free;
  decltype(&::ASN1_TIME_to_tm) asn1_time_to_tm;
  decltype(&::d2i_X509) d2i_x509;
  decltype(&::i2d_X509) i2d_x509;
  decltype(&::X509_free) x509_free;
  decltype(&::X509_get0_notBefore) x509_not_before;
  decltype(&::X509_get0_notAfter) x509_not_after;
  decltype(&::X509_verify_cert) x509_verify_cert;
  decltype(&::X509_verify_cert_error_string) x509_verify_cert_error_string;
  decltype(&::X509_STORE_new) store_new;
  decltype(&::X509_STORE_free) store_free;
  decltype(&::X509_STORE_set_default_paths) store_set_default_paths;
  decltype(&::X509_STORE_CTX_new) store_ctx_new;
  decltype(&::X509_STORE_CTX_free) store_ctx_free;
  decltype(&::X509_STORE_CTX_init) store_ctx_init;
  decltype(&::X509_STORE_CTX_set_purpose) store_ctx_set_purpose;
  decltype(&::X509_STORE_CTX_get0_param) store_ctx_get0_param;
  decltype(&::X509_STORE_CTX_get_error) store_ctx_get_error;
  decltype(&::X509_STORE_CTX_set_error) store_ctx_set_error;
  decltype(&::X509_STORE_CTX_get0_cert) store_ctx_get0_cert;
  decltype(&::X509_STORE_CTX_get0_untrusted) store_ctx_get0_untrusted;
  decltype(&::X509_VERIFY_PARAM_set1_host) param_set1_host;
  decltype(&::X509_VERIFY_PARAM_set1_ip_asc) param_set1_ip_asc;
  // Certificate stacks, through the untyped stack functions the typed
  // sk_X509_* helpers wrap.
  decltype(&::OPENSSL_sk_new_null) sk_new_null;
  decltype(&::OPENSSL_sk_num) sk_num;
  decltype(&::OPENSSL_sk_value) sk_value;
  decltype(&::OPENSSL_sk_push) sk_push;
  decltype(&::OPENSSL_sk_pop_free) sk_pop_free;
  // libssl
  decltype(&::SSL_CTX_set_cert_verify_callback) ctx_set_cert_verify_callback;
};

// Loads libcrypto and libssl, once per process; later calls return the same
// table or the same error ("OpenSSL is not available: ...").
Result<const OpenSSLAPI*> LoadOpenSSL();

}  // namespace talvoro::base
