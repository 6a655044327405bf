#pragma once
// OneCClient: the client of one 1C base's MCP HTTP service (GET <base>/hs/<root>/health,
// POST <base>/hs/<root>/rpc) for one set of credentials, or anonymous.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/async.hpp"
#include "common/http_client.hpp"
#include "common/json.hpp"
#include "onec/mcp_wrappers.hpp"

namespace tavix::onec {

using common::Awaitable;
using common::Json;

// A request that found its client replaced (see OneCClient::retire) before anything of it
// was sent; it carries the request's body, to be sent through the client that replaced it.
class ClientReplacedError : public common::ClientClosedError {
 public:
  explicit ClientReplacedError(std::string request_body);
  std::string body;
};

// One client per set of credentials; any number of concurrent calls on one event loop.
// Failures keep their kind (common/http_errors.hpp) and reach the caller.
class OneCClient {
 public:
  // No network I/O. `timeout` is the time allowed for each phase of a request;
  // `ca_file` is trusted besides the CA bundle (tests).
  // `budget`, when given, bounds the connections of this client together with the others
  // sharing it. Idle connections are watched and closed after kIdleConnectionSeconds, so a
  // loop run until it has no work left returns once the client is closed.
  OneCClient(common::asio::any_io_executor executor, std::string base_url, std::string username = "",
             std::string password = "", std::string service_root = "mcp", double timeout = 300.0,
             std::filesystem::path ca_file = {}, std::shared_ptr<common::ConnectionBudget> budget = nullptr);

  static constexpr double kIdleConnectionSeconds = 60.0;
  OneCClient(const OneCClient&) = delete;
  OneCClient& operator=(const OneCClient&) = delete;

  // True when the service answers healthy; otherwise throws (never returns false).
  Awaitable<bool> check_health();
  // One JSON-RPC 2.0 call; the answer's "result" ({} when it has none). The method goes out
  // as the JSON value it is (a relayed request may carry any). `deadline` is the call's
  // whole deadline (common::RequestTimes), however often it is sent again; without one
  // each phase has the time-out and the wait for a connection ends the time-out after the
  // call started.
  Awaitable<Json> call_rpc(Json method, Json params = nullptr,
                           std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // The body of the JSON-RPC request call_rpc sends (logged at DEBUG); throws for
  // parameters that are no valid JSON.
  static std::string rpc_body(const Json& method, Json params);
  // call_rpc with the body already made, within `times`.
  Awaitable<Json> send_rpc(Json method, std::string body, common::RequestTimes times);

  // Typed MCP methods: one call_rpc each, its result turned into MCP records.
  Awaitable<std::vector<Tool>> list_tools();
  Awaitable<CallToolResult> call_tool(std::string name, Json arguments);
  Awaitable<std::vector<Resource>> list_resources();
  Awaitable<std::vector<ReadResourceContents>> read_resource(std::string uri);
  Awaitable<std::vector<Prompt>> list_prompts();
  Awaitable<GetPromptResult> get_prompt(std::string name, std::optional<PromptArguments> arguments = std::nullopt);
  // Replaces client() with a fresh HTTP client. The old one takes no new requests and
  // drops its idle connections; requests still running on it finish there.
  Awaitable<void> _recreate_client();
  // Closes the HTTP client and its connections; a second call does nothing.
  Awaitable<void> close();
  // Takes this client out of service because another replaces it: calls running on it
  // finish, its connections close when they have ended, and calls still waiting for a
  // connection fail with ClientReplacedError (nothing of them was sent).
  void retire();

  const std::string& base_url() const { return base_url_; }          // without trailing "/"
  const std::string& service_root() const { return service_root_; }  // without leading or trailing "/"
  const std::string& service_base_url() const { return service_base_url_; }  // base_url + "/hs/" + service_root
  // The Basic credentials sent with every request, also by a rebuilt HTTP client; none: anonymous.
  const std::optional<common::BasicAuth>& auth() const { return auth_; }
  // The HTTP client new requests go through (replaced by _recreate_client).
  const std::shared_ptr<common::HttpClient>& client() const { return client_; }

 private:
  // One request through the current HTTP client. A request that a time-out's retirement
  // of that client turned away before it was sent goes out through the fresh client.
  // A body means POST, none GET.
  Awaitable<common::HttpResponse> send(const std::string& url, const std::string* body, common::RequestTimes times);
  std::shared_ptr<common::HttpClient> make_client(const std::optional<common::BasicAuth>& credentials,
                                                  double timeout) const;

  std::string base_url_;
  std::string service_root_;
  std::optional<common::BasicAuth> auth_;
  std::shared_ptr<common::HttpClient> client_;
  std::string service_base_url_;
  double timeout_;
  common::asio::any_io_executor executor_;
  std::filesystem::path ca_file_;
  std::shared_ptr<common::ConnectionBudget> budget_;
  bool replaced_ = false;
};

}  // namespace tavix::onec
