"""TCP ports on 127.0.0.1 for the programs under test that nothing else takes between the
moment a test chooses one and the moment the program binds it.

- Every port comes from outside the range the kernel hands out for port 0
  (/proc/sys/net/ipv4/ip_local_port_range): no bind(0) or outgoing connection anywhere on
  the machine can land on it.
- Test processes running at once coordinate through one lock file per port in a shared
  folder: a port is handed out only while its file is locked (flock) by this process, and
  the lock is held until the process ends, so no two of them hand out the same port.
- A port that is bound right now (by a program outside this scheme, or still in TIME_WAIT
  from an earlier run) is passed over: the check binds it without SO_REUSEADDR.

Run as a program (for tests in other languages), it answers each line read on standard
input with one more port and holds all of them until its standard input ends.
"""

import errno
import fcntl
import os
import random
import socket
import sys
import tempfile

KERNEL_RANGE_FILE = "/proc/sys/net/ipv4/ip_local_port_range"
RESERVED_FILE = "/proc/sys/net/ipv4/ip_local_reserved_ports"
LOCK_DIR = os.path.join(tempfile.gettempdir(), "tavix-test-ports")
# Below this, ports of well-known local services (databases, web servers, 8088...) are common.
LOWEST = 20000

_held = {}  # port -> descriptor of its locked file, for the life of this process


def kernel_range(path=KERNEL_RANGE_FILE):
    """(low, high): the ports the kernel hands out for port 0, both ends included."""
    with open(path, encoding="ascii") as f:
        low, high = (int(v) for v in f.read().split())
    return low, high


def _reserved(path=RESERVED_FILE):
    ports = set()
    try:
        with open(path, encoding="ascii") as f:
            text = f.read().strip()
    except OSError:
        return ports
    for part in filter(None, text.split(",")):
        first, _, last = part.partition("-")
        ports.update(range(int(first), int(last or first) + 1))
    return ports


def candidates(rng=random):
    """Every port this scheme may hand out, from a random place on (wrapping round), so that
    processes starting at once seldom contend for the same files."""
    low, high = kernel_range()
    reserved = _reserved()
    pool = [p for p in range(LOWEST, 65536) if not low <= p <= high and p not in reserved]
    if not pool:
        pool = [p for p in range(1024, 65536) if not low <= p <= high and p not in reserved]
    if not pool:
        raise RuntimeError("the kernel hands out every port for port 0 (%s: %d-%d): no port is safe from it"
                           % (KERNEL_RANGE_FILE, low, high))
    start = rng.randrange(len(pool))
    return pool[start:] + pool[:start]


def _lock_dir():
    try:
        os.mkdir(LOCK_DIR, 0o700)
        # Shared by every account that runs tests; each may lock the files of the others.
        os.chmod(LOCK_DIR, 0o1777)
    except FileExistsError:
        pass
    return LOCK_DIR


def _lock(port):
    """The descriptor of the port's lock file, locked by this process; None when another holds it."""
    try:
        fd = os.open(os.path.join(_lock_dir(), "%d.lock" % port), os.O_RDONLY | os.O_CREAT | os.O_CLOEXEC, 0o644)
    except OSError:
        return None
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError as e:
        os.close(fd)
        if e.errno in (errno.EWOULDBLOCK, errno.EAGAIN):
            return None
        raise
    return fd


def bindable(port):
    """Whether the port can be bound on 127.0.0.1 right now (no SO_REUSEADDR: a listener on
    any address, or a connection of the port in TIME_WAIT, counts as taken)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def choose(order=None):
    """A port that is this process's alone until it ends: locked, outside the kernel's range
    for port 0 and free right now. `order`: the ports to try, in order (default: candidates())."""
    for port in candidates() if order is None else order:
        if port in _held:
            continue
        fd = _lock(port)
        if fd is None:
            continue
        if not bindable(port):
            os.close(fd)
            continue
        _held[port] = fd
        return port
    raise RuntimeError("no free port to hand out: every candidate is locked by another test process or bound")


def held():
    """The ports this process holds."""
    return sorted(_held)


def main():
    for _ in sys.stdin:
        print(choose(), flush=True)


if __name__ == "__main__":
    main()
