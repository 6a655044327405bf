// The keep-warm task (health checks of the 1C clients) and the secret-rotation task.
#include "common/logging.hpp"
#include "common/text.hpp"
#include "onec/onec_client.hpp"
#include "tunnel/tunnel_client.hpp"

namespace tavix::tunnel {

using common::Awaitable;

namespace {

common::Logger& logger() { return common::get_logger("tunnel_client"); }

// One health check: null when it passed, else its error; a cancellation goes on.
Awaitable<std::exception_ptr> health_failure(std::shared_ptr<onec::OneCClient> client) {
  std::exception_ptr failure;
  try {
    // The shared pointer taken by value keeps the client alive through this wait, even if its
    // owner drops or replaces it meanwhile.
    co_await client->check_health();
  } catch (...) {
    failure = std::current_exception();
  }
  // Cancellation must not be returned as a failed check: the caller would log it as a warning and
  // keep looping instead of stopping.
  if (common::is_cancellation(failure)) std::rethrow_exception(failure);
  co_return failure;
}

}  // namespace

// The flag is set before spawning because both loops test it first and would end at once if it
// were still false.
void TunnelClient::start_background_tasks() {
  running_ = true;
  _keep_warm_task = common::Task::spawn(executor_, _keep_warm_loop());
  _secret_rotation_task = common::Task::spawn(executor_, _secret_rotation_loop());
}

Awaitable<void> TunnelClient::_keep_warm_loop() {
  // Holds the object while the coroutine is suspended, since members are used after every wait.
  auto self = shared_from_this();
  logger().info("Keep-warm задача запущена (интервал: " + common::seconds_text(timings_.keep_warm_interval) + "с)");
  std::exception_ptr ended;
  try {
    while (running_) {
      co_await common::sleep_for(timings_.keep_warm_interval);
      // The flag may have been cleared during the sleep, so it is looked at again before any
      // client is contacted.
      if (!running_) co_return;
      std::exception_ptr cycle_error;
      try {
        if (config.user_mode == settings::UserMode::multi) {
          // Runs before the copy below; the other way round, the copy would still hold the dropped
          // clients and check them.
          drop_stale_user_clients();      // a disabled, removed or re-keyed user's client is not kept warm
          auto snapshot = _user_clients;  // requests may add clients while we wait
          for (auto& [user_id, client] : snapshot) {
            // Checks run one after another, and a failed one is only logged, so the remaining
            // users still get theirs in this cycle.
            auto failure = co_await health_failure(client);
            if (failure) {
              logger().warning("Keep-warm failed for " + common::log_safe(common::short_id(user_id)) + ": " +
                               common::log_safe(common::exception_text(failure)));
            } else {
              logger().debug("Keep-warm: пользователь " + common::short_id(user_id) + " OK");
            }
          }
        } else if (onec_client_) {
          auto failure = co_await health_failure(onec_client_);
          if (failure) {
            logger().warning("Keep-warm failed: " + common::log_safe(common::exception_text(failure)));
          } else {
            logger().debug("Keep-warm: 1C сессия активна");
          }
        }
      } catch (...) {
        cycle_error = std::current_exception();
      }
      if (cycle_error) {
        // Passes cancellation to the outer handler; other errors cost only this cycle, and the
        // next follows after the usual sleep.
        if (common::is_cancellation(cycle_error)) std::rethrow_exception(cycle_error);
        logger().error("Keep-warm ошибка: " + common::log_safe(common::exception_text(cycle_error)));
      }
    }
  } catch (...) {
    ended = std::current_exception();
  }
  if (ended) {
    // Cancellation is the normal way to stop and ends the task without an error.
    if (!common::is_cancellation(ended)) std::rethrow_exception(ended);
    logger().info("Keep-warm задача остановлена");
  }
}

Awaitable<void> TunnelClient::_secret_rotation_loop() {
  auto self = shared_from_this();
  std::exception_ptr ended;
  try {
    while (running_) {
      std::exception_ptr cycle_error;
      try {
        // Sleeping first puts the first rotation one full interval after the start, and also
        // spaces out retries after a failure.
        co_await common::sleep_for(timings_.secret_rotation_interval);
        if (!running_) co_return;
        // Without a secret there is nothing to rotate; continuing leads back to the sleep, so this
        // does not spin.
        if (connection_secret_.empty()) continue;
        auto fresh =
            co_await deps_.control.rotate_connection_secret_and_persist(config.instance_id, connection_secret_);
        // A missing or empty result leaves the current secret in use.
        if (fresh && !fresh->empty()) {
          connection_secret_ = *fresh;
          logger().info("Туннель: connection_secret проактивно обновлён");
        }
      } catch (...) {
        cycle_error = std::current_exception();
      }
      if (cycle_error) {
        if (common::is_cancellation(cycle_error)) std::rethrow_exception(cycle_error);
        logger().warning("Проактивная ротация connection_secret не удалась: " +
                         common::log_safe(common::exception_text(cycle_error)));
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
