"""The instance commands on the Windows road (tavix-mcp-winsim with the NSSM stand-in):
the service steps of --activate, --reconfigure and --deactivate, read from the stand-in's
call log and service state."""

import json
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

import standins  # noqa: E402
from windows_standins import WindowsTools, run_winsim  # noqa: E402

SERVICE = "TavixMCP-buh"


@pytest.fixture
def tools(tmp_path):
    return WindowsTools(tmp_path / "install")


@pytest.fixture
def winsim(tools, base_env, dirs):
    def _run(args, answers=()):
        return run_winsim(args, tools, base_env, "".join(a + "\n" for a in answers))
    return _run


def verbs(tools):
    """The NSSM verbs called, in order (status queries left out)."""
    return [call[1] for call in tools.calls() if call[0] == "nssm.exe" and call[1] != "status"]


def activate_answers(url, name="Склад"):
    return [url, "8dot3bukh", "1", "buh", name, "", "", standins.connection_token(display_name="Имя из токена")]


def test_activate_registers_the_service_with_the_typed_name_and_starts_it(winsim, tools, dirs, onec):
    run = winsim(["--activate"], activate_answers(onec.base_url))
    assert run.returncode == 0, run.stderr
    assert ("  ✓ Конфигурация зашифрована\n"
            "  ✓ Служба TavixMCP-buh зарегистрирована (автозапуск при старте ОС)\n"
            "  ✓ Подключено\n\n═") in run.stdout
    assert verbs(tools) == ["install"] + ["set"] * 8 + ["start"]
    state = tools.state(SERVICE)
    assert state["state"] == "SERVICE_RUNNING"
    assert state["AppParameters"] == "--instance buh"
    assert state["settings"]["DisplayName"] == "TAVIX MCP — Склад"


@pytest.mark.parametrize("failing,expected_verbs,lines", [
    ("install", ["install"], ""),
    ("set_AppRotateOnline", ["install"] + ["set"] * 7, ""),
    ("start", ["install"] + ["set"] * 8 + ["start"],
     "  ✓ Служба TavixMCP-buh зарегистрирована (автозапуск при старте ОС)\n"),
])
def test_a_failed_service_step_prints_nothing_and_the_summary_follows(winsim, tools, dirs, onec, failing,
                                                                      expected_verbs, lines):
    tools.encoding("utf-8")
    tools.fail(failing, "отказано в доступе")
    run = winsim(["--activate"], activate_answers(onec.base_url))
    assert run.returncode == 0, run.stderr
    assert "  ✓ Конфигурация зашифрована\n" + lines + "\n═" in run.stdout
    assert verbs(tools) == expected_verbs
    assert "отказано в доступе" in run.stderr, "the service control's error line reaches standard error"
    assert os.path.exists(standins.enc_record_path(dirs.config, "buh"))


@pytest.mark.parametrize("state,expected_verbs,line", [
    (None, ["install"] + ["set"] * 8 + ["start"],
     "  ✓ Служба TavixMCP-buh зарегистрирована\n  ✓ Служба TavixMCP-buh запущена\n"),
    ("SERVICE_RUNNING", ["stop", "start"], "  ✓ Служба TavixMCP-buh перезапущена\n"),
    ("SERVICE_STOPPED", ["start"], "  ✓ Служба TavixMCP-buh запущена\n"),
])
def test_reconfigure_registers_restarts_or_starts_the_service(winsim, tools, dirs, onec, state, expected_verbs, line):
    standins.write_encrypted_record(dirs.config, standins.make_full_record(
        "buh", onec_url=onec.base_url, user_mode="noauth"), "buh")
    if state:
        tools.set_state(SERVICE, state)
    run = winsim(["--reconfigure", "buh"], ["", "", "", "", "Новое имя"])
    assert run.returncode == 0, run.stderr
    assert "  ✓ Конфигурация обновлена (зашифрована)\n" + line + "\n═" in run.stdout
    assert verbs(tools) == expected_verbs
    assert tools.state(SERVICE)["state"] == "SERVICE_RUNNING"
    if state is None:
        assert tools.state(SERVICE)["settings"]["DisplayName"] == "TAVIX MCP — Новое имя"


def test_reconfigure_reports_a_failed_registration_and_a_failed_start(winsim, tools, dirs, onec):
    standins.write_encrypted_record(dirs.config, standins.make_full_record(
        "buh", onec_url=onec.base_url, user_mode="noauth"), "buh")
    tools.fail("install")
    run = winsim(["--reconfigure", "buh"], [""] * 5)
    assert "  ✓ Конфигурация обновлена (зашифрована)\n  ✗ Не удалось зарегистрировать службу\n\n═" in run.stdout
    os.remove(os.path.join(tools.dir, "nssm_fail_install"))
    tools.fail("start")
    run = winsim(["--reconfigure", "buh"], [""] * 5)
    assert ("  ✓ Служба TavixMCP-buh зарегистрирована\n"
            "  ✗ Не удалось запустить службу — запустите вручную: tavix-mcp --start buh\n\n═") in run.stdout


def populate(dirs):
    standins.write_encrypted_record(dirs.config, standins.make_full_record("buh"), "buh")
    standins.write_record(dirs.config, "buh")
    os.makedirs(os.path.join(dirs.config, "buh", "logs"), exist_ok=True)


def test_deactivate_removes_the_service_then_the_records(winsim, tools, dirs):
    populate(dirs)
    tools.set_state(SERVICE, "SERVICE_RUNNING")
    run = winsim(["--deactivate", "buh"], ["д"])
    assert run.returncode == 0, run.stderr
    assert "  Продолжить? [Д/н]:   ✓ Служба удалена\n  ✓ Данные экземпляра удалены\n" in run.stdout
    assert verbs(tools) == ["stop", "remove"]
    assert tools.state(SERVICE) is None
    assert os.listdir(dirs.config) == []


def test_a_failed_service_removal_keeps_the_records(winsim, tools, dirs):
    populate(dirs)
    tools.set_state(SERVICE, "SERVICE_STOPPED")
    tools.encoding("utf-8")
    tools.fail("remove", "нет прав администратора")
    before = sorted(os.listdir(dirs.config))
    run = winsim(["--deactivate", "buh"], ["y"])
    assert run.returncode == 0
    assert run.stdout.endswith("  Продолжить? [Д/н]:   ✗ Не удалось удалить службу TavixMCP-buh\n")
    assert "нет прав администратора" in run.stderr
    assert sorted(os.listdir(dirs.config)) == before
    assert os.path.exists(standins.enc_record_path(dirs.config, "buh"))


def test_an_instance_without_a_service_is_removed_without_a_service_line(winsim, tools, dirs):
    populate(dirs)
    run = winsim(["--deactivate", "buh"], [""])
    assert run.returncode == 0, run.stderr
    assert "  Продолжить? [Д/н]:   ✓ Данные экземпляра удалены\n" in run.stdout
    assert verbs(tools) == []
    assert os.listdir(dirs.config) == []


def test_the_activate_listing_shows_the_stored_instances(winsim, tools, dirs, onec):
    populate(dirs)
    run = winsim(["--activate"], [""])
    assert "  Существующие подключения на этой машине:\n\n    1. buh — Бухгалтерия (стенд)\n\n\n" in run.stdout
    assert json.dumps(tools.calls()).count('"status"') == 1
