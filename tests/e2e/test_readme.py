"""What README.md hands the operator, tried against the real binary: the audit chain check
it prints (run on audit logs the connector wrote) and the command line of its systemd unit
(run by hand as the unit would run it)."""

import hashlib
import json
import os
import re
import shlex
import shutil
import signal
import subprocess

import standins

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
AUDIT_MEMBERS = ["ts", "seq", "tool", "user_id", "args_hash", "success", "latency_ms", "error", "chain_hash"]


def readme_block(first_line):
    """The indented code block of README.md whose first line is `first_line`, dedented."""
    with open(README, encoding="utf-8") as f:
        lines = f.read().split("\n")
    start = lines.index("    " + first_line)
    block = []
    for line in lines[start:]:
        if line and not line.startswith("    "):
            break
        block.append(line[4:])
    return "\n".join(block).strip("\n") + "\n"


def audit_check(script, folder):
    done = subprocess.run(["/usr/bin/python3", script, folder], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=60)
    return done.returncode, done.stdout.decode("utf-8") + done.stderr.decode("utf-8")


def rpc(conn, request_id, request, user_id=None):
    conn.send_json({"type": "rpc", "request_id": request_id, "user_id": user_id, "request": request})
    answer = conn.recv_json()
    assert answer["request_id"] == request_id
    return answer["response"]


def audit_lines(folder, name="audit.log"):
    with open(os.path.join(folder, name), encoding="utf-8") as f:
        return [line for line in f if line.strip()]


def write_lines(folder, name, lines):
    with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
        f.writelines(lines)


def test_readme_audit_check_holds_for_a_real_log_and_finds_every_change(session, onec, dirs, tmp_path):
    script = tmp_path / "check_audit_chain.py"
    script.write_text(readme_block("#!/usr/bin/python3"), encoding="utf-8")

    # Answers and failures, non-ASCII text, escapes and numbers in the arguments, a user id,
    # and a restart in between: the chain is taken over from the file.
    onec.rpc_reply = lambda body: (standins.Reply(status=500, text="сбой") if body["method"] == "tools/fail"
                                   else None)
    c, conn, _ = session()
    assert "result" in rpc(conn, "a", {"jsonrpc": "2.0", "id": 1, "method": "tools/list"})
    params = {"name": "Остатки", "arguments": {"склад": "Главный \"№1\"\\\n\t\u0001", "n": 1.5, "big": 2 ** 70}}
    assert "result" in rpc(conn, "b", {"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": params},
                           user_id="Пользователь-1")
    assert rpc(conn, "c", {"jsonrpc": "2.0", "id": 3, "method": "tools/fail"})["error"]["code"] == -32603
    assert c.terminate() == 0
    c, conn, _ = session()
    assert "result" in rpc(conn, "d", {"jsonrpc": "2.0", "id": 4, "method": "echo"})
    assert c.terminate() == 0

    folder = os.path.join(dirs.config, "default")
    lines = audit_lines(folder)
    records = [json.loads(line) for line in lines]
    # The line form README describes.
    assert [list(r) for r in records] == [AUDIT_MEMBERS] * 4
    assert [r["seq"] for r in records] == [1, 2, 3, 4]
    assert all(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", r["ts"]) for r in records)
    assert records[1]["user_id"] == "Пользователь-1" and records[0]["user_id"] is None
    assert records[1]["args_hash"] == hashlib.sha256(
        json.dumps(params, sort_keys=True, ensure_ascii=False).encode("utf-8")).hexdigest()
    assert records[0]["args_hash"] == hashlib.sha256(b"{}").hexdigest()
    assert records[2]["success"] is False and isinstance(records[2]["error"], str) and records[2]["error"]
    assert records[0]["error"] is None and records[0]["success"] is True

    status, out = audit_check(str(script), folder)
    assert status == 0, out
    assert "4 records, 0 problems, last chain_hash %s" % records[-1]["chain_hash"] in out

    # The same lines split over a rotated file, and with the oldest lines gone, still hold.
    cases_that_hold = {
        "rotated": {"audit.log.1": lines[:2], "audit.log": lines[2:]},
        "oldest gone": {"audit.log.2": lines[1:2], "audit.log.1": lines[2:3], "audit.log": lines[3:]},
    }
    for name, files in cases_that_hold.items():
        case = tmp_path / name.replace(" ", "_")
        case.mkdir()
        for file_name, content in files.items():
            write_lines(str(case), file_name, content)
        status, out = audit_check(str(script), str(case))
        assert status == 0, (name, out)

    changed = dict(records[1], latency_ms=records[1]["latency_ms"] + 1)
    cases_that_fail = {
        "a value changed": (lines[:1] + [json.dumps(changed, ensure_ascii=False) + "\n"] + lines[2:],
                            "audit.log:2: chain_hash does not match (seq 2)"),
        "a line removed": (lines[:1] + lines[2:], "audit.log:2: seq 3 follows 1"),
        "two lines swapped": ([lines[0], lines[2], lines[1], lines[3]], "audit.log:2: seq 3 follows 1"),
        "a broken line": (lines[:2] + ['{"ts": "2026-12-17T0\n'] + lines[2:], "audit.log:3: not an audit record"),
    }
    for name, (content, expected) in cases_that_fail.items():
        case = tmp_path / name.replace(" ", "_")
        case.mkdir()
        write_lines(str(case), "audit.log", content)
        status, out = audit_check(str(script), str(case))
        assert status == 1 and expected in out, (name, out)


def test_readme_systemd_unit_command_line_runs_an_activated_instance(binary, relay, onec, tmp_path):
    unit = readme_block("[Unit]")
    service = {}
    for line in unit.split("\n"):
        if "=" in line and not line.startswith("["):
            key, value = line.split("=", 1)
            service.setdefault(key, []).append(value)
    instance = "buh"
    command = shlex.split(service["ExecStart"][0].replace("%I", instance))
    assert command[0] == "/usr/local/bin/tavix-mcp" and command[1:] == ["--instance", instance]
    assert service["KillSignal"] == ["SIGTERM"] and service["Restart"] == ["on-failure"]
    assert service["WorkingDirectory"] == ["~"]

    # The account's home holds the record the wizard would have written; the unit sets no
    # TAVIX_CONFIG_DIR, so the records are found in ~/.mcp-client.
    home = tmp_path / "tavix"
    home.mkdir()
    config_dir = str(home / ".mcp-client")
    record = standins.make_full_record(instance, onec_url=onec.base_url, user_mode="single", onec_username="Бух",
                                       onec_password="pw", tunnel_pool=[{"url": relay.url()}])
    standins.write_encrypted_record(config_dir, record, instance)

    # What systemd gives a User= service: that account's HOME and USER, the unit's Environment=.
    env = {"PATH": "/usr/bin:/bin", "HOME": str(home), "USER": "tavix", "LOGNAME": "tavix"}
    for assignment in service.get("Environment", []):
        key, value = assignment.split("=", 1)
        env[key] = value
    c = standins.Connector(binary, env, str(home), command[1:]).start()
    try:
        conn = relay.next_connection()
        assert json.loads(conn.recv())["type"] == "hello"
        c.proc.send_signal(getattr(signal, service["KillSignal"][0]))
        # Status 0 after the stop signal: Restart=on-failure leaves the instance stopped.
        assert c.wait() == 0
    finally:
        c.kill()
    log = home / ".mcp-client" / instance / "logs" / "client.log"
    assert "Запуск экземпляра: " + instance in log.read_text(encoding="utf-8-sig")
    assert (home / ".mcp-client" / instance / "key.secret").exists()
    shutil.rmtree(str(home))
