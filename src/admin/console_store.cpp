/*
 * Adapts the instance's users::UserStore to the ConsoleUserStore interface the console works with.
 * Calls go straight through to the store, user records come back as the JSON of to_safe_dict, and
 * a failed write changes its exception type on the way out. The view holds no user data of its
 * own, so it has nothing to keep in step with the store.
 */
#include "admin/admin_server.hpp"
#include "users/user_store.hpp"

namespace tavix::admin {

namespace {

// The console's view of the instance's one UserStore: users in their safe form, and
// the store's write failures as the console's own.
class StoreView : public ConsoleUserStore {
 public:
  explicit StoreView(users::UserStore& store) : store_(store) {}

  std::vector<Json> list_users(bool include_inactive) override {
    std::vector<Json> out;
    for (const users::User& user : store_.list_users(include_inactive)) out.push_back(user.to_safe_dict());
    return out;
  }
  Json get_stats() override { return store_.get_stats(); }
  // An empty result means the store returned no user, which is distinct from a failed write,
  // reported by exception. waited_seconds is passed on so the store can count time already spent
  // waiting.
  std::optional<Json> add_user(const std::string& display_name, const std::string& onec_username,
                               const std::string& onec_password, double waited_seconds) override {
    try {
      auto user = store_.add_user_unless_taken(display_name, onec_username, onec_password, waited_seconds);
      if (!user) return std::nullopt;
      return user->to_safe_dict();
    } catch (const users::StoreWriteError& e) {
      throw UserStoreWriteError(e.what());
    }
  }
  std::optional<Json> get_user(const std::string& user_id) override {
    auto user = store_.get_user(user_id);
    if (!user) return std::nullopt;
    return user->to_safe_dict();
  }
  std::optional<Json> update_user(const std::string& user_id, const std::optional<std::string>& display_name,
                                  const std::optional<std::string>& onec_username,
                                  const std::optional<std::string>& onec_password,
                                  std::optional<bool> is_active, double waited_seconds) override {
    try {
      // Unset optionals are forwarded as they are, so the store decides what a missing field
      // means.
      auto user = store_.update_user(user_id, display_name, onec_username, onec_password, is_active, waited_seconds);
      if (!user) return std::nullopt;
      return user->to_safe_dict();
    } catch (const users::StoreWriteError& e) {
      throw UserStoreWriteError(e.what());
    }
  }
  bool delete_user(const std::string& user_id, double waited_seconds) override {
    try {
      return store_.delete_user(user_id, waited_seconds);
    } catch (const users::StoreWriteError& e) {
      throw UserStoreWriteError(e.what());
    }
  }
  std::vector<std::string> get_user_ids(bool only_active) override { return store_.get_user_ids(only_active); }

 private:
  // Not owned: the store must outlive this view.
  users::UserStore& store_;
};

}  // namespace

// The caller owns the returned view alone; destroying it leaves the store in place.
std::unique_ptr<ConsoleUserStore> console_user_store(const std::string& instance_id) {
  return std::make_unique<StoreView>(users::get_user_store(instance_id));
}

}  // namespace tavix::admin
