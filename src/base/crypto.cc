// Random bytes, SHA-256, hex and base64 text, Ed25519 verification.
#include "base/crypto.h"

#include <sys/random.h>

#include <cerrno>
#include <new>

#include "base/openssl_api.h"
#include "base/strings.h"

namespace talvoro::base {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error base64Error(size_t offset) {
  return Error(fmt::format("illegal base64 data at input byte {}", offset), Code::kInvalidArgument);
}

// The library is loaded before any of its objects exists, so the deleters
// find the table loaded.
const OpenSSLAPI& ossl() { return **LoadOpenSSL(); }

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { ossl().pkey_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { ossl().md_ctx_free(ctx); }
};

}  // namespace

// ---- randomness ----

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t filled = 0;
  while (filled < n) {
    ssize_t got = ::getrandom(out.data() + filled, n - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error::Errno(errno, "getrandom");
    }
    filled += static_cast<size_t>(got);
  }
  return out;
}

Result<std::string> RandomHex(size_t nbytes) {
  TRY_ASSIGN(std::string bytes, RandomBytes(nbytes));
  return HexEncode(bytes);
}

// ---- SHA-256 ----

// OpenSSL's own SHA-256 functions rather than EVP: the first EVP digest
// starts OpenSSL's provider machinery, which keeps about 2 MiB of the
// library resident in every process that hashes anything (the daemon from
// its first connect on, kestova verify-deps), for no gain in a digest that
// has one implementation anyway. They only set, add to and read the state:
// they cannot fail.
struct Sha256Hasher::State {
  SHA256_CTX ctx;
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {
  // Without the library no digest can be made: the same failure as running
  // out of memory for one.
  if (!LoadOpenSSL().ok()) throw std::bad_alloc();
  ossl().sha256_init(&state_->ctx);
}

Sha256Hasher::~Sha256Hasher() = default;

void Sha256Hasher::Update(std::string_view data) { ossl().sha256_update(&state_->ctx, data.data(), data.size()); }

Sha256Digest Sha256Hasher::Final() {
  Sha256Digest digest{};
  ossl().sha256_final(digest.data(), &state_->ctx);
  ossl().sha256_init(&state_->ctx);
  return digest;
}

Sha256Digest Sha256(std::string_view data) {
  Sha256Hasher hasher;
  hasher.Update(data);
  return hasher.Final();
}

std::string Sha256Hex(std::string_view data) {
  Sha256Digest digest = Sha256(data);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// ---- hex ----

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0xF]);
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  // Invalid characters are reported before an odd length, wherever they are.
  for (size_t i = 0; i < text.size(); ++i) {
    if (hexValue(text[i]) < 0) {
      DecodedRune d = DecodeRune(text.substr(i));
      return Error(fmt::format("hex: invalid byte: U+{:04X} {}", static_cast<uint32_t>(d.rune), QuoteRune(d.rune)),
                   Code::kInvalidArgument);
    }
  }
  if (text.size() % 2 != 0) return Error("hex: odd length", Code::kInvalidArgument);
  for (size_t i = 0; i < text.size(); i += 2) {
    out.push_back(static_cast<char>(hexValue(text[i]) << 4 | hexValue(text[i + 1])));
  }
  return out;
}

// ---- base64 ----

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = uint32_t{p[i]} << 16 | uint32_t{p[i + 1]} << 8 | p[i + 2];
    out.push_back(kBase64Alphabet[v >> 18]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(kBase64Alphabet[(v >> 6) & 63]);
    out.push_back(kBase64Alphabet[v & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t{p[i]} << 16;
    out.push_back(kBase64Alphabet[v >> 18]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    uint32_t v = uint32_t{p[i]} << 16 | uint32_t{p[i + 1]} << 8;
    out.push_back(kBase64Alphabet[v >> 18]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(kBase64Alphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text, Base64Padding padding) {
  // Length of the data part: everything before the (at most two) '='.
  size_t dataLen = text.size();
  if (padding == Base64Padding::kRequired) {
    if (text.size() % 4 != 0) {
      // Report the first character that cannot be right, else the end.
      for (size_t i = 0; i < text.size(); ++i) {
        if (base64Value(text[i]) < 0) return base64Error(i);
      }
      return base64Error(text.size());
    }
    if (dataLen > 0 && text[dataLen - 1] == '=') --dataLen;
    if (dataLen > 0 && text[dataLen - 1] == '=' && dataLen % 4 == 3) --dataLen;
  }
  for (size_t i = 0; i < dataLen; ++i) {
    if (base64Value(text[i]) < 0) return base64Error(i);
  }
  // With padding the length is a multiple of four and at most two '=' were
  // taken off, so a lone final character is possible only without padding.
  const size_t tail = dataLen % 4;
  if (tail == 1) return base64Error(dataLen - 1);

  std::string out;
  out.reserve(dataLen / 4 * 3 + 2);
  size_t i = 0;
  for (; i + 4 <= dataLen; i += 4) {
    uint32_t v = static_cast<uint32_t>(base64Value(text[i])) << 18 |
                 static_cast<uint32_t>(base64Value(text[i + 1])) << 12 |
                 static_cast<uint32_t>(base64Value(text[i + 2])) << 6 | static_cast<uint32_t>(base64Value(text[i + 3]));
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
  }
  if (tail == 2) {
    int a = base64Value(text[i]), b = base64Value(text[i + 1]);
    if ((b & 0x0F) != 0) return base64Error(i + 1);
    out.push_back(static_cast<char>(a << 2 | b >> 4));
  } else if (tail == 3) {
    int a = base64Value(text[i]), b = base64Value(text[i + 1]), c = base64Value(text[i + 2]);
    if ((c & 0x03) != 0) return base64Error(i + 2);
    out.push_back(static_cast<char>(a << 2 | b >> 4));
    out.push_back(static_cast<char>((b & 0x0F) << 4 | c >> 2));
  }
  return out;
}

// ---- Ed25519 ----

Result<bool> VerifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature) {
  if (publicKey.size() != 32) {
    return Error(fmt::format("ed25519: bad public key length: {}", publicKey.size()), Code::kInvalidArgument);
  }
  if (signature.size() != 64) return false;
  TRY(LoadOpenSSL());
  std::unique_ptr<EVP_PKEY, PkeyFree> key(ossl().pkey_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.data()), publicKey.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(ossl().md_ctx_new());
  bool valid = false;
  if (key && ctx && ossl().digest_verify_init(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1) {
    valid = ossl().digest_verify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                 reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  }
  // A rejected signature leaves entries on this thread's OpenSSL error queue.
  ossl().err_clear_error();
  return valid;
}

}  // namespace talvoro::base
