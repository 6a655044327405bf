"""Multi mode: a console change reaches the requests of that user already waiting for a 1C
connection, with no further request of the user needed. One user's share of 1C connections
is full of held calls and more of the user's requests wait when the console changes the user:
after a new password they go to 1C with it, after a disable or a delete they are refused
without reaching 1C; a request after two quick changes goes out with the second one's
password. A request whose connection to 1C is still being made (1C slow to accept) moves
the same way. Nothing reaches 1C twice and every request is answered once."""

import asyncio

import pytest

import standins
from test_multi_user_load import Console

HELD = 16  # the user's share: a quarter of the 64 1C connections that 128 descriptors allow
WAITING = 20


def rpc_frame(request_id, user_id, hold=False):
    params = {"tag": request_id}
    if hold:
        params["hold"] = True
    return {"type": "rpc", "request_id": request_id, "user_id": user_id,
            "request": {"jsonrpc": "2.0", "id": request_id, "method": "tools/call", "params": params}}


SLOW_TO_ACCEPT = "1C slow to accept"


class Scene:
    """One multi-mode connector under 128 descriptors with a stand-in 1C that holds calls
    tagged "hold" until released and answers 401 to refused credentials; with
    `slow_to_accept`, the connector reaches 1C through a front that can stop accepting."""

    def __init__(self, settings_env, relay, lt, dirs, binary, programs, users, slow_to_accept=False):
        self.lt = lt
        self.release = asyncio.Event()
        self.onec = standins.StandIn1C(lt)
        self.onec.rpc_reply = lambda body: (
            standins.Reply(body={"jsonrpc": "2.0", "id": body.get("id"), "result": {}}, wait_for=self.release)
            if body.get("params", {}).get("hold") else None)
        self.onec.start()
        self.front = standins.SlowToAccept(lt, self.onec.port).start() if slow_to_accept else None
        self.user_ids = standins.write_users(dirs.home, users)
        self.started = []

        def start(env, args):
            self.started.append(programs.add(standins.Connector("/usr/bin/prlimit", env, dirs.work,
                                                                ["--nofile=128:128", "--", binary]).start()))
            return self.started[-1]

        def prepare(port):
            return dict(settings_env, MCP_USER_MODE="multi", MCP_TUNNEL_URL=relay.url(), MCP_ADMIN_PORT=str(port),
                        MCP_ONEC_URL=(self.front or self.onec).base_url), ()

        try:
            self.connector, port = standins.start_with_console(start, prepare, restart=(relay,))
            self.conn = relay.next_connection()
            self.conn.recv()  # hello
            self.console = Console(self.connector, port, dirs.home)
        except BaseException:
            self._end()
            raise

    def at_1c(self, tag):
        """The Authorization of every call 1C received for the request tagged `tag`."""
        return [auth for body, auth in self.onec.rpc_requests if body.get("params", {}).get("tag") == tag]

    def fill_share(self, user_id):
        """The user's client built and its share full: HELD calls held at 1C, WAITING more waiting."""
        self.conn.send_json(rpc_frame("warm", user_id))
        assert "result" in self.conn.recv_json()["response"]
        for i in range(HELD):
            self.conn.send_json(rpc_frame("h%d" % i, user_id, hold=True))
        assert standins.wait_until(lambda: sum(len(self.at_1c("h%d" % i)) for i in range(HELD)) == HELD)
        for i in range(WAITING):
            self.conn.send_json(rpc_frame("w%d" % i, user_id))

    def change(self, user_id, body=None, method="PUT"):
        status, answer = self.console.request(method, "/api/users/" + user_id, body)
        assert status == 200, answer

    def end_hold(self, end=True):
        async def release():
            if end:
                self.release.set()
            else:
                self.release.clear()

        self.lt.call(release())

    def answers(self, count, timeout=30):
        got = {}
        while len(got) < count:
            frame = self.conn.recv_json(timeout=timeout)
            assert frame["request_id"] not in got, frame  # every request is answered once
            got[frame["request_id"]] = frame["response"]
        return got

    def close(self):
        try:
            assert self.connector.terminate() == 0
        finally:
            self._end()

    def _end(self):
        for connector in self.started:
            connector.kill()
        if self.front is not None:
            self.front.stop()
        self.onec.stop()


@pytest.fixture
def scene(request, settings_env, relay, lt, dirs, write_record, binary, programs):
    write_record()
    scene = Scene(settings_env, relay, lt, dirs, binary, programs,
                  [{"display_name": "Анна", "onec_username": "anna", "password": "pw-1"},
                   {"display_name": "Борис", "onec_username": "boris", "password": "pw-1"}],
                  slow_to_accept=getattr(request, "param", None) == SLOW_TO_ACCEPT)
    yield scene
    scene.close()


def test_a_new_password_reaches_the_requests_already_waiting(scene):
    user = scene.user_ids[0]
    scene.fill_share(user)
    scene.change(user, {"onec_password": "pw-2"})
    scene.onec.refused_auth.add(standins.basic_auth("anna", "pw-1"))
    # No further request of the user: the held calls end and the waiting ones go out.
    scene.end_hold()
    answers = scene.answers(HELD + WAITING)
    assert all("result" in a for a in answers.values()), [a for a in answers.values() if "result" not in a][:3]
    for i in range(WAITING):
        assert scene.at_1c("w%d" % i) == [standins.basic_auth("anna", "pw-2")], i
    for i in range(HELD):
        assert len(scene.at_1c("h%d" % i)) == 1


def test_after_a_disable_or_a_delete_the_waiting_requests_never_reach_1c(scene):
    for user, change in ((scene.user_ids[0], lambda u: scene.change(u, {"is_active": False})),
                         (scene.user_ids[1], lambda u: scene.change(u, method="DELETE"))):
        scene.end_hold(False)
        scene.onec.rpc_requests.clear()
        scene.fill_share(user)
        change(user)
        # Refused while the held calls still run: the change reached them at once.
        refused = scene.answers(WAITING)
        assert sorted(refused) == sorted("w%d" % i for i in range(WAITING))
        for answer in refused.values():
            assert answer["error"]["code"] == -32001, answer
        assert not any(scene.at_1c("w%d" % i) for i in range(WAITING))
        scene.end_hold()
        held = scene.answers(HELD)
        assert all("result" in a for a in held.values()), list(held.values())[:3]


def test_a_request_after_two_quick_changes_goes_out_with_the_second_password(scene, lt):
    user = scene.user_ids[0]
    hold_health = asyncio.Event()
    scene.onec.health_hold = hold_health
    # The first change, and a request that starts building the user's client for it.
    scene.change(user, {"onec_password": "pw-2"})
    scene.conn.send_json(rpc_frame("first", user))
    assert standins.wait_until(lambda: scene.onec.health_requests >= 1)
    # The second change while that build is under way, and a request after it.
    scene.change(user, {"onec_password": "pw-3"})
    for old in ("pw-1", "pw-2"):
        scene.onec.refused_auth.add(standins.basic_auth("anna", old))
    scene.conn.send_json(rpc_frame("second", user))

    async def end_health_hold():
        hold_health.set()

    lt.call(end_health_hold())
    answers = scene.answers(2)
    assert all("result" in a for a in answers.values()), answers
    assert scene.at_1c("first") == [standins.basic_auth("anna", "pw-3")]
    assert scene.at_1c("second") == [standins.basic_auth("anna", "pw-3")]


def start_connecting(scene, user):
    """The user's client built and its one 1C connection busy with a held call; 1C stops
    accepting, and a request of the user ("connecting") starts a connect that hangs."""
    scene.conn.send_json(rpc_frame("warm", user))
    assert "result" in scene.conn.recv_json()["response"]
    assert scene.front.accepted == 1  # the build's health check and the warm call shared it
    scene.conn.send_json(rpc_frame("held", user, hold=True))
    assert standins.wait_until(lambda: len(scene.at_1c("held")) == 1)
    scene.front.hold()
    scene.conn.send_json(rpc_frame("connecting", user))
    assert standins.wait_until(lambda: scene.front.connecting() == 1), "the request never started to connect"


@pytest.mark.parametrize("scene", [SLOW_TO_ACCEPT], indirect=True)
@pytest.mark.parametrize("change", ["disable", "new password"])
def test_a_request_still_connecting_moves_like_a_waiting_one(scene, change):
    user = scene.user_ids[0]
    start_connecting(scene, user)
    if change == "disable":
        scene.change(user, {"is_active": False})
    else:
        scene.change(user, {"onec_password": "pw-2"})
        scene.onec.refused_auth.add(standins.basic_auth("anna", "pw-1"))
    # 1C accepts again: a connect left running on the old client would get through now.
    scene.front.open()
    scene.end_hold()
    answers = scene.answers(2)
    assert "result" in answers["held"], answers
    if change == "disable":
        assert answers["connecting"].get("error", {}).get("code") == -32001, answers
        assert scene.at_1c("connecting") == []
    else:
        assert "result" in answers["connecting"], answers
        assert scene.at_1c("connecting") == [standins.basic_auth("anna", "pw-2")]
    for tag in ("warm", "held", "connecting"):
        assert len(scene.at_1c(tag)) <= 1, tag
