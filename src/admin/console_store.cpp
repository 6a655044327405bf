#include "admin/admin_server.hpp"

namespace tavix::admin {

std::unique_ptr<ConsoleUserStore> console_user_store(const std::string& instance_id) {
  (void)instance_id;
  throw std::runtime_error("Хранилище пользователей недоступно в этой сборке: режим multi не поддерживается");
}

}  // namespace tavix::admin
