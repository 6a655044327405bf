/*
 * Exercises the encrypted record store against real files in a scoped config directory. The
 * fixture pins the machine id, a save or a Python script leaves a key file and a token on disk,
 * and loads are then judged by their result, the log lines and the files left behind. The script
 * derives the record key on its own, so format and derivation are checked against a second
 * implementation. It reads the key file first, so one must exist before the script runs.
 */
#include "settings/encrypted_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "build_config.hpp"
#include "common/logging.hpp"
#include "support/machine_id_fixtures.hpp"
#include "support/test_env.hpp"

namespace tavix::settings {
namespace {

namespace fs = std::filesystem;
using common::Json;
using common::Level;

// The machine id the fixture file yields once stripped of its white space.
const std::string kMachineId = "машина-0042";

// Python's cryptography package with the record key derived independently:
// base64url(SHA-256(key file bytes + machine id UTF-8 + pepper)).
//   argv: key_file machine_id pepper mode [file] [timestamp]
//   key:      prints the record key
//   encrypt:  encrypts json.dumps(json.loads(stdin), ensure_ascii=False) into `file` at `timestamp`
//   raw:      encrypts stdin bytes unchanged into `file`
//   decrypt:  decrypts `file`; prints "same" when the plaintext equals
//             json.dumps(json.loads(stdin), ensure_ascii=False), else the plaintext
const char* kPython = R"PY(
import sys, json, hashlib, base64
from cryptography.fernet import Fernet
key_file, machine_id, pepper, mode = sys.argv[1:5]
with open(key_file, 'rb') as f:
    material = f.read()
key = base64.urlsafe_b64encode(hashlib.sha256(material + machine_id.encode('utf-8') + pepper.encode('ascii')).digest())
fernet = Fernet(key)
if mode == 'key':
    sys.stdout.write(key.decode())
elif mode in ('encrypt', 'raw'):
    data = sys.stdin.buffer.read()
    if mode == 'encrypt':
        data = json.dumps(json.loads(data.decode('utf-8')), ensure_ascii=False).encode('utf-8')
    with open(sys.argv[5], 'wb') as f:
        f.write(fernet.encrypt_at_time(data, int(sys.argv[6])))
elif mode == 'decrypt':
    with open(sys.argv[5], 'rb') as f:
        plain = f.read()
    plain = fernet.decrypt(plain)
    expected = json.dumps(json.loads(sys.stdin.read()), ensure_ascii=False).encode('utf-8')
    sys.stdout.buffer.write(b'same' if plain == expected else plain)
)PY";

// A record whose members are out of alphabetical order, with Cyrillic text and nesting.
const char* kRecordText =
    R"({"token": "tok-1", "connection_id": "c-9", "display_name": "Склад «Север» — 1С", "activation_url": "https://a.example", )"
    R"("zeta": null, "alpha": [1, 2.5, {"ё": true}], "onec_password": "пароль", "admin_port": 8090})";

// Gives each test a fresh config directory and a machine id read from a file that the test can
// rewrite. The helpers build the expected paths and log text by themselves, without asking the
// code under test.
class EncryptedConfigTest : public ::testing::Test {
 protected:
  EncryptedConfigTest() : machine_(sources()) {}

  // Leaves the id file as the only source that yields anything: the D-Bus path names a file that
  // is not created and the node number is empty. The white space around the id checks that it is
  // stripped before the key is derived. Each call rewrites the file, so a test that wants other
  // sources starts from this result and overrides fields.
  common::MachineIdSources sources() {
    test::write_text(machine_dir_ / "etc-machine-id", "  " + kMachineId + "\n");
    common::MachineIdSources s;
    s.etc_machine_id = machine_dir_ / "etc-machine-id";
    s.dbus_machine_id = machine_dir_ / "no-dbus-machine-id";
    s.node_number = [] { return std::optional<std::uint64_t>(); };
    return s;
  }

  // The key lies in a directory named after the instance id, while the record lies directly in the
  // config directory. Removing one therefore leaves the other in place.
  fs::path key_file(const std::string& id = "default") const { return config_.path() / id / "key.secret"; }
  fs::path enc_file(const std::string& name = "default") const {
    return config_.path() / ("config_" + name + ".enc");
  }
  // Tests compare this whole line for equality, so it must match the logged text byte for byte,
  // the path included.
  std::string decryption_error(const fs::path& file) const {
    return "Не удалось расшифровать конфигурацию " + file.string() +
           " — ключ или машина изменились. Удалите файл и активируйте заново.";
  }
  // The fixed arguments fill argv[1] to argv[4], so `more` starts at argv[5]: the record file,
  // then the timestamp for the two encrypting modes. It uses the fixture's machine id; a test with
  // another id has to call the script itself.
  test::ProcessResult python(const std::string& mode, const std::vector<std::string>& more = {},
                             const std::string& input = "", const std::string& id = "default") {
    std::vector<std::string> args = {key_file(id).string(), kMachineId, build::kRecordPepper, mode};
    args.insert(args.end(), more.begin(), more.end());
    return test::run_python(kPython, args, input);
  }

  // The order of these members matters. machine_ is built from sources(), which writes into
  // machine_dir_, so that directory must be declared first; on destruction machine_ goes before
  // the directory its paths name.
  test::ScopedConfigDir config_;
  test::TempDir machine_dir_;
  ScopedMachineIdSources machine_;
};

// Lists the top-level keys in iteration order, so comparing two lists checks the order of members
// apart from their values. Nested objects are not looked into.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The mask drops the file type bits, leaving a value such as 0600 to compare. A failed stat marks
// the test as failed but does not stop it, which is why st starts zeroed.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Starts with no key file, so the first save has to create the key before it can encrypt; the two
// log lines must come in that order.
TEST_F(EncryptedConfigTest, RoundTripKeepsMembersInOrderAndCyrillicUnescaped) {
  const Json record = Json::parse(kRecordText);
  common::LogCapture capture;
  save_encrypted_config(record);

  EXPECT_EQ(capture.messages("encrypted_config"),
            (std::vector<std::string>{"Создан key.secret для default",
                                      "Зашифрованная конфигурация сохранена: " + enc_file().string()}));
  std::string key = test::read_text(key_file());
  // A generated key file holds 32 raw bytes, not text.
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(mode_of(key_file()), 0600u);
  EXPECT_EQ(mode_of(enc_file()), 0600u);
  std::string token = test::read_text(enc_file());
  // The file may hold only the URL-safe base64 alphabet and its padding sign, so even one trailing
  // newline fails here.
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_="),
            std::string::npos)
      << "token with a line end or other bytes";

  auto loaded = load_encrypted_config();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, record);
  // Sorted keys would begin with "activation_url"; the list begins with "token", as the input text
  // does.
  EXPECT_EQ(keys_of(*loaded), (std::vector<std::string>{"token", "connection_id", "display_name", "activation_url",
                                                        "zeta", "alpha", "onec_password", "admin_port"}));
  EXPECT_EQ((*loaded)["display_name"], "Склад «Север» — 1С");
  EXPECT_TRUE(has_encrypted_config());
}

// Byte equality with json.dumps fixes the spacing after commas and colons, the number format and
// the unescaped Cyrillic. On a mismatch the script prints the plaintext it found, so the failure
// shows the difference.
TEST_F(EncryptedConfigTest, PythonDecryptsOurRecordToOneLineJson) {
  save_encrypted_config(Json::parse(kRecordText));
  auto r = python("decrypt", {enc_file().string()}, kRecordText);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "same");
  // The key derivation itself agrees.
  auto k = python("key");
  ASSERT_EQ(k.exit_code, 0) << k.err;
  EXPECT_EQ(_derive_fernet_key("default"), k.out);
  // A 32-byte digest takes 11 groups of four base64 characters, padding included: 44.
  EXPECT_EQ(k.out.size(), 44u);
}

TEST_F(EncryptedConfigTest, RecordWrittenByPythonLoadsWithMembersInOrder) {
  // Key files of any length, an empty one included, are used as they are; old tokens still open.
  for (const std::string& key_bytes : {std::string(), std::string("\x00\xff short key \xd0\x96", 16)}) {
    SCOPED_TRACE(key_bytes.size());
    test::write_text(key_file(), key_bytes);
    // The timestamp, in seconds since 1970, falls in 2001, so the load passes only if it sets no
    // age limit on tokens.
    auto r = python("encrypt", {enc_file().string(), "1000000000"}, kRecordText);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    common::LogCapture capture;
    auto loaded = load_encrypted_config();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(keys_of(*loaded), keys_of(Json::parse(kRecordText)));
    EXPECT_EQ(*loaded, Json::parse(kRecordText));
    // Loading must neither replace nor pad a key file that is already there, and success is
    // silent.
    EXPECT_EQ(test::read_text(key_file()), key_bytes);
    EXPECT_TRUE(capture.messages().empty());
  }
}

// Fernet draws a random initialisation vector for each token, so equal plaintexts give different
// files.
TEST_F(EncryptedConfigTest, TwoSavesDifferAndEachLoads) {
  const Json record = Json::parse(kRecordText);
  save_encrypted_config(record);
  std::string first = test::read_text(enc_file());
  save_encrypted_config(record);
  std::string second = test::read_text(enc_file());
  EXPECT_NE(first, second);
  EXPECT_EQ(load_encrypted_config(), record);
  // Putting the first token back shows that the second save kept the key; under a new key this one
  // would no longer open.
  test::write_text(enc_file(), first);
  EXPECT_EQ(load_encrypted_config(), record);
}

// A removal holds the records while it takes a record and its key away; a save meanwhile
// waits and is then written under a key that is there, so the record it wrote opens.
TEST_F(EncryptedConfigTest, ASaveWhileTheRecordsAreHeldWaitsAndItsRecordOpens) {
  save_encrypted_config(Json::parse(kRecordText));
  const Json fresh = Json::parse(R"({"token": "tok-2", "connection_id": "c-2", "display_name": "Новая", )"
                                 R"("activation_url": "https://a.example"})");
  // Held in an optional so that the lock can be given up in the middle of the test by reset() and
  // not only at the end of the scope.
  std::optional<common::DirectoryLock> held(hold_records());
  // Runs on its own thread, because the save blocks until the lock is released below. `fresh` is
  // captured by reference and outlives the future, whose destructor waits for the task.
  auto writer = std::async(std::launch::async, [&fresh] { save_encrypted_config(fresh); });
  // A window in which a save that did not wait would write its record under the old key.
  EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // Both files go while the lock is still held, as in a real removal. The waiting save must then
  // look for the key only after it has the lock, or it would encrypt under the key just deleted.
  fs::remove(enc_file());
  fs::remove(key_file());
  held.reset();
  ASSERT_EQ(writer.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the save never ended";
  // Rethrows here whatever the save threw on its thread.
  writer.get();
  EXPECT_EQ(load_encrypted_config(), fresh);
}

// A load that finds no record must return before it touches the key, since creating one would
// leave a file in the empty directory.
TEST_F(EncryptedConfigTest, LoadWithoutFileReturnsNothingAndCreatesNothing) {
  common::LogCapture capture;
  EXPECT_FALSE(load_encrypted_config().has_value());
  EXPECT_FALSE(has_encrypted_config());
  EXPECT_FALSE(load_encrypted_config("другой").has_value());
  EXPECT_TRUE(capture.messages().empty());
  EXPECT_TRUE(fs::is_empty(config_.path()));
}

// With the key gone, the load first creates a new one and then fails to open the old record with
// it.
TEST_F(EncryptedConfigTest, LostKeyFileGivesNewKeyAndDecryptionError) {
  save_encrypted_config(Json::parse(kRecordText));
  std::string old_key = test::read_text(key_file());
  fs::remove(key_file());
  common::LogCapture capture;
  EXPECT_FALSE(load_encrypted_config().has_value());
  // The level given is the lowest one included, so this list holds the line about the new key as
  // well as the error.
  EXPECT_EQ(capture.messages("encrypted_config", Level::INFO),
            (std::vector<std::string>{"Создан key.secret для default", decryption_error(enc_file())}));
  EXPECT_EQ(capture.handler().records().back().level, Level::ERROR);
  std::string new_key = test::read_text(key_file());
  EXPECT_EQ(new_key.size(), 32u);
  EXPECT_NE(new_key, old_key);
  // The new key stays: the record is unreadable until saved again.
  EXPECT_FALSE(load_encrypted_config().has_value());
  // The second failed load must reuse the new key and not create yet another.
  EXPECT_EQ(test::read_text(key_file()), new_key);
}

TEST_F(EncryptedConfigTest, DamagedTokensGiveTheDecryptionErrorLine) {
  save_encrypted_config(Json::parse(kRecordText));
  const std::string token = test::read_text(enc_file());
  std::string flipped = token;
  // Swaps in a different character whatever was there. Version, timestamp and initialisation
  // vector fill the first 25 bytes, and character 60 belongs to byte 45, so the change hits the
  // ciphertext. Length and alphabet stay valid, which leaves it to the token's signature to reveal
  // the damage.
  flipped[60] = flipped[60] == 'A' ? 'B' : 'A';
  // The cases are text that is no token, a token cut in half, one changed character, an empty
  // file, and 10 bytes with a zero among them, hence the explicit length.
  const std::vector<std::string> damaged = {"not a token at all", token.substr(0, token.size() / 2), flipped, "",
                                            std::string("\xff\xfe\x00garbage", 10)};
  for (const auto& bytes : damaged) {
    SCOPED_TRACE(bytes.substr(0, 20));
    test::write_text(enc_file(), bytes);
    common::LogCapture capture;
    EXPECT_FALSE(load_encrypted_config().has_value());
    EXPECT_EQ(capture.messages(), std::vector<std::string>{decryption_error(enc_file())});
  }
}

// The key file stays as it was and only the id file changes, so the load must read the machine id
// afresh to notice.
TEST_F(EncryptedConfigTest, ChangedMachineIdGivesTheDecryptionErrorLine) {
  save_encrypted_config(Json::parse(kRecordText));
  test::write_text(machine_dir_ / "etc-machine-id", "another-machine\n");
  common::LogCapture capture;
  EXPECT_FALSE(load_encrypted_config().has_value());
  EXPECT_EQ(capture.messages(), std::vector<std::string>{decryption_error(enc_file())});
}

// Covers failures other than a token that will not open: the first three tokens decrypt properly
// but hold unusable plaintext, and the last case cannot read its key. Only the start of the line
// is compared, since the rest depends on the error.
TEST_F(EncryptedConfigTest, OtherFailuresGiveTheGeneralErrorLine) {
  const std::string prefix = "Ошибка загрузки зашифрованной конфигурации: ";
  // A plaintext that is no JSON, one that is no UTF-8, and one starting with a byte-order mark.
  fs::create_directories(key_file().parent_path());
  // The script opens the key file and no save has made one here. Any content will do, as both
  // sides hash the same bytes.
  test::write_text(key_file(), "k");
  for (const std::string& plain : {std::string("{not json"), std::string("\"\xff\""), std::string("\xef\xbb\xbf{}")}) {
    SCOPED_TRACE(plain);
    auto r = python("raw", {enc_file().string(), "1700000000"}, plain);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    common::LogCapture capture;
    EXPECT_FALSE(load_encrypted_config().has_value());
    auto lines = capture.messages();
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 can match only at the very start, so the result 0 means that the line
    // begins with the prefix.
    EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
    EXPECT_EQ(capture.handler().records()[0].level, Level::ERROR);
  }
  // A key file that cannot be read.
  fs::remove(key_file());
  // A directory in the key file's place makes reading fail even for root, whom permission bits
  // would not stop. The token from the last round is still there, so the load gets as far as the
  // key.
  fs::create_directory(key_file());
  common::LogCapture capture;
  EXPECT_FALSE(load_encrypted_config().has_value());
  auto lines = capture.messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
}

TEST_F(EncryptedConfigTest, NoMachineIdFailsInsteadOfUsingARandomKey) {
  // Replaces the fixture's sources for the rest of this test with ones that all yield nothing.
  common::MachineIdSources none;
  none.etc_machine_id = machine_dir_ / "missing-1";
  none.dbus_machine_id = machine_dir_ / "missing-2";
  none.node_number = [] { return std::optional<std::uint64_t>(); };
  ScopedMachineIdSources scoped(none);
  EXPECT_THROW(save_encrypted_config(Json::object({{"a", 1}})), std::runtime_error);
  // The save must fail before it writes anything under the record's name.
  EXPECT_FALSE(fs::exists(enc_file()));
}

// On Windows and macOS the registry value or ioreg's UUID binds the record; when it cannot be
// had the node number does, and the store says nothing about it.
TEST_F(EncryptedConfigTest, OtherSystemsBindTheRecordToTheirIdAndFallBackSilently) {
  using Kind = test::MachineIdSystem::Kind;
  // The node number enters the key as its decimal text, so the script is given the same digits as
  // machine id.
  const std::string node = std::to_string(test::kFixtureNodeNumber);
  struct Case {
    std::string name;
    Kind kind;
    bool readable;  // the registry value exists / ioreg starts
    std::string machine_id;
  };
  const std::vector<Case> cases = {
      {"registry value", Kind::windows, true, kMachineId},
      {"no registry value", Kind::windows, false, node},
      {"ioreg UUID", Kind::macos, true, kMachineId},
      {"ioreg cannot start", Kind::macos, false, node},
  };
  // Acts as a decoy: if another system's lookup fell through to this Linux file, the key would
  // come from "linux-only" and the script could not open the record.
  test::write_text(machine_dir_ / "linux-id", "linux-only\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the last round's record, so the load below can only see what this round saved. The
    // key file is kept between rounds; only the machine id changes.
    fs::remove(enc_file());
    test::MachineIdSystem system(c.kind);
    if (c.readable) system.guid = kMachineId;
    // Mimics a line of ioreg output with indentation, quotes and a line end, all of which must be
    // left out of the id.
    system.ioreg.out = "      \"IOPlatformUUID\" = \"" + kMachineId + "\"\r\n";
    system.ioreg_starts = c.readable;
    auto s = sources();
    // The sources keep a pointer to `system`, so it is declared before `scoped` and outlives it.
    s.platform = &system;
    s.etc_machine_id = machine_dir_ / "linux-id";
    s.node_number = [] { return std::optional<std::uint64_t>(test::kFixtureNodeNumber); };
    ScopedMachineIdSources scoped(s);
    common::LogCapture capture;
    save_encrypted_config(Json::parse(kRecordText));
    ASSERT_TRUE(load_encrypted_config().has_value());
    EXPECT_TRUE(capture.messages("", Level::WARNING).empty());
    // Calls the script directly because the python() helper passes the fixture's id, while two of
    // the cases need the node number.
    auto r = test::run_python(kPython, {key_file().string(), c.machine_id, build::kRecordPepper, "decrypt",
                                        enc_file().string()},
                              kRecordText);
    EXPECT_EQ(r.out, "same") << r.err;
  }
}

// Both kinds of separator become '_' in the file name, so "a/b" and "a_b" would share one record
// file. The calls that use the store must therefore refuse such an id, although the path function
// itself accepts it.
TEST_F(EncryptedConfigTest, PathSeparatorsShareAFileNameButSuchIdsAreRefused) {
  EXPECT_EQ(_enc_config_path("a/b"), _enc_config_path("a_b"));
  EXPECT_EQ(_enc_config_path("a\\b"), _enc_config_path("a_b"));
  EXPECT_EQ(_enc_config_path("a b.c"), config_.path() / "config_a b.c.enc");

  save_encrypted_config(Json::object({{"owner", "a_b"}}), "a_b");
  const std::string before = test::read_text(enc_file("a_b"));
  common::LogCapture capture;
  // An id holding a separator would write another instance's file under a key kept elsewhere.
  EXPECT_THROW(save_encrypted_config(Json::object({{"owner", "a/b"}}), "a/b"), std::invalid_argument);
  EXPECT_THROW(has_encrypted_config("a/b"), std::invalid_argument);
  EXPECT_THROW(delete_encrypted_config("a\\b"), std::invalid_argument);
  // Loading reports a refused id as it does other failures, with no value and one error line,
  // where the calls above throw.
  EXPECT_FALSE(load_encrypted_config("a/b").has_value());
  EXPECT_EQ(capture.messages("encrypted_config", Level::ERROR).size(), 1u);
  EXPECT_EQ(test::read_text(enc_file("a_b")), before);
  // A key for "a/b" would lie under this directory, so its absence shows that the refusal came
  // before any key was made.
  EXPECT_FALSE(fs::exists(config_.path() / "a"));
  EXPECT_EQ(load_encrypted_config("a_b"), Json::object({{"owner", "a_b"}}));
}

// Unlike the pool cache, which writes a space as '_', the record's file name keeps the id
// unchanged.
TEST_F(EncryptedConfigTest, IdsWithSpacesAndDotsKeepThemInTheFileName) {
  save_encrypted_config(Json::object({{"x", 1}}), "склад 1.2");
  EXPECT_TRUE(fs::exists(enc_file("склад 1.2")));
  EXPECT_TRUE(fs::exists(key_file("склад 1.2")));
  EXPECT_EQ(load_encrypted_config("склад 1.2"), Json::object({{"x", 1}}));
}

// Deleting a record that does not exist is silent. Deleting a real one logs a line and leaves the
// key, which the next save takes up again.
TEST_F(EncryptedConfigTest, DeleteKeepsKeyFileForTheNextSave) {
  common::LogCapture capture;
  delete_encrypted_config();
  EXPECT_TRUE(capture.messages().empty());

  save_encrypted_config(Json::object({{"v", 1}}));
  const std::string key = test::read_text(key_file());
  // Drops the lines logged by the save, so that the next check sees only those of the delete.
  capture.handler().clear();
  delete_encrypted_config();
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{"Зашифрованная конфигурация удалена: " + enc_file().string()});
  EXPECT_FALSE(fs::exists(enc_file()));
  EXPECT_FALSE(has_encrypted_config());
  EXPECT_EQ(test::read_text(key_file()), key);

  save_encrypted_config(Json::object({{"v", 2}}));
  EXPECT_EQ(test::read_text(key_file()), key);
  EXPECT_EQ(load_encrypted_config(), Json::object({{"v", 2}}));
}

}  // namespace
}  // namespace tavix::settings
