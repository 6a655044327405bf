/*
 * Answers the ConsoleUserStore calls from a vector of JSON entries that a test can fill directly.
 * Each override starts in enter, which records the call and may throw. A changing call then notes
 * its wait, looks for a reason to decline and only afterwards reaches write_guard, so a declined
 * change gives its empty answer even with write errors switched on. What happened can be read from
 * calls, last_waited and last_update.
 */
#pragma once
// An in-memory user store for console tests: the same answers as the instance's store
// (sorted listing, case-blind name check, update rules), plus switches for failures.

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>
#include <vector>

#include "admin/admin_api.hpp"

namespace tavix::admin::fakes {

class FakeConsoleStore : public ConsoleUserStore {
 public:
  struct Entry {
    Json user;  // safe form
    std::optional<std::string> password;  // nullopt: no readable stored password
  };

  std::vector<Entry> entries;
  std::string config_file = "/tmp/fake-users/default/user_config.json";
  int next_id = 1;
  bool throw_runtime = false;      // every call throws std::runtime_error
  bool throw_write_error = false;  // changes throw UserStoreWriteError
  std::vector<std::string> calls;  // names of the calls made, in order
  std::optional<double> last_waited;  // waited_seconds of the last change

  // The pointer leads into entries, so an add or a delete can leave it dangling. Unlike get_user,
  // this look-up records no call and ignores the failure switches.
  Entry* find(const std::string& id) {
    for (auto& e : entries)
      if (e.user["user_id"] == id) return &e;
    return nullptr;
  }

  std::vector<Json> list_users(bool include_inactive) override {
    enter("list_users");
    std::vector<Json> out;
    for (auto& e : entries)
      if (include_inactive || e.user["is_active"] == true) out.push_back(e.user);
    // Names compare by bytes, so "Zoe" comes before "adam"; users of equal name keep their order
    // in entries.
    std::stable_sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
      return a["display_name"].get<std::string>() < b["display_name"].get<std::string>();
    });
    return out;
  }

  Json get_stats() override {
    enter("get_stats");
    int active = 0;
    for (auto& e : entries) active += e.user["is_active"] == true ? 1 : 0;
    Json stats = Json::object();
    stats["instance_id"] = "default";
    stats["total_users"] = entries.size();
    stats["active_users"] = active;
    // The cast keeps the subtraction in int rather than size_t: 3 entries with 2 active give 1.
    stats["inactive_users"] = static_cast<int>(entries.size()) - active;
    stats["config_file"] = config_file;
    stats["credential_store"] = "/tmp/fake-users/default/credentials/credentials.db";
    return stats;
  }

  std::optional<Json> add_user(const std::string& display_name, const std::string& onec_username,
                               const std::string& onec_password, double waited_seconds) override {
    enter("add_user");
    last_waited = waited_seconds;
    // Inactive users count as well, so their names stay taken.
    for (auto& e : entries)
      if (lower(e.user["onec_username"].get<std::string>()) == lower(onec_username)) return std::nullopt;
    write_guard();
    char id[33];
    // 32 hex digits and the terminator fill the buffer: next_id 26 gives thirty zeros and "1a".
    // The number moves on only here, so a declined or failed add uses none up.
    std::snprintf(id, sizeof id, "%032x", next_id++);
    Json user = Json::object();
    user["user_id"] = id;
    user["display_name"] = display_name;
    user["onec_username"] = onec_username;
    user["created_at"] = "2026-12-17T04:00:00.123456";
    user["last_used_at"] = nullptr;
    user["is_active"] = true;
    entries.push_back({user, onec_password});
    return user;
  }

  std::optional<Json> get_user(const std::string& user_id) override {
    enter("get_user");
    if (auto* e = find(user_id)) return e->user;
    return std::nullopt;
  }

  std::optional<Json> update_user(const std::string& user_id, const std::optional<std::string>& display_name,
                                  const std::optional<std::string>& onec_username,
                                  const std::optional<std::string>& onec_password,
                                  std::optional<bool> is_active, double waited_seconds) override {
    enter("update_user");
    last_waited = waited_seconds;
    auto* e = find(user_id);
    if (!e) return std::nullopt;
    // A new 1C user name without a new password needs a readable stored one to go with it;
    // otherwise the update is declined before anything changes.
    if (onec_username && !onec_password && !e->password) return std::nullopt;
    write_guard();
    if (display_name) e->user["display_name"] = *display_name;
    if (onec_username) e->user["onec_username"] = *onec_username;
    if (is_active) e->user["is_active"] = *is_active;
    if (onec_password) e->password = *onec_password;
    // Reached only when the update went through; after a declined or failed one the previous
    // arguments remain.
    last_update = {display_name, onec_username, onec_password, is_active};
    return e->user;
  }

  bool delete_user(const std::string& user_id, double waited_seconds) override {
    enter("delete_user");
    last_waited = waited_seconds;
    auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.user["user_id"] == user_id; });
    if (it == entries.end()) return false;
    write_guard();
    entries.erase(it);
    return true;
  }

  // Ids come in the order of entries, not sorted by name as in list_users.
  std::vector<std::string> get_user_ids(bool only_active) override {
    enter("get_user_ids");
    std::vector<std::string> ids;
    for (auto& e : entries)
      if (!only_active || e.user["is_active"] == true) ids.push_back(e.user["user_id"]);
    return ids;
  }

  // update_user fills this by position, and the first three members share a type, so reordering
  // them would still compile but mix up the values.
  struct UpdateArgs {
    std::optional<std::string> display_name, onec_username, onec_password;
    std::optional<bool> is_active;
  };
  std::optional<UpdateArgs> last_update;

 private:
  void enter(const char* name) {
    // Recorded before the throw, so a failing call is listed too.
    calls.emplace_back(name);
    if (throw_runtime) throw std::runtime_error("database is locked");
  }
  void write_guard() {
    if (throw_write_error) throw UserStoreWriteError("read-only directory");
  }
  static std::string lower(std::string s) {
    // The unsigned char parameter matters: std::tolower is undefined for the negative values that
    // non-ASCII bytes give where char is signed.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  }
};

}  // namespace tavix::admin::fakes
