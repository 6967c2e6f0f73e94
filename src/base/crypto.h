// Small wrappers over the system's random source and OpenSSL: random bytes,
// SHA-256, hexadecimal and base64 text, Ed25519 verification.
//
// Byte strings are std::string (binary-safe). Decoders are strict and return
// their errors as values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace talvoro::base {

// `n` bytes from the operating system's cryptographically secure source
// (getrandom(2), waiting for the pool to be ready at boot).
Result<std::string> RandomBytes(size_t n);
// `nbytes` random bytes as 2*nbytes lower-case hexadecimal characters.
Result<std::string> RandomHex(size_t nbytes);

using Sha256Digest = std::array<uint8_t, 32>;
Sha256Digest Sha256(std::string_view data);
// 64 lower-case hexadecimal characters.
std::string Sha256Hex(std::string_view data);

// Incremental SHA-256 for streams (files hashed chunk by chunk).
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void Update(std::string_view data);
  // The digest of everything given so far; the hasher starts over after.
  Sha256Digest Final();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Lower-case hexadecimal.
std::string HexEncode(std::string_view bytes);
// Either case. Errors: "hex: odd length" and
// "hex: invalid byte: U+0067 'g'" (the first offending character).
Result<std::string> HexDecode(std::string_view text);

// Standard alphabet (A-Z a-z 0-9 + /).
std::string Base64Encode(std::string_view bytes);  // padded with '='
// With kRequired the text must be padded to a multiple of four; with kNone
// it must carry no '='. Every character must be in the alphabet (no white
// space or line breaks) and unused trailing bits must be zero. Errors read
// "illegal base64 data at input byte N" (N counted from 0).
enum class Base64Padding { kRequired, kNone };
Result<std::string> Base64Decode(std::string_view text, Base64Padding padding = Base64Padding::kRequired);

// Plain Ed25519 (RFC 8032, no pre-hash, no context). True when `signature`
// is a valid signature of `message` under `publicKey`; false for a wrong
// signature, including one of the wrong length. A public key that is not
// 32 bytes is an error: "ed25519: bad public key length: N".
Result<bool> VerifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature);

}  // namespace talvoro::base
