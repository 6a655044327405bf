"""What README.md hands the operator, tried against the real binary: the audit chain check
it prints (run on audit logs the connector wrote), the unit names it builds with
systemd-escape, and its systemd unit: scored by systemd's own security review, its command
line run by hand as systemd would run it and, where this test may make mount namespaces,
under an imitation of its sandbox and its system-call filter; and its back-up and restore
blocks, run by bash with a stand-in systemctl, failing, and interrupted in a terminal."""

import hashlib
import json
import os
import pty
import pwd
import re
import select
import shlex
import shutil
import signal
import stat
import subprocess
import tarfile
import tempfile
import time

import pytest

import standins

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
SYSTEMD_ESCAPE = "/usr/bin/systemd-escape"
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


def block_commands(first_line):
    """The commands of README's code block that starts with `first_line`, comments dropped."""
    return [line.split(" #")[0].strip() for line in readme_block(first_line).split("\n") if line.strip()]


def test_readme_install_and_upgrade_build_the_program_alone_and_install_it_stripped(binary, tmp_path):
    install = block_commands("apt-get update && apt-get install -y --no-install-recommends git ca-certificates")
    upgrade = block_commands("cd /usr/local/src/tavix-mcp && git pull")
    clone = next(c for c in install if c.startswith("git clone "))
    source = shlex.split(clone)[-1]
    assert "cd " + source in install and upgrade[0] == "cd %s && git pull" % source
    # Both build in the clone, on a host without the test tools: the build-only packages, the
    # program alone, the stripped executable where the unit runs it.
    for block in (install, upgrade):
        assert "./scripts/install-deps.sh --build-only" in block, block
        assert "./scripts/build.sh --no-tests" in block and "./scripts/build.sh" not in block, block
    command, = [c for c in install if c.startswith("cmake --install ")]
    assert command in upgrade
    args = shlex.split(command)
    prefix = args[args.index("--prefix") + 1]
    assert prefix + "/bin/tavix-mcp" == shlex.split(unit_options()["ExecStart"][0])[0]

    # The install command run on this build, into another prefix: the one executable, stripped,
    # showing the version README shows.
    args[args.index("--prefix") + 1] = str(tmp_path)
    args[args.index("build")] = os.path.dirname(binary)
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, timeout=120)
    installed = [os.path.relpath(os.path.join(d, f), str(tmp_path)) for d, _, fs in os.walk(str(tmp_path))
                 for f in fs]
    assert installed == ["bin/tavix-mcp"]
    program = str(tmp_path / "bin" / "tavix-mcp")
    # Stripped: the symbol table that the build's executable has is gone.
    assert ".symtab" in elf_sections(binary)
    assert ".symtab" not in elf_sections(program)
    shown = readme_block("apt-get update && apt-get install -y --no-install-recommends git ca-certificates")
    version = re.search(r"tavix-mcp --version +# (.*)\n", shown).group(1)
    assert subprocess.run([program, "--version"], stdout=subprocess.PIPE, check=True).stdout.decode() == version + "\n"


def elf_sections(path):
    """The names of the sections of an ELF file."""
    shown = subprocess.run(["readelf", "--section-headers", "--wide", path], stdout=subprocess.PIPE, check=True)
    return set(re.findall(r"\]\s+(\.\S+)", shown.stdout.decode("utf-8")))


def code_blocks():
    """README's indented code blocks, dedented: what a reader copies as one block (its empty
    lines included)."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    return [re.sub(r"(?m)^    ", "", block) for block in re.findall(r"(?:\n\n)((?:    [^\n]*\n|\n(?=    ))+)", text)]


def code_block_with(*parts):
    """README's one indented code block (dedented) that holds every one of `parts`."""
    found = [block for block in code_blocks() if all(part in block for part in parts)]
    assert len(found) == 1, (parts, found)
    return found[0]


def test_readme_gives_each_deactivate_a_block_of_its_own():
    # `--deactivate` reads its "Продолжить? [Д/н]" answer from the terminal: a block pasted
    # whole answers it with its next line, and an empty line answers yes.
    blocks = [block for block in code_blocks()
              if any(" --deactivate " in line.split(" #")[0] for line in block.split("\n"))]
    assert len(blocks) >= 2, blocks
    for block in blocks:
        assert "\n" not in block.strip("\n"), block


# Stands in for systemctl: notes each call in $CALLS; list-units prints, as `--plain
# --no-legend` does, the units of $UNITS whose ACTIVE state is one named by --state=; stop and
# start without a unit fail as systemctl does. The command named by $SLOW_SYSTEMCTL says so and
# waits to be interrupted, as a stop that waits for its units; with $RELEASE (a FIFO) set, it
# waits for a line there instead and then notes "<its arguments> done".
SYSTEMCTL = r"""#!/bin/sh
echo "$*" >> "$CALLS"
if [ "$1" = "${SLOW_SYSTEMCTL:-}" ]; then
  echo "SYSTEMCTL IS AT WORK"
  if [ -z "${RELEASE:-}" ]; then exec sleep 600; fi
  read -r _ < "$RELEASE"
  echo "$* done" >> "$CALLS"
fi
case "$1" in
  list-units)
    states=$(printf '%s\n' "$@" | sed -n 's/^--state=//p' | tr , ' ')
    while read -r name load active sub; do
      for state in $states; do
        if [ "$active" = "$state" ]; then echo "$name $load $active $sub tavix-mcp connector"; fi
      done
    done < "$UNITS" ;;
  stop|start)
    if [ $# -lt 2 ]; then echo "Too few arguments." >&2; exit 1; fi ;;
esac
"""

RUNNING = [("tavix-mcp@a.service", "active", "running"), ("tavix-mcp@b.service", "activating", "auto-restart"),
           ("tavix-mcp@c.service", "failed", "failed"), ("tavix-mcp@d.service", "inactive", "dead")]
# Those the operator's commands must stop and start again: running, or waiting to restart.
STOPPED = "tavix-mcp@a.service tavix-mcp@b.service"


class RootShell:
    """Runs README's blocks as root's shell would (the usual umask), with this test's paths for
    the account's home and the archive, and the stand-in systemctl first on the PATH."""

    def __init__(self, tmp_path):
        self.home, self.archive = tmp_path / "tavix", tmp_path / "root" / "tavix-backup.tgz"
        self.archive.parent.mkdir(parents=True)
        self.bin, self.calls, self.units = tmp_path / "bin", tmp_path / "calls", tmp_path / "units"
        self.bin.mkdir()
        (self.bin / "systemctl").write_text(SYSTEMCTL, encoding="utf-8")
        os.chmod(self.bin / "systemctl", 0o755)

    def prepare(self, block, units, **env):
        """The units the stand-in systemctl shows, no calls noted yet; returns `block` with this
        test's paths and the environment to run it in."""
        self.units.write_text("".join("%s loaded %s %s\n" % unit for unit in units), encoding="utf-8")
        self.calls.write_text("", encoding="utf-8")
        command = block.replace("/var/lib/tavix", str(self.home)).replace("/root/tavix-backup.tgz", str(self.archive))
        env = dict(os.environ, PATH="%s:%s" % (self.bin, os.environ["PATH"]), CALLS=str(self.calls),
                   UNITS=str(self.units), **env)
        return command, env

    def calls_of(self, block):
        calls = self.calls.read_text(encoding="utf-8").splitlines()
        if "systemctl list-units" in block:
            # The stand-in answered (so an empty list of the other calls means something).
            assert calls[:1] and calls[0].startswith("list-units "), calls
            calls = calls[1:]
        return calls

    def run(self, block, units=(), **env):
        """Runs `block`; returns systemctl's calls and the standard error, and keeps the block's
        exit status in `status`."""
        command, env = self.prepare(block, units, **env)
        done = subprocess.run(["/bin/bash", "-c", "umask 022\n" + command], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=60)
        self.status = done.returncode
        return self.calls_of(block), done.stderr.decode("utf-8")

    def write(self, name, text):
        path = self.home / ".mcp-client" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")

    def read(self, name):
        return (self.home / ".mcp-client" / name).read_text(encoding="utf-8")


def back_up_block():
    return code_block_with("tar -C /var/lib/tavix -czf")


def restore_block():
    return code_block_with("systemctl list-units", "tar -C /var/lib/tavix -xpzf")


def test_readme_back_up_is_private_and_the_restore_keeps_the_audit_records_written_since(tmp_path):
    shell = RootShell(tmp_path)
    kept = {"config_buh-main.enc": "record", "buh-main/key.secret": "key", "buh-main/audit.log": "seq 1..2\n",
            "buh-main/audit.log.1": "seq 0\n", "buh-main/user_config.json": "{}",
            "buh-main/credentials/credentials.db": "rows", "buh-main/credentials/key.secret": "users key",
            "buh-main/logs/client.log": "log 1\n", "buh-main/logs/client.log.1": "log 0\n"}
    left_out = {"buh-main/instance.lock": "101\n", "buh-main/store.lock": "101\n",
                "buh-main/admin_url": "http://127.0.0.1:8088?token=old\n"}
    for name, text in {**kept, **left_out}.items():
        shell.write(name, text)
    # An archive an earlier back-up left readable by every account.
    shell.archive.write_bytes(b"an older archive")
    os.chmod(shell.archive, 0o644)
    # The running units and those waiting to restart are stopped during the back-up and
    # started again; the others are left alone.
    assert shell.run(back_up_block(), RUNNING) == (["stop " + STOPPED, "start " + STOPPED], "")
    assert shell.status == 0
    # Readable by its owner alone, whatever was there: it opens every record and password
    # with the machine id. Nothing else is left beside it.
    assert stat.S_IMODE(os.stat(shell.archive).st_mode) == 0o600
    assert os.listdir(shell.archive.parent) == [shell.archive.name]
    with tarfile.open(shell.archive) as backed_up:
        names = {m.name for m in backed_up.getmembers() if m.isfile()}
    assert names == {".mcp-client/" + name for name in kept}

    # After the back-up: records written to the audit log and the instance's log, a new
    # console address and lock holders, the key file and the users file lost or damaged.
    shell.write("buh-main/audit.log", "seq 1..2\nseq 3\n")
    shell.write("buh-main/logs/client.log", "log 1\nwhy the restore\n")
    shell.write("buh-main/admin_url", "http://127.0.0.1:8088?token=new\n")
    shell.write("buh-main/instance.lock", "202\n")
    shell.write("buh-main/user_config.json", "{broken")
    os.remove(shell.home / ".mcp-client" / "buh-main" / "key.secret")
    assert shell.run(restore_block(), RUNNING) == (["stop " + STOPPED, "start " + STOPPED], "")
    assert shell.status == 0
    assert shell.read("buh-main/audit.log") == "seq 1..2\nseq 3\n", "the records written since the back-up stay"
    assert shell.read("buh-main/logs/client.log") == "log 1\nwhy the restore\n", "the lines since stay"
    assert shell.read("buh-main/key.secret") == "key" and shell.read("buh-main/user_config.json") == "{}"
    assert shell.read("buh-main/admin_url") == "http://127.0.0.1:8088?token=new\n"
    assert shell.read("buh-main/instance.lock") == "202\n"

    # A lost key file alone: the users changed since and the audit records stay.
    shell.write("buh-main/key.secret", "a new key")
    shell.write("buh-main/user_config.json", '{"users": ["added since"]}')
    unit = "tavix-mcp@buh\\x2dmain.service"
    assert shell.run(code_block_with("key.secret", "-xpzf"), unit=unit) == (["stop " + unit, "start " + unit], "")
    assert shell.read("buh-main/key.secret") == "key"
    assert shell.read("buh-main/user_config.json") == '{"users": ["added since"]}'
    assert shell.read("buh-main/audit.log") == "seq 1..2\nseq 3\n"


def test_readme_stop_and_start_are_skipped_when_no_instance_runs(tmp_path):
    shell = RootShell(tmp_path)
    shell.write("buh-main/key.secret", "key")
    for block in (back_up_block(), restore_block()):
        calls, err = shell.run(block, [unit for unit in RUNNING if unit[1] not in ("active", "activating")])
        assert calls == [] and "Too few arguments." not in err, (block, calls, err)


def test_readme_back_up_that_fails_keeps_the_old_archive(tmp_path):
    shell = RootShell(tmp_path)
    shell.write("buh-main/key.secret", "key")
    assert shell.run(back_up_block(), RUNNING)[0] == ["stop " + STOPPED, "start " + STOPPED]
    before = shell.archive.read_bytes()
    # tar fails: the folder to back up is gone (a mistyped home, say).
    shutil.rmtree(shell.home / ".mcp-client")
    calls, err = shell.run(back_up_block(), RUNNING)
    assert "tar: " in err, err
    # The block says so by its status, as tar did.
    assert shell.status == 2
    # The instances run again, the old archive is whole and nothing else is left beside it.
    assert calls == ["stop " + STOPPED, "start " + STOPPED]
    assert shell.archive.read_bytes() == before
    assert os.listdir(shell.archive.parent) == [shell.archive.name]


def test_readme_restore_that_fails_starts_nothing_and_says_so(tmp_path):
    shell = RootShell(tmp_path)
    shell.write("buh-main/key.secret", "key")
    # Enough that half the archive ends inside the credential database's bytes.
    (shell.home / ".mcp-client" / "buh-main" / "credentials").mkdir(parents=True)
    (shell.home / ".mcp-client" / "buh-main" / "credentials" / "credentials.db").write_bytes(os.urandom(256 * 1024))
    shell.run(back_up_block())
    whole = shell.archive.read_bytes()
    unit = "tavix-mcp@buh\\x2dmain.service"
    cases = {"the full restore": (restore_block(), RUNNING, {}, ["stop " + STOPPED]),
             "the key file alone": (code_block_with("key.secret", "-xpzf"), (), {"unit": unit}, ["stop " + unit])}
    for name, (block, units, env, stopped) in cases.items():
        # A copy cut short on its way to the host: tar puts back what it reads, then fails.
        shell.archive.write_bytes(whole[:len(whole) // 2])
        calls, err = shell.run(block, units, **env)
        assert "tar: " in err, (name, err)
        # Nothing starts on a folder half put back (a start without the key file would make
        # a new one), and the block's status is not 0.
        assert calls == stopped, (name, calls)
        assert shell.status == 2, (name, shell.status)


# Stands in for a tar still writing the archive when Ctrl+C comes: part of its output written,
# a line to say so, then it waits to be interrupted.
TAR_WRITING = r"""#!/bin/sh
previous=
for arg; do
  case "$previous" in -*f) printf 'part of an archive' > "$arg" ;; esac
  previous=$arg
done
echo "TAR IS WRITING"
exec sleep 600
"""


def read_terminal(fd, pattern, seen=""):
    """What the terminal shows until `pattern` appears in it (60 s at most, for a block that hangs)."""
    deadline = time.monotonic() + 60
    while not re.search(pattern, seen):
        left = deadline - time.monotonic()
        assert left > 0, "the terminal never showed %r:\n%s" % (pattern, seen)
        if select.select([fd], [], [], left)[0]:
            seen += os.read(fd, 65536).decode("utf-8", "replace")
    return seen


def terminal_shell(env):
    """An interactive bash on a new terminal: its process id and the terminal's other end."""
    pid, fd = pty.fork()
    if pid == 0:
        try:
            os.execve("/bin/bash", ["/bin/bash", "--norc", "--noprofile", "-i"], env)
        finally:
            os._exit(127)
    return pid, fd


def interrupt_in_terminal(block, env, at_work, again=None):
    """Pastes `block` whole into an interactive bash on a terminal, presses Ctrl+C once the
    terminal shows `at_work`, and returns the block's status as the shell then tells it.
    With `again`, a (text, FIFO) pair: Ctrl+C is pressed a second time once the terminal
    shows that text after the first, and when the terminal has echoed it, a line is written
    into the FIFO."""
    pid, fd = terminal_shell(env)
    release = None
    try:
        os.write(fd, block.encode("utf-8"))
        seen = read_terminal(fd, at_work)
        os.write(fd, b"\x03")
        if again:
            text, fifo = again
            seen = read_terminal(fd, re.escape(at_work) + r"[\s\S]*" + re.escape(text), seen)
            os.write(fd, b"\x03")
            # The echoed "^C" comes after the signal went to the block's processes.
            read_terminal(fd, re.escape(text) + r"[\s\S]*\^C", seen)
            # Opened for reading too, so that it never waits for a reader; the line stays
            # there until one comes.
            release = os.open(fifo, os.O_RDWR)
            os.write(release, b"go\n")
        os.write(fd, b'echo "status=$?"\n')
        # The terminal's shell goes on after the block.
        seen = read_terminal(fd, r"status=(\d+)", seen)
        os.write(fd, b"exit\n")
        return int(re.search(r"status=(\d+)", seen).group(1))
    finally:
        # Closing the terminal hangs up what still runs on it (a stand-in never interrupted).
        os.close(fd)
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        if release is not None:
            os.close(release)


def test_readme_back_up_interrupted_in_a_terminal_starts_the_instances_again(tmp_path):
    started = ["start " + STOPPED]
    # A second Ctrl+C while the block's trap starts the instances again does not cut it short.
    cases = {"while the instances stop": ({"SLOW_SYSTEMCTL": "stop"}, "SYSTEMCTL IS AT WORK", False, started),
             "while tar writes": ({}, "TAR IS WRITING", False, started),
             "and again while they start": ({"SLOW_SYSTEMCTL": "start"}, "TAR IS WRITING", True,
                                            started + ["start %s done" % STOPPED])}
    for name, (slow, at_work, twice, then) in cases.items():
        shell = RootShell(tmp_path / name.replace(" ", "_"))
        shell.write("buh-main/key.secret", "key")
        shell.archive.write_bytes(b"the last archive")
        writing = tmp_path / name.replace(" ", "_") / "writing"
        writing.mkdir()
        (writing / "tar").write_text(TAR_WRITING, encoding="utf-8")
        os.chmod(writing / "tar", 0o755)
        # The operator's shell has its own variables of the block's names (a restore run in
        # it before, say); the block neither starts nor removes what they name.
        notes = tmp_path / name.replace(" ", "_") / "notes"
        notes.write_text("the operator's", encoding="utf-8")
        again = None
        if twice:
            release = tmp_path / name.replace(" ", "_") / "release"
            os.mkfifo(release)
            slow = dict(slow, RELEASE=str(release))
            again = ("SYSTEMCTL IS AT WORK", str(release))
        block, env = shell.prepare(back_up_block(), RUNNING, **slow)
        env.update(PATH="%s:%s" % (writing, env["PATH"]), TERM="dumb", PS1="$ ")
        status = interrupt_in_terminal("umask 022\nnew=%s units=tavix-mcp@other.service\n%s" % (notes, block), env,
                                       at_work, again)
        assert status == 130, name
        # The instances it stopped run again; the last archive is kept and the part written is gone.
        assert shell.calls_of(back_up_block()) == ["stop " + STOPPED] + then, name
        assert shell.archive.read_bytes() == b"the last archive", name
        assert os.listdir(shell.archive.parent) == [shell.archive.name], name
        assert notes.read_text(encoding="utf-8") == "the operator's", name


def close_terminal_at(block, env, at_work):
    """Pastes `block` whole into an interactive bash on a terminal and closes the terminal once
    it shows `at_work`; returns what it showed, once the shell has ended (60 s at most)."""
    pid, fd = terminal_shell(env)
    ended = False
    try:
        os.write(fd, block.encode("utf-8"))
        seen = read_terminal(fd, at_work)
        os.close(fd)
        fd = None
        # The hang-up ends the shell and what runs on its terminal.
        pidfd = os.pidfd_open(pid)
        try:
            assert select.select([pidfd], [], [], 60)[0], "the shell outlived its closed terminal:\n" + seen
        finally:
            os.close(pidfd)
        os.waitpid(pid, 0)
        ended = True
        return seen
    finally:
        if fd is not None:
            os.close(fd)
        if not ended:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)


def test_readme_restore_cut_off_by_a_closed_terminal_shows_how_to_start_the_instances_again(tmp_path):
    shell = RootShell(tmp_path)
    shell.write("buh-main/key.secret", "key")
    shell.run(back_up_block())
    whole = shell.archive.read_bytes()
    os.remove(shell.home / ".mcp-client" / "buh-main" / "key.secret")
    # Among them a name that holds backslashes, as systemd-escape writes a "-".
    running = RUNNING + [("tavix-mcp@buh\\x2dmain.service", "active", "running")]
    stopped = STOPPED + " tavix-mcp@buh\\x2dmain.service"
    writing = tmp_path / "writing"
    writing.mkdir()
    (writing / "tar").write_text(TAR_WRITING, encoding="utf-8")
    os.chmod(writing / "tar", 0o755)
    block, env = shell.prepare(restore_block(), running)
    env.update(PATH="%s:%s" % (writing, env["PATH"]), TERM="dumb", PS1="$ ")
    shown = close_terminal_at("umask 022\n" + block, env, "TAR IS WRITING")
    # The instances stay stopped, and the shell that named them is gone.
    assert shell.calls_of(restore_block()) == ["stop " + stopped], shown
    # What the terminal showed before the stop names them, as a line for a new shell.
    line, = re.findall(r"(?m)^units='.*'(?=\r?$)", shown)
    assert shown.index(line) < shown.index("TAR IS WRITING"), shown
    # Pasted into a new shell with the block's last two lines, as README says, it puts the
    # archive back (the stand-in tar wrote over it) and starts them again.
    shell.archive.write_bytes(whole)
    last_two = restore_block().rstrip("\n").split("\n")[-2:]
    assert shell.run("\n".join([line] + last_two) + "\n", running) == (["start " + stopped], "")
    assert shell.status == 0
    assert shell.read("buh-main/key.secret") == "key"


def with_config_dir_folder(block):
    """README's words on a TAVIX_CONFIG_DIR folder applied to a back-up or restore block: its
    parent and name right after `.mcp-client` on the `tar` line."""
    lines = block.split("\n")
    tar, = [i for i, line in enumerate(lines) if "tar -C /var/lib/tavix" in line]
    assert lines[tar].count(" .mcp-client") == 1, lines[tar]
    lines[tar] = lines[tar].replace(" .mcp-client", " .mcp-client -C /srv tavix-config")
    return "\n".join(lines)


def test_readme_back_up_and_restore_of_a_tavix_config_dir_folder_work_as_written(tmp_path):
    shell = RootShell(tmp_path)
    srv = tmp_path / "srv"
    with open(README, encoding="utf-8") as f:
        text = " ".join(f.read().split())
    # README's words: the folder's parent and name go right after `.mcp-client` on the tar
    # lines of the back-up and of the restore.
    assert "add its parent folder and its name to the back-up's `tar` line and to the restore's (below), " \
           "right after `.mcp-client` (for `/srv/tavix-config`: `... .mcp-client -C /srv tavix-config`)" in text
    backup, restore = with_config_dir_folder(back_up_block()), with_config_dir_folder(restore_block())
    shell.write("buh-main/key.secret", "key")
    for name, content in {"key.secret": "shop key", "audit.log": "seq 1\n", "instance.lock": "7\n"}.items():
        (srv / "tavix-config" / "shop").mkdir(parents=True, exist_ok=True)
        (srv / "tavix-config" / "shop" / name).write_text(content, encoding="utf-8")
    shell.run(backup.replace("/srv", str(srv)))
    assert shell.status == 0
    with tarfile.open(shell.archive) as backed_up:
        names = {m.name for m in backed_up.getmembers() if m.isfile()}
    assert names == {".mcp-client/buh-main/key.secret", "tavix-config/shop/key.secret", "tavix-config/shop/audit.log"}

    os.remove(srv / "tavix-config" / "shop" / "key.secret")
    (srv / "tavix-config" / "shop" / "audit.log").write_text("seq 1\nseq 2\n", encoding="utf-8")
    shell.run(restore.replace("/srv", str(srv)))
    assert shell.status == 0
    assert (srv / "tavix-config" / "shop" / "key.secret").read_text(encoding="utf-8") == "shop key"
    assert (srv / "tavix-config" / "shop" / "audit.log").read_text(encoding="utf-8") == "seq 1\nseq 2\n"
    assert not (shell.home / "tavix-config").exists() and not (srv / ".mcp-client").exists()


def unit_options():
    """The [Service] options of README's template unit: name -> list of values."""
    service = {}
    section = None
    for line in readme_block("[Unit]").split("\n"):
        if line.startswith(("#", ";")):
            continue
        if line.startswith("["):
            section = line
        elif "=" in line and section == "[Service]":
            key, value = line.split("=", 1)
            service.setdefault(key, []).append(value)
    return service


def readme_unit_name_command():
    """README's command that names an instance's unit, as an argument list, and the name its
    comment says it prints."""
    for line in readme_block("systemctl daemon-reload").split("\n"):
        found = re.fullmatch(r'unit=\$\((systemd-escape [^)]*)\)\s+# (\S+)', line)
        if found:
            return shlex.split(found.group(1)), found.group(2)
    raise AssertionError("README names no unit with systemd-escape")


def escape(command, instance):
    """The unit name README's command gives for `instance` (its example id replaced)."""
    args = [SYSTEMD_ESCAPE] + command[1:-1] + [instance]
    return subprocess.run(args, stdout=subprocess.PIPE, check=True).stdout.decode("utf-8").strip()


def instance_of(unit):
    """What systemd puts for %I in the template's options when `unit` is started."""
    args = [SYSTEMD_ESCAPE, "--unescape", "--instance", unit]
    return subprocess.run(args, stdout=subprocess.PIPE, check=True).stdout.decode("utf-8").strip()


def unit_command(service, unit):
    """The ExecStart line of the unit started as `unit`: systemd splits the line into words
    first and then puts the instance id for %I into each word."""
    instance = instance_of(unit)
    return [word.replace("%I", instance) for word in shlex.split(service["ExecStart"][0])]


def unit_env(service, home):
    """What systemd gives a User= service: that account's HOME and USER, the unit's Environment=."""
    env = {"PATH": "/usr/bin:/bin", "HOME": home, "USER": service["User"][0], "LOGNAME": service["User"][0]}
    for assignment in service.get("Environment", []):
        key, value = assignment.split("=", 1)
        env[key] = value
    return env


def activated_home(root, instance, **record):
    """An account home holding the record the wizard would have written. The unit sets no
    TAVIX_CONFIG_DIR, so the records are found in ~/.mcp-client."""
    home = os.path.join(root, "home")
    os.makedirs(home)
    standins.write_encrypted_record(os.path.join(home, ".mcp-client"), standins.make_full_record(instance, **record),
                                    instance)
    return home


def test_readme_names_units_so_that_systemd_passes_the_instance_id_unchanged(binary, tmp_path):
    command, shown = readme_unit_name_command()
    example = command[-1]
    assert command[:-1] == ["systemd-escape", "--template", "tavix-mcp@.service", "--"]
    # The name README shows is the one its command prints, and its example id has a "-".
    assert "-" in example and escape(command, example) == shown
    service = unit_options()
    env = unit_env(service, str(tmp_path))

    def start(unit):
        """The unit's command line run in an account home without records."""
        args = unit_command(service, unit)
        assert args[0] == "/usr/local/bin/tavix-mcp"
        done = subprocess.run([binary] + args[1:], env=env, cwd=str(tmp_path), stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=30)
        return done.returncode, done.stdout.decode("utf-8")

    # Each id reaches the program unchanged: it looks for that instance's record.
    for instance in (example, "buh", "my-base", "склад-1", "a b.c_d", "-x"):
        unit = escape(command, instance)
        assert re.fullmatch(r"tavix-mcp@[A-Za-z0-9:_.\\]+\.service", unit), unit
        assert instance_of(unit) == instance
        status, out = start(unit)
        assert status == 1 and "Конфигурация не найдена для экземпляра: %s\n" % instance in out, (instance, out)

    # The plain name README warns about: systemd reads its "-" as "/", an id the program refuses.
    assert instance_of("tavix-mcp@my-base.service") == "my/base"
    status, out = start("tavix-mcp@my-base.service")
    assert status == 1 and "Недопустимый ID экземпляра: my/base" in out, out


def test_readme_systemd_unit_command_line_runs_activated_instances(binary, relay, onec, programs, tmp_path):
    service = unit_options()
    assert service["KillSignal"] == ["SIGTERM"] and service["Restart"] == ["on-failure"]
    assert service["WorkingDirectory"] == ["~"]
    name_command, _ = readme_unit_name_command()
    for instance in ("my-base", "склад-1"):
        unit = escape(name_command, instance)
        home = activated_home(str(tmp_path / unit), instance, onec_url=onec.base_url, user_mode="single",
                              onec_username="Бух", onec_password="pw", tunnel_pool=[{"url": relay.url()}])
        command = unit_command(service, unit)
        assert command[0] == "/usr/local/bin/tavix-mcp"
        # Started as systemd would: in the account's home, with its environment.
        c = programs.add(standins.Connector(binary, unit_env(service, home), home, command[1:]).start())
        try:
            hello = json.loads(relay.next_connection().recv())
            assert hello["type"] == "hello" and hello["instance_id"] == instance
            c.proc.send_signal(getattr(signal, service["KillSignal"][0]))
            # Status 0 after the stop signal: Restart=on-failure leaves the instance stopped.
            assert c.wait() == 0
        finally:
            c.kill()
        log = os.path.join(home, ".mcp-client", instance, "logs", "client.log")
        with open(log, encoding="utf-8-sig") as f:
            assert "Запуск экземпляра: " + instance in f.read()
        assert os.path.exists(os.path.join(home, ".mcp-client", instance, "key.secret"))


SANDBOX = r"""
set -e
umask "$UMASK"
# ReadWritePaths=: each its own mount, left writable.
for path in $WRITABLE; do mount --bind "$path" "$path"; done
# ProtectKernelTunables=: /proc/sys becomes a mount of its own, made read-only below.
mount --bind /proc/sys /proc/sys
# ProtectSystem=strict, ProtectKernelTunables=, ProtectControlGroups=: every mount read-only
# (/sys and its control groups included), but /proc and /dev.
for mount_point in $(awk '{print $5}' /proc/self/mountinfo | sort -u); do
  case "$mount_point" in /proc/sys) ;; /proc|/proc/*|/dev|/dev/*) continue ;; esac
  case " $WRITABLE " in *" $mount_point "*) continue ;; esac
  mount -o remount,bind,ro "$mount_point" 2>/dev/null || true
done
# PrivateTmp=: an empty /tmp and /var/tmp of the service's own.
mount -n -t tmpfs tmpfs /tmp
mount -n -t tmpfs tmpfs /var/tmp
# PrivateDevices=: a /dev of its own holding only the pseudo-devices (so no /dev/kmsg either).
mkdir /tmp/dev
mount -n -t tmpfs -o mode=755,nosuid,noexec tmpfs /tmp/dev
for node in null zero full random urandom tty; do
  touch "/tmp/dev/$node"
  mount -n --bind "/dev/$node" "/tmp/dev/$node"
done
mkdir /tmp/dev/shm
ln -s /proc/self/fd /tmp/dev/fd
mount -n --move /tmp/dev /dev
rmdir /tmp/dev
mount -n -t tmpfs -o mode=1777,nosuid,nodev tmpfs /dev/shm
# ProtectHome=yes: /home, /root and /run/user empty and inaccessible.
for path in /home /root /run/user; do
  if [ -d "$path" ]; then mount -n -t tmpfs -o ro,mode=000 tmpfs "$path"; fi
done
# User=, NoNewPrivileges=, an empty CapabilityBoundingSet=: the account, with no way to any
# capability.
exec setpriv --reuid "$ACCOUNT_UID" --regid "$ACCOUNT_GID" --clear-groups --no-new-privs \
  --inh-caps -all --ambient-caps -all --bounding-set -all -- "$@"
"""

# What the imitation above stands for; ProtectHostname= is the UTS namespace of `unshare`,
# ProtectClock= the missing capabilities. The system-call options are the filter that
# seccomp_exec.py loads.
IMITATED = {"NoNewPrivileges": ["yes"], "CapabilityBoundingSet": [""], "ProtectSystem": ["strict"],
            "PrivateTmp": ["yes"], "ProtectHome": ["yes"], "PrivateDevices": ["yes"],
            "ProtectKernelTunables": ["yes"], "ProtectKernelLogs": ["yes"], "ProtectControlGroups": ["yes"],
            "ProtectHostname": ["yes"], "ProtectClock": ["yes"], "MemoryDenyWriteExecute": ["yes"],
            "SystemCallArchitectures": ["native"]}
SECCOMP_EXEC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seccomp_exec.py")
SYSTEMD_ANALYZE = shutil.which("systemd-analyze") or "/usr/bin/systemd-analyze"


def sandbox(service):
    """A wrapper that runs a command in mount and UTS namespaces set up as the unit's sandbox
    options ask, as an unprivileged account."""
    for option, value in IMITATED.items():
        assert service.get(option) == value, option
    return ["/usr/bin/unshare", "--mount", "--uts", "--propagation", "private", "/bin/sh", "-c", SANDBOX, "sandbox"]


def sandbox_env(service, account_home, home, account):
    """The unit's environment, and its writable paths with README's account home replaced by
    this test's."""
    env = unit_env(service, home)
    writable = " ".join(path.replace(account_home, home, 1) for line in service["ReadWritePaths"]
                        for path in line.split())
    env.update(WRITABLE=writable, UMASK=service["UMask"][0], ACCOUNT_UID=str(account.pw_uid),
               ACCOUNT_GID=str(account.pw_gid))
    return env


def filter_group(name):
    """The system calls systemd puts in a SystemCallFilter= group, nested groups expanded."""
    if not name.startswith("@"):
        return {name}
    listing = subprocess.run([SYSTEMD_ANALYZE, "syscall-filter", name], stdout=subprocess.PIPE, check=True)
    calls = set()
    for line in listing.stdout.decode("utf-8").split("\n")[1:]:
        word = line.strip()
        if word and not word.startswith("#"):
            calls |= filter_group(word)
    return calls


def allowed_calls(service):
    """The system calls the unit's SystemCallFilter= lines allow: an allow list (to which
    systemd adds @default), then lines starting with "~" taking calls away."""
    lines = service["SystemCallFilter"]
    assert not lines[0].startswith("~"), "the unit's filter is an allow list"
    allowed = filter_group("@default")
    for line in lines:
        calls = set().union(*(filter_group(name) for name in line.lstrip("~").split()))
        allowed = allowed - calls if line.startswith("~") else allowed | calls
    return allowed


def system_call_filter(service):
    """The command prefix that runs a program under the unit's system-call options."""
    return ["/usr/bin/python3", SECCOMP_EXEC, " ".join(sorted(allowed_calls(service))),
            service["RestrictAddressFamilies"][0], "--"]


def need_systemd_analyze():
    if not os.access(SYSTEMD_ANALYZE, os.X_OK):
        pytest.skip("systemd-analyze is missing (package systemd; ./scripts/install-deps.sh installs it)")


def test_readme_unit_scores_ok_in_systemds_own_security_review(tmp_path):
    need_systemd_analyze()
    unit = tmp_path / "tavix-mcp@.service"
    unit.write_text(readme_block("[Unit]"), encoding="utf-8")
    done = subprocess.run([SYSTEMD_ANALYZE, "security", "--offline=true", str(unit)], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=dict(os.environ, SYSTEMD_COLORS="0"), timeout=60)
    out, err = done.stdout.decode("utf-8"), done.stderr.decode("utf-8")
    # Every option is one systemd knows, with a value it takes.
    assert done.returncode == 0 and "Unknown" not in err and "Failed to parse" not in err, err
    score = re.search(r"Overall exposure level for \S+: (\d+\.\d+) (\S+)", out)
    assert score and float(score.group(1)) < 4 and score.group(2) == "OK", out


def test_readme_unit_sandbox_leaves_the_instance_all_it_writes(binary, relay, onec, programs, tmp_path):
    if os.geteuid() != 0 or subprocess.run(["/usr/bin/unshare", "--mount", "true"]).returncode != 0:
        pytest.skip("mount namespaces need root")
    need_systemd_analyze()
    service = unit_options()
    with open(README, encoding="utf-8") as f:
        account_home = re.search(r"\n    useradd .*--home-dir (\S+)", f.read()).group(1)
    account = pwd.getpwnam("nobody")
    # The sandbox hides /tmp, /var/tmp, /home, /root and /run/user: the account's home lies in
    # the build directory instead, or, when that is itself below one of them (a clone in
    # /tmp), in /var/lib.
    build_dir = os.environ.get("TAVIX_BUILD_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "build")
    build_dir = os.path.realpath(build_dir)
    hidden = any(build_dir == t or build_dir.startswith(t + "/")
                 for t in ("/tmp", "/var/tmp", "/home", "/root", "/run/user"))
    root = tempfile.mkdtemp(prefix="tavix-readme-sandbox-" if hidden else "readme-sandbox-",
                            dir="/var/lib" if hidden else build_dir)
    try:
        instance = "my-base"

        def activated_record(port):
            # Names, not addresses: name resolution works within the allowed address families.
            return dict(onec_url=onec.base_url.replace("127.0.0.1", "localhost"), user_mode="multi", admin_port=port,
                        tunnel_pool=[{"url": relay.url().replace("127.0.0.1", "localhost")}])

        home = activated_home(root, instance, **activated_record(None))  # its console port set at the start
        user_id, = standins.write_users(home, [{"display_name": "Анна", "onec_username": "anna", "password": "1"}],
                                        instance, account=service["User"][0])
        # The program and the filter's loader, where the account may run them.
        program = shutil.copy2(binary, os.path.join(root, "tavix-mcp"))
        loader = shutil.copy2(SECCOMP_EXEC, os.path.join(root, "seccomp_exec.py"))

        def give_to_the_account():
            for folder, _, files in os.walk(root):
                for name in [folder] + [os.path.join(folder, f) for f in files]:
                    os.chown(name, account.pw_uid, account.pw_gid)

        give_to_the_account()
        wrapper = sandbox(service)
        env = sandbox_env(service, account_home, home, account)

        # The sandbox is real: outside the data folder nothing can be written (though the
        # account owns it), /tmp is private, /dev holds no disk, the homes are hidden, the
        # kernel's settings are read-only and no capability is left.
        outside = subprocess.run(wrapper + ["/bin/sh", "-c", "touch %s/x || exit 3" % root], env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        assert outside.returncode == 3, outside.stdout
        probe = ("touch %s/x && echo tmp: $(ls -A /tmp /var/tmp) && echo dev: $(ls -A /dev) && "
                 "{ ls /root 2>/dev/null || echo /root hidden; } && "
                 "awk '$5 == \"/sys\" || $5 == \"/proc/sys\" {print $5, substr($6, 1, 3)}' /proc/self/mountinfo && "
                 "grep -E '^(CapEff|CapBnd|CapAmb|NoNewPrivs):' /proc/self/status" % home)
        inside = subprocess.run(wrapper + ["/bin/sh", "-c", probe], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
        assert inside.returncode == 0, inside.stdout
        assert inside.stdout.decode("utf-8").split("\n") == [
            "tmp: /tmp: /var/tmp:", "dev: fd full null random shm tty urandom zero", "/root hidden", "/sys ro,",
            "/proc/sys ro,", "CapEff:\t0000000000000000", "CapBnd:\t0000000000000000", "CapAmb:\t0000000000000000",
            "NoNewPrivs:\t1", ""], inside.stdout

        # The filter is real: a call it leaves out ends the process, a socket of another
        # family is refused.
        seccomp = system_call_filter(service)
        seccomp[1] = loader
        refused = subprocess.run(wrapper + seccomp + ["/usr/bin/python3", "-c", (
            "import socket\n"
            "try:\n    socket.socket(socket.AF_NETLINK, socket.SOCK_RAW)\nexcept OSError as e:\n    print(e.errno, flush=True)\n"
            "import os\nos.setuid(0)")], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        assert refused.stdout == b"97\n" and refused.returncode == -signal.SIGSYS, refused

        unit = escape(readme_unit_name_command()[0], instance)
        started = []

        def prepare(port):
            standins.write_encrypted_record(os.path.join(home, ".mcp-client"),
                                            standins.make_full_record(instance, **activated_record(port)), instance)
            give_to_the_account()
            return env, wrapper[1:] + seccomp + [program] + unit_command(service, unit)[1:]

        def start(env, args):
            started.append(programs.add(standins.Connector(wrapper[0], env, home, args).start()))
            return started[-1]

        try:
            c, _ = standins.start_with_console(start, prepare, restart=(relay,))
            conn = relay.next_connection()
            assert json.loads(conn.recv())["type"] == "hello"
            # A relayed request: the user's password read from the credential store, the
            # user's 1C client made and checked, the last-used stamp written into the users
            # file, the audit record appended.
            answer = rpc(conn, "r1", {"jsonrpc": "2.0", "id": 1, "method": "tools/list"}, user_id=user_id)
            assert "result" in answer, answer
            users = os.path.join(standins.users_dir(home, instance), "user_config.json")
            assert os.path.exists(os.path.join(standins.users_dir(home, instance), "admin_url"))
            c.proc.send_signal(signal.SIGTERM)
            assert c.wait() == 0
        finally:
            for each in started:
                each.kill()
        folder = os.path.join(home, ".mcp-client", instance)
        assert [json.loads(line)["user_id"] for line in audit_lines(folder)] == [user_id]
        with open(users, encoding="utf-8") as f:
            assert json.load(f)["users"][0]["last_used_at"] is not None
        with open(os.path.join(folder, "logs", "client.log"), encoding="utf-8-sig") as f:
            log = f.read()
        assert "Туннель установлен" in log and "Завершение работы выполнено" in log
        assert " - ERROR - " not in log and "Read-only file system" not in log + "\n".join(c.out + c.err)
        # UMask=0077: what the program makes is the account's alone.
        assert os.stat(os.path.join(folder, "audit.log")).st_mode & 0o077 == 0
    finally:
        shutil.rmtree(root)
