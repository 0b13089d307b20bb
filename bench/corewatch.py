"""Lifecycle records of the lab daemon's core instances, seen from outside.

The kernel's process events (the netlink process connector) report every exec
and exit on the machine with a CLOCK_MONOTONIC timestamp, so any core, the
real one or the stand-in, is timed without changing it or the daemon: an exec
of the lab's core path gives "begin" (with its mode, check or run, and whether
its document has a TUN inbound), the exit gives "end", and for a run instance
a poll of its own /proc/PID/net/tcp gives "listening", the moment its SOCKS5
port is in the LISTEN state. The records have the shape the breakdown reads:
{"pid", "event", "t", "mode", "tun", "exec_t"}.
"""

import json
import os
import select
import socket
import struct
import threading
import time

NETLINK_CONNECTOR = 11
CN_IDX_PROC = 1
CN_VAL_PROC = 1
PROC_CN_MCAST_LISTEN = 1
PROC_CN_MCAST_IGNORE = 2
PROC_EVENT_EXEC = 0x00000002
PROC_EVENT_EXIT = 0x80000000
NLMSG_DONE = 3
NLMSG_HEADER = struct.Struct("=IHHII")
CN_HEADER = struct.Struct("=IIIIHH")
EVENT_HEADER = struct.Struct("=IIQ")
LISTEN_POLL = 0.002
TCP_LISTEN = "0A"


class Unavailable(Exception):
    pass


class CoreWatch:
    """Records the lifecycle of processes that exec core_path (directly, or as
    a script's interpreter argument) until stop()."""

    def __init__(self, core_path, config_root, netns_path=None):
        self.core_path = core_path
        # Other labs on the machine run cores at the same path: only this
        # network namespace's count.
        self.netns = os.stat(netns_path).st_ino if netns_path else None
        self.config_root = config_root  # where the daemon's /run/orvane/core is seen from here
        self.lock = threading.Lock()
        self.records = []
        self.cores = {}  # pid -> record fields
        try:
            self.sock = socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, NETLINK_CONNECTOR)
            self.sock.bind((0, CN_IDX_PROC))
            self._control(PROC_CN_MCAST_LISTEN)
        except OSError as e:
            raise Unavailable("the kernel's process events are unavailable here (%s)" % e) from None
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _control(self, op):
        payload = struct.pack("=I", op)
        cn = CN_HEADER.pack(CN_IDX_PROC, CN_VAL_PROC, 0, 0, len(payload), 0) + payload
        self.sock.send(NLMSG_HEADER.pack(NLMSG_HEADER.size + len(cn), NLMSG_DONE, 0, 0, os.getpid()) + cn)

    def clear(self):
        with self.lock:
            self.records = []

    def events(self):
        with self.lock:
            return list(self.records)

    def stop(self):
        self.stopping.set()
        try:
            self._control(PROC_CN_MCAST_IGNORE)
        except OSError:
            pass
        self.thread.join(timeout=5)
        self.sock.close()

    def _add(self, record):
        with self.lock:
            self.records.append(record)

    def _read(self):
        while not self.stopping.is_set():
            ready, _, _ = select.select([self.sock], [], [], 0.2)
            if not ready:
                continue
            try:
                data = self.sock.recv(65536)
            except OSError:
                return
            offset = 0
            while offset + NLMSG_HEADER.size <= len(data):
                length = NLMSG_HEADER.unpack_from(data, offset)[0]
                if length < NLMSG_HEADER.size:
                    break
                self._event(data[offset + NLMSG_HEADER.size + CN_HEADER.size:offset + length])
                offset += (length + 3) & ~3

    def _event(self, event):
        if len(event) < EVENT_HEADER.size + 8:
            return
        what, _, stamp = EVENT_HEADER.unpack_from(event)
        pid, tgid = struct.unpack_from("=ii", event, EVENT_HEADER.size)
        t = stamp / 1e9
        if what == PROC_EVENT_EXEC:
            self._exec(pid, t)
        elif what == PROC_EVENT_EXIT and pid == tgid:
            fields = self.cores.pop(pid, None)
            if fields is not None:
                fields["done"].set()
                self._add(dict(pid=pid, event="end", t=t, mode=fields["mode"], tun=fields["tun"]))

    def _exec(self, pid, t):
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                argv = [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
        except OSError:
            return
        if self.core_path in argv[:2]:
            argv = argv[argv.index(self.core_path) + 1:]
        else:
            return
        try:
            if self.netns is not None and os.stat("/proc/%d/ns/net" % pid).st_ino != self.netns:
                return
        except OSError:
            return
        if len(argv) != 3 or argv[0] not in ("check", "run") or argv[1] != "-c":
            return
        tun, port = self._document(argv[2])
        fields = {"mode": argv[0], "tun": tun, "done": threading.Event()}
        self.cores[pid] = fields
        self._add(dict(pid=pid, event="begin", t=t, exec_t=t, mode=argv[0], tun=tun))
        if argv[0] == "run" and port:
            threading.Thread(target=self._await_listening, args=(pid, port, fields), daemon=True).start()

    def _document(self, path):
        try:
            with open(os.path.join(self.config_root, os.path.basename(path)), encoding="utf-8") as f:
                doc = json.load(f)
            inbounds = doc.get("inbounds") or []
            return len(inbounds) > 1, int(inbounds[0].get("listen_port") or 0)
        except (OSError, ValueError, AttributeError, IndexError, TypeError):
            return False, 0

    def _await_listening(self, pid, port, fields):
        wanted = ":%04X" % port
        path = "/proc/%d/net/tcp" % pid
        deadline = time.monotonic() + 10
        while not fields["done"].is_set() and time.monotonic() < deadline:
            try:
                with open(path, encoding="ascii") as f:
                    next(f)
                    for line in f:
                        parts = line.split()
                        if parts[1].endswith(wanted) and parts[3] == TCP_LISTEN:
                            self._add(dict(pid=pid, event="listening", t=time.monotonic()))
                            return
            except (OSError, StopIteration):
                return
            time.sleep(LISTEN_POLL)
