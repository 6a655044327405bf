"""Frames that change stored state: token rotation and relay URL pool updates."""

import json
import os

import standins


def read_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def test_token_rotate_is_stored_and_used_on_the_next_upgrade(session, relay, dirs):
    c, conn, _ = session(token="old-token")
    assert conn.header("Authorization") == ["Bearer old-token"]
    conn.send_json({"type": "token_rotate", "new_token": "new-token-2", "expires_at": "2027-01-31T00:00:00Z"})
    c.wait_for("Токен обновлён и сохранён, новый срок: 2027-01-31T00:00:00Z")

    path = standins.record_path(dirs.config)
    expected = standins.make_record(token="new-token-2")
    # Same 15 keys in the same order, written as json.dumps(indent=2, ensure_ascii=False).
    assert read_bytes(path).decode("utf-8") == json.dumps(expected, indent=2, ensure_ascii=False)
    assert "new-token-2" not in c.stdout, "no log line carries the token"

    # The open connection is not touched; the next upgrade carries the new token.
    conn.close(1011, "going away for the test")
    again = relay.next_connection()
    assert again.header("Authorization") == ["Bearer new-token-2"]
    c.wait_for("Соединение закрыто: code=1011, reason=going away for the test")
    assert c.terminate() == 0


def test_token_rotate_without_new_token_changes_nothing(session, dirs):
    c, conn, _ = session(token="old-token")
    before = read_bytes(standins.record_path(dirs.config))
    conn.send_json({"type": "token_rotate", "new_token": "", "expires_at": "x"})
    conn.send_json({"type": "ping"})
    assert conn.recv() == '{"type": "pong"}'
    assert read_bytes(standins.record_path(dirs.config)) == before
    assert "Токен обновлён" not in c.stdout and "Ротация токена отклонена" not in c.stdout
    assert c.terminate() == 0


def test_token_rotate_is_refused_when_the_record_cannot_be_written(session, relay, dirs):
    # Root-proof way to make the save fail while the load works: the record's file name is
    # 255 bytes (the longest a name may be), so the temporary file written next to it
    # (its name is longer) cannot be created, whoever runs the test.
    instance_id = "t" * (255 - len("config_") - len(".json"))
    c, conn, _ = session(env_extra={"MCP_INSTANCE_ID": instance_id}, instance_id=instance_id, token="old-token")
    path = standins.record_path(dirs.config, instance_id)
    assert len(os.path.basename(path)) == 255
    before = read_bytes(path)
    conn.send_json({"type": "token_rotate", "new_token": "new-token-3", "expires_at": "soon"})
    c.wait_for("Ротация токена отклонена — не удалось сохранить на диск")
    errors = c.messages("ERROR", "tunnel_client")
    saving = [i for i, m in enumerate(errors) if m.startswith("Не удалось сохранить новый токен на диск: ")]
    refused = errors.index("Ротация токена отклонена — не удалось сохранить на диск")
    assert len(saving) == 1 and saving[0] < refused
    assert "Токен обновлён" not in c.stdout
    assert read_bytes(path) == before
    conn.close(1011)
    again = relay.next_connection()
    assert again.header("Authorization") == ["Bearer old-token"], "a rotation that was not stored is not used"
    assert c.terminate() == 0


def test_token_rotate_with_pool_replaces_the_pool(session, relay, dirs):
    pool = [{"url": relay.url("/ws/rotated"), "kind": "primary", "weight": 1}]
    c, conn, _ = session(token="t0")
    conn.send_json({"type": "token_rotate", "new_token": "t1", "tunnel_pool": pool})
    c.wait_for("Pool обновлён (1 туннелей), сохранён в config")
    record = read_json(standins.record_path(dirs.config))
    assert record["token"] == "t1" and record["tunnel_pool"] == pool
    assert read_json(standins.pool_cache_path(dirs.config)) == {"tunnel_pool": pool}
    assert c.terminate() == 0


def test_pool_update_writes_cache_and_record_and_is_dialled_next(settings_env, write_record, start_connector,
                                                                  relay, dirs):
    write_record(tunnel_pool=[{"url": relay.url("/ws/old"), "kind": "primary", "weight": 1}])
    c = start_connector(settings_env)
    conn = relay.next_connection()
    assert conn.path == "/ws/old"
    new_pool = [{"url": relay.url("/ws/new"), "kind": "primary", "weight": 2},
                {"url": relay.url("/ws/new"), "kind": "backup", "weight": 1, "region": "Москва"}]
    conn.send_json({"type": "pool_update", "tunnel_pool": new_pool})
    c.wait_for("Pool обновлён (2 туннелей), сохранён в config")

    cache = read_bytes(standins.pool_cache_path(dirs.config)).decode("utf-8")
    assert cache == json.dumps({"tunnel_pool": new_pool}, indent=2, ensure_ascii=False)
    record_text = read_bytes(standins.record_path(dirs.config)).decode("utf-8")
    assert record_text == json.dumps(standins.make_record(tunnel_pool=new_pool), indent=2, ensure_ascii=False)
    for path in (standins.pool_cache_path(dirs.config), standins.record_path(dirs.config)):
        assert os.stat(path).st_mode & 0o777 == 0o600

    # A normal close marks nothing; the next pick comes from the new pool.
    conn.close(1000)
    again = relay.next_connection()
    assert again.path == "/ws/new"
    assert c.terminate() == 0
