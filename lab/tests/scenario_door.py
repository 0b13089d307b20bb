#!/usr/bin/python3
"""The daemon's control socket, the only door into the root daemon.

Root and another user get their connection closed without a reply, even when
they can open the socket file; eight slow clients hold every slot and a ninth
is refused, and status answers again once the daemon's per-connection
deadline has ended the slow ones; malformed lines are dropped without a reply
and without harming the daemon.

Exit status 77 (skipped) when this machine cannot run the lab.
"""

import errno
import json
import os
import socket
import subprocess
import sys
import time

LAB_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, LAB_DIR)
from orvlab import netlab, watch  # noqa: E402

SLOTS = 8
CONNECTION_DEADLINE = 15.0  # the daemon's per-connection deadline, seconds
OTHER_UID = 65534
STATUS = b'{"command":"status"}\n'

# (what, bytes sent, then the write side is shut). Each must be closed without a reply.
MALFORMED = [
    ("not JSON", b"status please\n"),
    ("binary bytes", b"\x00\xff\xfe\x80{\n"),
    ("an empty line", b"\n"),
    ("an empty stream", b""),
    ("a JSON array", b'["status"]\n'),
    ("an unknown key", b'{"command":"status","verbose":true}\n'),
    ("an unknown key inside the selection",
     b'{"command":"connect","selection":{"mode":"auto","country":"","protocol":"","server":"","metered":false,'
     b'"exit":"x"}}\n'),
    ("a second value after the object", b'{"command":"status"} {"command":"disconnect"}\n'),
    ("a wrong type", b'{"command":["status"]}\n'),
    ("a line over 8192 bytes", b'{"command":"status","selection":{"server":"' + b"x" * 9000 + b'"}}\n'),
    ("a line cut short", b'{"command":"stat'),
]


def open_as(lab, uid, bypass_mode=False):
    """A connection to the control socket made by a process of this uid
    (with CAP_DAC_OVERRIDE when bypass_mode, so the file mode does not stop
    it before the daemon's own peer check)."""
    if uid == 0:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(lab.socket_path)
        return s
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    with ours, theirs:
        argv = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"]
        if bypass_mode:
            argv += ["--inh-caps=+dac_override", "--ambient-caps=+dac_override"]
        argv += [netlab.PYTHON, os.path.join(LAB_DIR, "orvlab", "door.py"), lab.socket_path, str(theirs.fileno())]
        child = subprocess.run(argv, pass_fds=[theirs.fileno()], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               timeout=20, check=False)
        if child.returncode != 0:
            raise netlab.LabError("uid %d could not connect: %s" % (uid, child.stdout.decode(errors="replace")))
        ours.settimeout(5)
        _, fds, _, _ = socket.recv_fds(ours, 1, 1)
    if len(fds) != 1:
        raise netlab.LabError("no connection handed back for uid %d" % uid)
    return socket.socket(fileno=fds[0])


def exchange(sock, data, timeout=5.0, shut=True):
    """Sends data and reads until a line or the end of the stream. Returns
    ("reply", bytes), ("closed", bytes read) or ("open", bytes read)."""
    sock.settimeout(timeout)
    try:
        if data:
            sock.sendall(data)
        if shut:
            sock.shutdown(socket.SHUT_WR)
    except OSError as e:
        if e.errno not in (errno.EPIPE, errno.ECONNRESET):
            raise
    received = b""
    deadline = time.monotonic() + timeout
    while not received.endswith(b"\n"):
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            return "open", received
        except ConnectionResetError:
            return "closed", received
        if not chunk:
            return "closed", received
        received += chunk
    return "reply", received


def still_open(sock):
    try:
        return sock.recv(1, socket.MSG_DONTWAIT | socket.MSG_PEEK) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False


def peers(run):
    """Only the desktop user is answered."""
    lab = run.lab
    for who, uid, bypass in (("root", 0, False), ("uid %d" % OTHER_UID, OTHER_UID, True)):
        with open_as(lab, uid, bypass) as s:
            outcome, data = exchange(s, STATUS)
        run.say("%s asks for status: %s %r" % (who, outcome, data[:60]))
        run.expect(outcome == "closed" and data == b"", "%s got %s %r instead of a silent close" % (who, outcome, data))
    with open_as(lab, lab.user_uid) as s:
        outcome, data = exchange(s, STATUS)
    run.expect(outcome == "reply" and json.loads(data).get("ok") is True,
               "the desktop user got %s %r to status" % (outcome, data[:80]))


def malformed(run):
    lab = run.lab
    pid = lab.orvd_pid()
    for what, data in MALFORMED:
        with open_as(lab, lab.user_uid) as s:
            outcome, got = exchange(s, data)
        run.expect(outcome == "closed" and got == b"",
                   "%s: %s %r instead of a silent close" % (what, outcome, got[:80]))
    # An unknown command word is well formed: it gets its error reply.
    with open_as(lab, lab.user_uid) as s:
        outcome, got = exchange(s, b'{"command":"reboot"}\n')
    run.expect(outcome == "reply" and json.loads(got) == {"ok": False, "error": "unknown_command"},
               "an unknown command got %s %r" % (outcome, got[:80]))
    state = run.status()
    run.expect(state is not None and lab.orvd_pid() == pid, "orvd did not survive the malformed lines")


def slots(run):
    """Eight clients that never finish their line hold every slot; a ninth is
    refused at once; the deadline frees the slots and status answers again."""
    lab = run.lab
    slow = [open_as(lab, lab.user_uid) for _ in range(SLOTS)]
    opened = time.monotonic()
    try:
        for s in slow:
            s.sendall(b'{"command":"sta')
        with open_as(lab, lab.user_uid) as ninth:
            outcome, data = exchange(ninth, STATUS)
        run.say("A ninth client while eight are slow: %s %r" % (outcome, data[:60]))
        run.expect(outcome == "closed" and data == b"", "the ninth client got %s %r, not a refusal" % (outcome, data))
        run.expect(all(still_open(s) for s in slow), "the daemon dropped a slow client before its deadline")

        state = run.wait_state(lambda s: True, CONNECTION_DEADLINE + 10, "a status answer after the slow clients")
        waited = time.monotonic() - opened
        run.say("status answered again %.1f s after the slow clients connected." % waited)
        run.expect(state.get("state") == "Disconnected", "status after the slow clients: %s" % state.get("state"))
        for s in slow:
            outcome, data = exchange(s, b"", timeout=2, shut=False)
            run.expect(outcome == "closed" and data == b"",
                       "a slow client was not closed silently at the deadline: %s %r" % (outcome, data[:60]))
    finally:
        for s in slow:
            s.close()


def body(run):
    peers(run)
    malformed(run)
    slots(run)


if __name__ == "__main__":
    sys.exit(watch.main("the control socket's door", body))
