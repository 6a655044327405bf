/*
 * Encrypts each instance's record into a token file and reads it back. Saving and loading both go
 * through _get_cipher, which derives the key anew from the key file, the machine id and the
 * built-in pepper, so a change in any of the three leaves older records undecryptable. Saving
 * takes the directory lock before it touches the key file and keeps it until the token is written.
 * The machine id sources can be swapped for the whole process, behind a mutex.
 */
#include "settings/encrypted_config.hpp"

#include <chrono>
#include <mutex>
#include <thread>

#include "build_config.hpp"
#include "common/crypto.hpp"
#include "common/logging.hpp"
#include "common/paths.hpp"
#include "common/private_file.hpp"
#include "common/text.hpp"
#include "settings/file_text.hpp"

namespace tavix::settings {

namespace fs = std::filesystem;

namespace {

common::Logger& log() { return common::get_logger("encrypted_config"); }

std::mutex g_sources_mutex;
std::optional<common::MachineIdSources> g_sources;  // nullopt: the system's

fs::path instance_dir(std::string_view instance_id) {
  return detail::in_config_dir(std::string(instance_id));
}

}  // namespace

// Overrides nest: with A and then B alive, B holds A's sources and puts them back, so they must
// end in the reverse order of their creation.
ScopedMachineIdSources::ScopedMachineIdSources(common::MachineIdSources sources) {
  std::lock_guard lock(g_sources_mutex);
  saved_ = std::move(g_sources);
  g_sources = std::move(sources);
}

ScopedMachineIdSources::~ScopedMachineIdSources() {
  std::lock_guard lock(g_sources_mutex);
  g_sources = std::move(saved_);
}

std::string _get_machine_id() {
  std::optional<common::MachineIdSources> sources;
  {
    // Only the copy is made under the mutex; the machine id itself is determined after it is
    // released.
    std::lock_guard lock(g_sources_mutex);
    sources = g_sources;
  }
  return sources ? common::get_machine_id(*sources) : common::get_machine_id();
}

std::string _get_or_create_key_secret(const common::InstanceId& instance_id) {
  fs::path dir = instance_dir(instance_id);
  fs::create_directories(dir);
  fs::path key_file = dir / kKeySecretName;
  // An existing key is returned as it is, whatever its length, because replacing it would make the
  // records written under it undecryptable.
  if (fs::exists(key_file)) return common::read_file(key_file);
  std::string secret = common::random_bytes(32);
  common::write_private_file(key_file, secret);
  log().info("Создан key.secret для " + instance_id.str());
  return secret;
}

// The order of the three parts belongs to the key, so reordering them would lock out every stored
// record. Hashing brings the material to the 32 bytes a Fernet key needs, whatever the lengths of
// the parts.
std::string _derive_fernet_key(const common::InstanceId& instance_id) {
  std::string material = _get_or_create_key_secret(instance_id);
  material += _get_machine_id();
  material += build::kRecordPepper;
  return common::base64url_encode(common::sha256_raw(material));
}

common::Fernet _get_cipher(const common::InstanceId& instance_id) { return common::Fernet(_derive_fernet_key(instance_id)); }

fs::path _enc_config_path(std::string_view instance_id) {
  std::string name(instance_id);
  // Keeps the name a single path component: "a/b" gives config_a_b.enc.
  for (char& c : name) {
    if (c == '/' || c == '\\') c = '_';
  }
  return detail::in_config_dir("config_" + name + ".enc");
}

common::DirectoryLock hold_records() {
  const fs::path& dir = common::config_dir();
  fs::create_directories(dir);
  // A removal holds the records for a few file removals only: a short pause between tries.
  constexpr auto kPause = std::chrono::milliseconds(20);
  constexpr auto kLongest = std::chrono::seconds(30);
  // A steady clock keeps the limit at 30 s even when the system time is changed during the wait.
  const auto give_up = std::chrono::steady_clock::now() + kLongest;
  for (;;) {
    if (auto held = common::DirectoryLock::try_lock(dir)) return std::move(*held);
    if (std::chrono::steady_clock::now() >= give_up) {
      throw std::runtime_error("записи в " + dir.string() + " заняты другой командой дольше 30 с");
    }
    std::this_thread::sleep_for(kPause);
  }
}

void save_encrypted_config(const common::Json& data, const common::InstanceId& instance_id) {
  // The key read (or made) below is the one the record is written under: no removal may
  // take it away in between.
  const common::DirectoryLock held = hold_records();
  fs::path path = _enc_config_path(instance_id);
  // Obtained before anything is written, so a failure to get the key leaves the previous record
  // untouched.
  common::Fernet cipher = _get_cipher(instance_id);
  std::string token = cipher.encrypt(common::json_one_line(data));
  common::write_private_file(path, token);
  log().info("Зашифрованная конфигурация сохранена: " + path.string());
}

std::optional<common::Json> load_encrypted_config(std::string_view instance_id) {
  try {
    // Converted inside the outer try, so that an exception from it also ends as a logged empty
    // result.
    const common::InstanceId id(instance_id);
    fs::path path = _enc_config_path(id);
    // Must come before _get_cipher, which would create the instance's folder and key file for a
    // record that does not exist.
    if (!fs::exists(path)) return std::nullopt;
    try {
      // If key.secret has gone missing, a fresh one is made here; the token does not match it, and
      // decrypt ends in the InvalidToken branch.
      common::Fernet cipher = _get_cipher(id);
      std::string plaintext = cipher.decrypt(common::read_file(path));
      detail::require_utf8(plaintext, "decrypted record");
      return common::parse_json(plaintext, /*refuse_bom=*/true);
    } catch (const common::InvalidToken&) {
      log().error("Не удалось расшифровать конфигурацию " + path.string() +
                  " — ключ или машина изменились. Удалите файл и активируйте заново.");
      return std::nullopt;
    }
  } catch (const std::exception& e) {
    log().error("Ошибка загрузки зашифрованной конфигурации: " + common::log_safe(e.what()));
    return std::nullopt;
  }
}

bool has_encrypted_config(const common::InstanceId& instance_id) {
  return fs::exists(_enc_config_path(instance_id));
}

// A missing record is a quiet no-op. A later save finds the key file still in place and reuses its
// bytes.
void delete_encrypted_config(const common::InstanceId& instance_id) {
  fs::path path = _enc_config_path(instance_id);
  if (!fs::exists(path)) return;
  fs::remove(path);
  log().info("Зашифрованная конфигурация удалена: " + path.string());
}

}  // namespace tavix::settings
