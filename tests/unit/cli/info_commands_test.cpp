#include "cli/info_commands.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/screen.hpp"
#include "common/utf8.hpp"
#include "support/test_env.hpp"

namespace tavix::cli {
namespace {

using common::Json;

const std::string kRule70 = rule(70);
const std::string kRule56 = rule(56);

// The list table as Python's str.format lays it out (padding counts code points),
// for the rows given as JSON [[id, name, status label, mark, erp], ...].
std::string python_table(const Json& rows) {
  const auto result = test::run_python(
      "import json, sys\n"
      "rows = json.loads(sys.argv[1])\n"
      "out = []\n"
      "out.append(f\"  {'#':<4}{'ID':<12}{'Имя':<24}{'Статус':<14}ERP\")\n"
      "out.append('  ' + '─'*3 + ' ' + '─'*11 + ' ' + '─'*23 + ' ' + '─'*13 + ' ' + '─'*11)\n"
      "for i, (iid, name, label, mark, erp) in enumerate(rows, 1):\n"
      "    out.append(f'  {i:<4}{iid:<12}{name:<24}{mark} {label:<12}{erp}')\n"
      "sys.stdout.buffer.write(('\\n'.join(out) + '\\n').encode())\n",
      {rows.dump()});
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
  ASSERT_EQ(common::utf8_length(long_name), 30u);
  const std::vector<InstanceRow> rows{
      {"default", "Склад", "8dot3bukh", "running"},
      {"shop", long_name, "8dot3upravlavto2", "stopped"},
      {"очень-длинный-id", "?", "?", "not_installed"},
      {"p", "Пауза", "8dot3bukhbitappetitresto3", "paused"},
      {"u", "", "", "unknown"},
  };
  const std::string table = python_table(Json::parse(R"([
      ["default", "Склад", "работает", "✓", "8dot3bukh"],
      ["shop", "Бухгалтерия ООО Ромашка Москва", "остановлен", "✗", "8dot3upravlavto2"],
      ["очень-длинный-id", "?", "не установлен", "✗", "?"],
      ["p", "Пауза", "на паузе", "✗", "8dot3bukhbitappetitresto3"],
      ["u", "", "unknown", "✗", ""]])"));
  const std::string expected = logo_screen() + kRule70 + "\n  TAVIX — Подключения\n" + kRule70 + "\n\n" + table +
                               "\n  Версия: 1.6.7\n" + kRule70 + "\n";
  EXPECT_EQ(list_screen(rows), expected);

  // The long name pushes the status column 6 characters to the right.
  const std::string screen = list_screen(rows);
  const auto line_of = [&](const std::string& needle) {
    const auto at = screen.find(needle);
    const auto start = screen.rfind('\n', at) + 1;
    return screen.substr(start, screen.find('\n', at) - start);
  };
  const std::string short_line = line_of("Склад");
  const std::string long_line = line_of(long_name);
  const auto column = [](const std::string& line, const std::string& mark) {
    return common::utf8_length(line.substr(0, line.find(mark)));
  };
  EXPECT_EQ(column(short_line, "✓"), 2u + 4 + 12 + 24);
  EXPECT_EQ(column(long_line, "✗"), column(short_line, "✓") + 6);
}

TEST(InfoCommandsTest, RowsTakeQuestionMarksForWhatTheRecordLacks) {
  const Json record = Json::parse(R"({"display_name": "Склад", "erp_type": "8dot3bukh", "connection_id": "c"})");
  struct Case {
    std::optional<Json> record;
    std::string name;
    std::string erp;
  };
  const std::vector<Case> cases{
      {record, "Склад", "8dot3bukh"},
      {std::nullopt, "?", "?"},
      {Json::object(), "?", "?"},
      {Json::parse(R"({"display_name": ""})"), "", "?"},
  };
  for (const Case& c : cases) {
    const InstanceRow row = make_instance_row("id", c.record, "stopped");
    EXPECT_EQ(row.instance_id, "id");
    EXPECT_EQ(row.display_name, c.name);
    EXPECT_EQ(row.erp_type, c.erp);
    EXPECT_EQ(row.status, "stopped");
  }
}

TEST(InfoCommandsTest, StatusLabels) {
  struct Case {
    const char* status;
    const char* list;
    const char* screen;
  };
  const std::vector<Case> cases{
      {"running", "работает", "✓ работает"},
      {"stopped", "остановлен", "✗ остановлен"},
      {"not_installed", "не установлен", "не установлен"},
      {"paused", "на паузе", "paused"},
      {"unknown", "unknown", "unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(list_status_label(c.status), c.list);
    EXPECT_EQ(status_screen_label(c.status), c.screen);
  }
}

TEST(InfoCommandsTest, StatusScreenOfAKnownInstance) {
  const Json record = Json::parse(R"({"token": "t", "connection_id": "0123456789abcdef", "display_name": "Склад",
                                      "erp_type": "8dot3bukh", "user_mode": "multi"})");
  EXPECT_EQ(status_screen("sklad", record, "running"),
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
    const char* status;
    std::vector<const char*> lines;  // Имя, Статус, Connection ID, ERP, Режим lines
  };
  const std::vector<Case> cases{
      {R"({"connection_id": "abcdefgh"})", "paused",
       {"  Имя: ?", "  Статус: paused", "  Connection ID: abcdefgh...", "  ERP: ?", "  Режим: single"}},
      {R"({"display_name": "x"})", "not_installed",
       {"  Имя: x", "  Статус: не установлен", "  Connection ID: ?...", "  ERP: ?", "  Режим: single"}},
      {R"({"connection_id": "подключение-номер-1", "user_mode": "noauth"})", "stopped",
       {"  Имя: ?", "  Статус: ✗ остановлен", "  Connection ID: подключение-...", "  ERP: ?", "  Режим: noauth"}},
      {R"({"connection_id": ""})", "unknown",
       {"  Имя: ?", "  Статус: unknown", "  Connection ID: ...", "  ERP: ?", "  Режим: single"}},
  };
  for (const Case& c : cases) {
    std::string expected = "  Экземпляр: i\n";
    for (const char* line : c.lines) expected += std::string(line) + "\n";
    expected += "  Версия: 1.6.7\n";
    EXPECT_EQ(status_screen("i", Json::parse(c.record), c.status), expected) << c.record;
  }
  EXPECT_EQ(instance_not_found_line("нет"), "  ✗ Экземпляр 'нет' не найден");
}

TEST(InfoCommandsTest, CommandsScreen) {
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
