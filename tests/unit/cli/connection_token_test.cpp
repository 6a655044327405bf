/*
 * Exercises decode_connection_token, which turns base64url text holding a JSON object into a
 * connection record, or into a result that tests false. Tests start from the same valid record,
 * alter some members, encode it and decode the text with a fallback control service URL. Accepted
 * input is checked through the record's fields or its to_dict() output, while refused input is
 * checked only for the false result.
 */
#include "cli/connection_token.hpp"

#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "common/json.hpp"

namespace tavix::cli {
namespace {

using common::Json;

constexpr const char* kDefaultUrl = "https://api.example/tunnel";

// Must stay acceptable to the decoder: the refusal cases change one member of it, so a second
// fault here would let them pass for the wrong reason. The non-ASCII display_name also shows that
// the visible ASCII limit on token and connection_id does not extend to it.
Json good_record() {
  return Json{{"token", "tok-1"},
              {"connection_id", "conn-12345678"},
              {"connection_secret", "sec-1"},
              {"display_name", "Облако"},
              {"tunnel_pool", Json::array({Json{{"url", "wss://r1.example/ws"}, {"kind", "primary"}, {"weight", 3}}})}};
}

std::string encode(const Json& value) { return common::base64url_encode_nopad(common::json_one_line(value)); }

TEST(ConnectionToken, CarriesTheRecordWithDefaultsForTheRest) {
  Json source = good_record();
  source["tunnel_psk"] = "psk";
  source["port"] = 7;
  source["unknown_member"] = "ignored";
  // The blanks in front and the CR LF behind are outside the base64url alphabet, so decoding
  // succeeds only if they are trimmed first.
  auto record = decode_connection_token("  " + encode(source) + "\r\n", kDefaultUrl);
  ASSERT_TRUE(record);
  Json dict = record->to_dict();
  EXPECT_EQ(dict["token"], "tok-1");
  EXPECT_EQ(dict["connection_id"], "conn-12345678");
  EXPECT_EQ(dict["connection_secret"], "sec-1");
  EXPECT_EQ(dict["display_name"], "Облако");
  EXPECT_EQ(dict["activation_url"], kDefaultUrl);
  EXPECT_EQ(dict["tunnel_pool"], source["tunnel_pool"]);
  EXPECT_EQ(dict["tunnel_psk"], "psk");
  EXPECT_EQ(dict["port"], 7);
  EXPECT_EQ(dict["instance_id"], "default");
  EXPECT_EQ(dict["whitelisted_ips"], Json::array());
  // Ten members are checked by name above; the count covers the other five, so adding a member to
  // to_dict() means raising this number.
  EXPECT_EQ(dict.size(), 15u);
  EXPECT_FALSE(dict.contains("unknown_member"));
}

TEST(ConnectionToken, PaddingIsOptionalAndAGivenControlServiceUrlIsKept) {
  Json source = good_record();
  source["activation_url"] = "https://own.example/tunnel";
  std::string padded = common::base64url_encode(common::json_one_line(source));
  for (const std::string& text : {padded, encode(source)}) {
    auto record = decode_connection_token(text, kDefaultUrl);
    ASSERT_TRUE(record) << text;
    EXPECT_EQ(record->activation_url, "https://own.example/tunnel");
  }
  // An empty URL counts as absent, so the fallback replaces it.
  source["activation_url"] = "";
  EXPECT_EQ(decode_connection_token(encode(source), kDefaultUrl)->activation_url, kDefaultUrl);
}

TEST(ConnectionToken, HeaderMembersMayHoldAnyVisibleAscii) {
  Json source = good_record();
  // '!' (0x21) and '~' (0x7E) are the two ends of visible ASCII, and the quote also has to survive
  // JSON escaping.
  source["token"] = "!tok~\"=;";
  source["connection_id"] = "id:/?#[]@";
  auto record = decode_connection_token(encode(source), kDefaultUrl);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->token, "!tok~\"=;");
  EXPECT_EQ(record->connection_id, "id:/?#[]@");
}

TEST(ConnectionToken, RefusesWhatDoesNotDecodeOrLacksAMember) {
  // Both helpers edit a fresh copy, so no change leaks from one case into the next.
  auto without = [](const char* key) {
    Json r = good_record();
    r.erase(key);
    return encode(r);
  };
  auto with = [](const char* key, Json value) {
    Json r = good_record();
    r[key] = std::move(value);
    return encode(r);
  };
  // The first rows fail as text: five characters cannot be base64, since four give three bytes and
  // the fifth leaves just six bits. The middle rows decode but have the wrong JSON shape, and the
  // last ones hold characters outside 0x21 to 0x7E.
  std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"blanks", "   "},
      {"outside the alphabet", "eyJ0b2tlbiI6!ICJ4In0"},
      {"standard alphabet", "eyJ0+b2tlbiI6/ICJ4In0"},
      {"impossible length", "abcde"},
      {"not JSON", common::base64url_encode_nopad("token=abc")},
      {"a list", common::base64url_encode_nopad("[1, 2]")},
      {"byte-order mark", common::base64url_encode_nopad("\xef\xbb\xbf" + common::json_one_line(good_record()))},
      {"no token", without("token")},
      {"no connection_id", without("connection_id")},
      {"no connection_secret", without("connection_secret")},
      {"no tunnel_pool", without("tunnel_pool")},
      {"empty token", with("token", "")},
      {"numeric connection_id", with("connection_id", 5)},
      {"null secret", with("connection_secret", nullptr)},
      {"empty pool", with("tunnel_pool", Json::array())},
      {"pool is an object", with("tunnel_pool", Json{{"url", "wss://x"}})},
      {"pool entry without url", with("tunnel_pool", Json::array({Json{{"kind", "x"}}}))},
      {"pool entry with empty url", with("tunnel_pool", Json::array({Json{{"url", ""}}}))},
      {"token with CR LF", with("token", "tok\r\nX-Forged: 1")},
      {"token with a space", with("token", "tok 1")},
      {"token with DEL", with("token", "tok\x7f")},
      {"connection_id with a tab", with("connection_id", "conn\t1")},
      {"connection_id not ASCII", with("connection_id", "соединение")},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the name tells
  // which row failed.
  for (const auto& [name, text] : cases) EXPECT_FALSE(decode_connection_token(text, kDefaultUrl)) << name;
}

}  // namespace
}  // namespace tavix::cli
