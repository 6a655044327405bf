#pragma once
// What the tunnel needs of a multi-user instance's user store: the loaded users of
// one instance and their stored 1C credentials, one store per instance per process.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace tavix::users {

class UserStore {
 public:
  virtual ~UserStore() = default;
  // Ids of the users (only the active ones by default), in the order of the users file.
  virtual std::vector<std::string> get_user_ids(bool only_active = true) = 0;
  // (1C user name, 1C password) of an active user with a stored password, else nullopt.
  // Throws when the credential database cannot be read or the password not decrypted.
  virtual std::optional<std::pair<std::string, std::string>> get_credentials(const std::string& user_id) = 0;
  // The same pair for an active user, but read only: nothing is stamped or saved.
  // The tunnel uses it to check, before each request, that a cached client still
  // belongs to an active user with unchanged credentials.
  virtual std::optional<std::pair<std::string, std::string>> peek_credentials(const std::string& user_id) = 0;
  // {"instance_id", "total_users", "active_users", "inactive_users", "config_file", "credential_store"}.
  virtual common::Json get_stats() = 0;
};

using UserStoreProvider = std::function<UserStore&(const std::string& instance_id)>;

// The one store of the instance in this process; throws when it cannot be set up.
UserStore& get_user_store(const std::string& instance_id = "default");

// Replaces where stores come from (tests install doubles; the store module installs
// its own). Returns the previous provider.
UserStoreProvider set_user_store_provider(UserStoreProvider provider);

}  // namespace tavix::users
