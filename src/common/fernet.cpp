/*
 * Seals text into authenticated tokens and opens them again with one shared key. The constructor
 * splits the decoded key into a signing half and an encryption half, which the const methods then
 * only read. Encryption lays out version, time stamp, IV and ciphertext, appends a MAC over all of
 * them and encodes the result as base64. Decryption undoes this in reverse and reports each
 * rejected token as InvalidToken, so a caller cannot tell which check failed.
 */
#include "common/fernet.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <chrono>
#include <memory>

#include "common/crypto.hpp"

namespace tavix::common {

namespace {

constexpr unsigned char kVersion = 0x80;
constexpr std::size_t kHeaderSize = 1 + 8 + 16;  // version, time stamp, IV
constexpr std::size_t kMacSize = 32;
constexpr std::size_t kBlockSize = 16;

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// AES-128-CBC with PKCS7 padding. Returns false when OpenSSL refuses (bad padding on decryption).
bool aes128_cbc(bool encrypt, std::string_view key, std::string_view iv, std::string_view in, std::string& out) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, bytes_of(key), bytes_of(iv), encrypt ? 1 : 0) != 1) {
    return false;
  }
  // Padding adds 1 to 16 bytes, so one spare block is enough: 16 bytes of plaintext become 32, and
  // empty plaintext becomes 16.
  out.assign(in.size() + kBlockSize, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int n1 = 0;
  int n2 = 0;
  // An empty view may carry a null pointer, so OpenSSL is given a real address with length 0.
  static const unsigned char kEmpty[1] = {0};
  const unsigned char* src = in.empty() ? kEmpty : bytes_of(in);
  if (EVP_CipherUpdate(ctx.get(), dst, &n1, src, static_cast<int>(in.size())) != 1) return false;
  // Writes the final padded block when encrypting; when decrypting it checks and strips the
  // padding, so n1 + n2 is the true length.
  if (EVP_CipherFinal_ex(ctx.get(), dst + n1, &n2) != 1) return false;
  out.resize(static_cast<std::size_t>(n1) + static_cast<std::size_t>(n2));
  return true;
}

}  // namespace

Fernet::Fernet(std::string_view key_b64) {
  std::string key;
  try {
    key = base64url_decode(key_b64);
  } catch (const std::invalid_argument&) {
    // Undecodable text then fails the same size check as a key of the wrong length.
    key.clear();
  }
  if (key.size() != 32) throw std::invalid_argument("Fernet key must be 32 url-safe base64-encoded bytes.");
  signing_key_ = key.substr(0, 16);
  encryption_key_ = key.substr(16);
}

std::string Fernet::encrypt(std::string_view plaintext) const {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return encrypt_at(plaintext, static_cast<std::uint64_t>(seconds), random_bytes(16));
}

std::string Fernet::encrypt_at(std::string_view plaintext, std::uint64_t timestamp, std::string_view iv) const {
  if (iv.size() != 16) throw std::invalid_argument("Fernet IV must be 16 bytes");
  // Keeps the padded length within the int that OpenSSL's lengths use.
  if (plaintext.size() > static_cast<std::size_t>(INT32_MAX) - 2 * kBlockSize) {
    throw std::invalid_argument("Fernet plaintext too long");
  }
  std::string ciphertext;
  if (!aes128_cbc(true, encryption_key_, iv, plaintext, ciphertext)) {
    throw std::runtime_error("OpenSSL: AES-128-CBC encryption failed");
  }
  std::string token;
  token.reserve(kHeaderSize + ciphertext.size() + kMacSize);
  token += static_cast<char>(kVersion);
  // Most significant byte first: 258 is written as six zero bytes, then 1 and 2.
  for (int shift = 56; shift >= 0; shift -= 8) token += static_cast<char>((timestamp >> shift) & 0xff);
  token += iv;
  token += ciphertext;
  token += hmac_sha256_raw(signing_key_, token);
  return base64url_encode(token);
}

std::string Fernet::decrypt(std::string_view token) const {
  std::string data;
  try {
    data = base64url_decode(token);
  } catch (const std::invalid_argument&) {
    throw InvalidToken();
  }
  // At least 57 bytes (25 + 32) are needed, or the size subtractions below would wrap around.
  if (data.size() < kHeaderSize + kMacSize || static_cast<unsigned char>(data[0]) != kVersion) throw InvalidToken();

  // The signature is checked, in constant time, before anything is decrypted.
  std::string_view signed_part(data.data(), data.size() - kMacSize);
  std::string expected = hmac_sha256_raw(signing_key_, signed_part);
  if (CRYPTO_memcmp(expected.data(), data.data() + signed_part.size(), kMacSize) != 0) throw InvalidToken();

  std::string_view iv(data.data() + 9, 16);
  std::string_view ciphertext(data.data() + kHeaderSize, signed_part.size() - kHeaderSize);
  // Padded ciphertext is one or more whole blocks, so the shortest token that passes decodes to 73
  // bytes: 73 - 32 - 25 = 16.
  if (ciphertext.empty() || ciphertext.size() % kBlockSize != 0 ||
      ciphertext.size() > static_cast<std::size_t>(INT32_MAX)) {
    throw InvalidToken();
  }
  std::string plaintext;
  if (!aes128_cbc(false, encryption_key_, iv, ciphertext, plaintext)) throw InvalidToken();
  return plaintext;
}

std::string Fernet::generate_key() { return base64url_encode(random_bytes(32)); }

}  // namespace tavix::common
