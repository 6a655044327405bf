"""Multi-user mode of the real binary: users and their 1C passwords written by an independent
program, requests relayed for each user under that user's credentials, and the instance
without active users that waits and dials nothing."""

import json
import os

import standins

RULE = "=" * 60


def multi_env(settings_env, relay, port, **extra):
    """Multi-user settings with the console on `port` (the relay's address as it is now)."""
    env = dict(settings_env, MCP_USER_MODE="multi", MCP_TUNNEL_URL=relay.url(), MCP_ADMIN_PORT=str(port))
    env.update(extra)
    return env


def rpc(conn, request_id, user_id, method="tools/list", **frame):
    message = {"type": "rpc", "request_id": request_id, "request": {"jsonrpc": "2.0", "id": request_id,
                                                                   "method": method}}
    if user_id is not None:
        message["user_id"] = user_id
    message.update(frame)
    conn.send_json(message)
    return conn.recv_json()


def test_requests_of_two_users_carry_each_users_credentials(settings_env, relay, onec, dirs, write_record,
                                                            start_console):
    write_record()
    anna, boris, _ = standins.write_users(dirs.home, [
        {"display_name": "Анна", "onec_username": "Анна.Б", "password": "пароль-1"},
        {"display_name": "Борис", "onec_username": "boris", "password": "pw:2"},
        {"display_name": "Выкл", "onec_username": "off", "password": "x", "is_active": False},
    ])
    c, port = start_console(lambda port: (multi_env(settings_env, relay, port), ()), restart=(relay,))
    conn = relay.next_connection()
    conn.recv()  # hello
    for line in ("Multi-user режим (экземпляр: по умолчанию): загружено 2 пользователей", "  Пользователей: 2",
                 "  Admin UI: http://127.0.0.1:%d" % port):
        assert c.out[c.wait_for(line)] == line

    for request_id, user_id in (("r1", anna), ("r2", boris), ("r3", anna)):
        answer = rpc(conn, request_id, user_id)
        assert answer["user_id"] == user_id
        assert answer["response"] == {"jsonrpc": "2.0", "id": request_id, "result": {"tools": standins.MCP_TOOLS}}
    auth = [a for _, a in onec.rpc_requests]
    assert auth == [standins.basic_auth("Анна.Б", "пароль-1"), standins.basic_auth("boris", "pw:2"),
                    standins.basic_auth("Анна.Б", "пароль-1")]

    # The first request of each user stamped last_used_at in the users file.
    with open(os.path.join(standins.users_dir(dirs.home), "user_config.json"), encoding="utf-8") as f:
        users = json.load(f)["users"]
    assert [u["last_used_at"] is not None for u in users] == [True, True, False]
    assert c.terminate() == 0


def test_requests_without_user_or_for_unknown_and_inactive_users(settings_env, relay, onec, dirs, write_record,
                                                                 start_console):
    write_record()
    _, off = standins.write_users(dirs.home, [
        {"display_name": "Анна", "onec_username": "anna", "password": "1"},
        {"display_name": "Выкл", "onec_username": "off", "password": "x", "is_active": False},
    ])
    c, _ = start_console(lambda port: (multi_env(settings_env, relay, port), ()), restart=(relay,))
    conn = relay.next_connection()
    conn.recv()
    assert rpc(conn, "a", None)["response"] == {
        "jsonrpc": "2.0", "id": "a", "error": {"code": -32602, "message": "user_id обязателен в multi-user режиме"}}
    for request_id, user_id in (("b", "ffffffffffffffffffffffffffffffff"), ("c", off)):
        assert rpc(conn, request_id, user_id)["response"] == {
            "jsonrpc": "2.0", "id": request_id,
            "error": {"code": -32001, "message": "Пользователь не найден или недоступен: " + user_id[:8] + "..."}}
    assert onec.rpc_requests == []
    assert c.terminate() == 0


def test_without_active_users_the_instance_waits_and_dials_nothing(settings_env, relay, dirs, write_record,
                                                                   start_console):
    write_record()
    standins.write_users(dirs.home, [{"display_name": "Выкл", "onec_username": "off", "password": "x",
                                      "is_active": False}], instance_id="acme")
    c, port = start_console(lambda port: (multi_env(settings_env, relay, port, MCP_INSTANCE_ID="acme"), ()),
                            restart=(relay,))
    c.wait_for("Нажмите Ctrl+C для остановки.")
    assert c.terminate() == 0  # all output read: the process has ended
    printed = [line for line in c.out if not standins.LOG_LINE.match(line)]  # the console logs as it starts
    start = printed.index(RULE)
    assert printed[start - 1:start + 15] == [
        "",
        RULE,
        "  ВНИМАНИЕ: Multi-user режим",
        RULE,
        "  Экземпляр: acme",
        "  Не настроено ни одного пользователя!",
        "  Откройте Admin UI: http://127.0.0.1:%d" % port,
        "  для добавления пользователей.",
        RULE,
        "",
        "Запуск Admin UI для настройки пользователей...",
        "",
        "Ожидание добавления пользователей через Admin UI...",
        "После добавления пользователей перезапустите сервис.",
        "Нажмите Ctrl+C для остановки.",
        "",
    ]
    assert relay.attempts == []
    assert "Завершение работы выполнено" not in c.stdout
    assert "1C MCP Клиент - Запущен (Туннельный режим)" not in c.stdout
