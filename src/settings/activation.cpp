/*
 * Keeps one connection record per instance as JSON, in a plain file or in the encrypted form that
 * encrypted_config reads and writes. The kFields table ties each JSON key to a member; to_dict,
 * from_dict and field all run on it, so a key means the same when saving, loading and looking up.
 * Loading asks for the encrypted record first and turns to the plain file when that gives nothing.
 * An update re-reads the stored record, changes one key and writes it back in the form it was
 * found in, so no record is held here between calls.
 */
#include "settings/activation.hpp"

#include <array>

#include "common/logging.hpp"
#include "common/paths.hpp"
#include "common/private_file.hpp"
#include "common/text.hpp"
#include "settings/encrypted_config.hpp"
#include "settings/file_text.hpp"

namespace tavix::settings {

namespace fs = std::filesystem;
using common::Json;

namespace {

common::Logger& log() { return common::get_logger("activation"); }

// Holding a pointer to member, not to a value, lets one constexpr table serve every record:
// this->*f.member picks the field of the object at hand.
struct FieldRef {
  const char* name;
  Json ActivationData::*member;
};

// A member left out of this table would be neither written by to_dict nor found by field. The
// array size must equal the number of rows, since a spare slot would carry a null name into the
// loops below.
constexpr std::array<FieldRef, 15> kFields = {{
    {"token", &ActivationData::token},
    {"connection_id", &ActivationData::connection_id},
    {"display_name", &ActivationData::display_name},
    {"activation_url", &ActivationData::activation_url},
    {"instance_id", &ActivationData::instance_id},
    {"erp_type", &ActivationData::erp_type},
    {"config_hash", &ActivationData::config_hash},
    {"connection_secret", &ActivationData::connection_secret},
    {"client_ip", &ActivationData::client_ip},
    {"client_port", &ActivationData::client_port},
    {"whitelisted_ips", &ActivationData::whitelisted_ips},
    {"port", &ActivationData::port},
    {"public_url", &ActivationData::public_url},
    {"tunnel_pool", &ActivationData::tunnel_pool},
    {"tunnel_psk", &ActivationData::tunnel_psk},
}};

constexpr std::array<const char*, 4> kRequired = {"token", "connection_id", "display_name", "activation_url"};

// The string case comes first because the JSON text of a string would carry quotes. So "abc" gives
// abc, null gives an empty text and the number 42 gives 42.
std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return common::json_to_text(value);
}

// The record that a decrypted encrypted record gives, else the plain record file's.
std::optional<ActivationData> record_from(std::string_view instance_id, const std::optional<Json>& encrypted) {
  // This stands outside the try, so a decrypted record that from_dict refuses throws to the caller
  // and is not hidden behind whatever the plain file holds.
  if (encrypted) return ActivationData::from_dict(*encrypted);
  fs::path path = get_config_file(instance_id);
  if (detail::absent(path)) return std::nullopt;
  try {
    // Reading, the UTF-8 check, parsing and from_dict share one try: a failure in any of them ends
    // as a warning and no record, while an absent file has already returned without a log line.
    std::string bytes = common::read_file(path);
    detail::require_utf8(bytes, path.string());
    return ActivationData::from_dict(common::parse_json(bytes, /*refuse_bom=*/true));
  } catch (const std::exception& e) {
    log().warning("Не удалось загрузить конфигурацию из " + path.string() + ": " + common::log_safe(e.what()));
    return std::nullopt;
  }
}

}  // namespace

ActivationData::ActivationData(Json token_, Json connection_id_, Json display_name_, Json activation_url_)
    : token(std::move(token_)),
      connection_id(std::move(connection_id_)),
      display_name(std::move(display_name_)),
      activation_url(std::move(activation_url_)) {}

Json ActivationData::to_dict() const {
  Json out = Json::object();
  for (const auto& f : kFields) out[f.name] = this->*f.member;
  return out;
}

ActivationData ActivationData::from_dict(const Json& data) {
  if (!data.is_object()) {
    throw std::invalid_argument("the record is a " + common::python_type_name(data) + ", not a JSON object");
  }
  for (const char* key : kRequired) {
    // Only presence is demanded. A token of null passes here, and token_text() then gives an empty
    // text.
    if (!data.contains(key)) throw MissingKeyError(key);
  }
  ActivationData record(data.at("token"), data.at("connection_id"), data.at("display_name"),
                        data.at("activation_url"));
  // The required four are set again to the same values; an optional key that is absent keeps its
  // member's default, so a record without client_port has 0 there.
  for (const auto& f : kFields) {
    if (auto it = data.find(f.name); it != data.end()) record.*f.member = *it;
  }
  return record;
}

Json* ActivationData::field(std::string_view key) {
  for (const auto& f : kFields) {
    if (key == f.name) return &(this->*f.member);
  }
  return nullptr;
}

const Json* ActivationData::field(std::string_view key) const {
  // The cast only lets both overloads share one lookup: the other one modifies nothing, and the
  // result is const again here.
  return const_cast<ActivationData*>(this)->field(key);
}

std::string ActivationData::token_text() const { return text_of(token); }
std::string ActivationData::connection_id_text() const { return text_of(connection_id); }
std::string ActivationData::connection_secret_text() const { return text_of(connection_secret); }
std::string ActivationData::activation_url_text() const { return text_of(activation_url); }
std::string ActivationData::instance_id_text() const { return text_of(instance_id); }
std::string ActivationData::display_name_text() const { return text_of(display_name); }
std::string ActivationData::erp_type_text() const { return text_of(erp_type); }

Json ActivationData::tunnel_pool_list() const { return tunnel_pool.is_array() ? tunnel_pool : Json::array(); }

fs::path get_config_file(std::string_view instance_id) {
  return detail::in_config_dir("config_" + common::safe_id(instance_id) + ".json");
}

std::optional<ActivationData> load_saved_config(const common::InstanceId& instance_id) {
  return record_from(instance_id, load_encrypted_config(instance_id));
}

void save_config(const ActivationData& record, std::string_view instance_id) {
  std::string id(instance_id);
  // An explicit id wins over the record's own, which is used only when it is a JSON string.
  if (id.empty()) {
    if (!record.instance_id.is_string()) {
      throw std::invalid_argument("the record's instance_id is a " + common::python_type_name(record.instance_id) +
                                  ", not a text");
    }
    id = record.instance_id.get<std::string>();
  }
  common::check_instance_id(id);
  fs::path path = get_config_file(id);
  common::write_private_file(path, common::json_pretty(record.to_dict()));
  log().info("Конфигурация сохранена в " + path.string());
}

void clear_config(const common::InstanceId& instance_id) {
  fs::path path = get_config_file(instance_id);
  if (!fs::exists(path)) return;
  fs::remove(path);
  log().info("Конфигурация удалена: " + path.string());
}

StoredRecordUpdate update_stored_record_member(const common::InstanceId& instance_id, const std::string& key,
                                               const Json& value) {
  std::optional<Json> encrypted = load_encrypted_config(instance_id);
  // A decrypted record that is no object skips this branch and goes on to from_dict, which throws,
  // so the plain file is not rewritten.
  if (encrypted && encrypted->is_object()) {
    (*encrypted)[key] = value;  // ordered: an existing member keeps its place, a new one goes last
    save_encrypted_config(*encrypted, instance_id);
    return StoredRecordUpdate::stored_encrypted;
  }
  // Passing on the result already loaded spares a second read of the encrypted record.
  std::optional<ActivationData> record = record_from(instance_id, encrypted);
  if (!record) return StoredRecordUpdate::no_record;
  // The pointer leads into the local record, so the assignment below changes what save_config
  // writes. An unknown key throws first and leaves the file as it was.
  Json* field = record->field(key);
  if (field == nullptr) throw std::invalid_argument("'" + key + "' is not a field of the connection record");
  *field = value;
  save_config(*record, instance_id);
  return StoredRecordUpdate::stored_plain;
}

bool _persist_connection_secret(std::string_view instance_id, const std::string& secret) {
  // The id is turned into an InstanceId inside the try, so an exception from that conversion also
  // ends as false.
  try {
    return update_stored_record_member(instance_id, "connection_secret", secret) != StoredRecordUpdate::no_record;
  } catch (const std::exception& e) {
    log().error("Не удалось сохранить connection_secret на диск: " + std::string(e.what()));
    return false;
  }
}

}  // namespace tavix::settings
