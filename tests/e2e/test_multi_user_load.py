"""Multi-user mode under load and faults: many users under a low open-file limit with a 1C
that closes idle connections, and a credential database locked by another process while
the console and the relay are in use."""

import http.client
import json
import os
import sqlite3
import threading
import time

import standins


def multi_env(settings_env, relay, port, **extra):
    """Multi-user settings with the console on `port` (the relay's address as it is now)."""
    env = dict(settings_env, MCP_USER_MODE="multi", MCP_TUNNEL_URL=relay.url(), MCP_ADMIN_PORT=str(port))
    env.update(extra)
    return env


def rpc_frame(request_id, user_id):
    return {"type": "rpc", "request_id": request_id, "user_id": user_id,
            "request": {"jsonrpc": "2.0", "id": request_id, "method": "tools/list"}}


class Console:
    """The connector's admin console, its token read from the address file."""

    def __init__(self, connector, port, home, instance_id="default"):
        self.port = port
        url_file = os.path.join(standins.users_dir(home, instance_id), "admin_url")
        deadline = time.monotonic() + standins.DEFAULT_TIMEOUT
        while not os.path.exists(url_file):
            assert connector.proc.poll() is None, "ended before it wrote %s:\n%s" % (url_file, connector.describe())
            assert time.monotonic() < deadline, "no console address in %s:\n%s" % (url_file, connector.describe())
            time.sleep(0.05)
        with open(url_file, encoding="utf-8") as f:
            self.token = f.read().strip().split("?token=", 1)[1]

    def request(self, method, path, body=None, timeout=standins.DEFAULT_TIMEOUT):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            data = None if body is None else json.dumps(body, ensure_ascii=False).encode("utf-8")
            headers = {"Authorization": "Bearer " + self.token}
            if data is not None:
                headers["Content-Type"] = "application/json"
            conn.request(method, path, body=data, headers=headers)
            answer = conn.getresponse()
            return answer.status, answer.read()
        finally:
            conn.close()


def close_wait_sockets_to(port):
    """Sockets in CLOSE_WAIT (the peer closed, the owner did not) whose peer is 127.0.0.1:port."""
    count = 0
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if fields[3] == "08" and int(fields[2].split(":")[1], 16) == port:
                count += 1
    return count


def descriptor_kinds(pid):
    """Open descriptors of a process by kind ("socket", "anon_inode:[eventfd]", a path...)."""
    kinds = {}
    fd_dir = "/proc/%d/fd" % pid
    for name in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, name))
        except OSError:
            continue
        kind = target.split(":")[0] if target.startswith("socket:") else target
        kinds[kind] = kinds.get(kind, 0) + 1
    return kinds


def test_many_users_under_a_low_descriptor_limit_with_a_1c_closing_idle_connections(
        settings_env, relay, lt, dirs, write_record, binary, programs):
    # 1C drops keep-alive connections idle for half a second, as a web server in front of it does.
    onec = standins.StandIn1C(lt)
    onec.keepalive_timeout = 0.5
    onec.start()
    try:
        write_record()
        users = standins.write_users(dirs.home, [
            {"display_name": "U%d" % i, "onec_username": "u%d" % i, "password": "p%d" % i} for i in range(300)])
        started = []

        def start(env, args):
            # 200 descriptors for 300 users, soft and hard: the connector cannot raise it.
            started.append(programs.add(standins.Connector("/usr/bin/prlimit", env, dirs.work,
                                                           ["--nofile=200:200", "--", binary]).start()))
            return started[-1]

        try:
            c, port = standins.start_with_console(
                start, lambda port: (multi_env(dict(settings_env, MCP_ONEC_URL=onec.base_url), relay, port), ()),
                restart=(relay,))
            conn = relay.next_connection()
            conn.recv()  # hello
            console = Console(c, port, dirs.home)
            for wave in range(2):
                for i, user_id in enumerate(users):
                    conn.send_json(rpc_frame("w%d-%d" % (wave, i), user_id))
                answers = {}
                for _ in users:
                    try:
                        frame = conn.recv_json(timeout=60)
                    except AssertionError:
                        raise AssertionError("%d of %d answered; descriptors %s; connector output:\n%s" % (
                            len(answers), len(users), descriptor_kinds(c.proc.pid),
                            "\n".join((c.stdout + c.stderr).splitlines()[-40:])))
                    answers[frame["request_id"]] = frame["response"]
                    if len(answers) % 100 == 0:
                        # The console answers while the relay keeps every user busy.
                        assert console.request("GET", "/health")[0] == 200
                failed = {k: v for k, v in answers.items() if "result" not in v}
                assert len(answers) == len(users) and not failed, (
                    list(failed.items())[:3], [line for line in c.stdout.splitlines() if "Ошибка" in line][:5])
                # 1C closes the idle connections: the connector closes its ends at once.
                assert standins.wait_until(lambda: close_wait_sockets_to(onec.port) == 0), close_wait_sockets_to(onec.port)
                status, body = console.request("GET", "/api/users")
                assert status == 200 and len(json.loads(body)["users"]) == len(users)
            assert "Too many open files" not in c.stdout + c.stderr
            assert c.terminate() == 0
        finally:
            for each in started:
                each.kill()
    finally:
        onec.stop()


def start_with_two_users(settings_env, relay, dirs, write_record, start_console):
    """A multi-mode instance with users Анна and Борис, connected to the relay, and its console:
    (anna's id, boris's id, connector, relay connection, console)."""
    write_record()
    anna, boris = standins.write_users(dirs.home, [
        {"display_name": "Анна", "onec_username": "anna", "password": "1"},
        {"display_name": "Борис", "onec_username": "boris", "password": "2"},
    ])
    c, port = start_console(lambda port: (multi_env(settings_env, relay, port), ()), restart=(relay,))
    conn = relay.next_connection()
    conn.recv()
    return anna, boris, c, conn, Console(c, port, dirs.home)


def test_locked_database_holds_up_only_the_change_that_needs_it(settings_env, relay, onec, dirs, write_record,
                                                                start_console):
    anna, _, c, conn, console = start_with_two_users(settings_env, relay, dirs, write_record, start_console)
    conn.send_json(rpc_frame("first", anna))
    assert "result" in conn.recv_json()["response"]  # anna's client is built and cached

    users_file = os.path.join(standins.users_dir(dirs.home), "user_config.json")
    db_path = os.path.join(standins.users_dir(dirs.home), "credentials", "credentials.db")
    with open(users_file, encoding="utf-8") as f:
        users_before = json.load(f)["users"]
    other = sqlite3.connect(db_path, isolation_level=None)
    other.execute("BEGIN EXCLUSIVE")
    try:
        added = {}

        def add():
            added["answer"] = console.request("POST", "/api/users", {
                "display_name": "Вера", "onec_username": "vera", "onec_password": "3"}, timeout=60)

        adder = threading.Thread(target=add)
        adder.start()
        for n in range(3):
            # While the add waits for the database: the console's health and anna's requests.
            assert console.request("GET", "/health", timeout=4)[0] == 200
            conn.send_json(rpc_frame("cached-%d" % n, anna))
            assert "result" in conn.recv_json(timeout=4)["response"]
            assert adder.is_alive(), "the add ended before the reads were answered"
        adder.join(60)
    finally:
        other.execute("ROLLBACK")
        other.close()
    status, body = added["answer"]
    assert status == 500
    assert json.loads(body) == {"detail": "Не удалось сохранить пользователей"}
    # Nothing half-written: the users file and the rows are as before.
    with open(users_file, encoding="utf-8") as f:
        assert [u["user_id"] for u in json.load(f)["users"]] == [u["user_id"] for u in users_before]
    rows = sqlite3.connect(db_path).execute("SELECT email FROM credentials ORDER BY email").fetchall()
    assert sorted(r[0] for r in rows) == sorted(u["user_id"] for u in users_before)
    # With the lock gone the console adds.
    assert console.request("POST", "/api/users", {"display_name": "Вера", "onec_username": "vera",
                                                  "onec_password": "3"})[0] == 200
    assert c.terminate() == 0


def test_under_a_locked_database_no_change_is_answered_later_than_its_bound(settings_env, relay, onec, dirs,
                                                                              write_record, start_console):
    anna, boris, c, conn, console = start_with_two_users(settings_env, relay, dirs, write_record, start_console)
    db_path = os.path.join(standins.users_dir(dirs.home), "credentials", "credentials.db")
    other = sqlite3.connect(db_path, isolation_level=None)
    other.execute("BEGIN EXCLUSIVE")
    took = {}
    try:
        def change(key, method, path, body):
            sent = time.monotonic()
            status, _ = console.request(method, path, body, timeout=60)
            took[key] = (status, time.monotonic() - sent)

        # Many more changes than the console has workers: adds and password changes need
        # the database, renames do not; all queue behind each other.
        threads = []
        for i in range(10):
            for key, method, path, body in (
                    ("add-%d" % i, "POST", "/api/users",
                     {"display_name": "Новый", "onec_username": "new%d" % i, "onec_password": "p"}),
                    ("rename-%d" % i, "PUT", "/api/users/" + anna, {"display_name": "Анна %d" % i}),
                    ("password-%d" % i, "PUT", "/api/users/" + boris, {"onec_password": "p%d" % i})):
                threads.append(threading.Thread(target=change, args=(key, method, path, body)))
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
    finally:
        # Held until every change was answered: none of them ever found the database free.
        other.execute("ROLLBACK")
        other.close()
    assert len(took) == 30
    # 5 s for the change's turn and the database, plus up to 5 s for a change ahead: about
    # 10 s at most, with a margin for a loaded machine.
    slowest = max(seconds for _, seconds in took.values())
    assert slowest < 12, sorted(took.items(), key=lambda kv: -kv[1][1])[:5]
    for key, (status, _) in took.items():
        assert status in ((200, 500) if key.startswith("rename") else (500,)), (key, status)
    assert c.terminate() == 0
