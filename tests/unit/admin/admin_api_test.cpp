/*
 * Drives the admin console's request handler directly, with no server or socket: a test builds a
 * request, passes it to the handler and checks status, headers and often the exact body text.
 * Behind the handler stands an in-memory store whose entries, recorded calls and failure switches
 * the tests read and set, so an answer can be compared with what really changed. Together the
 * cases also pin the order of the checks: host, route, JSON syntax, token, and only then the
 * store. The token functions are tested separately at the end.
 */
#include "admin/admin_api.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "admin/fake_console_store.hpp"

namespace tavix::admin {
namespace {

using fakes::FakeConsoleStore;

// 32 characters, the length make_admin_token produces, including '-' and '_'. None of them needs
// percent-encoding, so the tests can append the token to a query as it stands.
const std::string kToken = "AbCdEfGhIjKlMnOpQrStUvWxYz012-_9";
// The port must equal admin_port in make_config(): a Host header with another port is answered
// with 400 before anything else is looked at.
const std::string kHost = "127.0.0.1:8123";

class AdminApiTest : public ::testing::Test {
 protected:
  AdminApiTest() : api_(make_config(), kToken, store_) {}

  static settings::Config make_config() {
    settings::Config c;
    // The non-ASCII id runs through the JSON answers, the HTML page and the API description, so
    // those comparisons also check that UTF-8 text arrives unchanged.
    c.instance_id = "склад-1";
    c.user_mode = settings::UserMode::multi;
    c.admin_port = 8123;
    c.onec_url = "http://1c.local/base";
    return c;
  }

  // By default a request carries the right Bearer header. Passing nullopt as authorization leaves
  // the header out, which is how the tests try the query token or no token at all.
  ApiResponse call(std::string method, std::string target, std::optional<std::string> body = std::nullopt,
                   std::optional<std::string> authorization = "Bearer " + kToken,
                   std::optional<std::string> content_type = "application/json") {
    ApiRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.host = kHost;
    r.authorization = std::move(authorization);
    // The content type goes only with a body, so a plain GET carries none although the parameter
    // has a default. To send a body without a type, pass nullopt for it explicitly.
    r.content_type = body ? std::move(content_type) : std::nullopt;
    r.body = body.value_or("");
    return api_.handle(r);
  }

  static Json json(const ApiResponse& r) { return Json::parse(r.body); }

  std::string add(const std::string& name, const std::string& login, const std::string& password = "pw") {
    auto r = call("POST", "/api/users",
                  Json{{"display_name", name}, {"onec_username", login}, {"onec_password", password}}.dump());
    // EXPECT rather than ASSERT, because ASSERT returns from the function without a value and so
    // works only in void functions.
    EXPECT_EQ(r.status, 200) << r.body;
    return json(r)["user"]["user_id"];
  }

  // Must stay declared before api_: members are built in this order, so the store exists when the
  // handler receives it and outlives the handler on destruction.
  FakeConsoleStore store_;
  AdminApi api_;
};

// A query token that is not empty decides alone, even against a correct header; an empty or blank
// one falls back to the header. The header must be exactly "Bearer ", case and single space
// included, followed by the token. Of two query tokens the last one counts.
TEST_F(AdminApiTest, TokenRuleTable) {
  struct Case {
    const char* what;
    std::string target;
    std::optional<std::string> authorization;
    int status;
  };
  const std::vector<Case> cases = {
      {"no token at all", "/api/users", std::nullopt, 401},
      {"right query token", "/api/users?token=" + kToken, std::nullopt, 200},
      {"right Bearer header", "/api/users", "Bearer " + kToken, 200},
      {"wrong query token", "/api/users?token=wrong", std::nullopt, 401},
      {"empty query token, right header", "/api/users?token=", "Bearer " + kToken, 200},
      {"blank query token, right header", "/api/users?token", "Bearer " + kToken, 200},
      {"wrong query token decides over right header", "/api/users?token=x", "Bearer " + kToken, 401},
      {"lower-case bearer", "/api/users", "bearer " + kToken, 401},
      {"two spaces after Bearer", "/api/users", "Bearer  " + kToken, 401},
      {"Basic scheme", "/api/users", "Basic " + kToken, 401},
      {"Bearer without token", "/api/users", "Bearer ", 401},
      {"empty header", "/api/users", "", 401},
      {"token with a character more", "/api/users", "Bearer " + kToken + "x", 401},
      {"token one character short", "/api/users", "Bearer " + kToken.substr(1), 401},
      {"other query parameters around the token", "/api/users?a=1&token=" + kToken + "&b=2", std::nullopt, 200},
      {"last of two query tokens counts", "/api/users?token=" + kToken + "&token=x", std::nullopt, 401},
  };
  for (const auto& c : cases) {
    auto r = call("GET", c.target, std::nullopt, c.authorization);
    EXPECT_EQ(r.status, c.status) << c.what;
    // All refusals share one body, so the answer does not tell whether the token was absent,
    // malformed or wrong.
    if (c.status == 401) {
      EXPECT_EQ(r.body, R"({"detail":"Неверный токен доступа"})") << c.what;
      EXPECT_EQ(r.content_type, "application/json") << c.what;
    }
  }
}

TEST_F(AdminApiTest, EveryRouteButHealthAndDescriptionsNeedsTheToken) {
  // A real user makes the paths with an id valid, so a 401 there comes from the token check and
  // not from an unknown id.
  const std::string id = add("A", "a");
  struct Case {
    const char* method;
    std::string path;
    std::optional<std::string> body;
    bool needs_token;
  };
  const std::vector<Case> cases = {
      {"GET", "/", std::nullopt, true},
      {"GET", "/api/users", std::nullopt, true},
      {"POST", "/api/users", R"({"display_name":"B","onec_username":"b","onec_password":"p"})", true},
      {"GET", "/api/users/" + id, std::nullopt, true},
      {"PUT", "/api/users/" + id, "{}", true},
      {"DELETE", "/api/users/" + id, std::nullopt, true},
      {"GET", "/api/user-ids", std::nullopt, true},
      {"GET", "/api/instance", std::nullopt, true},
      {"GET", "/health", std::nullopt, false},
      {"GET", "/openapi.json", std::nullopt, false},
      {"GET", "/docs", std::nullopt, false},
      {"GET", "/redoc", std::nullopt, false},
  };
  for (const auto& c : cases) {
    // No authorization is sent for any row. The POST and PUT bodies are valid JSON, since a syntax
    // error would be answered with 422 before the token is checked.
    auto r = call(c.method, c.path, c.body, std::nullopt);
    EXPECT_EQ(r.status, c.needs_token ? 401 : 200) << c.method << " " << c.path;
  }
  // One entry is the user added at the start: a POST that slipped through would make it two, a
  // DELETE would make it none.
  EXPECT_EQ(store_.entries.size(), 1u) << "no refused request may change the store";
}

TEST_F(AdminApiTest, HostTable) {
  struct Case {
    std::optional<std::string> host;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:8123", true},  {"localhost:8123", true},   {"LocalHost:8123", true},
      {"127.0.0.1:8124", false}, {"127.0.0.1", false},       {"localhost", false},
      {"evil.example", false},   {"evil.example:8123", false}, {"127.0.0.1:8123.evil", false},
      {"", false},               {std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Built by hand because call() always sends kHost. /health needs no token, so the status
    // depends on the host alone.
    ApiRequest r;
    r.method = "GET";
    r.target = "/health";
    r.host = c.host;
    auto answer = api_.handle(r);
    EXPECT_EQ(answer.status, c.allowed ? 200 : 400) << c.host.value_or("<none>");
    if (!c.allowed) {
      EXPECT_EQ(answer.body, R"({"detail":"Invalid host"})");
    }
  }
}

// Follows one user through its whole life. The steps build on each other: the update after the
// disabling is compared with the disabled state, and the last requests need the user to be gone.
TEST_F(AdminApiTest, UserRoadFromAddToSecondDelete) {
  auto list = json(call("GET", "/api/users"));
  EXPECT_EQ(list["users"], Json::array());
  EXPECT_EQ(list["stats"]["total_users"], 0);

  auto added = call("POST", "/api/users",
                    R"({"display_name":"Иванов Иван","onec_username":"ivanov","onec_password":"секрет","extra":1})");
  ASSERT_EQ(added.status, 200) << added.body;
  Json user = json(added)["user"];
  EXPECT_EQ(json(added)["success"], true);
  std::vector<std::string> keys;
  for (auto& [k, v] : user.items()) keys.push_back(k);
  // The order of the keys is part of the check, and it is not alphabetical, so the Json type has
  // to keep insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"user_id", "display_name", "onec_username", "created_at", "last_used_at",
                                            "is_active"}));
  EXPECT_EQ(user["display_name"], "Иванов Иван");
  EXPECT_EQ(store_.entries[0].password, "секрет");
  // Searches the whole answer, not just the user object, so the password may not come back under
  // any key.
  EXPECT_EQ(added.body.find("секрет"), std::string::npos);
  const std::string id = user["user_id"];

  EXPECT_EQ(json(call("GET", "/api/users/" + id))["user"], user);

  auto disabled = call("PUT", "/api/users/" + id, R"({"is_active": false})");
  ASSERT_EQ(disabled.status, 200);
  EXPECT_EQ(json(disabled)["user"]["is_active"], false);
  // Disabling takes the user off the id list, while the full list below still shows it and counts
  // it as inactive.
  EXPECT_EQ(json(call("GET", "/api/user-ids")), Json::parse(R"({"user_ids":[]})"));
  list = json(call("GET", "/api/users"));
  ASSERT_EQ(list["users"].size(), 1u);
  EXPECT_EQ(list["stats"]["inactive_users"], 1);

  auto unchanged = call("PUT", "/api/users/" + id, "{}");
  EXPECT_EQ(unchanged.status, 200);
  EXPECT_EQ(json(unchanged)["user"], json(disabled)["user"]);
  // An empty object is a valid update that still reaches the store, with all four values absent.
  // Absent means "leave alone", so the returned user equals the one before.
  ASSERT_TRUE(store_.last_update);
  EXPECT_FALSE(store_.last_update->display_name || store_.last_update->onec_username ||
               store_.last_update->onec_password || store_.last_update->is_active);

  auto renamed = call("PUT", "/api/users/" + id,
                      R"({"display_name":"Пётр","onec_username":"petr","onec_password":null,"is_active":true})");
  EXPECT_EQ(json(renamed)["user"]["display_name"], "Пётр");
  // A null password in the body reaches the store as an absent value, so the stored one is not
  // cleared.
  EXPECT_FALSE(store_.last_update->onec_password);
  EXPECT_EQ(json(call("GET", "/api/user-ids"))["user_ids"], Json::array({id}));

  EXPECT_EQ(call("DELETE", "/api/users/" + id).body, R"({"success":true})");
  // A second delete and a read of the deleted user get the same 404 text; the update after the
  // loop is refused with 404 too.
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"DELETE", "/api/users/" + id}, {"GET", "/api/users/" + id}}) {
    auto r = call(method, path);
    EXPECT_EQ(r.status, 404) << method;
    EXPECT_EQ(r.body, R"({"detail":"Пользователь не найден"})");
  }
  EXPECT_EQ(call("PUT", "/api/users/" + id, "{}").status, 404);
}

TEST_F(AdminApiTest, ListsAllUsersByDisplayNameWithStatistics) {
  add("bob", "b");
  add("Alice", "a");
  const std::string boris = add("Борис", "boris");
  call("PUT", "/api/users/" + boris, R"({"is_active":false})");
  auto body = json(call("GET", "/api/users"));
  std::vector<std::string> names;
  for (auto& u : body["users"]) names.push_back(u["display_name"]);
  // Code point order, not the order of addition: 'A' (0x41) comes before 'b' (0x62), and Cyrillic
  // 'Б' (U+0411) after both. Ignoring case would not change this result.
  EXPECT_EQ(names, (std::vector<std::string>{"Alice", "bob", "Борис"}));
  EXPECT_EQ(body["stats"].dump(), store_.get_stats().dump());
  // Two of the three users remain, because the id list leaves out the disabled one.
  EXPECT_EQ(json(call("GET", "/api/user-ids"))["user_ids"].size(), 2u);
}

TEST_F(AdminApiTest, DuplicateOneCNameIsRefusedInAnyCaseAlsoForDisabledUsers) {
  const std::string id = add("Иванов", "ivanov");
  struct Case {
    const char* name;
    bool disable_first;
  };
  // Both rounds use the same stored "ivanov". The second disables it first, which shows that a
  // disabled user still occupies its name.
  for (const Case& c : {Case{"IVANOV", false}, Case{"Ivanov", true}}) {
    if (c.disable_first) call("PUT", "/api/users/" + id, R"({"is_active":false})");
    auto r = call("POST", "/api/users",
                  Json{{"display_name", "Другой"}, {"onec_username", c.name}, {"onec_password", "x"}}.dump());
    EXPECT_EQ(r.status, 400);
    // The message quotes the name as it was sent, not the stored spelling.
    EXPECT_EQ(json(r)["detail"], std::string("Пользователь с именем '") + c.name + "' уже существует");
  }
  EXPECT_EQ(store_.entries.size(), 1u);
  // An edit may take another user's 1C name: no duplicate test there.
  const std::string other = add("Петров", "petrov");
  EXPECT_EQ(call("PUT", "/api/users/" + other, R"({"onec_username":"IVANOV"})").status, 200);
}

TEST_F(AdminApiTest, EveryChangeHandsTheStoreTheTimeItWaitedBeforeItWasHandled) {
  const std::string id = add("Анна", "anna");
  struct Case {
    const char* method;
    std::string target;
    std::string body;
  };
  // The order matters: DELETE comes last because PUT needs the same user to exist.
  const std::vector<Case> cases = {
      {"POST", "/api/users", R"({"display_name":"Б","onec_username":"boris","onec_password":"p"})"},
      {"PUT", "/api/users/" + id, R"({"display_name":"Анна П"})"},
      {"DELETE", "/api/users/" + id, ""},
  };
  double waited = 0.5;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    ApiRequest r;
    r.method = c.method;
    r.target = c.target;
    r.host = kHost;
    r.authorization = "Bearer " + kToken;
    if (!c.body.empty()) r.content_type = "application/json";
    r.body = c.body;
    // The value is raised before it is assigned, so the three requests carry 1.5, 2.5 and 3.5. A
    // value left over in the store from the previous change could not pass for the current one.
    r.waited_seconds = waited += 1;
    EXPECT_EQ(api_.handle(r).status, 200);
    EXPECT_EQ(store_.last_waited, waited);
  }
}

// Only an absent or non-text password is refused. An empty string is a text like any other and is
// stored as given.
TEST_F(AdminApiTest, EmptyPasswordIsAcceptedByTheApi) {
  add("Без пароля", "nopass", "");
  EXPECT_EQ(store_.entries.at(0).password, "");
}

TEST_F(AdminApiTest, UnprocessableBodyTable) {
  struct Case {
    const char* what;
    const char* method;
    std::optional<std::string> body;
    std::optional<std::string> content_type;
    // Left empty where only the status is checked, as for the body that is not JSON; the test
    // after this one checks the details of syntax errors.
    std::string expected;  // the whole answer
  };
  const std::string add_path = "/api/users";
  // Problems are listed in the order of the model's fields, not of the body's keys. An absent
  // field echoes the whole body as input, a wrong type only the value itself. A boolean or number
  // is not converted to text, nor 1 or "yes" to a boolean.
  const std::vector<Case> cases = {
      {"POST without body", "POST", std::nullopt, std::nullopt,
       R"({"detail":[{"type":"missing","loc":["body"],"msg":"Field required","input":null}]})"},
      {"POST with an array", "POST", "[]", "application/json",
       R"({"detail":[{"type":"model_attributes_type","loc":["body"],"msg":"Input should be a valid dictionary or object to extract fields from","input":[]}]})"},
      {"POST with a number for a text", "POST", R"({"display_name":5,"onec_username":"u","onec_password":"p"})",
       "application/json",
       R"({"detail":[{"type":"string_type","loc":["body","display_name"],"msg":"Input should be a valid string","input":5}]})"},
      {"POST with null for a required text", "POST", R"({"display_name":null,"onec_username":"u","onec_password":"p"})",
       "application/json",
       R"({"detail":[{"type":"string_type","loc":["body","display_name"],"msg":"Input should be a valid string","input":null}]})"},
      {"POST without the password", "POST", R"({"display_name":"d","onec_username":"u"})", "application/json",
       R"({"detail":[{"type":"missing","loc":["body","onec_password"],"msg":"Field required","input":{"display_name":"d","onec_username":"u"}}]})"},
      {"POST with every problem listed", "POST", R"({"onec_username":true})", "application/json",
       R"({"detail":[{"type":"missing","loc":["body","display_name"],"msg":"Field required","input":{"onec_username":true}},{"type":"string_type","loc":["body","onec_username"],"msg":"Input should be a valid string","input":true},{"type":"missing","loc":["body","onec_password"],"msg":"Field required","input":{"onec_username":true}}]})"},
      {"POST with a body that is not JSON", "POST", R"({"display_name": bad})", "application/json", ""},
      {"POST with text/plain", "POST", R"({"display_name":"d"})", "text/plain",
       R"({"detail":[{"type":"model_attributes_type","loc":["body"],"msg":"Input should be a valid dictionary or object to extract fields from","input":"{\"display_name\":\"d\"}"}]})"},
      {"PUT without body", "PUT", std::nullopt, std::nullopt,
       R"({"detail":[{"type":"missing","loc":["body"],"msg":"Field required","input":null}]})"},
      {"PUT with a text for is_active", "PUT", R"({"is_active":"yes"})", "application/json",
       R"({"detail":[{"type":"bool_type","loc":["body","is_active"],"msg":"Input should be a valid boolean","input":"yes"}]})"},
      {"PUT with a number for is_active", "PUT", R"({"is_active":1})", "application/json",
       R"({"detail":[{"type":"bool_type","loc":["body","is_active"],"msg":"Input should be a valid boolean","input":1}]})"},
      // The 1C password never comes back: shown as "***" wherever the answer would echo it.
      {"PUT with a number for a password", "PUT", R"({"onec_password":123})", "application/json",
       R"({"detail":[{"type":"string_type","loc":["body","onec_password"],"msg":"Input should be a valid string","input":"***"}]})"},
      {"POST without the name, with the password", "POST", R"({"onec_username":"u","onec_password":"s3cret"})",
       "application/json",
       R"({"detail":[{"type":"missing","loc":["body","display_name"],"msg":"Field required","input":{"onec_username":"u","onec_password":"***"}}]})"},
      {"POST with a number for the name and the password", "POST",
       R"({"display_name":7,"onec_username":"u","onec_password":"s3cret"})", "application/json",
       R"({"detail":[{"type":"string_type","loc":["body","display_name"],"msg":"Input should be a valid string","input":7}]})"},
      {"POST with a null password and no name", "POST", R"({"onec_username":"u","onec_password":null})",
       "application/json",
       R"({"detail":[{"type":"missing","loc":["body","display_name"],"msg":"Field required","input":{"onec_username":"u","onec_password":"***"}},{"type":"string_type","loc":["body","onec_password"],"msg":"Input should be a valid string","input":"***"}]})"},
  };
  // Gives the PUT rows an existing user, so that 422 is not hidden by a 404, and gives the checks
  // after the loop something to compare.
  const std::string id = add("Пользователь", "user");
  const Json before = store_.entries[0].user;
  for (const auto& c : cases) {
    const std::string path = std::string(c.method) == "POST" ? add_path : "/api/users/" + id;
    auto r = call(c.method, path, c.body, "Bearer " + kToken, c.content_type);
    EXPECT_EQ(r.status, 422) << c.what << ": " << r.body;
    if (!c.expected.empty()) {
      EXPECT_EQ(r.body, c.expected) << c.what;
    }
  }
  EXPECT_EQ(store_.entries.size(), 1u);
  EXPECT_EQ(store_.entries[0].user, before);
}

TEST_F(AdminApiTest, JsonSyntaxErrorNamesItsCharacterPositionAndComesBeforeTheToken) {
  struct Case {
    std::string body;
    int position;
  };
  // Positions count characters, not bytes: "ё" is two bytes but one character.
  for (const Case& c : {Case{"{bad", 1}, Case{R"({"display_name": ёbad})", 17}, Case{"   ", 3}, Case{"{", 1}}) {
    // In the second body the brace is character 0, the quoted key 1 to 14, the colon 15 and the
    // space 16, so the error lies at 17. Where the text simply ends, the position is its length: 3
    // for three spaces, 1 for "{". No token is sent, yet the answer is 422 and not 401.
    auto r = call("POST", "/api/users", c.body, std::nullopt, "application/json");
    ASSERT_EQ(r.status, 422) << c.body;
    Json problem = json(r)["detail"][0];
    EXPECT_EQ(problem["type"], "json_invalid");
    EXPECT_EQ(problem["loc"], Json::array({"body", c.position})) << c.body;
    EXPECT_EQ(problem["msg"], "JSON decode error");
    EXPECT_EQ(problem["input"], Json::object());
    EXPECT_TRUE(problem["ctx"]["error"].is_string());
  }
  // A body without a content type is read as JSON too; with a JSON subtype as well.
  EXPECT_EQ(call("PUT", "/api/users/x", "nope", std::nullopt, std::nullopt).status, 422);
  // The subtype ending in "+json" is enough, and the charset parameter after it does not get in
  // the way.
  EXPECT_EQ(call("PUT", "/api/users/x", "nope", std::nullopt, "application/merge-patch+json; charset=utf-8").status,
            422);
  // Valid JSON, or no body, without a token: the token check comes first.
  EXPECT_EQ(call("POST", "/api/users", "[]", std::nullopt).status, 401);
  EXPECT_EQ(call("POST", "/api/users", std::nullopt, std::nullopt).status, 401);
}

TEST_F(AdminApiTest, UnknownPathsAndMethods) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* allow;
  };
  // An encoded slash does not make "a%2Fb" a user id: no route takes it. OPTIONS gets no special
  // treatment and is refused like other unsupported methods.
  const std::vector<Case> cases = {
      {"GET", "/nope", 404, ""},
      {"GET", "/api/users/a/b", 404, ""},
      {"GET", "/api/users/a%2Fb", 404, ""},
      {"GET", "/api", 404, ""},
      {"PATCH", "/api/users", 405, "GET, POST"},
      {"POST", "/api/users/abc", 405, "GET, PUT, DELETE"},
      {"DELETE", "/health", 405, "GET"},
      {"OPTIONS", "/", 405, "GET"},
      {"HEAD", "/api/nope", 404, ""},
  };
  for (const auto& c : cases) {
    // Sent without a token, so the 404 and 405 show that the route is decided first; a path and
    // method that matched a protected route would give 401.
    auto r = call(c.method, c.path, std::nullopt, std::nullopt);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.status == 404 ? R"({"detail":"Not Found"})" : R"({"detail":"Method Not Allowed"})");
    if (c.status == 405) {
      ASSERT_EQ(r.headers.size(), 1u);
      EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Allow", c.allow}));
    }
  }
  EXPECT_TRUE(store_.calls.empty());
}

TEST_F(AdminApiTest, PathParameterIsPercentDecoded) {
  const std::string id = add("A", "a");
  // The request below replaces the first character by "%30", which decodes to '0', so the test
  // holds only while the store's ids begin with that digit.
  ASSERT_EQ(id[0], '0');
  EXPECT_EQ(call("GET", "/api/users/%30" + id.substr(1)).status, 200);
  // "%20" decodes to a space in front of the id. It is not trimmed, so no user matches.
  EXPECT_EQ(call("GET", "/api/users/%20" + id).status, 404);
}

TEST_F(AdminApiTest, StoreFailuresBecome500) {
  const std::string id = add("A", "a");
  // Switched on only after add(), which needs a working store. Further down it is switched off
  // again, so that the next request meets the other kind of failure alone.
  store_.throw_write_error = true;
  for (auto [method, path, body] : std::vector<std::tuple<std::string, std::string, std::optional<std::string>>>{
           {"POST", "/api/users", R"({"display_name":"B","onec_username":"b","onec_password":"p"})"},
           {"PUT", "/api/users/" + id, R"({"is_active":false})"},
           {"DELETE", "/api/users/" + id, std::nullopt}}) {
    auto r = call(method, path, body);
    EXPECT_EQ(r.status, 500) << method;
    // A failed write is an expected error with a JSON answer of its own, while any other exception
    // from the store gives the plain "Internal Server Error" below. Both carry an error report
    // next to the answer.
    EXPECT_EQ(r.body, R"({"detail":"Не удалось сохранить пользователей"})");
    ASSERT_TRUE(r.error_report);
  }
  store_.throw_write_error = false;
  store_.throw_runtime = true;
  // The token goes in the query here because the report names the request's path: the checks below
  // want the path and the cause in it, but not the token.
  auto r = call("GET", "/api/users?token=" + kToken, std::nullopt, std::nullopt);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, "Internal Server Error");
  ASSERT_TRUE(r.error_report);
  EXPECT_NE(r.error_report->find("database is locked"), std::string::npos);
  EXPECT_NE(r.error_report->find("/api/users"), std::string::npos);
  EXPECT_EQ(r.error_report->find(kToken), std::string::npos) << "the report must not carry the token";
}

TEST_F(AdminApiTest, UpdateThatTheStoreRefusesIs404) {
  const std::string id = add("A", "a");
  store_.entries[0].password.reset();  // stored password unreadable
  // The store cannot take a new 1C name without the stored password and returns no user. The API
  // answers that just like an unknown id.
  auto r = call("PUT", "/api/users/" + id, R"({"display_name":"B","onec_username":"b"})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"detail":"Пользователь не найден"})");
  // The request also carried a new display name. It must not have been applied, because an update
  // is taken whole or not at all.
  EXPECT_EQ(store_.entries[0].user["display_name"], "A");
}

TEST_F(AdminApiTest, InstanceAndHealthAnswers) {
  add("A", "a");
  // Compared as text, so the order of the keys and the compact form are fixed too.
  EXPECT_EQ(call("GET", "/api/instance").body,
            R"({"instance_id":"склад-1","user_mode":"multi","admin_port":8123,"onec_url":"http://1c.local/base"})");
  auto health = call("GET", "/health", std::nullopt, std::nullopt);
  EXPECT_EQ(health.body, R"({"status":"ok","instance_id":"склад-1","user_mode":"multi","users":)" +
                             common::json_compact(store_.get_stats()) + "}");
}

TEST_F(AdminApiTest, PageIsHtmlWithTheTokenAndEscapedInstance) {
  auto r = call("GET", "/?token=" + kToken, std::nullopt, std::nullopt);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
  // The token stands in the script as a single-quoted literal. Its alphabet of letters, digits,
  // '-' and '_' holds nothing that could end the literal.
  EXPECT_NE(r.body.find("const ADMIN_TOKEN = '" + kToken + "';"), std::string::npos);
  EXPECT_NE(r.body.find("<code>склад-1</code>"), std::string::npos);
}

TEST_F(AdminApiTest, HeadIsAnsweredLikeGet) {
  add("A", "a");
  struct Case {
    std::string target;
    std::optional<std::string> authorization;
  };
  // Successful, refused and not-found targets are mixed, since HEAD has to follow GET in errors
  // too.
  const std::vector<Case> cases = {
      {"/health", std::nullopt},
      {"/?token=" + kToken, std::nullopt},
      {"/", std::nullopt},  // refused like GET
      {"/api/users", "Bearer " + kToken},
      {"/api/users/unknown", "Bearer " + kToken},
      {"/openapi.json", std::nullopt},
  };
  for (const auto& c : cases) {
    const ApiResponse get = call("GET", c.target, std::nullopt, c.authorization);
    const ApiResponse head = call("HEAD", c.target, std::nullopt, c.authorization);
    EXPECT_EQ(head.status, get.status) << c.target;
    EXPECT_EQ(head.content_type, get.content_type) << c.target;
    EXPECT_EQ(head.body, get.body) << c.target << ": the server leaves the body out, its length stays";
    EXPECT_EQ(head.headers, get.headers) << c.target;
  }
  // The loop only shows that HEAD and GET agree, which would hold even if both were wrong. These
  // two lines fix the actual statuses.
  EXPECT_EQ(call("HEAD", "/?token=" + kToken, std::nullopt, std::nullopt).status, 200);
  EXPECT_EQ(call("HEAD", "/", std::nullopt, std::nullopt).status, 401);
}

TEST_F(AdminApiTest, OnlyThePageForbidsFraming) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // The vectors are compared whole, so an additional header or another order fails the test as
  // well.
  const Headers framing = {{"X-Frame-Options", "DENY"}, {"Content-Security-Policy", "frame-ancestors 'none'"}};
  EXPECT_EQ(call("GET", "/?token=" + kToken, std::nullopt, std::nullopt).headers, framing);
  EXPECT_EQ(call("GET", "/api/users").headers, Headers{});
  EXPECT_EQ(call("GET", "/", std::nullopt, std::nullopt).headers, Headers{}) << "the 401 answer is JSON";
}

TEST_F(AdminApiTest, OpenApiDescribesTitleRoutesAndModels) {
  auto r = call("GET", "/openapi.json", std::nullopt, std::nullopt);
  ASSERT_EQ(r.status, 200);
  Json doc = json(r);
  EXPECT_EQ(doc["openapi"], "3.1.0");
  EXPECT_EQ(doc["info"]["title"], "TAVIX Admin (склад-1)");
  EXPECT_EQ(doc["info"]["description"], "Управление пользователями для экземпляра склад-1");
  struct Op {
    const char* path;
    const char* method;
    const char* description;
    const char* model;
  };
  const std::vector<Op> ops = {
      {"/", "get", "Главная страница администрирования.", nullptr},
      {"/api/users", "get", "Получение списка пользователей.", nullptr},
      {"/api/users", "post", "Добавление нового пользователя.", "AddUserRequest"},
      {"/api/users/{user_id}", "get", "Получение пользователя по ID.", nullptr},
      {"/api/users/{user_id}", "put", "Обновление пользователя.", "UpdateUserRequest"},
      {"/api/users/{user_id}", "delete", "Удаление пользователя.", nullptr},
      {"/api/user-ids", "get", "Получение списка user_id для отправки на middleware.", nullptr},
      {"/api/instance", "get", "Получение информации об экземпляре.", nullptr},
      {"/health", "get", "Health check.", nullptr},
  };
  // Counts the methods under all paths: with the loop below, which looks for the nine listed ones,
  // this rules out undocumented extras. It has to run first, because operator[] on a non-const
  // document adds keys it does not find.
  std::size_t count = 0;
  for (auto& [path, methods] : doc["paths"].items()) count += methods.size();
  EXPECT_EQ(count, ops.size());
  for (const auto& op : ops) {
    const Json& o = doc["paths"][op.path][op.method];
    EXPECT_EQ(o["description"], op.description) << op.path << " " << op.method;
    // A null model marks an operation that takes no body, and its description must then not
    // mention one.
    if (op.model) {
      EXPECT_EQ(o["requestBody"]["content"]["application/json"]["schema"]["$ref"],
                std::string("#/components/schemas/") + op.model);
    } else {
      EXPECT_FALSE(o.contains("requestBody"));
    }
  }
  const Json& add_schema = doc["components"]["schemas"]["AddUserRequest"];
  EXPECT_EQ(add_schema["required"], Json::array({"display_name", "onec_username", "onec_password"}));
  // No field of an update is required, in line with PUT accepting "{}".
  EXPECT_FALSE(doc["components"]["schemas"]["UpdateUserRequest"].contains("required"));
}

TEST_F(AdminApiTest, DocumentationPagesAreSelfContained) {
  for (const char* path : {"/docs", "/redoc"}) {
    auto r = call("GET", path, std::nullopt, std::nullopt);
    ASSERT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
    // The API description is named by a path on the same server, which is why the ban on absolute
    // addresses and src attributes below can hold.
    EXPECT_NE(r.body.find("/openapi.json"), std::string::npos);
    EXPECT_NE(r.body.find("TAVIX Admin (склад-1)"), std::string::npos);
    for (const char* remote : {"http://", "https://", "//cdn", "src=\"", "href=\"http"}) {
      EXPECT_EQ(r.body.find(remote), std::string::npos) << path << " loads from elsewhere: " << remote;
    }
  }
  // Tells the two pages apart, as the checks in the loop would also pass if both paths served the
  // same one.
  EXPECT_NE(call("GET", "/docs", std::nullopt, std::nullopt).body,
            call("GET", "/redoc", std::nullopt, std::nullopt).body);
}

TEST(AdminToken, ThirtyTwoUrlSafeCharactersNewEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string token = make_admin_token();
    ASSERT_EQ(token.size(), 32u);
    // The cast matters because isalnum is undefined for negative values, which a plain char can
    // hold.
    for (char c : token) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << token;
    seen.insert(token);
  }
  // A set drops duplicates, so 20 entries after 20 rounds mean that no token was repeated.
  EXPECT_EQ(seen.size(), 20u);
}

TEST(AdminToken, ComparisonTable) {
  // A prefix is unequal whichever side is the shorter one. Two empty strings are unequal as well,
  // so an empty token matches nothing, not even an empty expected one.
  EXPECT_TRUE(tokens_equal("abc", "abc"));
  EXPECT_FALSE(tokens_equal("abc", "abd"));
  EXPECT_FALSE(tokens_equal("ab", "abc"));
  EXPECT_FALSE(tokens_equal("abcd", "abc"));
  EXPECT_FALSE(tokens_equal("", ""));
}

}  // namespace
}  // namespace tavix::admin
