/*
 * Turns name-value text from the process environment and a .env file into one checked Config. Both
 * sources become lists of entries; build_config matches them to the table from fields(), lets the
 * environment win, and converts and checks each value by its kind. Failures are collected and
 * thrown together, so a single run shows them all. The credentials rule covers several fields at
 * once and runs only after each of them has passed. The table is built once and shared; nothing
 * else is kept between calls.
 */
#include "settings/config.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>

#include "common/logging.hpp"
#include "common/paths.hpp"
#include "common/private_file.hpp"
#include "common/text.hpp"
#include "settings/file_text.hpp"

// The POSIX environment: an array of "NAME=value" strings ended by a null pointer, which
// process_environment walks.
extern char** environ;

namespace tavix::settings {

namespace fs = std::filesystem;

const char* const kSingleModeCredentialsMessage =
    "В режиме 'single' обязательны MCP_ONEC_USERNAME и MCP_ONEC_PASSWORD. Для анонимного доступа используйте MCP_USER_MODE=noauth";

namespace {

// Gives a count line, then two lines for each failure. A single failure of onec_url reads "1
// validation error for Config", "onec_url" and the indented reason.
std::string failures_text(const std::vector<SettingFailure>& failures) {
  std::string text = std::to_string(failures.size()) +
                     (failures.size() == 1 ? " validation error for Config" : " validation errors for Config");
  for (const auto& f : failures) text += "\n" + f.name + "\n  " + f.reason;
  return text;
}

// Changes A to Z only, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
// through untouched.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// text and optional_text are handled alike in build_config; they differ only in the type of the
// member their setter assigns.
enum class Kind { text, optional_text, integer, choice };

// One setter is filled for each row: set_int for Kind::integer, set_text for the other kinds. The
// switch in build_config must keep to this, because calling an empty std::function throws.
struct Field {
  const char* name;
  Kind kind;
  bool required;
  std::vector<std::string> choices;  // for Kind::choice
  std::function<void(Config&, const std::string&)> set_text;
  std::function<void(Config&, std::int64_t)> set_int;
  bool port = false;  // for Kind::integer: a console port (is_console_port)
};

const std::vector<Field>& fields() {
  // Built on the first call and never changed afterwards, so the Field pointers that field_named
  // hands out stay valid for the life of the process.
  static const std::vector<Field> table = [] {
    std::vector<Field> t;
    auto text = [&](const char* name, std::string Config::*member, bool required = false) {
      t.push_back({name, Kind::text, required, {}, [member](Config& c, const std::string& v) { c.*member = v; }, {}});
    };
    auto optional_text = [&](const char* name, std::optional<std::string> Config::*member) {
      t.push_back({name, Kind::optional_text, false, {},
                   [member](Config& c, const std::string& v) { c.*member = v; }, {}});
    };
    auto integer = [&](const char* name, std::int64_t Config::*member, bool port = false) {
      t.push_back({name, Kind::integer, false, {}, {}, [member](Config& c, std::int64_t v) { c.*member = v; }, port});
    };
    auto choice = [&](const char* name, std::string Config::*member, std::vector<std::string> values,
                      bool required) {
      t.push_back({name, Kind::choice, required, std::move(values),
                   [member](Config& c, const std::string& v) { c.*member = v; }, {}});
    };
    text("instance_id", &Config::instance_id);
    // Only the modes' texts pass the choice check; the setting keeps the mode itself.
    std::vector<std::string> mode_texts;
    for (const UserMode mode : kUserModes) mode_texts.push_back(user_mode_text(mode));
    // The setter dereferences the parse result without a test, which relies on build_config
    // comparing the value with mode_texts before it calls set_text.
    t.push_back({"user_mode", Kind::choice, false, std::move(mode_texts),
                 [](Config& c, const std::string& v) { c.user_mode = *parse_user_mode(v); }, {}});
    choice("erp_type", &Config::erp_type, {"8dot3bukh", "8dot3bukhbitappetitresto3", "8dot3upravlavto2"}, true);
    integer("admin_port", &Config::admin_port, /*port=*/true);
    text("onec_url", &Config::onec_url, true);
    optional_text("onec_username", &Config::onec_username);
    optional_text("onec_password", &Config::onec_password);
    text("onec_service_root", &Config::onec_service_root);
    text("log_level", &Config::log_level);
    text("activation_url", &Config::activation_url);
    optional_text("display_name", &Config::display_name);
    text("tunnel_url", &Config::tunnel_url);
    integer("tunnel_reconnect_delay", &Config::tunnel_reconnect_delay);
    integer("tunnel_max_reconnect_delay", &Config::tunnel_max_reconnect_delay);
    integer("tunnel_ping_interval", &Config::tunnel_ping_interval);
    integer("tunnel_ping_timeout", &Config::tunnel_ping_timeout);
    return t;
  }();
  return table;
}

// The table's names are lower case and the comparison is exact, so callers must lower the name
// first.
const Field* field_named(std::string_view lower_name) {
  for (const auto& f : fields()) {
    if (lower_name == f.name) return &f;
  }
  return nullptr;
}

// The field an entry named MCP_<field> (any case) sets, or nullptr.
const Field* setting_of(std::string_view name) {
  std::string lower = ascii_lower(name);
  // rfind with position 0 tests the start only. "Mcp_Admin_Port" becomes "mcp_admin_port", and
  // cutting 4 characters leaves "admin_port" for the lookup.
  if (lower.rfind("mcp_", 0) != 0) return nullptr;
  return field_named(std::string_view(lower).substr(4));
}

// A decimal integer with an optional sign and surrounding white space, within 64 bits.
std::optional<std::int64_t> parse_integer(std::string_view text) {
  bool out_of_range = false;
  auto value = common::parse_decimal(text, &out_of_range);
  // A number beyond 64 bits gives no value, just like text that is no number, so build_config
  // reports both with the same reason.
  if (out_of_range) return std::nullopt;
  return value;
}

std::string choices_text(const std::vector<std::string>& choices) {
  std::string out;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    // The last separator is " or ", the earlier ones are commas: three choices a, b, c give 'a',
    // 'b' or 'c'.
    if (i > 0) out += i + 1 == choices.size() ? " or " : ", ";
    out += "'" + choices[i] + "'";
  }
  return out;
}

// The reverse of setting_of, for messages: admin_port gives MCP_ADMIN_PORT.
std::string variable_of(const Field& f) {
  std::string name = f.name;
  for (char& c : name) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return "MCP_" + name;
}

// --- .env text -------------------------------------------------------------------

class DotenvReader {
 public:
  // Only a view is kept, so the text must outlive the reader. The cursor is not reset, which makes
  // read() a one-time call.
  explicit DotenvReader(std::string_view text) : t_(text) {}

  // Each turn consumes one blank line, comment, entry or malformed line, and a malformed one is
  // dropped without an error so that the lines after it still count.
  EnvEntries read() {
    EnvEntries out;
    while (i_ < t_.size()) {
      skip_blanks();
      if (i_ >= t_.size()) break;
      if (at_line_end()) {
        skip_line_end();
        continue;
      }
      if (t_[i_] == '#') {
        skip_line();
        continue;
      }
      // The word is a prefix only when a blank follows it: "export A=1" sets A, while "export=1"
      // and "exporter=1" are ordinary names.
      if (t_.compare(i_, 6, "export") == 0 && i_ + 6 < t_.size() && (t_[i_ + 6] == ' ' || t_[i_ + 6] == '\t')) {
        i_ += 6;
        skip_blanks();
      }
      auto key = read_key();
      if (!key) {
        skip_line();
        continue;
      }
      skip_blanks();
      if (i_ >= t_.size() || t_[i_] != '=') {
        skip_line();  // a name without a value, or a malformed line: no entry
        continue;
      }
      ++i_;
      skip_blanks();
      auto value = read_value();
      // Only an unclosed quote gives no value. The cursor then still stands at the opening quote,
      // so just this line is dropped and reading resumes at the next one.
      if (!value) {
        skip_line();
        continue;
      }
      skip_line();  // white space and a comment may follow a quoted value
      out.emplace_back(std::move(*key), std::move(*value));
    }
    return out;
  }

 private:
  // Indexes without a bounds test, so callers check i_ against the size first.
  bool at_line_end() const { return t_[i_] == '\n' || t_[i_] == '\r'; }
  // Stops at line ends, so for "KEY=" followed by a line break the value is empty and the next
  // line is not drawn into it.
  void skip_blanks() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\f' || t_[i_] == '\v')) ++i_;
  }
  // CR LF counts as one line end, and a lone CR or LF does too.
  void skip_line_end() {
    if (t_[i_] == '\r' && i_ + 1 < t_.size() && t_[i_ + 1] == '\n') ++i_;
    ++i_;
  }
  void skip_line() {
    while (i_ < t_.size() && !at_line_end()) ++i_;
    if (i_ < t_.size()) skip_line_end();
  }

  std::optional<std::string> read_key() {
    if (t_[i_] == '\'') {
      auto close = t_.find('\'', i_ + 1);
      // An unclosed or empty quoted name is refused, and read() then skips the line.
      if (close == std::string_view::npos || close == i_ + 1) return std::nullopt;
      std::string key(t_.substr(i_ + 1, close - i_ - 1));
      i_ = close + 1;
      return key;
    }
    std::size_t start = i_;
    while (i_ < t_.size() && t_[i_] != '=' && t_[i_] != '#' && !is_ascii_space(t_[i_])) ++i_;
    // Nothing was read when the line starts with "=", so there is no name to set.
    if (i_ == start) return std::nullopt;
    return std::string(t_.substr(start, i_ - start));
  }

  std::optional<std::string> read_value() {
    if (i_ < t_.size() && (t_[i_] == '\'' || t_[i_] == '"')) return read_quoted(t_[i_]);
    std::size_t start = i_;
    while (i_ < t_.size() && !at_line_end()) ++i_;
    std::string value(t_.substr(start, i_ - start));
    // An inline comment starts at white space followed by "#".
    for (std::size_t k = 1; k < value.size(); ++k) {
      // In "a#b #c" the first # follows a letter and stays; the second follows a space, so the
      // value is cut to "a#b " and then trimmed to "a#b". The scan starts at 1, so a # that opens
      // the value is kept.
      if (value[k] == '#' && is_ascii_space(value[k - 1])) {
        value.resize(k);
        break;
      }
    }
    while (!value.empty() && is_ascii_space(value.back())) value.pop_back();
    return value;
  }

  std::optional<std::string> read_quoted(char quote) {
    std::size_t k = i_ + 1;
    std::string raw;
    for (;; ++k) {
      if (k >= t_.size()) return std::nullopt;  // no closing quote
      // A backslash before the quote character keeps it from closing the value. Both characters go
      // into raw and are decoded later, so 'it\'s' gives it's. Line breaks are copied like other
      // characters, which lets a value span lines.
      if (t_[k] == '\\' && k + 1 < t_.size() && t_[k + 1] == quote) {
        raw += t_[k];
        raw += t_[++k];
        continue;
      }
      if (t_[k] == quote) break;
      raw += t_[k];
    }
    i_ = k + 1;
    return decode_escapes(raw, quote);
  }

  static std::string decode_escapes(const std::string& raw, char quote) {
    std::string out;
    for (std::size_t k = 0; k < raw.size(); ++k) {
      // A backslash at the very end has nothing to escape and is copied as it is.
      if (raw[k] != '\\' || k + 1 >= raw.size()) {
        out += raw[k];
        continue;
      }
      char next = raw[k + 1];
      // Single quotes decode only an escaped backslash or single quote, so 'C:\temp' keeps its
      // backslash, while in double quotes the \t there becomes a tab.
      if (quote == '\'') {
        if (next == '\\' || next == '\'') {
          out += next;
          ++k;
        } else {
          out += raw[k];
        }
        continue;
      }
      static const std::map<char, char> escapes = {{'\\', '\\'}, {'\'', '\''}, {'"', '"'},  {'a', '\a'},
                                                    {'b', '\b'},  {'f', '\f'},  {'n', '\n'}, {'r', '\r'},
                                                    {'t', '\t'},  {'v', '\v'}};
      if (auto it = escapes.find(next); it != escapes.end()) {
        out += it->second;
        ++k;
      } else {
        // An unknown escape keeps its backslash, and the character after it is copied on the next
        // turn: "\d" stays \d.
        out += raw[k];
      }
    }
    return out;
  }

  // The cursor below only moves forward; helpers that index t_ at i_ need it to be less than the
  // size.
  std::string_view t_;
  std::size_t i_ = 0;
};

EnvEntries process_environment() {
  EnvEntries out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // The split is at the first "=", so a value may hold more of them: A=b=c gives the name A and
    // the value b=c.
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

EnvEntries read_dotenv_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};
  std::string bytes;
  try {
    bytes = common::read_file(path);
  } catch (const std::exception& e) {
    throw DotenvError("Не удалось прочитать файл .env: " + std::string(e.what()));
  }
  if (auto offset = detail::utf8_error_offset(bytes)) {
    // The message gives the byte offset and none of the content, since the file may hold a
    // password.
    throw DotenvError("Файл .env не является текстом UTF-8 (недопустимый байт в позиции " +
                      std::to_string(*offset) + ")");
  }
  return parse_dotenv(bytes);
}

}  // namespace

// The base class is initialized before failures_, so the text is built from the list before the
// move empties it.
SettingsError::SettingsError(std::vector<SettingFailure> failures)
    : std::runtime_error(failures_text(failures)), failures_(std::move(failures)) {}

// Leaves failures() empty, so a caller that prints only that list would show nothing; the reason
// is in what().
SettingsError::SettingsError(const std::string& message)
    : std::runtime_error("1 validation error for Config\n  " + message) {}

EnvEntries parse_dotenv(std::string_view text) { return DotenvReader(text).read(); }

Config build_config(const EnvEntries& environment, const EnvEntries& dotenv) {
  // Values by field name; the later entry of one source wins, the environment over .env.
  std::map<std::string, std::string> from_env, from_dotenv;
  for (const auto& [name, value] : environment) {
    // Storing under the table's name gives MCP_ADMIN_PORT and mcp_admin_port the same slot. Other
    // environment variables are passed over in silence, unlike unknown .env entries.
    if (const Field* f = setting_of(name)) from_env[f->name] = value;
  }
  // .env entries that are no setting, last value of each name winning, in first-seen order.
  std::vector<std::string> extra_order;
  std::map<std::string, std::string> extra_value;
  for (const auto& [name, value] : dotenv) {
    if (const Field* f = setting_of(name)) {
      from_dotenv[f->name] = value;
    } else if (field_named(ascii_lower(name)) != nullptr) {
      continue;  // a bare field name is not a setting
    } else {
      if (!extra_value.count(name)) extra_order.push_back(name);
      extra_value[name] = value;
    }
  }

  // The value a setting is read from: the environment's, else the .env file's, else none.
  const auto value_of = [&](const std::string& name) -> const std::string* {
    // Presence decides, not content: a variable set to an empty text still hides the .env value.
    if (auto it = from_env.find(name); it != from_env.end()) return &it->second;
    if (auto jt = from_dotenv.find(name); jt != from_dotenv.end()) return &jt->second;
    return nullptr;
  };
  // The port is the console's, and only the multi mode runs one: elsewhere a value
  // outside the port range (kept in a record from an earlier set-up) is read by nothing.
  const std::string* mode = value_of("user_mode");
  // An absent mode leaves the default, single, and a text that is no mode does not equal multi;
  // the choice check below reports that one.
  const bool console_runs = mode != nullptr && parse_user_mode(*mode) == UserMode::multi;

  Config config;
  std::vector<SettingFailure> failures;
  for (const auto& f : fields()) {
    const std::string* value = value_of(f.name);
    if (value == nullptr) {
      // Required means present. Without a value, an optional field keeps the default that Config
      // gives it.
      if (f.required) failures.push_back({f.name, "missing: a value is required (" + variable_of(f) + ")"});
      continue;
    }
    switch (f.kind) {
      case Kind::text:
      case Kind::optional_text:
        f.set_text(config, *value);
        break;
      case Kind::choice:
        // The match is exact and case-sensitive, unlike that of the setting names.
        if (std::find(f.choices.begin(), f.choices.end(), *value) == f.choices.end()) {
          failures.push_back({f.name, "not one of the allowed values " + choices_text(f.choices)});
        } else {
          f.set_text(config, *value);
        }
        break;
      case Kind::integer:
        if (auto number = parse_integer(*value)) {
          // An admin_port of 70000 is a failure in multi mode, but is stored as read in single and
          // noauth mode.
          if (f.port && console_runs && !is_console_port(*number)) {
            failures.push_back({f.name, "not a port (an integer from 1 to 65535 is expected)"});
          } else {
            f.set_int(config, *number);
          }
        } else {
          failures.push_back({f.name, "not an integer (a decimal integer is expected)"});
        }
        break;
    }
  }
  // An id that would change what a path means is refused before any file is touched.
  try {
    common::check_instance_id(config.instance_id);
  } catch (const std::invalid_argument&) {
    failures.push_back({"instance_id",
                        "refused: an instance id must not contain \"/\", \"\\\", NUL or control characters "
                        "and must not be \".\" or \"..\""});
  }
  for (const auto& name : extra_order) {
    // The last value counts: FOO=x followed by an empty FOO= is no failure.
    if (extra_value[name].empty()) continue;  // an empty entry is ignored
    failures.push_back({name, "extra input not permitted (.env entry that names no setting)"});
  }
  // Thrown before the credentials rule, so that rule sees only settings whose fields all passed.
  if (!failures.empty()) throw SettingsError(std::move(failures));
  validate_credentials(config);
  return config;
}

Config get_config() { return build_config(process_environment(), read_dotenv_file(".env")); }

const Config& validate_credentials(const Config& config) {
  switch (config.user_mode) {
    case UserMode::single: {
      // Absent and empty both count as blank here, though Config keeps them apart.
      auto blank = [](const std::optional<std::string>& v) { return !v || v->empty(); };
      if (blank(config.onec_username) || blank(config.onec_password)) {
        throw SettingsError(std::string(kSingleModeCredentialsMessage));
      }
      break;
    }
    case UserMode::noauth:
      common::get_logger("config").info(
          "Режим 'noauth': анонимный доступ к 1С без учётных данных. Убедитесь, что 1С настроен для работы без аутентификации.");
      break;
    case UserMode::multi:
      break;
  }
  // This is the caller's own object by reference, so it must not outlive the argument.
  return config;
}

}  // namespace tavix::settings
