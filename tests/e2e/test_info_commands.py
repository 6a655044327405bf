"""The information and service commands of the real binary on this (non-Windows) system:
screens as printed to a pipe, records read from the configuration directory, and service
control answering "not installed" / failure, as it does off Windows."""

import os
import subprocess

import standins

RULE70 = "═" * 70
RULE56 = "═" * 56


def run(binary, dirs, *args):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": dirs.home, "TAVIX_CONFIG_DIR": dirs.config}
    proc = subprocess.run([binary, *args], cwd=dirs.work, env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=60)
    return proc.returncode, proc.stdout.decode("utf-8"), proc.stderr.decode("utf-8")


def check_logo(lines):
    """The logo screen's 12 lines; returns what follows it."""
    assert lines[0] == ""
    for line in lines[1:7]:
        assert len(line) == 54 and line.startswith("    ") and line[4] != " ", line
    assert lines[7:12] == ["", " " * 20 + "1C  ←→  MCP", "", " " * 20 + "v1.6.7", ""]
    return lines[12:]


def test_version_line(binary, dirs):
    assert run(binary, dirs, "--version") == (0, "tavix-mcp v1.6.7\n", "")


def test_empty_list(binary, dirs):
    code, out, err = run(binary, dirs, "--list")
    assert (code, err) == (0, "")
    assert check_logo(out.split("\n")) == ["  Нет настроенных подключений.", "  Выполните: tavix-mcp --activate", ""]


def test_list_aligns_a_long_cyrillic_name_and_lists_each_instance_once(binary, dirs):
    long_name = "Бухгалтерия ООО Ромашка Москва"
    assert len(long_name) == 30
    standins.write_record(dirs.config, "shop", display_name=long_name, erp_type="8dot3upravlavto2")
    standins.write_record(dirs.config, "default", display_name="Склад")
    # A second, unreadable form of "shop" does not make a second row.
    with open(os.path.join(dirs.config, "config_shop.enc"), "w") as f:
        f.write("not a token")
    code, out, err = run(binary, dirs, "--list")
    assert code == 0
    body = check_logo(out.split("\n"))
    expected = [RULE70, "  TAVIX — Подключения", RULE70, "",
                # Off Windows every status is "не установлен": its column widens to keep a blank.
                f"  {'#':<4}{'ID':<12}{'Имя':<24}{'Статус':<16}ERP",
                "  " + "─" * 3 + " " + "─" * 11 + " " + "─" * 23 + " " + "─" * 15 + " " + "─" * 11,
                f"  {1:<4}{'default':<12}{'Склад':<24}✗ {'не установлен':<14}8dot3bukh",
                f"  {2:<4}{'shop':<12}{'?':<24}✗ {'не установлен':<14}?",
                "", "  Версия: 1.6.7", RULE70, ""]
    assert body == expected
    assert "Не удалось расшифровать конфигурацию" in err  # the encrypted form wins and fails to open

    os.remove(os.path.join(dirs.config, "config_shop.enc"))
    code, out, _ = run(binary, dirs, "--list")
    row = [line for line in out.split("\n") if line.startswith("  2   ")][0]
    assert row == f"  {2:<4}{'shop':<12}{long_name}✗ {'не установлен':<14}8dot3upravlavto2"
    assert row.index("✗") == 2 + 4 + 12 + 24 + 6


def test_status_of_a_known_and_an_unknown_instance(binary, dirs):
    standins.write_record(dirs.config, "shop", display_name="Склад", connection_id="0123456789abcdef")
    assert run(binary, dirs, "--status", "shop") == (0, "  Экземпляр: shop\n"
                                                       "  Имя: Склад\n"
                                                       "  Статус: не установлен\n"
                                                       "  Connection ID: 0123456789ab...\n"
                                                       "  ERP: 8dot3bukh\n"
                                                       "  Режим: single\n"
                                                       "  Версия: 1.6.7\n", "")
    assert run(binary, dirs, "--status", "nobody") == (0, "  ✗ Экземпляр 'nobody' не найден\n", "")


def test_install_and_commands_screens(binary, dirs):
    code, out, err = run(binary, dirs, "--install")
    assert (code, err) == (0, "")
    assert check_logo(out.split("\n")) == [
        RULE56, "  Установка", RULE56, "", "  ✓ Версия: 1.6.7", "  ✓ Директория данных: " + dirs.config,
        "  ✓ Сервис активации: https://api.tavix.example/tunnel", "", "  Для подключения базы 1С выполните:",
        "    tavix-mcp --activate", "", RULE56, ""]
    assert not os.path.exists(dirs.config)  # it installs and creates nothing

    code, out, err = run(binary, dirs, "--comm")
    body = check_logo(out.split("\n"))
    assert (code, err) == (0, "")
    assert body[:3] == [RULE70, "  TAVIX MCP — Команды", RULE70]
    assert body[-3:] == ["  Версия: 1.6.7", RULE70, ""]
    assert "    --restart-all           Перезапустить все работающие службы" in body
    assert not any("--instance" in line for line in body)


def test_service_commands_off_windows(binary, dirs):
    assert run(binary, dirs, "--stop-all") == (0, "  Нет настроенных подключений.\n", "")
    standins.write_record(dirs.config, "shop")
    code, out, err = run(binary, dirs, "--start-all")
    assert (code, err) == (0, "")
    assert check_logo(out.split("\n")) == ["  Все установленные службы уже запущены.", ""]
    code, out, _ = run(binary, dirs, "--restart-all")
    assert check_logo(out.split("\n")) == ["  Перезапуск 0 служб...", "", "  ⊘ TavixMCP-shop — не запущена, пропуск",
                                           "", ""]
    assert run(binary, dirs, "--start", "shop") == (0, "  ✗ Не удалось запустить\n", "")
    assert run(binary, dirs, "--stop", "shop") == (0, "  ✗ Не удалось остановить\n", "")
    assert run(binary, dirs, "--restart", "ghost") == (0, "  ✗ Экземпляр 'ghost' не найден\n", "")
