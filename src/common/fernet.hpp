#pragma once
// Fernet tokens (version 0x80, AES-128-CBC + HMAC-SHA256, URL-safe base64) as the
// published Fernet format and Python's cryptography package define them.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavix::common {

// Token did not verify or decode under this key (cryptography's InvalidToken).
class InvalidToken : public std::runtime_error {
 public:
  InvalidToken() : std::runtime_error("InvalidToken") {}
};

class Fernet {
 public:
  // key: the 44-character URL-safe base64 text of 32 bytes; throws std::invalid_argument otherwise.
  explicit Fernet(std::string_view key_b64);

  // Encrypts with the current time and a fresh random IV.
  std::string encrypt(std::string_view plaintext) const;
  // Encrypts with a given time stamp and IV (16 bytes); for test vectors.
  std::string encrypt_at(std::string_view plaintext, std::uint64_t timestamp, std::string_view iv) const;
  // Decrypts without any limit on the token's age. Throws InvalidToken.
  std::string decrypt(std::string_view token) const;

  static std::string generate_key();

 private:
  std::string signing_key_;
  std::string encryption_key_;
};

}  // namespace tavix::common
