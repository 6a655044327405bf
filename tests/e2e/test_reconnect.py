"""Reconnecting: back-off spacing, which failures mark the dialled URL or count as failed
dials, and the keep-alive. Asserts on log lines and outcomes, never on elapsed time."""

import re

import pytest

RECONNECT = re.compile(r"^Переподключение через (\d+) сек\.\.\.$")

# Weights that make the first pick of a two-entry pool certain for practical purposes:
# while neither URL is marked, A is picked with odds of 1e9 to 1.
HEAVY = 1000000000


def reconnect_delays(connector):
    return [int(m.group(1)) for m in map(RECONNECT.match, connector.messages("INFO", "tunnel_client")) if m]


def two_url_pool(relay):
    return [{"url": relay.url("/ws/a"), "kind": "primary", "weight": HEAVY},
            {"url": relay.url("/ws/b"), "kind": "backup", "weight": 1}]


def test_back_off_doubles_up_to_the_cap_and_resets_after_an_open(settings_env, write_record, start_connector,
                                                                  relay):
    write_record()
    relay.refuse_next(502, 502, 502, 502)
    env = dict(settings_env, MCP_TUNNEL_URL=relay.url(), MCP_TUNNEL_RECONNECT_DELAY="1",
               MCP_TUNNEL_MAX_RECONNECT_DELAY="4")
    c = start_connector(env)
    conn = relay.next_connection(timeout=30)
    assert [a["status"] for a in relay.attempts] == [502, 502, 502, 502, 101]
    assert c.count("Ошибка туннеля (handshake HTTP 502)") == 4
    assert reconnect_delays(c) == [1, 2, 4, 4]
    conn.recv()  # hello
    conn.close(1000)
    relay.next_connection()
    assert reconnect_delays(c) == [1, 2, 4, 4, 1], "an open resets the delay"
    assert c.terminate() == 0


@pytest.mark.parametrize("status", [401, 403])
def test_401_and_403_mark_but_are_not_counted(settings_env, write_record, start_connector, relay, control,
                                              status):
    control.pool = two_url_pool(relay)
    write_record(tunnel_pool=two_url_pool(relay), activation_url=control.base_url)
    relay.refuse_all = status
    c = start_connector(settings_env)
    attempts = relay.wait_attempts(4, timeout=30)
    # Marked: after A failed the next dial went to B.
    assert [a["path"] for a in attempts[:2]] == ["/ws/a", "/ws/b"]
    # Not counted: both URLs failed, yet the control service was never asked for a new pool.
    assert control.tunnel_list_calls == []
    assert "Pool исчерпан" not in c.stdout
    assert "Ошибка туннеля" not in c.stdout, "a 401/403 refusal logs nothing"
    assert c.terminate() == 0


def test_other_refusals_are_counted_and_refresh_the_pool(settings_env, write_record, start_connector, relay,
                                                         control):
    control.pool = two_url_pool(relay)
    write_record(tunnel_pool=two_url_pool(relay), activation_url=control.base_url)
    relay.refuse_all = 502
    c = start_connector(settings_env)
    attempts = relay.wait_attempts(3, timeout=30)
    assert [a["path"] for a in attempts[:2]] == ["/ws/a", "/ws/b"]
    # Two counted failures on two distinct URLs, every URL failed: the refresh ran before the third dial.
    assert len(control.tunnel_list_calls) >= 1
    call = control.tunnel_list_calls[0]
    assert call["failed_urls"] == [relay.url("/ws/a"), relay.url("/ws/b")]
    assert call["agent_version"] == "1.6.7"
    c.wait_for("Pool исчерпан (2 distinct URLs failed). Запрос /tunnel-list к Activation...")
    assert c.terminate() == 0


def test_normal_close_does_not_mark_but_a_dropped_connection_does(settings_env, write_record, start_connector,
                                                                  relay):
    write_record(tunnel_pool=two_url_pool(relay))
    c = start_connector(settings_env)
    first = relay.next_connection()
    assert first.path == "/ws/a"
    first.recv()
    first.close(1000)
    second = relay.next_connection()
    assert second.path == "/ws/a", "a normal close marks nothing"
    assert c.count("Соединение закрыто") == 0
    second.recv()
    second.drop()
    third = relay.next_connection()
    assert third.path == "/ws/b", "a dropped connection marks the URL"
    c.wait_for("Соединение закрыто: code=1006, reason=")
    assert reconnect_delays(c) == [1, 1]
    assert c.terminate() == 0


def test_error_close_code_marks_the_url(settings_env, write_record, start_connector, relay):
    write_record(tunnel_pool=two_url_pool(relay))
    c = start_connector(settings_env)
    first = relay.next_connection()
    first.recv()
    first.close(4000, "relay restarting")
    second = relay.next_connection()
    assert second.path == "/ws/b"
    c.wait_for("Соединение закрыто: code=4000, reason=relay restarting")
    assert c.terminate() == 0


def test_silent_relay_is_detected_by_the_keep_alive(settings_env, write_record, start_connector, relay):
    write_record()
    env = dict(settings_env, MCP_TUNNEL_URL=relay.url(), MCP_TUNNEL_PING_INTERVAL="1", MCP_TUNNEL_PING_TIMEOUT="1")
    c = start_connector(env)
    conn = relay.next_connection()
    conn.recv()
    c.wait_for("WebSocket keepalive: ping каждые 1с, таймаут 1с")
    # Answered pings keep the connection.
    conn.wait_pings(2)
    assert c.count("Соединение закрыто") == 0
    conn.send_json({"type": "ping"})
    assert conn.recv() == '{"type": "pong"}'
    conn.stop_answering_pings()
    c.wait_for("Соединение закрыто: code=1006, reason=")
    again = relay.next_connection()
    again.recv()
    assert c.terminate() == 0


def test_refused_tcp_connection_is_a_failed_dial(settings_env, write_record, start_connector, relay):
    write_record()
    url = relay.url()
    relay.stop()
    c = start_connector(dict(settings_env, MCP_TUNNEL_URL=url))
    c.wait_for("Переподключение через 1 сек...", count=2)
    errors = c.messages("ERROR", "tunnel_client")
    assert sum(1 for m in errors if m.startswith("Ошибка туннеля: ")) >= 2
    assert c.terminate() == 0


def test_normal_close_during_the_challenge_wait_marks_the_url(settings_env, write_record, start_connector, relay,
                                                               control):
    control.pool = two_url_pool(relay)
    write_record(tunnel_pool=two_url_pool(relay), connection_secret="k", activation_url=control.base_url)
    c = start_connector(settings_env)
    first = relay.next_connection()
    first.recv()
    first.close(1000, "not now")
    second = relay.next_connection()
    assert second.path == "/ws/b", "a close in the handshake marks the URL, also a normal one"
    c.wait_for("Соединение закрыто: code=1000, reason=not now")
    second.recv()
    second.close(1000)
    relay.next_connection()
    # Two closes on two URLs, yet nothing counted: no refresh.
    assert control.tunnel_list_calls == []
    assert c.terminate() == 0
