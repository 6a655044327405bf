"""The ports the tests give the connector, and the waits around its start: a chosen port is
out of reach of every bind to port 0 and of the other test processes, a port bound by some
other program before the connector binds it is chosen again, and a wait for a connector
that has already ended fails at once with what it printed."""

import os
import socket
import subprocess

import pytest

import ports
import standins

HERE = os.path.dirname(os.path.abspath(__file__))

# In a network namespace of its own whose kernel range for port 0 is two ports wide: a port
# is chosen, two binds to port 0 take the whole range, then the chosen port is bound as the
# program under test would bind it.
CHOSEN_THEN_BOUND = r"""
import socket, sys
sys.path.insert(0, sys.argv[1])
with open("/proc/sys/net/ipv4/ip_local_port_range", "w") as f:
    f.write("40000 40001")
import standins
chosen = standins.free_port()
others = [socket.socket() for _ in range(2)]
for other in others:
    other.bind(("127.0.0.1", 0))
given = sorted(other.getsockname()[1] for other in others)
assert given == [40000, 40001], given
program = socket.socket()
try:
    program.bind(("127.0.0.1", chosen))
except OSError as e:
    sys.exit("port %d chosen, port 0 gave %s, the program's bind: %s" % (chosen, given, e))
"""


def test_no_bind_to_port_0_can_take_a_chosen_port():
    if subprocess.run(["unshare", "--net", "true"], capture_output=True, timeout=60).returncode != 0:
        pytest.skip("no network namespace may be made here")
    done = subprocess.run(["unshare", "--net", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
                           "/usr/bin/python3", "-c", CHOSEN_THEN_BOUND, HERE],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, (done.returncode, done.stdout, done.stderr)


def test_chosen_ports_lie_outside_the_kernels_range_and_differ():
    low, high = ports.kernel_range()
    chosen = [standins.free_port() for _ in range(20)]
    assert len(set(chosen)) == len(chosen), chosen
    assert [p for p in chosen if low <= p <= high] == [], (low, high, chosen)


def test_a_port_another_test_process_holds_is_not_handed_out_while_it_runs():
    holder = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "ports.py")], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        holder.stdin.write("\n")
        holder.stdin.flush()
        held = int(holder.stdout.readline())
        # Chosen, not bound: only the lock keeps it from this process.
        assert ports.bindable(held)
        with pytest.raises(RuntimeError, match="no free port"):
            ports.choose(order=[held])
    finally:
        holder.stdin.close()
        try:
            holder.wait(standins.DEFAULT_TIMEOUT)
        except subprocess.TimeoutExpired:
            holder.kill()
            holder.wait(5)
            raise AssertionError("the port helper still ran after its input closed") from None
        finally:
            err = holder.stderr.read()
            holder.stdout.close()
            holder.stderr.close()
    assert holder.returncode == 0, err


def test_a_port_bound_by_a_program_outside_the_tests_is_passed_over():
    with socket.socket() as other:
        for port in ports.candidates():
            try:
                other.bind(("127.0.0.1", port))
                break
            except OSError:
                continue
        other.listen()
        bound = other.getsockname()[1]
        assert not ports.bindable(bound)
        chosen = ports.choose(order=[bound] + ports.candidates())
        assert chosen != bound


def multi_settings(settings_env, relay, port):
    return dict(settings_env, MCP_USER_MODE="multi", MCP_TUNNEL_URL=relay.url(), MCP_ADMIN_PORT=str(port))


def listen_elsewhere(port, taken):
    """Another program's listener on `port`, kept in `taken` until the test closes it."""
    other = socket.socket()
    other.bind(("127.0.0.1", port))
    other.listen()
    taken.append(other)


def test_a_console_port_taken_between_choice_and_start_is_chosen_again(settings_env, relay, dirs, write_record,
                                                                       start_console):
    write_record()
    standins.write_users(dirs.home, [{"display_name": "Анна", "onec_username": "anna", "password": "1"}])
    taken = []

    def prepare(port):
        if not taken:  # another program binds the first port chosen before the connector does
            listen_elsewhere(port, taken)
        return multi_settings(settings_env, relay, port), ()

    try:
        c, port = start_console(prepare, restart=(relay,))
        first = taken[0].getsockname()[1]
        assert port != first
        assert standins.listens_on(c.proc.pid, port)
        # The relay listens afresh for the second start: only its upgrade is seen.
        hello = relay.next_connection().recv_json()
        assert hello["type"] == "hello"
        assert len(relay.attempts) == 1
        assert c.terminate() == 0
    finally:
        for other in taken:
            other.close()


def test_a_console_port_taken_at_every_start_fails_saying_so(settings_env, relay, start_console):
    taken = []

    def prepare(port):
        listen_elsewhere(port, taken)
        return multi_settings(settings_env, relay, port), ()

    try:
        with pytest.raises(AssertionError) as failure:
            start_console(prepare)
        ports_taken = [other.getsockname()[1] for other in taken]
    finally:
        for other in taken:
            other.close()
    message = str(failure.value)
    assert "taken by another program in each of 3 starts" in message
    assert len(ports_taken) == 3 == len(set(ports_taken))
    for port in ports_taken:
        assert standins.port_taken_line(port) in message, message


def test_a_wait_for_the_relay_ends_at_once_when_the_connector_has_ended(settings_env, relay, write_record,
                                                                        start_connector):
    write_record()
    with socket.socket() as other:
        other.bind(("127.0.0.1", standins.free_port()))
        other.listen()
        port = other.getsockname()[1]
        c = start_connector(multi_settings(settings_env, relay, port))
        # The end of the connector ends the wait, long before its bound, with what it printed.
        with pytest.raises(AssertionError) as failure:
            relay.next_connection(timeout=4 * standins.DEFAULT_TIMEOUT)
    message = str(failure.value)
    assert "the connector did not connect: every program under test has ended" in message, message
    assert "exit status 1" in message, message
    assert standins.port_taken_line(port) in message, message
    assert c.proc.returncode == 1
