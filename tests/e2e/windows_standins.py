"""The Windows road for end-to-end tests.

tavix-mcp-winsim (test-only, built beside tavix-mcp) runs the whole command line on a
platform that says "Windows" and takes its tools from the directory named by
TAVIX_WINSIM_DIR: the NSSM stand-in "nssm.exe" and "sc" (tests/support/standin_tools).
That directory is also the install directory unless TAVIX_INSTALL_DIR names another.
"""

import json
import os
import subprocess
import urllib.parse

TOOLS_SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support", "standin_tools", "nssm.exe")


def winsim_binary():
    path = os.environ.get("TAVIX_WINSIM_BIN")
    if not path:
        build_dir = os.environ.get("TAVIX_BUILD_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "build")
        path = os.path.join(build_dir, "tavix-mcp-winsim")
    return os.path.abspath(path)


class WindowsTools:
    """A directory of stand-in Windows tools, with the stand-ins' state, log and controls."""

    def __init__(self, directory):
        self.dir = str(directory)
        os.makedirs(self.dir, exist_ok=True)
        for name in ("nssm.exe", "sc"):
            os.symlink(os.path.abspath(TOOLS_SOURCE), os.path.join(self.dir, name))

    def calls(self):
        """Every logged call in order: [tool, arg, ...]."""
        path = os.path.join(self.dir, "calls.log")
        if not os.path.exists(path):
            return []
        with open(path, encoding="utf-8") as f:
            return [[line.split("\t")[1]] + json.loads(line.split("\t", 2)[2]) for line in f if line.strip()]

    def _state_path(self, service):
        return os.path.join(self.dir, "nssm_state", urllib.parse.quote(service, safe="") + ".json")

    def state(self, service):
        """The stand-in's record of a service (state, Application, AppParameters, settings), or None."""
        try:
            with open(self._state_path(service), encoding="utf-8") as f:
                return json.load(f)
        except FileNotFoundError:
            return None

    def set_state(self, service, state):
        """Registers the service (if needed) in a state such as SERVICE_RUNNING or SERVICE_PAUSED."""
        record = self.state(service) or {"Application": "", "AppParameters": "", "settings": {}}
        record["state"] = state
        os.makedirs(os.path.join(self.dir, "nssm_state"), exist_ok=True)
        with open(self._state_path(service), "w", encoding="utf-8") as f:
            json.dump(record, f, ensure_ascii=False)

    def _control(self, name, text=""):
        with open(os.path.join(self.dir, name), "w", encoding="utf-8", newline="") as f:
            f.write(text)

    def fail(self, verb, text=""):
        """The verb ("install", "start", ... or "set_<key>") fails with exit code 1 and `text` as error output."""
        self._control("nssm_fail_" + verb, text)

    def encoding(self, mode):
        """utf-8, utf-16le (the default), utf-16le-bom, utf-16be-bom or cp1251."""
        self._control("nssm_encoding", mode)

    def wont_stop(self):
        self._control("nssm_wont_stop")


def run_winsim(args, tools, env, input_text=None, timeout=60):
    """Runs the command line on the Windows road; returns the CompletedProcess (text)."""
    full_env = dict(env)
    full_env["TAVIX_WINSIM_DIR"] = tools.dir
    return subprocess.run([winsim_binary()] + list(args), env=full_env, input=input_text, capture_output=True,
                          text=True, timeout=timeout)
