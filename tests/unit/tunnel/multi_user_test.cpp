// The tunnel client of a multi-user instance on the real user store: each user's
// requests under that user's 1C credentials, and changes made in the store (as the
// admin console makes them) taking effect at the user's next request.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/http_client.hpp"
#include "common/json.hpp"
#include "support/http_stand_in.hpp"
#include "support/test_env.hpp"
#include "support/tunnel_test_support.hpp"
#include "support/user_store_fixture.hpp"
#include "tunnel/tunnel_client.hpp"
#include "users/user_store.hpp"

namespace tavix::tunnel {
namespace {

using common::Json;
using test::json_answer;
using test::StandInRequest;

const std::string kInstance = "acme";

// A healthy 1C service that answers every RPC call with an empty result.
test::StandInAnswer service(const StandInRequest& r) {
  if (r.method == "GET") return json_answer(R"({"status": "ok"})");
  return json_answer(R"({"jsonrpc": "2.0", "id": 1, "result": {}})");
}

class MultiUserStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    anna_ = store_->add_user("Анна", "anna", "пароль-1").user_id;
    boris_ = store_->add_user("Борис", "boris", "pw-2").user_id;
    TunnelClientArgs args;
    args.config = test::tunnel_config(kInstance, onec_.url("/base"), "multi");
    args.tunnel_url = "wss://relay.example/ws/tunnel";
    client_ = std::make_shared<TunnelClient>(io_.get_executor(), std::move(args));
  }
  void TearDown() override { test::run_sync(io_, client_->stop()); }

  Json call(const std::string& user_id, int id) {
    Json request{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/list"}};
    return test::run_sync(io_, client_->handle_request(request, user_id));
  }
  // Authorization headers of the RPC calls 1C received, in order.
  std::vector<std::string> rpc_auth() const {
    std::vector<std::string> out;
    for (const auto& r : onec_.requests()) {
      if (r.method == "POST") out.push_back(r.header("Authorization").value_or("<none>"));
    }
    return out;
  }
  static std::string basic(const std::string& user, const std::string& password) {
    return common::basic_authorization({user, password});
  }
  static Json not_found(int id, const std::string& user_id) {
    return Json{{"jsonrpc", "2.0"},
                {"id", id},
                {"error", {{"code", -32001}, {"message", "Пользователь не найден или недоступен: " + user_id.substr(0, 8) + "..."}}}};
  }

  test::ScopedConfigDir config_dir_;
  test::TempDir dir_;
  std::unique_ptr<users::UserStore> store_ = test::make_user_store(dir_.path(), kInstance);
  test::ScopedStoreProvider provider_{*store_};
  boost::asio::io_context io_;
  test::HttpStandIn onec_{service};
  std::shared_ptr<TunnelClient> client_;
  std::string anna_, boris_;
};

TEST_F(MultiUserStoreTest, EachUserRunsUnderOwnCredentials) {
  EXPECT_TRUE(call(anna_, 1).contains("result"));
  EXPECT_TRUE(call(boris_, 2).contains("result"));
  EXPECT_TRUE(call(anna_, 3).contains("result"));
  EXPECT_EQ(rpc_auth(), (std::vector<std::string>{basic("anna", "пароль-1"), basic("boris", "pw-2"),
                                                  basic("anna", "пароль-1")}));
  // The first request of a user stamped its use in the users file.
  const Json file = Json::parse(test::read_text(store_->config_file()));
  EXPECT_TRUE(file["users"][0]["last_used_at"].is_string());
  EXPECT_TRUE(file["users"][1]["last_used_at"].is_string());
}

TEST_F(MultiUserStoreTest, DisabledOrRemovedUserGetsNoClientAtTheNextRequest) {
  ASSERT_TRUE(call(anna_, 1).contains("result"));
  ASSERT_TRUE(call(boris_, 2).contains("result"));
  store_->update_user(anna_, std::nullopt, std::nullopt, std::nullopt, false);
  store_->delete_user(boris_);
  EXPECT_EQ(call(anna_, 3), not_found(3, anna_));
  EXPECT_EQ(call(boris_, 4), not_found(4, boris_));
  EXPECT_EQ(rpc_auth().size(), 2u);
  EXPECT_TRUE(client_->user_clients().empty());

  // Enabled again: served again, under the stored credentials.
  store_->update_user(anna_, std::nullopt, std::nullopt, std::nullopt, true);
  EXPECT_TRUE(call(anna_, 5).contains("result"));
  EXPECT_EQ(rpc_auth().back(), basic("anna", "пароль-1"));
}

TEST_F(MultiUserStoreTest, ChangedCredentialsAreUsedFromTheNextRequest) {
  ASSERT_TRUE(call(anna_, 1).contains("result"));
  store_->update_user(anna_, std::nullopt, std::nullopt, "новый-пароль");
  EXPECT_TRUE(call(anna_, 2).contains("result"));
  store_->update_user(anna_, std::nullopt, "anna.k");
  EXPECT_TRUE(call(anna_, 3).contains("result"));
  // Any change of the user (a display name too) counts: the client is built afresh.
  store_->update_user(anna_, "Анна К.");
  EXPECT_TRUE(call(anna_, 4).contains("result"));
  // Use alone (the last-used stamp) changes nothing: the client is kept.
  EXPECT_TRUE(call(anna_, 5).contains("result"));
  EXPECT_EQ(rpc_auth(), (std::vector<std::string>{basic("anna", "пароль-1"), basic("anna", "новый-пароль"),
                                                  basic("anna.k", "новый-пароль"), basic("anna.k", "новый-пароль"),
                                                  basic("anna.k", "новый-пароль")}));
  std::size_t health_checks = 0;
  for (const auto& r : onec_.requests()) health_checks += r.method == "GET";
  EXPECT_EQ(health_checks, 4u);  // one per change of the user
}

// Another process holds the credential database locked: a user whose client is cached is
// served from memory at once, while a user whose client must be built waits for the
// database off the event loop and then fails alone.
TEST_F(MultiUserStoreTest, LockedDatabaseHoldsUpOnlyTheUserWhoseClientIsBuilt) {
  ASSERT_TRUE(call(anna_, 1).contains("result"));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(store_->credential_store().db_path().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  std::vector<std::string> finished;
  bool both_done = false;
  Json boris_answer, anna_answer;
  auto ask = [&](std::string user, int id, Json& answer) -> boost::asio::awaitable<void> {
    Json request{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/list"}};
    answer = co_await client_->handle_request(request, user);
    finished.push_back(user);
    both_done = finished.size() == 2;
  };
  boost::asio::co_spawn(io_, ask(boris_, 2, boris_answer), boost::asio::detached);
  boost::asio::co_spawn(io_, ask(anna_, 3, anna_answer), boost::asio::detached);
  test::run_until(io_, both_done);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);

  EXPECT_EQ(finished, (std::vector<std::string>{anna_, boris_}));
  EXPECT_TRUE(anna_answer.contains("result")) << anna_answer.dump();
  EXPECT_EQ(boris_answer["error"]["code"], -32603) << boris_answer.dump();
  // With the lock gone the same user is served.
  EXPECT_TRUE(call(boris_, 4).contains("result"));
}

}  // namespace
}  // namespace tavix::tunnel
