// Relay frames of the message phase: one task per frame, dispatched by "type".
#include "common/http_errors.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "settings/activation.hpp"
#include "tunnel/relay_connection.hpp"
#include "tunnel/tunnel_client.hpp"

namespace tavix::tunnel {

using common::Awaitable;
using common::Json;

namespace {

common::Logger& logger() { return common::get_logger("tunnel_client"); }

Json member_or(const Json& frame, const char* name, Json fallback) {
  return frame.contains(name) ? frame[name] : std::move(fallback);
}

// Python-like kind names for the log line of a frame that could not be handled.
std::string kind_name(const std::exception& e) {
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "TypeError";
  if (dynamic_cast<const common::JsonParseError*>(&e)) return "JSONDecodeError";
  return common::error_kind_name(e);
}

}  // namespace

std::string rpc_response_text(const Json& request_id, const Json& user_id, const Json& response) {
  std::string text;
  text.reserve(256);  // a typical answer fits without growing the text
  text = R"({"type": "rpc_response", "request_id": )";
  common::append_json_ascii(text, request_id);
  text += R"(, "user_id": )";
  common::append_json_ascii(text, user_id);
  text += R"(, "response": )";
  common::append_json_ascii(text, response);
  text += '}';
  return text;
}

Awaitable<void> TunnelClient::send_frame(const Json& frame) { return send_frame_text(common::json_ascii(frame), false); }

Awaitable<void> TunnelClient::send_frame_text(std::string text, bool more_expected) {
  // The connection held at the moment the answer is ready, which may be newer than
  // the one the question came on.
  auto connection = ws_;
  if (!connection) throw ConnectionClosed(1006, "");
  co_await connection->send_text(std::move(text), more_expected);
}

bool TunnelClient::try_send_frame_text(const std::string& text, bool more_expected) {
  auto connection = ws_;
  return connection && connection->try_send_text(text, more_expected);
}

void TunnelClient::handle_token_rotate(const Json& frame) {
  const Json new_token = member_or(frame, "new_token", nullptr);
  const Json expires_at = member_or(frame, "expires_at", "");
  if (common::json_truthy(new_token)) {
    // The token goes into the Authorization header of every later upgrade: anything but
    // visible ASCII text would break that header or smuggle another one in.
    if (!new_token.is_string() || !common::is_visible_ascii(new_token.get_ref<const std::string&>())) {
      logger().error(
          "Не удалось сохранить новый токен на диск: токен должен быть текстом из видимых символов ASCII");
      logger().error("Ротация токена отклонена — не удалось сохранить на диск");
    } else {
      rotate_token(new_token.get<std::string>(), expires_at);
    }
  }
  if (frame.contains("tunnel_pool")) {
    const Json& pool_value = frame["tunnel_pool"];
    _apply_pool_refresh(common::json_truthy(pool_value) ? pool_value : Json::array());
  }
}

void TunnelClient::rotate_token(const std::string& token, const Json& expires_at) {
  bool stored = false;
  try {
    // The token is written to the stored record first and used only once it is there.
    stored = settings::update_stored_record_member(config.instance_id, "token", token) !=
             settings::StoredRecordUpdate::no_record;
  } catch (const std::exception& e) {
    logger().error(std::string("Не удалось сохранить новый токен на диск: ") + e.what());
  }
  if (stored) {
    tunnel_token_ = token;
    logger().info("Токен обновлён и сохранён, новый срок: " + common::log_safe(common::json_to_text(expires_at)));
  } else {
    logger().error("Ротация токена отклонена — не удалось сохранить на диск");
  }
}

Awaitable<void> TunnelClient::message_handler(std::string message) {
  auto self = shared_from_this();
  std::exception_ptr failure;
  try {
    Json frame;
    try {
      frame = common::parse_json(message);
      std::string().swap(message);  // the frame is all that is needed from here on
    } catch (const common::JsonParseError& e) {
      logger().error("Ошибка парсинга JSON: " + common::log_safe(e.what()));
      co_return;
    }
    if (!frame.is_object()) throw std::invalid_argument("frame is not a JSON object");
    const auto type = frame.find("type");  // none: "rpc"
    const Json user_id = member_or(frame, "user_id", nullptr);
    const std::string_view type_name =
        type == frame.end() ? "rpc" : type->is_string() ? std::string_view(type->get_ref<const std::string&>()) : "";

    if (type_name == "welcome") {
      logger().info("Получено приветствие от middleware");
    } else if (type_name == "token_rotate") {
      handle_token_rotate(frame);
    } else if (type_name == "pool_update") {
      const Json pool_value = member_or(frame, "tunnel_pool", Json::array());
      _apply_pool_refresh(common::json_truthy(pool_value) ? pool_value : Json::array());
    } else if (type_name == "ping") {
      const Json pong{{"type", "pong"}};
      co_await send_frame(pong);
    } else if (type_name == "health") {
      const Json request_id = member_or(frame, "request_id", nullptr);
      Json data = co_await handle_health_check(user_id);
      const Json answer{{"type", "health_response"}, {"request_id", request_id}, {"data", std::move(data)}};
      co_await send_frame(answer);
    } else if (type_name == "rpc") {
      const Json request_id = common::take_member(frame, "request_id", nullptr);
      // The frame is not read again: its request is moved, not copied.
      Json request = frame.contains("request") ? std::move(frame["request"]) : std::move(frame);
      Json response;
      {
        struct InProgress {
          std::size_t& count;
          explicit InProgress(std::size_t& c) : count(c) { ++count; }
          ~InProgress() { --count; }
        } in_progress{requests_in_progress_};
        response = co_await handle_request(std::move(request), user_id);
      }
      std::string text = rpc_response_text(request_id, user_id, response);
      const bool more_expected = requests_in_progress_ > 0;
      // Usually nothing else is being written: the answer is handed over here, at once.
      if (!try_send_frame_text(text, more_expected)) co_await send_frame_text(std::move(text), more_expected);
    } else if (type_name == "request_audit_sync") {
      Json answer{{"type", "audit_sync"},
                  {"latest_hash", _audit_log->latest_hash()},
                  {"entry_count", _audit_log->entry_count()},
                  {"chain_reset", _audit_log->chain_reset()}};
      co_await send_frame(answer);
    } else {
      logger().warning("Неизвестный тип сообщения: " + common::log_safe(common::json_to_text(*type)));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure || common::is_cancellation(failure)) {
    if (failure) std::rethrow_exception(failure);
    co_return;
  }
  try {
    std::rethrow_exception(failure);
  } catch (const ConnectionClosed& e) {
    logger().error("WebSocket соединение закрыто во время обработки: code=" + std::to_string(e.code) +
                   ", reason=" + common::log_safe(e.reason));
    throw;
  } catch (const std::exception& e) {
    logger().error("Ошибка обработки сообщения: " + kind_name(e) + ": " + common::log_safe(e.what()));
  } catch (...) {
    logger().error("Ошибка обработки сообщения: Exception: unknown error");
  }
}

}  // namespace tavix::tunnel
