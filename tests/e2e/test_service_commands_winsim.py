"""The information and service commands on the Windows road (tavix-mcp-winsim and the NSSM
stand-in): statuses of running, paused, missing and stray instances, and the bulk commands'
selection, skip lines and pauses read from the stand-in's timed call log (the pauses are
logged there instead of waited for)."""

import json
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

import standins  # noqa: E402
from windows_standins import WindowsTools, run_winsim  # noqa: E402


@pytest.fixture
def tools(tmp_path):
    return WindowsTools(tmp_path / "install")


@pytest.fixture
def env(dirs):
    return {"PATH": os.environ["PATH"], "HOME": dirs.home, "TAVIX_CONFIG_DIR": dirs.config,
            "TAVIX_WINSIM_PAUSES": "log"}


def timed_calls(tools, with_status=False):
    """(time, [tool, args...]) of the call log, status queries left out unless asked for."""
    entries = []
    with open(os.path.join(tools.dir, "calls.log"), encoding="utf-8") as f:
        for line in f:
            stamp, tool, args = line.rstrip("\n").split("\t", 2)
            call = [tool] + json.loads(args)
            if with_status or call[1:2] != ["status"]:
                entries.append((stamp, call))
    return entries


def winsim(args, tools, env):
    result = run_winsim(args, tools, env)
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_list_and_status_of_running_paused_missing_and_stray(tools, env, dirs, stray):
    names = {"run": "Работает", "paus": "Пауза", "gone": "Нет службы", "stray": "Вне службы"}
    for iid, name in names.items():
        standins.write_record(dirs.config, iid, display_name=name)
    tools.set_state("TavixMCP-run", "SERVICE_RUNNING")
    tools.set_state("TavixMCP-paus", "SERVICE_PAUSED")
    process = stray("--instance", "stray")

    lines = winsim(["--list"], tools, env).split("\n")
    rows = [line for line in lines if line[:3] in ("  1", "  2", "  3", "  4")]
    # "не установлен" widens the status column for every row, so a blank precedes the ERP type.
    assert rows == [f"  {1:<4}{'gone':<12}{'Нет службы':<24}✗ {'не установлен':<14}8dot3bukh",
                    f"  {2:<4}{'paus':<12}{'Пауза':<24}✗ {'на паузе':<14}8dot3bukh",
                    f"  {3:<4}{'run':<12}{'Работает':<24}✓ {'работает':<14}8dot3bukh",
                    f"  {4:<4}{'stray':<12}{'Вне службы':<24}✓ {'работает':<14}8dot3bukh"]

    for iid, label in (("run", "✓ работает"), ("paus", "paused"), ("gone", "не установлен"), ("stray", "✓ работает")):
        out = winsim(["--status", iid], tools, env)
        assert out.split("\n")[:3] == ["  Экземпляр: " + iid, "  Имя: " + names[iid], "  Статус: " + label]
    assert process.poll() is None  # looking ends nothing
    assert all(call[1] == "status" for _, call in timed_calls(tools, with_status=True))


def test_bulk_commands_select_skip_and_pause(tools, env, dirs, stray):
    for iid in ("a", "b", "c", "p", "s"):
        standins.write_record(dirs.config, iid)
    for iid in ("a", "b", "c"):
        tools.set_state("TavixMCP-" + iid, "SERVICE_STOPPED")
    tools.set_state("TavixMCP-p", "SERVICE_PAUSED")

    # --start-all: the stopped ones, a pause before each but the first, also after failures.
    tools.fail("start")
    out = winsim(["--start-all"], tools, env)
    assert out.endswith("  Запуск 3 служб...\n\n  ✗ TavixMCP-a — ошибка запуска\n  ✗ TavixMCP-b — ошибка запуска\n"
                        "  ✗ TavixMCP-c — ошибка запуска\n\n")
    log = timed_calls(tools)
    assert [call for _, call in log] == [["nssm.exe", "start", "TavixMCP-a"], ["pause", "3000"],
                                         ["nssm.exe", "start", "TavixMCP-b"], ["pause", "3000"],
                                         ["nssm.exe", "start", "TavixMCP-c"]]
    stamps = [stamp for stamp, _ in log]
    assert stamps == sorted(stamps)
    os.remove(os.path.join(tools.dir, "nssm_fail_start"))
    os.remove(os.path.join(tools.dir, "calls.log"))

    # --restart-all: "a" runs outside its service and fails to register again, so the
    # first pause comes only after b's restart; stopped ones are skipped.
    process = stray("--instance", "a")
    tools.set_state("TavixMCP-b", "SERVICE_RUNNING")
    os.remove(os.path.join(tools.dir, "nssm_state", "TavixMCP-a.json"))
    tools.fail("install")
    out = winsim(["--restart-all"], tools, env)
    assert out.endswith("  Перезапуск 3 служб...\n\n"
                        "  ✗ TavixMCP-a — ошибка перезапуска\n"
                        "  ✓ TavixMCP-b перезапущена\n"
                        "  ✓ TavixMCP-p перезапущена\n"
                        "  ⊘ TavixMCP-c — не запущена, пропуск\n"
                        "  ⊘ TavixMCP-s — не запущена, пропуск\n\n")
    calls = [call[:3] for _, call in timed_calls(tools)]
    assert calls == [["nssm.exe", "install", "TavixMCP-a"], ["nssm.exe", "stop", "TavixMCP-b"],
                     ["nssm.exe", "start", "TavixMCP-b"], ["pause", "3000"], ["sc", "continue", "TavixMCP-p"],
                     ["nssm.exe", "stop", "TavixMCP-p"], ["nssm.exe", "start", "TavixMCP-p"]]

    # The restart ended a's process (a forced end, which the system completes on its own time).
    assert process.wait(timeout=60) == -9

    # --stop-all: the running ones, no pause.
    os.remove(os.path.join(tools.dir, "calls.log"))
    out = winsim(["--stop-all"], tools, env)
    assert out.endswith("  Остановка 2 служб...\n\n  ✓ TavixMCP-b остановлена\n  ✓ TavixMCP-p остановлена\n\n")
    assert [call for _, call in timed_calls(tools)] == [["nssm.exe", "stop", "TavixMCP-b"],
                                                        ["nssm.exe", "stop", "TavixMCP-p"]]
