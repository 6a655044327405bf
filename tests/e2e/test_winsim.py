"""The test-only Windows road: the command line through tavix-mcp-winsim, and the NSSM
stand-in's answers as the service control reads them."""

import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from windows_standins import WindowsTools, run_winsim, winsim_binary  # noqa: E402


@pytest.fixture
def tools(tmp_path):
    return WindowsTools(tmp_path / "install")


def test_winsim_runs_the_command_line(tools, dirs):
    env = {"PATH": os.environ["PATH"], "HOME": dirs.home, "TAVIX_CONFIG_DIR": dirs.config}
    result = run_winsim(["--version"], tools, env)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "tavix-mcp v1.6.7"


def test_winsim_needs_its_tool_directory():
    result = subprocess.run([winsim_binary(), "--version"], env={"PATH": os.environ["PATH"]}, capture_output=True,
                            text=True, timeout=60)
    assert result.returncode == 2
    assert "TAVIX_WINSIM_DIR" in result.stderr


ENCODINGS = {
    "utf-16le": lambda text: text.encode("utf-16-le"),
    "utf-16le-bom": lambda text: b"\xff\xfe" + text.encode("utf-16-le"),
    "utf-16be-bom": lambda text: b"\xfe\xff" + text.encode("utf-16-be"),
    "cp1251": lambda text: text.encode("cp1251"),
}


@pytest.mark.parametrize("mode", sorted(ENCODINGS))
def test_nssm_standin_answers_in_the_chosen_encoding_and_logs_calls(tools, mode):
    def nssm(*args):
        return subprocess.run([os.path.join(tools.dir, "nssm.exe")] + list(args), capture_output=True, timeout=60)

    encode = ENCODINGS[mode]
    tools.encoding(mode)
    assert nssm("status", "TavixMCP-x").returncode == 3
    tools.set_state("TavixMCP-x", "SERVICE_PAUSED")
    paused = nssm("status", "TavixMCP-x")
    assert (paused.returncode, paused.stdout) == (0, encode("SERVICE_PAUSED\r\n"))
    # A paused service takes no stop; sc continue resumes it.
    assert nssm("stop", "TavixMCP-x").returncode == 1
    resumed = subprocess.run([os.path.join(tools.dir, "sc"), "continue", "TavixMCP-x"], capture_output=True,
                             timeout=60)
    assert resumed.returncode == 0
    assert tools.state("TavixMCP-x")["state"] == "SERVICE_RUNNING"
    tools.fail("stop", "TavixMCP-x: нет доступа\r\n")
    refused = nssm("stop", "TavixMCP-x")
    assert (refused.returncode, refused.stderr) == (1, encode("TavixMCP-x: нет доступа\r\n"))
    assert tools.calls() == [["nssm.exe", "status", "TavixMCP-x"], ["nssm.exe", "status", "TavixMCP-x"],
                             ["nssm.exe", "stop", "TavixMCP-x"], ["sc", "continue", "TavixMCP-x"],
                             ["nssm.exe", "stop", "TavixMCP-x"]]
