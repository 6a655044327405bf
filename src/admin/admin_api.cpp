/*
 * Turns one parsed admin request into a status, headers and body. AdminApi::handle passes the
 * request through a fixed series of gates: host, route lookup in kRoutes, JSON syntax, token, then
 * field validation, and the first one that fails supplies the answer. Fields that pass are stored
 * in Fields by their position in the route's model, and a switch hands them to the
 * ConsoleUserStore, whose exceptions become 500 answers with a report for the server. The tables
 * are constant, so calls share just the configuration, the token and the store. openapi_document
 * describes the routes by hand and must be changed along with the tables.
 */
#include "admin/admin_api.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include "admin/admin_page.hpp"
#include "common/crypto.hpp"
#include "common/utf8.hpp"

namespace tavix::admin {

namespace {

constexpr const char* kJson = "application/json";
constexpr const char* kHtml = "text/html; charset=utf-8";

const char* const kBadToken = "Неверный токен доступа";
const char* const kUserNotFound = "Пользователь не найден";
const char* const kSaveFailed = "Не удалось сохранить пользователей";

// Fills ApiResponse by position, so the order here must follow the order of its members. The two
// empty braces mean no extra headers and no error report; callers that need either set it on the
// returned value.
ApiResponse json_answer(int status, const Json& body) { return {status, kJson, common::json_compact(body), {}, {}}; }

// Gives errors the shape {"detail": "text"}. The 422 answers use the same key with a list of
// problems instead of a text, so a client has to look at the type.
ApiResponse detail_answer(int status, const std::string& detail) { return json_answer(status, Json{{"detail", detail}}); }

ApiResponse html_answer(std::string html) { return {200, kHtml, std::move(html), {}, {}}; }

// The console page carries the token and acts on the user store: no other site may frame it.
ApiResponse page_answer(std::string html) {
  ApiResponse answer = html_answer(std::move(html));
  // Browsers that support frame-ancestors follow it and ignore X-Frame-Options; the older header
  // covers those that do not.
  answer.headers.emplace_back("X-Frame-Options", "DENY");
  answer.headers.emplace_back("Content-Security-Policy", "frame-ancestors 'none'");
  return answer;
}

// Gives 0 to 15, or -1 for a character that is not a hex digit. Callers must test for -1 before
// combining digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX sequences decoded (malformed ones kept as they are); with plus_is_space, "+" is a space.
std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must lie inside the text: "%41" has size 3, so 0 + 2 < 3 holds and 4 * 16 + 1 =
    // 65 gives "A", while a trailing "%4" fails the test and is copied as it stands.
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skips the two digits; the loop's own ++i skips the percent sign. Decoded output is not
        // looked at again, so "%2541" becomes "%41" and not "A".
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

// The query stays raw because a decoded "&" or "=" inside a value could no longer be told from a
// separator; query_param decodes after it has split.
struct Target {
  std::string path;   // decoded
  std::string query;  // raw
};

// Splits at the first "?" before decoding, so an encoded one stays in the path:
// "/api/users/a%3Fb?token=x" gives the path "/api/users/a?b" and the query "token=x". A "+" in the
// path is kept literally. Without a "?", substr takes the whole text and the query stays empty.
Target split_target(const std::string& target) {
  auto q = target.find('?');
  std::string raw_path = target.substr(0, q);
  Target t;
  t.path = percent_decode(raw_path, false);
  if (q != std::string::npos) t.query = target.substr(q + 1);
  return t;
}

// The last value of a query parameter (blank values kept), or nullopt.
std::optional<std::string> query_param(const std::string& query, std::string_view name) {
  std::optional<std::string> found;
  std::size_t start = 0;
  // The start may equal the size, after a trailing "&" or with an empty query; the pair is then
  // empty and skipped, and start = end + 1 ends the loop.
  while (start <= query.size()) {
    auto end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string_view pair(query.data() + start, end - start);
    if (!pair.empty()) {
      auto eq = pair.find('=');
      std::string key = percent_decode(pair.substr(0, eq), true);
      // A later match replaces an earlier one even when it is blank: "token=a&token=" gives an
      // empty text, not "a". A bare "token" without "=" also counts as present and empty, which
      // differs from nullopt.
      if (key == name) found = eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1), true);
    }
    start = end + 1;
  }
  return found;
}

std::string lower(std::string text) {
  // The parameter is unsigned char because std::tolower has undefined behaviour for negative
  // values, which a plain char can hold for non-ASCII bytes.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Compares the whole Host text, ignoring case, with the two loopback names. With port 8080,
// "LocalHost:8080" passes, while "localhost" without a port and "[::1]:8080" are refused, as is a
// request without a usable Host. A page reached under some other name that resolves to this
// machine is refused too.
bool host_allowed(const std::optional<std::string>& host, std::int64_t port) {
  if (!host) return false;
  const std::string given = lower(*host);
  const std::string p = std::to_string(port);
  if (given == "127.0.0.1:" + p || given == "localhost:" + p) return true;
  // Browsers leave the default port out of Host.
  return port == 80 && (given == "127.0.0.1" || given == "localhost");
}

// ---- request bodies ------------------------------------------------------------------

enum class FieldKind { Text, Boolean };

// Describes one body field for validate. The position of a Text field in its model is also its
// slot in Fields::text, so the order of the entries matters.
struct FieldSpec {
  const char* name;
  FieldKind kind;
  bool required;  // required fields are also not nullable
};

// The order fixes the slots: 0 is display_name, 1 is onec_username, 2 is onec_password. handle
// reads them by these numbers, and kUpdateUserModel must start with the same three.
const std::vector<FieldSpec> kAddUserModel = {
    {"display_name", FieldKind::Text, true},
    {"onec_username", FieldKind::Text, true},
    {"onec_password", FieldKind::Text, true},
};

// Nothing is required, so "{}" passes and reaches the store with no field to change. is_active
// stands at index 3, past the end of Fields::text, which works because a Boolean goes to
// Fields::flag.
const std::vector<FieldSpec> kUpdateUserModel = {
    {"display_name", FieldKind::Text, false},
    {"onec_username", FieldKind::Text, false},
    {"onec_password", FieldKind::Text, false},
    {"is_active", FieldKind::Boolean, false},
};

// Builds one entry of a 422 list. loc is the route to the fault, such as ["body", "display_name"],
// or ["body", position] for a syntax error; input echoes what was submitted, so callers mask the
// password field before passing it.
Json problem(const char* type, Json loc, const char* msg, Json input) {
  Json p = Json::object();
  p["type"] = type;
  p["loc"] = std::move(loc);
  p["msg"] = msg;
  p["input"] = std::move(input);
  return p;
}

ApiResponse unprocessable(Json problems) { return json_answer(422, Json{{"detail", std::move(problems)}}); }

constexpr const char* kPasswordField = "onec_password";

// A submitted body as a 422 problem shows it: the 1C password's value hidden.
Json shown_body(const Json& body) {
  if (!body.is_object() || !body.contains(kPasswordField)) return body;
  // Masks a copy, so the submitted body keeps the real password for validate to store in Fields.
  Json shown = body;
  shown[kPasswordField] = "***";
  return shown;
}

// Whether a body with this Content-Type is read as JSON (no type at all counts as JSON).
bool is_json_content_type(const std::optional<std::string>& content_type) {
  if (!content_type) return true;
  // Parameters after ";" are dropped: "Application/JSON; charset=utf-8" is compared as
  // "application/json". Without a ";", find gives npos and the whole text is used.
  std::string type = lower(content_type->substr(0, content_type->find(';')));
  type.erase(std::remove_if(type.begin(), type.end(), [](unsigned char c) { return std::isspace(c); }), type.end());
  if (type.rfind("application/", 0) != 0) return false;
  // The prefix "application/" is 12 characters long. "application/problem+json" leaves
  // "problem+json" and passes; the size test below needs at least one character before "+json".
  std::string subtype = type.substr(12);
  return subtype == "json" || (subtype.size() > 5 && subtype.compare(subtype.size() - 5, 5, "+json") == 0);
}

// A parsed body: nullopt value when the body was empty; a JSON syntax problem as a
// ready 422 answer.
struct ParsedBody {
  std::optional<Json> value;
  std::optional<ApiResponse> syntax_error;
};

// Separates three outcomes for handle: neither member set for an empty body, value set for a body
// to validate, or syntax_error set with the answer ready to send. The two are not set together,
// since a throwing parse leaves value unassigned.
ParsedBody parse_body(const ApiRequest& request) {
  ParsedBody parsed;
  // An empty body is not the same as "{}": validate reports it as one missing "body", while "{}"
  // sent to the add route gives one problem for each of the three required fields.
  if (request.body.empty()) return parsed;
  if (!is_json_content_type(request.content_type)) {
    // Not JSON: the raw text goes to the model, which refuses it.
    parsed.value = Json(request.body);
    return parsed;
  }
  try {
    parsed.value = common::parse_json(request.body);
  } catch (const std::exception& e) {
    // The exception caught here is handled as a plain std::exception, which carries no position,
    // so the text is parsed a second time for parse_error::byte. If that second parse succeeds or
    // fails in another way, the position stays 0.
    std::size_t position = 0;
    try {
      [[maybe_unused]] Json reparsed = Json::parse(request.body);
    } catch (const Json::parse_error& pe) {
      // The byte number counts from 1, so the text before the fault is one byte shorter: byte 5
      // gives a prefix of 4 bytes. The test for 0 keeps the unsigned subtraction from wrapping.
      position = common::utf8_length(
          std::string_view(request.body).substr(0, pe.byte > 0 ? pe.byte - 1 : 0));
    } catch (...) {
    }
    // The reader's message without its "last read" excerpt, which can end inside a
    // UTF-8 sequence of the body.
    std::string reason = e.what();
    if (auto cut = reason.find("; last read: "); cut != std::string::npos) {
      // Cuts out the excerpt alone and keeps what was expected: "A; last read: 'x'; expected B"
      // becomes "A; expected B". Without an expected part, everything from the cut onwards goes.
      auto rest = reason.find("; expected", cut + 2);
      reason = reason.substr(0, cut) + (rest == std::string::npos ? "" : reason.substr(rest));
    }
    Json p = problem("json_invalid", Json::array({"body", position}), "JSON decode error", Json::object());
    p["ctx"] = Json{{"error", reason}};
    parsed.syntax_error = unprocessable(Json::array({p}));
  }
  return parsed;
}

// Values that passed validate. text is indexed by the field's position in the model, so a Text
// field at index 3 or later would write past the array. An empty optional means the field was
// absent or null, which update_user takes as "leave unchanged".
struct Fields {
  std::optional<std::string> text[3];
  std::optional<bool> flag;
};

// Checks a body against a model; returns the problems (empty when it fits) and fills `out`.
Json validate(const std::optional<Json>& body, const std::vector<FieldSpec>& model, Fields& out) {
  Json problems = Json::array();
  if (!body) {
    problems.push_back(problem("missing", Json::array({"body"}), "Field required", nullptr));
    return problems;
  }
  // Also catches the raw text that parse_body stores for a body that is not JSON, as well as JSON
  // arrays, numbers and a bare null.
  if (!body->is_object()) {
    problems.push_back(problem("model_attributes_type", Json::array({"body"}),
                               "Input should be a valid dictionary or object to extract fields from", shown_body(*body)));
    return problems;
  }
  for (std::size_t i = 0; i < model.size(); ++i) {
    const FieldSpec& spec = model[i];
    auto it = body->find(spec.name);
    if (it == body->end()) {
      if (spec.required) {
        problems.push_back(problem("missing", Json::array({"body", spec.name}), "Field required", shown_body(*body)));
      }
      continue;
    }
    // Null in an optional field counts as absent. In a required field it goes on to the type check
    // and is reported as a wrong type, not as missing.
    if (it->is_null() && !spec.required) continue;
    if (spec.kind == FieldKind::Text) {
      if (!it->is_string()) {
        // The password is masked even when it has the wrong type: {"onec_password": 123} is
        // reported with the input "***".
        const bool secret = std::string_view(spec.name) == kPasswordField;
        problems.push_back(problem("string_type", Json::array({"body", spec.name}), "Input should be a valid string",
                                   secret ? Json("***") : *it));
      } else {
        out.text[i] = it->get<std::string>();
      }
    } else {
      if (!it->is_boolean()) {
        problems.push_back(problem("bool_type", Json::array({"body", spec.name}), "Input should be a valid boolean", *it));
      } else {
        out.flag = it->get<bool>();
      }
    }
  }
  return problems;
}

// ---- routes --------------------------------------------------------------------------

enum class RouteId { Page, ListUsers, AddUser, GetUser, UpdateUser, DeleteUser, UserIds, Instance, Health, OpenApi, Docs, Redoc };

// One method on one path. Methods that share a path have separate entries, from which handle
// builds the Allow header.
struct Route {
  const char* method;
  const char* path;  // "{user_id}" as the last segment matches any one segment
  RouteId id;
  bool needs_token;
  // Null means the request body is neither parsed nor validated, so a body sent with DELETE is
  // ignored.
  const std::vector<FieldSpec>* model;
};

// The first entry that matches both path and method wins. A fixed path that "{user_id}" would also
// match, for instance one directly below "/api/users/", has to stand before the pattern.
const std::vector<Route> kRoutes = {
    {"GET", "/", RouteId::Page, true, nullptr},
    {"GET", "/api/users", RouteId::ListUsers, true, nullptr},
    {"POST", "/api/users", RouteId::AddUser, true, &kAddUserModel},
    {"GET", "/api/users/{user_id}", RouteId::GetUser, true, nullptr},
    {"PUT", "/api/users/{user_id}", RouteId::UpdateUser, true, &kUpdateUserModel},
    {"DELETE", "/api/users/{user_id}", RouteId::DeleteUser, true, nullptr},
    {"GET", "/api/user-ids", RouteId::UserIds, true, nullptr},
    {"GET", "/api/instance", RouteId::Instance, true, nullptr},
    {"GET", "/health", RouteId::Health, false, nullptr},
    {"GET", "/openapi.json", RouteId::OpenApi, false, nullptr},
    {"GET", "/docs", RouteId::Docs, false, nullptr},
    {"GET", "/redoc", RouteId::Redoc, false, nullptr},
};

// Matches a decoded path against a route path; fills the path parameter.
bool path_matches(std::string_view pattern, std::string_view path, std::string& user_id) {
  constexpr std::string_view kParam = "{user_id}";
  if (pattern.size() > kParam.size() && pattern.substr(pattern.size() - kParam.size()) == kParam) {
    std::string_view prefix = pattern.substr(0, pattern.size() - kParam.size());
    if (path.size() <= prefix.size() || path.substr(0, prefix.size()) != prefix) return false;
    std::string_view rest = path.substr(prefix.size());
    if (rest.find('/') != std::string_view::npos) return false;
    user_id = std::string(rest);
    return true;
  }
  return pattern == path;
}

std::string app_title(const std::string& instance_id) { return "TAVIX Admin (" + instance_id + ")"; }

}  // namespace

// The URL-safe alphabet lets the token stand in a query as it is; a "+" from ordinary base64 would
// be read back as a space by query_param.
std::string make_admin_token() { return common::random_token_urlsafe(24); }

bool tokens_equal(const std::string& given, const std::string& expected) {
  // Compare digests of equal length so neither the content nor the length of the
  // expected token shows in the time taken.
  const std::string a = common::sha256_raw(given);
  const std::string b = common::sha256_raw(expected);
  // Two empty texts have equal digests, so an empty expected token needs its own refusal. It is
  // tested last, after the comparison has run in full.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0 && !expected.empty();
}

bool request_has_token(const ApiRequest& request, const std::string& admin_token) {
  std::string token;
  auto from_query = query_param(split_target(request.target).query, "token");
  // A blank "token" parameter falls through to the header, but a wrong non-blank one is final even
  // if the header holds the right token.
  if (from_query && !from_query->empty()) {
    token = *from_query;
  } else if (request.authorization && request.authorization->rfind("Bearer ", 0) == 0) {
    token = request.authorization->substr(7);
  }
  // The token is still empty here when neither source supplied one, or when nothing follows
  // "Bearer ".
  return !token.empty() && tokens_equal(token, admin_token);
}

// Written out by hand: paths and schemas repeat kRoutes and the two field models, and nothing
// checks that they agree. The routes that serve this document and its viewers are not described in
// it.
Json openapi_document(const std::string& instance_id) {
  // The name must be a key of `schemas` below, or the reference points at nothing.
  auto ref = [](const char* name) { return Json{{"$ref", std::string("#/components/schemas/") + name}}; };
  auto json_content = [](Json schema) { return Json{{"application/json", Json{{"schema", std::move(schema)}}}}; };
  auto ok = [&](Json schema) {
    return Json{{"description", "Successful Response"}, {"content", json_content(std::move(schema))}};
  };
  const Json unauthorized = {{"description", "Неверный токен доступа"}};
  const Json invalid = {{"description", "Validation Error"}, {"content", json_content(ref("HTTPValidationError"))}};
  const Json user_id_param = Json::array({Json{{"name", "user_id"},
                                               {"in", "path"},
                                               {"required", true},
                                               {"schema", Json{{"type", "string"}, {"title", "User Id"}}}}});
  // Entries of this list are alternatives, so either scheme is enough, as in request_has_token.
  // Both names in one object would mean that both are needed.
  const Json security = Json::array({Json{{"AdminToken", Json::array()}}, Json{{"BearerToken", Json::array()}}});

  // Gives the common base of an operation: an empty-schema 200, plus the security list and a 401
  // for routes with a token. The two helpers below take the result by value and add to it, so they
  // can be nested, as the update route does.
  auto operation = [&](const char* summary, const char* description, const char* op_id, bool token) {
    Json op = Json::object();
    op["summary"] = summary;
    op["description"] = description;
    op["operationId"] = op_id;
    op["responses"] = Json{{"200", ok(Json::object())}};
    if (token) {
      op["security"] = security;
      op["responses"]["401"] = unauthorized;
    }
    return op;
  };
  auto with_body = [&](Json op, const char* model) {
    // Marked as required because validate reports an empty body as missing, even for the update
    // model, where no single field is needed.
    op["requestBody"] = Json{{"required", true}, {"content", json_content(ref(model))}};
    op["responses"]["422"] = invalid;
    return op;
  };
  auto with_user_id = [&](Json op) {
    op["parameters"] = user_id_param;
    op["responses"]["404"] = Json{{"description", "Пользователь не найден"}};
    return op;
  };

  Json paths = Json::object();
  Json page = operation("Admin Page", "Главная страница администрирования.", "admin_page", true);
  // Replaces the JSON answer set by operation, since this route returns HTML.
  page["responses"]["200"] = Json{{"description", "Successful Response"},
                                  {"content", Json{{"text/html", Json{{"schema", Json{{"type", "string"}}}}}}}};
  paths["/"]["get"] = page;
  paths["/api/users"]["get"] = operation("List Users", "Получение списка пользователей.", "list_users", true);
  paths["/api/users"]["post"] =
      with_body(operation("Add User", "Добавление нового пользователя.", "add_user", true), "AddUserRequest");
  paths["/api/users"]["post"]["responses"]["400"] = Json{{"description", "Пользователь уже существует"}};
  paths["/api/users/{user_id}"]["get"] =
      with_user_id(operation("Get User", "Получение пользователя по ID.", "get_user", true));
  paths["/api/users/{user_id}"]["put"] = with_user_id(
      with_body(operation("Update User", "Обновление пользователя.", "update_user", true), "UpdateUserRequest"));
  paths["/api/users/{user_id}"]["delete"] =
      with_user_id(operation("Delete User", "Удаление пользователя.", "delete_user", true));
  paths["/api/user-ids"]["get"] =
      operation("Get User Ids", "Получение списка user_id для отправки на middleware.", "get_user_ids", true);
  paths["/api/instance"]["get"] =
      operation("Get Instance Info", "Получение информации об экземпляре.", "get_instance_info", true);
  paths["/health"]["get"] = operation("Health", "Health check.", "health", false);

  // A nullable field is a choice between string and null, the form OpenAPI 3.1 uses. It mirrors
  // validate, which accepts null just for fields that are not required.
  auto text_field = [](const char* title, bool nullable) {
    if (!nullable) return Json{{"type", "string"}, {"title", title}};
    return Json{{"anyOf", Json::array({Json{{"type", "string"}}, Json{{"type", "null"}}})}, {"title", title}};
  };
  Json schemas = Json::object();
  schemas["AddUserRequest"] = Json{{"type", "object"},
                                   {"title", "AddUserRequest"},
                                   {"properties", Json{{"display_name", text_field("Display Name", false)},
                                                       {"onec_username", text_field("Onec Username", false)},
                                                       {"onec_password", text_field("Onec Password", false)}}},
                                   {"required", Json::array({"display_name", "onec_username", "onec_password"})}};
  schemas["UpdateUserRequest"] =
      Json{{"type", "object"},
           {"title", "UpdateUserRequest"},
           {"properties",
            Json{{"display_name", text_field("Display Name", true)},
                 {"onec_username", text_field("Onec Username", true)},
                 {"onec_password", text_field("Onec Password", true)},
                 {"is_active", Json{{"anyOf", Json::array({Json{{"type", "boolean"}}, Json{{"type", "null"}}})},
                                    {"title", "Is Active"}}}}}};
  // Describes the entries built by problem(). ctx is not among the required keys because
  // parse_body adds it for syntax errors and validate does not set it.
  schemas["ValidationError"] =
      Json{{"type", "object"},
           {"title", "ValidationError"},
           {"properties",
            Json{{"type", Json{{"type", "string"}, {"title", "Error Type"}}},
                 {"loc", Json{{"type", "array"},
                              {"title", "Location"},
                              {"items", Json{{"anyOf", Json::array({Json{{"type", "string"}}, Json{{"type", "integer"}}})}}}}},
                 {"msg", Json{{"type", "string"}, {"title", "Message"}}},
                 {"input", Json{{"title", "Input"}}},
                 {"ctx", Json{{"type", "object"}, {"title", "Context"}}}}},
           {"required", Json::array({"type", "loc", "msg"})}};
  schemas["HTTPValidationError"] =
      Json{{"type", "object"},
           {"title", "HTTPValidationError"},
           {"properties", Json{{"detail", Json{{"type", "array"}, {"title", "Detail"}, {"items", ref("ValidationError")}}}}}};

  Json doc = Json::object();
  doc["openapi"] = "3.1.0";
  doc["info"] = Json{{"title", app_title(instance_id)},
                     {"description", "Управление пользователями для экземпляра " + instance_id},
                     {"version", "1.6.7"}};
  doc["paths"] = std::move(paths);
  doc["components"] =
      Json{{"schemas", std::move(schemas)},
           {"securitySchemes",
            Json{{"AdminToken", Json{{"type", "apiKey"}, {"in", "query"}, {"name", "token"}}},
                 {"BearerToken", Json{{"type", "http"}, {"scheme", "bearer"}}}}}};
  return doc;
}

// Keeps a reference to the store, which must therefore outlive this object; the configuration and
// the token are held by value.
AdminApi::AdminApi(settings::Config config, std::string admin_token, ConsoleUserStore& store)
    : config_(std::move(config)), admin_token_(std::move(admin_token)), store_(store) {}

ApiResponse AdminApi::handle(const ApiRequest& request) {
  // Comes before routing, so it also covers the routes that need no token, such as "/health".
  if (!host_allowed(request.host, config_.admin_port)) return detail_answer(400, "Invalid host");

  const Target target = split_target(request.target);
  const Route* route = nullptr;
  std::string user_id;
  std::vector<std::string> allowed;
  // HEAD is answered like GET; the server leaves the body out.
  const std::string method = request.method == "HEAD" ? std::string("GET") : request.method;
  for (const Route& r : kRoutes) {
    std::string id;
    if (!path_matches(r.path, target.path, id)) continue;
    if (method == r.method) {
      route = &r;
      user_id = std::move(id);
      break;
    }
    // Remembers methods of entries whose path fits but whose method does not. PATCH on
    // "/api/users/7" ends with "GET, PUT, DELETE" and a 405; an empty list means the path is
    // unknown and gives a 404.
    allowed.emplace_back(r.method);
  }
  if (!route) {
    if (allowed.empty()) return detail_answer(404, "Not Found");
    ApiResponse answer = detail_answer(405, "Method Not Allowed");
    std::string allow;
    for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    answer.headers.emplace_back("Allow", allow);
    return answer;
  }

  // Body routes: JSON syntax first, then the token, then the model.
  ParsedBody body;
  if (route->model) {
    body = parse_body(request);
    if (body.syntax_error) return *body.syntax_error;
  }
  // Broken JSON without a token therefore gets a 422, while well-formed JSON with wrong fields and
  // no token gets a 401. No problem list from validate is sent without the token.
  if (route->needs_token && !request_has_token(request, admin_token_)) return detail_answer(401, kBadToken);
  Fields fields;
  if (route->model) {
    Json problems = validate(body.value, *route->model, fields);
    if (!problems.empty()) return unprocessable(std::move(problems));
  }

  try {
    switch (route->id) {
      case RouteId::Page:
        return page_answer(get_admin_html(config_, admin_token_));
      case RouteId::ListUsers: {
        Json users = Json::array();
        for (auto& u : store_.list_users(true)) users.push_back(std::move(u));
        Json answer = Json::object();
        answer["users"] = std::move(users);
        answer["stats"] = store_.get_stats();
        return json_answer(200, answer);
      }
      case RouteId::AddUser: {
        // Dereferencing the three slots relies on kAddUserModel marking each field as required and
        // on validate having found no problems. Making one optional there would leave an empty
        // optional here.
        const std::string& name = *fields.text[1];
        auto user = store_.add_user(*fields.text[0], name, *fields.text[2], request.waited_seconds);
        if (!user) return detail_answer(400, "Пользователь с именем '" + name + "' уже существует");
        return json_answer(200, Json{{"success", true}, {"user", std::move(*user)}});
      }
      case RouteId::GetUser: {
        auto user = store_.get_user(user_id);
        if (!user) return detail_answer(404, kUserNotFound);
        return json_answer(200, Json{{"user", std::move(*user)}});
      }
      case RouteId::UpdateUser: {
        // Passes the optionals on unopened, so an absent field stays distinct from an empty text
        // or false. The store's nullopt becomes a 404 whichever of its reasons applies.
        auto user = store_.update_user(user_id, fields.text[0], fields.text[1], fields.text[2], fields.flag,
                                       request.waited_seconds);
        if (!user) return detail_answer(404, kUserNotFound);
        return json_answer(200, Json{{"success", true}, {"user", std::move(*user)}});
      }
      case RouteId::DeleteUser:
        if (!store_.delete_user(user_id, request.waited_seconds)) return detail_answer(404, kUserNotFound);
        return json_answer(200, Json{{"success", true}});
      case RouteId::UserIds:
        // Here true means active users only, whereas the true given to list_users above includes
        // the inactive ones.
        return json_answer(200, Json{{"user_ids", store_.get_user_ids(true)}});
      case RouteId::Instance: {
        Json answer = Json::object();
        answer["instance_id"] = config_.instance_id;
        answer["user_mode"] = settings::user_mode_text(config_.user_mode);
        answer["admin_port"] = config_.admin_port;
        answer["onec_url"] = config_.onec_url;
        return json_answer(200, answer);
      }
      case RouteId::Health: {
        Json answer = Json::object();
        answer["status"] = "ok";
        answer["instance_id"] = config_.instance_id;
        answer["user_mode"] = settings::user_mode_text(config_.user_mode);
        answer["users"] = store_.get_stats();
        return json_answer(200, answer);
      }
      case RouteId::OpenApi:
        return json_answer(200, openapi_document(config_.instance_id));
      case RouteId::Docs:
        return html_answer(get_docs_html("docs", app_title(config_.instance_id)));
      case RouteId::Redoc:
        return html_answer(get_docs_html("redoc", app_title(config_.instance_id)));
    }
  } catch (const UserStoreWriteError& e) {
    ApiResponse answer = detail_answer(500, kSaveFailed);
    answer.error_report = std::string("Users could not be saved (") + route->method + " " + target.path + "): " + e.what();
    return answer;
  } catch (const std::exception& e) {
    ApiResponse answer{500, "text/plain; charset=utf-8", "Internal Server Error", {}, {}};
    // The method comes from the route table, so a failed HEAD is reported as GET, and the path is
    // the decoded one without its query, which may hold the token.
    answer.error_report = std::string("Exception in request handler (") + route->method + " " + target.path + "): " + e.what();
    return answer;
  }
  // Each RouteId has a case that returns, so this is reached only if a new one is added without
  // its case.
  return detail_answer(404, "Not Found");
}

}  // namespace tavix::admin
