"""Relayed JSON-RPC requests: forwarded to the stand-in 1C and answered through the relay."""

import asyncio
import json

import pytest

import standins


def test_rpc_frame_is_answered_with_the_1c_result(session, onec):
    c, conn, _ = session()
    request = {"jsonrpc": "2.0", "id": 7, "method": "tools/list", "params": {"cursor": "ё"}}
    conn.send_json({"type": "rpc", "request_id": "req-1", "user_id": "u-1", "request": request})
    raw = conn.recv()
    expected = {"type": "rpc_response", "request_id": "req-1", "user_id": "u-1",
                "response": {"jsonrpc": "2.0", "id": 7, "result": {"tools": standins.MCP_TOOLS}}}
    # Members in order, non-ASCII escaped.
    assert raw == json.dumps(expected)
    body, auth = onec.rpc_requests[-1]
    assert body == {"jsonrpc": "2.0", "id": 1, "method": "tools/list", "params": {"cursor": "ё"}}
    assert auth is None, "noauth mode sends no credentials"
    assert c.terminate() == 0


def test_single_mode_sends_basic_auth(session, onec):
    c, conn, _ = session(env_extra={"MCP_USER_MODE": "single", "MCP_ONEC_USERNAME": "buh",
                                    "MCP_ONEC_PASSWORD": "p@ss"})
    conn.send_json({"type": "rpc", "request_id": "r", "request": {"id": "x", "method": "initialize"}})
    answer = conn.recv_json()
    assert answer["response"]["id"] == "x"
    assert answer["response"]["result"]["serverInfo"]["name"] == "1С:Бухгалтерия (стенд)"
    assert onec.rpc_requests[-1][1] == "Basic YnVoOnBAc3M="
    assert c.terminate() == 0


def test_typeless_frame_counts_as_rpc(session, onec):
    c, conn, _ = session()
    conn.send_json({"jsonrpc": "2.0", "id": "abc", "method": "echo", "params": {"a": [1, 2]}})
    answer = conn.recv_json()
    assert answer == {"type": "rpc_response", "request_id": None, "user_id": None,
                      "response": {"jsonrpc": "2.0", "id": "abc",
                                   "result": {"method": "echo", "params": {"a": [1, 2]}}}}
    assert list(answer) == ["type", "request_id", "user_id", "response"]
    assert c.terminate() == 0


def test_request_without_id_and_params(session, onec):
    c, conn, _ = session()
    conn.send_json({"type": "rpc", "request": {"method": "echo"}})
    answer = conn.recv_json()
    assert answer["request_id"] is None
    assert answer["response"] == {"jsonrpc": "2.0", "id": 1, "result": {"method": "echo", "params": {}}}
    assert c.terminate() == 0


@pytest.mark.parametrize("reply,category,in_log", [
    (standins.Reply(status=401, text="Unauthorized"), "Ошибка аутентификации 1С", "401"),
    (standins.Reply(status=404, text="no such page"), "Метод не найден в 1С", "404"),
    (standins.Reply(status=500, text="boom"), "Внутренняя ошибка 1С", "500"),
    (standins.Reply(status=503, text="busy"), "Ошибка выполнения запроса", "503"),
    (standins.Reply(body={"jsonrpc": "2.0", "id": 1, "error": {"code": -32601, "message": "Method not found"}}),
     "Метод не найден в 1С", "Method not found"),
])
def test_failed_1c_call_gives_the_category_only(session, onec, reply, category, in_log):
    c, conn, _ = session()
    onec.rpc_reply = lambda body: reply
    conn.send_json({"type": "rpc", "request_id": "r-err", "request": {"jsonrpc": "2.0", "id": 3,
                                                                      "method": "tools/call", "params": {}}})
    answer = conn.recv_json()
    assert answer["response"] == {"jsonrpc": "2.0", "id": 3, "error": {"code": -32603, "message": category}}
    line = c.out[c.wait_for("Ошибка выполнения tools/call: ")]
    assert in_log in line, "the full error text stays in the local log"
    assert in_log not in json.dumps(answer, ensure_ascii=False)
    assert c.terminate() == 0


def test_unreachable_1c_gives_no_connection_category(session, onec):
    c, conn, _ = session()
    onec.stop()
    conn.send_json({"type": "rpc", "request_id": "r-down", "request": {"id": 4, "method": "tools/list"}})
    answer = conn.recv_json()
    assert answer["response"] == {"jsonrpc": "2.0", "id": 4,
                                  "error": {"code": -32603, "message": "Нет подключения к 1С"}}
    c.wait_for("Ошибка выполнения tools/list: ")
    assert c.terminate() == 0


def test_concurrent_requests_are_answered_as_they_complete(session, onec, lt):
    c, conn, _ = session()
    release_first = lt.call(_make_event())

    def reply(body):
        # The first request is held until the relay got the other nine answers.
        if body["params"]["n"] == 0:
            return standins.Reply(body={"jsonrpc": "2.0", "id": 1, "result": {"n": 0}}, wait_for=release_first)
        return standins.Reply(body={"jsonrpc": "2.0", "id": 1, "result": {"n": body["params"]["n"]}})

    onec.rpc_reply = reply
    for n in range(10):
        conn.send_json({"type": "rpc", "request_id": "req-%d" % n,
                        "request": {"jsonrpc": "2.0", "id": 100 + n, "method": "tools/call", "params": {"n": n}}})
    answers = [conn.recv_json() for _ in range(9)]
    lt.call_soon(release_first.set)
    answers.append(conn.recv_json())
    order = [a["request_id"] for a in answers]
    assert order[-1] == "req-0"
    assert sorted(order) == sorted("req-%d" % n for n in range(10))
    for a in answers:
        n = int(a["request_id"].split("-")[1])
        assert a["response"] == {"jsonrpc": "2.0", "id": 100 + n, "result": {"n": n}}
    assert c.terminate() == 0


async def _make_event():
    return asyncio.Event()


def test_bad_frames_get_no_answer_and_the_connection_keeps_working(session):
    c, conn, _ = session()
    conn.send("this is not JSON {")
    conn.send("[1, 2, 3]")
    conn.send_json({"type": "hello"})
    conn.send_json({"type": None})
    conn.send_json({"type": "ping"})
    assert conn.recv() == '{"type": "pong"}'
    conn.send_json({"type": "ping", "nonce": "ignored"})
    assert conn.recv() == '{"type": "pong"}', "nothing else was sent in between"
    assert any(m.startswith("Ошибка парсинга JSON: ") for m in c.messages("ERROR", "tunnel_client"))
    assert any(m.startswith("Ошибка обработки сообщения: ") for m in c.messages("ERROR", "tunnel_client"))
    warnings = c.messages("WARNING", "tunnel_client")
    assert "Неизвестный тип сообщения: hello" in warnings
    assert sum(1 for m in warnings if m.startswith("Неизвестный тип сообщения: ")) == 2
    assert c.count("Соединение закрыто") == 0
    assert c.terminate() == 0


def test_health_frame(session, onec):
    c, conn, _ = session()
    conn.send_json({"type": "health", "request_id": "h-1", "user_id": "someone"})
    raw = conn.recv()
    assert raw == json.dumps({"type": "health_response", "request_id": "h-1",
                              "data": {"status": "ok", "user_mode": "single", "onec_connection": "ok",
                                       "instance_id": "default"}})
    assert c.terminate() == 0


def test_audit_sync_frame(session, dirs):
    c, conn, _ = session()
    conn.send_json({"type": "rpc", "request_id": "r", "request": {"id": 1, "method": "tools/list"}})
    conn.recv()
    conn.send_json({"type": "request_audit_sync"})
    answer = conn.recv_json()
    assert list(answer) == ["type", "latest_hash", "entry_count", "chain_reset"]
    assert answer["type"] == "audit_sync" and answer["entry_count"] == 1 and answer["chain_reset"] is False
    with open("%s/default/audit.log" % dirs.config, encoding="utf-8") as f:
        records = [json.loads(line) for line in f if line.strip()]
    assert records[-1]["chain_hash"] == answer["latest_hash"]
    assert records[-1]["tool"] == "tools/list" and records[-1]["success"] is True
    assert c.terminate() == 0


def test_request_member_that_is_not_an_object_gets_no_answer(session):
    c, conn, _ = session()
    conn.send_json({"type": "rpc", "request_id": "bad", "request": None})
    conn.send_json({"type": "rpc", "request_id": "bad2", "request": [1]})
    conn.send_json({"type": "ping"})
    assert conn.recv() == '{"type": "pong"}'
    conn.send_json({"type": "ping"})
    assert conn.recv() == '{"type": "pong"}'
    c.wait_for("Ошибка обработки сообщения: ", count=2)
    assert c.terminate() == 0


def test_binary_message_is_parsed_like_text(session, onec):
    c, conn, _ = session()
    frame = {"type": "rpc", "request_id": "bin", "request": {"id": 5, "method": "echo", "params": {"т": 1}}}
    conn.relay.lt.call(conn.ws.send(json.dumps(frame, ensure_ascii=False).encode("utf-8")))
    answer = conn.recv_json()
    assert answer["request_id"] == "bin"
    assert answer["response"]["result"] == {"method": "echo", "params": {"т": 1}}
    assert c.terminate() == 0


def test_answer_ready_after_a_reconnect_goes_out_on_the_new_connection(session, onec, relay, lt):
    c, conn, _ = session()
    release = lt.call(_make_event())
    onec.rpc_reply = lambda body: standins.Reply(body={"jsonrpc": "2.0", "id": 1, "result": "late"},
                                                 wait_for=release)
    conn.send_json({"type": "rpc", "request_id": "slow", "request": {"id": 9, "method": "echo"}})
    standins.assert_eventually(lambda: len(onec.rpc_requests) == 1, "the request reached 1C", c)
    conn.close(1000)
    again = relay.next_connection()
    again.recv()  # hello
    lt.call_soon(release.set)
    answer = again.recv_json()
    assert answer["request_id"] == "slow"
    assert answer["response"] == {"jsonrpc": "2.0", "id": 9, "result": "late"}
    assert c.terminate() == 0


def test_answer_ready_while_the_connection_is_down_is_lost(session, onec, relay, lt):
    c, conn, _ = session()
    release = lt.call(_make_event())
    onec.rpc_reply = lambda body: standins.Reply(body={"jsonrpc": "2.0", "id": 1, "result": "late"},
                                                 wait_for=release)
    conn.send_json({"type": "rpc", "request_id": "slow", "request": {"id": 9, "method": "echo"}})
    standins.assert_eventually(lambda: len(onec.rpc_requests) == 1, "the request reached 1C", c)
    relay.refuse_all = 502
    conn.close(1000, "bye")
    c.wait_for("Ошибка туннеля (handshake HTTP 502)")
    lt.call_soon(release.set)
    c.wait_for("WebSocket соединение закрыто во время обработки: code=1000, reason=bye")
    assert c.proc.poll() is None, "a lost answer ends neither the loop nor the process"
    relay.refuse_all = None
    fresh = relay.next_connection()
    fresh.recv()
    fresh.send_json({"type": "ping"})
    assert fresh.recv() == '{"type": "pong"}', "nothing was queued for the new connection"
    assert c.terminate() == 0


def test_health_frame_when_1c_is_down_reports_the_error(session, onec):
    c, conn, _ = session()
    onec.stop()
    conn.send_json({"type": "health", "request_id": {"n": 1}})
    answer = conn.recv_json()
    assert answer["request_id"] == {"n": 1}
    data = answer["data"]
    assert list(data) == ["status", "user_mode", "instance_id", "error"]
    assert data["status"] == "error" and data["user_mode"] == "noauth" and data["instance_id"] == "default"
    assert data["error"] != ""
    assert c.terminate() == 0


def test_oversized_message_ends_the_connection(session, relay):
    c, conn, _ = session()
    conn.send_ignoring_close("x" * (1048576 + 1))
    c.wait_for("Соединение закрыто: code=1009")
    again = relay.next_connection()
    again.recv()
    again.send_json({"type": "ping"})
    assert again.recv() == '{"type": "pong"}'
    assert c.terminate() == 0


def test_largest_allowed_message_is_accepted(session, onec):
    c, conn, _ = session()
    frame = {"type": "rpc", "request_id": "big", "request": {"id": 1, "method": "echo", "params": {"p": ""}}}
    filler = 1048576 - len(json.dumps(frame))
    frame["request"]["params"]["p"] = "y" * filler
    text = json.dumps(frame)
    assert len(text) == 1048576
    conn.send(text)
    answer = conn.recv_json()
    assert answer["request_id"] == "big" and len(answer["response"]["result"]["params"]["p"]) == filler
    assert c.terminate() == 0


def test_many_answers_ready_together_arrive_separately_after_their_audit_records(session, onec, dirs, lt):
    import hashlib
    count = 90  # within the 1C client's connections, so that all calls reach 1C at once
    c, conn, _ = session()
    release = lt.call(_make_event())

    def reply(body):
        # Every call is held until 1C has all of them: the answers become ready together.
        n = body["params"]["n"]
        return standins.Reply(body={"jsonrpc": "2.0", "id": 1, "result": {"n": n, "pad": "x" * (n * 7)}},
                              wait_for=release)

    onec.rpc_reply = reply
    for n in range(count):
        conn.send_json({"type": "rpc", "request_id": "req-%d" % n,
                        "request": {"jsonrpc": "2.0", "id": n, "method": "tools/call", "params": {"n": n}}})
    standins.assert_eventually(lambda: len(onec.rpc_requests) == count, "all %d requests reached 1C" % count, c)
    lt.call_soon(release.set)
    audit_path = "%s/default/audit.log" % dirs.config

    def records():
        with open(audit_path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    seen = set()
    for k in range(1, count + 1):
        answer = conn.recv_json()
        n = int(answer["request_id"].split("-")[1])
        assert n not in seen
        seen.add(n)
        assert answer["response"] == {"jsonrpc": "2.0", "id": n, "result": {"n": n, "pad": "x" * (n * 7)}}
        # An answer leaves only once its request's record is in the file.
        assert len(records()) >= k
    assert seen == set(range(count))

    chain = "0" * 64
    written = records()
    assert [r["seq"] for r in written] == list(range(1, count + 1))
    for r in written:
        claimed = r.pop("chain_hash")
        text = chain + json.dumps(r, sort_keys=True, ensure_ascii=False)
        chain = hashlib.sha256(text.encode("utf-8")).hexdigest()
        assert claimed == chain, "chain broken at seq %d" % r["seq"]
    assert c.terminate() == 0
