#include "common/fernet.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "support/test_env.hpp"

namespace tavix::common {
namespace {

// The test vector published with the Fernet format description.
const std::string kSpecSecret = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
const std::string kSpecToken =
    "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA==";
constexpr std::uint64_t kSpecTime = 499162800;

std::string iv_00_to_0f() {
  std::string iv;
  for (int i = 0; i < 16; ++i) iv += static_cast<char>(i);
  return iv;
}

const std::string kCyrillic = "Привет, мир! Ёжик — 1С:Бухгалтерия";

// Python's cryptography package: decrypts argv[2] under argv[1] (hex output) or,
// with argv[1] == "encrypt", encrypts stdin under argv[2].
const char* kPythonFernet =
    "import sys\n"
    "from cryptography.fernet import Fernet\n"
    "if sys.argv[1] == 'encrypt':\n"
    "    sys.stdout.write(Fernet(sys.argv[2].encode()).encrypt(sys.stdin.buffer.read()).decode())\n"
    "else:\n"
    "    sys.stdout.write(Fernet(sys.argv[1].encode()).decrypt(sys.argv[2].encode()).hex())\n";

TEST(Fernet, PublishedVectorEncryptsAndDecrypts) {
  Fernet f(kSpecSecret);
  EXPECT_EQ(f.encrypt_at("hello", kSpecTime, iv_00_to_0f()), kSpecToken);
  EXPECT_EQ(f.decrypt(kSpecToken), "hello");
}

TEST(Fernet, TokenLayoutAndCurrentTimestamp) {
  Fernet f(Fernet::generate_key());
  auto before = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  std::string token = f.encrypt("x");
  auto after = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
  std::string raw = base64url_decode(token);
  ASSERT_EQ(raw.size(), 1u + 8 + 16 + 16 + 32);
  EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0x80);
  std::uint64_t ts = 0;
  for (int i = 1; i <= 8; ++i) ts = (ts << 8) | static_cast<unsigned char>(raw[i]);
  EXPECT_GE(ts, static_cast<std::uint64_t>(before));
  EXPECT_LE(ts, static_cast<std::uint64_t>(after));
  EXPECT_EQ(base64url_encode(raw), token);  // padded URL-safe text
}

TEST(Fernet, FreshIvPerEncryption) {
  Fernet f(Fernet::generate_key());
  std::string a = base64url_decode(f.encrypt("same"));
  std::string b = base64url_decode(f.encrypt("same"));
  EXPECT_NE(a.substr(9, 16), b.substr(9, 16));
  EXPECT_EQ(f.decrypt(base64url_encode(a)), "same");
  EXPECT_EQ(f.decrypt(base64url_encode(b)), "same");
}

TEST(Fernet, RoundTripsPlaintextsOfEveryPaddingLength) {
  Fernet f(Fernet::generate_key());
  std::string plain;
  for (int n = 0; n <= 40; ++n) {
    EXPECT_EQ(f.decrypt(f.encrypt(plain)), plain) << n;
    plain += static_cast<char>(n * 7);
  }
}

TEST(Fernet, PythonDecryptsOurTokens) {
  std::string key = Fernet::generate_key();
  ASSERT_EQ(key.size(), 44u);
  Fernet f(key);
  for (const std::string& plain : {std::string(), std::string("hello"), kCyrillic, std::string(1000, 'z')}) {
    SCOPED_TRACE(plain.substr(0, 20));
    auto r = test::run_python(kPythonFernet, {key, f.encrypt(plain)});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, to_hex(plain));
  }
}

TEST(Fernet, WeDecryptPythonTokens) {
  std::string key = Fernet::generate_key();
  Fernet f(key);
  for (const std::string& plain : {std::string(), std::string("hello"), kCyrillic}) {
    SCOPED_TRACE(plain);
    auto r = test::run_python(kPythonFernet, {"encrypt", key}, plain);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(f.decrypt(r.out), plain);
  }
}

TEST(Fernet, PythonKeyWorksHere) {
  auto r = test::run_python("from cryptography.fernet import Fernet; print(Fernet.generate_key().decode(), end='')");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Fernet f(r.out);
  EXPECT_EQ(f.decrypt(f.encrypt(kCyrillic)), kCyrillic);
}

TEST(Fernet, AlteredTokensAreRejected) {
  Fernet f(kSpecSecret);
  const std::string raw = base64url_decode(kSpecToken);
  // One bit flipped in each part: version, time stamp, IV, ciphertext, HMAC.
  for (std::size_t pos : {std::size_t{0}, std::size_t{4}, std::size_t{12}, std::size_t{30}, raw.size() - 1}) {
    SCOPED_TRACE(pos);
    std::string changed = raw;
    changed[pos] = static_cast<char>(changed[pos] ^ 0x01);
    EXPECT_THROW(f.decrypt(base64url_encode(changed)), InvalidToken);
  }
}

TEST(Fernet, WrongKeyIsRejected) {
  Fernet other(Fernet::generate_key());
  EXPECT_THROW(other.decrypt(kSpecToken), InvalidToken);
  // Another signing key alone is enough to refuse the token.
  std::string key = base64url_decode(kSpecSecret);
  key[3] = static_cast<char>(key[3] ^ 0x01);
  EXPECT_THROW(Fernet(base64url_encode(key)).decrypt(kSpecToken), InvalidToken);
}

TEST(Fernet, MalformedTokensAreRejected) {
  Fernet f(kSpecSecret);
  const std::string raw = base64url_decode(kSpecToken);
  std::string data = raw.substr(0, raw.size() - 32);
  std::string ciphertext_cut = data.substr(0, data.size() - 3);  // not a whole block
  const std::vector<std::string> tokens = {
      "",
      "gA==",
      kSpecToken.substr(0, kSpecToken.size() - 4),  // truncated
      kSpecToken.substr(0, 40),
      kSpecToken.substr(0, kSpecToken.size() - 3),  // incomplete base64 group
      "not a fernet token at all",
      // Correctly signed but the ciphertext is not a whole number of blocks.
      base64url_encode(ciphertext_cut + hmac_sha256_raw(base64url_decode(kSpecSecret).substr(0, 16), ciphertext_cut)),
      // Correctly signed but no ciphertext at all.
      base64url_encode(data.substr(0, 25) +
                       hmac_sha256_raw(base64url_decode(kSpecSecret).substr(0, 16), data.substr(0, 25))),
  };
  for (const auto& t : tokens) {
    SCOPED_TRACE(t);
    EXPECT_THROW(f.decrypt(t), InvalidToken);
  }
}

TEST(Fernet, SignedTokenWithBadPaddingIsInvalidTokenLikeInPython) {
  // A block that decrypts to bytes with invalid PKCS7 padding, correctly signed.
  std::string key = base64url_decode(kSpecSecret);
  std::string data = std::string("\x80", 1) + std::string(8, '\0') + iv_00_to_0f() + std::string(16, 'A');
  std::string token = base64url_encode(data + hmac_sha256_raw(key.substr(0, 16), data));
  auto r = test::run_python(
      "import sys\nfrom cryptography.fernet import Fernet, InvalidToken\n"
      "try:\n    Fernet(sys.argv[1].encode()).decrypt(sys.argv[2].encode()); print('ok')\n"
      "except InvalidToken:\n    print('invalid')\n",
      {kSpecSecret, token});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(r.out, "invalid\n");
  EXPECT_THROW(Fernet(kSpecSecret).decrypt(token), InvalidToken);
}

TEST(Fernet, DecodingIsAsLenientAsPython) {
  Fernet f(kSpecSecret);
  EXPECT_EQ(f.decrypt(kSpecToken + "\n"), "hello");
  EXPECT_EQ(f.decrypt(kSpecToken + "\r\n"), "hello");
  EXPECT_EQ(f.decrypt(" " + kSpecToken.substr(0, 30) + "\n" + kSpecToken.substr(30)), "hello");
  // Without its padding the token is an incomplete base64 group: refused, as in Python.
  EXPECT_THROW(f.decrypt(kSpecToken.substr(0, kSpecToken.size() - 2)), InvalidToken);
}

TEST(Fernet, KeyMustBe32Bytes) {
  EXPECT_THROW(Fernet(""), std::invalid_argument);
  EXPECT_THROW(Fernet(base64url_encode(std::string(31, 'k'))), std::invalid_argument);
  EXPECT_THROW(Fernet(base64url_encode(std::string(33, 'k'))), std::invalid_argument);
  EXPECT_THROW(Fernet(kSpecSecret.substr(0, 43)), std::invalid_argument);  // bad padding
  // A key read from a file with its line end is the same key: it makes the published token.
  for (const std::string end : {"\n", "\r\n"}) {
    Fernet with_line_end(kSpecSecret + end);
    EXPECT_EQ(with_line_end.encrypt_at("hello", kSpecTime, iv_00_to_0f()), kSpecToken);
    EXPECT_EQ(with_line_end.decrypt(kSpecToken), "hello");
  }
  // Signing key first, encryption key second: swapping them must break the vector.
  std::string key = base64url_decode(kSpecSecret);
  Fernet swapped(base64url_encode(key.substr(16) + key.substr(0, 16)));
  EXPECT_THROW(swapped.decrypt(kSpecToken), InvalidToken);
}

TEST(Fernet, EncryptAtRequiresSixteenByteIv) {
  Fernet f(kSpecSecret);
  EXPECT_THROW(f.encrypt_at("x", 0, "short"), std::invalid_argument);
}

}  // namespace
}  // namespace tavix::common
