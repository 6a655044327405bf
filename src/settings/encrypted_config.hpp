#pragma once
// The encrypted record store: one instance's stored record as a Fernet token in
// CONFIG_DIR/config_<id>.enc, under a key bound to the instance's key file, the
// machine id and the program's pepper.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/directory_lock.hpp"
#include "common/fernet.hpp"
#include "common/instance_id.hpp"
#include "common/json.hpp"
#include "common/machine_id.hpp"

namespace tavix::settings {

// Replaces, for the life of the object, where the store reads the machine id from
// (tests point it at fixture files); the previous sources come back on destruction.
class ScopedMachineIdSources {
 public:
  explicit ScopedMachineIdSources(common::MachineIdSources sources);
  ~ScopedMachineIdSources();
  ScopedMachineIdSources(const ScopedMachineIdSources&) = delete;
  ScopedMachineIdSources& operator=(const ScopedMachineIdSources&) = delete;

 private:
  std::optional<common::MachineIdSources> saved_;
};

// The machine id, determined afresh on every call; throws std::runtime_error when the
// machine offers none (records must not be bound to a random per-process value).
std::string _get_machine_id();

// The name of the records' key file in the instance's folder, CONFIG_DIR/<id>/.
inline constexpr const char* kKeySecretName = "key.secret";

// Bytes of CONFIG_DIR/<id>/key.secret; creates the directory and, when missing, a key
// file of 32 random bytes (owner-only). Failures reach the caller.
std::string _get_or_create_key_secret(const common::InstanceId& instance_id);

// Base64url text (padded, 44 characters) of SHA-256(key file bytes + machine id + pepper).
std::string _derive_fernet_key(const common::InstanceId& instance_id);

// A cipher over the record key, built anew on every call.
common::Fernet _get_cipher(const common::InstanceId& instance_id);

// CONFIG_DIR/config_<id>.enc with "/" and "\" in the id replaced by "_"; touches no file.
std::filesystem::path _enc_config_path(std::string_view instance_id);

// Holds the records of CONFIG_DIR (made when missing) against another command's write or
// removal: a record is written together with the key it is encrypted under, and a removal
// takes a record and its key away together. Waits while another holder has it, 30 s at
// most, then throws std::runtime_error.
common::DirectoryLock hold_records();

// Encrypts the one-line JSON text of `data` and writes it as the instance's encrypted
// record (owner-only, replaced in one step), holding the records meanwhile. Every failure
// reaches the caller.
void save_encrypted_config(const common::Json& data, const common::InstanceId& instance_id = "default");

// The decrypted JSON value; nothing when the file is absent (no log line, no key file
// created), undecryptable or unreadable (each logged at ERROR). Never throws.
std::optional<common::Json> load_encrypted_config(std::string_view instance_id = "default");

// Whether the encrypted record file exists; creates nothing.
bool has_encrypted_config(const common::InstanceId& instance_id = "default");

// Removes the encrypted record file when it exists; the key file stays.
void delete_encrypted_config(const common::InstanceId& instance_id = "default");

}  // namespace tavix::settings
