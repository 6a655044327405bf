/*
 * Checks the texts of the informational commands: the instance list, the status of one instance,
 * the command help, and the version and install screens. The functions under test take their data
 * as arguments and return strings, so the tests need no stored records or running services. Most
 * expectations are whole screens, put together from the shared logo and rule helpers plus literal
 * text. The list table is instead compared with one that a Python process formats from the same
 * rows, which settles how padding counts non-Latin letters. The version number is written out in
 * several expected texts, and these must change together with it.
 */
#include "cli/info_commands.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/screen.hpp"
#include "common/utf8.hpp"
#include "support/service_state_printer.hpp"
#include "support/test_env.hpp"

namespace tavix::cli {
namespace {

using common::Json;
using service::ServiceState;

// Taken from the same helper as the screens, so these tests check where a rule stands and its
// length argument, not which characters draw it.
const std::string kRule70 = rule(70);
const std::string kRule56 = rule(56);

// The list table as Python's str.format lays it out (padding counts code points),
// for the rows given as JSON [[id, name, status label, mark, erp], ...], the status
// labels padded to `label_width`.
std::string python_table(const Json& rows, int label_width = 12) {
  // The rows travel as one JSON argument and the width as a second. The status heading is padded
  // to w + 2 because each row puts a mark and a blank before its label. Every run of dashes but
  // the last is one short of its column, and the blank after it fills the gap: 3 + 1 = 4, 11 + 1 =
  // 12, 23 + 1 = 24. The output goes out as encoded bytes, so Python's console encoding has no say
  // in it.
  const auto result = test::run_python(
      "import json, sys\n"
      "rows = json.loads(sys.argv[1])\n"
      "w = int(sys.argv[2])\n"
      "out = []\n"
      "out.append(f\"  {'#':<4}{'ID':<12}{'Имя':<24}{'Статус':<{w + 2}}ERP\")\n"
      "out.append('  ' + '─'*3 + ' ' + '─'*11 + ' ' + '─'*23 + ' ' + '─'*(w + 1) + ' ' + '─'*11)\n"
      "for i, (iid, name, label, mark, erp) in enumerate(rows, 1):\n"
      "    out.append(f'  {i:<4}{iid:<12}{name:<24}{mark} {label:<{w}}{erp}')\n"
      "sys.stdout.buffer.write(('\\n'.join(out) + '\\n').encode())\n",
      {rows.dump(), std::to_string(label_width)});
  // A fatal assertion cannot be used in a function that returns a value, so after a failed run the
  // caller's comparison still takes place.
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return result.out;
}

TEST(InfoCommandsTest, EmptyListShowsLogoAndTheHintWithoutRules) {
  EXPECT_EQ(list_screen({}), logo_screen() +
                                 "  Нет настроенных подключений.\n"
                                 "  Выполните: tavix-mcp --activate\n");
}

TEST(InfoCommandsTest, ListAlignsColumnsByCharacters) {
  const std::string long_name = "Бухгалтерия ООО Ромашка Москва";  // 30 characters
  // The test relies on this length: 30 characters overflow the name column of 24 by 6.
  ASSERT_EQ(common::utf8_length(long_name), 30u);
  // The third id has 16 characters in a column of 12, so it pushes the rest of its row by 4. The
  // last row has empty texts, which must still be padded.
  const std::vector<InstanceRow> rows{
      {"default", "Склад", "8dot3bukh", ServiceState::running},
      {"shop", long_name, "8dot3upravlavto2", ServiceState::stopped},
      {"очень-длинный-id", "?", "?", ServiceState::not_installed},
      {"p", "Пауза", "8dot3bukhbitappetitresto3", ServiceState::paused},
      {"u", "", "", ServiceState::unknown},
  };
  // These rows repeat the ones above with labels and marks written out: running alone gets the
  // check mark, and paused and unknown share the cross with stopped.
  const std::string table = python_table(Json::parse(R"([
      ["default", "Склад", "работает", "✓", "8dot3bukh"],
      ["shop", "Бухгалтерия ООО Ромашка Москва", "остановлен", "✗", "8dot3upravlavto2"],
      ["очень-длинный-id", "?", "не установлен", "✗", "?"],
      ["p", "Пауза", "на паузе", "✗", "8dot3bukhbitappetitresto3"],
      ["u", "", "unknown", "✗", ""]])"),
                                           14);  // "не установлен" and a blank
  const std::string expected = logo_screen() + kRule70 + "\n  TAVIX — Подключения\n" + kRule70 + "\n\n" + table +
                               "\n  Версия: 1.6.7\n" + kRule70 + "\n";
  EXPECT_EQ(list_screen(rows), expected);

  // The long name pushes the status column 6 characters to the right.
  const std::string screen = list_screen(rows);
  // Returns the full line around the first place the needle occurs; on the first line rfind gives
  // npos, and adding 1 wraps it to 0.
  const auto line_of = [&](const std::string& needle) {
    const auto at = screen.find(needle);
    const auto start = screen.rfind('\n', at) + 1;
    return screen.substr(start, screen.find('\n', at) - start);
  };
  const std::string short_line = line_of("Склад");
  const std::string long_line = line_of(long_name);
  // Counts characters, not bytes, before the mark, since Cyrillic letters take two bytes each in
  // UTF-8.
  const auto column = [](const std::string& line, const std::string& mark) {
    return common::utf8_length(line.substr(0, line.find(mark)));
  };
  // Indent, number, id and name columns: the mark stands after 42 characters, and in the long row
  // after 48.
  EXPECT_EQ(column(short_line, "✓"), 2u + 4 + 12 + 24);
  EXPECT_EQ(column(long_line, "✗"), column(short_line, "✓") + 6);
}

TEST(InfoCommandsTest, EveryStatusLabelIsSeparatedFromTheErpColumn) {
  // Off Windows every row reads "не установлен": the widest label must not run into the ERP.
  for (const ServiceState status : {ServiceState::running, ServiceState::stopped, ServiceState::not_installed,
                                    ServiceState::paused, ServiceState::unknown}) {
    SCOPED_TRACE(service::service_state_text(status));
    // The second row is always running, with a short label and a Latin id, so a width worked out
    // per row or in bytes would put the two ERP values in different places.
    const std::string screen =
        list_screen({{"склад-1", "Склад", "8dot3bukh", status}, {"b", "B", "erp2", ServiceState::running}});
    EXPECT_NE(screen.find(list_status_label(status) + " "), std::string::npos) << screen;
    EXPECT_EQ(screen.find(list_status_label(status) + "8dot3bukh"), std::string::npos) << screen;
    // The ERP column starts at the same place in both rows and under its heading.
    const auto erp_column = [&](const std::string& needle) {
      // Characters between the start of the needle's line and the needle itself. The search is
      // case-sensitive, so "ERP" does not match the value "erp2".
      const auto at = screen.find(needle);
      return common::utf8_length(screen.substr(screen.rfind('\n', at) + 1, at - screen.rfind('\n', at) - 1));
    };
    EXPECT_EQ(erp_column("8dot3bukh"), erp_column("erp2"));
    EXPECT_EQ(erp_column("8dot3bukh"), erp_column("ERP"));
  }
  // With labels that fit, the table is the one of the fixed widths.
  const std::string fitting =
      list_screen({{"a", "A", "e", ServiceState::running}, {"b", "B", "f", ServiceState::paused}});
  EXPECT_NE(fitting.find(python_table(Json::parse(R"([["a", "A", "работает", "✓", "e"], ["b", "B", "на паузе", "✗", "f"]])"))),
            std::string::npos)
      << fitting;
}

TEST(InfoCommandsTest, RowsTakeQuestionMarksForWhatTheRecordLacks) {
  const Json record = Json::parse(R"({"display_name": "Склад", "erp_type": "8dot3bukh", "connection_id": "c"})");
  struct Case {
    std::optional<Json> record;
    std::string name;
    std::string erp;
  };
  // A missing record and a missing key both give a question mark, while a name stored as an empty
  // string stays empty.
  const std::vector<Case> cases{
      {record, "Склад", "8dot3bukh"},
      {std::nullopt, "?", "?"},
      {Json::object(), "?", "?"},
      {Json::parse(R"({"display_name": ""})"), "", "?"},
  };
  for (const Case& c : cases) {
    const InstanceRow row = make_instance_row("id", c.record, ServiceState::stopped);
    EXPECT_EQ(row.instance_id, "id");
    EXPECT_EQ(row.display_name, c.name);
    EXPECT_EQ(row.erp_type, c.erp);
    EXPECT_EQ(row.status, ServiceState::stopped);
  }
}

TEST(InfoCommandsTest, StatusLabels) {
  struct Case {
    ServiceState status;
    const char* list;
    const char* screen;
  };
  // The two label functions are not interchangeable. The list prints its mark separately, so its
  // labels have none, while the status screen carries the mark inside the label for running and
  // stopped. Paused is translated in the list but stays "paused" on the status screen.
  const std::vector<Case> cases{
      {ServiceState::running, "работает", "✓ работает"},
      {ServiceState::stopped, "остановлен", "✗ остановлен"},
      {ServiceState::not_installed, "не установлен", "не установлен"},
      {ServiceState::paused, "на паузе", "paused"},
      {ServiceState::unknown, "unknown", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    EXPECT_EQ(list_status_label(c.status), c.list);
    EXPECT_EQ(status_screen_label(c.status), c.screen);
  }
}

TEST(InfoCommandsTest, StatusScreenOfAKnownInstance) {
  // The connection id has 16 characters and is cut to its first 12. The token is in the record but
  // has no line on the screen.
  const Json record = Json::parse(R"({"token": "t", "connection_id": "0123456789abcdef", "display_name": "Склад",
                                      "erp_type": "8dot3bukh", "user_mode": "multi"})");
  EXPECT_EQ(status_screen("sklad", record, ServiceState::running),
            "  Экземпляр: sklad\n"
            "  Имя: Склад\n"
            "  Статус: ✓ работает\n"
            "  Connection ID: 0123456789ab...\n"
            "  ERP: 8dot3bukh\n"
            "  Режим: multi\n"
            "  Версия: 1.6.7\n");
}

TEST(InfoCommandsTest, StatusScreenFallbacks) {
  struct Case {
    const char* record;
    ServiceState status;
    std::vector<const char*> lines;  // Имя, Статус, Connection ID, ERP, Режим lines
  };
  // The dots follow the connection id whatever its length: 8 characters are shown whole, a missing
  // id gives "?..." and an empty one just "...". The Cyrillic id is cut after 12 characters, the
  // hyphen being the twelfth, so a cut by bytes would fail here. A record without a user mode
  // reads as single.
  const std::vector<Case> cases{
      {R"({"connection_id": "abcdefgh"})", ServiceState::paused,
       {"  Имя: ?", "  Статус: paused", "  Connection ID: abcdefgh...", "  ERP: ?", "  Режим: single"}},
      {R"({"display_name": "x"})", ServiceState::not_installed,
       {"  Имя: x", "  Статус: не установлен", "  Connection ID: ?...", "  ERP: ?", "  Режим: single"}},
      {R"({"connection_id": "подключение-номер-1", "user_mode": "noauth"})", ServiceState::stopped,
       {"  Имя: ?", "  Статус: ✗ остановлен", "  Connection ID: подключение-...", "  ERP: ?", "  Режим: noauth"}},
      {R"({"connection_id": ""})", ServiceState::unknown,
       {"  Имя: ?", "  Статус: unknown", "  Connection ID: ...", "  ERP: ?", "  Режим: single"}},
  };
  for (const Case& c : cases) {
    std::string expected = "  Экземпляр: i\n";
    for (const char* line : c.lines) expected += std::string(line) + "\n";
    expected += "  Версия: 1.6.7\n";
    EXPECT_EQ(status_screen("i", Json::parse(c.record), c.status), expected) << c.record;
  }
  // Unlike the screens, this line comes without a line end.
  EXPECT_EQ(instance_not_found_line("нет"), "  ✗ Экземпляр 'нет' не найден");
}

TEST(InfoCommandsTest, CommandsScreen) {
  // Blanks and line breaks inside the raw strings are part of the expected text, so they must not
  // be re-indented with the code.
  const std::string expected = logo_screen() + kRule70 + "\n" + R"(  TAVIX MCP — Команды
)" + kRule70 + "\n" + R"(
  Управление подключениями:
    --activate              Подключить новую базу 1С (мастер)
    --deactivate {id}       Отключить базу и удалить конфигурацию
    --reconfigure {id}      Изменить настройки подключения
    --list                  Список всех подключений и статусов

  Управление службами:
    --start {id}            Запустить службу
    --stop {id}             Остановить службу
    --restart {id}          Перезапустить службу
    --stop-all              Остановить все службы
    --start-all             Запустить все остановленные службы
    --restart-all           Перезапустить все работающие службы

  Обновление:
    --update                Загрузить последнюю версию и перезапустить

  Диагностика:
    --status {id}           Показать статус экземпляра
    --test {id}             Проверить подключение к 1С

  Прочее:
    --install               Установка/обновление бинарного файла
    --version               Показать версию
    --commands              Показать эту справку

  Версия: 1.6.7
)" + kRule70 + "\n";
  EXPECT_EQ(commands_screen(), expected);
}

TEST(InfoCommandsTest, VersionAndInstallScreens) {
  EXPECT_EQ(version_line(), "tavix-mcp v1.6.7\n");
  // Directory and address are passed in and shown unchanged. This screen uses the rule of 56, not
  // the 70 of the list and the command help.
  EXPECT_EQ(install_screen("/home/оператор/.mcp-client", "https://api.example/tunnel"),
            logo_screen() + kRule56 + "\n  Установка\n" + kRule56 +
                "\n\n"
                "  ✓ Версия: 1.6.7\n"
                "  ✓ Директория данных: /home/оператор/.mcp-client\n"
                "  ✓ Сервис активации: https://api.example/tunnel\n"
                "\n"
                "  Для подключения базы 1С выполните:\n"
                "    tavix-mcp --activate\n"
                "\n" +
                kRule56 + "\n");
}

}  // namespace
}  // namespace tavix::cli
