#!/usr/bin/python3
"""Runs a program under a system-call filter built the way systemd builds a unit's:
  seccomp_exec.py ALLOWED FAMILIES -- PROGRAM ARG...
ALLOWED is a space-separated list of system-call names the program may make (a call outside
it ends the process, as systemd's SystemCallFilter= does without SystemCallErrorNumber=),
FAMILIES the socket address families socket(2) may create (RestrictAddressFamilies=; any
other family fails with EAFNOSUPPORT). Calls of other architectures end the process
(SystemCallArchitectures=native). Mappings that are writable and executable at once are
refused through the kernel's memory-deny-write-execute switch when it has one
(MemoryDenyWriteExecute=). Uses libseccomp through ctypes, as no Python binding is needed."""

import ctypes
import errno
import os
import socket
import sys

SCMP_ACT_KILL_PROCESS = 0x80000000
SCMP_ACT_ALLOW = 0x7FFF0000
SCMP_CMP_EQ = 4
SCMP_CMP_GT = 6
PR_SET_MDWE = 65
PR_MDWE_REFUSE_EXEC_GAIN = 1


def SCMP_ACT_ERRNO(number):
    return 0x00050000 | (number & 0xFFFF)


class ArgCmp(ctypes.Structure):
    _fields_ = [("arg", ctypes.c_uint), ("op", ctypes.c_int), ("datum_a", ctypes.c_uint64),
                ("datum_b", ctypes.c_uint64)]


def load_filter(allowed, families):
    lib = ctypes.CDLL("libseccomp.so.2", use_errno=True)
    lib.seccomp_init.restype = ctypes.c_void_p
    lib.seccomp_init.argtypes = [ctypes.c_uint32]
    lib.seccomp_syscall_resolve_name.argtypes = [ctypes.c_char_p]
    lib.seccomp_rule_add_array.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_int, ctypes.c_uint,
                                           ctypes.POINTER(ArgCmp)]
    lib.seccomp_load.argtypes = [ctypes.c_void_p]

    context = lib.seccomp_init(SCMP_ACT_KILL_PROCESS)
    if not context:
        raise OSError("seccomp_init failed")

    def rule(action, name, *comparisons):
        number = lib.seccomp_syscall_resolve_name(name.encode())
        if number == -1:
            return  # a name this libseccomp does not know: systemd skips it too
        array = (ArgCmp * max(1, len(comparisons)))(*comparisons)
        # A call that does not exist on this architecture is skipped, as systemd skips it.
        lib.seccomp_rule_add_array(context, action, number, len(comparisons), array)

    for name in allowed:
        if name != "socket":
            rule(SCMP_ACT_ALLOW, name)
    if "socket" in allowed:
        family_numbers = sorted(getattr(socket, family) for family in families)
        for number in family_numbers:
            rule(SCMP_ACT_ALLOW, "socket", ArgCmp(0, SCMP_CMP_EQ, number, 0))
        refused = SCMP_ACT_ERRNO(errno.EAFNOSUPPORT)
        for number in range(0, family_numbers[-1]):
            if number not in family_numbers:
                rule(refused, "socket", ArgCmp(0, SCMP_CMP_EQ, number, 0))
        rule(refused, "socket", ArgCmp(0, SCMP_CMP_GT, family_numbers[-1], 0))
    if lib.seccomp_load(context) != 0:
        raise OSError("seccomp_load failed")


def deny_write_execute():
    """True when the kernel refuses writable-and-executable mappings from now on."""
    libc = ctypes.CDLL(None, use_errno=True)
    return libc.prctl(PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN, 0, 0, 0) == 0


def main():
    allowed, families, separator, *command = sys.argv[1:]
    assert separator == "--" and command, __doc__
    if not deny_write_execute():
        print("seccomp_exec: this kernel has no memory-deny-write-execute switch", file=sys.stderr)
    load_filter(allowed.split(), families.split())
    os.execv(command[0], command)


if __name__ == "__main__":
    main()
