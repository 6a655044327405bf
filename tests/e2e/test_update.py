"""--update from the command-line option to its last line, against an update storage
stand-in over HTTPS (standins.UpdateStorage).

- The program as built: its storage address and CA bundle are build settings, so it runs in
  a mount namespace of its own where /etc/hosts names the stand-in's address and the CA
  bundle is the stand-in's CA. Its release key did not sign the archive: it is refused.
- The Windows road (tavix-mcp-winsim with the NSSM stand-in; the test program names the
  stand-in, its CA and a test release key): a storage that refuses the download, and a good
  install, each with the services stopped and started again. The pauses are read from the
  stand-ins' call log, where they are written instead of waited for.
"""

import os
import random
import subprocess
import urllib.parse

import pytest

import standins
from windows_standins import WindowsTools, winsim_binary

RULE = "═" * 56
ARCHIVE_NAME = "tavix-mcp-latest.zip"


def version_script(version):
    return "#!/bin/sh\necho 'tavix-mcp v%s'\n" % version


def snapshot(directory, leave_out=()):
    """Every entry below `directory` (path, mode, content or link target), the names in
    `leave_out` (at the top) left out."""
    entries = {}
    for root, dirnames, filenames in os.walk(directory):
        rel_root = os.path.relpath(root, directory)
        if rel_root == ".":
            dirnames[:] = [d for d in dirnames if d not in leave_out]
            filenames = [f for f in filenames if f not in leave_out]
        for name in dirnames + filenames:
            path = os.path.join(root, name)
            rel = os.path.normpath(os.path.join(rel_root, name))
            info = os.lstat(path)
            if os.path.islink(path):
                entries[rel] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                entries[rel] = ("dir", oct(info.st_mode & 0o7777))
            else:
                with open(path, "rb") as f:
                    entries[rel] = (oct(info.st_mode & 0o7777), f.read())
    return entries


def run_update(argv, env):
    """Runs the command with the bytes of its output kept as they are (the progress line
    starts with a carriage return); returns (exit status, stdout text, stderr text)."""
    done = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    return done.returncode, done.stdout.decode("utf-8"), done.stderr.decode("utf-8", errors="replace")


def after_heading(out):
    """The lines after the heading (version line, rule, title, rule, empty line), which is
    checked on the way."""
    lines = out.split("\n")
    title = lines.index("  TAVIX MCP — Обновление")
    assert lines[title - 3:title + 3] == ["                    v1.6.7", "", RULE, "  TAVIX MCP — Обновление", RULE, ""], out
    return lines[title + 3:]


def progress_done(line):
    """The progress line of a small archive fetched whole: redrawn in place, ending at 100 %."""
    return line.startswith("\r") and line.split("\r")[-1] == "    Загрузка: 100%  (0.0 / 0.0 МБ)"


def build_setting(binary, name):
    with open(os.path.join(os.path.dirname(binary), "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.rstrip("\n").split("=", 1)[1]
    raise AssertionError("no build setting " + name)


@pytest.fixture
def start_storage(lt):
    """Starts an update storage stand-in (UpdateStorage's arguments); stops it at the end."""
    started = []

    def start(*args, **kwargs):
        storage = standins.UpdateStorage(lt, *args, **kwargs).start()
        started.append(storage)
        return storage

    yield start
    for storage in started:
        storage.stop()


def start_on_free_loopback(start_storage, cert, key, port, path):
    """The storage on port `port` of a loopback address that no other run uses now."""
    for _ in range(20):
        host = "127.%d.%d.%d" % (random.randint(100, 250), random.randint(0, 255), random.randint(2, 254))
        try:
            return start_storage(cert, key, host=host, port=port, path=path)
        except OSError:
            continue
    raise AssertionError("no free loopback address for port %d" % port)


def mount_namespace_available():
    return os.geteuid() == 0 and subprocess.run(["/usr/bin/unshare", "--mount", "true"]).returncode == 0


@pytest.mark.skipif(not mount_namespace_available(), reason="needs root and mount namespaces")
def test_the_built_program_refuses_an_archive_its_release_key_did_not_sign(binary, dirs, start_storage, tmp_path):
    url = urllib.parse.urlsplit(build_setting(binary, "TAVIX_UPDATE_URL"))
    ca_bundle = build_setting(binary, "TAVIX_CA_BUNDLE")
    assert url.scheme == "https" and url.hostname and os.path.isfile(ca_bundle)
    ca, cert, key = standins.make_update_pki(str(tmp_path / "pki"), host_names=[url.hostname])
    storage = start_on_free_loopback(start_storage, cert, key, url.port or 443, url.path)
    signer = standins.UpdateSigningKey()
    storage.archive = standins.make_update_zip([("tavix-mcp", version_script("9.9.9"), 0o755)])
    storage.signature = signer.sign(storage.archive)
    hosts = tmp_path / "hosts"
    hosts.write_text("%s %s\n" % (storage.host, url.hostname))

    install = tmp_path / "install"
    install.mkdir()
    (install / "tavix-mcp").write_text(version_script("1.6.7"))
    (install / "tavix-mcp").chmod(0o755)
    (install / "readme.txt").write_text("old")
    before = snapshot(install)
    temp_area = tmp_path / "temp"
    temp_area.mkdir()
    # A stored instance: off Windows it has no service, so nothing is stopped or started.
    standins.write_record(dirs.config, "shop")

    env = {"PATH": os.environ["PATH"], "HOME": dirs.home, "TAVIX_CONFIG_DIR": dirs.config,
           "TAVIX_INSTALL_DIR": str(install), "TMPDIR": str(temp_area)}
    in_namespace = ["/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                    'mount --bind "$1" /etc/hosts && mount --bind "$2" "$3" && shift 3 && exec "$@"', "sh",
                    str(hosts), ca, ca_bundle, binary, "--update"]
    status, out, err = run_update(in_namespace, env)

    assert status == 0, err
    lines = after_heading(out)
    assert lines[:3] == ["  Остановка служб...", "", "  Загрузка последней версии..."], out
    assert progress_done(lines[3]), out
    assert lines[4:] == ["    ✓ Загружено", "  Проверка целостности...",
                         "    ✗ Ошибка: Подпись обновления недействительна", "", ""], out
    # The build's address was asked, the archive whole, then its signature.
    assert [(path, rng) for path, rng, _ in storage.requests] == [(url.path, None), (url.path + ".sig", None)]
    assert snapshot(install) == before
    assert os.listdir(temp_area) == []
    assert err == ""


def service_calls(tools):
    """The stand-ins' calls and the pauses, status queries left out."""
    return [call for call in tools.calls() if call[1:2] != ["status"]]


@pytest.fixture
def tools(tmp_path):
    return WindowsTools(tmp_path / "install")


@pytest.fixture
def winsim_update(tools, dirs, start_storage, tmp_path):
    """The storage stand-in, the Windows road's instances a (running), b (paused), c (stopped)
    and d (no service), an installed version 1.6.7, and a function that runs --update."""
    ca, cert, key = standins.make_update_pki(str(tmp_path / "pki"))
    storage = start_storage(cert, key)
    signer = standins.UpdateSigningKey()
    # At each request: the service calls made so far.
    storage.on_request = lambda: service_calls(tools)

    for iid in ("a", "b", "c", "d"):
        standins.write_record(dirs.config, iid)
    tools.set_state("TavixMCP-a", "SERVICE_RUNNING")
    tools.set_state("TavixMCP-b", "SERVICE_PAUSED")
    tools.set_state("TavixMCP-c", "SERVICE_STOPPED")
    exe = os.path.join(tools.dir, "tavix-mcp.exe")
    with open(exe, "w") as f:
        f.write(version_script("1.6.7"))
    os.chmod(exe, 0o755)
    with open(os.path.join(tools.dir, "readme.txt"), "w") as f:
        f.write("old")
    temp_area = tmp_path / "temp"
    temp_area.mkdir()
    env = {"PATH": os.environ["PATH"], "HOME": dirs.home, "TAVIX_CONFIG_DIR": dirs.config,
           "TAVIX_WINSIM_DIR": tools.dir, "TAVIX_WINSIM_PAUSES": "log", "TMPDIR": str(temp_area),
           "TAVIX_WINSIM_UPDATE_URL": storage.url, "TAVIX_WINSIM_UPDATE_CA": ca,
           "TAVIX_WINSIM_UPDATE_KEY": signer.public_base64}

    def run():
        status, out, err = run_update([winsim_binary(), "--update"], env)
        assert status == 0, err
        assert os.listdir(temp_area) == [], "the download's directory is removed"
        return out

    run.storage = storage
    run.signer = signer
    return run


# The service calls up to the download: a stopped, b resumed and stopped, the wait's pause.
STOPPED = [["nssm.exe", "stop", "TavixMCP-a"], ["sc", "continue", "TavixMCP-b"], ["nssm.exe", "stop", "TavixMCP-b"],
           ["pause", "2000"]]
STARTED = [["nssm.exe", "start", "TavixMCP-a"], ["nssm.exe", "start", "TavixMCP-b"]]
STOP_LINES = ["  Остановка служб...", "    ✓ TavixMCP-a остановлена", "    ✓ TavixMCP-b остановлена", "",
              "  Ожидание освобождения файлов...", "    ✓ Службы остановлены", "", "  Загрузка последней версии..."]


def test_a_refused_download_is_tried_six_times_then_restarts_the_services_and_changes_nothing(winsim_update, tools):
    storage = winsim_update.storage
    storage.archive_statuses.extend([404] * 6)
    before = snapshot(tools.dir, leave_out=("calls.log", "nssm_state"))

    out = winsim_update()

    lines = after_heading(out)
    assert lines[:len(STOP_LINES)] == STOP_LINES, out
    rest = "\n".join(lines[len(STOP_LINES):])
    first = rest.split("\n")[1]
    assert first.startswith("    ✗ Загрузка прервана: ") and "404" in first, out
    error = first[len("    ✗ Загрузка прервана: "):]
    expected = "\n".join(["", "    ✗ Загрузка прервана: " + error]) + "\n"
    for attempt in range(2, 7):
        expected += "\n    повтор %d/6...\n\n    ✗ Загрузка прервана: %s\n" % (attempt, error)
    expected += ("    ✗ Ошибка: Не удалось загрузить обновление после 6 попыток: " + error + "\n\n"
                 "  Восстановление служб после ошибки...\n")
    assert rest == expected

    # Six whole requests, the first after the services stopped; the pauses between them
    # (2, 4, 8, 16, 30 s); the stopped services started again; nothing of the install touched.
    assert [(path, rng) for path, rng, _ in storage.requests] == [("/mcp/" + ARCHIVE_NAME, None)] * 6
    assert storage.requests[0][2] == STOPPED
    retry_pauses = [["pause", str(ms)] for ms in (2000, 4000, 8000, 16000, 30000)]
    assert service_calls(tools) == STOPPED + retry_pauses + STARTED
    assert [tools.state("TavixMCP-" + iid)["state"] for iid in "abc"] == ["SERVICE_RUNNING"] * 2 + ["SERVICE_STOPPED"]
    assert snapshot(tools.dir, leave_out=("calls.log", "nssm_state")) == before


def test_an_install_replaces_the_files_restarts_the_services_and_shows_the_new_version(winsim_update, tools):
    storage = winsim_update.storage
    storage.archive = standins.make_update_zip([
        ("tavix-mcp.exe", version_script("1.6.8"), 0o755),
        ("readme.txt", "new", 0o644),
        ("docs/", "", 0o755),
        ("docs/changes.txt", "1.6.8: fixes", 0o644),
    ])
    storage.signature = winsim_update.signer.sign(storage.archive)
    before = snapshot(tools.dir, leave_out=("calls.log", "nssm_state"))

    out = winsim_update()

    lines = after_heading(out)
    assert lines[:len(STOP_LINES)] == STOP_LINES, out
    assert progress_done(lines[len(STOP_LINES)]), out
    assert lines[len(STOP_LINES) + 1:] == [
        "    ✓ Загружено",
        "  Проверка целостности...",
        "    ✓ Целостность подтверждена",
        "  Распаковка...",
        "    ✓ Распаковано",
        "  Запуск служб...",
        "    ✓ TavixMCP-a запущена",
        "    ✓ TavixMCP-b запущена",
        "",
        "  ✓ Обновление завершено",
        "  tavix-mcp v1.6.8",
        "",
        RULE,
        "",
    ], out

    # The archive, then its signature, both fetched after the services stopped and before
    # any started again.
    assert [(path, rng, calls) for path, rng, calls in storage.requests] == [
        ("/mcp/" + ARCHIVE_NAME, None, STOPPED), ("/mcp/" + ARCHIVE_NAME + ".sig", None, STOPPED)]
    assert service_calls(tools) == STOPPED + STARTED
    assert [tools.state("TavixMCP-" + iid)["state"] for iid in "abc"] == ["SERVICE_RUNNING"] * 2 + ["SERVICE_STOPPED"]

    # The members written over the install (the executable keeps its mode), no copy set
    # aside left behind, everything else as it was.
    after = snapshot(tools.dir, leave_out=("calls.log", "nssm_state"))
    expected = dict(before)
    expected["tavix-mcp.exe"] = ("0o755", version_script("1.6.8").encode())
    expected["readme.txt"] = (before["readme.txt"][0], b"new")
    expected["docs"] = ("dir", after["docs"][1])
    expected["docs/changes.txt"] = (after["docs/changes.txt"][0], b"1.6.8: fixes")
    assert after == expected
