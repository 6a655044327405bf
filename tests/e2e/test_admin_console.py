"""The admin console of the real binary in multi-user mode, over HTTP: the token rule, the
user road with the users file and the credential database checked on disk, refusals
(duplicate names, 422 problems, unknown routes, foreign Host, oversized bodies), the console
address kept out of the output, a taken port, and console changes seen by the tunnel."""

import http.client
import json
import os
import socket
import stat
import time

import pytest

import standins


class Answer:
    def __init__(self, response):
        self.status = response.status
        self.headers = {k.lower(): v for k, v in response.getheaders()}
        self.raw = response.read()

    def json(self):
        return json.loads(self.raw.decode("utf-8"))


class Console:
    """A running connector's console: HTTP requests with or without the token."""

    def __init__(self, connector, port, home, instance_id="default"):
        self.connector = connector
        self.port = port
        self.home = home
        self.url_file = os.path.join(standins.users_dir(home, instance_id), "admin_url")
        self.address = self._wait_for_address()
        self.token = self.address.split("?token=", 1)[1]

    def _wait_for_address(self):
        deadline = time.monotonic() + standins.DEFAULT_TIMEOUT
        while not os.path.exists(self.url_file):
            if self.connector.proc.poll() is not None:
                raise AssertionError("connector ended before it wrote %s:\n%s" % (self.url_file,
                                                                                 self.connector.describe()))
            if time.monotonic() > deadline:
                raise AssertionError("no console address in %s:\n%s" % (self.url_file, self.connector.describe()))
            time.sleep(0.05)
        with open(self.url_file, encoding="utf-8") as f:
            return f.read().strip()

    def request(self, method, path, body=None, token=True, headers=None, host=None, raw=None):
        """body: JSON value to send; raw: bytes sent as they are. token: True for the Bearer
        header with the console's token, False for none."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=standins.DEFAULT_TIMEOUT)
        try:
            conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            conn.putheader("Host", host if host is not None else "127.0.0.1:%d" % self.port)
            all_headers = dict(headers or {})
            if token:
                all_headers.setdefault("Authorization", "Bearer " + self.token)
            data = raw
            if body is not None:
                data = json.dumps(body, ensure_ascii=False).encode("utf-8")
                all_headers.setdefault("Content-Type", "application/json")
            if data is not None:
                all_headers["Content-Length"] = str(len(data))
            for name, value in all_headers.items():
                conn.putheader(name, value)
            conn.endheaders(data)
            return Answer(conn.getresponse())
        finally:
            conn.close()

    def add(self, name, login, password="pw"):
        answer = self.request("POST", "/api/users", {"display_name": name, "onec_username": login,
                                                     "onec_password": password})
        assert answer.status == 200, answer.raw
        return answer.json()["user"]

    def users_file(self):
        with open(os.path.join(os.path.dirname(self.url_file), "user_config.json"), encoding="utf-8") as f:
            return json.load(f)


def multi_settings(settings_env, port, **extra):
    return dict(settings_env, MCP_USER_MODE="multi", MCP_ADMIN_PORT=str(port), **extra)


@pytest.fixture
def multi_env(settings_env):
    """Multi-user settings on a port of this test's own, for starts whose console is not to listen."""
    return multi_settings(settings_env, standins.free_port())


@pytest.fixture
def console(settings_env, dirs, start_console):
    """A multi-user instance without users: only its console runs."""
    c, port = start_console(lambda port: (multi_settings(settings_env, port), ()))
    return Console(c, port, dirs.home)


def test_token_rule_table(console):
    t = console.token
    cases = [
        ("/api/users", None, 401),
        ("/api/users?token=" + t, None, 200),
        ("/api/users", "Bearer " + t, 200),
        ("/api/users?token=wrong", None, 401),
        ("/api/users?token=", "Bearer " + t, 200),
        ("/api/users?token=wrong", "Bearer " + t, 401),
        ("/api/users", "", 401),
        ("/api/users", "bearer " + t, 401),
        ("/api/users", "Bearer  " + t, 401),
        ("/api/users", "Bearer x", 401),
        ("/api/users", "Basic x", 401),
        ("/?token=" + t, None, 200),
        ("/", None, 401),
        ("/health", None, 200),
    ]
    for path, authorization, status in cases:
        headers = {} if authorization is None else {"Authorization": authorization}
        answer = console.request("GET", path, token=False, headers=headers)
        assert answer.status == status, (path, authorization)
        if status == 401:
            assert answer.json() == {"detail": "Неверный токен доступа"}
            assert answer.headers["content-type"] == "application/json"
    page = console.request("GET", "/?token=" + t, token=False)
    assert page.headers["content-type"] == "text/html; charset=utf-8"
    assert ("const ADMIN_TOKEN = '%s';" % t).encode() in page.raw
    assert "access-control-allow-origin" not in page.headers


def test_user_road_with_the_files_on_disk(console, dirs):
    assert console.request("GET", "/api/users").json()["users"] == []
    assert not os.path.exists(os.path.join(os.path.dirname(console.url_file), "user_config.json"))

    anna = console.add("Анна", "anna", "пароль-1")
    assert list(anna) == ["user_id", "display_name", "onec_username", "created_at", "last_used_at", "is_active"]
    assert anna["last_used_at"] is None and anna["is_active"] is True
    stored = console.users_file()
    assert stored["users"] == [anna]
    assert "пароль-1" not in json.dumps(stored, ensure_ascii=False)
    assert stat.S_IMODE(os.stat(os.path.join(os.path.dirname(console.url_file), "user_config.json")).st_mode) == 0o600
    assert standins.read_credentials(dirs.home) == {anna["user_id"]: ("anna", "пароль-1")}

    uid = anna["user_id"]
    assert console.request("GET", "/api/users/" + uid).json() == {"user": anna}
    changed = console.request("PUT", "/api/users/" + uid, {"onec_username": "anna.b", "onec_password": "новый"})
    assert changed.status == 200
    assert standins.read_credentials(dirs.home) == {uid: ("anna.b", "новый")}

    disabled = console.request("PUT", "/api/users/" + uid, {"is_active": False}).json()
    assert disabled == {"success": True, "user": dict(anna, onec_username="anna.b", is_active=False)}
    assert console.users_file()["users"][0]["is_active"] is False
    assert console.request("GET", "/api/user-ids").json() == {"user_ids": []}
    listed = console.request("GET", "/api/users").json()
    assert [u["user_id"] for u in listed["users"]] == [uid]
    assert listed["stats"]["total_users"] == 1 and listed["stats"]["inactive_users"] == 1
    assert console.request("PUT", "/api/users/" + uid, {}).json()["user"] == disabled["user"]

    assert console.request("DELETE", "/api/users/" + uid).json() == {"success": True}
    assert console.users_file()["users"] == []
    assert standins.read_credentials(dirs.home) == {}
    for method in ("DELETE", "GET"):
        answer = console.request(method, "/api/users/" + uid)
        assert (answer.status, answer.json()) == (404, {"detail": "Пользователь не найден"})


def test_duplicate_1c_name_in_other_case_also_of_a_disabled_user(console):
    ivanov = console.add("Иванов", "ivanov")
    for name, disable in (("IVANOV", False), ("Ivanov", True)):
        if disable:
            assert console.request("PUT", "/api/users/" + ivanov["user_id"], {"is_active": False}).status == 200
        answer = console.request("POST", "/api/users", {"display_name": "Другой", "onec_username": name,
                                                        "onec_password": "x"})
        assert answer.status == 400
        assert answer.json() == {"detail": "Пользователь с именем '%s' уже существует" % name}
    assert len(console.users_file()["users"]) == 1


@pytest.mark.parametrize("method, raw, content_type, problem", [
    ("POST", None, None, {"type": "missing", "loc": ["body"], "msg": "Field required", "input": None}),
    ("POST", b"[]", "application/json",
     {"type": "model_attributes_type", "loc": ["body"],
      "msg": "Input should be a valid dictionary or object to extract fields from", "input": []}),
    ("POST", b'{"display_name": 1, "onec_username": "u", "onec_password": "p"}', "application/json",
     {"type": "string_type", "loc": ["body", "display_name"], "msg": "Input should be a valid string", "input": 1}),
    ("POST", b'{"display_name": "d", "onec_username": "u"}', "application/json",
     {"type": "missing", "loc": ["body", "onec_password"], "msg": "Field required",
      "input": {"display_name": "d", "onec_username": "u"}}),
    ("POST", b'{"display_name": ', "application/json",
     {"type": "json_invalid", "loc": ["body", 17], "msg": "JSON decode error", "input": {}}),
    ("PUT", b'{"is_active": "yes"}', "application/json",
     {"type": "bool_type", "loc": ["body", "is_active"], "msg": "Input should be a valid boolean", "input": "yes"}),
    ("PUT", None, None, {"type": "missing", "loc": ["body"], "msg": "Field required", "input": None}),
])
def test_unprocessable_bodies(console, method, raw, content_type, problem):
    uid = console.add("Пользователь", "user")["user_id"]
    path = "/api/users" if method == "POST" else "/api/users/" + uid
    headers = {"Content-Type": content_type} if content_type else {}
    answer = console.request(method, path, raw=raw, headers=headers)
    assert answer.status == 422
    detail = answer.json()["detail"]
    assert len(detail) == 1
    got = dict(detail[0])
    if problem["type"] == "json_invalid":
        assert isinstance(got.pop("ctx")["error"], str)
    assert got == problem
    assert [u["user_id"] for u in console.users_file()["users"]] == [uid]


def test_unknown_routes_methods_and_foreign_hosts(console):
    for method, path, status, detail in (("GET", "/nope", 404, "Not Found"),
                                         ("PATCH", "/api/users", 405, "Method Not Allowed"),
                                         ("POST", "/health", 405, "Method Not Allowed")):
        answer = console.request(method, path)
        assert (answer.status, answer.json()) == (status, {"detail": detail}), (method, path)
    for host, status in (("evil.example", 400), ("evil.example:%d" % console.port, 400),
                         ("127.0.0.1:%d" % (console.port + 1), 400), ("localhost:%d" % console.port, 200)):
        answer = console.request("GET", "/health", host=host)
        assert answer.status == status, host
        if status == 400:
            assert answer.json() == {"detail": "Invalid host"}
    for path in ("/openapi.json", "/docs", "/redoc"):
        assert console.request("GET", path, token=False).status == 200, path
    doc = console.request("GET", "/openapi.json", token=False).json()
    assert doc["info"]["title"] == "TAVIX Admin (default)"


def test_oversized_body_is_refused_and_the_console_serves_on(console):
    big = json.dumps({"display_name": "x" * (64 * 1024), "onec_username": "u", "onec_password": "p"}).encode()
    answer = console.request("POST", "/api/users", raw=big, headers={"Content-Type": "application/json"})
    assert answer.status == 413
    assert not os.path.exists(os.path.join(os.path.dirname(console.url_file), "user_config.json"))
    assert console.request("GET", "/health").status == 200


def test_address_stays_out_of_the_output_and_its_file_goes_at_stop(console):
    c = console
    assert c.address == "http://127.0.0.1:%d?token=%s" % (c.port, c.token)
    assert len(c.token) == 32
    assert stat.S_IMODE(os.stat(c.url_file).st_mode) == 0o600
    c.connector.wait_for("  Admin UI: адрес консоли с токеном доступа записан в " + c.url_file)
    assert "Admin UI для instance_id=default запущен на http://127.0.0.1:%d" % c.port in c.connector.messages("INFO")
    assert c.token not in c.connector.stdout and c.token not in c.connector.stderr
    assert c.connector.terminate() == 0
    assert not os.path.exists(c.url_file)


def test_taken_port_ends_the_process_with_status_1(multi_env, dirs, start_connector):
    port = int(multi_env["MCP_ADMIN_PORT"])
    url_file = os.path.join(standins.users_dir(dirs.home), "admin_url")
    os.makedirs(os.path.dirname(url_file), exist_ok=True)
    other_run = "http://127.0.0.1:%d?token=of-the-console-that-runs\n" % port
    with open(url_file, "w", encoding="utf-8") as f:
        f.write(other_run)
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", port))
        taken.listen()
        c = start_connector(multi_env)
        assert c.wait() == 1
    assert ("ERROR: [Errno 98] error while attempting to bind on address ('127.0.0.1', %d): "
            "Address already in use" % port) in c.err
    assert not any(line.startswith("  Admin UI: ") for line in c.out), "no line names a file this run did not write"
    with open(url_file, encoding="utf-8") as f:
        assert f.read() == other_run, "the file of the running console is left alone"


def test_taken_port_with_users_stops_the_tunnel_in_order_with_status_1(multi_env, relay, dirs, write_record,
                                                                       start_connector):
    write_record()
    standins.write_users(dirs.home, [{"display_name": "Анна", "onec_username": "anna", "password": "1"}])
    port = int(multi_env["MCP_ADMIN_PORT"])
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", port))
        taken.listen()
        c = start_connector(dict(multi_env, MCP_TUNNEL_URL=relay.url()))
        assert c.wait() == 1
    # Reported once, by the console; the orderly end adds nothing to standard error.
    assert c.err == ["ERROR: [Errno 98] error while attempting to bind on address ('127.0.0.1', %d): "
                     "Address already in use" % port]


@pytest.mark.parametrize("port", ["0", "-1", "65536", "восемь"])
def test_an_admin_port_outside_1_to_65535_is_a_settings_error(multi_env, dirs, start_connector, port):
    c = start_connector(dict(multi_env, MCP_ADMIN_PORT=port))
    assert c.wait() == 1
    assert "Ошибка конфигурации: " in c.stdout + c.stderr
    assert "admin_port" in c.stdout + c.stderr
    assert not os.path.exists(os.path.join(standins.users_dir(dirs.home), "admin_url"))


def test_an_address_file_that_cannot_be_written_is_a_warning_and_the_console_serves(settings_env, dirs,
                                                                                     start_console):
    # A directory stands where the file would go: not even root can write the file there.
    url_file = os.path.join(standins.users_dir(dirs.home), "admin_url")
    os.makedirs(os.path.join(url_file, "in-the-way"))
    c, port = start_console(lambda port: (multi_settings(settings_env, port), ()))
    c.wait_for("Не удалось записать адрес Admin UI в " + url_file + ": ")
    warning = [m for m in c.messages("WARNING", "admin_server") if m.startswith("Не удалось записать адрес Admin UI")]
    assert len(warning) == 1 and len(warning[0]) > len("Не удалось записать адрес Admin UI в " + url_file + ": ")
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=standins.DEFAULT_TIMEOUT)
    try:
        conn.request("GET", "/health")
        assert conn.getresponse().status == 200, "the console still serves"
    finally:
        conn.close()
    assert not any("записан в" in line for line in c.out), "no claim of a written file"
    assert c.terminate() == 0
    assert os.path.isdir(os.path.join(url_file, "in-the-way"))


# Values typed into the console that try to start log lines of their own or to reach the
# terminal raw, and how the log line must show them.
HOSTILE_NAMES = [
    ("Ева\n2026-12-17 10:00:00,000 - admin_server - ERROR - FORGED", "Ева\\n2026-12-17 10:00:00,000 - admin_server - ERROR - FORGED"),
    ("Ева\r2026-12-17 10:00:00,000 - main - INFO - FORGED", "Ева\\r2026-12-17 10:00:00,000 - main - INFO - FORGED"),
    ("nul\x00FORGED", "nul\\x00FORGED"),
    ("\x1b[2J\x1b[31mFORGED", "\\x1b[2J\\x1b[31mFORGED"),
]


def test_hostile_names_through_add_edit_and_delete_never_forge_a_log_line(console):
    shown = []
    for i, (value, escaped) in enumerate(HOSTILE_NAMES):
        user = console.add(value, "login-%d-%s" % (i, value))
        assert user["display_name"] == value, "stored as typed"
        uid = user["user_id"]
        answer = console.request("PUT", "/api/users/" + uid, {"display_name": value + "2", "onec_password": "p2"})
        assert answer.status == 200, answer.raw
        assert console.request("DELETE", "/api/users/" + uid).status == 200
        shown.append((uid, escaped))
    console.connector.wait_for("Удалён пользователь: " + shown[-1][1] + "2")
    out = console.connector.out
    # Every line that holds a hostile value is one line the process wrote: a log line
    # with the value escaped, never a line of its own and never raw control characters.
    for line in out:
        assert not any(ch in line for ch in "\x00\x1b\r"), repr(line)
        if "FORGED" in line:
            assert standins.LOG_LINE.match(line), repr(line)
            assert " - user_store - INFO - " in line or " - credential_store - INFO - " in line, repr(line)
    messages = console.connector.messages("INFO")
    for i, (uid, escaped) in enumerate(shown):
        short = uid[:8] + "..."
        assert "Добавлен пользователь: %s (instance=default, user_id: %s)" % (escaped, short) in messages
        assert "Обновлён пользователь: %s2 (instance=default, user_id: %s)" % (escaped, short) in messages
        assert "Удалён пользователь: %s2 (instance=default, user_id: %s)" % (escaped, short) in messages
        assert "Added/updated user: %s (1C user: login-%d-%s)" % (uid, i, escaped) in messages


def test_the_1c_password_is_never_echoed_by_a_422(console):
    answer = console.request("POST", "/api/users", {"onec_username": "u", "onec_password": "совсем-секретно"})
    assert answer.status == 422
    assert "совсем-секретно" not in answer.raw.decode("utf-8")
    assert answer.json()["detail"][0]["input"] == {"onec_username": "u", "onec_password": "***"}


def rpc(conn, request_id, user_id):
    conn.send_json({"type": "rpc", "request_id": request_id, "user_id": user_id,
                    "request": {"jsonrpc": "2.0", "id": request_id, "method": "tools/list"}})
    return conn.recv_json()["response"]


def test_console_changes_reach_the_tunnel_on_the_next_request(settings_env, relay, onec, dirs, write_record,
                                                              start_console):
    write_record()
    (anna,) = standins.write_users(dirs.home, [{"display_name": "Анна", "onec_username": "anna", "password": "1"}])
    c, port = start_console(lambda port: (multi_settings(settings_env, port, MCP_TUNNEL_URL=relay.url()), ()),
                            restart=(relay,))
    conn = relay.next_connection()
    conn.recv()  # hello
    console = Console(c, port, dirs.home)
    assert "result" in rpc(conn, "r1", anna)

    boris = console.add("Борис", "boris", "пароль-б")["user_id"]
    assert "result" in rpc(conn, "r2", boris)
    assert onec.rpc_requests[-1][1] == standins.basic_auth("boris", "пароль-б")

    assert console.request("PUT", "/api/users/" + anna, {"onec_password": "2"}).status == 200
    assert "result" in rpc(conn, "r3", anna)
    assert onec.rpc_requests[-1][1] == standins.basic_auth("anna", "2")

    assert console.request("PUT", "/api/users/" + boris, {"is_active": False}).status == 200
    served = len(onec.rpc_requests)
    assert rpc(conn, "r4", boris) == {
        "jsonrpc": "2.0", "id": "r4",
        "error": {"code": -32001, "message": "Пользователь не найден или недоступен: " + boris[:8] + "..."}}
    assert len(onec.rpc_requests) == served
    assert c.terminate() == 0
    assert "Завершение работы выполнено" in c.messages("INFO")
