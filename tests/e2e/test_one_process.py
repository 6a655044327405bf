"""One process per instance: while an instance runs (here as its service would run it,
multi mode with the console in use), a second start of it, by `--instance` or by the
settings alone, ends at once with status 1 and one ERROR line, and leaves the running
process's users, password rows, console address and audit chain as they were."""

import json
import os
import sqlite3
import time

import standins
from test_multi_user_load import Console, rpc_frame
from test_readme import audit_check, readme_block


def rows(db_path):
    db = sqlite3.connect(db_path)
    try:
        return db.execute("SELECT email, onec_username, onec_password_encrypted FROM credentials ORDER BY email").fetchall()
    finally:
        db.close()


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def test_a_second_start_of_a_running_instance_touches_nothing(dirs, base_env, relay, onec, start_connector, tmp_path):
    instance = "склад-1"
    port = standins.free_port()
    record = standins.make_record(instance_id=instance, tunnel_pool=[{"url": relay.url(), "kind": "primary",
                                                                       "weight": 1}],
                                  activation_url="http://127.0.0.1:9/tunnel")
    record.update({"onec_url": onec.base_url, "onec_username": "", "onec_password": "", "onec_service_root": "mcp",
                   "user_mode": "multi", "admin_port": port, "keep_warm": False})
    standins.write_encrypted_record(dirs.config, record, instance)
    anna, = standins.write_users(dirs.home, [{"display_name": "Анна", "onec_username": "anna", "password": "1"}],
                                 instance_id=instance)

    first = start_connector(base_env, ["--instance", instance])
    conn = relay.next_connection()
    conn.recv()  # hello
    console = Console(first, port, dirs.home, instance)
    # The console in use and the chain under way before the second start.
    status, body = console.request("POST", "/api/users", {"display_name": "Борис", "onec_username": "boris",
                                                          "onec_password": "2"})
    assert status == 200, body
    for n in range(3):
        conn.send_json(rpc_frame("before-%d" % n, anna))
        assert "result" in conn.recv_json()["response"]

    users_base = standins.users_dir(dirs.home, instance)
    users_file = os.path.join(users_base, "user_config.json")
    db_path = os.path.join(users_base, "credentials", "credentials.db")
    url_file = os.path.join(users_base, "admin_url")
    audit_folder = os.path.join(dirs.config, instance)
    lock_file = os.path.join(audit_folder, "instance.lock")
    before = {"users": read_text(users_file), "rows": rows(db_path), "admin_url": read_text(url_file),
              "audit": read_text(os.path.join(audit_folder, "audit.log"))}
    assert read_text(lock_file) == "%d\n" % first.proc.pid

    settings_env = dict(base_env, MCP_ONEC_URL=onec.base_url, MCP_ERP_TYPE="8dot3bukh", MCP_USER_MODE="multi",
                        MCP_INSTANCE_ID=instance, MCP_ADMIN_PORT=str(port), MCP_TUNNEL_URL=relay.url())
    refusal = "Экземпляр '%s' уже запущен другим процессом (PID %d)" % (instance, first.proc.pid)
    for road, env, args in (("--instance", base_env, ["--instance", instance]), ("settings alone", settings_env, [])):
        started = time.monotonic()
        second = start_connector(env, args)
        assert second.wait(timeout=15) == 1, road
        assert time.monotonic() - started < 10, road
        assert second.messages(level="ERROR") == [refusal], (road, second.stdout)
        assert second.stderr == "", road
        now = {"users": read_text(users_file), "rows": rows(db_path), "admin_url": read_text(url_file),
               "audit": read_text(os.path.join(audit_folder, "audit.log"))}
        assert now == before, road
        assert read_text(lock_file) == "%d\n" % first.proc.pid, road
    assert len(relay.attempts) == 1, "only the running process dialled the relay"

    # The running process serves on: its console, its users, its chain.
    status, body = console.request("POST", "/api/users", {"display_name": "Вера", "onec_username": "vera",
                                                          "onec_password": "3"})
    assert status == 200, body
    assert len(json.loads(console.request("GET", "/api/users")[1])["users"]) == 3
    for n in range(3):
        conn.send_json(rpc_frame("after-%d" % n, anna))
        assert "result" in conn.recv_json()["response"]
    assert first.terminate() == 0
    assert not os.path.exists(url_file), "removed at the running process's orderly stop"

    script = tmp_path / "check_audit_chain.py"
    script.write_text(readme_block("#!/usr/bin/python3"), encoding="utf-8")
    status, out = audit_check(str(script), audit_folder)
    assert status == 0, out
    assert "6 records, 0 problems" in out, out
