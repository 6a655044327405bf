"""--test ID: the 1C health check of a stored instance with its stored URL, credentials and service root."""

import base64

import pytest

import standins


@pytest.fixture
def run_test(binary, base_env, dirs):
    def _run(instance_id):
        return standins.run_command(binary, ["--test", instance_id], base_env, dirs.work)
    return _run


def test_a_good_1c_prints_exactly_two_lines(run_test, dirs, onec):
    standins.write_encrypted_record(dirs.config, standins.make_full_record(
        "buh", onec_url=onec.base_url, onec_username="Иванов", onec_password="pw:1"), "buh")
    run = run_test("buh")
    assert run.returncode == 0
    assert run.stdout == "  Проверка подключения к 1С: %s...\n  ✓ Подключение к 1С работает\n" % onec.base_url
    assert run.stderr == ""
    assert onec.health_requests == 1


@pytest.mark.parametrize("mode,user,password,header", [
    ("noauth", "", "", None),
    ("multi", "", "", None),
    ("single", "Иванов", "pw:1", "Basic " + base64.b64encode("Иванов:pw:1".encode("utf-8")).decode("ascii")),
])
def test_stored_credentials_decide_the_authentication(run_test, dirs, onec, mode, user, password, header):
    standins.write_encrypted_record(dirs.config, standins.make_full_record(
        "i", onec_url=onec.base_url, user_mode=mode, onec_username=user, onec_password=password), "i")
    assert run_test("i").stdout.endswith("  ✓ Подключение к 1С работает\n")
    assert onec.health_auth == [header]


def test_a_500_is_one_error_line(run_test, dirs, onec):
    onec.health_status = 500
    standins.write_encrypted_record(dirs.config, standins.make_full_record("buh", onec_url=onec.base_url), "buh")
    run = run_test("buh")
    assert run.returncode == 0
    lines = run.stdout.splitlines()
    assert lines[0] == "  Проверка подключения к 1С: %s..." % onec.base_url
    assert len(lines) == 2 and lines[1].startswith("  ✗ Ошибка: ") and "500" in lines[1]
    assert "500" in run.stderr, "the 1C client's error line reaches standard error"


def test_the_stored_service_root_is_used(run_test, dirs, lt):
    onec = standins.StandIn1C(lt, service_root="erp").start()
    try:
        standins.write_encrypted_record(dirs.config, standins.make_full_record(
            "erp", onec_url=onec.base_url, onec_service_root="/erp/"), "erp")
        run = run_test("erp")
    finally:
        onec.stop()
    assert run.stdout.endswith("  ✓ Подключение к 1С работает\n"), run.stdout
    assert onec.health_requests == 1


def test_unknown_plain_only_and_refused_ids(run_test, dirs):
    assert run_test("nothing").stdout == "  ✗ Экземпляр 'nothing' не найден\n"
    standins.write_record(dirs.config, "plain")
    run = run_test("plain")
    lines = run.stdout.splitlines()
    assert lines[0] == "  Проверка подключения к 1С: ?..."
    assert len(lines) == 2 and lines[1].startswith("  ✗ Ошибка: ")
    run = run_test("../x")
    assert (run.returncode, run.stdout) == (0, "  ✗ Недопустимый ID экземпляра: ../x\n")
