/*
 * Checks hashing, hex, Base64 and random helpers against known results. Digests and codes are
 * compared with published vectors, in raw and in hex form where both exist, with unhex() turning
 * the expected hex into bytes. Lenient Base64 decoding is instead compared with a Python
 * interpreter that decodes the same inputs during the test. Random output has no expected value,
 * so its size, alphabet and freshness are checked.
 */
#include "common/crypto.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_env.hpp"

namespace tavix::common {
namespace {

// Turns two hex digits into one byte, so "6162" gives "ab". An odd last digit is dropped by the
// loop condition, and std::stoi throws if a pair does not start with a hex digit.
std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

TEST(Sha256, FipsVectors) {
  struct Case {
    std::string input;
    std::string digest;
  };
  const std::vector<Case> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    // Shortens the trace, since one input is a million characters long.
    SCOPED_TRACE(c.input.substr(0, 20));
    EXPECT_EQ(sha256_hex(c.input), c.digest);
    EXPECT_EQ(sha256_raw(c.input), unhex(c.digest));
    // The same text given in two parts, split anywhere, has the same digest.
    for (std::size_t cut : {std::size_t{0}, c.input.size() / 3, c.input.size()}) {
      // The two-argument form must hash the parts as one text. For "abc" the cuts are 0, 1 and 3,
      // so an empty first part and an empty second part are both covered.
      EXPECT_EQ(sha256_hex(std::string_view(c.input).substr(0, cut), std::string_view(c.input).substr(cut)), c.digest);
    }
  }
}

TEST(Sha256, BinaryInputWithNulBytes) {
  // The whole view is hashed, not a C string up to the first NUL.
  EXPECT_NE(sha256_hex(std::string("a\0b", 3)), sha256_hex("a"));
  // The length is given explicitly, because a string built from the literal alone would end at the
  // NUL and be empty.
  EXPECT_EQ(sha256_hex(std::string("\0", 1)), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d");
}

TEST(HmacSha256, Rfc4231Vectors) {
  struct Case {
    std::string key;
    std::string data;
    std::string mac;
  };
  std::string key4;
  // Builds the 25-byte key 0x01 to 0x19 of the fourth case.
  for (int i = 1; i <= 25; ++i) key4 += static_cast<char>(i);
  // The 131-byte keys exceed SHA-256's 64-byte block, so HMAC has to hash them first; the shorter
  // keys are padded instead.
  const std::vector<Case> cases = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {key4, std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
       "be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      // An empty key and empty data are valid inputs (hmac.new(b"", b"", sha256)).
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Cases are traced by index, as some keys and texts are binary and would not print well.
    SCOPED_TRACE("case " + std::to_string(i));
    EXPECT_EQ(hmac_sha256_hex(cases[i].key, cases[i].data), cases[i].mac);
    EXPECT_EQ(hmac_sha256_raw(cases[i].key, cases[i].data), unhex(cases[i].mac));
  }
}

TEST(Hex, LowercaseTwoDigitsPerByte) {
  EXPECT_EQ(to_hex(""), "");
  // The explicit length 6 keeps the leading NUL. Bytes from 0x80 up check that a signed char is
  // not widened to a negative number before it is printed.
  EXPECT_EQ(to_hex(std::string("\x00\x01\x7f\x80\xab\xff", 6)), "00017f80abff");
}

// The inputs grow from zero to six bytes, which covers each padding length twice: "f" needs two
// "=", "fo" one and "foo" none.
TEST(Base64, Rfc4648Table) {
  struct Case {
    std::string bytes;
    std::string standard;
  };
  const std::vector<Case> cases = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(base64_encode(c.bytes), c.standard);
    EXPECT_EQ(base64url_encode(c.bytes), c.standard);  // no "+" or "/" in these
    // Without padding find() returns npos and substr() then keeps the whole text, so "Zm9v" stays
    // as it is while "Zg==" becomes "Zg".
    std::string nopad = c.standard.substr(0, c.standard.find('='));
    EXPECT_EQ(base64url_encode_nopad(c.bytes), nopad);
    EXPECT_EQ(base64_decode(c.standard), c.bytes);
    EXPECT_EQ(base64url_decode(c.standard), c.bytes);
  }
}

TEST(Base64, UrlSafeAlphabetDiffersOnlyInTwoCharacters) {
  // Chosen so that the 6-bit groups are mostly 62 and 63, the two values whose characters differ.
  // The bytes fb ff bf split into 62, 63, 62, 63 and give "+/+/".
  const std::string bytes("\xfb\xff\xbf\xfb\xff", 5);
  EXPECT_EQ(base64_encode(bytes), "+/+/+/8=");
  EXPECT_EQ(base64url_encode(bytes), "-_-_-_8=");
  EXPECT_EQ(base64url_encode_nopad(bytes), "-_-_-_8");
  EXPECT_EQ(base64url_decode("-_-_-_8="), bytes);
  // Python's urlsafe_b64decode maps "-_" to "+/" first, so both spellings decode.
  EXPECT_EQ(base64url_decode("+/+/+/8="), bytes);
  EXPECT_EQ(base64_decode("+/+/+/8="), bytes);
  // "-" and "_" are outside the standard alphabet and are skipped there.
  EXPECT_EQ(base64_decode("-Zm9v_"), "foo");
}

// One byte is added per step, so lengths 1 to 300 are tried. The factor 37 is odd, so the first
// 256 steps produce each byte value exactly once.
TEST(Base64, RoundTripsEveryLengthAndByteValue) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) {
    bytes += static_cast<char>((i * 37 + 11) & 0xff);
    ASSERT_EQ(base64_decode(base64_encode(bytes)), bytes) << i;
    ASSERT_EQ(base64url_decode(base64url_encode(bytes)), bytes) << i;
  }
}

// Lenient decoding compared with Python's own non-validating decoder on the same inputs
// (results printed as "=" + hex so that an empty result is a token too).
TEST(Base64, LenientDecodingMatchesPython) {
  const std::vector<std::string> inputs = {
      "YWJj",   "YWI",     "YWI=",  "YWI=garbage", "Y=WI=", "YW=I",     "YQ",      "Y",     "YQ==YWJj",
      "YWJj=",  "=YWJj",   "Y W\nJ j", "YQ=",     "YR==",  "-_-_",     "+/+/",    "",      "YWJj\n",
      "*Y*W*J*j*", "YWJjZA", "YWJjZA=", "YWJjZA==", "YWJjZA===", "\xd0\x99YWJj", "====", "YW\x00Jj",
      "Zm9vYmFy!", "Zm9vYmE=Zm9v", "Zm9vYg=\n=",
  };
  // Inputs travel as hex, one per line, so that line breaks, non-ASCII bytes and the empty string
  // reach Python unchanged.
  std::ostringstream in;
  for (const auto& s : inputs) in << to_hex(s) << "\n";
  // The last piece after splitting is dropped because it only follows the final line break. An
  // empty input is a blank line in the middle and is kept, so there is one output line per input.
  const std::string script =
      "import sys, base64, binascii\n"
      "for line in sys.stdin.read().split('\\n')[:-1]:\n"
      "    s = bytes.fromhex(line)\n"
      "    out = []\n"
      "    for f in (base64.b64decode, base64.urlsafe_b64decode):\n"
      "        try:\n"
      "            out.append('=' + f(s).hex())\n"
      "        except binascii.Error:\n"
      "            out.append('ERR')\n"
      "    print(' '.join(out))\n";
  auto r = test::run_python(script, {}, in.str());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::istringstream lines(r.out);
  for (const auto& s : inputs) {
    SCOPED_TRACE(s);
    std::string expected_std, expected_url;
    // Reads the two results of one line, standard first and URL-safe second. Both loops walk
    // `inputs` in the same order, which keeps results and inputs paired.
    ASSERT_TRUE(lines >> expected_std >> expected_url);
    // Brings our decoders' results into the script's format. Only std::invalid_argument counts as
    // a refusal; another exception type would fail the test.
    auto ours = [](auto decoder, const std::string& text) -> std::string {
      try {
        return "=" + to_hex(decoder(text));
      } catch (const std::invalid_argument&) {
        return "ERR";
      }
    };
    EXPECT_EQ(ours(base64_decode, s), expected_std);
    EXPECT_EQ(ours(base64url_decode, s), expected_url);
  }
}

// Leniency covers foreign characters, not short groups. "YWJjZ" has one full group and a lone
// character, and "YQ=" has two characters but only one of the two "=" it needs. Both decoders must
// refuse them.
TEST(Base64, IncompleteGroupsThrow) {
  for (std::string bad : {"Y", "YW", "YWJ", "YWJjZ", "YW=I", "Y===", "YQ="}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(base64_decode(bad), std::invalid_argument);
    EXPECT_THROW(base64url_decode(bad), std::invalid_argument);
  }
}

TEST(Random, SizesAlphabetsAndFreshness) {
  EXPECT_EQ(random_bytes(0).size(), 0u);
  EXPECT_EQ(random_bytes(1000).size(), 1000u);

  std::string token = random_token_urlsafe(32);
  EXPECT_EQ(token.size(), 43u);  // ceil(32 * 4 / 3), no padding
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // The 43 characters need one "=" to make 44, a multiple of four, because the decoder throws on
  // an incomplete group.
  EXPECT_EQ(base64url_decode(token + "=").size(), 32u);

  std::string hex = random_token_hex(16);
  // Two hex digits for each of the 16 bytes.
  EXPECT_EQ(hex.size(), 32u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);

  // A set drops duplicates, so 20 elements mean 20 different draws. With 16 random bytes each, a
  // chance repeat is practically impossible.
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) seen.insert(random_bytes(16));
  EXPECT_EQ(seen.size(), 20u);
}

}  // namespace
}  // namespace tavix::common
