"""Service-mode start (--instance ID): from the stored record to the relay and back, the
refusals, the completion from a legacy .env file and the instance log."""

import fcntl
import json
import os
import signal

import pytest

import standins

BOM = b"\xef\xbb\xbf"
LIMIT = 10485760


def settings_1c(onec, **overrides):
    data = {"onec_url": onec.base_url, "onec_username": "", "onec_password": "", "onec_service_root": "mcp",
            "user_mode": "noauth", "keep_warm": False}
    data.update(overrides)
    return data


def log_path(dirs, instance_id):
    return os.path.join(dirs.config, instance_id, "logs", "client.log")


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def log_lines(dirs, instance_id):
    data = read_bytes(log_path(dirs, instance_id))
    assert data.startswith(BOM) and data.count(BOM) == 1
    return data[len(BOM):].decode("utf-8").splitlines()


def rpc_round_trip(conn):
    request = {"jsonrpc": "2.0", "id": 7, "method": "tools/list"}
    conn.send_json({"type": "rpc", "request_id": "r-1", "request": request})
    answer = conn.recv_json()
    assert answer["request_id"] == "r-1"
    assert answer["response"] == {"jsonrpc": "2.0", "id": 7, "result": {"tools": standins.MCP_TOOLS}}


def test_starts_from_an_encrypted_record_written_by_python(dirs, base_env, relay, onec, start_connector):
    pool = [{"url": relay.url(), "kind": "primary", "weight": 1}]
    record = standins.make_record(instance_id="another-id", tunnel_pool=pool,
                                  activation_url="http://127.0.0.1:9/tunnel")
    record.update(settings_1c(onec))
    standins.write_encrypted_record(dirs.config, record, "inst-1")
    # The exported record settings win over the inherited environment and a .env file.
    env = dict(base_env, MCP_ONEC_URL="http://127.0.0.1:1/wrong", MCP_INSTANCE_ID="wrong",
               MCP_LOG_LEVEL="DEBUG")
    with open(os.path.join(dirs.work, ".env"), "w", encoding="utf-8") as f:
        f.write("MCP_USER_MODE=single\nMCP_ONEC_URL=http://127.0.0.1:2/also-wrong\n")

    c = start_connector(env, ["--instance", "inst-1"])
    conn = relay.next_connection()
    hello = json.loads(conn.recv())
    assert hello["type"] == "hello" and hello["instance_id"] == "inst-1"
    assert conn.header("Authorization") == ["Bearer relay-token-1"]
    rpc_round_trip(conn)
    assert c.terminate() == 0
    assert c.stderr == ""

    lines = log_lines(dirs, "inst-1")
    for line in lines:
        assert standins.LOG_LINE.match(line), line
    assert lines[0].endswith(" - __main__ - INFO - Запуск экземпляра: inst-1")
    assert lines[-1].endswith(" - INFO - Завершение работы выполнено")
    assert not any(" - DEBUG - " in line for line in lines), "service mode logs at INFO whatever MCP_LOG_LEVEL says"
    assert not any("Получен сигнал завершения" in line for line in lines), "the stop signal is handled quietly"
    # Every log line also reaches standard output (the service wrapper's capture).
    for line in lines:
        assert line in c.out
    assert "поиск .env" not in c.stdout, "a record with a 1C URL is not completed"


def refusal_cases():
    def no_record(dirs):
        pass

    def no_url(dirs):
        standins.write_record(dirs.config, "inst-1")

    def single_without_user(dirs):
        record = standins.make_record(instance_id="inst-1")
        record.update({"onec_url": "http://127.0.0.1:9", "onec_username": "", "onec_password": "x",
                       "user_mode": "single"})
        standins.write_encrypted_record(dirs.config, record, "inst-1")

    def undecryptable(dirs):
        standins.write_record(dirs.config, "inst-1")
        standins.write_encrypted_record(dirs.config, standins.make_record(), "inst-1")
        os.remove(os.path.join(dirs.config, "inst-1", "key.secret"))

    again = "Выполните: tavix-mcp --reconfigure inst-1"
    return [
        pytest.param(no_record, "Конфигурация не найдена для экземпляра: inst-1", id="no-record"),
        pytest.param(undecryptable, "Конфигурация не найдена для экземпляра: inst-1", id="undecryptable"),
        pytest.param(no_url, "Отсутствует URL 1С в конфигурации и не найден .env файл. " + again, id="no-url"),
        pytest.param(single_without_user,
                     "Отсутствуют учётные данные 1С (onec_username/onec_password). " + again, id="no-user"),
    ]


@pytest.mark.parametrize("arrange,message", refusal_cases())
def test_refusals_end_with_status_1(dirs, base_env, start_connector, arrange, message):
    arrange(dirs)
    c = start_connector(base_env, ["--instance", "inst-1"])
    assert c.wait() == 1
    assert message in c.messages("ERROR", "__main__")
    assert any(line.endswith(" - __main__ - ERROR - " + message) for line in log_lines(dirs, "inst-1"))
    assert c.stderr == ""
    assert "Завершение работы выполнено" not in c.stdout, "the tunnel never started"


def listing(root, unread):
    """Every entry below `root` (links not followed) with its content, `unread` listed without it."""
    found = {}
    for top, subdirs, files in os.walk(root):
        for name in subdirs:
            found[os.path.relpath(os.path.join(top, name), root)] = "folder"
        for name in files:
            path = os.path.join(top, name)
            found[os.path.relpath(path, root)] = "file" if path == unread else read_bytes(path)
    return found


# A start refused because its folder's lock is held (here as --deactivate holds it while
# it removes the folder: a lock file it made, no process id in it) makes nothing in the
# folder; its lines reach standard output, and the instance log only where it is there.
@pytest.mark.parametrize("log_there", [True, False], ids=["log-there", "no-logs-folder"])
def test_a_refused_start_makes_nothing_in_its_folder(dirs, base_env, onec, start_connector, log_there):
    record = standins.make_record(instance_id="inst-1")
    record.update(settings_1c(onec))
    standins.write_encrypted_record(dirs.config, record, "inst-1")
    earlier = BOM + b"2020-01-01 00:00:00,000 - __main__ - INFO - earlier\n"
    if log_there:
        os.makedirs(os.path.dirname(log_path(dirs, "inst-1")))
        with open(log_path(dirs, "inst-1"), "wb") as f:
            f.write(earlier)
    lock = os.path.join(dirs.config, "inst-1", "instance.lock")
    with open(os.open(lock, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)) as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        before = listing(dirs.config, log_path(dirs, "inst-1"))
        c = start_connector(base_env, ["--instance", "inst-1"])
        assert c.wait() == 1
        assert listing(dirs.config, log_path(dirs, "inst-1")) == before
    refused = "Экземпляр 'inst-1' уже запущен другим процессом"
    assert c.records("ERROR") == [("main", "ERROR", refused)]
    assert c.records("INFO", "__main__") == [("__main__", "INFO", "Запуск экземпляра: inst-1")]
    assert c.stderr == ""
    if log_there:
        text = read_bytes(log_path(dirs, "inst-1"))
        assert text.startswith(earlier)
        assert [l.split(" - ", 1)[1] for l in text[len(earlier):].decode("utf-8").splitlines()] == [
            "__main__ - INFO - Запуск экземпляра: inst-1", "main - ERROR - " + refused]


def test_an_unsafe_id_is_refused_before_any_directory_is_made(dirs, base_env, start_connector):
    c = start_connector(base_env, ["--instance", "../escape"])
    assert c.wait() == 1
    assert c.out == ["  ✗ Недопустимый ID экземпляра: ../escape"]
    assert not os.path.exists(dirs.config)
    assert not os.path.exists(os.path.join(dirs.home, "escape"))


def test_a_plain_record_is_completed_once_from_a_legacy_env_file(dirs, base_env, relay, onec, start_connector):
    pool = [{"url": relay.url(), "kind": "primary", "weight": 1}]
    plain_path, plain = standins.write_record(dirs.config, "inst-1", tunnel_pool=pool)
    plain_before = read_bytes(plain_path)
    # In the instance's directory: a .env in the working directory would also be read by
    # the settings model, which refuses MCP_ names it does not know.
    env_file = os.path.join(dirs.config, "inst-1", ".env")
    os.makedirs(os.path.dirname(env_file))
    with open(env_file, "w", encoding="utf-8") as f:
        f.write("# earlier deployment\nMCP_ONEC_URL = \"%s\"\nMCP_USER_MODE='noauth'\nMCP_OTHER=x\n" % onec.base_url)

    c = start_connector(base_env, ["--instance", "inst-1"])
    conn = relay.next_connection()
    conn.recv()
    rpc_round_trip(conn)
    assert c.terminate() == 0
    for text in ("URL 1С отсутствует в конфигурации — поиск .env файла для миграции...",
                 "Найден .env файл: " + env_file, "Найдена конфигурация 1С в " + env_file,
                 "Конфигурация обновлена (миграция из .env)"):
        assert text in c.messages("INFO", "__main__")

    stored = json.loads(standins.read_encrypted_record_text(dirs.config, "inst-1"))
    assert list(stored) == list(plain) + ["onec_url", "user_mode"]
    assert stored == dict(plain, onec_url=onec.base_url, user_mode="noauth")
    assert read_bytes(plain_path) == plain_before, "the plain record is left as it was"

    # The next start loads the completed record and searches no more.
    os.remove(env_file)
    again = start_connector(base_env, ["--instance", "inst-1"])
    conn = relay.next_connection()
    conn.recv()
    assert again.terminate() == 0
    assert "поиск .env" not in again.stdout and "Найден .env файл" not in again.stdout


def test_the_instance_log_rotates_before_the_record_that_would_reach_the_limit(dirs, base_env, start_connector):
    path = log_path(dirs, "inst-1")
    os.makedirs(os.path.dirname(path))
    old = BOM + b"x" * (LIMIT - 60 - len(BOM) - 1) + b"\n"
    with open(path, "wb") as f:
        f.write(old)
    for n in range(1, 6):
        with open("%s.%d" % (path, n), "wb") as f:
            f.write(b"backup-%d" % n)

    c = start_connector(base_env, ["--instance", "inst-1"])
    assert c.wait() == 1
    # The first record (about 90 bytes) would pass the limit: the file rotated before it.
    assert read_bytes(path + ".1") == old
    for n in range(2, 6):
        assert read_bytes("%s.%d" % (path, n)) == b"backup-%d" % (n - 1)
    assert not os.path.exists(path + ".6")
    lines = log_lines(dirs, "inst-1")
    assert [l.split(" - ", 1)[1] for l in lines] == [
        "__main__ - INFO - Запуск экземпляра: inst-1",
        "__main__ - ERROR - Конфигурация не найдена для экземпляра: inst-1"]


def test_an_empty_id_runs_the_tunnel_mode(settings_env, relay, write_record, start_connector, dirs):
    write_record()
    c = start_connector(dict(settings_env, MCP_TUNNEL_URL=relay.url()), ["--instance", ""])
    conn = relay.next_connection()
    assert json.loads(conn.recv())["instance_id"] == "default"
    assert c.terminate() == 0
    assert "Получен сигнал завершения..." in c.messages("INFO")
    assert not os.path.exists(os.path.join(dirs.config, "default", "logs"))


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGHUP])
def test_interrupt_and_hang_up_stop_the_instance_in_order(dirs, base_env, relay, onec, start_connector, signum):
    record = standins.make_record(tunnel_pool=[{"url": relay.url(), "kind": "primary", "weight": 1}])
    record.update(settings_1c(onec))
    standins.write_encrypted_record(dirs.config, record, "inst-1")
    c = start_connector(base_env, ["--instance", "inst-1"])
    conn = relay.next_connection()
    conn.recv()
    c.proc.send_signal(signum)
    assert c.wait() == 0
    assert "Завершение работы выполнено" in c.messages("INFO")
    assert "Получен сигнал завершения..." not in c.stdout


# A record kept from an earlier set-up may hold an admin port nobody can listen on. Only
# the multi mode runs the console, so only there is it a settings error.
@pytest.mark.parametrize("mode,extra", [("single", {"onec_username": "u", "onec_password": "p"}), ("noauth", {})])
def test_a_record_with_an_unusable_admin_port_starts_where_no_console_runs(dirs, base_env, relay, onec,
                                                                          start_connector, mode, extra):
    record = standins.make_record(tunnel_pool=[{"url": relay.url(), "kind": "primary", "weight": 1}])
    record.update(settings_1c(onec, user_mode=mode, admin_port=99999, **extra))
    standins.write_encrypted_record(dirs.config, record, "inst-1")
    c = start_connector(base_env, ["--instance", "inst-1"])
    conn = relay.next_connection()
    assert json.loads(conn.recv())["type"] == "hello"
    rpc_round_trip(conn)
    assert c.terminate() == 0
    assert "Ошибка конфигурации" not in c.stdout + c.stderr


def test_a_multi_mode_record_with_an_unusable_admin_port_is_a_settings_error(dirs, base_env, start_connector, onec):
    record = standins.make_record()
    record.update(settings_1c(onec, user_mode="multi", admin_port=99999))
    standins.write_encrypted_record(dirs.config, record, "inst-1")
    c = start_connector(base_env, ["--instance", "inst-1"])
    assert c.wait() == 1
    assert "Ошибка конфигурации" in c.stdout + c.stderr
    assert "admin_port" in c.stdout + c.stderr
