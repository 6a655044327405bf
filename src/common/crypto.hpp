#pragma once
// Hashes, MACs, base64 and random bytes on OpenSSL 3.

#include <cstddef>
#include <string>
#include <string_view>

namespace tavix::common {

std::string sha256_raw(std::string_view data);                         // 32 bytes
std::string sha256_hex(std::string_view data);                         // 64 lowercase hex
std::string sha256_hex(std::string_view first, std::string_view second);  // of first + second
std::string hmac_sha256_raw(std::string_view key, std::string_view data);
std::string hmac_sha256_hex(std::string_view key, std::string_view data);
std::string to_hex(std::string_view bytes);

std::string base64_encode(std::string_view bytes);      // standard alphabet, padded
std::string base64url_encode(std::string_view bytes);   // URL-safe alphabet, padded
std::string base64url_encode_nopad(std::string_view bytes);
// Decoders skip characters outside their alphabet (as Python's non-validating
// b64decode does) and throw std::invalid_argument on bad padding or length. A group
// completed by "=" padding ends the text (what follows is ignored, as in Python).
// base64url_decode, like Python's urlsafe_b64decode, also takes "+" and "/".
std::string base64_decode(std::string_view text);
std::string base64url_decode(std::string_view text);

// Bytes from the operating system's cryptographic random source.
std::string random_bytes(std::size_t count);
// secrets.token_urlsafe(n): n random bytes as URL-safe base64 without padding.
std::string random_token_urlsafe(std::size_t count);
// secrets.token_hex(n).
std::string random_token_hex(std::size_t count);

}  // namespace tavix::common
