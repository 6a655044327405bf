#pragma once
// The admin console's HTTP behaviour without any networking: Host check, routing,
// token check, body validation into 422 problem lists, and the JSON, HTML and
// description answers. The server (admin_server.cpp) feeds it parsed requests.

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "settings/config.hpp"

namespace tavix::admin {

using common::Json;

// What the console asks of the instance's user store. Users come back in their safe
// form {"user_id", "display_name", "onec_username", "created_at", "last_used_at",
// "is_active"}; statistics as the store's get_stats object. `waited_seconds` of a
// change: how long it waited before it reached the store, counted within the store's
// bound on how long a change may wait.
class ConsoleUserStore {
 public:
  virtual ~ConsoleUserStore() = default;
  virtual std::vector<Json> list_users(bool include_inactive) = 0;
  virtual Json get_stats() = 0;
  // nullopt when a user (inactive ones included) already has this 1C user name, case
  // ignored; the test and the addition are one step.
  virtual std::optional<Json> add_user(const std::string& display_name, const std::string& onec_username,
                                       const std::string& onec_password, double waited_seconds) = 0;
  virtual std::optional<Json> get_user(const std::string& user_id) = 0;
  // nullopt arguments leave their field unchanged; nullopt back: no such user, or the
  // stored password needed for a new 1C user name could not be read.
  virtual std::optional<Json> update_user(const std::string& user_id, const std::optional<std::string>& display_name,
                                          const std::optional<std::string>& onec_username,
                                          const std::optional<std::string>& onec_password,
                                          std::optional<bool> is_active, double waited_seconds) = 0;
  virtual bool delete_user(const std::string& user_id, double waited_seconds) = 0;
  virtual std::vector<std::string> get_user_ids(bool only_active) = 0;
};

// Thrown by a ConsoleUserStore whose change could not be written (nothing changed);
// the console answers 500 with its own detail text.
class UserStoreWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ApiRequest {
  std::string method;   // "GET", "POST", ... ("HEAD" is routed like "GET")
  std::string target;   // origin form: path and query, as sent
  std::optional<std::string> host;  // the Host field; none when the request had none or several
  std::optional<std::string> authorization;
  std::optional<std::string> content_type;
  std::string body;
  double waited_seconds = 0;  // how long the request waited to be handled after it was read
};

struct ApiResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  // Besides Content-Type and the headers the server puts on every answer.
  std::vector<std::pair<std::string, std::string>> headers;
  // Set for a handler that failed unexpectedly: the server reports it on standard error.
  std::optional<std::string> error_report;
};

// The admin token: 24 random bytes as URL-safe base64 without padding (32 characters).
std::string make_admin_token();

// Equal texts, compared in time that does not depend on where they differ.
bool tokens_equal(const std::string& given, const std::string& expected);

// Whether the request carries the admin token: a non-empty "token" query parameter
// decides alone; otherwise "Authorization: Bearer <token>" (exact prefix).
bool request_has_token(const ApiRequest& request, const std::string& admin_token);

// The OpenAPI 3.1 description of the console's routes.
Json openapi_document(const std::string& instance_id);

// Answers the console's requests. handle() is called on the event loop for reads (GET,
// HEAD: answered from the store's memory) and on worker threads for changes (which
// write files and the credential database), possibly several at once: it keeps no state
// of its own between calls, and the store guards its own.
class AdminApi {
 public:
  AdminApi(settings::Config config, std::string admin_token, ConsoleUserStore& store);

  // Answers one request. Store errors become a plain 500 with error_report set.
  ApiResponse handle(const ApiRequest& request);

  const std::string& admin_token() const { return admin_token_; }

 private:
  settings::Config config_;
  std::string admin_token_;
  ConsoleUserStore& store_;
};

}  // namespace tavix::admin
