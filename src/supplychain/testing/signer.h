// A fresh Ed25519 key pair for tests, made with OpenSSL, that signs the way
// a release does: plain Ed25519 over the exact bytes.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace talvoro::supplychain::testing {

class Ed25519Signer {
 public:
  Ed25519Signer() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                    &EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1) {
      ADD_FAILURE() << "ed25519 key generation failed";
      return;
    }
    key_.reset(key);
  }

  // The raw 32-byte public key.
  std::string PublicKey() const {
    std::string raw(32, '\0');
    size_t len = raw.size();
    if (!key_ || EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()), &len) != 1 ||
        len != 32) {
      ADD_FAILURE() << "ed25519 public key export failed";
    }
    return raw;
  }

  // The raw 64-byte signature of `message`.
  std::string Sign(std::string_view message) const {
    std::string sig(64, '\0');
    size_t len = sig.size();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!key_ || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
        len != 64) {
      ADD_FAILURE() << "ed25519 signing failed";
    }
    return sig;
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, &EVP_PKEY_free};
};

}  // namespace talvoro::supplychain::testing
