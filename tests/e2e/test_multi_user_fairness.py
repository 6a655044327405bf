"""Multi mode with one user whose 1C calls hang: that user holds no more than its share of the
1C connections, every other user is answered meanwhile, and the hung calls are answered once
1C answers again."""

import asyncio

import standins


def rpc_frame(request_id, user_id, hang=False):
    params = {"hang": True} if hang else {}
    return {"type": "rpc", "request_id": request_id, "user_id": user_id,
            "request": {"jsonrpc": "2.0", "id": request_id, "method": "tools/list", "params": params}}


def test_one_users_hung_1c_leaves_connections_for_the_others(settings_env, relay, lt, dirs, write_record, binary,
                                                             programs):
    release = asyncio.Event()
    onec = standins.StandIn1C(lt)
    onec.rpc_reply = lambda body: (standins.Reply(body={"jsonrpc": "2.0", "id": body.get("id"),
                                                        "result": {"tools": []}}, wait_for=release)
                                   if body.get("params", {}).get("hang") else None)
    onec.start()
    try:
        write_record()
        users = standins.write_users(dirs.home, [
            {"display_name": "U%d" % i, "onec_username": "u%d" % i, "password": "p%d" % i} for i in range(21)])
        hung, others = users[0], users[1:]
        started = []

        def start(env, args):
            # 128 descriptors: 64 1C connections in all, a quarter of them (16) for one user.
            started.append(programs.add(standins.Connector("/usr/bin/prlimit", env, dirs.work,
                                                           ["--nofile=128:128", "--", binary]).start()))
            return started[-1]

        def prepare(port):
            return dict(settings_env, MCP_USER_MODE="multi", MCP_TUNNEL_URL=relay.url(), MCP_ADMIN_PORT=str(port),
                        MCP_ONEC_URL=onec.base_url), ()

        try:
            c, _ = standins.start_with_console(start, prepare, restart=(relay,))
            conn = relay.next_connection()
            conn.recv()  # hello
            for i in range(100):
                conn.send_json(rpc_frame("hung-%d" % i, hung, hang=True))
            hung_at_1c = lambda: sum(1 for body, _ in onec.rpc_requests if body.get("params", {}).get("hang"))
            assert standins.wait_until(lambda: hung_at_1c() >= 16), hung_at_1c()

            for i, user_id in enumerate(others):
                conn.send_json(rpc_frame("other-%d" % i, user_id))
            answers = {}
            while len(answers) < len(others):
                frame = conn.recv_json(timeout=10)
                answers[frame["request_id"]] = frame["response"]
            assert sorted(answers) == sorted("other-%d" % i for i in range(len(others)))
            assert all("result" in a for a in answers.values()), answers
            # The hung user never had more than its share at 1C.
            assert hung_at_1c() == 16

            async def end_hang():
                release.set()

            lt.call(end_hang())
            hung_answers = {}
            while len(hung_answers) < 100:
                frame = conn.recv_json(timeout=30)
                hung_answers[frame["request_id"]] = frame["response"]
            assert all("result" in a for a in hung_answers.values()), list(hung_answers.values())[:3]
            assert hung_at_1c() == 100
            # One client was built for the hung user, however many of its requests came at once.
            assert c.stdout.count("Создан клиент 1С для пользователя: " + hung[:8] + "...") == 1
            assert c.terminate() == 0
        finally:
            for each in started:
                each.kill()
    finally:
        onec.stop()
