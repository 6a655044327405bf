#include "common/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <stdexcept>

namespace tavix::common {

namespace {

[[noreturn]] void openssl_failure(const char* what) {
  throw std::runtime_error(std::string("OpenSSL: ") + what + " failed");
}

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

constexpr char kStandardAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  const unsigned char* p = bytes_of(bytes);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = std::uint32_t{p[i]} << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Value table of one decoder: 0..63 for alphabet characters, 255 for everything else.
using DecodeTable = std::array<unsigned char, 256>;

DecodeTable make_table(const char* alphabet, const char* extra_62_63) {
  DecodeTable t;
  t.fill(255);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i);
  if (extra_62_63) {
    t[static_cast<unsigned char>(extra_62_63[0])] = 62;
    t[static_cast<unsigned char>(extra_62_63[1])] = 63;
  }
  return t;
}

// The non-validating decoder of Python's binascii.a2b_base64: characters outside the
// alphabet are skipped; "=" counts only once at least two characters of a group are in,
// and a group completed by padding ends the decoding (anything after it is ignored).
// A group left incomplete at the end is an error.
std::string decode(std::string_view text, const DecodeTable& table) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  int quad_pos = 0;
  int pads = 0;
  unsigned leftchar = 0;
  for (char ch : text) {
    if (ch == '=') {
      if (quad_pos >= 2 && quad_pos + ++pads >= 4) return out;
      continue;
    }
    unsigned v = table[static_cast<unsigned char>(ch)];
    if (v >= 64) continue;
    pads = 0;
    switch (quad_pos) {
      case 0:
        quad_pos = 1;
        leftchar = v;
        break;
      case 1:
        quad_pos = 2;
        out += static_cast<char>((leftchar << 2) | (v >> 4));
        leftchar = v & 0x0f;
        break;
      case 2:
        quad_pos = 3;
        out += static_cast<char>(((leftchar << 4) | (v >> 2)) & 0xff);
        leftchar = v & 0x03;
        break;
      default:
        quad_pos = 0;
        out += static_cast<char>(((leftchar << 6) | v) & 0xff);
        leftchar = 0;
        break;
    }
  }
  if (quad_pos == 1) {
    throw std::invalid_argument("Invalid base64-encoded string: number of data characters is 1 more than a multiple of 4");
  }
  if (quad_pos != 0) throw std::invalid_argument("Incorrect padding");
  return out;
}

}  // namespace

namespace {

constexpr std::size_t kSha256Size = 32;

// The SHA-256 digest of the parts one after another, into `md`.
void sha256_into(std::initializer_list<std::string_view> parts, unsigned char (&md)[kSha256Size]) {
  // Fetched once: an implicit fetch on every digest costs more than hashing a short text.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (!sha256) openssl_failure("SHA-256");
  // One context per thread, re-initialised for each digest: making and freeing a context
  // per digest cost more than hashing a short text as well.
  struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  thread_local const std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex2(context.get(), sha256, nullptr) != 1) openssl_failure("SHA-256");
  for (std::string_view part : parts) {
    if (EVP_DigestUpdate(context.get(), part.data(), part.size()) != 1) openssl_failure("SHA-256");
  }
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(context.get(), md, &len) != 1 || len != kSha256Size) openssl_failure("SHA-256");
}

std::string_view bytes_view(const unsigned char (&md)[kSha256Size]) {
  return {reinterpret_cast<const char*>(md), kSha256Size};
}

}  // namespace

std::string sha256_raw(std::string_view data) {
  unsigned char md[kSha256Size];
  sha256_into({data}, md);
  return std::string(bytes_view(md));
}

std::string sha256_hex(std::string_view data) {
  unsigned char md[kSha256Size];
  sha256_into({data}, md);
  return to_hex(bytes_view(md));
}

std::string sha256_hex(std::string_view first, std::string_view second) {
  unsigned char md[kSha256Size];
  sha256_into({first, second}, md);
  return to_hex(bytes_view(md));
}

std::string hmac_sha256_raw(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  // A zero-length key is a valid HMAC key; hand OpenSSL a non-null pointer for it.
  static const unsigned char kEmpty[1] = {0};
  const unsigned char* key_ptr = key.empty() ? kEmpty : bytes_of(key);
  const unsigned char* data_ptr = data.empty() ? kEmpty : bytes_of(data);
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key_ptr, key.size(), data_ptr, data.size(), md,
                sizeof md, &len) == nullptr) {
    openssl_failure("HMAC-SHA256");
  }
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
  return to_hex(hmac_sha256_raw(key, data));
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  char* p = out.data();
  for (unsigned char c : bytes) {
    *p++ = kDigits[c >> 4];
    *p++ = kDigits[c & 15];
  }
  return out;
}

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandardAlphabet, true); }
std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrlAlphabet, true); }
std::string base64url_encode_nopad(std::string_view bytes) { return encode(bytes, kUrlAlphabet, false); }

std::string base64_decode(std::string_view text) {
  static const DecodeTable table = make_table(kStandardAlphabet, nullptr);
  return decode(text, table);
}

std::string base64url_decode(std::string_view text) {
  // Python's urlsafe_b64decode maps "-" and "_" to "+" and "/" before decoding, so
  // the standard alphabet's two characters are accepted as well.
  static const DecodeTable table = make_table(kUrlAlphabet, "+/");
  return decode(text, table);
}

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  std::size_t done = 0;
  while (done < count) {
    std::size_t chunk = std::min<std::size_t>(count - done, INT_MAX);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), static_cast<int>(chunk)) != 1) {
      openssl_failure("RAND_bytes");
    }
    done += chunk;
  }
  return out;
}

std::string random_token_urlsafe(std::size_t count) { return base64url_encode_nopad(random_bytes(count)); }

std::string random_token_hex(std::size_t count) { return to_hex(random_bytes(count)); }

}  // namespace tavix::common
