// The keep-warm task (health checks of the 1C clients) and the secret-rotation task.
#include "common/logging.hpp"
#include "onec/onec_client.hpp"
#include "tunnel/tunnel_client.hpp"

namespace tavix::tunnel {

using common::Awaitable;

namespace {

common::Logger& logger() { return common::get_logger("tunnel_client"); }

std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Whole seconds print as integers ("120"), fractions as Python prints floats.
std::string seconds_text(double seconds) {
  if (seconds == static_cast<double>(static_cast<std::int64_t>(seconds))) {
    return std::to_string(static_cast<std::int64_t>(seconds));
  }
  return common::python_float_repr(seconds);
}

}  // namespace

Awaitable<void> TunnelClient::_keep_warm_loop() {
  auto self = shared_from_this();
  logger().info("Keep-warm задача запущена (интервал: " + seconds_text(keep_warm_interval) + "с)");
  std::exception_ptr ended;
  try {
    while (running) {
      co_await common::sleep_for(keep_warm_interval);
      if (!running) co_return;
      std::exception_ptr cycle_error;
      try {
        if (config.user_mode == "multi") {
          auto snapshot = _user_clients;
          for (auto& [user_id, client] : snapshot) {
            std::exception_ptr check_error;
            try {
              co_await client->check_health();
            } catch (...) {
              check_error = std::current_exception();
            }
            if (!check_error) {
              logger().debug("Keep-warm: пользователь " + common::short_id(user_id) + " OK");
            } else if (common::is_cancellation(check_error)) {
              std::rethrow_exception(check_error);
            } else {
              logger().warning("Keep-warm failed for " + common::short_id(user_id) + ": " + error_text(check_error));
            }
          }
        } else if (onec_client) {
          auto client = onec_client;
          std::exception_ptr check_error;
          try {
            co_await client->check_health();
          } catch (...) {
            check_error = std::current_exception();
          }
          if (!check_error) {
            logger().debug("Keep-warm: 1C сессия активна");
          } else if (common::is_cancellation(check_error)) {
            std::rethrow_exception(check_error);
          } else {
            logger().warning("Keep-warm failed: " + error_text(check_error));
          }
        }
      } catch (...) {
        cycle_error = std::current_exception();
      }
      if (cycle_error) {
        if (common::is_cancellation(cycle_error)) std::rethrow_exception(cycle_error);
        logger().error("Keep-warm ошибка: " + error_text(cycle_error));
      }
    }
  } catch (...) {
    ended = std::current_exception();
  }
  if (ended) {
    if (!common::is_cancellation(ended)) std::rethrow_exception(ended);
    logger().info("Keep-warm задача остановлена");
  }
}

Awaitable<void> TunnelClient::_secret_rotation_loop() {
  auto self = shared_from_this();
  std::exception_ptr ended;
  try {
    while (running) {
      std::exception_ptr cycle_error;
      try {
        co_await common::sleep_for(secret_rotation_interval);
        if (!running) co_return;
        if (connection_secret.empty()) continue;
        auto fresh = co_await deps_.control.rotate_connection_secret_and_persist(config.instance_id, connection_secret);
        if (fresh && !fresh->empty()) {
          connection_secret = *fresh;
          logger().info("Туннель: connection_secret проактивно обновлён");
        }
      } catch (...) {
        cycle_error = std::current_exception();
      }
      if (cycle_error) {
        if (common::is_cancellation(cycle_error)) std::rethrow_exception(cycle_error);
        logger().warning("Проактивная ротация connection_secret не удалась: " + error_text(cycle_error));
      }
    }
  } catch (...) {
    ended = std::current_exception();
  }
  if (ended) {
    if (!common::is_cancellation(ended)) std::rethrow_exception(ended);
    logger().info("Задача ротации connection_secret остановлена");
  }
}

}  // namespace tavix::tunnel
