#!/usr/bin/python3
"""The admin console demo behind ./run.sh --console.

Starts a stand-in 1C MCP HTTP service on 127.0.0.1 and the real connector as a multi-user
instance "demo" without users, in a temporary home directory: with no active user the
instance serves only its admin console. Prints the console address (with its access token)
and keeps the console running until Ctrl+C; then stops the connector and removes the
temporary directory. Without a terminal on standard input it checks the console once
(GET /health) and stops at once.

Usage: /usr/bin/python3 scripts/console_demo.py [path/to/tavix-mcp]   (default: build/tavix-mcp)
"""

import json
import os
import shutil
import socket
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import standins  # noqa: E402

INSTANCE = "demo"


def pick_port():
    """8088, the default admin port, when it is free; otherwise any free port."""
    for port in (8088, 0):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return s.getsockname()[1]
    raise RuntimeError("no free port")


def wait_for_file(path, connector, timeout=standins.DEFAULT_TIMEOUT):
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        if connector.proc.poll() is not None:
            raise RuntimeError("the connector ended (status %s):\n%s" % (connector.proc.returncode, connector.stderr))
        if time.monotonic() > deadline:
            raise RuntimeError("the console did not start within %ss" % timeout)
        time.sleep(0.05)
    with open(path, encoding="utf-8") as f:
        return f.read().strip()


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "tavix-mcp"))
    workdir = tempfile.mkdtemp(prefix="tavix-console-demo-")
    home = os.path.join(workdir, "home")
    os.makedirs(home)
    lt = standins.LoopThread()
    connector = None
    status = 1
    try:
        onec = standins.StandIn1C(lt).start()
        port = pick_port()
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": home,
            "TAVIX_CONFIG_DIR": os.path.join(home, "tavix-config"),
            "LANG": "C.UTF-8",
            "MCP_INSTANCE_ID": INSTANCE,
            "MCP_USER_MODE": "multi",
            "MCP_ADMIN_PORT": str(port),
            "MCP_ONEC_URL": onec.base_url,
            "MCP_ERP_TYPE": "8dot3bukh",
            "MCP_ACTIVATION_URL": "http://127.0.0.1:9/tunnel",
        }
        connector = standins.Connector(binary, env, workdir).start()
        address = wait_for_file(os.path.join(standins.users_dir(home, INSTANCE), "admin_url"), connector)
        with urllib.request.urlopen("http://127.0.0.1:%d/health" % port, timeout=10) as answer:
            health = json.load(answer)
        print("\nThe connector runs the multi-user instance %r without users, so only its admin console serves."
              % INSTANCE)
        print("Console health: %s" % json.dumps(health, ensure_ascii=False))
        print("\n  Open the console:  %s\n" % address)
        print("  API description:   http://127.0.0.1:%d/docs" % port)
        print("  Users file:        %s" % os.path.join(standins.users_dir(home, INSTANCE), "user_config.json"))
        if sys.stdin.isatty():
            print("\nPress Ctrl+C to stop.", flush=True)
            try:
                while connector.proc.poll() is None:
                    time.sleep(0.5)
            except KeyboardInterrupt:
                pass
        status = 0
    except Exception as e:  # noqa: BLE001 - the demo reports any failure and exits 1
        print("Console demo failed: %s" % e, file=sys.stderr)
    finally:
        if connector is not None:
            code = connector.terminate()
            print("\nConnector stopped (exit status %s)." % code)
            if code != 0:
                status = 1
        lt.close()
        shutil.rmtree(workdir, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
