#pragma once
// The connection record of an instance (ActivationData) and its plain record file
// CONFIG_DIR/config_<safe_id>.json, the loader that prefers the encrypted record,
// and the one key updater that keeps a stored record current.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/instance_id.hpp"
#include "common/json.hpp"

namespace tavix::settings {

// A required key is missing from a record object; what() is the key in quotes ('token').
class MissingKeyError : public std::runtime_error {
 public:
  explicit MissingKeyError(const std::string& key) : std::runtime_error("'" + key + "'"), key_(key) {}
  const std::string& key() const { return key_; }

 private:
  std::string key_;
};

// One instance's connection record. Fields hold JSON values exactly as they came
// (a stored record may carry null or values of another type), in record order;
// the *_text() accessors give the text view the rest of the program works with.
struct ActivationData {
  common::Json token;
  common::Json connection_id;
  common::Json display_name;
  common::Json activation_url;
  common::Json instance_id = "default";
  common::Json erp_type = "";
  common::Json config_hash = "";
  common::Json connection_secret = "";
  common::Json client_ip = "";
  common::Json client_port = 0;
  common::Json whitelisted_ips = common::Json::array();
  common::Json port = 0;
  common::Json public_url = "";
  common::Json tunnel_pool = common::Json::array();  // relay URL pool entries
  common::Json tunnel_psk = "";

  ActivationData(common::Json token, common::Json connection_id, common::Json display_name,
                 common::Json activation_url);

  // The 15 record keys in field order, holding copies of the values.
  common::Json to_dict() const;
  // Reads token, connection_id, display_name, activation_url (MissingKeyError naming
  // the first missing one) and every other field present, values as they are; keys that
  // name no field are ignored. A value that is no JSON object: std::invalid_argument.
  static ActivationData from_dict(const common::Json& data);

  // The field named `key`; nullptr when no field has that name.
  common::Json* field(std::string_view key);
  const common::Json* field(std::string_view key) const;

  // Text views: a string as it is, null as "", any other value as its JSON text.
  std::string token_text() const;
  std::string connection_id_text() const;
  std::string connection_secret_text() const;
  std::string activation_url_text() const;
  std::string instance_id_text() const;
  std::string display_name_text() const;
  std::string erp_type_text() const;
  // The pool when tunnel_pool is a list, else an empty list.
  common::Json tunnel_pool_list() const;
};

// CONFIG_DIR / ("config_" + safe_id + ".json"); touches no file.
std::filesystem::path get_config_file(std::string_view instance_id = "default");

// The encrypted record when it opens, else the plain record file; nothing when neither
// is there or the plain file cannot be used (logged as a warning). Throws when a
// decrypted encrypted record lacks a required key or is no object, and for a refused id.
std::optional<ActivationData> load_saved_config(const common::InstanceId& instance_id = "default");

// Writes the record's to_dict as the plain record file of `instance_id`, or of the
// record's own instance_id when that argument is empty. Throws every error.
void save_config(const ActivationData& record, std::string_view instance_id = "");

// Deletes the plain record file when it exists; a failed deletion throws.
void clear_config(const common::InstanceId& instance_id = "default");

// Where update_stored_record_member put the new value.
enum class StoredRecordUpdate { stored_encrypted, stored_plain, no_record };

// The one key updater behind the connection-secret, relay-token and pool updates:
// reads the stored record afresh; when the encrypted record opens as an object, sets
// `key` in it (in place, or appended when missing) and saves it encrypted, leaving the
// plain file alone; otherwise sets the field of the record that load_saved_config gives
// and rewrites the plain file; with no record in either form writes nothing. Errors
// (writes, a damaged encrypted record, a refused id, a key that is no record field in
// the plain case) are thrown; a failed encrypted save never falls back to the plain file.
StoredRecordUpdate update_stored_record_member(const common::InstanceId& instance_id, const std::string& key,
                                               const common::Json& value);

// Stores a new connection secret through update_stored_record_member; true when stored.
// Never throws: a failure logs "Не удалось сохранить connection_secret на диск: ..."
// and gives false; no record gives false without a log line.
bool _persist_connection_secret(std::string_view instance_id, const std::string& secret);

}  // namespace tavix::settings
