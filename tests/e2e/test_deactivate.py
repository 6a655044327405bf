"""--deactivate ID: confirmation, records and instance directory removed, pool cache kept,
nothing touched outside the configuration directory."""

import os

import pytest

import standins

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
