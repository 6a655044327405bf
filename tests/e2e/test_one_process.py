"""One process per instance: while an instance runs (here as its service would run it,
multi mode with the console in use), a second start of it, by `--instance` or by the
settings alone, ends at once with status 1 and one ERROR line, and leaves the running
process's users, password rows, console address and audit chain as they were. The same
holds for another start on the same users' store (the id under another configuration
folder, or another id of the same safe form), which removes the lock file it made for its
own instance. A lock file is the program's own: a link,
a second name of another file, a directory or a path that cannot hold it ends the start
with one ERROR line naming it, and one the account may only read is locked all the same."""

import json
import os
import sqlite3
import subprocess
import time

import pytest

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


def test_a_second_start_of_a_running_instance_touches_nothing(dirs, base_env, relay, onec, start_connector,
                                                               start_console, tmp_path):
    instance = "склад-1"
    anna, = standins.write_users(dirs.home, [{"display_name": "Анна", "onec_username": "anna", "password": "1"}],
                                 instance_id=instance)

    def prepare(port):
        standins.write_encrypted_record(dirs.config, multi_record(relay, onec, instance, port), instance)
        return base_env, ["--instance", instance]

    first, port = start_console(prepare, restart=(relay,))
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


def multi_record(relay, onec, instance, port):
    record = standins.make_record(instance_id=instance, tunnel_pool=[{"url": relay.url(), "kind": "primary",
                                                                       "weight": 1}],
                                  activation_url="http://127.0.0.1:9/tunnel")
    record.update({"onec_url": onec.base_url, "onec_username": "", "onec_password": "", "onec_service_root": "mcp",
                   "user_mode": "multi", "admin_port": port, "keep_warm": False})
    return record


# One users' store, two instances that reach it: the same id under another configuration
# folder, and another id of the same safe form ("shop.1" and "shop_1" both use shop_1).
@pytest.mark.parametrize("first_id, second_id, second_config", [("shop", "shop", "other-config"),
                                                                ("shop.1", "shop_1", None)])
def test_a_second_instance_on_a_store_in_use_touches_nothing(dirs, base_env, relay, onec, start_connector,
                                                              start_console, first_id, second_id, second_config):
    second_port = standins.free_port()
    config2 = os.path.join(dirs.home, second_config) if second_config else dirs.config
    standins.write_users(dirs.home, [{"display_name": "Анна", "onec_username": "anna", "password": "1"}],
                         instance_id=first_id)
    users_base = standins.users_dir(dirs.home, first_id)
    assert users_base == standins.users_dir(dirs.home, second_id)

    def prepare(port):
        standins.write_encrypted_record(dirs.config, multi_record(relay, onec, first_id, port), first_id)
        standins.write_encrypted_record(config2, multi_record(relay, onec, second_id, second_port), second_id)
        return base_env, ["--instance", first_id]

    first, port = start_console(prepare, restart=(relay,))
    relay.next_connection().recv()  # hello
    console = Console(first, port, dirs.home, first_id)
    status, body = console.request("POST", "/api/users", {"display_name": "Борис", "onec_username": "boris",
                                                          "onec_password": "2"})
    assert status == 200, body
    db_path = os.path.join(users_base, "credentials", "credentials.db")
    url_file = os.path.join(users_base, "admin_url")
    before = {"users": read_text(os.path.join(users_base, "user_config.json")), "rows": rows(db_path),
              "admin_url": read_text(url_file), "files": sorted(os.listdir(users_base))}

    second = start_connector(dict(base_env, TAVIX_CONFIG_DIR=config2), ["--instance", second_id])
    assert second.wait(timeout=15) == 1
    assert read_text(os.path.join(users_base, "store.lock")) == "%d\n" % first.proc.pid
    assert second.messages(level="ERROR") == [
        "Хранилище пользователей экземпляра '%s' (%s) уже используется другим процессом (PID %d)"
        % (second_id, users_base, first.proc.pid)], second.stdout
    assert second.stderr == ""
    assert "Admin UI" not in second.stdout
    now = {"users": read_text(os.path.join(users_base, "user_config.json")), "rows": rows(db_path),
           "admin_url": read_text(url_file), "files": sorted(os.listdir(users_base))}
    assert now == before
    second_folder = os.path.join(config2, second_id)
    assert not os.path.exists(os.path.join(second_folder, "instance.lock")), sorted(os.listdir(second_folder))
    assert len(relay.attempts) == 1, "only the running process dialled the relay"

    # The running process's console goes on with its users.
    status, body = console.request("POST", "/api/users", {"display_name": "Вера", "onec_username": "vera",
                                                          "onec_password": "3"})
    assert status == 200, body
    assert len(json.loads(console.request("GET", "/api/users")[1])["users"]) == 3
    assert first.terminate() == 0
    assert sorted(name for name, _ in standins.read_credentials(dirs.home, first_id).values()) == [
        "anna", "boris", "vera"]


def lock_shape(kind, lock, outside):
    """Puts `kind` at the lock file's path; `outside` is a file the start must leave alone."""
    folder = os.path.dirname(lock)
    if kind == "unwritable path":  # the instance's folder is a file: nothing can be made below it
        with open(folder, "w") as f:
            f.write("not a folder\n")
        return
    os.makedirs(folder, exist_ok=True)
    if kind == "link to another file":
        os.symlink(outside, lock)
    elif kind == "hard link":
        os.link(outside, lock)
    elif kind == "dangling link":
        os.symlink(outside + ".missing", lock)
    elif kind == "directory":
        os.mkdir(lock)


@pytest.mark.parametrize("kind", ["link to another file", "hard link", "dangling link", "directory",
                                  "unwritable path"])
@pytest.mark.parametrize("lock_of", ["instance", "users' store"])
def test_a_lock_file_that_is_no_plain_file_ends_the_start_with_one_error_line(
        dirs, settings_env, relay, write_record, start_connector, kind, lock_of):
    cause = (" недоступен: Not a directory" if kind == "unwritable path"
             else " не является обычным файлом (ссылка, каталог или другое)")
    write_record()
    if lock_of == "instance":
        lock = os.path.join(dirs.config, "default", "instance.lock")
    else:
        settings_env = dict(settings_env, MCP_USER_MODE="multi")
        lock = os.path.join(standins.users_dir(dirs.home), "store.lock")
        os.makedirs(os.path.dirname(os.path.dirname(lock)))
    outside = os.path.join(dirs.home, "keep.txt")
    if kind == "hard link":  # a second name of the folder's own file: the users file, the audit log
        outside = os.path.join(os.path.dirname(lock), "audit.log" if lock_of == "instance" else "user_config.json")
        os.makedirs(os.path.dirname(lock), exist_ok=True)
    with open(outside, "w") as f:
        f.write("keep me\n")
    lock_shape(kind, lock, outside)
    started = start_connector(dict(settings_env, MCP_TUNNEL_URL=relay.url()))
    assert started.wait() == 1
    assert started.records(level="ERROR") == [
        ("main", "ERROR", "Не удалось запустить экземпляр 'default': файл блокировки " + lock + cause)], started.stdout
    assert started.stderr == ""
    assert read_text(outside) == "keep me\n", "nothing written through a link"
    assert not os.path.exists(outside + ".missing")
    assert relay.attempts == []


def test_a_lock_file_the_account_may_only_read_is_locked_all_the_same(
        dirs, settings_env, relay, write_record, start_connector):
    write_record()
    lock = os.path.join(dirs.config, "default", "instance.lock")
    os.makedirs(os.path.dirname(lock))
    with open(lock, "w") as f:
        f.write("left by an earlier start\n")
    # Immutable: not even root may write it, as an account without write access to it.
    if subprocess.run(["chattr", "+i", lock], capture_output=True).returncode != 0:
        pytest.skip("chattr +i is not permitted here")
    try:
        env = dict(settings_env, MCP_TUNNEL_URL=relay.url())
        first = start_connector(env)
        relay.next_connection().recv()  # hello: the start went on
        second = start_connector(env)
        assert second.wait() == 1
        assert second.messages(level="ERROR") == ["Экземпляр 'default' уже запущен другим процессом"], second.stdout
        assert read_text(lock) == "left by an earlier start\n"
        assert first.terminate() == 0
    finally:
        subprocess.run(["chattr", "-i", lock])
