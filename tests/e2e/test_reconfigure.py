"""--reconfigure ID: every setting with its stored value kept on an empty answer, the
refusals, and the record written back in place."""

import json
import os

import pytest

import standins

RULE = "═" * 56
MENU = ["  Режим пользователей:",
        "    [1] Без аутентификации (noauth) — для баз 1С без пользователей",
        "    [2] Один пользователь (single)",
        "    [3] Несколько пользователей (multi)"]
TYPES = "8dot3bukh, 8dot3bukhbitappetitresto3, 8dot3upravlavto2"


@pytest.fixture
def reconfigure(binary, base_env, dirs):
    def _run(instance_id, answers):
        return standins.run_command(binary, ["--reconfigure", instance_id], base_env, dirs.work, answers)
    return _run


def store(dirs, instance_id="buh", **fields):
    record = standins.make_full_record(instance_id, **fields)
    standins.write_encrypted_record(dirs.config, record, instance_id)
    return record


def enc_bytes(dirs, instance_id="buh"):
    with open(standins.enc_record_path(dirs.config, instance_id), "rb") as f:
        return f.read()


def stored(dirs, instance_id="buh"):
    return json.loads(standins.read_encrypted_record_text(dirs.config, instance_id))


def test_empty_answers_keep_the_record_byte_for_byte(reconfigure, dirs, onec):
    store(dirs, onec_url=onec.base_url, onec_username="Иванов", onec_password="secret pw", admin_port=8090)
    before = standins.read_encrypted_record_text(dirs.config, "buh")
    run = reconfigure("buh", [""] * 7)
    assert run.returncode == 0, run.stderr
    body = run.stdout.split("v1.6.7\n\n", 1)[1]
    assert body == "\n".join([
        RULE, "  TAVIX — Перенастройка: buh", RULE, "  Подключение: Бухгалтерия (стенд) (conn-7f3...)", "",
        "  URL базы 1С [%s]: " % onec.base_url,
        "  Текущий тип конфигурации: 8dot3bukh", "  Допустимые: " + TYPES,
        "  Тип конфигурации 1С [8dot3bukh]: "] + MENU + [
        "  Выбор [2]: ",
        "  Имя пользователя 1С [Иванов]:   Пароль 1С:   Проверка подключения к 1С...", "  ✓ Подключение успешно", "",
        "  Корневой URL HTTP-сервиса 1С [mcp]: ",
        "  Отображаемое имя [Бухгалтерия (стенд)]: ",
        "  ✓ Конфигурация обновлена (зашифрована)", "",
        RULE, "  Подключение: Бухгалтерия (стенд)", "  URL: " + onec.base_url, "  Режим: single", "  ERP: 8dot3bukh",
        RULE, ""])
    assert standins.read_encrypted_record_text(dirs.config, "buh") == before
    assert onec.health_requests == 1
    assert "secret pw" not in run.stdout


def test_new_values_are_written_in_place_and_missing_keys_appended(reconfigure, dirs, onec):
    record = store(dirs, onec_url="http://old.example", user_mode="noauth")
    del record["onec_service_root"]
    standins.write_encrypted_record(dirs.config, record, "buh")
    run = reconfigure("buh", [onec.base_url + " ", " 8DOT3UPRAVLAVTO2", "1", " /root/ ", " Склад "])
    assert run.returncode == 0, run.stderr
    after = stored(dirs)
    assert list(after) == [k for k in record] + ["onec_service_root"]
    assert (after["onec_url"], after["erp_type"], after["user_mode"]) == (onec.base_url, "8dot3upravlavto2", "noauth")
    assert (after["onec_service_root"], after["display_name"]) == ("/root/", "Склад")
    assert after["token"] == record["token"] and after["keep_warm"] is False
    assert onec.health_requests == 0
    assert run.stdout.endswith("\n".join(["  URL: " + onec.base_url, "  Режим: noauth", "  ERP: 8dot3upravlavto2",
                                          RULE, ""]))


@pytest.mark.parametrize("answers,line", [
    (["", "8dot3zup"], "  ✗ Неверный тип. Допустимые: " + TYPES),
    (["", "", "", "", "pw", "нет"], "  Продолжить всё равно? [д/Н]: "),
    (["", "", "3", "", "", "80x"], None),
    (["", ""], None),
])
def test_refusals_and_failures_write_nothing(reconfigure, dirs, lt, answers, line):
    onec = standins.StandIn1C(lt).start()
    onec.health_status = 503
    try:
        store(dirs, onec_url=onec.base_url, onec_username="u", onec_password="p")
        before = enc_bytes(dirs)
        run = reconfigure("buh", answers)
    finally:
        onec.stop()
    assert enc_bytes(dirs) == before
    if line is None:
        assert run.returncode == 1
        assert run.stderr.startswith("Ошибка: ") and run.stderr.endswith("\n") and run.stderr.count("Ошибка") == 1
    else:
        assert run.returncode == 0
        assert run.stdout.endswith(line + "\n") or run.stdout.endswith(line)


def test_single_to_multi_clears_the_credentials_and_asks_the_port(reconfigure, dirs, onec):
    store(dirs, onec_url=onec.base_url, onec_username="u", onec_password="p")
    store(dirs, "taken", admin_port=8088)
    run = reconfigure("buh", ["", "", "3", "", "", ""])
    assert run.returncode == 0, run.stderr
    assert "  Порт Admin UI [8089]: " in run.stdout
    after = stored(dirs)
    assert (after["user_mode"], after["onec_username"], after["onec_password"]) == ("multi", "", "")
    assert after["admin_port"] == 8089
    assert onec.health_requests == 0
    assert "  Admin UI: http://127.0.0.1:8089\n" in run.stdout


# A stored port nobody can listen on (older set-ups stored ports unchecked) counts as no
# port: the proposal is the next free one, and an empty answer stores that.
@pytest.mark.parametrize("stored_port", [99999, -1, "порт"])
@pytest.mark.parametrize("mode_answer", ["", "3"])
def test_an_unusable_stored_port_is_replaced_by_the_next_free_one(reconfigure, dirs, onec, stored_port, mode_answer):
    store(dirs, onec_url=onec.base_url, user_mode="multi" if mode_answer == "" else "single",
          onec_username="u", onec_password="p", admin_port=stored_port)
    store(dirs, "taken", admin_port=8088)
    run = reconfigure("buh", ["", "", mode_answer, "", "", ""])
    assert run.returncode == 0, run.stderr
    assert "  Порт Admin UI [8089]: " in run.stdout
    assert stored(dirs)["admin_port"] == 8089
    assert "  Admin UI: http://127.0.0.1:8089\n" in run.stdout


# Ports outside 1-65535 are refused like an answer that is no number; the stored port stays.
@pytest.mark.parametrize("port", ["0", "-1", "65536", "порт"])
def test_a_port_outside_1_to_65535_ends_with_status_1_and_writes_nothing(reconfigure, dirs, onec, port):
    store(dirs, onec_url=onec.base_url, user_mode="multi", admin_port=9000)
    before = enc_bytes(dirs)
    run = reconfigure("buh", ["", "", "", "", "", port])
    assert run.returncode == 1
    assert run.stderr.startswith("Ошибка: ") and run.stderr.count("\n") == 1
    assert "  Порт Admin UI [9000]: " in run.stdout
    assert enc_bytes(dirs) == before


def test_multi_to_single_needs_a_user_name(reconfigure, dirs, onec):
    store(dirs, onec_url=onec.base_url, user_mode="multi")
    before = enc_bytes(dirs)
    run = reconfigure("buh", ["", "", "2", ""])
    assert run.stdout.endswith("  Имя пользователя 1С [не задан]:   ✗ Имя пользователя обязательно для режима single\n")
    assert "Пароль" not in run.stdout
    assert enc_bytes(dirs) == before


def test_a_new_user_name_with_an_empty_password_keeps_the_stored_password(reconfigure, dirs, onec):
    store(dirs, onec_url=onec.base_url, onec_username="old", onec_password="kept")
    run = reconfigure("buh", ["", "", "", "new", "", "", ""])
    assert run.returncode == 0, run.stderr
    after = stored(dirs)
    assert (after["onec_username"], after["onec_password"]) == ("new", "kept")


@pytest.mark.parametrize("stored_mode,answer,result,shown", [
    ("noauth", "7", "noauth", "1"), ("multi", "", "multi", "3"), ("weird", "", "single", "2"),
    ("weird", "x", "weird", "2"), ("single", "1", "noauth", "2")])
def test_the_user_mode_answer(reconfigure, dirs, onec, stored_mode, answer, result, shown):
    store(dirs, onec_url=onec.base_url, user_mode=stored_mode, onec_username="u", onec_password="p",
          admin_port=8100)
    answers = ["", "", answer] + (["", ""] if result == "single" else []) + ["", ""] + (
        [""] if result == "multi" else [])
    run = reconfigure("buh", answers)
    assert run.returncode == 0, run.stderr
    assert "  Выбор [%s]: " % shown in run.stdout
    assert stored(dirs)["user_mode"] == result
    assert "  Режим: %s\n" % result in run.stdout


def test_a_plain_only_instance_is_written_as_an_encrypted_record(reconfigure, dirs, onec):
    path, record = standins.write_record(dirs.config, "plain", erp_type="")
    with open(path, "rb") as f:
        plain_before = f.read()
    run = reconfigure("plain", ["", onec.base_url, "", "", "", "", ""])
    assert "  URL базы 1С [не задан]:   ✗ URL обязателен\n" in run.stdout
    run = reconfigure("plain", [onec.base_url, "", "1", "", ""])
    assert run.returncode == 0, run.stderr
    assert "  Текущий тип конфигурации: не задан\n" in run.stdout
    assert "  Тип конфигурации 1С []: " in run.stdout
    after = stored(dirs, "plain")
    assert list(after) == standins.RECORD_KEYS + ["onec_url", "user_mode", "onec_username", "onec_password",
                                                  "onec_service_root"]
    assert after["erp_type"] == "" and after["onec_service_root"] == "mcp"
    with open(path, "rb") as f:
        assert f.read() == plain_before


def test_unknown_and_refused_ids(reconfigure):
    run = reconfigure("nobody", [])
    assert (run.returncode, run.stdout.split("v1.6.7\n\n", 1)[1]) == (0, "  ✗ Экземпляр 'nobody' не найден\n")
    run = reconfigure("a/b", [])
    assert (run.returncode, run.stdout) == (0, "  ✗ Недопустимый ID экземпляра: a/b\n")


def test_on_a_terminal_the_new_password_is_not_shown(binary, base_env, dirs, onec):
    store(dirs, onec_url=onec.base_url, onec_username="Иванов", onec_password="old pw")
    password = "новый пароль 1С 42"
    term = standins.TerminalCommand(binary, ["--reconfigure", "buh"], base_env, dirs.work)
    try:
        term.answer("  URL базы 1С [%s]: " % onec.base_url, "")
        term.answer("  Тип конфигурации 1С [8dot3bukh]: ", "")
        term.answer("  Выбор [2]: ", "")
        term.answer("  Имя пользователя 1С [Иванов]: ", "")
        password_unechoed = term.answer_secret("  Пароль 1С: ", password)
        term.answer("  Корневой URL HTTP-сервиса 1С [mcp]: ", "")
        term.answer("  Отображаемое имя [Бухгалтерия (стенд)]: ", "Склад")
        status, err = term.finish()
        echo_restored = term.echo_on()
    finally:
        term.close()
    shown = term.shown
    assert status == 0, err
    # The answer typed after the password is shown, so an echo of the password would be too.
    assert "  Отображаемое имя [Бухгалтерия (стенд)]: Склад\r\n" in shown, shown
    assert password not in shown, shown
    assert (password_unechoed, echo_restored) == (True, True)
    assert onec.health_auth == [standins.basic_auth("Иванов", password)]
    assert (stored(dirs)["onec_password"], stored(dirs)["display_name"]) == (password, "Склад")
