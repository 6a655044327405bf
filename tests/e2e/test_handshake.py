"""The upgrade request, the hello frame and the HMAC challenge as the relay sees them."""

import datetime
import hashlib
import hmac
import json

import pytest


def hello_text(instance_id, user_mode, connection_id):
    # Members in the client's order; json.dumps escapes every non-ASCII character.
    hello = {"type": "hello", "client": "1c-tunnel", "version": "2.4.0", "instance_id": instance_id,
             "user_mode": user_mode}
    if connection_id:
        hello["connection_id"] = connection_id
    return json.dumps(hello)


@pytest.mark.parametrize("token,connection_id", [
    ("tok-Abc.123", "conn-42"),
    ("", "conn-42"),
    ("tok-Abc.123", ""),
    ("", ""),
])
def test_upgrade_headers_and_hello(session, token, connection_id):
    c, conn, hello = session(token=token, connection_id=connection_id)
    assert conn.header("Authorization") == (["Bearer " + token] if token else [])
    assert conn.header("X-Connection-Id") == ([connection_id] if connection_id else [])
    if token and connection_id:
        names = [k.lower() for k, _ in conn.headers]
        assert names.index("authorization") < names.index("x-connection-id")
    assert hello == hello_text("default", "noauth", connection_id)
    assert c.terminate() == 0


def test_hello_escapes_non_ascii_instance_id(session):
    # The connection id also goes into an upgrade header, so it is ASCII; the instance id is not.
    c, conn, hello = session(env_extra={"MCP_INSTANCE_ID": "Склад-Ёлка"}, instance_id="Склад-Ёлка",
                             connection_id="conn-1")
    assert hello.isascii()
    assert "\\u0421\\u043a\\u043b\\u0430\\u0434-\\u0401" in hello
    assert hello == hello_text("Склад-Ёлка", "noauth", "conn-1")
    assert c.terminate() == 0


def test_hello_carries_single_user_mode(session, onec):
    c, conn, hello = session(env_extra={"MCP_USER_MODE": "single", "MCP_ONEC_USERNAME": "Бухгалтер",
                                        "MCP_ONEC_PASSWORD": "пароль"})
    assert json.loads(hello)["user_mode"] == "single"
    assert c.terminate() == 0


def expected_signature(secret, nonce, connection_id, timestamp):
    return hmac.new(secret.encode(), (nonce + connection_id + timestamp).encode(), hashlib.sha256).hexdigest()


@pytest.mark.parametrize("secret,nonce", [
    ("s3cr3t-connection-secret", "b5f0c3a1d2e4"),
    ("секрет-соединения", "одноразовое-число"),
])
def test_challenge_is_answered_with_hmac(session, secret, nonce):
    c, conn, hello = session(connection_secret=secret, connection_id="conn-9")
    conn.send_json({"type": "challenge", "nonce": nonce, "server_time": "ignored"})
    raw = conn.recv()
    answer = json.loads(raw)
    assert list(answer) == ["type", "signature", "timestamp"]
    assert answer["type"] == "challenge_response"
    stamp = answer["timestamp"]
    parsed = datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%SZ")
    assert len(stamp) == 20
    now = datetime.datetime.utcnow()
    assert abs((now - parsed).total_seconds()) < 3600, "the stamp is UTC"
    assert answer["signature"] == expected_signature(secret, nonce, "conn-9", stamp)
    assert raw == json.dumps({"type": "challenge_response", "signature": answer["signature"], "timestamp": stamp})
    c.wait_for("Challenge-response отправлен")
    # The frame loop runs after the answer.
    conn.send_json({"type": "ping"})
    assert conn.recv() == '{"type": "pong"}'
    assert c.terminate() == 0


def test_challenge_signature_uses_empty_connection_id(session):
    c, conn, hello = session(connection_secret="k", connection_id="")
    conn.send_json({"type": "challenge", "nonce": "n1"})
    answer = conn.recv_json()
    assert answer["signature"] == expected_signature("k", "n1", "", answer["timestamp"])
    assert c.terminate() == 0


def test_without_secret_a_challenge_is_an_unknown_frame(session):
    c, conn, hello = session(connection_secret="")
    conn.send_json({"type": "challenge", "nonce": "n1"})
    conn.send_json({"type": "ping"})
    assert conn.recv() == '{"type": "pong"}', "no challenge_response is sent without a secret"
    c.wait_for("Неизвестный тип сообщения: challenge")
    assert ("tunnel_client", "WARNING", "Неизвестный тип сообщения: challenge") in c.records()
    assert "Challenge-response отправлен" not in c.stdout
    assert c.terminate() == 0


def test_with_secret_a_first_frame_of_another_type_is_dispatched(session):
    c, conn, hello = session(connection_secret="k")
    conn.send_json({"type": "ping", "extra": [1, 2]})
    assert conn.recv() == '{"type": "pong"}'
    # A challenge arriving later is an ordinary (unknown) frame.
    conn.send_json({"type": "challenge", "nonce": "late"})
    conn.send_json({"type": "ping"})
    assert conn.recv() == '{"type": "pong"}'
    c.wait_for("Неизвестный тип сообщения: challenge")
    assert "Challenge-response отправлен" not in c.stdout
    assert c.terminate() == 0


def test_challenge_without_nonce_is_a_failed_dial(session, relay):
    c, conn, hello = session(connection_secret="k")
    conn.send_json({"type": "challenge"})
    assert conn.wait_closed()[0] == 1000, "the client closes the connection it gave up on"
    c.wait_for("Ошибка туннеля: ")
    again = relay.next_connection()
    assert again.recv() == hello
    assert c.terminate() == 0


def test_no_challenge_within_30_seconds_is_a_counted_failed_dial(session, relay):
    # The one slow test: the challenge wait is 30 s and no setting shortens it.
    c, conn, hello = session(connection_secret="k")
    assert conn.wait_closed(timeout=45)[0] == 1000
    c.wait_for("Ошибка туннеля: TimeoutError: ")
    assert ("tunnel_client", "ERROR", "Ошибка туннеля: TimeoutError: ") in c.records()
    again = relay.next_connection()
    assert again.recv() == hello
    assert c.terminate() == 0
