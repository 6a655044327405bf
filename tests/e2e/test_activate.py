"""The new-instance wizard (--activate) driven through standard input against a stand-in 1C."""

import json
import os
import signal
import stat
import subprocess

import pytest

import standins

RULE = "═" * 56
MENU = ["  Режим пользователей:",
        "    [1] Без аутентификации (noauth) — для баз 1С без пользователей",
        "    [2] Один пользователь (single)",
        "    [3] Несколько пользователей (multi)"]
ERP_REFUSED = "  ✗ Неверный тип. Допустимые: 8dot3bukh, 8dot3bukhbitappetitresto3, 8dot3upravlavto2"


@pytest.fixture
def activate(binary, base_env, dirs):
    def _run(answers, env_extra=None):
        env = dict(base_env, **(env_extra or {}))
        return standins.run_command(binary, ["--activate"], env, dirs.work, answers)
    return _run


def stored_files(config_dir):
    found = []
    for root, _, files in os.walk(config_dir):
        found += [os.path.relpath(os.path.join(root, f), config_dir) for f in files]
    return sorted(found)


def stored(dirs, instance_id):
    return json.loads(standins.read_encrypted_record_text(dirs.config, instance_id))


def noauth_answers(url, instance_id="buh", token=None, erp="8dot3bukh"):
    return [url, erp, "1", instance_id, "", "", "", token or standins.connection_token()]


def test_a_noauth_run_prints_every_screen_line_and_stores_the_encrypted_record(activate, dirs, onec):
    token = standins.connection_token(tunnel_psk="psk-1", port=7443, activation_url="")
    run = activate([onec.base_url, "8dot3bukh", "1", "buh", "Бухгалтерия", "", "", token])
    assert run.returncode == 0, run.stderr
    body = run.stdout.split("v1.6.7\n\n", 1)[1]
    expected = "\n".join([
        RULE, "  TAVIX — Активация базы 1С", RULE, "", "",
        "  URL базы 1С (например http://localhost/buh): ",
        "  Тип конфигурации 1С:   ✓ Конфигурация принята", ""] + MENU + [
        "  Выбор: ", "",
        "  ID экземпляра (например: buh, sklad, zup): ",
        "  Отображаемое имя подключения: ",
        "  Корневой URL HTTP-сервиса 1С [mcp]: ",
        "  Поддерживать сессию 1С активной? [д/Н]: ",
        "  Токен подключения (из облачной консоли):   ✓ Конфигурация зашифрована", "",
        RULE, "  Подключение: Бухгалтерия", "  ID подключения: conn-5a1...", RULE, ""])
    assert body == expected
    assert onec.health_requests == 0, "no connection test outside single mode"

    text = standins.read_encrypted_record_text(dirs.config, "buh")
    record = json.loads(text)
    assert list(record) == standins.RECORD_KEYS + standins.SETUP_KEYS[:-1]
    assert text == json.dumps(record, ensure_ascii=False), "one-line JSON, non-ASCII as is"
    assert record["token"] == "relay-token-9" and record["connection_secret"] == "secret-9"
    assert record["connection_id"] == "conn-5a1b2c3d4e"
    assert record["tunnel_pool"] == [{"url": "wss://relay-a.example/ws/tunnel", "kind": "primary", "weight": 2}]
    assert record["tunnel_psk"] == "psk-1" and record["port"] == 7443
    assert record["activation_url"] == "https://api.tavix.example/tunnel", "the default control service"
    assert (record["instance_id"], record["erp_type"], record["display_name"]) == ("buh", "8dot3bukh", "Бухгалтерия")
    assert record["onec_url"] == onec.base_url
    assert (record["onec_username"], record["onec_password"]) == ("", "")
    assert (record["onec_service_root"], record["user_mode"], record["keep_warm"]) == ("mcp", "noauth", False)

    assert stored_files(dirs.config) == ["buh/key.secret", "config_buh.enc"], "no plain record"
    mode = stat.S_IMODE(os.stat(standins.enc_record_path(dirs.config, "buh")).st_mode)
    assert mode == 0o600
    for secret in ("relay-token-9", "secret-9", token):
        assert secret not in run.stdout and secret not in run.stderr


def test_an_empty_url_ends_before_the_erp_question_and_stores_nothing(activate, dirs):
    run = activate(["", "8dot3bukh"])
    assert run.returncode == 0
    assert run.stdout.endswith("  URL базы 1С (например http://localhost/buh):   ✗ URL обязателен\n")
    assert "Тип конфигурации" not in run.stdout
    assert stored_files(dirs.config) == []


def test_an_invalid_erp_type_is_asked_again_until_a_valid_one(activate, dirs, onec):
    run = activate([onec.base_url, "", "buh", "  8DOT3UPRAVLAVTO2 ", "1", "x", "", "", "",
                    standins.connection_token()])
    assert run.returncode == 0, run.stderr
    assert run.stdout.count(ERP_REFUSED + "\n") == 2
    assert run.stdout.count("  Тип конфигурации 1С: ") == 3
    assert stored(dirs, "x")["erp_type"] == "8dot3upravlavto2"


@pytest.mark.parametrize("choice,mode", [("1", "noauth"), ("3", "multi"), ("2", "single"), ("4", "single"),
                                         ("noauth", "single"), ("", "single")])
def test_the_user_mode_choice(activate, dirs, onec, choice, mode):
    answers = [onec.base_url, "8dot3bukh", choice]
    if mode == "single":
        answers += ["", ""]  # user name and password may be empty
    answers += ["m", "", ""]
    if mode == "multi":
        answers += [""]
    answers += ["", standins.connection_token()]
    run = activate(answers)
    assert run.returncode == 0, run.stderr
    record = stored(dirs, "m")
    assert record["user_mode"] == mode
    assert ("admin_port" in record) == (mode == "multi")
    assert onec.health_requests == (1 if mode == "single" else 0)


def test_single_mode_checks_1c_with_the_typed_credentials_and_stores_them(activate, dirs, onec):
    run = activate([onec.base_url, "8dot3bukh", "2", "Администратор", "  пароль с пробелами ", "", "", "erp/",
                    "Y", standins.connection_token()])
    assert run.returncode == 0, run.stderr
    assert "  Проверка подключения к 1С...\n  ✓ Подключение успешно\n" in run.stdout
    assert onec.health_requests == 1
    record = stored(dirs, "default")
    assert record["display_name"] == "default", "an empty display name is the instance id"
    assert (record["onec_username"], record["onec_password"]) == ("Администратор", "  пароль с пробелами ")
    assert record["onec_service_root"] == "erp/", "stored as typed"
    assert record["keep_warm"] is True
    assert "пароль" not in run.stdout


@pytest.mark.parametrize("answer,goes_on", [("Д", True), (" y ", True), ("да", False), ("yes", False), ("", False)])
def test_a_failed_connection_test_asks_whether_to_go_on(activate, dirs, onec, answer, goes_on):
    onec.health_status = 500
    run = activate([onec.base_url, "8dot3bukh", "2", "user", "pw", answer, "s", "", "", "",
                    standins.connection_token()])
    assert run.returncode == 0, run.stderr
    assert "  Проверка подключения к 1С...\n  ✗ Не удалось подключиться: " in run.stdout
    assert "500" in run.stdout.split("Не удалось подключиться: ", 1)[1].split("\n", 1)[0]
    assert "  Продолжить всё равно? [д/Н]: " in run.stdout
    assert os.path.exists(standins.enc_record_path(dirs.config, "s")) == goes_on
    if not goes_on:
        assert "ID экземпляра" not in run.stdout and stored_files(dirs.config) == []


def test_the_admin_port_proposal_skips_ports_of_stored_instances(activate, dirs, onec):
    for instance_id, port in (("a", 8088), ("b", 8090), ("c", "8089")):
        standins.write_encrypted_record(dirs.config, dict(standins.make_record(), admin_port=port), instance_id)
    standins.write_record(dirs.config, "d")  # a plain record holds no port
    run = activate([onec.base_url, "8dot3bukh", "3", "new", "", "", "", "", standins.connection_token()])
    assert run.returncode == 0, run.stderr
    assert "  Порт Admin UI [8089]: " in run.stdout, "a port stored as text blocks nothing"
    assert stored(dirs, "new")["admin_port"] == 8089
    assert "  Admin UI: http://127.0.0.1:8089\n" in run.stdout
    assert "  Существующие подключения на этой машине:\n\n    1. a — Бухгалтерия (стенд)\n" in run.stdout
    assert "    4. d — Бухгалтерия (стенд)\n\n\n" in run.stdout


def test_a_typed_port_and_the_ends_of_the_range(activate, dirs, onec):
    for instance_id, answer, port in (("p1", " 9100 ", 9100), ("low", "1", 1), ("high", "65535", 65535)):
        run = activate([onec.base_url, "8dot3bukh", "3", instance_id, "", "", answer, "", standins.connection_token()])
        assert run.returncode == 0, run.stderr
        assert stored(dirs, instance_id)["admin_port"] == port
        assert "  Admin UI: http://127.0.0.1:%d\n" % port in run.stdout


# Ports outside 1-65535 are refused like an answer that is no number.
@pytest.mark.parametrize("port", ["80a", "1.5", "-", "1__0", "0x10", "0", "-1", "65536", "99999"])
def test_a_port_that_is_no_port_ends_with_status_1_and_stores_nothing(activate, dirs, onec, port):
    run = activate([onec.base_url, "8dot3bukh", "3", "p", "", "", port, "", standins.connection_token()])
    assert run.returncode == 1
    assert run.stderr.startswith("Ошибка: ") and run.stderr.count("\n") == 1
    assert stored_files(dirs.config) == []


@pytest.mark.parametrize("answered", [1, 3, 5, 9])
def test_the_end_of_input_mid_wizard_ends_with_status_1_and_stores_nothing(activate, dirs, onec, answered):
    answers = [onec.base_url, "8dot3bukh", "2", "user", "pw", "i", "", "", "", standins.connection_token()]
    run = activate(answers[:answered])
    assert run.returncode == 1
    assert run.stderr.startswith("Ошибка: ") and run.stderr.count("\n") == 1
    assert stored_files(dirs.config) == []


@pytest.mark.parametrize("token", ["", "not a token", standins.connection_token(connection_secret=""),
                                   standins.connection_token(tunnel_pool=[]),
                                   # token and connection_id go into the relay's HTTP headers
                                   standins.connection_token(token="relay-token\r\nX-Injected: 1"),
                                   standins.connection_token(token="relay token"),
                                   standins.connection_token(connection_id="conn\n5a1b"),
                                   standins.connection_token(connection_id="соединение")])
def test_a_bad_connection_token_stores_nothing(activate, dirs, onec, token):
    run = activate(noauth_answers(onec.base_url, token=token) if token else noauth_answers(onec.base_url)[:-1] + [""])
    assert run.returncode == 0, run.stderr
    assert run.stdout.endswith("  ✗ Неверный токен подключения\n")
    assert stored_files(dirs.config) == []


def test_an_existing_id_is_replaced_only_after_a_yes(activate, dirs, onec):
    first = standins.connection_token(token="first-token")
    assert activate(noauth_answers(onec.base_url, "shop", first)).returncode == 0
    before = standins.read_encrypted_record_text(dirs.config, "shop")
    question = "  ⚠ Экземпляр 'shop' уже существует. Перезаписать? [д/Н]: "

    second = standins.connection_token(token="second-token")
    answers = noauth_answers(onec.base_url, "shop", second)
    declined = activate(answers[:4] + ["н"] + answers[4:])
    assert declined.returncode == 0
    assert declined.stdout.endswith(question)
    assert standins.read_encrypted_record_text(dirs.config, "shop") == before

    accepted = activate(answers[:4] + ["Д"] + answers[4:])
    assert accepted.returncode == 0, accepted.stderr
    assert question in accepted.stdout
    assert stored(dirs, "shop")["token"] == "second-token"

    # A plain record counts as stored too.
    standins.write_record(dirs.config, "legacy")
    run = activate(noauth_answers(onec.base_url, "legacy")[:4] + [""])
    assert run.stdout.endswith("  ⚠ Экземпляр 'legacy' уже существует. Перезаписать? [д/Н]: ")
    assert not os.path.exists(standins.enc_record_path(dirs.config, "legacy"))


def test_an_id_that_would_change_a_path_is_asked_again(activate, dirs, onec):
    run = activate([onec.base_url, "8dot3bukh", "1", "../up", "..", "a\\b", "ok", "", "", "",
                    standins.connection_token()])
    assert run.returncode == 0, run.stderr
    for bad in ("../up", "..", "a\\b"):
        assert "  ✗ Недопустимый ID экземпляра: %s\n" % bad in run.stdout
    assert stored_files(dirs.config) == ["config_ok.enc", "ok/key.secret"]
    assert not os.path.exists(os.path.join(dirs.home, "up"))


@pytest.mark.parametrize("answers,prompt", [
    ([], "  URL базы 1С (например http://localhost/buh): "),
    (["http://127.0.0.1:9", "8dot3bukh", "1", "i", "", "", ""], "  Токен подключения (из облачной консоли): "),
])
def test_ctrl_c_at_a_question_ends_with_a_report_and_stores_nothing(binary, base_env, dirs, answers, prompt):
    proc = subprocess.Popen([binary, "--activate"], env=base_env, cwd=dirs.work, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        proc.stdin.write("".join(a + "\n" for a in answers).encode("utf-8"))
        proc.stdin.flush()
        shown = b""
        while prompt.encode("utf-8") not in shown:
            chunk = os.read(proc.stdout.fileno(), 4096)
            assert chunk, "the wizard ended before asking: %r" % shown.decode("utf-8", "replace")
            shown += chunk
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=standins.DEFAULT_TIMEOUT)
    finally:
        proc.kill()
    assert proc.returncode == 1
    assert err.decode("utf-8") == "Ошибка: прервано пользователем\n"
    assert stored_files(dirs.config) == []


def test_on_a_terminal_the_password_and_the_token_are_not_shown(binary, base_env, dirs, onec):
    password = "пароль на экране 7"
    token = standins.connection_token(token="relay-token-on-a-terminal")
    term = standins.TerminalCommand(binary, ["--activate"], base_env, dirs.work)
    try:
        term.answer("  URL базы 1С (например http://localhost/buh): ", onec.base_url)
        term.answer("  Тип конфигурации 1С: ", "8dot3bukh")
        term.answer("  Выбор: ", "2")
        term.answer("  Имя пользователя 1С: ", "Бухгалтер")
        password_unechoed = term.answer_secret("  Пароль 1С: ", password)
        term.answer("  ID экземпляра (например: buh, sklad, zup): ", "tty")
        term.answer("  Отображаемое имя подключения: ", "")
        term.answer("  Корневой URL HTTP-сервиса 1С [mcp]: ", "")
        term.answer("  Поддерживать сессию 1С активной? [д/Н]: ", "")
        token_unechoed = term.answer_secret("  Токен подключения (из облачной консоли): ", token)
        status, err = term.finish()
        echo_restored = term.echo_on()
    finally:
        term.close()
    shown = term.shown
    assert status == 0, err
    # What is typed at an ordinary question is shown, so an echo of a secret would be too.
    assert "  Имя пользователя 1С: Бухгалтер\r\n" in shown, shown
    assert password not in shown, shown
    assert token not in shown, shown
    assert (password_unechoed, token_unechoed, echo_restored) == (True, True, True)
    # The secrets typed unechoed are the ones used and stored.
    assert onec.health_auth == [standins.basic_auth("Бухгалтер", password)]
    record = stored(dirs, "tty")
    assert (record["onec_password"], record["token"]) == (password, "relay-token-on-a-terminal")
    assert "  ✓ Конфигурация зашифрована\r\n" in shown
