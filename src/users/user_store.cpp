#include "users/user_store.hpp"

#include <stdexcept>

namespace tavix::users {

namespace {

UserStoreProvider& provider() {
  static UserStoreProvider p = [](const std::string&) -> UserStore& {
    throw std::runtime_error("Хранилище пользователей недоступно в этой сборке: режим multi не поддерживается");
  };
  return p;
}

}  // namespace

UserStore& get_user_store(const std::string& instance_id) { return provider()(instance_id); }

UserStoreProvider set_user_store_provider(UserStoreProvider p) {
  auto previous = std::move(provider());
  provider() = std::move(p);
  return previous;
}

}  // namespace tavix::users
