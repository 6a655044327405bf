"""--deactivate ID: confirmation, records and instance directory removed, pool cache kept,
nothing touched outside the configuration directory."""

import fcntl
import os
import shutil
import subprocess
import tempfile

import pytest

import standins
from test_multi_user_load import Console

RULE = "═" * 56


@pytest.fixture
def deactivate(binary, base_env, dirs):
    def _run(instance_id, answers, env=None):
        return standins.run_command(binary, ["--deactivate", instance_id], env or base_env, dirs.work, answers)
    return _run


def populate(config_dir, instance_id="shop", display_name="Магазин"):
    """Both record forms, the instance directory with logs, and the pool cache."""
    standins.write_encrypted_record(config_dir, standins.make_full_record(instance_id, display_name=display_name),
                                    instance_id)
    standins.write_record(config_dir, instance_id, display_name=display_name)
    instance_dir = os.path.join(config_dir, instance_id)
    os.makedirs(os.path.join(instance_dir, "logs"), exist_ok=True)
    for name in ("audit.log", "audit.log.1", "logs/client.log", ".env"):
        with open(os.path.join(instance_dir, name), "w") as f:
            f.write("x\n")
    standins.write_pool_cache(config_dir, [{"url": "wss://r.example/ws", "kind": "p", "weight": 1}], instance_id)


def tree(path):
    found = []
    for root, subdirs, files in os.walk(path):
        found += [os.path.relpath(os.path.join(root, n), path) for n in files + subdirs]
    return sorted(found)


def contents(path):
    """Every file below `path` with its bytes (folders as None)."""
    found = {}
    for name in tree(path):
        full = os.path.join(path, name)
        if os.path.isdir(full):
            found[name] = None
        else:
            with open(full, "rb") as f:
                found[name] = f.read()
    return found


@pytest.mark.parametrize("answer", ["Д", "д", "Y", "y", "", "  Д\t"])
def test_a_confirmed_removal_takes_records_and_instance_directory_and_keeps_the_pool_cache(
        deactivate, dirs, answer):
    populate(dirs.config)
    populate(dirs.config, "other")
    run = deactivate("shop", [answer])
    assert run.returncode == 0, run.stderr
    body = run.stdout.split("v1.6.7\n\n", 1)[1]
    assert body == "\n".join([
        RULE, "  TAVIX — Деактивация: shop", RULE, "  Подключение: Магазин", "",
        "  ⚠ Это действие удалит подключение и все локальные данные.",
        "  Продолжить? [Д/н]:   ✓ Данные экземпляра удалены", RULE, ""])
    remaining = tree(dirs.config)
    assert [p for p in remaining if "shop" in p] == ["tunnel_pool_cache_shop.json"]
    assert "other/key.secret" in remaining and "config_other.enc" in remaining and "config_other.json" in remaining


@pytest.mark.parametrize("answer", ["да", "yes", "n", "н", "Нет"])
def test_any_other_answer_cancels_and_removes_nothing(deactivate, dirs, answer):
    populate(dirs.config)
    before = tree(dirs.config)
    run = deactivate("shop", [answer])
    assert run.returncode == 0
    assert run.stdout.endswith("  Продолжить? [Д/н]:   Отменено.\n")
    assert tree(dirs.config) == before


def test_the_end_of_input_at_the_question_removes_nothing(deactivate, dirs):
    populate(dirs.config)
    before = tree(dirs.config)
    run = deactivate("shop", [])
    assert run.returncode == 1
    assert run.stderr.startswith("Ошибка: ") and run.stderr.count("\n") == 1
    assert tree(dirs.config) == before


def test_unknown_and_undecryptable_instances_are_not_found(deactivate, dirs):
    run = deactivate("nobody", ["д"])
    assert run.stdout.split("v1.6.7\n\n", 1)[1] == "  ✗ Экземпляр 'nobody' не найден\n"

    populate(dirs.config)
    with open(os.path.join(dirs.config, "shop", "key.secret"), "wb") as f:
        f.write(os.urandom(32))  # as if the records came from another machine
    before = tree(dirs.config)
    run = deactivate("shop", ["д"])
    assert run.returncode == 0
    assert run.stdout.endswith("  ✗ Экземпляр 'shop' не найден\n")
    assert "Не удалось расшифровать конфигурацию" in run.stderr
    assert tree(dirs.config) == before


def test_a_plain_only_record_without_display_name(deactivate, dirs):
    # A plain record needs display_name to load at all; an encrypted one may lack it.
    standins.write_encrypted_record(dirs.config, {k: v for k, v in standins.make_full_record("e").items()
                                                  if k != "display_name"}, "e")
    run = deactivate("e", [""])
    assert "  Подключение: ?\n" in run.stdout
    assert not os.path.exists(standins.enc_record_path(dirs.config, "e"))
    assert not os.path.exists(os.path.join(dirs.config, "e")), "the folder made to hold its lock goes too"

    standins.write_record(dirs.config, "plain")
    os.makedirs(os.path.join(dirs.config, "plain"))
    run = deactivate("plain", ["y"])
    assert run.returncode == 0, run.stderr
    assert "  Подключение: Бухгалтерия (стенд)\n" in run.stdout
    assert not os.path.exists(standins.record_path(dirs.config, "plain"))
    assert not os.path.exists(os.path.join(dirs.config, "plain"))


@pytest.mark.parametrize("instance_id", ["..", ".", "../outside", "/tmp", "a/..", "x\\..\\..", "tab\tid"])
def test_an_id_that_would_leave_the_configuration_directory_touches_nothing(deactivate, dirs, instance_id):
    populate(dirs.config)
    outside = os.path.join(dirs.home, "outside")
    os.makedirs(outside)
    with open(os.path.join(outside, "keep.txt"), "w") as f:
        f.write("keep")
    before_home = tree(dirs.home)
    run = deactivate(instance_id, ["д"])
    assert run.returncode == 0
    assert run.stdout == "  ✗ Недопустимый ID экземпляра: %s\n" % instance_id
    assert tree(dirs.home) == before_home


def test_the_users_directory_goes_only_when_it_is_the_instance_directory(deactivate, dirs, base_env):
    env = {k: v for k, v in base_env.items() if k != "TAVIX_CONFIG_DIR"}
    config_dir = os.path.join(dirs.home, ".mcp-client")
    for instance_id, users_dir in (("shop1", "shop1"), ("my shop", "my_shop")):
        populate(config_dir, instance_id)
        os.makedirs(os.path.join(config_dir, users_dir), exist_ok=True)
        with open(os.path.join(config_dir, users_dir, "user_config.json"), "w") as f:
            f.write("[]")
    assert deactivate("shop1", ["д"], env).returncode == 0
    assert deactivate("my shop", ["д"], env).returncode == 0
    remaining = tree(config_dir)
    assert "shop1" not in remaining and "my shop" not in remaining
    assert "my_shop/user_config.json" in remaining


def test_a_running_instance_is_not_removed(deactivate, dirs, base_env, relay, onec, start_connector):
    record = standins.make_full_record("shop", onec_url=onec.base_url, user_mode="noauth",
                                       tunnel_pool=[{"url": relay.url(), "kind": "primary", "weight": 1}])
    standins.write_encrypted_record(dirs.config, record, "shop")
    running = start_connector(base_env, ["--instance", "shop"])
    relay.next_connection().recv()  # hello: it runs
    before = tree(dirs.config)
    run = deactivate("shop", ["y"])
    assert run.returncode == 1, run.stderr
    assert run.stdout.endswith("  Продолжить? [Д/н]:   ✗ Экземпляр 'shop' запущен (PID %d): остановите его и повторите\n"
                               % running.proc.pid), run.stdout
    assert tree(dirs.config) == before
    with open(os.path.join(dirs.config, "shop", "instance.lock")) as f:
        assert f.read() == "%d\n" % running.proc.pid

    # Stopped, it is removed as before, and the check left no lock file behind.
    assert running.terminate() == 0
    run = deactivate("shop", ["y"])
    assert run.returncode == 0, run.stderr
    assert run.stdout.endswith("  ✓ Данные экземпляра удалены\n" + RULE + "\n")
    assert not os.path.exists(os.path.join(dirs.config, "shop"))


# A multi-user process keeps its users' store in ~/.mcp-client/<safe id> whatever its
# configuration folder is, so that folder may also be the folder of another record: the
# same id's older record in the default folder, or an id of the same safe form. Removing
# that record stops at the store's lock while the process runs, and removes nothing.
@pytest.mark.parametrize("running_id, removed_id", [("shop", "shop"), ("shop.1", "shop_1")])
def test_a_folder_whose_users_store_is_in_use_is_not_removed(deactivate, dirs, base_env, relay, onec,
                                                              start_console, running_id, removed_id):
    def prepare(port):
        record = standins.make_full_record(running_id, onec_url=onec.base_url, user_mode="multi", admin_port=port,
                                           activation_url="http://127.0.0.1:9/tunnel",
                                           tunnel_pool=[{"url": relay.url(), "kind": "primary", "weight": 1}])
        standins.write_encrypted_record(dirs.config, record, running_id)
        return base_env, ["--instance", running_id]

    standins.write_users(dirs.home, [{"display_name": "Анна", "onec_username": "anna", "password": "1"}],
                         instance_id=running_id)
    default_config = os.path.join(dirs.home, ".mcp-client")
    populate(default_config, removed_id)
    folder = os.path.join(default_config, removed_id)
    assert folder == standins.users_dir(dirs.home, running_id)

    running, port = start_console(prepare, restart=(relay,))
    relay.next_connection().recv()  # hello
    console = Console(running, port, dirs.home, running_id)
    before = contents(default_config)
    for name in ("user_config.json", "credentials/credentials.db", "credentials/key.secret", "store.lock",
                 "admin_url", "key.secret", "audit.log"):
        assert os.path.join(removed_id, name) in before, name
    for record_file in (standins.enc_record_path(default_config, removed_id),
                        standins.record_path(default_config, removed_id)):
        assert os.path.relpath(record_file, default_config) in before, record_file

    env = {k: v for k, v in base_env.items() if k != "TAVIX_CONFIG_DIR"}
    run = deactivate(removed_id, ["y"], env)
    assert run.returncode == 1, run.stderr
    assert run.stdout.endswith(
        "  Продолжить? [Д/н]:   ✗ Папка %s используется запущенным процессом (PID %d): остановите его и повторите\n"
        % (folder, running.proc.pid)), run.stdout
    assert contents(default_config) == before

    status, body = console.request("POST", "/api/users", {"display_name": "Борис", "onec_username": "boris",
                                                          "onec_password": "2"})
    assert status == 200, body
    assert running.terminate() == 0


@pytest.fixture
def account_home():
    """(root, home, config): a home under a private temporary folder with `config` populated, for
    commands run as another account; removed afterwards, immutable flags and all."""
    if os.geteuid() != 0:
        pytest.skip("needs root to run the removal as another account (uid 65534), or chattr")
    root = tempfile.mkdtemp(prefix="tavix-deactivate-")
    try:
        os.chmod(root, 0o755)
        home = os.path.join(root, "home")
        config = os.path.join(home, "config")
        populate(config)
        yield root, home, config
    finally:
        subprocess.run(["chattr", "-R", "-i", root], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(root)


def give_to(root, uid, keep=None):
    """Hands everything below `root` to `uid`, but what lies below `keep`."""
    for top, subdirs, files in os.walk(root):
        for name in [top] + [os.path.join(top, n) for n in subdirs + files]:
            if keep is None or not name.startswith(keep):
                os.chown(name, uid, uid)


# The lock file of an instance run by another account (root's, mode 0600) cannot be
# opened by the account that removes: whether it runs is unknown, so nothing is removed.
def test_a_lock_file_that_cannot_be_opened_keeps_everything(binary, account_home):
    root, home, config = account_home
    give_to(root, 65534)
    lock = os.path.join(config, "shop", "instance.lock")
    with open(os.open(lock, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
        f.write("4242\n")
    assert os.stat(lock).st_uid == 0
    before = contents(config)
    status, out, err = run_as(binary, ["--deactivate", "shop"], ["y"], home, config, 65534)
    assert status == 1, (out, err)
    assert out.endswith("  Продолжить? [Д/н]:   ✗ Не удалось проверить, запущен ли экземпляр 'shop': "
                        "%s: Permission denied\n" % lock), out
    assert contents(config) == before

def run_as(binary, args, answers, home, config, uid):
    """A console command run by the account `uid` (root: 0) with `config` as its configuration folder."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "TAVIX_CONFIG_DIR": config,
           "LANG": "C.UTF-8"}
    run = subprocess.run([binary] + args, input="".join(a + "\n" for a in answers).encode(), env=env, cwd=home,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, user=uid, group=uid, extra_groups=[],
                         timeout=standins.DEFAULT_TIMEOUT)
    return run.returncode, run.stdout.decode("utf-8"), run.stderr.decode("utf-8")


def chattr(flag, path):
    return subprocess.run(["chattr", flag, path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


# What cannot be removed stops the removal before the records go: one line names the first
# path left and counts the rest, no "✓", status 1. The records' key (key.secret beside the
# lock files) stays until the records are gone, so the encrypted record still opens and,
# mended, the same command finishes the job. A record file that cannot be removed stops it
# the same way.
@pytest.mark.parametrize("cause", ["an immutable key file below credentials/", "credentials/ left to root",
                                   "an immutable logs/", "logs/ left to root", "an immutable record file"])
def test_a_removal_that_stops_keeps_the_records_and_can_be_finished(binary, account_home, cause):
    root, home, config = account_home
    folder = os.path.join(config, "shop")
    credentials = os.path.join(folder, "credentials")
    logs = os.path.join(folder, "logs")
    os.makedirs(credentials)
    for name in ("credentials.db", "key.secret"):
        with open(os.path.join(credentials, name), "w") as f:
            f.write("secret\n")
    enc_record, plain_record = standins.enc_record_path(config, "shop"), standins.record_path(config, "shop")
    records_left = [enc_record, plain_record]
    if cause.startswith("an immutable"):
        uid = 0
        stuck, flagged = {
            "an immutable key file below credentials/": (os.path.join(credentials, "key.secret"),) * 2,
            "an immutable logs/": (os.path.join(logs, "client.log"), logs),
            "an immutable record file": (enc_record,) * 2,
        }[cause]
        if not chattr("+i", flagged):
            pytest.skip("chattr +i does not work on this file system (the other cases still run)")
        reason = "Operation not permitted"
        mend = lambda: chattr("-i", flagged)
    else:
        uid = 65534
        kept_by_root = credentials if cause.startswith("credentials/") else logs
        stuck = os.path.join(kept_by_root, "credentials.db" if kept_by_root == credentials else "client.log")
        give_to(root, uid, keep=kept_by_root)
        reason = "Permission denied"
        mend = lambda: os.chown(kept_by_root, uid, uid)
    # What else is left: the lock files, the records' key and the folders on the way not counted.
    more = {"an immutable key file below credentials/": " (осталось ещё: 2)",  # logs, logs/client.log
            "credentials/ left to root": " (осталось ещё: 3)",  # credentials/key.secret, logs, logs/client.log
            }.get(cause, "")
    if cause == "an immutable record file":
        records_left = [enc_record]  # the plain one goes first
    try:
        status, out, err = run_as(binary, ["--deactivate", "shop"], ["y"], home, config, uid)
        assert status == 1, (out, err)
        assert out.endswith("  Продолжить? [Д/н]:   ✗ Не удалось удалить %s: %s%s\n" % (stuck, reason, more)), out
        assert all(os.path.exists(r) for r in records_left), "the records stay"
        assert os.path.exists(os.path.join(folder, "key.secret")), "and their key"
        assert os.path.exists(stuck)
        assert not os.path.exists(os.path.join(folder, "audit.log")), "what could go went"
    finally:
        mend()
    status, out, err = run_as(binary, ["--deactivate", "shop"], ["y"], home, config, uid)
    assert status == 0, (out, err)
    assert "Подключение: Магазин\n" in out, "the record still opens"
    assert out.endswith("  ✓ Данные экземпляра удалены\n" + RULE + "\n"), out
    assert not os.path.exists(folder) and not any(os.path.exists(r) for r in (enc_record, plain_record))


# CONFIG_DIR/<id> that is a symbolic link is not entered: no lock is taken through it (so
# a process holding a lock in the link's target refuses nothing) and nothing is removed
# through it; the link and its target stay, the records go.
def test_a_folder_that_is_a_link_is_not_entered(deactivate, dirs):
    populate(dirs.config)
    target = os.path.join(dirs.home, "elsewhere")
    os.rename(os.path.join(dirs.config, "shop"), target)
    os.symlink(target, os.path.join(dirs.config, "shop"))
    with open(os.path.join(target, "instance.lock"), "w") as held:
        held.write("4242\n")
        held.flush()
        fcntl.flock(held, fcntl.LOCK_EX)  # another instance runs from the target
        before = contents(target)
        run = deactivate("shop", ["y"])
    assert run.returncode == 0, (run.stdout, run.stderr)
    assert run.stdout.endswith("  Продолжить? [Д/н]:   ✓ Данные экземпляра удалены\n" + RULE + "\n"), run.stdout
    assert os.path.islink(os.path.join(dirs.config, "shop"))
    assert contents(target) == before
    assert not os.path.exists(standins.enc_record_path(dirs.config, "shop"))
    assert not os.path.exists(standins.record_path(dirs.config, "shop"))


def can_bind_mount():
    unshare = shutil.which("unshare")
    if unshare is None:
        return False
    with tempfile.TemporaryDirectory() as probe:
        return subprocess.run([unshare, "-rm", "sh", "-c", 'mount --bind "$1" "$1"', "sh", probe],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


# Another mount inside the instance folder (an outside folder bind-mounted at logs/bound, in a
# user and mount namespace of the command's own) is not entered: the removal stops at the
# mount point with one line before anything below it goes, the records kept; once the mount
# is gone the same command finishes the job.
def test_a_mount_inside_the_folder_is_not_entered(binary, base_env, dirs):
    if not can_bind_mount():
        pytest.skip("no user and mount namespace here")
    populate(dirs.config)
    bound = os.path.join(dirs.config, "shop", "logs", "bound")
    os.makedirs(bound)
    outside = os.path.join(dirs.home, "outside")
    os.makedirs(os.path.join(outside, "inner"))
    for name in ("precious.txt", "inner/c.txt"):
        with open(os.path.join(outside, name), "w") as f:
            f.write(name)
    before = contents(outside)
    script = 'mount --bind "$1" "$2" && shift 2 && exec "$@"'
    run = standins.run_command(shutil.which("unshare"),
                               ["-rm", "sh", "-c", script, "sh", outside, bound, binary, "--deactivate", "shop"],
                               base_env, dirs.work, ["y"])
    assert run.returncode == 1, (run.stdout, run.stderr)
    assert run.stdout.endswith("  Продолжить? [Д/н]:   ✗ Не удалось удалить %s: точка монтирования "
                               "(осталось ещё: 1)\n" % bound), run.stdout
    assert contents(outside) == before
    assert os.path.exists(standins.enc_record_path(dirs.config, "shop"))
    assert os.path.exists(os.path.join(dirs.config, "shop", "key.secret"))
    run = standins.run_command(binary, ["--deactivate", "shop"], base_env, dirs.work, ["y"])
    assert run.returncode == 0, (run.stdout, run.stderr)
    assert "Подключение: Магазин\n" in run.stdout, "the record still opens"
    assert not os.path.exists(os.path.join(dirs.config, "shop"))
    assert contents(outside) == before
