"""Stand-in peers of the connector for end-to-end tests and the demo.

Everything here runs on one asyncio loop in a background thread (LoopThread); the test
thread talks to the stand-ins through blocking methods with time-outs. Peers:

- StandInRelay: the cloud relay (WebSocket server, python3-websockets 10.4). It records
  every upgrade request, can refuse upgrades with an HTTP status, and hands each accepted
  connection to the test as a RelayConn (receive, send, close with a code, drop TCP,
  stop answering pings).
- StandIn1C: the 1C base's MCP HTTP service (aiohttp): GET /hs/mcp/health and
  POST /hs/mcp/rpc with MCP-like answers, programmable statuses and delays.
- SlowToAccept: a front for a stand-in that can stop accepting connections (its accept
  queue full), so that connects towards it hang.
- StandInControl: the control service (aiohttp): POST /tunnel-list.
- UpdateStorage: the update storage of --update (aiohttp over HTTPS, a test CA of its own):
  the release archive and its detached signature, or error answers; zip archives and
  Ed25519 signatures are made with make_update_zip and UpdateSigningKey.
- Connector: the real binary as a child process with its output collected.
"""

import array
import asyncio
import collections
import fcntl
import json
import os
import re
import select
import signal
import socket
import subprocess
import termios
import threading
import time
from http import HTTPStatus

import websockets
import websockets.exceptions
from aiohttp import web

import ports

DEFAULT_TIMEOUT = 15.0


def wait_until(condition, timeout=DEFAULT_TIMEOUT):
    """Polls `condition` until it holds (True) or `timeout` seconds have passed (False)."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


def assert_eventually(condition, what, program=None, timeout=DEFAULT_TIMEOUT):
    """Waits until `condition` holds; AssertionError naming `what` after `timeout`, with what
    `program` (a Connector or Programs) printed and how it ended."""
    if not wait_until(condition, timeout):
        raise AssertionError("%s: not so within %ss\n%s"
                             % (what, timeout, program.describe() if program is not None else ""))


class Programs:
    """The programs under test that a test has started (Connector objects), so that a stand-in
    waiting for one of them can stop waiting once none is left to come, and can show what
    they printed when a wait fails."""

    def __init__(self):
        self._started = []

    def add(self, program):
        self._started.append(program)
        return program

    def __bool__(self):
        return bool(self._started)

    def all_ended(self):
        """True when at least one was started and every one has ended."""
        return bool(self._started) and all(p.proc is not None and p.proc.poll() is not None
                                           for p in self._started)

    def describe(self):
        """What each program printed and how it ended (or that it still runs)."""
        return "\n".join(p.describe() for p in self._started) or "(no program under test was started)"


def listening_inodes(port):
    """Socket inodes of the TCP listeners (IPv4) on `port`."""
    found = set()
    with open("/proc/net/tcp", encoding="ascii") as table:
        next(table)
        for line in table:
            fields = line.split()
            if fields[3] == "0A" and int(fields[1].split(":")[1], 16) == port:
                found.add(fields[9])
    return found


def listens_on(pid, port):
    """Whether the process `pid` itself holds a TCP listener on `port`."""
    inodes = listening_inodes(port)
    if not inodes:
        return False
    fd_dir = "/proc/%d/fd" % pid
    try:
        names = os.listdir(fd_dir)
    except OSError:  # the process has ended
        return False
    for name in names:
        try:
            target = os.readlink(os.path.join(fd_dir, name))
        except OSError:
            continue
        if target.startswith("socket:[") and target[8:-1] in inodes:
            return True
    return False


def accept_backlog(port):
    """Connections that the kernel completed towards the listener on `port` and that its
    owner has not accepted yet."""
    waiting = 0
    with open("/proc/net/tcp", encoding="ascii") as table:
        next(table)
        for line in table:
            fields = line.split()
            if fields[3] == "0A" and int(fields[1].split(":")[1], 16) == port:
                waiting += int(fields[4].split(":")[1], 16)
    return waiting


class LoopThread:
    """An asyncio loop running in a daemon thread; call() runs a coroutine on it and waits."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._run, name="stand-ins", daemon=True)
        self._thread.start()

    def _run(self):
        asyncio.set_event_loop(self.loop)
        self.loop.run_forever()

    def call(self, coro, timeout=DEFAULT_TIMEOUT):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    def call_soon(self, fn, *args):
        self.loop.call_soon_threadsafe(fn, *args)

    def close(self):
        async def _cancel_rest():
            tasks = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
            for t in tasks:
                t.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)

        try:
            self.call(_cancel_rest(), timeout=5)
        except Exception:
            pass
        self.loop.call_soon_threadsafe(self.loop.stop)
        self._thread.join(5)


# ---------------------------------------------------------------------------------------
# Relay


class RelayConn:
    """One upgrade the relay accepted, as the relay sees it."""

    def __init__(self, relay, ws):
        self.relay = relay
        self.ws = ws
        self.path = ws.path
        self.headers = list(ws.request_headers.raw_items())
        self.messages = asyncio.Queue()
        self.closed = relay.lt.loop.create_future()
        self.pings = 0
        self.answer_pings = True
        original_pong = ws.pong

        async def pong(data=b""):
            self.pings += 1
            if self.answer_pings:
                await original_pong(data)

        ws.pong = pong

    # -- called from the test thread ------------------------------------------------------

    def header(self, name):
        """Values of one upgrade header, in the order sent."""
        return [v for k, v in self.headers if k.lower() == name.lower()]

    def recv(self, timeout=DEFAULT_TIMEOUT):
        """The next message the connector sent (text). AssertionError after `timeout`, or at
        once when the connection has closed and no message is left: none can come then."""
        async def _next():
            getter = asyncio.ensure_future(self.messages.get())
            try:
                await asyncio.wait({getter, self.closed}, timeout=timeout, return_when=asyncio.FIRST_COMPLETED)
            finally:
                if not getter.done():
                    getter.cancel()
            if getter.done() and not getter.cancelled():
                return getter.result()
            return None

        message = self.relay.lt.call(_next(), timeout + 5)
        if message is not None:
            return message
        if self.closed.done():
            code, reason = self.closed.result()
            raise AssertionError("the connection closed (code %s, %r) before a message came from the connector\n%s"
                                 % (code, reason, self.relay.programs.describe()))
        raise AssertionError("no message from the connector within %ss\n%s"
                             % (timeout, self.relay.programs.describe()))

    def recv_json(self, timeout=DEFAULT_TIMEOUT):
        return json.loads(self.recv(timeout))

    def send(self, text):
        self.relay.lt.call(self.ws.send(text))

    def send_ignoring_close(self, text):
        """Sends; a connection that the connector closes meanwhile is no error here."""
        try:
            self.send(text)
        except websockets.exceptions.ConnectionClosed:
            pass

    def send_json(self, obj):
        self.send(json.dumps(obj, ensure_ascii=False))

    def close(self, code=1000, reason=""):
        """Closes with a close frame carrying `code` and waits for the handshake."""
        self.relay.lt.call(self.ws.close(code, reason))

    def drop(self):
        """Drops the TCP connection without a close frame."""
        self.relay.lt.call_soon(self.ws.transport.abort)

    def stop_reading(self):
        """Reads nothing more from the connector: no pong, no answer to its close frame."""
        self.relay.lt.call_soon(self.ws.transport.pause_reading)

    def stop_answering_pings(self):
        self.answer_pings = False

    def wait_closed(self, timeout=DEFAULT_TIMEOUT):
        """(code, reason) of the close frame the connector sent; code 1006 when none came."""
        async def _wait():
            return await asyncio.wait_for(asyncio.shield(self.closed), timeout)

        try:
            return self.relay.lt.call(_wait(), timeout + 5)
        except (asyncio.TimeoutError, TimeoutError):
            raise AssertionError("the connection was still open after %ss\n%s"
                                 % (timeout, self.relay.programs.describe())) from None

    def wait_pings(self, count, timeout=DEFAULT_TIMEOUT):
        deadline = time.monotonic() + timeout
        while self.pings < count:
            if time.monotonic() > deadline:
                raise AssertionError("only %d keep-alive pings within %ss\n%s"
                                     % (self.pings, timeout, self.relay.programs.describe()))
            time.sleep(0.05)


class StandInRelay:
    """A WebSocket relay on 127.0.0.1 (port 0). URLs: url(path) -> ws://127.0.0.1:<port><path>.

    programs: the programs under test that may dial it (Programs); a wait for them ends at
    once when all of them have ended and nothing of theirs is left on its way in, and a
    failed wait shows what they printed."""

    def __init__(self, lt, programs=None):
        self.lt = lt
        self.programs = programs if programs is not None else Programs()
        self.attempts = []  # every upgrade request: {"path", "headers", "status"}
        self._refusals = collections.deque()
        self.refuse_all = None  # a status every upgrade gets while set
        self._accepted = None
        self._server = None
        self.port = None
        self.connections = []

    def start(self):
        async def _start():
            self._accepted = asyncio.Queue()
            self._server = await websockets.serve(
                self._handler, "127.0.0.1", 0, process_request=self._process_request,
                ping_interval=None, compression=None, max_size=None)
            self.port = self._server.sockets[0].getsockname()[1]

        self.lt.call(_start())
        return self

    def stop(self):
        async def _stop():
            self._server.close()
            for conn in self.connections:
                conn.ws.transport.abort()
            await self._server.wait_closed()

        if self._server is not None:
            self.lt.call(_stop())
            self._server = None

    def restart(self):
        """Listens afresh on a new port with nothing recorded: for a program started again
        after a start that did not count, so that nothing of the first one (an upgrade, a
        connection still queued) passes for the second one's. URLs change with the port."""
        self.stop()
        self.attempts = []
        self.connections = []
        return self.start()

    def _nothing_on_its_way(self):
        """Run on the loop: no connection is waiting to be accepted, in its upgrade, or
        upgraded and not yet handed to the queue."""
        if accept_backlog(self.port):
            return False
        handed = {conn.ws for conn in self.connections}
        return all(ws in handed for ws in self._server.websockets)

    def _wait_for_programs(self, ready, what, timeout):
        """Polls `ready()` (on the loop) until it gives a value other than None; AssertionError
        after `timeout`, or at once when every program under test has ended and nothing of
        theirs can still arrive."""
        async def _poll():
            return ready(), self._nothing_on_its_way()

        deadline = time.monotonic() + timeout
        while True:
            value, quiet = self.lt.call(_poll())
            if value is not None:
                return value
            if self.programs.all_ended() and quiet:
                value, quiet = self.lt.call(_poll())  # what arrived until they were seen ended
                if value is not None:
                    return value
                raise AssertionError("%s: every program under test has ended\n%s"
                                     % (what, self.programs.describe()))
            if time.monotonic() > deadline:
                raise AssertionError("%s within %ss\n%s" % (what, timeout, self.programs.describe()))
            time.sleep(0.05)

    def url(self, path="/ws/tunnel"):
        return "ws://127.0.0.1:%d%s" % (self.port, path)

    def refuse_next(self, *statuses):
        """The next upgrades are refused with these statuses, one each, then accepted again."""
        self.lt.call_soon(self._refusals.extend, statuses)

    async def _process_request(self, path, request_headers):
        status = None
        if self.refuse_all is not None:
            status = self.refuse_all
        elif self._refusals:
            status = self._refusals.popleft()
        self.attempts.append({"path": path, "headers": list(request_headers.raw_items()),
                              "status": status or 101})
        if status is not None:
            return HTTPStatus(status), [], b"refused by the stand-in relay\n"
        return None

    async def _handler(self, ws, path=None):
        conn = RelayConn(self, ws)
        self.connections.append(conn)
        await self._accepted.put(conn)
        try:
            async for message in ws:
                await conn.messages.put(message if isinstance(message, str) else message.decode())
        except websockets.exceptions.ConnectionClosed:
            pass
        finally:
            if not conn.closed.done():
                conn.closed.set_result((ws.close_code, ws.close_reason))

    def next_connection(self, timeout=DEFAULT_TIMEOUT):
        """The next accepted connection, in the order they were accepted."""
        def taken():
            return None if self._accepted.empty() else self._accepted.get_nowait()

        return self._wait_for_programs(taken, "the connector did not connect", timeout)

    def wait_attempts(self, count, timeout=DEFAULT_TIMEOUT):
        def enough():
            return self.attempts[:count] if len(self.attempts) >= count else None

        try:
            return self._wait_for_programs(enough, "fewer than %d upgrade requests" % count, timeout)
        except AssertionError as e:
            raise AssertionError("only %d upgrade requests: %s" % (len(self.attempts), e)) from None


# ---------------------------------------------------------------------------------------
# 1C


MCP_TOOLS = [
    {
        "name": "get_balance",
        "description": "Остатки по счёту на дату",
        "inputSchema": {
            "type": "object",
            "properties": {"account": {"type": "string"}, "date": {"type": "string"}},
            "required": ["account"],
        },
    },
    {
        "name": "list_counterparties",
        "description": "Список контрагентов",
        "inputSchema": {"type": "object", "properties": {}},
    },
]


def default_mcp_answer(method, params):
    """The MCP-like result a 1C base would give, or None for an unknown method."""
    if method == "initialize":
        return {
            "protocolVersion": "2024-11-05",
            "capabilities": {"tools": {"listChanged": False}},
            "serverInfo": {"name": "1С:Бухгалтерия (стенд)", "version": "3.0.150"},
        }
    if method == "tools/list":
        return {"tools": MCP_TOOLS}
    if method == "tools/call":
        name = (params or {}).get("name")
        arguments = (params or {}).get("arguments") or {}
        if name == "get_balance":
            text = "Остаток по счёту %s: 125 000,00 руб." % arguments.get("account", "?")
        else:
            text = "Инструмент %s выполнен" % name
        return {"content": [{"type": "text", "text": text}], "isError": False}
    if method == "echo":
        return {"method": method, "params": params}
    return None


class Reply:
    """What the stand-in 1C answers to one RPC request."""

    def __init__(self, status=200, body=None, delay=0.0, wait_for=None, text=None):
        self.status = status
        self.body = body
        self.delay = delay
        self.wait_for = wait_for  # an asyncio.Event awaited before answering
        self.text = text


class _AiohttpStandIn:
    """An aiohttp application served on `host` (127.0.0.1 unless told) from the background loop."""

    def _serve(self, app, port=0, host="127.0.0.1", ssl_context=None):
        async def _start():
            self._runner = web.AppRunner(app, access_log=None, handle_signals=False,
                                         keepalive_timeout=getattr(self, "keepalive_timeout", 75.0))
            await self._runner.setup()
            site = web.TCPSite(self._runner, host, port, ssl_context=ssl_context)
            try:
                await site.start()
            except BaseException:
                await self._runner.cleanup()
                self._runner = None
                raise
            self.port = site._server.sockets[0].getsockname()[1]

        self.lt.call(_start())
        return self

    def stop(self):
        if self._runner is not None:
            self.lt.call(self._runner.cleanup())
            self._runner = None


class StandIn1C(_AiohttpStandIn):
    """The 1C base's MCP HTTP service at base_url (http://127.0.0.1:<port>), service root "mcp".

    rpc_reply: None for the default MCP answers, or a function (request_json) -> Reply.
    """

    def __init__(self, lt, service_root="mcp"):
        self.lt = lt
        self.service_root = service_root
        self.health_status = 200
        self.health_body = {"status": "ok"}
        self.health_hold = None  # an asyncio.Event awaited before the health answer
        self.rpc_reply = None
        self.rpc_requests = []  # (request_json, Authorization header or None)
        self.health_requests = 0
        self.health_auth = []  # Authorization header (or None) of each health check
        self.refused_auth = set()  # Authorization headers answered 401 (replaced credentials)
        self._runner = None
        self.port = None

    @property
    def base_url(self):
        return "http://127.0.0.1:%d" % self.port

    def start(self):
        app = web.Application(client_max_size=16 * 1024 * 1024)
        app.router.add_get("/hs/%s/health" % self.service_root, self._health)
        app.router.add_post("/hs/%s/rpc" % self.service_root, self._rpc)
        return self._serve(app, self.port or 0)

    async def _health(self, request):
        self.health_requests += 1
        self.health_auth.append(request.headers.get("Authorization"))
        if request.headers.get("Authorization") in self.refused_auth:
            return web.json_response({"detail": "Unauthorized"}, status=401)
        if self.health_hold is not None:
            await self.health_hold.wait()
        return web.json_response(self.health_body, status=self.health_status)

    async def _rpc(self, request):
        body = await request.json()
        self.rpc_requests.append((body, request.headers.get("Authorization")))
        if request.headers.get("Authorization") in self.refused_auth:
            return web.json_response({"detail": "Unauthorized"}, status=401)
        reply = self.rpc_reply(body) if self.rpc_reply else None
        if reply is None:
            result = default_mcp_answer(body.get("method"), body.get("params"))
            if result is None:
                answer = {"jsonrpc": "2.0", "id": body.get("id"),
                          "error": {"code": -32601, "message": "Method not found"}}
            else:
                answer = {"jsonrpc": "2.0", "id": body.get("id"), "result": result}
            reply = Reply(body=answer)
        if reply.wait_for is not None:
            await reply.wait_for.wait()
        if reply.delay:
            await asyncio.sleep(reply.delay)
        if reply.text is not None:
            return web.Response(status=reply.status, text=reply.text)
        return web.json_response(reply.body, status=reply.status,
                                 dumps=lambda o: json.dumps(o, ensure_ascii=False))


class SlowToAccept:
    """A front on 127.0.0.1 for a stand-in (its port `target_port`) that can stop accepting
    connections, as a peer whose accept queue is full: it listens with backlog 0, and hold()
    stops accepting and fills the queue with a connection of its own, so the kernel drops the
    SYN of every later connect, which hangs (in SYN_SENT) until open(). Accepted connections
    are piped to the stand-in. Opened by start()."""

    def __init__(self, lt, target_port):
        self.lt = lt
        self.target_port = target_port
        self.accepted = 0
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(0)
        self._listener.setblocking(False)
        self.port = self._listener.getsockname()[1]
        self._accepting = None
        self._pipes = set()
        self._own = None

    @property
    def base_url(self):
        return "http://127.0.0.1:%d" % self.port

    def start(self):
        self.open()
        return self

    def open(self):
        """Accepts again: the queued connections first, then every new one."""
        async def _open():
            if self._accepting is None:
                self._accepting = asyncio.ensure_future(self._accept())

        self.lt.call(_open())

    def hold(self):
        """Stops accepting and fills the accept queue."""
        async def _stop():
            if self._accepting is not None:
                self._accepting.cancel()
                await asyncio.gather(self._accepting, return_exceptions=True)
                self._accepting = None

        self.lt.call(_stop())
        if self._own is None:
            self._own = socket.create_connection(("127.0.0.1", self.port), timeout=DEFAULT_TIMEOUT)

    def connecting(self):
        """Connects towards the front that hang: sockets in SYN_SENT with its port as peer."""
        peer = ":%04X" % self.port
        with open("/proc/net/tcp", encoding="ascii") as table:
            next(table)
            return sum(1 for line in table if line.split()[3] == "02" and line.split()[2].endswith(peer))

    def stop(self):
        async def _stop():
            tasks = list(self._pipes) + ([self._accepting] if self._accepting is not None else [])
            for task in tasks:
                task.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)
            self._accepting = None

        self.lt.call(_stop())
        if self._own is not None:
            self._own.close()
        self._listener.close()

    async def _accept(self):
        loop = asyncio.get_running_loop()
        while True:
            conn, _ = await loop.sock_accept(self._listener)
            self.accepted += 1
            task = asyncio.ensure_future(self._pipe(conn))
            self._pipes.add(task)
            task.add_done_callback(self._pipes.discard)

    async def _pipe(self, conn):
        near_reader, near_writer = await asyncio.open_connection(sock=conn)
        try:
            far_reader, far_writer = await asyncio.open_connection("127.0.0.1", self.target_port)
        except OSError:
            near_writer.close()
            return

        async def pump(reader, writer):
            try:
                while True:
                    data = await reader.read(1 << 16)
                    if not data:
                        break
                    writer.write(data)
                    await writer.drain()
            except OSError:
                pass
            finally:
                writer.close()

        try:
            await asyncio.gather(pump(near_reader, far_writer), pump(far_reader, near_writer))
        finally:
            near_writer.close()
            far_writer.close()


# ---------------------------------------------------------------------------------------
# Control service


class StandInControl(_AiohttpStandIn):
    """The control service: POST /tunnel-list answers {"tunnel_pool": pool}; calls are recorded."""

    def __init__(self, lt):
        self.lt = lt
        self.pool = []
        self.tunnel_list_calls = []
        self._runner = None
        self.port = None

    @property
    def base_url(self):
        return "http://127.0.0.1:%d/tunnel" % self.port

    def start(self):
        app = web.Application()
        app.router.add_post("/tunnel/tunnel-list", self._tunnel_list)
        return self._serve(app)

    async def _tunnel_list(self, request):
        self.tunnel_list_calls.append(await request.json())
        return web.json_response({"tunnel_pool": self.pool})


# ---------------------------------------------------------------------------------------
# Update storage


def make_update_pki(directory, host_names=(), addresses=("127.0.0.1",)):
    """A CA and a server certificate for the host names and IP addresses, written into
    `directory`; returns (ca_file, cert_file, key_file)."""
    import datetime
    import ipaddress

    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    os.makedirs(directory, exist_ok=True)
    now = datetime.datetime.now(datetime.timezone.utc)

    def build(subject, issuer, public_key, signing_key, ca, san=None):
        builder = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer).public_key(public_key)
                   .serial_number(x509.random_serial_number())
                   .not_valid_before(now - datetime.timedelta(hours=1))
                   .not_valid_after(now + datetime.timedelta(days=1))
                   .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
        if ca:
            builder = builder.add_extension(x509.KeyUsage(True, False, False, False, False, True, True, False, False),
                                            critical=True)
        if san:
            builder = builder.add_extension(x509.SubjectAlternativeName(san), critical=False)
        return builder.sign(signing_key, hashes.SHA256())

    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "tavix update test CA")])
    ca_cert = build(ca_name, ca_name, ca_key.public_key(), ca_key, True)
    server_key = ec.generate_private_key(ec.SECP256R1())
    san = [x509.DNSName(name) for name in host_names] + [x509.IPAddress(ipaddress.ip_address(a)) for a in addresses]
    server_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, (list(host_names) + list(addresses))[0])])
    server_cert = build(server_name, ca_name, server_key.public_key(), ca_key, False, san)

    paths = tuple(os.path.join(directory, name) for name in ("ca.pem", "server.pem", "server.key"))
    with open(paths[0], "wb") as f:
        f.write(ca_cert.public_bytes(serialization.Encoding.PEM))
    with open(paths[1], "wb") as f:
        f.write(server_cert.public_bytes(serialization.Encoding.PEM))
    with open(paths[2], "wb") as f:
        f.write(server_key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                         serialization.NoEncryption()))
    return paths


class UpdateSigningKey:
    """An Ed25519 key pair: public_base64 is the form of the release key build setting."""

    def __init__(self):
        import base64

        from cryptography.hazmat.primitives import serialization
        from cryptography.hazmat.primitives.asymmetric import ed25519

        self._key = ed25519.Ed25519PrivateKey.generate()
        raw = self._key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        self.public_base64 = base64.b64encode(raw).decode("ascii")

    def sign(self, data):
        """The 64 raw bytes of the signature over `data`."""
        return self._key.sign(data)


def make_update_zip(members):
    """A zip archive (bytes) of (name, data, mode) members in order; a name ending in "/"
    is a directory entry. The Unix mode goes into the external attributes."""
    import io
    import zipfile

    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data, mode in members:
            info = zipfile.ZipInfo(name, date_time=(2026, 1, 1, 0, 0, 0))
            info.external_attr = (mode & 0xFFFF) << 16
            if name.endswith("/"):
                info.external_attr |= 0x10
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, data)
    return buffer.getvalue()


class UpdateStorage(_AiohttpStandIn):
    """The update storage over HTTPS on `host`:`port` (0: any free port): GET `path` answers
    the archive (200 with its length) and GET `path` + ".sig" the signature (404 when None).
    archive_statuses: statuses answered instead of the archive, one per request, in order.
    Every request is recorded as (path, Range header or None, what on_request returned then)."""

    def __init__(self, lt, cert_file, key_file, host="127.0.0.1", port=0, path="/mcp/tavix-mcp-latest.zip"):
        import ssl

        self.lt = lt
        self.host = host
        self.port = port
        self.path = path
        self.archive = b""
        self.signature = None
        self.archive_statuses = collections.deque()
        self.on_request = lambda: None
        self.requests = []
        self._ssl = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._ssl.load_cert_chain(cert_file, key_file)
        self._runner = None

    @property
    def url(self):
        return "https://%s:%d%s" % (self.host, self.port, self.path)

    def start(self):
        app = web.Application()
        app.router.add_get(self.path, self._archive)
        app.router.add_get(self.path + ".sig", self._signature)
        return self._serve(app, self.port, self.host, self._ssl)

    def _record(self, request):
        self.requests.append((request.path, request.headers.get("Range"), self.on_request()))

    async def _archive(self, request):
        self._record(request)
        if self.archive_statuses:
            return web.Response(status=self.archive_statuses.popleft(), text="refused")
        return web.Response(body=self.archive, content_type="application/zip")

    async def _signature(self, request):
        self._record(request)
        if self.signature is None:
            return web.Response(status=404, text="no signature")
        return web.Response(body=self.signature, content_type="application/octet-stream")


# ---------------------------------------------------------------------------------------
# Connection records


def safe_id(instance_id):
    """The file-name form of an instance id: letters, digits, "_" and "-" kept, others "_"."""
    return "".join(c if c in "_-" or c.isalnum() else "_" for c in instance_id)


def record_path(config_dir, instance_id="default"):
    return os.path.join(config_dir, "config_%s.json" % safe_id(instance_id))


def pool_cache_path(config_dir, instance_id="default"):
    return os.path.join(config_dir, "tunnel_pool_cache_%s.json" % safe_id(instance_id))


def make_record(**overrides):
    """A connection record with the 15 keys in the order the program writes them."""
    record = {
        "token": "relay-token-1",
        "connection_id": "conn-7f3a9c21",
        "display_name": "Бухгалтерия (стенд)",
        "activation_url": "",
        "instance_id": "default",
        "erp_type": "8dot3bukh",
        "config_hash": "",
        "connection_secret": "",
        "client_ip": "",
        "client_port": 0,
        "whitelisted_ips": [],
        "port": 0,
        "public_url": "",
        "tunnel_pool": [],
        "tunnel_psk": "",
    }
    unknown = set(overrides) - set(record)
    if unknown:
        raise KeyError("not record keys: %s" % sorted(unknown))
    record.update(overrides)
    return record


def write_record(config_dir, instance_id="default", **overrides):
    """Writes the plain record file config_<id>.json as the program writes it; returns (path, record)."""
    overrides.setdefault("instance_id", instance_id)
    record = make_record(**overrides)
    os.makedirs(config_dir, exist_ok=True)
    path = record_path(config_dir, instance_id)
    with open(path, "w", encoding="utf-8") as f:
        f.write(json.dumps(record, indent=2, ensure_ascii=False))
    return path, record


def write_pool_cache(config_dir, pool, instance_id="default"):
    os.makedirs(config_dir, exist_ok=True)
    path = pool_cache_path(config_dir, instance_id)
    with open(path, "w", encoding="utf-8") as f:
        f.write(json.dumps({"tunnel_pool": pool}, indent=2, ensure_ascii=False))
    return path


def free_port():
    """A TCP port on 127.0.0.1 that is free and stays this test process's alone (ports.choose):
    nothing else takes it between the choice and the program's bind."""
    return ports.choose()


def basic_auth(user, password):
    """The Authorization header value of HTTP Basic authentication (UTF-8)."""
    import base64
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


# ---------------------------------------------------------------------------------------
# Users of a multi-user instance (written as an independent program would write them)


def machine_id():
    """The machine id the connector binds stored secrets to: the first machine-id file that
    exists, stripped; else a network card's hardware address in decimal (universally
    administered before locally administered, then by interface name)."""
    for path in ("/etc/machine-id", "/var/lib/dbus/machine-id"):
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                return f.read().strip()
    found = {True: {}, False: {}}
    net = "/sys/class/net"
    for name in sorted(os.listdir(net)) if os.path.isdir(net) else []:
        if name == "lo":
            continue
        try:
            with open(os.path.join(net, name, "address")) as f:
                mac = int(f.read().strip().replace(":", ""), 16)
        except (OSError, ValueError):
            continue
        if mac == 0 or mac & (1 << 40):
            continue
        found[not mac & (1 << 41)].setdefault(name, mac)
    for universal in (True, False):
        if found[universal]:
            return str(found[universal][min(found[universal])])
    raise RuntimeError("no machine id on this machine")


def users_dir(home, instance_id="default"):
    return os.path.join(home, ".mcp-client", safe_id(instance_id))


def write_users(home, users, instance_id="default", account="unknown"):
    """Writes the users file and the credential store of an instance. users: a list of
    dicts with display_name, onec_username, password and optionally is_active and user_id.
    `account` is the account name the connector runs under (USER, else USERNAME, else
    "unknown"). Returns the user ids in order."""
    import secrets
    import sqlite3

    base = users_dir(home, instance_id)
    creds = os.path.join(base, "credentials")
    os.makedirs(creds, mode=0o700, exist_ok=True)
    key_path = os.path.join(creds, "key.secret")
    if not os.path.exists(key_path):
        with open(key_path, "wb") as f:
            f.write(secrets.token_bytes(32))
    fernet = credentials_fernet(home, instance_id, account)
    db = sqlite3.connect(os.path.join(creds, "credentials.db"))
    db.execute("CREATE TABLE IF NOT EXISTS credentials (token_id TEXT PRIMARY KEY, email TEXT UNIQUE NOT NULL, "
               "onec_username TEXT NOT NULL, onec_password_encrypted BLOB NOT NULL, created_at TEXT NOT NULL, "
               "last_used_at TEXT)")
    db.execute("CREATE INDEX IF NOT EXISTS idx_email ON credentials(email)")
    entries = []
    for user in users:
        user_id = user.get("user_id") or secrets.token_hex(16)
        db.execute("INSERT OR REPLACE INTO credentials (token_id, email, onec_username, onec_password_encrypted, "
                   "created_at) VALUES (?, ?, ?, ?, ?)",
                   (secrets.token_urlsafe(24), user_id, user["onec_username"],
                    fernet.encrypt(user["password"].encode()), "2025-03-07T09:05:02"))
        entries.append({"user_id": user_id, "display_name": user["display_name"],
                        "onec_username": user["onec_username"], "created_at": "2025-03-07T09:05:02",
                        "last_used_at": None, "is_active": user.get("is_active", True)})
    db.commit()
    db.close()
    with open(os.path.join(base, "user_config.json"), "w", encoding="utf-8") as f:
        f.write(json.dumps({"version": "2.0", "instance_id": instance_id, "updated_at": "2025-03-07T09:05:02",
                            "users": entries}, indent=2, ensure_ascii=False))
    return [e["user_id"] for e in entries]


def credentials_fernet(home, instance_id="default", account="unknown"):
    """The Fernet of an instance's credential store: its key file, the machine id and the
    account name, as the connector derives it."""
    import base64
    import hashlib
    from cryptography.fernet import Fernet

    with open(os.path.join(users_dir(home, instance_id), "credentials", "key.secret"), "rb") as f:
        key = f.read()
    return Fernet(base64.urlsafe_b64encode(hashlib.sha256(key + machine_id().encode() + account.encode()).digest()))


def read_credentials(home, instance_id="default", account="unknown"):
    """{user id: (1C user name, decrypted password)} from an instance's credential database."""
    import sqlite3

    fernet = credentials_fernet(home, instance_id, account)
    db = sqlite3.connect(os.path.join(users_dir(home, instance_id), "credentials", "credentials.db"))
    try:
        rows = db.execute("SELECT email, onec_username, onec_password_encrypted FROM credentials").fetchall()
    finally:
        db.close()
    return {email: (name, fernet.decrypt(bytes(token)).decode()) for email, name, token in rows}


# ---------------------------------------------------------------------------------------
# Encrypted records, read and written independently of the program: a Fernet token under
# base64url(SHA-256(key file bytes + machine id + pepper)) in config_<id>.enc.


RECORD_KEYS = list(make_record().keys())
SETUP_KEYS = ["onec_url", "onec_username", "onec_password", "onec_service_root", "user_mode", "keep_warm",
              "admin_port"]


def record_pepper():
    """The pepper build setting, read from the build directory's CMake cache."""
    build_dir = os.environ.get("TAVIX_BUILD_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "build")
    with open(os.path.join(build_dir, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            if line.startswith("TAVIX_RECORD_PEPPER:"):
                return line.split("=", 1)[1].rstrip("\n")
    raise RuntimeError("TAVIX_RECORD_PEPPER not in the CMake cache")


def enc_record_path(config_dir, instance_id="default"):
    return os.path.join(config_dir, "config_%s.enc" % instance_id.replace("/", "_").replace("\\", "_"))


def record_fernet(config_dir, instance_id="default", create_key=False):
    import base64
    import hashlib
    from cryptography.fernet import Fernet
    key_path = os.path.join(config_dir, instance_id, "key.secret")
    if create_key and not os.path.exists(key_path):
        os.makedirs(os.path.dirname(key_path), exist_ok=True)
        with open(os.open(key_path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as f:
            f.write(os.urandom(32))
    with open(key_path, "rb") as f:
        secret = f.read()
    digest = hashlib.sha256(secret + machine_id().encode("utf-8") + record_pepper().encode("ascii")).digest()
    return Fernet(base64.urlsafe_b64encode(digest))


def read_encrypted_record_text(config_dir, instance_id="default"):
    """The decrypted one-line JSON text of an instance's encrypted record."""
    with open(enc_record_path(config_dir, instance_id), "rb") as f:
        return record_fernet(config_dir, instance_id).decrypt(f.read().strip()).decode("utf-8")


def write_encrypted_record(config_dir, record, instance_id="default"):
    """Writes `record` (a dict, order kept) as the program writes an encrypted record."""
    os.makedirs(config_dir, exist_ok=True)
    text = json.dumps(record, ensure_ascii=False)
    token = record_fernet(config_dir, instance_id, create_key=True).encrypt(text.encode("utf-8"))
    path = enc_record_path(config_dir, instance_id)
    with open(path, "wb") as f:
        f.write(token)
    os.chmod(path, 0o600)
    return path


def make_full_record(instance_id="default", onec_url="http://127.0.0.1:9", user_mode="single",
                     onec_username="", onec_password="", onec_service_root="mcp", admin_port=None, **overrides):
    """A stored record as the new-instance wizard writes it: the record keys, then the set-up keys."""
    record = make_record(instance_id=instance_id, **overrides)
    record.update({"onec_url": onec_url, "onec_username": onec_username, "onec_password": onec_password,
                   "onec_service_root": onec_service_root, "user_mode": user_mode, "keep_warm": False})
    if admin_port is not None:
        record["admin_port"] = admin_port
    return record


def connection_token(**members):
    """A connection token as the cloud console hands it out: base64url of the record's JSON, no padding."""
    import base64
    record = {"token": "relay-token-9", "connection_id": "conn-5a1b2c3d4e", "connection_secret": "secret-9",
              "display_name": "Из облака",
              "tunnel_pool": [{"url": "wss://relay-a.example/ws/tunnel", "kind": "primary", "weight": 2}]}
    record.update(members)
    return base64.urlsafe_b64encode(json.dumps(record).encode("utf-8")).decode("ascii").rstrip("=")


class CommandRun:
    """Outcome of one console command: exit status and decoded output."""

    def __init__(self, completed):
        self.returncode = completed.returncode
        self.stdout = completed.stdout.decode("utf-8")
        self.stderr = completed.stderr.decode("utf-8")


def run_command(binary, args, env, cwd, answers=(), timeout=DEFAULT_TIMEOUT):
    """Runs one console command with `answers` (one line each) on standard input."""
    text = answers if isinstance(answers, str) else "".join(a + "\n" for a in answers)
    try:
        return CommandRun(subprocess.run([binary] + list(args), input=text.encode("utf-8"), env=env, cwd=cwd,
                                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout))
    except subprocess.TimeoutExpired as e:
        raise AssertionError("%s still ran after %ss (killed)\n--- stdout:\n%s\n--- stderr:\n%s" % (
            " ".join([binary] + list(args)), timeout, (e.stdout or b"").decode("utf-8", "replace"),
            (e.stderr or b"").decode("utf-8", "replace"))) from None


class TerminalCommand:
    """One console command run on a pseudo-terminal, as at the operator's own console:
    its standard input and output are the terminal, so `shown` is everything the
    terminal displays, the program's output and the echo of what is typed alike.
    Standard error goes to a pipe of its own."""

    def __init__(self, binary, args, env, cwd):
        self._master, slave = os.openpty()
        try:
            self.proc = subprocess.Popen([binary] + list(args), env=env, cwd=cwd, stdin=slave, stdout=slave,
                                         stderr=subprocess.PIPE, start_new_session=True)
        finally:
            os.close(slave)
        self._shown = b""
        self._ended = False

    @property
    def shown(self):
        return self._shown.decode("utf-8", errors="replace")

    def _read_some(self, timeout):
        """Takes what the terminal has shown since the last read; False once the program
        has closed its side and everything is read, or when nothing came in `timeout`."""
        if self._ended:
            return False
        ready, _, _ = select.select([self._master], [], [], timeout)
        if not ready:
            return False
        try:
            chunk = os.read(self._master, 1 << 16)
        except OSError:  # EIO: the program's side is closed and nothing is left
            chunk = b""
        if not chunk:
            self._ended = True
            return False
        self._shown += chunk
        return True

    def wait_shown(self, text, timeout=DEFAULT_TIMEOUT):
        """Waits until the terminal has shown `text` (counted from the start)."""
        deadline = time.monotonic() + timeout
        wanted = text.encode("utf-8")
        while wanted not in self._shown:
            left = deadline - time.monotonic()
            if left <= 0 or not self._read_some(left):
                raise AssertionError("the terminal never showed %r; it showed:\n%s" % (text, self.shown))

    def echo_on(self):
        # The master side reports the terminal settings of the program's side.
        return bool(termios.tcgetattr(self._master)[3] & termios.ECHO)

    def wait_echo_off(self, timeout=DEFAULT_TIMEOUT):
        """Waits (bounded) until the program has switched the echo off; False when it never did."""
        deadline = time.monotonic() + timeout
        while self.echo_on():
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.01)
        return True

    def type(self, text):
        """Types `text` and Enter (a carriage return, as a keyboard sends it)."""
        data = (text + "\r").encode("utf-8")
        while data:
            data = data[os.write(self._master, data):]

    def answer(self, prompt, text):
        """Waits for `prompt`, then types `text`."""
        self.wait_shown(prompt)
        self.type(text)

    def answer_secret(self, prompt, text):
        """Waits for `prompt` and for the echo to go off, then types `text`; returns whether
        the echo went off. The secret is typed in any case, so that a program that
        leaves the echo on shows it, and the caller's check of `shown` fails."""
        self.wait_shown(prompt)
        echo_went_off = self.wait_echo_off()
        self.type(text)
        return echo_went_off

    def finish(self, timeout=DEFAULT_TIMEOUT):
        """Waits for the program to end and takes all it showed; returns (exit status, standard error)."""
        deadline = time.monotonic() + timeout
        while self._read_some(max(deadline - time.monotonic(), 0)):
            pass
        try:
            if not self._ended:
                raise subprocess.TimeoutExpired(self.proc.args, timeout)
            _, err = self.proc.communicate(timeout=max(deadline - time.monotonic(), 1))
        except subprocess.TimeoutExpired:
            self.close()
            raise AssertionError("the command still ran after %ss; the terminal showed:\n%s"
                                 % (timeout, self.shown)) from None
        return self.proc.returncode, err.decode("utf-8", errors="replace")

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(5)
        if self.proc.stderr is not None:
            self.proc.stderr.close()
        if self._master >= 0:
            os.close(self._master)
            self._master = -1


# ---------------------------------------------------------------------------------------
# The connector process


LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - (?P<name>[^ ]+) - (?P<level>[A-Z]+) - (?P<msg>.*)$")


class Connector:
    """The real binary as a child process; stdout and stderr are collected line by line.

    Reading the output never races the test: every accessor first waits until the bytes
    that the connector has written so far are taken from its pipes (a reader takes bytes
    and stores their lines under one lock, so an empty pipe means all is stored)."""

    def __init__(self, binary, env, cwd, args=()):
        self.binary = binary
        self.args = list(args)
        self.env = env
        self.cwd = cwd
        self.proc = None
        self._out = []
        self._err = []
        self._open_fds = set()
        self._cond = threading.Condition()
        self._readers = []

    def start(self):
        self.proc = subprocess.Popen([self.binary] + self.args, env=self.env, cwd=self.cwd, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        for stream, sink in ((self.proc.stdout, self._out), (self.proc.stderr, self._err)):
            self._open_fds.add(stream.fileno())
            t = threading.Thread(target=self._read, args=(stream, sink), daemon=True)
            t.start()
            self._readers.append(t)
        return self

    def _read(self, stream, sink):
        fd = stream.fileno()
        partial = b""
        while True:
            select.select([fd], [], [])
            with self._cond:
                chunk = os.read(fd, 1 << 16)
                if not chunk:
                    if partial:
                        sink.append(partial.decode("utf-8", errors="replace"))
                    self._open_fds.discard(fd)
                    stream.close()
                    self._cond.notify_all()
                    return
                *lines, partial = (partial + chunk).split(b"\n")
                sink.extend(line.decode("utf-8", errors="replace") for line in lines)
                self._cond.notify_all()

    def _settle(self):
        """With the lock held: waits (bounded) until no written byte is left unread."""
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            unread = 0
            for fd in self._open_fds:
                buf = array.array("i", [0])
                fcntl.ioctl(fd, termios.FIONREAD, buf)
                unread += buf[0]
            if unread == 0:
                return
            self._cond.wait(0.05)

    @property
    def out(self):
        with self._cond:
            self._settle()
            return list(self._out)

    @property
    def err(self):
        with self._cond:
            self._settle()
            return list(self._err)

    @property
    def stdout(self):
        return "\n".join(self.out)

    @property
    def stderr(self):
        return "\n".join(self.err)

    def describe(self):
        """The command, how it ended (or that it still runs), and everything it printed."""
        status = "still running" if self.proc is None or self.proc.poll() is None else \
            "exit status %s" % self.proc.returncode
        return "--- %s (%s)\n--- stdout:\n%s\n--- stderr:\n%s" % (
            " ".join([self.binary] + self.args), status, self.stdout, self.stderr)

    def records(self, level=None, name=None):
        """Log records on standard output as (logger, level, first line of the message)."""
        found = []
        for line in self.out:
            m = LOG_LINE.match(line)
            if m and (level is None or m["level"] == level) and (name is None or m["name"] == name):
                found.append((m["name"], m["level"], m["msg"]))
        return found

    def messages(self, level=None, name=None):
        return [msg for _, _, msg in self.records(level, name)]

    def wait_for(self, text, count=1, timeout=DEFAULT_TIMEOUT):
        """Waits until `count` stdout lines contain `text`; returns the index of the last of them."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                hits = [i for i, line in enumerate(self._out) if text in line]
                if len(hits) >= count:
                    return hits[count - 1]
                if self.proc.poll() is not None and all(not t.is_alive() for t in self._readers):
                    raise AssertionError("connector exited (%s) before %d line(s) with %r:\n%s\n--- stderr:\n%s"
                                         % (self.proc.returncode, count, text, "\n".join(self._out),
                                            "\n".join(self._err)))
                left = deadline - time.monotonic()
                if left <= 0:
                    status = "still running" if self.proc.poll() is None else "exit status %s" % self.proc.returncode
                    raise AssertionError("no %d line(s) with %r within %ss (%s):\n%s\n--- stderr:\n%s"
                                         % (count, text, timeout, status, "\n".join(self._out),
                                            "\n".join(self._err)))
                self._cond.wait(min(left, 0.2))

    def count(self, text):
        return sum(1 for line in self.out if text in line)

    def wait(self, timeout=DEFAULT_TIMEOUT):
        """Waits for the process to end by itself; returns its exit status."""
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("connector still running after %ss:\n%s" % (timeout, self.describe())) from None
        for t in self._readers:
            t.join(DEFAULT_TIMEOUT)
        # Its output pipes are closed once it has ended, unless a child of its own holds them.
        assert not any(t.is_alive() for t in self._readers), \
            "the connector ended (%s) but its output stayed open:\n%s" % (code, self.describe())
        return code

    def terminate(self, timeout=DEFAULT_TIMEOUT):
        """SIGTERM, then waits; returns the exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        return self.wait(timeout)

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(5)


def port_taken_line(port):
    """What the connector prints to standard error when its console port is bound by another program."""
    return ("error while attempting to bind on address ('127.0.0.1', %d): Address already in use" % port)


def wait_for_console(connector, port, timeout=DEFAULT_TIMEOUT):
    """Waits until the connector listens on its console port ("listening") or has ended
    ("taken" when it reported the port bound by another program, else "ended")."""
    deadline = time.monotonic() + timeout
    while True:
        if connector.proc.poll() is not None:
            connector.wait()  # all its output read
            return "taken" if port_taken_line(port) in connector.stderr else "ended"
        if listens_on(connector.proc.pid, port):
            return "listening"
        if time.monotonic() > deadline:
            raise AssertionError("the connector did not listen on its console port %d within %ss\n%s"
                                 % (port, timeout, connector.describe()))
        time.sleep(0.05)


def start_with_console(start, prepare, restart=(), attempts=3, timeout=DEFAULT_TIMEOUT):
    """Starts a connector on a console port chosen here and waits until the console listens.

    prepare(port) makes the start ready for that port (settings, records) and returns
    (env, args); start(env, args) starts the connector (a Connector). Ports come from
    free_port(), which no other test takes; a program outside the tests may still bind one
    first, and then the connector reports the port taken and ends: the choice of the port is
    redone (the stand-ins in `restart` listen afresh, so that nothing of the start that did
    not count is seen) and the connector started again, `attempts` starts in all. A
    connector that ends for any other reason is returned as it is, for the test to judge.
    Returns (connector, port)."""
    taken = []
    for _ in range(attempts):
        port = free_port()
        env, args = prepare(port)
        connector = start(env, args)
        if wait_for_console(connector, port, timeout) != "taken":
            return connector, port
        taken.append(connector.describe())
        for standin in restart:
            standin.restart()
    raise AssertionError("the console port was taken by another program in each of %d starts, each on a port "
                         "of its own:\n%s" % (attempts, "\n".join(taken)))
