"""Fixtures of the end-to-end tests: a private HOME, CONFIG_DIR and working directory per
test, stand-in peers on one background asyncio loop, and the connector binary as a child
process (TAVIX_MCP_BIN)."""

import os
import shutil
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

import standins  # noqa: E402


@pytest.fixture(scope="session")
def binary():
    path = os.environ.get("TAVIX_MCP_BIN")
    if not path:
        build_dir = os.environ.get("TAVIX_BUILD_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "build")
        path = os.path.join(build_dir, "tavix-mcp")
    path = os.path.abspath(path)
    if not os.access(path, os.X_OK):
        pytest.fail("connector binary not found: %s (set TAVIX_MCP_BIN)" % path)
    return path


class Dirs:
    def __init__(self, root):
        self.home = str(root / "home")
        self.config = str(root / "home" / "tavix-config")
        self.work = str(root / "work")
        os.makedirs(self.home)
        os.makedirs(self.work)


@pytest.fixture
def dirs(tmp_path):
    return Dirs(tmp_path)


# A process named tavix-mcp that is not the connector (the idle test program under that
# name), for the stray-process searches of the Windows road.
@pytest.fixture
def stray(tmp_path):
    """Starts a process named tavix-mcp with the given arguments; ends what is left at the end."""
    build_dir = os.environ.get("TAVIX_BUILD_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "build")
    program = tmp_path / "stray" / "tavix-mcp"
    program.parent.mkdir()
    shutil.copy(os.path.join(build_dir, "tests", "tavix-test-idle"), program)
    started = []

    def cmdline(pid):
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                return f.read()
        except OSError:
            return b""

    def start(*args):
        argv = [str(program), *args]
        proc = subprocess.Popen(argv)
        started.append(proc)
        # Ready once a search can find it: the kernel may show its command line only a while
        # after the start has returned.
        shown = ("\0".join(argv) + "\0").encode()
        assert standins.wait_until(lambda: cmdline(proc.pid) == shown or proc.poll() is not None), \
            "the stray process never showed its command line %r (it shows %r)" % (shown, cmdline(proc.pid))
        assert proc.poll() is None, "the stray process ended at once (status %s)" % proc.returncode
        return proc

    yield start
    for proc in started:
        if proc.poll() is None:
            proc.kill()
        proc.wait(standins.DEFAULT_TIMEOUT)


@pytest.fixture
def lt():
    loop_thread = standins.LoopThread()
    yield loop_thread
    loop_thread.close()


@pytest.fixture
def programs():
    """The connectors this test started: stand-ins that wait for them stop waiting once all
    have ended, and show what they printed."""
    return standins.Programs()


@pytest.fixture
def relay(lt, programs):
    r = standins.StandInRelay(lt, programs).start()
    yield r
    r.stop()


@pytest.fixture
def onec(lt):
    o = standins.StandIn1C(lt).start()
    yield o
    o.stop()


@pytest.fixture
def control(lt):
    c = standins.StandInControl(lt).start()
    yield c
    c.stop()


@pytest.fixture
def base_env(dirs):
    """Only what the connector needs: no MCP_* setting leaks in from the outer environment."""
    return {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": dirs.home,
        "TAVIX_CONFIG_DIR": dirs.config,
        "LANG": "C.UTF-8",
    }


@pytest.fixture
def settings_env(base_env, onec):
    """Settings of a noauth instance "default" whose 1C is the stand-in; short back-off."""
    env = dict(base_env)
    env.update({
        "MCP_ONEC_URL": onec.base_url,
        "MCP_ERP_TYPE": "8dot3bukh",
        "MCP_USER_MODE": "noauth",
        "MCP_ACTIVATION_URL": "http://127.0.0.1:9/tunnel",
        "MCP_TUNNEL_RECONNECT_DELAY": "1",
        "MCP_TUNNEL_MAX_RECONNECT_DELAY": "1",
    })
    return env


@pytest.fixture
def write_record(dirs):
    def _write(instance_id="default", **overrides):
        return standins.write_record(dirs.config, instance_id, **overrides)
    return _write


@pytest.fixture
def start_connector(binary, dirs, programs):
    started = []

    def _start(env, args=()):
        c = programs.add(standins.Connector(binary, env, dirs.work, args).start())
        started.append(c)
        return c

    yield _start
    for c in started:
        c.kill()


@pytest.fixture
def start_console(start_connector):
    """start(prepare, restart=()) -> (connector, console port): a connector whose console port
    is chosen for it, once its console listens (standins.start_with_console)."""
    def _start(prepare, restart=()):
        return standins.start_with_console(start_connector, prepare, restart)

    return _start


@pytest.fixture
def session(settings_env, relay, write_record, start_connector):
    """A running connector dialling the stand-in relay through MCP_TUNNEL_URL; yields
    (connector, first relay connection after its hello, hello text)."""

    def _open(env_extra=None, **record):
        write_record(**record)
        env = dict(settings_env, MCP_TUNNEL_URL=relay.url())
        env.update(env_extra or {})
        c = start_connector(env)
        conn = relay.next_connection()
        hello = conn.recv()
        return c, conn, hello

    return _open
