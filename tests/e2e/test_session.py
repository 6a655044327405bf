"""A whole session: start, connect, serve MCP requests, stop on SIGTERM, SIGINT or SIGHUP."""

import asyncio
import json
import signal

import pytest

import standins


def test_full_session_ends_in_order_on_sigterm(settings_env, write_record, start_connector, relay, onec, dirs):
    write_record(tunnel_pool=[{"url": relay.url("/ws/tunnel"), "kind": "primary", "weight": 1}],
                 connection_secret="sekret", connection_id="conn-full")
    env = dict(settings_env, MCP_USER_MODE="single", MCP_ONEC_USERNAME="buh", MCP_ONEC_PASSWORD="pw")
    c = start_connector(env)
    conn = relay.next_connection()
    assert json.loads(conn.recv())["user_mode"] == "single"
    conn.send_json({"type": "challenge", "nonce": "n-1"})
    assert conn.recv_json()["type"] == "challenge_response"
    conn.send_json({"type": "welcome"})

    requests = [
        {"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2024-11-05"}},
        {"jsonrpc": "2.0", "id": 2, "method": "tools/list"},
        {"jsonrpc": "2.0", "id": 3, "method": "tools/call",
         "params": {"name": "get_balance", "arguments": {"account": "51"}}},
    ]
    for i, request in enumerate(requests):
        conn.send_json({"type": "rpc", "request_id": "s-%d" % i, "user_id": None, "request": request})
        answer = conn.recv_json()
        assert answer["request_id"] == "s-%d" % i
        result = standins.default_mcp_answer(request["method"], request.get("params"))
        assert answer["response"] == {"jsonrpc": "2.0", "id": request["id"], "result": result}
    assert [body["method"] for body, _ in onec.rpc_requests] == ["initialize", "tools/list", "tools/call"]
    c.wait_for("Получено приветствие от middleware")

    assert c.terminate() == 0
    lines = [c.wait_for(text) for text in
             ("Получен сигнал завершения...", "Туннель-клиент остановлен", "Завершение работы выполнено")]
    assert lines == sorted(lines), c.stdout
    assert ("main", "INFO", "Получен сигнал завершения...") in c.records()
    assert ("main", "INFO", "Завершение работы выполнено") in c.records()
    assert conn.wait_closed()[0] == 1000
    assert c.stderr == ""
    assert "Переподключение" not in c.stdout, "a stop does not reconnect"

    with open("%s/default/audit.log" % dirs.config, encoding="utf-8") as f:
        audit = [json.loads(line) for line in f if line.strip()]
    assert [r["tool"] for r in audit] == ["initialize", "tools/list", "tools/call"]
    assert all(r["success"] for r in audit)


def test_sigterm_while_reconnecting(settings_env, write_record, start_connector, relay):
    write_record()
    relay.refuse_all = 502
    c = start_connector(dict(settings_env, MCP_TUNNEL_URL=relay.url(), MCP_TUNNEL_RECONNECT_DELAY="30",
                             MCP_TUNNEL_MAX_RECONNECT_DELAY="30"))
    c.wait_for("Переподключение через 30 сек...")
    assert c.terminate() == 0
    assert c.count("Завершение работы выполнено") == 1
    assert len(relay.attempts) == 1


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGHUP])
def test_interrupt_and_hang_up_stop_like_sigterm(session, signum):
    c, conn, _ = session()
    c.proc.send_signal(signum)
    assert c.wait() == 0
    lines = [c.wait_for(text) for text in
             ("Получен сигнал завершения...", "Туннель-клиент остановлен", "Завершение работы выполнено")]
    assert lines == sorted(lines), c.stdout
    assert ("main", "INFO", "Получен сигнал завершения...") in c.records()
    assert c.count("Туннель-клиент остановлен") == 1
    assert c.count("Завершение работы выполнено") == 1
    assert conn.wait_closed()[0] == 1000
    assert c.stderr == ""


def test_sigterm_during_the_first_1c_check(settings_env, write_record, start_connector, relay, onec, lt):
    write_record()
    onec.health_hold = lt.call(_make_event())
    c = start_connector(dict(settings_env, MCP_TUNNEL_URL=relay.url()))
    standins.assert_eventually(lambda: onec.health_requests == 1, "1C asked for its health once", c)
    assert c.terminate() == 0
    lines = [c.wait_for(text) for text in
             ("Получен сигнал завершения...", "Туннель-клиент остановлен", "Завершение работы выполнено")]
    assert lines == sorted(lines)
    assert "Не удалось подключиться к 1C, выход" not in c.stdout
    assert relay.attempts == []
    assert c.stderr == ""


def test_sigterm_with_a_request_in_flight(session, onec, lt):
    c, conn, _ = session()
    hold = lt.call(_make_event())
    onec.rpc_reply = lambda body: standins.Reply(body={"jsonrpc": "2.0", "id": 1, "result": 1}, wait_for=hold)
    conn.send_json({"type": "rpc", "request_id": "inflight", "request": {"id": 1, "method": "echo"}})
    standins.assert_eventually(lambda: len(onec.rpc_requests) == 1, "the request reached 1C", c)
    assert c.terminate() == 0
    assert c.count("Завершение работы выполнено") == 1
    assert conn.wait_closed()[0] == 1000
    assert c.stderr == ""
    lt.call_soon(hold.set)


async def _make_event():
    return asyncio.Event()


def test_stop_is_bounded_when_the_relay_ignores_the_close(session):
    # The relay reads nothing more, so our close frame is never answered: the stop waits
    # for the close time-out, drops the connection and still ends in order.
    c, conn, _ = session()
    conn.stop_reading()
    assert c.terminate(timeout=30) == 0
    lines = [c.wait_for(text) for text in ("Туннель-клиент остановлен", "Завершение работы выполнено")]
    assert lines == sorted(lines)
    assert c.stderr == ""
