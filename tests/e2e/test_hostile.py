"""Hostile input and process faults: frames built to exhaust the stack, forged log lines,
header values smuggled through a token rotation, and signals a service wrapper may send."""

import json
import signal
import subprocess

import pytest

import standins


def nested(depth, inner="1"):
    return "[" * depth + inner + "]" * depth


@pytest.mark.parametrize("frame", [
    '{"type": "rpc", "request_id": "deep", "request": {"id": 1, "method": "echo", "params": %s}}' % nested(60000),
    '{"type": "rpc", "request_id": %s, "request": {"id": 1, "method": "echo"}}' % nested(100000),
    '{"type": "rpc", "user_id": %s, "request": {"id": 1, "method": "echo"}}' % nested(100000),
    '{"type": "health", "request_id": %s}' % nested(100000, '{"a": 1}'),
    nested(100000),
], ids=["params", "request_id", "user_id", "health", "bare"])
def test_deeply_nested_frame_is_a_parse_error_and_the_connector_lives_on(session, onec, frame):
    c, conn, _ = session()
    conn.send(frame)
    c.wait_for("Ошибка парсинга JSON: document nested deeper than 512 levels")
    conn.send_json({"type": "rpc", "request_id": "after", "request": {"id": 7, "method": "tools/list"}})
    answer = conn.recv_json()
    assert answer["request_id"] == "after" and answer["response"]["id"] == 7
    assert onec.rpc_requests and all(body["method"] == "tools/list" for body, _ in onec.rpc_requests)
    assert c.terminate() == 0


def test_nesting_at_the_limit_is_still_served(session, onec):
    c, conn, _ = session()
    # frame {...} -> request {...} -> params {...} -> "deep" [...]: 4 levels around the lists
    params = {"deep": json.loads(nested(512 - 4))}
    conn.send_json({"type": "rpc", "request_id": "limit", "request": {"id": 1, "method": "echo", "params": params}})
    answer = conn.recv_json()
    assert answer["request_id"] == "limit" and "result" in answer["response"], answer["response"]
    assert onec.rpc_requests[0][0]["params"] == params
    assert c.terminate() == 0


def test_vanished_stdout_reader_and_sigpipe_do_not_end_the_connector(binary, settings_env, write_record, relay, dirs):
    write_record()
    env = dict(settings_env, MCP_TUNNEL_URL=relay.url())
    proc = subprocess.Popen([binary], env=env, cwd=dirs.work, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    try:
        conn = relay.next_connection()
        assert json.loads(conn.recv())["type"] == "hello"
        proc.stdout.close()  # the reader of standard output goes away
        conn.send_json({"type": "welcome"})  # logged: the write finds no reader
        conn.send_json({"type": "ping"})
        assert conn.recv() == '{"type": "pong"}'
        proc.send_signal(signal.SIGPIPE)
        conn.send_json({"type": "welcome"})
        conn.send_json({"type": "ping"})
        assert conn.recv() == '{"type": "pong"}'
        assert proc.poll() is None
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(standins.DEFAULT_TIMEOUT) == 0
        assert conn.wait_closed()[0] == 1000
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(5)


BAD_TOKENS = [
    "tok\r\nX-Injected: 1",
    "tok\nX-Injected: 1",
    "tok\x00en",
    "tok en",
    "токен",
    "tok\x7f",
    True,
    123,
    2 ** 64,
    {"a": 1},
    ["tok"],
]


def test_token_rotate_to_anything_but_visible_ascii_is_refused(session, relay, dirs):
    c, conn, _ = session(token="old-token")
    path = standins.record_path(dirs.config)
    with open(path, "rb") as f:
        before = f.read()
    for value in BAD_TOKENS:
        conn.send(json.dumps({"type": "token_rotate", "new_token": value, "expires_at": "soon"}))
    conn.send_json({"type": "ping"})
    assert conn.recv() == '{"type": "pong"}'
    # Each refusal is told with its reason first, then the refusal itself.
    errors = c.messages("ERROR", "tunnel_client")
    assert errors == ["Не удалось сохранить новый токен на диск: токен должен быть текстом из видимых символов ASCII",
                      "Ротация токена отклонена — не удалось сохранить на диск"] * len(BAD_TOKENS)
    with open(path, "rb") as f:
        assert f.read() == before, "nothing was stored"
    # The next upgrade carries the old token and nothing smuggled in.
    conn.close(1011)
    again = relay.next_connection()
    assert again.header("Authorization") == ["Bearer old-token"]
    assert again.header("X-Injected") == []
    # A good token after the refusals is still taken.
    again.send_json({"type": "token_rotate", "new_token": "Good.Token-2_~", "expires_at": "later"})
    c.wait_for("Токен обновлён и сохранён, новый срок: later")
    assert c.terminate() == 0


@pytest.mark.parametrize("member,value", [
    ("token", "tok\r\nX-Injected: 1"),
    ("token", "tok\x00en"),
    ("token", True),
    ("connection_id", "conn 1"),
    ("connection_id", 123),
], ids=["crlf", "nul", "bool", "space-in-id", "number-id"])
def test_stored_value_unusable_in_a_header_is_a_start_up_error(settings_env, write_record, start_connector, relay,
                                                              member, value):
    write_record(**{member: value})
    c = start_connector(dict(settings_env, MCP_TUNNEL_URL=relay.url()))
    assert c.wait() == 1
    errors = c.messages("ERROR", "main")
    assert errors and errors[0] == ("Недопустимое значение %s в сохранённой конфигурации подключения: "
                                    "допустимы только видимые символы ASCII." % member)
    assert "Перевыполните: tavix-mcp --activate" in c.stdout
    assert relay.attempts == []


def test_integers_beyond_64_bits_travel_as_the_same_digits(session, onec):
    big = 123456789012345678901234567890
    onec.rpc_reply = lambda body: standins.Reply(body={"jsonrpc": "2.0", "id": body["id"],
                                                       "result": {"echo": body["params"], "big": -big}})
    c, conn, _ = session()
    conn.send('{"type": "rpc", "request_id": 123456789012345678901234567891, '
              '"request": {"id": 1, "method": "echo", "params": {"n": 123456789012345678901234567890}}}')
    raw = conn.recv()
    assert '"request_id": 123456789012345678901234567891' in raw
    answer = json.loads(raw)
    assert onec.rpc_requests[0][0]["params"] == {"n": big}
    assert answer["response"]["result"] == {"echo": {"n": big}, "big": -big}
    assert c.terminate() == 0


def test_urls_are_logged_without_user_information(settings_env, write_record, start_connector, relay):
    secret_url = relay.url().replace("ws://", "ws://relayuser:relaypass@")
    write_record(tunnel_pool=[{"url": secret_url, "kind": "primary", "weight": 1}])
    c = start_connector(dict(settings_env))
    relay.next_connection()
    c.wait_for("Подключение к middleware: " + relay.url())
    c.wait_for("Pool: 1 туннелей, выбран " + relay.url())
    assert c.terminate() == 0
    assert "relaypass" not in c.stdout

    write_record()  # no pool: the override is shown in the summary
    c = start_connector(dict(settings_env, MCP_TUNNEL_URL=secret_url))
    relay.next_connection()
    c.wait_for("  Туннель: %s (MCP_TUNNEL_URL override)" % relay.url())
    assert c.terminate() == 0
    assert "relaypass" not in c.stdout


def test_activation_url_is_shown_without_user_information(settings_env, write_record, start_connector):
    write_record()
    c = start_connector(dict(settings_env, MCP_ACTIVATION_URL="http://actuser:actpass@127.0.0.1:9/tunnel"))
    assert c.wait() == 1
    assert "  Проверьте доступность сервиса активации: http://127.0.0.1:9/tunnel" in c.stdout
    assert "actpass" not in c.stdout


@pytest.mark.parametrize("delay,cap", [("0", "0"), ("-5", "-1"), ("0", "60")])
def test_back_off_never_waits_less_than_a_second(settings_env, write_record, start_connector, relay, delay, cap):
    write_record()
    relay.refuse_all = 502
    c = start_connector(dict(settings_env, MCP_TUNNEL_URL=relay.url(), MCP_TUNNEL_RECONNECT_DELAY=delay,
                             MCP_TUNNEL_MAX_RECONNECT_DELAY=cap))
    c.wait_for("Переподключение через", count=2)
    assert c.terminate() == 0
    waits = [line.split("Переподключение через ")[1] for line in c.out if "Переподключение через " in line]
    expected = ["1 сек...", "1 сек..."] if cap != "60" else ["1 сек...", "2 сек..."]
    assert waits[:2] == expected
    # Each wait lets at most one dial through: no busy redial loop.
    assert len(relay.attempts) <= len(waits) + 1
