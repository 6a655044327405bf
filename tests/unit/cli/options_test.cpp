// The parser against Python's own argparse, built independently from the same option
// table: every case must give the same help screen, usage error lines, exit status
// and parsed values.
#include "cli/options.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "support/test_env.hpp"

namespace tavix::cli {
namespace {

using nlohmann::json;

// argv lists on standard input (JSON); for each, what argparse prints and returns.
const char* kArgparse = R"PY(
import argparse, contextlib, io, json, os, sys
os.environ['COLUMNS'] = '80'
OPTIONS = [
    ('--instance', True, 'Запуск экземпляра (режим службы)'),
    ('--activate', False, 'Активация базы 1С (мастер)'),
    ('--deactivate', True, 'Деактивация экземпляра'),
    ('--reconfigure', True, 'Перенастройка экземпляра'),
    ('--list', False, 'Список экземпляров'),
    ('--start', True, 'Запуск службы экземпляра'),
    ('--stop', True, 'Остановка службы экземпляра'),
    ('--restart', True, 'Перезапуск службы экземпляра'),
    ('--stop-all', False, 'Остановка всех служб'),
    ('--start-all', False, 'Запуск всех остановленных служб'),
    ('--restart-all', False, 'Перезапуск всех служб'),
    ('--update', False, 'Загрузка последней версии и перезапуск служб'),
    ('--status', True, 'Статус экземпляра'),
    ('--test', True, 'Тест подключения к 1С'),
    ('--install', False, 'Установка/обновление'),
    ('--version', False, 'Версия'),
    ('--commands', False, 'Список всех команд'),
]
def build():
    p = argparse.ArgumentParser(prog='tavix-mcp', description='TAVIX MCP Client — подключение 1С к облаку')
    g = p.add_mutually_exclusive_group()
    for name, takes_id, text in OPTIONS:
        if takes_id:
            g.add_argument(name, metavar='ID', help=text)
        else:
            g.add_argument(name, action='store_true', help=text)
    return p
results = []
for argv in json.load(sys.stdin):
    out, err = io.StringIO(), io.StringIO()
    code, values = None, None
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            ns = build().parse_args(argv)
            values = {name: getattr(ns, name[2:].replace('-', '_')) for name, _, _ in OPTIONS}
            code = -1
        except SystemExit as e:
            code = e.code
    results.append({'out': out.getvalue(), 'err': err.getvalue(), 'code': code, 'values': values})
json.dump(results, sys.stdout, ensure_ascii=False)
)PY";

// Runs this parser on one argv and records the outcome in the shape the script gives, so the two
// can be compared as whole JSON values. Help fills "out", a usage error fills "err", and a normal
// parse fills "values".
json ours(const std::vector<std::string>& argv) {
  ParseResult r = parse_command_line(argv);
  // -1 is the script's mark for a parse that returned instead of exiting, and a null "values"
  // matches Python's None when it did exit. The branches below set only what differs from this.
  json j{{"out", ""}, {"err", ""}, {"code", -1}, {"values", nullptr}};
  if (r.kind == ParseResult::Kind::help) {
    j["out"] = help_text();
    j["code"] = 0;
  } else if (r.kind == ParseResult::Kind::usage_error) {
    j["err"] = usage_error_text(r.error);
    // argparse exits with 2 on a usage error and with 0 after help.
    j["code"] = 2;
  } else {
    json values = json::object();
    // values[i] belongs to the option at option_table()[i], so the two must keep the same order.
    // The script's order does not matter here, since JSON objects compare by key.
    for (std::size_t i = 0; i < kOptionCount; ++i) {
      const auto& spec = option_table()[i];
      const auto& v = r.options.values[i];
      if (spec.takes_id) {
        // An ID option that was not given is null, like argparse's None, while "--instance=" gives
        // an empty string. Writing v.id in both cases would hide that difference.
        values[spec.name] = v.given ? json(v.id) : json(nullptr);
      } else {
        values[spec.name] = v.given;
      }
    }
    j["values"] = values;
  }
  return j;
}

TEST(Options, SameAsArgparse) {
  // The rows cover help, the forms an ID can take, each option by itself, shortened names,
  // conflicts and unknown words. Some differ by little: argparse takes "-5" and "-a b" as an ID,
  // because one looks like a negative number and the other holds a space, but it reads "-x" as an
  // option.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"-h"},
      {"--help"},
      {"--he"},
      {"-hh"},
      {"-hx"},
      {"-h=x"},
      {"--help=x"},
      {"--list", "-h"},
      {"--bogus", "-h"},
      {"-h", "--st"},  // the ambiguous prefix is found before help runs
      {"--instance", "main"},
      {"--instance=main"},
      {"--instance="},
      {"--instance", ""},
      {"--instance"},
      {"--instance", "--list"},
      {"--instance", "-x"},
      {"--instance", "-5"},
      {"--instance", "-1.5"},
      {"--instance", "-a b"},
      {"--instance", "-"},
      {"--instance", "--"},
      {"--instance", "--", "x"},
      {"--instance=--list"},
      {"--inst", "x"},
      {"--instan=a b"},
      {"--activate"},
      {"--deactivate", "a"},
      {"--reconfigure", "a"},
      {"--list"},
      {"--start", "a"},
      {"--stop", "a"},
      {"--restart", "a"},
      {"--stop-all"},
      {"--start-all"},
      {"--restart-all"},
      {"--update"},
      {"--status", "a"},
      {"--test", "a"},
      {"--install"},
      {"--version"},
      {"--commands"},
      {"--comm"},
      {"--ver"},
      {"--v"},
      {"--st"},
      {"--sta", "x"},
      {"--re"},
      {"--res"},
      {"--stop-"},
      {"--st=x"},
      {"--stop-all=1"},
      {"--list=x"},
      {"--list="},
      {"--list='q'"},
      {"--start", "A", "--stop", "B"},
      {"--list", "--version"},
      {"--version", "--list"},
      {"--instance", "", "--list"},
      {"--list", "--list"},
      {"--start", "A", "--start", "B"},
      {"--bogus"},
      {"--bogus", "x", "--list"},
      {"-x"},
      {"foo"},
      {"foo", "--list", "bar"},
      {"--list", "--"},
      {"--", "--list"},
      {"--start", "A", "--stop", "B", "--bogus"},
      {"--bogus", "--start", "A", "--stop", "B"},
  };
  // All cases go to a single Python process as one JSON array, and the script answers with one
  // result per argv in the same order.
  json argv_list = json::array();
  for (const auto& c : cases) argv_list.push_back(c);
  auto py = test::run_python(kArgparse, {}, argv_list.dump());
  // Stops here with Python's own error output if the script failed, as there would be no valid
  // JSON to parse below.
  ASSERT_EQ(py.exit_code, 0) << py.err;
  json expected = json::parse(py.out);
  // The results are paired by index, so a shorter answer must end the test before expected[i]
  // reads past its end.
  ASSERT_EQ(expected.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(ours(cases[i]), expected[i]) << "argv: " << json(cases[i]).dump();
  }
}

// The exact lines a user sees; argparse above must agree with them too.
TEST(Options, UsageErrorLines) {
  // The second line is indented by 17 columns, the length of "usage: tavix-mcp ", so that the
  // group starts under "[-h]". The whole group stays on that one line; only the C++ literal is
  // split.
  const std::string usage =
      "usage: tavix-mcp [-h]\n"
      "                 [--instance ID | --activate | --deactivate ID | --reconfigure ID | --list | --start ID | "
      "--stop ID | --restart ID | --stop-all | --start-all | --restart-all | --update | --status ID | --test ID | "
      "--install | --version | --commands]\n";
  EXPECT_EQ(usage_text(), usage);
  EXPECT_EQ(usage_error_text("argument --stop: not allowed with argument --start"),
            usage + "tavix-mcp: error: argument --stop: not allowed with argument --start\n");
  const std::string help = help_text();
  // The extra character takes in the empty line that separates the usage from the description.
  EXPECT_EQ(help.substr(0, usage.size() + 1), usage + "\n");
  // One search string spans the description, the heading and the first two rows, so it also fails
  // if anything comes between them.
  EXPECT_NE(help.find("\nTAVIX MCP Client — подключение 1С к облаку\n\noptions:\n"
                      "  -h, --help        show this help message and exit\n"
                      "  --instance ID     Запуск экземпляра (режим службы)\n"),
            std::string::npos);
  const std::string last = "  --commands        Список всех команд\n";
  // Without this check a shorter help text would make the unsigned subtraction below wrap around,
  // and substr would throw.
  ASSERT_GE(help.size(), last.size());
  EXPECT_EQ(help.substr(help.size() - last.size()), last);
}

// A command line with the command it must lead to; id is empty for commands that take none.
struct ChoiceCase {
  std::vector<std::string> argv;
  Command command;
  std::string id;
};

TEST(Options, ChoosesTheCommand) {
  // An ID option with an empty ID counts as not given, so "--start" with "" leads to tunnel just
  // as an empty command line does. When an option is repeated the last ID wins: "--stop a --stop
  // b" stops b.
  const std::vector<ChoiceCase> cases = {
      {{}, Command::tunnel, ""},
      {{"--instance", ""}, Command::tunnel, ""},
      {{"--instance="}, Command::tunnel, ""},
      {{"--start", ""}, Command::tunnel, ""},
      {{"--status", ""}, Command::tunnel, ""},
      {{"--instance", "main"}, Command::instance, "main"},
      {{"--instan=a b"}, Command::instance, "a b"},
      {{"--activate"}, Command::activate, ""},
      {{"--deactivate", "x"}, Command::deactivate, "x"},
      {{"--reconfigure", "x"}, Command::reconfigure, "x"},
      {{"--list"}, Command::list, ""},
      {{"--start", "x"}, Command::start, "x"},
      {{"--stop", "x"}, Command::stop, "x"},
      {{"--restart", "x"}, Command::restart, "x"},
      {{"--stop-all"}, Command::stop_all, ""},
      {{"--start-all"}, Command::start_all, ""},
      {{"--restart-all"}, Command::restart_all, ""},
      {{"--update"}, Command::update, ""},
      {{"--status", "x"}, Command::status, "x"},
      {{"--test", "x"}, Command::test, "x"},
      {{"--install"}, Command::install, ""},
      {{"--version"}, Command::version, ""},
      {{"--commands"}, Command::commands, ""},
      {{"--comm"}, Command::commands, ""},
      {{"--stop", "a", "--stop", "b"}, Command::stop, "b"},
  };
  for (const auto& c : cases) {
    ParseResult r = parse_command_line(c.argv);
    // choose_command may be given only the options of a successful parse, so a help or error
    // result ends the test here.
    ASSERT_EQ(r.kind, ParseResult::Kind::options) << json(c.argv).dump();
    CommandChoice choice = choose_command(r.options);
    EXPECT_EQ(choice.command, c.command) << json(c.argv).dump();
    EXPECT_EQ(choice.id, c.id) << json(c.argv).dump();
  }
}

// The order in which a record naming several options would be served (the parser never
// lets two through, but the order is the command line's rule).
TEST(Options, DispatchOrderWhenSeveralCount) {
  ParsedOptions all;
  // The record is filled by hand because parsing such a command line would end in a usage error.
  // The ID must not be empty, or the options that take one would not count.
  for (std::size_t i = 0; i < kOptionCount; ++i) all.values[i] = {true, "id"};
  // Highest priority first. This is not the order of the help screen, where --instance comes first
  // and --commands last.
  const std::vector<Command> order = {Command::version,   Command::commands,  Command::list,        Command::activate,
                                      Command::deactivate, Command::reconfigure, Command::status,    Command::test,
                                      Command::instance,  Command::start,     Command::stop,        Command::restart,
                                      Command::stop_all,  Command::start_all, Command::restart_all, Command::update,
                                      Command::install};
  // Each pass checks the winner and then withdraws it, so the next pass must find the next in
  // line: version wins first, and once it is cleared commands does.
  for (Command expected : order) {
    EXPECT_EQ(choose_command(all).command, expected);
    for (std::size_t i = 0; i < kOptionCount; ++i) {
      // Only the given mark is cleared and the ID stays, so this also shows that an ID alone does
      // not select a command.
      if (option_table()[i].command == expected) all.values[i].given = false;
    }
  }
  // With every option withdrawn only the default is left. An option missing from the list above
  // would still be given and would be chosen here instead.
  EXPECT_EQ(choose_command(all).command, Command::tunnel);
}

}  // namespace
}  // namespace tavix::cli
