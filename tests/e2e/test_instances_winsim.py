"""The instance wizards and the removal on the Windows road (tavix-mcp-winsim and the NSSM
stand-in): how a service is registered for an id starting with "-", what activating a
stored id again does to its service, and a removal that finds an instance process
running outside its service."""

import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

import standins  # noqa: E402
from windows_standins import WindowsTools, winsim_binary  # noqa: E402


@pytest.fixture
def tools(tmp_path):
    return WindowsTools(tmp_path / "install")


@pytest.fixture
def winsim(tools, base_env, dirs):
    def _run(args, answers):
        env = dict(base_env, TAVIX_WINSIM_DIR=tools.dir)
        return standins.run_command(winsim_binary(), args, env, dirs.work, answers)
    return _run


def noauth_answers(url, instance_id, token=None):
    return [url, "8dot3bukh", "1", instance_id, "", "", "", token or standins.connection_token()]


def service_calls(tools, service):
    """The stand-ins' calls about `service`, status queries left out: [verb, args...]."""
    return [call[1:] for call in tools.calls() if service in call and call[1] != "status"]


def test_an_id_starting_with_a_dash_is_registered_so_that_the_program_reads_it(winsim, tools, onec, binary):
    run = winsim(["--activate"], noauth_answers(onec.base_url, "-x"))
    assert run.returncode == 0, run.stderr
    assert "  ✓ Служба TavixMCP--x зарегистрирована (автозапуск при старте ОС)\n  ✓ Подключено\n" in run.stdout
    state = tools.state("TavixMCP--x")
    assert state["state"] == "SERVICE_RUNNING"
    assert state["AppParameters"] == "--instance=-x"
    # The program's parser takes these parameters (options are read in order, so a refused
    # "--instance" would end it with status 2 before the help is reached).
    taken = subprocess.run([binary, state["AppParameters"], "--help"], capture_output=True, text=True, timeout=60)
    assert taken.returncode == 0, taken.stderr
    refused = subprocess.run([binary, "--instance", "-x", "--help"], capture_output=True, text=True, timeout=60)
    assert refused.returncode == 2  # the separate form is what the parser refuses


def test_activating_a_stored_id_again_restarts_its_running_service(winsim, tools, onec):
    first = winsim(["--activate"], noauth_answers(onec.base_url, "shop", standins.connection_token(token="t1")))
    assert first.returncode == 0, first.stderr
    assert tools.state("TavixMCP-shop")["state"] == "SERVICE_RUNNING"
    registered = service_calls(tools, "TavixMCP-shop")
    assert registered[0][0] == "install"

    answers = noauth_answers(onec.base_url, "shop", standins.connection_token(token="t2"))
    again = winsim(["--activate"], answers[:4] + ["д"] + answers[4:])
    assert again.returncode == 0, again.stderr
    assert "  ✓ Служба TavixMCP-shop перезапущена\n" in again.stdout
    assert "зарегистрирована" not in again.stdout
    # No second registration: the service was stopped and started onto the new record.
    assert service_calls(tools, "TavixMCP-shop")[len(registered):] == [["stop", "TavixMCP-shop"],
                                                                       ["start", "TavixMCP-shop"]]
    assert tools.state("TavixMCP-shop")["state"] == "SERVICE_RUNNING"


# The operator stopped (or paused) the service on purpose: activating the id again stores
# the new record and says that the service was left as it is.
@pytest.mark.parametrize("state,line", [
    ("SERVICE_STOPPED", "  ⊘ Служба TavixMCP-shop остановлена: не запускается\n"),
    ("SERVICE_PAUSED", "  ⊘ Служба TavixMCP-shop приостановлена: не запускается\n"),
])
def test_activating_a_stored_id_again_leaves_a_stopped_service_as_it_is(winsim, tools, onec, state, line):
    first = winsim(["--activate"], noauth_answers(onec.base_url, "shop", standins.connection_token(token="t1")))
    assert first.returncode == 0, first.stderr
    tools.set_state("TavixMCP-shop", state)
    registered = service_calls(tools, "TavixMCP-shop")

    answers = noauth_answers(onec.base_url, "shop", standins.connection_token(token="t2"))
    again = winsim(["--activate"], answers[:4] + ["д"] + answers[4:])
    assert again.returncode == 0, again.stderr
    assert "  ✓ Конфигурация зашифрована\n" + line in again.stdout
    assert "запущена" not in again.stdout and "перезапущена" not in again.stdout
    assert service_calls(tools, "TavixMCP-shop")[len(registered):] == []
    assert tools.state("TavixMCP-shop")["state"] == state


def test_deactivation_ends_an_instance_process_outside_the_service(winsim, tools, onec, stray, dirs):
    assert winsim(["--activate"], noauth_answers(onec.base_url, "shop")).returncode == 0
    outside = stray("--instance", "shop")
    other = stray("--instance", "shop2")
    run = winsim(["--deactivate", "shop"], ["д"])
    assert run.returncode == 0, run.stderr
    assert "  ✓ Служба удалена\n  ✓ Данные экземпляра удалены\n" in run.stdout
    assert outside.wait(timeout=30) == -9
    assert other.poll() is None  # another instance's process is left alone
    assert tools.state("TavixMCP-shop") is None
    assert not os.path.exists(standins.enc_record_path(dirs.config, "shop"))
