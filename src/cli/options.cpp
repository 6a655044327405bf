/*
 * Turns the argument list into one command with its ID, and builds the help, usage and error
 * texts. parse_command_line first classifies arguments as options or values, then walks the list
 * again to hand out ID arguments and to refuse two different options of the group; choose_command
 * maps the outcome to a Command. The static option table drives all of this: a row's index gives
 * both its action number (index + 1) and its slot in ParsedOptions. Bad input found while
 * classifying travels as a UsageError and leaves the parser as a result kind, not as an exception.
 */
#include "cli/options.hpp"

#include <cctype>
#include <optional>

#include "common/utf8.hpp"

namespace tavix::cli {

namespace {

const char* const kProgram = "tavix-mcp";
const char* const kDescription = "TAVIX MCP Client — подключение 1С к облаку";
const char* const kHelpHelp = "show this help message and exit";
// The width the help screen is laid out for (an 80-column console less the margin of 2).
constexpr std::size_t kWidth = 78;

// Actions the parser knows: index 0 is the help option, 1..kOptionCount the group in table order.
constexpr int kHelpAction = 0;
// Must be filtered out before an action is used as a table index, because the lookups take row
// action - 1.
constexpr int kUnknownAction = -1;

struct OptionString {
  std::string text;
  int action;
};

// Every option string in registration order: "-h", "--help", then the group's options.
const std::vector<OptionString>& option_strings() {
  static const std::vector<OptionString> strings = [] {
    std::vector<OptionString> v{{"-h", kHelpAction}, {"--help", kHelpAction}};
    // The + 1 keeps 0 free for help, so row 0 (--instance) is action 1 and every lookup in the
    // table subtracts 1 again.
    for (std::size_t i = 0; i < kOptionCount; ++i) v.push_back({option_table()[i].name, static_cast<int>(i) + 1});
    return v;
  }();
  return strings;
}

std::optional<int> exact_action(const std::string& text) {
  for (const auto& s : option_strings()) {
    if (s.text == text) return s.action;
  }
  return std::nullopt;
}

// substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
// of reading past its end.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The name an error line gives an action: "-h/--help", "--stop".
std::string action_name(int action) {
  if (action == kHelpAction) return "-h/--help";
  return option_table()[static_cast<std::size_t>(action - 1)].name;
}

// repr() of a text as Python writes it inside a message: 'x', "it's", '\n'.
std::string python_repr(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // Double quotes are used only when they spare an escape: it's becomes "it's", while a text
  // holding both kinds of quote stays in single quotes with its single quotes escaped.
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (ch == quote || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      // Bytes from 0x80 up pass unchanged, which keeps UTF-8 letters in an argument readable in
      // the error line.
      out += ch;
    }
  }
  out += quote;
  return out;
}

// -5, -1.5, -.5: taken as values, since no option looks like a negative number.
bool looks_like_negative_number(std::string_view text) {
  if (text.size() < 2 || text[0] != '-') return false;
  std::string_view rest = text.substr(1);
  auto all_digits = [](std::string_view s) {
    for (char c : s) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
  };
  if (all_digits(rest)) return true;
  auto dot = rest.find('.');
  // Digits before the dot may be missing but one after it is required: -.5 passes, while "-5." and
  // "-." do not.
  return dot != std::string_view::npos && all_digits(rest.substr(0, dot)) && dot + 1 < rest.size() &&
         all_digits(rest.substr(dot + 1));
}

// An argument seen as an option: which action (kUnknownAction for an unknown option),
// the option string it matched and an argument given with it ("--opt=value").
struct OptionUse {
  int action = kUnknownAction;
  std::string option_string;
  std::optional<std::string> explicit_arg;
};

struct UsageError {
  std::string reason;
};

// Candidates for an argument that is no exact option string: prefixes of long options,
// or a short option followed by more characters.
std::vector<OptionUse> option_candidates(const std::string& arg) {
  std::vector<OptionUse> found;
  // Reading arg[1] relies on classify, which has already returned for arguments shorter than two
  // characters.
  if (arg[1] == '-') {
    std::string prefix = arg;
    std::optional<std::string> explicit_arg;
    // Only the part before the first '=' is compared, so "--rec=a" finds --reconfigure with the
    // argument "a", and a later '=' stays inside the value.
    if (auto eq = arg.find('='); eq != std::string::npos) {
      prefix = arg.substr(0, eq);
      explicit_arg = arg.substr(eq + 1);
    }
    for (const auto& s : option_strings()) {
      if (starts_with(s.text, prefix)) found.push_back({s.action, s.text, explicit_arg});
    }
  } else {
    const std::string short_prefix = arg.substr(0, 2);
    for (const auto& s : option_strings()) {
      // "-hh" is read as -h with the attached text "h"; parse_command_line then decides whether
      // that text names more short options.
      if (s.text == short_prefix) {
        found.push_back({s.action, s.text, arg.substr(2)});
      } else if (starts_with(s.text, arg)) {
        found.push_back({s.action, s.text, std::nullopt});
      }
    }
  }
  return found;
}

// nullopt: a value (positional) argument; otherwise the option it names. Throws UsageError
// for an ambiguous prefix.
std::optional<OptionUse> classify(const std::string& arg) {
  if (arg.empty() || arg[0] != '-') return std::nullopt;
  // An exact match has to win before prefixes are tried: "--start" is also the beginning of
  // "--start-all" and would otherwise be ambiguous.
  if (auto action = exact_action(arg)) return OptionUse{*action, arg, std::nullopt};
  if (arg.size() == 1) return std::nullopt;
  if (auto eq = arg.find('='); eq != std::string::npos) {
    // The same precedence for the form with a value: "--stop=a" is settled here and never competes
    // with --stop-all.
    if (auto action = exact_action(arg.substr(0, eq))) return OptionUse{*action, arg.substr(0, eq), arg.substr(eq + 1)};
  }
  auto candidates = option_candidates(arg);
  // "--sto" fits --stop and --stop-all and is refused, while "--stat" fits --status alone and is
  // accepted as its abbreviation.
  if (candidates.size() > 1) {
    std::string names;
    for (const auto& c : candidates) names += (names.empty() ? "" : ", ") + c.option_string;
    throw UsageError{"ambiguous option: " + arg + " could match " + names};
  }
  if (candidates.size() == 1) return candidates.front();
  // Reached only when no option fits. Treating "-5" as a value lets "--stop -5" take it as the ID.
  if (looks_like_negative_number(arg)) return std::nullopt;
  // A dash text with a blank in it, such as "-my base", counts as a value unless an option matched
  // it above.
  if (arg.find(' ') != std::string::npos) return std::nullopt;
  return OptionUse{kUnknownAction, arg, std::nullopt};
}

// Lines of parts joined by blanks, wrapped at kWidth like the standard usage formatter.
std::vector<std::string> usage_lines(const std::vector<std::string>& parts, std::size_t indent,
                                     std::size_t prefix_length) {
  std::vector<std::string> lines;
  std::string line;
  // Starts one short because each part below adds its length plus one blank, and the first part
  // has no blank before it.
  std::size_t line_len = prefix_length - 1;
  bool empty = true;
  for (const auto& part : parts) {
    // The !empty test keeps a part that is wider than the limit whole on a line of its own, and
    // prevents an empty line from being pushed before it.
    if (line_len + 1 + common::utf8_length(part) > kWidth && !empty) {
      lines.push_back(line);
      line = std::string(indent, ' ');
      line_len = indent - 1;
      empty = true;
    }
    if (!empty) line += ' ';
    line += part;
    line_len += common::utf8_length(part) + 1;
    empty = false;
  }
  if (!empty) lines.push_back(line);
  return lines;
}

}  // namespace

// Row order is binding: it fixes action numbers, the slots in ParsedOptions and the order on the
// help screen. A new row also needs kOptionCount raised and a place in choose_command's list;
// without the latter the option parses but Command::tunnel is chosen.
const std::array<OptionSpec, kOptionCount>& option_table() {
  static const std::array<OptionSpec, kOptionCount> table{{
      {"--instance", true, "Запуск экземпляра (режим службы)", Command::instance},
      {"--activate", false, "Активация базы 1С (мастер)", Command::activate},
      {"--deactivate", true, "Деактивация экземпляра", Command::deactivate},
      {"--reconfigure", true, "Перенастройка экземпляра", Command::reconfigure},
      {"--list", false, "Список экземпляров", Command::list},
      {"--start", true, "Запуск службы экземпляра", Command::start},
      {"--stop", true, "Остановка службы экземпляра", Command::stop},
      {"--restart", true, "Перезапуск службы экземпляра", Command::restart},
      {"--stop-all", false, "Остановка всех служб", Command::stop_all},
      {"--start-all", false, "Запуск всех остановленных служб", Command::start_all},
      {"--restart-all", false, "Перезапуск всех служб", Command::restart_all},
      {"--update", false, "Загрузка последней версии и перезапуск служб", Command::update},
      {"--status", true, "Статус экземпляра", Command::status},
      {"--test", true, "Тест подключения к 1С", Command::test},
      {"--install", false, "Установка/обновление", Command::install},
      {"--version", false, "Версия", Command::version},
      {"--commands", false, "Список всех команд", Command::commands},
  }};
  return table;
}

const OptionValue& ParsedOptions::operator[](Command command) const {
  for (std::size_t i = 0; i < kOptionCount; ++i) {
    if (option_table()[i].command == command) return values[i];
  }
  // Reached for a command without a row, such as Command::tunnel; static storage keeps the
  // returned reference valid.
  static const OptionValue none;
  return none;
}

// Classification finishes for the whole line before any option is acted on, so "-h --st" reports
// the ambiguous "--st" rather than showing help. In the second pass the first error met ends
// parsing, and leftovers are reported only at the end.
ParseResult parse_command_line(const std::vector<std::string>& args) {
  ParseResult result;
  auto usage_error = [&](std::string reason) {
    // Options stored before the error stay in the result, so kind must be looked at before
    // options.
    result.kind = ParseResult::Kind::usage_error;
    result.error = std::move(reason);
    return result;
  };

  // First pass: which arguments are options. Everything after "--" is a value.
  std::vector<std::optional<OptionUse>> uses(args.size());
  std::vector<bool> is_separator(args.size(), false);
  try {
    bool values_only = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (values_only) continue;
      if (args[i] == "--") {
        is_separator[i] = true;
        values_only = true;
        continue;
      }
      uses[i] = classify(args[i]);
    }
  } catch (const UsageError& e) {
    return usage_error(e.reason);
  }

  // Second pass, in order: each option takes its argument; leftovers are collected.
  std::vector<std::string> extras;
  int seen_group_action = 0;  // first option of the group seen, 0 for none
  for (std::size_t i = 0; i < args.size();) {
    if (!uses[i]) {
      // Values that follow an ID option are consumed further down and never arrive here. What does
      // is a stray value or the "--" separator itself, and either makes the line invalid.
      extras.push_back(args[i]);
      ++i;
      continue;
    }
    OptionUse use = *uses[i];
    if (use.action == kUnknownAction) {
      extras.push_back(args[i]);
      ++i;
      continue;
    }
    std::size_t next = i + 1;
    std::string value;
    // A short option with more characters after it ("-hh") names further short options.
    while (use.action == kHelpAction && use.explicit_arg && use.option_string[1] != '-' && !use.explicit_arg->empty()) {
      const std::string chained = "-" + use.explicit_arg->substr(0, 1);
      auto action = exact_action(chained);
      if (!action) {
        return usage_error("argument " + action_name(use.action) + ": ignored explicit argument " +
                           python_repr(*use.explicit_arg));
      }
      // "-hh" becomes a second -h with nothing attached, which ends the loop. "-hx" fails above,
      // since there is no -x, and the message quotes 'x'.
      std::string rest = use.explicit_arg->substr(1);
      use = OptionUse{*action, chained, rest.empty() ? std::nullopt : std::optional<std::string>(rest)};
    }
    // Help has no table row and must be ruled out first: its action 0 would turn into a huge index
    // after the subtraction.
    const bool takes_id = use.action != kHelpAction && option_table()[static_cast<std::size_t>(use.action - 1)].takes_id;
    if (use.explicit_arg) {
      if (!takes_id) {
        return usage_error("argument " + action_name(use.action) + ": ignored explicit argument " +
                           python_repr(*use.explicit_arg));
      }
      value = *use.explicit_arg;
    } else if (takes_id) {
      // An ID is never taken from something classified as an option, nor across "--": "--stop
      // --start" reports a missing argument for --stop.
      if (next >= args.size() || uses[next] || is_separator[next]) {
        return usage_error("argument " + action_name(use.action) + ": expected one argument");
      }
      value = args[next];
      ++next;
    }
    // Help ends parsing at once, so leftovers already collected are dropped and "foo -h" still
    // shows the help screen.
    if (use.action == kHelpAction) {
      result.kind = ParseResult::Kind::help;
      return result;
    }
    // Repeating one option is allowed and the last ID wins: "--stop a --stop b" stops b, while
    // "--start a --stop b" is refused with --stop named first.
    if (seen_group_action != 0 && seen_group_action != use.action) {
      return usage_error("argument " + action_name(use.action) + ": not allowed with argument " +
                         action_name(seen_group_action));
    }
    if (seen_group_action == 0) seen_group_action = use.action;
    auto& slot = result.options.values[static_cast<std::size_t>(use.action - 1)];
    slot.given = true;
    slot.id = value;
    i = next;
  }
  if (!extras.empty()) {
    std::string joined;
    for (const auto& e : extras) joined += (joined.empty() ? "" : " ") + e;
    return usage_error("unrecognized arguments: " + joined);
  }
  return result;
}

std::string usage_text() {
  std::string group = "[";
  for (std::size_t i = 0; i < kOptionCount; ++i) {
    if (i > 0) group += " | ";
    group += option_table()[i].name;
    if (option_table()[i].takes_id) group += " ID";
  }
  group += "]";
  const std::string prefix = "usage: ";
  std::string one_line = prefix + kProgram + " [-h] " + group;
  if (common::utf8_length(one_line) <= kWidth) return one_line + "\n";
  // Continuation lines start under the "[" of the first line: 7 characters for "usage: ", 9 for
  // the program name and 1 blank give 17.
  const std::size_t indent = prefix.size() + std::string(kProgram).size() + 1;
  auto lines = usage_lines({kProgram, "[-h]", group}, indent, prefix.size());
  std::string out = prefix;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i > 0 ? "\n" : "") + lines[i];
  return out + "\n";
}

std::string help_text() {
  std::vector<std::pair<std::string, std::string>> rows{{"-h, --help", kHelpHelp}};
  for (const auto& spec : option_table()) rows.emplace_back(std::string(spec.name) + (spec.takes_id ? " ID" : ""), spec.help);
  std::size_t longest = 0;
  for (const auto& row : rows) longest = std::max(longest, common::utf8_length(row.first) + 2);
  // The widest row now is "--reconfigure ID": 16 characters plus the margin of 2 gives 18, so help
  // texts start at column 20. The cap of 24 stops one long option from pushing them all further
  // right.
  const std::size_t help_position = std::min<std::size_t>(longest + 2, 24);
  const std::size_t column = help_position - 4;
  std::string out = usage_text() + "\n" + kDescription + "\n\noptions:\n";
  for (const auto& [invocation, help] : rows) {
    // With a column of 16, "--stop ID" (9 characters) gets 9 blanks after it, and 2 + 9 + 9
    // reaches 20. A row wider than the column puts its help on the next line at the same position.
    if (common::utf8_length(invocation) <= column) {
      out += "  " + invocation + std::string(column - common::utf8_length(invocation) + 2, ' ') + help + "\n";
    } else {
      out += "  " + invocation + "\n" + std::string(help_position, ' ') + help + "\n";
    }
  }
  return out;
}

std::string usage_error_text(std::string_view reason) {
  return usage_text() + kProgram + ": error: " + std::string(reason) + "\n";
}

// A successful parse sets at most one option, so this order decides only for a ParsedOptions
// filled in some other way.
CommandChoice choose_command(const ParsedOptions& options) {
  static const Command order[] = {Command::version,    Command::commands,  Command::list,        Command::activate,
                                  Command::deactivate, Command::reconfigure, Command::status,    Command::test,
                                  Command::instance,   Command::start,     Command::stop,        Command::restart,
                                  Command::stop_all,   Command::start_all, Command::restart_all, Command::update,
                                  Command::install};
  for (Command command : order) {
    const OptionValue& value = options[command];
    bool takes_id = false;
    for (const auto& spec : option_table()) {
      if (spec.command == command) takes_id = spec.takes_id;
    }
    // An ID option given an empty text, as in --stop "", does not count, and the search ends in
    // the default choice, Command::tunnel.
    if (value.given && (!takes_id || !value.id.empty())) return {command, value.id};
  }
  return {};
}

}  // namespace tavix::cli
