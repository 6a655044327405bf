#pragma once
// A real user store over a temporary directory for tunnel tests, with a fixed machine id
// and account name, and a scope in which every instance's get_user_store hands it out.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/machine_id.hpp"
#include "support/test_env.hpp"
#include "users/user_store.hpp"

namespace tavix::test {

// A store of `instance_id` whose users file and credential store live under `dir`.
inline std::unique_ptr<users::UserStore> make_user_store(const std::filesystem::path& dir,
                                                         const std::string& instance_id,
                                                         double change_wait_seconds = users::kBusyWaitSeconds) {
  write_text(dir / "machine-id", "fixture-machine\n");
  users::UserStoreDeps deps;
  common::MachineIdSources sources;
  sources.etc_machine_id = dir / "machine-id";
  sources.dbus_machine_id = dir / "no-dbus-machine-id";
  deps.credentials.machine_id_sources = sources;
  deps.credentials.get_env = [](const char*) -> std::optional<std::string> { return "operator"; };
  deps.change_wait_seconds = change_wait_seconds;
  return std::make_unique<users::UserStore>(instance_id, dir / "users" / "user_config.json", dir / "users" / "credentials",
                                            deps);
}

// For its lifetime, get_user_store hands out `store` for every instance id.
class ScopedStoreProvider {
 public:
  explicit ScopedStoreProvider(users::UserStore& store)
      : saved_(users::set_user_store_provider([&store](const std::string&) -> users::UserStore& { return store; })) {}
  ~ScopedStoreProvider() { users::set_user_store_provider(std::move(saved_)); }
  ScopedStoreProvider(const ScopedStoreProvider&) = delete;
  ScopedStoreProvider& operator=(const ScopedStoreProvider&) = delete;

 private:
  users::UserStoreProvider saved_;
};

}  // namespace tavix::test
