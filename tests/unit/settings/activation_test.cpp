/*
 * Exercises how an activation record is built from JSON, stored under the config directory as a
 * plain .json or an encrypted .enc file, loaded back and changed in place. The fixture gives each
 * test a config directory and a machine id of its own, because the encrypted file can only be
 * written and read with a machine id. Loading tries the encrypted file first and turns to the
 * plain one only when decryption fails, and updates of a stored record follow the same choice.
 * Many tests also open a log capture before the call, since what is logged, or left unlogged, is
 * part of the behaviour they fix.
 */
#include "settings/activation.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/logging.hpp"
#include "common/paths.hpp"
#include "settings/encrypted_config.hpp"
#include "support/machine_id_fixtures.hpp"
#include "support/test_env.hpp"

namespace tavix::settings {
namespace {

namespace fs = std::filesystem;
using common::Json;
using common::Level;

// The order counts as well as the names: tests compare this list with keys_of as a vector, so a
// new record field must be added here at the position where to_dict writes it.
const std::vector<std::string> kRecordKeys = {
    "token",     "connection_id",   "display_name", "activation_url", "instance_id",
    "erp_type",  "config_hash",     "connection_secret", "client_ip",  "client_port",
    "whitelisted_ips", "port",      "public_url",   "tunnel_pool",    "tunnel_psk"};

// Walks the object in its own iteration order, which lets a test check key order as a matter of
// its own, apart from comparing values.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The mask drops the file type bits and keeps the permissions. If stat fails, the zeroed struct
// makes the result 0 after the failure is recorded, so a comparison with 0600 fails too.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Both arguments are pasted into JSON text without escaping, so they must hold no quotes or
// backslashes. Seven of the fifteen record fields are left out, which lets callers see defaults
// being filled in on a rewrite.
Json plain_record(const std::string& token, const std::string& instance_id = "default") {
  return Json::parse(R"({"token": ")" + token + R"(", "connection_id": "c-1", "display_name": "Склад", )" +
                     R"("activation_url": "https://api.example/tunnel", "instance_id": ")" + instance_id + R"(", )" +
                     R"("erp_type": "8dot3bukh", "connection_secret": "old-secret", "tunnel_pool": []})");
}

// CONFIG_DIR and the machine id isolated per test; the machine id comes from a fixture file.
class ActivationTest : public ::testing::Test {
 protected:
  ActivationTest() : machine_(sources()) {}

  // Leaves the fixture file as the one source of an id: the second path names a file that is not
  // created, and the node number callback returns nothing. This keeps the result independent of
  // the machine that runs the tests.
  common::MachineIdSources sources() {
    test::write_text(machine_dir_ / "machine-id", "fixture-machine\n");
    common::MachineIdSources s;
    s.etc_machine_id = machine_dir_ / "machine-id";
    s.dbus_machine_id = machine_dir_ / "absent";
    s.node_number = [] { return std::optional<std::uint64_t>(); };
    return s;
  }
  // Expects a name that is already in file form and does no replacement itself: for the id "склад
  // 1" a test has to pass "склад_1".
  fs::path plain_file(const std::string& name = "default") const {
    return config_.path() / ("config_" + name + ".json");
  }
  fs::path enc_file(const std::string& name = "default") const {
    return config_.path() / ("config_" + name + ".enc");
  }
  // Goes round save_config, so a test can store extra keys or leave some out, which a record
  // written through ActivationData could not show.
  void write_plain(const Json& value, const std::string& name = "default") {
    test::write_text(plain_file(name), value.dump(2));
  }
  // Only the fixed start of the warning. The reason that follows depends on the problem, so
  // callers compare the beginning of the line.
  std::string load_warning(const std::string& name = "default") const {
    return "Не удалось загрузить конфигурацию из " + plain_file(name).string() + ": ";
  }

  // Declaration order matters: the constructor calls sources() to initialise machine_, and that
  // writes into machine_dir_, which must therefore be built first.
  test::ScopedConfigDir config_;
  test::TempDir machine_dir_;
  ScopedMachineIdSources machine_;
};

// The expected bytes come from a real Python run, so the test needs an interpreter. The record is
// chosen for places where JSON writers differ: non-ASCII text, empty lists and objects inside a
// list, and a whole number beside a fraction.
TEST_F(ActivationTest, PlainRecordFileHasPythonsIndentedLayout) {
  ActivationData record("t-1", "conn-1", "Бухгалтерия «Юг» — основная", "https://api.example/tunnel");
  record.instance_id = "юг";
  record.erp_type = "8dot3bukh";
  record.connection_secret = "s";
  record.port = 443;
  record.tunnel_pool = Json::parse(
      R"([{"url": "wss://r1.example/ws/tunnel", "kind": "primary", "weight": 3, "tags": [], "meta": {}},
          {"url": "wss://r2.example/ws/tunnel", "kind": "reserve", "weight": 1.5}])");
  common::LogCapture capture;
  save_config(record);

  // The same record spelt out in Python with every default present. json.dumps keeps insertion
  // order, so the keys here must stand in the order of kRecordKeys.
  auto expected = test::run_python(R"PY(
import json, sys
record = {
    "token": "t-1", "connection_id": "conn-1", "display_name": "Бухгалтерия «Юг» — основная",
    "activation_url": "https://api.example/tunnel", "instance_id": "юг", "erp_type": "8dot3bukh",
    "config_hash": "", "connection_secret": "s", "client_ip": "", "client_port": 0,
    "whitelisted_ips": [], "port": 443, "public_url": "",
    "tunnel_pool": [
        {"url": "wss://r1.example/ws/tunnel", "kind": "primary", "weight": 3, "tags": [], "meta": {}},
        {"url": "wss://r2.example/ws/tunnel", "kind": "reserve", "weight": 1.5}],
    "tunnel_psk": "",
}
sys.stdout.buffer.write(json.dumps(record, indent=2, ensure_ascii=False).encode("utf-8"))
)PY");
  // Stops here if Python failed, as its empty or partial output would otherwise be reported as a
  // difference in layout.
  ASSERT_EQ(expected.exit_code, 0) << expected.err;
  const fs::path file = plain_file("юг");
  const std::string written = test::read_text(file);
  EXPECT_EQ(written, expected.out);
  // The file ends with the closing brace, without a final newline.
  EXPECT_EQ(written.back(), '}');
  // The record carries a token and a connection secret, so only the owner may read or write the
  // file.
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(capture.messages("activation"), std::vector<std::string>{"Конфигурация сохранена в " + file.string()});
}

// What is required is the presence of a key, not a usable value: a null token still makes a
// record. When several keys are absent the error names one of them, so an empty object reports
// "token".
TEST(ActivationDataDict, FromDictCases) {
  struct Case {
    const char* name;
    const char* input;
    const char* missing_key;  // nullptr: a record is made
  };
  const Case cases[] = {
      {"no display_name", R"({"token": "t", "connection_id": "c", "activation_url": "u"})", "display_name"},
      {"no token and no connection_id", R"({"display_name": "d", "activation_url": "u"})", "token"},
      {"no activation_url", R"({"token": "t", "connection_id": "c", "display_name": "d"})", "activation_url"},
      {"empty object", "{}", "token"},
      {"required values null", R"({"token": null, "connection_id": null, "display_name": null, "activation_url": null})",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.missing_key) {
      try {
        ActivationData::from_dict(Json::parse(c.input));
        ADD_FAILURE() << "record made";
      } catch (const MissingKeyError& e) {
        EXPECT_EQ(e.key(), c.missing_key);
        EXPECT_NE(std::string(e.what()).find(c.missing_key), std::string::npos);
      }
    } else {
      EXPECT_TRUE(ActivationData::from_dict(Json::parse(c.input)).token.is_null());
    }
  }
  // Input that is not an object is refused before any key is looked for, even when it is a list
  // holding the word "token".
  EXPECT_THROW(ActivationData::from_dict(Json::parse(R"(["token"])")), std::invalid_argument);
  EXPECT_THROW(ActivationData::from_dict(Json("text")), std::invalid_argument);
}

// The four constructor arguments are the required fields. The other eleven show their defaults,
// among them "default" for instance_id and an empty list, not null, for the two list fields.
TEST(ActivationDataDict, DefaultsAndFieldOrder) {
  Json dict = ActivationData("t", "c", "d", "u").to_dict();
  EXPECT_EQ(dict, Json::parse(R"({"token": "t", "connection_id": "c", "display_name": "d", "activation_url": "u",
      "instance_id": "default", "erp_type": "", "config_hash": "", "connection_secret": "", "client_ip": "",
      "client_port": 0, "whitelisted_ips": [], "port": 0, "public_url": "", "tunnel_pool": [], "tunnel_psk": ""})"));
  EXPECT_EQ(keys_of(dict), kRecordKeys);
}

// Conversion does no type checking: a port given as the text "8080" or as 1.5 comes back as it
// was. Input keys are shuffled here to show that to_dict sets the order, not the input.
TEST(ActivationDataDict, ValuesCarriedUnchangedAndExtraKeysDropped) {
  const Json input = Json::parse(R"({"tunnel_psk": "psk", "onec_url": "http://1c", "activation_url": "u",
      "erp_type": null, "token": "t", "client_port": "8080", "whitelisted_ips": {"not": "a list"},
      "connection_id": "c", "display_name": "Имя", "port": 1.5, "tunnel_pool": [{"weight": "x"}],
      "onec_password": "pw", "keep_warm": true, "admin_port": 8090})");
  ActivationData record = ActivationData::from_dict(input);
  EXPECT_TRUE(record.erp_type.is_null());
  // The text accessor turns null into an empty string, while the stored field and to_dict keep the
  // null.
  EXPECT_EQ(record.erp_type_text(), "");
  Json dict = record.to_dict();
  EXPECT_EQ(keys_of(dict), kRecordKeys);
  EXPECT_TRUE(dict["erp_type"].is_null());
  EXPECT_EQ(dict["client_port"], "8080");
  EXPECT_EQ(dict["whitelisted_ips"], Json::parse(R"({"not": "a list"})"));
  EXPECT_EQ(dict["port"], 1.5);
  EXPECT_EQ(dict["tunnel_pool"], Json::parse(R"([{"weight": "x"}])"));
  EXPECT_EQ(dict["display_name"], "Имя");
  EXPECT_EQ(ActivationData::from_dict(dict).to_dict(), dict);
  // to_dict hands out copies.
  dict["tunnel_pool"].push_back(1);
  EXPECT_EQ(record.tunnel_pool.size(), 1u);
  EXPECT_EQ(record.tunnel_pool_list(), Json::parse(R"([{"weight": "x"}])"));
  // The list accessor protects callers that iterate: a pool that is not a list reads as an empty
  // one.
  record.tunnel_pool = "broken";
  EXPECT_EQ(record.tunnel_pool_list(), Json::array());
}

// The plain file is unparsable on purpose. Reading it would log a warning, so the empty log at the
// end proves that it was not consulted.
TEST_F(ActivationTest, LoadPrefersDecryptableEncryptedRecord) {
  Json enc = plain_record("from-enc");
  // A key that only the encrypted form keeps. It must not show up in the loaded record, whose keys
  // are checked below.
  enc["onec_url"] = "http://1c";
  save_encrypted_config(enc);
  test::write_text(plain_file(), "{ this plain file must not be read");
  common::LogCapture capture;
  auto record = load_saved_config();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->token, "from-enc");
  EXPECT_EQ(keys_of(record->to_dict()), kRecordKeys);
  EXPECT_TRUE(capture.messages().empty());
}

TEST_F(ActivationTest, UndecryptableEncryptedRecordFallsBackToPlainFile) {
  test::write_text(enc_file(), "garbage");
  write_plain(plain_record("from-plain"));
  common::LogCapture capture;
  auto record = load_saved_config();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->token, "from-plain");
  // Taken together the two counts say that the single error in the whole log comes from
  // encrypted_config, so the loader adds no error of its own when it falls back.
  EXPECT_EQ(capture.messages("", Level::ERROR).size(), 1u);
  EXPECT_EQ(capture.messages("encrypted_config", Level::ERROR).size(), 1u);
}

// The fallback covers failed decryption only. Once the contents decrypt, a missing key or a wrong
// shape is thrown to the caller, and the valid plain file beside it is not used to hide that.
TEST_F(ActivationTest, BadDecryptedRecordThrowsEvenWithValidPlainFile) {
  write_plain(plain_record("from-plain"));
  Json enc = plain_record("from-enc");
  enc.erase("activation_url");
  save_encrypted_config(enc);
  try {
    load_saved_config();
    ADD_FAILURE() << "no error";
  } catch (const MissingKeyError& e) {
    EXPECT_EQ(e.key(), "activation_url");
  }
  save_encrypted_config(Json::array({1, 2}));
  EXPECT_THROW(load_saved_config(), std::invalid_argument);
}

// Unlike a bad decrypted record, a bad plain file does not throw: the result is empty and one
// warning gives the reason. This holds for faults in the bytes, in the JSON and in the record
// itself.
TEST_F(ActivationTest, PlainFileProblemsGiveNothingAndOneWarning) {
  Json no_url = plain_record("t");
  no_url.erase("activation_url");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"bom", "\xef\xbb\xbf" + plain_record("t").dump(2)},
      {"missing activation_url", no_url.dump(2)},
      {"not json", "{\"token\": "},
      {"a list", "[1, 2]"},
      {"not utf-8", "{\"token\": \"\xff\"}"},
      {"empty", ""},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    test::write_text(plain_file(), text);
    // Opened inside the loop so that each case counts only its own messages.
    common::LogCapture capture;
    EXPECT_FALSE(load_saved_config().has_value());
    auto lines = capture.messages();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(load_warning(), 0), 0u) << lines[0];
    // The line must be longer than the fixed prefix, which means that some reason follows it.
    EXPECT_GT(lines[0].size(), load_warning().size());
    EXPECT_EQ(capture.handler().records()[0].level, Level::WARNING);
    EXPECT_EQ(capture.handler().records()[0].logger, "activation");
  }
  // The same file without the byte-order mark loads.
  write_plain(plain_record("t"));
  EXPECT_TRUE(load_saved_config().has_value());
}

// An absent record is an ordinary state, not a problem: nothing is logged, and looking for it
// creates no file.
TEST_F(ActivationTest, NoRecordGivesNothingSilently) {
  common::LogCapture capture;
  EXPECT_FALSE(load_saved_config().has_value());
  EXPECT_FALSE(load_saved_config("другой").has_value());
  EXPECT_TRUE(capture.messages().empty());
  EXPECT_TRUE(fs::is_empty(config_.path()));
}

// The file id comes from the explicit argument when there is one, otherwise from instance_id. The
// argument affects the file name alone: the record saved as "other.id" still holds "склад 1".
TEST_F(ActivationTest, SaveConfigChoosesTheFileId) {
  ActivationData record("t", "c", "d", "u");
  record.instance_id = "склад 1";
  save_config(record);
  EXPECT_TRUE(fs::exists(plain_file("склад_1")));

  save_config(record, "other.id");
  const fs::path other = plain_file("other_id");
  ASSERT_TRUE(fs::exists(other));
  EXPECT_EQ(Json::parse(test::read_text(other))["instance_id"], "склад 1");
  EXPECT_EQ(record.instance_id, "склад 1");

  // Spaces, dots and both kinds of slash each become one underscore, so "a b.c\d/e" gives
  // a_b_c_d_e, while Cyrillic letters, hyphens and underscores stay.
  EXPECT_EQ(get_config_file("a b.c\\d/e"), config_.path() / "config_a_b_c_d_e.json");
  EXPECT_EQ(get_config_file("Склад-2_x"), config_.path() / "config_Склад-2_x.json");
  EXPECT_EQ(get_config_file(), config_.path() / "config_default.json");
}

// save_config is stricter than get_config_file: an id with a slash is refused instead of being
// turned into underscores. The check covers ids passed in and ids taken from the record, where
// null is refused as well.
TEST_F(ActivationTest, SaveConfigRefusesPathChangingIdsAndRaisesWriteErrors) {
  ActivationData record("t", "c", "d", "u");
  common::LogCapture capture;
  EXPECT_THROW(save_config(record, "a/b"), std::invalid_argument);
  EXPECT_THROW(save_config(record, ".."), std::invalid_argument);
  record.instance_id = "../x";
  EXPECT_THROW(save_config(record), std::invalid_argument);
  record.instance_id = nullptr;
  EXPECT_THROW(save_config(record), std::invalid_argument);
  EXPECT_TRUE(fs::is_empty(config_.path()));

  // CONFIG_DIR that is a regular file.
  fs::remove(config_.path());
  test::write_text(config_.path(), "not a directory");
  // The explicit id is needed because instance_id is still null here and would be refused before
  // any write was tried. The failure reaches the caller as an exception and is not logged.
  EXPECT_THROW(save_config(record, "x"), std::exception);
  EXPECT_TRUE(capture.messages().empty());
  // Puts a directory back at this path, so that the fixture ends with the kind of entry it began
  // with.
  fs::remove(config_.path());
  fs::create_directory(config_.path());
}

// The second clear must leave the encrypted file alone. The one capture spans both calls, so the
// single message at the end also shows that clearing nothing stays silent.
TEST_F(ActivationTest, ClearConfigRemovesOnlyThePlainFile) {
  common::LogCapture capture;
  clear_config();
  EXPECT_TRUE(capture.messages().empty());

  write_plain(plain_record("t"));
  save_encrypted_config(plain_record("t"));
  clear_config();
  EXPECT_FALSE(fs::exists(plain_file()));
  EXPECT_TRUE(fs::exists(enc_file()));
  EXPECT_EQ(capture.messages("activation"), std::vector<std::string>{"Конфигурация удалена: " + plain_file().string()});
}

TEST_F(ActivationTest, PersistSecretIntoPlainRecordOnly) {
  Json stored = plain_record("t");
  stored["legacy_key"] = "dropped";
  stored["client_port"] = 8443;
  write_plain(stored);
  common::LogCapture capture;
  EXPECT_TRUE(_persist_connection_secret("default", "NEW-SECRET-77"));

  // A plain update goes through the record type, so the expected file is the stored one after
  // from_dict and to_dict: legacy_key is gone, client_port 8443 is kept and absent fields have
  // their defaults.
  Json expected = ActivationData::from_dict(stored).to_dict();
  expected["connection_secret"] = "NEW-SECRET-77";
  Json written = Json::parse(test::read_text(plain_file()));
  EXPECT_EQ(written, expected);
  EXPECT_EQ(keys_of(written), kRecordKeys);
  EXPECT_FALSE(fs::exists(enc_file()));
  // The secret must not reach the log in a message of any level.
  for (const auto& line : capture.messages()) EXPECT_EQ(line.find("NEW-SECRET-77"), std::string::npos) << line;
}

// An encrypted record is edited as raw JSON, not through ActivationData, which would drop the
// onec_ settings and the other extra keys. The plain file present beside it must stay byte for
// byte the same.
TEST_F(ActivationTest, PersistSecretIntoEncryptedRecordKeepsOrderAndOneCSettings) {
  Json stored = plain_record("t");
  for (auto [k, v] : std::vector<std::pair<std::string, Json>>{{"onec_url", "http://1c"},
                                                               {"onec_username", "Админ"},
                                                               {"onec_password", "пароль"},
                                                               {"onec_service_root", "mcp"},
                                                               {"user_mode", "single"},
                                                               {"keep_warm", true},
                                                               {"admin_port", 8090}}) {
    stored[k] = v;
  }
  save_encrypted_config(stored);
  write_plain(plain_record("plain-token"));
  const std::string plain_before = test::read_text(plain_file());

  common::LogCapture capture;
  EXPECT_TRUE(_persist_connection_secret("default", "NEW-SECRET-77"));
  auto loaded = load_encrypted_config();
  ASSERT_TRUE(loaded.has_value());
  Json expected = stored;
  expected["connection_secret"] = "NEW-SECRET-77";
  EXPECT_EQ(*loaded, expected);
  EXPECT_EQ(keys_of(*loaded), keys_of(stored));
  EXPECT_EQ(test::read_text(plain_file()), plain_before);
  for (const auto& line : capture.messages()) EXPECT_EQ(line.find("NEW-SECRET-77"), std::string::npos) << line;

  // A member the encrypted record lacks is added at the end.
  Json without = stored;
  without.erase("connection_secret");
  save_encrypted_config(without);
  EXPECT_TRUE(_persist_connection_secret("default", "S2"));
  loaded = load_encrypted_config();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(keys_of(*loaded).back(), "connection_secret");
  EXPECT_EQ((*loaded)["connection_secret"], "S2");
}

TEST_F(ActivationTest, PersistSecretWhenEncryptedSaveFailsLeavesBothFiles) {
  // The record is written under a machine id from the network card; after the first
  // look-up (the load) the machine stops offering one, so the save fails.
  const auto flaky = test::machine_id_lost_after_first_lookup(machine_dir_.path());
  {
    // The steady source lives only in this block, so it is withdrawn before the failing one is
    // installed below.
    const auto steady = test::machine_id_from_network_card(machine_dir_.path());
    ScopedMachineIdSources scoped(steady);
    save_encrypted_config(plain_record("t"));
  }
  write_plain(plain_record("plain"));
  const std::string enc_before = test::read_text(enc_file());
  const std::string plain_before = test::read_text(plain_file());

  // Installed as late as possible: the first look-up has to be the load inside the call under
  // test, so nothing in between may ask for the machine id.
  ScopedMachineIdSources scoped(flaky);
  common::LogCapture capture;
  // A failed encrypted save is reported as false. It neither throws nor falls back to the plain
  // file, although one is there.
  EXPECT_FALSE(_persist_connection_secret("default", "NEW-SECRET-77"));
  auto errors = capture.messages("activation", Level::ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Не удалось сохранить connection_secret на диск: ", 0), 0u) << errors[0];
  EXPECT_EQ(capture.messages("", Level::ERROR).size(), 1u);
  EXPECT_EQ(test::read_text(enc_file()), enc_before);
  EXPECT_EQ(test::read_text(plain_file()), plain_before);
}

TEST_F(ActivationTest, PersistSecretWithoutRecordWritesNothing) {
  common::LogCapture capture;
  EXPECT_FALSE(_persist_connection_secret("default", "s"));
  EXPECT_FALSE(_persist_connection_secret("другой", "s"));
  EXPECT_TRUE(capture.messages().empty());
  EXPECT_TRUE(fs::is_empty(config_.path()));

  // A refused id also ends in false rather than an exception, but with one logged error, which
  // sets it apart from the silent case of no record.
  EXPECT_FALSE(_persist_connection_secret("a/b", "s"));
  EXPECT_EQ(capture.messages("activation", Level::ERROR).size(), 1u);
  EXPECT_TRUE(fs::is_empty(config_.path()));
}

// The update goes to the record that loading would use. The unreadable encrypted file is neither
// replaced nor removed.
TEST_F(ActivationTest, PersistSecretPastUndecryptableRecordUpdatesPlainFile) {
  test::write_text(enc_file(), "garbage");
  write_plain(plain_record("t"));
  common::LogCapture capture;
  EXPECT_TRUE(_persist_connection_secret("default", "S3"));
  EXPECT_EQ(Json::parse(test::read_text(plain_file()))["connection_secret"], "S3");
  EXPECT_EQ(test::read_text(enc_file()), "garbage");
}

// Walks through the three outcomes in turn: no file, then a plain file, then an encrypted file
// added beside it.
TEST_F(ActivationTest, MemberUpdaterReportsWhereItStored) {
  EXPECT_EQ(update_stored_record_member("default", "token", "x"), StoredRecordUpdate::no_record);

  write_plain(plain_record("t"));
  const Json pool = Json::parse(R"([{"url": "wss://n", "kind": "k", "weight": 2}])");
  EXPECT_EQ(update_stored_record_member("default", "tunnel_pool", pool), StoredRecordUpdate::stored_plain);
  EXPECT_EQ(Json::parse(test::read_text(plain_file()))["tunnel_pool"], pool);
  // The plain form has no place for other keys.
  EXPECT_THROW(update_stored_record_member("default", "onec_url", "x"), std::invalid_argument);

  save_encrypted_config(plain_record("t"));
  EXPECT_EQ(update_stored_record_member("default", "token", "rotated"), StoredRecordUpdate::stored_encrypted);
  EXPECT_EQ(load_saved_config()->token, "rotated");
  // With both files present only the encrypted one changes, so the plain file keeps the old token
  // "t".
  EXPECT_EQ(Json::parse(test::read_text(plain_file()))["token"], "t");
}

TEST(ActivationConfigDir, EmptyConfigDirVariableNamesWorkingDirectory) {
  test::TempDir cwd;
  const fs::path saved = fs::current_path();
  fs::current_path(cwd.path());
  {
    test::ScopedEnv env("TAVIX_CONFIG_DIR", "");
    // Must follow the change of the variable, so that the directory is worked out from the empty
    // value.
    common::reset_config_dir_for_tests();
    common::LogCapture capture;
    save_config(ActivationData("t", "c", "d", "u"), "wd");
    EXPECT_TRUE(fs::exists(cwd / "config_wd.json"));
    // The path is logged without a directory part, which shows that an empty variable gives a
    // relative path and not a default location.
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"Конфигурация сохранена в config_wd.json"});
    EXPECT_EQ(load_saved_config("wd")->token, "t");
  }
  // Runs after the variable is restored, so that later tests do not inherit the empty directory.
  // The working directory is put back before the temporary one goes out of scope.
  common::reset_config_dir_for_tests();
  fs::current_path(saved);
}

}  // namespace
}  // namespace tavix::settings
